# kernel_regression() and kernel_density() against dense R references (all
# pairs with outer()), normalisation, empty windows and the parallel split.

dense_kernel <- function(name, type = "product") {
  k <- kernel_codes[[name]]
  function(U) ref_kernel(U, k[1], k[2], type)
}

test_that("regression equals the all-pairs Nadaraya-Watson mean to 1e-12", {
  set.seed(4)
  n <- 300
  x <- runif(n, 0, 10)
  y <- sin(x) + rnorm(n, sd = 0.2)
  g <- seq(-0.5, 10.5, length.out = 101)
  for (name in names(kernel_codes)) for (h in c(0.3, 1.7)) {
    k <- kernel_codes[[name]]
    w <- if (k[1] == 0) 5 else 1
    U <- outer(g, x, function(g, x) (x - g) / h)
    K <- matrix(ref_factor(U, k[1], k[2]), nrow(U)) * (abs(U) <= w)
    want <- as.vector(K %*% y) / rowSums(K)
    want[rowSums(K) == 0] <- NA
    got <- kernel_regression(x, y, g, h, name, degree = 0)$fit
    expect_close(got, want, 1e-12, sprintf("%s, h = %g", name, h))
    # Several response columns at once give the same fits.
    two <- kernel_regression(x, cbind(y, 2 * y), g, h, name, degree = 0)$fit
    expect_identical(two[, 1], got)
    expect_close(two[, 2], 2 * got, 1e-15, name)
  }
})

test_that("regression in two dimensions, product and spherical, per-coordinate bandwidth", {
  set.seed(5)
  n <- 200
  x <- cbind(runif(n), runif(n))
  y <- x[, 1] + x[, 2]^2 + rnorm(n, sd = 0.1)
  g <- as.matrix(expand.grid(seq(0, 1, 0.1), seq(0, 1, 0.1)))
  h <- c(0.2, 0.3)
  for (name in c("epanechnikov", "biweight", "gaussian"))
    for (type in c("product", "spherical")) {
      S <- ref_sums(x, cbind(1, y), g, kernel_codes[[name]][1], kernel_codes[[name]][2],
                    type, h)
      want <- S[, 2] / S[, 1]
      want[S[, 1] == 0] <- NA
      expect_close(kernel_regression(x, y, g, h, name, type, degree = 0)$fit, want, 1e-12,
                   paste(name, type))
    }
})

test_that("empty windows give NA, not an extrapolated value", {
  x <- c(0, 1, 5)
  y <- c(1, 2, 3)
  fit <- kernel_regression(x, y, c(-2, 0.5, 3, 5, 7), bandwidth = 1, "epanechnikov", degree = 0)$fit
  expect_identical(is.na(fit), c(TRUE, FALSE, TRUE, FALSE, TRUE))
  expect_bits(fit[4], 3)
  # The triangle kernel is 0 at the edge of its support: no positive weight.
  expect_true(is.na(kernel_regression(0, 1, 1, 1, "triangle", degree = 0)$fit))
  expect_identical(kernel_regression(numeric(0), numeric(0), c(0, 1), 1, degree = 0)$fit, c(NA_real_, NA_real_))
})

test_that("density equals the all-pairs estimate and integrates to 1", {
  set.seed(6)
  n <- 150
  x <- c(rnorm(n / 2), rnorm(n / 2, 4, 0.5))
  g <- seq(-6, 10, length.out = 16001)
  step <- g[2] - g[1]
  trapezoid <- function(f) step * (sum(f) - (f[1] + f[length(f)]) / 2)
  for (name in names(kernel_codes)) {
    k <- kernel_codes[[name]]
    w <- if (k[1] == 0) 5 else 1
    h <- 0.4
    f <- kernel_density(x, g, h, name)$y
    idx <- seq(1, length(g), by = 40)
    U <- outer(g[idx], x, function(g, x) (x - g) / h)
    K <- matrix(ref_factor(U, k[1], k[2]), nrow(U)) * (abs(U) <= w)
    expect_close(f[idx], rowSums(K) / (n * h), 1e-12, name)
    # The Gaussian is cut off at 5 bandwidths, which removes 2 * pnorm(-5)
    # of its mass. The trapezoid rule's own error here is below 2e-8 (the
    # Epanechnikov kernel's kinks at x_j +- h are the worst case).
    mass <- if (k[1] == 0) 1 - 2 * pnorm(-5) else 1
    expect_lt(abs(trapezoid(f) - mass), 1e-7, label = name)
    expect_true(all(f >= 0))
  }
  # Spherical kernels integrate to 1 over the plane.
  # Grid step 0.01 over [-3.5, 4.5]^2; the Gaussian's tails beyond it in
  # the second coordinate hold less than 1e-8.
  gx <- seq(-3.5, 4.5, length.out = 801)
  G <- as.matrix(expand.grid(gx, gx))
  x2 <- cbind(c(0, 0.5, 1), c(0, 1, 0.2))
  step2 <- (gx[2] - gx[1])^2
  for (name in c("biweight", "triweight", "gaussian")) {
    f2 <- kernel_density(x2, G, 0.6, name, "spherical")$y
    mass <- if (name == "gaussian") 1 - 2 * pnorm(-5) else 1
    # Riemann-sum error on this grid: below 2e-7 for these smooth kernels.
    expect_lt(abs(sum(f2) * step2 - mass), 1e-6, label = name)
  }
})

test_that("unsorted input, NA handling and grid order", {
  set.seed(7)
  x <- runif(100)
  y <- rnorm(100)
  g <- runif(20)
  o <- order(x)
  og <- order(g)
  a <- kernel_regression(x, y, g, 0.2)$fit
  b <- kernel_regression(x[o], y[o], g[og], 0.2)$fit
  expect_bits(a[og], b)
  expect_bits(kernel_density(x, g, 0.2)$y[og], kernel_density(x[o], g[og], 0.2)$y)
  xm <- c(x, NA, 0.5, Inf)
  ym <- c(y, 1, NaN, 2)
  expect_error(kernel_regression(xm, ym, g, 0.2), "`x` contains missing or non-finite")
  expect_bits(kernel_regression(xm, ym, g, 0.2, na.rm = TRUE)$fit, a)
  expect_bits(kernel_density(c(x, NA), g, 0.2, na.rm = TRUE)$y, kernel_density(x, g, 0.2)$y)
  expect_identical(is.na(kernel_density(x, c(0.5, NA, Inf), 0.2, na.rm = TRUE)$y),
                   c(FALSE, TRUE, TRUE))
})

test_that("a parallel cluster gives results identical to one call", {
  skip_if_not_installed("parallel")
  cl <- parallel::makeCluster(2)
  on.exit(parallel::stopCluster(cl))
  set.seed(8)
  x <- sort(runif(2000, 0, 10))
  y <- cbind(sin(x), cos(x))
  g <- seq(-1, 11, length.out = 333)
  for (name in c("epanechnikov", "gaussian", "uniform")) {
    expect_identical(kernel_regression(x, y, g, 0.25, name, cluster = cl)$fit,
                     kernel_regression(x, y, g, 0.25, name)$fit)
    expect_identical(kernel_density(x, g, 0.25, name, cluster = cl)$y,
                     kernel_density(x, g, 0.25, name)$y)
  }
  # Two dimensions, spherical; sums with infinite coordinates.
  x2 <- cbind(x, runif(2000))
  g2 <- cbind(g, 0.5)
  expect_identical(kernel_regression(x2, y, g2, c(0.3, 0.2), "biweight", "spherical", cluster = cl)$fit,
                   kernel_regression(x2, y, g2, c(0.3, 0.2), "biweight", "spherical")$fit)
  xi <- c(-Inf, x, Inf)
  gi <- c(-Inf, g, Inf)
  yi <- rep(1, length(xi))
  expect_identical(convol_sums(xi, yi, gi, "uniform", cluster = cl),
                   convol_sums(xi, yi, gi, "uniform"))
  # More workers than grid points, and a single grid point.
  expect_identical(kernel_density(x, 5, 0.25, cluster = cl)$y, kernel_density(x, 5, 0.25)$y)
})
