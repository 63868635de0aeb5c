// cv.cpp - leave-one-out moment sums at the observations, for a set of
// bandwidths in one pass over the pairs (one coordinate), for
// cross-validation.
//
// For every observation i and bandwidth h_k the sums run over the other
// observations j inside the window |x_j - x_i| <= reach_k (the difference
// as R computes it, reach_k = h_k for the compact kernels and 5 h_k for the
// Gaussian, where the library's sums cut it), with u = (x_j - x_i) / h_k
// and the library's kernel weight K(u) (i_pkernel for the product form,
// i_skernel otherwise, called through the pointers bound at load time):
//   S_a = sum_j w_j K(u) u^a          a = 0 .. nmom - 1
//   T_a = sum_j w_j K(u) u^a y_jc     a = 0 .. nt - 1, each response c.
// Observation i's own term is never added, so nothing is subtracted and no
// leave-one-out sum loses digits to its own term, whatever the weights.
// The terms are added in increasing j; every sum is a plain double sum of
// at most n - 1 terms. The powers u^a are running products.
//
// One sweep serves all bandwidths: the observations are sorted, and the
// window of the largest reach moves forward with i (both of its ends only
// advance, as x_i - x_j and x_j - x_i are monotone in the sorted data).
#include "layer.h"

#include <cmath>

using namespace tavirel_layer;

// tl_cv_sums(x, w, y, h, reach, codes, nmom, nt)
//   x      n doubles, finite and sorted ascending;
//   w      n weights, or NULL for weights 1;
//   y      an n x r matrix (column-major) of responses, or NULL (r = 0);
//   h      K bandwidths; reach: K window half-widths in the units of x;
//   codes  (p, q, form) of the kernel;
//   nmom   moments of the weights (1 for a density, 2 deg + 1 for a local
//          polynomial of degree deg); nt: moments per response (deg + 1).
// Returns an n x K x (nmom + r nt) array as a double vector: element
// (i, k, c) at i + n (k + K c); c < nmom the moments S, then T for each
// response in turn.
extern "C" SEXP tl_cv_sums(SEXP x, SEXP w, SEXP y, SEXP h, SEXP reach, SEXP codes,
                           SEXP nmom_, SEXP nt_) {
  if (TYPEOF(x) != REALSXP) Rf_error("'x' must be a double vector");
  const R_xlen_t n = XLENGTH(x);
  const double *px = REAL(x);
  const double *pw = Rf_isNull(w) ? nullptr : real_arg(w, "w", n);
  R_xlen_t r;
  const double *py = resp_arg(y, n, &r);
  if (TYPEOF(h) != REALSXP) Rf_error("'h' must be a double vector");
  const R_xlen_t K = XLENGTH(h);
  const double *ph = REAL(h);
  const double *pr = real_arg(reach, "reach", K);
  const double *pc = real_arg(codes, "codes", 3);
  const R_xlen_t nmom = (R_xlen_t) count_arg(nmom_, "nmom", 1);
  const R_xlen_t nt = (R_xlen_t) count_arg(nt_, "nt", 0);
  if (nmom > 64 || nt > 64) Rf_error("at most 64 moments");
  const R_xlen_t C = nmom + r * nt;
  double rmax = 0;
  for (R_xlen_t k = 0; k < K; k++) {
    if (!(ph[k] > 0) || !(pr[k] >= 0) || !std::isfinite(ph[k]) || !std::isfinite(pr[k]))
      Rf_error("'h' and 'reach' must be positive and finite");
    if (pr[k] > rmax) rmax = pr[k];
  }
  const double len = (double) n * (double) K * (double) C;
  if (len > 4503599627370496.0) Rf_error("too many sums");
  SEXP res = PROTECT(Rf_allocVector(REALSXP, (R_xlen_t) len));
  double *out = REAL(res);
  for (R_xlen_t e = 0; e < (R_xlen_t) len; e++) out[e] = 0.0;
  const Library &L = lib();
  // The value-style routines: codes as the pointer-style entry points
  // convert them (whole numbers here, checked by the caller).
  auto kern = pc[2] == 1 ? L.i_pkernel : L.i_skernel;
  const int p = (int) pc[0], q = (int) pc[1];
  double *acc = (double *) R_alloc((size_t) (K * C > 0 ? K * C : 1), sizeof(double));
  R_xlen_t lo = 0, hi = 0;
  for (R_xlen_t i = 0; i < n; i++) {
    if ((i & 1023) == 1023) R_CheckUserInterrupt();
    const double xi = px[i];
    while (lo < i && xi - px[lo] > rmax) lo++;
    if (hi < i) hi = i;
    while (hi + 1 < n && px[hi + 1] - xi <= rmax) hi++;
    for (R_xlen_t e = 0; e < K * C; e++) acc[e] = 0.0;
    for (R_xlen_t j = lo; j <= hi; j++) {
      if (j == i) continue;
      const double diff = px[j] - xi;
      const double wj = pw ? pw[j] : 1.0;
      if (wj == 0) continue;
      for (R_xlen_t k = 0; k < K; k++) {
        if (!(std::fabs(diff) <= pr[k])) continue;
        const double u = diff / ph[k];
        const double kw = kern(1, &u, p, q);
        const double wk = wj * kw;
        double pw_u = 1.0;
        double *ak = acc + k * C;
        for (R_xlen_t a = 0; a < nmom; a++) {
          ak[a] = ak[a] + wk * pw_u;
          if (a < nt)
            for (R_xlen_t c = 0; c < r; c++)
              ak[nmom + c * nt + a] = ak[nmom + c * nt + a] + (wk * pw_u) * py[j + c * n];
          pw_u = pw_u * u;
        }
      }
    }
    for (R_xlen_t k = 0; k < K; k++)
      for (R_xlen_t c = 0; c < C; c++) out[i + n * (k + K * c)] = acc[k * C + c];
  }
  UNPROTECT(1);
  return res;
}
