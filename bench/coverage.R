# coverage.R - empirical coverage of the 95 % bands by simulation, with the
# package's defaults, beside sm's and locfit's bands on the same data.
#
#   taskset -c 12-14 Rscript bench/coverage.R [library path] [--reps=N] [--cores=K]
#       [--n=500] [--only=reg|den]
#
# The cases are those of bench/cases.R (shared with bench/selectors.R): six
# regression functions and four densities, n = 500 observations each.
#
# Regression: kernel_regression(x, y, grid, se = TRUE) with its defaults
# (local linear, Epanechnikov, bandwidth "dpi"; the robust bias-corrected
# band with the local variance) on 51 points over the case's range. At the
# same bandwidth: the classical band (band.type = "classical") and the
# simultaneous robust band (simultaneous = TRUE). sm.regression() with its
# defaults (est -/+ 1.96 se) and locfit(y ~ lp(x, deg = 1)) with its
# defaults (fit -/+ 1.96 se.fit) on the same data, and both again at our
# bandwidth ("same h": sm's Gaussian at our kernel's standard deviation
# h / sqrt(5), locfit's tricube at our half-width h). Printed per case: the
# coverage at seven points (the ends, one bandwidth from each end, the
# quarters), the smallest coverage over the points at least one bandwidth
# (the data set's own) from the ends and over all points, and the fraction
# of data sets whose simultaneous band covers the curve at every point at
# least one bandwidth from the ends.
# Density: kernel_density(x, at, se = TRUE) with its defaults (Epanechnikov,
# estimate at "nrd0", the robust band at its own bandwidth "SJ") at the
# case's five points; the classical band of the estimate; sm.density()'s
# variability band with its defaults; the simultaneous robust band over 101
# points of the case's range (the fraction of data sets covered there).
# N data sets per case (default 2000: binomial standard error 0.005 near
# 0.95, at most 0.011 for any coverage), each from its own seed (the
# results do not depend on the number of cores), forked over K cores.
args <- commandArgs(trailingOnly = TRUE)
reps <- 2000L
cores <- 3L
n <- 500L
only <- c("reg", "den")
lib <- NULL
for (a in args) {
  if (startsWith(a, "--reps=")) reps <- as.integer(sub("--reps=", "", a))
  else if (startsWith(a, "--cores=")) cores <- as.integer(sub("--cores=", "", a))
  else if (startsWith(a, "--n=")) n <- as.integer(sub("--n=", "", a))
  else if (startsWith(a, "--only=")) only <- sub("--only=", "", a)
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
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1L]))
source(file.path(here, "cases.R"))

cover <- function(lo, hi, truth) !is.na(lo) & !is.na(hi) & lo <= truth & truth <= hi
seed_of <- function(case, r) 20261226L + 10000L * match(case, c(names(reg_cases), names(den_cases))) + r
se_rate <- function(p) sqrt(p * (1 - p) / reps)

one_reg <- function(case, r) {
  set.seed(seed_of(case, r))
  cs <- reg_cases[[case]]
  dat <- reg_draw(case, n)
  x <- dat$x
  y <- dat$y
  g <- seq(cs$range[1L], cs$range[2L], length.out = 51L)
  tr <- cs$m(g)
  f <- kernel_regression(x, y, g, se = TRUE)
  h <- f$bandwidth
  fc <- kernel_regression(x, y, g, bandwidth = h, se = TRUE, band.type = "classical")
  fs <- kernel_regression(x, y, g, bandwidth = h, se = TRUE, simultaneous = TRUE)
  hit <- rbind(rbc = cover(f$lower, f$upper, tr),
               classical = cover(fc$lower, fc$upper, tr))
  if (have_sm) {
    s <- tryCatch(sm::sm.regression(x, y, eval.points = g, display = "none"),
                  error = function(e) NULL)
    hit <- rbind(hit, sm = if (is.null(s)) rep(FALSE, length(g)) else
      cover(s$estimate - 1.96 * s$se, s$estimate + 1.96 * s$se, tr))
    # sm's Gaussian kernel at the standard deviation of ours.
    s <- tryCatch(sm::sm.regression(x, y, h = h / sqrt(5), eval.points = g, display = "none"),
                  error = function(e) NULL)
    hit <- rbind(hit, "sm, same h" = if (is.null(s)) rep(FALSE, length(g)) else
      cover(s$estimate - 1.96 * s$se, s$estimate + 1.96 * s$se, tr))
  }
  if (have_lf) {
    p <- tryCatch({
      lf <- locfit::locfit(y ~ locfit::lp(x, deg = 1))
      predict(lf, data.frame(x = g), se.fit = TRUE)
    }, error = function(e) NULL)
    hit <- rbind(hit, locfit = if (is.null(p)) rep(FALSE, length(g)) else
      cover(p$fit - 1.96 * p$se.fit, p$fit + 1.96 * p$se.fit, tr))
    # locfit's tricube kernel with our half-width.
    p <- tryCatch({
      lf <- locfit::locfit(y ~ locfit::lp(x, deg = 1, h = h, nn = 0))
      predict(lf, data.frame(x = g), se.fit = TRUE)
    }, error = function(e) NULL)
    hit <- rbind(hit, "locfit, same h" = if (is.null(p)) rep(FALSE, length(g)) else
      cover(p$fit - 1.96 * p$se.fit, p$fit + 1.96 * p$se.fit, tr))
  }
  inner <- g >= cs$range[1L] + h - 1e-12 & g <= cs$range[2L] - h + 1e-12
  list(hit = hit, h = h, g = g, inner = inner,
       sim = all(cover(fs$lower, fs$upper, tr)[inner]),
       width = mean(f$upper - f$lower, na.rm = TRUE),
       width_c = mean(fc$upper - fc$lower, na.rm = TRUE))
}

one_den <- function(case, r) {
  set.seed(seed_of(case, r))
  cs <- den_cases[[case]]
  x <- cs$r(n)
  at <- cs$at
  gs <- seq(cs$range[1L], cs$range[2L], length.out = 101L)
  d <- kernel_density(x, at, se = TRUE)
  dc <- kernel_density(x, at, se = TRUE, band.type = "classical")
  ds <- kernel_density(x, gs, se = TRUE, simultaneous = TRUE)
  hit <- rbind(rbc = cover(d$lower, d$upper, cs$f(at)),
               classical = cover(dc$lower, dc$upper, cs$f(at)))
  if (have_sm) {
    s <- tryCatch(sm::sm.density(x, eval.points = at, display = "none"),
                  error = function(e) NULL)
    hit <- rbind(hit, sm = if (is.null(s)) rep(FALSE, length(at)) else
      cover(s$lower, s$upper, cs$f(at)))
  }
  list(hit = hit, sim = all(cover(ds$lower, ds$upper, cs$f(gs))),
       bw = d$bw, band.bw = d$band.bw)
}

run <- function(fun, case) {
  res <- mclapply(seq_len(reps), function(r) fun(case, r), mc.cores = cores,
                  mc.preschedule = TRUE)
  bad <- vapply(res, inherits, TRUE, "try-error")
  if (any(bad)) stop(case, ": data sets that failed: ", sum(bad), "; first: ", res[[which(bad)[1L]]])
  res
}

fmt <- function(v) sprintf("%.3f", v)
t0 <- proc.time()[["elapsed"]]
cat(sprintf("Coverage of 95 %% bands, %d data sets of n = %d per case, %d cores\n", reps, n, cores))
cat(sprintf("(binomial standard error of a coverage near 0.95: %.4f; at most %.4f)\n\n",
            se_rate(0.95), se_rate(0.5)))

if ("reg" %in% only) {
  sims <- list()
  for (case in names(reg_cases)) {
    cs <- reg_cases[[case]]
    res <- run(one_reg, case)
    hit <- Reduce(`+`, lapply(res, function(z) z$hit * 1)) / reps
    g <- res[[1L]]$g
    hs <- vapply(res, `[[`, 0, "h")
    # The points at least one bandwidth from the ends, for every data set's
    # own bandwidth: the coverage there over the data sets where they are.
    innr <- Reduce(`+`, lapply(res, function(z) z$inner * 1))
    inner_hit <- Reduce(`+`, lapply(res, function(z) z$hit * rep(z$inner, each = nrow(z$hit)))) /
      rep(pmax(innr, 1), each = nrow(hit))
    ok <- innr >= reps / 2
    hmed <- median(hs)
    show <- c(cs$range[1L], cs$range[1L] + hmed, cs$range[1L] + diff(cs$range) * c(0.25, 0.5, 0.75),
              cs$range[2L] - hmed, cs$range[2L])
    ix <- vapply(show, function(v) which.min(abs(g - v)), 1L)
    cat(sprintf("### %s (bandwidth median %.3f, range %.3f - %.3f; mean width rbc %.3f, classical %.3f)\n\n",
                case, hmed, min(hs), max(hs), mean(vapply(res, `[[`, 0, "width")),
                mean(vapply(res, `[[`, 0, "width_c"))))
    cat(sprintf("| band | %s | min over [a + h, b - h] | min, all |\n",
                paste(sprintf("x = %.2f", g[ix]), collapse = " | ")))
    cat(paste0("|", strrep("---|", length(ix) + 3L)), "\n", sep = "")
    for (b in rownames(hit))
      cat(sprintf("| %s | %s | %s | %s |\n", b, paste(fmt(hit[b, ix]), collapse = " | "),
                  fmt(min(inner_hit[b, ok])), fmt(min(hit[b, ]))))
    sims[[case]] <- mean(vapply(res, `[[`, TRUE, "sim"))
    cat(sprintf("\nsimultaneous robust band, whole curve covered over [a + h, b - h]: %s\n\n",
                fmt(sims[[case]])))
  }
  cat("| case | simultaneous coverage |\n|---|---|\n")
  for (case in names(sims)) cat(sprintf("| %s | %s |\n", case, fmt(sims[[case]])))
  cat("\n")
}

if ("den" %in% only) {
  for (case in names(den_cases)) {
    cs <- den_cases[[case]]
    res <- run(one_den, case)
    hit <- Reduce(`+`, lapply(res, function(z) z$hit * 1)) / reps
    cat(sprintf("### density %s (estimate bw median %.3f, band bw median %.3f)\n\n", case,
                median(vapply(res, `[[`, 0, "bw")), median(vapply(res, `[[`, 0, "band.bw"))))
    cat(sprintf("| band | %s |\n", paste(sprintf("x = %g", cs$at), collapse = " | ")))
    cat(paste0("|", strrep("---|", length(cs$at) + 1L)), "\n", sep = "")
    for (b in rownames(hit)) cat(sprintf("| %s | %s |\n", b, paste(fmt(hit[b, ]), collapse = " | ")))
    cat(sprintf("\nsimultaneous robust band over [%g, %g]: %s\n\n", cs$range[1L], cs$range[2L],
                fmt(mean(vapply(res, `[[`, TRUE, "sim")))))
  }
}
cat(sprintf("(%.0f s)\n", proc.time()[["elapsed"]] - t0))
