# Parallel execution of a job's chunks: forked cores and 'parallel' clusters.
#
# Both take the chunk plan of .convol_sorted() (engine.R) and its put()
# callback, and return only when every chunk's sums have been put; both
# give the same bits as one call, since each chunk is the same library
# call on the same rows in the same order.
#
# What this file relies on in 'parallel': mcparallel() and mccollect() for
# forked children (Unix only); for clusters, the node structure of socket
# clusters (a list with a 'sockconn' in $con, class "SOCK0node" for the
# native-byte-order variant), the message format its workers read (a list
# of type "EXEC" with data = list(fun, args, return, tag), serialised
# whole) and reply with (a list holding value, success and tag), and the
# unexported sendCall() and recvOneResult() for nodes of other kinds.

# ---- forked cores -------------------------------------------------------------

# Chunks 1..nk on up to `cores` forked children at a time, each child
# building its chunk from the shared data and returning only its sums.
# Children still running when this function exits (an interrupt, an error)
# are ended and collected.
.run_forked <- function(cores, nk, job, put, bar, ctl) {
  call <- ctl$call
  active <- list()                    # the running jobs, named by pid
  chunk_of <- integer(0)              # their chunks, named by pid
  deadline <- numeric(0)
  on.exit({
    if (length(active)) {
      for (j in active) tools::pskill(j$pid, tools::SIGKILL)
      suppressWarnings(try(parallel::mccollect(active, wait = TRUE), silent = TRUE))
    }
  })
  nextk <- 1L
  done <- 0L
  while (done < nk) {
    while (length(active) < cores && nextk <= nk) {
      k <- nextk
      jb <- parallel::mcparallel(.run_job(job(k)), mc.set.seed = FALSE)
      key <- as.character(jb$pid)
      active[[key]] <- jb
      chunk_of[key] <- k
      deadline[key] <- proc.time()[[3L]] + ctl$timeout
      nextk <- nextk + 1L
    }
    got <- suppressWarnings(parallel::mccollect(active, wait = FALSE, timeout = 0.2))
    for (key in names(got)) {
      k <- chunk_of[[key]]
      v <- got[[key]]
      active[[key]] <- NULL
      if (is.null(v))
        .fail(call, "a forked worker (process %s, chunk %d) ended without a result", key, k)
      if (inherits(v, "try-error"))
        .fail(call, "a forked worker (process %s, chunk %d) failed: %s", key, k,
              sub("\n$", "", as.character(v)))
      put(k, v)
      done <- done + 1L
      .chunk_done(done, nk, bar)
    }
    late <- names(active)[deadline[names(active)] < proc.time()[[3L]]]
    if (length(late))
      .fail(call, "a forked worker (process %s, chunk %d) gave no result within %g s (option 'tavirel.timeout')",
            late[1L], chunk_of[[late[1L]]], ctl$timeout)
    Sys.sleep(0)
  }
  invisible(NULL)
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

.cluster_dead <- function(call, i, what)
  .fail(call, "worker %d of the cluster has stopped (%s); the cluster cannot be used again: stop it with parallel::stopCluster() and make a new one",
        i, what)

# Sends worker `node` the call fun(args) tagged with `tag`. On a socket the
# message (the one parallel's own sendCall() posts: type "EXEC", the
# function, its arguments, the tag) is serialised first and written in one
# piece: written the way serialize() streams it, in many small writes, each
# message of some kilobytes waits for the peer's delayed acknowledgement
# (about 40 ms on Linux), which would dominate a chunk's time. Nodes of
# other kinds use sendCall() itself.
.cluster_send <- function(node, socket, fun, args, tag) {
  if (!socket)
    return(parallel:::sendCall(node, fun, args, tag = tag))
  msg <- list(type = "EXEC",
              data = list(fun = fun, args = args, return = TRUE, tag = tag),
              tag = NULL)
  writeBin(serialize(msg, NULL, xdr = !inherits(node, "SOCK0node")), node$con)
  invisible(NULL)
}

# One message from worker i of a socket cluster, or an error saying that
# the worker has stopped.
.cluster_read <- function(cluster, i, call) {
  msg <- tryCatch(unserialize(cluster[[i]]$con), error = function(e) e)
  if (inherits(msg, "error")) .cluster_dead(call, i, conditionMessage(msg))
  msg
}

# The chunks of `plan` on the workers of a cluster. The chunks are grouped
# into one contiguous share per worker, balanced by their estimated work;
# a worker receives the observations of its share once, with its first
# chunk, then one chunk at a time, the next as soon as it answers (so a
# reply is expected within about a chunk's time, and progress and
# interrupts keep the pace of the chunks). Each job is tagged with this
# call's identity and its chunk; a reply with another identity (left over
# from an interrupted call) is discarded. A worker that sends nothing for
# ctl$timeout seconds while it holds a chunk is an error.
.run_cluster <- function(cluster, plan, rows, x, y, g, n, d, r, codes, put,
                         bar, ctl) {
  call <- ctl$call
  nk <- length(plan)
  .engine_state$calls <- .engine_state$calls + 1
  id <- sprintf("%d-%.0f", Sys.getpid(), .engine_state$calls)
  nw <- min(length(cluster), nk)
  cum <- cumsum(attr(plan, "chunk_work"))
  share <- pmax(1, pmin(nw, ceiling(cum / (cum[nk] / nw))))
  queue <- lapply(seq_len(nw), function(i) which(share == i))
  lib <- dirname(getNamespaceInfo("Tavirel", "path"))
  worker <- .convol_worker
  environment(worker) <- globalenv()
  sockets <- .socket_cluster(cluster)
  cons <- if (sockets) lapply(cluster, function(node) node$con) else NULL
  # Replies already waiting are from earlier, interrupted calls.
  if (sockets) {
    repeat {
      ready <- which(socketSelect(cons, timeout = 0))
      if (!length(ready)) break
      for (i in ready) .cluster_read(cluster, i, call)
    }
  }
  # The rows of x each worker holds: first and last row of its share.
  held <- lapply(queue, function(ks) {
    if (!length(ks)) return(c(1, 0))
    c(min(vapply(rows[ks], `[`, 0, 1L)), max(vapply(rows[ks], `[`, 0, 2L)))
  })
  holding <- rep(NA_integer_, nw)     # the chunk each worker works on
  deadline <- rep(Inf, nw)
  sent <- integer(nw)                 # chunks sent to each worker so far
  send_next <- function(i) {
    if (sent[i] >= length(queue[[i]])) return(FALSE)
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
    ok <- tryCatch({
      .cluster_send(cluster[[i]], sockets, worker, list(job, lib),
                    tag = list(id = id, chunk = k))
      TRUE
    }, error = function(e) conditionMessage(e))
    if (!isTRUE(ok)) .cluster_dead(call, i, ok)
    sent[i] <<- sent[i] + 1L
    holding[i] <<- k
    deadline[i] <<- proc.time()[[3L]] + ctl$timeout
    TRUE
  }
  for (i in seq_len(nw)) send_next(i)
  done <- 0L
  while (done < nk) {
    if (sockets) {
      busy <- which(!is.na(holding))
      wait <- max(0, min(deadline[busy]) - proc.time()[[3L]])
      ready <- busy[socketSelect(cons[busy], timeout = min(wait, 0.5))]
      if (!length(ready)) {
        late <- busy[deadline[busy] <= proc.time()[[3L]]]
        if (length(late))
          .fail(call, "worker %d of the cluster sent no reply within %g s (option 'tavirel.timeout'); it may be hung, interrupted or still busy with an earlier job; the cluster can be used again once it answers, otherwise stop it with parallel::stopCluster()",
                late[1L], ctl$timeout)
        Sys.sleep(0)
        next
      }
      replies <- lapply(ready, function(i) {
        msg <- .cluster_read(cluster, i, call)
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
      deadline[i] <- proc.time()[[3L]] + ctl$timeout
      if (!is.list(rp$tag) || !identical(rp$tag$id, id)) next
      k <- rp$tag$chunk
      if (i > nw || !identical(holding[i], k)) next
      if (!rp$success)
        .fail(call, "worker %d of the cluster failed on its chunk: %s", i,
              sub("\n$", "", paste(as.character(rp$value), collapse = " ")))
      put(k, rp$value)
      holding[i] <- NA_integer_
      deadline[i] <- Inf
      done <- done + 1L
      send_next(i)
      .chunk_done(done, nk, bar)
    }
  }
  invisible(NULL)
}
