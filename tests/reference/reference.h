// reference.h - the one reference implementation of the library, for the
// C++ tests, the fuzz targets, the Memcheck driver and the benchmark.
//
// Written from the kernel tables and the step lists of the library's
// documentation, sharing no code with src/: each routine is the
// straightforward loop, in the documented order of operations (so results
// agree to the bit with a correct library), with no dispatch tables, no
// constants formed once per call, no instantiation per kernel and no
// shortcut. Header-only; needs nothing but the standard library.
//
//   to_int, lgamma, gamma, pnorm, pkernel, skernel, kernel
//       the scalar routines and the per-pair kernel weight;
//   sweep       the convolution as its method reads, step by step;
//   all_pairs   every grid point against every observation inside the
//               closed window (what the sweep gives on sorted data);
//   convol      the whole contract of convol: the parameter block, its
//               edge cases, then the sweep;
//   windows     each grid point's run of in-window observations on
//               sorted data.
#ifndef TAVIREL_REFERENCE_H
#define TAVIREL_REFERENCE_H

#include <cmath>
#include <cstdint>
#include <vector>

namespace ref {

// Double-encoded integer: NaN 0, >= 2^31 INT32_MAX, <= -2^31-1 INT32_MIN,
// otherwise truncated toward zero.
inline std::int32_t to_int(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483648.0) return INT32_MAX;
  if (v <= -2147483649.0) return INT32_MIN;
  return static_cast<std::int32_t>(std::trunc(v));
}

// Log-gamma, Lanczos with shift 5.5 and seven coefficients.
inline double lgamma(double x) {
  const double c[7] = {1.000000000190015,     76.18009172947146,
                       -86.50532032941678,    24.01409824083091,
                       -1.231739572450155,    0.001208650973866179,
                       -5.395239384953e-06};
  const double t = x + 5.5;
  const double L = std::log(t);
  double y = x + 1.0;
  double s = c[0] + c[1] / y;
  for (int k = 2; k <= 6; ++k) {
    y = y + 1.0;
    s = s + c[k] / y;
  }
  const double a = (s * 2.5066282746310007) / x;
  const double g = std::log(a);
  return g - (t - (x + 0.5) * L);
}

inline double gamma(double x) { return std::exp(lgamma(x)); }

inline double pnorm(double x) {
  const double a = std::fabs(x);
  const double e = std::exp(a * (a * -0.5));
  return e * 0.3989422804014327;
}

// Product kernel: the factor table, the support test first, the running
// product from 1 in index order.
inline double pkernel(int d, const double *u, int p, int q) {
  double w = 1.0;
  if (p <= 0) {
    for (int j = 0; j < d; ++j) w = pnorm(u[j]) * w;
    return w;
  }
  for (int j = 0; j < d; ++j) {
    const double a = std::fabs(u[j]);
    if (a > 1.0) return 0.0;
    double f;
    if (q == 0) {
      f = 0.5;
    } else if (p == 1 && q == 1) {
      f = 1.0 - a;
    } else if (p == 2 && q == 1) {
      f = (1.0 - a * a) * 0.75;
    } else if (p == 2 && q == 2) {
      const double t = 1.0 - a * a;
      f = t * (t * 0.9375);
    } else if (p == 2 && q == 3) {
      const double t = 1.0 - a * a;
      f = t * ((t * 1.09375) * t);
    } else {
      f = a;
    }
    w = w * f;
  }
  return w;
}

// Spherical kernel: the partial-sum support test, then the steps of the
// weight in their documented order.
inline double skernel(int d, const double *u, int p, int q) {
  if (p <= 0) {
    double k = 1.0;
    for (int j = 0; j < d; ++j) k = k * pnorm(u[j]);
    return k;
  }
  double s = 0.0;
  for (int j = 0; j < d; ++j) {
    s = s + u[j] * u[j];
    if (s > 1.0) return 0.0;
  }
  const double r = std::sqrt(s);
  const double t = std::pow(r, double(p));
  const double h = double(d) * 0.5;
  const double g1 = gamma(h);
  const double a = double(q) + 1.0;
  const double b = double(d) / double(p);
  const double g2 = gamma(a + b);
  const double v = std::pow(3.141592653589793, h);
  const double g3 = gamma(a);
  const double g4 = gamma(b);
  const double w = std::pow(1.0 - t, double(q));
  const double N = (double(p) * g1) * g2;
  const double D = ((2.0 * v) * g3) * g4;
  if ((std::isfinite(N) && std::isfinite(D)) || d < 1 || q < 0) return w * (N / D);
  // N or D overflowed inside the domain: the constant from the log-gammas.
  const double logN = (std::log(double(p)) + lgamma(h)) + lgamma(a + b);
  const double logD =
      ((std::log(2.0) + h * std::log(3.141592653589793)) + lgamma(a)) + lgamma(b);
  return w * std::exp(logN - logD);
}

inline double kernel(int d, const double *u, int p, int q, int form) {
  return form == 1 ? pkernel(d, u, p, q) : skernel(d, u, p, q);
}

// How many coordinates of u an evaluation reads: d for the Gaussian,
// otherwise up to the first one that fails the support test.
inline std::int64_t coordinates_read(int d, const double *u, int n_u, int p,
                                     bool product) {
  if (d <= 0) return 0;
  if (p <= 0) return d;
  double s = 0.0;
  for (int j = 0; j < d && j < n_u; ++j) {
    if (product ? std::fabs(u[j]) > 1.0 : (s = s + u[j] * u[j]) > 1.0)
      return j + 1;
  }
  return d;
}

// ---- The convolution -------------------------------------------------------

// The window half-width: 5 for p == 0, 1 for every other p.
inline double half_width(int p) { return p == 0 ? 5.0 : 1.0; }

// The sizes and codes of one convolution, as integers.
struct Shape {
  std::int64_t n_obs, n_grid, dim, n_resp;
  int p, q, form;
};

// K(x_j - g_i) for observation j and grid point i (column-major matrices).
inline double pair_weight(const Shape &z, const double *x, const double *g,
                          std::int64_t j, std::int64_t i,
                          std::vector<double> &u) {
  u.resize(std::size_t(z.dim));
  for (std::int64_t k = 0; k < z.dim; ++k)
    u[std::size_t(k)] = x[j + k * z.n_obs] - g[i + k * z.n_grid];
  return kernel(int(z.dim), u.data(), z.p, z.q, z.form);
}

// The sweep's steps, per grid point i in order: from the carried start s,
// an observation with d = x[j,0] - g[i,0] < -w moves s past it, one with
// d > w ends the grid point, every other one (NaN d included) is inside:
// visit(i, j) for each inside pair in ascending j, then done(i).
template <class Visit, class Done>
inline void sweep_pairs(const Shape &z, const double *x, const double *g,
                        Visit visit, Done done) {
  const double w = half_width(z.p);
  std::int64_t s = 0;
  for (std::int64_t i = 0; i < z.n_grid; ++i) {
    for (std::int64_t j = s; j < z.n_obs; ++j) {
      const double d0 = x[j] - g[i];
      if (d0 < -w) {
        s = j + 1;
        continue;
      }
      if (d0 > w) break;
      visit(i, j);
    }
    done(i);
  }
}

// The sweep: per grid point, K * y[j,c] added to column c's sum (from 0)
// over the inside pairs, in ascending j. n_obs, n_grid, dim, n_resp >= 1.
inline void sweep(const Shape &z, const double *x, const double *y,
                  const double *g, double *res) {
  std::vector<double> acc(std::size_t(z.n_resp), 0.0), u;
  sweep_pairs(
      z, x, g,
      [&](std::int64_t i, std::int64_t j) {
        const double K = pair_weight(z, x, g, j, i, u);
        for (std::int64_t c = 0; c < z.n_resp; ++c)
          acc[std::size_t(c)] = acc[std::size_t(c)] + K * y[j + c * z.n_obs];
      },
      [&](std::int64_t i) {
        for (std::int64_t c = 0; c < z.n_resp; ++c) {
          res[i + c * z.n_grid] = acc[std::size_t(c)];
          acc[std::size_t(c)] = 0.0;
        }
      });
}

// Grid points i = 0, stride, 2 stride, ... against every observation: the
// sum, in ascending j, of K * y[j,c] over every j that is neither left
// (d < -w) nor right (d > w) of the window. Equal to the sweep where the
// first coordinates of x and g are ascending and free of NaN. Rows not
// visited are left as they are.
inline void all_pairs(const Shape &z, const double *x, const double *y,
                      const double *g, double *res, std::int64_t stride = 1) {
  const double w = half_width(z.p);
  std::vector<double> acc(std::size_t(z.n_resp)), u;
  for (std::int64_t i = 0; i < z.n_grid; i += stride) {
    for (double &a : acc) a = 0.0;
    for (std::int64_t j = 0; j < z.n_obs; ++j) {
      const double d0 = x[j] - g[i];
      if (d0 < -w || d0 > w) continue;
      const double K = pair_weight(z, x, g, j, i, u);
      for (std::int64_t c = 0; c < z.n_resp; ++c)
        acc[std::size_t(c)] = acc[std::size_t(c)] + K * y[j + c * z.n_obs];
    }
    for (std::int64_t c = 0; c < z.n_resp; ++c)
      res[i + c * z.n_grid] = acc[std::size_t(c)];
  }
}

// The shape a parameter block gives: each of the seven slots truncated.
inline Shape shape(const double *par) {
  return Shape{to_int(par[0]), to_int(par[1]), to_int(par[2]),
               to_int(par[3]), to_int(par[4]), to_int(par[5]),
               to_int(par[6])};
}

// The whole contract: dim < 1, n_grid <= 0 or n_resp <= 0 write nothing;
// n_obs <= 0 sets every result element to 0; otherwise the sweep.
inline void convol(const double *par, const double *x, const double *y,
                   const double *g, double *res) {
  const Shape z = shape(par);
  if (z.dim < 1 || z.n_grid <= 0 || z.n_resp <= 0) return;
  if (z.n_obs <= 0) {
    for (std::int64_t k = 0; k < z.n_grid * z.n_resp; ++k) res[k] = 0.0;
    return;
  }
  sweep(z, x, y, g, res);
}

// Each grid point's in-window observations [lo[i], hi[i]) and their total,
// found by the sweep's steps, on data whose first coordinates are ascending
// (there a window is one run, and the carried start makes this linear in
// n_obs + n_grid + pairs). ok is false where a window is not one run.
struct Windows {
  std::vector<std::int64_t> lo, hi;
  std::int64_t pairs = 0;
  bool ok = true;
};

inline Windows windows(const Shape &z, const double *x, const double *g) {
  Windows win;
  std::int64_t lo = -1, hi = -1, count = 0;
  sweep_pairs(
      z, x, g,
      [&](std::int64_t, std::int64_t j) {
        if (lo < 0) lo = j;
        hi = j + 1;
        ++count;
      },
      [&](std::int64_t) {
        if (lo < 0) lo = hi = 0;
        win.ok = win.ok && hi - lo == count;
        win.lo.push_back(lo);
        win.hi.push_back(hi);
        win.pairs += count;
        lo = hi = -1;
        count = 0;
      });
  return win;
}

}  // namespace ref

#endif  // TAVIREL_REFERENCE_H
