# Kernel regression and kernel density estimation on a grid, each one call
# of convol on coordinates scaled by the bandwidth: u = x / h - g / h, so the
# library's kernels (support |u| <= 1, or the standard normal density) act
# at bandwidth h. Scaling and normalising are done here; the library's sums
# are raw.

.check_required <- function(call, ...) {
  args <- list(...)
  for (a in names(args))
    if (isTRUE(args[[a]])) .fail(call, "argument '%s' is missing, with no default", a)
}

.check_bandwidth <- function(bandwidth, d, call) {
  if (!is.numeric(bandwidth) || is.object(bandwidth))
    .fail(call, "'bandwidth' must be numeric")
  if (length(bandwidth) != 1L && length(bandwidth) != d)
    .fail(call, "'bandwidth' must have length 1 or %d (one per coordinate), not %d",
          d, length(bandwidth))
  if (anyNA(bandwidth) || any(!is.finite(bandwidth)) || any(bandwidth <= 0))
    .fail(call, "'bandwidth' must be positive and finite")
  rep_len(as.double(bandwidth), d)
}

# Coordinates divided by the bandwidth, column by column.
.scale <- function(x, h, arg, call) {
  xs <- if (is.matrix(x)) {
    if (length(x) && any(h != 1)) x / rep(h, each = nrow(x)) else x
  } else if (h[1L] != 1) x / h else x
  # Dividing finite coordinates by h >= 1 cannot overflow.
  if (any(h < 1) && !.all_finite(xs))
    .fail(call, "'bandwidth' is too small for the scale of '%s': scaled coordinates overflow", arg)
  xs
}

#' Kernel regression (Nadaraya-Watson) on a grid
#'
#' The kernel-weighted mean of the responses at every grid point,
#' `sum_j K((x_j - g_i) / h) y_j / sum_j K((x_j - g_i) / h)`, computed by one
#' call of the library's convolution with the response columns `(1, y)`.
#' The library evaluates the kernel at `x_j / h - g_i / h`, which agrees
#' with `(x_j - g_i) / h` to rounding.
#'
#' For the compact kernels the bandwidth `h` is the half-width of the
#' kernel's support in each coordinate (product kernels) or the radius of
#' the ball (spherical kernels); for the Gaussian it is the standard
#' deviation, and the library cuts the Gaussian off at 5 bandwidths in the
#' first coordinate.
#'
#' A grid point whose window holds no observation with a positive weight
#' gets `NA`: the weighted mean is then 0/0, undefined, and the value is
#' not extrapolated from farther observations. This happens between data
#' further apart than two bandwidths and beyond the ends of the data.
#'
#' Observations and grid are sorted by their first coordinate when they are
#' not sorted (see [convol_sums()]); data already sorted is used as it is.
#'
#' @param x Observations: a numeric vector or an `n` by `d` matrix.
#' @param y Responses: a numeric vector of length `n`, or an `n` by `r`
#'   matrix (each column is smoothed with the same weights).
#' @param grid Where to estimate: a numeric vector (`d = 1`) or an `m` by
#'   `d` matrix.
#' @param bandwidth The bandwidth `h`: one positive finite number, or one
#'   per coordinate.
#' @inheritParams kernel_weight
#' @param na.rm If `FALSE` (the default), missing or non-finite values in
#'   `x`, `y` or `grid` are an error. If `TRUE`, observations with such a
#'   value are dropped and such grid points get `NA`.
#' @inheritParams convol_sums
#' @return A numeric vector of length `m` (an `m` by `r` matrix when `y` is
#'   a matrix), in the order of `grid`.
#' @seealso [kernel_density()], [convol_sums()] for the raw sums.
#' @examples
#' fit <- kernel_regression(faithful$waiting, faithful$eruptions,
#'                          grid = 45:95, bandwidth = 5)
#' plot(faithful$waiting, faithful$eruptions)
#' lines(45:95, fit)
#' @export
kernel_regression <- function(x, y, grid, bandwidth, kernel = "epanechnikov",
                              type = c("product", "spherical"),
                              na.rm = FALSE, cluster = NULL) {
  call <- sys.call()
  .check_required(call, x = missing(x), y = missing(y), grid = missing(grid),
                  bandwidth = missing(bandwidth))
  na.rm <- .check_flag(na.rm, "na.rm", call)
  .check_cluster(cluster, call)
  codes <- .kernel_codes(kernel, type, call)
  s <- .convol_prepare(x, y, grid, call, na.rm, finite = TRUE)
  h <- .check_bandwidth(bandwidth, s$d, call)
  y <- s$y
  r <- if (is.matrix(y)) ncol(y) else 1L
  .check_count(r + 1, "response columns", call)
  s$x <- .scale(s$x, h, "x", call)
  s$grid <- .scale(s$grid, h, "grid", call)
  sums <- .convol_run(s, cbind(rep(1, s$n), y), r + 1L, codes, cluster)
  den <- sums[, 1L]
  fit <- sums[, -1L, drop = FALSE] / den
  fit[which(!(den > 0)), ] <- NA_real_
  if (is.matrix(y)) {
    colnames(fit) <- colnames(y)
    fit
  } else {
    as.vector(fit)
  }
}

#' Kernel density estimation on a grid
#'
#' The kernel density estimate `sum_j K((g_i - x_j) / h) / (n prod(h))` at
#' every grid point, computed by one call of the library's convolution with
#' a response column of ones; `n` is the number of observations used.
#'
#' The named kernels integrate to 1 (product kernels coordinate by
#' coordinate, spherical kernels over the `d`-dimensional ball), so the
#' estimate does too, except that the library cuts the Gaussian off at 5
#' bandwidths in the first coordinate, which loses a mass of
#' `2 * pnorm(-5)`, about 5.7e-7. Codes outside the named kernels (the
#' product kernel's fallback factor, or a negative `p`, which cuts the
#' Gaussian at 1 bandwidth) are not densities.
#'
#' @inheritParams kernel_regression
#' @param na.rm If `FALSE` (the default), missing or non-finite values in
#'   `x` or `grid` are an error. If `TRUE`, observations with such a value
#'   are dropped (and not counted in `n`) and such grid points get `NA`.
#' @return A numeric vector of length `m`, in the order of `grid`; all `NA`
#'   when no observation is left.
#' @seealso [kernel_regression()], [convol_sums()].
#' @examples
#' g <- seq(40, 100, by = 0.5)
#' f <- kernel_density(faithful$waiting, g, bandwidth = 6, kernel = "biweight")
#' sum(f) * 0.5    # about 1
#' @export
kernel_density <- function(x, grid, bandwidth, kernel = "epanechnikov",
                           type = c("product", "spherical"),
                           na.rm = FALSE, cluster = NULL) {
  call <- sys.call()
  .check_required(call, x = missing(x), grid = missing(grid),
                  bandwidth = missing(bandwidth))
  na.rm <- .check_flag(na.rm, "na.rm", call)
  .check_cluster(cluster, call)
  codes <- .kernel_codes(kernel, type, call)
  s <- .convol_prepare(x, NULL, grid, call, na.rm, finite = TRUE)
  h <- .check_bandwidth(bandwidth, s$d, call)
  s$x <- .scale(s$x, h, "x", call)
  s$grid <- .scale(s$grid, h, "grid", call)
  sums <- .convol_run(s, matrix(1, s$n, 1L), 1L, codes, cluster)
  if (s$n == 0L) return(rep(NA_real_, s$m))
  as.vector(sums) / (s$n * prod(h))
}
