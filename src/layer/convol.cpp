// convol.cpp - calls of the library's convol in process.
#include "layer.h"

#include <cstdint>
#include <cstring>

using namespace tavirel_layer;

// Quiet NaNs with payloads of their own, put in convol's result before the
// call. convol writes every element of its result when it returns normally
// and nothing when it cannot allocate its scratch arrays (more than three
// coordinates or more than eight response columns), so a first element
// still holding the bits put there means nothing was written. A sum can
// carry such a payload only if the data hold that very NaN; the second
// value tells the two apart.
static double nan_bits(std::uint64_t b) {
  double v;
  std::memcpy(&v, &b, sizeof v);
  return v;
}
static bool same_bits(double a, double b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}
static const std::uint64_t unwritten1 = 0x7ff8546176697265ULL;
static const std::uint64_t unwritten2 = 0x7ff8657269766154ULL;

// One call of convol(par, x, y, g, res) with res filled with `mark` first;
// true when the call wrote its result.
static bool convol_marked(const double *par, const double *x, const double *y,
                          const double *g, double *res, R_xlen_t len,
                          std::uint64_t mark) {
  double v = nan_bits(mark);
  for (R_xlen_t i = 0; i < len; i++) res[i] = v;
  lib().convol(par, x, y, g, res);
  return !same_bits(res[0], v);
}

namespace tavirel_layer {

bool convol_into(const double *par, const double *x, const double *y,
                 const double *g, double *res, R_xlen_t len) {
  if (len <= 0) return true;
  return convol_marked(par, x, y, g, res, len, unwritten1) ||
         convol_marked(par, x, y, g, res, len, unwritten2);
}

}  // namespace tavirel_layer

// convol(par, x, y, g): par the seven parameters (n, m, d, r, p, q, form),
// whole numbers for the four counts; x n x d, y n x r, g m x d. Returns the
// m * r sums, or NULL when the library wrote nothing (it could not allocate
// its scratch, or d is 0).
extern "C" SEXP tl_convol(SEXP par, SEXP x, SEXP y, SEXP g) {
  const double *pp = real_arg(par, "par", 7);
  SEXP cnt[4];
  for (int k = 0; k < 4; k++) cnt[k] = PROTECT(Rf_ScalarReal(pp[k]));
  double n = count_arg(cnt[0], "n", 0), m = count_arg(cnt[1], "m", 0),
         d = count_arg(cnt[2], "d", 0), r = count_arg(cnt[3], "r", 0);
  UNPROTECT(4);
  const double *px = real_arg(x, "x", (R_xlen_t) (n * d));
  const double *py = real_arg(y, "y", (R_xlen_t) (n * r));
  const double *pg = real_arg(g, "g", (R_xlen_t) (m * d));
  R_xlen_t len = (R_xlen_t) (m * r);
  SEXP res = PROTECT(Rf_allocVector(REALSXP, len));
  if (!convol_into(pp, px, py, pg, REAL(res), len)) {
    UNPROTECT(1);
    return R_NilValue;
  }
  UNPROTECT(1);
  return res;
}
