// init.cpp - the registration table of the compiled layer (tavirel_layer).
//
// R calls every routine below as .Call(C_<name>, ...) (NAMESPACE:
// useDynLib with .registration = TRUE and .fixes = "C_"); nothing else is
// found by name.
#include <R_ext/Rdynload.h>

#include "layer.h"

// (Cast through void (*)(void), the function type that matches any.)
#define ENTRY(name, n) \
  {#name, reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)(void)>(&tl_##name)), n}

static const R_CallMethodDef call_methods[] = {
    ENTRY(bind_library, 0),
    ENTRY(x_pow, 3),
    ENTRY(gamma, 2),
    ENTRY(kernel_weight, 4),
    ENTRY(convol, 4),
    ENTRY(sums_prepare, 5),
    ENTRY(sums_flags, 1),
    ENTRY(window_counts, 2),
    ENTRY(chunk_rows, 4),
    ENTRY(sums_chunk, 5),
    ENTRY(sums_unsort, 2),
    ENTRY(sums_arrays, 1),
    ENTRY(sums_release, 1),
    ENTRY(sums_forget, 0),
    ENTRY(bad_rows, 2),
    ENTRY(is_sorted, 1),
    ENTRY(plain_data, 3),
    ENTRY(order, 1),
    ENTRY(edge_correct, 7),
    ENTRY(bin_linear, 6),
    ENTRY(bin_range, 2),
    ENTRY(binned_moments, 8),
    ENTRY(binned_stage, 5),
    ENTRY(binned_lattice, 6),
    ENTRY(binned_fit, 5),
    ENTRY(cv_sums, 8),
    ENTRY(cv_cells, 6),
    ENTRY(grid_sums, 11),
    ENTRY(knn_dist, 5),
    ENTRY(vb_sums, 8),
    ENTRY(sqrt_law_1d, 12),
    ENTRY(vb_sort1, 3),
    ENTRY(nw_fit, 7),
    ENTRY(dband_sums, 6),
    ENTRY(dband_sj, 2),
    ENTRY(hm_transform, 2),
    ENTRY(hm_psi, 4),
    ENTRY(split_setup, 6),
    ENTRY(split_buckets, 3),
    ENTRY(split_sort, 2),
    ENTRY(split_chunk, 3),
    ENTRY(split_arrays, 1),
    ENTRY(split_release, 1),
    ENTRY(split_forget, 0),
    ENTRY(abs_max, 2),
    ENTRY(socket_poll, 1),
    {NULL, NULL, 0}};

// Everything is compiled with hidden visibility; R must find this routine.
#if defined(__GNUC__) || defined(__clang__)
#define LAYER_INIT_API __attribute__((visibility("default")))
#else
#define LAYER_INIT_API
#endif

extern "C" LAYER_INIT_API void R_init_tavirel_layer(DllInfo *dll) {
  R_registerRoutines(dll, NULL, call_methods, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
  R_forceSymbols(dll, TRUE);
}
