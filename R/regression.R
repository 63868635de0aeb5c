# Kernel regression on a grid.

#' Kernel regression (Nadaraya-Watson and local polynomials) on a grid
#'
#' The kernel-weighted mean of the responses at every grid point,
#' `sum_j w_j K((x_j - g) / h) y_j / sum_j w_j K((x_j - g) / h)`, computed
#' by one call of the library's convolution with the response columns
#' `(w, w y)` (`w_j = 1` when no weights are given). The library evaluates
#' the kernel at `x_j / h - g / h`, which agrees with `(x_j - g) / h` to
#' rounding; which observations lie inside the window is decided in the
#' units of the data (see the section The window of [kernel_density()]).
#'
#' A numeric `bandwidth` is the library's `h`: for the compact kernels the
#' half-width of the kernel's support in each coordinate (product kernels)
#' or the radius of the ball (spherical kernels); for the Gaussian the
#' standard deviation, the Gaussian being cut off at 5 bandwidths in the
#' first coordinate. A rule name or a function of the data gives a standard
#' deviation, converted per kernel as described in the section Bandwidth of
#' [kernel_density()] (`sqrt(5)` for the Epanechnikov kernel, `sqrt(3)` for
#' the uniform, and so on). The default is `"dpi"`, the direct plug-in, in
#' one dimension for degrees 0 and 1, and `"cv"`, leave-one-out
#' cross-validation, otherwise (section Bandwidth selection).
#'
#' A grid point whose window holds no observation with a positive weight
#' gets `NA`: the weighted mean is then 0/0, undefined, and the value is
#' not extrapolated from farther observations. This happens between data
#' further apart than two bandwidths and beyond the ends of the data.
#'
#' With the uniform kernel and `bandwidth = b / 2` the fit is the mean of
#' the responses with `abs(x - g) <= b / 2`, the box smoother of
#' [stats::ksmooth()] with `bandwidth = b`.
#'
#' Without `grid` the fit is evaluated at 512 equally spaced points over the
#' range of the data in one dimension, on a 101 x 101 product grid in two
#' and 31 x 31 x 31 in three (`gridsize` points per coordinate).
#'
#' Observations and grid are sorted by their first coordinate when they are
#' not sorted (see [convol_sums()]); data already sorted is used as it is.
#'
#' @section Formulas and data frames:
#' `kernel_regression(y ~ x1 + x2, data)` smooths the response over the
#' formula's variables (several responses: `cbind(y1, y2) ~ x1 + x2`),
#' taken from `data` (by default the formula's environment), with
#' `subset`, `weights` and `na.action` as in [stats::lm()] (rows with `NA`
#' are dropped by default); every other argument is passed on by name. It
#' gives the same fit as the `x, y` call with the same columns. A data
#' frame of numeric columns is taken wherever a matrix is. The result
#' records the names of the variables and responses (`names`); [predict()]
#' matches the columns of a data frame or a named matrix to them by name,
#' and a formula fit evaluates its terms (such as `log(x)`) in `newdata`.
#'
#' The printed `bw`, the kernel's standard deviation, can be given back as
#' `bw`, and the library's `bandwidth` as `bandwidth`, for the same fit.
#'
#' @section Local polynomials:
#' The default fit is local linear (`degree = 1`): unlike the local
#' constant (`degree = 0`, Nadaraya-Watson, the weighted mean above) its
#' bias does not grow at the ends of the data or where the design is
#' uneven. With `degree = 1` or `2` (local quadratic, one dimension
#' only) the fit at `g` is `b_0` of the weighted least squares polynomial
#' in `x - g` with weights `w_j K((x_j - g) / h)`; `deriv = 1` gives its
#' first derivative `b_1` (one dimension, degree 1 or 2). In two and three
#' dimensions `degree` is 0 or 1. The fits are exact (no binning): the
#' library forms the kernel-weighted sums of the monomials of the data,
#' centred at the middle of groups of grid points that span a few
#' bandwidths, so that the local systems keep about 13 digits also for
#' data far from the origin with small bandwidths. A grid point whose
#' window cannot determine the polynomial (fewer distinct points than it
#' has coefficients, or a system so nearly singular that the smallest
#' pivot of its equilibrated Cholesky factor is below `1e-9`) gets `NA`.
#'
#' @section Bandwidth selection:
#' `bandwidth = "dpi"` is a direct plug-in bandwidth for the local linear
#' fit, in one dimension, computed from exact kernel sums (no binning). It
#' minimises an estimate of the fit's integrated squared error over the
#' middle 85 % of the design (between the 7.5 % and 92.5 % quantiles of
#' `x`), weighted uniformly there:
#' `C(h) = int [m''(g)^2 b(g; h)^2 / 4 + v(g; h)] dg`, with the fit's own
#' conditional bias and variance given the design,
#' `b(g; h) = sum_j l_j(g) (x_j - g)^2` and
#' `v(g; h) = sum_j l_j(g)^2 sigma^2(x_j) / w_j` (`l_j(g)` the weights of
#' the local linear fit at `g` with the kernel of the fit), so the ends,
#' ties and gaps of the design and a variance that changes with `x` are
#' taken as the fit sees them. `sigma^2(x_j)` is estimated by the squared
#' second-difference pseudo-residuals of the data sorted by `x`, `m''` by
#' local cubic fits (Gaussian kernel) at pilot bandwidths that widen where
#' the design is sparse (as the design density to the power `-1/5`), from
#' the blocked quartic fits of Ruppert, Sheather and Wand (1995) with the
#' number of blocks by Mallows' C_p, and kept at least twice the standard
#' deviation of the fit's kernel at the selected bandwidth. `C(h)` is
#' evaluated at 51 points and 13 bandwidths a factor `2^(1/4)` apart about
#' the asymptotic one, and `h` is the vertex of the parabola in `log h`
#' through the best of them and its neighbours. Above 5000 observations the
#' selection runs on a fixed random subsample of 5000 (drawn without
#' changing the random number stream) and its bandwidth is rescaled by
#' `(5000 / n)^(1/5)`. Degree 0 takes the same bandwidth. The record (the
#' interval, the pilot estimates, the pilot second derivatives and
#' bandwidths on the grid, the criterion at every candidate) is kept in
#' `cv`.
#'
#' `bandwidth = "cv"` minimises the exact leave-one-out prediction error
#' `sum_i w_i (y_i - f_{-i}(x_i))^2 / sum_i w_i` (summed over response
#' columns) of the fit of the chosen degree. Its leave-one-out sums are
#' formed as for [kernel_density()] (see its section on cross-validation):
#' from the pairs of distinct observations in one compiled pass over a set
#' of bandwidths (one dimension, up to 800 observations), otherwise from
#' one sweep of the library per bandwidth with each observation's own term
#' removed. The bandwidths searched are `a * r`, `r` the
#' range of each coordinate of `x`, with `a` in the bracket `[1/500, 1/2]`
#' (`h` as above: half-width or Gaussian standard deviation): 20
#' log-spaced values of `a`, then [stats::optimize()] between the
#' neighbours of the best one; in `d >= 2` dimensions the best common
#' scale is then refined to one bandwidth per coordinate (Nelder-Mead on
#' their logarithms). An observation whose leave-one-out fit is
#' undetermined (alone in its window, or too few distinct neighbours for
#' the degree) is left out of the sum and counted; a bandwidth that leaves
#' out more than a tenth of the observations scores `Inf`. The count at
#' the chosen bandwidth is kept in `cv$left_out` and shown by `print()`.
#' Above 5000 observations the criterion is evaluated on 5000
#' observations evenly spaced in the
#' order of the first coordinate, its bandwidth rescaled by
#' `(5000 / n)^(1/5)` (degrees 0 and 1 in one dimension; `1/9` for
#' degree 2, `1/(d + 4)` in `d` dimensions), so that its cost does not
#' grow with `n`; on tied data the rescaled bandwidth is kept at least
#' `1 + degree / 2` rounding units (the median gap between distinct values;
#' half that for the Gaussian), recorded in `cv$rounding_floor`. The result keeps the record in `cv` (the criterion, the
#' bandwidth, the bracket and the curve of every evaluation), which
#' `plot(fit, which = "cv")` shows. With `cluster` the sums are split
#' across its workers, with identical results.
#'
#' The default was chosen by a simulation (`bench/selectors.R`, table in
#' `docs/statistics.md`): the ratio of the integrated squared error of the
#' local linear fit at the selected bandwidth to that at the best
#' bandwidth, over 100 data sets per row (smooth, bumpy, heteroscedastic,
#' skewed-design, bounded 0/1 and tied-design regressions at n = 500, 5000
#' and 1e5). The median ratio of `"dpi"` was 1.01 to 1.06 and its 90th
#' percentile 1.05 to 1.35 in 17 of the 18 rows (`"cv"`: 1.02 to 1.36 and
#' 1.10 to 3.85 over all 18); its median was within 3.1 % of that of
#' `KernSmooth::dpill()` with `locpoly()` except on the 0/1 response (5.1 %
#' above at n = 5000, 3.7 % at 1e5), and 26 % below on the skewed design at
#' n = 1e5. The exception is the 0/1 response at n = 500, a nearly linear
#' mean under a large noise: median 1.16, 90th percentile 1.85
#' (`"cv"` 1.36 and 3.85). It costs about 5 ms at n = 1000 and 0.12 s at
#' n = 1e6, the sort of the data included. Where the plug-in
#' has no estimate (fewer than 10 distinct `x`, a response without noise)
#' the default turns to `"cv"`.
#'
#' @section Standard errors and bands:
#' `se = TRUE` adds a pointwise standard error and a band at `level`. The
#' fit is linear in the responses, `f(g) = sum_j l_j(g) y_j`; the variance
#' `sum_j l_j(g)^2 sigma^2(x_j) / w_j` allows for a variance that changes
#' with `x` (`variance = "local"`, the default): `sigma^2(g)` is the
#' weighted residual sum of squares of the local fit at `g` over its
#' expected value `sum K_j - tr(S^-1 Q)` (`S`, `Q` the moments of the
#' kernel and of its square in the window), so `sigma2` is a value per grid
#' point. The fit, the band's moments (with the sums of `y^2`) and the
#' squared kernel's moments come from one pass over the grid, two sweeps of
#' the library per box of grid points: with the bandwidth given,
#' `se = TRUE` costs about two to three times the fit at `n = 1e4` and
#' `1e6` (`bench/band_cost.R`, `docs/performance.md`). With the robust band
#' `fit` is solved from the band's sums of degree `p + 1` and agrees with
#' the fit without `se` to rounding (about `1e-13` relative), not to the
#' bit; with the classical band of degree 1 or 2 it is the same bits. The pointwise band
#' uses Student's t with the window's effective number of observations less
#' the coefficients as degrees of freedom. Where a window's fit goes
#' through its points (no more distinct points than coefficients, or equal
#' weights on as many points as coefficients) there are no residual
#' degrees of freedom and `sigma2`, `se` and the band are `NA`.
#'
#' `band.type = "rbc"` (the default) is the robust bias-corrected band: the
#' smoothing bias of the degree-`p` fit is estimated by a local fit of
#' degree `p + 1` at the same bandwidth and subtracted, and the band is
#' centred at the corrected estimate (`centre`) with the variance of the
#' corrected estimator, the correction's included (`se` is that standard
#' error). With the bias fit at the same bandwidth the corrected estimate
#' is the degree `p + 1` fit, and its variance that fit's. It covers the
#' curve at the bandwidths the selectors choose, where the classical band
#' misses by the bias. In `d >= 2` dimensions there is no fit of degree
#' `p + 1` and the band is the classical one (`band` in the result says
#' which). `band.type = "classical"` centres the band at `fit`: it covers
#' the smoothed curve, and the true curve only where the bias is small
#' against `se` (undersmoothing). Coverage of the 95 % bands in a
#' simulation (`bench/coverage.R`, `docs/statistics.md`; 2000 data sets of
#' `n = 500` for each of six regression functions: smooth, bumpy,
#' heteroscedastic, a lognormal design, a binary response, a design with
#' ties; degree 1, the default bandwidth `"dpi"`): robust 0.91 to 0.99 at
#' every grid point, ends included (0.93 or more but for the binary
#' response), classical as low as 0.36 where the curve bends; the
#' simultaneous robust band covered the whole curve at the points at least
#' one bandwidth from the ends in 0.955 to 0.976 of the data sets.
#'
#' `simultaneous = TRUE` (one dimension) widens the band to cover the whole
#' curve over the grid at once: `c` solves the tube formula
#' `2 (1 - pnorm(c)) + kappa0 / pi exp(-c^2 / 2) = 1 - level`,
#' `kappa0` the range of the grid in bandwidths times
#' `sqrt(int M'^2 / int M^2)` for the band's interior equivalent kernel `M`,
#' and since `sigma^2(g)` is estimated from each window, the critical value
#' at each point (`crit`) is the t quantile of the same probability,
#' `qt(pnorm(c), nu)`, with the pointwise band's degrees of freedom `nu`:
#' `c` where windows hold many observations, wider where they hold few
#' (with `c` itself the band covered the curve of the lognormal design in
#' only 0.89 of the data sets).
#'
#' `variance = "constant"` (with `band.type = "classical"`) is the band for a
#' constant variance, `sigma^2 / w_j`: `sigma^2` the weighted residual sum
#' of squares at the observations divided by `n - 2 tr(L) + tr(W L W^-1 L')`,
#' `L` the smoother matrix, one value per response column. It needs the fit
#' at every observation, `n^2 h` kernel evaluations. Where these residual
#' degrees of freedom are 0 (below `1e-8 n`) `sigma2`, `se` and the band
#' are `NA`.
#'
#' @param x Observations: a numeric vector, an `n` by `d` matrix or a data
#'   frame of `d` numeric columns; for the formula method a formula
#'   `y ~ x1 + x2` (or `cbind(y1, y2) ~ x1 + x2` for several responses).
#' @param ... Further arguments of the default method, by name (the
#'   formula method passes them on). No argument is reached by
#'   abbreviation, and a name that is no argument is an error.
#' @param bw The kernel's standard deviation (one number, or one per
#'   coordinate), or a rule name as for `bandwidth`: an alternative to
#'   `bandwidth` (give one of them). The result's `bw` passed back as `bw`
#'   gives the same fit.
#' @param y Responses: a numeric or logical vector of length `n`, or an `n`
#'   by `r` matrix (each column is smoothed with the same weights).
#'   `TRUE`/`FALSE` count as 1/0, so the fit is a proportion.
#' @param grid Where to estimate: a numeric vector (`d = 1`), an `m` by
#'   `d` matrix or a data frame. Default: see above. A single whole number
#'   far outside the data is refused (it is most likely meant as
#'   `gridsize`); `I(g)` evaluates at such a point.
#' @param bandwidth A number, one number per coordinate, a rule name or a
#'   function of one coordinate's data, `"dpi"` (the plug-in, the default
#'   in one dimension for degrees 0 and 1) or `"cv"` (cross-validation, the
#'   default otherwise); see the section Bandwidth selection.
#' @inheritParams kernel_weight
#' @param na.rm If `FALSE` (the default), missing or non-finite values in
#'   `x`, `y` or `grid` are an error. If `TRUE`, observations with such a
#'   value are dropped and such grid points get `NA`.
#' @inheritParams convol_sums
#' @param weights `NULL` or one finite, non-negative weight per observation
#'   (for the formula method: an expression evaluated in `data`, as in
#'   [stats::lm()]). Only their ratios matter (see the same argument of
#'   [kernel_density()]).
#' @param adjust A positive number that multiplies the bandwidth.
#' @param gridsize For the default grid: the number of points per
#'   coordinate.
#' @param degree Degree of the local polynomial: 1 (local linear, the
#'   default), 0 (Nadaraya-Watson, the local constant) or 2 (one dimension
#'   only).
#' @param deriv 0 for the fit, 1 for its first derivative (one dimension,
#'   `degree` 1 or 2).
#' @param se If `TRUE`, add standard errors and a confidence band.
#' @param level The level of the band.
#' @param band.type `"rbc"` (the default) for the robust bias-corrected band,
#'   `"classical"` for the band about `fit`; see the section on bands.
#' @param variance `"local"` (the default) for a variance that may change
#'   with `x`, `"constant"` for one `sigma^2` (classical band only).
#' @param simultaneous If `TRUE`, a band that covers the curve over the whole
#'   grid at `level` (one dimension), instead of at each point.
#' @param binned `FALSE` (the default) for the exact sums; `TRUE` or a
#'   number of bins per coordinate for the binned approximation (see
#'   [binned]).
#' @param span,knn Nearest-neighbour bandwidths: at every grid point the
#'   distance to its `k`-th nearest observation, `k = ceiling(span * n)`
#'   (`span` in `(0, 1]`) or `k = knn` given; in place of `bandwidth`. See
#'   [variable_bandwidth].
#' @return An object of class `"kernel_regression"`: a list with `grid`,
#'   `x` (the grid in one dimension, else `NULL`), `fit` and `y` (the same
#'   values: a vector of length `m`, or an `m` by `r` matrix when `y` is a
#'   matrix, in the order of `grid`), `bandwidth` (the library's `h`), `bw`
#'   (the kernel's standard deviation per coordinate), `kernel`, `type`,
#'   `codes`, `n`, `d`, `degree`, `deriv`, `weights`, `rule`, `axes`,
#'   `names` (a list: `x` and `y`, the names of the variables and of the
#'   responses; `by_name`, whether [predict()] matches `newdata`'s columns
#'   to `x`), `terms` (formula method only),
#'   `call` (without `cluster`, `cores` and `progress`), `data.name` and the
#'   data for [predict()]; with `se = TRUE` also `se`, `lower`, `upper`,
#'   `level`, `sigma2` (per grid point, or per response column with
#'   `variance = "constant"`) and, for the local variance, `centre` (the
#'   band's centre), `band` (`"rbc"` or `"classical"`), `simultaneous` and
#'   `crit` (the critical values); with `bandwidth = "cv"`
#'   also `cv`. See
#'   [print.kernel_regression()] for the methods.
#' @seealso [kernel_density()], [convol_sums()] for the raw sums.
#' @examples
#' cf <- kernel_regression(dist ~ speed, data = cars)
#' predict(cf, data.frame(speed = c(10, 20)))
#' fit <- kernel_regression(faithful$waiting, faithful$eruptions)
#' plot(fit)
#' fit5 <- kernel_regression(faithful$waiting, faithful$eruptions,
#'                           grid = 45:95, bandwidth = 5)
#' lines(fit5, col = 2)
#' # The closed window: the two cars at speed 7 are 3 from the grid point 4.
#' kernel_regression(cars$speed, cars$dist, 4, 3, "uniform")$fit  # 9.5
#' # Local linear with a cross-validated bandwidth and a 95 % band.
#' ll <- kernel_regression(faithful$waiting, faithful$eruptions, bandwidth = "cv",
#'                         se = TRUE)
#' ll
#' plot(ll)
#' plot(ll, which = "cv")
#' # The slope of the local quadratic.
#' d1 <- kernel_regression(faithful$waiting, faithful$eruptions, bandwidth = 8,
#'                         degree = 2, deriv = 1)
#' plot(d1, rug = FALSE)
#' @rdname kernel_regression
#' @export
kernel_regression.default <- function(x, y, grid, bandwidth = "dpi", kernel = "epanechnikov",
    type = c("product", "spherical"), ...,
    bw, adjust = 1, gridsize = NULL, weights = NULL, degree = 1L, deriv = 0L,
    se = FALSE, level = 0.95, band.type = c("rbc", "classical"), variance = c("local", "constant"),
    simultaneous = FALSE, binned = FALSE, span = NULL, knn = NULL, na.rm = FALSE, cluster = NULL,
    cores = getOption("tavirel.cores", 1L),
    progress = getOption("tavirel.progress", interactive())) {
  front <- .front(parent.frame())
  call <- if (is.null(front)) .generic_call(sys.call(), "kernel_regression") else front$call
  gname <- if (is.null(front)) "grid" else front$gname
  # Every argument is checked here, before any work on the data.
  auto_bw <- missing(bandwidth) && missing(bw)
  if (...length()) .check_dots(call, "kernel_regression", ...)
  if (missing(x) || is.null(x)) .check_present(if (!missing(x)) x, missing(x), "x", call)
  if (missing(y) || is.null(y)) .check_present(if (!missing(y)) y, missing(y), "y", call)
  has_grid <- !missing(grid)
  if (has_grid && is.null(grid)) .check_not_null(grid, gname, call)
  if (is.null(front)) {
    nx <- .data_names(x, substitute(x), "x")
    ny <- .data_names(y, substitute(y), "y")
    vnames <- list(x = nx$names, y = ny$names, by_name = nx$by_name)
    data.name <- paste(.expr_text(substitute(x)), "and", .expr_text(substitute(y)))
  } else {
    vnames <- front$names
    data.name <- front$data.name
  }
  like <- .time_like_of(x, front)
  if (is.data.frame(x)) x <- .frame_data(x, "x", call)
  if (is.data.frame(y)) y <- .frame_data(y, "y", call, logical_ok = TRUE)
  d <- if (is.matrix(x)) ncol(x) else 1L
  if (has_grid && is.data.frame(grid)) grid <- .frame_data(grid, gname, call)
  if (has_grid && !is.null(like))
    grid <- .as_real(grid, gname, call, like = like)
  codes <- .kernel_codes(kernel, type, call)
  sd1 <- .kernel_sd(codes, d)
  bandwidth <- .check_bandwidth_arg(bandwidth, bw, missing(bandwidth), missing(bw), d,
                                    sd1, FALSE, call)
  # (The checks below are skipped for an argument at its default value.)
  if (!identical(adjust, 1))
    adjust <- .chk_number(adjust, "adjust", call, "a positive number", 0, open = c(TRUE, FALSE))
  size <- if (!is.null(gridsize)) .check_gridsize(gridsize, NULL, TRUE, d, has_grid, call)
  dd <- if (identical(deriv, 0L) && is.numeric(degree) && length(degree) == 1L &&
            !is.object(degree) && !is.na(degree) && (degree == 0 || degree == 1))
          c(as.integer(degree), 0L)
        else .check_degree(degree, deriv, d, call)
  # The default bandwidth: the plug-in in one dimension for degrees 0 and 1,
  # else cross-validation (section Bandwidth selection).
  if (auto_bw && (d > 1L || dd[1L] > 1L)) bandwidth <- "cv"
  if (!identical(se, FALSE)) se <- .chk_flag(se, "se", call)
  if (!identical(level, 0.95)) level <- .check_level(level, call)
  ba <- if (identical(band.type, c("rbc", "classical")) && identical(simultaneous, FALSE))
          list(band = "rbc", simultaneous = FALSE)
        else .check_band_args(band.type, simultaneous, d, call)
  variance <- if (identical(variance, c("local", "constant"))) "local"
              else .chk_choice(variance, c("local", "constant"), "variance", call)
  if (variance == "constant" && (ba$band == "rbc" || ba$simultaneous))
    .fail(call, "`variance` = \"constant\" gives the classical pointwise band only: use band.type = \"classical\" and simultaneous = FALSE with it")
  if (!identical(na.rm, FALSE)) na.rm <- .chk_flag(na.rm, "na.rm", call)
  bins <- if (!identical(binned, FALSE)) .check_binned(binned, d, call)
  if (!is.null(bins) && se)
    .fail(call, "the binned mode has no standard errors: use binned = FALSE for `se` = TRUE")
  vb <- .check_variable(span, knn, FALSE, auto_bw, bins, se, ba$band, missing(band.type),
                        ba$simultaneous, variance, d, FALSE, call)
  ctl <- .exec_control(cluster, cores, progress, call)
  if (has_grid && gname == "grid" && length(grid) == 1L) .check_grid_point(grid, x, "gridsize", call)
  mcall <- if (is.null(front)) .result_call(.generic_call(match.call(), "kernel_regression")) else front$mcall
  if (is.logical(y) && !is.object(y)) storage.mode(y) <- "double"
  # The local constant fit in one dimension in one process: one compiled
  # call (NULL where it declines; then the general path below).
  one_call <- is.null(bins) && !se && dd[1L] == 0L && d == 1L && is.null(ctl$cluster) &&
              ctl$cores <= 1L && is.null(vb)
  if (one_call && has_grid && is.null(weights)) {
    # Plain finite vectors with a number as the bandwidth: that call checks
    # the data itself, in its first pass, before the data checks below.
    obj <- .nw_plain(x, y, grid, bandwidth, adjust, codes, kernel, sd1, ctl, call, mcall,
                     data.name, vnames, like, front$terms)
    if (!is.null(obj)) return(obj)
  }
  s <- .prepare_smooth(x, y, if (has_grid) grid, has_grid, call, na.rm, weights, gname)
  if (!is.null(vb))   # nearest-neighbour bandwidths (R/variable.R)
    return(.vb_regression(s, vb, codes, kernel, dd[1L], dd[2L], if (!has_grid) list(size = size),
                          se, level, ctl, call, mcall, data.name,
                          list(names = vnames, like = like, terms = front$terms)))
  # bandwidth = "cv" for the fit's degree, or a number or a rule.
  bw <- if (is.character(bandwidth))
          .cv_choice(bandwidth, s, codes, adjust, ctl, call, degree = dd[1L], fallback = auto_bw)
  if (is.null(bw)) bw <- .plain_bandwidth(bandwidth, adjust, d)
  if (is.null(bw)) bw <- .resolve_bandwidth(bandwidth, s$x, d, codes, adjust, call)
  h <- bw$h
  axes <- NULL
  if (!has_grid) {
    dg <- .default_grid(s$x, d, rep(0, d), size, call)
    s <- .set_grid(s, dg$grid)
    axes <- dg$axes
  }
  fit <- if (one_call) .nw_fast(s, h, codes)
  obj <- .regression_object(s, h, codes, kernel, bw$rule, axes, ctl, call,
                            mcall, data.name, nw = !is.null(bins) && dd[1L] == 0L,
                            bins = bins, fit = fit, sd1 = sd1)
  obj$cv <- bw$cv
  obj$names <- vnames
  obj$data$like <- like
  if (!is.null(front$terms)) obj$terms <- front$terms
  if (!is.null(fit)) {
    # The fields .regression_locpoly() adds.
    obj$deriv <- dd[2L]
    obj$args <- list(degree = dd[1L], deriv = dd[2L])
    return(obj)
  }
  if (!is.null(bins))
    return(if (dd[1L] == 0L) obj
           else .regression_binned(obj, s, h, codes, dd[1L], dd[2L], ctl, call, bins))
  if (se && variance == "local")
    return(.regression_band(obj, s, h, codes, dd[1L], dd[2L], ba$band, level,
                            ba$simultaneous, ctl, call))
  .regression_locpoly(obj, s, h, codes, dd[1L], dd[2L], se, level, ctl, call)
}

# The local constant fit of plain double vectors x, y (of x's length) and
# grid at a plain positive bandwidth (times adjust) by one compiled call,
# before the data checks: the call reads every value and declines (NULL,
# as this function then returns) unless all are finite, so the checks
# would pass them as they are. The result is that of the steps of
# kernel_regression.default() after them, to the bit.
.nw_plain <- function(x, y, grid, bandwidth, adjust, codes, kernel, sd1, ctl, call, mcall,
                      data.name, vnames, like, terms) {
  if (!.plain_vector(x) || !.plain_vector(y) || !.plain_vector(grid) ||
      length(y) != length(x) || length(x) > .Machine$integer.max ||
      length(grid) > .Machine$integer.max || is.character(bandwidth))
    return(NULL)
  bw <- .plain_bandwidth(bandwidth, adjust, 1L)
  if (is.null(bw)) return(NULL)
  fit <- .Call(C_nw_fit, x, y, NULL, grid, bw$h, codes, .single_call_chunks * .chunk_target())
  if (is.null(fit)) return(NULL)
  s <- .data_record(x, y, grid, length(x), length(grid), 1L, sorted = NA)
  obj <- .regression_object(s, bw$h, codes, kernel, NULL, NULL, ctl, call, mcall, data.name,
                            fit = fit, sd1 = sd1)
  obj$names <- vnames
  obj$data$like <- like
  if (!is.null(terms)) obj$terms <- terms
  # The fields .regression_locpoly() adds.
  obj$deriv <- 0L
  obj$args <- list(degree = 0L, deriv = 0L)
  obj
}

# The Nadaraya-Watson fit and its result object. s: the data with the grid
# in place. fit: the fit already computed (an m x r matrix), or NULL. sd1:
# the kernel's standard deviation at h = 1.
.regression_object <- function(s, h, codes, kernel, rule, axes, ctl, call,
                               mcall, data.name, nw = TRUE, bins = NULL, fit = NULL,
                               sd1 = .kernel_sd(codes, s$d)) {
  y <- s$y
  if (is.null(fit)) {
    w <- s$w
    r <- if (is.matrix(y)) ncol(y) else 1L
    .check_count(r + 1, "response columns", call)
    ycols <- if (is.matrix(y)) lapply(seq_len(r), function(k) y[, k]) else list(y)
    cols <- if (is.null(w)) c(list(1), ycols)
            else c(list(w), lapply(ycols, function(v) w * v))
    s$ctl <- ctl
    # nw = FALSE: the local polynomial fit takes the place of these sums.
    sums <- if (!nw) matrix(NA_real_, s$m, r + 1L)
            else if (is.null(bins)) .kernel_sums(s, cols, h, codes, call, ctl)
            else .binned_sums(s, cols, h, codes, call, ctl, bins)
    den <- sums[, 1L]
    fit <- sums[, -1L, drop = FALSE] / den
    fit[which(!(den > 0)), ] <- NA_real_
  }
  if (is.matrix(y)) colnames(fit) <- colnames(y) else fit <- as.vector(fit)
  grid <- .grid_out(s)
  obj <- list(grid = grid, x = if (s$d == 1L) grid else NULL, fit = fit, y = fit,
              bandwidth = h, bw = h * sd1,
              kernel = .kernel_recorded(kernel, codes, call),
              type = if (codes[3L] == 1) "product" else "spherical",
              codes = codes, n = s$n, d = s$d, degree = 0L, weights = s$orig_weights,
              rule = rule, axes = axes, call = mcall, data.name = data.name,
              data = list(x = s$x, y = y))
  if (!is.null(bins)) {
    obj$binned <- TRUE
    obj$bins <- .bins_used(sums, bins)
    obj$args <- c(obj$args, list(binned = bins, degree = 0L))
  }
  class(obj) <- "kernel_regression"
  obj
}

# The bandwidth of .resolve_bandwidth() for one plain positive number
# (checked already) times adjust, or NULL for anything else (a rule, a
# function, one per coordinate, a product that is not finite and positive).
.plain_bandwidth <- function(bandwidth, adjust, d) {
  if (!is.double(bandwidth) || length(bandwidth) != 1L || is.object(bandwidth) ||
      !is.double(adjust) || length(adjust) != 1L)
    return(NULL)
  h <- rep_len(bandwidth, d) * adjust
  if (all(is.finite(h)) && all(h > 0)) list(h = h, rule = NULL)
}

# The kernel as a result records it: its name (after aliases and prefixes),
# or the codes c(p, q).
.kernel_recorded <- function(kernel, codes, call) {
  if (!is.character(kernel)) return(codes[1:2])
  k <- if (length(kernel) == 1L && !is.object(kernel)) match(kernel, .kernel_names) else NA
  if (is.na(k)) .kernel_name(kernel, call) else .kernel_names[k]
}
