# band_cost.R - the cost of se = TRUE against the same call without it.
#
#   Rscript bench/band_cost.R [library path]
#
# kernel_regression(x, y) (local linear, default bandwidth and grid) and
# the same with se = TRUE (robust band, local variance), and with the
# bandwidth fixed at the selected one (so that the selector's cost is not
# in both); kernel_density(x) with and without se = TRUE. x ~ U(0, 1),
# y = sin(2 pi x) + N(0, (0.05 + 0.6 x)^2); density data N(0, 1). Medians
# of 5 runs (3 at n = 1e6), one process.
args <- commandArgs(trailingOnly = TRUE)
if (length(args)) .libPaths(c(args[1L], .libPaths()))
suppressPackageStartupMessages(library(Tavirel))
options(tavirel.progress = FALSE)
set.seed(1)
el <- function(k, f) median(replicate(k, system.time(f())[["elapsed"]]))
cat("| n | call | without se (s) | se = TRUE (s) | ratio |\n|---|---|---|---|---|\n")
for (n in c(1e4, 1e6)) {
  k <- if (n < 1e5) 5L else 3L
  x <- runif(n)
  y <- sin(2 * pi * x) + rnorm(n, sd = 0.05 + 0.6 * x)
  h <- kernel_regression(x, y)$bandwidth
  row <- function(what, a, b) cat(sprintf("| %g | %s | %.3f | %.3f | %.2f |\n", n, what, a, b, b / a))
  row("kernel_regression(x, y)", el(k, function() kernel_regression(x, y)),
      el(k, function() kernel_regression(x, y, se = TRUE)))
  row("kernel_regression(x, y, bandwidth = h)", el(k, function() kernel_regression(x, y, bandwidth = h)),
      el(k, function() kernel_regression(x, y, bandwidth = h, se = TRUE)))
  row("kernel_regression(x, y, bandwidth = h, band.type = \"classical\")",
      el(k, function() kernel_regression(x, y, bandwidth = h)),
      el(k, function() kernel_regression(x, y, bandwidth = h, se = TRUE, band.type = "classical")))
  xd <- rnorm(n)
  row("kernel_density(x)", el(k, function() kernel_density(xd)),
      el(k, function() kernel_density(xd, se = TRUE)))
}
