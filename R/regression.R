# Kernel regression on a grid.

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
#' @param binned `FALSE` (the default) for the exact sums; `TRUE` or a
#'   number of bins per coordinate for the binned approximation (see
#'   [binned]).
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
                              na.rm = FALSE, cluster = NULL,
    cores = getOption("tavirel.cores", 1L),
    progress = getOption("tavirel.progress", interactive()),
    binned = FALSE) {
  call <- sys.call()
  .check_required(call, x = missing(x), y = missing(y), grid = missing(grid),
                  bandwidth = missing(bandwidth))
  na.rm <- .check_flag(na.rm, "na.rm", call)
  ctl <- .exec_control(cluster, cores, progress, call)
  codes <- .kernel_codes(kernel, type, call)
  s <- .convol_prepare(x, y, grid, call, na.rm, finite = TRUE)
  h <- .check_bandwidth(bandwidth, s$d, call)
  y <- s$y
  r <- if (is.matrix(y)) ncol(y) else 1L
  .check_count(r + 1, "response columns", call)
  ycols <- if (is.matrix(y)) lapply(seq_len(r), function(k) y[, k]) else list(y)
  bins <- .check_binned(binned, s$d, call)
  sums <- if (is.null(bins)) .kernel_sums(s, c(list(1), ycols), h, codes, call, ctl)
          else .binned_sums(s, c(list(1), ycols), h, codes, call, ctl, bins)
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

