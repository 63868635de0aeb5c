# Bandwidth selectors: each criterion and each plug-in estimate against a
# dense computation in R (all pairs with outer(), local fits with lm.wfit()).
# Tolerances: the package's sums are exact up to the rounding of sums of a
# few hundred terms and of the centred moment expansion, about 1e-13
# relative; the criteria are compared to 1e-9 relative and the plug-in
# stages to 1e-7 (their local cubic systems at the pilot bandwidth are
# less well conditioned, and the stages feed each other).

epan <- function(u) ifelse(abs(u) <= 1, 0.75 * (1 - u^2), 0)
# The library's Gaussian is cut off at 5 bandwidths.
gauss5 <- function(u) ifelse(abs(u) <= 5, dnorm(u), 0)

# Leave-one-out squared prediction errors of the local polynomial of degree
# p at bandwidth h (one per coordinate, product kernel K), by lm.wfit on
# each observation's neighbours; NA where the fit is undetermined.
loo_errors <- function(x, y, h, p, K = epan) {
  x <- as.matrix(x)
  n <- nrow(x)
  vapply(seq_len(n), function(i) {
    w <- rep(1, n)
    for (k in seq_len(ncol(x))) w <- w * K((x[, k] - x[i, k]) / h[k])
    w[i] <- 0
    j <- which(w > 0)
    if (length(j) == 0L) return(NA_real_)
    u <- sweep(x[j, , drop = FALSE], 2L, x[i, ])
    X <- if (p == 0) matrix(1, length(j), 1L) else cbind(1, u)
    if (qr(X * sqrt(w[j]))$rank < ncol(X)) return(NA_real_)
    f <- lm.wfit(X, y[j], w[j])
    (y[i] - f$coefficients[[1L]])^2
  }, 0)
}

test_that("regression cross-validation leaves out undetermined fits and scores the rest", {
  # A skewed design: at small bandwidths the sparse right tail has
  # observations alone in their window.
  set.seed(3)
  x <- rlnorm(60, 0, 0.8)
  y <- sin(2 * x) + rnorm(60, sd = 0.2)
  for (p in 0:1) {
    r <- kernel_regression(x, y, bandwidth = "cv", degree = p)
    cu <- r$cv$curve
    pick <- c(which.min(abs(cu$bandwidth - r$bandwidth)), 1L, 3L, nrow(cu))
    for (k in pick) {
      e <- loo_errors(x, y, cu$bandwidth[k], p)
      left <- sum(is.na(e))
      want <- if (left > 0.1 * length(e)) Inf else mean(e, na.rm = TRUE)
      expect_equal(cu$criterion[k], want, tolerance = 1e-9,
                   info = sprintf("degree %d, h = %g", p, cu$bandwidth[k]))
    }
    e <- loo_errors(x, y, r$bandwidth, p)
    expect_equal(r$cv$criterion, mean(e, na.rm = TRUE), tolerance = 1e-9)
    expect_equal(r$cv$left_out, sum(is.na(e)))
  }
  # The left-out count is shown by print().
  r <- kernel_regression(x, y, bandwidth = "cv")
  if (r$cv$left_out > 0)
    expect_true(any(grepl(sprintf("%d observations? left out", r$cv$left_out),
                          capture.output(print(r)))))
})

test_that("regression cross-validation in two dimensions has one bandwidth per coordinate", {
  set.seed(4)
  x <- cbind(runif(80), 10 * runif(80))
  y <- sin(2 * pi * x[, 1]) + 0.02 * x[, 2] + rnorm(80, sd = 0.2)
  r <- kernel_regression(x, y, grid = x[1:3, ], bandwidth = "cv")
  h <- r$bandwidth
  expect_length(h, 2L)
  # Not one common scale of the ranges.
  sc <- apply(x, 2L, function(v) diff(range(v)))
  expect_false(isTRUE(all.equal(h[1] / sc[1], h[2] / sc[2], tolerance = 1e-3)))
  e <- loo_errors(x, y, h, 1)
  expect_equal(r$cv$criterion, mean(e, na.rm = TRUE), tolerance = 1e-9)
})

test_that("density cross-validation criteria equal the dense leave-one-out sums", {
  set.seed(5)
  x <- c(rnorm(70), 4)   # one far observation, within the far-out fences
  n <- length(x)
  # Likelihood, Epanechnikov: a bandwidth at which the far point has no
  # neighbour scores -Inf, so the chosen one reaches it.
  r <- kernel_density(x, bandwidth = "cv")
  expect_null(r$cv$trimmed)
  h <- r$bandwidth
  K <- epan(outer(x, x, "-") / h)
  diag(K) <- 0
  floo <- rowSums(K) / ((n - 1) * h)
  expect_true(all(floo > 0))
  expect_equal(r$cv$criterion, mean(log(floo)), tolerance = 1e-9)
  # Least squares, Gaussian: int fhat^2 - 2 mean f_{-i}(x_i).
  r <- kernel_density(x, bandwidth = "cv-ls", kernel = "gaussian")
  for (k in c(1L, 5L, nrow(r$cv$curve))) {
    h <- r$cv$curve$bandwidth[k]
    D <- outer(x, x, "-")
    int2 <- sum(gauss5(D / (sqrt(2) * h))) / (n^2 * sqrt(2) * h)
    K <- gauss5(D / h)
    diag(K) <- 0
    want <- int2 - 2 * mean(rowSums(K) / ((n - 1) * h))
    expect_equal(r$cv$curve$criterion[k], want, tolerance = 1e-9, info = sprintf("h = %g", h))
  }
})

test_that("density cross-validation on rounded data stops at the rounding unit", {
  set.seed(6)
  x <- round(rnorm(300, sd = 2), 1)
  for (b in c("cv", "cv-ls")) {
    r <- suppressWarnings(kernel_density(x, bandwidth = b, kernel = "gaussian"))
    expect_equal(r$cv$rounding, 0.1, tolerance = 1e-12)
    expect_gte(r$bw, 0.1 * (1 - 1e-12))
    expect_gte(min(r$cv$curve$bandwidth), 0.1 * (1 - 1e-12))
  }
  # Continuous data: no bound.
  expect_null(kernel_density(rnorm(50), bandwidth = "cv")$cv$rounding)
})

test_that("density cross-validation above 10000 observations runs on a rescaled subsample", {
  set.seed(7)
  x <- rnorm(10400)
  set.seed(1)
  r <- kernel_density(x, grid = 0, bandwidth = "cv")
  a <- runif(1)
  expect_identical(r$cv$subsample, 10000L)
  expect_equal(r$bandwidth, r$cv$subsample_bandwidth * (10000 / 10400)^(1 / 5),
               tolerance = 1e-14)
  # The caller's random number stream is untouched.
  set.seed(1)
  expect_identical(runif(1), a)
})

test_that("density cross-validation with the Gaussian subsamples above 3000 observations", {
  set.seed(7)
  x <- rnorm(3100)
  r <- kernel_density(x, grid = 0, bandwidth = "cv", kernel = "gaussian")
  expect_identical(r$cv$subsample, 3000L)
  expect_equal(r$bandwidth, r$cv$subsample_bandwidth * (3000 / 3100)^(1 / 5),
               tolerance = 1e-14)
  expect_null(kernel_density(x[1:2999], grid = 0, bandwidth = "cv",
                             kernel = "gaussian")$cv$subsample)
})

test_that("the regression plug-in's stages equal dense computations", {
  set.seed(8)
  n <- 120
  x <- sort(runif(n))
  y <- sin(2 * pi * x) + rnorm(n, sd = 0.3 + 0.5 * x)
  r <- kernel_regression(x, y, grid = 0.5, bandwidth = "dpi")
  pl <- r$cv$pilot
  # Blocked quartics with the Mallows choice of the number of blocks.
  quart <- function(N) {
    blk <- ceiling(seq_len(n) * N / n)
    rss <- 0
    d2 <- d4 <- numeric(n)
    for (b in seq_len(N)) {
      i <- which(blk == b)
      f <- lm.fit(outer(x[i], 0:4, "^"), y[i])
      cf <- f$coefficients
      rss <- rss + sum(f$residuals^2)
      d2[i] <- 2 * cf[3] + 6 * cf[4] * x[i] + 12 * cf[5] * x[i]^2
      d4[i] <- 24 * cf[5]
    }
    list(rss = rss, d2 = d2, d4 = d4)
  }
  nmax <- 5
  fits <- lapply(1:nmax, quart)
  cp <- vapply(1:nmax, function(N) fits[[N]]$rss / (fits[[nmax]]$rss / (n - 5 * nmax)) -
                 (n - 10 * N), 0)
  N <- which.min(cp)
  q <- fits[[N]]
  expect_equal(pl[[1L, "blocks"]], N)
  expect_equal(pl[[1L, "sigma2_Q"]], q$rss / (n - 5 * N), tolerance = 1e-9)
  expect_equal(pl[[1L, "theta22_Q"]], mean(q$d2^2), tolerance = 1e-7)
  expect_equal(pl[[1L, "theta24_Q"]], mean(q$d2 * q$d4), tolerance = 1e-7)
  # theta22 at the pilot bandwidth g: local cubic second derivatives.
  g <- pl[[1L, "g"]]
  d2 <- vapply(seq_len(n), function(i) {
    w <- gauss5((x - x[i]) / g)
    2 * lm.wfit(outer(x - x[i], 0:3, "^"), y, w)$coefficients[[3L]]
  }, 0)
  qx <- quantile(x, c(0.05, 0.95), names = FALSE)
  mid <- x >= qx[1] & x <= qx[2]
  expect_equal(pl[[1L, "theta22"]], mean(d2[mid]^2), tolerance = 1e-7)
  # sigma^2 at lambda: local linear residuals over n - 2 tr(L) + tr(L'L).
  lam <- pl[[1L, "lambda"]]
  L <- t(vapply(seq_len(n), function(i) {
    w <- gauss5((x - x[i]) / lam)
    X <- cbind(1, x - x[i])
    (solve(crossprod(X, w * X), t(X * w)))[1L, ]
  }, numeric(n)))
  res <- y - L %*% y
  # 1e-6: the squared Gaussian of tr(L'L) is cut off at 5 / sqrt(2)
  # bandwidths (the cut-off of the Gaussian at the bandwidth h / sqrt(2)),
  # which leaves out terms below exp(-12.5) of the largest.
  expect_equal(pl[[1L, "sigma2"]], sum(res^2) / (n - 2 * sum(diag(L)) + sum(L^2)),
               tolerance = 1e-6)
  # The formula: Epanechnikov R(K) = 3/5, mu2(K) = 1/5.
  want <- (0.6 * pl[[1L, "sigma2"]] * diff(range(x)) / (0.04 * pl[[1L, "theta22"]] * n))^(1 / 5)
  expect_equal(r$bandwidth, want, tolerance = 1e-12)
})

test_that("the density plug-in's functionals equal the dense pair sums", {
  set.seed(9)
  x <- c(rnorm(150), rnorm(50, 3, 0.5))
  n <- length(x)
  r <- kernel_density(x, bandwidth = "dpi", kernel = "gaussian")
  psi <- function(g, k) {
    u <- outer(x, x, "-") / g
    he <- if (k == 4) u^4 - 6 * u^2 + 3 else u^6 - 15 * u^4 + 45 * u^2 - 15
    sum(he * gauss5(u)) / (n^2 * g^(k + 1))
  }
  s <- min(sd(x) * sqrt((n - 1) / n), IQR(x) / 1.349)
  g2 <- (30 / (sqrt(2 * pi) * 105 / (32 * sqrt(pi) * s^9) * n))^(1 / 9)
  expect_equal(r$cv$pilot[["g2"]], g2, tolerance = 1e-12)
  expect_equal(r$cv$psi6, psi(g2, 6), tolerance = 1e-9)
  g1 <- (6 / (sqrt(2 * pi) * -psi(g2, 6) * n))^(1 / 7)
  expect_equal(r$cv$pilot[["g1"]], g1, tolerance = 1e-9)
  expect_equal(r$cv$psi4, psi(g1, 4), tolerance = 1e-9)
  expect_equal(r$bandwidth, (1 / (2 * sqrt(pi) * psi(g1, 4) * n))^(1 / 5), tolerance = 1e-9)
  # The Epanechnikov bandwidth is the Gaussian one times the ratio of
  # (R(K) / mu2(K)^2)^(1/5).
  re <- kernel_density(x, bandwidth = "dpi")
  expect_equal(re$bandwidth / r$bandwidth,
               ((0.6 / 0.04) / (1 / (2 * sqrt(pi))))^(1 / 5), tolerance = 1e-7)
})

test_that("plug-in bandwidths refuse what they cannot do, naming the argument", {
  x <- cbind(runif(50), runif(50))
  expect_error(kernel_regression(x, x[, 1], bandwidth = "dpi"), "'bandwidth' \"dpi\".*one dimension")
  expect_error(kernel_density(x, bandwidth = "dpi"), "'bandwidth' \"dpi\".*one dimension")
  expect_error(kernel_regression(1:50, sin(1:50), bandwidth = "dpi", degree = 2),
               "'bandwidth' \"dpi\".*degree")
  expect_error(kernel_regression(1:5, 1:5, bandwidth = "dpi"), "'bandwidth' \"dpi\".*10 distinct")
  expect_error(kernel_regression(1:50, rep(1, 50), bandwidth = "dpi"), "'bandwidth' \"dpi\"")
  expect_error(kernel_density(c(1, 1, 2), bandwidth = "dpi"), "'bandwidth' \"dpi\"")
})

test_that("the progress bar is one line labelled by its phase", {
  ph <- Tavirel:::.phase
  ctl <- list(progress = TRUE)
  # Tests run without interaction: no phase starts, nothing is drawn.
  expect_false(Tavirel:::.phase_begin(ctl, "cross-validation", 31L))
  expect_identical(capture.output(Tavirel:::.phase_step(4L)), character(0))
  # The drawing itself, with a phase set up by hand and past its delay.
  assign("label", "cross-validation", ph)
  assign("total", 31L, ph)
  assign("step", 4L, ph)
  assign("start", proc.time()[[3L]] - 10, ph)
  assign("width", 0L, ph)
  on.exit(rm(list = ls(ph), envir = ph))
  out <- capture.output(Tavirel:::.phase_draw(0.5))
  expect_match(out, "^\rcross-validation 4/31 \\|=+ +\\|  11%$")
  assign("label", "standard errors", ph)
  assign("total", 1L, ph)
  expect_match(capture.output(Tavirel:::.phase_draw(0.5)), "\rstandard errors \\|=+ +\\|  50%")
})

test_that("the regression plug-in depends on the weights' ratios only", {
  set.seed(10)
  x <- runif(200)
  y <- sin(2 * pi * x) + rnorm(200, sd = 0.3)
  w <- 2^((seq_len(200) - 1) %% 4)
  h1 <- kernel_regression(x, y, 0.5, "dpi", weights = w)$bandwidth
  for (s in c(1e-300, 1e300))
    expect_equal(kernel_regression(x, y, 0.5, "dpi", weights = s * w)$bandwidth, h1,
                 tolerance = 1e-10, info = format(s))
})
