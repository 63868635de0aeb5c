// scalar.cpp - the elementwise scalar functions and the kernel weights:
// one call of the library's pointer-style entry point per element, exactly
// the call that .C() makes, so the results are the same bits. A missing
// value (R's NA, not another NaN) gives NA without a call.
#include "layer.h"

using namespace tavirel_layer;

// x_pow(x, y) at each position; x, y and out of one length, out giving the
// attributes of the result.
extern "C" SEXP tl_x_pow(SEXP x, SEXP y, SEXP out) {
  R_xlen_t n = XLENGTH(out);
  const double *px = real_arg(x, "x", n);
  const double *py = real_arg(y, "y", n);
  real_arg(out, "out", n);
  const Library &L = lib();
  SEXP res = PROTECT(Rf_duplicate(out));
  double *pr = REAL(res);
  for (R_xlen_t i = 0; i < n; i++) {
    if (R_IsNA(px[i]) || R_IsNA(py[i])) {
      pr[i] = NA_REAL;
    } else {
      double r = 0;
      L.x_pow(px + i, py + i, &r);
      pr[i] = r;
    }
  }
  UNPROTECT(1);
  return res;
}

// gammln(x) (log = TRUE) or gamm(x) at each element, with x's attributes.
extern "C" SEXP tl_gamma(SEXP x, SEXP log) {
  const double *px = real_arg(x, "x");
  int lg = flag_arg(log, "log");
  const Library &L = lib();
  auto f = lg ? L.gammln : L.gamm;
  R_xlen_t n = XLENGTH(x);
  SEXP res = PROTECT(Rf_duplicate(x));
  double *pr = REAL(res);
  for (R_xlen_t i = 0; i < n; i++) {
    if (R_IsNA(px[i])) {
      pr[i] = NA_REAL;
    } else {
      double r = 0;
      f(px + i, &r);
      pr[i] = r;
    }
  }
  UNPROTECT(1);
  return res;
}

// The kernel weight of each row of the n x d matrix u (column-major; one
// point of dimension d when n = 1), codes c(p, q, form): the product kernel
// for form 1, the spherical one otherwise. A row with a missing coordinate
// gets NA.
extern "C" SEXP tl_kernel_weight(SEXP u, SEXP n_, SEXP d_, SEXP codes) {
  double n = count_arg(n_, "n", 0), d = count_arg(d_, "d", 0);
  const double *pu = real_arg(u, "u", (R_xlen_t) (n * d));
  const double *pc = real_arg(codes, "codes", 3);
  const Library &L = lib();
  auto f = pc[2] == 1 ? L.pkernel : L.skernel;
  R_xlen_t nn = (R_xlen_t) n, dd = (R_xlen_t) d;
  SEXP res = PROTECT(Rf_allocVector(REALSXP, nn));
  double *pr = REAL(res);
  double *pt = (double *) R_alloc(dd + 1, sizeof(double));
  for (R_xlen_t i = 0; i < nn; i++) {
    bool miss = false;
    for (R_xlen_t j = 0; j < dd; j++) {
      pt[j] = pu[i + j * nn];
      miss = miss || R_IsNA(pt[j]);
    }
    double w = 0;
    if (miss) {
      w = NA_REAL;
    } else {
      f(&d, pt, pc, pc + 1, &w);
    }
    pr[i] = w;
  }
  UNPROTECT(1);
  return res;
}
