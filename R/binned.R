# The binned mode: linear binning of the observations onto a regular grid of
# bin centres, then one exact kernel sum over the bin centres with the
# binned weights as response columns.
#
# Linear binning gives each observation's value to the 2^d corners of the
# bin cell that holds it, with the weights of multilinear interpolation:
# in one coordinate, an observation at fraction f of the way from centre k
# to centre k + 1 gives (1 - f) of its value to centre k and f to centre
# k + 1. A kernel sum over the bin centres is then the exact sum over the
# observations of the kernel interpolated linearly between the centres,
# so its error is that of linear interpolation: at most
# delta^2 / (8 h^2) max|K''| per unit of weight in each coordinate for the
# smooth kernels (bin width delta, bandwidth h), and of the order of
# delta / h times the size of a jump or a kink where K has one (the window
# ends of the uniform kernel, the edges and the peak of the triangle, the
# edges of the Epanechnikov kernel). For the Gaussian the leading term of
# that error is subtracted (see .binned_sums()). The total weight of every
# column is kept (up to rounding), so a binned density still integrates
# like the exact one.

#' Binned mode of kernel_density() and kernel_regression()
#'
#' With `binned = TRUE` (or a number of bins per coordinate) the observations
#' are first binned linearly onto a regular grid of centres, and the kernel
#' sums are then taken exactly, by one call of the library's convolution,
#' over the centres with the binned weights (and binned weighted responses)
#' as response columns. The estimate is then evaluated at the user's grid
#' points, which need not be the centres.
#'
#' Linear binning gives each observation to the `2^d` corners of the cell
#' that holds it, with the weights of multilinear interpolation: in one
#' coordinate, an observation at the fraction `f` of the way from one centre
#' to the next gives `1 - f` of its weight to the lower centre and `f` to
#' the upper one. The centres span the range of the data in each
#' coordinate. The default is 401 bins in one dimension, 151 per coordinate
#' in two and 51 per coordinate in three; the binned mode is available in
#' one to three dimensions, for every kernel and both types. The time of the
#' binning grows with the number of observations (one pass over the data in
#' blocks, with [rowsum()]), and that of the sums with the number of
#' centres, not of observations. The sums over the centres are one call of
#' the convolution; in two and three dimensions, with a product kernel or
#' the Gaussian and a grid with few distinct values per coordinate (such as
#' a tensor grid), they separate into one call per coordinate, each over
#' that coordinate's centres, and the Gaussian is then cut off at 5
#' bandwidths in every coordinate rather than in the first only.
#'
#' @section Accuracy:
#' The binned sum is the exact sum over the observations of the kernel
#' interpolated linearly between the centres. With bin width `delta` and
#' bandwidth `h`, the error per observation is at most
#' `(delta / h)^2 / 8 * max|K''|` for the smooth kernels (Gaussian,
#' biweight, triweight; `max|K''|` is 0.399, 7.5 and 6.6 for the product
#' factors), at most `(delta / h) / 2 * max|K'|` for the triangle and
#' Epanechnikov kernels (1 and 1.5), and up to 1/2 for an observation whose
#' cell straddles a window end of the uniform kernel; in a density estimate
#' this is divided by `n * prod(h)`. In several coordinates the errors of
#' the coordinates add.
#'
#' For the Gaussian the leading term of that error is removed: each
#' observation's interpolation error is, to order `delta^2`,
#' `f (1 - f) delta^2 / 2` times the kernel's second derivative in that
#' coordinate (`f` its fraction of the cell), and the second derivative of
#' the Gaussian is a quadratic times the Gaussian, so the binned values of
#' `f (1 - f) delta^2 / 2` (times the column), times 1, the centre and its
#' square, go into the same kernel sums as extra columns and the term is
#' subtracted (in the coordinates where `delta <= h`; coarser bins make
#' the term too large for a correction). What is left is of order
#' `(delta / h)^3`, far below the
#' binned estimators of other packages at the same bin count (see the
#' tables). In a regression, a grid point whose window holds no observation but reaches
#' a centre that received weight gets a value where the exact fit is `NA`.
#'
#' Measured: largest difference from the exact density over a fine grid,
#' relative to the largest exact value, `n = 1e5` (a mixture of two
#' normals; in two and three dimensions with correlated and independent
#' further coordinates), bandwidth a fraction of the data range in each
#' coordinate ("uncorrected": plain linear binning, measured before the
#' correction was added; the binned estimators of other packages have
#' that error):
#'
#' | d | kernel | h / range | 101 bins | 201 | 401 | 801 | 1601 |
#' |---|---|---|---|---|---|---|---|
#' | 1 | Gaussian | 0.01 | 4.6e-4 | 3.5e-5 | 5.9e-6 | 6.9e-7 | 1.3e-7 |
#' | 1 | Gaussian | 0.05 | 5.4e-6 | 4.2e-7 | 5.1e-8 | 3.1e-8 | 1.6e-8 |
#' | 1 | Gaussian, uncorrected | 0.01 | 3.4e-3 | 7.1e-4 | 2.3e-4 | 5.7e-5 | 1.3e-5 |
#' | 1 | Gaussian, uncorrected | 0.05 | 1.4e-3 | 3.6e-4 | 9.0e-5 | 2.2e-5 | 5.6e-6 |
#' | 1 | Epanechnikov | 0.01 | 0.25 | 0.062 | 0.016 | 4.0e-3 | 9.9e-4 |
#' | 1 | Epanechnikov | 0.05 | 9.5e-3 | 2.4e-3 | 6.0e-4 | 1.5e-4 | 3.7e-5 |
#' | 1 | uniform | 0.01 | 0.47 | 0.23 | 0.12 | 0.059 | 0.030 |
#' | 1 | uniform | 0.05 | 0.082 | 0.040 | 0.020 | 0.010 | 5.2e-3 |
#'
#' | d | kernel | h / range | 51 bins per coordinate | 101 | 151 | 301 |
#' |---|---|---|---|---|---|---|
#' | 2 | Gaussian | 0.02 | 1.5e-3 | 1.1e-4 | 2.9e-5 | 3.6e-6 |
#' | 2 | Gaussian | 0.05 | 1.3e-4 | 8.2e-6 | 1.6e-6 | 3.7e-7 |
#' | 2 | Gaussian, uncorrected | 0.02 | 0.013 | 3.3e-3 | 1.5e-3 | 3.7e-4 |
#' | 2 | Gaussian, uncorrected | 0.05 | 8.5e-3 | 2.1e-3 | 9.6e-4 | 2.4e-4 |
#' | 2 | Epanechnikov | 0.02 | 0.40 | 0.11 | 0.053 | 0.014 |
#' | 2 | Epanechnikov | 0.05 | 0.062 | 0.018 | 8.6e-3 | 2.2e-3 |
#'
#' | d | kernel | h / range | 21 bins per coordinate | 51 | 101 |
#' |---|---|---|---|---|---|
#' | 3 | Gaussian | 0.05 | 5.1e-3 | 1.7e-4 | 1.1e-5 |
#' | 3 | Gaussian | 0.10 | 1.2e-3 | 3.2e-5 | 2.1e-6 |
#' | 3 | Gaussian, uncorrected | 0.05 | 0.061 | 0.010 | 2.6e-3 |
#'
#' Halving the bin width divides the error by about 4 (by about 2 for
#' the uniform kernel, whose window ends are jumps; by about 8 or more for
#' the corrected Gaussian). For the other kernels the bin width should stay
#' below about `h / 4` for an error near 1e-3. The binned estimators of
#' other packages (linear binning and a discrete convolution, the Gaussian
#' cut off at 4 bandwidths) have the uncorrected error of the same bins.
#' Linear binning keeps each column's total weight, and the correction
#' integrates to 0, so a binned density has the mass of the exact one.
#'
#' @name binned
#' @seealso [kernel_density()], [kernel_regression()].
#' @examples
#' set.seed(1)
#' x <- c(rnorm(5e4), rnorm(5e4, 3, 0.5))
#' g <- seq(-3, 5, by = 0.02)
#' exact <- kernel_density(x, g, 0.1, "gaussian")$y
#' fast <- kernel_density(x, g, 0.1, "gaussian", binned = TRUE)$y
#' max(abs(fast - exact)) / max(exact)
NULL

# Default number of bins per coordinate in one, two and three dimensions.
.binned_default <- c(401L, 151L, 51L)

# Bins per coordinate for the user's 'binned' argument: NULL for FALSE (the
# exact sums), the default for TRUE, or whole numbers >= 2 (one, or one per
# coordinate).
.check_binned <- function(binned, d, call) {
  if (is.logical(binned) && length(binned) == 1L && !is.na(binned)) {
    if (!binned) return(NULL)
    if (d > length(.binned_default))
      .fail(call, "'binned' is available in 1 to %d dimensions, not %d",
            length(.binned_default), d)
    return(rep(.binned_default[d], d))
  }
  if (!is.numeric(binned) || is.object(binned) || !(length(binned) %in% c(1L, d)) ||
      anyNA(binned) || any(!is.finite(binned)) || any(binned != trunc(binned)) ||
      any(binned < 2) || any(binned > 1e7))
    .fail(call, "'binned' must be TRUE, FALSE, or a whole number of bins (>= 2) per coordinate")
  if (d > length(.binned_default))
    .fail(call, "'binned' is available in 1 to %d dimensions, not %d",
          length(.binned_default), d)
  bins <- rep(as.integer(binned), length.out = d)
  if (prod(as.double(bins)) > 2^24)
    .fail(call, "'binned' asks for %.0f bins in all; at most 2^24", prod(as.double(bins)))
  bins
}

# Linear binning of the rows of x (n x d matrix or vector, finite) onto the
# regular grid with bins[k] centres from min to max of coordinate k. cols:
# the response columns as for .kernel_sums() (double vectors of length n,
# or the number 1). Returns the centres that receive some weight (x: a
# vector, or a matrix with d columns, ascending in the first coordinate;
# keep: their cell numbers + 1), and the binned columns on all cells (full:
# a list of double vectors, cells numbered with the first coordinate most
# significant), with the grid's description (bins, delta, lo, stride,
# axes) and the coordinates of the curvature columns (curved).
#
# The observations are taken in blocks of `block` rows (by default as many
# as keep the block's matrix of weights near 32 MB); in each block the
# corner weights of every observation (times each column) are summed per
# cell by rowsum(), in double precision and in the order of the rows.
.linear_bins <- function(x, cols, bins, block, curvature = NULL) {
  d <- length(bins)
  n <- .nrows(x)
  xk <- if (is.matrix(x)) function(k, r) x[r, k] else function(k, r) x[r]
  nb <- as.integer(bins)
  lo <- numeric(d)
  delta <- numeric(d)
  half <- logical(d)
  dh <- numeric(d)
  for (k in seq_len(d)) {
    v <- if (is.matrix(x)) x[, k] else x
    lo[k] <- min(v)
    hi <- max(v)
    # A range beyond the largest double is measured in halves (dh, half
    # the bin width, is finite when the bin width is not).
    half[k] <- !is.finite(hi - lo[k])
    if (hi > lo[k]) {
      dh[k] <- (hi / 2 - lo[k] / 2) / (nb[k] - 1L)
      delta[k] <- if (half[k]) dh[k] * 2 else (hi - lo[k]) / (nb[k] - 1L)
    } else {
      nb[k] <- 1L
    }
  }
  rm(v)
  active <- which(nb > 1L)
  # Cells are numbered with the first coordinate most significant, so that
  # centres in storage order ascend in it. A corner of a cell takes the
  # upper centre in the coordinates `up`, at `offset` cells further on.
  stride <- rev(cumprod(rev(c(nb[-1L], 1L))))
  ncell <- prod(nb)
  ncorner <- 2L^length(active)
  up <- lapply(seq_len(ncorner) - 1L, function(cn)
    active[bitwAnd(cn, 2L^(seq_along(active) - 1L)) != 0L])
  offset <- vapply(up, function(u) sum(stride[u]), 0)
  r0 <- length(cols)
  ones0 <- vapply(cols, length, 0L) == 1L
  # With curvature = h (the bandwidths), every column c is followed
  # (after all columns) by one column per coordinate k with two or more
  # centres: the column times q_k = f_k (1 - f_k) (delta_k / h_k)^2 / 2,
  # the leading term of the error that linear interpolation makes in that
  # coordinate (times the kernel's second derivative in bandwidth units),
  # binned like the others. Only coordinates with bins no wider than h
  # get them: with coarser bins the term is no longer small, and the
  # correction would do more harm than good.
  cur <- if (is.null(curvature)) integer(0) else active[delta[active] <= curvature[active]]
  na <- length(cur)
  r <- r0 * (1L + na)
  ones <- c(ones0, rep(FALSE, r0 * na))
  # Summed per cell, for every column: the column itself (its total; the
  # count for a column of ones, by tabulate()) and its weights at the
  # corners other than the lowest. The lowest corner gets the total less
  # the others, since an observation's corner weights sum to 1.
  nz <- r * (ncorner - 1L) + sum(!ones)
  acc <- matrix(0, ncell, max(nz, 1L))
  count <- numeric(ncell)
  if (missing(block))
    block <- as.integer(max(2^16, min(2^21, 2^22 / max(nz, 1L))))
  for (a in seq(1, n, by = block)) {
    rows <- a:min(n, a + block - 1)
    cell <- 0L
    f <- vector("list", d)
    for (k in seq_len(d)) {
      if (nb[k] == 1L) {
        i <- 0L
      } else {
        t <- if (half[k]) (xk(k, rows) / 2 - lo[k] / 2) / dh[k]
             else (xk(k, rows) - lo[k]) / delta[k]
        i <- as.integer(t)                 # t >= 0: truncation is the floor
        top <- which(i > nb[k] - 2L)       # the maximum, and rounding past it
        if (length(top)) i[top] <- nb[k] - 2L
        f[[k]] <- t - i
      }
      cell <- cell * nb[k] + i
    }
    if (length(cell) == 1L) cell <- rep.int(cell, length(rows))
    count <- count + tabulate(cell + 1L, ncell)
    if (nz == 0L) next
    # Corner weights: products of f (upper) and 1 - f (lower) over the
    # coordinates with two or more centres.
    w <- lapply(up[-1L], function(u) {
      wc <- NULL
      for (k in active) {
        fk <- if (k %in% u) f[[k]] else 1 - f[[k]]
        wc <- if (is.null(wc)) fk else wc * fk
      }
      wc
    })
    vals <- lapply(seq_len(r0), function(c) if (ones0[c]) NULL else cols[[c]][rows])
    for (c in seq_len(r0)) for (k in cur) {
      q <- f[[k]] * (1 - f[[k]]) * ((delta[k] / curvature[k])^2 / 2)
      vals[[length(vals) + 1L]] <- if (ones0[c]) q * cols[[c]] else q * vals[[c]]
    }
    Z <- matrix(0, length(rows), nz)
    j <- 0L
    for (c in seq_len(r)) {
      v <- vals[[c]]
      if (!is.null(v)) Z[, j <- j + 1L] <- v
      for (wc in w) Z[, j <- j + 1L] <- if (is.null(v)) wc else wc * v
    }
    S <- rowsum(Z, cell, reorder = FALSE)
    g <- as.integer(rownames(S)) + 1L
    acc[g, ] <- acc[g, ] + S
  }
  held <- count > 0
  # Every corner's sums moved to the centre it belongs to. No cell number
  # exceeds nb - 2 in a coordinate with two or more centres, so a shifted
  # cell with weight stays inside the grid (cells that would wrap around
  # hold no observation and add 0).
  j <- 0L
  binned <- lapply(seq_len(r), function(c) {
    total <- if (ones[c]) count * cols[[c]] else acc[, j <<- j + 1L]
    lower <- total
    out <- numeric(ncell)
    for (cn in seq_len(ncorner)[-1L]) {
      sc <- acc[, j <<- j + 1L]
      lower <- lower - sc
      off <- offset[cn]
      idx <- seq_len(ncell - off)
      out[idx + off] <- out[idx + off] + sc[idx]
    }
    out + lower
  })
  # Centres that hold an observation or receive weight from one.
  keep <- held
  h <- which(held)
  for (off in offset[-1L]) keep[h + off] <- TRUE
  keep <- which(keep)
  # Centre ik (from 0) of coordinate k; in halves where the range is.
  at <- function(k, ik) {
    if (nb[k] == 1L) return(rep(lo[k], length(ik)))
    if (half[k]) 2 * (lo[k] / 2 + ik * dh[k]) else lo[k] + ik * delta[k]
  }
  cell <- keep - 1L
  centres <- matrix(0, length(keep), d)
  for (k in d:1) {
    ik <- cell %% nb[k]
    cell <- cell %/% nb[k]
    centres[, k] <- at(k, ik)
  }
  if (d == 1L) centres <- as.vector(centres)
  axes <- lapply(seq_len(d), function(k)
    at(k, seq_len(nb[k]) - 1L))
  list(x = centres, keep = keep, bins = nb, delta = delta, lo = lo,
       stride = stride, axes = axes, at = at, full = binned,
       curved = cur)
}

# The binned counterpart of .kernel_sums(): the same m x r sums, with the
# observations replaced by the bin centres of .linear_bins() and the
# columns by their binned weights. bins: bins per coordinate
# (.check_binned()).
#
# For the Gaussian the leading error term of linear binning is taken off:
# an observation at the fraction f of a cell of width delta contributes
# K interpolated linearly, which exceeds K by f (1 - f) delta^2 / 2 times
# the second derivative of K in that coordinate, up to terms of order
# delta^3. The second derivative of the Gaussian in coordinate k is
# ((u_k^2 - 1) / h_k^2) K(u) with u_k = (c_k - g_k) / h_k, so the sum of
# the binned columns B of q / h_k^2 with it is
# (S2 - 2 g S1 + g^2 S0) - S0, where S0, S1, S2 are the Gaussian
# sums of B, B c_k and B c_k^2, with c_k and g_k in bandwidths from the
# middle of the data's range (so that the expansion loses little to
# cancellation, and stays finite wherever the scaled coordinates are).
# These columns go into the same sums as the weights.
.binned_sums <- function(s, cols, h, codes, call, ctl, bins) {
  if (s$n == 0L) return(.kernel_sums(s, cols, h, codes, call, ctl))
  r <- length(cols)
  gauss <- codes[1L] <= 0
  lb <- .linear_bins(s$x, cols, bins, curvature = if (gauss) h)
  full <- lb$full[seq_len(r)]
  curved <- lb$curved
  if (length(curved)) {
    # Centre coordinates in bandwidths from the middle of the range.
    mid <- vapply(seq_len(s$d), function(k) lb$at(k, (lb$bins[k] - 1L) / 2), 0)
    cellno <- seq_along(full[[1L]]) - 1L
    ck <- lapply(seq_len(s$d), function(k)
      if (k %in% curved)
        lb$at(k, (cellno %/% lb$stride[k]) %% lb$bins[k]) / h[k] - mid[k] / h[k])
    e <- r
    for (c in seq_len(r)) for (k in curved) {
      B <- lb$full[[e <- e + 1L]]
      full <- c(full, list(B, B * ck[[k]], B * ck[[k]]^2))
    }
  }
  sums <- .centre_sums(s, lb, full, h, codes, call, ctl)
  if (length(curved)) {
    grid <- s$grid
    if (!is.null(s$gi)) {
      grid <- matrix(NA_real_, s$m, s$d)
      grid[s$gi, ] <- s$grid
    }
    grid <- matrix(grid, ncol = s$d)
    j <- r
    for (c in seq_len(r)) for (k in curved) {
      S0 <- sums[, j + 1L]
      S1 <- sums[, j + 2L]
      S2 <- sums[, j + 3L]
      j <- j + 3L
      gk <- grid[, k] / h[k] - mid[k] / h[k]
      sums[, c] <- sums[, c] - ((S2 - 2 * gk * S1 + gk^2 * S0) - S0)
    }
  }
  sums[, seq_len(r), drop = FALSE]
}

# The sums over the centres of lb (.linear_bins()) of the columns full
# (each a value per cell), at the grid of s, as an m x r matrix in the
# caller's grid order.
#
# In two or three dimensions, with a product kernel (or the Gaussian, which
# is a product under both types), the sum over the regular centres
# separates: one coordinate at a time, a one-dimensional kernel sum over
# that coordinate's centres at the distinct grid values of the coordinate,
# with every line of the weight array as a response column. This is used
# when the grid has few distinct values per coordinate (a tensor grid, or
# close to one); the work is then of the order of the centres times the
# window, not of the grid points times the centres in their windows. Each
# stage windows its own coordinate, so the Gaussian is cut off at 5
# bandwidths in every coordinate (the exact sums cut only the first), which
# changes a density by at most about 2e-6 of its maximum.
.centre_sums <- function(s, lb, full, h, codes, call, ctl) {
  d <- s$d
  r <- length(full)
  sep <- d >= 2L && (codes[3L] == 1 || codes[1L] <= 0) && .nrows(s$grid) > 0L
  if (sep) {
    uv <- lapply(seq_len(d), function(k) unique(s$grid[, k]))
    nu <- vapply(uv, length, 0L)
    sep <- prod(as.double(nu)) <= 16 * .nrows(s$grid) + 1e5
  }
  if (!sep) {
    sb <- s
    sb$x <- lb$x
    sb$y <- NULL
    sb$w <- NULL
    sb$n <- .nrows(lb$x)
    sb$ord <- .sort_order(sb$x)
    return(.kernel_sums(sb, lapply(full, function(v) v[lb$keep]), h, codes, call, ctl))
  }
  # The weight array: coordinate d varies fastest, then d - 1, ..., then
  # the column. Each stage sums over the leading coordinate and moves the
  # grid values it produced to the end.
  A <- array(unlist(full, use.names = FALSE), c(rev(lb$bins), r))
  pq <- c(codes[1L], codes[2L], 1)
  for (k in d:1) {
    dm <- dim(A)
    sk <- s
    sk$x <- lb$axes[[k]]
    sk$y <- NULL
    sk$w <- NULL
    sk$n <- length(sk$x)
    sk$ord <- NULL                         # the centres ascend
    sk$d <- 1L
    sk$grid <- uv[[k]]
    sk$m <- nu[k]
    sk$gi <- NULL
    M <- matrix(A, dm[1L])
    T <- .kernel_sums(sk, lapply(seq_len(ncol(M)), function(j) M[, j]), h[k], pq,
                      call, ctl)
    A <- aperm(array(T, c(nu[k], dm[-1L])), c(seq_along(dm)[-1L], 1L))
  }
  # A is now r x U_d x ... x U_1: pick every grid point's entry.
  idx <- vapply(d:1, function(k) match(s$grid[, k], uv[[k]]), integer(.nrows(s$grid)))
  if (!is.matrix(idx)) idx <- matrix(idx, ncol = d)
  res <- vapply(seq_len(r), function(c) A[cbind(c, idx)], numeric(.nrows(s$grid)))
  if (!is.matrix(res)) res <- matrix(res, ncol = r)
  if (is.null(s$gi)) return(res)
  out <- matrix(NA_real_, s$m, r)
  out[s$gi, ] <- res
  out
}
