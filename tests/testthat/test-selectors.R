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
  # Likelihood: maximised with the Gaussian (every observation has a
  # neighbour in its window), the Epanechnikov's bandwidth carried over by
  # the ratio of canonical bandwidths, so the far point does not set it.
  g <- kernel_density(x, bandwidth = "cv", kernel = "gaussian")
  r <- kernel_density(x, bandwidth = "cv")
  expect_null(r$cv$trimmed)
  h <- g$bandwidth
  K <- gauss5(outer(x, x, "-") / h)
  diag(K) <- 0
  floo <- rowSums(K) / ((n - 1) * h)
  expect_equal(g$cv$criterion, mean(log(floo)), tolerance = 1e-9)
  expect_identical(r$cv$gaussian$bandwidth, g$bandwidth)
  expect_equal(r$bandwidth, g$bandwidth * ref_canonical_ratio("epanechnikov"), tolerance = 1e-10)
  expect_identical(r$cv$curve, g$cv$curve)
  # Without the carrying over, the compact kernel's window must reach the
  # far point: the gap of 1.7 to its neighbour, a standard deviation of
  # 0.76 against 0.25 for the Gaussian.
  expect_lt(r$bandwidth, diff(sort(x))[n - 1L])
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
    # The likelihood scores the rounding cells of width 0.1.
    if (b == "cv") expect_equal(r$cv$cell, 0.1, tolerance = 1e-12) else expect_null(r$cv$cell)
  }
  # Continuous data: no bound. A copy among values whose median gap is
  # below 1/20 of the bracket's smallest bandwidth (1/500 of the range):
  # bound, but no cells; just above it, cells.
  expect_null(kernel_density(rnorm(50), bandwidth = "cv")$cv$rounding)
  for (gap in c(0.9, 1.1)) {
    y <- c(0, 0, (1:300) * gap * 1e-3, 10)   # range 10, median gap gap * 1e-3
    r <- suppressWarnings(kernel_density(y, bandwidth = "cv", kernel = "gaussian"))
    expect_equal(r$cv$rounding, gap * 1e-3, tolerance = 1e-9)
    if (gap < 1) expect_null(r$cv$cell) else expect_equal(r$cv$cell, gap * 1e-3, tolerance = 1e-9)
  }
})

test_that("density cross-validation runs on rescaled subsamples, the caller's stream untouched", {
  # The Gaussian above 3000 observations; the compact kernels, searched
  # with the Gaussian up to 3000 and with their own criterion above, from
  # 10000.
  set.seed(7)
  x <- rnorm(10400)
  cases <- list(list(n = 3100, kernel = "gaussian", sub = 3000L, via = FALSE),
                list(n = 3000, kernel = "triweight", sub = NULL, via = TRUE),
                list(n = 3001, kernel = "triweight", sub = NULL, via = FALSE),
                list(n = 10400, kernel = "epanechnikov", sub = 10000L, via = FALSE))
  for (cs in cases) {
    info <- sprintf("%s, n = %d", cs$kernel, cs$n)
    set.seed(1)
    r <- kernel_density(x[seq_len(cs$n)], grid = 0, bandwidth = "cv", kernel = cs$kernel)
    a <- runif(1)
    expect_identical(r$cv$subsample, cs$sub, info = info)
    expect_identical(!is.null(r$cv$gaussian), cs$via, info = info)
    if (!is.null(cs$sub))
      expect_equal(r$bandwidth, r$cv$subsample_bandwidth * (cs$sub / cs$n)^(1 / 5),
                   tolerance = 1e-14, info = info)
    if (cs$via)
      expect_equal(r$bandwidth, r$cv$gaussian$bandwidth * ref_canonical_ratio(cs$kernel),
                   tolerance = 1e-10, info = info)
    # The caller's random number stream is untouched.
    set.seed(1)
    expect_identical(runif(1), a, info = info)
  }
})

test_that("the compiled grid sums equal the dense sums over all pairs", {
  set.seed(8)
  x <- sort(c(runif(60), 0.5, 0.5, 0.5))   # ties included
  n <- length(x)
  w <- 2^((seq_len(n) - 1) %% 3)
  Y <- cbind(rnorm(n), runif(n))
  g <- c(-0.2, 0, 0.31, 0.5, 0.77, 1.3)
  hs <- c(0.05, 0.2, 0.7)
  dense <- function(K, h, sq, nmom, nt, wts, Yc) {
    U <- outer(g, x, function(a, b) (b - a) / h)
    KW <- lapply(sq, function(s2) sweep(if (s2) K(U)^2 else K(U), 2L, wts, "*"))
    S <- vapply(seq_len(nmom) - 1L, function(a) rowSums(KW[[1L]] * U^a), numeric(length(g)))
    T <- lapply(seq_len(ncol(Yc)), function(c)
      vapply(seq_len(nt) - 1L, function(a) rowSums(sweep(KW[[2L]] * U^a, 2L, Yc[, c], "*")),
             numeric(length(g))))
    cbind(S, do.call(cbind, T))
  }
  cases <- list(list(codes = c(2, 1, 1), K = epan), list(codes = c(0, 0, 1), K = gauss5),
                list(codes = c(2, 3, 1), K = function(u) ifelse(abs(u) <= 1, 35 / 32 * (1 - u^2)^3, 0)))
  squares <- list(c(FALSE, FALSE), c(TRUE, TRUE), c(FALSE, TRUE))
  for (cs in cases) for (sq in squares) for (wt in list(NULL, w)) {
    got <- Tavirel:::.grid_sums(x, wt, Y, g, hs, cs$codes, 4L, 3L, square = sq)
    for (k in seq_along(hs)) {
      want <- dense(cs$K, hs[k], sq, 4L, 3L, if (is.null(wt)) rep(1, n) else wt, Y)
      expect_equal(got[, k, ], want, tolerance = 1e-12,
                   info = sprintf("codes %s, square %s, h = %g", toString(cs$codes),
                                  toString(sq), hs[k]))
    }
  }
  # One bandwidth per point.
  hp <- seq(0.1, 0.6, length.out = length(g))
  got <- Tavirel:::.grid_sums(x, w, Y[, 1L, drop = FALSE], g, hp, c(0, 0, 1), 7L, 4L,
                              pointwise = TRUE)
  for (i in seq_along(g)) {
    u <- (x - g[i]) / hp[i]
    kw <- w * gauss5(u)
    want <- c(vapply(0:6, function(a) sum(kw * u^a), 0), vapply(0:3, function(a) sum(kw * u^a * Y[, 1L]), 0))
    expect_equal(got[i, 1L, ], want, tolerance = 1e-12, info = sprintf("point %d", i))
  }
})

test_that("the regression plug-in's stages equal dense computations", {
  set.seed(8)
  n <- 150
  x <- sort(runif(n))
  y <- sin(2 * pi * x) + rnorm(n, sd = 0.3 + 0.5 * x)
  r <- kernel_regression(x, y, grid = 0.5, bandwidth = "dpi")
  cv <- r$cv
  pl <- cv$pilot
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
  # The interval: the middle 85 % of the design, 51 points.
  expect_equal(cv$interval, quantile(x, c(0.075, 0.925), names = FALSE, type = 1),
               tolerance = 1e-14)
  G <- seq(cv$interval[1], cv$interval[2], length.out = 51)
  # Second-difference pseudo-residuals.
  i <- 2:(n - 1)
  a <- (x[i + 1] - x[i]) / (x[i + 1] - x[i - 1])
  e <- (a * y[i - 1] + (1 - a) * y[i + 1] - y[i])^2 / (a^2 + (1 - a)^2 + 1)
  e <- c(e[1], e, e[n - 2])
  expect_equal(pl[[1L, "sigma2"]], mean(e), tolerance = 1e-12)
  # The pilot bandwidths follow the design density to the power -1/5.
  hd <- 1.06 * min(sd(x), IQR(x, type = 7) / 1.349) * n^(-1 / 5) * sqrt(5)
  fh <- vapply(G, function(g) sum(epan((x - g) / hd)) / (n * hd), 0)
  gp <- cv$g[, 1L]
  expect_equal(gp / gp[26], (fh[26] / fh)^(1 / 5), tolerance = 1e-10)
  # Second derivatives of local cubic fits (Gaussian) at those bandwidths.
  m2 <- vapply(seq_along(G), function(k) {
    2 * lm.wfit(outer(x - G[k], 0:3, "^"), y, gauss5((x - G[k]) / gp[k]))$coefficients[[3L]]
  }, 0)
  expect_equal(cv$m2[, 1L], m2, tolerance = 1e-7)
  # The criterion at each candidate: the conditional squared bias (from the
  # pilot) and variance (from the pseudo-residuals) of the local linear fit
  # with its explicit weights l_j(g), integrated by the trapezoidal rule.
  om <- rep(diff(cv$interval) / 50, 51)
  om[c(1, 51)] <- om[1] / 2
  crit <- function(h) {
    tot <- 0
    for (k in seq_along(G)) {
      kw <- epan((x - G[k]) / h)
      X <- cbind(1, x - G[k])
      l <- solve(crossprod(X, kw * X), t(X * kw))[1L, ]
      b <- sum(l * (x - G[k])^2)
      tot <- tot + om[k] * (0.25 * m2[k]^2 * b^2 + sum(l^2 * e))
    }
    tot
  }
  cu <- cv$criterion_curve
  for (k in c(1L, which.min(cu$criterion), nrow(cu)))
    expect_equal(cu$criterion[k], crit(cu$bandwidth[k]), tolerance = 1e-9,
                 info = sprintf("h = %g", cu$bandwidth[k]))
  # The bandwidth: the vertex of the parabola in log h through the best
  # candidate and its neighbours.
  k <- which.min(cu$criterion)
  v <- cu$criterion[k + -1:1]
  lh <- log(cu$bandwidth[k + -1:1])
  cf <- solve(cbind(1, lh, lh^2), v)
  expect_equal(r$bandwidth, exp(-cf[[2]] / (2 * cf[[3]])), tolerance = 1e-9)
  expect_null(cv$subsample)
})

test_that("the regression plug-in above 5000 observations is rescaled from a fixed subsample", {
  set.seed(11)
  x <- runif(6000)
  y <- sin(2 * pi * x) + rnorm(6000, sd = 0.3)
  set.seed(1)
  a <- runif(1)
  set.seed(1)
  r <- kernel_regression(x, y, grid = 0.5)
  expect_identical(runif(1), a)   # the caller's random number stream is untouched
  expect_identical(r$cv$subsample, 5000L)
  expect_equal(r$bandwidth, r$cv$subsample_bandwidth * (5000 / 6000)^(1 / 5), tolerance = 1e-14)
  expect_identical(kernel_regression(x, y, grid = 0.5)$bandwidth, r$bandwidth)
  expect_true(any(grepl("subsample of 5000", capture.output(print(r)))))
})

test_that("the default bandwidth survives hostile designs in a child process", {
  run <- run_child(c(
    "set.seed(1)",
    "cases <- list(",
    "  ties = list(c(rep(0, 2000), 1:10), NULL),",
    "  far = list(1e15 + runif(300), NULL),",
    "  tiny = list(1e-300 * runif(300), NULL),",
    "  gap = list(c(runif(200), 1e6 + runif(200)), NULL),",
    "  tenth = list(1:10, NULL),",
    "  heavy = list(runif(300), 2^(0:299 %% 60)))",
    "out <- vapply(cases, function(cs) {",
    "  y <- sin(seq_along(cs[[1]])) + rnorm(length(cs[[1]]))",
    "  r <- kernel_regression(cs[[1]], y, grid = median(cs[[1]]), weights = cs[[2]])",
    "  r$bandwidth",
    "}, 0)",
    "saveRDS(out, OUT)"))
  h <- expect_child_ok(run, "hostile designs")
  expect_true(all(is.finite(h) & h > 0), info = paste(names(h), h, collapse = ", "))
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
  expect_error(kernel_regression(x, x[, 1], bandwidth = "dpi"), "`bandwidth` \"dpi\".*one dimension")
  expect_error(kernel_density(x, bandwidth = "dpi"), "`bandwidth` \"dpi\".*one dimension")
  expect_error(kernel_regression(1:50, sin(1:50), bandwidth = "dpi", degree = 2),
               "`bandwidth` \"dpi\".*degree")
  expect_error(kernel_regression(1:5, 1:5, bandwidth = "dpi"), "`bandwidth` \"dpi\".*10 distinct")
  expect_error(kernel_regression(1:50, rep(1, 50), bandwidth = "dpi"), "`bandwidth` \"dpi\"")
  expect_error(kernel_density(c(1, 1, 2), bandwidth = "dpi"), "`bandwidth` \"dpi\"")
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
