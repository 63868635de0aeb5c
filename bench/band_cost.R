# band_cost.R - the cost of se = TRUE against the same call without it.
#
#   taskset -c 12 Rscript bench/band_cost.R [library path] [n ...]
#
# kernel_regression(x, y) (local linear, default bandwidth and grid) and the
# same with se = TRUE (robust band, local variance), then with the bandwidth
# fixed at the selected one (so that the selector's cost is not in both),
# robust and classical; kernel_density(x) with and without se = TRUE (the
# robust band at its own bandwidth "SJ"), then with that bandwidth given
# (band.bw, so that the selector's cost is left out of the band), and after
# the table the band's "SJ" (from the sorted data) against bw.SJ(). x ~ U(0, 1),
# y = sin(2 pi x) + N(0, (0.05 + 0.6 x)^2); density data N(0, 1). Medians
# of bench::mark() runs (at least 30 at n = 1e4, 8 at n = 1e6), one process.
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args) && !grepl("^[0-9.e+]+$", args[1L])) args[1L] else NULL
ns <- as.numeric(if (is.null(lib)) args else args[-1L])
if (!length(ns)) ns <- c(1e4, 1e6)
if (!is.null(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages({
  library(Tavirel)
  library(bench)
})
options(tavirel.progress = FALSE)
set.seed(1)
med <- function(k, f) {
  b <- bench::mark(f(), min_iterations = k, max_iterations = 4 * k, check = FALSE,
                   filter_gc = FALSE, time_unit = "s")
  as.numeric(b$median)
}
cat("| n | call | without se (s) | se = TRUE (s) | ratio |\n|---|---|---|---|---|\n")
sj <- list()
for (n in ns) {
  k <- if (n < 1e5) 30L else 8L
  x <- runif(n)
  y <- sin(2 * pi * x) + rnorm(n, sd = 0.05 + 0.6 * x)
  h <- kernel_regression(x, y)$bandwidth
  row <- function(what, a, b) cat(sprintf("| %g | %s | %.4f | %.4f | %.2f |\n", n, what, a, b, b / a))
  row("kernel_regression(x, y)", med(k, function() kernel_regression(x, y)),
      med(k, function() kernel_regression(x, y, se = TRUE)))
  fit <- med(k, function() kernel_regression(x, y, bandwidth = h))
  row("kernel_regression(x, y, bandwidth = h)", fit,
      med(k, function() kernel_regression(x, y, bandwidth = h, se = TRUE)))
  row("same, band.type = \"classical\"", fit,
      med(k, function() kernel_regression(x, y, bandwidth = h, se = TRUE, band.type = "classical")))
  xd <- rnorm(n)
  est <- med(k, function() kernel_density(xd))
  row("kernel_density(x)", est, med(k, function() kernel_density(xd, se = TRUE)))
  bb <- kernel_density(xd, se = TRUE)$band.bw
  row("same, band.bw given", est, med(k, function() kernel_density(xd, se = TRUE, band.bw = bb)))
  xs <- sort(xd)
  sj[[format(n)]] <- c(n = n, band = med(k, function() Tavirel:::.sj_sorted(xs)),
                       bw.SJ = med(k, function() bw.SJ(xd)), estimate = est)
}
cat("\nThe band's \"SJ\" bandwidth from the sorted data, bw.SJ() on the data, and the estimate (s):\n\n")
cat("| n | band's SJ | bw.SJ() | estimate |\n|---|---|---|---|\n")
for (v in sj) cat(sprintf("| %g | %.5f | %.5f | %.4f |\n", v[["n"]], v[["band"]], v[["bw.SJ"]],
                          v[["estimate"]]))
