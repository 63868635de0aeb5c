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

# The compiled layer keeps the scratch block of the last large sum for the
# next one (src/layer/sums.cpp), and the shared block of the last large
# job on forked cores (src/layer/split.cpp); unloading the package lets
# them go.
.onUnload <- function(libpath) {
  .Call(C_sums_forget)
  .Call(C_split_forget)
  invisible(NULL)
}

# Per-session counter that makes the identity of each cluster call.
.engine_state <- new.env(parent = emptyenv())
.engine_state$calls <- 0

# Chunk sizing: the estimated work of one chunk, in nanoseconds of library
# time on the reference machine (docs/performance.md): about 0.2 s, short
# enough for a prompt interrupt and a smooth progress bar, long enough that
# the R work between chunks stays at a few percent; longer where wide
# windows make each chunk pass over much of the data (see .chunk_plan).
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
  # The common case (no cluster, one core, a flag, a valid time limit) in a
  # few operations; anything else is checked below.
  if (is.null(cluster) && (identical(cores, 1L) || identical(cores, 1)) &&
      is.logical(progress) && length(progress) == 1L && !is.na(progress) &&
      !is.object(progress)) {
    timeout <- getOption("tavirel.timeout", 60)
    if (is.double(timeout) && length(timeout) == 1L && !is.object(timeout) &&
        !is.na(timeout) && timeout > 0)
      return(list(cluster = NULL, cores = 1L, progress = progress,
                  timeout = timeout, call = call))
  }
  .check_cluster(cluster, call)
  if (!is.numeric(cores) || is.object(cores) || length(cores) != 1L ||
      is.na(cores) || cores < 1 || cores != trunc(cores) ||
      cores > .Machine$integer.max)
    .fail(call, "`cores` must be one whole number >= 1")
  cores <- as.integer(cores)
  progress <- .check_flag(progress, "progress", call)
  timeout <- getOption("tavirel.timeout", 60)
  if (!is.numeric(timeout) || length(timeout) != 1L || is.na(timeout) ||
      !(timeout > 0))
    .fail(call, "option `tavirel.timeout` must be a positive number of seconds")
  if (cores > 1L && is.null(cluster) && .Platform$OS.type == "windows") {
    message(sprintf("forking is not available on this platform: `cores` = %d is ignored, one process is used",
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

# The work of one chunk, in ns of library time: .chunk_work_default unless
# .engine_state$chunk_work holds another (the tests set it to split small
# jobs).
.chunk_target <- function() {
  given <- .engine_state$chunk_work
  if (is.null(given)) .chunk_work_default else given
}

# Contiguous chunks of the m sorted grid points of the prepared job prep: a
# list of c(first, last). At least min_chunks (when m allows), more where
# the estimated work exceeds the chunk size, but at most max_chunks.
.chunk_plan <- function(prep, n, m, d, r, codes, min_chunks, max_chunks = Inf) {
  given <- .engine_state$chunk_work
  target <- .chunk_target()
  cost <- .pair_cost(codes, d, r)
  # Cheap bound first: all pairs in every window.
  if (min_chunks <= 1L && (n * cost + .grid_point_cost) * m <= .single_call_chunks * target)
    return(structure(list(c(1, m)), work = 0, chunk_work = 0))
  cnt <- .Call(C_window_counts, prep, .window(codes[1L]))
  cum <- cumsum(cnt * cost + .grid_point_cost)
  total <- cum[m]
  # A job of up to five chunks' work (about 1 s) is one call: it returns
  # soon anyway.
  if (min_chunks <= 1L && total <= .single_call_chunks * target)
    return(structure(list(c(1, m)), work = total, chunk_work = total))
  k <- ceiling(total / target)
  # A chunk reads its observations in place, but the window search and the
  # start of every sweep still pass over the observations of its windows;
  # with wide windows (most of the data in each) chunks are made long
  # enough for that to stay within about 5 % of the time.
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

# The observations of each chunk, as a list of c(first, last) rows of the
# sorted data: those that can fall in the window of one of its grid points
# (see tl_chunk_rows in src/layer/sums.cpp for the margin).
.chunk_rows <- function(prep, plan, w) {
  ab <- .Call(C_chunk_rows, prep, vapply(plan, `[`, 0, 1L), vapply(plan, `[`, 0, 2L), w)
  lapply(seq_along(plan), function(k) ab[, k])
}

# Rows a..b of an n-row matrix or vector (all of it without a copy when
# that is all of it).
.row_range <- function(v, a, b, n) {
  if (a == 1 && b == n) return(v)
  if (b < a) return(if (is.matrix(v)) v[integer(0), , drop = FALSE] else v[integer(0)])
  if (is.matrix(v)) v[a:b, , drop = FALSE] else v[a:b]
}

# The sums of one chunk, c(first grid point, last, first observation,
# last), of the prepared job prep: the library reads the data in place.
.prep_sums <- function(prep, ch, call = NULL) {
  res <- .Call(C_sums_chunk, prep, ch[1L], ch[2L], ch[3L], ch[4L])
  if (is.null(res)) {
    info <- prep[[6L]]
    .fail(call, "the library could not allocate its scratch memory (%.0f coordinates, %.0f response columns): no result",
          info[3L], info[4L])
  }
  res
}

# A chunk's job: a chunk of a split job (.split_sums), a chunk of a
# prepared job (forked children read the parent's data), or the arrays
# themselves (a cluster worker's).
.run_job <- function(job, call = NULL) {
  if (!is.null(job$split)) return(.split_chunk(job$split, job$chunk, call))
  if (!is.null(job$prep)) return(.prep_sums(job$prep, job$chunk, call))
  .convol_call(job$x, job$y, job$g, job$n, job$m, job$d, job$r, job$codes, call)
}

# Called on the master after chunk k of `total` has been added: advances
# the progress bar (NULL when none is shown), then lets R act on a pending
# interrupt (Sys.sleep() checks for one; nothing is half-written here).
.chunk_done <- function(k, total, bar) {
  if (!is.null(bar)) .phase_draw(k / total)
  Sys.sleep(0)
}

# The progress bar of the sums of a job of chunks `plan` (.chunk_plan,
# .split_plan): TRUE where one is shown (progress is visible, and a phase
# is running whose bar the chunks move, or the job is long enough to want
# a phase "kernel sums" of its own), else NULL.
.sums_bar <- function(ctl, plan) {
  if (.progress_visible(ctl) && (!is.null(.phase$label) ||
                                 attr(plan, "work") >= .progress_chunks * .chunk_target()))
    TRUE
}

# The m x r sums of a job of chunks `plan`, chunk by chunk as they come
# back: put(k, part) checks that part holds the sums of chunk k (rows
# plan[[k]][1] to plan[[k]][2], r columns; an error naming the chunk
# otherwise) and writes them into their rows, value() gives the matrix
# (zeros in rows no chunk wrote).
.chunk_results <- function(plan, m, r, call) {
  res <- matrix(0, m, r)
  list(put = function(k, part) {
    ab <- plan[[k]]
    if (!is.double(part) || length(part) != (ab[2L] - ab[1L] + 1) * r)
      .engine_fail(call, "chunk %d came back with %d values", k, length(part))
    res[ab[1L]:ab[2L], ] <<- part
  }, value = function() res)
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

# The m x r sums of the prepared job prep (C_sums_prepare: n observations
# and m grid points sorted by their first coordinate, d coordinates, r
# response columns), in the sorted grid order. The grid is split into
# contiguous chunks (see ?tavirel_engine), each summed by one call of the
# library over the observations whose first coordinate can reach its
# windows (with a margin), in their order, so every grid point's sum is
# over the same observations in the same order as in one call and the
# results are identical. Data with a NaN first coordinate (where the sweep
# order, not the sort, decides what a window holds) are not split.
.engine_sums <- function(prep, n, m, d, r, codes, ctl) {
  call <- ctl$call
  if (is.null(ctl$timeout)) ctl$timeout <- 60
  cluster <- ctl$cluster
  cores <- if (is.null(ctl$cores)) 1L else ctl$cores
  workers <- if (!is.null(cluster)) length(cluster) else cores
  one <- function() .prep_sums(prep, c(1, m, 1, n), call)
  if (n == 0 || m < 2 || .Call(C_sums_flags, prep)[3L]) return(one())
  # Forked children: one fork per core, each taking chunks in turn (see
  # .run_forked), so the chunks keep their usual size.
  plan <- .chunk_plan(prep, n, m, d, r, codes, min(workers, m))
  if (length(plan) == 1L) return(one())
  w <- .window(codes[1L])
  rows <- .chunk_rows(prep, plan, w)
  job <- function(k) list(prep = prep, chunk = c(plan[[k]], rows[[k]]))
  nk <- length(plan)
  bar <- .sums_bar(ctl, plan)
  if (!is.null(bar) && .phase_begin(ctl, "kernel sums")) on.exit(.phase_end())
  acc <- .chunk_results(plan, m, r, call)
  put <- acc$put
  if (!is.null(cluster) && workers >= 2L) {
    arr <- .Call(C_sums_arrays, prep)
    .run_cluster(cluster, plan, rows, arr$x, arr$y, prep[[4L]], n, d, r, codes, put,
                 bar, ctl)
  } else if (cores >= 2L) {
    .run_forked(cores, nk, job, put, bar, ctl)
  } else {
    for (k in seq_len(nk)) {
      put(k, .run_job(job(k), call))
      .chunk_done(k, nk, bar)
    }
  }
  acc$value()
}
