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
    list(w = c(1, -1, 2), msg = "'weights' must be non-negative and finite \\(observation 2 is -1\\)"),
    list(w = c(1, 2, Inf), msg = "'weights' must be non-negative and finite \\(observation 3 is Inf\\)"),
    list(w = c(-Inf, NA, 1), msg = "observation 1 is -Inf"),
    list(w = c(1, 2), msg = "'weights' has length 2 but 'x' has 3 observations"),
    list(w = matrix(1, 3, 2), msg = "'weights' must be a vector, not a matrix with 2 columns"),
    list(w = c("1", "2", "3"), msg = "'weights' must be numeric, not character"),
    list(w = c(1, NA, 1), msg = "'weights' contains missing values \\(observation 2\\); use na.rm = TRUE"),
    list(w = c(1, 1, NaN), msg = "'weights' contains missing values \\(observation 3\\)"))
  for (k in cases)
    expect_error(prep(c(1, 2, 3), weights = k$w), k$msg, info = deparse(k$w))
  # The caller's name for the argument, and the caller's call.
  e <- tryCatch(prep(1:3, weights = c(1, -2, 1), wname = "wt"), error = identity)
  expect_match(conditionMessage(e), "^'wt' must be non-negative")
  expect_identical(conditionCall(e), quote(f()))
  # A sum that overflows is not an infinite weight.
  big <- rep(.Machine$double.xmax, 3)
  expect_identical(prep(1:3, weights = big)$w, big)
})
