# The cost of the default regression call against KernSmooth's plug-in and
# binned fit, in one process, side by side:
#   kernel_regression(x, y)                   (bandwidth "dpi", local linear,
#                                               Epanechnikov, 512 grid points)
#   h <- dpill(x, y); locpoly(x, y, bandwidth = h)   (Gaussian, 401 bins)
# on x ~ U(0, 1), y = sin(2 pi x) + N(0, 0.3^2). Median elapsed seconds of
# bench::mark()'s runs (200 at n = 1e3, 21 at 1e5, 7 at 1e6, 3 at 1e7),
# the two calls alternating; the selector alone once.
#
# Run from the repository root after `make r-install`, pinned to one core:
#   R_LIBS=$PWD/.Rlib taskset -c 0 Rscript bench/default_cost.R [kernel=NAME] [n ...]
# (default n = 1e3, 1e5, 1e6, 1e7; kernel=biweight, say, times the default
# call with that kernel instead, `kernel_regression(x, y, kernel = NAME)`,
# to see what a change of the default kernel would cost).
suppressMessages({
  library(Tavirel)
  library(KernSmooth)
})
args <- commandArgs(TRUE)
kern <- sub("^kernel=", "", grep("^kernel=", args, value = TRUE))
kern <- if (length(kern)) kern[[1L]] else "epanechnikov"
args <- grep("^kernel=", args, value = TRUE, invert = TRUE)
ns <- if (length(args)) as.numeric(args) else c(1e3, 1e5, 1e6, 1e7)
codes <- Tavirel:::.kernel_codes(kern, c("product", "spherical"), NULL)
rows <- list()
for (n in ns) {
  set.seed(1)
  x <- runif(n)
  y <- sin(2 * pi * x) + rnorm(n, sd = 0.3)
  reps <- if (n <= 1e3) 200L else if (n <= 1e5) 21L else if (n <= 1e6) 7L else 3L
  b <- bench::mark(
    ours = kernel_regression(x, y, kernel = kern),
    theirs = {
      h <- dpill(x, y)
      locpoly(x, y, bandwidth = h)
    },
    iterations = reps, check = FALSE, filter_gc = FALSE, memory = FALSE)
  ours <- as.numeric(b$time[[1L]])
  theirs <- as.numeric(b$time[[2L]])
  f <- kernel_regression(x, y, kernel = kern)
  h <- dpill(x, y)
  sel <- system.time(Tavirel:::.dpi_regression_bandwidth(
    list(x = x, y = y, d = 1L, n = length(x), w = NULL), y, codes, 1L, list(), NULL))[["elapsed"]]
  rows[[length(rows) + 1L]] <- data.frame(
    kernel = kern, n = n, default_s = median(ours), dpill_locpoly_s = median(theirs),
    ratio = median(ours) / median(theirs), selector_s = sel,
    h = f$bandwidth, bw = f$bw, dpill_h = h)
  print(rows[[length(rows)]], digits = 3, row.names = FALSE)
}
cat("\n")
print(do.call(rbind, rows), digits = 3, row.names = FALSE)
