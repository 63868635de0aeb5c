# density_cv_floor_paired.R - the density's "cv" with and without the
# density floor (the package's implementation, switched off through
# .cv_use_floor; it applies above 3000 observations), side by side on the data sets of
# bench/density_study.R (same seeds), with paired bootstrap intervals
# (2000 resamples, 90 %) of the differences in the median and the 90th
# percentile of ISE / best ISE (Epanechnikov):
#   R_LIBS=$PWD/.Rlib taskset -c 5-7 Rscript bench/density_cv_floor_paired.R n reps
suppressMessages(library(Tavirel))
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])), "cases.R"))
args <- commandArgs(TRUE); n <- as.numeric(args[1]); R <- as.integer(args[2]); i_n <- match(n, c(500, 5000, 1e5))
ise_range <- lapply(den_cases, function(cs) { set.seed(99); quantile(cs$r(1e6), c(0.001, 0.999), names = FALSE) })
nofloor <- function(...) FALSE
withfloor <- Tavirel:::.cv_use_floor
one <- function(case, seed) {
  set.seed(seed); cs <- den_cases[[case]]; x <- cs$r(n)
  g <- seq(ise_range[[case]][1], ise_range[[case]][2], length.out = 401); truth <- cs$f(g)
  ise_h <- function(h) sum((kernel_density(x, g, bandwidth = h, kernel = "epanechnikov")$y - truth)^2) * (g[2] - g[1])
  h0 <- kernel_density(x, grid = 0, kernel = "epanechnikov", bandwidth = "nrd0")$bandwidth
  be <- optimize(function(l) ise_h(exp(l)), log(h0) + c(-3, 1.5), tol = 1e-3)$objective
  assignInNamespace(".cv_use_floor", withfloor, "Tavirel")
  hf <- suppressWarnings(kernel_density(x, grid = 0, bandwidth = "cv"))$bandwidth
  assignInNamespace(".cv_use_floor", nofloor, "Tavirel")
  hc <- suppressWarnings(kernel_density(x, grid = 0, bandwidth = "cv"))$bandwidth
  c(cv = ise_h(hc) / be, floor = ise_h(hf) / be)
}
set.seed(5)
for (case in names(den_cases)) {
  M <- do.call(rbind, parallel::mclapply(seq_len(R), function(r) one(case, 1000L * i_n + r), mc.cores = 3))
  
  B <- replicate(2000, { k <- sample(nrow(M), replace = TRUE); c(median(M[k, 2]) - median(M[k, 1]), quantile(M[k, 2], 0.9) - quantile(M[k, 1], 0.9)) })
  cat(sprintf("%-8s n = %g: cv %.2f / %.2f, floor+fences %.2f / %.2f; paired bootstrap 90%% interval of the difference: median %.3f to %.3f, p90 %.3f to %.3f\n",
    case, n, median(M[, 1]), quantile(M[, 1], 0.9), median(M[, 2]), quantile(M[, 2], 0.9),
    quantile(B[1, ], 0.05), quantile(B[1, ], 0.95), quantile(B[2, ], 0.05), quantile(B[2, ], 0.95)))
}
