// library.cpp - how the layer reaches the library, and the argument guards.
//
// The library is Tavirel.so, loaded by the package's NAMESPACE after this
// layer; once both are loaded (.onLoad) bind_library() looks up each
// routine by name in that DLL with R's own symbol lookup, as .C() does,
// and keeps the pointers. Forked children inherit them; a cluster worker
// binds when it loads the package.
#include "layer.h"

#include <R_ext/Rdynload.h>

#include <cmath>

namespace tavirel_layer {

static Library bound = {};
// Set only at the end of tl_bind_library(), so lib() never hands out null or half-filled pointers.
static bool is_bound = false;

const Library &lib() {
  if (!is_bound)
    Rf_error("the compiled layer is not bound to the library Tavirel.so "
             "(the package was not loaded through its namespace)");
  return bound;
}

// F is deduced from the slot, so each pointer gets the type of its own field in Library. The name
// is a separate string that the compiler cannot check against that field, so the two must be kept
// in step by hand.
template <class F>
static void find(F &slot, const char *name) {
  DL_FUNC f = R_FindSymbol(name, "Tavirel", NULL);
  if (f == NULL)
    Rf_error("the library Tavirel.so does not export '%s'", name);
  slot = reinterpret_cast<F>(reinterpret_cast<void (*)(void)>(f));
}

const double *real_arg(SEXP x, const char *arg, R_xlen_t len) {
  if (TYPEOF(x) != REALSXP)
    Rf_error("'%s' must be a double vector, not of type %s", arg,
             Rf_type2char(TYPEOF(x)));
  if (len >= 0 && XLENGTH(x) != len)
    Rf_error("'%s' has %.0f values where %.0f are required", arg,
             (double) XLENGTH(x), (double) len);
  return REAL(x);
}

double count_arg(SEXP x, const char *arg, double lo) {
  // NA_REAL stays in place for a wrong type, a wrong length or an integer NA, so all of these end
  // in the one error below.
  double v = NA_REAL;
  if (XLENGTH(x) == 1 && TYPEOF(x) == REALSXP) v = REAL(x)[0];
  if (XLENGTH(x) == 1 && TYPEOF(x) == INTSXP && INTEGER(x)[0] != NA_INTEGER)
    v = INTEGER(x)[0];
  // Written as a negation so that NaN, which fails every comparison, is rejected too. The range is
  // tested before the cast, which keeps the conversion to long long defined; 2.5 becomes 2 there,
  // differs from v and is refused.
  if (!(v >= lo && v <= 2147483647.0 && v == (double) (long long) v))
    Rf_error("the count '%s' is not a whole number in [%.0f, 2^31 - 1]", arg,
             lo);
  return v;
}

R_xlen_t cols_list_arg(SEXP cols, R_xlen_t n) {
  if (TYPEOF(cols) != VECSXP) Rf_error("'cols' must be a list");
  R_xlen_t r = XLENGTH(cols);
  for (R_xlen_t c = 0; c < r; c++) {
    SEXP v = VECTOR_ELT(cols, c);
    if (TYPEOF(v) != REALSXP || (XLENGTH(v) != n && XLENGTH(v) != 1))
      Rf_error("response column %d must be a double vector of length %.0f or 1",
               (int) c + 1, (double) n);
  }
  return r;
}

const double *resp_arg(SEXP y, R_xlen_t n, R_xlen_t *r) {
  *r = 0;
  if (Rf_isNull(y)) return nullptr;
  // n == 0 is tested before the remainder, which would otherwise divide by zero. Only the length
  // is checked, not a dim attribute: with n = 100, 300 values give r = 3, and a plain vector of
  // 100 gives r = 1.
  if (TYPEOF(y) != REALSXP || n == 0 || XLENGTH(y) % n != 0)
    Rf_error("'y' must be a double matrix with one row per observation");
  *r = XLENGTH(y) / n;
  return REAL(y);
}

PairData pair_data_arg(SEXP x, SEXP w, SEXP y) {
  if (TYPEOF(x) != REALSXP) Rf_error("'x' must be a double vector");
  PairData d;
  d.n = XLENGTH(x);
  d.x = REAL(x);
  d.w = Rf_isNull(w) ? nullptr : real_arg(w, "w", d.n);
  d.y = resp_arg(y, d.n, &d.r);
  return d;
}

PairKernel pair_kernel_arg(SEXP h, SEXP reach, SEXP codes, SEXP nmom, SEXP nt,
                           double nmom_lo) {
  if (TYPEOF(h) != REALSXP) Rf_error("'h' must be a double vector");
  PairKernel k;
  k.K = XLENGTH(h);
  k.h = REAL(h);
  k.reach = real_arg(reach, "reach", k.K);
  k.codes = real_arg(codes, "codes", 3);
  k.nmom = (R_xlen_t) count_arg(nmom, "nmom", nmom_lo);
  k.nt = (R_xlen_t) count_arg(nt, "nt", 0);
  return k;
}

double reach_max(const double *h, const double *reach, R_xlen_t K) {
  double rmax = 0;
  for (R_xlen_t k = 0; k < K; k++) {
    // The negated comparisons catch NaN, and isfinite() catches infinity. A reach of 0 passes, a
    // bandwidth of 0 does not.
    if (!(h[k] > 0) || !(reach[k] >= 0) || !std::isfinite(h[k]) || !std::isfinite(reach[k]))
      Rf_error("'h' and 'reach' must be positive and finite");
    if (reach[k] > rmax) rmax = reach[k];
  }
  return rmax;
}

SEXP zero_sums(R_xlen_t a, R_xlen_t b, R_xlen_t c) {
  // Multiplied as doubles, so a huge product cannot overflow R_xlen_t before the limit is tested;
  // up to 2^52 the cast back is exact.
  const double len = (double) a * (double) b * (double) c;
  if (len > 4503599627370496.0) Rf_error("too many sums");
  SEXP res = Rf_allocVector(REALSXP, (R_xlen_t) len);
  double *out = REAL(res);
  for (R_xlen_t e = 0; e < (R_xlen_t) len; e++) out[e] = 0.0;
  return res;
}

int flag_arg(SEXP x, const char *arg) {
  if (TYPEOF(x) != LGLSXP || XLENGTH(x) != 1 || LOGICAL(x)[0] == NA_LOGICAL)
    Rf_error("'%s' must be TRUE or FALSE", arg);
  return LOGICAL(x)[0];
}

}  // namespace tavirel_layer

using namespace tavirel_layer;

extern "C" SEXP tl_bind_library(void) {
  // Filled locally and copied to bound only when all lookups succeed: find() leaves through an R
  // error, so a failed call keeps any earlier binding intact.
  Library l;
  find(l.convol, "convol");
  find(l.x_pow, "x_pow");
  find(l.gammln, "gammln");
  find(l.gamm, "gamm");
  find(l.pkernel, "pkernel");
  find(l.skernel, "skernel");
  find(l.i_pkernel, "i_pkernel");
  find(l.i_skernel, "i_skernel");
  bound = l;
  is_bound = true;
  return Rf_ScalarLogical(TRUE);
}
