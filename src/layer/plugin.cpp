// plugin.cpp - kernel-weighted moment sums at a sorted set of evaluation
// points for a set of bandwidths in one pass (one coordinate), for the
// plug-in bandwidth of regression.
//
// For every evaluation point g_i and bandwidth h_k the sums run over the
// observations j inside the window |x_j - g_i| <= reach_k (the difference
// as R computes it), with u = (x_j - g_i) / h_k and the library's kernel
// weight K(u) (i_pkernel for the product form, i_skernel otherwise),
// squared (s = 2) or not (s = 1) for each kind of sum as `square` says:
//   S_a = sum_j w_j K(u)^s u^a          a = 0 .. nmom - 1
//   T_a = sum_j w_j K(u)^s u^a y_jc     a = 0 .. nt - 1, each response c.
// The terms are added in increasing j; every sum is a plain double sum.
// The powers u^a are running products. Each window is found by bisection
// in the sorted observations, so the cost is the number of observations
// in the windows.
#include "layer.h"

#include <cmath>

using namespace tavirel_layer;

// tl_grid_sums(x, w, y, g, h, reach, codes, nmom, nt, square, pointwise)
//   x      n doubles, finite and sorted ascending;
//   w      n weights, or NULL for weights 1;
//   y      an n x r matrix (column-major) of responses, or NULL (r = 0);
//   g      m evaluation points, finite and sorted ascending;
//   h      K bandwidths; reach: K window half-widths in the units of x;
//   codes  (p, q, form) of the kernel;
//   nmom   moments of the weights; nt: moments per response;
//   square two flags: TRUE for the squared kernel in S, and in T;
//   pointwise TRUE: h and reach hold one bandwidth per evaluation point
//          (K = m), and the sums at g_i use h_i alone (one slice, K = 1).
// Returns an m x K x (nmom + r nt) array (K = 1 when pointwise) as a double vector: element
// (i, k, c) at i + m (k + K c); c < nmom the moments S, then T for each
// response in turn.
extern "C" SEXP tl_grid_sums(SEXP x, SEXP w, SEXP y, SEXP g, SEXP h, SEXP reach,
                             SEXP codes, SEXP nmom_, SEXP nt_, SEXP square_,
                             SEXP pointwise_) {
  const auto [n, px, pw, py, r] = pair_data_arg(x, w, y);
  const double *pg = real_arg(g, "g");
  const R_xlen_t m = XLENGTH(g);
  const auto [K, ph, pr, pc, nmom, nt] = pair_kernel_arg(h, reach, codes, nmom_, nt_, 0);
  if (TYPEOF(square_) != LGLSXP || XLENGTH(square_) != 2 || LOGICAL(square_)[0] == NA_LOGICAL ||
      LOGICAL(square_)[1] == NA_LOGICAL)
    Rf_error("'square' must be two flags");
  const int sq_s = LOGICAL(square_)[0], sq_t = LOGICAL(square_)[1];
  const int pointwise = flag_arg(pointwise_, "pointwise");
  if (pointwise && K != m) Rf_error("'h' must hold one bandwidth per point");
  if (nmom > 64 || nt > 64) Rf_error("at most 64 moments");
  const R_xlen_t C = nmom + r * nt;
  reach_max(ph, pr, K);
  for (R_xlen_t i = 0; i < m; i++)
    if (!std::isfinite(pg[i]) || (i > 0 && pg[i] < pg[i - 1]))
      Rf_error("'g' must be finite and sorted");
  const R_xlen_t Kout = pointwise ? 1 : K;
  SEXP res = PROTECT(zero_sums(m, Kout, C));
  double *out = REAL(res);
  auto kern = value_kernel(pc);
  const int p = (int) pc[0], q = (int) pc[1];
  double *acc = (double *) R_alloc((size_t) (C > 0 ? C : 1), sizeof(double));
  const R_xlen_t top = nmom > nt ? nmom : nt;
  for (R_xlen_t i = 0; i < m; i++) {
    if ((i & 255) == 255) R_CheckUserInterrupt();
    const double gi = pg[i];
    const R_xlen_t k0 = pointwise ? i : 0, k1 = pointwise ? i + 1 : K;
    for (R_xlen_t k = k0; k < k1; k++) {
      for (R_xlen_t c = 0; c < C; c++) acc[c] = 0.0;
      // The window |x_j - g_i| <= reach_k, decided by the difference as
      // computed: found by bisection in the sorted observations (the first
      // j with x_j >= v), so the sums at a point cost the observations in
      // its windows only; the bisection starts a little wide and the test
      // decides.
      R_xlen_t j = count_below(px, n, gi - pr[k] * (1 + 1e-12) - 1e-300);
      while (j > 0 && !(gi - px[j - 1] > pr[k])) j--;
      for (; j < n; j++) {
        const double diff = px[j] - gi;
        if (diff > pr[k]) break;
        if (!(std::fabs(diff) <= pr[k])) continue;
        const double wj = pw ? pw[j] : 1.0;
        if (wj == 0) continue;
        const double u = diff / ph[k];
        const double kw = kern(1, &u, p, q);
        const double ws = wj * (sq_s ? kw * kw : kw);
        const double wt = wj * (sq_t ? kw * kw : kw);
        double pw_u = 1.0;
        for (R_xlen_t a = 0; a < top; a++) {
          if (a < nmom) acc[a] = acc[a] + ws * pw_u;
          if (a < nt)
            for (R_xlen_t c = 0; c < r; c++)
              acc[nmom + c * nt + a] = acc[nmom + c * nt + a] + (wt * pw_u) * py[j + c * n];
          pw_u = pw_u * u;
        }
      }
      const R_xlen_t ko = k - k0;
      for (R_xlen_t c = 0; c < C; c++) out[i + m * (ko + Kout * c)] = acc[c];
    }
  }
  UNPROTECT(1);
  return res;
}
