// bench_convol.cpp - convol against three baselines, on the same data, in
// one process; also checks that convol's results are bit for bit those of
// the literal sweep (exit status 1 if not).
//
// Methods, all on the same seeded data sorted by the first coordinate:
//   convol    the library routine.
//   literal   the same sweep, step by step, with the reference kernel
//             (tests/reference) once per observation inside a window: the
//             kernel is dispatched, and the spherical constant rebuilt from
//             four gamma values, per pair.
//   allpairs  every grid point against every observation inside the
//             window (the reference's all-pairs sums). In the large scenario only an
//             evenly spaced subset of grid points is swept and the time is
//             scaled up to the whole grid.
//   limit     only the arithmetic that each in-window pair needs (the
//             coordinate differences, the kernel factor with its libm calls
//             and with the constant computed once, the multiply-adds in
//             order) over windows found beforehand.
//
// Times are CPU time per call. One round times every method of every
// scenario once (Google Benchmark chooses the iteration count); the ratios
// literal/convol, allpairs/convol and convol/limit are formed within a
// round, and the tables give the medians over the rounds, which holds up on
// a machine shared with other work. ns/pair is the time of a call divided by
// the number of (grid point, observation) pairs inside windows.
//
// Usage: tavirel_bench [--rounds=N] [--min-time=SECONDS] [--csv=FILE]
//                      [--quick] [--scenarios=A,B] [--check-only]
//                      [Google Benchmark flags]
//   --rounds      rounds (default 7)
//   --min-time    minimum time per measurement (default 0.2 s)
//   --csv         also write the medians as CSV (for the plot)
//   --quick       shrink the large scenario to 10^5 points (smoke run)
//   --scenarios   only the scenarios named (comma-separated)
//   --check-only  run every method once and check, no timing (e.g. under
//                 valgrind --tool=callgrind --toggle-collect=convol)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "reference.h"
#include "tavirel.h"
#include "tavirel_internal.h"
#include "test_support.h"

namespace {

using std::int64_t;
using tavirel::PKind;

// ---- Data --------------------------------------------------------------

struct Data {
  int64_t n_obs, n_grid, dim, n_resp;
  int p, q, form;
  double w;                      // window half-width, as convol sets it
  std::vector<double> par, x, y, g;  // column-major, as convol takes them
};

// Observations: first coordinate uniform on [0, span], sorted; the others
// uniform on [-other, other] (other = 1 but in the wide scenario). Grid: first coordinate evenly spaced over [0, span],
// the others uniform on [-0.5, 0.5], so in d >= 2 a good share of the
// in-window pairs fails the support test, at random. Responses uniform on
// [-1, 1], except a first column of ones when ones_first (the (1, y) of a
// Nadaraya-Watson estimate).
Data make_data(int64_t n_obs, int64_t n_grid, int64_t dim, int64_t n_resp,
               int p, int q, int form, double span, double other,
               bool ones_first, std::uint64_t seed) {
  Data d{n_obs, n_grid, dim, n_resp, p, q, form, p == 0 ? 5.0 : 1.0,
         {}, {}, {}, {}};
  d.par = {double(n_obs), double(n_grid), double(dim), double(n_resp),
           double(p),     double(q),      double(form)};
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  d.x.resize(n_obs * dim);
  d.y.resize(n_obs * n_resp);
  d.g.resize(n_grid * dim);
  for (int64_t j = 0; j < n_obs; ++j) d.x[j] = span * unit(rng);
  std::sort(d.x.begin(), d.x.begin() + n_obs);
  for (int64_t k = 1; k < dim; ++k)
    for (int64_t j = 0; j < n_obs; ++j)
      d.x[j + k * n_obs] = other * (2.0 * unit(rng) - 1.0);
  for (int64_t c = 0; c < n_resp; ++c)
    for (int64_t j = 0; j < n_obs; ++j)
      d.y[j + c * n_obs] =
          (ones_first && c == 0) ? 1.0 : 2.0 * unit(rng) - 1.0;
  for (int64_t i = 0; i < n_grid; ++i)
    d.g[i] = span * (double(i) + 0.5) / double(n_grid);
  for (int64_t k = 1; k < dim; ++k)
    for (int64_t i = 0; i < n_grid; ++i)
      d.g[i + k * n_grid] = unit(rng) - 0.5;
  return d;
}

// The observations inside each grid point's window, [lo, hi), from the
// reference (contiguous because the data are sorted).
using Windows = ref::Windows;

ref::Shape shape_of(const Data &d) {
  return ref::Shape{d.n_obs, d.n_grid, d.dim, d.n_resp, d.p, d.q, d.form};
}

Windows find_windows(const Data &d) {
  Windows win = ref::windows(shape_of(d), d.x.data(), d.g.data());
  if (!win.ok) {
    std::fprintf(stderr, "bench: windows not contiguous (unsorted data)\n");
    std::exit(2);
  }
  return win;
}

// ---- The methods -------------------------------------------------------

void run_convol(Data &d, double *res) {
  convol(d.par.data(), d.x.data(), d.y.data(), d.g.data(), res);
}

// The sweep of convol as its steps read, with the reference kernel per
// pair: the kernel dispatched and the spherical constant rebuilt from four
// gamma values for every pair.
void run_literal(Data &d, double *res) {
  ref::sweep(shape_of(d), d.x.data(), d.y.data(), d.g.data(), res);
}

// Every grid point i = 0, stride, 2 stride, ... against every observation.
void run_allpairs(Data &d, int64_t stride, double *res) {
  ref::all_pairs(shape_of(d), d.x.data(), d.y.data(), d.g.data(), res,
                 stride);
}

// The limit: windows known, dimension and column count fixed, the kernel
// reduced to the arithmetic the pair needs.
template <int D, int R, class F>
void limit_sweep(const Data &d, const Windows &win, double *res, F kernel) {
  const double *xc[D];
  const double *yc[R];
  for (int k = 0; k < D; ++k) xc[k] = d.x.data() + k * d.n_obs;
  for (int c = 0; c < R; ++c) yc[c] = d.y.data() + c * d.n_obs;
  for (int64_t i = 0; i < d.n_grid; ++i) {
    double gi[D];
    for (int k = 0; k < D; ++k) gi[k] = d.g[i + k * d.n_grid];
    double acc[R] = {};
    for (int64_t j = win.lo[i]; j < win.hi[i]; ++j) {
      double u[D];
      for (int k = 0; k < D; ++k) u[k] = xc[k][j] - gi[k];
      const double K = kernel(u);
      for (int c = 0; c < R; ++c) acc[c] = acc[c] + K * yc[c][j];
    }
    for (int c = 0; c < R; ++c) res[i + c * d.n_grid] = acc[c];
  }
}

template <PKind K>
double pf(double u) {
  return tavirel::pfactor<K>(std::fabs(u));
}

using LimitFn = void (*)(const Data &, const Windows &, double *);

// Product, d = 1: the factor alone (|u| <= 1 inside the window).
template <PKind K, int R>
void limit_product_d1(const Data &d, const Windows &w, double *r) {
  limit_sweep<1, R>(d, w, r, [](const double *u) { return pf<K>(u[0]); });
}

// Product, d = 2: both factors, +0 when the second coordinate is out (the
// branch-free select, which is faster here than a branch on random data).
template <PKind K, int R>
void limit_product_d2(const Data &d, const Windows &w, double *r) {
  limit_sweep<2, R>(d, w, r, [](const double *u) {
    const double f = pf<K>(u[0]) * pf<K>(u[1]);
    return tavirel::zero_if(std::fabs(u[1]) > 1.0, f);
  });
}

template <int D, int R>
void limit_gauss(const Data &d, const Windows &w, double *r) {
  limit_sweep<D, R>(d, w, r, [](const double *u) {
    double k = tavirel::gauss_factor(u[0]);
    for (int j = 1; j < D; ++j) k = tavirel::gauss_factor(u[j]) * k;
    return k;
  });
}

// Gaussian where most factors underflow: a product with a factor whose
// exponent is below the point where exp is +0 is +0 (the data hold no
// NaN); exp is needed only for the others.
template <int D, int R>
void limit_gauss_underflow(const Data &d, const Windows &w, double *r) {
  limit_sweep<D, R>(d, w, r, [](const double *u) {
    bool zero = false;
    for (int j = 0; j < D; ++j)
      zero = zero | (std::fabs(u[j]) > tavirel::kGaussZeroAbove);
    if (zero) return 0.0;
    double k = tavirel::gauss_factor(u[0]);
    for (int j = 1; j < D; ++j) k = tavirel::gauss_factor(u[j]) * k;
    return k;
  });
}

// Spherical, q >= 1: the sum of squares, one test on it, the profile
// (sqrt and two pow) times the constant formed once.
template <int D, int R>
void limit_ball(const Data &d, const Windows &w, double *r) {
  const double c = tavirel::sconst(int(d.dim), d.p, d.q);
  const double pd = d.p, qd = d.q;
  limit_sweep<D, R>(d, w, r, [=](const double *u) {
    double s = u[0] * u[0];
    for (int j = 1; j < D; ++j) s = s + u[j] * u[j];
    return s > 1.0 ? 0.0 : tavirel::sprofile(s, pd, qd) * c;
  });
}

// Spherical, q = 0: the constant inside the ball.
template <int D, int R>
void limit_ball_uniform(const Data &d, const Windows &w, double *r) {
  const double c = tavirel::sconst(int(d.dim), d.p, d.q);
  limit_sweep<D, R>(d, w, r, [=](const double *u) {
    double s = u[0] * u[0];
    for (int j = 1; j < D; ++j) s = s + u[j] * u[j];
    return s > 1.0 ? 0.0 : c;
  });
}

// ---- Scenarios -----------------------------------------------------------

struct Scenario {
  const char *name;
  const char *what;
  int64_t n_obs, n_grid, dim, n_resp;
  int p, q, form;
  double span;          // the first coordinates cover [0, span]
  double other;         // the other observation coordinates: [-other, other]
  bool ones_first;      // response column 0 is all ones
  int64_t allpairs_grid;  // grid points the all-pairs sweep covers (0: all)
  LimitFn limit;
  double literal_target;  // literal/convol at least this
};

constexpr double kLimitTarget = 1.15;  // convol/limit at most this

// 20000 observations over [0, 200]: 200 per window of half-width 1, 1000
// per Gaussian window (half-width 5). The large one: 10^6 observations and
// 10^6 grid points over [0, 10^6/150], about 300 per window.
std::vector<Scenario> scenarios(bool quick) {
  const int64_t big = quick ? 100000 : 1000000;
  return {
      {"epan_d1", "product Epanechnikov, d=1, 1 column", 20000, 2000, 1, 1,
       2, 1, 1, 200.0, 1.0, false, 0, limit_product_d1<PKind::Epan, 1>, 5.0},
      {"triangle_d1_r2", "product triangle, d=1, 2 columns", 20000, 2000, 1,
       2, 1, 1, 1, 200.0, 1.0, false, 0, limit_product_d1<PKind::Triangle, 2>,
       5.0},
      {"gauss_d1", "product Gaussian p=0, d=1, 1 column", 20000, 2000, 1, 1,
       0, 0, 1, 200.0, 1.0, false, 0, limit_gauss<1, 1>, 1.5},
      {"biweight_d2_r3", "product biweight, d=2, 3 columns", 20000, 2000, 2,
       3, 2, 2, 1, 200.0, 1.0, false, 0, limit_product_d2<PKind::Biweight, 3>,
       3.0},
      {"sph_p2q1_d2", "spherical p=2 q=1, d=2, 1 column", 20000, 2000, 2, 1,
       2, 1, 0, 200.0, 1.0, false, 0, limit_ball<2, 1>, 2.8},
      {"sph_p2q2_d3_r2", "spherical p=2 q=2, d=3, 2 columns", 20000, 2000, 3,
       2, 2, 2, 0, 200.0, 1.0, false, 0, limit_ball<3, 2>, 2.8},
      {"sph_p2q0_d2", "spherical p=2 q=0, d=2, 1 column", 20000, 2000, 2, 1,
       2, 0, 0, 200.0, 1.0, false, 0, limit_ball_uniform<2, 1>, 20.0},
      {"gauss_d3", "Gaussian p=0, d=3, 1 column", 20000, 2000, 3, 1, 0, 0, 1,
       200.0, 1.0, false, 0, limit_gauss<3, 1>, 0.0},
      {"gauss_d3_wide", "Gaussian p=0, d=3, other coordinates on [-100, 100]",
       20000, 2000, 3, 1, 0, 0, 1, 200.0, 100.0, false, 0,
       limit_gauss_underflow<3, 1>, 0.0},
      {"large_epan_d1_r2",
       quick ? "product Epanechnikov, d=1, (1, y), 10^5 x 10^5"
             : "product Epanechnikov, d=1, (1, y), 10^6 x 10^6",
       big, big, 1, 2, 2, 1, 1, double(big) / 150.0, 1.0, true, 200,
       limit_product_d1<PKind::Epan, 2>, 5.0},
  };
}

// ---- Checks --------------------------------------------------------------

using tsupport::same;

// Compares rows i = 0, stride, ... of got with want; prints the first few
// differences as hex floats. Returns the number of differences.
int64_t compare(const char *scenario, const char *method, const Data &d,
                const std::vector<double> &got,
                const std::vector<double> &want, int64_t stride) {
  int64_t bad = 0;
  for (int64_t c = 0; c < d.n_resp; ++c)
    for (int64_t i = 0; i < d.n_grid; i += stride) {
      const int64_t e = i + c * d.n_grid;
      if (same(got[e], want[e])) continue;
      if (++bad <= 5)
        std::fprintf(stderr,
                     "MISMATCH %s %s: grid %" PRId64 " (g0 = %a) column %" PRId64
                     ": %s %a, literal %a\n",
                     scenario, method, i, d.g[i], c, method, got[e], want[e]);
    }
  return bad;
}

// ---- Timing ----------------------------------------------------------------

enum Method { kConvol, kLiteral, kAllPairs, kLimit, kMethods };
const char *const kMethodName[kMethods] = {"convol", "literal", "allpairs",
                                           "limit"};

struct Slot {
  std::size_t scenario;
  int round;
  int method;
};

// seconds per call, [scenario][round][method]
std::vector<std::vector<std::array<double, kMethods>>> g_times;

// Console output as usual, and the CPU time per call of every run kept.
class Collector : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, Slot> slots;
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      const auto it = slots.find(r.run_name.function_name);
      if (it == slots.end() || r.iterations == 0) continue;
      const Slot &s = it->second;
      g_times[s.scenario][s.round][s.method] =
          r.cpu_accumulated_time / double(r.iterations);
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  if (n == 0) return NAN;
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

bool take_flag(const char *arg, const char *name, std::string *value) {
  const std::size_t len = std::strlen(name);
  if (std::strncmp(arg, name, len) != 0) return false;
  if (arg[len] == '=') {
    *value = arg + len + 1;
    return true;
  }
  if (arg[len] == '\0') {
    *value = "";
    return true;
  }
  return false;
}

}  // namespace

int main(int argc, char **argv) {
  int rounds = 7;
  double min_time = 0.2;
  std::string csv;
  bool quick = false, check_only = false;
  std::string only;  // ",a,b," or empty for all
  // Own flags first; the rest go to Google Benchmark.
  int kept = 1;
  for (int a = 1; a < argc; ++a) {
    std::string v;
    if (take_flag(argv[a], "--rounds", &v)) {
      rounds = std::max(1, std::atoi(v.c_str()));
    } else if (take_flag(argv[a], "--min-time", &v)) {
      min_time = std::atof(v.c_str());
    } else if (take_flag(argv[a], "--csv", &v)) {
      csv = v;
    } else if (take_flag(argv[a], "--quick", &v)) {
      quick = true;
    } else if (take_flag(argv[a], "--scenarios", &v)) {
      only = "," + v + ",";
    } else if (take_flag(argv[a], "--check-only", &v)) {
      check_only = true;
    } else {
      argv[kept++] = argv[a];
    }
  }
  argc = kept;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;

  std::vector<Scenario> sc;
  for (const Scenario &z : scenarios(quick))
    if (only.empty() || only.find("," + std::string(z.name) + ",") !=
                            std::string::npos)
      sc.push_back(z);
  if (sc.empty()) {
    std::fprintf(stderr, "bench: no scenario selected\n");
    return 2;
  }
  std::vector<Data> data;
  std::vector<Windows> win;
  std::vector<int64_t> stride;
  // result buffers: [scenario][method]
  std::vector<std::array<std::vector<double>, kMethods>> out(sc.size());

  // Data, windows, and the bit-identity check of every method against the
  // literal sweep, before any timing.
  int64_t mismatches = 0;
  std::printf("Checking results against the literal sweep (bit for bit, "
              "NaN == NaN):\n");
  for (std::size_t s = 0; s < sc.size(); ++s) {
    const Scenario &z = sc[s];
    data.push_back(make_data(z.n_obs, z.n_grid, z.dim, z.n_resp, z.p, z.q,
                             z.form, z.span, z.other, z.ones_first,
                             20240611 + s));
    Data &d = data.back();
    win.push_back(find_windows(d));
    stride.push_back(z.allpairs_grid > 0
                         ? std::max<int64_t>(1, z.n_grid / z.allpairs_grid)
                         : 1);
    for (auto &o : out[s]) o.assign(z.n_grid * z.n_resp, -1.0);
    run_convol(d, out[s][kConvol].data());
    run_literal(d, out[s][kLiteral].data());
    run_allpairs(d, stride[s], out[s][kAllPairs].data());
    z.limit(d, win[s], out[s][kLimit].data());
    const auto &want = out[s][kLiteral];
    const int64_t bad_convol =
        compare(z.name, "convol", d, out[s][kConvol], want, 1);
    const int64_t bad_all =
        compare(z.name, "allpairs", d, out[s][kAllPairs], want, stride[s]);
    const int64_t bad_limit =
        compare(z.name, "limit", d, out[s][kLimit], want, 1);
    mismatches += bad_convol + bad_all + bad_limit;
    std::printf("  %-18s %9" PRId64 " pairs (%.0f per window)  convol %s, "
                "allpairs %s, limit %s\n",
                z.name, win[s].pairs, double(win[s].pairs) / double(z.n_grid),
                bad_convol ? "DIFFERS" : "identical",
                bad_all ? "DIFFERS" : "identical",
                bad_limit ? "DIFFERS" : "identical");
  }
  if (mismatches) {
    std::fprintf(stderr, "FAILED: %" PRId64 " results differ from the literal "
                         "sweep\n", mismatches);
    return 1;
  }
  std::fflush(stdout);
  if (check_only) return 0;

  g_times.assign(sc.size(), std::vector<std::array<double, kMethods>>(
                                rounds, std::array<double, kMethods>{}));
  Collector reporter;
  for (int r = 0; r < rounds; ++r)
    for (std::size_t s = 0; s < sc.size(); ++s)
      for (int k = 0; k < kMethods; ++k) {
        const int m = (k + r) % kMethods;  // rotate the order by round
        const std::string name = "round" + std::to_string(r) + "/" +
                                 sc[s].name + "/" + kMethodName[m];
        reporter.slots[name] = Slot{s, r, m};
        double *res = out[s][m].data();
        Data *d = &data[s];
        const Windows *w = &win[s];
        const LimitFn limit = sc[s].limit;
        const int64_t st = stride[s];
        auto *b = benchmark::RegisterBenchmark(
            name.c_str(), [=](benchmark::State &state) {
              for (auto _ : state) {
                switch (m) {
                  case kConvol: run_convol(*d, res); break;
                  case kLiteral: run_literal(*d, res); break;
                  case kAllPairs: run_allpairs(*d, st, res); break;
                  default: limit(*d, *w, res); break;
                }
                benchmark::DoNotOptimize(res);
                benchmark::ClobberMemory();
              }
            });
        b->Unit(benchmark::kMillisecond);
        if (sc[s].n_grid >= 500000)
          b->Iterations(1);
        else
          b->MinTime(min_time);
      }
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  // Medians over rounds: ns per in-window pair, and ratios within a round.
  std::FILE *fcsv = csv.empty() ? nullptr : std::fopen(csv.c_str(), "w");
  if (fcsv)
    std::fprintf(fcsv, "scenario,pairs,convol,literal,allpairs,limit,"
                       "literal_over_convol,allpairs_over_convol,"
                       "convol_over_limit,literal_target,limit_target\n");
  std::printf("\nns per in-window pair (median over %d rounds, CPU time)\n\n",
              rounds);
  std::printf("| scenario | pairs | convol | literal | all-pairs | limit |\n"
              "|---|---:|---:|---:|---:|---:|\n");
  std::vector<std::array<double, 3>> ratios(sc.size());
  for (std::size_t s = 0; s < sc.size(); ++s) {
    const double pairs = double(win[s].pairs);
    const double scale = double(stride[s]);  // all-pairs subset to full grid
    std::array<std::vector<double>, kMethods> ns;
    std::vector<double> lit, all, lim;
    for (int r = 0; r < rounds; ++r) {
      const auto &t = g_times[s][r];
      for (int m = 0; m < kMethods; ++m)
        ns[m].push_back(1e9 * t[m] * (m == kAllPairs ? scale : 1.0) / pairs);
      lit.push_back(t[kLiteral] / t[kConvol]);
      all.push_back(t[kAllPairs] * scale / t[kConvol]);
      lim.push_back(t[kConvol] / t[kLimit]);
    }
    std::array<double, kMethods> med;
    for (int m = 0; m < kMethods; ++m) med[m] = median(ns[m]);
    ratios[s] = {median(lit), median(all), median(lim)};
    std::printf("| %s | %.3g | %.3f | %.3f | %.1f%s | %.3f |\n", sc[s].name,
                pairs, med[kConvol], med[kLiteral], med[kAllPairs],
                stride[s] > 1 ? "*" : "", med[kLimit]);
    if (fcsv)
      std::fprintf(fcsv, "%s,%.0f,%.6g,%.6g,%.6g,%.6g,%.6g,%.6g,%.6g,%g,%g\n",
                   sc[s].name, pairs, med[kConvol], med[kLiteral],
                   med[kAllPairs], med[kLimit], ratios[s][0], ratios[s][1],
                   ratios[s][2], sc[s].literal_target, kLimitTarget);
  }
  std::printf("\nRatios (median over rounds of the ratio within a round)\n\n");
  std::printf("| scenario | literal/convol | target | all-pairs/convol | "
              "convol/limit | target |\n|---|---:|---:|---:|---:|---:|\n");
  int missed = 0;
  for (std::size_t s = 0; s < sc.size(); ++s) {
    const bool lit_ok = ratios[s][0] >= sc[s].literal_target;
    const bool lim_ok = ratios[s][2] <= kLimitTarget;
    missed += !lit_ok + !lim_ok;
    char lit_target[32] = "-";
    if (sc[s].literal_target > 0)
      std::snprintf(lit_target, sizeof lit_target, ">= %g %s",
                    sc[s].literal_target, lit_ok ? "met" : "MISSED");
    std::printf("| %s | %.2f | %s | %.0f%s | %.3f | <= %.2f %s |\n",
                sc[s].name, ratios[s][0], lit_target, ratios[s][1],
                stride[s] > 1 ? "*" : "", ratios[s][2], kLimitTarget,
                lim_ok ? "met" : "MISSED");
  }
  for (std::size_t s = 0; s < sc.size(); ++s)
    if (stride[s] > 1)
      std::printf("\n* %s: all-pairs timed on every %" PRId64
                  "th grid point and scaled to the whole grid.\n",
                  sc[s].name, stride[s]);
  std::printf("\nBit identity with the literal sweep: all %zu scenarios "
              "identical.\nTargets: %s\n",
              sc.size(), missed ? "some MISSED (see above)" : "all met");
  if (fcsv) std::fclose(fcsv);
  return 0;
}
