# Bad input from R stops with an error that names the argument, before
# anything reaches the library.

test_that("non-numeric input is rejected by name", {
  expect_error(x_pow("2", 1), "'x' must be numeric, not character")
  expect_error(x_pow(2, TRUE), "'y' must be numeric, not logical")
  expect_error(gamm(factor(1:3)), "'x' must be numeric, not factor")
  expect_error(gammln(NULL), "'x' must be numeric, not NULL")
  expect_error(kernel_weight(list(1, 2)), "'u' must be numeric")
  expect_error(convol_sums(data.frame(a = 1), 1, 0), "'x' must be numeric, not data.frame")
  expect_error(convol_sums(1, "a", 0), "'y' must be numeric")
  expect_error(convol_sums(1, 1, 1i), "'grid' must be numeric, not complex")
  expect_error(kernel_regression(1:3, letters[1:3], 1, 1), "'y' must be numeric")
  expect_error(kernel_density(TRUE, 0, 1), "'x' must be numeric")
})

test_that("wrong lengths and dimensions are rejected by name", {
  expect_error(convol_sums(1:3, 1:2, 0), "'y' has length 2 but 'x' has 3 observations")
  expect_error(convol_sums(1:3, matrix(1, 2, 2), 0), "'y' has 2 rows but 'x' has 3")
  expect_error(convol_sums(matrix(1, 3, 2), 1:3, 0), "'grid' must be a matrix with 2 columns")
  expect_error(convol_sums(matrix(1, 3, 2), 1:3, matrix(0, 1, 3)),
               "'grid' has 3 columns but 'x' has 2")
  expect_error(convol_sums(matrix(1, 3, 0), 1:3, matrix(0, 1, 0)), "'x' must have at least one column")
  expect_error(kernel_regression(1:3, 1:4, 0, 1), "'y' has length 4")
  expect_error(kernel_density(matrix(1, 3, 2), 0, 1), "'grid' must be a matrix with 2 columns")
  expect_error(kernel_regression(matrix(1, 3, 2), 1:3, matrix(0, 1, 2), c(1, 2, 3)),
               "`bandwidth` must be one number, or one per coordinate \\(2\\), in 2 dimensions, not 3 numeric values")
  expect_error(kernel_regression(x = 1:3, grid = 0, bandwidth = 1), "argument 'y' is missing")
  expect_error(kernel_density(grid = 0, bandwidth = 1), "argument 'x' is missing")
  expect_error(kernel_regression(grid = 0, y = 1), "argument 'x' is missing")
  expect_error(convol_sums(1:3, grid = 0), "argument 'y' is missing")
})

test_that("a bandwidth must be positive and finite", {
  for (h in list(0, -1, Inf, NaN, NA_real_, c(1, -1)))
    expect_error(kernel_regression(matrix(1:6, 3), 1:3, matrix(0, 1, 2), h),
                 "`bandwidth` must (be positive and finite|be one number, or one per coordinate)")
  for (h in list(0, -0.5, Inf, NA))
    expect_error(kernel_density(1:3, 0, h), "`bandwidth` must be")
  expect_error(kernel_density(1:3, 0, "1"), "`bandwidth` must be a positive number, a rule name")
  expect_error(kernel_density(c(1, 1e300), 0, 1e-10), "'bandwidth' is too small")
})

test_that("unknown kernels and types are rejected by name", {
  expect_error(kernel_weight(0, "cosine"), "unknown kernel 'cosine' in 'kernel'")
  expect_error(kernel_regression(1:3, 1:3, 0, 1, kernel = "boxcar"), "unknown kernel 'boxcar'")
  expect_error(kernel_density(1:3, 0, 1, kernel = c("uniform", "gaussian")),
               "'kernel' must be one kernel name")
  expect_error(kernel_weight(0, c(2, 1.5)), "'kernel' codes must be two whole numbers")
  expect_error(kernel_weight(0, c(2, 1, 0)), "'kernel' codes")
  expect_error(kernel_weight(0, c(2, NA)), "'kernel' codes")
  expect_error(kernel_weight(0, c(2^31, 1)), "'kernel' codes")
  expect_error(kernel_weight(0, list(2, 1)), "'kernel' must be a kernel name or the codes")
  expect_error(kernel_weight(0, "epanechnikov", "ball"), "unknown 'type' \"ball\"")
  expect_error(convol_sums(1, 1, 0, type = 1), "'type' must be")
})

test_that("missing values are an error unless the user asks to drop them", {
  expect_error(kernel_regression(c(1, NA), 1:2, 0, 1),
               "'x' contains missing or non-finite values \\(observation 2\\); use na.rm = TRUE")
  expect_error(kernel_regression(1:2, c(NaN, 1), 0, 1), "'y' contains missing or non-finite")
  expect_error(kernel_regression(1:2, 1:2, c(0, Inf), 1), "'grid' contains missing or non-finite")
  expect_error(kernel_density(c(1, -Inf), 0, 1), "'x' contains missing or non-finite")
  expect_error(convol_sums(cbind(1:2, c(1, NA)), 1:2, cbind(0, 0)), "'x' contains missing values")
  expect_error(kernel_density(1:3, 0, 1, na.rm = NA), "`na.rm` must be TRUE or FALSE, not NA")
  expect_error(kernel_density(1:3, 0, 1, na.rm = "yes"), "`na.rm` must be TRUE or FALSE, not \"yes\"")
})

test_that("a plain NA is a missing number, TRUE is not a number", {
  expect_identical(gamm(NA), NA_real_)
  expect_identical(kernel_weight(c(NA, NA)), NA_real_)
  expect_error(kernel_density(0, NA, 1), "'grid' contains missing")
  expect_identical(kernel_density(0, c(NA, 0), 1, "uniform", na.rm = TRUE)$y, c(NA, 0.5))
  expect_error(gamm(c(TRUE, NA)), "'x' must be numeric, not logical")
})

test_that("a cluster argument must be a cluster", {
  expect_error(kernel_regression(1:3, 1:3, 0, 1, cluster = 2), "'cluster' must be NULL or a cluster")
  expect_error(kernel_density(1:3, 0, 1, cluster = list()), "'cluster' must be NULL or a cluster")
})

test_that("errors are raised in the user's call", {
  e <- tryCatch(kernel_density(1:3, 0, -1), error = identity)
  expect_identical(conditionCall(e)[[1]], quote(kernel_density))
})

test_that("a required argument that is NULL is an error naming it", {
  d <- data.frame(x = c(0, 0.5, 1))
  expect_error(kernel_regression(d$x, d$yy, 0.5, 1), "argument 'y' is NULL")
  expect_error(kernel_regression(d$x, 1:3, NULL, 1), "argument 'grid' is NULL")
  expect_error(kernel_density(d$xx, 0.5, 1), "argument 'x' is NULL")
  expect_error(convol_sums(d$x, NULL, 0.5), "argument 'y' is NULL")
  expect_error(convol_sums(NULL, 1, 0.5), "argument 'x' is NULL")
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
  expect_error(kernel_weight(structure(c(0.1, 0.2), class = "integer64")), "'u' is of class \"integer64\"")
  expect_error(gamm(structure(1, class = "myunits")), "'x' must be numeric, not of class \"myunits\"")
  expect_error(convol_sums(1, 1, as.POSIXlt("2024-01-01")), "'grid' must be numeric, not POSIXlt")
  setClass("TvNum", contains = "numeric", where = globalenv())
  on.exit(removeClass("TvNum", where = globalenv()))
  expect_error(kernel_density(new("TvNum", 1:3), 0, 1), "'x' must be numeric, not an object of the S4 class")
})
