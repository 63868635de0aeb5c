/*
 * tavirel.h - the public interface of the Tavirel kernel-smoothing library.
 *
 * Twelve routines with C linkage, usable from C and from C++:
 *
 *   value-style routines (for compiled callers; arguments by value):
 *     i_pnorm, i_gammln, i_gamm, i_pkernel, i_skernel, i_kernel
 *   pointer-style entry points (for R's .C(); every argument is a double*):
 *     x_pow, gammln, gamm, pkernel, skernel, convol
 *
 * Contract shared by every routine:
 *   - Pure: the result depends on the arguments alone. Nothing is kept
 *     between calls; no routine prints, throws, locks, starts a thread or
 *     touches the floating-point environment (the rounding mode is never
 *     changed, exception flags are neither read nor cleared; arithmetic may
 *     raise flags as IEEE arithmetic does).
 *   - Only convol allocates, and only for more than 3 coordinates or more
 *     than 8 response columns (two scratch arrays, released before it
 *     returns). Every other routine allocates nothing.
 *   - Deterministic: the same inputs give the same bits on every call.
 *     What is fixed on every machine is the arithmetic: IEEE double
 *     operations in the order each comment gives, without fused
 *     multiply-add and without fast-math; routines built from +, -, *, /
 *     and fabs alone (the compact product kernels) give the same bits on
 *     every IEEE machine. exp, log, pow and sqrt are the platform's C
 *     library's (exp: the Gaussian factor and gamma; log: log-gamma; pow
 *     and sqrt: x_pow and the spherical profile and constant), so results
 *     that go through them are as exact as that library and may differ in
 *     the last bits between platforms.
 *   - NaN results: where a result is NaN, its sign and payload are not part
 *     of the result (they differ between builds and optimisation levels of
 *     the same call; the tests compare any NaN as equal to any NaN).
 *   - Thread-safe: any routines may run on any threads at once, provided no
 *     call's result storage overlaps storage another concurrent call uses.
 *   - No validation and no error channel: inputs outside a routine's domain
 *     give what the arithmetic gives (0, +-infinity or NaN), as stated below.
 *
 * Pointer-style entry points (the host call interface):
 *   - Every argument is a pointer to the first element of a caller's double
 *     vector (a "slot"); input slots are const double *, the result slot
 *     double *. A scalar argument is element 0 of its slot; elements
 *     behind it are neither read nor written.
 *   - Counts and codes arrive as doubles ("double-encoded integers") and are
 *     converted once per call to a 32-bit signed integer by truncation toward
 *     zero (2.9 -> 2, -2.9 -> -2, -0.5 -> 0), with no test that the value is
 *     integral. The conversion does not depend on the rounding mode. Values
 *     that have no 32-bit truncation are given a defined result: NaN becomes
 *     0, values >= 2^31 (and +infinity) become 2147483647, values <= -2^31-1
 *     (and -infinity) become -2147483648.
 *   - The last slot is the result slot, the only caller storage written.
 *     Every other slot holds, bit for bit, what it held before the call.
 *   - The return value is 0 on every path, whatever the result.
 *   - x_pow, gammln, gamm, pkernel and skernel read all their inputs before
 *     writing their one result, so the result slot may alias an input slot.
 *     convol writes result rows while it still reads its inputs: its result
 *     matrix must not overlap any of its inputs.
 *
 * Special cases: each routine's table of them stands once, at the top of
 * the source file that defines it (src/x_pow.cpp, src/gamma_pnorm.cpp,
 * src/pkernel.cpp, src/skernel.cpp, src/kernel.cpp, src/convol.cpp);
 * the comments below give the contract.
 *
 * Kernel codes shared by all kernel routines: the exponent code p and the
 * power code q. p <= 0 selects the Gaussian whatever q and the kernel form
 * are. A kernel form equal to 1 selects the product kernel; every other
 * value (0, 2, -1, ...) the spherical kernel. Out-of-range codes are never
 * rejected. Kernels apply no bandwidth: their support is |u[j]| <= 1 in
 * every coordinate (product) or ||u|| <= 1 (spherical).
 */
#ifndef TAVIREL_H
#define TAVIREL_H

#if defined(_WIN32)
/* On Windows the export table is fixed by the module-definition file. */
#define TAVIREL_API
#elif defined(__GNUC__) || defined(__clang__)
#define TAVIREL_API __attribute__((visibility("default")))
#else
#define TAVIREL_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Scalar functions ------------------------------------------------ */

/*
 * x_pow(base, exponent, result): result[0] = pow(base[0], exponent[0]),
 * the platform's power function with no case of its own. Only element 0
 * of each slot is used. Returns 0.
 */
TAVIREL_API int x_pow(const double *base, const double *exponent,
                      double *result);

/*
 * i_pnorm(x): the standard normal density at x, computed as
 * exp(a * (a * -0.5)) * 0.3989422804014327 with a = |x|. Even in x. Every
 * Gaussian kernel factor in the library is this value.
 */
TAVIREL_API double i_pnorm(double x);

/*
 * i_gammln(x): log-gamma by the Lanczos approximation (g = 5, shift 5.5,
 * a constant and six partial-fraction terms). Error below 1.4e-10 for
 * 0 < x <= 171.62. No argument is tested and there is no reflection.
 */
TAVIREL_API double i_gammln(double x);

/*
 * i_gamm(x): gamma as exp(i_gammln(x)), with the same relative error and
 * no exact path for integers (i_gamm(10) is 362880.00000018).
 */
TAVIREL_API double i_gamm(double x);

/* gammln(x, result): result[0] = i_gammln(x[0]). Returns 0. */
TAVIREL_API int gammln(const double *x, double *result);

/* gamm(x, result): result[0] = i_gamm(x[0]). Returns 0. */
TAVIREL_API int gamm(const double *x, double *result);

/* ---- Kernel weights -------------------------------------------------- */

/*
 * i_pkernel(d, u, p, q): product-kernel weight of the difference vector
 * u[0..d-1], the product over coordinates (in index order, starting from 1)
 * of a one-dimensional factor of a = |u[j]|:
 *
 *   p <= 0 (any q)   Gaussian       i_pnorm(a), multiplied as (f * w)
 *   p >= 1, q = 0    uniform        0.5
 *   p = 1,  q = 1    triangle       1 - a
 *   p = 2,  q = 1    Epanechnikov   (1 - a*a) * 0.75
 *   p = 2,  q = 2    biweight       t * (t * 0.9375),        t = 1 - a*a
 *   p = 2,  q = 3    triweight      t * ((t * 1.09375) * t), t = 1 - a*a
 *   p >= 1, other q  fallback       a
 *
 * For p >= 1 a coordinate with a > 1 ends the evaluation with +0 at once
 * (later coordinates are not read). d <= 0 gives 1 without reading u.
 * Never negative.
 */
TAVIREL_API double i_pkernel(int d, const double *u, int p, int q);

/*
 * i_skernel(d, u, p, q): spherical-kernel weight.
 *   p <= 0: the Gaussian product, identical to i_pkernel for p <= 0.
 *   p >= 1: c(d,p,q) * (1 - r^p)^q with r = ||u|| <= 1, else +0, where
 *     c = p*G(d/2)*G(q+1+d/p) / (2*pi^(d/2)*G(q+1)*G(d/p)), G = i_gamm.
 *     The support test adds u[j]*u[j] in index order and returns +0 as soon
 *     as a partial sum exceeds 1 (a sum of exactly 1 is inside). Then
 *     r = sqrt(s), t = pow(r, p), w = pow(1 - t, q) and the result is
 *     w * (N / D), N = (p*G(d/2))*G(q+1+d/p), D = ((2*pi^(d/2))*G(q+1))*G(d/p).
 *     No code is validated; N and D are formed in double precision.
 */
TAVIREL_API double i_skernel(int d, const double *u, int p, int q);

/*
 * i_kernel(d, u, p, q, form): i_pkernel(d, u, p, q) when form == 1, and
 * i_skernel(d, u, p, q) for every other form. Identical bits to the routine
 * it selects.
 */
TAVIREL_API double i_kernel(int d, const double *u, int p, int q,
                            int form);

/*
 * pkernel(d, u, p, q, result): result[0] = i_pkernel(d, u, p, q) with d, p
 * and q truncated from d[0], p[0], q[0] (so d = 2.9 uses two coordinates,
 * p = -0.7 is the Gaussian). Returns 0.
 */
TAVIREL_API int pkernel(const double *d, const double *u, const double *p,
                        const double *q, double *result);

/* skernel(d, u, p, q, result): as pkernel, for i_skernel. Returns 0. */
TAVIREL_API int skernel(const double *d, const double *u, const double *p,
                        const double *q, double *result);

/* ---- Windowed kernel convolution ------------------------------------- */

/*
 * convol(par, x, y, g, res): raw kernel-weighted sums over a window.
 *
 * par: seven double-encoded integers, read and truncated once at entry:
 *   par[0] n_obs, par[1] n_grid, par[2] dim, par[3] n_resp,
 *   par[4] p, par[5] q, par[6] form.
 * x: n_obs x dim observations, y: n_obs x n_resp responses, g: n_grid x dim
 * grid points, res: n_grid x n_resp results; all column-major (element
 * (r, c) at r + c*rows, computed in 64-bit arithmetic). x, y, g and par are
 * only read; res is only written, exactly once per element, and only within
 * its n_grid x n_resp elements; res must not overlap an input.
 *
 * For each grid point i in order, a forward sweep from the carried start s
 * (initially 0, never decreased): d = x[j,0] - g[i,0]; d < -w sets s = j+1
 * and goes on; d > w ends this grid point's sweep; otherwise (the closed
 * window, NaN included) the weight K = i_kernel(dim, x_j - g_i, p, q, form)
 * is added as acc[c] = acc[c] + K * y[j,c] for every column c, in ascending
 * j, also when K is 0 (so an infinite or NaN response makes the sum NaN).
 * The half-width w is 5 when p == 0 and 1 for every other p, negative p
 * included (a negative p is the Gaussian weight cut off at 1); callers may
 * rely on this. No bandwidth is applied and nothing is normalised.
 *
 * With x and g ascending by their first coordinate, res[i,c] is the sum of
 * K(x_j - g_i) * y[j,c] over all j with |x[j,0] - g[i,0]| <= w. The order
 * is not checked; unsorted input gives exactly what the sweep gives: an
 * observation before the carried start is never examined again, and a sweep
 * ends at the first observation right of the window.
 *
 * Cost: on sorted data O(n_obs + n_grid + pairs inside windows); on
 * unsorted data at most O(n_obs * n_grid). Edges (n_grid, n_resp or n_obs
 * <= 0, dim < 1, no scratch memory): src/convol.cpp. Returns 0.
 */
TAVIREL_API int convol(const double *par, const double *x, const double *y,
                       const double *g, double *res);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* TAVIREL_H */
