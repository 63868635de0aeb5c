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
//
// For the likelihood of rounded data, tl_cv_cells gives in the same way
// the mass that the kernels at the other points put on each point's
// rounding cell, from the kernel's distribution function.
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
  const auto [n, px, pw, py, r] = pair_data_arg(x, w, y);
  const auto [K, ph, pr, pc, nmom, nt] = pair_kernel_arg(h, reach, codes, nmom_, nt_, 1);
  if (nmom > 64 || nt > 64) Rf_error("at most 64 moments");
  const R_xlen_t C = nmom + r * nt;
  const double rmax = reach_max(ph, pr, K);
  SEXP res = PROTECT(zero_sums(n, K, C));
  double *out = REAL(res);
  auto kern = value_kernel(pc);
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

// The Gaussian's distribution function, erfc(-u / sqrt(2)) / 2 at u
// clamped to [-cut, cut] (the library's Gaussian is 0 beyond its cut, so
// its distribution function is constant there; erfc keeps the relative
// accuracy of the lower tail).
static double gauss_cdf(double u, double cut) {
  if (u > cut) u = cut;
  if (u < -cut) u = -cut;
  return 0.5 * std::erfc(-u * 0.70710678118654752440);
}

// Gauss-Legendre rules of 1 to 4 points on [-1, 1], the m-point rule
// exact for polynomials of degree 2 m - 1: nodes and weights of rule m at
// offset (m - 1) m / 2.
static const double gl_node[10] = {
    0.0,
    -0.57735026918962576451, 0.57735026918962576451,
    -0.77459666924148337704, 0.0, 0.77459666924148337704,
    -0.86113631159405257522, -0.33998104358485626480, 0.33998104358485626480,
    0.86113631159405257522};
static const double gl_weight[10] = {
    2.0,
    1.0, 1.0,
    0.55555555555555555556, 0.88888888888888888889, 0.55555555555555555556,
    0.34785484513745385737, 0.65214515486254614263, 0.65214515486254614263,
    0.34785484513745385737};

// The number of Gauss-Legendre points that integrate the compact kernel
// c (1 - |u|^p)^q exactly on either side of 0, where it is a polynomial of
// degree p q (the uniform, q = 0, a constant for every p): p q / 2 + 1,
// so 1 for the uniform and the triangle, 2 for the Epanechnikov, 3 for the
// biweight and 4 for the triweight (degree 6).
static int gl_points(int p, int q) { return q == 0 ? 1 : (p * q) / 2 + 1; }

// The kernel's mass on [b, a] (b <= a), int_b^a K. The Gaussian: F(a) -
// F(b), from the upper tails F(-b) - F(-a) when b > 0, so that a cell far
// out in either tail keeps its relative accuracy instead of being the
// difference of two numbers near 1. The named compact kernels
// c (1 - |u|^p)^q (p = 1, 2, q = 0 .. 3): the interval clipped to [-1, 1]
// and split at 0, each piece by the Gauss-Legendre rule of m points
// (gl_points()) applied to the library's kernel, exact for the kernel's
// polynomial; a sum of positive terms, so no cancellation.
static double kernel_mass(double b, double a, int p, int q, int m, double cut,
                          decltype(&::i_pkernel) kern) {
  if (p == 0) {
    if (b > 0) return gauss_cdf(-b, cut) - gauss_cdf(-a, cut);
    return gauss_cdf(a, cut) - gauss_cdf(b, cut);
  }
  const double *node = gl_node + (m - 1) * m / 2;
  const double *wt = gl_weight + (m - 1) * m / 2;
  if (b < -1) b = -1;
  if (a > 1) a = 1;
  if (!(a > b)) return 0.0;
  double ends[3] = {b, a, a};
  int pieces = 1;
  if (b < 0 && a > 0) {
    ends[1] = 0.0;
    pieces = 2;
  }
  double total = 0.0;
  for (int k = 0; k < pieces; k++) {
    const double lo = ends[k], hi = ends[k + 1];
    const double half = (hi - lo) / 2, mid = (hi + lo) / 2;
    double sum = 0.0;
    for (int j = 0; j < m; j++) {
      const double u = mid + half * node[j];
      sum = sum + wt[j] * kern(1, &u, p, q);
    }
    total = total + half * sum;
  }
  return total;
}

// tl_cv_cells(x, w, h, cell, codes, cut)
//   x      n doubles, finite and sorted ascending (distinct values of the
//          data, typically);
//   w      n weights, or NULL for weights 1;
//   h      K bandwidths;
//   cell   the width c of the rounding cell, positive and finite;
//   codes  (p, q, form) of the kernel, a named kernel of one coordinate
//          (p = 0 the Gaussian; q = 0 the uniform; p = 1, 2 with q <= 3);
//   cut    the Gaussian's cut, in bandwidths (ignored otherwise).
// Returns an n x K matrix as a double vector: element (i, k) at i + n k is
//   sum_{j != i} w_j [F((x_i - x_j + c/2) / h_k) - F((x_i - x_j - c/2) / h_k)],
// the mass that the kernels at the other points put on the cell
// [x_i - c/2, x_i + c/2], over the j with |x_j - x_i| <= reach_k + c/2
// (reach_k = cut h_k for the Gaussian, h_k otherwise; outside it the term
// is exactly 0). The kernels are symmetric, so the mass of pair (i, j) is
// the same seen from either end and is computed once, when the sweep is
// at the smaller index, and added to both sums; each sum still receives
// its terms in increasing j (those of j < i from the earlier steps of the
// sweep), in plain double sums. One sweep serves all bandwidths, its
// window that of the largest.
extern "C" SEXP tl_cv_cells(SEXP x, SEXP w, SEXP h, SEXP cell, SEXP codes, SEXP cut_) {
  if (TYPEOF(x) != REALSXP) Rf_error("'x' must be a double vector");
  const R_xlen_t n = XLENGTH(x);
  const double *px = REAL(x);
  const double *pw = Rf_isNull(w) ? nullptr : real_arg(w, "w", n);
  if (TYPEOF(h) != REALSXP) Rf_error("'h' must be a double vector");
  const R_xlen_t K = XLENGTH(h);
  const double *ph = REAL(h);
  const double c = *real_arg(cell, "cell", 1);
  const double *pc = real_arg(codes, "codes", 3);
  const double cut = *real_arg(cut_, "cut", 1);
  if (!(c > 0) || !std::isfinite(c)) Rf_error("'cell' must be positive and finite");
  if (!(cut > 0) || !std::isfinite(cut)) Rf_error("'cut' must be positive and finite");
  if (!(pc[0] >= 0) || !(pc[1] >= 0) || pc[0] > 64 || pc[1] > 64)
    Rf_error("'codes' must give a named kernel");
  const int p = (int) pc[0], q = (int) pc[1];
  if (p != 0 && !(q == 0 || ((p == 1 || p == 2) && q <= 3)))
    Rf_error("'codes' must give a named kernel");
  // The product form's factor: in one coordinate both forms give the same
  // kernels.
  auto kern = lib().i_pkernel;
  const int gl_m = p == 0 ? 0 : gl_points(p, q);
  const double win = p == 0 ? cut : 1.0;
  double rmax = 0;
  for (R_xlen_t k = 0; k < K; k++) {
    if (!(ph[k] > 0) || !std::isfinite(ph[k])) Rf_error("'h' must be positive and finite");
    const double r = win * ph[k] + c / 2;
    if (r > rmax) rmax = r;
  }
  for (R_xlen_t i = 1; i < n; i++)
    if (!(px[i] >= px[i - 1])) Rf_error("'x' must be sorted");
  if ((double) n * (double) K > 4503599627370496.0) Rf_error("too many sums");
  // The sums by observation, K consecutive bandwidths each.
  double *acc = (double *) R_alloc((size_t) (n * K > 0 ? n * K : 1), sizeof(double));
  for (R_xlen_t e = 0; e < n * K; e++) acc[e] = 0.0;
  R_xlen_t hi = 0;
  for (R_xlen_t i = 0; i < n; i++) {
    if ((i & 255) == 255) R_CheckUserInterrupt();
    const double xi = px[i];
    const double wi = pw ? pw[i] : 1.0;
    if (hi < i) hi = i;
    while (hi + 1 < n && px[hi + 1] - xi <= rmax) hi++;
    double *ai = acc + i * K;
    for (R_xlen_t j = i + 1; j <= hi; j++) {
      const double wj = pw ? pw[j] : 1.0;
      if (wj == 0 && wi == 0) continue;
      const double diff = px[j] - xi;   // >= 0
      double *aj = acc + j * K;
      for (R_xlen_t k = 0; k < K; k++) {
        if (!(diff <= win * ph[k] + c / 2)) continue;
        const double m = kernel_mass((diff - c / 2) / ph[k], (diff + c / 2) / ph[k], p, q, gl_m, cut,
                                     kern);
        ai[k] = ai[k] + wj * m;
        aj[k] = aj[k] + wi * m;
      }
    }
  }
  SEXP res = PROTECT(Rf_allocVector(REALSXP, n * K));
  double *out = REAL(res);
  for (R_xlen_t i = 0; i < n; i++)
    for (R_xlen_t k = 0; k < K; k++) out[i + n * k] = acc[i * K + k];
  UNPROTECT(1);
  return res;
}
