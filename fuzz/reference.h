// reference.h - plain reference implementations for the fuzz targets.
//
// Written from the kernel tables and the step lists of the library's
// documentation, with no shared code: each routine is the straightforward
// loop, in the documented order of operations (so results agree to the
// bit with a correct library), with no dispatch tables, no constants
// formed once per call and no instantiation per kernel.
#ifndef TAVIREL_FUZZ_REFERENCE_H
#define TAVIREL_FUZZ_REFERENCE_H

#include <cmath>
#include <cstdint>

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
  return w * (N / D);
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

}  // namespace ref

#endif  // TAVIREL_FUZZ_REFERENCE_H
