# Kernel density estimation on a grid, one call
# of convol on coordinates scaled by the bandwidth: u = x / h - g / h, so the
# library's kernels (support |u| <= 1, or the standard normal density) act
# at bandwidth h. Scaling and normalising are done here; the library's sums
# are raw.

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
#' @param binned `FALSE` (the default) for the exact sums; `TRUE` or a
#'   number of bins per coordinate for the binned approximation (see
#'   [binned]).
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
                           na.rm = FALSE, cluster = NULL,
    cores = getOption("tavirel.cores", 1L),
    progress = getOption("tavirel.progress", interactive()),
    binned = FALSE) {
  call <- sys.call()
  .check_required(call, x = missing(x), grid = missing(grid),
                  bandwidth = missing(bandwidth))
  na.rm <- .check_flag(na.rm, "na.rm", call)
  ctl <- .exec_control(cluster, cores, progress, call)
  codes <- .kernel_codes(kernel, type, call)
  s <- .convol_prepare(x, NULL, grid, call, na.rm, finite = TRUE)
  h <- .check_bandwidth(bandwidth, s$d, call)
  bins <- .check_binned(binned, s$d, call)
  sums <- if (is.null(bins)) .kernel_sums(s, list(1), h, codes, call, ctl)
          else .binned_sums(s, list(1), h, codes, call, ctl, bins)
  if (s$n == 0L) return(rep(NA_real_, s$m))
  as.vector(sums) / (s$n * prod(h))
}
