// hmatrix.cpp - the linear change of coordinates behind full bandwidth
// matrices: with H = L L^T (L lower triangular, its diagonal positive),
// z = L^{-1} x for every row x of an n x d matrix, by forward substitution
//   z_k = (x_k - sum_{l < k} L_kl z_l) / L_kk,
// the terms added in the order l = 1, 2, ..., so the same row gives the
// same bits wherever it is transformed (observations and grid points alike).
#include "layer.h"

// x: an n x d double matrix (column-major), L: the d x d factor
// (column-major; only its lower triangle is read). Returns the n x d matrix
// of the transformed rows. A row with a missing or non-finite coordinate
// gives what the arithmetic gives (the callers drop such rows first).
extern "C" SEXP tl_hm_transform(SEXP x, SEXP L) {
  if (!Rf_isReal(x) || !Rf_isMatrix(x)) Rf_error("'x' must be a double matrix");
  if (!Rf_isReal(L) || !Rf_isMatrix(L)) Rf_error("'L' must be a double matrix");
  const int64_t n = Rf_nrows(x), d = Rf_ncols(x);
  if (Rf_nrows(L) != d || Rf_ncols(L) != d)
    Rf_error("'L' must be a %d x %d matrix", (int) d, (int) d);
  const double *px = REAL(x), *pl = REAL(L);
  for (int64_t k = 0; k < d; k++)
    if (!(pl[k + k * d] > 0)) Rf_error("'L' must have a positive diagonal");
  SEXP res = PROTECT(Rf_allocMatrix(REALSXP, (int) n, (int) d));
  double *pz = REAL(res);
  for (int64_t k = 0; k < d; k++) {
    const double lkk = pl[k + k * d];
    double *zk = pz + k * n;
    const double *xk = px + k * n;
    for (int64_t i = 0; i < n; i++) {
      double s = xk[i];
      for (int64_t l = 0; l < k; l++) s -= pl[k + l * d] * pz[i + l * n];
      zk[i] = s / lkk;
    }
  }
  UNPROTECT(1);
  return res;
}
