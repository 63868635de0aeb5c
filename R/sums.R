# From user data to the library's sums: validation of the data arguments,
# missing values, sorting by the first coordinate, scaling by the bandwidth,
# the response columns, and the engine call. Everything below this layer
# works on plain double vectors.

# Validates x, y and grid and drops or rejects missing values; returns
# s = list(x, y, grid, n, m, d, gi, w, ord): the observations x, responses y
# and weights w in one row order (the caller's, less the dropped rows), n of
# them; the grid (m points, d coordinates) less the points set aside, gi the
# rows used (NULL when all are); ord the permutation that sorts the rows of
# x by their first coordinate, or NULL when they are sorted. The data stay
# in the caller's order, so columns built from them need no permutation;
# .kernel_sums() gathers each column once, into the matrix the library
# reads. Each input is read once by the checks (a vector x by the search
# for its order alone).
# y may be NULL (no response columns yet: the caller adds them).
# finite: reject NaN and infinities too (the smoothers need finite data).
# weights: NULL, or one non-negative finite weight per observation; a
# missing (NA or NaN) weight makes its observation missing. s$w holds them
# in the row order of s$x, with the same rows dropped (NULL when none).
.convol_prepare <- function(x, y, grid, call, na.rm, finite,
                            xname = "x", yname = "y", gname = "grid",
                            weights = NULL, wname = "weights") {
  x0 <- x
  x <- .as_real(x, xname, call)
  grid <- .as_real(grid, gname, call, like = x0, like_arg = xname)
  if (!is.null(y)) y <- .as_real(y, yname, call)
  w <- weights
  if (!is.null(w)) w <- .as_real(w, wname, call)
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
  wmiss <- NULL
  if (!is.null(w)) {
    if (is.matrix(w) && ncol(w) != 1L)
      .fail(call, "'%s' must be a vector, not a matrix with %d columns", wname, ncol(w))
    if (length(w) != n)
      .fail(call, "'%s' has length %d but '%s' has %d observations", wname, length(w), xname, n)
    if (!is.null(dim(w)) || !is.null(names(w))) w <- as.vector(w)
    wmiss <- .weight_check(w, wname, call)
  }
  # Missing observations: an error, or dropped with na.rm = TRUE. With
  # finite = TRUE, NaN and infinities count as unusable too.
  bad_rows <- if (finite) .nonfinite_rows else .missing_rows
  what <- if (finite) "missing or non-finite values" else "missing values (NA)"
  # The order of the first coordinate; for a vector x it also tells, from
  # its two ends, whether x is clean, which spares a pass over x.
  ord <- .sort_order(x)
  x_ok <- !is.matrix(x) && .ends_ok(x, ord, finite)
  drop <- NULL
  for (v in list(list(x, xname), list(y, yname))) {
    if (is.null(v[[1L]])) next
    b <- if (x_ok && identical(v[[2L]], xname)) NULL else bad_rows(v[[1L]])
    if (length(b)) {
      if (!na.rm)
        .fail(call, "'%s' contains %s (observation %d); use na.rm = TRUE to drop those observations",
              v[[2L]], what, b[1L])
      drop <- union(drop, b)
    }
  }
  if (length(wmiss)) {
    if (!na.rm)
      .fail(call, "'%s' contains missing values (observation %d); use na.rm = TRUE to drop those observations",
            wname, wmiss[1L])
    drop <- union(drop, wmiss)
  }
  if (length(drop)) {
    keep <- -drop
    x <- .rows(x, keep)
    if (!is.null(y)) y <- .rows(y, keep)
    if (!is.null(w)) w <- w[keep]
    n <- .nrows(x)
    ord <- .sort_order(x)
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
  list(x = x, y = y, grid = grid, n = n, m = m, d = d, gi = gi, w = w, ord = ord)
}

# Observation weights: an error for a negative or infinite weight; the
# positions of missing (NA or NaN) weights, or NULL. One pass of sum() and
# one of min() in the common case.
.weight_check <- function(w, wname, call) {
  if (!length(w) || (is.finite(sum(w)) && min(w) >= 0)) return(NULL)
  bad <- which(w < 0 | w == Inf)
  if (length(bad))
    .fail(call, "'%s' must be non-negative and finite (observation %d is %s)",
          wname, bad[1L], format(w[bad[1L]]))
  miss <- which(is.na(w))
  if (length(miss)) miss else NULL
}

# The permutation that sorts the rows of x by their first coordinate (NaN
# and NA last, ties in their order), or NULL when they are sorted already:
# one pass of is.unsorted() in that case. R's radix sort, stable.
.sort_order <- function(x) {
  key <- if (is.matrix(x)) x[, 1L] else x
  if (isFALSE(is.unsorted(key))) return(NULL)
  order(key, na.last = TRUE, method = "radix")
}

# TRUE when the vector x, in the order ord (NULL: as it is, sorted), holds
# no unusable value, read off its two ends: NA and NaN sort last, and among
# the numbers -Inf sorts first and Inf last. finite: NaN and infinities are
# unusable too, not only NA. FALSE means "look at every element".
.ends_ok <- function(x, ord, finite) {
  n <- length(x)
  if (n == 0L) return(TRUE)
  lo <- if (is.null(ord)) x[1L] else x[ord[1L]]
  hi <- if (is.null(ord)) x[n] else x[ord[n]]
  if (finite) is.finite(lo) && is.finite(hi) else !is.na(hi)
}

# Calls convol on the data s of .convol_prepare() and the n x r response
# matrix y (in the row order of s$x), and returns the m x r matrix of sums in
# the caller's grid order (NA rows for the grid points set aside). The rows
# of x and y are put in the order s$ord, and the grid is sorted by its first
# coordinate when it is not (NaN last, ties in their order).
.convol_run <- function(s, y, r, codes, ctl) {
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
  o <- s$ord
  if (!is.null(o)) {
    x <- .rows(x, o)
    y <- y[o, , drop = FALSE]
  }
  og <- .sort_order(grid)
  if (!is.null(og)) grid <- .rows(grid, og)
  res <- .convol_sorted(x, y, grid, as.double(n), as.double(m), as.double(d),
                        as.double(r), codes, ctl)
  dim(res) <- c(m, r)
  rows <- if (is.null(og)) seq_len(m) else og
  if (!is.null(gi)) rows <- gi[rows]
  if (is.null(og) && is.null(gi)) return(res)
  out[rows, ] <- res
  out
}

# Coordinates divided by the bandwidth, column by column (the grid; the
# observations are scaled as they are gathered, in .kernel_sums()).
.scale <- function(x, h, arg, call) {
  xs <- if (is.matrix(x)) {
    if (length(x) && any(h != 1)) x / rep(h, each = nrow(x)) else x
  } else if (h[1L] != 1) x / h else x
  # Dividing finite coordinates by h >= 1 cannot overflow.
  if (any(h < 1) && !.all_finite(xs))
    .fail(call, "'bandwidth' is too small for the scale of '%s': scaled coordinates overflow", arg)
  xs
}

# The observations of s in the order s$ord, divided by the bandwidth. Each
# coordinate is read once: the gather x[o] is divided in place (R reuses
# the storage of an unreferenced operand). With h < 1 a coordinate can
# overflow; the first one, sorted, is finite exactly when its two ends are
# (a NaN, sorted last, fails that test and the whole column is checked).
.scale_sorted <- function(s, h, call) {
  x <- s$x
  o <- s$ord
  n <- s$n
  if (!is.matrix(x)) {
    xs <- if (is.null(o)) {
      if (h != 1) x / h else x
    } else if (h != 1) x[o] / h else x[o]
    ok <- h >= 1 || n == 0L || (is.finite(xs[1L]) && is.finite(xs[n])) || .all_finite(xs)
  } else {
    xs <- if (is.null(o)) x else x[o, , drop = FALSE]
    for (k in which(h != 1)) xs[, k] <- xs[, k] / h[k]
    ok <- all(h >= 1) || .all_finite(xs)
  }
  if (!ok)
    .fail(call, "'bandwidth' is too small for the scale of '%s': scaled coordinates overflow", "x")
  xs
}

# The kernel-weighted sums sum_j K((x_j - g_i) / h) * col_c[j] for the data
# s of .convol_prepare(), as an m x r matrix in the caller's grid order (NA
# rows for grid points set aside). cols: a list of r response columns, each
# a double vector of length s$n in the order of s$x, or the number 1 for a
# column of ones. h: one bandwidth per coordinate. ctl: .exec_control().
# The sums at observations exactly one bandwidth from a grid point are
# settled in the user's units by .edge_correct().
#
# The response matrix is allocated once: each column that is not a
# constant is gathered through the permutation s$ord and bound in by one
# cbind(), which recycles the constant columns (never gathered); the
# observations are gathered and scaled in one step. What goes to the
# engine is in sweep order already.
.kernel_sums <- function(s, cols, h, codes, call, ctl) {
  su <- s
  n <- s$n
  o <- s$ord
  r <- length(cols)
  s$x <- .scale_sorted(s, h, call)
  s$ord <- NULL
  s$grid <- .scale(s$grid, h, "grid", call)
  const <- vapply(cols, function(v) length(v) == 1L, NA)
  if (n == 0L || all(const)) {
    Y <- rep(as.double(unlist(cols[const])), each = n)
    dim(Y) <- c(n, r)
  } else {
    Y <- do.call(cbind, c(lapply(cols, function(v) {
      if (length(v) == 1L) as.double(v) else if (is.null(o)) v else v[o]
    }), deparse.level = 0))
  }
  sums <- .convol_run(s, Y, r, codes, ctl)
  .edge_correct(su, cols, h, codes, sums)
}
