// data.cpp - one pass over the observations for the data record: the rows
// that hold unusable values, and whether the rows are in the order of the
// first coordinate.
#include "layer.h"
#include "sort.h"

#include <cmath>
#include <cstdint>

using namespace tavirel_layer;

// The rows (1-based, ascending) of the vector or matrix v that hold a
// missing value (R's NA; finite = FALSE) or any value that is not finite
// (NA, NaN, +-Inf; finite = TRUE), in any column.
extern "C" SEXP tl_bad_rows(SEXP v, SEXP finite_) {
  const double *pv = real_arg(v, "v");
  int finite = flag_arg(finite_, "finite");
  const R_xlen_t n = rows_of(v), d = cols_of(v);
  // A first pass that only looks: the common case has no bad value.
  R_xlen_t nbad = 0;
  R_xlen_t len = n * d;
  if (finite) {
    // x - x is 0 for a finite x and NaN otherwise; four sums in turn.
    double acc[4] = {0, 0, 0, 0};
    R_xlen_t i = 0;
    for (; i + 4 <= len; i += 4)
      for (int t = 0; t < 4; t++) acc[t] += pv[i + t] - pv[i + t];
    for (; i < len; i++) acc[0] += pv[i] - pv[i];
    if (acc[0] + acc[1] + acc[2] + acc[3] == 0) return Rf_allocVector(INTSXP, 0);
  } else {
    bool any = false;
    for (R_xlen_t i = 0; i < len; i++) any = any || ISNAN(pv[i]);
    if (!any) return Rf_allocVector(INTSXP, 0);
  }
  unsigned char *bad = (unsigned char *) R_alloc(n > 0 ? n : 1, 1);
  for (R_xlen_t j = 0; j < n; j++) bad[j] = 0;
  for (R_xlen_t k = 0; k < d; k++)
    for (R_xlen_t j = 0; j < n; j++) {
      double x = pv[j + k * n];
      if (finite ? !std::isfinite(x) : R_IsNA(x)) bad[j] = 1;
    }
  for (R_xlen_t j = 0; j < n; j++) nbad += bad[j];
  SEXP out = PROTECT(Rf_allocVector(INTSXP, nbad));
  R_xlen_t at = 0;
  for (R_xlen_t j = 0; j < n; j++)
    if (bad[j]) INTEGER(out)[at++] = (int) (j + 1);
  UNPROTECT(1);
  return out;
}

// TRUE when the first column of x (a vector or matrix) is non-decreasing
// and holds no NaN or NA.
extern "C" SEXP tl_is_sorted(SEXP x) {
  const double *px = real_arg(x, "x");
  R_xlen_t n = rows_of(x);
  return Rf_ScalarLogical(is_sorted_values(px, n));
}

// The stable order of the first column of x (a vector or matrix) by value,
// 1-based, NaN and NA last, ties in their order: R's order(x[, 1],
// method = "radix") for doubles, by the layer's radix sort. NULL when the
// column is sorted already (non-decreasing, no NaN).
extern "C" SEXP tl_order(SEXP x) {
  const double *px = real_arg(x, "x");
  R_xlen_t n = rows_of(x);
  if (n > 2147483647) Rf_error("'x' has too many rows");
  if (is_sorted_values(px, n)) return R_NilValue;
  const std::uint32_t *i1 = radix_order_alloc(px, n);
  SEXP out = PROTECT(Rf_allocVector(INTSXP, n));
  for (R_xlen_t j = 0; j < n; j++) INTEGER(out)[j] = (int) i1[j] + 1;
  UNPROTECT(1);
  return out;
}

// The common case of the data checks in one pass per argument: x and grid
// plain double vectors (no class, no dimensions), y NULL or a plain double
// vector of x's length, every value finite, each count within one call's
// 2^31 - 1. Returns whether x ascends (tl_is_sorted()), or NULL for any
// other input, which the checks in R then take value by value.
extern "C" SEXP tl_plain_data(SEXP x, SEXP y, SEXP grid) {
  auto plain = [](SEXP v) {
    return TYPEOF(v) == REALSXP && !OBJECT(v) &&
           Rf_getAttrib(v, R_DimSymbol) == R_NilValue &&
           XLENGTH(v) <= 2147483647;
  };
  auto finite = [](SEXP v) {
    const double *p = REAL(v);
    R_xlen_t len = XLENGTH(v);
    double acc[4] = {0, 0, 0, 0};
    R_xlen_t i = 0;
    for (; i + 4 <= len; i += 4)
      for (int t = 0; t < 4; t++) acc[t] += p[i + t] - p[i + t];
    for (; i < len; i++) acc[0] += p[i] - p[i];
    return acc[0] + acc[1] + acc[2] + acc[3] == 0;
  };
  if (!plain(x) || !plain(grid)) return R_NilValue;
  if (y != R_NilValue && (!plain(y) || XLENGTH(y) != XLENGTH(x))) return R_NilValue;
  if (!finite(x) || !finite(grid) || (y != R_NilValue && !finite(y))) return R_NilValue;
  return Rf_ScalarLogical(is_sorted_values(REAL(x), XLENGTH(x)));
}
