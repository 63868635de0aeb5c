# Forked cores and clusters give the bits of one process; a request for
# more cores than the machine has is cut, with a message; lost, hung and
# interrupted workers give clear errors and leave the session (and the
# cluster, where it can be) usable; a stopped cluster is an error whatever
# the size of the job; a time limit or an interrupt of the session never
# leaves half a message on a worker's connection.

test_that("forked cores give the bits of one process", {
  skip_on_os("windows")
  set.seed(5)
  x <- matrix(runif(1000, -2, 2), 500)
  y <- matrix(rnorm(1000), 500)
  g <- matrix(runif(100, -2.5, 2.5), 50)
  one <- kernel_regression(x, y, g, c(0.6, 0.8), "biweight")
  expect_identical(kernel_regression(x, y, g, c(0.6, 0.8), "biweight", cores = 2), one)
  # Unsorted input, many chunks.
  set.seed(6)
  x <- runif(400); y <- rnorm(400); g <- runif(70)
  old <- set_chunk_work(1)
  on.exit(set_chunk_work(old))
  expect_identical(kernel_regression(x, y, g, 0.1, "gaussian", cores = 2),
                   kernel_regression(x, y, g, 0.1, "gaussian"))
  expect_identical(kernel_density(x, g, 0.05, cores = 2), kernel_density(x, g, 0.05))
})

# The workers' buckets, sorted in this process one after the other and
# laid end to end, against the serial preparation of the same data: the
# same order (ties in the caller's order, -0 equal to 0) and the same
# scaled coordinates and gathered responses, bit for bit.
test_that("the buckets of a split job laid end to end are the serial order and values", {
  skip_on_os("windows")
  ns <- asNamespace("Tavirel")
  set.seed(11)
  n <- 3000
  xs <- list(
    continuous = runif(n, -3, 5),
    ties = sample(c(-1, 0, 0.25, 2), n, replace = TRUE) + rep(c(0, 1e-9), length.out = n),
    lattice = round(rnorm(n), 1),
    signed_zeros = sample(c(-0, 0, 1, -1), n, replace = TRUE),
    sorted = sort(rnorm(n)),
    reversed = rev(sort(rnorm(n))),
    all_equal = rep(7, n),
    two_values = rep(c(3, -3), length.out = n),
    huge_range = c(-1.7e308, 1.7e308, runif(n - 2)),
    skewed = rexp(n)^4,
    two_d = cbind(runif(n), rnorm(n)))
  grid <- function(x) if (is.matrix(x)) cbind(c(0.5, 0.1, 0.9), 0) else c(0.5, 0.1, 0.9)
  for (name in names(xs)) for (k in c(1, 2, 3, 7)) {
    x <- xs[[name]]
    d <- NCOL(x)
    h <- if (d == 1L) 0.3 else c(0.3, 1)
    cols <- list(1, rnorm(n), rep(2, n))
    codes <- c(2, 1, 1)
    info <- sprintf("%s, %d buckets", name, k)
    su <- .Call(ns$C_split_setup, x, cols, grid(x), h, codes, 64)
    expect_false(is.null(su), info = info)
    expect_true(.Call(ns$C_split_buckets, su[[1L]], k, 1), info = info)
    for (b in seq_len(k)) .Call(ns$C_split_sort, su[[1L]], b)
    got <- .Call(ns$C_split_arrays, su[[1L]])
    .Call(ns$C_split_release, su[[1L]])
    prep <- .Call(ns$C_sums_prepare, x, cols, grid(x), h, codes)
    want <- .Call(ns$C_sums_arrays, prep)
    .Call(ns$C_sums_release, prep)
    o <- .Call(ns$C_order, x)
    expect_identical(got[[1L]], as.double(if (is.null(o)) seq_len(n) else o), info = info)
    expect_identical(unname(got[[2L]]), unname(want$x), info = info)
    expect_identical(unname(got[[3L]]), unname(want$y), info = info)
  }
  # A first coordinate that is not finite everywhere is left to the serial
  # preparation.
  for (bad in c(NA, NaN, Inf))
    expect_null(.Call(ns$C_split_setup, c(1, bad, 2), list(1), c(0, 1), 1, c(2, 1, 1), 64))
})

# A chunk of a split job waits only for the buckets its sweep can read:
# with some buckets sorted, chunks among them give the sums of the serial
# preparation at once, and a chunk that reads a bucket not yet in place
# waits for it (here: an error after the time limit of 0.2 s).
test_that("a chunk of a split job reads only buckets in place, and gives the serial sums", {
  skip_on_os("windows")
  ns <- asNamespace("Tavirel")
  set.seed(12)
  n <- 40000   # 2048 rows read ahead are about 0.5 here
  x <- runif(n, 0, 10)
  cols <- list(1, rnorm(n))
  g <- seq(0.5, 9.5, by = 0.05)
  h <- 0.1
  codes <- c(2, 1, 1)
  su <- .Call(ns$C_split_setup, x, cols, g, h, codes, 256)
  expect_true(.Call(ns$C_split_buckets, su[[1L]], 7, 0.2))
  on.exit(.Call(ns$C_split_release, su[[1L]]))
  prep <- .Call(ns$C_sums_prepare, x, cols, g, h, codes)
  on.exit(.Call(ns$C_sums_release, prep), add = TRUE)
  want <- function(a, b) .Call(ns$C_sums_chunk, prep, a, b, 1, n)
  chunk <- function(a, b) .Call(ns$C_split_chunk, su[[1L]], a, b)
  for (b in 1:3) .Call(ns$C_split_sort, su[[1L]], b)   # values below about 4.3
  low <- which(g <= 3)
  expect_identical(chunk(1, max(low)), want(1, max(low)))
  expect_identical(chunk(11, 30), want(11, 30))
  high <- range(which(g >= 5 & g <= 6))
  expect_error(chunk(high[1L], high[2L]), "did not put their shares of the data in place within 0.2 s")
  for (b in 4:7) .Call(ns$C_split_sort, su[[1L]], b)
  m <- length(g)
  for (ab in list(c(1, m), high, c(m - 3, m), c(40, 41), c(1, 1)))
    expect_identical(chunk(ab[1L], ab[2L]), want(ab[1L], ab[2L]), info = paste(ab, collapse = "-"))
})

# Runs expr, counting the forked runs whose workers prepare their own data.
with_split_count <- function(expr) {
  counter <- new.env()
  counter$n <- 0
  suppressMessages(trace(".run_forked", bquote(if (!is.null(setup))
    assign("n", get("n", .(counter)) + 1, envir = .(counter))),
    where = asNamespace("Tavirel"), print = FALSE))
  on.exit(suppressMessages(untrace(".run_forked", where = asNamespace("Tavirel"))))
  value <- expr
  list(value = value, split = counter$n)
}

test_that("forked workers that prepare their own data give the bits of one process", {
  skip_on_os("windows")
  cores <- min(3L, parallel::detectCores())
  skip_if(is.na(cores) || cores < 2L)
  set.seed(21)
  n <- 700
  x <- runif(n, -1, 3)
  x[1:60] <- rep(c(0.5, 1.25, 2), 20)          # ties across the data
  y <- sin(x) + rnorm(n, sd = 0.2)
  w <- rexp(n)
  g <- sample(seq(-1.2, 3.2, length.out = 45))   # unsorted grid
  x2 <- cbind(x, rnorm(n))
  g2 <- cbind(seq(-1, 3, length.out = 30), seq(-1, 1, length.out = 30))
  xna <- x; xna[c(3, 50)] <- NA
  yna <- y; yna[7] <- NA
  gna <- g; gna[5] <- NA
  xe <- c(1, 4, 7, 7, 10, 2.5, 5.5) + rep(0:9, each = 7) * 10
  ye <- rnorm(70)
  reg <- function(...) function(cores) kernel_regression(..., cores = cores)
  cases <- list(
    nw_gaussian = reg(x, y, g, 0.2, "gaussian", degree = 0),
    nw_uniform = reg(x, y, g, 0.25, "uniform", degree = 0),
    ll_epanechnikov = reg(x, y, g, 0.3),
    lq_biweight = reg(x, y, g, 0.4, "biweight", degree = 2),
    slope_triweight = reg(x, y, g, 0.4, "triweight", degree = 2, deriv = 1),
    ll_triangle_weights = reg(x, y, g, 0.3, "triangle", weights = w),
    ll_se = reg(x, y, g, 0.3, se = TRUE),
    two_d_product = reg(x2, y, g2, c(0.4, 0.8), "epanechnikov"),
    two_d_spherical = reg(x2, y, g2, c(0.5, 0.5), "uniform", "spherical"),
    two_d_gauss_nw = reg(x2, cbind(y, y^2), g2, c(0.3, 0.6), "gaussian", degree = 0),
    na_rows = reg(xna, yna, gna, 0.3, na.rm = TRUE),
    density = function(cores) kernel_density(x, g, 0.2, cores = cores),
    density_weights_2d = function(cores) kernel_density(x2, g2, c(0.3, 0.5), weights = w, cores = cores),
    # Observations exactly one bandwidth from grid points: the window edge
    # is settled with the order the workers built.
    exact_edges = function(cores) kernel_regression(xe, ye, seq(4, 94, by = 3), 3, "uniform",
                                                    degree = 0, cores = cores))
  for (work in list(NULL, 1)) {
    old <- set_chunk_work(work)
    for (name in names(cases)) {
      info <- sprintf("%s, chunk work %s", name, format(work))
      one <- cases[[name]](1)
      got <- with_split_count(cases[[name]](cores))
      expect_identical(got$value, one, info = info)
      expect_gt(got$split, 0, label = info)
    }
    set_chunk_work(old)
  }
})

# The serial path keeps its arena for the next call and leaves it (from
# 32 MB up) out of forked children while it is idle; a job that takes it
# lets its children read it. A child process that does its own fits
# (nested forks) must not touch its parent's idle arena, and memory the
# parent gave back and reused must reach later children whole. Any fault
# there is a crash, so all of it runs in a child Rscript.
test_that("the kept arena of the serial path and forked children", {
  skip_on_os("windows")
  run <- run_child(c(
    "set.seed(8); n <- 1e6; x <- runif(n); y <- rnorm(n); g <- seq(0, 1, length.out = 40)",
    "assign('chunk_work', 2e7, envir = Tavirel:::.engine_state)",
    "fit <- function(cores = 1) kernel_regression(x, y, g, 0.02, degree = 1, cores = cores)",
    "one <- fit()",
    "y3 <- cbind(y, y^2, 1)",
    "cs <- function(cores) convol_sums(x, y3, g, cores = cores)",
    "cs1 <- cs(1)",
    # A child that fits on its own, serially and on forked cores of its own.
    "job <- parallel::mcparallel({a <- fit(); invisible(gc()); b <- fit(); c <- fit(2)",
    "  list(identical(a, one), identical(b, one), identical(c, one))}, mc.set.seed = FALSE)",
    "nested <- parallel::mccollect(job)[[1L]]",
    # Children of a job that took the arena (unsorted data, gathered
    # there) read it in place.
    "busy <- identical(cs(2), cs1)",
    # A larger job replaces the kept arena; the old one goes back to R,
    # whose allocator may hand its memory to new objects, which later
    # children must read whole.
    "x <- c(x, runif(n)); y <- c(y, rnorm(n)); two <- fit(); invisible(gc())",
    "z <- lapply(1:100, function(i) runif(1e5))",
    "job <- parallel::mcparallel(vapply(z, sum, 0), mc.set.seed = FALSE)",
    "reused <- identical(parallel::mccollect(job)[[1L]], vapply(z, sum, 0))",
    "again <- identical(fit(2), two) && identical(fit(), two)",
    "saveRDS(list(nested = nested, busy = busy, reused = reused, again = again), OUT)"))
  res <- expect_child_ok(run, "arena")
  expect_identical(res$nested, list(TRUE, TRUE, TRUE))
  expect_true(res$busy)
  expect_true(res$reused)
  expect_true(res$again)
})

# The parent's test of the data's distance from the origin: the largest
# |value| of a column in one pass, as max(abs(range(column))) gives it.
test_that("the largest absolute value of a column", {
  ns <- asNamespace("Tavirel")
  m <- cbind(c(-3, 2, 1), c(0.5, -0.25, 4), c(-0, 0, -0))
  cases <- list(
    list(v = c(1.5, -7, 3), k = 1, want = 7),
    list(v = c(-0, 0), k = 1, want = 0),
    list(v = numeric(0), k = 1, want = 0),
    list(v = c(1, Inf), k = 1, want = Inf),
    list(v = c(-Inf, 2), k = 1, want = Inf),
    list(v = c(1, NaN, 3), k = 1, want = NaN),
    list(v = c(NA_real_, 3), k = 1, want = NaN),
    list(v = c(.Machine$double.xmax, -.Machine$double.xmin), k = 1, want = .Machine$double.xmax),
    list(v = m, k = 1, want = 3),
    list(v = m, k = 2, want = 4),
    list(v = m, k = 3, want = 0))
  for (cs in cases) {
    got <- .Call(ns$C_abs_max, cs$v, as.double(cs$k))
    info <- sprintf("%s, column %d: got %s", deparse(cs$v), cs$k, sprintf("%a", got))
    if (is.nan(cs$want)) expect_true(is.nan(got), info = info)
    else expect_identical(got, cs$want, info = info)
    col <- if (is.matrix(cs$v)) cs$v[, cs$k] else cs$v
    if (!anyNA(col) && length(col)) expect_identical(got, max(abs(range(col))), info = info)
  }
  expect_error(.Call(ns$C_abs_max, m, 4), "column")
  expect_error(.Call(ns$C_abs_max, 1:3, 1), "double")
})

# The clock times the forked path keeps of its last job (for the
# benchmarks) are in order in the parent and in every worker, and the
# workers' chunks are all the chunks of the job, each done once.
test_that("the phases of a forked job are recorded in order", {
  skip_on_os("windows")
  cores <- min(3L, parallel::detectCores())
  skip_if(is.na(cores) || cores < 2L)
  st <- get(".engine_state", envir = asNamespace("Tavirel"))
  old <- set_chunk_work(1)
  on.exit(set_chunk_work(old))
  set.seed(3)
  x <- runif(2000)
  fit <- kernel_regression(x, sin(x), seq(0, 1, length.out = 80), 0.05, "gaussian",
                           degree = 0, cores = cores)
  sp <- st$split_times
  fk <- st$fork_times
  parent <- c(sp$enter, sp$setup, sp$buckets, fk$fork, fk$forked, fk$collected, fk$put,
              sp$run, sp$edge)
  expect_false(is.unsorted(parent), info = paste(sprintf("%.6f", parent), collapse = " "))
  expect_length(fk$workers, cores)
  ks <- integer(0)
  for (w in fk$workers) {
    tk <- w$tk
    times <- c(fk$fork, w$t[["start"]], w$t[["setup"]], as.vector(t(tk)))
    expect_false(is.unsorted(times), info = paste(sprintf("%.6f", times), collapse = " "))
    expect_lte(max(tk), fk$collected)
    expect_identical(nrow(tk), length(w$k))
    ks <- c(ks, w$k)
  }
  expect_setequal(ks, seq_len(sp$chunks))
  expect_false(anyDuplicated(ks) > 0)
})

test_that("a worker lost or stuck while it prepares its data is an error, and the next call works", {
  skip_on_os("windows")
  run <- run_child(c(
    "set.seed(4); x <- runif(2000); y <- rnorm(2000); g <- seq(0, 1, length.out = 100)",
    "assign('chunk_work', 1, envir = Tavirel:::.engine_state); options(tavirel.timeout = 1)",
    "ns <- asNamespace('Tavirel')",
    "one <- kernel_regression(x, y, g, 0.1)",
    "trace('.split_prepare', quote(if (i == 2) tools::pskill(Sys.getpid(), tools::SIGKILL)), where = ns, print = FALSE)",
    "lost <- tryCatch(kernel_regression(x, y, g, 0.1, cores = 2), error = conditionMessage)",
    "trace('.split_prepare', quote(if (i == 2) Sys.sleep(60)), where = ns, print = FALSE)",
    "t0 <- proc.time()[[3]]",
    "stuck <- tryCatch(kernel_regression(x, y, g, 0.1, cores = 2), error = conditionMessage)",
    "stuck_time <- proc.time()[[3]] - t0",
    "untrace('.split_prepare', where = ns)",
    "left <- length(parallel:::children())",
    "same <- identical(kernel_regression(x, y, g, 0.1, cores = 2), one)",
    "saveRDS(list(lost = lost, stuck = stuck, stuck_time = stuck_time, left = left, same = same), OUT)"))
  res <- expect_child_ok(run, "split")
  expect_match(res$lost, "forked worker .* ended without a result")
  expect_match(res$stuck, "forked worker .* failed: .*shares of the data in place within 1 s")
  # The time limit (1 s), not the stuck worker (60 s), ended the call,
  # with room for a slow, loaded machine.
  expect_lt(res$stuck_time, 30)
  expect_identical(res$left, 0L)
  expect_true(res$same)
})

test_that("forked workers: a lost child is an error, an interrupt ends the children", {
  skip_on_os("windows")
  run <- run_child(c(
    "set.seed(2); x <- sort(runif(1000)); g <- seq(0, 1, length.out = 200)",
    "assign('chunk_work', 1, envir = Tavirel:::.engine_state)",
    "master <- Sys.getpid()",
    "trace('.run_job', quote(if (Sys.getpid() != master) tools::pskill(Sys.getpid(), tools::SIGKILL)),",
    "      where = asNamespace('Tavirel'), print = FALSE)",
    "lost <- tryCatch(kernel_density(x, g, 0.05, cores = 2), error = conditionMessage)",
    "untrace('.run_job', where = asNamespace('Tavirel'))",
    child_interrupt_at(2, "intr", "kernel_density(x, g, 0.05, cores = 2)"),
    "left <- length(parallel:::children())",
    "same <- identical(kernel_density(x, g, 0.05, cores = 2), kernel_density(x, g, 0.05))",
    "saveRDS(list(lost = lost, intr = intr, left = left, same = same), OUT)"))
  res <- expect_child_ok(run, "forked")
  expect_match(res$lost, "forked worker .* ended without a result")
  expect_identical(res$intr, "interrupted")
  expect_identical(res$left, 0L)
  expect_true(res$same)
})

test_that("clusters: stale replies are discarded, lost and hung workers give clear errors", {
  skip_on_os("windows")
  run <- run_child(c(
    "set.seed(3); x <- sort(runif(1500)); g <- seq(0, 1, length.out = 120)",
    "y1 <- rnorm(1500); y2 <- rnorm(1500)",
    "ref2 <- convol_sums(x, y2, g, 'gaussian')",
    "assign('chunk_work', 1, envir = Tavirel:::.engine_state); options(tavirel.timeout = 1)",
    "out <- list()",
    "for (type in c('FORK', 'PSOCK')) {",
    "  cl <- parallel::makeCluster(2, type = type)",
    "  pids <- unlist(parallel::clusterEvalQ(cl, Sys.getpid()))",
    # What each worker receives: the observations of its share, once.
    "  invisible(parallel::clusterCall(cl, function(lib) loadNamespace('Tavirel', lib.loc = lib),",
    "                                  dirname(getNamespaceInfo('Tavirel', 'path'))))",
    "  parallel::clusterEvalQ(cl, {shipped <- integer(0);",
    "    trace('.worker_job', quote(if (!is.null(job$x)) shipped <<- c(shipped, NROW(job$x))),",
    "          where = asNamespace('Tavirel'), print = FALSE)})",
    "  u <- sort(runif(3000, 0, 100)); gu <- seq(0, 100, length.out = 150)",
    "  same_u <- identical(convol_sums(u, u, gu, 'uniform', cluster = cl), convol_sums(u, u, gu, 'uniform'))",
    "  shipped <- parallel::clusterEvalQ(cl, {untrace('.worker_job', where = asNamespace('Tavirel')); shipped})",
    # An interrupt of the master after two chunks; the next call must not
    # get the replies still on their way.
    child_interrupt_at(2, "intr", "convol_sums(x, y1, g, 'gaussian', cluster = cl)"),
    "  fresh <- identical(convol_sums(x, y2, g, 'gaussian', cluster = cl), ref2)",
    # A worker that stops answering (stopped by a signal), then resumes.
    "  tools::pskill(pids[2], tools::SIGSTOP)",
    "  hung <- tryCatch(convol_sums(x, y2, g, 'gaussian', cluster = cl), error = conditionMessage)",
    "  tools::pskill(pids[2], tools::SIGCONT)",
    "  resumed <- identical(convol_sums(x, y2, g, 'gaussian', cluster = cl), ref2)",
    # A worker interrupted while it works on a chunk drops it unanswered.
    "  parallel::clusterEvalQ(cl[1], trace('.run_job', quote({tools::pskill(Sys.getpid(), tools::SIGINT); Sys.sleep(0)}),",
    "                                      where = asNamespace('Tavirel'), print = FALSE))",
    "  dropped <- tryCatch(convol_sums(x, y2, g, 'gaussian', cluster = cl), error = conditionMessage)",
    "  parallel::clusterEvalQ(cl[1], untrace('.run_job', where = asNamespace('Tavirel')))",
    "  after <- identical(convol_sums(x, y2, g, 'gaussian', cluster = cl), ref2)",
    # A worker whose process has ended.
    "  tools::pskill(pids[1], tools::SIGKILL)",
    "  Sys.sleep(0.2)",
    "  dead <- tryCatch(convol_sums(x, y2, g, 'gaussian', cluster = cl), error = conditionMessage)",
    "  dead2 <- tryCatch(convol_sums(x, y2, g, 'gaussian', cluster = cl), error = conditionMessage)",
    "  tools::pskill(pids[2], tools::SIGKILL)",
    "  out[[type]] <- list(same_u = same_u, shipped = shipped,",
    "                      intr = intr, fresh = fresh, hung = hung, resumed = resumed,",
    "                      dropped = dropped, after = after, dead = dead, dead2 = dead2)",
    "}",
    "saveRDS(out, OUT)"))
  res <- expect_child_ok(run, "cluster")
  for (type in names(res)) {
    r <- res[[type]]
    info <- type
    # Each worker got its observations in one piece: about half of them
    # each, plus the rows within two window widths of the split.
    expect_true(r$same_u, info = info)
    expect_identical(lengths(r$shipped), c(1L, 1L), info = info)
    expect_lte(sum(unlist(r$shipped)), 3000 * 1.05, label = paste(info, "rows shipped"))
    expect_identical(r$intr, "interrupted", info = info)
    expect_true(r$fresh, info = info)
    expect_match(r$hung, "worker 2 of the cluster sent no reply within 1 s", info = info)
    expect_true(r$resumed, info = info)
    expect_match(r$dropped, "worker 1 of the cluster sent no reply within 1 s", info = info)
    expect_true(r$after, info = info)
    expect_match(r$dead, "worker 1 of the cluster has stopped .*cannot be used again", info = info)
    expect_match(r$dead2, "worker 1 of the cluster has stopped .*cannot be used again", info = info)
  }
  expect_identical(sort(names(res)), c("FORK", "PSOCK"))
})

test_that("more cores than the machine has are cut to its cores, with a message", {
  skip_on_os("windows")
  avail <- parallel::detectCores()
  skip_if(is.na(avail))
  expect_message(ctl <- Tavirel:::.exec_control(NULL, 1e9, FALSE, NULL),
                 sprintf("`cores` = 1000000000 is more than the %d cores", avail))
  expect_identical(ctl$cores, as.integer(avail))
  expect_silent(Tavirel:::.exec_control(NULL, avail, FALSE, NULL))
  # A job of many chunks: never more children at once than cores, and the
  # bits of one process. The workers are forked together, one per core, so
  # the number forked (recorded with the job's phases) is the most at once;
  # the count of running children each time the parent has collected a
  # chunk must stay within it too (it may be 0: on a slow or busy machine
  # every child can have ended before the first collection).
  set.seed(7)
  x <- runif(300); g <- seq(0, 1, length.out = 60)
  most <- new.env()
  most$n <- 0
  suppressMessages(trace(".chunk_done", bquote(assign("n", max(get("n", .(most)), length(parallel:::children())),
                                                       envir = .(most))),
                         where = asNamespace("Tavirel"), print = FALSE))
  on.exit(suppressMessages(untrace(".chunk_done", where = asNamespace("Tavirel"))))
  old <- set_chunk_work(1)
  on.exit(set_chunk_work(old), add = TRUE)
  st <- get(".engine_state", envir = asNamespace("Tavirel"))
  st$fork_times <- NULL
  expect_message(got <- kernel_density(x, g, 0.05, cores = 10 * avail), "forked processes are used")
  expect_identical(got, kernel_density(x, g, 0.05))
  forked <- length(st$fork_times$workers)
  expect_gt(forked, 1)
  expect_lte(forked, avail)
  expect_lte(most$n, avail)
})

test_that("a stopped cluster is an error on a small job and on a big one", {
  skip_on_os("windows")
  cl <- parallel::makeCluster(2)
  parallel::stopCluster(cl)
  set.seed(8)
  x <- sort(runif(400)); y <- rnorm(400); g <- seq(0, 1, length.out = 50)
  old <- set_chunk_work(1)   # a chunk per grid point: a big job
  on.exit(set_chunk_work(old))
  jobs <- list(
    small_regression = quote(kernel_regression(1:10, (1:10)^2, grid = c(3, 7), bandwidth = 2, cluster = cl)),
    big_regression = quote(kernel_regression(x, y, g, 0.1, cluster = cl)),
    small_density = quote(kernel_density(1:10, 5, 2, cluster = cl)),
    big_density = quote(kernel_density(x, g, 0.1, cluster = cl)),
    sums = quote(convol_sums(x, y, g, "gaussian", cluster = cl)))
  for (name in names(jobs))
    expect_error(eval(jobs[[name]]),
                 "the cluster is stopped: its connection to worker 1 is closed", info = name)
})

test_that("a time limit or an interrupt of the session never cuts a message to a worker", {
  skip_on_os("windows")
  run <- run_child(c(
    "ns <- asNamespace('Tavirel')",
    "assign('chunk_work', 2e5, envir = Tavirel:::.engine_state); options(tavirel.timeout = 2)",
    # The steps with a stopped worker need a write to it that cannot end:
    # each runs on a fresh cluster, whose receive buffers are at their
    # initial size (they grow only as a worker reads, and after a few
    # messages of some megabytes they can hold a whole one), and each
    # worker's first message, which carries all n observations (the
    # windows span the data), is 16 n bytes: at least four times what the
    # buffers of a fresh connection hold (the receive buffer's initial
    # size and the send buffer's largest).
    # (Each on a port of its own, the next one free from one that
    # depends on the process: a port taken by another process is skipped.)
    "port <- 11000 + Sys.getpid() %% 1000",
    "fresh <- function() {",
    "  for (k in 1:5) {port <<- 11000 + (port - 10999) %% 1000",
    "    cl <- tryCatch(parallel::makeCluster(2, port = port), error = function(e) NULL)",
    "    if (!is.null(cl)) break}",
    "  list(cl = cl, pids = unlist(parallel::clusterEvalQ(cl, Sys.getpid())))}",
    "done <- function(w) try(parallel::stopCluster(w$cl), silent = TRUE)",
    "held <- tryCatch(scan('/proc/sys/net/ipv4/tcp_rmem', quiet = TRUE)[2] + scan('/proc/sys/net/ipv4/tcp_wmem', quiet = TRUE)[3],",
    "                 error = function(e) 0, warning = function(e) 0)",
    "set.seed(1); n <- max(1e6, ceiling(held / 4)); x <- sort(runif(n)); y <- rnorm(n); g <- seq(0, 1, length.out = 20)",
    "ref <- convol_sums(x, y, g, 'uniform')",
    "small <- function(cl) tryCatch(identical(kernel_regression(1:10, (1:10)^2, grid = c(3, 7), bandwidth = 2, cluster = cl),",
    "                                 kernel_regression(1:10, (1:10)^2, grid = c(3, 7), bandwidth = 2)), error = conditionMessage)",
    "big <- function(cl) tryCatch(identical(convol_sums(x, y, g, 'uniform', cluster = cl), ref), error = conditionMessage)",
    "evalq <- function(cl) tryCatch(identical(parallel::clusterEvalQ(cl, 1), list(1, 1)), error = conditionMessage)",
    "after <- function(cl) c(big = big(cl), small = small(cl), evalq = evalq(cl))",
    "limited <- function(cl, s) {setTimeLimit(elapsed = s); on.exit(setTimeLimit());",
    "  tryCatch({convol_sums(x, y, g, 'uniform', cluster = cl); 'finished'}, error = conditionMessage)}",
    "w <- fresh()",
    "out <- list(first = big(w$cl))",
    # The recipe: time limits that fall anywhere in the call (preparation,
    # data writes, chunks, the end).
    "out$recipe <- lapply(c(0.02, 0.08, 0.15, 0.25, 0.4), function(s)",
    "  list(limit = limited(w$cl, s), after = after(w$cl)))",
    # An interrupt that reaches the process writing the messages between
    # them (here as it prepares the first): it begins no message, and says
    # so; the cluster stays usable.
    "me <- Sys.getpid()",
    "trace('.row_range', bquote(if (Sys.getpid() != .(me)) tools::pskill(Sys.getpid(), tools::SIGINT)), where = ns, print = FALSE)",
    "out$between <- big(w$cl)",
    "untrace('.row_range', where = ns)",
    "out$after_between <- after(w$cl)",
    "done(w)",
    # Worker 2 stopped: the write of its data waits for it, and the time
    # limit strikes in the middle of it.
    "w <- fresh()",
    "tools::pskill(w$pids[2], tools::SIGSTOP)",
    "out$stopped <- limited(w$cl, 0.5)",
    "tools::pskill(w$pids[2], tools::SIGCONT)",
    "out$after_stopped <- after(w$cl)",
    "done(w)",
    # An interrupt of the session itself while worker 2 is stopped.
    "w <- fresh()",
    "tools::pskill(w$pids[2], tools::SIGSTOP)",
    "system(sprintf('(sleep 0.5; kill -INT %d) > /dev/null 2>&1 &', Sys.getpid()))",
    "out$interrupted <- tryCatch({convol_sums(x, y, g, 'uniform', cluster = w$cl); 'finished'},",
    "                            interrupt = function(e) 'interrupted')",
    "tools::pskill(w$pids[2], tools::SIGCONT)",
    "out$after_interrupt <- after(w$cl)",
    "done(w)",
    # An interrupt that reaches the process writing the messages (as
    # Ctrl-C reaches a whole process group) inside the write to a stopped
    # worker: that connection is cut; the error, and every later call,
    # says so at once, and parallel's own calls fail instead of hanging.
    # The write is found as it begins (a trace of writeBin() for worker
    # 2's connection, in that process), and the signal sent 0.5 s later.
    "w <- fresh()",
    "pf <- tempfile()",
    "trace('writeBin', bquote(if (Sys.getpid() != .(me) && identical(con, .(w$cl[[2]]$con)) && length(object) > 1e6)",
    "                          writeLines(as.character(Sys.getpid()), .(pf))), print = FALSE)",
    "tools::pskill(w$pids[2], tools::SIGSTOP)",
    "system(sprintf('(while [ ! -s %s ]; do sleep 0.05; done; sleep 0.5; kill -INT $(cat %s)) > /dev/null 2>&1 &', pf, pf))",
    "out$cut <- tryCatch({convol_sums(x, y, g, 'uniform', cluster = w$cl); 'finished'}, error = conditionMessage)",
    "untrace('writeBin')",
    "t0 <- proc.time()[[3]]",
    "out$cut_small <- small(w$cl)",
    "out$cut_big <- big(w$cl)",
    # (parallel's own call would wait for the stopped worker for ever if
    # the connection were not cut.)
    "out$cut_evalq <- if (!grepl('was cut', out$cut)) 'not run: no cut' else",
    "  tryCatch({parallel::clusterEvalQ(w$cl, 1); 'ran'}, error = conditionMessage)",
    "out$cut_time <- proc.time()[[3]] - t0",
    "tools::pskill(w$pids, tools::SIGKILL)",
    "saveRDS(out, OUT)"), timeout = 240)
  res <- expect_child_ok(run, "time limit")
  expect_identical(res$first, TRUE)
  for (r in res$recipe) {
    expect_true(r$limit %in% c("reached elapsed time limit", "finished"), info = r$limit)
    expect_identical(r$after, c(big = TRUE, small = TRUE, evalq = TRUE), info = r$limit)
  }
  expect_match(res$between, "interrupted between messages; no message was cut, and the cluster can be used again")
  expect_identical(res$after_between, c(big = TRUE, small = TRUE, evalq = TRUE))
  expect_identical(res$stopped, "reached elapsed time limit")
  expect_identical(res$after_stopped, c(big = TRUE, small = TRUE, evalq = TRUE))
  expect_identical(res$interrupted, "interrupted")
  expect_identical(res$after_interrupt, c(big = TRUE, small = TRUE, evalq = TRUE))
  cut_msg <- "worker 2 of the cluster: a message to or from worker 2 was cut .*cannot be used again"
  expect_match(res$cut, cut_msg)
  expect_match(res$cut_small, cut_msg)
  expect_match(res$cut_big, cut_msg)
  expect_match(res$cut_evalq, "invalid connection")
  expect_lt(res$cut_time, 1)
})
