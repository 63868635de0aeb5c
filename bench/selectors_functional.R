# How the plug-in's scatter in the bounded case follows the scatter of its
# functional: on the bounded data sets of bench/selectors.R (the same
# seeds), bandwidth = "dpi" with its pilot second derivative replaced by
# the true m'' times sqrt(b) exp(t Z / 2), Z ~ N(0, 1) one draw per data
# set, so that theta22 = int_I m''^2 carries a log-normal error of median
# b and sd t in the log and nothing else changes (the pseudo-residuals,
# the design, the criterion). b = 1, t = 0 is the perfect pilot. It
# prints, for each (b, t), the median and the 90th percentile of
# ISE(h) / ISE(best h) of the Epanechnikov local linear fit and the sd of
# log h, beside the default; then (second part, below)
# the default's own pilot at larger pilot bandwidths, with and without its
# estimated variance taken out of the functional.
#
# Run from the repository root after `make r-install`:
#   R_LIBS=$PWD/.Rlib Rscript bench/selectors_functional.R [reps] [cores] [n]
# (defaults: 100 data sets, 3 forked cores, n = 500).
suppressMessages({
  library(Tavirel)
  library(parallel)
})
source(file.path(local({
  a <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(a)) dirname(sub("^--file=", "", a[1L])) else "bench"
}), "cases.R"))
a <- study_args(ns = 500)
reps <- a$reps; cores <- a$cores; n <- a$ns[1L]
cs <- reg_cases$bounded
# The sd of the error in log theta22, and its median factor (1.86: the
# median of the default's pilot over the truth at n = 500).
ts <- c(0, 0.25, 0.5, 0.75, 1, 1, 0.5)
bias <- c(1, 1, 1, 1, 1, 1.86, 1.86)
# m'' of the logistic mean plogis(6 (x - 0.5)).
m2true <- function(x) {
  p <- stats::plogis(6 * (x - 0.5))
  36 * p * (1 - p) * (1 - 2 * p)
}
orig_m2 <- get(".plugin_m2", envir = asNamespace("Tavirel"))
one <- function(seed) {
  set.seed(seed)
  d <- reg_draw("bounded", n)
  x <- d$x
  y <- d$y
  z <- rnorm(1L)
  g <- seq(0, 1, length.out = 201)
  mg <- cs$m(g)
  fit <- function(h) kernel_regression(x, y, g, h, degree = 1, progress = FALSE)$fit
  hdpi <- kernel_regression(x, y, g, "dpi", degree = 1, progress = FALSE)$bandwidth
  # The selection maps the design to [0, 1] by its range (n <= 5000: no
  # subsample), so the pilot's m'' at G is m''(x0 + G r) r^2. (Forked
  # workers: the replacement stays in this process.)
  x0 <- min(x)
  r <- diff(range(x))
  h <- vapply(seq_along(ts), function(i) {
    t <- ts[i]
    b <- bias[i]
    assignInNamespace(".plugin_m2", function(x, w, y, G, g, call)
      m2true(x0 + G * r) * r^2 * sqrt(b) * exp(t * z / 2), "Tavirel")
    on.exit(assignInNamespace(".plugin_m2", orig_m2, "Tavirel"))
    kernel_regression(x, y, g, "dpi", degree = 1, progress = FALSE)$bandwidth
  }, 0)
  bo <- best_h(fit, g, mg, hdpi)
  hh <- c(hdpi, h)
  c(vapply(hh, function(b) ise_at(fit(b), g, mg) / bo[["ise"]], 0), log(hh))
}
M <- do.call(rbind, mclapply(seq_len(reps), function(r) one(1000L * r + n %% 997),
                             mc.cores = cores))
k <- length(ts) + 1L
lab <- c("default", sprintf("true m'', theta22 x %.2f, sd of its log %.2f", bias, ts))
for (i in seq_len(k))
  cat(sprintf("%-48s median %.3f  p90 %.2f  sd log h %.2f\n", lab[i], median(M[, i]),
              quantile(M[, i], 0.9), sd(M[, k + i])))

# Second part: the default's own pilot (local cubic, Gaussian kernel) at
# its pilot bandwidths times cg, with the share a of the pilot's estimated
# variance taken out of the functional: theta22 from
#   int_I (m''-hat^2 - a Var m''-hat),
# Var m''-hat = 4 / g^4 c' Q c at each point of G, c the third row of the
# inverse of the local cubic's moment matrix, Q_ab = sum_j K_j^2 u_j^(a+b)
# e_j (e the pseudo-residuals), kept at least 5 % of the uncorrected
# integral; m''-hat is scaled to that integral (the criterion's pointwise
# shape unchanged). cg = 1, a = 0 is the default itself.
tav <- asNamespace("Tavirel")
pilot_hook <- function(cg, a) function(x, w, y, G, g, call) {
  g <- g * cg
  E <- tav$.pseudo_residuals(x, matrix(y, ncol = 1L), w)
  A <- tav$.grid_sums(x, w, matrix(y, ncol = 1L), G, g, c(0, 0, 1), 7L, 4L, pointwise = TRUE)
  Q <- tav$.grid_sums(x, w, E, G, g, c(0, 0, 1), 7L, 7L, square = c(FALSE, TRUE),
                      pointwise = TRUE)
  ng <- length(G)
  m2 <- v <- numeric(ng)
  for (i in seq_len(ng)) {
    S <- matrix(A[i, 1L, outer(1:4, 1:4, "+") - 1L], 4L, 4L)
    QQ <- matrix(Q[i, 1L, 7L + outer(1:4, 1:4, "+") - 1L], 4L, 4L)
    c3 <- solve(S)[3L, ]
    m2[i] <- 2 * sum(c3 * A[i, 1L, 7L + 1:4]) / g[i]^2
    v[i] <- 4 * drop(c3 %*% QQ %*% c3) / g[i]^4
  }
  om <- rep(diff(range(G)) / (ng - 1L), ng)
  om[c(1L, ng)] <- om[1L] / 2
  th <- sum(om * m2^2)
  m2 * sqrt(max(sum(om * (m2^2 - a * v)), 0.05 * th) / th)
}
pv <- list(c(1, 0), c(1, 1), c(1.5, 0), c(1.5, 1), c(2, 0), c(2, 1))
two <- function(seed) {
  set.seed(seed)
  d <- reg_draw("bounded", n)
  g <- seq(0, 1, length.out = 201)
  mg <- cs$m(g)
  fit <- function(h) kernel_regression(d$x, d$y, g, h, degree = 1, progress = FALSE)$fit
  h <- vapply(pv, function(v) {
    assignInNamespace(".plugin_m2", pilot_hook(v[1L], v[2L]), "Tavirel")
    on.exit(assignInNamespace(".plugin_m2", orig_m2, "Tavirel"))
    kernel_regression(d$x, d$y, g, "dpi", degree = 1, progress = FALSE)$bandwidth
  }, 0)
  bo <- best_h(fit, g, mg, h[1L])
  c(vapply(h, function(b) ise_at(fit(b), g, mg) / bo[["ise"]], 0), log(h))
}
M <- do.call(rbind, mclapply(seq_len(reps), function(r) two(1000L * r + n %% 997),
                             mc.cores = cores))
k <- length(pv)
for (i in seq_len(k))
  cat(sprintf("%-48s median %.3f  p90 %.2f  sd log h %.2f\n",
              sprintf("pilot bandwidths x %.1f, variance share %.0f", pv[[i]][1L], pv[[i]][2L]),
              median(M[, i]), quantile(M[, i], 0.9), sd(M[, k + i])))
