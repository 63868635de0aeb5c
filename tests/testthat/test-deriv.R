# Density derivatives against an all-pairs computation of the derivative
# kernels written out (relative 1e-10: the moment sums are exact to about
# 1e-13), against ks::kdde (the Gaussian), the band, the methods and the
# refusals.

set.seed(43)
dx <- c(rnorm(40), rnorm(30, 3, 0.5))
dw <- runif(70, 0.2, 3)
dX <- cbind(dx, rnorm(70) + dx / 2)

test_that("one-dimensional derivatives equal the all-pairs derivative kernels", {
  g <- c(seq(-2.5, 4.5, length.out = 15), 1.234567)
  cases <- expand.grid(kernel = c("gaussian", "epanechnikov", "biweight", "triweight"),
                       r = 1:2, stringsAsFactors = FALSE)
  cases <- cases[!(cases$kernel == "epanechnikov" & cases$r == 2), ]
  for (i in seq_len(nrow(cases))) for (wt in list(NULL, dw)) {
    k <- cases$kernel[i]; r <- cases$r[i]
    h <- if (k == "gaussian") 0.4 else 1.1
    f <- kernel_density(dx, g, bandwidth = h, kernel = k, deriv = r, weights = wt)
    ref <- ref_deriv(dx, g, h, k, r, wt)
    info <- sprintf("%s, deriv %d, weights %s", k, r, !is.null(wt))
    expect_close(f$y, ref$y, 1e-10, info)
    expect_identical(f$deriv, r)
  }
  # Far from the origin the centred sums keep their digits (the reference
  # on the same rounded numbers, less 1e6 exactly).
  xf <- dx + 1e6
  gf <- g + 1e6
  f <- kernel_density(xf, gf, bandwidth = 1.1, kernel = "biweight", deriv = 2)
  expect_close(f$y, ref_deriv(xf - 1e6, gf - 1e6, 1.1, "biweight", 2)$y, 1e-10, "x + 1e6")
})

test_that("the gradient in two dimensions equals the all-pairs partial derivatives", {
  G <- as.matrix(expand.grid(c(-1, 0.3, 2.9), c(-1.2, 0, 1.7)))
  for (k in c("gaussian", "epanechnikov", "biweight", "triweight")) for (wt in list(NULL, dw)) {
    h <- if (k == "gaussian") c(0.5, 0.6) else c(1.3, 1.6)
    f <- kernel_density(dX, G, bandwidth = h, kernel = k, deriv = 1, weights = wt)
    expect_close(f$y, ref_deriv(dX, G, h, k, 1, wt)$y, 1e-10,
                 sprintf("%s, weights %s", k, !is.null(wt)))
    expect_identical(dim(f$y), c(nrow(G), 2L))
  }
})

test_that("the Gaussian's derivatives agree with ks::kdde", {
  skip_if_not_installed("ks")
  g <- seq(-2, 4, length.out = 13)
  # ks cuts its kernel at supp standard deviations, this package at 5 in
  # the first coordinate: with supp = 10 the difference is the derivative
  # kernel's tail beyond 5 (5 phi(5) and 24 phi(5) against the largest
  # values), within 1e-4 of the largest value.
  for (r in 1:2) {
    kk <- ks::kdde(dx, h = 0.45, deriv.order = r, binned = FALSE, eval.points = g, supp = 10)
    f <- kernel_density(dx, g, bandwidth = 0.45, kernel = "gaussian", deriv = r)
    expect_lt(max(abs(f$y - kk$estimate)) / max(abs(kk$estimate)), 1e-4)
  }
  G <- as.matrix(expand.grid(c(-1, 0.5, 3), c(-1, 1)))
  kk <- ks::kdde(dX, H = diag(c(0.5, 0.6)^2), deriv.order = 1, binned = FALSE,
                 eval.points = G, supp = 10)
  f <- kernel_density(dX, G, bandwidth = c(0.5, 0.6), kernel = "gaussian", deriv = 1)
  expect_lt(max(abs(f$y - kk$estimate)) / max(abs(kk$estimate)), 1e-4)
})

test_that("the band is the classical variance of the derivative estimate", {
  g <- c(-1, 0.5, 2.8, 3.3)
  z <- qnorm(0.975)
  for (k in c("gaussian", "biweight")) for (wt in list(NULL, dw)) {
    r <- 2
    f <- kernel_density(dx, g, bandwidth = 1, kernel = k, deriv = r, weights = wt, se = TRUE)
    ref <- ref_deriv(dx, g, 1, k, r, wt)
    rv <- ref_deriv(dx, g, 1, k, r, wt, cut1 = if (k == "gaussian") 5 / sqrt(2) else 5)
    expect_close(f$se, sqrt(pmax(ref$w2 * (rv$m2 - ref$y^2), 0)), 1e-10, k)
    expect_equal(f$lower, f$y - z * f$se)
    expect_equal(f$upper, f$y + z * f$se)
  }
  G <- cbind(c(-1, 0.5), c(0, 1))
  f <- kernel_density(dX, G, bandwidth = c(1.3, 1.6), deriv = 1, se = TRUE)
  ref <- ref_deriv(dX, G, c(1.3, 1.6), "epanechnikov", 1)
  expect_close(f$se, sqrt(pmax(ref$w2 * (ref$m2 - ref$y^2), 0)), 1e-10, "gradient")
  expect_error(kernel_density(dX, G, bandwidth = c(1.3, 1.6), deriv = 1, kernel = "triweight",
                              se = TRUE), "squared kernel")
})

test_that("derivative results print, plot, predict and convert as derivatives", {
  f <- kernel_density(faithful$waiting, deriv = 1, kernel = "biweight", se = TRUE)
  expect_output(print(f), "waiting, first derivative")
  expect_output(print(summary(f)), "Estimate: from")
  expect_identical(predict(f, c(60, 80)),
                   kernel_density(faithful$waiting, c(60, 80), bandwidth = f$bandwidth,
                                  kernel = "biweight", deriv = 1)$y)
  expect_named(as.data.frame(f), c("x", "derivative", "se", "lower", "upper"))
  f2 <- kernel_density(faithful, deriv = 1, gridsize = 15)
  expect_output(print(f2), "gradient")
  expect_named(as.data.frame(f2), c("eruptions", "waiting", "d.eruptions", "d.waiting"))
  expect_identical(predict(f2, data.frame(eruptions = 2, waiting = 60)),
                   kernel_density(faithful, cbind(2, 60), bandwidth = f2$bandwidth, deriv = 1)$y)
  pdf(NULL)
  on.exit(dev.off())
  expect_silent(plot(f))
  expect_silent(plot(f2))
  expect_error(contour(f2), "a gradient has 2 components")
  expect_silent(plot(kernel_density(faithful$waiting, deriv = 2, kernel = "gaussian")))
})

test_that("derivatives that do not exist, and what they do not take, are refused", {
  x <- faithful$waiting
  cases <- list(
    list(list(deriv = 1, kernel = "uniform"), "flat on its window and has none"),
    list(list(deriv = 1, kernel = "triangle"), "jumps at 0"),
    list(list(deriv = 2), "continuous first derivative"),
    list(list(deriv = 3), "`deriv` must be 0, 1 or 2"),
    list(list(deriv = 1.5), "`deriv` must be"),
    list(list(deriv = "1"), "`deriv` must be"),
    list(list(deriv = 1, support = c(0, Inf)), "`deriv` and `support`"),
    list(list(deriv = 1, binned = TRUE), "`deriv` needs the exact sums"),
    list(list(deriv = 1, se = TRUE, simultaneous = TRUE), "not offered for a derivative"))
  for (cs in cases)
    expect_error(do.call(kernel_density, c(list(x), cs[[1]])), cs[[2]], info = cs[[2]])
  expect_error(kernel_density(faithful, deriv = 2), "0 or 1 \\(the gradient\\)")
  expect_error(kernel_density(faithful, deriv = 1, type = "spherical"), "product")
  expect_error(kernel_density(cbind(x, x, x), grid = cbind(1, 1, 1), deriv = 1), "0 in 3 dimensions")
})

test_that("hostile derivative calls end normally", {
  run <- run_child(c(
    "a <- kernel_density(numeric(0), grid = 1:3, bandwidth = 1, deriv = 2, kernel = 'gaussian')",
    "b <- kernel_density(c(1, NA, 3), grid = c(NA, 2), na.rm = TRUE, bandwidth = 1, deriv = 1, se = TRUE)",
    "c <- kernel_density(c(1e300, -1e300), 0, bandwidth = 1e-300, deriv = 1)",
    "saveRDS(list(a$y, b$y, b$se), OUT)"), timeout = 60)
  res <- run$result
  expect_true(run$status == 0L || any(grepl("too small", run$log)), info = paste(run$log, collapse = "\n"))
})
