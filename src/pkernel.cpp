// pkernel.cpp - the product kernel family.
//
// The weight of a difference vector u[0..d-1] is the product, in index
// order and starting from exactly 1, of one-dimensional factors of
// a = |u[j]| chosen once from the codes (p, q):
//
//   p <= 0           Gaussian      exp(a*(a*-0.5)) * 0.3989422804014327
//   p >= 1, q = 0    uniform       0.5
//   (1, 1)           triangle      1 - a
//   (2, 1)           Epanechnikov  (1 - a*a) * 0.75
//   (2, 2)           biweight      t * (t * 0.9375),        t = 1 - a*a
//   (2, 3)           triweight     t * ((t * 1.09375) * t), t = 1 - a*a
//   other p >= 1     fallback      a
//
// Special cases:
//   d <= 0                 1, u not read (every p, q)
//   p >= 1, |u[j]| > 1     +0 at once; later coordinates are not read, so
//                          (1.5, NaN) and (NaN, 1.5) both give +0
//   |u[j]| = 1             inside (uniform 0.5, fallback 1, others 0)
//   NaN coordinate         passes the support test; NaN weight except
//                          under the uniform factor; NaN for the Gaussian
//   +-inf coordinate       +0 (p >= 1: support; Gaussian: exp(-inf) = 0)
//   -0                     as +0
#include "tavirel.h"
#include "tavirel_internal.h"

extern "C" double i_pkernel(int d, const double *u, int p, int q) {
  return tavirel::pkernel_weight(d, u, p, q);
}

extern "C" int pkernel(const double *d, const double *u, const double *p,
                       const double *q, double *result) {
  const int dd = tavirel::to_int(d[0]);
  const int pp = tavirel::to_int(p[0]);
  const int qq = tavirel::to_int(q[0]);
  result[0] = tavirel::pkernel_weight(dd, u, pp, qq);
  return 0;
}
