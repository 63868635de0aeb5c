# Weights are scale-free: every estimator is a ratio of sums linear in the
# weights, and the weights are scaled by a power of two before any sum.
# The table runs each estimator with weights s * pat, pat a fixed pattern of
# powers of two (so that the ratios are exact at every scale, subnormal s
# included), against the same estimator with weights pat. Tolerance 1e-13
# relative: the scaled weights are pat times one mantissa in [1, 2), whose
# products with the kernel weights round differently from pat's (a few
# units in the last place of each sum); 1e-12 for the local linear
# leave-one-out criterion, whose refits at the smallest bandwidths are
# worse conditioned; s = 1 is compared bit for bit.

scales <- c(1e-320, 1e-170, 1, 1e160, 2e307)
pat <- function(n) 2^((seq_len(n) - 1) %% 4)

scale_cases <- list(
  density = function(w) kernel_density(cars$speed, grid = c(4, 10, 17.5, 25), bandwidth = 4,
                                       weights = w)$y,
  density_se = function(w) kernel_density(cars$speed, grid = c(4, 10, 17.5, 25), bandwidth = 4,
                                          weights = w, se = TRUE)$se,
  density_gauss_2d = function(w) kernel_density(as.matrix(faithful[1:50, ]),
                                                grid = cbind(c(2, 3.5, 4.5), c(55, 70, 80)),
                                                bandwidth = c(0.5, 6), kernel = "gaussian",
                                                weights = w)$y,
  regression = function(w) kernel_regression(cars$speed, cars$dist, grid = c(5, 12, 20),
                                             bandwidth = 4, weights = w)$fit,
  regression_linear_se = function(w) {
    r <- kernel_regression(cars$speed, cars$dist, grid = c(5, 12, 20), bandwidth = 5,
                           degree = 1, weights = w, se = TRUE, band.type = "classical",
                           variance = "constant")
    c(r$fit, r$se)
  },
  regression_band = function(w) {
    r <- kernel_regression(cars$speed, cars$dist, grid = c(5, 12, 20), bandwidth = 5,
                           weights = w, se = TRUE)
    c(r$centre, r$se, r$lower, r$upper)
  },
  regression_quadratic_deriv = function(w)
    kernel_regression(cars$speed, cars$dist, grid = c(8, 12, 20), bandwidth = 6,
                      degree = 2, deriv = 1, weights = w)$fit,
  cv_density = function(w) {
    # The criterion at the chosen bandwidth (flat there, so it keeps its
    # digits where the minimiser, found to the search's tolerance, does not).
    f <- suppressWarnings(kernel_density(cars$speed, bandwidth = "cv", weights = w))
    f$cv$criterion
  },
  cv_density_ls = function(w) {
    f <- suppressWarnings(kernel_density(cars$speed, bandwidth = "cv-ls", kernel = "gaussian",
                                         weights = w))
    f$cv$criterion
  },
  cv_regression = function(w) {
    r <- suppressWarnings(kernel_regression(cars$speed, cars$dist, grid = 15, "cv",
                                            degree = 1, weights = w))
    c(r$bandwidth, r$cv$criterion, r$fit)
  }
)

test_that("every estimator gives the unit-scale result at every weight scale", {
  w1 <- pat(50)
  for (nm in names(scale_cases)) {
    want <- scale_cases[[nm]](w1)
    expect_true(all(is.finite(want)), info = nm)
    for (s in scales) {
      got <- scale_cases[[nm]](s * w1)
      info <- sprintf("%s, weights %g * pattern", nm, s)
      # The default band's local residual sum of squares is a difference of
      # moment sums, sum w K y^2 - b'T, which loses the digits of the
      # fitted part: 1e-12 there too.
      tol <- if (startsWith(nm, "cv_regression") || nm == "regression_band") 1e-12 else 1e-13
      if (s == 1) expect_bits(got, want, info) else expect_close(got, want, tol, info)
    }
  }
})

test_that("equal weights at any scale give the unweighted values", {
  # The values of the unweighted estimators: 0.09375 (density, one grid
  # point), 0.009653576 (its standard error), 25.6 (local constant).
  for (s in scales) {
    info <- sprintf("weights %g", s)
    expect_close(kernel_density(1:10, grid = 5, bandwidth = 2, weights = rep(s, 10))$y,
                 0.09375, 1e-15, info)
    expect_close(kernel_density(cars$speed, grid = 10, bandwidth = 4, weights = rep(s, 50),
                                se = TRUE)$se,
                 kernel_density(cars$speed, grid = 10, bandwidth = 4, se = TRUE)$se, 1e-14, info)
    expect_close(kernel_regression(1:10, (1:10)^2, grid = 5, bandwidth = 2,
                                   weights = rep(s, 10))$y, 25.6, 1e-15, info)
  }
  # Weights summing to more than the largest double: once an endless loop.
  run <- run_child(c(
    "f <- kernel_density(1:10, grid = 5, bandwidth = 2, weights = rep(2e307, 10))",
    "saveRDS(f$y, OUT)"), timeout = 60)
  expect_identical(expect_child_ok(run, "weights 2e307"), 0.09375)
})

test_that("sigma^2 is in the units of the weights as given", {
  # Var(y_j) = sigma^2 / w_j: sigma^2 scales with the weights (where the
  # scaled value is a normal double).
  fit <- function(w) kernel_regression(cars$speed, cars$dist, grid = 12, bandwidth = 5,
                                       degree = 1, weights = w, se = TRUE)$sigma2
  want <- fit(pat(50))
  for (s in c(1e-170, 1e160)) expect_close(fit(s * pat(50)) / s, want, 1e-13, format(s))
})

test_that("the result records the weights as given", {
  w <- 1e-300 * pat(50)
  expect_identical(kernel_density(cars$speed, grid = 10, bandwidth = 4, weights = w)$weights, w)
  expect_identical(kernel_regression(cars$speed, cars$dist, grid = 10, bandwidth = 4,
                                     weights = w)$weights, w)
  # Weights whose largest is in [1, 2) are used as they are.
  u <- c(1.5, runif(49))
  expect_identical(Tavirel:::.scale_weights(u), u)
  expect_identical(Tavirel:::.scale_weights(2^-1074 * c(1, 2)), c(0.5, 1))
  expect_identical(Tavirel:::.scale_weights(c(0, 0)), c(0, 0))
})
