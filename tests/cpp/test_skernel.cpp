// The spherical kernel family: i_skernel and its host entry point skernel.
//
// Values carry the error of the Lanczos gamma in the constant; the stated
// tolerance is 1e-12 absolute. Closed forms of the constants are computed
// here with the C library's tgamma and M_PI.
#include <cfloat>

#include "tavirel.h"
#include "test_util.h"

using namespace tvtest;

namespace {

double sk(std::vector<double> u, int p, int q) {
  return i_skernel(static_cast<int>(u.size()), u.data(), p, q);
}

// c(d, p, q) = p G(d/2) G(q + 1 + d/p) / (2 pi^(d/2) G(q + 1) G(d/p)).
double closed_form(int d, int p, int q) {
  return p * std::tgamma(d / 2.0) * std::tgamma(q + 1 + double(d) / p) /
         (2 * std::pow(M_PI, d / 2.0) * std::tgamma(q + 1.0) * std::tgamma(double(d) / p));
}

// log c(d, p, q) in long double, from the C library's lgamma.
long double log_closed_form(int d, int p, int q) {
  return std::log((long double)p) + std::lgamma(d / 2.0L) +
         std::lgamma(q + 1 + (long double)d / p) - std::log(2.0L) -
         d / 2.0L * std::log(3.14159265358979323846264L) -
         std::lgamma(q + 1.0L) - std::lgamma((long double)d / p);
}

}  // namespace

TEST(Skernel, ConstantAtTheOriginMatchesClosedForm) {
  const std::vector<double> zero(12, 0.0);
  // Named values: the ball's volume for q = 0, Epanechnikov for (2, 1).
  EXPECT_TRUE(Near(sk({0}, 5, 0), 0.5, 1e-12));
  EXPECT_TRUE(Near(sk({0, 0}, 1, 0), 1 / M_PI, 1e-12));
  EXPECT_TRUE(Near(sk({0, 0, 0}, 2, 0), 3 / (4 * M_PI), 1e-12));
  EXPECT_TRUE(Near(sk({0, 0, 0, 0}, 7, 0), 2 / (M_PI * M_PI), 1e-12));
  EXPECT_TRUE(Near(sk({0}, 2, 1), 0.75, 1e-12));
  EXPECT_TRUE(Near(sk({0, 0}, 2, 1), 2 / M_PI, 1e-12));
  EXPECT_TRUE(Near(sk({0, 0, 0}, 2, 1), 15 / (8 * M_PI), 1e-12));
  // Over d <= 12, p <= 8, q <= 8 within about 1e-11 relative.
  for (int d = 1; d <= 12; ++d)
    for (int p = 1; p <= 8; ++p)
      for (int q = 0; q <= 8; ++q) {
        const double want = closed_form(d, p, q);
        const double got = i_skernel(d, const_cast<double *>(zero.data()), p, q);
        EXPECT_LT(std::fabs(got / want - 1), 2e-11) << d << "," << p << "," << q;
      }
  // The cone at the origin is 1 + 4.3e-14, not 1: the gamma's error.
  const double cone = sk({0}, 1, 1);
  EXPECT_GT(cone, 1.0);
  EXPECT_LT(cone - 1, 1e-13);
}

TEST(Skernel, SupportOnPartialSums) {
  // A sum of squares of exactly 1 is inside.
  EXPECT_TRUE(SameBits(sk({1}, 2, 1), 0.0));
  EXPECT_TRUE(SameBits(sk({-1}, 2, 1), 0.0));
  EXPECT_TRUE(Near(sk({1}, 2, 0), 0.5, 1e-12));
  EXPECT_TRUE(Near(sk({0.5, 0.5, 0.5, 0.5}, 2, 0), 0.202642367285, 1e-12));
  EXPECT_TRUE(SameBits(sk({0.5, 0.5, 0.5, 0.5}, 2, 3), 0.0));
  EXPECT_TRUE(SameBits(sk({above1()}, 2, 1), 0.0));
  EXPECT_TRUE(SameBits(sk({above1()}, 1, 0), 0.0));
  // The test runs on partial sums, in coordinate order.
  EXPECT_TRUE(SameBits(sk({5, nan()}, 2, 1), 0.0));
  EXPECT_TRUE(std::isnan(sk({nan(), 0.1}, 2, 1)));
  EXPECT_TRUE(SameBits(sk({nan(), 0.1}, 2, 0), sk({0, 0}, 2, 0)));
  EXPECT_TRUE(Near(sk({nan(), 0.1}, 2, 0), 0.318309886184, 1e-12));
  EXPECT_TRUE(SameBits(sk({nan(), kInf}, 2, 0), sk({0, 0}, 2, 0)));
  EXPECT_TRUE(SameBits(sk({0.1, kInf}, 3, 2), 0.0));
  EXPECT_TRUE(SameBits(sk({-kInf}, 1, 0), 0.0));
  // Nothing after the first partial sum above 1 is read.
  EndsAtGuardPage g({0.8, 0.7});
  ASSERT_TRUE(g.ok());
  EXPECT_TRUE(SameBits(i_skernel(4, g.data(), 2, 1), 0.0));
}

TEST(Skernel, MatchesProductKernelInOneDimension) {
  struct Code { int p, q; };
  const Code codes[] = {{1, 0}, {2, 0}, {6, 0}, {1, 1}, {2, 1}, {2, 2}, {2, 3}};
  for (const Code &c : codes)
    for (double u = -1.25; u <= 1.25; u += 1.0 / 64) {
      double v = u;
      EXPECT_TRUE(Near(i_skernel(1, &v, c.p, c.q), i_pkernel(1, &v, c.p, c.q), 1e-13))
          << "p=" << c.p << " q=" << c.q << " u=" << u;
    }
}

TEST(Skernel, GaussianIsTheProductKernelBitForBit) {
  const std::vector<std::vector<double>> us = {
      {}, {0.3}, {0.3, -0.5}, {5, -2, 0.1}, {40, nan()}, {kInf, 0.2}, {1e300}};
  for (const auto &u : us)
    for (int p : {0, -1, -7, INT32_MIN})
      for (int q : {0, 1, 2, -3, 100}) {
        std::vector<double> v = u;
        const int d = static_cast<int>(v.size());
        EXPECT_TRUE(SameBits(i_skernel(d, v.data(), p, q), i_pkernel(d, v.data(), p, 0)));
      }
  EXPECT_TRUE(SameBits(i_skernel(0, nullptr, -1, 3), 1.0));
  EXPECT_TRUE(SameBits(i_skernel(-5, nullptr, 0, 3), 1.0));
}

TEST(Skernel, CodesOutsideTheDomain) {
  EXPECT_TRUE(std::isnan(i_skernel(0, nullptr, 1, 0)));   // G(0) = inf in N and D
  EXPECT_TRUE(std::isnan(i_skernel(0, nullptr, 2, 2)));
  EXPECT_TRUE(SameBits(sk({0.3}, 2, -1), 0.0));          // D infinite
  EXPECT_TRUE(std::isnan(sk({1.0}, 2, -1)));             // 0 * ... at r = 1
  EXPECT_TRUE(std::isnan(sk({0.3}, 2, -2)));
  EXPECT_TRUE(std::isnan(sk({nan()}, 2, 1)));
}

// Large dimensions and powers: N and D overflow as doubles (first at
// d = 130 for p = 1, q = 0, and at d = 197 for p = 2, q = 1), and the
// constant is then formed from the log-gammas. Expected values: the
// library's bits, which agree with the closed form (long double lgammal)
// to the Lanczos gamma's ~1.4e-10, as the direct form does below them.
TEST(Skernel, LargeCodesThroughTheLogGammaForm) {
  const std::vector<double> zero(400, 0.0);
  double *z = const_cast<double *>(zero.data());
  struct Case { int d, p, q; double want; };
  const Case cases[] = {
      {129, 1, 0, 0x1.659018130a415p+192},  // last direct one
      {130, 1, 0, 0x1.976397c823699p+194},  // 3.9957e58
      {196, 2, 1, 0x1.35a798b64e6cfp+356},  // last direct one
      {197, 2, 1, 0x1.b436d8ea9f62p+358},   // 1.0005e108
      {300, 2, 1, 0x1.4ba4ddf26c9fp+632},   // 2.3088e190
      {342, 2, 0, 0x1.4d7b85fda02e8p+744},  // G(171) itself overflows
      {1, 1, 171, 0x1.58000000003e5p+6},    // G(172) overflows: c = 86
      {400, 1, 0, 0x1.0ed6473ec8f06p+915},
  };
  for (const Case &c : cases) {
    EXPECT_TRUE(SameBits(i_skernel(c.d, z, c.p, c.q), c.want))
        << "d=" << c.d << " p=" << c.p << " q=" << c.q;
    const long double lc = log_closed_form(c.d, c.p, c.q);
    EXPECT_LT(std::fabs(double(c.want / std::exp(lc) - 1)), 2e-10) << c.d;
  }
  // Off the origin the profile multiplies the constant: 300 coordinates of
  // 0.03 (r^2 = 0.27).
  std::vector<double> u(300, 0.03);
  EXPECT_TRUE(SameBits(i_skernel(300, u.data(), 2, 1), 0x1.e433440ae643p+631));
  // Wherever N and D are finite the weight is N / D, bit for bit, from the
  // library's gamma; where either is not, the result is finite.
  for (int d = 1; d <= 360; d += 7)
    for (int p = 1; p <= 3; ++p)
      for (int q = 0; q <= 180; q += 30) {
        const double h = d * 0.5, a = q + 1.0, b = double(d) / p;
        const double N = (double(p) * i_gamm(h)) * i_gamm(a + b);
        const double D = ((2.0 * std::pow(3.141592653589793, h)) * i_gamm(a)) * i_gamm(b);
        const double got = i_skernel(d, z, p, q);
        const long double lc = log_closed_form(d, p, q);
        const long double top = std::log((long double)DBL_MAX);
        if (std::isfinite(N) && std::isfinite(D)) {
          EXPECT_TRUE(SameBits(got, N / D)) << d << "," << p << "," << q;
        } else if (lc < top - 1e-6L) {
          EXPECT_LT(std::fabs(double(got / std::exp(lc) - 1)), 2e-10)
              << d << "," << p << "," << q;
        } else if (lc > top + 1e-6L) {
          EXPECT_TRUE(SameBits(got, HUGE_VAL)) << d << "," << p << "," << q;
        }
      }
  // The convolution forms the same constant once per call.
  double par[7] = {1, 1, 300, 1, 2, 1, 0}, y[1] = {1.0}, res[1] = {-1.0};
  std::vector<double> x(300, 0.0), g(300, 0.0);
  EXPECT_EQ(convol(par, x.data(), y, g.data(), res), 0);
  EXPECT_TRUE(SameBits(res[0], 0x1.4ba4ddf26c9fp+632));
}

TEST(Skernel, EntryPointTruncatesAndEqualsValueRoutine) {
  double d = 2.9, p = 2.5, q = 1.5, u[2] = {0.3, 0.2}, r[2] = {-1, 9};
  EXPECT_EQ(skernel(&d, u, &p, &q, r), 0);
  EXPECT_TRUE(SameBits(r[0], i_skernel(2, u, 2, 1)));
  EXPECT_EQ(r[1], 9.0);
  for (double pg : {0.9, -0.9}) {
    double d1 = 1, q1 = 1, u1[1] = {0.3};
    skernel(&d1, u1, &pg, &q1, r);
    EXPECT_TRUE(SameBits(r[0], i_pnorm(0.3)));
  }
  const double us[][3] = {{0.3, -0.5, 0.1}, {0.0, 1.0, 0.0}, {nan(), 0.2, 0.3},
                          {0.7, 0.7, 0.2}, {-0.0, 0.5, 0.5}};
  for (const auto &uu : us)
    for (int pi = -1; pi <= 4; ++pi)
      for (int qi = -1; qi <= 4; ++qi)
        for (int di = 0; di <= 3; ++di) {
          double v[3] = {uu[0], uu[1], uu[2]}, dd = di, pd = pi, qd = qi, res[1];
          EXPECT_EQ(skernel(&dd, v, &pd, &qd, res), 0);
          EXPECT_TRUE(SameBits(res[0], i_skernel(di, v, pi, qi)))
              << "d=" << di << " p=" << pi << " q=" << qi;
        }
}
