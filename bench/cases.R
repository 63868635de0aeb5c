# cases.R - the regression functions and densities of the simulation
# studies, in one place: bench/coverage.R (coverage of the bands) and
# bench/selectors.R (ISE of the bandwidth selectors) source this file, so
# that both studies draw the same data from the same definitions. Change a
# case here and both studies change with it; add a case at the end.
#
#   source("bench/cases.R")
#   d <- reg_draw("heteroscedastic", 500)   # list(x, y)
#   reg_cases$heteroscedastic$m(0.3)        # the true mean
#   best_h(function(h) fit(h), g, m(g), h0)  # the ISE-best bandwidth
#
# A regression case: rx(n) draws the design, m(x) is the mean, sd(x) the
# standard deviation of the response about it, range the interval over
# which a study looks at the fit (the support of the design where it is
# bounded; the central part of the design where it is not), ry(x), where
# present, draws the responses in place of m(x) + N(0, sd(x)^2).
reg_cases <- list(
  # A smooth mean, constant noise.
  smooth = list(rx = function(n) runif(n), m = function(x) sin(2 * pi * x),
                sd = function(x) 0.3 + 0 * x, range = c(0, 1)),
  # A linear trend with two bumps of different widths (sd 0.05 and 0.1).
  bumpy = list(rx = function(n) runif(n),
               m = function(x) x + 2 * exp(-200 * (x - 0.3)^2) + exp(-50 * (x - 0.7)^2),
               sd = function(x) 0.3 + 0 * x, range = c(0, 1)),
  # The smooth mean with a standard deviation growing thirteenfold over [0, 1].
  heteroscedastic = list(rx = function(n) runif(n), m = function(x) sin(2 * pi * x),
                         sd = function(x) 0.05 + 0.6 * x, range = c(0, 1)),
  # A lognormal design: dense near 0.5, sparse in the right tail.
  skewed_design = list(rx = function(n) rlnorm(n, 0, 0.8), m = function(x) sin(2 * x),
                       sd = function(x) 0.2 + 0 * x, range = c(0.3, 3)),
  # A bounded response: y in {0, 1} with P(y = 1 | x) = m(x), a logistic
  # curve; the standard deviation sqrt(m (1 - m)) is largest in the middle.
  bounded = list(rx = function(n) runif(n), m = function(x) stats::plogis(6 * (x - 0.5)),
                 sd = function(x) sqrt(stats::plogis(6 * (x - 0.5)) *
                                         (1 - stats::plogis(6 * (x - 0.5)))),
                 ry = function(x) as.numeric(runif(length(x)) < stats::plogis(6 * (x - 0.5))),
                 range = c(0, 1)),
  # Ties: the design recorded to two decimals (101 distinct values, about
  # five observations each at n = 500), the smooth mean, constant noise.
  ties = list(rx = function(n) round(runif(n), 2), m = function(x) sin(2 * pi * x),
              sd = function(x) 0.3 + 0 * x, range = c(0, 1))
)

# One data set of case `case` (a name of reg_cases) with n observations,
# from the current random number stream.
reg_draw <- function(case, n) {
  cs <- reg_cases[[case]]
  x <- cs$rx(n)
  y <- if (is.null(cs$ry)) cs$m(x) + stats::rnorm(n, sd = cs$sd(x)) else cs$ry(x)
  list(x = x, y = y)
}

# One data set of a regression study: the case drawn at size n from the
# seed, the 201-point grid over the case's interval and the true mean there.
reg_study_data <- function(case, n, seed) {
  set.seed(seed)
  cs <- reg_cases[[case]]
  d <- reg_draw(case, n)
  g <- seq(cs$range[1L], cs$range[2L], length.out = 201)
  list(cs = cs, x = d$x, y = d$y, g = g, mg = cs$m(g))
}

# The ISE of a regression fit f on the grid g (equally spaced) against the
# true mean m; an undetermined fit on the interval counts as the squared mean.
ise_at <- function(f, g, m) {
  ok <- is.finite(f)
  e <- ifelse(ok, (f - m)^2, m^2)
  mean(e) * (max(g) - min(g))
}

# The smallest ISE over h for a fit function fitfun(h) on the grid g: 25
# bandwidths from h0 / 8 to 8 h0 on a log scale, then optimize() on the log
# bandwidth between the neighbours of the best of them.
best_h <- function(fitfun, g, m, h0) {
  hs <- h0 * exp(seq(log(1 / 8), log(8), length.out = 25))
  v <- vapply(hs, function(h) ise_at(fitfun(h), g, m), 0)
  k <- which.min(v)
  lo <- hs[max(k - 1L, 1L)]
  hi <- hs[min(k + 1L, length(hs))]
  o <- optimize(function(lh) ise_at(fitfun(exp(lh)), g, m), log(c(lo, hi)), tol = 1e-3)
  if (o$objective < v[k]) c(h = exp(o$minimum), ise = o$objective) else c(h = hs[k], ise = v[k])
}

# A density case: r(n) draws, f(x) is the density, at the points where a
# study reads the band, range the interval of a simultaneous band.
den_cases <- list(
  normal = list(r = function(n) stats::rnorm(n), f = function(x) stats::dnorm(x),
                at = c(-2, -1, 0, 1, 2), range = c(-2, 2)),
  # Two modes of different widths and a trough at about 1.9.
  bimodal = list(r = function(n) ifelse(runif(n) < 0.5, stats::rnorm(n), stats::rnorm(n, 3, 0.5)),
                 f = function(x) 0.5 * stats::dnorm(x) + 0.5 * stats::dnorm(x, 3, 0.5),
                 at = c(-1.5, 0, 1.5, 3, 4.5), range = c(-2, 4.5)),
  # Skewed: lognormal(0, 0.5), mode at 0.78.
  skewed = list(r = function(n) stats::rlnorm(n, 0, 0.5),
                f = function(x) stats::dlnorm(x, 0, 0.5),
                at = c(0.5, 0.78, 1, 1.5, 2.5), range = c(0.4, 2.5)),
  # Heavy tails: Student's t with 3 degrees of freedom.
  heavy = list(r = function(n) stats::rt(n, 3), f = function(x) stats::dt(x, 3),
               at = c(-3, -1, 0, 1, 3), range = c(-3, 3))
)

# The interval of a density study's ISE for each den_cases density: the
# 0.1 % and 99.9 % quantiles of 1e6 draws (seed 99).
den_ise_range <- function() lapply(den_cases, function(cs) {
  set.seed(99)
  quantile(cs$r(1e6), c(0.001, 0.999), names = FALSE)
})

# One data set of a density study of the likelihood's variants at size n
# (the seed, 1000 i + r as in density_study.R): the sample x, the ISE of
# the Epanechnikov estimate at a half-width h over 401 points of the
# case's interval (ise_h), the best ISE over h (be) and the bandwidth of
# the package's "cv" (hc).
den_study_set <- function(case, n, seed, range) {
  set.seed(seed)
  cs <- den_cases[[case]]
  x <- cs$r(n)
  g <- seq(range[[case]][1], range[[case]][2], length.out = 401)
  truth <- cs$f(g)
  ise_h <- function(h) sum((kernel_density(x, g, bandwidth = h, kernel = "epanechnikov")$y -
                              truth)^2) * (g[2] - g[1])
  h0 <- kernel_density(x, grid = 0, kernel = "epanechnikov", bandwidth = "nrd0")$bandwidth
  be <- optimize(function(l) ise_h(exp(l)), log(h0) + c(-3, 1.5), tol = 1e-3)$objective
  hc <- suppressWarnings(kernel_density(x, grid = 0, kernel = "epanechnikov", bandwidth = "cv"))$bandwidth
  list(x = x, ise_h = ise_h, be = be, hc = hc)
}

# The R data sets of one density at sample-size index i_n (seeds
# 1000 i_n + r) through one(case, seed) on `cores` forked workers, a row
# each; and a column's median / 90th percentile as the studies print it.
den_study_rows <- function(one, case, R, i_n, cores)
  do.call(rbind, parallel::mclapply(seq_len(R), function(r) one(case, 1000L * i_n + r),
                                    mc.cores = cores))
med_p90 <- function(v) sprintf("%.2f / %.2f", median(v), quantile(v, 0.9))

# The command line of the regression selector studies (bench/selectors*.R):
# options key=value for each name in `keys` (opt: the values given, in
# order, character(0) where none), then in order the repetitions, the
# forked cores and the sample sizes (reps, cores, ns: the defaults where
# not given). cases: the reg_cases named by case= options, or all of them.
study_args <- function(keys = character(0), reps = 100L, cores = 3L, ns = c(500, 5000)) {
  args <- commandArgs(TRUE)
  opt <- lapply(stats::setNames(nm = keys), function(k)
    sub(paste0("^", k, "="), "", grep(paste0("^", k, "="), args, value = TRUE)))
  if (length(keys))
    args <- grep(paste0("^(", paste(keys, collapse = "|"), ")="), args, value = TRUE, invert = TRUE)
  list(opt = opt,
       reps = if (length(args) >= 1L) as.integer(args[1L]) else reps,
       cores = if (length(args) >= 2L) as.integer(args[2L]) else cores,
       ns = if (length(args) >= 3L) as.numeric(args[-(1:2)]) else ns,
       cases = if (length(opt$case)) reg_cases[opt$case] else reg_cases)
}
