#' Raw windowed kernel sums
#'
#' For every grid point `g[i, ]` and response column `c`, the sum of
#' `K(x[j, ] - g[i, ]) * y[j, c]` over the observations `j` whose first
#' coordinate lies within the window `|x[j, 1] - g[i, 1]| <= w`, as the
#' library's `convol` computes it. The sums are raw: no bandwidth is applied
#' and nothing is normalised (see [kernel_regression()] and
#' [kernel_density()] for that). The window half-width `w` is 5 for the
#' Gaussian with `p = 0` (cutting it off at 5 in the first coordinate) and
#' 1 for every other code, negative `p` included; the compact kernels
#' vanish outside it, so for them the window drops nothing.
#'
#' The library sweeps once forward over observations and grid points sorted
#' by their first coordinate. This function sorts both (observations with
#' their responses) when they are not sorted, and returns the rows in the
#' caller's grid order, so results never depend on the input order beyond
#' the order of summation; data that is already sorted is neither copied
#' nor reordered. Sorting puts first coordinates that are `NaN` last; the
#' library counts an observation with a `NaN` first coordinate inside
#' every window its sweep reaches, and a grid point with a `NaN` first
#' coordinate has every observation from the sweep's start onward inside
#' its window.
#'
#' @param x Observations: a numeric vector (one dimension) or an `n` by `d`
#'   matrix (or a data frame of numeric columns).
#' @param y Responses: a numeric vector of length `n` or an `n` by `r`
#'   matrix (or a data frame of numeric columns).
#' @param grid Grid points: a numeric vector (when `d = 1`) or an `m` by
#'   `d` matrix (or a data frame of numeric columns).
#' @inheritParams kernel_weight
#' @param na.rm If `FALSE` (the default), missing values (`NA`) in `x`, `y`
#'   or `grid` are an error. If `TRUE`, observations with a missing value
#'   in `x` or `y` are dropped and grid points with a missing coordinate
#'   get `NA`. `NaN` and infinities are not missing: they go to the library
#'   and give its results (an infinite response inside a window makes the
#'   sum `NaN` or infinite, even where the kernel is 0).
#' @param cluster `NULL`, or a cluster from the \pkg{parallel} package: the
#'   grid is split into one contiguous share per worker, summed there in
#'   chunks, each by one call of the library on the worker (which must be
#'   able to load Tavirel from the same library tree). See
#'   [tavirel_engine] for the time limit and what happens after an
#'   interrupted call or a lost worker. For data without `NaN` first
#'   coordinates the results are identical to one call.
#' @param cores The number of forked processes that sum chunks of the grid
#'   at the same time (one process where forking is not available); the
#'   results are identical to one process. Ignored when `cluster` is given.
#'   See [tavirel_engine].
#' @param progress `TRUE` to show a text progress bar on a long job (one
#'   of at least 10 chunks, about 2 s of work); see [tavirel_engine].
#' @return A numeric vector of length `m` when `y` is a vector, otherwise
#'   an `m` by `r` matrix.
#' @examples
#' x <- c(0, 0.5, 0.9)
#' convol_sums(x, cbind(1:3, 10 * (1:3)), c(0, 0.6), "uniform")  # 3, 3, 30, 30
#' @export
convol_sums <- function(x, y, grid, kernel = "epanechnikov",
                        type = c("product", "spherical"), na.rm = FALSE,
                        cluster = NULL, cores = getOption("tavirel.cores", 1L),
                        progress = getOption("tavirel.progress", interactive())) {
  call <- sys.call()
  na.rm <- .check_flag(na.rm, "na.rm", call)
  ctl <- .exec_control(cluster, cores, progress, call)
  codes <- .kernel_codes(kernel, type, call)
  .check_required(call, x = missing(x), y = missing(y), grid = missing(grid))
  x <- .frame_data(x, "x", call)
  y <- .frame_data(y, "y", call)
  grid <- .frame_data(grid, "grid", call)
  s <- .convol_prepare(x, y, grid, call, na.rm, finite = FALSE)
  y <- s$y
  r <- if (is.matrix(y)) ncol(y) else 1L
  .check_count(r, "response columns", call)
  ym <- y
  if (!is.matrix(ym)) dim(ym) <- c(length(ym), 1L)
  res <- .convol_run(s, ym, r, codes, ctl)
  if (is.matrix(y)) {
    colnames(res) <- colnames(y)
    res
  } else {
    as.vector(res)
  }
}
