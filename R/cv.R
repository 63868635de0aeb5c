# Bandwidth selection by exact leave-one-out cross-validation.
#
# Regression: CV(h) = sum_i w_i (y_i - f_{-i}(x_i))^2 / sum_i w_i, where
# f_{-i} is the local polynomial fit without observation i. The moment sums
# at the observations hold each observation's own term, whose scaled
# difference is exactly 0, so it enters only the order-0 sums: removing
# K(0) w_i from S_00 and K(0) w_i y_i from T_0 gives the leave-one-out
# moments exactly (to the rounding of the sums), for every degree and
# dimension, from one sweep per bandwidth; where the own term dominates and
# the subtraction would cancel the rest, the leave-one-out moments are
# summed directly (see .cv_cancel). An observation whose leave-one-out fit
# is undetermined (alone in its window, or too few distinct neighbours for
# the degree) is left out of the mean and counted; a bandwidth that leaves
# out more than .cv_left_out_max of the observations gets CV = Inf.
#
# Density: likelihood cross-validation, maximising the weighted mean
# leave-one-out log-likelihood LCV(h) = sum_i w_i log f_{-i}(x_i) / sum_i w_i
# (-Inf when some f_{-i}(x_i) is 0); in one dimension, up to 3000
# observations, the named compact kernels take the Gaussian's maximiser
# times the ratio of canonical bandwidths, and on
# rounded data in one dimension f_{-i}(x_i) is its mean over the rounding
# cell of x_i (see .cv_density_bandwidth()). Where some observation
# lies beyond Tukey's far-out fences of its coordinate (the quartiles less
# or plus 3 times the interquartile range), the tail beyond each such fence
# is trimmed, as in the weighted Kullback-Leibler criterion of Hall (1987):
#   LCV_R(h) = sum_{i in R} w_i log f_{-i}(x_i) / W + int_{outside R} fhat,
# R the box between the fences (unbounded on a side without far-out
# observations), the mass term computed from the kernel's distribution
# function. With nothing beyond the fences R is the whole space and LCV_R
# is LCV (fhat integrates to 1). An observation far out in the tail would
# otherwise decide the bandwidth: it must have a neighbour inside a compact
# kernel's window, and its log-likelihood dominates the mean (t_3 data,
# n = 500: ISE 30 times the best bandwidth's in the median, against 1.6
# trimmed). Trimming needs the kernel's distribution function: the named
# kernels, as products in d >= 2 dimensions; spherical kernels in d >= 2 and
# codes that are not a kernel are searched untrimmed.
# For the Gaussian also least squares, minimising
#   LSCV(h) = int fhat^2 - 2 sum_i w_i f_{-i}(x_i) / W,
# with int fhat^2 = sum_ij w_i w_j phi_{sqrt(2) h}(x_i - x_j) / W^2 from one
# sweep with the Gaussian at bandwidth sqrt(2) h (cut off by the library at
# 5 of those bandwidths, as every Gaussian sum here is).
# f_{-i}(x_i) = (sum_j w_j K_h(x_j - x_i) - K_h(0) w_i) / (W - w_i), with the
# sum over j != i formed directly where the subtraction cancels (see
# .cv_cancel).
#
# Search. In d dimensions the bandwidths are a * r_k, r_k the range of
# coordinate k, and the search is over a in the bracket [1/500, 1/2] (for
# the compact kernels the bandwidth is the half-width of the support, for
# the Gaussian its standard deviation): the criterion is evaluated at 20
# log-spaced values of a, then minimised by golden section with parabolic
# steps (optimize(), on log a, tolerance 1e-4) between the neighbours of
# the best of them (the likelihood is maximised the same way). The chosen
# bandwidth is the best value found; every evaluation is kept as the
# criterion curve. In d >= 2 the best common scale is refined to one
# bandwidth per coordinate by Nelder-Mead on their logarithms.

.cv_bracket <- c(1 / 500, 1 / 2)
.cv_points <- 20L
# Regression: a bandwidth at which the leave-one-out fit is undetermined at
# more than this share of the observations scores Inf.
.cv_left_out_max <- 0.1
# Density, likelihood: the share of observations alone in their window that
# may be left out. 0: none, a bandwidth at which one is alone scores -Inf.
# (Leaving out even a few tail observations lets the likelihood gain by
# dropping them: with 10 of 10000 normal observations allowed, the chosen
# standard deviation fell from 0.161 to 0.040.)
.cv_density_left_out_max <- 0

# Leave-one-out by subtraction: an observation's sum less its own term
# K(0) w_i loses the digits of the rest when the own term dominates (a
# heavy weight, or an observation nearly alone in its window): the rounding
# of the full sum, a few units in its last place, is then amplified by
# S_i / (S_i - K(0) w_i). Where that factor exceeds 2^10 (the rest is below
# .cv_cancel of the full sum) the leave-one-out sums are formed directly
# from the other observations instead (.loo_moments()), so that every
# leave-one-out sum keeps about 1e-12 relative accuracy, and the criteria
# about 1e-12 of a dense leave-one-out computation.
.cv_cancel <- 2^-10
# Groups of at most this many observations get their sums over each other
# from all pairs (.loo_pairs()).
.cv_leaf <- 24L

# D restricted to the observations j (in increasing order, so that the
# first coordinate stays sorted).
.lp_subset <- function(D, j) {
  D$X <- D$X[j, , drop = FALSE]
  if (!is.null(D$w)) D$w <- D$w[j]
  if (!is.null(D$Y)) D$Y <- D$Y[j, , drop = FALSE]
  D$n <- length(j)
  D$order <- NULL
  D
}

# Moment sums (as .lp_moments()) at the observations idx, each over all the
# other observations, its own term left out rather than subtracted: the
# observations outside idx in one sweep, those inside from .loo_within().
.loo_moments <- function(D, idx, h, codes, ctl, call, basis, response = TRUE) {
  idx <- sort(idx)
  rest <- seq_len(D$n)[-idx]
  G <- D$X[idx, , drop = FALSE]
  out <- .lp_moments(.lp_subset(D, rest), G, h, codes, ctl, call, basis, response = response)
  inner <- .loo_within(D, idx, h, codes, ctl, call, basis, response)
  out$S <- out$S + inner$S
  if (response) out$T <- out$T + inner$T
  out
}

# For each observation i of idx the moment sums over idx without i: halves
# of idx (alternate elements) in one sweep each against the other half, and
# each half's sums over itself in turn, down to groups of .cv_leaf, which
# take all pairs.
.loo_within <- function(D, idx, h, codes, ctl, call, basis, response) {
  k <- length(idx)
  if (k <= .cv_leaf) return(.loo_pairs(D, idx, h, codes, basis, response))
  A <- idx[c(TRUE, FALSE)]
  B <- idx[c(FALSE, TRUE)]
  nb <- nrow(basis)
  r <- if (response) ncol(D$Y) else 0L
  S <- array(0, c(k, nb, nb))
  Tm <- if (r) array(0, c(k, nb, r)) else NULL
  for (part in list(list(A, B, c(TRUE, FALSE)), list(B, A, c(FALSE, TRUE)))) {
    at <- seq_len(k)[part[[3L]]]
    m1 <- .lp_moments(.lp_subset(D, part[[2L]]), D$X[part[[1L]], , drop = FALSE], h, codes,
                      ctl, call, basis, response = response)
    m2 <- .loo_within(D, part[[1L]], h, codes, ctl, call, basis, response)
    S[at, , ] <- m1$S + m2$S
    if (r) Tm[at, , ] <- m1$T + m2$T
  }
  list(S = S, T = Tm)
}

# The sums over idx without i, for each i of idx, from all pairs: kernel
# weights of the library at the scaled differences u = (x_j - x_i) / h
# inside the window of the first coordinate (|x_j1 - x_i1| <= 5 h for the
# Gaussian, h otherwise), and the monomials of u.
.loo_pairs <- function(D, idx, h, codes, basis, response) {
  k <- length(idx)
  nb <- nrow(basis)
  r <- if (response) ncol(D$Y) else 0L
  S <- array(0, c(k, nb, nb))
  Tm <- if (r) array(0, c(k, nb, r)) else NULL
  if (k < 2L) return(list(S = S, T = Tm))
  pr <- expand.grid(i = seq_len(k), j = seq_len(k))
  pr <- pr[pr$i != pr$j, , drop = FALSE]
  X <- D$X[idx, , drop = FALSE]
  diff1 <- X[pr$j, 1L] - X[pr$i, 1L]
  pr <- pr[abs(diff1) <= .window(codes[1L]) * h[1L], , drop = FALSE]
  if (!nrow(pr)) return(list(S = S, T = Tm))
  U <- (X[pr$j, , drop = FALSE] - X[pr$i, , drop = FALSE]) / rep(h, each = nrow(pr))
  K <- kernel_weight(U, codes[1:2], if (codes[3L] == 1) "product" else "spherical")
  wj <- if (is.null(D$w)) K else K * D$w[idx][pr$j]
  mono <- function(e) {
    v <- wj
    for (c in seq_len(ncol(U))) if (e[c] > 0) v <- v * U[, c]^e[c]
    v
  }
  add <- function(v) {
    out <- numeric(k)
    out[seq_len(k)] <- vapply(split(v, factor(pr$i, levels = seq_len(k))), sum, 0)
    out
  }
  for (a in seq_len(nb)) for (b in seq_len(nb)) S[, a, b] <- add(mono(basis[a, ] + basis[b, ]))
  if (r) for (c in seq_len(r)) for (a in seq_len(nb))
    Tm[, a, c] <- add(mono(basis[a, ]) * D$Y[idx, c][pr$j])
  list(S = S, T = Tm)
}

# The leave-one-out moments at every observation: the full sums less each
# observation's own term (which enters only the order-0 sums: its scaled
# difference is 0), and the direct sums where the subtraction cancels.
.cv_loo <- function(D, h, codes, ctl, call, basis, response = TRUE) {
  k0 <- .kernel_at0(codes, D$d)
  w <- if (is.null(D$w)) rep(1, D$n) else D$w
  mo <- .lp_moments(D, D$X, h, codes, ctl, call, basis, response = response)
  full <- mo$S[, 1L, 1L]
  mo$S[, 1L, 1L] <- full - k0 * w
  if (response) for (c in seq_len(ncol(D$Y)))
    mo$T[, 1L, c] <- mo$T[, 1L, c] - k0 * w * D$Y[, c]
  flag <- which(w > 0 & !(mo$S[, 1L, 1L] >= .cv_cancel * full))
  if (length(flag)) {
    # An observation alone in its window (no other one within the window's
    # half-width plus a margin above the rounding of the sweep's window
    # test, in the first coordinate) has leave-one-out sums of exactly 0.
    x1 <- D$X[, 1L]
    xf <- x1[flag]
    reach <- .window(codes[1L]) * h[1L]
    marg <- 1e-6 * reach + 16 * .Machine$double.eps * (abs(xf) + reach)
    inside <- findInterval(xf + reach + marg, x1) -
      findInterval(xf - reach - marg, x1, left.open = TRUE)
    alone <- flag[inside <= 1L]
    mo$S[alone, , ] <- 0
    if (response) mo$T[alone, , ] <- 0
    flag <- flag[inside > 1L]
  }
  if (length(flag)) {
    dm <- .loo_moments(D, flag, h, codes, ctl, call, basis, response)
    mo$S[flag, , ] <- dm$S
    if (response) mo$T[flag, , ] <- dm$T
  }
  mo
}

# Sum of the weights without each observation's own: W - w_i, except for
# the one observation that can hold more than half of W, whose rest is
# summed directly.
.cv_rest_weight <- function(w) {
  W <- sum(w)
  out <- W - w
  i <- which.max(w)
  if (length(i) && w[i] > W / 2) out[i] <- sum(w[-i])
  out
}

# ---- One coordinate: all bandwidths of a set in one pass ----------------
#
# In one dimension, up to .cv_set_max_n observations, the leave-one-out
# sums come from the compiled layer's cv_sums, which adds for each
# observation the terms of the others only (nothing is subtracted), for a
# whole set of bandwidths in one pass: the 20 bandwidths of the search's
# first stage in one call, each later step of the search in one more.

# The leave-one-out sums for the bandwidths hs (one coordinate): an
# n x K x C array, C = nmom + r nt (see src/layer/cv.cpp).
.cv_sums <- function(D, hs, codes, nmom, nt, response) {
  hs <- as.double(hs)
  res <- .Call(C_cv_sums, D$X[, 1L], if (is.null(D$w)) NULL else as.double(D$w),
               if (response) D$Y else NULL, hs, .window(codes[1L]) * hs,
               as.double(codes), as.double(nmom), as.double(nt))
  r <- if (response) ncol(D$Y) else 0L
  array(res, c(D$n, length(hs), nmom + r * nt))
}

# Leave-one-out density criteria at each bandwidth of hs (one coordinate):
# the mean log-likelihood or the least-squares criterion, as .cv_density().
.cv_density_set <- function(D, hs, codes, method, region = NULL, floor = NULL) {
  n <- D$n
  K <- length(hs)
  w <- if (is.null(D$w)) rep(1, n) else D$w
  W <- sum(w)
  use <- w > 0
  rest <- .cv_rest_weight(w)
  all_h <- if (method == "likelihood") hs else c(hs, hs * sqrt(2))
  M <- .cv_sums(D, all_h, codes, 1L, 0L, FALSE)
  left <- below <- numeric(K)
  v <- vapply(seq_len(K), function(k) {
    floo <- M[, k, 1L] / (rest * hs[k])
    if (method == "likelihood") {
      v <- .cv_likelihood(D, floo, w, use, hs[k], codes, region, floor)
      left[k] <<- attr(v, "left_out")
      below[k] <<- attr(v, "below")
      return(as.vector(v))
    }
    # int fhat^2: all pairs at sqrt(2) h, each observation's own term too.
    h2 <- hs[k] * sqrt(2)
    Q <- M[, K + k, 1L] + .kernel_at0(codes, 1L) * w
    sum(w * Q) / (W^2 * h2) - 2 * sum((w * floo)[use]) / W
  }, 0)
  structure(v, left_out = left, below = below)
}

# Leave-one-out regression criteria at each bandwidth of hs (one
# coordinate), as .cv_regression(): the local systems of all observations
# and bandwidths solved at once by .lp_invcol().
.cv_regression_set <- function(D, hs, codes, degree) {
  n <- D$n
  K <- length(hs)
  nb <- degree + 1L
  nmom <- 2L * degree + 1L
  r <- ncol(D$Y)
  w <- if (is.null(D$w)) rep(1, n) else D$w
  use <- rep(w > 0, K)
  wK <- rep(w, K)
  M <- .cv_sums(D, hs, codes, nmom, nb, TRUE)
  # Rows (i, k) with i fastest.
  S <- array(0, c(n * K, nb, nb))
  for (a in seq_len(nb)) for (b in seq_len(nb)) S[, a, b] <- M[, , a + b - 1L]
  a <- .lp_invcol(S, 1L)
  # As .cv_regression_sweep(): undetermined fits left out, up to
  # .cv_left_out_max of the observations.
  und <- is.na(a[, 1L]) & use
  left <- colSums(matrix(und, n, K))
  ok <- use & !und
  wsum <- colSums(matrix(ifelse(ok, wK, 0), n, K))
  tot <- numeric(K)
  for (c in seq_len(r)) {
    Tc <- matrix(0, n * K, nb)
    for (j in seq_len(nb)) Tc[, j] <- M[, , nmom + (c - 1L) * nb + j]
    res <- rep(D$Y[, c], K) - rowSums(a * Tc)
    tot <- tot + colSums(matrix(ifelse(ok, wK * res^2, 0), n, K)) / wsum
  }
  tot[left > .cv_left_out_max * sum(w > 0)] <- Inf
  structure(tot / r, left_out = left)
}

# Whether the criteria of D go through the compiled layer's pairs (one
# coordinate, at most .cv_set_max_n observations) rather than the library's
# sweeps. The layer calls the library's kernel once per pair and
# bandwidth, the sweeps evaluate it inline, several times faster per pair,
# but each sweep costs the R work of its call: measured on this package
# (Epanechnikov, uniform data, 20 + about 10 bandwidths) the layer takes
# 0.014 s against 0.038 s for 272 observations, the two break even near
# 900, and at 5000 the sweeps take 0.36 s against 0.78 s.
.cv_set_max_n <- 800L
.cv_use_set <- function(D) D$d == 1L && D$n <= .cv_set_max_n

# Leave-one-out regression criterion at bandwidth h (one per coordinate).
.cv_regression <- function(D, h, codes, degree, ctl, call) {
  if (.cv_use_set(D)) return(.cv_regression_set(D, h, codes, degree))
  .cv_regression_sweep(D, h, codes, degree, ctl, call)
}

# The same from the library's sweeps at the observations (.cv_loo()).
.cv_regression_sweep <- function(D, h, codes, degree, ctl, call) {
  basis <- .lp_basis(D$d, degree)
  w <- if (is.null(D$w)) rep(1, D$n) else D$w
  mo <- .cv_loo(D, h, codes, ctl, call, basis)
  a <- .lp_invcol(mo$S, 1L)
  use <- w > 0
  left <- sum(use & is.na(a[, 1L]))
  if (left > .cv_left_out_max * sum(use)) return(structure(Inf, left_out = left))
  use <- use & !is.na(a[, 1L])
  tot <- 0
  for (c in seq_len(ncol(D$Y))) {
    res <- D$Y[, c] - rowSums(a * .lp_slab(mo$T, c))
    tot <- tot + sum((w * res^2)[use]) / sum(w[use])
  }
  structure(tot / ncol(D$Y), left_out = left)
}

# Leave-one-out density criterion: for "likelihood" the weighted mean
# log-likelihood sum_i w_i log f_{-i}(x_i) / W (-Inf where some
# f_{-i}(x_i) is 0), to be maximised; for "least-squares" the criterion
# int fhat^2 - 2 sum_i w_i f_{-i}(x_i) / W, to be minimised.
.cv_density <- function(D, h, codes, method, ctl, call, region = NULL, floor = NULL) {
  if (.cv_use_set(D)) return(.cv_density_set(D, h, codes, method, region, floor))
  .cv_density_sweep(D, h, codes, method, ctl, call, region, floor)
}

# The same from the library's sweeps at the observations (.cv_loo()).
.cv_density_sweep <- function(D, h, codes, method, ctl, call, region = NULL, floor = NULL) {
  basis <- .lp_basis(D$d, 0L)
  w <- if (is.null(D$w)) rep(1, D$n) else D$w
  W <- sum(w)
  hp <- prod(h)
  S <- .cv_loo(D, h, codes, ctl, call, basis, response = FALSE)$S[, 1L, 1L]
  floo <- S / (.cv_rest_weight(w) * hp)
  use <- w > 0
  if (method == "likelihood") return(.cv_likelihood(D, floo, w, use, h, codes, region, floor))
  h2 <- h * sqrt(2)
  Q <- .lp_moments(D, D$X, h2, codes, ctl, call, basis, response = FALSE)$S[, 1L, 1L]
  sum(w * Q) / (W^2 * prod(h2)) - 2 * sum((w * floo)[use]) / W
}

# The likelihood criterion from the leave-one-out densities floo at the
# observations (use: those of positive weight), with the left-out count as
# the attribute "left_out": observations alone in their window
# (f_{-i}(x_i) = 0) are left out up to the share .cv_density_left_out_max,
# beyond it the criterion is -Inf. region: NULL, or the fences of
# .cv_fences(); only the observations inside them count, and the estimate's
# mass outside them is added.
.cv_likelihood <- function(D, floo, w, use, h, codes, region, floor = NULL) {
  if (!is.null(floor)) return(.cv_floor_score(D, floo, w, use, h, codes, region, floor))
  W <- sum(w[use])
  out <- 0
  if (!is.null(region)) {
    inside <- rep(TRUE, D$n)
    mass <- w
    for (k in seq_len(D$d)) {
      xk <- D$X[, k]
      inside <- inside & xk >= region$lo[k] & xk <= region$hi[k]
      mass <- mass * (.kernel_cdf((region$hi[k] - xk) / h[k], codes, k == 1L) -
                      .kernel_cdf((region$lo[k] - xk) / h[k], codes, k == 1L))
    }
    use <- use & inside
    # The estimate's mass: 1, less the Gaussian's tails beyond its cut.
    total <- .kernel_cdf(Inf, codes, TRUE) - .kernel_cdf(-Inf, codes, TRUE)
    out <- max(0, total - sum(mass) / W)
  }
  left <- sum(use & !(floo > 0))
  if (left > .cv_density_left_out_max * sum(use))
    return(structure(-Inf, left_out = left, below = 0))
  use <- use & floo > 0
  structure(if (is.null(region)) sum((w * log(floo))[use]) / sum(w[use])
            else sum((w * log(floo))[use]) / W + out, left_out = left, below = 0)
}

# The distribution function of the kernel at h = 1, where one is known: the
# Gaussian's pnorm(), constant beyond the library's cut at .window(0) in the
# first coordinate (first = TRUE), and for the named kernels
# c * (1 - |u|^p)^q on [-1, 1] 1/2 + sign(u) pbeta(|u|^p, 1/p, q + 1) / 2
# (the substitution v = |u|^p turns the kernel's integral into the
# incomplete beta function).
.kernel_cdf <- function(u, codes, first = TRUE) {
  p <- codes[1L]
  if (p == 0) {
    cut <- if (first) .window(0) else Inf
    return(stats::pnorm(pmin(pmax(u, -cut), cut)))
  }
  u <- pmin(pmax(u, -1), 1)
  0.5 + sign(u) * stats::pbeta(abs(u)^p, 1 / p, codes[2L] + 1) / 2
}

# ---- The likelihood with a density floor (one coordinate) ---------------
#
# For a > 0 the log score with a floor,
#   S_a(f, x) = (log f(x) + 1) 1{f(x) >= a} + log(a) 1{f(x) < a} - int f 1{f >= a},
# is the Bregman score of the convex phi_a(f) = f log max(f, a), hence a
# proper scoring rule; with a below every value of f it is the log score
# log f(x) (f integrating to 1). Its divergence is the Kullback-Leibler
# divergence where the densities exceed a and nothing where both are below
# it, so observations where the estimate rests on less than a (isolated
# tail points) no longer decide the bandwidth. The criterion is
#   LCV_a(h) = sum_{i in R} w_i [(log f_i + 1) 1{f_i >= a} + log(a) 1{f_i < a}] / W
#              - int_R fhat 1{fhat >= a} + total - W_R / W,
# f_i the leave-one-out density at x_i (its mean over x_i's rounding cell
# on rounded data), fhat the full estimate, total its whole mass (1, less
# the Gaussian's tails beyond its cut), R the box between the far-out
# fences where the tails are trimmed (the whole line otherwise) and W_R
# the weight inside it; the last two terms make it equal to the criterion
# without a floor when a is below every value (so the two compare
# directly). An observation alone in a compact kernel's window scores
# log(a): the criterion stays finite below the widest gap.
#
# The floor is fixed before the search and scales with the data: the
# density one observation alone gives at the kernel's normal-reference
# bandwidth, a = K(0) / (n h0), h0 = (8 sqrt(pi) R(K) / (3 mu2(K)^2 n))^(1/5) s
# with s = min(sd, IQR / 1.349) of the observations of positive weight
# (weighted where there are weights; n = W^2 / sum w_i^2, the number of
# equally weighted observations the weights are worth).
.cv_floor_level <- function(D, codes) {
  x <- D$X[, 1L]
  w <- if (is.null(D$w)) rep(1, D$n) else D$w
  keep <- w > 0
  x <- x[keep]
  w <- w[keep]
  W <- sum(w)
  n <- W^2 / sum(w^2)
  m <- sum(w * x) / W
  sdv <- sqrt(sum(w * (x - m)^2) / W * n / max(n - 1, 1))
  cw <- cumsum(w) / W   # x sorted: the weighted quartiles
  q <- if (is.null(D$w)) stats::quantile(x, c(0.25, 0.75), names = FALSE)
       else x[pmin(findInterval(c(0.25, 0.75), cw, left.open = TRUE) + 1L, length(x))]
  iq <- (q[2L] - q[1L]) / 1.349
  s <- if (iq > 0) min(sdv, iq) else sdv
  km <- .kernel_moments(codes)
  h0 <- (8 * sqrt(pi) * km[["R"]] / (3 * km[["mu2"]]^2 * n))^(1 / 5) * s
  list(level = .kernel_at0(codes, 1L) / (n * h0), h0 = h0, n = n)
}

# The whole mass of the estimate: 1, less the Gaussian's tails beyond the
# library's cut.
.kernel_total <- function(codes) .kernel_cdf(Inf, codes, TRUE) - .kernel_cdf(-Inf, codes, TRUE)

# sum_j w_j F((t - x_j) / h) / W at each t (x sorted, cw = c(0, cumsum(w))):
# the observations more than a window below t count whole, those in the
# window by the kernel's distribution function.
.cv_cdf_sums <- function(x, w, cw, h, codes, t) {
  if (!length(t)) return(numeric(0))
  r <- .window(codes[1L]) * h
  lo <- findInterval(t - r, x)
  hi <- findInterval(t + r, x)
  cnt <- hi - lo
  out <- cw[lo + 1L]
  if (sum(cnt)) {
    j <- sequence(cnt, lo + 1L)
    g <- rep.int(seq_along(t), cnt)
    part <- rowsum(w[j] * .kernel_cdf((t[g] - x[j]) / h, codes), g, reorder = TRUE)
    out[as.integer(rownames(part))] <- out[as.integer(rownames(part))] + part[, 1L]
  }
  out / cw[length(cw)]
}

# int_lo^hi fhat 1{fhat >= a}, fhat the estimate at h of the (sorted)
# observations of D. fhat is summed by the library on a grid of spacing
# h / 8 over the data's range widened by the kernel's window, the crossings
# of the level a are located by linear interpolation between grid points,
# refined by secant steps (below), and the mass between consecutive
# crossings is exact, from the kernel's distribution function. Interpolation
# alone misplaces a crossing by about (h / 8)^2 |fhat''| / (8 |fhat'|), of
# the order of h / 500 in an exponential tail, which changes the mass by
# about a h / 500 per crossing: near the maximum as much as the criterion
# changes over a few per cent of h, hence the refinement.
.cv_floor_step <- 1 / 8
.cv_floor_secant <- 3L
.cv_floor_mass <- function(D, h, codes, a, lo = -Inf, hi = Inf) {
  x <- D$X[, 1L]
  w <- if (is.null(D$w)) rep(1, D$n) else D$w
  W <- sum(w)
  reach <- .window(codes[1L]) * h
  g <- seq(x[1L] - reach, x[D$n] + reach, by = .cv_floor_step * h)
  fh <- function(t) .convol_call(x / h, w, t / h, D$n, length(t), 1, 1, as.double(codes)) / (W * h)
  fg <- fh(g)
  up <- fg >= a
  if (!any(up)) return(0)
  # The crossing between grid points k and k + 1: linear interpolation,
  # then secant steps kept inside the cell (each an exact sum at the new
  # points), which take the error from about (h / 8)^2 |fhat''| / (8 |fhat'|)
  # to below 1e-6 h.
  cross <- function(k) {
    if (!length(k)) return(numeric(0))
    x0 <- g[k]; f0 <- fg[k]; x1 <- g[k + 1L]; f1 <- fg[k + 1L]
    lo_c <- x0; hi_c <- x1
    for (it in seq_len(.cv_floor_secant)) {
      t <- x1 - (f1 - a) * (x1 - x0) / (f1 - f0)
      t[!is.finite(t)] <- x1[!is.finite(t)]
      t <- pmin(pmax(t, lo_c), hi_c)
      ft <- fh(t)
      x0 <- x1; f0 <- f1; x1 <- t; f1 <- ft
    }
    x1
  }
  dd <- diff(up)
  L <- cross(which(dd == 1L))
  R <- cross(which(dd == -1L))
  if (up[1L]) L <- c(g[1L], L)
  if (up[length(up)]) R <- c(R, g[length(g)])
  L <- pmax(L, lo)
  R <- pmin(R, hi)
  ok <- R > L
  if (!any(ok)) return(0)
  cw <- c(0, cumsum(w))
  sum(.cv_cdf_sums(x, w, cw, h, codes, R[ok]) - .cv_cdf_sums(x, w, cw, h, codes, L[ok]))
}

# The criterion LCV_a from the leave-one-out densities floo (above), with
# the observations scored below the floor as the attribute "below" (none is
# left out: the attribute "left_out" is 0).
.cv_floor_score <- function(D, floo, w, use, h, codes, region, floor) {
  W <- sum(w[use])
  a <- floor$level
  lo <- -Inf
  hi <- Inf
  if (!is.null(region)) {
    lo <- region$lo[1L]
    hi <- region$hi[1L]
    xk <- D$X[, 1L]
    use <- use & xk >= lo & xk <= hi
  }
  up <- use & floo >= a
  low <- use & !up
  s <- sum((w * log(floo))[up]) + sum(w[up]) + log(a) * sum(w[low])
  v <- s / W - .cv_floor_mass(D, h, codes, a, lo, hi) + .kernel_total(codes) - sum(w[use]) / W
  structure(v, left_out = 0, below = sum(low))
}

# Whether the likelihood of codes on D takes the floor: only where a named
# compact kernel runs its own criterion in one coordinate, that is above
# .cv_density_full_n(Gaussian) = 3000 observations (n, before any
# subsample; the floor is then computed for the data the criterion sees).
# There an observation alone in its window would make the criterion -Inf
# and confine the maximum to just above the widest gap; with the floor it
# scores log(a) instead. Paired runs on the study's data sets
# (docs/statistics.md): ISE / best ISE median / p90 at n = 5000, normal
# 1.07 / 1.81 against 1.16 / 2.44, bimodal 1.04 / 1.25 against
# 1.22 / 10.54; at 1e5 1.07 / 1.25 against 1.10 / 1.85 and 1.03 / 1.09
# against 1.08 / 1.94; skewed and heavy unchanged. Up to 3000 observations
# (searched with the Gaussian), for the Gaussian itself and in d >= 2 the
# criterion is the plain one: at n = 500 the floor made the normal and
# skewed rows worse.
.cv_use_floor <- function(D, codes, n) {
  D$d == 1L && codes[1L] > 0 && !is.null(.codes_name(codes)) &&
    n > .cv_density_full_n(c(0, 0, 1))
}

# Tukey's far-out fences of each coordinate of D's observations of positive
# weight (quartiles -/+ 3 IQR), a side set to -Inf or Inf where no
# observation lies beyond it; NULL where nothing lies beyond any fence or
# the kernel has no distribution function here (spherical kernels in
# d >= 2, codes that are not a named kernel).
.cv_fences_k <- 3
.cv_fences <- function(D, codes) {
  if (codes[1L] < 0 || (codes[1L] > 0 && is.null(.codes_name(codes))) ||
      (D$d > 1L && codes[3L] != 1))
    return(NULL)
  X <- if (is.null(D$w)) D$X else D$X[D$w > 0, , drop = FALSE]
  lo <- hi <- numeric(D$d)
  for (k in seq_len(D$d)) {
    q <- stats::quantile(X[, k], c(0.25, 0.75), names = FALSE)
    f <- q + c(-1, 1) * .cv_fences_k * (q[2L] - q[1L])
    lo[k] <- if (any(X[, k] < f[1L])) f[1L] else -Inf
    hi[k] <- if (any(X[, k] > f[2L])) f[2L] else Inf
  }
  if (all(is.infinite(c(lo, hi)))) return(NULL)
  list(lo = lo, hi = hi)
}

# Minimises crit(h) (maximise = TRUE: maximises it) over h = a * sc, a in
# the bracket [max(1/500, lower / sc), 1/2] (lower: the smallest bandwidth
# per coordinate). Returns the chosen bandwidths and the curve (all
# evaluations, by bandwidth, with the criterion as crit gives it), and the
# number of observations the criterion left out at the chosen bandwidth
# (crit gives it as the attribute "left_out") and the number it scored
# below a density floor (the attribute "below"). crit_set, where given (one
# coordinate), gives the criterion at each of a vector of bandwidths in one
# call; the first stage then takes one call.
.cv_search <- function(crit, sc, call, maximise = FALSE, lower = rep(0, length(sc)),
                       ctl = NULL, crit_set = NULL) {
  if (.phase_begin(ctl, "cross-validation",
                   .cv_points + 18L + if (length(sc) > 1L) 40L * length(sc) else 0L))
    on.exit(.phase_end())
  sgn <- if (maximise) -1 else 1
  lo_a <- max(.cv_bracket[1L], lower / sc)
  if (lo_a >= .cv_bracket[2L]) lo_a <- .cv_bracket[2L] / 2
  a <- exp(seq(log(lo_a), log(.cv_bracket[2L]), length.out = .cv_points))
  seen <- new.env()
  seen$a <- numeric(0)
  seen$v <- numeric(0)
  seen$left <- seen$below <- numeric(0)
  count <- function(v, what, k) if (is.null(attr(v, what))) rep(0, k) else attr(v, what)
  f <- function(ai) {
    .phase_step(length(seen$a) + 1L)
    v <- crit(ai * sc)
    seen$a <- c(seen$a, ai)
    seen$v <- c(seen$v, v)
    seen$left <- c(seen$left, count(v, "left_out", 1L))
    seen$below <- c(seen$below, count(v, "below", 1L))
    sgn * as.vector(v)
  }
  if (is.null(crit_set)) {
    v <- vapply(a, f, 0)
  } else {
    .phase_step(length(a))
    vs <- crit_set(a * sc)
    seen$a <- a
    seen$v <- as.vector(vs)
    seen$left <- count(vs, "left_out", length(a))
    seen$below <- count(vs, "below", length(a))
    v <- sgn * seen$v
  }
  if (!any(is.finite(v)))
    .fail(call, "`bandwidth` = \"cv\": the criterion is undefined at every bandwidth of the bracket (%g to %g times the range of the data): too few distinct observations, or one without neighbours within the largest; give a number",
          lo_a, .cv_bracket[2L])
  k <- which.min(v)
  lo <- a[max(k - 1L, 1L)]
  hi <- a[min(k + 1L, length(a))]
  big <- .Machine$double.xmax
  opt <- stats::optimize(function(la) {
    z <- f(exp(la))
    if (is.finite(z)) z else big
  }, log(c(lo, hi)), tol = 1e-4)
  best <- which.min(sgn * seen$v)
  if (seen$a[best] <= a[1L] || seen$a[best] >= a[length(a)])
    warning(simpleWarning(sprintf(
      "the cross-validation criterion is %s at the %s end of the bracket (%g to %g times the range of the data)",
      if (maximise) "largest" else "smallest",
      if (seen$a[best] <= a[1L]) "lower" else "upper", lo_a, .cv_bracket[2L]),
      call))
  o <- order(seen$a)
  curve <- data.frame(bandwidth = seen$a[o] * sc[1L], criterion = seen$v[o])
  curve <- curve[!duplicated(curve$bandwidth), , drop = FALSE]
  rownames(curve) <- NULL
  out <- list(bandwidth = seen$a[best] * sc, criterion = seen$v[best], curve = curve,
              bracket = c(lo_a, .cv_bracket[2L]) * sc[1L], left_out = seen$left[best],
              below = seen$below[best])
  # In d >= 2 dimensions, one bandwidth per coordinate: from the best
  # common scale, Nelder-Mead on the logarithms of the d bandwidths, each
  # kept within the bracket.
  if (length(sc) > 1L) {
    lb <- log(pmax(.cv_bracket[1L] * sc, lower))
    ub <- log(.cv_bracket[2L] * sc)
    g <- function(lh) {
      if (any(lh < lb) || any(lh > ub)) return(big)
      seen$a <- c(seen$a, NA)
      .phase_step(length(seen$a))
      z <- sgn * as.vector(crit(exp(lh)))
      if (is.finite(z)) z else big
    }
    nm <- stats::optim(log(out$bandwidth), g, method = "Nelder-Mead",
                       control = list(reltol = 1e-5, maxit = 40L * length(sc)))
    if (nm$value < sgn * out$criterion) {
      z <- crit(exp(nm$par))
      out$bandwidth <- exp(nm$par)
      out$criterion <- as.vector(z)
      out$left_out <- count(z, "left_out", 1L)
      out$below <- count(z, "below", 1L)
    }
  }
  out
}

# The range of each coordinate, after the checks that the leave-one-out
# criterion can be defined: at least 3 observations that differ in every
# coordinate, and at least 2 of positive weight (leaving out the only one
# leaves no data).
.cv_scale <- function(D, call) {
  if (D$n < 3L)
    .fail(call, "`bandwidth` = \"cv\" (cross-validation) needs at least 3 observations, not %d; give a number",
          D$n)
  sc <- apply(D$X, 2L, function(v) diff(range(v)))
  if (any(!(sc > 0)))
    .fail(call, "`bandwidth` = \"cv\" (cross-validation) needs at least 3 observations that differ in every coordinate; give a number")
  npos <- if (is.null(D$w)) D$n else sum(D$w > 0)
  if (npos < 2L)
    .fail(call, "`bandwidth` = \"cv\": the leave-one-out criterion is undefined with %s of positive weight (leaving it out leaves no data); give a number",
          if (npos == 0L) "no observation" else "one observation")
  sc
}

# Cross-validated bandwidth for regression of degree `degree`. s: the data of
# .convol_prepare(); y the responses in the order of s$x.
.cv_regression_bandwidth <- function(s, y, codes, degree, ctl, call) {
  D <- .lp_data(s, y)
  sc <- .cv_scale(D, call)
  out <- .cv_search(function(h) .cv_regression(D, h, codes, degree, ctl, call), sc, call,
                    ctl = ctl,
                    crit_set = if (.cv_use_set(D)) function(hs) .cv_regression_set(D, hs, codes, degree))
  out$method <- "least-squares"
  out
}

# Cross-validated bandwidth for the density.
#
# Likelihood with a compact kernel: its criterion is -Inf wherever some
# scored observation has no other one within the support, so it is
# defined only above the largest gap from an observation to its nearest
# neighbour, and its maximum lies close above that floor, set by the
# farthest observation's gap rather than by the data's shape (within 5 %
# of it in a quarter of normal samples of 500 to 1e5). In one dimension,
# up to .cv_density_full_n(Gaussian) = 3000 observations, the likelihood of
# the named compact kernels is maximised for the Gaussian instead
# (defined at every bandwidth) and its bandwidth carried to the kernel
# asked for by the ratio of the canonical bandwidths (the equivalent
# kernels: the one of the same asymptotic mean integrated squared error at
# the same sample size), .canonical_ratio(). Above that size the Gaussian
# would be searched on a subsample of 3000 where the kernel's own
# criterion sees up to 10000, and the smaller subsample costs more than
# the floor (bench/density_study.R, n = 1e5: median ISE ratio 1.27
# against 1.10 on the bimodal density, 1.11 against 1.05 on the normal),
# so the kernel's own criterion is kept; in d >= 2 dimensions too. In one
# dimension that criterion takes the density floor (.cv_use_floor()): an
# observation alone in its window scores the floor instead of -Inf, so the
# widest gap no longer bounds the search.
#
# Rounded or tied data (some value repeated): the copies of a value make
# the leave-one-out density at it grow without bound as h falls. In one
# dimension the likelihood is then that of the grouped data: each
# observation is scored by the mean of f_{-i} over its rounding cell
# [x_i - u/2, x_i + u/2] (u the rounding unit the data show, the median gap
# between consecutive distinct values), from the kernel's distribution
# function (.cv_cells()), which stays bounded as h -> 0. Both criteria keep
# the kernel's standard deviation at least u (below it the data's
# resolution decides).
#
# Above .cv_density_full_n(codes) observations the criterion is evaluated
# on a fixed random subsample of that size (drawn without changing the
# caller's random number stream) and its bandwidth rescaled by
# (n_sub / n)^(1 / (d + 4)). The size keeps a search at about a second:
# 10000 for the compact kernels; 3000 for the Gaussian, whose window of 5
# standard deviations holds about 2.2 times the Epanechnikov's pairs at the
# same standard deviation, each a few times dearer (at 10000 a search took
# 7 s against 0.74 s at 3000; the selected bandwidth's relative spread
# grows only as the tenth root of the size, by 13 %).
.cv_density_full_n <- function(codes) if (codes[1L] == 0) 3000L else 10000L

# Whether the likelihood of codes on D is maximised with the Gaussian and
# carried over (above).
.cv_via_gaussian <- function(D, codes) {
  D$d == 1L && codes[1L] > 0 && !is.null(.codes_name(codes)) &&
    D$n <= .cv_density_full_n(c(0, 0, 1))
}

.cv_density_bandwidth <- function(s, codes, method, ctl, call) {
  D <- .lp_data(s, NULL)
  sc <- .cv_scale(D, call)
  if (method != "likelihood" || !.cv_via_gaussian(D, codes))
    return(.cv_density_search(D, sc, codes, method, ctl, call))
  g <- .cv_density_search(D, sc, c(0, 0, codes[3L]), method, ctl, call)
  r <- .canonical_ratio(codes, 1L)
  g$gaussian <- list(bandwidth = g$bandwidth, ratio = r)
  g$bandwidth <- g$bandwidth * r
  g
}

# The rounding cells are scored only where the unit exceeds this share of
# the smallest bandwidth of the bracket (1/500 of the range): below it the
# mean of a density over the cell is within (1/20)^2 / 24, 1e-4, of its
# value at the centre (relative to its second derivative's scale) at every
# bandwidth searched, the copies of a value cannot reach the bracket, and
# the cells' distinct values (up to all of them) would cost several times
# the sweeps (n = 1e6 with 10 repeated values: 15 s against 1 s).
.cv_cell_min <- 1 / 20

# The search for the density's criterion with the kernel of codes, on D
# (of .lp_data(), with its ranges sc): the rounding bound and cells, the
# subsample and the fences as described above.
.cv_density_search <- function(D, sc, codes, method, ctl, call) {
  n <- D$n
  unit <- .rounding_unit(D$X)
  lower <- unit / .kernel_sd(codes, D$d)
  cell <- if (method == "likelihood" && D$d == 1L && unit > .cv_cell_min * .cv_bracket[1L] * sc &&
              (codes[1L] == 0 || !is.null(.codes_name(codes)))) unit
  sub <- NULL
  if (n > .cv_density_full_n(codes)) {
    D <- .lp_rows(D, .fixed_subsample(n, .cv_density_full_n(codes)))
    sub <- D$n
  }
  region <- if (method == "likelihood") .cv_fences(D, codes)
  floor <- if (method == "likelihood" && .cv_use_floor(D, codes, n)) .cv_floor_level(D, codes)
  crit_set <- if (!is.null(cell)) function(hs) .cv_density_cells(D, hs, codes, cell, region, floor)
              else if (.cv_use_set(D)) function(hs) .cv_density_set(D, hs, codes, method, region, floor)
  crit <- if (!is.null(cell)) crit_set
          else function(h) .cv_density(D, h, codes, method, ctl, call, region, floor)
  out <- .cv_search(crit, sc, call, maximise = method == "likelihood", lower = lower,
                    ctl = ctl, crit_set = crit_set)
  out$method <- method
  if (!is.null(region)) out$trimmed <- region
  if (!is.null(floor)) {
    # The observations scored below the floor at the chosen bandwidth.
    floor$below <- as.integer(out$below)
    out$floor <- floor
  }
  out$rounding <- if (any(lower > 0)) lower * .kernel_sd(codes, D$d)
  out$cell <- cell
  if (!is.null(sub)) {
    out$subsample_bandwidth <- out$bandwidth
    out$bandwidth <- out$bandwidth * (sub / n)^(1 / (D$d + 4))
    out$subsample <- sub
  }
  out
}

# Rounded data, one coordinate: for each observation i the mass that the
# leave-one-out estimate's kernels put on its cell [x_i - u/2, x_i + u/2],
#   m_i(h) = sum_{j != i} w_j [F((x_i - x_j + u/2) / h) - F((x_i - x_j - u/2) / h)],
# F the kernel's distribution function (.kernel_cdf()), an n x K matrix for
# the bandwidths hs. The data are grouped by value: the compiled layer sums
# over the other distinct values (each with the weight of its copies), and
# the observation's own value adds its other copies' weight times the mass
# of the central cell (0 for a value without copies: nothing subtracted).
.cv_cells <- function(D, hs, codes, unit) {
  x <- D$X[, 1L]
  w <- if (is.null(D$w)) rep(1, D$n) else D$w
  v <- sort(unique(x))
  g <- match(x, v)
  Wg <- as.vector(rowsum(w, g))
  copies <- tabulate(g, length(v))
  hs <- as.double(hs)
  M <- matrix(.Call(C_cv_cells, v, Wg, hs, as.double(unit), as.double(codes),
                    as.double(.window(0))), length(v), length(hs))
  own <- ifelse(copies[g] > 1L, Wg[g] - w, 0)
  c0 <- .kernel_cdf(unit / (2 * hs), codes) - .kernel_cdf(-unit / (2 * hs), codes)
  M[g, , drop = FALSE] + outer(own, c0)
}

# The likelihood of the grouped data at each bandwidth of hs: the criterion
# of .cv_likelihood() with f_{-i}(x_i) replaced by the mean of f_{-i} over
# the cell, m_i / ((W - w_i) u).
.cv_density_cells <- function(D, hs, codes, unit, region = NULL, floor = NULL) {
  w <- if (is.null(D$w)) rep(1, D$n) else D$w
  use <- w > 0
  rest <- .cv_rest_weight(w)
  M <- .cv_cells(D, hs, codes, unit)
  left <- below <- numeric(length(hs))
  v <- vapply(seq_along(hs), function(k) {
    z <- .cv_likelihood(D, M[, k] / (rest * unit), w, use, hs[k], codes, region, floor)
    left[k] <<- attr(z, "left_out")
    below[k] <<- attr(z, "below")
    as.vector(z)
  }, 0)
  structure(v, left_out = left, below = below)
}

# The rounding unit of each column of X: the median gap between consecutive
# distinct values when some value is repeated, else 0.
.rounding_unit <- function(X) {
  vapply(seq_len(ncol(X)), function(k) {
    u <- unique(X[, k])
    if (length(u) == nrow(X) || length(u) < 2L) return(0)
    stats::median(diff(sort(u)))
  }, 0)
}

# Default bandwidth of regression: cross-validation up to .cv_full_n
# observations; above, cross-validation on a deterministic subsample of
# .cv_full_n observations (evenly spaced in the order of the first
# coordinate)
# with its bandwidth rescaled by (n_sub / n)^(1 / (2 p + 3)) for odd and
# (n_sub / n)^(1 / (2 p + 5)) for even degree p in one dimension, and
# (n_sub / n)^(1 / (d + 4)) in d dimensions (the rates of the optimal
# bandwidths). Its cost is then that of cross-validation at .cv_full_n
# observations whatever n is.
.cv_full_n <- 5000L

.regression_default_bandwidth <- function(s, y, codes, degree, ctl, call) {
  if (s$n <= .cv_full_n) return(.cv_regression_bandwidth(s, y, codes, degree, ctl, call))
  xk <- if (is.matrix(s$x)) s$x[, 1L] else s$x
  o <- order(xk)
  j <- o[round(seq(1, s$n, length.out = .cv_full_n))]
  sub <- s
  sub$x <- .rows(s$x, j)
  sub$w <- if (is.null(s$w)) NULL else s$w[j]
  sub$n <- length(j)
  sub$sorted <- TRUE  # taken in the order of the first coordinate
  ysub <- .rows(y, j)
  out <- .cv_regression_bandwidth(sub, ysub, codes, degree, ctl, call)
  rate <- if (s$d > 1L) 1 / (s$d + 4) else if (degree %% 2L) 1 / (2 * degree + 3) else
    1 / (2 * degree + 5)
  out$subsample_bandwidth <- out$bandwidth   # the minimiser of the curve
  out$bandwidth <- out$bandwidth * (length(j) / s$n)^rate
  out$subsample <- length(j)
  # On tied data the rescaled bandwidth is kept at least (1 + degree / 2)
  # rounding units (half that for the Gaussian) in each coordinate, so that
  # every window between the recorded values holds enough distinct values
  # for the degree; the criterion on the subsample can reach the unit
  # itself, where the rescaling would leave the fit undetermined.
  X <- if (is.matrix(s$x)) s$x else matrix(s$x, ncol = 1L)
  low <- .rounding_unit(X) * (1 + degree / 2) * (if (codes[1L] == 0) 0.5 else 1)
  if (any(out$bandwidth < low)) {
    out$bandwidth <- pmax(out$bandwidth, low)
    out$rounding_floor <- low
  }
  out
}

# bandwidth = "cv" (and, for the density, "cv-ls") for the user functions:
# NULL when bandwidth names no cross-validation (the caller then resolves it
# as a number or a rule), else list(h, rule, cv) with h times adjust and cv
# the record kept in the result: the criterion at the chosen bandwidth, the
# method, the bandwidth, the bracket, the curve of all evaluations (and the
# subsample size where the cheaper rule of large data was used).
.cv_choice <- function(bandwidth, s, codes, adjust, ctl, call, degree = NULL,
                       fallback = FALSE) {
  if (!is.character(bandwidth) || length(bandwidth) != 1L || is.na(bandwidth))
    return(NULL)
  b <- tolower(bandwidth)
  if (!b %in% c("cv", "cv-ls", "dpi")) return(NULL)
  adjust <- .check_adjust(adjust, call)
  if (b == "dpi") {
    plug <- function() if (!is.null(degree)) .dpi_regression_bandwidth(s, s$y, codes, degree, ctl, call)
                       else .dpi_density_bandwidth(s, codes, ctl, call)
    # fallback (the default bandwidth): cross-validation where the plug-in
    # has no estimate.
    out <- if (fallback) tryCatch(plug(), tavirel_plugin = function(e) NULL) else plug()
    if (!is.null(out)) {
      out$criterion <- NA_real_
      return(list(h = out$bandwidth * adjust, rule = b, cv = out))
    }
    b <- "cv"
  }
  if (!is.null(degree)) {
    if (b != "cv")
      .fail(call, "`bandwidth` = \"%s\" is for densities; regression takes \"cv\"", bandwidth)
    out <- .regression_default_bandwidth(s, s$y, codes, degree, ctl, call)
  } else {
    if (b == "cv-ls" && codes[1L] != 0)
      .fail(call, "`bandwidth` = \"cv-ls\" (least-squares cross-validation) needs the Gaussian kernel; \"cv\" works with every kernel")
    out <- .cv_density_bandwidth(s, codes, if (b == "cv") "likelihood" else "least-squares",
                                 ctl, call)
  }
  cv <- list(criterion = out$criterion, method = out$method, bandwidth = out$bandwidth,
             bracket = out$bracket, curve = out$curve, subsample = out$subsample,
             subsample_bandwidth = out$subsample_bandwidth, left_out = out$left_out,
             rounding = out$rounding, trimmed = out$trimmed, rounding_floor = out$rounding_floor,
             cell = out$cell, gaussian = out$gaussian, floor = out$floor)
  list(h = out$bandwidth * adjust, rule = b, cv = cv)
}

# The cross-validation curve of a result, for plot(x, which = "cv").
.plot_cv <- function(x, main = NULL, xlab = NULL, ylab = NULL, ...) {
  cv <- x$cv
  if (is.null(cv) || is.null(cv$curve))
    stop("the result has no cross-validation curve: use bandwidth = \"cv\"", call. = FALSE)
  cu <- cv$curve[is.finite(cv$curve$criterion), , drop = FALSE]
  if (is.null(main)) main <- paste("Cross-validation,", cv$method)
  if (is.null(xlab)) xlab <- if (x$d > 1L) "bandwidth h (first coordinate)" else "bandwidth h"
  if (is.null(ylab)) ylab <- "criterion"
  # Arguments in ... override the defaults of the drawing (type, pch, log).
  style <- utils::modifyList(list(log = "x", type = "b", pch = 20), list(...))
  do.call(graphics::plot.default,
          c(list(cu$bandwidth, cu$criterion, main = main, xlab = xlab, ylab = ylab), style))
  # The chosen bandwidth (on a subsample: before the rescaling to n; for a
  # compact kernel searched with the Gaussian: the Gaussian's).
  graphics::abline(v = (if (!is.null(cv$subsample_bandwidth)) cv$subsample_bandwidth
                        else if (!is.null(cv$gaussian)) cv$gaussian$bandwidth
                        else cv$bandwidth)[1L], lty = 2)
  invisible(x)
}
