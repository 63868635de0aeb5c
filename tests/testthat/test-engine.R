# The engine: chunks of the grid give the bits of one call of convol;
# progress is shown on long jobs only; an interrupt between chunks leaves
# the session usable; an unwritten result is an error. Forked cores and
# clusters: test-parallel.R.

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
    old <- set_chunk_work(work)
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
    set_chunk_work(old)
  }
})

test_that("the progress bar stays silent when the output goes to a file", {
  cs <- sorted_case(200, 30, 1, 1, seed = 3)
  bar_steps <- function(...) {
    got <- with_chunk_count(capture.output(convol_sums(cs$x, cs$y, cs$g, ...)))
    out <- paste(got$value, collapse = "")
    c(steps = lengths(regmatches(out, gregexpr("%", out, fixed = TRUE))), chunks = got$chunks)
  }
  old <- set_chunk_work(1)                    # a chunk or two per grid point
  on.exit(set_chunk_work(old))
  long <- bar_steps(progress = TRUE)
  expect_gt(long[["chunks"]], 10)
  # capture.output() is a sink, and the tests run without interaction.
  expect_identical(long[["steps"]], 0)
  expect_identical(bar_steps(progress = FALSE), c(steps = 0, chunks = long[["chunks"]]))
  set_chunk_work(NULL)                        # one call: a short job
  expect_identical(bar_steps(progress = TRUE), c(steps = 0, chunks = 0))
})

test_that("cores is checked by name", {
  for (v in list(0, -1, 1.5, NA, "2", c(1, 2), Inf))
    expect_error(kernel_density(1:3, 0, 1, cores = v), "`cores` must be one whole number")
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

test_that("the compiled preparation refuses arrays that do not match their counts", {
  prepare <- function(...) .Call(get("C_sums_prepare", asNamespace("Tavirel")), ...)
  cd <- c(2, 1, 1)
  expect_error(prepare(c(0, 1), list(c(1, 1, 1)), 0, NULL, cd), "response column 1")
  expect_error(prepare(c(0, 1), list(1, "a"), 0, NULL, cd), "response column 2")
  expect_error(prepare(c(0, 1), matrix(1, 3, 1), 0, NULL, cd), "2 rows")
  expect_error(prepare(cbind(0, 1), list(1), 0, NULL, cd), "'grid' must be a matrix with 2 columns")
  expect_error(prepare(cbind(0, 1), list(1), cbind(0, 0, 0), NULL, cd), "'grid' must have 2 columns")
  expect_error(prepare(matrix(0, 2, 0), list(1), 0, NULL, cd), "at least one column")
  expect_error(prepare("a", list(1), 0, NULL, cd), "'x' must be a double vector")
  expect_error(prepare(c(0, 1), list(1), 0, c(1, 2), cd), "'h'")
  expect_error(prepare(c(0, 1), list(1), 0, -1, cd), "'h' must be positive")
  expect_error(prepare(c(0, 1), list(1), 0, NULL, cd[-1]), "'codes'")
  p <- prepare(c(0, 1), list(1), 0, NULL, cd)
  chunk <- function(...) .Call(get("C_sums_chunk", asNamespace("Tavirel")), p, ...)
  expect_error(chunk(1, 2, 1, 2), "outside the grid")
  expect_error(chunk(1, 1, 1, 3), "outside the data")
  expect_error(chunk(1, 1, 0.5, 2), "count 'a'")
  expect_error(.Call(get("C_sums_chunk", asNamespace("Tavirel")), list(1), 1, 1, 1, 1),
               "not a prepared job")
})

test_that("an interrupt between chunks leaves the session usable", {
  skip_on_os("windows")
  run <- run_child(c(
    "set.seed(1); x <- sort(runif(2000)); y <- rnorm(2000); g <- seq(0, 1, length.out = 400)",
    "assign('chunk_work', 1, envir = Tavirel:::.engine_state)",   # 400 chunks
    child_interrupt_at(3, "first", "kernel_regression(x, y, g, 0.05)"),
    "at <- cnt",
    "again <- kernel_regression(x, y, g, 0.05)",
    "assign('chunk_work', NULL, envir = Tavirel:::.engine_state)",
    "saveRDS(list(first = first, at = at, same = identical(again, kernel_regression(x, y, g, 0.05))), OUT)"))
  res <- expect_child_ok(run, "interrupt")
  expect_identical(res$first, "interrupted")
  expect_identical(res$at, 3)        # acted on before the next chunk started
  expect_true(res$same)
})
