// gamma_pnorm.cpp - log-gamma, gamma and the standard normal density.
//
// i_gammln: the Lanczos approximation (g = 5, shift 5.5, a constant and six
//   partial-fraction terms; see lgamma_lanczos in tavirel_internal.h for
//   the exact order of operations). Error below 1.4e-10 in log-gamma for
//   0 < x <= 171.62; double evaluation adds about 1e-13 near the top.
// i_gamm:   exp(i_gammln(x)), so the same relative error; no exact path for
//   integers.
// i_pnorm:  exp(a * (a * -0.5)) * 0.3989422804014327, a = |x|.
//
// Special cases (no argument is tested; these are what the arithmetic
// gives):
//   x = +0            gammln, gamm: +inf   (the series divided by +0)
//   x = -0            gammln, gamm: NaN    (log of -inf)
//   x < 0             NaN where the scaled series is negative (-0.5, -1,
//                     -2.5, -3), finite or infinite elsewhere (-1.5 gives
//                     0.860047015247, -2 gives +inf);
//                     NaN for every x < -5.5 (log of a negative shift)
//   x = NaN, +-inf    NaN
//   x > 171.62437...  gamm: +inf;  gammln finite up to about 2.556e305
//   0 < x < 5.8e-307  gammln, gamm: +inf
//   i_pnorm           0.3989422804014327 at +-0, 0 at |x| > 38.58 and
//                     +-inf, NaN at NaN; never fails.
#include "tavirel.h"
#include "tavirel_internal.h"

extern "C" double i_gammln(double x) { return tavirel::lgamma_lanczos(x); }

extern "C" double i_gamm(double x) { return tavirel::gamma_lanczos(x); }

extern "C" double i_pnorm(double x) { return tavirel::gauss_factor(x); }

extern "C" int gammln(const double *x, double *result) {
  const double v = x[0];
  result[0] = tavirel::lgamma_lanczos(v);
  return 0;
}

extern "C" int gamm(const double *x, double *result) {
  const double v = x[0];
  result[0] = tavirel::gamma_lanczos(v);
  return 0;
}
