# coverage.R - empirical coverage of the pointwise 95 % bands by simulation.
#
#   Rscript bench/coverage.R [library path] [--reps=N]
#
# Regression: x uniform on [0, 1], y = sin(2 pi x) + N(0, 0.3^2), local
# fits of degree 0, 1 and 2 with the Epanechnikov kernel and an
# undersmoothed bandwidth h = 0.5 n^(-1/3) (half-width; 0.063 at n = 500,
# 0.029 at n = 5000, against about 0.1 and 0.07 for the cross-validated
# one), so that the smoothing bias is small against the standard error.
# Density: x ~ N(0, 1), Epanechnikov, h = 1.5 n^(-1/3). The bands cover the
# variance only; coverage is counted against the true curve at 13 interior
# points (regression: 0.2 to 0.8; density: -1.5 to 1.5), over N data sets
# (default 400). Printed: the mean coverage over the points and its range.
args <- commandArgs(trailingOnly = TRUE)
reps <- 400L
lib <- NULL
for (a in args) {
  if (startsWith(a, "--reps=")) reps <- as.integer(sub("--reps=", "", a))
  else lib <- a
}
if (!is.null(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(Tavirel))

set.seed(20261225)
m <- function(x) sin(2 * pi * x)
greg <- seq(0.2, 0.8, by = 0.05)
gden <- seq(-1.5, 1.5, by = 0.25)
cat(sprintf("Coverage of pointwise 95 %% bands, %d data sets each\n", reps))
cat(sprintf("%-22s %6s %8s %10s %16s\n", "estimator", "n", "h", "coverage", "range over points"))
for (n in c(500L, 5000L)) {
  h <- 0.5 * n^(-1 / 3)
  hits <- array(0, c(3L, length(greg)))
  for (r in seq_len(reps)) {
    x <- runif(n)
    y <- m(x) + rnorm(n, sd = 0.3)
    for (deg in 0:2) {
      f <- kernel_regression(x, y, greg, h, degree = deg, se = TRUE)
      hits[deg + 1L, ] <- hits[deg + 1L, ] + (f$lower <= m(greg) & m(greg) <= f$upper)
    }
  }
  for (deg in 0:2) {
    cv <- hits[deg + 1L, ] / reps
    cat(sprintf("%-22s %6d %8.4f %10.3f %7.3f - %6.3f\n", paste("regression, degree", deg),
                n, h, mean(cv), min(cv), max(cv)))
  }
  hd <- 1.5 * n^(-1 / 3)
  dh <- numeric(length(gden))
  for (r in seq_len(reps)) {
    x <- rnorm(n)
    f <- kernel_density(x, gden, hd, se = TRUE)
    dh <- dh + (f$lower <= dnorm(gden) & dnorm(gden) <= f$upper)
  }
  cv <- dh / reps
  cat(sprintf("%-22s %6d %8.4f %10.3f %7.3f - %6.3f\n", "density", n, hd, mean(cv),
              min(cv), max(cv)))
}
cat("(binomial standard error of one point's coverage near 0.95:",
    sprintf("%.3f)\n", sqrt(0.95 * 0.05 / reps)))
