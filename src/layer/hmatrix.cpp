// hmatrix.cpp - the linear change of coordinates behind full bandwidth
// matrices: with H = L L^T (L lower triangular, its diagonal positive),
// z = L^{-1} x for every row x of an n x d matrix, by forward substitution
//   z_k = (x_k - sum_{l < k} L_kl z_l) / L_kk,
// the terms added in the order l = 1, 2, ..., so the same row gives the
// same bits wherever it is transformed (observations and grid points alike).
#include <cmath>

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

// The Gaussian's mixed partial derivatives of one even order summed over
// all ordered pairs of observations, the pilot sums of the plug-in
// bandwidth matrix (R/hmatrix.R): for each multi-index r = (r_1, ..., r_d)
// (a row of `idx`, |r| the same even order for all rows)
//   S_r = sum_i sum_j w_i w_j prod_k He_{r_k}(u_k) phi_d(u),
//   u = (z_i - z_j) / g,
// He_m the probabilists' Hermite polynomials (He_0 = 1, He_1 = t,
// He_{m+1} = t He_m - m He_{m-1}) and phi_d the standard normal density in
// d dimensions. Since D^r phi_{g^2 I}(v) = (-1)^|r| g^(-d-|r|)
// prod_k He_{r_k}(v_k / g) phi_d(v / g), S_r / (W^2 g^(d+|r|)) is the
// kernel estimate of the functional psi_r = int D^r f(z) f(z) dz with the
// pilot matrix g^2 I, the diagonal terms i = j included.
//
// |r| being even, the term of (j, i) equals that of (i, j): the sum is
// formed as sum_i (w_i^2 c_r + 2 w_i sum_{j > i} w_j t_r(i, j)), c_r the
// term at u = 0, i ascending and j ascending within i, so the bits do not
// depend on anything but the data. Every pair is summed (no window): the
// cost is n (n - 1) / 2 evaluations of phi_d and of the polynomials.
// z: n x d double matrix (column-major), w: n weights or NULL (all 1),
// g > 0, idx: an integer matrix of the multi-indices (one row each).
// Returns the vector of the S_r in the order of the rows of idx.
extern "C" SEXP tl_hm_psi(SEXP z, SEXP w, SEXP g_, SEXP idx) {
  if (!Rf_isReal(z) || !Rf_isMatrix(z)) Rf_error("'z' must be a double matrix");
  if (!Rf_isInteger(idx) || !Rf_isMatrix(idx)) Rf_error("'idx' must be an integer matrix");
  const int64_t n = Rf_nrows(z), d = Rf_ncols(z), nr = Rf_nrows(idx);
  if (d < 1 || Rf_ncols(idx) != d) Rf_error("'idx' must have one column per coordinate");
  if (!Rf_isNull(w) && (!Rf_isReal(w) || XLENGTH(w) != n))
    Rf_error("'w' must be NULL or a double vector of one weight per row of 'z'");
  if (!Rf_isReal(g_) || XLENGTH(g_) != 1 || !(REAL(g_)[0] > 0) || !std::isfinite(REAL(g_)[0]))
    Rf_error("'g' must be one positive finite number");
  const double g = REAL(g_)[0];
  const double *pz = REAL(z), *pw = Rf_isNull(w) ? nullptr : REAL(w);
  const int *pr = INTEGER(idx);
  int64_t order = -1, top = 0;
  for (int64_t a = 0; a < nr; a++) {
    int64_t s = 0;
    for (int64_t k = 0; k < d; k++) {
      const int v = pr[a + k * nr];
      if (v < 0 || v > 16) Rf_error("'idx' must hold orders from 0 to 16");
      s += v;
      if (v > top) top = v;
    }
    if (order < 0) order = s;
    if (s != order || s % 2 != 0) Rf_error("'idx' must hold multi-indices of one even order");
  }
  const int64_t m = top + 1;  // He_0 .. He_top per coordinate
  // The standard normal density's constant (2 pi)^(-d/2).
  const double c0 = std::pow(2.0 * 3.14159265358979323846, -0.5 * (double) d);
  // Work space from R_alloc() (released when the call returns).
  double *he = reinterpret_cast<double *>(R_alloc(static_cast<size_t>(d * m), sizeof(double)));
  double *acc = reinterpret_cast<double *>(R_alloc(static_cast<size_t>(nr), sizeof(double)));
  double *row = reinterpret_cast<double *>(R_alloc(static_cast<size_t>(nr), sizeof(double)));
  double *u = reinterpret_cast<double *>(R_alloc(static_cast<size_t>(d), sizeof(double)));
  double *at0 = reinterpret_cast<double *>(R_alloc(static_cast<size_t>(nr), sizeof(double)));
  for (int64_t a = 0; a < nr; a++) acc[a] = 0.0;
  auto hermite = [&](double t, double *h) {
    h[0] = 1.0;
    if (m > 1) h[1] = t;
    for (int64_t k = 1; k + 1 < m; k++) h[k + 1] = t * h[k] - (double) k * h[k - 1];
  };
  // The term at u = 0: prod_k He_{r_k}(0) phi_d(0).
  for (int64_t k = 0; k < d; k++) hermite(0.0, &he[k * m]);
  for (int64_t a = 0; a < nr; a++) {
    double p = c0;
    for (int64_t k = 0; k < d; k++) p *= he[k * m + pr[a + k * nr]];
    at0[a] = p;
  }
  for (int64_t i = 0; i < n; i++) {
    const double wi = pw ? pw[i] : 1.0;
    for (int64_t a = 0; a < nr; a++) row[a] = 0.0;
    for (int64_t j = i + 1; j < n; j++) {
      const double wj = pw ? pw[j] : 1.0;
      double q = 0.0;
      for (int64_t k = 0; k < d; k++) {
        const double t = (pz[i + k * n] - pz[j + k * n]) / g;
        u[k] = t;
        q += t * t;
      }
      const double e = wj * c0 * std::exp(-0.5 * q);
      if (e == 0.0) continue;  // every term of the pair is 0 (polynomials finite)
      for (int64_t k = 0; k < d; k++) hermite(u[k], &he[k * m]);
      for (int64_t a = 0; a < nr; a++) {
        double p = e;
        for (int64_t k = 0; k < d; k++) p *= he[k * m + pr[a + k * nr]];
        row[a] += p;
      }
    }
    for (int64_t a = 0; a < nr; a++)
      acc[a] += wi * wi * at0[a] + 2.0 * wi * row[a];
  }
  SEXP res = PROTECT(Rf_allocVector(REALSXP, nr));
  for (int64_t a = 0; a < nr; a++) REAL(res)[a] = acc[a];
  UNPROTECT(1);
  return res;
}
