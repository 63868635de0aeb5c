#' Tavirel: bit-exact windowed kernel smoothing
#'
#' R functions over the twelve routines of the Tavirel library, a small
#' stateless C++17 library that R loads with `useDynLib(Tavirel)` and calls
#' by name through [.C()]. The library keeps no state, starts no threads
#' and never fails; its results are the same bits on every call.
#'
#' * Scalar functions, vectorised: [x_pow()], [gammln()], [gamm()].
#' * Kernel weights of a point or of each row of a matrix: [kernel_weight()].
#' * The library's raw windowed sums: [convol_sums()].
#' * Smoothers built on one call of the convolution: [kernel_regression()]
#'   (Nadaraya-Watson) and [kernel_density()].
#'
#' @section Kernels:
#' A kernel is chosen by name or by the library's two codes, the exponent
#' code `p` and the power code `q`, given as `c(p, q)`:
#'
#' | name | `c(p, q)` | product factor at `a = abs(u)`, support `a <= 1` |
#' |---|---|---|
#' | `"uniform"` | `c(1, 0)` | `1/2` |
#' | `"triangle"` | `c(1, 1)` | `1 - a` |
#' | `"epanechnikov"` | `c(2, 1)` | `3/4 (1 - a^2)` |
#' | `"biweight"` | `c(2, 2)` | `15/16 (1 - a^2)^2` |
#' | `"triweight"` | `c(2, 3)` | `35/32 (1 - a^2)^3` |
#' | `"gaussian"` | `c(0, 0)` | standard normal density, no support limit |
#'
#' Every `p <= 0` is the Gaussian, whatever `q`. With `type = "product"`
#' the weight of a vector is the product of the factors of its coordinates;
#' other product codes with `p >= 1` use the library's fallback factor
#' `a` itself (not a kernel). With `type = "spherical"` the weight is
#' `c(d, p, q) (1 - ||u||^p)^q` on the unit ball, where
#' `c = p G(d/2) G(q + 1 + d/p) / (2 pi^(d/2) G(q + 1) G(d/p))` makes it
#' integrate to 1 in `d` dimensions (`G` is the library's [gamm()]); every
#' `p >= 1`, `q >= 0` gives a kernel, and the names map to the codes above
#' (so `"triangle"` is the cone and `"uniform"` the uniform density on the
#' ball). In one dimension both types give the same kernels.
#'
#' @section Missing values, NaN and infinities:
#' R's `NA` means "missing" and `NaN` a value computed on purpose; the two
#' are told apart. The elementwise functions ([x_pow()], [gammln()],
#' [gamm()], [kernel_weight()]) give `NA` for missing input without calling
#' the library, and pass `NaN` and infinities to the library, returning its
#' documented results. The functions that sum over observations stop with an
#' error on `NA` unless `na.rm = TRUE`; [kernel_regression()] and
#' [kernel_density()] need finite data and treat `NaN` and infinities as
#' missing too. A plain `NA` (which R stores as logical) is accepted as a
#' missing number; `TRUE` and `FALSE` are not numbers.
#'
#' @keywords internal
#' @useDynLib Tavirel
"_PACKAGE"
