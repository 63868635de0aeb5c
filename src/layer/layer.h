// layer.h - the compiled layer of the R package: what its files share.
//
// The layer is R-specific C++ over R's C API. It reaches the library's
// routines through pointers found once, when the package is loaded, in the
// loaded Tavirel.so (R_FindSymbol), so every computation runs the very
// code that a call by name through .C() runs; the types of the pointers
// come from the public header.
#ifndef TAVIREL_LAYER_H
#define TAVIREL_LAYER_H

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

#include "tavirel.h"

namespace tavirel_layer {

// The library's routines used by the layer.
struct Library {
  decltype(&::convol) convol;
  decltype(&::x_pow) x_pow;
  decltype(&::gammln) gammln;
  decltype(&::gamm) gamm;
  decltype(&::pkernel) pkernel;
  decltype(&::skernel) skernel;
  decltype(&::i_pkernel) i_pkernel;  // value-style, for loops over pairs
  decltype(&::i_skernel) i_skernel;
};

// The library, bound by bind_library(); an R error if it is not.
const Library &lib();

// Argument guards: an R error naming the argument unless x is a double
// vector (of length len when len >= 0), an integer or double count.
const double *real_arg(SEXP x, const char *arg, R_xlen_t len = -1);
double count_arg(SEXP x, const char *arg, double lo);
int flag_arg(SEXP x, const char *arg);

}  // namespace tavirel_layer

extern "C" {
SEXP tl_bind_library(void);
SEXP tl_x_pow(SEXP x, SEXP y, SEXP out);
SEXP tl_gamma(SEXP x, SEXP log);
SEXP tl_kernel_weight(SEXP u, SEXP n, SEXP d, SEXP codes);
SEXP tl_convol(SEXP par, SEXP x, SEXP y, SEXP g);
SEXP tl_bin_linear(SEXP x, SEXP cols, SEXP bins, SEXP curv, SEXP wmax);
SEXP tl_binned_moments(SEXP X, SEXP W, SEXP G, SEXP starts, SEXP h, SEXP codes,
                       SEXP mon, SEXP need);
SEXP tl_cv_sums(SEXP x, SEXP w, SEXP y, SEXP h, SEXP reach, SEXP codes, SEXP nmom,
                SEXP nt);
}

#endif
