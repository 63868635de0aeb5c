// Log-gamma, gamma and the standard normal density.
//
// Reference values: the table rows were evaluated in double precision by
// the steps of the Lanczos series (shift 5.5, six terms) and are given to
// the digits shown; tolerances are half a unit of the last digit shown
// unless a tolerance is stated. Exact values (1, sqrt(pi), the closed form
// log-gamma) are noted where they differ from what the series gives.
#include <cfloat>

#include "tavirel.h"
#include "test_util.h"

using namespace tvtest;

namespace {

struct GammaCase {
  double x;
  double lg, lg_tol;  // log-gamma and its tolerance (absolute)
  double g, g_tol;    // gamma and its tolerance (relative)
};

// Regions: near the poles and zero, small x, moderate x, the top of the
// double range, and arguments outside the domain.
const GammaCase kGamma[] = {
    // small x (exact values: log-gamma 0, gamma 1)
    {1, 0, 1e-15, 1, 1e-15},
    {2, 0, 1e-15, 1, 1e-15},
    // x = 1/2: exact log-gamma 0.5723649429247001, sqrt(pi) 1.7724538509055159
    {0.5, 0.572364942924743, 3e-15, 1.7724538509055923, 5e-15},
    // moderate x; no exact path for integers (10! / 10 = 362880)
    {10, 12.8018274800820, 5e-14, 362880.00000018, 5e-15},
    // top of the range
    {171, 706.573062245921, 5e-13, 7.25741561628e306, 5e-12},
    {172, 711.714725802424, 5e-13, kInf, 0},
    // negative x, no reflection
    {-1.5, 0.860047015247, 5e-13, 2.36327180090, 5e-12},
};

bool near_rel(double got, double want, double tol) {
  if (std::isinf(want)) return got == want;
  return std::fabs(got - want) <= tol * std::fabs(want) || std::fabs(got - want) <= tol;
}

}  // namespace

TEST(Gamma, TableValues) {
  for (const GammaCase &c : kGamma) {
    EXPECT_TRUE(Near(i_gammln(c.x), c.lg, c.lg_tol)) << "x = " << c.x;
    EXPECT_TRUE(near_rel(i_gamm(c.x), c.g, c.g_tol))
        << "x = " << c.x << ": " << hex(i_gamm(c.x));
  }
}

TEST(Gamma, EdgesOfTheDomain) {
  struct Edge { double x, lg, g; };
  const Edge edges[] = {
      {+0.0, kInf, kInf},  // positive series over +0
      {-0.0, nan(), nan()},  // log(-inf)
      {-0.5, nan(), nan()}, {-1, nan(), nan()}, {-2.5, nan(), nan()},
      {-3, nan(), nan()},
      {-2, kInf, kInf},
      {-6, nan(), nan()},  // x < -5.5: log of a negative shift
      {nan(), nan(), nan()}, {kInf, nan(), nan()}, {-kInf, nan(), nan()},
      {5e-307, kInf, kInf},  // (s * scale) / x overflows below ~5.804e-307
      {2.6e305, kInf, kInf},  // (x + 0.5) * L overflows near 2.556e305
      {171.63, 709.811628881194, kInf},
  };
  for (const Edge &e : edges) {
    if (std::isnan(e.lg) || std::isinf(e.lg))
      EXPECT_TRUE(SameBits(i_gammln(e.x), e.lg)) << "x = " << e.x;
    else
      EXPECT_TRUE(Near(i_gammln(e.x), e.lg, 1e-12)) << "x = " << e.x;
    EXPECT_TRUE(SameBits(i_gamm(e.x), e.g)) << "x = " << e.x;
  }
  EXPECT_TRUE(std::isfinite(i_gammln(1e-306)));
  EXPECT_TRUE(std::isfinite(i_gammln(2.5e305)));
  EXPECT_TRUE(std::isfinite(i_gamm(171.62)));
}

// The approximation's own error: below 1.4e-10 in log-gamma over
// 0 < x <= 171.62, hence gamma to about 1.4e-10 relative (plus ~1e-13 from
// double evaluation near the top). Reference: the C library's lgamma and
// tgamma.
TEST(Gamma, AccuracyAgainstTheCLibrary) {
  for (double x = 0.01; x <= 171.62; x *= 1.01) {
    EXPECT_LT(std::fabs(i_gammln(x) - std::lgamma(x)), 1.4e-10) << "x = " << x;
    EXPECT_LT(std::fabs(i_gamm(x) / std::tgamma(x) - 1), 1.5e-10) << "x = " << x;
  }
}

TEST(Gamma, GammaIsExpOfLogGammaAndEntryPointsMatch) {
  const double xs[] = {0.1, 0.5, 1, 1.5, 3.25, 10, 50.5, 171, -1.5, -2,
                       -0.5, 0.0, -0.0, nan(), kInf, 1e-310, 2.6e305};
  for (double x : xs) {
    EXPECT_TRUE(SameBits(i_gamm(x), std::exp(i_gammln(x)))) << "x = " << x;
    double in[2] = {x, 5.0}, r[2] = {-1, 6.0};
    EXPECT_EQ(gammln(in, r), 0);
    EXPECT_TRUE(SameBits(r[0], i_gammln(x))) << "x = " << x;
    EXPECT_EQ(gamm(in, r), 0);
    EXPECT_TRUE(SameBits(r[0], i_gamm(x))) << "x = " << x;
    EXPECT_TRUE(SameBits(in[0], x));
    EXPECT_EQ(r[1], 6.0);
  }
}

TEST(Pnorm, Values) {
  // Exact: exp(0) * 0.3989422804014327 is the constant itself.
  EXPECT_TRUE(SameBits(i_pnorm(0.0), 0x1.9884533d43651p-2));
  EXPECT_TRUE(SameBits(i_pnorm(-0.0), 0x1.9884533d43651p-2));
  // Via exp: to the 17 digits given.
  EXPECT_DOUBLE_EQ(i_pnorm(1), 0.24197072451914337);
  EXPECT_DOUBLE_EQ(i_pnorm(-1), 0.24197072451914337);
  EXPECT_DOUBLE_EQ(i_pnorm(2), 0.05399096651318806);
  // Underflow beyond ~38.58 and at the infinities; NaN propagates.
  EXPECT_TRUE(SameBits(i_pnorm(39), 0.0));
  EXPECT_TRUE(SameBits(i_pnorm(kInf), 0.0));
  EXPECT_TRUE(SameBits(i_pnorm(-kInf), 0.0));
  EXPECT_TRUE(std::isnan(i_pnorm(nan())));
  EXPECT_GT(i_pnorm(38.5), 0.0);
  EXPECT_TRUE(SameBits(i_pnorm(38.6), 0.0));
}

// Even, bit for bit (values at 0.5, 1.5, 3, 10 and 38 are in the shared
// table, kernel-values.txt, through pkernel with p = 0 and d = 1).
TEST(Pnorm, Even) {
  for (double x = -40; x <= 40; x += 0.37)
    EXPECT_TRUE(SameBits(i_pnorm(x), i_pnorm(-x))) << "x = " << x;
}
