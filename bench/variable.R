# variable.R - variable bandwidths: their cost at n = 1e6 beside the
# fixed-bandwidth estimate of the same dimension, and a simulation of their
# integrated squared error against the best fixed bandwidth's.
#
#   taskset -c 13 Rscript bench/variable.R [library path] [--mode=speed|study|all]
#                                          [--reps=N] [--n=N]
#
# Speed (--mode=speed): n = 1e6 (--n), the default grids (512 points in one
# dimension, 101 x 101 in two), the Epanechnikov kernel. Each variable
# estimate is timed beside the fixed one whose windows hold about as many
# observations: `span` is the mean fraction of the observations inside the
# fixed estimate's windows over its grid (so both sum over about the same
# pairs), and the sample-point estimate uses the fixed estimate's own
# bandwidth. The fixed ones: kernel_density(x) ("nrd0"), and the local
# linear kernel_regression(x, y, bandwidth = h) at that density's h.
# Median of 3 runs (elapsed seconds).
#
# Study (--mode=study): N data sets (default 50; --reps).
#   Regression, the shape of MASS::mcycle (flat, then a sharp dip and
#   oscillations that slow down and die out, the observations densest just
#   after the start of the oscillation, the noise growing): n = 500, x from
#   0.2 U(0, 1) + 0.5 (1 + 2 Beta(1.2, 3)) + 0.3 U(1, 3), the curve 0 on
#   [0, 1] and sin(6 pi log(1 + 2 (x - 1))) exp(-0.7 (x - 1)) beyond, noise
#   sd 0.05 + 0.15 x; the local linear fit on 301 points of [0.05, 2.95].
#   ISE by the trapezoid rule; a bandwidth that leaves more than 2 % of the
#   grid without a fit (an empty window) scores Inf.
#   Density: lognormal (meanlog 0, sdlog 1), n = 500, on 601 points of
#   [0.01, 8]; ISE by the trapezoid rule.
#   For each data set the ISE of the fixed bandwidth is minimised over a
#   log-spaced set of 40 bandwidths, and that of `span` over 30 spans in
#   [0.02, 0.8]; the sample-point density (adaptive = TRUE) is scored at
#   the fixed bandwidth that is best for it (over the same 40 global h),
#   and at "nrd0". Printed: the medians of the best ISEs (and the 10th and
#   90th percentiles), the fraction of data sets where the variable
#   bandwidth's best ISE is below the fixed one's, and for the lognormal the
#   ISE over its tail [2, 8] at each estimator's best setting.
args <- commandArgs(trailingOnly = TRUE)
mode <- "all"
reps <- 50L
nbig <- 1e6
lib <- NULL
for (a in args) {
  if (startsWith(a, "--mode=")) mode <- sub("--mode=", "", a)
  else if (startsWith(a, "--reps=")) reps <- as.integer(sub("--reps=", "", a))
  else if (startsWith(a, "--n=")) nbig <- as.numeric(sub("--n=", "", a))
  else lib <- a
}
if (!is.null(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(Tavirel))
options(tavirel.progress = FALSE)

timed <- function(expr, times = 3L) {
  e <- substitute(expr)
  pf <- parent.frame()
  t <- vapply(seq_len(times), function(i) {
    gc(FALSE)
    system.time(eval(e, pf))[["elapsed"]]
  }, 0)
  median(t)
}

# Mean fraction of the n observations inside the windows of the grid
# points (one dimension: |x - g| <= h; two: the product box).
window_fraction <- function(x, grid, h) {
  if (!is.matrix(x)) {
    xs <- sort(x)
    cnt <- findInterval(grid + h, xs) - findInterval(grid - h, xs, left.open = TRUE)
    return(mean(cnt) / length(x))
  }
  # Two dimensions: counts on a subsample of the grid, all pairs.
  gs <- grid[seq(1, nrow(grid), length.out = 200), , drop = FALSE]
  mean(vapply(seq_len(nrow(gs)), function(i)
    mean(abs(x[, 1] - gs[i, 1]) <= h[1] & abs(x[, 2] - gs[i, 2]) <= h[2]), 0))
}

row <- function(what, fixed, variable, note = "") {
  cat(sprintf("| %s | %.3f | %.3f | %.2f | %s |\n", what, fixed, variable,
              variable / fixed, note))
}

if (mode %in% c("speed", "all")) {
  set.seed(1)
  n <- nbig
  cat(sprintf("\nSpeed, n = %g (elapsed s, median of 3)\n\n", n))
  cat("| estimate | fixed | variable | ratio | setting |\n|---|---:|---:|---:|---|\n")
  x <- rnorm(n)
  y <- sin(2 * x) + rnorm(n, sd = 0.3)
  f0 <- kernel_density(x)
  h <- f0$bandwidth
  sp <- window_fraction(x, f0$x, h)
  t0 <- timed(kernel_density(x))
  t1 <- timed(kernel_density(x, span = sp))
  row("1-D density, nearest neighbours", t0, t1, sprintf("span = %.4f (k = %d)", sp, ceiling(sp * n)))
  t2 <- timed(kernel_density(x, adaptive = TRUE))
  fa <- kernel_density(x, adaptive = TRUE)
  row("1-D density, square-root law", t0, t2,
      sprintf("h = %.4g, %d classes, pilot %s", h, fa$variable$classes, fa$variable$pilot_method))
  t3 <- timed(kernel_regression(x, y, bandwidth = h))
  gr <- kernel_regression(x, y, bandwidth = h)$x
  spr <- window_fraction(x, gr, h)
  t4 <- timed(kernel_regression(x, y, span = spr))
  row("1-D local linear, nearest neighbours", t3, t4, sprintf("span = %.4f", spr))
  t5 <- timed(kernel_regression(x, y, bandwidth = h, degree = 0))
  t6 <- timed(kernel_regression(x, y, span = spr, degree = 0))
  row("1-D local constant, nearest neighbours", t5, t6, sprintf("span = %.4f", spr))
  X <- cbind(rnorm(n), rnorm(n))
  y2 <- X[, 1] * X[, 2] + rnorm(n, sd = 0.3)
  f2 <- kernel_density(X)
  sp2 <- window_fraction(X, f2$grid, f2$bandwidth)
  t7 <- timed(kernel_density(X))
  t8 <- timed(kernel_density(X, span = sp2))
  row("2-D density, nearest neighbours", t7, t8, sprintf("span = %.4f (k = %d)", sp2, ceiling(sp2 * n)))
  t9 <- timed(kernel_density(X, adaptive = TRUE))
  row("2-D density, square-root law", t7, t9, "the fixed estimate's h")
  t10 <- timed(kernel_regression(X, y2, bandwidth = f2$bandwidth))
  t11 <- timed(kernel_regression(X, y2, span = sp2))
  row("2-D local linear, nearest neighbours", t10, t11, sprintf("span = %.4f", sp2))
}

if (mode %in% c("study", "all")) {
  ise_grid <- function(g, est, truth) {
    e <- (est - truth)^2
    ok <- is.finite(e)
    if (mean(ok) < 0.98) return(Inf)
    sum(diff(g) * (head(e, -1) + tail(e, -1)) / 2, na.rm = TRUE)
  }
  curve_reg <- function(x)
    ifelse(x < 1, 0, sin(6 * pi * log1p(2 * pmax(x - 1, 0))) * exp(-0.7 * pmax(x - 1, 0)))
  design <- function(n) {
    u <- runif(n)
    ifelse(u < 0.2, runif(n), ifelse(u < 0.7, 1 + 2 * rbeta(n, 1.2, 3), runif(n, 1, 3)))
  }
  gr <- seq(0.05, 2.95, length.out = 301)
  gd <- seq(0.01, 8, length.out = 601)
  hs_reg <- exp(seq(log(0.01), log(1), length.out = 40))
  hs_den <- exp(seq(log(0.03), log(2), length.out = 40))
  spans <- exp(seq(log(0.02), log(0.8), length.out = 30))
  res <- matrix(NA_real_, reps, 5,
                dimnames = list(NULL, c("reg_fixed", "reg_span", "den_fixed", "den_span", "den_sqrt")))
  nrd0 <- numeric(reps)
  tails <- matrix(NA_real_, reps, 3)
  tail_pts <- which(gd >= 2)
  set.seed(20261226)
  for (b in seq_len(reps)) {
    x <- design(500)
    y <- curve_reg(x) + rnorm(500, sd = 0.05 + 0.15 * x)
    tr <- curve_reg(gr)
    res[b, "reg_fixed"] <- min(vapply(hs_reg, function(h)
      ise_grid(gr, kernel_regression(x, y, gr, bandwidth = h)$fit, tr), 0))
    res[b, "reg_span"] <- min(vapply(spans, function(s)
      ise_grid(gr, kernel_regression(x, y, gr, span = s)$fit, tr), 0))
    z <- rlnorm(500)
    td <- dlnorm(gd)
    # The best ISE over the grid, and the ISE over the tail [2, 8] of the
    # estimate at that best setting.
    best <- function(settings, est) {
      fits <- lapply(settings, est)
      ise <- vapply(fits, function(f) ise_grid(gd, f, td), 0)
      k <- which.min(ise)
      c(ise[k], ise_grid(gd[tail_pts], fits[[k]][tail_pts], td[tail_pts]))
    }
    b1 <- best(hs_den, function(h) kernel_density(z, gd, bandwidth = h)$y)
    b2 <- best(spans, function(s) kernel_density(z, gd, span = s)$y)
    b3 <- best(hs_den, function(h) kernel_density(z, gd, bandwidth = h, adaptive = TRUE)$y)
    res[b, c("den_fixed", "den_span", "den_sqrt")] <- c(b1[1], b2[1], b3[1])
    tails[b, ] <- c(b1[2], b2[2], b3[2])
    nrd0[b] <- ise_grid(gd, kernel_density(z, gd, adaptive = TRUE)$y, td)
  }
  q <- function(v) sprintf("%.4g (%.4g to %.4g)", median(v), quantile(v, 0.1), quantile(v, 0.9))
  cat(sprintf("\nStudy, %d data sets of n = 500 each: ISE at the best bandwidth, median (10th to 90th percentile)\n\n", reps))
  cat("| data | best fixed h | best variable | variable below fixed |\n|---|---|---|---:|\n")
  cat(sprintf("| regression of the mcycle shape | %s | span: %s | %.2f |\n",
              q(res[, "reg_fixed"]), q(res[, "reg_span"]), mean(res[, "reg_span"] < res[, "reg_fixed"])))
  cat(sprintf("| lognormal density | %s | span: %s | %.2f |\n",
              q(res[, "den_fixed"]), q(res[, "den_span"]), mean(res[, "den_span"] < res[, "den_fixed"])))
  cat(sprintf("| lognormal density | %s | square-root law: %s | %.2f |\n",
              q(res[, "den_fixed"]), q(res[, "den_sqrt"]), mean(res[, "den_sqrt"] < res[, "den_fixed"])))
  cat(sprintf("\nSquare-root law at the default \"nrd0\" global h: median ISE %.4g\n", median(nrd0)))
  cat(sprintf("Lognormal, ISE over the tail [2, 8] at each one's best setting, median: fixed %.4g, span %.4g, square-root law %.4g\n",
              median(tails[, 1]), median(tails[, 2]), median(tails[, 3])))
}
