# Result objects of kernel_density() and kernel_regression() and their
# methods: the fields, predict() as a fresh call, the density() interface,
# and the print, summary, plot, lines and as.data.frame methods.

test_that("the results carry the fields the methods and other estimators use", {
  f <- kernel_density(faithful$waiting)
  expect_s3_class(f, c("kernel_density", "density"), exact = TRUE)
  for (k in c("x", "y", "bw", "n", "call", "data.name", "has.na", "grid",
              "bandwidth", "kernel", "type", "d", "weights"))
    expect_true(k %in% names(f), label = k)
  expect_identical(f$n, 272L)
  expect_identical(f$kernel, "epanechnikov")
  r <- kernel_regression(faithful$waiting, faithful$eruptions)
  expect_s3_class(r, "kernel_regression", exact = TRUE)
  for (k in c("grid", "fit", "y", "bandwidth", "kernel", "type", "n", "call", "degree"))
    expect_true(k %in% names(r), label = k)
  f2 <- kernel_density(as.matrix(faithful))
  expect_s3_class(f2, "kernel_density", exact = TRUE)
  expect_identical(dim(f2$grid), c(10201L, 2L))
})

test_that("predict() equals a fresh call at the new points, bit for bit", {
  set.seed(11)
  x <- rnorm(300)
  y <- cbind(a = sin(x), b = x > 0)
  w <- runif(300)
  new <- c(-1.3, 0.25, NA, 2)
  f <- kernel_density(x, bandwidth = "SJ", kernel = "biweight", weights = w)
  expect_bits(predict(f, new),
              kernel_density(x, new, "SJ", "biweight", weights = w, na.rm = TRUE)$y)
  r <- kernel_regression(x, y, kernel = "gaussian", adjust = 0.7)
  expect_bits(predict(r, new),
              kernel_regression(x, y, new, adjust = 0.7, kernel = "Gaussian", na.rm = TRUE)$fit)
  x2 <- cbind(x, rnorm(300))
  g2 <- cbind(c(0, 1), c(0.5, -0.5))
  r2 <- kernel_regression(x2, y[, 1], kernel = "epanechnikov", type = "spherical",
                          gridsize = 5)
  expect_bits(predict(r2, g2), kernel_regression(x2, y[, 1], g2, type = "spherical")$fit)
  expect_bits(predict(r2, as.data.frame(g2)), predict(r2, g2))
  expect_identical(predict(f), f$y)
})

test_that("a one-dimensional density works where R expects a density object", {
  f <- kernel_density(faithful$eruptions, kernel = "gaussian")
  expect_length(f$x, 512)
  a <- approx(f$x, f$y, xout = 3)$y
  expect_true(a > 0)
  pdf(NULL)
  on.exit(dev.off())
  expect_silent(plot(f))
  expect_silent(lines(density(faithful$eruptions)))
  expect_silent(lines(f, col = 2))
  # stats' own density methods accept it.
  expect_output(stats:::print.density(f), "Bandwidth")
})

test_that("print, summary, plot and as.data.frame in one and two dimensions", {
  pdf(NULL)
  on.exit(dev.off())
  f <- kernel_density(faithful$waiting)
  expect_output(print(f), "Bandwidth h = 8.916.*bw = 3.988")
  s <- summary(f)
  expect_lt(abs(s$integral - 1), 1e-4)
  expect_output(print(s), "Integral")
  df <- as.data.frame(f)
  expect_identical(names(df), c("x", "density"))
  expect_identical(df$density, f$y)
  r <- kernel_regression(faithful$waiting, cbind(e = faithful$eruptions, e2 = 2 * faithful$eruptions))
  expect_output(print(summary(r)), "response 2")
  expect_identical(names(as.data.frame(r)), c("x", "e", "e2"))
  expect_silent(plot(r, response = 2, col = 3))
  expect_silent(lines(r))
  f2 <- kernel_density(as.matrix(faithful), kernel = "biweight")
  expect_silent(plot(f2))
  expect_silent(plot(f2, style = "image"))
  expect_identical(names(as.data.frame(f2)), c("eruptions", "waiting", "density"))
  r2 <- kernel_regression(as.matrix(faithful[, 2:1]), faithful$eruptions > 3)
  expect_silent(plot(r2))
  expect_error(lines(f2), "one-dimensional")
  # Bands added by other estimators are shown when present.
  r$lower <- r$fit - 0.1
  r$upper <- r$fit + 0.1
  expect_true(all(c("lower.1", "upper.2") %in% names(as.data.frame(r))))
  expect_silent(plot(r))
})

test_that("a result does not depend on how the job was run", {
  skip_if_not_installed("parallel")
  cl <- parallel::makeCluster(2)
  on.exit(parallel::stopCluster(cl))
  x <- faithful$waiting
  expect_identical(kernel_density(x, cluster = cl), kernel_density(x))
  expect_identical(kernel_regression(x, faithful$eruptions, cluster = cl, progress = FALSE),
                   kernel_regression(x, faithful$eruptions))
})
