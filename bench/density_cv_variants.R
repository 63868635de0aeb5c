# density_cv_variants.R - variants of likelihood cross-validation for the
# density, computed densely (all pairs, in R) beside the package's "cv":
#   - rounded data scored as now (the estimate's kernels at the rounded
#     values, each observation by the probability of its rounding cell), and
#     fully grouped (each other observation spread uniformly over its cell,
#     so its kernel is K_h convolved with the uniform on [-u/2, u/2]: the
#     probability of cell i is (G(D + u) - 2 G(D) + G(D - u)) / u, D the
#     difference of the cell centres, G'' = K_h);
#   - the criterion computed with the heavy-tailed kernel of Hall (1987),
#     K(t) = exp(-log(1 + |t|)^2 / 2) / (2 sqrt(2 pi e) Phi(1)), and its
#     bandwidth carried to the Gaussian and the Epanechnikov by the ratio
#     of canonical bandwidths (R(K) / mu2(K)^2)^(1/5).
# Its first half prints the Gaussian-equivalent standard deviations on the four
# data sets of bench/density_selectors.R; its second half (n > 0 on the command
# line) the ISE ratios of bench/density_study.R's "cv" column against the
# Hall kernel's carried bandwidth and the uncut Gaussian's on the same data
# sets (same seeds):
#   R_LIBS=$PWD/.Rlib Rscript bench/density_cv_variants.R [n reps cores]
suppressMessages(library(Tavirel))
args <- commandArgs(TRUE)

Phi1 <- pnorm(1)
c_hall <- 1 / (2 * sqrt(2 * pi * exp(1)) * Phi1)
hall <- list(
  k = function(t) c_hall * exp(-0.5 * log1p(abs(t))^2),
  # Distribution function: t = log(1 + |u|) turns the integral into Phi.
  F = function(u) {
    m <- (pnorm(log1p(abs(u)) - 1) - pnorm(-1)) / (2 * Phi1)
    ifelse(u >= 0, 0.5 + m, 0.5 - m)
  },
  # I(z) = int_0^z F, from int_0^a Phi(log(1 + s) - 1) ds =
  # [(1 + s) Phi(log(1 + s) - 1) - e^(3/2) Phi(log(1 + s) - 2)]_0^a.
  I = function(z) {
    a <- abs(z)
    P <- function(a) (1 + a) * pnorm(log1p(a) - 1) - exp(1.5) * pnorm(log1p(a) - 2)
    Ip <- a / 2 + (P(a) - P(0) - a * pnorm(-1)) / (2 * Phi1)
    ifelse(z >= 0, Ip, Ip - a)
  })
gauss <- list(k = dnorm, F = pnorm, I = function(z) z * pnorm(z) + dnorm(z) - dnorm(0))
moment <- function(g) integrate(g, -Inf, 0, rel.tol = 1e-10)$value +
  integrate(g, 0, Inf, rel.tol = 1e-10)$value
canon <- function(K) (moment(function(t) K$k(t)^2) / moment(function(t) t^2 * K$k(t))^2)^(1 / 5)
to_gauss <- canon(gauss) / canon(hall)   # Hall's h to the Gaussian's sd
to_epan <- Tavirel:::.canonical_ratio(c(2, 1, 1), 1L)
cat(sprintf("Hall kernel: mass %.12f, mu2 %.4f, R %.6f; h to the Gaussian's sd x %.4f\n",
            moment(hall$k), moment(function(t) t^2 * hall$k(t)), moment(function(t) hall$k(t)^2),
            to_gauss))

# Mean leave-one-out log-likelihood, all pairs, with Tukey's far-out fences
# fen (the package's trimming; c(-Inf, Inf) for none).
lcv <- function(x, h, K, type = c("point", "cell", "full"), u = 1, fen = c(-Inf, Inf)) {
  type <- match.arg(type)
  n <- length(x)
  D <- outer(x, x, "-")
  M <- switch(type,
              point = K$k(D / h) / h,
              cell = (K$F((D + u / 2) / h) - K$F((D - u / 2) / h)) / u,
              full = h * (K$I((D + u) / h) - 2 * K$I(D / h) + K$I((D - u) / h)) / u^2)
  diag(M) <- 0
  f <- rowSums(M) / (n - 1)
  ins <- x >= fen[1] & x <= fen[2]
  sum(log(f[ins])) / n +
    if (all(is.infinite(fen))) 0 else 1 - sum(K$F((fen[2] - x) / h) - K$F((fen[1] - x) / h)) / n
}
# (Near the lower end the second differences of the fully grouped kernel
# can round below 0; those bandwidths score NaN and optimize() passes them.)
argmax <- function(x, K, type, u, lo, hi, fen = c(-Inf, Inf))
  exp(suppressWarnings(optimize(function(l) lcv(x, exp(l), K, type, u, fen), log(c(lo, hi)), maximum = TRUE,
               tol = 1e-5))$maximum)
fences <- function(x) {
  q <- quantile(x, c(0.25, 0.75), names = FALSE)
  f <- q + c(-3, 3) * diff(q)
  c(if (any(x < f[1])) f[1] else -Inf, if (any(x > f[2])) f[2] else Inf)
}

sets <- list(`faithful$eruptions` = faithful$eruptions, `faithful$waiting` = faithful$waiting,
             `MASS::geyser$duration` = MASS::geyser$duration,
             `airquality$Ozone` = as.numeric(na.omit(airquality$Ozone)))
tab <- do.call(rbind, lapply(names(sets), function(nm) {
  x <- sets[[nm]]
  u <- Tavirel:::.rounding_unit(matrix(x))
  r <- diff(range(x))
  pkg <- suppressWarnings(kernel_density(x, bandwidth = "cv", kernel = "gaussian"))$bw
  data.frame(data = nm, unit = u, package_cv = pkg,
             gauss_point = argmax(x, gauss, "point", u, u / 5, r),
             gauss_cell = argmax(x, gauss, "cell", u, u / 5, r),
             gauss_full = argmax(x, gauss, "full", u, u / 5, r),
             hall_cell = argmax(x, hall, "cell", u, u / 50, r) * to_gauss,
             hall_full = argmax(x, hall, "full", u, u / 50, r) * to_gauss)
}))
cat("Gaussian-equivalent standard deviations (hall_*: Hall's kernel carried over):\n")
print(tab, digits = 4, row.names = FALSE)

if (length(args) && as.numeric(args[1]) > 0) {
  n <- as.numeric(args[1]); R <- as.integer(args[2]); cores <- as.integer(args[3])
  source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])),
                   "cases.R"))
  i_n <- match(n, c(500, 5000, 1e5))   # density_study.R's seeds 1000 i + r
  ise_range <- den_ise_range()
  one <- function(case, seed) {
    ds <- den_study_set(case, n, seed, ise_range)
    x <- ds$x; ise_h <- ds$ise_h; be <- ds$be; hc <- ds$hc
    s <- sd(x)
    hh <- argmax(x, hall, "point", 1, s * exp(-7), s * exp(1), fences(x)) * to_gauss * to_epan
    hn <- argmax(x, hall, "point", 1, s * exp(-7), s * exp(1)) * to_gauss * to_epan
    # The Gaussian without the library's cut at 5 standard deviations.
    hg <- argmax(x, gauss, "point", 1, s * exp(-7), s * exp(1), fences(x)) * to_epan
    c(cv = ise_h(hc) / be, hall = ise_h(hh) / be, hall_untrimmed = ise_h(hn) / be,
      h_ratio = hh / hc, uncut = ise_h(hg) / be, h_uncut = hg / hc)
  }
  for (case in names(den_cases)) {
    M <- den_study_rows(one, case, R, i_n, cores)
    q <- function(j) med_p90(M[, j])
    cat(sprintf("%-8s n = %g, %d data sets: cv %s; Hall %s; Hall untrimmed %s; h Hall / cv median %.3f; uncut Gaussian %s, h / cv median %.3f\n",
                case, n, R, q(1), q(2), q(3), median(M[, 4]), q(5), median(M[, 6])))
  }
}
