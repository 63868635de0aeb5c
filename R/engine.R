# The engine: the only place that calls the library through .C(). It takes
# plain double vectors in the order the library sweeps them, and makes one
# call of convol, or splits the grid across the workers of a cluster.

# How a job is run: the cluster (NULL or a 'parallel' cluster), the number
# of forked cores, and whether a long job shows a progress bar. The user
# functions pass it down unchanged to .kernel_sums().
.exec_control <- function(cluster, cores, progress, call) {
  .check_cluster(cluster, call)
  list(cluster = cluster, cores = cores, progress = progress)
}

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

