// The windowed kernel convolution convol.
//
// Every call goes through run(), which surrounds each caller array with
// guard elements, fills the result matrix with a canary beforehand, and
// checks afterwards that the parameter block and the three input matrices
// are unchanged bit for bit and that no guard was written.
#include <algorithm>
#include <random>

#include "reference.h"
#include "tavirel.h"
#include "test_util.h"

using namespace tvtest;

namespace {

struct Par {
  double n_obs, n_grid, dim, n_resp, p, q, form;
};

// Column-major matrices are given as their storage vectors.
struct Call {
  Par par;
  std::vector<double> x, y, g;
  std::size_t res_size;  // elements of the result matrix to provide
};

std::vector<double> run(const Call &c) {
  Guarded par({c.par.n_obs, c.par.n_grid, c.par.dim, c.par.n_resp, c.par.p,
               c.par.q, c.par.form});
  Guarded x(c.x), y(c.y), g(c.g);
  Guarded res(std::vector<double>(c.res_size, Guarded::canary()));
  const auto p0 = par.snapshot(), x0 = x.snapshot(), y0 = y.snapshot(), g0 = g.snapshot();
  EXPECT_EQ(convol(par.data(), x.data(), y.data(), g.data(), res.data()), 0);
  EXPECT_EQ(par.snapshot(), p0) << "parameter block changed";
  EXPECT_EQ(x.snapshot(), x0) << "observation matrix changed";
  EXPECT_EQ(y.snapshot(), y0) << "response matrix changed";
  EXPECT_EQ(g.snapshot(), g0) << "grid matrix changed";
  EXPECT_TRUE(res.intact()) << "wrote outside the result matrix";
  std::vector<double> out;
  for (std::size_t i = 0; i < c.res_size; ++i) out.push_back(res[i]);
  return out;
}

bool unwritten(double v) { return bits(v) == bits(Guarded::canary()); }

// One dimension, one response column of ones, unless given.
std::vector<double> run1(std::vector<double> x, std::vector<double> g, int p, int q,
                         double form = 1, std::vector<double> y = {}) {
  if (y.empty()) y.assign(x.size(), 1.0);
  const double n = static_cast<double>(x.size()), m = static_cast<double>(g.size());
  return run({{n, m, 1, 1, double(p), double(q), form}, x, y, g, g.size()});
}

constexpr double kC = 0.3989422804014327;

void expect_all(const std::vector<double> &got, const std::vector<double> &want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i)
    EXPECT_TRUE(SameBits(got[i], want[i])) << "element " << i;
}

}  // namespace

TEST(Convol, NoObservationsGivesZeros) {
  for (double n_obs : {0.0, -3.0, -0.5, nan()}) {
    const auto r = run({{n_obs, 2, 1, 2, 2, 1, 1}, {}, {}, {0, 1}, 4});
    expect_all(r, {0, 0, 0, 0});
  }
}

TEST(Convol, NothingWrittenWithoutGridOrResponses) {
  const std::vector<double> x = {-0.5, 0, 0.5}, y = {1, 2, 3}, g = {0, 0.1};
  for (Par par : {Par{3, 0, 1, 1, 2, 1, 1}, Par{3, -2, 1, 1, 2, 1, 1},
                  Par{3, 2, 1, 0, 2, 1, 1}, Par{3, 2, 1, -1, 2, 1, 1},
                  Par{3, 2, 0, 1, 2, 1, 1}, Par{3, 2, -4, 1, 2, 1, 1},
                  Par{3, nan(), 1, 1, 2, 1, 1}})
    for (double v : run({par, x, y, g, 2})) EXPECT_TRUE(unwritten(v));
}

TEST(Convol, SweepStartPassesLeftObservationsForGood) {
  expect_all(run1({-9, -8, -7}, {0, 1}, 1, 1), {0, 0});
  // A grid point whose window holds no observation gets 0.
  expect_all(run1({-3, 3}, {0}, 2, 1), {0});
}

TEST(Convol, WindowIsClosedAtBothEnds) {
  const double e = std::ldexp(1.0, -40);
  expect_all(run1({-1 - e, -1, 0, 1, 1 + e}, {0}, 1, 0), {1.5});
  // Gaussian, half-width 5: +-5 count, just beyond does not.
  const double k5 = i_pnorm(5.0);
  EXPECT_TRUE(Near(k5, kC * std::exp(-12.5), 1e-21));
  expect_all(run1({std::nextafter(-5.0, -6.0), -5, 5, std::nextafter(5.0, 6.0)}, {0}, 0, 0),
             {k5 + k5});
}

TEST(Convol, HalfWidthFiveOnlyForExponentCodeZero) {
  const std::vector<double> x = {-1.5, -1, 0, 1, 1.5};
  const double e1 = std::exp(-0.5), e2 = std::exp(-9.0 / 8);
  for (double form : {1.0, 0.0}) {
    const double m1 = run1(x, {0}, -1, 0, form)[0];
    EXPECT_TRUE(SameBits(m1, (i_pnorm(-1) + i_pnorm(0)) + i_pnorm(1)));
    EXPECT_TRUE(Near(m1, kC * (1 + 2 * e1), 1e-15));
    const double z = run1(x, {0}, 0, 0, form)[0];
    EXPECT_TRUE(Near(z, kC * (1 + 2 * e1 + 2 * e2), 1e-15));
  }
}

TEST(Convol, FormOneSelectsTheProductKernel) {
  // d = 2, Epanechnikov: product and spherical weights differ.
  const std::vector<double> x = {0.3, -0.5}, g = {0, 0};  // one obs (0.3, -0.5)
  double u[2] = {0.3, -0.5};
  for (double form : {1.0, 1.9, 0.0, 2.0, -1.0, 0.9}) {
    const auto r = run({{1, 1, 2, 1, 2, 1, form}, x, {1}, g, 1});
    const double want = i_kernel(2, u, 2, 1, static_cast<int>(form));
    EXPECT_TRUE(SameBits(r[0], want)) << "form " << form;
  }
  EXPECT_TRUE(SameBits(run({{1, 1, 2, 1, 2, 1, 1.9}, x, {1}, g, 1})[0], i_pkernel(2, u, 2, 1)));
  EXPECT_TRUE(SameBits(run({{1, 1, 2, 1, 2, 1, 0.9}, x, {1}, g, 1})[0], i_skernel(2, u, 2, 1)));
}

TEST(Convol, TwoResponseColumns) {
  const auto r = run({{3, 2, 1, 2, 2, 0, 1}, {0, 0.5, 0.9}, {1, 2, 3, 10, 20, 30}, {0, 0.6}, 4});
  expect_all(r, {3, 3, 30, 30});
}

TEST(Convol, ZeroWeightTimesInfiniteResponseIsNaN) {
  // (0, 3) is inside the window but outside the ball.
  const auto r = run({{2, 1, 2, 1, 2, 1, 0}, {0, 0.5, 3, 0}, {kInf, 1}, {0, 0}, 1});
  EXPECT_TRUE(std::isnan(r[0]));
  // Outside the window an infinite response takes no part.
  expect_all(run1({-2, 0}, {0}, 2, 0, 1, {kInf, 1}), {0.5});
}

TEST(Convol, UnsortedInputGivesWhatTheSweepGives) {
  // The observation at 0 is inside the second window but before the start.
  expect_all(run1({0, -3, 0.2}, {0, 0.1}, 2, 0, 1, {1, 10, 100}), {50.5, 50});
  // Descending grid.
  expect_all(run1({-1, 0, 1}, {1.5, -0.5}, 2, 0, 1, {1, 10, 100}), {50, 0});
  // Gaussian with a grid point further left.
  expect_all(run1({-5.5, 0, 5.5}, {0, -10}, 0, 0), {kC, 0});
  // A sweep ends at the first observation right of the window.
  expect_all(run1({0, 5, 0.1}, {0}, 2, 0, 1, {1, 10, 100}), {0.5});
}

TEST(Convol, NaNCoordinatesCountAsInsideTheWindow) {
  expect_all(run1({-0.5, nan(), 0.5}, {0}, 2, 0, 1, {1, 10, 100}), {55.5});
  EXPECT_TRUE(std::isnan(run1({-0.5, nan(), 0.5}, {0}, 0, 0)[0]));
  // A NaN grid point: every observation from the sweep start onward is in
  // its window (uniform weight 0.5 each); the start has moved past -9.
  expect_all(run1({-9, 3, 7, 20}, {0, nan()}, 2, 0, 1, {1, 10, 100, 1000}),
             {0, 555});
}

TEST(Convol, NonIntegerParametersAreTruncated) {
  const std::vector<double> x = {0.2, 0.5}, y = {1, 2}, g = {0};
  const auto a = run({{2.9, 1.5, 1.99, 1.2, 2.7, 0.5, 1.3}, x, y, g, 1});
  const auto b = run({{2, 1, 1, 1, 2, 0, 1}, x, y, g, 1});
  expect_all(a, b);
  expect_all(a, {1.5});
}

// Sorted input: every result element is the sum in ascending j of
// K(x_j - g_i) * y[j, c] over the observations with |x[j,0] - g[i,0]| <= w
// (the reference's all-pairs sum), bit for bit, for every kernel path.
TEST(Convol, SortedInputEqualsTheAllPairsSum) {
  std::mt19937_64 rng(20261222);
  struct K { int p, q, form; };
  const K kernels[] = {{0, 0, 1}, {-2, 1, 1}, {1, 0, 1}, {1, 1, 1}, {2, 1, 1},
                       {2, 2, 1}, {2, 3, 1},  {4, 2, 1}, {0, 0, 0}, {-1, 0, 2},
                       {1, 0, 0}, {2, 0, 0},  {1, 1, 0}, {2, 1, 0}, {2, 2, 0},
                       {3, 2, 0}, {2, -1, 0}};
  for (const K &k : kernels)
    for (int dim = 1; dim <= 4; ++dim)
      for (int n_resp : {1, 2, 3, 5}) {
        const int n_obs = 60, n_grid = 17;
        const double w = k.p == 0 ? 5.0 : 1.0, span = 4 * w;
        std::uniform_real_distribution<double> coord(-span, span), other(-1.2, 1.2),
            resp(-2, 2);
        std::vector<double> x0(n_obs), g0(n_grid);
        for (double &v : x0) v = coord(rng);
        for (double &v : g0) v = coord(rng);
        x0[3] = -w;  // some first coordinates exactly on window edges
        g0[0] = 0;
        std::sort(x0.begin(), x0.end());
        std::sort(g0.begin(), g0.end());
        std::vector<double> x(x0), g(g0), y;
        for (int c = 1; c < dim; ++c) {
          for (int j = 0; j < n_obs; ++j) x.push_back(other(rng));
          for (int i = 0; i < n_grid; ++i) g.push_back(other(rng));
        }
        for (int j = 0; j < n_obs * n_resp; ++j) y.push_back(resp(rng));
        const auto r = run({{double(n_obs), double(n_grid), double(dim), double(n_resp),
                             double(k.p), double(k.q), double(k.form)},
                            x, y, g, std::size_t(n_grid) * n_resp});
        std::vector<double> want(r.size());
        ref::all_pairs(ref::Shape{n_obs, n_grid, dim, n_resp, k.p, k.q, k.form},
                       x.data(), y.data(), g.data(), want.data());
        for (int i = 0; i < n_grid; ++i)
          for (int c = 0; c < n_resp; ++c) {
            ASSERT_TRUE(SameBits(r[i + c * n_grid], want[i + c * n_grid]))
                << "p=" << k.p << " q=" << k.q << " form=" << k.form << " dim=" << dim
                << " n_resp=" << n_resp << " grid " << i << " column " << c;
          }
      }
}
