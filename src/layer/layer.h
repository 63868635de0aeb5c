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

#include <cstdint>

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
// The response columns: a list of double vectors, each of length n or 1
// (a constant); returns their number.
R_xlen_t cols_list_arg(SEXP cols, R_xlen_t n);
// The responses y: NULL (none: r = 0, NULL returned) or a double matrix of
// n rows, column-major (r its columns).
const double *resp_arg(SEXP y, R_xlen_t n, R_xlen_t *r);

// The arguments of the moment sums over pairs in one coordinate
// (tl_cv_sums, tl_grid_sums), checked in this order. The observations: x,
// n doubles (their order is the caller's to check), their weights w (NULL:
// weights 1) and responses y (resp_arg()).
struct PairData {
  R_xlen_t n;
  const double *x, *w, *y;
  R_xlen_t r;
};
PairData pair_data_arg(SEXP x, SEXP w, SEXP y);
// The K bandwidths h and window half-widths reach (in the units of x),
// the kernel's codes (p, q, form), and the numbers of moments: nmom (at
// least nmom_lo) of the weights, nt per response.
struct PairKernel {
  R_xlen_t K;
  const double *h, *reach, *codes;
  R_xlen_t nmom, nt;
};
PairKernel pair_kernel_arg(SEXP h, SEXP reach, SEXP codes, SEXP nmom, SEXP nt,
                           double nmom_lo);
// An R error unless every h_k is positive and every reach_k non-negative,
// both finite; returns the largest reach (0 when K = 0).
double reach_max(const double *h, const double *reach, R_xlen_t K);
// A double vector of a b c sums, every one 0 (not protected); an R error
// beyond 2^52 of them.
SEXP zero_sums(R_xlen_t a, R_xlen_t b, R_xlen_t c);
// The value-style kernel routine for codes (p, q, form): i_pkernel for
// the product form (form 1), i_skernel otherwise. They convert p and q as
// the pointer-style entry points do (whole numbers, checked by the
// caller).
inline decltype(&::i_pkernel) value_kernel(const double *codes) {
  const Library &L = lib();
  return codes[2] == 1 ? L.i_pkernel : L.i_skernel;
}

// The number of sorted values v[0..n-1] below t (strictly or not): the
// counts of findInterval(t, v, left.open = TRUE) and findInterval(t, v).
inline R_xlen_t count_below(const double *v, R_xlen_t n, double t) {
  R_xlen_t lo = 0, hi = n;
  while (lo < hi) {
    R_xlen_t mid = lo + (hi - lo) / 2;
    if (v[mid] < t) lo = mid + 1; else hi = mid;
  }
  return lo;
}
inline R_xlen_t count_upto(const double *v, R_xlen_t n, double t) {
  R_xlen_t lo = 0, hi = n;
  while (lo < hi) {
    R_xlen_t mid = lo + (hi - lo) / 2;
    if (v[mid] <= t) lo = mid + 1; else hi = mid;
  }
  return lo;
}

// The rows and columns of v: a matrix's, or (length, 1) for a vector.
inline R_xlen_t rows_of(SEXP v) { return Rf_isMatrix(v) ? Rf_nrows(v) : XLENGTH(v); }
inline R_xlen_t cols_of(SEXP v) { return Rf_isMatrix(v) ? Rf_ncols(v) : 1; }

// One call of convol(par, x, y, g, res) into res[0..len-1]; false when
// the library wrote nothing (it could not allocate its scratch arrays).
bool convol_into(const double *par, const double *x, const double *y,
                 const double *g, double *res, R_xlen_t len);

// The number of observations of a prepared job (tl_sums_prepare) and the
// 0-based order of their first coordinate (NULL: they were sorted).
R_xlen_t prep_rows(SEXP prep);
const std::uint32_t *prep_order(SEXP prep);
// Its first coordinate in sorted order as the caller gave it, where the
// job kept it (unsorted data, at most 256 observations per grid point),
// else NULL.
const double *prep_sorted_first(SEXP prep);
// Its first coordinate sorted and divided by *h (set here), where the job
// holds a sorted copy of its own (unsorted data), else NULL.
const double *prep_sorted_scaled(SEXP prep, double *h);

// tl_sums_prepare() with the range of the first coordinate where the
// caller knows it: range[0] and range[1] its smallest and largest value,
// every value finite (NULL: found here).
SEXP prepare_job(SEXP x, SEXP cols, SEXP grid, SEXP h, SEXP codes, const double *range);

// The grid of a job as the sums read it: the m x d grid pg (column-major)
// divided by the bandwidths h into gs (copied as it is where h is NULL or
// every h_k is 1, `unit`, as R's g / h would give the same values but for
// NaN payloads), its rows then put in the stable order of the first
// coordinate (small_order(), NaN last). Returns that order, 1-based, as an
// integer vector (not protected), or R_NilValue where the rows were in it
// already; *gover tells whether a divided value overflowed (h_k < 1).
SEXP scaled_grid(const double *pg, R_xlen_t m, R_xlen_t d, const double *h, bool unit,
                 double *gs, bool *gover);

// A job split over forked processes (split.cpp) stands in for a prepared
// job where only the order of its rows is read: is_split() tells it, the
// others give its row count and its order.
bool is_split(SEXP prep);
R_xlen_t split_rows(SEXP handle);
const std::uint32_t *split_order(SEXP handle);

}  // namespace tavirel_layer

extern "C" {
SEXP tl_bind_library(void);
SEXP tl_x_pow(SEXP x, SEXP y, SEXP out);
SEXP tl_gamma(SEXP x, SEXP log);
SEXP tl_kernel_weight(SEXP u, SEXP n, SEXP d, SEXP codes);
SEXP tl_convol(SEXP par, SEXP x, SEXP y, SEXP g);
SEXP tl_sums_prepare(SEXP x, SEXP cols, SEXP grid, SEXP h, SEXP codes);
SEXP tl_sums_flags(SEXP prep);
SEXP tl_window_counts(SEXP prep, SEXP w);
SEXP tl_chunk_rows(SEXP prep, SEXP starts, SEXP ends, SEXP w);
SEXP tl_sums_chunk(SEXP prep, SEXP ga, SEXP gb, SEXP a, SEXP b);
SEXP tl_sums_unsort(SEXP prep, SEXP res);
SEXP tl_sums_arrays(SEXP prep);
SEXP tl_sums_release(SEXP prep);
SEXP tl_sums_forget(void);
SEXP tl_bad_rows(SEXP v, SEXP finite);
SEXP tl_is_sorted(SEXP x);
SEXP tl_plain_data(SEXP x, SEXP y, SEXP grid);
SEXP tl_order(SEXP x);
SEXP tl_edge_correct(SEXP prep, SEXP x, SEXP cols, SEXP grid, SEXP h,
                     SEXP codes, SEXP sums);
SEXP tl_bin_linear(SEXP x, SEXP cols, SEXP bins, SEXP curv, SEXP wmax, SEXP range);
SEXP tl_bin_range(SEXP x, SEXP grid);
SEXP tl_binned_moments(SEXP X, SEXP W, SEXP G, SEXP starts, SEXP h, SEXP codes,
                       SEXP mon, SEXP need);
SEXP tl_binned_lattice(SEXP A, SEXP axis, SEXP grid, SEXP h, SEXP codes, SEXP terms);
SEXP tl_binned_fit(SEXP M, SEXP k, SEXP r, SEXP idx, SEXP tol);
SEXP tl_binned_stage(SEXP A, SEXP centres, SEXP grid, SEXP h, SEXP codes);
SEXP tl_grid_sums(SEXP x, SEXP w, SEXP y, SEXP g, SEXP h, SEXP reach, SEXP codes,
                  SEXP nmom, SEXP nt, SEXP square, SEXP pointwise);
SEXP tl_split_setup(SEXP x, SEXP cols, SEXP grid, SEXP h, SEXP codes, SEXP nbins);
SEXP tl_split_buckets(SEXP handle, SEXP k, SEXP timeout);
SEXP tl_split_sort(SEXP handle, SEXP b);
SEXP tl_split_chunk(SEXP handle, SEXP ga, SEXP gb);
SEXP tl_split_arrays(SEXP handle);
SEXP tl_split_release(SEXP handle);
SEXP tl_split_forget(void);
SEXP tl_abs_max(SEXP v, SEXP k);
SEXP tl_socket_poll(SEXP usec);
SEXP tl_cv_sums(SEXP x, SEXP w, SEXP y, SEXP h, SEXP reach, SEXP codes, SEXP nmom,
                SEXP nt);
SEXP tl_cv_cells(SEXP x, SEXP w, SEXP h, SEXP cell, SEXP codes, SEXP cut);
SEXP tl_knn_dist(SEXP X, SEXP G, SEXP k, SEXP scale, SEXP metric);
SEXP tl_vb_sums(SEXP X, SEXP W, SEXP Y, SEXP G, SEXP H, SEXP codes, SEXP mon,
                SEXP ycol);
SEXP tl_sqrt_law_1d(SEXP x, SEXP W, SEXP pilot, SEXP a0, SEXP step, SEXP grid, SEXP h,
                    SEXP L, SEXP codes, SEXP sq, SEXP clip, SEXP order);
SEXP tl_vb_sort1(SEXP x, SEXP W, SEXP Y);
SEXP tl_nw_fit(SEXP x, SEXP y, SEXP w, SEXP grid, SEXP h, SEXP codes, SEXP limit);
SEXP tl_hm_transform(SEXP x, SEXP L);
SEXP tl_dband_sums(SEXP x, SEXP w, SEXP g, SEXP h, SEXP codes, SEXP h2);
SEXP tl_dband_sj(SEXP x, SEXP method);
SEXP tl_hm_psi(SEXP z, SEXP w, SEXP g, SEXP idx);
}

#endif
