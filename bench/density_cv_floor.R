# density_cv_floor.R - likelihood cross-validation with a density floor,
# computed densely (all pairs, in R) beside the package's "cv".
#
# For a > 0 the log score with a floor,
#   S_a(f, x) = (log f(x) + 1) 1{f(x) >= a} + log(a) 1{f(x) < a} - int f 1{f >= a},
# is the Bregman score of phi_a(f) = f log max(f, a) (convex), hence proper;
# with a below every value of f it is the log score. The criterion
#   LCV_a(h) = sum_i w_i [(log f_i + 1) 1{f_i >= a} + log(a) 1{f_i < a}] / W
#              - int fhat_h 1{fhat_h >= a} + total
# (f_i the leave-one-out estimate at x_i, or its mean over x_i's rounding
# cell on rounded data; fhat_h the full estimate; total its whole mass, 1
# less the Gaussian's tails beyond its cut at 5 sd) is maximised over h.
# Combined with Tukey's far-out fences (the package's trimming) only the
# observations inside them are scored and the mass term runs over the box
# between them. The floor: the density that one observation alone gives at
# the kernel's normal-reference bandwidth h0,
#   a = c K(0) / (n h0),  h0 = (8 sqrt(pi) R(K) / (3 mu2(K)^2 n))^(1/5) s,
# s = min(sd, IQR / 1.349), c = 1 (and 1/2, 2 as checks).
#
# The mass term: fhat on a grid of spacing h / 8 over the data's range
# widened by the kernel's support; the crossings of the level a located by
# linear interpolation between grid points and three secant steps, and the
# estimate's mass between
# consecutive crossings exact from the kernel's distribution function.
#
#   R_LIBS=$PWD/.Rlib Rscript bench/density_cv_floor.R [n reps cores [dir]]
# (dir: where to keep each density's matrix of ratios, floor_<case>_<n>.rds)
# The first half prints the selected kernel standard deviations on the four
# data sets of bench/density_selectors.R (Gaussian, and the Epanechnikov as
# the package does it up to 3000 observations: the Gaussian's maximiser
# carried over by the ratio of canonical bandwidths); the second half (n > 0)
# the ISE ratios (median / 90th percentile) of bench/density_study.R's "cv" column on its data sets
# (same seeds) for the fences alone (the package's "cv"), the floor alone
# and both, and the floor at 1/2 and 2 times its level.
suppressMessages(library(Tavirel))
args <- commandArgs(TRUE)

cut <- 5
gauss <- list(k = function(t) dnorm(t) * (abs(t) <= cut),
              F = function(t) pnorm(pmin(pmax(t, -cut), cut)), k0 = dnorm(0), support = cut,
              total = 1 - 2 * pnorm(-cut), R = 1 / (2 * sqrt(pi)), mu2 = 1)
to_epan <- Tavirel:::.canonical_ratio(c(2, 1, 1), 1L)

floor_of <- function(x, K, c = 1) {
  n <- length(x)
  s <- min(sd(x), IQR(x) / 1.349)
  h0 <- (8 * sqrt(pi) * K$R / (3 * K$mu2^2 * n))^(1 / 5) * s
  c * K$k0 / (n * h0)
}

# int over [lo, hi] of fhat 1{fhat >= a}, fhat the estimate at h.
mass_above <- function(x, h, K, a, lo = -Inf, hi = Inf) {
  n <- length(x)
  g <- seq(min(x) - K$support * h, max(x) + K$support * h, by = h / 8)
  fg <- colSums(K$k(outer(x, g, "-") / h)) / (n * h)
  up <- fg >= a
  if (!any(up)) return(0)
  fh <- function(t) colSums(K$k(outer(x, t, "-") / h)) / (n * h)
  # The crossing between grid points k and k + 1: interpolated, then three
  # secant steps kept inside the cell.
  cross <- function(k) {
    if (!length(k)) return(numeric(0))
    x0 <- g[k]; f0 <- fg[k]; x1 <- g[k + 1]; f1 <- fg[k + 1]
    lo <- g[k]; hi <- g[k + 1]
    for (it in 1:3) {
      t <- x1 - (f1 - a) * (x1 - x0) / (f1 - f0)
      t[!is.finite(t)] <- x1[!is.finite(t)]
      t <- pmin(pmax(t, lo), hi)
      ft <- fh(t)
      x0 <- x1; f0 <- f1; x1 <- t; f1 <- ft
    }
    x1
  }
  st <- which(diff(up) == 1)      # below at k, above at k + 1
  en <- which(diff(up) == -1)     # above at k, below at k + 1
  L <- cross(st); R <- cross(en)
  if (up[1]) L <- c(g[1], L)
  if (up[length(up)]) R <- c(R, g[length(g)])
  L <- pmax(L, lo); R <- pmin(R, hi)
  ok <- R > L
  if (!any(ok)) return(0)
  Fs <- function(t) colSums(K$F(outer(-x, t, "+") / h)) / n
  sum(Fs(R[ok]) - Fs(L[ok]))
}

# Leave-one-out densities at the observations (cell means on rounded data).
loo <- function(x, h, K, u = 0) {
  n <- length(x)
  D <- outer(x, x, "-")
  M <- if (u > 0) (K$F((D + u / 2) / h) - K$F((D - u / 2) / h)) / u else K$k(D / h) / h
  diag(M) <- 0
  # Copies of a value: their central-cell mass (diag removed only the own).
  rowSums(M) / (n - 1)
}

# The criterion: floor a (0: none), fences fen (c(-Inf, Inf): none).
lcv <- function(x, h, K, a = 0, fen = c(-Inf, Inf), u = 0) {
  n <- length(x)
  f <- loo(x, h, K, u)
  ins <- x >= fen[1] & x <= fen[2]
  if (a == 0) {
    if (any(f[ins] <= 0)) return(-Inf)
    massR <- sum(K$F((fen[2] - x) / h) - K$F((fen[1] - x) / h)) / n
    return(sum(log(f[ins])) / n + K$total - massR)
  }
  s <- ifelse(f >= a, log(pmax(f, a)) + 1, log(a))
  sum(s[ins]) / n - mass_above(x, h, K, a, fen[1], fen[2]) + K$total - sum(ins) / n
}

fences <- function(x) {
  q <- quantile(x, c(0.25, 0.75), names = FALSE)
  f <- q + c(-3, 3) * diff(q)
  c(if (any(x < f[1])) f[1] else -Inf, if (any(x > f[2])) f[2] else Inf)
}

# The package's search: 20 log-spaced values of h over [lo, r / 2], then
# optimize() between the neighbours of the best.
argmax <- function(x, a, fen, u, lo) {
  r <- diff(range(x))
  lo <- max(lo, r / 500)
  hs <- exp(seq(log(lo), log(r / 2), length.out = 20))
  v <- sapply(hs, function(h) lcv(x, h, gauss, a, fen, u))
  k <- which.max(v)
  br <- log(hs[c(max(k - 1, 1), min(k + 1, 20))])
  o <- optimize(function(l) {
    z <- lcv(x, exp(l), gauss, a, fen, u)
    if (is.finite(z)) z else -.Machine$double.xmax
  }, br, maximum = TRUE, tol = 1e-4)
  if (o$objective >= v[k]) exp(o$maximum) else hs[k]
}

variants <- function(x, u = 0, study = FALSE) {
  a <- floor_of(x, gauss)
  fen <- fences(x)
  lo <- u   # the package keeps the kernel's sd at least the unit
  none <- c(-Inf, Inf)
  v <- c(floor = argmax(x, a, none, u, lo), both = argmax(x, a, fen, u, lo),
         floor_half = argmax(x, a / 2, none, u, lo), floor_twice = argmax(x, 2 * a, none, u, lo))
  if (study) v else c(fences = argmax(x, 0, fen, u, lo), v, none = argmax(x, 0, none, u, lo))
}

if (!length(args) || as.numeric(args[1]) == 0) {
  sets <- list(`faithful$eruptions` = faithful$eruptions, `faithful$waiting` = faithful$waiting,
               `MASS::geyser$duration` = MASS::geyser$duration,
               `airquality$Ozone` = as.numeric(na.omit(airquality$Ozone)))
  tab <- do.call(rbind, lapply(names(sets), function(nm) {
    x <- sets[[nm]]
    u <- Tavirel:::.rounding_unit(matrix(x))
    pkg <- suppressWarnings(kernel_density(x, bandwidth = "cv", kernel = "gaussian"))$bw
    v <- variants(x, u)
    a <- floor_of(x, gauss)
    f <- loo(x, v[["floor"]], gauss, u)
    data.frame(data = nm, unit = u, a = a, below = sum(f < a), package_cv = pkg, t(v))
  }))
  cat("Gaussian standard deviations (the Epanechnikov's: times",
      sprintf("%.4f", to_epan / sqrt(5) * 1), "of these in sd):\n")
  print(tab, digits = 4, row.names = FALSE)
} else {
  n <- as.numeric(args[1]); R <- as.integer(args[2]); cores <- as.integer(args[3])
  source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])),
                   "cases.R"))
  i_n <- match(n, c(500, 5000, 1e5))   # density_study.R's seeds 1000 i + r
  ise_range <- den_ise_range()
  one <- function(case, seed) {
    ds <- den_study_set(case, n, seed, ise_range)
    x <- ds$x; ise_h <- ds$ise_h; be <- ds$be; hc <- ds$hc
    # (The fences alone are the package's "cv": identical bandwidths.)
    v <- variants(x, study = TRUE) * to_epan
    c(package = ise_h(hc) / be, sapply(v, ise_h) / be, h_floor = v[["floor"]] / hc,
      h_both = v[["both"]] / hc)
  }
  for (case in names(den_cases)) {
    M <- den_study_rows(one, case, R, i_n, cores)
    if (length(args) >= 4) saveRDS(M, sprintf("%s/floor_%s_%g.rds", args[4], case, n))
    q <- function(j) med_p90(M[, j])
    cat(sprintf("%-8s n = %g, %d data sets: package (fences) %s; floor %s; both %s; floor/2 %s; floor*2 %s; h floor / package median %.3f, h both / package median %.3f\n",
                case, n, R, q(1), q(2), q(3), q(4), q(5),
                median(M[, "h_floor"]), median(M[, "h_both"])))
  }
}
