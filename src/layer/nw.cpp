// nw.cpp - the local constant (Nadaraya-Watson) fit in one dimension in one
// call: the weighted mean sum_j w_j K_j y_j / sum_j w_j K_j at every grid
// point, from one sweep of the library over the columns (w, w y).
//
// It runs the very steps of the general path, in the same order and with
// the same arithmetic: the columns (1, y) or (w, w * y), the preparation of
// tl_sums_prepare() (sort, gather and scaling), one call of convol over the
// whole grid, the sums put back in the caller's order of the grid points,
// the window edge in the user's units (tl_edge_correct()), and the ratio,
// NA where the window holds no positive weight. So its results are the
// bits of the general path; what it saves is the R code between the steps.
//
// It declines (returns NULL, and the caller takes the general path) where
// the general path would do something else: a value of x, y, the weights
// or the grid that is not finite (which the checks in R refuse or drop),
// data or grid farther than
// 2^10 bandwidths from the origin (the sums are then formed on centred
// coordinates), a job the engine would split into chunks (estimated above
// `limit` ns of library work), scaled coordinates that overflow (an error
// there), no observations or grid points, more than seven response columns.
// Either path gives the same bits; the split only keeps a long job
// interruptible.
#include "layer.h"

#include <cmath>

using namespace tavirel_layer;

// The engine's estimate of the library's time, in ns, of one in-window
// pair and of one grid point's window search (R/engine.R: .pair_cost and
// .grid_point_cost), and the window's half-width in kernel units.
static double pair_cost(const double *codes, R_xlen_t ncols) {
  double p = codes[0], q = codes[1];
  double base = (ISNAN(p) || p <= 0) ? 7
                : (codes[2] == 0 && !ISNAN(q) && q != 0) ? 46 : 1;
  return base + 0.5 * (double) ncols;
}
static const double kGridPointCost = 100;

// tl_nw_fit(x, y, w, grid, h, codes, limit): x the n observations (a vector
// or an n x 1 matrix), y the responses (a vector of length n or an n x r
// matrix, double), w NULL or the n weights, grid the m grid points, h the
// bandwidth, codes c(p, q, form), limit the work above
// which the engine splits a job (ns). Returns the m x r fit in the order of
// the grid, or NULL (see above).
extern "C" SEXP tl_nw_fit(SEXP x, SEXP y, SEXP w, SEXP grid, SEXP h_, SEXP codes,
                          SEXP limit_) {
  const double *px = real_arg(x, "x");
  const double *py = real_arg(y, "y");
  const double *pg = real_arg(grid, "grid");
  const double *pc = real_arg(codes, "codes", 3);
  const double h = real_arg(h_, "h", 1)[0];
  const double limit = real_arg(limit_, "limit", 1)[0];
  if (cols_of(x) != 1 || cols_of(grid) != 1) Rf_error("'x' and 'grid' must have one column");
  const R_xlen_t n = rows_of(x), m = rows_of(grid), r = cols_of(y);
  if (rows_of(y) != n) Rf_error("'y' must have %.0f rows", (double) n);
  const double *pw = NULL;
  if (w != R_NilValue) pw = real_arg(w, "w", n);
  if (!(h > 0) || !std::isfinite(h)) Rf_error("'h' must be positive and finite");
  if (n == 0 || m == 0 || r < 1 || r > 7) return R_NilValue;

  // Every value of x, y, w and grid finite, else it declines: the checks
  // in R then refuse the data or drop the values, so this call may come
  // before them. A sum of values is finite only if each of them is (an
  // infinity or a NaN stays in it); a sum that overflows (values near
  // 1e308) makes it decline too, and the general path takes such data. The
  // same pass over x finds its range, for the sort and for the distance
  // from the origin; it reads the first column of y beside x. (Four lanes
  // in turn, so that no lane waits for the one before.)
  double sum4[4] = {0, 0, 0, 0};
  double lo4[4] = {px[0], px[0], px[0], px[0]}, hi4[4] = {px[0], px[0], px[0], px[0]};
  {
    R_xlen_t j = 0;
    for (; j + 4 <= n; j += 4)
      for (int t = 0; t < 4; t++) {
        double v = px[j + t];
        sum4[t] += v + py[j + t];
        lo4[t] = v < lo4[t] ? v : lo4[t];
        hi4[t] = v > hi4[t] ? v : hi4[t];
      }
    for (; j < n; j++) {
      double v = px[j];
      sum4[0] += v + py[j];
      lo4[0] = v < lo4[0] ? v : lo4[0];
      hi4[0] = v > hi4[0] ? v : hi4[0];
    }
  }
  double lo = lo4[0], hi = hi4[0];
  for (int t = 1; t < 4; t++) {
    lo = lo4[t] < lo ? lo4[t] : lo;
    hi = hi4[t] > hi ? hi4[t] : hi;
  }
  // The other response columns, the weights and the grid.
  double rest = 0;
  for (R_xlen_t j = n; j < n * r; j++) rest += py[j] - py[j];
  if (pw)
    for (R_xlen_t j = 0; j < n; j++) rest += pw[j] - pw[j];
  double big = std::fabs(lo) > std::fabs(hi) ? std::fabs(lo) : std::fabs(hi);
  for (R_xlen_t i = 0; i < m; i++) {
    double a = std::fabs(pg[i]);
    rest += pg[i] - pg[i];
    big = a > big ? a : big;
  }
  if (!std::isfinite(sum4[0] + sum4[1] + sum4[2] + sum4[3]) || !(rest == 0)) return R_NilValue;
  const double range[2] = {lo, hi};
  // Near the origin: every coordinate within 2^10 bandwidths of it.
  if (!(big <= 1024 * h)) return R_NilValue;
  const double window = (ISNAN(pc[0]) || pc[0] == 0) ? 5 : 1;
  // A job far longer than one call before the sort: the work as if the
  // data were spread evenly over their range. (Only a guess, so only one
  // four times over the limit is left to the general path here; the count
  // after the sort below decides the others.)
  {
    double share = hi > lo ? 2 * window * h / (hi - lo) : 1;
    share = share < 1 ? share : 1;
    double guess = ((double) n * share * pair_cost(pc, r + 1) + kGridPointCost) * (double) m;
    if (guess > 4 * limit) return R_NilValue;
  }

  // The columns (1, y_1, ..., y_r) or (w, w * y_1, ...).
  SEXP cols = PROTECT(Rf_allocVector(VECSXP, r + 1));
  SET_VECTOR_ELT(cols, 0, pw ? w : Rf_ScalarReal(1));
  for (R_xlen_t c = 0; c < r; c++) {
    if (!pw && r == 1 && !Rf_isMatrix(y) && ATTRIB(y) == R_NilValue) {
      SET_VECTOR_ELT(cols, 1, y);
      break;
    }
    SEXP v = Rf_allocVector(REALSXP, n);
    SET_VECTOR_ELT(cols, c + 1, v);
    double *pv = REAL(v);
    const double *src = py + c * n;
    if (pw) for (R_xlen_t j = 0; j < n; j++) pv[j] = pw[j] * src[j];
    else for (R_xlen_t j = 0; j < n; j++) pv[j] = src[j];
  }
  const R_xlen_t nc = r + 1;
  SEXP hs = PROTECT(Rf_ScalarReal(h));
  SEXP prep = PROTECT(prepare_job(x, cols, grid, hs, codes, range));
  SEXP flags = tl_sums_flags(prep);
  if (LOGICAL(flags)[0] || LOGICAL(flags)[1] || LOGICAL(flags)[2]) {
    tl_sums_release(prep);
    UNPROTECT(3);
    return R_NilValue;
  }
  // One call unless the engine would split the job (R/engine.R,
  // .chunk_plan with one worker).
  double cost = pair_cost(pc, nc);
  if (((double) n * cost + kGridPointCost) * (double) m > limit) {
    SEXP cnt = PROTECT(tl_window_counts(prep, Rf_ScalarReal(window)));
    long double total = 0;
    const double *pcnt = REAL(cnt);
    for (R_xlen_t i = 0; i < m; i++) total += pcnt[i] * cost + kGridPointCost;
    UNPROTECT(1);
    if ((double) total > limit) {
      tl_sums_release(prep);
      UNPROTECT(3);
      return R_NilValue;
    }
  }
  SEXP one = PROTECT(Rf_ScalarReal(1));
  SEXP last_g = PROTECT(Rf_ScalarReal((double) m));
  SEXP last_x = PROTECT(Rf_ScalarReal((double) n));
  SEXP raw = tl_sums_chunk(prep, one, last_g, one, last_x);
  if (raw == R_NilValue) {
    tl_sums_release(prep);
    UNPROTECT(6);
    return R_NilValue;
  }
  PROTECT(raw);
  SEXP sums = PROTECT(tl_sums_unsort(prep, raw));
  sums = PROTECT(tl_edge_correct(prep, x, cols, grid, hs, codes, sums));
  tl_sums_release(prep);
  // The ratio, NA where the window holds no positive weight.
  SEXP fit = PROTECT(Rf_allocMatrix(REALSXP, (int) m, (int) r));
  const double *ps = REAL(sums);
  double *pf = REAL(fit);
  for (R_xlen_t c = 0; c < r; c++)
    for (R_xlen_t i = 0; i < m; i++) {
      double den = ps[i];
      pf[i + c * m] = den > 0 ? ps[i + (c + 1) * m] / den : NA_REAL;
    }
  UNPROTECT(10);
  return fit;
}
