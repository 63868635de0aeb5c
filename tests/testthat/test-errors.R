# Bad input from R stops with an error that names the argument, before
# anything reaches the library.

test_that("non-numeric input is rejected by name", {
  expect_error(x_pow("2", 1), "`x` must be numeric, not character")
  expect_error(x_pow(2, TRUE), "`y` must be numeric, not logical")
  expect_error(gamm(factor(1:3)), "`x` must be numeric, not factor")
  expect_error(gammln(NULL), "`x` must be numeric, not NULL")
  expect_error(kernel_weight(list(1, 2)), "`u` must be numeric")
  expect_error(convol_sums(data.frame(a = factor(1)), 1, 0), "`x` must have numeric columns only, but column `a` is a factor")
  expect_identical(convol_sums(data.frame(a = 1:3, b = 3:1), data.frame(p = 1:3, q = 4:6), data.frame(0, 1)),
                   convol_sums(cbind(a = 1:3, b = 3:1), cbind(p = 1:3, q = 4:6), cbind(0, 1)))
  expect_error(convol_sums(1, "a", 0), "`y` must be numeric")
  expect_error(convol_sums(1, 1, 1i), "`grid` must be numeric, not complex")
  expect_error(kernel_regression(1:3, letters[1:3], 1, 1), "`y` must be numeric")
  expect_error(kernel_density(TRUE, 0, 1), "`x` must be numeric")
})

test_that("wrong lengths and dimensions are rejected by name", {
  expect_error(convol_sums(1:3, 1:2, 0), "`y` has length 2 but `x` has 3 observations")
  expect_error(convol_sums(1:3, matrix(1, 2, 2), 0), "`y` has 2 rows but `x` has 3")
  expect_error(convol_sums(matrix(1, 3, 2), 1:3, 0), "`grid` must be a matrix with 2 columns")
  expect_error(convol_sums(matrix(1, 3, 2), 1:3, matrix(0, 1, 3)),
               "`grid` has 3 columns but `x` has 2")
  expect_error(convol_sums(matrix(1, 3, 0), 1:3, matrix(0, 1, 0)), "`x` must have at least one column")
  expect_error(kernel_regression(1:3, 1:4, 0, 1), "`y` has length 4")
  expect_error(kernel_density(matrix(1, 3, 2), 0, 1), "`grid` must be a matrix with 2 columns")
  expect_error(kernel_regression(matrix(1, 3, 2), 1:3, matrix(0, 1, 2), c(1, 2, 3)),
               "`bandwidth` must be one number, or one per coordinate \\(2\\), in 2 dimensions, not 3 numeric values")
  expect_error(kernel_regression(x = 1:3, grid = 0, bandwidth = 1), "argument `y` is missing")
  expect_error(kernel_density(grid = 0, bandwidth = 1), "argument `x` is missing")
  expect_error(kernel_regression(grid = 0, y = 1), "argument `x` is missing")
  expect_error(convol_sums(1:3, grid = 0), "argument `y` is missing")
})

test_that("a bandwidth must be positive and finite", {
  for (h in list(0, -1, Inf, NaN, NA_real_, c(1, -1)))
    expect_error(kernel_regression(matrix(1:6, 3), 1:3, matrix(0, 1, 2), h),
                 "`bandwidth` must (be positive and finite|be one number, or one per coordinate)")
  for (h in list(0, -0.5, Inf, NA))
    expect_error(kernel_density(1:3, 0, h), "`bandwidth` must be")
  expect_error(kernel_density(1:3, 0, "1"), "`bandwidth` must be a positive number, a rule name")
  expect_error(kernel_density(c(1, 1e300), 0, 1e-10), "`bandwidth` is too small")
})

test_that("unknown kernels and types are rejected by name", {
  expect_error(kernel_weight(0, "cosine"), "unknown kernel \"cosine\" in `kernel`")
  expect_error(kernel_regression(1:3, 1:3, 0, 1, kernel = "boxcar"), "unknown kernel \"boxcar\"")
  expect_error(kernel_density(1:3, 0, 1, kernel = c("uniform", "gaussian")),
               "`kernel` must be one kernel name")
  expect_error(kernel_weight(0, c(2, 1.5)), "`kernel` codes must be two whole numbers")
  expect_error(kernel_weight(0, c(2, 1, 0)), "`kernel` codes")
  expect_error(kernel_weight(0, c(2, NA)), "`kernel` codes")
  expect_error(kernel_weight(0, c(2^31, 1)), "`kernel` codes")
  expect_error(kernel_weight(0, list(2, 1)), "`kernel` must be a kernel name or the codes")
  expect_error(kernel_weight(0, "epanechnikov", "ball"), "unknown `type` \"ball\"")
  expect_error(convol_sums(1, 1, 0, type = 1), "`type` must be")
})

test_that("missing values are an error unless the user asks to drop them", {
  expect_error(kernel_regression(c(1, NA), 1:2, 0, 1),
               "`x` contains missing or non-finite values \\(observation 2\\); use na.rm = TRUE")
  expect_error(kernel_regression(1:2, c(NaN, 1), 0, 1), "`y` contains missing or non-finite")
  expect_error(kernel_regression(1:2, 1:2, c(0, Inf), 1), "`grid` contains missing or non-finite")
  expect_error(kernel_density(c(1, -Inf), 0, 1), "`x` contains missing or non-finite")
  expect_error(convol_sums(cbind(1:2, c(1, NA)), 1:2, cbind(0, 0)), "`x` contains missing values")
  expect_error(kernel_density(1:3, 0, 1, na.rm = NA), "`na.rm` must be TRUE or FALSE, not NA")
  expect_error(kernel_density(1:3, 0, 1, na.rm = "yes"), "`na.rm` must be TRUE or FALSE, not \"yes\"")
})

test_that("a plain NA is a missing number, TRUE is not a number", {
  expect_identical(gamm(NA), NA_real_)
  expect_identical(kernel_weight(c(NA, NA)), NA_real_)
  expect_error(kernel_density(0, NA, 1), "`grid` contains missing")
  expect_identical(kernel_density(0, c(NA, 0), 1, "uniform", na.rm = TRUE)$y, c(NA, 0.5))
  expect_error(gamm(c(TRUE, NA)), "`x` must be numeric, not logical")
})

test_that("a cluster argument must be a cluster", {
  expect_error(kernel_regression(1:3, 1:3, 0, 1, cluster = 2), "`cluster` must be NULL or a cluster")
  expect_error(kernel_density(1:3, 0, 1, cluster = list()), "`cluster` must be NULL or a cluster")
})

test_that("errors are raised in the user's call", {
  e <- tryCatch(kernel_density(1:3, 0, -1), error = identity)
  expect_identical(conditionCall(e)[[1]], quote(kernel_density))
})

test_that("a required argument that is NULL is an error naming it", {
  d <- data.frame(x = c(0, 0.5, 1))
  expect_error(kernel_regression(d$x, d$yy, 0.5, 1), "argument `y` is NULL")
  expect_error(kernel_regression(d$x, 1:3, NULL, 1), "argument `grid` is NULL")
  expect_error(kernel_density(d$xx, 0.5, 1), "argument `x` is NULL")
  expect_error(convol_sums(d$x, NULL, 0.5), "argument `y` is NULL")
  expect_error(convol_sums(NULL, 1, 0.5), "argument `x` is NULL")
})

test_that("classed input is converted to its numbers or refused by name", {
  # Dates are days, date-times seconds, time differences their own units.
  day <- as.Date("2024-03-01") + c(0, 1, 3, 7)
  expect_identical(convol_sums(day, 1:4, day[2], "uniform"),
                   convol_sums(as.numeric(day), 1:4, as.numeric(day[2]), "uniform"))
  tm <- as.POSIXct("2024-03-01 12:00", tz = "Europe/Paris") + c(0, 0.5, 2)
  expect_identical(convol_sums(tm, 1:3, tm[1], "uniform"),
                   convol_sums(as.numeric(tm), 1:3, as.numeric(tm[1]), "uniform"))
  dt <- as.difftime(c(1, 2, 30), units = "hours")
  expect_identical(convol_sums(dt, 1:3, dt[1], "uniform"), convol_sums(c(1, 2, 30), 1:3, 1, "uniform"))
  # A time-series matrix keeps its dimensions.
  m <- ts(cbind(a = c(0.1, 0.2), b = c(0.3, -0.1)))
  expect_identical(kernel_weight(m), kernel_weight(unclass(m)[, 1:2]))
  expect_identical(kernel_weight(I(c(0.1, 0.2))), kernel_weight(c(0.1, 0.2)))
  expect_error(kernel_weight(structure(c(0.1, 0.2), class = "integer64")), "`u` is of class \"integer64\"")
  expect_error(gamm(structure(1, class = "myunits")), "`x` must be numeric, not of class \"myunits\"")
  expect_error(convol_sums(1, 1, as.POSIXlt("2024-01-01")), "`grid` must be numeric, not POSIXlt")
  setClass("TvNum", contains = "numeric", where = globalenv())
  on.exit(removeClass("TvNum", where = globalenv()))
  expect_error(kernel_density(new("TvNum", 1:3), 0, 1), "`x` must be numeric, not an object of the S4 class")
})

test_that("every argument of every user function is refused by name before any library call", {
  x <- faithful$eruptions
  y <- faithful$waiting
  f1 <- kernel_density(x, bandwidth = 0.3)
  f2 <- kernel_density(faithful, bandwidth = c(0.3, 4), gridsize = 3)
  r1 <- kernel_regression(x, y, bandwidth = 0.3)
  # Each call would otherwise make library calls (cross-validation, the
  # default bandwidth of a regression); the argument its error must name.
  cases <- list(
    list(quote(kernel_density("a", bandwidth = "cv")), "x"),
    list(quote(kernel_density(NULL, bandwidth = "cv")), "x"),
    list(quote(kernel_density(iris, bandwidth = "cv")), "x"),
    list(quote(kernel_density(x, "a", "cv")), "grid"),
    list(quote(kernel_density(x, NULL, "cv")), "grid"),
    list(quote(kernel_density(x, 100, "cv")), "grid"),
    list(quote(kernel_density(x, bandwidth = -1)), "bandwidth"),
    list(quote(kernel_density(x, bandwidth = "silverman")), "bandwidth"),
    list(quote(kernel_density(x, bandwidth = c(1, 2))), "bandwidth"),
    list(quote(kernel_density(x, bandwidth = list(1))), "bandwidth"),
    list(quote(kernel_density(x, bandwidth = "cv", kernel = "boxcar")), "kernel"),
    list(quote(kernel_density(x, bandwidth = "cv", type = "ball")), "type"),
    list(quote(kernel_density(x, bw = -1)), "bw"),
    list(quote(kernel_density(x, bw = "cvv")), "bw"),
    list(quote(kernel_density(x, bw = 1, bandwidth = "cv")), "bw"),
    list(quote(kernel_density(x, bandwidth = "cv", adjust = 0)), "adjust"),
    list(quote(kernel_density(x, bandwidth = "cv", adjust = "a")), "adjust"),
    list(quote(kernel_density(x, bandwidth = "cv", n = 0)), "n"),
    list(quote(kernel_density(x, bandwidth = "cv", n = 1.5)), "n"),
    list(quote(kernel_density(x, bandwidth = "cv", from = "a")), "from"),
    list(quote(kernel_density(x, bandwidth = "cv", from = c(1, 2))), "from"),
    list(quote(kernel_density(x, bandwidth = "cv", to = NA)), "to"),
    list(quote(kernel_density(x, bandwidth = "cv", from = 3, to = 2)), "from"),
    list(quote(kernel_density(x, 1:3, "cv", cut = "a")), "cut"),
    list(quote(kernel_density(x, bandwidth = "cv", cut = -1)), "cut"),
    list(quote(kernel_density(x, bandwidth = "cv", gridsize = 0)), "gridsize"),
    list(quote(kernel_density(x, 1:3, "cv", gridsize = 10)), "gridsize"),
    list(quote(kernel_density(x, bandwidth = "cv", weights = -x)), "weights"),
    list(quote(kernel_density(x, bandwidth = "cv", weights = "a")), "weights"),
    list(quote(kernel_density(x, bandwidth = "cv", weights = 1:3)), "weights"),
    list(quote(kernel_density(x, bandwidth = "cv", na.rm = "yes")), "na.rm"),
    list(quote(kernel_density(x, bandwidth = "cv", se = "yes")), "se"),
    list(quote(kernel_density(x, bandwidth = "cv", se = TRUE, binned = TRUE)), "se"),
    list(quote(kernel_density(x, bandwidth = "cv", level = 5)), "level"),
    list(quote(kernel_density(x, bandwidth = "cv", level = "a")), "level"),
    list(quote(kernel_density(x, bandwidth = "cv", binned = "a")), "binned"),
    list(quote(kernel_density(x, bandwidth = "cv", binned = 1)), "binned"),
    list(quote(kernel_density(x, bandwidth = "cv", cluster = 2)), "cluster"),
    list(quote(kernel_density(x, bandwidth = "cv", cores = 0)), "cores"),
    list(quote(kernel_density(x, bandwidth = "cv", progress = NA)), "progress"),
    list(quote(kernel_density(x, bandwidth = "cv", foo = 1)), "foo"),
    list(quote(kernel_regression("a", y)), "x"),
    list(quote(kernel_regression(x, "a")), "y"),
    list(quote(kernel_regression(x, y[-1])), "y"),
    list(quote(kernel_regression(x, iris$Species)), "y"),
    list(quote(kernel_regression(x, y, "a")), "grid"),
    list(quote(kernel_regression(x, y, 512)), "grid"),
    list(quote(kernel_regression(x, y, bandwidth = "cv-ls")), "bandwidth"),
    list(quote(kernel_regression(x, y, bandwidth = 0)), "bandwidth"),
    list(quote(kernel_regression(x, y, kernel = "boxcar")), "kernel"),
    list(quote(kernel_regression(x, y, type = 1)), "type"),
    list(quote(kernel_regression(x, y, bw = -1)), "bw"),
    list(quote(kernel_regression(x, y, adjust = -1)), "adjust"),
    list(quote(kernel_regression(x, y, gridsize = "a")), "gridsize"),
    list(quote(kernel_regression(x, y, weights = -x)), "weights"),
    list(quote(kernel_regression(x, y, degree = 3)), "degree"),
    list(quote(kernel_regression(x, y, deriv = 2)), "deriv"),
    list(quote(kernel_regression(x, y, degree = 0, deriv = 1)), "deriv"),
    list(quote(kernel_regression(x, y, se = "yes")), "se"),
    list(quote(kernel_regression(x, y, degree = 0, binned = TRUE, se = "yes")), "se"),
    list(quote(kernel_regression(x, y, level = 5)), "level"),
    list(quote(kernel_regression(x, y, binned = "a")), "binned"),
    list(quote(kernel_regression(x, y, na.rm = NA)), "na.rm"),
    list(quote(kernel_regression(x, y, cluster = "a")), "cluster"),
    list(quote(kernel_regression(x, y, cores = 1.5)), "cores"),
    list(quote(kernel_regression(x, y, progress = "no")), "progress"),
    list(quote(kernel_regression(x, y, n = 100)), "n"),
    list(quote(kernel_regression(~ waiting, faithful)), "x"),
    list(quote(kernel_regression(eruptions ~ waiting, data = 1)), "data"),
    list(quote(kernel_regression(eruptions ~ waiting, faithful, subset = "a")), "subset"),
    list(quote(kernel_regression(eruptions ~ waiting, faithful, weights = -waiting)), "weights"),
    list(quote(kernel_regression(eruptions ~ waiting, faithful, weights = 1:3)), "weights"),
    list(quote(kernel_regression(eruptions ~ waiting, faithful, na.action = "nope")), "na.action"),
    list(quote(kernel_regression(eruptions ~ waiting, faithful, se = "yes")), "se"),
    list(quote(kernel_density(eruptions ~ waiting, faithful)), "x"),
    list(quote(kernel_density(~ waiting, faithful, level = 2)), "level"),
    list(quote(predict(f1, "a")), "newdata"),
    list(quote(predict(f1, NULL)), "newdata"),
    list(quote(predict(f2, cbind(a = 1, b = 2))), "newdata"),
    list(quote(predict(f2, cbind(1, 2, 3))), "newdata"),
    list(quote(predict(f1, 1, foo = 1)), "foo"),
    list(quote(predict(r1, data.frame(a = "x"))), "newdata"),
    list(quote(convol_sums("a", 1, 0)), "x"),
    list(quote(convol_sums(1, "a", 0)), "y"),
    list(quote(convol_sums(1, 1, "a")), "grid"),
    list(quote(convol_sums(1, 1, 0, kernel = "boxcar")), "kernel"),
    list(quote(convol_sums(1, 1, 0, type = "ball")), "type"),
    list(quote(convol_sums(1, 1, 0, na.rm = "yes")), "na.rm"),
    list(quote(convol_sums(1, 1, 0, cluster = 1)), "cluster"),
    list(quote(convol_sums(1, 1, 0, cores = -1)), "cores"),
    list(quote(convol_sums(1, 1, 0, progress = 1)), "progress"),
    list(quote(kernel_weight("a")), "u"),
    list(quote(kernel_weight(0, "boxcar")), "kernel"),
    list(quote(kernel_weight(0, "uniform", "ball")), "type"),
    list(quote(x_pow("a", 1)), "x"),
    list(quote(x_pow(1, "a")), "y"),
    list(quote(gamm("a")), "x"),
    list(quote(gammln(list())), "x"))
  env <- environment()
  res <- with_library_counter(function(count) {
    # The counter sees the library calls of a good call.
    n0 <- count()
    kernel_regression(x, y, bandwidth = "cv", degree = 0)
    good <- count() - n0
    out <- lapply(cases, function(cs) {
      n0 <- count()
      msg <- tryCatch({eval(cs[[1]], env); NA_character_}, error = conditionMessage)
      list(msg = msg, calls = count() - n0)
    })
    list(good = good, out = out)
  })
  expect_gt(res$good, 10)
  for (k in seq_along(cases)) {
    lab <- deparse(cases[[k]][[1]])
    o <- res$out[[k]]
    arg <- gsub(".", "\\.", cases[[k]][[2]], fixed = TRUE)
    expect_match(o$msg, sprintf("[`']%s[`']", arg), label = lab)
    expect_identical(o$calls, 0, label = lab)
  }
})
