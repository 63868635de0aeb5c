// The product kernel family: i_pkernel and its host entry point pkernel.
//
// The compact kernels involve only +, -, * and fabs, so their results are
// the same bits on every IEEE machine and are given as hex floats. The
// Gaussian goes through exp; its values are compared with the decimals
// given to the digits shown, and bit for bit between the routines.
#include "tavirel.h"
#include "test_util.h"

using namespace tvtest;

namespace {

double pk(std::vector<double> u, int p, int q) {
  return i_pkernel(static_cast<int>(u.size()), u.data(), p, q);
}

struct Code { int p, q; const char *name; };
const Code kCompact[] = {
    {1, 0, "uniform"},      {1, 1, "triangle"},  {2, 1, "epanechnikov"},
    {2, 2, "biweight"},     {2, 3, "triweight"}, {3, 1, "fallback"},
};

}  // namespace

// Worked values at u = (0.3, -0.5).
TEST(Pkernel, WorkedValues) {
  struct Case { int p, q; double want; };
  const Case cases[] = {
      {1, 0, 0x1p-2}, {2, 0, 0x1p-2}, {5, 0, 0x1p-2},   // uniform 0.25
      {1, 1, 0x1.6666666666666p-2},                     // triangle 0.35
      {2, 1, 0x1.891eb851eb852p-2},                     // Epanechnikov 0.38390625
      {2, 2, 0x1.a339c28f5c28fp-2},                     // biweight 0.4094000244140625
      // Triweight: the steps give ...da6; the rounded decimal
      // 0.3803155643463135 is ...da5, one unit in the last place below.
      {2, 3, 0x1.8571717c1bda6p-2},
      {3, 1, 0x1.3333333333333p-3}, {1, 2, 0x1.3333333333333p-3},  // fallback 0.15
      {2, 4, 0x1.3333333333333p-3}, {2, -1, 0x1.3333333333333p-3},
  };
  for (const Case &c : cases)
    EXPECT_TRUE(SameBits(pk({0.3, -0.5}, c.p, c.q), c.want)) << "p=" << c.p << " q=" << c.q;
  EXPECT_TRUE(Near(pk({0.3, -0.5}, 2, 1), 0.6825 * 0.5625, 1e-16));
  EXPECT_TRUE(Near(pk({0.3, -0.5}, 2, 3), 0.3803155643463135, 1e-16));
  // Gaussian: every p <= 0, q not consulted.
  for (int p : {0, -1, -4, INT32_MIN})
    for (int q : {0, 1, 3, -7}) {
      EXPECT_TRUE(Near(pk({0.3, -0.5}, p, q), 0.1342734258740318, 1e-16));
      EXPECT_TRUE(SameBits(pk({0.3, -0.5}, p, q), pk({0.3, -0.5}, 0, 0)));
    }
}

TEST(Pkernel, FactorAtZeroAndAtTheSupportEdge) {
  struct Case { int p, q; double at0, at1; };
  const Case cases[] = {
      {0, 0, 0x1.9884533d43651p-2, i_pnorm(1)},
      {1, 0, 0.5, 0.5},    {1, 1, 1.0, 0.0},     {2, 1, 0.75, 0.0},
      {2, 2, 0.9375, 0.0}, {2, 3, 1.09375, 0.0}, {3, 1, 0.0, 1.0},
  };
  for (const Case &c : cases) {
    EXPECT_TRUE(SameBits(pk({0.0}, c.p, c.q), c.at0)) << c.p << "," << c.q;
    EXPECT_TRUE(SameBits(pk({-0.0}, c.p, c.q), c.at0)) << c.p << "," << c.q;
    EXPECT_TRUE(SameBits(pk({1.0}, c.p, c.q), c.at1)) << c.p << "," << c.q;
    EXPECT_TRUE(SameBits(pk({-1.0}, c.p, c.q), c.at1)) << c.p << "," << c.q;
  }
}

TEST(Pkernel, SupportTestAndItsOrder) {
  for (const Code &c : kCompact) {
    SCOPED_TRACE(c.name);
    // Just outside [-1, 1]: +0 exactly (not -0, not NaN).
    EXPECT_TRUE(SameBits(pk({above1()}, c.p, c.q), 0.0));
    EXPECT_TRUE(SameBits(pk({-above1()}, c.p, c.q), 0.0));
    EXPECT_TRUE(SameBits(pk({0.5, 0.2, -above1()}, c.p, c.q), 0.0));
    // Outside wins wherever it stands, NaN before or after.
    EXPECT_TRUE(SameBits(pk({nan(), 1.5}, c.p, c.q), 0.0));
    EXPECT_TRUE(SameBits(pk({1.5, nan()}, c.p, c.q), 0.0));
    // Infinities are outside.
    EXPECT_TRUE(SameBits(pk({kInf}, c.p, c.q), 0.0));
    EXPECT_TRUE(SameBits(pk({0.1, -kInf}, c.p, c.q), 0.0));
    // A zero factor does not end the loop: a later NaN still counts, and
    // a later coordinate outside still gives +0.
    if (c.p == 1 && c.q == 1) {
      EXPECT_TRUE(std::isnan(pk({1.0, nan()}, 1, 1)));
      EXPECT_TRUE(SameBits(pk({1.0, 1.5}, 1, 1), 0.0));
    }
  }
  // A failed test ends the evaluation: the coordinate after it is never
  // read (it would lie in an inaccessible page).
  for (const Code &c : kCompact) {
    EndsAtGuardPage g({0.25, 1.5});
    ASSERT_TRUE(g.ok());
    EXPECT_TRUE(SameBits(i_pkernel(3, g.data(), c.p, c.q), 0.0)) << c.name;
  }
}

TEST(Pkernel, NaNCoordinates) {
  EXPECT_TRUE(SameBits(pk({nan(), 0.5}, 1, 0), 0.25));  // uniform ignores a
  for (const Code &c : kCompact) {
    if (c.q == 0) continue;
    EXPECT_TRUE(std::isnan(pk({nan()}, c.p, c.q))) << c.name;
    EXPECT_TRUE(std::isnan(pk({0.2, nan()}, c.p, c.q))) << c.name;
  }
  EXPECT_TRUE(std::isnan(pk({nan()}, 0, 0)));
  EXPECT_TRUE(std::isnan(pk({40, nan()}, 0, 0)));  // first factor underflowed
  EXPECT_TRUE(std::isnan(pk({kInf, nan()}, -3, 0)));
}

TEST(Pkernel, GaussianHasNoSupportLimit) {
  EXPECT_TRUE(Near(pk({5}, 0, 0), 1.4867195147342977e-06, 1e-21));
  EXPECT_TRUE(SameBits(pk({5}, 0, 0), std::exp(-12.5) * 0.3989422804014327));
  EXPECT_TRUE(SameBits(pk({kInf}, 0, 0), 0.0));
  EXPECT_TRUE(SameBits(pk({-kInf, 0.1}, -2, 0), 0.0));
  // Each factor is the normal density, applied as (factor * w).
  const double u[3] = {0.3, -1.7, 2.2};
  double w = 1.0;
  for (double v : u) w = i_pnorm(v) * w;
  EXPECT_TRUE(SameBits(pk({0.3, -1.7, 2.2}, 0, 9), w));
}

TEST(Pkernel, NonPositiveDimensionIsOneWithoutReadingU) {
  for (int d : {0, -1, INT32_MIN})
    for (int p : {-1, 0, 1, 2, 3})
      for (int q : {0, 1, 2, 3, -1})
        EXPECT_TRUE(SameBits(i_pkernel(d, nullptr, p, q), 1.0))
            << "d=" << d << " p=" << p << " q=" << q;
}

// The running product starts at 1 and takes factors in index order, so a
// permutation of the coordinates may change the last bit but the value
// for d = 1 is the factor itself.
TEST(Pkernel, ProductOfFactorsInIndexOrder) {
  const double v[3] = {0.3, -0.55, 0.9};
  for (const Code &c : kCompact) {
    double w = 1.0;
    for (double x : v) w = w * pk({x}, c.p, c.q);
    EXPECT_TRUE(SameBits(pk({0.3, -0.55, 0.9}, c.p, c.q), w)) << c.name;
  }
}

TEST(Pkernel, EntryPointEqualsValueRoutine) {
  const double us[][3] = {{0.3, -0.5, 0.1}, {0.0, 1.0, -1.0}, {nan(), 0.2, 0.3},
                          {0.7, above1(), 0.0}, {-0.0, 0.99, 5.0}};
  for (const auto &u : us)
    for (int p = -2; p <= 4; ++p)
      for (int q = -2; q <= 5; ++q)
        for (int d = -1; d <= 3; ++d) {
          double dd = d + 0.5 * (d >= 0 ? 1 : -1) * 0.9, pd = p, qd = q;
          double uu[3] = {u[0], u[1], u[2]}, r[2] = {-1, 42};
          EXPECT_EQ(pkernel(&dd, uu, &pd, &qd, r), 0);
          EXPECT_TRUE(SameBits(r[0], i_pkernel(d, uu, p, q)))
              << "d=" << d << " p=" << p << " q=" << q;
          EXPECT_EQ(r[1], 42.0);
        }
}
