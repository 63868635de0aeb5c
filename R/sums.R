# From the data record to the library's sums: the response columns, the
# bandwidth and the engine call. The compiled layer (src/layer/sums.cpp)
# sorts the observations by their first coordinate, gathers and scales them
# into the library's layout and sums over chunks of the grid; nothing here
# touches the observations one by one.

# Calls convol on the data s of .convol_prepare() and the n x r response
# matrix y (in the row order of s$x), with no bandwidth, and returns the
# m x r matrix of sums in the caller's grid order (NA rows for the grid
# points set aside). Observations and grid points are taken in the order of
# their first coordinate (NaN last, ties in their order).
.convol_run <- function(s, y, r, codes, ctl) {
  m <- .nrows(s$grid)
  if (m == 0L || r == 0L || s$n == 0L) {
    res <- matrix(if (s$n == 0L) 0 else NA_real_, m, r)
    return(.put_rows_back(res, s$gi, s$m))
  }
  if (!is.matrix(y)) dim(y) <- c(length(y), 1L)
  prep <- .Call(C_sums_prepare, s$x, y, s$grid, NULL, codes)
  on.exit(.Call(C_sums_release, prep))
  res <- .engine_sums(prep, s$n, m, s$d, r, codes, ctl)
  .put_rows_back(.Call(C_sums_unsort, prep, res), s$gi, s$m)
}

# The kernel-weighted sums sum_j K((x_j - g_i) / h) * col_c[j] for the data
# s of .convol_prepare(), as an m x r matrix in the caller's grid order (NA
# rows for grid points set aside). cols: a list of r response columns, each
# a double vector of length s$n in the order of s$x, or one number for a
# constant column (never gathered). h: one bandwidth per coordinate. ctl:
# .exec_control(). The observations and the grid are divided by the
# bandwidth in compiled code as they are gathered into the library's
# layout; the sums at observations exactly one bandwidth from a grid point
# are settled in the user's units by .edge_correct().
.kernel_sums <- function(s, cols, h, codes, call, ctl) {
  r <- length(cols)
  m <- .nrows(s$grid)
  if (m == 0L || r == 0L || s$n == 0L) {
    res <- matrix(if (s$n == 0L) 0 else NA_real_, m, r)
    return(.put_rows_back(res, s$gi, s$m))
  }
  for (k in seq_len(r)) {
    v <- cols[[k]]
    if (!is.double(v) || !is.null(attributes(v))) cols[[k]] <- as.double(v)
  }
  # Forked cores: the workers sort their own shares of the data.
  if (isTRUE(ctl$cores >= 2L) && is.null(ctl$cluster)) {
    res <- .split_sums(s, cols, h, codes, call, ctl)
    if (!is.null(res)) return(res)
  }
  prep <- .Call(C_sums_prepare, s$x, cols, s$grid, as.double(h), codes)
  on.exit(.Call(C_sums_release, prep))
  flags <- .Call(C_sums_flags, prep)
  if (flags[1L] || flags[2L])
    .fail(call, "`bandwidth` is too small for the scale of `%s`: scaled coordinates overflow",
          if (flags[1L]) "x" else "grid")
  sums <- .Call(C_sums_unsort, prep, .engine_sums(prep, s$n, m, s$d, r, codes, ctl))
  .put_rows_back(.edge_correct(s, cols, h, codes, sums, prep), s$gi, s$m)
}

# The local constant fit of the data s (one dimension, responses s$y,
# weights s$w) at its grid by one compiled call (src/layer/nw.cpp): the
# steps of .nw_fit() and .kernel_sums() without the R code between them, so
# the same bits. NULL where that call declines (data or grid far from the
# origin in bandwidths, a job the engine would split, coordinates that
# overflow when scaled, no data): the caller then takes the general path.
.nw_fast <- function(s, h, codes) {
  fit <- .Call(C_nw_fit, s$x, s$y, s$w, s$grid, h, codes,
               .single_call_chunks * .chunk_target())
  if (is.null(fit)) NULL else .put_rows_back(fit, s$gi, s$m)
}
