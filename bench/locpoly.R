# locpoly.R - local linear regression and leave-one-out cross-validation
# with the package, against KernSmooth::locpoly and dense R computations,
# side by side in one R process.
#
#   Rscript bench/locpoly.R [library path] [--reps=N] [--quick]
#
# Local linear fits: x uniform on [0, 1] (sorted), y = sin(2 pi x) + noise,
# 401 grid points on [0, 1], Epanechnikov kernel with h = 0.05 (support
# half-width). Rows: the package's local linear fit (kernel_regression,
# degree = 1), its Nadaraya-Watson fit on the same grid (degree = 0), locpoly
# (binned, gridsize 401, the same kernel: KernSmooth's "epanech"), and a
# dense R fit (all pairs with outer(), the local sums and the 2 x 2 solve by
# hand, on centred coordinates). Differences are the largest absolute
# difference from the dense fit, over grid points where it is defined.
#
# Cross-validation: the exact leave-one-out criterion of the local linear
# fit. Dense R: all pairs with outer() (in blocks of rows), the own term
# removed, at the same bandwidths; for n = 1e3 over the whole search (the
# 20 bracket points and the optimize() steps that the package evaluates),
# for n = 1e4 per evaluation at the chosen bandwidth and at the top of the
# bracket (a dense loop over the whole search would take minutes), scaled
# to the whole search by the count of evaluations (the dense cost does not
# depend on h). The package's search here uses all n observations. For n = 1e5 and 1e6:
# the package's full search is reported by its default rule (subsample of
# 5000 and rescaling), and one exact evaluation with all n observations
# at the chosen bandwidth.
#
# Times are medians of N runs (default 3) of elapsed time.
args <- commandArgs(trailingOnly = TRUE)
reps <- 3L
lib <- NULL
quick <- FALSE
for (a in args) {
  if (startsWith(a, "--reps=")) reps <- as.integer(sub("--reps=", "", a))
  else if (a == "--quick") quick <- TRUE
  else lib <- a
}
if (!is.null(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages({
  library(Tavirel)
  library(KernSmooth)
})

timeit <- function(f, n = reps) {
  ts <- numeric(n)
  for (i in seq_len(n)) ts[i] <- system.time(val <- f())[["elapsed"]]
  list(time = stats::median(ts), value = val)
}

epan <- function(u) ifelse(abs(u) <= 1, 0.75 * (1 - u * u), 0)

# Dense local linear fit at g: all pairs in blocks of grid points.
dense_ll <- function(x, y, g, h) {
  out <- numeric(length(g))
  blk <- max(1L, floor(2e7 / length(x)))
  for (s in seq(1L, length(g), by = blk)) {
    i <- s:min(length(g), s + blk - 1L)
    U <- outer(g[i], x, function(g, x) (x - g) / h)
    K <- epan(U)
    S0 <- rowSums(K); S1 <- rowSums(K * U); S2 <- rowSums(K * U * U)
    T0 <- as.vector(K %*% y); T1 <- rowSums(K * U * rep(y, each = length(i)))
    det <- S0 * S2 - S1 * S1
    out[i] <- ifelse(det > 0, (S2 * T0 - S1 * T1) / det, NA)
  }
  out
}

# Dense leave-one-out criterion of the local linear fit.
dense_cv <- function(x, y, h) {
  n <- length(x)
  tot <- 0
  blk <- max(1L, floor(2e7 / n))
  for (s in seq(1L, n, by = blk)) {
    i <- s:min(n, s + blk - 1L)
    U <- outer(x[i], x, function(g, x) (x - g) / h)
    K <- epan(U)
    K[cbind(seq_along(i), i)] <- 0
    S0 <- rowSums(K); S1 <- rowSums(K * U); S2 <- rowSums(K * U * U)
    T0 <- as.vector(K %*% y); T1 <- rowSums(K * U * rep(y, each = length(i)))
    det <- S0 * S2 - S1 * S1
    if (any(!(det > 0))) return(Inf)
    tot <- tot + sum((y[i] - (S2 * T0 - S1 * T1) / det)^2)
  }
  tot / n
}

set.seed(20261225)
# Accuracy far from the origin: x = 1e6 + runif(n), h = 0.002, against
# lm.wfit on the exactly centred coordinates x - 1e6 at 60 grid points;
# and, for contrast, the local linear fit from raw moments sum K x^k of the
# same library sums (no centring).
local({
  n <- 2e4
  x <- 1e6 + sort(runif(n))
  u <- x - 1e6
  y <- sin(6 * u) + rnorm(n, sd = 0.1)
  g <- 1e6 + seq(0.01, 0.99, length.out = 60)
  gu <- g - 1e6
  h <- 0.002
  ref <- function(deg, deriv) vapply(gu, function(g0) {
    v <- (u - g0) / h
    k <- abs(v) <= 1
    b <- lm.wfit(outer(v[k], 0:deg, `^`), y[k], epan(v[k]))$coefficients
    b[deriv + 1] * factorial(deriv) / h^deriv
  }, 0)
  cat("Accuracy, x = 1e6 + runif(2e4), h = 0.002, Epanechnikov: largest relative difference from lm.wfit\n")
  for (deg in 0:2) for (deriv in 0:min(deg, 1)) {
    got <- kernel_regression(x, y, g, h, degree = deg, deriv = deriv)$fit
    cat(sprintf("  degree %d, deriv %d: %.1e\n", deg, deriv, max(abs(got / ref(deg, deriv) - 1))))
  }
  call <- quote(bench())
  s <- Tavirel:::.convol_prepare(x, y, g, call, FALSE, TRUE)
  ctl <- Tavirel:::.exec_control(NULL, 1L, FALSE, call)
  M <- Tavirel:::.kernel_sums(s, list(1, x, x^2, y, x * y), h, c(2, 1, 1), call, ctl)
  S1 <- M[, 2] - g * M[, 1]
  S2 <- M[, 3] - 2 * g * M[, 2] + g^2 * M[, 1]
  T1 <- M[, 5] - g * M[, 4]
  raw <- (S2 * M[, 4] - S1 * T1) / (M[, 1] * S2 - S1^2)
  cat(sprintf("  degree 1 from raw moments (no centring): %.1e\n\n", max(abs(raw / ref(1, 0) - 1))))
})

g <- seq(0, 1, length.out = 401)
h <- 0.05
cat("Local linear, Epanechnikov, h = 0.05, 401 grid points; times in seconds (median of",
    reps, "runs)\n")
cat(sprintf("%8s %10s %10s %10s %10s %8s %12s %12s\n", "n", "local lin", "NW", "locpoly",
            "dense R", "LL/NW", "|LL-dense|", "|locpoly-dense|"))
for (n in if (quick) c(1e4, 1e5) else c(1e4, 1e5, 1e6)) {
  x <- sort(runif(n))
  y <- sin(2 * pi * x) + rnorm(n, sd = 0.3)
  ll <- timeit(function() kernel_regression(x, y, g, h, degree = 1)$fit)
  nw <- timeit(function() kernel_regression(x, y, g, h, degree = 0)$fit)
  lp <- timeit(function() locpoly(x, y, degree = 1, bandwidth = h / sqrt(5), kernel = "epanech",
                                  gridsize = 401, range.x = c(0, 1))$y)
  dn <- timeit(function() dense_ll(x, y, g, h), n = 1L)
  ok <- !is.na(dn$value)
  cat(sprintf("%8.0e %10.3f %10.3f %10.3f %10.3f %8.2f %12.2e %12.2e\n", n, ll$time, nw$time,
              lp$time, dn$time, ll$time / nw$time,
              max(abs(ll$value - dn$value)[ok]), max(abs(lp$value - dn$value)[ok])))
}
cat("(locpoly's Epanechnikov 'bandwidth' is the kernel's standard deviation h / sqrt(5).)\n\n")

cat("Leave-one-out cross-validation of the local linear fit, Epanechnikov\n")
for (n in c(1e3, 1e4)) {
  x <- sort(runif(n))
  y <- sin(2 * pi * x) + rnorm(n, sd = 0.3)
  call <- quote(bench())
  s <- Tavirel:::.convol_prepare(x, y, x, call, FALSE, TRUE)
  ctl <- Tavirel:::.exec_control(NULL, 1L, FALSE, call)
  # The full search with all n observations (the default rule subsamples
  # above 5000).
  cvp <- timeit(function() Tavirel:::.cv_regression_bandwidth(s, y, c(2, 1, 1), 1L, ctl, call))
  fit <- list(cv = cvp$value)
  hs <- fit$cv$curve$bandwidth
  hb <- fit$cv$bandwidth
  k <- length(hs)
  crit_pkg <- fit$cv$criterion
  if (n <= 1e3) {
    dn <- timeit(function() vapply(hs, function(hh) dense_cv(x, y, hh), 0), n = 1L)
    dense_total <- dn$time
    diffc <- max(abs(dn$value - fit$cv$curve$criterion) / dn$value, na.rm = TRUE)
    note <- "whole search"
  } else {
    d1 <- timeit(function() dense_cv(x, y, hb), n = 1L)
    d2 <- timeit(function() dense_cv(x, y, max(hs)), n = 1L)
    # The curve's evaluations: their cost does not depend on h for the dense loop.
    dense_total <- mean(c(d1$time, d2$time)) * k
    diffc <- abs(d1$value - crit_pkg) / d1$value
    note <- sprintf("%d evaluations x dense time per evaluation", k)
  }
  cat(sprintf("n = %.0e: package search %.3f s (%d evaluations, h = %.4g); dense %.1f s (%s); ratio %.0f; criterion rel. difference %.1e\n",
              n, cvp$time, k, hb, dense_total, note, dense_total / cvp$time, diffc))
}
for (n in if (quick) 1e5 else c(1e5, 1e6)) {
  x <- sort(runif(n))
  y <- sin(2 * pi * x) + rnorm(n, sd = 0.3)
  cvp <- timeit(function() kernel_regression(x, y, g, degree = 1), n = 1L)
  hb <- cvp$value$bandwidth
  call <- quote(bench())
  s <- Tavirel:::.convol_prepare(x, y, x, call, FALSE, TRUE)
  D <- Tavirel:::.lp_data(s, y)
  ctl <- Tavirel:::.exec_control(NULL, 1L, FALSE, call)
  ev <- timeit(function() Tavirel:::.cv_regression(D, hb, c(2, 1, 1), 1L, ctl, call), n = 1L)
  cat(sprintf("n = %.0e: default rule (subsample %d) %.3f s, h = %.4g; one exact evaluation with all n at that h %.3f s\n",
              n, cvp$value$cv$subsample, cvp$time, hb, ev$time))
}
