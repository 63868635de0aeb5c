# kernel_regression(): weights, logical responses, the defaults.

test_that("weighted regression equals the dense weighted mean; integer weights repeat data", {
  set.seed(41)
  x <- round(runif(80, 0, 10), 1)
  y <- cbind(sin(x), cos(x)) + rnorm(160, sd = 0.1)
  w <- runif(80)
  g <- seq(0, 10, by = 0.25)
  for (name in c("uniform", "epanechnikov", "gaussian")) {
    k <- kernel_codes[[name]]
    cut <- if (k[1] == 0) 5 * 0.8 else 0.8
    K <- outer(g, x, function(g, x) ref_factor((x - g) / 0.8, k[1], k[2]) * (abs(x - g) <= cut))
    want <- (K %*% (w * y)) / as.vector(K %*% w)
    want[as.vector(K %*% w) == 0, ] <- NA
    expect_close(kernel_regression(x, y, g, 0.8, name, weights = w, degree = 0)$fit, want, 1e-12, name)
    n <- sample(0:3, 80, TRUE)
    # Same sums in another order of summation: 1e-13.
    expect_close(kernel_regression(x, y, g, 0.8, name, weights = n, degree = 0)$fit,
                 kernel_regression(rep(x, n), y[rep(1:80, n), ], g, 0.8, name, degree = 0)$fit,
                 1e-13, paste(name, "repeated"))
  }
  # Zero weights where the data are: no positive weight, NA.
  expect_identical(kernel_regression(c(0, 5), c(1, 2), c(0, 5), 1, weights = c(0, 1), degree = 0)$fit,
                   c(NA, 2))
})

test_that("a logical response gives the proportion, as its 0/1 coding does", {
  x <- mtcars$mpg
  am <- mtcars$am == 1
  g <- seq(10, 34, by = 2)
  expect_identical(kernel_regression(x, am, g, 4)$fit,
                   kernel_regression(x, as.numeric(am), g, 4)$fit)
  expect_error(kernel_regression(x, c(am[-1], NA), g, 4), "`y` contains missing")
})

test_that("defaults: a grid over the data's range, the plug-in; Silverman's rule per kernel", {
  r <- kernel_regression(faithful$waiting, faithful$eruptions, kernel = "uniform")
  expect_length(r$grid, 512)
  expect_identical(range(r$grid), range(faithful$waiting))
  expect_identical(r$rule, "dpi")
  r <- kernel_regression(faithful$waiting, faithful$eruptions, bandwidth = "nrd0",
                         kernel = "uniform")
  expect_identical(r$bandwidth, bw.nrd0(faithful$waiting) * sqrt(3))
  expect_identical(r$rule, "nrd0")
  r2 <- kernel_regression(as.matrix(faithful), faithful$eruptions > 3, kernel = "biweight")
  expect_identical(dim(r2$grid), c(10201L, 2L))
  expect_gt(sum(!is.na(r2$fit)), 1000)
})
