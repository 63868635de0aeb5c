/* A C99 program that uses the public header: proves that tavirel.h is
 * valid C and that the exported names link from C. Exits non-zero on a
 * wrong result. */
#include <stdio.h>

#include "tavirel.h"

int main(void) {
  double u[2] = {0.3, -0.5};
  double d = 2, p = 2, q = 1, r = 0;
  double par[7] = {3, 2, 1, 1, 2, 0, 1};
  double x[3] = {-0.5, 0.0, 0.5}, y[3] = {1, 10, 100}, g[2] = {0.0, 1.0};
  double res[2];
  int bad = 0;

  bad |= i_kernel(2, u, 2, 1, 1) != 0.38390625;
  bad |= pkernel(&d, u, &p, &q, &r) != 0 || r != 0.38390625;
  bad |= convol(par, x, y, g, res) != 0 || res[0] != 55.5 || res[1] != 55.0;
  if (bad) fprintf(stderr, "c_consumer: wrong result\n");
  return bad;
}
