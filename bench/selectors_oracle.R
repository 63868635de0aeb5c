# The fixed oracle bandwidth of each kernel: for the regression cases of
# bench/cases.R, the ISE of the local linear fit over the interval of the
# case (201 points) on a log grid of 60 bandwidths, in units of the
# kernel's standard deviation (0.01 to 0.5), on the data sets of
# bench/selectors.R (the same seeds). The oracle is the one grid bandwidth
# with the smallest mean ISE over the data sets; the figures are the median
# and the 90th percentile of ISE(oracle) / ISE(best grid bandwidth of the
# data set). So they tell how flat each kernel's ISE is in h about its
# best value: what a selector that hit the mean-optimal bandwidth exactly
# would score, for each kernel, and for KernSmooth::locpoly() (Gaussian,
# binned, 401 points on the data and the interval).
#
# Run from the repository root after `make r-install`:
#   R_LIBS=$PWD/.Rlib Rscript bench/selectors_oracle.R [reps] [cores] [n ...] [case=NAME ...]
# (defaults: 100 data sets, 3 forked cores, n = 500 and 5000, every case).
suppressMessages({
  library(Tavirel)
  library(KernSmooth)
  library(parallel)
})
source(file.path(local({
  a <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(a)) dirname(sub("^--file=", "", a[1L])) else "bench"
}), "cases.R"))
a <- study_args("case")
reps <- a$reps; cores <- a$cores; ns <- a$ns; cases <- a$cases
# The kernels and the factor from a standard deviation to their bandwidth.
kers <- c(epanechnikov = sqrt(5), biweight = sqrt(7), triweight = 3, gaussian = 1)
sds <- exp(seq(log(0.01), log(0.5), length.out = 60))

one <- function(case, n, seed) {
  dat <- reg_study_data(case, n, seed)
  cs <- dat$cs; d <- dat; g <- dat$g; mg <- dat$mg
  ise <- function(f) mean(ifelse(is.finite(f), (f - mg)^2, mg^2)) * diff(cs$range)
  M <- vapply(names(kers), function(k) vapply(sds, function(s)
    ise(kernel_regression(d$x, d$y, g, s * kers[[k]], kernel = k, degree = 1,
                          progress = FALSE)$fit), 0), numeric(length(sds)))
  xr <- range(c(d$x, g))
  lp <- vapply(sds, function(s) {
    f <- tryCatch(locpoly(d$x, d$y, bandwidth = s, gridsize = 401L, range.x = xr),
                  error = function(e) NULL)
    if (is.null(f)) Inf else ise(approx(f$x, f$y, g)$y)
  }, 0)
  cbind(M, locpoly = lp)
}

rows <- list()
for (n in ns) for (case in names(cases)) {
  A <- simplify2array(mclapply(seq_len(reps), function(r) one(case, n, 1000L * r + n %% 997),
                               mc.cores = cores))
  best <- apply(A, c(2L, 3L), min)
  for (k in dimnames(A)[[2L]]) {
    j <- which.min(rowMeans(A[, k, ]))
    ra <- A[j, k, ] / best[k, ]
    rows[[length(rows) + 1L]] <- data.frame(case = case, n = n, kernel = k, oracle_sd = sds[j],
                                            median = median(ra), p90 = unname(quantile(ra, 0.9)))
    print(rows[[length(rows)]], digits = 3, row.names = FALSE)
  }
}
cat("\nreps =", reps, "\n")
print(do.call(rbind, rows), digits = 3, row.names = FALSE)
