# The engine: chunks of the grid, forked cores and clusters give the bits
# of one call of convol; progress is shown on long jobs only; interrupts,
# lost and hung workers leave the session (and the cluster, where it can
# be) usable; an unwritten result is an error.

# Sorted data and the library's own result for it, in one call.
sorted_case <- function(n, m, d, r, seed) {
  set.seed(seed)
  x <- matrix(runif(n * d, -2, 2), n)
  x <- x[order(x[, 1]), , drop = FALSE]
  g <- matrix(runif(m * d, -2.5, 2.5), m)
  g <- g[order(g[, 1]), , drop = FALSE]
  y <- matrix(rnorm(n * r), n)
  list(x = x, y = y, g = g)
}

# Runs expr, counting the chunks the engine completes on the master.
with_chunk_count <- function(expr) {
  counter <- new.env()
  counter$n <- 0
  suppressMessages(trace(".chunk_done", bquote(assign("n", get("n", .(counter)) + 1, envir = .(counter))),
                         where = asNamespace("Tavirel"), print = FALSE))
  on.exit(suppressMessages(untrace(".chunk_done", where = asNamespace("Tavirel"))))
  value <- expr
  list(value = value, chunks = counter$n)
}

test_that("chunks of the grid give the bits of one call", {
  # chunk_work = 1 makes every grid point a chunk of its own; 2000 gives
  # chunks of a few grid points, with boundaries anywhere.
  for (work in c(1, 2000)) {
    old <- options(tavirel.chunk_work = work)
    for (d in 1:4) for (r in c(1, 5)) {
      cs <- sorted_case(300, 40, d, r, seed = 10 * d + r)
      for (name in c("epanechnikov", "gaussian", "triweight")) {
        k <- kernel_codes[[name]]
        for (type in c("product", "spherical")) {
          form <- if (type == "product") 1 else 0
          want <- cc("convol", c(300, 40, d, r, k, form), cs$x, cs$y, cs$g,
                     res = double(40 * r))$res
          got <- with_chunk_count(convol_sums(cs$x, cs$y, cs$g, name, type))
          info <- sprintf("%s %s d = %d r = %d work = %g", name, type, d, r, work)
          expect_gt(got$chunks, 2, label = info)
          expect_bits(got$value, want, info)
        }
      }
    }
    options(old)
  }
})

test_that("the progress bar stays silent when the output goes to a file", {
  cs <- sorted_case(200, 30, 1, 1, seed = 3)
  bar_steps <- function(...) {
    got <- with_chunk_count(capture.output(convol_sums(cs$x, cs$y, cs$g, ...)))
    out <- paste(got$value, collapse = "")
    c(steps = lengths(regmatches(out, gregexpr("%", out, fixed = TRUE))), chunks = got$chunks)
  }
  old <- options(tavirel.chunk_work = 1)      # a chunk or two per grid point
  on.exit(options(old))
  long <- bar_steps(progress = TRUE)
  expect_gt(long[["chunks"]], 10)
  # capture.output() is a sink, and the tests run without interaction.
  expect_identical(long[["steps"]], 0)
  expect_identical(bar_steps(progress = FALSE), c(steps = 0, chunks = long[["chunks"]]))
  options(tavirel.chunk_work = NULL)          # one call: a short job
  expect_identical(bar_steps(progress = TRUE), c(steps = 0, chunks = 0))
})

test_that("forked cores give the bits of one process", {
  skip_on_os("windows")
  cs <- sorted_case(500, 50, 2, 2, seed = 5)
  one <- kernel_regression(cs$x, cs$y, cs$g, c(0.6, 0.8), "biweight")
  expect_identical(kernel_regression(cs$x, cs$y, cs$g, c(0.6, 0.8), "biweight", cores = 2),
                   one)
  # Unsorted input, many chunks.
  set.seed(6)
  x <- runif(400); y <- rnorm(400); g <- runif(70)
  old <- options(tavirel.chunk_work = 1)
  on.exit(options(old))
  expect_identical(kernel_regression(x, y, g, 0.1, "gaussian", cores = 2),
                   kernel_regression(x, y, g, 0.1, "gaussian"))
  expect_identical(kernel_density(x, g, 0.05, cores = 3), kernel_density(x, g, 0.05))
})

test_that("cores is checked by name", {
  for (v in list(0, -1, 1.5, NA, "2", c(1, 2), Inf))
    expect_error(kernel_density(1:3, 0, 1, cores = v), "'cores' must be one whole number")
  expect_error(kernel_density(1:3, 0, 1, progress = NA), "`progress` must be TRUE or FALSE")
  old <- options(tavirel.timeout = -1)
  on.exit(options(old))
  expect_error(kernel_density(1:3, 0, 1), "tavirel.timeout")
})

test_that("a result convol did not write is an error, a NaN of the data is not", {
  # With d = 0 convol returns at once without writing, as it does when it
  # cannot allocate its scratch arrays.
  expect_error(Tavirel:::.convol_call(double(0), 1, double(0), 1, 1, 0, 1, c(2, 1, 1)),
               "could not allocate")
  # A response holding the very NaN put in the result beforehand: the sum
  # carries it (where the hardware keeps NaN payloads), and is returned.
  mark <- readBin(as.raw(c(0x7f, 0xf8, 0x54, 0x61, 0x76, 0x69, 0x72, 0x65)),
                  "double", endian = "big")
  s <- convol_sums(c(0, 0.5), c(mark, 1), 0, "uniform")
  expect_true(is.nan(s))
})

test_that("the guard before .C() refuses arrays that do not match their counts", {
  ctl <- Tavirel:::.exec_control(NULL, 1L, FALSE, NULL)
  expect_error(Tavirel:::.convol_sorted(c(0, 1), c(1, 1), 0, 3, 1, 1, 1, c(2, 1, 1), ctl),
               "'x' holds 2 values where the counts call for 3")
  expect_error(Tavirel:::.convol_sorted(c(0, 1), 1, 0, 2, 1, 1, 1, c(2, 1, 1), ctl), "'y'")
  expect_error(Tavirel:::.convol_sorted(c(0, 1), c(1, 1), 0, 2, 2, 1, 1, c(2, 1, 1), ctl),
               "'grid'")
  expect_error(Tavirel:::.convol_sorted(c(0, 1), c(1, 1), 0, 2, 1, 0.5, 1, c(2, 1, 1), ctl),
               "count 'd'")
  expect_error(Tavirel:::.convol_sorted("a", 1, 0, 1, 1, 1, 1, c(2, 1, 1), ctl), "'x'")
  # A classed double is passed as its plain numbers.
  expect_bits(Tavirel:::.convol_sorted(structure(c(0, 0.5), class = "foo"), c(1, 2), 0,
                                       2, 1, 1, 1, c(1, 0, 1), ctl), 1.5)
})

test_that("an interrupt between chunks leaves the session usable", {
  skip_on_os("windows")
  run <- run_child(c(
    "set.seed(1); x <- sort(runif(2000)); y <- rnorm(2000); g <- seq(0, 1, length.out = 400)",
    "options(tavirel.chunk_work = 1)",          # 400 chunks
    "cnt <- 0",
    "trace('.chunk_done', quote({cnt <<- cnt + 1; if (cnt == 3) tools::pskill(Sys.getpid(), tools::SIGINT)}),",
    "      where = asNamespace('Tavirel'), print = FALSE)",
    "first <- tryCatch({kernel_regression(x, y, g, 0.05); 'finished'}, interrupt = function(e) 'interrupted')",
    "at <- cnt",
    "untrace('.chunk_done', where = asNamespace('Tavirel'))",
    "again <- kernel_regression(x, y, g, 0.05)",
    "options(tavirel.chunk_work = NULL)",
    "saveRDS(list(first = first, at = at, same = identical(again, kernel_regression(x, y, g, 0.05))), OUT)"))
  res <- expect_child_ok(run, "interrupt")
  expect_identical(res$first, "interrupted")
  expect_identical(res$at, 3)        # acted on before the next chunk started
  expect_true(res$same)
})

test_that("forked workers: a lost child is an error, an interrupt ends the children", {
  skip_on_os("windows")
  run <- run_child(c(
    "set.seed(2); x <- sort(runif(1000)); g <- seq(0, 1, length.out = 200)",
    "options(tavirel.chunk_work = 1)",
    "master <- Sys.getpid()",
    "trace('.run_job', quote(if (Sys.getpid() != master) tools::pskill(Sys.getpid(), tools::SIGKILL)),",
    "      where = asNamespace('Tavirel'), print = FALSE)",
    "lost <- tryCatch(kernel_density(x, g, 0.05, cores = 2), error = conditionMessage)",
    "untrace('.run_job', where = asNamespace('Tavirel'))",
    "cnt <- 0",
    "trace('.chunk_done', quote({cnt <<- cnt + 1; if (cnt == 2) tools::pskill(Sys.getpid(), tools::SIGINT)}),",
    "      where = asNamespace('Tavirel'), print = FALSE)",
    "intr <- tryCatch({kernel_density(x, g, 0.05, cores = 2); 'finished'}, interrupt = function(e) 'interrupted')",
    "untrace('.chunk_done', where = asNamespace('Tavirel'))",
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
    "options(tavirel.chunk_work = 1, tavirel.timeout = 1)",
    "ns <- asNamespace('Tavirel')",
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
    "  cnt <- 0",
    "  trace('.chunk_done', quote({cnt <<- cnt + 1; if (cnt == 2) tools::pskill(Sys.getpid(), tools::SIGINT)}),",
    "        where = ns, print = FALSE)",
    "  intr <- tryCatch({convol_sums(x, y1, g, 'gaussian', cluster = cl); 'finished'},",
    "                   interrupt = function(e) 'interrupted')",
    "  untrace('.chunk_done', where = ns)",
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
