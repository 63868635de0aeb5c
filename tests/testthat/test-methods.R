# Result objects of kernel_density() and kernel_regression() and their
# methods: the fields, predict() as a fresh call, the density() interface,
# and the print, summary, plot, lines, contour, image, persp and
# as.data.frame methods.

# What a plot drew: the operations of the null device's display list, each
# with its arguments (C_title: main, sub, xlab, ylab; C_plot_window: xlim,
# ylim; C_contour and C_persp: x, y, z).
drawn <- function(expr) {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  grDevices::dev.control("enable")
  force(expr)
  lapply(grDevices::recordPlot()[[1L]], function(e) {
    a <- as.list(e[[2L]])
    list(op = a[[1L]]$name, args = a[-1L])
  })
}
ops <- function(d) vapply(d, `[[`, "", "op")
args_of <- function(d, op) lapply(d[ops(d) == op], `[[`, "args")
texts <- function(d) unlist(lapply(args_of(d, "C_title"), Filter, f = is.character))
legend_text <- function(d) unlist(lapply(args_of(d, "C_text"), Filter, f = is.character))
ylim_of <- function(d) args_of(d, "C_plot_window")[[1L]][[2L]]

# Dense two-dimensional product-Epanechnikov density at the rows of g.
dense_density2 <- function(X, g, h) {
  K <- function(u) ifelse(abs(u) <= 1, 0.75 * (1 - u^2), 0)
  vapply(seq_len(nrow(g)), function(i)
    sum(K((X[, 1] - g[i, 1]) / h[1]) * K((X[, 2] - g[i, 2]) / h[2])), 0) /
    (nrow(X) * h[1] * h[2])
}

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

test_that("fitted(), residuals() and nobs() are the fit at the observations it used", {
  # Against lm.wfit of the local line at each observation (the dense
  # reference; 1e-10 relative: two summation orders of the same sums).
  set.seed(5)
  x <- c(runif(60), NA)
  y <- c(sin(4 * x[1:60]) + rnorm(60, sd = 0.2), 1)
  w <- c(runif(59), 0, 1)
  r <- kernel_regression(x, y, bandwidth = 0.3, weights = w, na.rm = TRUE)
  used <- !is.na(x)
  ref <- ref_vb_locpoly(x[used], y[used], x[used], rep(0.3, sum(used)), 2, 1, 1, w = w[used])
  expect_close(fitted(r), ref, 1e-10)
  expect_close(residuals(r), y[used] - ref, 1e-10)
  expect_identical(nobs(r), 59L)
  # A formula fit on a transformed predictor predicts at the values it used.
  df <- data.frame(u = exp(x[used]), v = y[used])
  rf <- kernel_regression(v ~ log(u), data = df, bandwidth = 0.3)
  expect_close(fitted(rf), ref_vb_locpoly(x[used], y[used], x[used], rep(0.3, 60), 2, 1, 1),
               1e-10)
  # Several responses: one column each; two dimensions.
  r2 <- kernel_regression(x[used], cbind(a = y[used], b = -y[used]), bandwidth = 0.3)
  expect_identical(dim(residuals(r2)), c(60L, 2L))
  expect_bits(residuals(r2)[, 2], -residuals(r2)[, 1])
  X <- cbind(x[used], rev(x[used]))
  expect_bits(fitted(kernel_regression(X, y[used], bandwidth = c(0.5, 0.5))),
              kernel_regression(X, y[used], X, bandwidth = c(0.5, 0.5))$fit)
  expect_identical(nobs(kernel_density(x, na.rm = TRUE)), 60L)
  d1 <- kernel_regression(x[used], y[used], bandwidth = 0.3, deriv = 1)
  expect_error(residuals(d1), "`object` estimates a derivative \\(deriv = 1\\)")
  expect_error(fitted(r, 1), "fitted\\(\\) takes `object` alone, not 1 further argument")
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
  expect_output(print(summary(r)), "Fit of e2: from")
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
  expect_true(all(c("lower.e", "upper.e2") %in% names(as.data.frame(r))))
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

test_that("plot, lines, summary and contour reject what they cannot draw, by the argument's name", {
  fit <- kernel_regression(faithful$waiting,
                           cbind(e = faithful$eruptions, e2 = 2 * faithful$eruptions),
                           bandwidth = 6)
  empty <- kernel_regression(1:10, (1:10)^2, grid = 100:110, bandwidth = 1)
  f1 <- kernel_density(faithful$waiting, bandwidth = 6)
  scattered <- kernel_density(as.matrix(faithful), grid = cbind(c(2, 3, 4), c(50, 70, 80)),
                              bandwidth = c(0.5, 6))
  empty2 <- kernel_regression(as.matrix(faithful), faithful$eruptions,
                              grid = as.matrix(expand.grid(20:21, 500:501)),
                              bandwidth = c(0.5, 6))
  f3 <- kernel_density(cbind(1:5, 1:5, 1:5), grid = cbind(1:2, 1:2, 1:2), bandwidth = 2)
  cases <- list(
    list(quote(plot(fit, response = 3)), "[`']response[`'] must be a response column's number, 1 to 2, or its name \\(\"e\", \"e2\"\\), not 3"),
    list(quote(plot(fit, response = 0)), "not 0$"),
    list(quote(plot(fit, response = 1.5)), "not 1.5$"),
    list(quote(plot(fit, response = "dist")), "not \"dist\"$"),
    list(quote(plot(fit, response = c(1, 2))), "not 1, 2$"),
    list(quote(plot(fit, response = NA)), "not NA$"),
    list(quote(lines(fit, response = 3)), "[`']response[`'] must be"),
    list(quote(contour(fit, response = 3)), "[`']response[`'] must be"),
    list(quote(plot(f1, rug = "yes")), "[`']rug[`'] must be TRUE or FALSE"),
    list(quote(contour(f1)), "contour\\(\\) draws two-dimensional results .* 1 dimension: use plot\\(\\)"),
    list(quote(persp(fit)), "persp\\(\\) draws two-dimensional results"),
    list(quote(image(scattered)), "image\\(\\) draws a two-dimensional result over a product grid .* 3 points"),
    list(quote(persp(empty2)), "NA at every grid point .* nothing to draw"),
    list(quote(plot(f3)), "plot\\(\\) draws results in one or two dimensions, not 3"))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  for (cs in cases)
    expect_error(eval(cs[[1L]]), cs[[2L]], label = deparse(cs[[1L]]))
  # Accepted: a response by name, type and colours through '...'.
  expect_silent(plot(fit, response = "e2", type = "p", col = 2, pch = 3))
  expect_silent(plot(fit, type = "b", main = "m", sub = "s", ylim = c(0, 12)))
  expect_silent(lines(fit, response = "e2", type = "p"))
  # An estimate that is NA everywhere: an empty frame and a warning; the
  # summary says so instead of a range from Inf to -Inf.
  expect_warning(plot(empty), "NA at every grid point")
  expect_output(print(summary(empty)), "Fit: NA at every grid point \\(11 points")
  expect_false(any(grepl("Inf", capture.output(print(summary(empty))))))
  none <- kernel_density(c(NA_real_, NA), grid = 1:3, bandwidth = 1, na.rm = TRUE)
  expect_warning(plot(none), "NA at every grid point")
  expect_output(print(summary(none)), "Estimate: NA at every grid point")
})

test_that("a derivative is drawn without the data, its axis and legend naming it, its band shaded", {
  d1 <- kernel_regression(cars$speed, cars$dist, bandwidth = 6, degree = 1, deriv = 1,
                          se = TRUE)
  d <- drawn(plot(d1))
  expect_true("d dist / d speed" %in% texts(d))
  expect_true(any(grepl("first derivative", texts(d))))
  # The vertical range is that of the derivative and its band, not of dist (2 to 120).
  expect_equal(ylim_of(d), range(c(d1$fit, d1$lower, d1$upper), na.rm = TRUE))
  expect_true("C_polygon" %in% ops(d))
  expect_true("derivative" %in% legend_text(d))
  expect_true(any(grepl("^95% pointwise band", legend_text(d))))
  # The data come back on request: as a rug of the speeds.
  expect_gt(sum(ops(drawn(plot(d1, rug = TRUE))) == "C_axis"),
            sum(ops(d) == "C_axis"))
  # A fit with its band: the points of the data, the band and its legend.
  r <- kernel_regression(cars$speed, cars$dist, bandwidth = 6, se = TRUE, level = 0.9)
  d <- drawn(plot(r))
  expect_true(all(c("speed", "dist") %in% texts(d)))
  expect_true("fit" %in% legend_text(d))
  expect_true(any(grepl("^90% pointwise band", legend_text(d))))
  expect_equal(ylim_of(d), range(c(r$fit, r$lower, r$upper, cars$dist), na.rm = TRUE))
  expect_false("C_text" %in% ops(drawn(plot(r, legend = FALSE))))
  # A band interrupted by grid points without data: one polygon per run.
  gap <- kernel_regression(c(1:5, 20:24), c(1:5, 20:24), grid = seq(0, 25, by = 0.5),
                           bandwidth = 3, degree = 1, se = TRUE)
  expect_identical(sum(ops(drawn(plot(gap))) == "C_polygon"), 2L)
  f <- kernel_density(faithful$waiting, bandwidth = 8, se = TRUE)
  d <- drawn(plot(f))
  expect_true(all(c("waiting", "Density", "Kernel density of waiting") %in% texts(d)))
  expect_true("estimate" %in% legend_text(d))
  expect_true(any(grepl("^95% pointwise band", legend_text(d))))
  expect_equal(ylim_of(d), c(0, max(f$upper)))
})

test_that("contour, image and persp draw a 2-D result over its grid, in any row order", {
  set.seed(3)
  X <- cbind(a = rnorm(60), b = rnorm(60, 10, 2))
  ax <- list(c(-1, -0.2, 0.5, 1.5), c(7, 10, 12))
  g <- as.matrix(expand.grid(ax))[sample(12), ]
  h <- c(1.2, 3)
  f <- kernel_density(X, grid = g, bandwidth = h)
  Z <- matrix(dense_density2(X, as.matrix(expand.grid(ax)), h), 4, 3)
  # Sums of 60 terms: agreement to rounding, relative 1e-13.
  for (fun in c("contour", "persp")) {
    d <- drawn(do.call(fun, list(f)))
    a <- args_of(d, paste0("C_", fun))[[1L]]
    expect_identical(a[[1L]], ax[[1L]], label = fun)
    expect_identical(a[[2L]], ax[[2L]], label = fun)
    expect_equal(a[[3L]], Z, tolerance = 1e-13, label = fun)
    expect_true(all(c("a", "b") %in% texts(d)) || fun == "persp")
  }
  expect_true("C_image" %in% ops(drawn(image(f))))
  expect_true("C_contour" %in% ops(drawn(plot(f))))
  expect_true("C_image" %in% ops(drawn(plot(f, style = "image"))))
  # The default grid of faithful, as the help's example draws it.
  f2 <- kernel_density(as.matrix(faithful))
  d <- drawn(persp(f2))
  expect_identical(dim(args_of(d, "C_persp")[[1L]][[3L]]), c(101L, 101L))
  expect_true(all(c("eruptions", "waiting", "Density") %in%
                  unlist(Filter(is.character, args_of(d, "C_persp")[[1L]]))))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_true(is.matrix(persp(f2)))
  expect_identical(contour(f2, add = FALSE, nlevels = 5), f2)
  r2 <- kernel_regression(as.matrix(faithful), cbind(e = faithful$eruptions, w = faithful$waiting),
                          bandwidth = c(0.6, 6), gridsize = 11)
  d <- drawn(contour(r2, response = "w"))
  expect_identical(args_of(d, "C_contour")[[1L]][[3L]],
                   matrix(r2$fit[, "w"], 11, 11))
  expect_true("Kernel regression of w on eruptions and waiting" %in% texts(d))
})

test_that("printed numbers are not padded, and name what they measure", {
  r <- kernel_regression(cars$speed, cars$dist, bandwidth = 3, degree = 0)
  out <- capture.output(print(r))
  expect_true("Bandwidth h = 3  (kernel standard deviation bw = 1.342)" %in% out)
  expect_true("Grid: 512 points in [4, 25]" %in% out)
  expect_true(any("Kernel regression of dist on speed (local constant)" %in% out))
  expect_true("Grid: 1 point in [5, 5]" %in%
              capture.output(print(kernel_regression(cars$speed, cars$dist, 5, 3))))
  # The band says which it is.
  b <- function(...) grep("^Band: ", capture.output(print(
    kernel_regression(cars$speed, cars$dist, grid = c(10, 15), bandwidth = 5, se = TRUE, ...))),
    value = TRUE)
  expect_identical(b(), "Band: 95% pointwise band, bias-corrected (centred at the bias-corrected estimate, `centre`)")
  expect_identical(b(band.type = "classical", level = 0.9),
                   "Band: 90% pointwise band (the variance of the estimate, not its smoothing bias)")
  aq <- kernel_regression(airquality$Temp, airquality$Ozone, bandwidth = 5, na.rm = TRUE)
  expect_true(any(grepl("^Kernel regression of Ozone on Temp", capture.output(print(aq)))))
  expect_true("Kernel regression of Ozone on Temp" %in% texts(drawn(plot(aq))))
  # Cross-validation scores to 5 significant digits, checked against a dense
  # leave-one-out computation at the chosen bandwidth (relative 1e-9: far
  # below the printed digits, far above rounding in sums of 50 to 272 terms).
  x <- cars$speed
  y <- cars$dist
  rc <- suppressWarnings(kernel_regression(x, y, bandwidth = "cv", degree = 0))
  h <- rc$bandwidth
  K <- function(u) ifelse(abs(u) <= 1, 0.75 * (1 - u^2), 0)
  W <- K(outer(x, x, "-") / h)
  diag(W) <- 0
  mse <- mean((y - (W %*% y) / rowSums(W))^2)
  expect_equal(rc$cv$criterion, mse, tolerance = 1e-9)
  expect_true(sprintf("Cross-validation: leave-one-out mean squared prediction error %s (minimised)",
                      format(signif(mse, 5))) %in% capture.output(print(rc)))
  # The density's: the waiting times are whole minutes, so the likelihood
  # of their rounding cells, with the Gaussian's bandwidth.
  xw <- faithful$waiting
  fc <- suppressWarnings(kernel_density(xw, bandwidth = "cv"))
  ll <- ref_cell_lcv(xw, fc$cv$gaussian$bandwidth, 1)
  expect_true(sprintf("Cross-validation: leave-one-out mean log-likelihood %s (maximised)",
                      format(signif(ll, 5))) %in% capture.output(print(fc)))
  # Above 5000 observations the criterion is that of a subsample, and says so.
  set.seed(1)
  xs <- runif(6000)
  rs <- kernel_regression(xs, sin(6 * xs) + rnorm(6000, sd = 0.2), grid = c(0.2, 0.8),
                          bandwidth = "cv")
  expect_true(sprintf("  on a subsample of 5000 observations at h = %s, h rescaled to the full data",
                      format(signif(rs$cv$subsample_bandwidth, 4))) %in%
              capture.output(print(rs)))
})

test_that("as.data.frame names the bands of several responses after them", {
  y <- cbind(dist = cars$dist, half = cars$dist / 2)
  r <- kernel_regression(cars$speed, y, grid = c(10, 15), bandwidth = 4, se = TRUE)
  df <- as.data.frame(r)
  expect_identical(names(df), c("x", "dist", "half", "se.dist", "se.half", "lower.dist",
                                "lower.half", "upper.dist", "upper.half"))
  expect_identical(df$se.half, r$se[, "half"])
  u <- kernel_regression(cars$speed, unname(y), grid = c(10, 15), bandwidth = 4, se = TRUE)
  expect_identical(names(as.data.frame(u))[1:5], c("x", "fit.1", "fit.2", "se.1", "se.2"))
  one <- kernel_regression(cars$speed, cars$dist, grid = c(10, 15), bandwidth = 4, se = TRUE)
  expect_identical(names(as.data.frame(one)), c("x", "fit", "se", "lower", "upper"))
})
