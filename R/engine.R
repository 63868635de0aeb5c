# The engine: the calls of the compiled layer (src/layer/), which calls the
# library in process.
#
# Every call is made with plain double vectors (no class, no attribute that
# a user's method could act on) whose lengths have been compared with the
# counts passed beside them, so the library never reads or writes outside
# an R vector whatever the user handed in. Long convolutions are split
# into chunks of the grid, run one after the other (with a check for
# interrupts and a progress bar between them), on forked cores, or on the
# workers of a cluster; every split gives the same bits as one call.

#' Long jobs: chunks, progress, forked cores and clusters
#'
#' The functions that sum over observations ([kernel_regression()],
#' [kernel_density()], [convol_sums()]) hand their work to the library in
#' chunks: contiguous runs of grid points (in the order of the first
#' coordinate), each sized to about 0.2 s of work on a current machine
#' (estimated from the number of observations inside each grid point's
#' window, the kernel, the dimension and the number of response columns);
#' a job estimated at up to five chunks (about 1 s) is one call. Each
#' chunk copies the observations its windows reach, so where the windows
#' are wide (each holding much of the data) the chunks are made longer,
#' enough to keep those copies within about 5 % of the time.
#' Between chunks R checks for an interrupt, so Ctrl-C (or SIGINT) takes
#' effect within one chunk's time and leaves the session as it was. With
#' `progress = TRUE` a long call shows one text progress bar on one line,
#' labelled by its phase ("cross-validation 4/31" for the fourth bandwidth
#' tried, "standard errors", "kernel sums" for a long sum of its own) and
#' moved on by the chunks within each step; it appears once a phase has
#' run for half a second, and only when R is interactive and its output
#' goes to the console (not under [sink()]), so scripts and files get no
#' bar. The default of `progress` is
#' `getOption("tavirel.progress", interactive())`.
#'
#' Observations are sorted by their first coordinate before they reach the
#' engine (unsorted input is sorted first, see [convol_sums()]). Each chunk
#' gets the observations whose first coordinate can reach its windows, in
#' their sorted order, so every grid point's sum runs over the same
#' observations in the same order as in one call: the chunked, forked and
#' clustered results are identical to one call, bit for bit. Data with a
#' `NaN` first coordinate (possible in [convol_sums()] only), where the
#' library's sweep rather than the sort decides what a window holds, are
#' not split: one call does all, without interrupts or progress. For
#' unsorted data a split could change which observations a sweep reaches,
#' so the engine never splits data that are not sorted.
#'
#' @name tavirel_engine
#' @aliases tavirel.timeout tavirel.cores tavirel.progress
#' @useDynLib "tavirel_layer", .registration = TRUE, .fixes = "C_"
NULL

# The compiled layer (the first DLL of NAMESPACE) finds the library's
# routines in Tavirel.so (the second) once both are loaded.
.onLoad <- function(libname, pkgname) {
  .Call(C_bind_library)
  invisible(NULL)
}

# Per-session counter that makes the identity of each cluster call.
.engine_state <- new.env(parent = emptyenv())
.engine_state$calls <- 0

# Chunk sizing: the estimated work of one chunk, in nanoseconds of library
# time on the reference machine (docs/performance.md): about 0.2 s, short
# enough for a prompt interrupt and a smooth progress bar, long enough that
# the R work between chunks (a few subset copies and the copies .C() makes)
# stays at a few percent; longer where wide windows make each chunk copy
# much of the data (see .chunk_plan). The option tavirel.chunk_work sets
# the work of a chunk outright (the tests use it to split small jobs).
.chunk_work_default <- 2e8
# A job in one process is split only when its estimated work exceeds this
# many chunks (about 1 s).
.single_call_chunks <- 5
# A progress bar is shown for an estimated work of this many chunks (about
# 2 s) or more.
.progress_chunks <- 10L

# How a job is run: the cluster (NULL or a 'parallel' cluster), the number
# of forked cores, whether a long job shows a progress bar, the time limit
# for a cluster worker's reply, and the user's call (for errors). The user
# functions pass it down unchanged to .kernel_sums().
.exec_control <- function(cluster, cores, progress, call) {
  .check_cluster(cluster, call)
  if (!is.numeric(cores) || is.object(cores) || length(cores) != 1L ||
      is.na(cores) || cores < 1 || cores != trunc(cores) ||
      cores > .Machine$integer.max)
    .fail(call, "'cores' must be one whole number >= 1")
  cores <- as.integer(cores)
  progress <- .check_flag(progress, "progress", call)
  timeout <- getOption("tavirel.timeout", 60)
  if (!is.numeric(timeout) || length(timeout) != 1L || is.na(timeout) ||
      !(timeout > 0))
    .fail(call, "option 'tavirel.timeout' must be a positive number of seconds")
  if (cores > 1L && is.null(cluster) && .Platform$OS.type == "windows") {
    message(sprintf("forking is not available on this platform: 'cores' = %d is ignored, one process is used",
                    cores))
    cores <- 1L
  }
  if (is.null(cluster)) cores <- .fork_cores(cores) else .cluster_check(cluster, call)
  list(cluster = cluster, cores = cores, progress = progress,
       timeout = as.double(timeout), call = call)
}

# ---- the guard ------------------------------------------------------------

# An internal error: a fault of this package, not of the user's input,
# though it still names the argument concerned.
.engine_fail <- function(call, fmt, ...)
  .fail(call, paste("internal error, please report:", fmt), ...)

# v as a double vector for .C(), of length `len`: an object (a classed
# vector, S3 or S4) or an integer vector is reduced to its plain numbers
# without running any method of its class; the attributes of a plain double
# vector (dim, names) cannot run code and are kept (.C() passes the data
# alone).
.c_double <- function(v, arg, len, call = NULL) {
  if (is.object(v) || !is.double(v)) {
    if (!(typeof(v) %in% c("double", "integer")))
      .engine_fail(call, "'%s' reached the library as %s, not double", arg, typeof(v))
    attributes(v) <- NULL
    v <- as.double(v)
  }
  if (length(v) != len)
    .engine_fail(call, "'%s' holds %.0f values where the counts call for %.0f",
                 arg, length(v), len)
  v
}

# A count for .C(): one whole double in [lo, 2^31 - 1].
.c_count <- function(v, arg, lo, call = NULL) {
  if (!is.double(v) || is.object(v) || length(v) != 1L || is.na(v) ||
      v < lo || v > .Machine$integer.max || v != trunc(v))
    .engine_fail(call, "the count '%s' is not a whole number in [%d, 2^31 - 1]", arg, lo)
  v
}

# ---- one call of convol -----------------------------------------------------

# One call of convol. x: n x d, y: n x r, g: m x d (vectors when one
# column; dims are allowed, nothing else), all double, x and g in the order
# the library should sweep them. Returns the m * r sums, column-major, in
# the order of g's rows. The compiled layer checks the lengths against the
# counts at the call, whoever calls, and tells a result the library did not
# write (it could not allocate its scratch) by the NaN bits put there first.
.convol_call <- function(x, y, g, n, m, d, r, codes, call = NULL) {
  if (!is.double(codes) || length(codes) != 3L || is.object(x) ||
      is.object(y) || is.object(g))
    .engine_fail(call, "convol's arrays do not match their counts (n = %.0f, m = %.0f, d = %.0f, r = %.0f)",
                 n, m, d, r)
  res <- .Call(C_convol, c(n, m, d, r, codes), x, y, g)
  if (is.null(res))
    .fail(call, "the library could not allocate its scratch memory (%.0f coordinates, %.0f response columns): no result",
          d, r)
  res
}

# ---- chunks -----------------------------------------------------------------

# Half-width of convol's window in the first coordinate, in kernel units.
.window <- function(p) if (is.na(p) || p == 0) 5 else 1

# Estimated library time, in ns, of one in-window pair (from the reference
# timings: about 1 ns per coordinate for the compact kernels, 7 per
# coordinate for the Gaussian's exp, 45 for the sqrt and pow of the
# spherical profile with q != 0), and of one grid point's window search.
.pair_cost <- function(codes, d, r) {
  p <- codes[1L]
  q <- codes[2L]
  base <- if (is.na(p) || p <= 0) 7 * d
          else if (codes[3L] == 0 && !is.na(q) && q != 0) 45 + d
          else d
  base + 0.5 * r
}
.grid_point_cost <- 100

# Contiguous chunks of the m sorted grid points: a list of c(first, last).
# At least min_chunks (when m allows), more where the estimated work
# exceeds the chunk size, but at most max_chunks. xkey and gkey: the
# sorted first coordinates, without NaN.
.chunk_plan <- function(xkey, gkey, n, m, d, r, codes, min_chunks,
                        max_chunks = Inf) {
  given <- getOption("tavirel.chunk_work")
  target <- if (is.null(given)) .chunk_work_default else given
  cost <- .pair_cost(codes, d, r)
  # Cheap bound first: all pairs in every window.
  if (min_chunks <= 1L && (n * cost + .grid_point_cost) * m <= .single_call_chunks * target)
    return(structure(list(c(1, m)), work = 0, chunk_work = 0))
  w <- .window(codes[1L])
  cnt <- findInterval(gkey + w, xkey) -
    findInterval(gkey - w, xkey, left.open = TRUE)
  cum <- cumsum(cnt * cost + .grid_point_cost)
  total <- cum[m]
  # A job of up to five chunks' work (about 1 s) is one call: it returns
  # soon anyway, and a split would only add its copies (about 5 % of the
  # time of a wide-window job in chunks of 0.2 s).
  if (min_chunks <= 1L && total <= .single_call_chunks * target)
    return(structure(list(c(1, m)), work = total, chunk_work = total))
  k <- ceiling(total / target)
  # Every chunk copies the observations of its windows twice (a subset,
  # then .C()'s copy of it), about 8 ns per double; with wide windows
  # (most of the data in each) that would outweigh short chunks, so by
  # default chunks are made long enough for the copies to stay within 5 %
  # of the time: k <= total / (20 * 8 ns * (d + r) * mean window size).
  if (is.null(given))
    k <- min(k, floor(total / (160 * (d + r) * max(1, mean(cnt)))))
  k <- min(m, max(min_chunks, min(max_chunks, k)))
  if (k <= 1) return(structure(list(c(1, m)), work = total, chunk_work = total))
  # Grid point i goes to chunk ceiling(cum[i] / size): contiguous chunks
  # of about `size` each (a grid point whose own work exceeds the size is
  # a chunk of its own).
  id <- ceiling(cum / (total / k))
  ends <- c(which(diff(id) != 0), m)
  starts <- c(1, ends[-length(ends)] + 1)
  structure(Map(c, starts, ends), work = total,
            chunk_work = diff(c(0, cum[ends])))
}

# The observations of each chunk (grid points a..b of the sorted grid), as
# a list of c(first, last) rows of x: the observations j that can fall in
# the window of one of its grid points satisfy glo - w <= x[j, 1] <= ghi +
# w up to the rounding of the difference; the margin of w plus a few units
# in the last place of the coordinates covers that rounding, and every
# observation left out has a difference beyond the window on the same
# side for every grid point of the chunk. Bounds that come out NaN
# (infinite grid points) are widened to the whole data. Two calls of
# findInterval() for all chunks (each call checks the order of xkey once).
.chunk_rows <- function(xkey, gkey, plan, w) {
  glo <- gkey[vapply(plan, `[`, 0, 1L)]
  ghi <- gkey[vapply(plan, `[`, 0, 2L)]
  lo <- glo - (2 * w + 8 * .Machine$double.eps * abs(glo))
  hi <- ghi + (2 * w + 8 * .Machine$double.eps * abs(ghi))
  lo[is.nan(lo)] <- -Inf
  hi[is.nan(hi)] <- Inf
  a <- findInterval(lo, xkey, left.open = TRUE) + 1
  b <- findInterval(hi, xkey)
  Map(c, a, b)
}

# Rows a..b of an n-row matrix or vector (all of it without a copy when
# that is all of it).
.row_range <- function(v, a, b, n) {
  if (a == 1 && b == n) return(v)
  if (b < a) return(if (is.matrix(v)) v[integer(0), , drop = FALSE] else v[integer(0)])
  if (is.matrix(v)) v[a:b, , drop = FALSE] else v[a:b]
}

# The arguments of convol for chunk k.
.chunk_job <- function(k, plan, rows, x, y, g, n, m, d, r, codes) {
  ab <- plan[[k]]
  ji <- rows[[k]]
  nj <- max(0, ji[2L] - ji[1L] + 1)
  list(x = .row_range(x, ji[1L], ji[2L], n), y = .row_range(y, ji[1L], ji[2L], n),
       g = .row_range(g, ab[1L], ab[2L], m), n = nj, m = ab[2L] - ab[1L] + 1,
       d = d, r = r, codes = codes)
}

.run_job <- function(job, call = NULL)
  .convol_call(job$x, job$y, job$g, job$n, job$m, job$d, job$r, job$codes, call)

# Called on the master after chunk k of `total` has been added: advances
# the progress bar (NULL when none is shown), then lets R act on a pending
# interrupt (Sys.sleep() checks for one; nothing is half-written here).
.chunk_done <- function(k, total, bar) {
  if (!is.null(bar)) .phase_draw(k / total)
  Sys.sleep(0)
}

# The progress of a long call as one bar on one line, labelled by its phase
# ("cross-validation 4/31", "standard errors"): a phase has a number of
# steps, and the chunks of the sums within a step move the bar within it.
# The bar appears once a phase has run for .phase_delay seconds, and only
# when `progress` is TRUE, R is interactive and the output goes to the
# console (no sink()), so scripts and files get no bar. Phases do not nest:
# while one runs, an inner one leaves it in place.
.phase <- new.env(parent = emptyenv())
.phase_delay <- 0.5

.progress_visible <- function(ctl) {
  isTRUE(ctl$progress) && interactive() && sink.number() == 0L
}

# Starts a phase; returns TRUE when this call owns it (and must end it).
.phase_begin <- function(ctl, label, total = 1L) {
  if (!.progress_visible(ctl) || !is.null(.phase$label)) return(FALSE)
  .phase$label <- label
  .phase$total <- total
  .phase$step <- 0L
  .phase$start <- proc.time()[[3L]]
  .phase$width <- 0L
  TRUE
}

# Step k of the phase has begun (the total grows if k passes it).
.phase_step <- function(k) {
  if (is.null(.phase$label)) return(invisible())
  .phase$step <- k
  .phase$total <- max(.phase$total, k)
  .phase_draw(0)
}

# Draws the bar, the current step done to the fraction frac.
.phase_draw <- function(frac) {
  if (is.null(.phase$label) || proc.time()[[3L]] - .phase$start < .phase_delay)
    return(invisible())
  tot <- .phase$total
  done <- if (tot > 1L) (max(.phase$step, 1L) - 1 + frac) / tot else frac
  k <- round(30 * min(max(done, 0), 1))
  txt <- sprintf("%s%s |%s%s| %3d%%", .phase$label,
                 if (tot > 1L) sprintf(" %d/%d", max(.phase$step, 1L), tot) else "",
                 strrep("=", k), strrep(" ", 30L - k), round(100 * min(done, 1)))
  cat("\r", formatC(txt, width = -.phase$width), sep = "")
  .phase$width <- max(.phase$width, nchar(txt))
  utils::flush.console()
}

.phase_end <- function() {
  if (!is.null(.phase$label) && .phase$width > 0L)
    cat("\r", strrep(" ", .phase$width), "\r", sep = "")
  rm(list = ls(.phase), envir = .phase)
}

# convol over sorted x and g (see .convol_call), n x d, n x r and m x d as
# plain doubles (vectors when one column; NOTE: .convol_run passes the
# counts as doubles). The grid is split into contiguous chunks (see
# ?tavirel_engine), each summed by one call of the library over the
# observations whose first coordinate can reach its windows (with a
# margin), in their order. For data sorted by the first coordinate, every
# grid point's sum is over the same observations in the same order as in
# one call, so the results are identical. First coordinates with NaN
# (where the sweep order, not the sort, decides what a window holds) and
# data that are not sorted are not split: one call does all.
.convol_sorted <- function(x, y, g, n, m, d, r, codes, ctl) {
  call <- ctl$call
  if (is.null(ctl$timeout)) ctl$timeout <- 60
  n <- .c_count(as.double(n), "n", 0, call)
  m <- .c_count(as.double(m), "m", 0, call)
  d <- .c_count(as.double(d), "d", 1, call)
  r <- .c_count(as.double(r), "r", 0, call)
  codes <- .c_double(codes, "codes", 3, call)
  keep_dim <- function(v, rows, cols, arg) {
    v <- .c_double(v, arg, rows * cols, call)
    if (cols > 1 && !identical(dim(v), as.integer(c(rows, cols)))) {
      v <- as.vector(v)
      dim(v) <- c(rows, cols)
    }
    v
  }
  x <- keep_dim(x, n, d, "x")
  y <- keep_dim(y, n, r, "y")
  g <- keep_dim(g, m, d, "grid")
  if (m * r == 0) return(double(0))
  cluster <- ctl$cluster
  cores <- if (is.null(ctl$cores)) 1L else ctl$cores
  workers <- if (!is.null(cluster)) length(cluster) else cores
  if (n == 0 || m < 2)
    return(.convol_call(x, y, g, n, m, d, r, codes, call))
  xkey <- if (is.matrix(x)) x[, 1L] else x
  gkey <- if (is.matrix(g)) g[, 1L] else g
  if (anyNA(xkey) || anyNA(gkey) || is.unsorted(xkey) || is.unsorted(gkey))
    return(.convol_call(x, y, g, n, m, d, r, codes, call))
  # Forked children: one fork per core, each taking chunks in turn (see
  # .run_forked), so the chunks keep their usual size.
  plan <- .chunk_plan(xkey, gkey, n, m, d, r, codes, min(workers, m))
  if (length(plan) == 1L)
    return(.convol_call(x, y, g, n, m, d, r, codes, call))
  w <- .window(codes[1L])
  rows <- .chunk_rows(xkey, gkey, plan, w)
  job <- function(k) .chunk_job(k, plan, rows, x, y, g, n, m, d, r, codes)
  nk <- length(plan)
  bar <- NULL
  target <- getOption("tavirel.chunk_work", .chunk_work_default)
  if (.progress_visible(ctl) && (!is.null(.phase$label) ||
                                 attr(plan, "work") >= .progress_chunks * target)) {
    bar <- TRUE
    if (.phase_begin(ctl, "kernel sums")) on.exit(.phase_end())
  }
  res <- matrix(0, m, r)
  put <- function(k, part) {
    ab <- plan[[k]]
    if (!is.double(part) || length(part) != (ab[2L] - ab[1L] + 1) * r)
      .engine_fail(call, "chunk %d came back with %d values", k, length(part))
    res[ab[1L]:ab[2L], ] <<- part
  }
  if (!is.null(cluster) && workers >= 2L) {
    .run_cluster(cluster, plan, rows, x, y, g, n, d, r, codes, put, bar, ctl)
  } else if (cores >= 2L) {
    .run_forked(cores, nk, job, put, bar, ctl)
  } else {
    for (k in seq_len(nk)) {
      put(k, .run_job(job(k), call))
      .chunk_done(k, nk, bar)
    }
  }
  as.vector(res)
}

