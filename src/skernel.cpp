// skernel.cpp - the spherical kernel family on the unit ball.
//
// For p >= 1: K(u) = c(d,p,q) * (1 - ||u||^p)^q on ||u|| <= 1, else +0,
//   c = p G(d/2) G(q+1+d/p) / (2 pi^(d/2) G(q+1) G(d/p)),
// G the Lanczos gamma of gamma_pnorm.cpp (so c carries its ~1e-11 relative
// error: c(1,1,1) is 1 + 4.3e-14). Steps, in this order: the support test
// on partial sums of squares, r = sqrt(s), t = pow(r, p), the constant
// N / D (see sconst), w = pow(1 - t, q), result w * (N / D).
// For p <= 0: the Gaussian product, bit for bit the product kernel's.
//
// Special cases (no code is validated):
//   partial sum > 1        +0 at once, later coordinates not read
//   sum exactly 1          inside: 0 for q >= 1, c for q = 0
//   NaN coordinate         NaN (a NaN sum never fails the test), except
//                          q = 0, where pow(x, 0) = 1 and the result is c
//   +-inf coordinate       +0 (unless a NaN stands before it)
//   d = 0, p >= 1          NaN (G(0) = +inf in both N and D)
//   q = -1                 0 inside the ball, NaN at r = 1
//   q = -2                 NaN
//   large d or q           N and D are doubles and overflow first (d = 130
//                          for p = 1, q = 0; d = 197 for p = 2, q = 1);
//                          there (d >= 1, q >= 0) the constant is formed
//                          from the log-gammas, exp(log N - log D), finite
//                          until the constant itself leaves the double
//                          range (see sconst). Where N and D are finite the
//                          weight is w * (N / D), bit for bit.
#include "tavirel.h"
#include "tavirel_internal.h"

extern "C" double i_skernel(int d, const double *u, int p, int q) {
  return tavirel::skernel_weight(d, u, p, q);
}

extern "C" int skernel(const double *d, const double *u, const double *p,
                       const double *q, double *result) {
  const int dd = tavirel::to_int(d[0]);
  const int pp = tavirel::to_int(p[0]);
  const int qq = tavirel::to_int(q[0]);
  result[0] = tavirel::skernel_weight(dd, u, pp, qq);
  return 0;
}
