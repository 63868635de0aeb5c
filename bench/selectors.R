# Regression bandwidth selectors: a simulation of the ratio
#   ISE(fit at the selected bandwidth) / ISE(fit at the best bandwidth)
# for the local linear fit (Epanechnikov kernel) with bandwidth = "cv" and
# bandwidth = "dpi", and for KernSmooth::dpill() + locpoly() (Gaussian,
# binned) on the same data, each against its own best bandwidth.
#
# Run from the repository root after `make r-install`:
#   R_LIBS=$PWD/.Rlib taskset -c 3,8,10 Rscript bench/selectors.R [reps] [cores] [n ...]
#       [kernel=NAME] [case=NAME ...]
# (defaults: 100 repetitions, 3 forked cores, n = 500 and 5000, the
# Epanechnikov kernel, every case; pin the process to as many cores as it
# forks). kernel= fits, selects and finds the best bandwidth with another
# kernel of the package (to see what a change of the default kernel would
# do); case= keeps the cases named. It prints one table row per
# regression function and n: the median and the 90th percentile of the
# ratio, the median of h / h_best and the median seconds of each
# selector.
suppressMessages({
  library(Tavirel)
  library(KernSmooth)
  library(parallel)
})

# The regression functions (design, mean, noise and the interval over which
# the squared error is integrated) are those of bench/cases.R: smooth,
# bumpy, heteroscedastic, skewed design, bounded (a 0/1 response with a
# logistic mean) and ties (x recorded to two decimals).
source(file.path(local({
  a <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(a)) dirname(sub("^--file=", "", a[1L])) else "bench"
}), "cases.R"))
a <- study_args(c("kernel", "case"))
kern <- if (length(a$opt$kernel)) a$opt$kernel[[1L]] else "epanechnikov"
reps <- a$reps; cores <- a$cores; ns <- a$ns; cases <- a$cases

one <- function(case, n, seed) {
  dat <- reg_study_data(case, n, seed)
  cs <- dat$cs; x <- dat$x; y <- dat$y; g <- dat$g; mg <- dat$mg
  ours <- function(h) kernel_regression(x, y, g, h, kernel = kern, degree = 1, progress = FALSE)$fit
  # locpoly() stops when a bin has no data within its bandwidth: the fit
  # then counts as undetermined everywhere. Its grid spans the data and the
  # interval of the ISE (range.x): on its default grid, the range of the
  # data, the ends of [0, 1] fall outside for a uniform design, approx()
  # gives NA there and each such point would count as the squared mean (a
  # constant many times the ISE where the mean is far from 0 at an end, as
  # in "bumpy" and "bounded", which flattened that fit's ratios).
  xr <- range(c(x, g))
  lp <- function(h) {
    f <- tryCatch(locpoly(x, y, bandwidth = h, gridsize = 401L, range.x = xr),
                  error = function(e) NULL)
    if (is.null(f)) return(rep(NA_real_, length(g)))
    approx(f$x, f$y, g)$y
  }
  t0 <- proc.time()[[3L]]
  hcv <- kernel_regression(x, y, g, "cv", kernel = kern, degree = 1,
                           progress = FALSE)$bandwidth
  t1 <- proc.time()[[3L]]
  hdpi <- kernel_regression(x, y, g, "dpi", kernel = kern, degree = 1,
                            progress = FALSE)$bandwidth
  t2 <- proc.time()[[3L]]
  hdpill <- tryCatch(dpill(x, y), error = function(e) NA_real_)
  t3 <- proc.time()[[3L]]
  bo <- best_h(ours, g, mg, hdpi)
  # dpill() gives NA where its blocked fits fail (often on skewed designs):
  # counted in the table, left out of its quantiles.
  bl <- best_h(lp, g, mg, if (is.finite(hdpill)) hdpill else hdpi)
  c(cv = ise_at(ours(hcv), g, mg) / bo[["ise"]],
    dpi = ise_at(ours(hdpi), g, mg) / bo[["ise"]],
    dpill = if (is.finite(hdpill)) ise_at(lp(hdpill), g, mg) / bl[["ise"]] else NA,
    hcv = hcv / bo[["h"]], hdpi = hdpi / bo[["h"]], hdpill = hdpill / bl[["h"]],
    tcv = t1 - t0, tdpi = t2 - t1, tdpill = t3 - t2)
}

rows <- list()
for (n in ns) for (case in names(cases)) {
  res <- mclapply(seq_len(reps), function(r) one(case, n, 1000L * r + n %% 997),
                  mc.cores = cores)
  bad <- vapply(res, inherits, TRUE, "try-error")
  if (any(bad)) { cat(res[bad][[1L]]); res <- res[!bad] }
  M <- do.call(rbind, res)
  q <- function(v, p) unname(quantile(v, p, na.rm = TRUE))
  rows[[length(rows) + 1L]] <- data.frame(
    case = case, n = n,
    cv_median = q(M[, "cv"], 0.5), cv_p90 = q(M[, "cv"], 0.9),
    dpi_median = q(M[, "dpi"], 0.5), dpi_p90 = q(M[, "dpi"], 0.9),
    dpill_median = q(M[, "dpill"], 0.5), dpill_p90 = q(M[, "dpill"], 0.9),
    dpill_na = sum(is.na(M[, "dpill"])),
    dpi_over_dpill = q(M[, "dpi"], 0.5) / q(M[, "dpill"], 0.5), hcv = q(M[, "hcv"], 0.5), hdpi = q(M[, "hdpi"], 0.5), hdpill = q(M[, "hdpill"], 0.5),
    s_cv = median(M[, "tcv"]), s_dpi = median(M[, "tdpi"]), s_dpill = median(M[, "tdpill"]))
  print(rows[[length(rows)]], digits = 3, row.names = FALSE)
}
tab <- do.call(rbind, rows)
cat("\nreps =", reps, " kernel =", kern, "\n")
print(tab, digits = 3, row.names = FALSE)
if (nzchar(out <- Sys.getenv("SELECTORS_OUT"))) saveRDS(tab, out)
