// kernel.cpp - the kernel selector.
//
// i_kernel(d, u, p, q, form): the form is tested first, for equality with
// 1 (not positivity): 1 gives the product kernel, every other value (0, 2,
// -1, INT32_MIN, INT32_MAX) the spherical kernel, with (d, u, p, q) passed
// on unchanged. The result is bit for bit that of i_pkernel or i_skernel.
#include "tavirel.h"
#include "tavirel_internal.h"

extern "C" double i_kernel(int d, const double *u, int p, int q, int form) {
  return tavirel::kernel_weight(d, u, p, q, form);
}
