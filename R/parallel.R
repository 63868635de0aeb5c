# Parallel execution of a job's chunks: forked cores and 'parallel' clusters.
#
# Both take the chunk plan of .convol_sorted() (engine.R) and its put()
# callback, and return only when every chunk's sums have been put; both
# give the same bits as one call, since each chunk is the same library
# call on the same rows in the same order.
#
# What this file relies on in 'parallel': mcparallel() and mccollect() for
# forked children (Unix only; mccollect() also takes a process id), the
# unexported children() (the session's forked children, to find a child
# forked just before a time limit struck), and detectCores(); for the
# workers that sort their own shares (.split_sums), memory that a mapping
# made before fork() shares between the parent and its children (an
# anonymous shared mapping, made and unmapped by src/layer/split.cpp). For
# clusters: the node structure of socket clusters (a list with a
# 'sockconn' in $con, class "SOCK0node" for the native-byte-order
# variant), the message format its workers read (a list of type "EXEC"
# with data = list(fun, args, return, tag), serialised whole; a worker
# reads one message at a time and answers each before reading the next)
# and reply with (a list holding value, success and tag), and the
# unexported sendCall() and recvOneResult() for nodes of other kinds.
#
# And in base R, for the courier of a cluster call (see .run_cluster):
# R checks for interrupts and for the limits of setTimeLimit() inside
# socket reads and writes (while it waits for the peer), so an R process
# that writes a message of some megabytes can be stopped halfway by
# either, and suspendInterrupts() does not hold them off there; a forked
# child does not see the interrupts sent to the session's own process
# and can lift the limits for itself.

#' @section Forked cores:
#' `cores = k` (default `getOption("tavirel.cores", 1L)`) runs the chunks
#' in `k` forked R processes ([parallel::mcparallel()]), forked once per
#' call, each taking the next chunk not yet taken until none is left. `k`
#' is cut to the machine's cores ([parallel::detectCores()]), with a
#' message saying so: more children than cores only share the same cores.
#' The children read the parent's data (nothing is copied or shipped) and
#' return only their sums. For the smoothers ([kernel_regression()],
#' [kernel_density()]) the children also sort the observations
#' themselves: the parent only finds the range of the first coordinate
#' and a histogram of it, and each child sorts about `n / k` observations
#' (those of one run of bins) into its rows of a block of memory that
#' all of them share, so that the serial part of the call stays a few
#' passes over the first coordinate; the rows come out in the order of
#' the serial call, ties included, and the sums have its bits. The chunks
#' there shrink towards the end of the job, so that the children end
#' within a small chunk's time of each other. Where forking is not
#' available (Windows) the job runs in one process, with a message saying
#' so. An interrupt of the parent ends the children it started; a child
#' that is lost, or that waits more than `getOption("tavirel.timeout",
#' 60)` seconds for the others' data, is an error.
#'
#' @section Clusters:
#' With `cluster` (a cluster of the \pkg{parallel} package; it takes
#' precedence over `cores`) the chunks are grouped into one contiguous
#' share of the grid per worker, balanced by their estimated work. Each
#' worker receives the observations its share needs once per call, with
#' its first chunk, and then one chunk of grid points at a time. Every
#' job carries the identity of the call that sent it, and a reply is used
#' only by that call: after an interrupted call, its late replies are read
#' and discarded, never returned by a later call.
#'
#' On Unix, the messages to and from the workers of a socket cluster (those
#' of [parallel::makeCluster()], PSOCK and FORK) are written and read by a
#' forked child of the session, so that neither an interrupt nor a limit
#' of [setTimeLimit()] that stops the call can leave half a message on a
#' connection: the call stops at once, the child sends no further chunk
#' and ends when the workers have answered the chunks they hold (the call
#' waits up to 5 s for that), and the next call, or any other use of the
#' cluster, finds every connection at a message boundary. Only an
#' interrupt that reaches that child itself (Ctrl-C in a terminal reaches
#' the whole process group) inside a message can cut a connection (it is
#' seen within 0.1 s, even by a write that a stopped worker does not take
#' in); that worker's connection is then closed, and the error, like every
#' later call with the cluster, says so. One that reaches the child
#' between messages is an error of the call that leaves the cluster
#' usable. A cluster stopped with [parallel::stopCluster()] is an error on
#' every call, whatever the size of the job.
#'
#' A worker that stops answering gives an error after
#' `getOption("tavirel.timeout", 60)` seconds without a reply to its
#' current chunk (the error names the worker; the cluster can be used
#' again once it answers); a worker whose process has ended gives an
#' error saying that the cluster cannot be used again. Workers must be
#' able to load Tavirel from the library tree the master uses. The time
#' limit applies to socket clusters; other cluster types are waited for
#' without a limit, and their messages are exchanged by the session
#' itself.
#'
#' @name tavirel_engine
NULL

# Per-session state of the cluster exchange: the courier of the last call
# while it may still be running (see .run_cluster), the connections known
# to be cut inside a message, with the reason, and the number of cores.
.cluster_state <- new.env(parent = emptyenv())
.cluster_state$courier <- NULL
.cluster_state$broken <- list()

# ---- forked cores -------------------------------------------------------------

# The number of forked children a job may run at once: the request, but at
# most the machine's cores (parallel::detectCores(), read once per session;
# one when it is unknown), with a message when the request was cut. More
# children than cores only share the same cores, each with its own fork.
.fork_cores <- function(cores) {
  if (cores <= 1L) return(cores)
  avail <- .cluster_state$cores
  if (is.null(avail)) {
    avail <- suppressWarnings(as.integer(parallel::detectCores()))
    if (length(avail) != 1L || is.na(avail) || avail < 1L) avail <- 1L
    .cluster_state$cores <- avail
  }
  if (cores > avail) {
    message(sprintf("`cores` = %d is more than the %d cores of this machine: at most %d forked processes are used",
                    cores, avail, avail))
    cores <- avail
  }
  cores
}

# Chunks 1..nk on min(cores, nk) forked children, one fork per child: the
# children share the parent's data and take the chunks one at a time, in
# order, each claiming the next one not yet taken (a directory made with
# dir.create(), which only one process can make); each returns the sums
# of its chunks at the end. So the chunks can be small (a prompt
# progress bar and an even end) without a fork for each. A marker file
# per chunk done lets the parent count them for the progress bar. A child
# that ends without its result, or fails, is an error; so is a job in
# which no chunk is done for ctl$timeout seconds (twice that with setup).
# Children still running when this function exits (an interrupt, an
# error) are ended and collected. setup, when given, is called as
# setup(i) in child i before it takes its first chunk (see .split_sums).
.run_forked <- function(cores, nk, job, put, bar, ctl, setup = NULL) {
  call <- ctl$call
  q <- tempfile("tavirel-chunks-")
  dir.create(q)
  active <- list()                    # the running children, named by pid
  on.exit({
    if (length(active)) {
      for (j in active) tools::pskill(j$pid, tools::SIGKILL)
      suppressWarnings(try(parallel::mccollect(active, wait = TRUE), silent = TRUE))
    }
    unlink(q, recursive = TRUE)
  })
  # Each child also returns the clock times of its start, of the end of
  # its setup and of the start and end of each of its chunks.
  child <- function(i) {
    t0 <- .clock()
    if (!is.null(setup)) setup(i)
    t1 <- .clock()
    ks <- integer(0)
    vals <- list()
    tk <- numeric(0)
    for (k in seq_len(nk)) {
      if (!dir.create(file.path(q, k), showWarnings = FALSE)) next
      ta <- .clock()
      vals[[length(vals) + 1L]] <- .run_job(job(k))
      ks <- c(ks, k)
      tk <- c(tk, ta, .clock())
      file.create(file.path(q, paste0("d", k)))
    }
    list(k = ks, v = vals, t = c(start = t0, setup = t1), tk = tk)
  }
  stamps <- list(fork = .clock())
  for (i in seq_len(min(cores, nk))) {
    jb <- parallel::mcparallel(child(i), mc.set.seed = FALSE)
    active[[as.character(jb$pid)]] <- jb
  }
  stamps$forked <- .clock()
  shown <- 0L
  moved <- proc.time()[[3L]]
  # Workers that prepare their data (setup) wait for each other's data
  # with a limit of their own, ctl$timeout, and report it; the parent's
  # limit is then twice that, so that it stops only workers hung inside
  # a chunk, not the wait that a worker reports better.
  limit <- if (is.null(setup)) ctl$timeout else 2 * ctl$timeout
  results <- list()
  while (length(active)) {
    got <- suppressWarnings(parallel::mccollect(active, wait = FALSE, timeout = 0.2))
    for (key in names(got)) {
      v <- got[[key]]
      active[[key]] <- NULL
      if (is.null(v))
        .fail(call, "a forked worker (process %s) ended without a result", key)
      if (inherits(v, "try-error"))
        .fail(call, "a forked worker (process %s) failed: %s", key,
              sub("\n$", "", as.character(v)))
      results[[key]] <- v
    }
    k <- length(list.files(q, pattern = "^d"))
    if (k > shown) {
      for (j in seq.int(shown + 1L, k)) .chunk_done(j, nk, bar)
      shown <- k
      moved <- proc.time()[[3L]]
    } else if (proc.time()[[3L]] - moved > limit) {
      .fail(call, "the forked workers finished no chunk within %g s (option `tavirel.timeout`)",
            limit)
    }
    Sys.sleep(0)
  }
  stamps$collected <- .clock()
  got_k <- unlist(lapply(results, `[[`, "k"))
  if (length(got_k) != nk || anyDuplicated(got_k))
    .fail(call, "internal error, please report: the forked workers returned %d chunks of %d",
          length(got_k), nk)
  for (v in results)
    for (j in seq_along(v$k)) put(v$k[j], v$v[[j]])
  if (shown < nk) for (j in seq.int(shown + 1L, nk)) .chunk_done(j, nk, bar)
  stamps$put <- .clock()
  stamps$workers <- lapply(unname(results), function(v)
    list(t = v$t, k = v$k, tk = matrix(v$tk, ncol = 2L, byrow = TRUE)))
  .engine_state$fork_times <- stamps
  invisible(NULL)
}

# The wall clock, in seconds (the same in the parent and its children):
# the phases of the last forked job are kept in .engine_state$fork_times
# and .engine_state$split_times for the benchmarks.
.clock <- function() as.double(Sys.time())

# ---- forked cores: workers that prepare their own data -------------------------

# The bins of the histogram of the first coordinate (src/layer/split.cpp):
# enough for even buckets and a fair estimate of the window counts.
.split_bins <- function(n) as.double(min(65536, max(64, n %/% 16)))

# The kernel sums of .kernel_sums() (before the edge correction, which
# follows here) on forked cores, with the sorting and gathering done by
# the workers themselves (src/layer/split.cpp): the parent reads the first
# coordinate twice (its range and a histogram), maps one shared block and
# forks; worker i sorts the observations of the i-th bucket of bins (about
# n / k of them) into their rows of the block and then takes chunks of the
# grid as .run_forked() hands them out, each chunk waiting for the buckets
# it reads. The rows end up in the order and with the values of the serial
# preparation, so the sums have its bits. NULL where this way does not
# apply (no fork, a first coordinate that is not finite everywhere, fewer
# than two observations or grid points, no shared memory): the caller then
# prepares the data itself.
.split_sums <- function(s, cols, h, codes, call, ctl) {
  n <- s$n
  m <- .nrows(s$grid)
  if (.Platform$OS.type != "unix" || n < 2L || m < 2L) return(NULL)
  times <- list(enter = .clock())
  su <- .Call(C_split_setup, s$x, cols, s$grid, as.double(h), codes, .split_bins(n))
  if (is.null(su)) return(NULL)
  handle <- su[[1L]]
  on.exit(.Call(C_split_release, handle))
  times$setup <- .clock()
  flags <- su[[4L]]
  if (flags[1L] || flags[2L])
    .fail(call, "`bandwidth` is too small for the scale of `%s`: scaled coordinates overflow",
          if (flags[1L]) "x" else "grid")
  r <- length(cols)
  plan <- .split_plan(su[[2L]], s$d, r, codes, ctl$cores)
  nk <- length(plan)
  nw <- min(ctl$cores, nk)
  timeout <- if (is.null(ctl$timeout)) 60 else ctl$timeout
  if (!.Call(C_split_buckets, handle, as.double(nw), as.double(timeout))) return(NULL)
  times$buckets <- .clock()
  bar <- .sums_bar(ctl, plan)
  if (!is.null(bar) && .phase_begin(ctl, "kernel sums")) on.exit(.phase_end(), add = TRUE)
  acc <- .chunk_results(plan, m, r, call)
  setup <- function(i) .split_prepare(handle, i)
  job <- function(k) list(split = handle, chunk = plan[[k]])
  .run_forked(nw, nk, job, acc$put, bar, ctl, setup)
  times$run <- .clock()
  res <- acc$value()
  og <- su[[3L]]
  if (!is.null(og)) {
    out <- res
    out[og, ] <- res
    res <- out
  }
  res <- .put_rows_back(.edge_correct(s, cols, h, codes, res, handle), s$gi, s$m)
  times$edge <- .clock()
  times$chunks <- nk
  .engine_state$split_times <- times
  res
}

# Worker i of a split job: its bucket of observations into the shared
# rows. (Each chunk then waits, up to the time limit of a reply, for the
# buckets it reads.)
.split_prepare <- function(handle, i) {
  .Call(C_split_sort, handle, as.double(i))
  invisible(NULL)
}

# The sums of chunk c(first, last) of sorted grid points of a split job.
.split_chunk <- function(handle, chunk, call = NULL) {
  res <- .Call(C_split_chunk, handle, chunk[1L], chunk[2L])
  if (is.null(res))
    .fail(call, "the library could not allocate its scratch memory: no result")
  res
}

# Contiguous chunks of the sorted grid points of a split job, from the
# estimated window count of each (cnt): chunks of the usual size
# (.chunk_target(), made longer where wide windows make every chunk pass
# over much of the data, as in .chunk_plan()) while much work is left,
# then smaller ones, each about half of a worker's share of the work left
# but at least an eighth of the usual size, so that the workers end
# within a small chunk's time of each other. At least min(cores, m)
# chunks.
.split_plan <- function(cnt, d, r, codes, cores) {
  m <- length(cnt)
  target <- .chunk_target()
  cum <- cumsum(cnt * .pair_cost(codes, d, r) + .grid_point_cost)
  total <- cum[m]
  bulk <- target
  if (is.null(.engine_state$chunk_work))
    bulk <- max(target, 160 * (d + r) * max(1, mean(cnt)))
  least <- bulk / 8
  ends <- numeric(0)
  done <- 0
  i <- 0
  while (i < m) {
    size <- max(min(bulk, (total - done) / (2 * cores)), least)
    e <- min(m, max(findInterval(done + size, cum), i + 1))
    ends <- c(ends, e)
    i <- e
    done <- cum[e]
  }
  want <- min(cores, m)
  if (length(ends) < want) {
    id <- ceiling(cum / (total / want))
    ends <- c(which(diff(id) != 0), m)
  }
  starts <- c(1, ends[-length(ends)] + 1)
  structure(Map(c, starts, ends), work = total, chunk_work = diff(c(0, cum[ends])))
}

# ---- clusters -----------------------------------------------------------------

# Worker side: loads the package from the library tree the master uses (the
# DLL comes with the namespace) and runs the job there. Its environment is
# set to the global one before it is shipped, so that serialising it does
# not require the worker to find the namespace.
.convol_worker <- function(job, lib) {
  if (!isNamespaceLoaded("Tavirel"))
    loadNamespace("Tavirel", lib.loc = c(lib, .libPaths()))
  get(".worker_job", envir = asNamespace("Tavirel"))(job)
}

# One chunk on a worker. The first job of a call brings the observations
# of all the worker's chunks (rows of the sorted data), which the worker
# keeps for the call; every job names the rows of its chunk within them,
# and brings its grid points. The last job of the worker's share drops
# them.
.worker_job <- function(job) {
  st <- .engine_state
  if (!is.null(job$x))
    st$cache <- list(id = job$id, x = job$x, y = job$y, n = job$nb)
  cache <- st$cache
  if (is.null(cache) || !identical(cache$id, job$id))
    stop("this worker does not hold the observations of the call")
  ji <- job$rows
  part <- list(x = .row_range(cache$x, ji[1L], ji[2L], cache$n),
               y = .row_range(cache$y, ji[1L], ji[2L], cache$n),
               g = job$g, n = max(0, ji[2L] - ji[1L] + 1), m = job$m,
               d = job$d, r = job$r, codes = job$codes)
  if (isTRUE(job$last)) st$cache <- NULL
  .run_job(part)
}

.socket_cluster <- function(cluster)
  all(vapply(cluster, function(node) is.list(node) && inherits(node$con, "sockconn"), TRUE))

# The connection of a node, or NULL for nodes without one.
.node_con <- function(node)
  if (is.list(node) && inherits(node$con, "connection")) node$con else NULL

# The reason recorded for a connection cut inside a message, or NULL.
.broken_reason <- function(con) {
  id <- attr(con, "conn_id")
  for (b in .cluster_state$broken)
    if (identical(b$id, id) && identical(b$number, as.integer(con))) return(b$reason)
  NULL
}

# Records that the connection of worker i was cut inside a message, and
# closes it, so that parallel's own functions fail at once on it instead
# of waiting for the rest of a message that never comes.
.mark_broken <- function(con, i, reason) {
  if (is.null(con)) return(invisible(NULL))
  .cluster_state$broken <- c(.cluster_state$broken,
    list(list(id = attr(con, "conn_id"), number = as.integer(con),
              reason = sprintf("%s; its connection was closed, so the cluster cannot be used again: stop it with parallel::stopCluster() and make a new one",
                               reason))))
  try(close(con), silent = TRUE)
  invisible(NULL)
}

# Checked before any work of a call with a cluster (see .exec_control()),
# whatever the size of the job: a cluster whose connection to a worker is
# closed (stopped with parallel::stopCluster(), or closed here after a
# message to it was cut) is an error naming the reason.
.cluster_check <- function(cluster, call) {
  for (i in seq_along(cluster)) {
    con <- .node_con(cluster[[i]])
    if (is.null(con)) next
    why <- .broken_reason(con)
    if (!is.null(why))
      .fail(call, "worker %d of the cluster: %s", i, why)
    open <- tryCatch(isOpen(con), error = function(e) FALSE)
    if (!open)
      .fail(call, "the cluster is stopped: its connection to worker %d is closed (parallel::stopCluster() was called on it); make a new one with parallel::makeCluster()",
            i)
  }
  invisible(cluster)
}

.cluster_dead <- function(call, i, what)
  .fail(call, "worker %d of the cluster has stopped (%s); the cluster cannot be used again: stop it with parallel::stopCluster() and make a new one",
        i, what)

# The message that asks worker `node` of a socket cluster for the call
# fun(args) tagged with `tag` (the one parallel's own sendCall() posts:
# type "EXEC", the function, its arguments, the tag), serialised, to be
# written in one piece by .cluster_send(): written the way serialize()
# streams it, in many small writes, each message of some kilobytes waits
# for the peer's delayed acknowledgement (about 40 ms on Linux), which
# would dominate a chunk's time.
.cluster_message <- function(node, fun, args, tag) {
  msg <- list(type = "EXEC",
              data = list(fun = fun, args = args, return = TRUE, tag = tag),
              tag = NULL)
  serialize(msg, NULL, xdr = !inherits(node, "SOCK0node"))
}

# Sends worker `node` the message `msg` of .cluster_message() (a socket
# cluster), or, for nodes of other kinds, the call fun(args) by sendCall().
.cluster_send <- function(node, msg, fun, args, tag) {
  if (is.null(msg))
    return(parallel:::sendCall(node, fun, args, tag = tag))
  writeBin(msg, node$con)
  invisible(NULL)
}

# In the courier (see .courier), where interrupts are held off outside
# the waits of its sockets: TRUE when an interrupt has arrived since the
# last of those waits, and is now taken. Called just before each message
# is written or read, so that an interrupt that arrived between messages
# (while the courier prepared the next one, or handled a reply) stops the
# exchange there instead of being acted on inside the next message.
.interrupt_taken <- function()
  tryCatch({allowInterrupts(Sys.sleep(0)); FALSE}, interrupt = function(e) TRUE)

# One message from worker i of a socket cluster, or an error saying that
# the worker has stopped.
.cluster_read <- function(cluster, i, call) {
  msg <- tryCatch(unserialize(cluster[[i]]$con), error = function(e) e)
  if (inherits(msg, "error")) .cluster_dead(call, i, conditionMessage(msg))
  msg
}

# The exchange of one call with the workers of a cluster: the chunks of
# `plan` are grouped into one contiguous share per worker, balanced by
# their estimated work; a worker receives the observations of its share
# once, with its first chunk, then one chunk at a time, the next as soon
# as it answers (so a reply is expected within about a chunk's time).
# Each job is tagged with the call's identity `id` and its chunk; a reply
# with another identity (left over from an interrupted call) is
# discarded. A worker that sends nothing for ctl$timeout seconds while it
# holds a chunk is an error. put(k, value) takes chunk k's sums,
# tick(done) the count of chunks done; stop_asked() (checked between
# messages) asks the exchange to send no more chunks and to end once the
# replies to the chunks sent have been read; so does taken() (checked just
# before each message is written or read; see .interrupt_taken()), which
# also records that an interrupt stopped the exchange (`interrupted`).
#
# Returns an environment whose run() does the exchange; its state stays
# there, so run() can be called again after an interrupt that fell
# between messages, and `busy` names the worker whose message was being
# written or read (0 when none).
.cluster_exchange <- function(cluster, plan, rows, x, y, g, n, d, r, codes,
                              ctl, id, put, tick, stop_asked = function() FALSE,
                              taken = function() FALSE) {
  ex <- environment()
  call <- ctl$call
  nk <- length(plan)
  nw <- min(length(cluster), nk)
  cum <- cumsum(attr(plan, "chunk_work"))
  share <- pmax(1, pmin(nw, ceiling(cum / (cum[nk] / nw))))
  queue <- lapply(seq_len(nw), function(i) which(share == i))
  lib <- dirname(getNamespaceInfo("Tavirel", "path"))
  worker <- .convol_worker
  environment(worker) <- globalenv()
  sockets <- .socket_cluster(cluster)
  cons <- if (sockets) lapply(cluster, function(node) node$con) else NULL
  # The rows of x each worker holds: first and last row of its share.
  held <- lapply(queue, function(ks) {
    if (!length(ks)) return(c(1, 0))
    c(min(vapply(rows[ks], `[`, 0, 1L)), max(vapply(rows[ks], `[`, 0, 2L)))
  })
  holding <- rep(NA_integer_, nw)     # the chunk each worker works on
  deadline <- rep(Inf, nw)
  sent <- integer(nw)                 # chunks sent to each worker so far
  done <- 0L
  busy <- 0L
  stopping <- FALSE
  interrupted <- FALSE
  drained <- !sockets
  # An interrupt taken between messages: no chunk is sent after it.
  check <- function() {
    if (taken()) {
      interrupted <<- TRUE
      stopping <<- TRUE
    }
  }
  read_msg <- function(i) {
    check()
    busy <<- i
    msg <- .cluster_read(cluster, i, call)
    busy <<- 0L
    msg
  }
  send_next <- function(i) {
    if (stopping || sent[i] >= length(queue[[i]])) return(FALSE)
    first <- sent[i] == 0L
    k <- queue[[i]][sent[i] + 1L]
    hb <- held[[i]]
    ab <- plan[[k]]
    job <- list(id = id, chunk = k, rows = rows[[k]] - hb[1L] + 1,
                g = .row_range(g, ab[1L], ab[2L], .nrows(g)), m = ab[2L] - ab[1L] + 1,
                d = d, r = r, codes = codes, nb = max(0, hb[2L] - hb[1L] + 1),
                last = sent[i] + 1L == length(queue[[i]]))
    if (first) {
      job$x <- .row_range(x, hb[1L], hb[2L], n)
      job$y <- .row_range(y, hb[1L], hb[2L], n)
    }
    tag <- list(id = id, chunk = k)
    msg <- if (sockets) .cluster_message(cluster[[i]], worker, list(job, lib), tag)
    check()
    if (stopping) return(FALSE)
    busy <<- i
    ok <- tryCatch({
      .cluster_send(cluster[[i]], msg, worker, list(job, lib), tag)
      TRUE
    }, error = function(e) conditionMessage(e))
    if (!isTRUE(ok)) .cluster_dead(call, i, ok)
    busy <<- 0L
    sent[i] <<- sent[i] + 1L
    holding[i] <<- k
    deadline[i] <<- proc.time()[[3L]] + ctl$timeout
    TRUE
  }
  run <- function() {
    # Replies already waiting are from earlier, interrupted calls.
    while (!drained) {
      ready <- which(socketSelect(cons, timeout = 0))
      if (!length(ready)) drained <<- TRUE
      for (i in ready) read_msg(i)
    }
    if (!stopping && stop_asked()) stopping <<- TRUE
    for (i in seq_len(nw)) if (sent[i] == 0L) send_next(i)
    while (any(!is.na(holding))) {
      if (!stopping && stop_asked()) stopping <<- TRUE
      if (sockets) {
        busy_w <- which(!is.na(holding))
        wait <- max(0, min(deadline[busy_w]) - proc.time()[[3L]])
        ready <- busy_w[socketSelect(cons[busy_w], timeout = min(wait, 0.1))]
        if (!length(ready)) {
          late <- busy_w[deadline[busy_w] <= proc.time()[[3L]]]
          if (length(late))
            .fail(call, "worker %d of the cluster sent no reply within %g s (option `tavirel.timeout`); it may be hung, interrupted or still busy with an earlier job; the cluster can be used again once it answers, otherwise stop it with parallel::stopCluster()",
                  late[1L], ctl$timeout)
          next
        }
        replies <- lapply(ready, function(i) {
          msg <- read_msg(i)
          list(node = i, value = msg$value, success = !identical(msg$success, FALSE),
               tag = msg$tag)
        })
      } else {
        v <- parallel:::recvOneResult(cluster)
        replies <- list(list(node = v$node, value = v$value,
                             success = !inherits(v$value, "try-error"), tag = v$tag))
      }
      for (rp in replies) {
        i <- rp$node
        # Any message shows the worker is alive; a stale one means it has
        # now turned to this call's job.
        deadline[i] <<- proc.time()[[3L]] + ctl$timeout
        if (!is.list(rp$tag) || !identical(rp$tag$id, id)) next
        k <- rp$tag$chunk
        if (i > nw || !identical(holding[i], k)) next
        if (!rp$success)
          .fail(call, "worker %d of the cluster failed on its chunk: %s", i,
                sub("\n$", "", paste(as.character(rp$value), collapse = " ")))
        put(k, rp$value)
        holding[i] <<- NA_integer_
        deadline[i] <<- Inf
        done <<- done + 1L
        send_next(i)
        tick(done)
      }
    }
    done == nk
  }
  ex
}

# The courier: runs the exchange of one call (.cluster_exchange) in a
# forked child of the session. The session's time limits are lifted in
# the child (they stay in force in the session), and an interrupt of the
# session does not reach it, so no message is cut by either: when the
# session's call is interrupted or stopped by its time limit, it asks the
# courier to send no more chunks, and the courier ends once it has read
# the replies to the chunks already sent. An interrupt of the child
# itself (Ctrl-C reaches the whole process group) between messages does
# the same, and is reported as an error that leaves the cluster usable;
# inside a message it leaves that worker's connection cut, which the child
# reports. Returns the chunks' sums, the count done, an error message
# (NULL when none) and the worker whose message was cut (0 when none).
#
# The child is forked with interrupts held off (see .run_cluster), and
# they stay held off in it but inside the waits of its sockets (R's
# select() of a read or write, and socketSelect()): an interrupt that
# arrives while it runs R code is acted on at the next such wait. That is
# taken, between messages, by .interrupt_taken() just before each message
# begins, and by the wait for replies. And R looks for a pending interrupt
# before it installs the handler that breaks a waiting select(), so a
# signal that falls between the two would be seen only when the peer moves
# a byte (never, for a stopped worker); every wait of the child's sockets
# therefore wakes every 0.1 s to look again (C_socket_poll). So an
# interrupt inside a message is seen within 0.1 s.
.courier <- function(args, nk, flag, prog) {
  setTimeLimit()
  setSessionTimeLimit()
  .Call(C_socket_poll, 1e5)
  values <- vector("list", nk)
  args$put <- function(k, v) values[[k]] <<- v
  args$tick <- function(done) try(writeBin(done, prog), silent = TRUE)
  args$stop_asked <- function() file.exists(flag)
  args$taken <- .interrupt_taken
  ex <- do.call(.cluster_exchange, args)
  err <- NULL
  cut <- 0L
  repeat {
    res <- tryCatch({ex$run(); "done"},
                    interrupt = function(e) "interrupt",
                    error = function(e) e)
    if (identical(res, "done")) break
    if (identical(res, "interrupt")) {
      if (ex$busy > 0L) {
        cut <- ex$busy
        break
      }
      ex$stopping <- TRUE
      ex$interrupted <- TRUE
      next
    }
    err <- conditionMessage(res)
    break
  }
  if (is.null(err) && cut == 0L && ex$interrupted && ex$done < nk)
    err <- "the process that exchanges messages with the cluster's workers was interrupted between messages; no message was cut, and the cluster can be used again"
  list(values = values, done = ex$done, error = err, cut = cut)
}

.child_pids <- function()
  vapply(parallel:::children(), function(p) as.double(p$pid), 0)

# Ends the record of a courier whose result `value` has been collected:
# a connection it reports cut (or all of its connections, when it ended
# without a report) is closed and recorded with the reason.
.courier_end <- function(cr, value) {
  .cluster_state$courier <- NULL
  unlink(c(cr$flag, cr$prog))
  # An error outside the exchange (a try-error) comes before the child
  # touched a socket; no result at all (the child was killed) may have
  # cut any of its messages.
  if (inherits(value, "try-error")) return(value)
  nodes <- if (is.list(value)) value$cut[value$cut > 0L] else seq_along(cr$cons)
  for (i in nodes)
    .mark_broken(cr$cons[[i]], i, sprintf("a message to or from worker %d was cut by an interrupt or a lost process", i))
  value
}

# Waits for the courier of an earlier call, if one may still be running,
# after asking it to end (see .courier), for up to `wait` seconds. TRUE
# when none is left.
.courier_settle <- function(wait) {
  cr <- .cluster_state$courier
  if (is.null(cr)) return(TRUE)
  try(file.create(cr$flag), silent = TRUE)
  got <- suppressWarnings(parallel::mccollect(cr$job, wait = FALSE, timeout = wait))
  if (is.null(got)) {
    pid <- if (is.list(cr$job)) cr$job$pid else cr$job
    if (pid %in% .child_pids()) return(FALSE)
    # Collected already by a call that a time limit stopped before it read
    # the report; only a signal to the courier itself cuts a message.
    got <- list(list(cut = 0L))
  }
  .courier_end(cr, got[[1L]])
  TRUE
}

# The chunks of `plan` on the workers of a cluster (see .cluster_exchange).
# For a socket cluster where the session can fork, the exchange is done by
# a courier (see .courier), so that a message to or from a worker is
# written and read whole whatever interrupts the session: after an
# interrupted call, the next one finds every connection at a message
# boundary. A courier of an earlier call still running is waited for
# first (up to ctl$timeout). Elsewhere the exchange runs in the session.
.run_cluster <- function(cluster, plan, rows, x, y, g, n, d, r, codes, put,
                         bar, ctl) {
  call <- ctl$call
  nk <- length(plan)
  .engine_state$calls <- .engine_state$calls + 1
  id <- sprintf("%d-%.0f", Sys.getpid(), .engine_state$calls)
  args <- list(cluster = cluster, plan = plan, rows = rows, x = x, y = y,
               g = g, n = n, d = d, r = r, codes = codes, ctl = ctl, id = id)
  if (!.socket_cluster(cluster) || .Platform$OS.type != "unix") {
    args$put <- put
    args$tick <- function(done) .chunk_done(done, nk, bar)
    do.call(.cluster_exchange, args)$run()
    return(invisible(NULL))
  }
  if (!.courier_settle(ctl$timeout))
    .fail(call, "the exchange of an earlier, interrupted call with the cluster's workers has not ended within %g s (option `tavirel.timeout`); a worker may be hung or stopped; the cluster can be used again once it answers, otherwise stop it with parallel::stopCluster()",
          ctl$timeout)
  .cluster_check(cluster, call)
  flag <- tempfile("tavirel-stop-")
  prog <- tempfile("tavirel-done-")
  cr <- list(job = NULL, flag = flag, prog = prog,
             cons = lapply(cluster, .node_con))
  # The fork and its record, with interrupts held off; a time limit that
  # falls inside is caught, the child (if it was forked) recorded, and the
  # error raised again.
  finished <- FALSE
  on.exit(if (!finished) .courier_settle(min(ctl$timeout, 5)))
  suspendInterrupts({
    before <- .child_pids()
    job <- tryCatch({
      j <- parallel::mcparallel(.courier(args, nk, flag, prog), mc.set.seed = FALSE)
      cr$job <- j
      .cluster_state$courier <- cr
      j
    }, error = function(e) e)
    if (inherits(job, "error")) {
      new <- setdiff(.child_pids(), before)
      if (length(new) && is.null(.cluster_state$courier)) {
        cr$job <- as.integer(new[1L])
        .cluster_state$courier <- cr
      }
      stop(job)
    }
  })
  # The courier's count of chunks done, read every 0.1 s; a courier whose
  # count has not moved for twice the time limit of a reply is stuck in
  # a message (a worker that is stopped or hung does not take it in).
  shown <- 0L
  moved <- proc.time()[[3L]]
  repeat {
    got <- suppressWarnings(parallel::mccollect(job, wait = FALSE, timeout = 0.1))
    if (!is.null(got)) break
    k <- if (file.exists(prog))
      tryCatch(readBin(prog, "integer"), error = function(e) integer(0)) else integer(0)
    if (length(k) == 1L && !is.na(k) && k > shown) {
      for (j in seq.int(shown + 1L, min(k, nk))) .chunk_done(j, nk, bar)
      shown <- k
      moved <- proc.time()[[3L]]
    } else {
      if (proc.time()[[3L]] - moved > 2 * ctl$timeout)
        .fail(call, "a message to a worker of the cluster has not been taken within %g s (twice the option `tavirel.timeout`); a worker may be stopped or hung; the cluster can be used again once it answers, otherwise stop it with parallel::stopCluster()",
              2 * ctl$timeout)
      Sys.sleep(0)
    }
  }
  finished <- TRUE
  value <- .courier_end(cr, got[[1L]])
  if (is.null(value))
    .fail(call, "the process that exchanges messages with the cluster's workers ended without a result; the cluster's connections were closed")
  if (inherits(value, "try-error")) {
    cond <- attr(value, "condition")
    .fail(call, "%s", if (inherits(cond, "condition")) conditionMessage(cond)
                      else sub("\n$", "", as.character(value)))
  }
  if (value$cut > 0L)
    .fail(call, "worker %d of the cluster: %s", value$cut,
          .broken_reason(cr$cons[[value$cut]]))
  if (!is.null(value$error)) .fail(call, "%s", value$error)
  for (k in seq_len(nk)) put(k, value$values[[k]])
  if (shown < nk) for (j in seq.int(shown + 1L, nk)) .chunk_done(j, nk, bar)
  invisible(NULL)
}
