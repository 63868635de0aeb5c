# The windowed convolution: the library's convol over sorted data, optionally
# with the grid split across the workers of a parallel cluster.

# Half-width of convol's window in the first coordinate, in kernel units.
.window <- function(p) if (p == 0) 5 else 1

# One call of convol. x: n x d, y: n x r, g: m x d (vectors when one
# column), all double, x and g in the order the library should sweep them.
# Returns the m * r sums, column-major, in the order of g's rows.
.convol_call <- function(x, y, g, n, m, d, r, codes) {
  par <- c(n, m, d, r, codes)
  .C("convol", par, x, y, g, res = double(m * r), NAOK = TRUE,
     PACKAGE = "Tavirel")$res
}

# Worker side of the parallel split: loads the package from the library
# tree the master uses (the DLL comes with the namespace) and makes one
# call. Its environment is set to the global one before it is shipped, so
# that serialising it does not require the worker to find the namespace.
.convol_worker <- function(job, lib) {
  if (!isNamespaceLoaded("Tavirel"))
    loadNamespace("Tavirel", lib.loc = c(lib, .libPaths()))
  .C("convol", job$par, job$x, job$y, job$g,
     res = double(job$par[2L] * job$par[4L]), NAOK = TRUE,
     PACKAGE = "Tavirel")$res
}

# convol over sorted x and g (see .convol_call), with the grid split into
# contiguous chunks, one per worker of cluster. Each worker gets only the
# observations whose first coordinate can reach its chunk's windows (with a
# margin), in their order. For data sorted by the first coordinate, every
# grid point's sum is over the same observations in the same order as in
# one call, so the results are identical. First coordinates with NaN (where
# the sweep order, not the sort, decides what a window holds) are not
# split: one call does all.
.convol_sorted <- function(x, y, g, n, m, d, r, codes, cluster) {
  workers <- if (is.null(cluster)) 1L else length(cluster)
  if (workers < 2L || m < 2L || n == 0L || r == 0L)
    return(.convol_call(x, y, g, n, m, d, r, codes))
  xkey <- if (is.matrix(x)) x[, 1L] else x
  gkey <- if (is.matrix(g)) g[, 1L] else g
  if (anyNA(xkey) || anyNA(gkey))
    return(.convol_call(x, y, g, n, m, d, r, codes))
  w <- .window(codes[1L])
  chunks <- parallel::splitIndices(m, min(workers, m))
  lib <- dirname(getNamespaceInfo("Tavirel", "path"))
  jobs <- lapply(chunks, function(ci) {
    glo <- gkey[ci[1L]]
    ghi <- gkey[ci[length(ci)]]
    # Observations j that can fall in the window of a grid point of this
    # chunk satisfy glo - w <= x[j, 1] <= ghi + w up to the rounding of the
    # difference; the margin of w plus a few units in the last place of the
    # coordinates covers that rounding. Bounds that come out NaN (infinite
    # grid points) are widened to the whole data.
    lo <- glo - (2 * w + 8 * .Machine$double.eps * abs(glo))
    hi <- ghi + (2 * w + 8 * .Machine$double.eps * abs(ghi))
    if (is.nan(lo)) lo <- -Inf
    if (is.nan(hi)) hi <- Inf
    a <- findInterval(lo, xkey, left.open = TRUE) + 1L
    b <- findInterval(hi, xkey)
    j <- if (b >= a) a:b else integer(0)
    list(par = c(length(j), length(ci), d, r, codes),
         x = .rows(x, j), y = y[j, , drop = FALSE], g = .rows(g, ci))
  })
  worker <- .convol_worker
  environment(worker) <- globalenv()
  parts <- parallel::clusterApply(cluster, jobs, worker, lib = lib)
  res <- matrix(0, m, r)
  for (k in seq_along(chunks))
    res[chunks[[k]], ] <- parts[[k]]
  as.vector(res)
}

# Validates x, y and grid, drops or rejects missing values, sorts by the
# first coordinate where needed, calls convol and returns the m x r sums
# in the caller's grid order, together with the number of observations
# used. y may be NULL (no response columns yet: the caller adds them).
# finite: reject NaN and infinities too (the smoothers need finite data).
.convol_prepare <- function(x, y, grid, call, na.rm, finite,
                            xname = "x", yname = "y", gname = "grid") {
  x <- .as_real(x, xname, call)
  grid <- .as_real(grid, gname, call)
  if (!is.null(y)) y <- .as_real(y, yname, call)
  d <- if (is.matrix(x)) ncol(x) else 1L
  n <- .nrows(x)
  if (d < 1L) .fail(call, "'%s' must have at least one column", xname)
  if (is.matrix(grid)) {
    if (ncol(grid) != d)
      .fail(call, "'%s' has %d columns but '%s' has %d", gname, ncol(grid), xname, d)
  } else if (d != 1L) {
    .fail(call, "'%s' must be a matrix with %d columns, like '%s'", gname, d, xname)
  }
  if (!is.null(y)) {
    if (is.matrix(y)) {
      if (nrow(y) != n)
        .fail(call, "'%s' has %d rows but '%s' has %d observations", yname, nrow(y), xname, n)
    } else if (length(y) != n) {
      .fail(call, "'%s' has length %d but '%s' has %d observations", yname, length(y), xname, n)
    }
  }
  # Missing observations: an error, or dropped with na.rm = TRUE. With
  # finite = TRUE, NaN and infinities count as unusable too.
  bad_rows <- if (finite) .nonfinite_rows else .missing_rows
  what <- if (finite) "missing or non-finite values" else "missing values (NA)"
  drop <- NULL
  for (v in list(list(x, xname), list(y, yname))) {
    if (is.null(v[[1L]])) next
    b <- bad_rows(v[[1L]])
    if (length(b)) {
      if (!na.rm)
        .fail(call, "'%s' contains %s (observation %d); use na.rm = TRUE to drop those observations",
              v[[2L]], what, b[1L])
      drop <- union(drop, b)
    }
  }
  if (length(drop)) {
    keep <- -drop
    x <- .rows(x, keep)
    if (!is.null(y)) y <- .rows(y, keep)
    n <- .nrows(x)
  }
  # Grid points with missing values: an error, or NA results with na.rm.
  # They are set aside here; gi holds the rows that are used.
  m <- .nrows(grid)
  gbad <- bad_rows(grid)
  gi <- NULL
  if (length(gbad)) {
    if (!na.rm)
      .fail(call, "'%s' contains %s (grid point %d); use na.rm = TRUE to get NA there",
            gname, what, gbad[1L])
    gi <- seq_len(m)[-gbad]
    grid <- .rows(grid, gi)
  }
  .check_count(n, "observations", call)
  .check_count(m, "grid points", call)
  .check_count(d, "coordinates", call)
  list(x = x, y = y, grid = grid, n = n, m = m, d = d, gi = gi)
}

# Sorts observations and grid by the first coordinate when they are not
# sorted (NaN last, ties in their original order), calls convol and returns
# the m x r matrix of sums in the caller's grid order (NA rows for the grid
# points set aside).
.convol_run <- function(s, y, r, codes, cluster) {
  x <- s$x
  grid <- s$grid
  n <- s$n
  d <- s$d
  gi <- s$gi
  out <- matrix(NA_real_, s$m, r)
  m <- .nrows(grid)
  if (m == 0L || r == 0L) return(out)
  if (n == 0L) {
    if (is.null(gi)) out[] <- 0 else out[gi, ] <- 0
    return(out)
  }
  xkey <- if (is.matrix(x)) x[, 1L] else x
  if (!isFALSE(is.unsorted(xkey))) {
    o <- order(xkey, na.last = TRUE)
    x <- .rows(x, o)
    y <- y[o, , drop = FALSE]
  }
  gkey <- if (is.matrix(grid)) grid[, 1L] else grid
  og <- NULL
  if (!isFALSE(is.unsorted(gkey))) {
    og <- order(gkey, na.last = TRUE)
    grid <- .rows(grid, og)
  }
  res <- .convol_sorted(x, y, grid, as.double(n), as.double(m), as.double(d),
                        as.double(r), codes, cluster)
  dim(res) <- c(m, r)
  rows <- if (is.null(og)) seq_len(m) else og
  if (!is.null(gi)) rows <- gi[rows]
  if (is.null(og) && is.null(gi)) return(res)
  out[rows, ] <- res
  out
}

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
#'   matrix.
#' @param y Responses: a numeric vector of length `n` or an `n` by `r`
#'   matrix.
#' @param grid Grid points: a numeric vector (when `d = 1`) or an `m` by
#'   `d` matrix.
#' @inheritParams kernel_weight
#' @param na.rm If `FALSE` (the default), missing values (`NA`) in `x`, `y`
#'   or `grid` are an error. If `TRUE`, observations with a missing value
#'   in `x` or `y` are dropped and grid points with a missing coordinate
#'   get `NA`. `NaN` and infinities are not missing: they go to the library
#'   and give its results (an infinite response inside a window makes the
#'   sum `NaN` or infinite, even where the kernel is 0).
#' @param cluster `NULL`, or a cluster from the \pkg{parallel} package: the
#'   grid is split into contiguous chunks, one per worker, each summed by
#'   one call of the library on the worker (which must be able to load
#'   Tavirel from the same library tree). For data without `NaN` first
#'   coordinates the results are identical to one call.
#' @return A numeric vector of length `m` when `y` is a vector, otherwise
#'   an `m` by `r` matrix.
#' @examples
#' x <- c(0, 0.5, 0.9)
#' convol_sums(x, cbind(1:3, 10 * (1:3)), c(0, 0.6), "uniform")  # 3, 3, 30, 30
#' @export
convol_sums <- function(x, y, grid, kernel = "epanechnikov",
                        type = c("product", "spherical"), na.rm = FALSE,
                        cluster = NULL) {
  call <- sys.call()
  na.rm <- .check_flag(na.rm, "na.rm", call)
  .check_cluster(cluster, call)
  codes <- .kernel_codes(kernel, type, call)
  if (missing(y)) .fail(call, "argument 'y' is missing, with no default")
  s <- .convol_prepare(x, y, grid, call, na.rm, finite = FALSE)
  y <- s$y
  r <- if (is.matrix(y)) ncol(y) else 1L
  .check_count(r, "response columns", call)
  ym <- y
  if (!is.matrix(ym)) dim(ym) <- c(length(ym), 1L)
  res <- .convol_run(s, ym, r, codes, cluster)
  if (is.matrix(y)) {
    colnames(res) <- colnames(y)
    res
  } else {
    as.vector(res)
  }
}
