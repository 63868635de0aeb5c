# variable.R - variable bandwidths: their cost at n = 1e6 beside the
# fixed-bandwidth estimate of the same dimension, and a simulation of their
# integrated squared error against the best fixed bandwidth's.
#
#   taskset -c 13 Rscript bench/variable.R [library path] [--mode=speed|study|all]
#                                          [--reps=N] [--n=N] [--cores=N] [--save=file.rds]
#
# --cores: the study's data sets on N forked processes (each data set has
# its own seed, 20261226 + its number, so the figures do not depend on N);
# --save: the study's ISEs of every data set, saved as an .rds file.
#
# Speed (--mode=speed): n = 1e6 (--n), the default grids (512 points in one
# dimension, 101 x 101 in two), the Epanechnikov kernel. Each variable
# estimate is timed beside the fixed one whose windows hold about as many
# observations: `span` is the mean fraction of the observations inside the
# fixed estimate's windows over its grid (so both sum over about the same
# pairs), and the sample-point estimate uses the fixed estimate's own
# bandwidth; the balloon on [0, Inf) (of |x|) is timed beside the bounded
# fixed estimate. The fixed ones: kernel_density(x) ("nrd0"), and the local
# linear kernel_regression(x, y, bandwidth = h) at that density's h.
# Median of 5 runs (elapsed seconds), each after a full garbage collection.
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
#   Densities, n = 500, ISE by the trapezoid rule: the lognormal (meanlog
#   0, sdlog 1) on 601 points of [0.01, 8], once as it is and once with
#   every estimator given support = c(0, Inf) (the same data sets); the
#   normal mixtures "skewed unimodal" (1/5 N(0, 1) + 1/5 N(1/2, (2/3)^2) +
#   3/5 N(13/12, (5/9)^2)) and "strongly skewed" (sum over l = 0..7 of
#   1/8 N(3 ((2/3)^l - 1), (2/3)^(2 l))) of Marron and Wand (1992), on 601
#   points of [-3.5, 3.5], with 40 log-spaced bandwidths in [0.01, 1.5].
#   For each data set the ISE of the fixed bandwidth is minimised over a
#   log-spaced set of 40 bandwidths, and that of `span` over 30 spans in
#   [0.02, 0.8]; the sample-point density (adaptive = TRUE) is scored at
#   the fixed bandwidth that is best for it (over the same 40 global h),
#   and at "nrd0"; the fixed and the span densities are also scored with
#   the triweight kernel (each at its best setting over the same sets).
#   Printed: the medians of the best ISEs (and the 10th and 90th
#   percentiles), the fraction of data sets where the variable bandwidth's
#   best ISE is below the fixed one's (with the two-sided sign test of a
#   fraction 1/2), the two-sided Wilcoxon signed-rank test of the paired
#   differences, the median of the paired ratios, and the ISE over each
#   density's tail at each estimator's best setting.
args <- commandArgs(trailingOnly = TRUE)
mode <- "all"
reps <- 50L
nbig <- 1e6
cores <- 1L
save <- NULL
lib <- NULL
for (a in args) {
  if (startsWith(a, "--mode=")) mode <- sub("--mode=", "", a)
  else if (startsWith(a, "--cores=")) cores <- as.integer(sub("--cores=", "", a))
  else if (startsWith(a, "--save=")) save <- sub("--save=", "", a)
  else if (startsWith(a, "--reps=")) reps <- as.integer(sub("--reps=", "", a))
  else if (startsWith(a, "--n=")) nbig <- as.numeric(sub("--n=", "", a))
  else lib <- a
}
if (!is.null(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(Tavirel))
options(tavirel.progress = FALSE)

timed <- function(expr, times = 5L) {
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
  cat(sprintf("\nSpeed, n = %g (elapsed s, median of 5)\n\n", n))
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
  # On a support: |x| on [0, Inf), the balloon's distance counting the
  # mirror images across 0, beside the bounded fixed estimate.
  xp <- abs(x)
  fp <- kernel_density(xp, support = c(0, Inf))
  spp <- window_fraction(xp, fp$x, fp$bandwidth)
  t0p <- timed(kernel_density(xp, support = c(0, Inf)))
  t1p <- timed(kernel_density(xp, span = spp, support = c(0, Inf)))
  row("1-D density on [0, Inf), nearest neighbours", t0p, t1p,
      sprintf("span = %.4f, support = c(0, Inf)", spp))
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
  res <- matrix(NA_real_, reps, 2, dimnames = list(NULL, c("reg_fixed", "reg_span")))
  # Normal mixtures: weights, means, standard deviations.
  mix <- function(p, mu, sig) list(
    r = function(n) {
      k <- sample.int(length(p), n, replace = TRUE, prob = p)
      rnorm(n, mu[k], sig[k])
    },
    d = function(x) colSums(p * dnorm(outer(mu, x, "-") / sig) / sig))
  ll <- 0:7
  gm <- seq(-3.5, 3.5, length.out = 601)
  hs_mix <- exp(seq(log(0.01), log(1.5), length.out = 40))
  dens <- list(
    lognormal = list(r = rlnorm, d = dlnorm, grid = gd, hs = hs_den, tail = which(gd >= 2),
                     label = "lognormal (0, 1), ISE over [0.01, 8]", tail_label = "[2, 8]"),
    lognormal_support = list(r = rlnorm, d = dlnorm, grid = gd, hs = hs_den, tail = which(gd >= 2),
                             same = "lognormal", support = c(0, Inf),
                             label = "lognormal, every estimator with support = c(0, Inf)",
                             tail_label = "[2, 8]"),
    skewed = c(mix(c(1, 1, 3) / 5, c(0, 1 / 2, 13 / 12), c(1, 2 / 3, 5 / 9)),
               list(grid = gm, hs = hs_mix, tail = which(gm <= -1.5 | gm >= 2.5),
                    label = "skewed unimodal mixture, ISE over [-3.5, 3.5]",
                    tail_label = "|x - 0.5| >= 2")),
    strongly = c(mix(rep(1 / 8, 8), 3 * ((2 / 3)^ll - 1), (2 / 3)^ll),
                 list(grid = gm, hs = hs_mix, tail = which(gm >= 1),
                      label = "strongly skewed mixture, ISE over [-3.5, 3.5]",
                      tail_label = "[1, 3.5]")))
  den <- lapply(dens, function(D)
    matrix(NA_real_, reps, 11, dimnames = list(NULL, c("fixed", "span", "sqrt", "tail_fixed",
                                                       "tail_span", "tail_sqrt", "sqrt_nrd0",
                                                       "fixed_tw", "span_tw", "tail_fixed_tw",
                                                       "tail_span_tw"))))
  # One data set of every row: its own seed, so that the figures do not
  # depend on --cores.
  one <- function(b) {
    set.seed(20261226 + b)
    zs <- list()
    res <- res[1L, , drop = FALSE]
    den <- lapply(den, function(r) r[1L, , drop = FALSE])
    x <- design(500)
    y <- curve_reg(x) + rnorm(500, sd = 0.05 + 0.15 * x)
    tr <- curve_reg(gr)
    res[1L, "reg_fixed"] <- min(vapply(hs_reg, function(h)
      ise_grid(gr, kernel_regression(x, y, gr, bandwidth = h)$fit, tr), 0))
    res[1L, "reg_span"] <- min(vapply(spans, function(s)
      ise_grid(gr, kernel_regression(x, y, gr, span = s)$fit, tr), 0))
    for (dn in names(dens)) {
      D <- dens[[dn]]
      z <- if (is.null(D$same)) D$r(500) else zs[[D$same]]
      zs[[dn]] <- z
      sup <- D$support
      td <- D$d(D$grid)
      # The best ISE over the grid, and the ISE over the tail of the
      # estimate at that best setting.
      best <- function(settings, est) {
        fits <- lapply(settings, est)
        ise <- vapply(fits, function(f) ise_grid(D$grid, f, td), 0)
        k <- which.min(ise)
        tp <- D$tail
        c(ise[k], if (length(tp)) ise_grid(D$grid[tp], fits[[k]][tp], td[tp]) else NA)
      }
      b1 <- best(D$hs, function(h) kernel_density(z, D$grid, bandwidth = h, support = sup)$y)
      b2 <- best(spans, function(s) kernel_density(z, D$grid, span = s, support = sup)$y)
      b3 <- best(D$hs, function(h) kernel_density(z, D$grid, bandwidth = h, adaptive = TRUE,
                                                  support = sup)$y)
      # The fixed and the balloon estimates with the triweight kernel.
      b4 <- best(D$hs, function(h) kernel_density(z, D$grid, bandwidth = h, support = sup,
                                                  kernel = "triweight")$y)
      b5 <- best(spans, function(s) kernel_density(z, D$grid, span = s, support = sup,
                                                   kernel = "triweight")$y)
      den[[dn]][1L, ] <- c(b1[1], b2[1], b3[1], b1[2], b2[2], b3[2],
                           ise_grid(D$grid, kernel_density(z, D$grid, adaptive = TRUE,
                                                           support = sup)$y, td),
                           b4[1], b5[1], b4[2], b5[2])
    }
    list(res = res, den = den)
  }
  out <- if (cores > 1L) parallel::mclapply(seq_len(reps), one, mc.cores = cores) else
    lapply(seq_len(reps), one)
  res <- do.call(rbind, lapply(out, `[[`, "res"))
  den <- lapply(setNames(names(den), names(den)), function(dn)
    do.call(rbind, lapply(out, function(o) o$den[[dn]])))
  if (!is.null(save)) saveRDS(list(res = res, den = den), save)
  q <- function(v) sprintf("%.4g (%.4g to %.4g)", median(v), quantile(v, 0.1), quantile(v, 0.9))
  cat(sprintf("\nStudy, %d data sets of n = 500 each: ISE at the best bandwidth, median (10th to 90th percentile)\n\n", reps))
  cat("| data | best fixed h | best variable | variable below fixed (sign test p) | signed-rank p | median ratio variable / fixed |\n|---|---|---|---:|---:|---:|\n")
  # The share of data sets where the variable bandwidth's ISE is below
  # the fixed one's, the two-sided sign test of a share of 1/2, the
  # two-sided signed-rank test of the paired differences, and the median
  # of the paired ratios.
  paired <- function(v, f) sprintf("%.2f (%.2g) | %.3g | %.3f", mean(v < f),
                                   stats::binom.test(sum(v < f), length(v))$p.value,
                                   stats::wilcox.test(v, f, paired = TRUE)$p.value, median(v / f))
  cat(sprintf("| regression of the mcycle shape | %s | span: %s | %s |\n",
              q(res[, "reg_fixed"]), q(res[, "reg_span"]), paired(res[, "reg_span"], res[, "reg_fixed"])))
  for (dn in names(dens)) {
    r <- den[[dn]]
    cat(sprintf("| %s | %s | span: %s | %s |\n", dens[[dn]]$label, q(r[, "fixed"]), q(r[, "span"]),
                paired(r[, "span"], r[, "fixed"])))
    cat(sprintf("| %s | %s | square-root law: %s | %s |\n", dens[[dn]]$label, q(r[, "fixed"]),
                q(r[, "sqrt"]), paired(r[, "sqrt"], r[, "fixed"])))
    cat(sprintf("| %s, triweight kernel | %s | span: %s | %s |\n", dens[[dn]]$label,
                q(r[, "fixed_tw"]), q(r[, "span_tw"]), paired(r[, "span_tw"], r[, "fixed_tw"])))
  }
  cat("\nISE over the tail at each estimator's best setting, median (fixed, span, square-root law);",
      "the square-root law's median ISE at the default \"nrd0\" global h:\n")
  for (dn in names(dens)) {
    r <- den[[dn]]
    cat(sprintf("  %s, tail %s: %.4g, %.4g, %.4g; at nrd0: %.4g; triweight (fixed, span): %.4g, %.4g\n",
                dn, dens[[dn]]$tail_label,
                median(r[, "tail_fixed"]), median(r[, "tail_span"]), median(r[, "tail_sqrt"]),
                median(r[, "sqrt_nrd0"]), median(r[, "tail_fixed_tw"]), median(r[, "tail_span_tw"])))
  }
}
