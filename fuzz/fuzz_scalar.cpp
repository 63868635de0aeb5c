// fuzz_scalar: x_pow, gammln, gamm and the value-style i_gammln, i_gamm,
// i_pnorm against the plain reference. Every slot is one double between
// guard zones (so element 1 of a slot, which must not be read, is a
// poisoned guard); the result slot is sometimes an input slot, which the
// scalar entry points allow. Input slots that are not the result must keep
// their bits; the result must match the reference (bit for bit, any NaN
// matching any NaN) and the twins must agree bit for bit.
#include <cmath>
#include <cstdint>
#include <vector>

#include "fuzz_support.h"
#include "reference.h"
#include "tavirel.h"

namespace {

double scalar_input(FuzzedDataProvider &f) {
  switch (f.ConsumeIntegralInRange<unsigned>(0, 3)) {
    case 0: return fz::data_value(f, 8.0);
    case 1: return f.ConsumeFloatingPointInRange<double>(-8.0, 200.0);
    case 2: return fz::edge_value(f.ConsumeIntegral<unsigned char>());
    default: return fz::from_bits(f.ConsumeIntegral<std::uint64_t>());
  }
}

void check(const char *what, double got, double want, double x, double y) {
  if (!fz::same(got, want))
    fz::fail("%s(%a, %a) = %a, reference %a", what, x, y, got, want);
}

void one(FuzzedDataProvider &f) {
  const unsigned op = f.ConsumeIntegralInRange<unsigned>(0, 2);
  const unsigned alias = f.ConsumeIntegralInRange<unsigned>(0, 2);
  const double a = scalar_input(f), b = scalar_input(f);

  if (op == 0) {  // x_pow
    fz::Guarded base(1, 1), expo(1, 2), res(1, 3);
    base[0] = a;
    expo[0] = b;
    res[0] = -7.0;
    double *out = alias == 1 ? base.data() : alias == 2 ? expo.data() : res.data();
    if (x_pow(base.data(), expo.data(), out) != 0) fz::fail("x_pow returned non-zero");
    check("x_pow", out[0], std::pow(a, b), a, b);
    base.verify("x_pow base");
    expo.verify("x_pow exponent");
    res.verify("x_pow result");
    if (alias != 1 && fz::bits(base[0]) != fz::bits(a)) fz::fail("x_pow wrote its base");
    if (alias != 2 && fz::bits(expo[0]) != fz::bits(b)) fz::fail("x_pow wrote its exponent");
    if (alias != 0 && fz::bits(res[0]) != fz::bits(-7.0)) fz::fail("x_pow wrote an unused slot");
    return;
  }

  const bool gam = op == 2;
  const double want = gam ? ref::gamma(a) : ref::lgamma(a);
  const double twin = gam ? i_gamm(a) : i_gammln(a);
  const char *name = gam ? "gamm" : "gammln";
  check(gam ? "i_gamm" : "i_gammln", twin, want, a, 0.0);
  fz::Guarded x(1, 4), res(1, 5);
  x[0] = a;
  res[0] = -7.0;
  double *out = alias == 1 ? x.data() : res.data();
  const int rc = gam ? gamm(x.data(), out) : gammln(x.data(), out);
  if (rc != 0) fz::fail("%s returned non-zero", name);
  if (fz::bits(out[0]) != fz::bits(twin))
    fz::fail("%s(%a) = %a but its twin gives %a", name, a, out[0], twin);
  x.verify(name);
  res.verify(name);
  if (alias != 1 && fz::bits(x[0]) != fz::bits(a)) fz::fail("%s wrote its argument", name);
  if (alias == 1 && fz::bits(res[0]) != fz::bits(-7.0)) fz::fail("%s wrote an unused slot", name);

  check("i_pnorm", i_pnorm(a), ref::pnorm(a), a, 0.0);
  if (fz::bits(i_pnorm(a)) != fz::bits(i_pnorm(-a)))
    fz::fail("i_pnorm(%a) and i_pnorm(%a) differ", a, -a);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  FuzzedDataProvider f(data, size);
  for (int k = 0; k < 8 && f.remaining_bytes() > 0; ++k) one(f);
  return 0;
}
