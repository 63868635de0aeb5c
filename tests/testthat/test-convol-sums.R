# convol_sums(): the raw sums through the wrapper, which sorts observations
# and grid when needed and returns rows in the caller's grid order.

test_that("sorted input gives exactly one call of convol", {
  set.seed(2)
  x <- sort(runif(50, -3, 3))
  y <- cbind(runif(50), runif(50))
  g <- sort(runif(12, -3, 3))
  for (name in names(kernel_codes)) {
    k <- kernel_codes[[name]]
    for (type in c("product", "spherical")) {
      form <- if (type == "product") 1 else 0
      want <- cc("convol", c(50, 12, 1, 2, k, form), x, y, g, res = double(24))$res
      expect_bits(convol_sums(x, y, g, name, type), want, paste(name, type))
    }
  }
  expect_bits(convol_sums(c(0, 0.5, 0.9), cbind(1:3, 10 * (1:3)), c(0, 0.6), "uniform"),
              c(3, 3, 30, 30))
})

test_that("unsorted observations and grid give the all-pairs sums in grid order", {
  set.seed(3)
  for (d in 1:3) {
    n <- 80L; m <- 15L
    x <- matrix(runif(n * d, -2, 2), n)
    g <- matrix(runif(m * d, -2, 2), m)
    y <- matrix(rnorm(n * 2), n)
    for (name in c("epanechnikov", "gaussian", "uniform", "triweight")) {
      k <- kernel_codes[[name]]
      for (type in c("product", "spherical")) {
        got <- convol_sums(x, y, g, name, type)
        expect_close(got, ref_sums(x, y, g, k[1], k[2], type), 1e-12,
                     sprintf("%s %s d = %d", name, type, d))
        expect_identical(dim(got), c(m, 2L))
      }
    }
    # Without ties the sorted order is unique: identical to sorted input.
    o <- order(x[, 1]); og <- order(g[, 1])
    a <- convol_sums(x, y, g, "biweight")
    b <- convol_sums(x[o, , drop = FALSE], y[o, ], g[og, , drop = FALSE], "biweight")
    expect_bits(a[og, ], b)
  }
  # The library alone would lose the observation at 0 for the second grid
  # point (it lies before the sweep start); the wrapper sorts first.
  expect_bits(convol_sums(c(0, -3, 0.2), c(1, 10, 100), c(0, 0.1), "uniform"), c(50.5, 50.5))
  expect_bits(convol_sums(c(-1, 0, 1), c(1, 10, 100), c(1.5, -0.5), "uniform"), c(50, 5.5))
  expect_bits(convol_sums(c(0, 5, 0.1), c(1, 10, 100), 0, "uniform"), 50.5)
})

test_that("edges: no observations, no grid, vector or matrix responses", {
  expect_identical(convol_sums(numeric(0), numeric(0), c(0, 1)), c(0, 0))
  expect_identical(convol_sums(1, 1, numeric(0)), numeric(0))
  expect_identical(dim(convol_sums(1, matrix(0, 1, 0), c(0, 1))), c(2L, 0L))
  expect_identical(colnames(convol_sums(c(0, 1), cbind(a = 1:2, b = 3:4), 0)), c("a", "b"))
  expect_identical(convol_sums(0L, 2L, 0L, "uniform"), 1)
})

test_that("NaN and infinities go through; NA is an error or dropped", {
  # An infinite response inside the window makes the sum NaN even where
  # the kernel is 0; outside the window it takes no part.
  expect_true(is.nan(convol_sums(cbind(c(0, 0.5), c(3, 0)), c(Inf, 1), cbind(0, 0),
                                 "epanechnikov", "spherical")))
  expect_bits(convol_sums(c(-2, 0), c(Inf, 1), 0, "uniform"), 0.5)
  # NaN first coordinates are sorted last; a NaN observation there is
  # inside every window the sweep reaches.
  expect_bits(convol_sums(c(NaN, -0.5, 0.5), c(10, 1, 100), 0, "uniform"), 55.5)
  expect_bits(convol_sums(c(-0.5, 0.5), c(1, 100), c(NaN, 0), "uniform"), c(50.5, 50.5))
  expect_error(convol_sums(c(1, NA), c(1, 2), 0), "`x` contains missing values")
  expect_error(convol_sums(c(1, 2), c(1, NA), 0), "`y` contains missing values")
  expect_error(convol_sums(c(1, 2), c(1, 2), c(0, NA)), "`grid` contains missing values")
  expect_identical(convol_sums(c(0.1, NA, 0.3), c(1, 2, 3), c(0, NA, 5), "uniform", na.rm = TRUE),
                   convol_sums(c(0.1, 0.3), c(1, 3), c(0, NA, 5), "uniform", na.rm = TRUE))
  expect_identical(convol_sums(c(0.1, 0.3), c(1, 3), c(0, NA, 5), "uniform", na.rm = TRUE),
                   c(2, NA, 0))
})
