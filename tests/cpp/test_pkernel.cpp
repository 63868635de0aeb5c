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
