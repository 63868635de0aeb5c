// convol against a plain reference sweep, bit for bit, on every path of its
// implementation: each kernel type, each fixed dimension (1, 2, 3) and the
// run-time one, each fixed response count (1 to 4) and the run-time one,
// the ordered path (ascending first coordinates) and the general one
// (unsorted, NaN first coordinates, non-finite grid points).
//
// The reference is the sweep as the method reads, step by step, with the
// reference kernel (tests/reference, no code shared with the library).
// Also here: the forms of the kernel formulas written for the sweep
// (pweight_window, in_ball_window, in_ball_last, pweight_gauss_fixed,
// pweight_gauss_skip) against the formulas they stand for, over every
// combination of special coordinate values.
#include <algorithm>
#include <cinttypes>
#include <random>
#include <string>

#include <cerrno>

#include "../../src/tavirel_internal.h"
#include "reference.h"
#include "tavirel.h"
#include "test_util.h"

using namespace tvtest;

namespace {

constexpr double kInf = HUGE_VAL;
const double kNaN = std::nan("");
const double kAbove1 = std::nextafter(1.0, 2.0);

// Data sets. First coordinates are multiples of 1/8, so differences of
// exactly +-1 and +-5 (the window edges) occur often; the other
// coordinates mix special values (the support edge 1, the next double
// above it, values outside the ball, +-inf, NaN) with uniform ones.
enum class Layout {
  kSorted,          // ascending first coordinates: the ordered path
  kSortedInfEnds,   // ascending, with -inf first and +inf last
  kNaNFirstCoord,   // ascending but for NaNs: the order check fails there
  kUnsorted,        // shuffled: observations lost behind the sweep start
  kOddGrid,         // ascending observations; grid with NaN, -inf, a
                    // descending stretch, and +inf last
};

const char *name(Layout l) {
  switch (l) {
    case Layout::kSorted: return "sorted";
    case Layout::kSortedInfEnds: return "sorted, +-inf ends";
    case Layout::kNaNFirstCoord: return "NaN first coordinates";
    case Layout::kUnsorted: return "unsorted";
    case Layout::kOddGrid: return "grid with NaN, inf, descending part";
  }
  return "?";
}

struct Data {
  int n_obs, n_grid, dim, n_resp;
  std::vector<double> x, y, g;
};

double other_coordinate(std::mt19937_64 &rng) {
  static const double special[] = {0.0,  -0.0,  0.5,     -0.5, 1.0,
                                   -1.0, kAbove1, -kAbove1, 1.5,  -3.0,
                                   kInf, -kInf, kNaN,    0.875, 0.25};
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  if (unit(rng) < 0.3)
    return special[rng() % (sizeof special / sizeof special[0])];
  return 2.4 * unit(rng) - 1.2;
}

double response(std::mt19937_64 &rng) {
  static const double special[] = {kInf, -kInf, kNaN, 0.0, -0.0};
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  if (unit(rng) < 0.03) return special[rng() % 5];
  return 4.0 * unit(rng) - 2.0;
}

Data make(Layout layout, int dim, int n_resp, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  const int n_obs = 240, n_grid = 70;
  Data d{n_obs, n_grid, dim, n_resp, {}, {}, {}};
  d.x.resize(std::size_t(n_obs) * dim);
  d.y.resize(std::size_t(n_obs) * n_resp);
  d.g.resize(std::size_t(n_grid) * dim);
  for (int j = 0; j < n_obs; ++j)
    d.x[j] = double(int(rng() % 161) - 80) / 8.0;  // -10 .. 10
  std::sort(d.x.begin(), d.x.begin() + n_obs);
  switch (layout) {
    case Layout::kSortedInfEnds:
      d.x[0] = d.x[1] = -kInf;
      d.x[n_obs - 1] = kInf;
      break;
    case Layout::kNaNFirstCoord:
      d.x[n_obs / 3] = kNaN;
      d.x[2 * n_obs / 3] = kNaN;
      break;
    case Layout::kUnsorted:
      std::shuffle(d.x.begin(), d.x.begin() + n_obs, rng);
      break;
    default:
      break;
  }
  for (int k = 1; k < dim; ++k)
    for (int j = 0; j < n_obs; ++j)
      d.x[j + std::size_t(k) * n_obs] = other_coordinate(rng);
  for (auto &v : d.y) v = response(rng);
  // Grid: ascending multiples of 1/8 from -11 to 11 (a little jitter in the
  // last digit on every fifth point, so not every difference is exact).
  for (int i = 0; i < n_grid; ++i) {
    double v = -11.0 + 22.0 * double(i) / double(n_grid - 1);
    v = std::round(v * 8.0) / 8.0;
    if (i % 5 == 4) v = std::nextafter(v, kInf);
    d.g[i] = v;
  }
  if (layout == Layout::kOddGrid) {
    // (+inf passes every observation over, so it comes last.)
    d.g[10] = kNaN;
    d.g[25] = -kInf;
    std::reverse(d.g.begin() + 40, d.g.begin() + 50);
    d.g[n_grid - 1] = kInf;
  }
  for (int k = 1; k < dim; ++k)
    for (int i = 0; i < n_grid; ++i)
      d.g[i + std::size_t(k) * n_grid] =
          i % 7 == 3 ? other_coordinate(rng)
                     : 0.25 * (double(rng() % 9) - 4.0) / 4.0;
  return d;
}

struct Codes {
  int p, q, form;
  const char *what;
};

// One row per kernel type of the sweep, and both forms for the Gaussian.
const Codes kCodes[] = {
    {0, 0, 1, "Gaussian p=0 (product form)"},
    {0, 3, 0, "Gaussian p=0 (spherical form)"},
    {-1, 0, 1, "Gaussian p<0, half-width 1 (product form)"},
    {-4, 2, 2, "Gaussian p<0, half-width 1 (spherical form)"},
    {1, 0, 1, "uniform"},
    {5, 0, 1, "uniform p=5"},
    {1, 1, 1, "triangle"},
    {2, 1, 1, "Epanechnikov"},
    {2, 2, 1, "biweight"},
    {2, 3, 1, "triweight"},
    {3, 1, 1, "fallback (3, 1)"},
    {2, -1, 1, "fallback (2, -1)"},
    {2, 0, 0, "spherical q=0"},
    {1, 0, -1, "spherical q=0, p=1"},
    {2, 1, 0, "spherical Epanechnikov"},
    {1, 1, 2, "spherical cone"},
    {2, 2, 0, "spherical biweight"},
    {3, 2, 0, "spherical p=3 q=2"},
    {2, -1, 0, "spherical q=-1"},
};

// Compares convol with the reference; prints up to 8 differences as hex
// floats with the grid point's coordinates.
void check(const Data &d, const Codes &k, const std::string &what) {
  Guarded par({double(d.n_obs), double(d.n_grid), double(d.dim),
               double(d.n_resp), double(k.p), double(k.q), double(k.form)});
  Guarded x(d.x), y(d.y), g(d.g);
  Guarded res(std::vector<double>(d.g.size() / d.dim * d.n_resp,
                                  Guarded::canary()));
  ASSERT_EQ(convol(par.data(), x.data(), y.data(), g.data(), res.data()), 0);
  ASSERT_TRUE(res.intact()) << what << ": wrote outside the result matrix";
  std::vector<double> want(res.size());
  ref::sweep(ref::Shape{d.n_obs, d.n_grid, d.dim, d.n_resp, k.p, k.q, k.form},
             d.x.data(), d.y.data(), d.g.data(), want.data());
  int bad = 0;
  for (int c = 0; c < d.n_resp; ++c)
    for (int i = 0; i < d.n_grid; ++i) {
      const std::size_t e = i + std::size_t(c) * d.n_grid;
      if (same(res[e], want[e])) continue;
      if (++bad > 8) continue;
      std::string gi;
      for (int m = 0; m < d.dim; ++m)
        gi += (m ? ", " : "") + hex(d.g[i + std::size_t(m) * d.n_grid]);
      ADD_FAILURE() << what << ": grid point " << i << " (" << gi
                    << "), column " << c << ": convol " << hex(res[e])
                    << ", reference " << hex(want[e]);
    }
  EXPECT_EQ(bad, 0) << what << ": " << bad << " result elements differ";
}

TEST(ConvolPaths, EveryKernelDimensionResponseCountAndLayout) {
  const int dims[] = {1, 2, 3, 5};        // 5: the run-time dimension
  const int resps[] = {1, 2, 3, 4, 5, 8, 9};  // 9: the run-time count
  const Layout layouts[] = {Layout::kSorted, Layout::kSortedInfEnds,
                            Layout::kNaNFirstCoord, Layout::kUnsorted,
                            Layout::kOddGrid};
  std::uint64_t seed = 1;
  for (Layout layout : layouts)
    for (int dim : dims)
      for (int n_resp : resps) {
        const Data d = make(layout, dim, n_resp, seed++);
        for (const Codes &k : kCodes) {
          const std::string what =
              std::string(k.what) + " (p=" + std::to_string(k.p) +
              ", q=" + std::to_string(k.q) +
              ", form=" + std::to_string(k.form) +
              "), dim=" + std::to_string(dim) +
              ", n_resp=" + std::to_string(n_resp) + ", " + name(layout);
          check(d, k, what);
        }
      }
}

// Observations spread thinly and densely, with long stretches left of and
// between the windows, and a grid much finer or much coarser than the
// observations: the ordered path's scans for the window ends start where
// the previous window ended, and must still find every edge.
TEST(ConvolPaths, WindowEndsWithSparseAndDenseGrids) {
  for (int n_grid : {1, 3, 40, 900}) {
    std::mt19937_64 rng(77 + n_grid);
    Data d{3000, n_grid, 1, 2, {}, {}, {}};
    for (int j = 0; j < d.n_obs; ++j)
      d.x.push_back(double(int(rng() % 4001)) / 64.0 - 20.0);
    std::sort(d.x.begin(), d.x.end());
    for (int j = 0; j < 2 * d.n_obs; ++j) d.y.push_back(response(rng));
    for (int i = 0; i < n_grid; ++i)
      d.g.push_back(n_grid == 1 ? 3.0
                                : -25.0 + 50.0 * double(i) / (n_grid - 1));
    for (const Codes &k : kCodes)
      check(d, k,
            std::string(k.what) + ", 3000 observations, " +
                std::to_string(n_grid) + " grid points");
  }
}

// The Gaussian in d >= 2 where most factors after the first underflow to
// +0: other coordinates spread over [-120, 120] (|u| > 38.73 skips exp),
// some exactly at the bound's neighbourhood, and NaNs after a zero
// product, which must still reach the sum.
TEST(ConvolPaths, GaussianWhereMostFactorsUnderflow) {
  const double special[] = {38.72, -38.73, 38.6, 40.0, kInf, kNaN, 0.0};
  std::uint64_t seed = 500;
  for (int dim : {2, 3, 5})
    for (int n_resp : {1, 2, 6, 9}) {
      Data d = make(Layout::kSorted, dim, n_resp, seed++);
      std::mt19937_64 rng(seed);
      std::uniform_real_distribution<double> unit(-120.0, 120.0);
      for (int k = 1; k < dim; ++k)
        for (int j = 0; j < d.n_obs; ++j) {
          double &v = d.x[j + std::size_t(k) * d.n_obs];
          v = rng() % 8 == 0 ? special[rng() % 7] : unit(rng);
        }
      for (const Codes &k : {Codes{0, 0, 1, "Gaussian p=0"},
                             Codes{-2, 1, 0, "Gaussian p<0"}})
        check(d, k,
              std::string(k.what) + ", underflowing factors, dim=" +
                  std::to_string(dim) + ", n_resp=" + std::to_string(n_resp));
    }
}

// Where exp is left out, errno is left alone: factors either well inside
// exp's range or with an exponent below -750 (|u| >= 40), so no exp call
// underflows and errno keeps the value it had.
TEST(ConvolPaths, GaussianUnderflowShortcutLeavesErrnoAlone) {
  const double x[] = {-0.5, 0.0, 0.5, 0.25,  // first coordinates
                      45.0, 0.3, 1e3, -60.0,
                      0.1, 50.0, 0.2, 0.7};
  const double y[] = {1.0, 2.0, 3.0, 4.0}, g[] = {0.0, 0.0, 0.0};
  double par[7] = {4, 1, 3, 1, 0, 0, 1}, res[1] = {-1.0};
  errno = 0;
  convol(par, x, y, g, res);
  EXPECT_EQ(errno, 0);
  std::vector<double> want(1);
  ref::convol(par, x, y, g, want.data());
  EXPECT_TRUE(SameBits(res[0], want[0]));
}

// ---- The window forms of the support tests -------------------------------

// Coordinates after the first: every value class the tests can meet.
const double kOther[] = {0.0,  -0.0, 0.5,  -0.75, 1.0,  -1.0,  kAbove1,
                         -kAbove1, 1.5, 1e300, kInf, -kInf, kNaN};
// First coordinates inside a window of half-width 1.
const double kFirst[] = {0.0, -0.0, 0.375, -1.0, 1.0, kNaN};

std::string show(const double *u, int d) {
  std::string s = "(";
  for (int j = 0; j < d; ++j) s += (j ? ", " : "") + hex(u[j]);
  return s + ")";
}

// Calls f(u) for every u[0] in kFirst and u[1..d-1] in kOther^(d-1).
template <class F>
void for_each_vector(int d, F f) {
  const int n = int(sizeof kOther / sizeof kOther[0]);
  int combos = 1;
  for (int j = 1; j < d; ++j) combos *= n;
  double u[4];
  for (double first : kFirst)
    for (int m = 0; m < combos; ++m) {
      u[0] = first;
      for (int j = 1, r = m; j < d; ++j, r /= n) u[j] = kOther[r % n];
      f(u);
    }
}

// The codes (p, q) of each compact product kind.
template <tavirel::PKind K>
constexpr int kP = K == tavirel::PKind::Uniform || K == tavirel::PKind::Triangle ? 1
                   : K == tavirel::PKind::Fallback ? 3 : 2;
template <tavirel::PKind K>
constexpr int kQ = K == tavirel::PKind::Uniform ? 0
                   : K == tavirel::PKind::Biweight ? 2
                   : K == tavirel::PKind::Triweight ? 3 : 1;

template <tavirel::PKind K, int D>
void check_pweight_window(const char *kind) {
  for_each_vector(D, [&](const double *u) {
    const double want = ref::pkernel(D, u, kP<K>, kQ<K>);
    const double fixed = tavirel::pweight_window<K, D>(D, u);
    const double runtime = tavirel::pweight_window<K, 0>(D, u);
    EXPECT_TRUE(same(fixed, want) && same(runtime, want))
        << kind << " d=" << D << " u=" << show(u, D) << ": window form "
        << hex(fixed) << " (run-time d: " << hex(runtime) << "), pweight "
        << hex(want);
  });
}

template <tavirel::PKind K>
void check_pweight_window_all(const char *kind) {
  check_pweight_window<K, 1>(kind);
  check_pweight_window<K, 2>(kind);
  check_pweight_window<K, 3>(kind);
  check_pweight_window<K, 4>(kind);
}

TEST(ConvolPaths, ProductWindowFormEqualsProductWeight) {
  using tavirel::PKind;
  check_pweight_window_all<PKind::Uniform>("uniform");
  check_pweight_window_all<PKind::Triangle>("triangle");
  check_pweight_window_all<PKind::Epan>("Epanechnikov");
  check_pweight_window_all<PKind::Biweight>("biweight");
  check_pweight_window_all<PKind::Triweight>("triweight");
  check_pweight_window_all<PKind::Fallback>("fallback");
}

// Values around the point where exp of the Gaussian exponent becomes +0
// (38.72: exponent -749.6, computed; 38.73: -750.006, computed, +0; 38.74:
// skipped).
template <int D>
void check_gauss_fixed() {
  const double values[] = {0.0, -0.0, 0.5, -1.25, 5.0, 38.5, 38.72, 38.73,
                           -38.74, 40.0, 1e300, kInf, -kInf, kNaN};
  const int n = int(sizeof values / sizeof values[0]);
  int combos = 1;
  for (int j = 0; j < D; ++j) combos *= n;
  double u[D];
  for (int m = 0; m < combos; ++m) {
    for (int j = 0, r = m; j < D; ++j, r /= n) u[j] = values[r % n];
    const double want = ref::pkernel(D, u, 0, 0);
    const double got = tavirel::pweight_gauss_fixed<D>(u);
    EXPECT_TRUE(same(got, want)) << "d=" << D << " u=" << show(u, D)
                                 << ": fixed form " << hex(got)
                                 << ", reference " << hex(want);
    // The skip form: first coordinate inside the window (|u| <= 5, NaN).
    if (!(std::fabs(u[0]) <= 5.0) && u[0] == u[0]) continue;
    const double skip = tavirel::pweight_gauss_skip<D>(D, u);
    const double skip_rt = tavirel::pweight_gauss_skip<0>(D, u);
    EXPECT_TRUE(same(skip, want) && same(skip_rt, want))
        << "d=" << D << " u=" << show(u, D) << ": skip form " << hex(skip)
        << " (run-time d: " << hex(skip_rt) << "), reference " << hex(want);
  }
}

TEST(ConvolPaths, GaussianFixedAndSkipFormsEqualTheProduct) {
  check_gauss_fixed<1>();
  check_gauss_fixed<2>();
  check_gauss_fixed<3>();
}

template <int D>
void check_in_ball_window() {
  for_each_vector(D, [&](const double *u) {
    double s_want = -1.0, s_fixed = -2.0, s_runtime = -3.0;
    const bool want = tavirel::in_ball(D, u, &s_want);
    double s_last = -4.0;
    const bool fixed = tavirel::in_ball_window<D>(D, u, &s_fixed);
    const bool runtime = tavirel::in_ball_window<0>(D, u, &s_runtime);
    bool last = want;
    if constexpr (D >= 2) last = tavirel::in_ball_last<D>(u, &s_last);
    else s_last = s_want;
    EXPECT_TRUE(fixed == want && runtime == want && last == want)
        << "d=" << D << " u=" << show(u, D) << ": in_ball " << want
        << ", window form " << fixed << " (run-time d: " << runtime
        << "), last-sum form " << last;
    if (want) {
      EXPECT_TRUE(same(s_fixed, s_want) && same(s_runtime, s_want) &&
                  same(s_last, s_want))
          << "d=" << D << " u=" << show(u, D) << ": sum " << hex(s_want)
          << ", window form " << hex(s_fixed) << " (run-time d: "
          << hex(s_runtime) << ")";
    }
  });
}

TEST(ConvolPaths, BallWindowFormEqualsPartialSumTest) {
  check_in_ball_window<1>();
  check_in_ball_window<2>();
  check_in_ball_window<3>();
  check_in_ball_window<4>();
}

// The case the partial-sum test exists for: a NaN after a partial sum
// above 1 makes the final sum NaN, yet the point is outside the ball.
TEST(ConvolPaths, NaNAfterAPartialSumAboveOneIsOutside) {
  const double u[3] = {0.5, 1.5, kNaN};
  double s = 0.0;
  EXPECT_FALSE(tavirel::in_ball_window<3>(3, u, &s));
  EXPECT_FALSE(tavirel::in_ball_window<0>(3, u, &s));
  EXPECT_FALSE(tavirel::in_ball_last<3>(u, &s));
  // and through convol: spherical Epanechnikov, d = 3, one observation.
  double par[7] = {1, 1, 3, 1, 2, 1, 0};
  double x[3] = {0.5, 1.5, kNaN}, y[1] = {1.0}, g[3] = {0, 0, 0}, res[1];
  convol(par, x, y, g, res);
  EXPECT_EQ(bits(res[0]), bits(0.0)) << hex(res[0]);
}

}  // namespace
