# nw_regression.R - Nadaraya-Watson regression with the package against
# plain R, stats::ksmooth and KernSmooth::locpoly, in one R process.
#
#   Rscript bench/nw_regression.R [library path] [--reps=N]
#
# n = 10^5 observations (sorted, uniform on [0, 1]), 401 grid points on
# [0, 1], bandwidth h = 1% of the range, responses (1, y) (the package's
# kernel_regression forms them). Times are medians of N runs (default 11;
# 3 for the dense computation) of elapsed time, each over a batch of calls. Differences are the largest
# absolute difference from the dense R result with the same kernel, over
# the grid points where that result is defined.
#
# Kernels and windows:
#   Epanechnikov  kernel_regression(kernel = "epanechnikov"), support
#                 |x - g| <= h; dense R: outer() and a matrix product.
#   box           kernel_regression(kernel = "uniform") against
#                 ksmooth(kernel = "box", bandwidth = 2 h): ksmooth's box
#                 has half-width bandwidth / 2, so both windows are
#                 |x - g| <= h (ksmooth's is open at the ends).
#   normal        kernel_regression(kernel = "gaussian", bandwidth = h):
#                 standard deviation h, cut off at 5 h. ksmooth(kernel =
#                 "normal") with its quartiles at +-0.25 bandwidth has
#                 standard deviation 0.3706506 bandwidth, so bandwidth =
#                 h / 0.3706506; it cuts off at 4 standard deviations.
#                 locpoly(degree = 0, bandwidth = h) is the same estimate
#                 from binned data (gridsize 401 over [0, 1]).
args <- commandArgs(trailingOnly = TRUE)
reps <- 11L
lib <- NULL
for (a in args) {
  if (startsWith(a, "--reps=")) reps <- as.integer(sub("--reps=", "", a))
  else lib <- a
}
if (!is.null(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages({
  library(Tavirel)
  library(KernSmooth)
})

set.seed(20240611)
n <- 1e5L
x <- sort(runif(n))
y <- sin(2 * pi * x) + rnorm(n, sd = 0.3)
grid <- seq(0, 1, length.out = 401L)
h <- 0.01

# Median over k measurements of the seconds per call; each measurement
# times a batch of calls long enough (>= 0.2 s) for the clock.
time_median <- function(f, k) {
  t0 <- proc.time()[["elapsed"]]
  f()  # warm-up, and the size of a batch
  one <- max(proc.time()[["elapsed"]] - t0, 1e-4)
  b <- max(1L, as.integer(ceiling(0.2 / one)))
  t <- numeric(k)
  for (i in seq_len(k)) {
    t0 <- proc.time()[["elapsed"]]
    for (j in seq_len(b)) f()
    t[i] <- (proc.time()[["elapsed"]] - t0) / b
  }
  median(t)
}

# Dense Nadaraya-Watson: the m x n weight matrix, then one matrix product
# with (1, y).
dense_nw <- function(K) {
  W <- outer(grid, x, function(g, xx) K((xx - g) / h))
  s <- W %*% cbind(1, y)
  s[, 2] / s[, 1]
}
K_epan <- function(u) ifelse(abs(u) <= 1, 0.75 * (1 - u * u), 0)
K_box <- function(u) ifelse(abs(u) <= 1, 0.5, 0)
K_norm <- function(u) dnorm(u)

maxdiff <- function(a, b) {
  ok <- is.finite(a) & is.finite(b)
  if (!any(ok)) return(NA_real_)
  max(abs(a[ok] - b[ok]))
}

rows <- list()
add <- function(method, kernel, secs, fit, ref) {
  rows[[length(rows) + 1L]] <<- data.frame(
    method = method, kernel = kernel, ms = 1000 * secs,
    max_diff_from_dense = maxdiff(fit, ref), stringsAsFactors = FALSE)
}

# Epanechnikov: the package against dense R.
ref_epan <- dense_nw(K_epan)
t_dense_epan <- time_median(function() dense_nw(K_epan), 3L)
f_epan <- kernel_regression(x, y, grid, bandwidth = h, kernel = "epanechnikov")
t_epan <- time_median(function()
  kernel_regression(x, y, grid, bandwidth = h, kernel = "epanechnikov"), reps)
add("dense R (outer, %*%)", "Epanechnikov", t_dense_epan, ref_epan, ref_epan)
add("kernel_regression", "Epanechnikov", t_epan, f_epan, ref_epan)

# Box: the package against ksmooth on the same windows.
ref_box <- dense_nw(K_box)
f_box <- kernel_regression(x, y, grid, bandwidth = h, kernel = "uniform")
t_box <- time_median(function()
  kernel_regression(x, y, grid, bandwidth = h, kernel = "uniform"), reps)
ks_box <- ksmooth(x, y, "box", bandwidth = 2 * h, x.points = grid)$y
t_ks_box <- time_median(function()
  ksmooth(x, y, "box", bandwidth = 2 * h, x.points = grid), reps)
add("kernel_regression", "box", t_box, f_box, ref_box)
add("stats::ksmooth", "box", t_ks_box, ks_box, ref_box)

# Normal: the package, ksmooth and locpoly (binned), standard deviation h.
ref_norm <- dense_nw(K_norm)
f_norm <- kernel_regression(x, y, grid, bandwidth = h, kernel = "gaussian")
t_norm <- time_median(function()
  kernel_regression(x, y, grid, bandwidth = h, kernel = "gaussian"), reps)
ks_norm <- ksmooth(x, y, "normal", bandwidth = h / 0.3706506,
                   x.points = grid)$y
t_ks_norm <- time_median(function()
  ksmooth(x, y, "normal", bandwidth = h / 0.3706506, x.points = grid), reps)
lp <- locpoly(x, y, degree = 0, bandwidth = h, gridsize = 401L,
              range.x = c(0, 1))$y
t_lp <- time_median(function()
  locpoly(x, y, degree = 0, bandwidth = h, gridsize = 401L,
          range.x = c(0, 1)), reps)
add("kernel_regression", "normal", t_norm, f_norm, ref_norm)
add("stats::ksmooth", "normal", t_ks_norm, ks_norm, ref_norm)
add("KernSmooth::locpoly(degree = 0)", "normal", t_lp, lp, ref_norm)

tab <- do.call(rbind, rows)
cat(sprintf("n = %d, %d grid points, bandwidth %g, R %s, %d runs per time\n\n",
            n, length(grid), h, getRversion(), reps))
cat("| method | kernel | ms | max diff from dense R |\n|---|---|---:|---:|\n")
for (i in seq_len(nrow(tab)))
  cat(sprintf("| %s | %s | %.2f | %.3g |\n", tab$method[i], tab$kernel[i],
              tab$ms[i], tab$max_diff_from_dense[i]))

check <- function(what, value, ok) {
  cat(sprintf("| %s | %.2f | %s |\n", what, value, if (ok) "met" else "MISSED"))
}
cat("\n| ratio | value | target |\n|---|---:|---|\n")
check("dense R / kernel_regression (Epanechnikov), target >= 100",
      t_dense_epan / t_epan, t_dense_epan / t_epan >= 100)
check("kernel_regression / ksmooth (box), target <= 1",
      t_box / t_ks_box, t_box <= t_ks_box)
check("kernel_regression (normal) / locpoly, target <= 2",
      t_norm / t_lp, t_norm <= 2 * t_lp)
cat(sprintf("\nksmooth (normal) / kernel_regression (normal): %.2f\n",
            t_ks_norm / t_norm))
