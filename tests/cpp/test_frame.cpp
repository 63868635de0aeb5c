// Host call interface: x_pow, the truncation of double-encoded integers,
// and what the pointer-style entry points read and write.
#include <climits>
#include <functional>

#include "tavirel.h"
#include "test_util.h"

using namespace tvtest;

TEST(XPow, PlatformPowerOfElementZero) {
  struct Case { double base, exponent, want; };
  const Case cases[] = {
      {2, 10, 1024},         {0, 0, 1},        {-2, 3, -8},
      {-8, 1.0 / 3, nan()},  {0, -1, kInf},    {nan(), 0, 1},
      {1, nan(), 1},         {-0.0, -1, -kInf}, {kInf, -2, 0},
  };
  for (const Case &c : cases) {
    double b[2] = {c.base, 123.0}, e[1] = {c.exponent};
    double r[3] = {-1.0, 7.0, 8.0};
    EXPECT_EQ(x_pow(b, e, r), 0);
    EXPECT_TRUE(SameBits(r[0], c.want)) << "pow(" << c.base << ", " << c.exponent << ")";
    EXPECT_EQ(r[1], 7.0);  // elements behind the result are untouched
    EXPECT_EQ(r[2], 8.0);
    EXPECT_EQ(b[1], 123.0);
  }
  // Element 1 of the base slot takes no part.
  double b[2] = {3, nan()}, e[2] = {2, nan()}, r[1];
  x_pow(b, e, r);
  EXPECT_TRUE(SameBits(r[0], 9.0));
}

// The values each code slot becomes (truncation, NaN, saturation) are in
// test_fenv.cpp (every rounding mode) and in the shared table,
// kernel-values.txt. Here: d = +inf saturates to INT32_MAX coordinates, and
// the first one fails the support test, so only u[0] is read (it sits
// before a guard page).
TEST(DoubleEncodedInteger, SaturatedDimensionStopsAtTheFirstFailedTest) {
  EndsAtGuardPage g({2.0});
  ASSERT_TRUE(g.ok());
  double dinf = kInf, dhuge = 1e300, p1 = 1, q1 = 1, r1[1] = {-1};
  EXPECT_EQ(pkernel(&dinf, g.data(), &p1, &q1, r1), 0);
  EXPECT_TRUE(SameBits(r1[0], 0.0));
  r1[0] = -1;
  EXPECT_EQ(skernel(&dhuge, g.data(), &p1, &q1, r1), 0);
  EXPECT_TRUE(SameBits(r1[0], 0.0));
}

// Every pointer-style entry point with a one-double result: returns 0,
// writes element 0 of its result slot only, leaves every other slot as it
// was bit for bit, and reads all inputs before writing (so the result slot
// may be an input slot).
struct EntryPoint {
  const char *name;
  int slots;  // number of input slots before the result slot
  std::function<int(double **)> call;
};

static std::vector<EntryPoint> scalar_entry_points() {
  return {
      {"x_pow", 2, [](double **s) { return x_pow(s[0], s[1], s[2]); }},
      {"gammln", 1, [](double **s) { return gammln(s[0], s[1]); }},
      {"gamm", 1, [](double **s) { return gamm(s[0], s[1]); }},
      {"pkernel", 4,
       [](double **s) { return pkernel(s[0], s[1], s[2], s[3], s[4]); }},
      {"skernel", 4,
       [](double **s) { return skernel(s[0], s[1], s[2], s[3], s[4]); }},
  };
}

// Inputs per entry point: slot contents (each slot padded to 3 elements).
static std::vector<std::vector<double>> inputs_for(const std::string &n) {
  if (n == "x_pow") return {{2.5}, {1.5}};
  if (n == "gammln" || n == "gamm") return {{4.25}};
  return {{2.9}, {0.3, -0.5, 0.25}, {2}, {1}};
}

TEST(HostInterface, OnlyElementZeroOfTheResultSlotIsWritten) {
  for (const EntryPoint &ep : scalar_entry_points()) {
    std::vector<Guarded> slots;
    for (const auto &v : inputs_for(ep.name)) {
      std::vector<double> padded = v;
      padded.resize(3, 99.0);
      slots.emplace_back(padded);
    }
    slots.emplace_back(std::vector<double>{-7.0, 11.0, 13.0});
    std::vector<std::vector<std::uint64_t>> before;
    for (const Guarded &s : slots) before.push_back(s.snapshot());
    std::vector<double *> ptr;
    for (Guarded &s : slots) ptr.push_back(s.data());

    EXPECT_EQ(ep.call(ptr.data()), 0) << ep.name;
    for (int k = 0; k < ep.slots; ++k)
      EXPECT_EQ(slots[k].snapshot(), before[k]) << ep.name << " slot " << k + 1;
    const Guarded &res = slots.back();
    EXPECT_TRUE(res.intact()) << ep.name;
    EXPECT_NE(bits(res[0]), bits(-7.0)) << ep.name;
    EXPECT_EQ(res[1], 11.0) << ep.name;
    EXPECT_EQ(res[2], 13.0) << ep.name;
  }
}

TEST(HostInterface, ResultSlotMayAliasAnInput) {
  for (const EntryPoint &ep : scalar_entry_points()) {
    const auto in = inputs_for(ep.name);
    // Reference: distinct result storage.
    std::vector<std::vector<double>> a(in.begin(), in.end());
    double want[1];
    std::vector<double *> p;
    for (auto &v : a) p.push_back(v.data());
    p.push_back(want);
    ep.call(p.data());
    // Each input slot in turn doubles as the result slot.
    for (int k = 0; k < ep.slots; ++k) {
      std::vector<std::vector<double>> b(in.begin(), in.end());
      std::vector<double *> q;
      for (auto &v : b) q.push_back(v.data());
      q.push_back(b[k].data());
      EXPECT_EQ(ep.call(q.data()), 0);
      EXPECT_TRUE(SameBits(b[k][0], want[0])) << ep.name << " result in slot " << k + 1;
    }
  }
}

TEST(HostInterface, ReturnsZeroForNaNAndInfiniteResults) {
  double x[1] = {-0.0}, r[1];
  EXPECT_EQ(gammln(x, r), 0);
  EXPECT_TRUE(std::isnan(r[0]));
  x[0] = 0.0;
  EXPECT_EQ(gamm(x, r), 0);
  EXPECT_EQ(r[0], kInf);
  double b[1] = {-8}, e[1] = {1.0 / 3};
  EXPECT_EQ(x_pow(b, e, r), 0);
  EXPECT_TRUE(std::isnan(r[0]));
  double d[1] = {0}, u[1] = {0}, p[1] = {2}, q[1] = {0};
  EXPECT_EQ(skernel(d, u, p, q, r), 0);  // d = 0: NaN
  EXPECT_TRUE(std::isnan(r[0]));
}
