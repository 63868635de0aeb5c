// fuzz_kernel: pkernel, skernel and the value-style i_pkernel, i_skernel,
// i_kernel against the plain reference written from the kernel tables.
//
// The fuzzer's bytes give the dimension and the codes as the host passes
// them (small integers with fractions, NaN, infinities, values beyond the
// 32-bit range) and the difference vector u (edge values included). u is
// an array of exactly n_u doubles between poisoned guard zones, so a read
// of a coordinate the evaluation must not read is reported; d may exceed
// n_u (up to INT32_MAX) only where the support test ends the evaluation
// inside u. Every slot but the result keeps its bits; the result slot is
// sometimes an input slot (allowed: all inputs are read first).
#include <cmath>
#include <cstdint>
#include <vector>

#include "fuzz_support.h"
#include "reference.h"
#include "tavirel.h"

namespace {

constexpr int kMaxU = 12;

double dim_value(FuzzedDataProvider &f) {
  if (f.ConsumeIntegralInRange<unsigned>(0, 9) < 8) return fz::count_value(f, -2, kMaxU);
  return fz::big_code(f.ConsumeIntegral<unsigned char>());
}

// One pointer-style call (pkernel or skernel) with guarded slots; the
// result must have the bits of the value-style twin.
void pointer_call(bool spherical, double d, const std::vector<double> &u0,
                  double p, double q, unsigned alias, double twin) {
  const char *name = spherical ? "skernel" : "pkernel";
  const std::size_t n_u = u0.size();
  fz::Guarded ds(1, 11), us(n_u, 12), ps(1, 13), qs(1, 14), rs(1, 15);
  ds[0] = d;
  ps[0] = p;
  qs[0] = q;
  for (std::size_t j = 0; j < n_u; ++j) us[j] = u0[j];
  rs[0] = -7.0;
  if (alias == 2 && n_u == 0) alias = 0;
  double *out = alias == 1 ? ds.data() : alias == 2 ? us.data()
              : alias == 3 ? ps.data() : alias == 4 ? qs.data() : rs.data();
  const int rc = spherical ? skernel(ds.data(), us.data(), ps.data(), qs.data(), out)
                           : pkernel(ds.data(), us.data(), ps.data(), qs.data(), out);
  if (rc != 0) fz::fail("%s returned %d", name, rc);
  if (fz::bits(out[0]) != fz::bits(twin))
    fz::fail("%s(d=%a, p=%a, q=%a, n_u=%zu, alias %u) = %a, twin gives %a", name,
             d, p, q, n_u, alias, out[0], twin);
  ds.verify("d slot");
  us.verify("u");
  ps.verify("p slot");
  qs.verify("q slot");
  rs.verify("result slot");
  if (alias != 1 && fz::bits(ds[0]) != fz::bits(d)) fz::fail("%s wrote d", name);
  if (alias != 3 && fz::bits(ps[0]) != fz::bits(p)) fz::fail("%s wrote p", name);
  if (alias != 4 && fz::bits(qs[0]) != fz::bits(q)) fz::fail("%s wrote q", name);
  for (std::size_t j = alias == 2 ? 1 : 0; j < n_u; ++j)
    if (fz::bits(us[j]) != fz::bits(u0[j])) fz::fail("%s wrote u[%zu]", name, j);
  if (alias != 0 && fz::bits(rs[0]) != fz::bits(-7.0))
    fz::fail("%s wrote an unused result slot", name);
}

void one(FuzzedDataProvider &f) {
  const int n_u = f.ConsumeIntegralInRange<int>(0, kMaxU);
  double d = dim_value(f);
  const double p = fz::code_value(f, -3, 6);
  const double q = fz::code_value(f, -3, 6);
  const double form = fz::code_value(f, -2, 3);
  const unsigned alias = f.ConsumeIntegralInRange<unsigned>(0, 4);
  const bool shrink = f.ConsumeBool();
  std::vector<double> u(n_u);
  for (double &v : u) v = fz::data_value(f, 1.5);
  if (shrink)
    for (double &v : u) v = v / std::sqrt(double(n_u));

  const int pi = ref::to_int(p), qi = ref::to_int(q), fi = ref::to_int(form);
  // The dimension each family gets: the decoded one, unless the evaluation
  // would read past u (a Gaussian, or no coordinate outside the support
  // before the end of u); then n_u.
  double dp = d, dsph = d;
  const int di = ref::to_int(d);
  if (ref::coordinates_read(di, u.data(), n_u, pi, true) > n_u) dp = n_u;
  if (ref::coordinates_read(di, u.data(), n_u, pi, false) > n_u) dsph = n_u;
  const int dpi = ref::to_int(dp), dsi = ref::to_int(dsph);

  fz::Guarded ug(n_u, 20);
  for (int j = 0; j < n_u; ++j) ug[j] = u[j];
  const double want_p = ref::pkernel(dpi, u.data(), pi, qi);
  const double want_s = ref::skernel(dsi, u.data(), pi, qi);
  const double vp = i_pkernel(dpi, ug.data(), pi, qi);
  const double vs = i_skernel(dsi, ug.data(), pi, qi);
  if (!fz::same(vp, want_p))
    fz::fail("i_pkernel(%d, n_u=%d, %d, %d) = %a, reference %a", dpi, n_u, pi,
             qi, vp, want_p);
  if (!fz::same(vs, want_s))
    fz::fail("i_skernel(%d, n_u=%d, %d, %d) = %a, reference %a", dsi, n_u, pi,
             qi, vs, want_s);
  if (!(vp >= 0.0) && !std::isnan(vp)) fz::fail("i_pkernel negative: %a", vp);
  const double vk = fi == 1 ? i_kernel(dpi, ug.data(), pi, qi, fi)
                            : i_kernel(dsi, ug.data(), pi, qi, fi);
  if (fz::bits(vk) != fz::bits(fi == 1 ? vp : vs))
    fz::fail("i_kernel(form %d) = %a, not the bits of the family it selects (%a)",
             fi, vk, fi == 1 ? vp : vs);
  ug.verify_unchanged("u (value-style)", u);

  pointer_call(false, dp, u, p, q, alias, vp);
  pointer_call(true, dsph, u, p, q, alias, vs);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  FuzzedDataProvider f(data, size);
  for (int k = 0; k < 6 && f.remaining_bytes() > 0; ++k) one(f);
  return 0;
}
