# kernel_density(): defaults as density() has them, bandwidth rules and the
# per-kernel factor, weights, kernel names, the warning for codes that are
# no density, and the normalisation at the ends of the double range.

kernel_var <- function(name, h) {
  # Variance of the kernel at bandwidth h by the trapezoid rule over the
  # density of one observation at 0, on 50001 points across the support
  # (its ends included; [-5 h, 5 h] for the Gaussian): error below 1e-8.
  g <- seq(-h, h, length.out = 50001) * if (name == "gaussian") 5 else 1
  f <- kernel_density(0, g, h, name)$y
  n <- length(g)
  v <- f * g^2
  (sum(v[-c(1, n)]) + sum(v[c(1, n)]) / 2) * (g[2] - g[1])
}

test_that("rule bandwidths give every kernel the standard deviation of density()'s", {
  x <- faithful$eruptions
  sd0 <- bw.nrd0(x)
  factors <- c(gaussian = 1, uniform = sqrt(3), triangle = sqrt(6),
               epanechnikov = sqrt(5), biweight = sqrt(7), triweight = 3)
  for (name in names(factors)) {
    f <- kernel_density(x, kernel = name)
    expect_equal(f$bandwidth, sd0 * factors[[name]], tolerance = 1e-15, label = name)
    expect_equal(f$bw, sd0, tolerance = 1e-15, label = name)
    # The Gaussian is cut off at 5 standard deviations.
    v1 <- if (name == "gaussian") 1 - 2 * (5 * dnorm(5) + pnorm(-5)) else 1
    expect_lt(abs(kernel_var(name, f$bandwidth) / (v1 * sd0^2) - 1), 1e-7, label = name)
  }
  # The same curve as density() with the kernels both know, within
  # density()'s own binning error: density() bins the data onto 1024
  # points and convolves by FFT; its distance from the dense sum bounds
  # ours from it (ours is within 1e-12 of the dense sum). The grids are the
  # same points.
  for (name in c("gaussian", "epanechnikov", "rectangular", "triangular", "biweight")) {
    f <- kernel_density(x, bandwidth = "nrd0", kernel = name)
    d <- density(x, kernel = name)
    expect_equal(f$x, d$x, tolerance = 1e-14)
    k <- kernel_codes[[.kernel_name(name, NULL)]]
    cut <- if (k[1] == 0) 5 * f$bandwidth else f$bandwidth
    K <- outer(f$x, x, function(g, x) ref_factor((x - g) / f$bandwidth, k[1], k[2]) *
                 (abs(x - g) <= cut))
    dense <- rowSums(K) / (length(x) * f$bandwidth)
    expect_close(f$y, dense, 1e-12, name)
    expect_lte(max(abs(f$y - d$y)), max(abs(dense - d$y)) * (1 + 1e-6), label = name)
    if (k[1] == 0) expect_lt(max(abs(f$y - d$y)), 1e-3 * max(d$y))
  }
  # Spherical kernels in two dimensions: the factor is the standard
  # deviation of one coordinate (checked by a 2-D Riemann sum, step h/100:
  # 3e-3 for the uniform ball's jump at its edge, far less for the others).
  for (name in c("uniform", "epanechnikov", "biweight")) {
    h <- kernel_density(cbind(x, x), kernel = name, type = "spherical", gridsize = 3)$bandwidth
    ax <- seq(-h[1], h[1], length.out = 201)
    G <- as.matrix(expand.grid(ax, ax))
    f <- kernel_density(cbind(0, 0), G, h[1], name, "spherical")$y
    v <- sum(f * G[, 1]^2) * (ax[2] - ax[1])^2
    expect_lt(abs(sqrt(v) / sd0 - 1), 3e-3, label = name)
  }
})

test_that("bandwidth as a rule name, a function, per coordinate and with adjust", {
  x <- faithful$eruptions
  for (rule in c("nrd0", "nrd", "ucv", "bcv", "SJ", "sj-dpi")) {
    fn <- switch(tolower(rule), nrd0 = bw.nrd0, nrd = bw.nrd, ucv = bw.ucv,
                 bcv = bw.bcv, sj = bw.SJ, "sj-dpi" = function(v) bw.SJ(v, method = "dpi"))
    f <- suppressWarnings(kernel_density(x, 3, rule, "biweight", adjust = 0.5))
    expect_identical(f$bandwidth, suppressWarnings(fn(x)) / (1 / sqrt(7)) * 0.5, label = rule)
  }
  expect_identical(kernel_density(x, 3, function(v) 0.2, "gaussian")$bandwidth, 0.2)
  x2 <- as.matrix(faithful)
  expect_identical(kernel_density(x2, cbind(3, 70), c(0.5, 5))$bandwidth, c(0.5, 5))
  expect_identical(kernel_density(x2, cbind(3, 70), "nrd")$bandwidth,
                   c(bw.nrd(x2[, 1]), bw.nrd(x2[, 2])) / (1 / sqrt(5)))
  expect_error(kernel_density(x, 3, "silverman"), "`bandwidth` must be a positive number, a rule name")
  expect_error(kernel_density(x, 3, "nrd0", adjust = -1), "`adjust` must be a positive number, not -1")
  expect_error(kernel_density(1, 0), "`bandwidth` rule needs at least 2 observations")
  expect_error(kernel_density(x, 3, function(v) -1), "rule gave no positive")
})

test_that("the default grid is density()'s in one dimension and a product grid in two and three", {
  x <- faithful$waiting
  f <- kernel_density(x, kernel = "uniform")
  expect_length(f$grid, 512)
  expect_equal(range(f$grid), range(x) + c(-3, 3) * f$bw, tolerance = 1e-15)
  f2 <- kernel_density(as.matrix(faithful))
  expect_identical(nrow(f2$grid), 10201L)
  expect_identical(f2$grid[1:101, 1], f2$axes[[1]])
  f3 <- kernel_density(cbind(x, x, x), gridsize = 4)
  expect_identical(nrow(f3$grid), 64L)
  expect_identical(nrow(kernel_density(cbind(x, x, x), kernel = "gaussian")$grid), 29791L)
  expect_error(kernel_density(cbind(x, x, x, x)), "`grid` has no default in 4 dimensions")
})

test_that("weights: normalised by their sum, integer weights equal repeated data", {
  set.seed(31)
  x <- round(rnorm(60), 1)
  k <- sample(0:4, 60, TRUE)
  g <- seq(-3, 3, by = 0.1)
  for (name in c("uniform", "epanechnikov", "gaussian")) {
    # Same sums in another order of summation: 1e-13.
    expect_close(kernel_density(x, g, 0.5, name, weights = k)$y,
                 kernel_density(rep(x, k), g, 0.5, name)$y, 1e-13, name)
  }
  w <- runif(60)
  K <- outer(g, x, function(g, x) ref_factor((x - g) / 0.4, 2, 2) * (abs(x - g) <= 0.4))
  expect_close(kernel_density(x, g, 0.4, "biweight", weights = w)$y,
               as.vector(K %*% w) / (sum(w) * 0.4), 1e-12, "weighted")
  expect_error(kernel_density(x, g, 1, weights = -w), "`weights` must be non-negative")
  expect_error(kernel_density(x, g, 1, weights = w[-1]), "`weights` has length 59")
  expect_identical(kernel_density(x, 0, 1, weights = 0 * w)$y, NA_real_)
})

test_that("kernel names: aliases, any case, unique prefixes; ambiguous prefixes listed", {
  x <- faithful$eruptions
  g <- c(2, 3.5, 4.4)
  same <- list(c("normal", "gaussian"), c("box", "uniform"), c("Rectangular", "uniform"),
               c("EPAN", "epanechnikov"), c("triangular", "triangle"), c("quartic", "biweight"))
  for (p in same)
    expect_identical(kernel_density(x, g, 0.5, p[1])$y, kernel_density(x, g, 0.5, p[2])$y,
                     label = p[1])
  expect_identical(kernel_density(x, g, 0.5, type = "SPH")$y,
                   kernel_density(x, g, 0.5, type = "spherical")$y)
  expect_error(kernel_density(x, g, 0.5, "t"),
               "`kernel` = \"t\" is ambiguous: it could be \"triangle\", \"triweight\", \"triangular\"")
  expect_error(kernel_density(x, g, 0.5, "cosine"), "unknown kernel \"cosine\"")
})

test_that("codes that are not a density give a warning", {
  x <- c(0.1, 0.5, 0.7)
  expect_warning(kernel_density(x, 0.4, 1, c(3, 1)), "not a density: the product codes c\\(3, 1\\)")
  expect_warning(kernel_density(x, 0.4, 1, c(-1, 0)), "not a density: a negative exponent")
  expect_warning(kernel_density(x, 0.4, 1, c(2, -1), "spherical"), "negative power")
  expect_silent(kernel_density(x, 0.4, 1, c(4, 2), "spherical"))
  expect_silent(kernel_density(x, 0.4, 1, "triweight"))
})

test_that("the normalisation neither overflows nor underflows where the value is representable", {
  f <- kernel_density(cbind(0:9, 0:9), cbind(c(4, 100), c(4, 100)), c(1e-170, 1e-170))$y
  # 0.75^2 / (10 * 1e-340) = 5.6e338 is beyond the double range: Inf; the
  # far point has no observation in its window: exactly 0, not 0/0.
  expect_identical(f, c(Inf, 0))
  f <- kernel_density(0:9, 4, .Machine$double.xmax)$y
  # Every scaled difference is below 5e-308, so each weight is 0.75: the
  # density is 0.75 / xmax, a subnormal number (about 50 bits: 1e-14).
  expect_close(f, 0.75 / .Machine$double.xmax, 1e-14, "xmax")
  expect_true(f > 4.17e-309 && f < 4.18e-309)
})

test_that("a grid or response given as NULL is an error, not the default", {
  d <- data.frame(x = c(0, 0.5, 1))
  expect_error(kernel_density(0:3, NULL, 1), "argument `grid` is NULL")
  expect_error(kernel_density(d$xx), "argument `x` is NULL")
  expect_error(kernel_regression(d$x, d$yy), "argument `y` is NULL")
  expect_error(kernel_regression(d$x, 1:3, NULL, 1), "argument `grid` is NULL")
})
