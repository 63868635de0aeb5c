// library.cpp - how the layer reaches the library, and the argument guards.
//
// The library is Tavirel.so, loaded by the package's NAMESPACE after this
// layer; once both are loaded (.onLoad) bind_library() looks up each
// routine by name in that DLL with R's own symbol lookup, as .C() does,
// and keeps the pointers. Forked children inherit them; a cluster worker
// binds when it loads the package.
#include "layer.h"

#include <R_ext/Rdynload.h>

namespace tavirel_layer {

static Library bound = {};
static bool is_bound = false;

const Library &lib() {
  if (!is_bound)
    Rf_error("the compiled layer is not bound to the library Tavirel.so "
             "(the package was not loaded through its namespace)");
  return bound;
}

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
  double v = NA_REAL;
  if (XLENGTH(x) == 1 && TYPEOF(x) == REALSXP) v = REAL(x)[0];
  if (XLENGTH(x) == 1 && TYPEOF(x) == INTSXP && INTEGER(x)[0] != NA_INTEGER)
    v = INTEGER(x)[0];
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
  if (TYPEOF(y) != REALSXP || n == 0 || XLENGTH(y) % n != 0)
    Rf_error("'y' must be a double matrix with one row per observation");
  *r = XLENGTH(y) / n;
  return REAL(y);
}

int flag_arg(SEXP x, const char *arg) {
  if (TYPEOF(x) != LGLSXP || XLENGTH(x) != 1 || LOGICAL(x)[0] == NA_LOGICAL)
    Rf_error("'%s' must be TRUE or FALSE", arg);
  return LOGICAL(x)[0];
}

}  // namespace tavirel_layer

using namespace tavirel_layer;

extern "C" SEXP tl_bind_library(void) {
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
