// x_pow.cpp - the power function of the host call interface.
//
// x_pow(base, exponent, result): one call of the platform's pow on element
// 0 of the first two slots, written to element 0 of the third. No case of
// its own: the edges are pow's (pow(x, 0) = 1 for every x, NaN included;
// pow(0, y) = +0 for y > 0 and +inf for y < 0; a negative base with a
// non-integral exponent gives NaN). Not elementwise: elements behind 0 are
// neither read nor written.
#include <cmath>

#include "tavirel.h"

extern "C" int x_pow(const double *base, const double *exponent,
                     double *result) {
  const double b = base[0];
  const double e = exponent[0];
  result[0] = std::pow(b, e);
  return 0;
}
