# The binned mode: linear binning of the observations onto a regular grid of
# bin centres (one compiled pass over the data, no sort), then exact kernel
# sums over the bin centres with the binned weights as response columns.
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
# like the exact one. The local polynomial fits take their moments over
# the centres in the same way (.binned_locpoly()).

#' Binned mode of kernel_density() and kernel_regression()
#'
#' With `binned = TRUE` (or a number of bins per coordinate) the observations
#' are first binned linearly onto a regular grid of centres, and the kernel
#' sums are then taken exactly, by the library's convolution, over the
#' centres with the binned weights (and binned weighted responses) as
#' response columns. The estimate is then evaluated at the user's grid
#' points, which need not be the centres. Every estimator of
#' [kernel_density()] and [kernel_regression()] has a binned mode except
#' the standard errors: the density, the local constant fit, and the local
#' linear and local quadratic fits and their first derivatives.
#'
#' Linear binning gives each observation to the `2^d` corners of the cell
#' that holds it, with the weights of multilinear interpolation: in one
#' coordinate, an observation at the fraction `f` of the way from one centre
#' to the next gives `1 - f` of its weight to the lower centre and `f` to
#' the upper one. The centres span the range of the data in each
#' coordinate. The binning is one pass over the data in compiled code, with
#' no sort; its time grows with the number of observations (a few
#' nanoseconds each), and that of the sums with the number of centres, not
#' of observations. The binned mode is available in one to three
#' dimensions, for every kernel and both types.
#'
#' @section The number of bins:
#' The error bounds below are stated for bins no wider than half a
#' bandwidth for the Gaussian (whose leading error term is removed) and a
#' quarter of a bandwidth for the other kernels, in every coordinate.
#' `binned = TRUE` uses at least 401 bins in one dimension, 151 per
#' coordinate in two and 51 per coordinate in three, and more where the
#' range of the data calls for them to keep the bins within that width,
#' up to 2^20 cells in all (the count used is the result's `bins`). A
#' count given by the user is used as it is. Where the bins end up wider
#' than that width (a count given that is too small, or data so spread out
#' that 2^20 cells cannot do it), a warning gives their width in
#' bandwidths and the count that would keep them within it: the estimate
#' can then be far from the exact one (an observation may fall outside
#' every window that holds its centres, or inside one it is not in).
#'
#' @section Sums over the centres:
#' In one dimension the centres are a regular axis, `lo + k delta`. At a
#' grid point on a centre, the centre `o` steps away is at the scaled
#' offset `o delta / h`, the same for every such grid point, so the kernel
#' weights (times the powers of the offset that a local polynomial fit and
#' the Gaussian's correction need) are computed once per offset and the
#' sums are a discrete convolution of the binned columns with them. A grid
#' point between centres gets the same sums with its own offsets. The
#' window is the exact sums' (5 bandwidths for the Gaussian, 1 for the
#' others), decided on the offsets from the regular axis.
#'
#' In two and three dimensions the sums over the centres are formed as the exact local polynomial fits
#' form their moments (see the section "Local polynomials" of
#' [kernel_regression()]): the grid points go in boxes of a few bandwidths,
#' and for each box the centres are taken relative to a point of the box
#' from which the differences are exact, so the result is as accurate far
#' from the origin as near it. The window of the sums over the centres
#' is decided on those centred differences scaled by the bandwidth (the
#' exact sums decide it in the user's units). In two and three dimensions,
#' with a product kernel or the Gaussian and a grid with few distinct
#' values per coordinate (such as a tensor grid), the sums of the density
#' and of the local constant fit separate into one sum per coordinate,
#' each over that coordinate's centres, and the Gaussian is then cut off
#' at 5 bandwidths in every coordinate rather than in the first only.
#'
#' A local polynomial fit is that of the centres with the weights and
#' weighted responses they received: at a grid point, the weighted least
#' squares polynomial through the centres `c` with weights
#' `B_c K((c - g) / h)` and responses `Yb_c / B_c` (`B` the binned weights,
#' `Yb` the binned weighted responses). A grid point whose window holds
#' fewer centres with weight than the fit needs gets `NA` where the exact
#' fit may have a value (several observations within one cell).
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
#' the term too large for a correction). A local polynomial fit has the
#' same correction in every moment: the second derivative of
#' `K(u) u^a` in coordinate `k` is, for the Gaussian,
#' `K(u) (u^(a + 2 e_k) - (2 a_k + 1) u^a + a_k (a_k - 1) u^(a - 2 e_k))`,
#' so the binned values of `f (1 - f) (delta / h)^2 / 2`, through moments
#' two degrees higher, give the term to subtract. What is left is of order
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
#' Local polynomial fits, binned with `binned = TRUE` (401 bins,
#' `delta = h / 8`), against the exact fit: largest difference over 401
#' grid points relative to the largest exact value, `n = 1e5` uniform on
#' `[0, 1]`, `y = sin(6 x)` plus normal noise (sd 0.3), `h = 0.02`; in two
#' dimensions a second uniform coordinate, `y = sin(6 x1) + x2^2` plus
#' noise, `h = 0.05` in both, 41 x 41 grid, 151 bins per coordinate
#' (other packages' binned fit: 401 bins over the same range, uncorrected, the
#' Gaussian cut off at 4 bandwidths):
#'
#' | fit | Gaussian | Gaussian, other packages' binned fit | Epanechnikov |
#' |---|---|---|---|
#' | local linear | 2.6e-6 | 7.5e-4 | 2.4e-3 |
#' | local linear, first derivative | 2.1e-5 | 4.9e-3 | 0.021 |
#' | local quadratic | 4.8e-6 | 1.7e-3 | 6.7e-3 |
#' | local quadratic, first derivative | 1.2e-4 | 0.016 | 0.11 |
#' | local linear, two dimensions | 4.4e-6 | | 3.9e-3 |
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
# exact sums); for TRUE the default counts, marked attr(, "auto") = TRUE
# (the binning then adds bins until they are no wider than the bound of
# .binned_width(); a result's recorded count keeps the mark, so predict()
# bins alike); or whole numbers >= 2 (one, or one per coordinate).
.check_binned <- function(binned, d, call) {
  # (The common count: one plain whole number of bins, in one to three
  # dimensions.)
  if (is.integer(binned) && length(binned) == 1L && is.null(attributes(binned)) &&
      !is.na(binned) && binned >= 2L && binned <= 1e7 && d <= length(.binned_default) &&
      (d == 1L || as.double(binned)^d <= 2^24))
    return(rep(binned, d))
  auto <- isTRUE(attr(binned, "auto"))
  if (is.logical(binned) && length(binned) == 1L && !is.na(binned)) {
    if (!binned) return(NULL)
    if (d > length(.binned_default))
      .fail(call, "`binned` is available in 1 to %d dimensions, not %d",
            length(.binned_default), d)
    return(structure(rep(.binned_default[d], d), auto = TRUE))
  }
  if (!is.numeric(binned) || (is.object(binned)) || !(length(binned) %in% c(1L, d)) ||
      anyNA(binned) || any(!is.finite(binned)) || any(binned != trunc(binned)) ||
      any(binned < 2) || any(binned > 1e7))
    .fail(call, "`binned` must be TRUE, FALSE, or a whole number of bins (>= 2) per coordinate")
  if (d > length(.binned_default))
    .fail(call, "`binned` is available in 1 to %d dimensions, not %d",
          length(.binned_default), d)
  bins <- rep(as.integer(binned), length.out = d)
  if (prod(as.double(bins)) > 2^24)
    .fail(call, "`binned` asks for %.0f bins in all; at most 2^24", prod(as.double(bins)))
  if (auto) attr(bins, "auto") <- TRUE
  bins
}

# The widest bins, per coordinate, for which the error bounds of the help
# are stated: a quarter of the bandwidth, half of it for the Gaussian
# (whose leading error term is removed).
.binned_width <- function(h, codes) h * (if (codes[1L] <= 0) 0.5 else 0.25)

# A warning when bins are wider than .binned_width(): the figure (the
# widest bins in bandwidths) and the count that keeps them within it.
.binned_warn <- function(lb, h, codes, call) {
  wmax <- .binned_width(h, codes)
  over <- which(lb$bins > 1L & lb$delta > wmax)
  if (!length(over)) return(invisible())
  k <- over[which.max(lb$delta[over] / h[over])]
  need <- ceiling((lb$bins[k] - 1) * lb$delta[k] / wmax[k]) + 1
  warning(simpleWarning(sprintf(
    "the bins are %.3g bandwidths wide%s, above the %s of a bandwidth for which ?binned states the error: the binned estimate can be far from the exact one; %s bins %s",
    lb$delta[k] / h[k], if (length(h) > 1L) sprintf(" in coordinate %d", k) else "",
    if (codes[1L] <= 0) "half" else "quarter",
    format(need, scientific = FALSE),
    if (isTRUE(attr(lb$request, "auto"))) "would exceed the 2^20 cells the binned mode uses at most"
    else "keep them within it (binned = TRUE chooses the count)"), call))
}

# Linear binning of the rows of x (n x d matrix or vector, finite, n >= 1)
# onto the regular grid with bins[k] centres from min to max of coordinate
# k, by one compiled pass over the data (no sort; see
# src/layer/binning.cpp). cols: the columns to bin, each a double vector of
# length n or one number (a constant column). Returns the centres that
# receive some weight (x: a vector, or a matrix with d columns, ascending in
# the first coordinate; keep: their cell numbers + 1), and the binned
# columns on all cells (full: a list of double vectors, cells numbered with
# the first coordinate most significant), with the grid's description
# (bins, delta, lo, stride, axes, at) and the coordinates of the curvature
# columns (curved). With curvature = h (the bandwidths), every column c is
# followed (after all columns) by one column per coordinate k with two or
# more centres no wider than h_k: the column times
# f_k (1 - f_k) (delta_k / h_k)^2 / 2, binned like the others. wmax: NULL,
# or the widest bins wanted per coordinate: more bins than `bins` are then
# used where needed (up to 2^20 cells in all).
# res: the compiled pass's result (.bin_pass()) when it has been made;
# centres = FALSE leaves out the centres (x is then NULL) for callers that
# use only the axes.
.linear_bins <- function(x, cols, bins, curvature = NULL, wmax = NULL,
                         res = .bin_pass(x, cols, bins, curvature, wmax), centres = TRUE) {
  d <- length(bins)
  nb <- res$bins
  lo <- res$lo
  delta <- res$delta
  dh <- res$dh
  half <- res$half
  stride <- rev(cumprod(rev(c(nb[-1L], 1L))))
  # Centre ik (from 0) of coordinate k; in halves where the range is.
  at <- function(k, ik) {
    if (nb[k] == 1L) return(rep(lo[k], length(ik)))
    if (half[k]) 2 * (lo[k] / 2 + ik * dh[k]) else lo[k] + ik * delta[k]
  }
  keep <- res$keep
  if (!centres) {
    centres <- NULL
  } else if (d == 1L) {
    centres <- at(1L, keep - 1L)
  } else {
    cell <- keep - 1L
    centres <- matrix(0, length(keep), d)
    for (k in d:1) {
      ik <- cell %% nb[k]
      cell <- cell %/% nb[k]
      centres[, k] <- at(k, ik)
    }
  }
  full <- res$full
  list(x = centres, keep = keep, bins = nb, delta = delta, lo = lo,
       stride = stride, axes = lapply(seq_len(d), function(k) at(k, seq_len(nb[k]) - 1L)),
       at = at, full = lapply(seq_len(ncol(full)), function(j) full[, j]),
       curved = res$curved, request = bins)
}

# The compiled pass of .linear_bins(): list(lo, delta, dh, half, bins,
# full, keep, curved) with full the ncell x ncol matrix of binned columns
# (see src/layer/binning.cpp). range: NULL, or the data's smallest and
# largest values as the checks found them (s$range), which the pass then
# need not find again.
.bin_pass <- function(x, cols, bins, curvature = NULL, wmax = NULL, range = NULL) {
  for (j in seq_along(cols)) {
    v <- cols[[j]]
    if (!is.double(v) || !is.null(attributes(v))) {
      v <- as.double(v)
      attributes(v) <- NULL
      cols[[j]] <- v
    }
  }
  if (!is.double(x)) storage.mode(x) <- "double"
  .Call(C_bin_linear, x, cols, if (is.integer(bins) && is.null(attributes(bins))) bins
        else as.integer(bins),
        if (is.null(curvature)) NULL else as.double(curvature),
        if (is.null(wmax)) NULL else as.double(wmax), range)
}

# The binned density's data checks in one compiled pass: c(min(x), max(x))
# for a plain double vector x of finite values (and a grid, NULL or a
# double vector, of finite values), else NULL (see src/layer/binning.cpp).
.bin_range <- function(x, grid) .Call(C_bin_range, x, grid)

# TRUE when the pass res binned one coordinate onto a regular axis that
# .lattice_sums() takes: two or more centres, a range that is finite.
.on_lattice <- function(res)
  length(res$bins) == 1L && res$bins >= 2L && !res$half && is.finite(res$delta) &&
    res$delta > 0

# The sums over the regular axis of the one-coordinate pass res at the
# grid points g (a vector): out[, t] = sum of coef * sum_c A[c, col] K(u)
# u^e over the rows (t, col, e, coef) of terms, u = (centre - g) / h; A is
# the binned columns on every centre (the pass's full, or columns made
# from it). The kernel weights of a grid point on a centre depend only on
# the offset, so they are computed once and the sums are a discrete
# convolution (binned_lattice() in src/layer/binsums.cpp).
.lattice_sums <- function(res, A, g, h, codes, terms) {
  .Call(C_binned_lattice, A, c(res$lo, res$delta), as.double(g), as.double(h),
        as.double(codes[1:2]), terms)
}

# The terms of .lattice_sums() for moments e of columns col into outputs
# out (vectors of one length), with the Gaussian's interpolation
# correction through the curvature columns qcol (NULL: none): the second
# derivative of K(u) u^e is K(u) (u^(e + 2) - (2 e + 1) u^e
# + e (e - 1) u^(e - 2)), subtracted. Rows ordered by output, then column.
.moment_terms <- function(out, col, e, qcol = NULL) {
  t <- cbind(out, col, e, 1)
  if (is.null(qcol)) return(t)
  two <- e >= 2
  t <- rbind(t, cbind(out, qcol, e + 2, -1), cbind(out, qcol, e, 2 * e + 1),
             cbind(out, qcol, e - 2, -e * (e - 1))[two, , drop = FALSE])
  t[order(t[, 1L], t[, 2L]), , drop = FALSE]
}

# The terms of .moment_terms() made once per key (the layout of a kind of
# fit: columns, degree, correction) and kept for the session.
.terms_memo <- new.env(parent = emptyenv())
.cached_terms <- function(key, build) {
  t <- .terms_memo[[key]]
  if (is.null(t)) {
    t <- build()
    storage.mode(t) <- "double"
    assign(key, t, envir = .terms_memo)
  }
  t
}

# The terms of one column's sums, without and with the correction.
.terms_sums1 <- lapply(list(NULL, 2), function(qcol) {
  t <- .moment_terms(1, 1, 0, qcol)
  storage.mode(t) <- "double"
  t
})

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
  res <- .bin_pass(s$x, cols, bins, curvature = if (gauss) h,
                   wmax = if (isTRUE(attr(bins, "auto"))) .binned_width(h, codes),
                   range = s$range)
  if (s$d == 1L && .on_lattice(res)) {
    # One coordinate: a convolution over the regular axis; for the Gaussian
    # column c's curvature column is r + c.
    if (res$delta > .binned_width(h, codes))
      .binned_warn(c(res, list(request = bins)), h, codes, call)
    q <- length(res$curved) > 0L
    terms <- if (r == 1L) .terms_sums1[[1L + q]]
             else .cached_terms(paste("sums", r, q), function()
               .moment_terms(seq_len(r), seq_len(r), 0, if (q) r + seq_len(r)))
    sums <- .lattice_sums(res, res$full, s$grid, h, codes, terms)
    if (!is.null(s$gi)) sums <- .lp_place(sums, s)
    attr(sums, "bins") <- res$bins
    return(sums)
  }
  sep <- .separable(s, codes)
  lb <- .linear_bins(s$x, cols, bins, res = res, centres = !sep)
  .binned_warn(lb, h, codes, call)
  curved <- lb$curved
  nq <- length(curved)
  if (!sep) {
    # One sum over the centres that hold weight, as moments of degree 0
    # (and, for the correction, of degree 2 in each curved coordinate).
    keep <- lb$keep
    X <- if (is.matrix(lb$x)) lb$x else matrix(lb$x, ncol = 1L)
    W <- vapply(lb$full, function(v) v[keep], numeric(length(keep)))
    if (!is.matrix(W)) W <- matrix(W, ncol = length(lb$full))
    mon <- matrix(0L, 1L + 2L * nq, s$d)
    for (t in seq_len(nq)) mon[1L + 2L * t - c(1L, 0L), curved[t]] <- 1:2
    G <- if (is.matrix(s$grid)) s$grid else matrix(s$grid, ncol = 1L)
    # Wanted: degree 0 of every column, degree 2 of a curvature column in
    # its own coordinate.
    need <- matrix(FALSE, nrow(mon), ncol(W))
    need[1L, ] <- TRUE
    for (c in seq_len(r)) for (t in seq_len(nq)) need[1L + 2L * t, r + (c - 1L) * nq + t] <- TRUE
    M <- .centre_moments(X, W, G, h, codes, mon, need)
    sums <- matrix(M[, 1L, seq_len(r)], nrow(G), r)
    for (c in seq_len(r)) for (t in seq_len(nq)) {
      jq <- r + (c - 1L) * nq + t
      sums[, c] <- sums[, c] - (M[, 1L + 2L * t, jq] - M[, 1L, jq])
    }
    return(structure(.lp_place(sums, s), bins = lb$bins))
  }
  full <- lb$full[seq_len(r)]
  if (nq) {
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
  if (nq) {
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
  structure(sums[, seq_len(r), drop = FALSE], bins = lb$bins)
}

# The bins per coordinate that binned sums used (their attribute "bins"),
# or the request when the sums carry none.
.bins_used <- function(sums, bins) {
  used <- attr(sums, "bins")
  if (is.null(used)) as.vector(bins) else used
}

# The moments sum_c W[c, j] K(u_c) u_c^a (u_c = (X[c, ] - g) / h) at every
# row g of the grid matrix G, for the monomials a (rows of the integer
# matrix mon, a downward closed set) and the columns j of W: an
# nrow(G) x nrow(mon) x ncol(W) array. X: the centres that hold weight,
# ascending in the first coordinate. The grid points go in boxes no wider
# than 2 B h per coordinate, B = 2^(10 / top) - 1 for the highest degree
# top, as in the exact fits (.lp_moments()), and binned_moments() in the
# compiled layer centres, sums and shifts each box. need: NULL, or a
# logical nrow(mon) x ncol(W) matrix of the moments wanted (the others are
# 0 and cost nothing).
.centre_moments <- function(X, W, G, h, codes, mon, need = NULL) {
  m <- nrow(G)
  top <- max(rowSums(mon))
  Bx <- if (top == 0) .lp_amplify else .lp_amplify^(1 / top) - 1
  box <- rep(0, m)
  for (k in seq_len(ncol(G))) {
    bk <- floor((G[, k] - min(G[, k])) / (2 * Bx * h[k]))
    box <- box * (max(bk) + 1) + bk
  }
  o <- if (m > 1L) order(box, G[, 1L]) else seq_len(m)
  bs <- box[o]
  starts <- c(0L, which(bs[-1L] != bs[-m]), m)
  storage.mode(mon) <- "integer"
  storage.mode(X) <- "double"
  storage.mode(W) <- "double"
  M <- .Call(C_binned_moments, X, W, G[o, , drop = FALSE], as.integer(starts),
             as.double(h), as.double(codes), mon, need)
  if (m > 1L) M[o, , ] <- M
  M
}

# TRUE when the sums over the centres separate coordinate by coordinate
# (.centre_sums()): two or three coordinates, a product kernel or the
# Gaussian, and a grid with few distinct values per coordinate.
.separable <- function(s, codes) {
  if (s$d < 2L || !(codes[3L] == 1 || codes[1L] <= 0) || .nrows(s$grid) == 0L)
    return(FALSE)
  nu <- vapply(seq_len(s$d), function(k) length(unique(s$grid[, k])), 0L)
  prod(as.double(nu)) <= 16 * .nrows(s$grid) + 1e5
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
  uv <- lapply(seq_len(d), function(k) sort(unique(s$grid[, k])))
  nu <- vapply(uv, length, 0L)
  # The weight array: coordinate d varies fastest, then d - 1, ..., then
  # the column. Each stage sums over the leading coordinate (one compiled
  # call, the library's convolution over that coordinate's centres with
  # every line of the array as a column) and moves the grid values it
  # produced to the end.
  A <- array(unlist(full, use.names = FALSE), c(rev(lb$bins), r))
  pq <- as.double(codes[1:2])
  for (k in d:1) {
    dm <- dim(A)
    dim(A) <- c(dm[1L], prod(dm[-1L]))
    T <- .Call(C_binned_stage, A, as.double(lb$axes[[k]]), as.double(uv[[k]]),
               as.double(h[k]), pq)
    A <- aperm(array(T, c(nu[k], dm[-1L])), c(seq_along(dm)[-1L], 1L))
  }
  # A is now r x U_d x ... x U_1: pick every grid point's entry.
  idx <- vapply(d:1, function(k) match(s$grid[, k], uv[[k]]), integer(.nrows(s$grid)))
  if (!is.matrix(idx)) idx <- matrix(idx, ncol = d)
  res <- vapply(seq_len(r), function(c) A[cbind(c, idx)], numeric(.nrows(s$grid)))
  if (!is.matrix(res)) res <- matrix(res, ncol = r)
  .put_rows_back(res, s$gi, s$m)
}

# ---- binned local polynomial fits ---------------------------------------

# The binned local polynomial fit of degree 1 or 2 (one dimension) or 1 (two
# or three), and its derivative, at the grid of s: an m x r matrix in the
# caller's grid order (NA rows for grid points set aside and where the fit
# is undetermined).
#
# The observations' weights w and weighted responses w y are binned
# linearly (one pass); a centre then stands for the weight and the
# weighted response it received, and the fit's moments
#   S_ab = sum_c B_c K(u_c) u_c^(a + b),  T_a = sum_c Yc_c K(u_c) u_c^a
# (u_c = (c - g) / h, B the binned weights, Yc the binned w (y - ybar),
# ybar the weighted mean response) are those of the exact fit with the
# kernel interpolated linearly between the centres. They are formed as the
# exact fits form theirs (.lp_moments()): grid points in boxes no wider
# than 2 B h, per box the library's sums of the columns times the
# monomials of the centres' coordinates centred exactly in the box, and the
# binomial shift to each grid point (binned_moments() in the compiled
# layer), so they are as accurate far from the origin as near it.
#
# For the Gaussian the leading interpolation error is taken off as for the
# density: the error of linear interpolation of K(u) u^a in coordinate k
# is, to order delta^2, f (1 - f) delta^2 / 2 times its second derivative,
# which for the Gaussian is
#   d^2/du_k^2 [K(u) u^a] = K(u) (u^(a + 2 e_k) - (2 a_k + 1) u^a
#                                 + a_k (a_k - 1) u^(a - 2 e_k)),
# so the binned values of f (1 - f) (delta / h)^2 / 2 (times the weight,
# and times the centred response) give, through the same moments up to
# degree |a| + 2, the term that is subtracted from each moment.
.binned_locpoly <- function(s, h, codes, degree, deriv, ctl, call, bins) {
  y <- s$y
  w <- s$w
  d <- s$d
  r <- if (is.matrix(y)) ncol(y) else 1L
  G <- if (is.matrix(s$grid)) s$grid else matrix(s$grid, ncol = 1L)
  m <- nrow(G)
  if (s$n == 0L || m == 0L) return(.lp_place(matrix(NA_real_, m, r), s))  # no bins
  ycols <- if (is.matrix(y)) lapply(seq_len(r), function(k) as.double(y[, k])) else list(y)
  cols <- c(list(if (is.null(w)) 1 else as.double(w)),
            if (is.null(w)) ycols else lapply(ycols, function(v) w * v))
  gauss <- codes[1L] <= 0
  res <- .bin_pass(s$x, cols, bins, curvature = if (gauss) h,
                   wmax = if (isTRUE(attr(bins, "auto"))) .binned_width(h, codes))
  if (d == 1L && .on_lattice(res))
    return(.binned_locpoly_1d(s, res, h, codes, degree, deriv, call, bins))
  lb <- .linear_bins(s$x, cols, bins, res = res)
  .binned_warn(lb, h, codes, call)
  keep <- lb$keep
  X <- if (is.matrix(lb$x)) lb$x else matrix(lb$x, ncol = 1L)
  .lp_check_scale(X, G, h, call)
  r0 <- r + 1L
  B <- lb$full[[1L]][keep]
  total <- sum(B)
  Yb <- vapply(seq_len(r), function(c) lb$full[[1L + c]][keep], numeric(length(keep)))
  if (!is.matrix(Yb)) Yb <- matrix(Yb, ncol = r)
  ybar <- if (total > 0) colSums(Yb) / total else rep(0, r)
  Wm <- cbind(B, Yb - outer(B, ybar))
  curved <- lb$curved
  nq <- length(curved)
  for (t in seq_len(nq)) {
    Q <- lb$full[[r0 + t]][keep]
    QY <- vapply(seq_len(r), function(c) lb$full[[r0 + c * nq + t]][keep], numeric(length(keep)))
    if (!is.matrix(QY)) QY <- matrix(QY, ncol = r)
    Wm <- cbind(Wm, Q, QY - outer(Q, ybar))
  }
  basis <- .lp_basis(d, degree)
  top <- 2L * max(rowSums(basis)) + if (nq) 2L else 0L
  # Every monomial of total degree <= top, as rows; monomial a is row
  # code[1 + sum(a * (top + 1)^(k - 1))] of mon.
  base <- (top + 1)^(seq_len(d) - 1L)
  mon <- vapply(seq_len(d), function(k)
    rep(rep(0:top, each = base[k]), times = (top + 1)^(d - k)), numeric((top + 1)^d))
  if (!is.matrix(mon)) mon <- matrix(mon, ncol = d)
  mon <- mon[rowSums(mon) <= top, , drop = FALSE]
  code <- integer((top + 1)^d)
  code[1 + mon %*% base] <- seq_len(nrow(mon))
  midx <- function(a) code[1 + sum(a * base)]
  # Wanted: the weights' moments of S, the responses' of T, and for each
  # curved coordinate k the curvature columns' at a, a + 2 e_k, a - 2 e_k.
  nb <- nrow(basis)
  sm <- unique(basis[rep(seq_len(nb), nb), , drop = FALSE] +
               basis[rep(seq_len(nb), each = nb), , drop = FALSE])
  need <- matrix(FALSE, nrow(mon), ncol(Wm))
  mark <- function(A, j) {
    A <- A[rowSums(A < 0) == 0, , drop = FALSE]
    need[code[1 + A %*% base], j] <<- TRUE
  }
  mark(sm, 1L)
  for (c in seq_len(r)) mark(basis, 1L + c)
  for (t in seq_len(nq)) {
    e <- integer(d)
    e[curved[t]] <- 2L
    around <- function(A) rbind(A, A + rep(e, each = nrow(A)), A - rep(e, each = nrow(A)))
    mark(around(sm), r0 + (t - 1L) * r0 + 1L)
    for (c in seq_len(r)) mark(around(basis), r0 + (t - 1L) * r0 + 1L + c)
  }
  M <- .centre_moments(X, Wm, G, h, codes, mon, need)
  # Moments of column j (1: weights, 1 + c: centred responses; then per
  # curved coordinate the curvature columns) at monomial a, corrected.
  mom <- function(a, j) {
    v <- M[, midx(a), j]
    for (t in seq_len(nq)) {
      k <- curved[t]
      e <- integer(d)
      e[k] <- 2L
      jq <- r0 + (t - 1L) * r0 + j
      ak <- a[k]
      cor <- M[, midx(a + e), jq] - (2 * ak + 1) * M[, midx(a), jq]
      if (ak >= 2L) cor <- cor + ak * (ak - 1) * M[, midx(a - e), jq]
      v <- v - cor
    }
    v
  }
  S <- array(0, c(m, nb, nb))
  for (i in seq_len(nb)) for (j in i:nb) {
    v <- mom(basis[i, ] + basis[j, ], 1L)
    S[, i, j] <- v
    S[, j, i] <- v
  }
  a <- .lp_invcol(S, deriv + 1L)
  fac <- if (deriv == 0L) 1 else factorial(deriv) / h[1L]^deriv
  fit <- matrix(NA_real_, m, r)
  for (c in seq_len(r)) {
    Tm <- vapply(seq_len(nb), function(i) mom(basis[i, ], 1L + c), numeric(m))
    if (!is.matrix(Tm)) Tm <- matrix(Tm, ncol = nb)
    fit[, c] <- rowSums(a * Tm) * fac
    if (deriv == 0L) fit[, c] <- fit[, c] + ybar[c]
  }
  structure(.lp_place(fit, s), bins = lb$bins)
}

# .binned_locpoly() in one coordinate, from the pass res over a regular
# axis: the moments S_e (e = 0 .. 2 degree) of the binned weights and T_a
# (a = 0 .. degree) of the centred binned responses, each with the
# Gaussian's correction, as one convolution over the axis
# (.lattice_sums()), then the same solve.
.binned_locpoly_1d <- function(s, res, h, codes, degree, deriv, call, bins) {
  .binned_warn(c(res, list(request = bins)), h, codes, call)
  .lp_check_scale(matrix(c(res$lo, res$lo + (res$bins - 1) * res$delta), ncol = 1L),
                  matrix(range(s$grid), ncol = 1L), h, call)
  full <- res$full
  r <- ncol(full) %/% (1L + length(res$curved)) - 1L
  B <- full[, 1L]
  total <- sum(B)
  Yb <- full[, 1L + seq_len(r), drop = FALSE]
  ybar <- if (total > 0) colSums(Yb) / total else rep(0, r)
  A <- cbind(B, Yb - outer(B, ybar))
  q <- length(res$curved) > 0L
  if (q) {
    Q <- full[, r + 2L]
    A <- cbind(A, Q, full[, r + 2L + seq_len(r), drop = FALSE] - outer(Q, ybar))
  }
  # Outputs: S_0 .. S_(2 degree), then T_0 .. T_degree of each column.
  nb <- degree + 1L
  ns <- 2L * degree + 1L
  terms <- .cached_terms(paste("fit", degree, r, q), function() {
    e <- c(0:(2L * degree), rep(0:degree, r))
    col <- c(rep(1L, ns), rep(1L + seq_len(r), each = nb))
    .moment_terms(seq_along(e), col, e, if (q) col + r + 1L)
  })
  M <- .lattice_sums(res, A, s$grid, h, codes, terms)
  fit <- .Call(C_binned_fit, M, nb, r, deriv + 1L, .lp_pivot_tol)
  if (deriv > 0L) fit <- fit * (factorial(deriv) / h[1L]^deriv)
  else fit <- fit + rep(ybar, each = nrow(fit))
  structure(.lp_place(fit, s), bins = res$bins)
}

# The binned local polynomial fit put into a regression result obj (made by
# .regression_object() with nw = FALSE and the same data s).
.regression_binned <- function(obj, s, h, codes, degree, deriv, ctl, call, bins) {
  obj$degree <- degree
  obj$deriv <- deriv
  obj$args$degree <- degree
  obj$args$deriv <- deriv
  fit <- .binned_locpoly(s, h, codes, degree, deriv, ctl, call, bins)
  obj$bins <- .bins_used(fit, bins)
  attr(fit, "bins") <- NULL
  if (is.matrix(s$y)) colnames(fit) <- colnames(s$y) else fit <- as.vector(fit)
  obj$fit <- fit
  obj$y <- fit
  obj
}

# ---- the binned density's common call ------------------------------------

# The arguments of the common call of the binned density.
.fast_density_args <- c("", "x", "grid", "bandwidth", "kernel", "binned")

# kernel_density.default() for its most common binned call: a plain double
# vector of data, a plain double grid (or none), one positive finite double
# `bandwidth`, a kernel and `binned`, and no other argument (mc: the call
# as match.call() gives it, whose names say which were given). It makes
# the checks and the object of the full path in the same order, and skips
# only the checks of arguments that are not given; NULL when the call is
# of any other kind, before any work, and the full path then runs. The
# result is identical() to the full path's.
.fast_binned_density <- function(mc, x, xexpr, grid, has_grid, bandwidth, kernel, binned,
                                 cores, progress, call) {
  nm <- names(mc)
  if (is.null(nm) || !all(nm %in% .fast_density_args) || !("bandwidth" %in% nm) ||
      !("x" %in% nm) || !("binned" %in% nm))
    return(NULL)
  if (!is.double(x) || is.object(x) || !is.null(dim(x)) ||
      (has_grid && (!is.double(grid) || is.object(grid) || !is.null(dim(grid)))) ||
      !is.double(bandwidth) || is.object(bandwidth) || length(bandwidth) != 1L ||
      !is.null(dim(bandwidth)) || !is.finite(bandwidth) || !(bandwidth > 0))
    return(NULL)
  dn <- .data_names(x, xexpr, "x")
  codes <- .kernel_codes(kernel, c("product", "spherical"), call)
  if (!is.null(.not_density(codes))) return(NULL)
  sd1 <- .kernel_sd(codes, 1L)
  bins <- .check_binned(binned, 1L, call)
  if (is.null(bins)) return(NULL)
  ctl <- .exec_control(NULL, cores, progress, call)
  if (has_grid) .check_grid_point(grid, x, "n", call)
  mcall <- .result_call(.generic_call(mc, "kernel_density"))
  s <- .prepare_smooth(x, NULL, grid, has_grid, call, FALSE, NULL, "grid", binned = TRUE)
  h <- as.double(bandwidth)
  axes <- NULL
  if (!has_grid) {
    dg <- .default_grid(s$x, 1L, 3 * h * sd1, NULL, call, xrange = s$range)
    s <- .set_grid(s, dg$grid)
    axes <- dg$axes
  }
  obj <- .density_object(s, h, codes, kernel, NULL, sd1, axes, ctl, call, mcall,
                         .expr_text(xexpr), bins)
  obj$names <- list(x = dn$names, by_name = dn$by_name)
  obj$data$like <- .time_like(x)
  obj
}
