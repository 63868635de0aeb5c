# From user data to the library's sums: validation of the data arguments,
# missing values, sorting by the first coordinate, scaling by the bandwidth,
# the response columns, and the engine call. Everything below this layer
# works on plain double vectors.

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
                        as.double(r), codes, ctl)
  dim(res) <- c(m, r)
  rows <- if (is.null(og)) seq_len(m) else og
  if (!is.null(gi)) rows <- gi[rows]
  if (is.null(og) && is.null(gi)) return(res)
  out[rows, ] <- res
  out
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

# The kernel-weighted sums sum_j K((x_j - g_i) / h) * col_c[j] for the data
# s of .convol_prepare(), as an m x r matrix in the caller's grid order (NA
# rows for grid points set aside). cols: a list of r response columns, each
# a double vector of length s$n in the order of s$x, or the number 1 for a
# column of ones. h: one bandwidth per coordinate. ctl: .exec_control().
# The sums at observations exactly one bandwidth from a grid point are
# settled in the user's units by .edge_correct().
.kernel_sums <- function(s, cols, h, codes, call, ctl) {
  su <- s
  s$x <- .scale(s$x, h, "x", call)
  s$grid <- .scale(s$grid, h, "grid", call)
  Y <- vapply(cols, function(v) if (length(v) == 1L) rep(as.double(v), s$n) else v,
              numeric(s$n))
  if (!is.matrix(Y)) dim(Y) <- c(s$n, length(cols))
  sums <- .convol_run(s, Y, length(cols), codes, ctl)
  .edge_correct(su, cols, h, codes, sums)
}
