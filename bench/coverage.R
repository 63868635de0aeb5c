# coverage.R - empirical coverage of the 95 % bands by simulation, with the
# package's defaults, beside sm's and locfit's bands on the same data.
#
#   Rscript bench/coverage.R [library path] [--reps=N] [--cores=K]
#
# Regression: x ~ U(0, 1), y = sin(2 pi x) + N(0, (0.05 + 0.6 x)^2), n = 500,
# kernel_regression(x, y, grid, se = TRUE) with its defaults (local linear,
# Epanechnikov, the default bandwidth selector), at the grid 0, 0.02, ..., 1.
# Bands: the default (robust bias-corrected, local variance), the classical
# band with the local variance, and the simultaneous robust band (tube
# formula); sm.regression() with its defaults (est -/+ 1.96 se) and
# locfit(y ~ lp(x, deg = 1)) with its defaults (fit -/+ 1.96 se.fit).
# Printed: coverage at points, the smallest coverage over the points at least
# one bandwidth (the median bandwidth) from the ends, over all, and the
# fraction of data sets in which the simultaneous band covers the whole
# curve over those points.
# Density: 0.5 N(0, 1) + 0.5 N(3, 0.5^2), n = 500, kernel_density(x, g,
# se = TRUE) with its defaults (Epanechnikov, "nrd0"; the robust band at its
# own bandwidth "SJ") at x = -1.5, 0, 1.5, 3, 4.5; the classical band of the
# estimate at "nrd0"; sm.density()'s variability band with its defaults; the
# simultaneous robust band over -2, -1.95, ..., 4.5.
# N data sets (default 2000: binomial standard error at most 0.011 for any
# coverage, 0.005 near 0.95), forked over K cores (default 8).
args <- commandArgs(trailingOnly = TRUE)
reps <- 2000L
cores <- 8L
lib <- NULL
for (a in args) {
  if (startsWith(a, "--reps=")) reps <- as.integer(sub("--reps=", "", a))
  else if (startsWith(a, "--cores=")) cores <- as.integer(sub("--cores=", "", a))
  else lib <- a
}
if (!is.null(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages({
  library(Tavirel)
  library(parallel)
  have_sm <- requireNamespace("sm", quietly = TRUE)
  have_lf <- requireNamespace("locfit", quietly = TRUE)
})
options(tavirel.progress = FALSE)

RNGkind("L'Ecuyer-CMRG")
set.seed(20261226)
n <- 500L
m <- function(x) sin(2 * pi * x)
greg <- seq(0, 1, by = 0.02)
fmix <- function(x) 0.5 * dnorm(x) + 0.5 * dnorm(x, 3, 0.5)
gden <- c(-1.5, 0, 1.5, 3, 4.5)
gsim <- seq(-2, 4.5, by = 0.05)
cover <- function(lo, hi, truth) !is.na(lo) & !is.na(hi) & lo <= truth & truth <= hi

one <- function(r) {
  x <- runif(n)
  y <- m(x) + rnorm(n, sd = 0.05 + 0.6 * x)
  tr <- m(greg)
  f <- kernel_regression(x, y, greg, se = TRUE)
  h <- f$bandwidth
  fc <- kernel_regression(x, y, greg, bandwidth = h, se = TRUE, band.type = "classical")
  fs <- kernel_regression(x, y, greg, bandwidth = h, se = TRUE, simultaneous = TRUE)
  reg <- rbind(rbc = cover(f$lower, f$upper, tr),
               classical = cover(fc$lower, fc$upper, tr))
  if (have_sm) {
    s <- sm::sm.regression(x, y, eval.points = greg, display = "none")
    reg <- rbind(reg, sm = cover(s$estimate - 1.96 * s$se, s$estimate + 1.96 * s$se, tr))
  }
  if (have_lf) {
    lf <- locfit::locfit(y ~ locfit::lp(x, deg = 1))
    p <- predict(lf, data.frame(x = greg), se.fit = TRUE)
    reg <- rbind(reg, locfit = cover(p$fit - 1.96 * p$se.fit, p$fit + 1.96 * p$se.fit, tr))
  }
  inner <- greg >= h & greg <= 1 - h
  simr <- all(cover(fs$lower, fs$upper, tr)[inner])

  xd <- ifelse(runif(n) < 0.5, rnorm(n), rnorm(n, 3, 0.5))
  d <- kernel_density(xd, gden, se = TRUE)
  dc <- kernel_density(xd, gden, se = TRUE, band.type = "classical")
  ds <- kernel_density(xd, gsim, se = TRUE, simultaneous = TRUE)
  den <- rbind(rbc = cover(d$lower, d$upper, fmix(gden)),
               classical = cover(dc$lower, dc$upper, fmix(gden)))
  if (have_sm) {
    s <- sm::sm.density(xd, eval.points = gden, display = "none")
    den <- rbind(den, sm = cover(s$lower, s$upper, fmix(gden)))
  }
  sims <- all(cover(ds$lower, ds$upper, fmix(gsim)))
  list(reg = reg, inner = inner, h = h, simr = simr, den = den, sims = sims,
       hd = d$band.bw, hd0 = d$bw)
}

t0 <- proc.time()[["elapsed"]]
res <- mclapply(seq_len(reps), one, mc.cores = cores, mc.set.seed = TRUE)
bad <- vapply(res, inherits, TRUE, "try-error")
if (any(bad)) stop("data sets that failed: ", sum(bad), "; first: ", res[[which(bad)[1L]]])
el <- proc.time()[["elapsed"]] - t0

reg <- Reduce(`+`, lapply(res, function(z) z$reg * 1)) / reps
hs <- vapply(res, `[[`, 0, "h")
cat(sprintf("Coverage of 95 %% bands, %d data sets of n = %d (%.0f s on %d cores)\n\n",
            reps, n, el, cores))
cat(sprintf("Regression sin(2 pi x), sd = 0.05 + 0.6 x, degree 1; bandwidth median %.3f (%.3f - %.3f)\n",
            median(hs), min(hs), max(hs)))
show <- c(0, 0.1, 0.12, 0.14, 0.25, 0.5, 0.75, 0.86, 0.88, 0.9, 1)
ix <- vapply(show, function(v) which.min(abs(greg - v)), 1L)
cat(sprintf("| band | %s | min over [h, 1 - h] | min, all |\n",
            paste(sprintf("x = %.2f", show), collapse = " | ")))
cat(paste0("|", strrep("---|", length(show) + 3L)), "\n", sep = "")
# Smallest coverage over the points at least one bandwidth (the median of
# the data sets' bandwidths) from the ends.
hmed <- median(hs)
inner <- greg >= hmed - 1e-12 & greg <= 1 - hmed + 1e-12
inner_hits <- lapply(rownames(reg), function(b) min(reg[b, inner]))
for (i in seq_len(nrow(reg)))
  cat(sprintf("| %s | %s | %.3f | %.3f |\n", rownames(reg)[i],
              paste(sprintf("%.3f", reg[i, ix]), collapse = " | "), inner_hits[[i]],
              min(reg[i, ])))
cat(sprintf("\nSimultaneous robust band (tube formula), whole curve covered over [h, 1 - h]: %.3f\n",
            mean(vapply(res, `[[`, TRUE, "simr"))))

den <- Reduce(`+`, lapply(res, function(z) z$den * 1)) / reps
cat(sprintf("\nDensity 0.5 N(0, 1) + 0.5 N(3, 0.5^2); estimate bw (nrd0) median %.3f, band bw (SJ) median %.3f\n",
            median(vapply(res, `[[`, 0, "hd0")), median(vapply(res, `[[`, 0, "hd"))))
cat(sprintf("| band | %s |\n", paste(sprintf("x = %g", gden), collapse = " | ")))
cat(paste0("|", strrep("---|", length(gden) + 1L)), "\n", sep = "")
for (i in seq_len(nrow(den)))
  cat(sprintf("| %s | %s |\n", rownames(den)[i], paste(sprintf("%.3f", den[i, ]), collapse = " | ")))
cat(sprintf("\nSimultaneous robust density band over [-2, 4.5]: %.3f\n",
            mean(vapply(res, `[[`, TRUE, "sims"))))
cat(sprintf("(binomial standard error of a coverage near 0.95: %.4f; at most %.4f)\n",
            sqrt(0.95 * 0.05 / reps), sqrt(0.25 / reps)))
