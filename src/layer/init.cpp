// init.cpp - the registration table of the compiled layer (tavirel_layer).
//
// R calls every routine below as .Call(C_<name>, ...) (NAMESPACE:
// useDynLib with .registration = TRUE and .fixes = "C_"); nothing else is
// found by name.
#include <R_ext/Rdynload.h>

#include "layer.h"

#define ENTRY(name, n) {#name, (DL_FUNC) &tl_##name, n}

static const R_CallMethodDef call_methods[] = {
    ENTRY(bind_library, 0),
    ENTRY(x_pow, 3),
    ENTRY(gamma, 2),
    ENTRY(kernel_weight, 4),
    ENTRY(convol, 4),
    ENTRY(bin_linear, 5),
    ENTRY(binned_moments, 8),
    ENTRY(cv_sums, 8),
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
