# Stabilised cross-validation against the plug-in: on the data sets of
# bench/selectors.R (the same cases and seeds), the ratio
#   ISE(local linear fit at the selected bandwidth) / ISE(at the best one)
# for the Epanechnikov fit with
#   dpi        bandwidth = "dpi" (the default);
#   oscv       one-sided cross-validation: the leave-one-out criterion of
#              the one-sided local linear fit (each observation predicted
#              from those on its left only, the half kernel on [-1, 0)),
#              minimised over b, then h = C b with C = 0.5371, the ratio of
#              the asymptotically optimal bandwidths of the two-sided
#              Epanechnikov local linear fit and of its one-sided
#              equivalent kernel (computed below); observations whose
#              one-sided fit is undetermined left out (a b that leaves out
#              more than a tenth scores Inf, as for bandwidth = "cv"); all
#              pairs in R, so n <= 2000;
#   gm         the geometric mean of dpi and oscv;
#   bag_cap    bagged cross-validation: B = 25 subsamples of m = n / 5
#              observations drawn without replacement, bandwidth = "cv" on
#              each (the package's search, bracket 1/500 to 1/2 of the
#              subsample's range), the mean of the B bandwidths times
#              (m / n)^(1/5);
#   bag_full   the same, the criterion on a log grid of 25 bandwidths from
#              0.02 to 1 times the subsample's range (the vertex of the
#              parabola through the best and its neighbours), so that a
#              subsample whose criterion falls all the way to a global
#              line is not stopped at half the range;
#   bag_half   bag_cap with m = n / 2.
# For each row: the median and the 90th percentile of the ratio, the median
# of h / h_best, the standard deviation of log h, and for the bagged
# selectors the share of subsamples whose bandwidth = "cv" stopped at the
# upper end of its bracket.
#
# Run from the repository root after `make r-install`:
#   R_LIBS=$PWD/.Rlib Rscript bench/selectors_stabilised.R [reps] [cores] [n ...] [case=NAME ...]
#       [bagseed=K]
# (defaults: 100 data sets, 3 forked cores, n = 500, every case; the
# subsamples of a data set are drawn from its seed plus K, default 0).
suppressMessages({
  library(Tavirel)
  library(parallel)
})
source(file.path(local({
  a <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(a)) dirname(sub("^--file=", "", a[1L])) else "bench"
}), "cases.R"))
a <- study_args(c("case", "bagseed"), ns = 500)
bagseed <- as.integer(a$opt$bagseed)
bagseed <- if (length(bagseed)) bagseed[[1L]] else 0L
reps <- a$reps; cores <- a$cores; ns <- a$ns; cases <- a$cases


# The one-sided constant: the Epanechnikov kernel K on [-1, 1] (R(K) = 3/5,
# mu2(K) = 1/5) and the equivalent kernel of the local linear fit with K
# on [-1, 0], L(u) = K(u) (s2 - s1 u) / (s0 s2 - s1^2), s_k = int u^k K.
epa <- function(u) ifelse(abs(u) <= 1, 0.75 * (1 - u^2), 0)
oscv_c <- local({
  s <- function(k) integrate(function(u) u^k * epa(u), -1, 0)$value
  L <- function(u) epa(u) * (s(2) - s(1) * u) / (s(0) * s(2) - s(1)^2)
  RL <- integrate(function(u) L(u)^2, -1, 0)$value
  BL <- integrate(function(u) u^2 * L(u), -1, 0)$value
  (0.6 * BL^2 / (0.2^2 * RL))^(1 / 5)
})
oscv_crit <- function(x, y, b) {
  n <- length(x)
  U <- outer(x, x, "-") / b              # (x_i - x_j) / b, x sorted
  K <- ifelse(U > 0 & U <= 1, 0.75 * (1 - U^2), 0)
  K[upper.tri(K, diag = TRUE)] <- 0      # only j < i
  S0 <- rowSums(K)
  S1 <- -rowSums(K * U)
  S2 <- rowSums(K * U^2)
  T0 <- drop(K %*% y)
  T1 <- -drop((K * U) %*% y)
  den <- S0 * S2 - S1^2
  # The first four have too few on the left; as for bandwidth = "cv", the
  # observations whose one-sided fit is undetermined are left out, and a b
  # that leaves out more than a tenth scores Inf.
  i <- 5:n
  ok <- den[i] > 1e-10 * S0[i] * S2[i]
  if (mean(!ok) > 0.1) return(Inf)
  i <- i[ok]
  mean((y[i] - ((S2 * T0 - S1 * T1) / den)[i])^2)
}
oscv_h <- function(x, y) {
  o <- order(x)
  x <- x[o]
  y <- y[o]
  bs <- diff(range(x)) * exp(seq(log(0.01), 0, length.out = 40))
  v <- vapply(bs, function(b) oscv_crit(x, y, b), 0)
  k <- which.min(v)
  o <- optimize(function(lb) oscv_crit(x, y, exp(lb)),
                log(bs[c(max(k - 1L, 1L), min(k + 1L, 40L))]), tol = 1e-3)
  oscv_c * if (o$objective < v[k]) exp(o$minimum) else bs[k]
}

# Bagged cross-validation; full: the grid criterion up to the whole range.
bag_h <- function(x, y, m, B, full, seed) {
  n <- length(x)
  set.seed(seed)
  at_end <- 0
  hs <- vapply(seq_len(B), function(b) {
    j <- sort(sample.int(n, m))
    xs <- x[j]
    ys <- y[j]
    if (!full) {
      cv <- suppressWarnings(kernel_regression(xs, ys, xs[1:2], "cv", degree = 1,
                                               progress = FALSE)$cv)
      at_end <<- at_end + (cv$bandwidth >= 0.4999 * diff(range(xs)))
      return(cv$bandwidth)
    }
    o <- order(xs)
    D <- list(X = matrix(xs[o], ncol = 1L), w = NULL, Y = matrix(ys[o] - mean(ys), ncol = 1L),
              n = m, d = 1L)
    grid <- diff(range(xs)) * exp(seq(log(0.02), 0, length.out = 25))
    v <- Tavirel:::.cv_regression_set(D, grid, c(2, 1, 1), 1L)
    k <- which.min(v)
    at_end <<- at_end + (k == 25L)
    lh <- log(grid[k])
    if (k > 1L && k < 25L && all(is.finite(v[k + -1:1]))) {
      vv <- v[k + -1:1]
      den <- vv[1L] - 2 * vv[2L] + vv[3L]
      if (den > 0) lh <- lh + log(grid[2L] / grid[1L]) * (vv[1L] - vv[3L]) / (2 * den)
    }
    exp(lh)
  }, 0)
  c(h = mean(hs) * (m / n)^(1 / 5), end = at_end / B)
}

sels <- c("dpi", "oscv", "gm", "bag_cap", "bag_full", "bag_half")
one <- function(case, n, seed) {
  dat <- reg_study_data(case, n, seed)
  cs <- dat$cs; x <- dat$x; y <- dat$y; g <- dat$g; mg <- dat$mg
  fit <- function(h) kernel_regression(x, y, g, h, degree = 1, progress = FALSE)$fit
  hdpi <- kernel_regression(x, y, g, "dpi", degree = 1, progress = FALSE)$bandwidth
  ho <- if (n <= 2000) oscv_h(x, y) else NA
  b1 <- bag_h(x, y, n %/% 5, 25L, FALSE, seed + bagseed)
  b2 <- bag_h(x, y, n %/% 5, 25L, TRUE, seed + bagseed)
  b3 <- bag_h(x, y, n %/% 2, 25L, FALSE, seed + bagseed)
  h <- c(dpi = hdpi, oscv = ho, gm = sqrt(hdpi * ho), bag_cap = b1[["h"]],
         bag_full = b2[["h"]], bag_half = b3[["h"]])
  bo <- best_h(fit, g, mg, hdpi)
  r <- vapply(h, function(hh) if (is.finite(hh)) ise_at(fit(hh), g, mg) / bo[["ise"]] else NA, 0)
  c(r, h, h / bo[["h"]], end_cap = b1[["end"]], end_full = b2[["end"]], end_half = b3[["end"]])
}

cat("one-sided constant C =", format(oscv_c, digits = 4), "\n")
# What any estimator of the plug-in's functional theta22 = int_I m''^2 can
# reach on the bounded case (I = [0.075, 0.925], the middle 85 % of its
# uniform design): on the perturbations of m that vanish near the ends of
# I, the functional's derivative is 2 int_I m'''' delta, so no regular
# estimator has a variance below 4 / n int_I m''''^2 m (1 - m) dx (the
# end terms of the integration by parts only add to it). Its standard
# deviation relative to theta22:
local({
  e <- quote(1 / (1 + exp(-6 * (x - 0.5))))
  d2 <- D(D(e, "x"), "x")
  d4 <- D(D(d2, "x"), "x")
  f <- function(ex) function(x) eval(ex, list(x = x))
  th <- integrate(function(x) f(d2)(x)^2, 0.075, 0.925)$value
  v1 <- 4 * integrate(function(x) f(d4)(x)^2 * f(e)(x) * (1 - f(e)(x)), 0.075, 0.925)$value
  for (n in c(500, 5000))
    cat(sprintf("bounded, n = %g: theta22 %.3f, the smallest sd of an estimate %.3f (relative %.2f)\n",
                n, th, sqrt(v1 / n), sqrt(v1 / n) / th))
})
for (n in ns) for (case in names(cases)) {
  res <- mclapply(seq_len(reps), function(r) one(case, n, 1000L * r + n %% 997),
                  mc.cores = cores)
  M <- do.call(rbind, res)
  k <- length(sels)
  for (i in seq_len(k)) {
    r <- M[, i]
    end <- switch(sels[i], bag_cap = M[, "end_cap"], bag_full = M[, "end_full"],
                  bag_half = M[, "end_half"], NULL)
    cat(sprintf("%-16s %6g %-9s median %.3f  p90 %.2f  h/h_best %.2f  sd log h %.2f%s\n",
                case, n, sels[i], median(r, na.rm = TRUE), quantile(r, 0.9, na.rm = TRUE),
                median(M[, 2L * k + i], na.rm = TRUE), sd(log(M[, k + i]), na.rm = TRUE),
                if (is.null(end)) "" else sprintf("  at the upper end %.2f", mean(end))))
  }
}
