# The data record: one constructor for the observations, their responses
# and weights, and the grid of a call, after the checks of the data
# arguments. Everything above this layer reads the record's fields; no
# later code adds or removes one.
#
#   x        the observations, n x d (a vector when d = 1), in the caller's
#            order less the dropped rows
#   y        the responses in the same rows (NULL: none yet), vector or matrix
#   w        the observation weights in the same rows, or NULL
#   n, d     the number of observations and of coordinates
#   sorted   TRUE when the rows of x ascend in the first coordinate (no NaN)
#   dropped  the caller's rows left out (missing or unusable values with
#            na.rm = TRUE), ascending; integer(0) when none
#   grid     the grid points used (m_used x d, or a vector), caller's order
#   m        the number of grid points given, those set aside included
#   gi       the rows of the given grid that are used (NULL: all of them)
#   ctl      how the job is run (.exec_control()), or NULL
#   edge_inner  TRUE for the sums that the window-edge correction makes
#            itself (which take the library's sums as they are)
#   range    c(min, max) of x when the checks found it (one coordinate,
#            the binned mode, where sorted is then NA: not looked at), or NULL
.data_record <- function(x, y, grid, n, m, d, gi = NULL, w = NULL,
                         sorted = .is_sorted(x), dropped = integer(0),
                         ctl = NULL, edge_inner = FALSE, range = NULL) {
  list(x = x, y = y, grid = grid, n = n, m = m, d = d, gi = gi, w = w,
       sorted = sorted, dropped = dropped, ctl = ctl, edge_inner = edge_inner,
       range = range)
}

# TRUE when the rows of x (a vector or matrix of doubles) ascend in the
# first coordinate, with no NaN or NA there.
.is_sorted <- function(x) .Call(C_is_sorted, x)

# The rows of v (a double vector or matrix) that hold a missing value (NA;
# finite = FALSE) or any value that is not finite (finite = TRUE), or NULL.
.bad_rows <- function(v, finite) {
  b <- .Call(C_bad_rows, v, finite)
  if (length(b)) b else NULL
}

# A result for the grid points used (rows of v, or elements of a vector) put
# back in the rows gi of the m given grid points, NA in the others.
.put_rows_back <- function(v, gi, m) {
  if (is.null(gi)) return(v)
  if (is.matrix(v)) {
    out <- matrix(NA_real_, m, ncol(v))
    out[gi, ] <- v
  } else {
    out <- rep(NA_real_, m)
    out[gi] <- v
  }
  out
}

# Validates x, y and grid, drops or rejects missing values, and returns the
# data record (.data_record()). The data stay in the caller's order, so
# columns built from them need no permutation; the compiled layer sorts and
# gathers them when it sums. Each input is read once by the checks (one
# pass of compiled code per argument, and one for the order of x).
# y may be NULL (no response columns yet: the caller adds them).
# finite: reject NaN and infinities too (the smoothers need finite data).
# weights: NULL, or one non-negative finite weight per observation; a
# missing (NA or NaN) weight makes its observation missing. s$w holds them
# in the row order of s$x, with the same rows dropped (NULL when none).
# binned: the record is for the binned mode (no order needed): in the
# common case of one coordinate and no response, the checks' one pass
# also finds the range of x, which the binning then takes (s$range).
.convol_prepare <- function(x, y, grid, call, na.rm, finite,
                            xname = "x", yname = "y", gname = "grid",
                            weights = NULL, wname = "weights", binned = FALSE) {
  if (binned && finite && is.null(y) && is.null(weights)) {
    rg <- .bin_range(x, grid)
    if (!is.null(rg))
      return(.data_record(x, NULL, grid, length(x), length(grid), 1L, sorted = NA,
                          range = rg))
  }
  # The common case (plain double vectors, all finite, no weights) in one
  # compiled pass per argument, which also finds whether x ascends.
  if (finite && is.null(weights) && is.double(x) && !is.object(x) && is.null(dim(x)) &&
      is.double(grid) && !is.object(grid) && is.null(dim(grid)) &&
      (is.null(y) || (.plain_vector(y) && length(y) == length(x)))) {
    sorted <- .plain_data(x, y, grid)
    if (!is.null(sorted))
      return(.data_record(x, y, grid, length(x), length(grid), 1L, sorted = sorted))
  }
  x0 <- x
  x <- .as_real(x, xname, call)
  grid <- .as_real(grid, gname, call, like = x0, like_arg = xname)
  if (!is.null(y)) y <- .as_real(y, yname, call)
  w <- weights
  if (!is.null(w)) w <- .as_real(w, wname, call)
  d <- if (is.matrix(x)) ncol(x) else 1L
  n <- .nrows(x)
  if (d < 1L) .fail(call, "`%s` must have at least one column", xname)
  if (is.matrix(grid)) {
    if (ncol(grid) != d)
      .fail(call, "`%s` has %d columns but `%s` has %d", gname, ncol(grid), xname, d)
  } else if (d != 1L) {
    .fail(call, "`%s` must be a matrix with %d columns, like `%s`", gname, d, xname)
  }
  if (!is.null(y)) {
    if (is.matrix(y)) {
      if (nrow(y) != n)
        .fail(call, "`%s` has %d rows but `%s` has %d observations", yname, nrow(y), xname, n)
    } else if (length(y) != n) {
      .fail(call, "`%s` has length %d but `%s` has %d observations", yname, length(y), xname, n)
    }
  }
  wmiss <- NULL
  if (!is.null(w)) {
    if (is.matrix(w) && ncol(w) != 1L)
      .fail(call, "`%s` must be a vector, not a matrix with %d columns", wname, ncol(w))
    if (length(w) != n)
      .fail(call, "`%s` has length %d but `%s` has %d observations", wname, length(w), xname, n)
    if (!is.null(dim(w)) || !is.null(names(w))) w <- as.vector(w)
    wmiss <- .weight_check(w, wname, call)
  }
  # Missing observations: an error, or dropped with na.rm = TRUE. With
  # finite = TRUE, NaN and infinities count as unusable too.
  bad_rows <- function(v) .bad_rows(v, finite)
  what <- if (finite) "missing or non-finite values" else "missing values (NA)"
  drop <- NULL
  for (v in list(list(x, xname), list(y, yname))) {
    if (is.null(v[[1L]])) next
    b <- bad_rows(v[[1L]])
    if (length(b)) {
      if (!na.rm)
        .fail(call, "`%s` contains %s (observation %d); use na.rm = TRUE to drop those observations",
              v[[2L]], what, b[1L])
      drop <- union(drop, b)
    }
  }
  if (length(wmiss)) {
    if (!na.rm)
      .fail(call, "`%s` contains missing values (observation %d); use na.rm = TRUE to drop those observations",
            wname, wmiss[1L])
    drop <- union(drop, wmiss)
  }
  if (length(drop)) {
    keep <- -drop
    x <- .rows(x, keep)
    if (!is.null(y)) y <- .rows(y, keep)
    if (!is.null(w)) w <- w[keep]
    n <- .nrows(x)
  }
  # Grid points with missing values: an error, or NA results with na.rm.
  # They are set aside here; gi holds the rows that are used.
  m <- .nrows(grid)
  gbad <- bad_rows(grid)
  gi <- NULL
  if (length(gbad)) {
    if (!na.rm)
      .fail(call, "`%s` contains %s (grid point %d); use na.rm = TRUE to get NA there",
            gname, what, gbad[1L])
    gi <- seq_len(m)[-gbad]
    grid <- .rows(grid, gi)
  }
  .check_count(n, "observations", call)
  .check_count(m, "grid points", call)
  .check_count(d, "coordinates", call)
  .data_record(x, y, grid, n, m, d, gi = gi, w = w,
               dropped = if (length(drop)) sort(as.integer(drop)) else integer(0))
}

# A double vector with no class and no dimensions.
.plain_vector <- function(v) is.double(v) && !is.object(v) && is.null(dim(v))

# For plain double vectors x, grid and y (or NULL) of the same length as x:
# whether x ascends when every value is finite and each count fits one
# call, otherwise NULL.
.plain_data <- function(x, y, grid) .Call(C_plain_data, x, y, grid)

# Observation weights: an error for a negative or infinite weight; the
# positions of missing (NA or NaN) weights, or NULL. One pass of sum() and
# one of min() in the common case.
.weight_check <- function(w, wname, call) {
  if (!length(w) || (is.finite(sum(w)) && min(w) >= 0)) return(NULL)
  bad <- which(w < 0 | w == Inf)
  if (length(bad))
    .fail(call, "`%s` must be non-negative and finite (observation %d is %s)",
          wname, bad[1L], format(w[bad[1L]]))
  miss <- which(is.na(w))
  if (length(miss)) miss else NULL
}

# The permutation that sorts the rows of x (a double vector or matrix) by
# their first coordinate (NaN and NA last, ties in their order, -0 equal to
# 0), or NULL when they are sorted already: the compiled layer's radix
# sort, the order that the sums use.
.sort_order <- function(x) .Call(C_order, x)
