# The data preparation under the user functions: observation weights, and
# the row order of everything that goes to the library.

prep <- function(x, y = NULL, grid = 0, na.rm = FALSE, finite = TRUE, ...)
  Tavirel:::.convol_prepare(x, y, grid, quote(f()), na.rm, finite, ...)

test_that("weights are carried in the row order of x, with the same rows dropped", {
  x <- c(0.3, NA, 0.1, 0.2, Inf)
  y <- c(1, 2, NA, 4, 5)
  w <- c(1, 2, 3, 4, 5)
  s <- prep(x, y, na.rm = TRUE, weights = w)
  # Each kept row keeps its own weight: pair them up through x and y.
  expect_identical(cbind(s$x, s$y, s$w), cbind(c(0.3, 0.2), c(1, 4), c(1, 4)))
  # Without finite = TRUE only NA is missing; Inf stays with its weight.
  s <- prep(x, y, na.rm = TRUE, finite = FALSE, weights = w)
  expect_identical(cbind(s$x, s$y, s$w), cbind(c(0.3, 0.2, Inf), c(1, 4, 5), c(1, 4, 5)))
  # A missing weight drops its observation; matrices of x too.
  xm <- cbind(1:4, 4:1)
  s <- prep(xm, grid = cbind(0, 0), na.rm = TRUE, weights = c(0.5, NA, 0, NaN))
  expect_identical(cbind(s$x, s$w), cbind(c(1, 3), c(4, 2), c(0.5, 0)))
  expect_identical(s$n, 2L)
  # Integer weights become double; a one-column matrix or names are dropped.
  expect_identical(prep(1:3, weights = 3:1)$w, c(3, 2, 1))
  expect_identical(prep(1:3, weights = matrix(c(a = 1, b = 2, c = 3)))$w, c(1, 2, 3))
  expect_identical(prep(1:3, weights = c(a = 1, b = 0, c = 2))$w, c(1, 0, 2))
  # No weights: NULL, for every path.
  expect_null(prep(1:3)$w)
  expect_null(prep(c(1, NA), na.rm = TRUE)$w)
})

test_that("bad weights are errors that name the argument", {
  cases <- list(
    list(w = c(1, -1, 2), msg = "`weights` must be non-negative and finite \\(observation 2 is -1\\)"),
    list(w = c(1, 2, Inf), msg = "`weights` must be non-negative and finite \\(observation 3 is Inf\\)"),
    list(w = c(-Inf, NA, 1), msg = "observation 1 is -Inf"),
    list(w = c(1, 2), msg = "`weights` has length 2 but `x` has 3 observations"),
    list(w = matrix(1, 3, 2), msg = "`weights` must be a vector, not a matrix with 2 columns"),
    list(w = c("1", "2", "3"), msg = "`weights` must be numeric, not character"),
    list(w = c(1, NA, 1), msg = "`weights` contains missing values \\(observation 2\\); use na.rm = TRUE"),
    list(w = c(1, 1, NaN), msg = "`weights` contains missing values \\(observation 3\\)"))
  for (k in cases)
    expect_error(prep(c(1, 2, 3), weights = k$w), k$msg, info = deparse(k$w))
  # The caller's name for the argument, and the caller's call.
  e <- tryCatch(prep(1:3, weights = c(1, -2, 1), wname = "wt"), error = identity)
  expect_match(conditionMessage(e), "^`wt` must be non-negative")
  expect_identical(conditionCall(e), quote(f()))
  # A sum that overflows is not an infinite weight.
  big <- rep(.Machine$double.xmax, 3)
  expect_identical(prep(1:3, weights = big)$w, big)
})

test_that("the record says whether x is sorted; the compiled order is R's stable order", {
  expect_false(prep(c(2, 1, 2, 1, 0))$sorted)
  expect_true(prep(numeric(0))$sorted)
  expect_true(prep(c(0, 1, 1, 2))$sorted)
  expect_false(prep(cbind(c(3, 1, 3), c(9, 8, 7)), grid = cbind(0, 0))$sorted)
  expect_true(prep(cbind(c(1, 3, 3), c(9, 8, 7)), grid = cbind(0, 0))$sorted)
  # A NaN (allowed with finite = FALSE) is never sorted; dropped rows are
  # not counted.
  expect_false(prep(c(0, 1, NaN), finite = FALSE)$sorted)
  expect_true(prep(c(1, NA, 2, 3), na.rm = TRUE)$sorted)
  expect_identical(prep(c(3, NA, 1, 2), na.rm = TRUE)$dropped, 2L)
  so <- function(x) Tavirel:::.sort_order(x)
  expect_identical(so(c(2, 1, 2, 1, 0)), c(5L, 2L, 4L, 1L, 3L))
  expect_identical(so(cbind(c(3, 1, 3), c(9, 8, 7))), c(2L, 1L, 3L))
  expect_null(so(c(0, 1, 1, 2)))
  # Every kind of double, many ties, all 64 bits in play: the radix sort's
  # order is order(x, method = "radix") (-0 and 0 tie, NaN and NA last).
  set.seed(11)
  special <- c(0, -0, NaN, NA, Inf, -Inf, .Machine$double.xmin, -.Machine$double.xmin,
               4.9e-324, -4.9e-324, .Machine$double.xmax, -.Machine$double.xmax, 1, -1)
  cases <- list(
    special,
    sample(c(special, rnorm(200), rnorm(50) * 1e-310, round(runif(300), 2))),
    rep(c(3, 1, 2), 40),
    c(runif(1000), NaN),
    rev(seq(-1, 1, length.out = 77)),
    c(5, rep(NaN, 3)),
    # Either side of the 512 keys below which the order is found by
    # comparisons instead of digits.
    sample(c(special, rnorm(300), round(runif(198), 1))),
    sample(c(special, rnorm(300), round(runif(199), 1))),
    c(rep(1, 300), -0, rep(0, 212)))
  for (x in cases)
    expect_identical(so(x), order(x, method = "radix"), info = paste(head(x), collapse = " "))
  expect_identical(so(c(NaN, NA, NaN)), 1:3)
})

test_that("the order by value is R's stable order for every shape of data", {
  # Finite data above 512 keys are put into buckets by value, sorted by
  # insertion within them; crowded buckets go to the digit passes; data
  # that crowd too few buckets, and data with NaN or infinities, go to the
  # radix sort. Each case aims at one of these branches (and at stability:
  # ties, -0 beside 0). The sorts run in a child R process, so that a crash
  # is a failure here.
  run <- run_child(c(
    "set.seed(23)",
    "u <- runif(4000)",
    "cases <- list(",
    "  uniform = u,",
    "  normal = rnorm(3001),",
    "  exponential = rexp(2500),",
    "  few_ties = sample(c(u, u[1:50], u[1:50])),",
    # A bucket of 100 equal keys, and one of 120 close distinct ones: digit
    # passes for those two, insertion elsewhere.
    "  tied_bucket = sample(c(u, rep(0.5, 100))),",
    "  close_bucket = sample(c(u, 0.25 + 1e-12 * runif(120))),",
    # Rounded data: every bucket crowded (radix sort).
    "  rounded = round(runif(5000), 2),",
    "  integers = as.double(sample(rep(1:10, 300))),",
    # Heavy tail, clusters far apart, one far value.
    "  cauchy = rcauchy(3000),",
    "  clusters = sample(c(rnorm(1500), 1e6 + rnorm(1500))),",
    "  one_outlier = c(runif(2999), 1e300),",
    "  reversed = rev(sort(u)), nearly_sorted = c(sort(u)[-1], 0),",
    "  zeros = sample(c(rep(-0, 400), rep(0, 400), runif(400))),",
    "  few_zeros = sample(c(-0, 0, -0, runif(2000, -1, 1))),",
    "  zero_bucket = sample(c(rep(-0, 20), rep(0, 20), runif(2000, -1, 1))),",
    "  negative = -u,",
    # A range that overflows, a range of two subnormals, one of 1000 ulps.
    "  overflow = sample(c(-.Machine$double.xmax, .Machine$double.xmax, u)),",
    "  subnormal = sample(c(rep(0, 300), rep(4.9e-324, 300), rep(1e-323, 300))),",
    "  tiny_range = 1 + sample(0:999) * .Machine$double.eps,",
    "  powers = 2^-(1:1000),",
    "  with_inf = sample(c(u[1:1000], Inf, -Inf)),",
    "  with_nan = sample(c(u[1:1000], NaN, NA, NaN)))",
    # Distinct values whose scaled values tie (x / 3 rounds two of them
    # alike), and either side of the 2^19 values sorted by value.
    "cases$scaled_ties <- 1 + sample(0:5000) * .Machine$double.eps",
    "cases$at_value_max <- runif(2^19)",
    "cases$above_value_max <- runif(2^19 + 1)",
    "got <- lapply(cases, Tavirel:::.sort_order)",
    # A job's own arrays, written as the observations are sorted: the first
    # coordinate divided by h, a response column and a constant one.
    "ns <- asNamespace('Tavirel')",
    "jobs <- lapply(cases, function(x) lapply(c(0.3, 3), function(h) {",
    "  p <- .Call(ns$C_sums_prepare, x, list(1, seq_along(x) / 7), c(0, 1), h, c(2, 1, 1))",
    "  a <- .Call(ns$C_sums_arrays, p)",
    "  f <- .Call(ns$C_sums_flags, p)",
    "  .Call(ns$C_sums_release, p)",
    "  c(a, list(h = h, flags = f))",
    "}))",
    "saveRDS(list(cases = cases, got = got, jobs = jobs,",
    "             sorted = Tavirel:::.sort_order(sort(u))), OUT, compress = FALSE)"))
  res <- expect_child_ok(run, "sorts by value")
  for (nm in names(res$cases)) {
    x <- res$cases[[nm]]
    o <- order(x, method = "radix")
    expect_identical(res$got[[nm]], o, info = nm)
    for (job in res$jobs[[nm]]) {
      info <- sprintf("%s, h = %g", nm, job$h)
      # A bandwidth below 1 flags a scaled coordinate that is not finite
      # (the job is then refused).
      expect_identical(job$flags[1L], job$h < 1 && !all(is.finite(x / job$h)), info = info)
      if (job$flags[1L]) next
      expect_bits(job$x, x[o] / job$h, info)
      expect_bits(job$y, c(rep(1, length(x)), o / 7), info)
    }
  }
  # Sorted data are found before any sort.
  expect_null(res$sorted)
})

# The sums through .kernel_sums() against one direct call of the library on
# data sorted by the first coordinate, scaled by h, with the columns bound
# beside it: bit for bit, rows back in the caller's grid order.
direct_sums <- function(x, cols, g, h, codes) {
  x <- as.matrix(x); g <- as.matrix(g)
  n <- nrow(x); m <- nrow(g); d <- ncol(x); r <- length(cols)
  Y <- matrix(0, n, r)
  for (k in seq_len(r)) Y[, k] <- cols[[k]]
  o <- order(x[, 1], method = "shell"); og <- order(g[, 1] / h[1], method = "shell")
  xs <- x[o, , drop = FALSE] / rep(h, each = n)
  gs <- g[og, , drop = FALSE] / rep(h, each = m)
  res <- cc("convol", c(n, m, d, r, codes), xs, Y[o, , drop = FALSE], gs,
            res = double(m * r))$res
  out <- matrix(0, m, r)
  out[og, ] <- res
  out
}

test_that("kernel sums equal one library call on sorted, scaled data", {
  set.seed(11)
  call <- quote(f())
  ctl <- Tavirel:::.exec_control(NULL, 1L, FALSE, call)
  cases <- list(
    list(d = 1, n = 200, sorted = FALSE, h = 0.3, cols = c("1", "y")),
    list(d = 1, n = 200, sorted = TRUE, h = 0.3, cols = c("1", "y")),
    list(d = 1, n = 150, sorted = FALSE, h = 1, cols = c("y")),
    list(d = 1, n = 150, sorted = FALSE, h = 2.5, cols = c("1")),
    list(d = 1, n = 1, sorted = TRUE, h = 0.5, cols = c("1", "y")),
    list(d = 2, n = 120, sorted = FALSE, h = c(0.4, 0.7), cols = c("1", "y", "2.5", "y2")),
    list(d = 3, n = 120, sorted = FALSE, h = c(1, 0.6, 1.3), cols = c("y2", "1")),
    list(d = 2, n = 120, sorted = TRUE, h = c(0.5, 1), cols = c("1", "y")))
  for (cs in cases) for (kern in list(c(2, 1, 1), c(1, 0, 1), c(0, 0, 1), c(2, 2, 0))) {
    x <- matrix(round(runif(cs$n * cs$d, -2, 2), 2), cs$n)   # ties in x
    if (cs$sorted) x <- x[order(x[, 1]), , drop = FALSE]
    if (cs$d == 1) x <- as.vector(x)
    g <- matrix(runif(17 * cs$d, -2.5, 2.5), 17)
    if (cs$d == 1) g <- as.vector(g)
    y <- rnorm(cs$n); y2 <- runif(cs$n)
    s <- Tavirel:::.convol_prepare(x, NULL, g, call, FALSE, TRUE)
    cols <- lapply(cs$cols, function(k) switch(k, "1" = 1, "2.5" = 2.5, y = y, y2 = y2))
    full <- lapply(cols, function(v) if (length(v) == 1L) rep(v, cs$n) else v)
    got <- Tavirel:::.kernel_sums(s, cols, cs$h, kern, call, ctl)
    expect_bits(got, direct_sums(x, full, g, cs$h, kern),
                sprintf("d = %d, n = %d, sorted = %s, kernel %s", cs$d, cs$n, cs$sorted,
                        paste(kern, collapse = " ")))
  }
  # Dropped observations and grid points set aside: the rows that remain.
  x <- c(0.4, NA, -0.3, 0.1, 0.9); y <- c(1, 2, 3, NA, 5); g <- c(0.5, NA, 0, -0.2)
  s <- Tavirel:::.convol_prepare(x, y, g, call, TRUE, TRUE)
  got <- Tavirel:::.kernel_sums(s, list(1, s$y), 0.5, c(2, 1, 1), call, ctl)
  want <- direct_sums(x[c(1, 3, 5)], list(rep(1, 3), y[c(1, 3, 5)]), g[-2], 0.5, c(2, 1, 1))
  expect_bits(got[-2, ], want)
  expect_true(all(is.na(got[2, ])))
})

test_that("a bandwidth that makes scaled coordinates overflow is an error", {
  call <- quote(f())
  ctl <- Tavirel:::.exec_control(NULL, 1L, FALSE, call)
  sums <- function(x, h, g = if (is.matrix(x)) cbind(0, 0) else 0, finite = TRUE)
    Tavirel:::.kernel_sums(Tavirel:::.convol_prepare(x, NULL, g, call, FALSE, finite),
                           list(1), h, c(2, 1, 1), call, ctl)
  msg <- "`bandwidth` is too small for the scale of `x`"
  expect_error(sums(c(1e300, -1e300, 0), 1e-10), msg)       # unsorted
  expect_error(sums(c(-1, 0, 1e300), 1e-10), msg)           # sorted
  expect_error(sums(cbind(c(1, 0), c(0, 1e300)), c(1, 1e-10)), msg)  # a later coordinate
  expect_error(sums(c(NaN, 0), 0.5, finite = FALSE), msg)   # not finite to begin with
  expect_bits(sums(c(1e300, -1e300), 2), c(0))              # h >= 1 cannot overflow
  expect_bits(sums(c(3e-300, 0, -3e-300), 1e-300), 0.75)
})

test_that("unusable observations are found wherever they sort", {
  # A vector x is judged by the two ends of its sorted order; every place
  # an unusable value can take must still be found, by its position.
  cases <- list(
    list(x = c(1, Inf, 0), at = 2), list(x = c(0, 1, Inf), at = 3),
    list(x = c(-Inf, 0, 1), at = 1), list(x = c(1, 0, -Inf), at = 3),
    list(x = c(2, NaN, 1), at = 2), list(x = c(0, 1, NA), at = 3),
    list(x = c(NA, NaN, 0), at = 1))
  for (k in cases) {
    expect_error(prep(k$x), sprintf("`x` contains missing or non-finite values \\(observation %d\\)", k$at),
                 info = deparse(k$x))
    s <- prep(k$x, na.rm = TRUE)
    expect_identical(s$x, k$x[is.finite(k$x)], info = deparse(k$x))
    expect_identical(s$dropped, as.integer(which(!is.finite(k$x))), info = deparse(k$x))
  }
  # Only NA is missing when infinities and NaN may pass.
  expect_error(prep(c(2, NA, 1), finite = FALSE), "`x` contains missing values \\(NA\\) \\(observation 2\\)")
  expect_error(prep(c(NaN, NA, 1), finite = FALSE), "observation 2")
  s <- prep(c(2, NaN, -Inf, 1), finite = FALSE)
  expect_identical(s$x, c(2, NaN, -Inf, 1))
  expect_identical(s$dropped, integer(0))
  s <- prep(c(3, NA, 1, 2), y = c(1, 2, 3, NA), na.rm = TRUE)
  expect_identical(cbind(s$x, s$y), cbind(c(3, 1), c(1, 3)))
  expect_identical(s$dropped, c(2L, 4L))
  expect_false(s$sorted)
})
