# band_cost.R - the cost of se = TRUE against the same call without it.
#
#   taskset -c 12 Rscript bench/band_cost.R [library path] [n ...]
#
# kernel_regression(x, y) (local linear, default bandwidth and grid) and the
# same with se = TRUE (robust band, local variance), then with the bandwidth
# fixed at the selected one (so that the selector's cost is not in both),
# robust and classical; kernel_density(x) with and without se = TRUE (the
# robust band at its own bandwidth "SJ"), then with that bandwidth given
# (band.bw, so that the selector's cost is left out of the band) and the
# classical band (the variance of the estimate at its bandwidth), and after
# the table the band's "SJ" (from the sorted data) against bw.SJ(). x ~ U(0, 1),
# y = sin(2 pi x) + N(0, (0.05 + 0.6 x)^2); density data N(0, 1).
#
# Each row times the two calls in alternation, one of each per round
# (bench::hires_time() around each call, after two rounds of warm-up), so
# that a change of the machine's load or a garbage collection falls on
# both sides alike: a collection is timed with the call during which it
# happens, as bench::mark(filter_gc = FALSE) times it. 300 rounds at
# n = 1e4, 15 at n = 1e6 (the default regression call: 5 at n = 1e6, its
# selector takes most of a second). The table gives the medians of the two
# sides, their ratio, and the quartiles of the ratio of the two calls of
# one round, which show how far single measurements move. The last table
# takes medians of bench::mark() runs, one process.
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
# Medians of f0() and f1() timed in alternation over k rounds, and the
# quartiles of the per-round ratio f1 / f0.
paired <- function(k, f0, f1) {
  one <- function(f) {
    t0 <- bench::hires_time()
    f()
    bench::hires_time() - t0
  }
  for (i in 1:2) {
    one(f0)
    one(f1)
  }
  t <- vapply(seq_len(k), function(i) c(one(f0), one(f1)), numeric(2))
  r <- t[2L, ] / t[1L, ]
  c(a = median(t[1L, ]), b = median(t[2L, ]), q1 = unname(quantile(r, 0.25)),
    q3 = unname(quantile(r, 0.75)))
}
med <- function(k, f) {
  b <- bench::mark(f(), min_iterations = k, max_iterations = 4 * k, check = FALSE,
                   filter_gc = FALSE, time_unit = "s")
  as.numeric(b$median)
}
cat(sprintf("load average %s\n\n", paste(tryCatch(scan("/proc/loadavg", what = "", n = 3,
                                                       quiet = TRUE),
                                                  error = function(e) "unknown"),
                                         collapse = " ")))
cat("| n | call | without se (s) | se = TRUE (s) | ratio | ratio per round, quartiles |\n")
cat("|---|---|---|---|---|---|\n")
sj <- list()
for (n in ns) {
  k <- if (n < 1e5) 300L else 15L
  x <- runif(n)
  y <- sin(2 * pi * x) + rnorm(n, sd = 0.05 + 0.6 * x)
  h <- kernel_regression(x, y)$bandwidth
  row <- function(what, v)
    cat(sprintf("| %g | %s | %.4f | %.4f | %.2f | %.2f to %.2f |\n", n, what, v[["a"]], v[["b"]],
                v[["b"]] / v[["a"]], v[["q1"]], v[["q3"]]))
  row("kernel_regression(x, y)",
      paired(if (n < 1e5) 30L else 5L, function() kernel_regression(x, y),
             function() kernel_regression(x, y, se = TRUE)))
  row("kernel_regression(x, y, bandwidth = h)",
      paired(k, function() kernel_regression(x, y, bandwidth = h),
             function() kernel_regression(x, y, bandwidth = h, se = TRUE)))
  row("same, band.type = \"classical\"",
      paired(k, function() kernel_regression(x, y, bandwidth = h),
             function() kernel_regression(x, y, bandwidth = h, se = TRUE,
                                          band.type = "classical")))
  xd <- rnorm(n)
  row("kernel_density(x)",
      paired(k, function() kernel_density(xd), function() kernel_density(xd, se = TRUE)))
  bb <- kernel_density(xd, se = TRUE)$band.bw
  row("same, band.bw given",
      paired(k, function() kernel_density(xd), function() kernel_density(xd, se = TRUE, band.bw = bb)))
  row("same, band.type = \"classical\"",
      paired(k, function() kernel_density(xd),
             function() kernel_density(xd, se = TRUE, band.type = "classical")))
  xs <- sort(xd)
  kk <- if (n < 1e5) 30L else 8L
  sj[[format(n)]] <- c(n = n, band = med(kk, function() Tavirel:::.sj_sorted(xs)),
                       bw.SJ = med(kk, function() bw.SJ(xd)),
                       estimate = med(kk, function() kernel_density(xd)))
}
cat("\nThe band's \"SJ\" bandwidth from the sorted data, bw.SJ() on the data, and the estimate (s):\n\n")
cat("| n | band's SJ | bw.SJ() | estimate |\n|---|---|---|---|\n")
for (v in sj) cat(sprintf("| %g | %.5f | %.5f | %.4f |\n", v[["n"]], v[["band"]], v[["bw.SJ"]],
                          v[["estimate"]]))
cat(sprintf("\nload average %s\n", paste(tryCatch(scan("/proc/loadavg", what = "", n = 3,
                                                       quiet = TRUE),
                                                  error = function(e) "unknown"),
                                         collapse = " ")))
