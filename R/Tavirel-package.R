#' Tavirel: exact kernel smoothing in any dimension
#'
#' Kernel density estimates and kernel regression on a grid, in any number
#' of dimensions, with bandwidths by rule, plug-in or cross-validation, and
#' confidence bands (pointwise, robust bias-corrected by default, or
#' simultaneous). Every sum is formed over exactly the
#' observations in each kernel's window (no binning unless asked for, no
#' interpolation), the same call gives the same bits every time, and a job
#' split over forked cores or the workers of a cluster gives the same bits
#' as the serial one. The compiled inner loops are a small stateless
#' C++17 library with twelve exported routines (see the package's README
#' for its C interface).
#'
#' @section The main functions:
#' * [kernel_density()]: the density of a vector, a matrix or the
#'   variables of a formula (`kernel_density(~ waiting, data = faithful)`),
#'   with the argument names of [stats::density()] (`bw`, `adjust`, `n`,
#'   `from`, `to`, `cut`, `weights`); bandwidth rules, the direct plug-in
#'   (`"dpi"`), likelihood and least-squares cross-validation; bands
#'   (`se = TRUE`).
#' * [kernel_regression()]: local constant (Nadaraya-Watson), local linear
#'   and local quadratic fits and their first derivatives (`degree`,
#'   `deriv`), from a formula (`kernel_regression(dist ~ speed, data =
#'   cars)`) or from `x` and `y`; one or several response columns; the
#'   bandwidth by the direct plug-in in one dimension (`"dpi"`, the
#'   default for degrees 0 and 1) or leave-one-out cross-validation
#'   (`"cv"`); bands (`se = TRUE`): pointwise and robust bias-corrected by
#'   default, classical (`band.type`) or simultaneous (`simultaneous`).
#' * Methods for the results ([print.kernel_density()]): `print`,
#'   `summary`, `plot` (the band shaded, the cross-validation curve with
#'   `which = "cv"`), `lines`, `predict` (a fresh evaluation at new points,
#'   matched to the variables by name), `as.data.frame`, and
#'   [contour()], [image()] and [persp()] for two-dimensional results
#'   ([contour.kernel_density()]).
#' * Large data: the binned approximation (`binned = TRUE`, see [binned]
#'   for its measured error) and the exact sums split over forked cores
#'   (`cores`) or a `parallel` cluster (`cluster`), with results identical
#'   to one call ([tavirel_engine]).
#' * The library itself: [kernel_weight()] (the weight of a point or of
#'   each row of a matrix, product or spherical), [convol_sums()] (the raw
#'   windowed sums, in any dimension), and the scalar functions [x_pow()],
#'   [gammln()] and [gamm()].
#' * How dates, times and other classed input are read: [tavirel_input].
#'
#' @section Compared with other packages:
#' [stats::density()] bins the data and convolves by FFT, in one
#' dimension; [stats::ksmooth()] is a local constant fit in one dimension;
#' KernSmooth's estimators are binned approximations in one and two
#' dimensions without standard errors; ks estimates multivariate densities
#' with full bandwidth matrices, binned by default for larger samples; sm
#' uses the Gaussian kernel, with variability bands; locfit fits local
#' likelihood models at the vertices of an adaptive tree and interpolates
#' between them. Tavirel sums exactly at every grid point, in any
#' dimension, with one bandwidth per coordinate or a full bandwidth matrix
#' (`bandwidth = H`, `bandwidth.matrix = TRUE`), nearest-neighbour
#' (`span =`) or square-root-law (`adaptive = TRUE`) bandwidths, bounded
#' support (`support =`) and density derivatives (`deriv =`), and gives
#' bands for its densities and for local fits of every degree. It does not
#' offer local likelihood for other families. The simulation studies
#' behind the defaults are in the source repository, `docs/statistics.md`.
#'
#' @section Vignettes:
#' `vignette("getting-started", package = "Tavirel")`: each main job in a
#' few lines. `vignette("local-fits", package = "Tavirel")`: local
#' polynomials, cross-validation and confidence bands.
#' `vignette("estimators", package = "Tavirel")`: full bandwidth matrices,
#' variable bandwidths, bounded support and density derivatives. (A package
#' installed from its tarball has them; one installed from the source
#' directory with `R CMD INSTALL .` has not.)
#'
#' @examples
#' f <- kernel_density(faithful$waiting)
#' plot(f)
#' r <- kernel_regression(faithful$waiting, faithful$eruptions, degree = 1,
#'                        se = TRUE)
#' plot(r)
#' f2 <- kernel_density(as.matrix(faithful))
#' contour(f2)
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
