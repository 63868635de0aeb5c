# density_study.R - integrated squared error of the density bandwidth
# selectors on four densities, against the peers' selectors on the same data.
#
#   R_LIBS=$PWD/.Rlib Rscript bench/density_study.R [--reps=200,100,20]
#       [--n=500,5000,1e5] [--cores=2] [--csv=FILE]
#
# Densities (bench/cases.R): normal N(0, 1); bimodal 0.5 N(0, 1) +
# 0.5 N(3, 0.5^2); skewed lognormal(0, 0.5); heavy-tailed t with 3 degrees
# of freedom. For each data set the ISE is the sum of squared differences
# from the true density times the spacing over 401 points from the 0.1 % to
# the 99.9 % quantile. The figure is ISE(selected) / ISE(best bandwidth), the
# best found by optimize() over the log bandwidth for the same estimator:
#   Tavirel's selectors with its default kernel (Epanechnikov, exact sums):
#   "nrd0" (the default), "dpi", "cv" (likelihood), and "cv-ls" with the
#   Gaussian (least squares needs it), each against its kernel's best;
#   the peers with their Gaussian estimates: density(bw = "SJ") (binned,
#   FFT) and ks::kde(h = ks::hpi(x)) (binned above its default size), each
#   against the exact Gaussian estimate's best (the best a Gaussian kernel
#   can do on the data).
# Medians and 90th percentiles of the ratio over the data sets are printed
# per density and n; a failed selector counts as NA and is reported.
suppressMessages(library(Tavirel))
args <- commandArgs(TRUE)
opt <- function(name, default) {
  a <- grep(sprintf("^--%s=", name), args, value = TRUE)
  if (length(a)) sub(sprintf("^--%s=", name), "", a[length(a)]) else default
}
ns <- as.numeric(strsplit(opt("n", "500,5000,1e5"), ",")[[1]])
reps <- as.integer(strsplit(opt("reps", "200,100,20"), ",")[[1]])
cores <- as.integer(opt("cores", "2"))
csv <- opt("csv", "")

source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])),
                 "cases.R"))
cases <- den_cases
# The ISE interval of each density: the 0.1 % and 99.9 % quantiles of a
# fixed reference sample of 1e6 draws.
ise_range <- lapply(cases, function(cs) {
  set.seed(99)
  stats::quantile(cs$r(1e6), c(0.001, 0.999), names = FALSE)
})

one <- function(case, n, seed) {
  set.seed(seed)
  cs <- cases[[case]]
  x <- cs$r(n)
  g <- seq(ise_range[[case]][1], ise_range[[case]][2], length.out = 401)
  dx <- g[2] - g[1]
  truth <- cs$f(g)
  ise <- function(y) sum((y - truth)^2) * dx
  ise_h <- function(h, k) ise(kernel_density(x, g, bandwidth = h, kernel = k)$y)
  best <- function(k) {
    h0 <- kernel_density(x, grid = 0, kernel = k, bandwidth = "nrd0")$bandwidth
    optimize(function(l) ise_h(exp(l), k), log(h0) + c(-3, 1.5), tol = 1e-3)$objective
  }
  be <- best("epanechnikov"); bg <- best("gaussian")
  sel <- function(b, k) tryCatch(ise(suppressWarnings(kernel_density(x, g, bandwidth = b, kernel = k))$y),
                                 error = function(e) NA_real_)
  sj <- tryCatch({
    f <- density(x, bw = "SJ", from = g[1], to = g[401], n = 401)
    ise(f$y)
  }, error = function(e) NA_real_)
  hpi <- tryCatch(ise(ks::kde(x, h = ks::hpi(x), eval.points = g)$estimate),
                  error = function(e) NA_real_)
  c(nrd0 = sel("nrd0", "epanechnikov") / be, dpi = sel("dpi", "epanechnikov") / be,
    cv = sel("cv", "epanechnikov") / be, cvls = sel("cv-ls", "gaussian") / bg,
    density_SJ = sj / bg, ks_hpi = hpi / bg)
}

# The data sets of a size: seeds 1000 k + r, k = 1, 2, 3 for n = 500, 5000
# and 1e5 whatever the order of --n (3 + the position for other sizes), so
# that a run of some sizes draws the data sets of the full study.
seed_base <- function(n, i) {
  k <- match(n, c(500, 5000, 1e5))
  1000L * (if (is.na(k)) 3L + i else k)
}
rows <- list()
for (i in seq_along(ns)) for (case in names(cases)) {
  n <- ns[i]; R <- reps[min(i, length(reps))]
  t0 <- proc.time()[["elapsed"]]
  res <- parallel::mclapply(seq_len(R), function(r) one(case, n, seed_base(n, i) + r),
                            mc.cores = cores, mc.preschedule = FALSE)
  M <- do.call(rbind, res)
  med <- apply(M, 2, median, na.rm = TRUE)
  p90 <- apply(M, 2, quantile, 0.9, na.rm = TRUE, names = FALSE)
  nas <- colSums(is.na(M))
  rows[[length(rows) + 1L]] <- data.frame(case = case, n = n, reps = R,
    stat = c("median", "p90", "NA"), rbind(med, p90, nas), check.names = FALSE,
    row.names = NULL)
  cat(sprintf("%-8s n = %-6g %d data sets, %.0f s\n", case, n, R, proc.time()[["elapsed"]] - t0))
}
tab <- do.call(rbind, rows)
print(format(tab, digits = 3), row.names = FALSE)
if (nzchar(csv)) utils::write.csv(tab, csv, row.names = FALSE)
