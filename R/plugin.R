# Direct plug-in bandwidths, computed from exact kernel sums (no binning).
#
# Regression, one dimension, degrees 0 and 1. The bandwidth that minimises
# the asymptotic mean integrated squared error of the local linear fit,
# integrated over the design,
#   h = [ R(K) sigma^2 (b - a) / (mu2(K)^2 theta22 n) ]^(1/5),
# R(K) = int K^2, mu2(K) = int u^2 K (K at the library's h = 1), (a, b) the
# range of x, sigma^2 the residual variance and theta22 = E m''(X)^2, both
# estimated in stages:
#  1. Blocked quartic fits: the data, sorted by x, are cut into N blocks of
#     equal counts and a quartic is fitted by least squares in each. N is
#     chosen among 1..Nmax, Nmax = max(min(floor(n / 20), 5), 1), by
#     Mallows' C_p = RSS(N) / (RSS(Nmax) / (n - 5 Nmax)) - (n - 10 N). They
#     give sigma2_Q = RSS(N) / (n - 5 N) and, from the derivatives of the
#     quartics at the data, theta22_Q = mean m''^2 and
#     theta24_Q = mean m'' m''''.
#  2. theta22 is re-estimated as the mean of m''(X_i)^2 over the
#     observations between the 5 % and 95 % quantiles of x (the variance of
#     a second derivative at the ends and in sparse tails is of a higher
#     order than in the interior), m'' from
#     local cubic fits (Gaussian kernel) at the observations with the pilot
#     bandwidth g = C2 [ sigma2_Q (b - a) / (|theta24_Q| n) ]^(1/7). The
#     constant makes the two leading bias terms of that estimate cancel:
#     its bias is 2 B g^2 theta24 + sigma^2 V (b - a) / (n g^5), with
#     B = e_2' S^-1 c / 12 and V = 4 e_2' S^-1 S* S^-1 e_2 (S, S* the
#     moment matrices of K and K^2 up to order 6, c the moments of order
#     4 to 7), so C2 = (V / (2 B))^(1/7).
#  3. sigma^2 is re-estimated from the residuals of the local linear fit
#     (Gaussian kernel) at lambda = C3 [ sigma2_Q^2 (b - a) /
#     (theta22_Q^2 n^2) ]^(1/9), divided by n - 2 tr(L) + tr(L'L). lambda
#     minimises the sum of the squared bias lambda^4 theta22 / 4 and the
#     part of the variance that depends on lambda,
#     2 sigma^4 (b - a) int (2K - K*K)^2 / (n^2 lambda), so
#     C3 = (4 int (2K - K*K)^2)^(1/9) (mu2 = 1).
#  4. The formula above with the kernel of the fit.
# The pilot fits (steps 2 and 3) use at most .plugin_pilot_n observations:
# above, a fixed random subsample of that size (the caller's random number
# stream is left as it was), with the pilot bandwidths for its size. The
# final formula uses all n. Fits whose local system is undetermined at the
# pilot bandwidth take no part in the means. Degree 0 uses the same
# formula (the interior asymptotics of the local constant fit differ by the
# design term 2 m' f' / f of its bias, which the plug-in leaves out).
#
# Density, one dimension. The two-stage direct plug-in:
#   h = [ R(K) / (mu2(K)^2 psi4 n) ]^(1/5),
#   psi_r(g) = n^-2 sum_i sum_j phi_g^(r)(x_i - x_j)   (the diagonal included),
# psi4 at g1 = [ -2 phi^(4)(0) / (psi6 n) ]^(1/7), psi6 at
# g2 = [ -2 phi^(6)(0) / (psi8 n) ]^(1/9), psi8 = 105 / (32 sqrt(pi) s^9)
# of the normal with s = min(sd, IQR / 1.349). The sums over pairs are the
# Gaussian moment sums sum_j phi(u_ij) u_ij^k, u_ij = (x_j - x_i) / g,
# k = 0, 2, 4, 6, at the observations (one sweep each stage):
#   phi^(4)(z) = (z^4 - 6 z^2 + 3) phi(z),
#   phi^(6)(z) = (z^6 - 15 z^4 + 45 z^2 - 15) phi(z).
# The psi's are estimated on at most .plugin_pilot_n observations (a fixed
# random subsample above, with g1 and g2 for its size); the final formula
# uses all n.

.plugin_pilot_n <- 5000L
.plugin_trim <- 0.05
.gauss_codes <- c(0, 0, 1)

# A fixed random subsample of m of the indices 1..n, sorted, drawn without
# changing the caller's random number stream.
.fixed_subsample <- function(n, m) {
  if (m >= n) return(seq_len(n))
  env <- globalenv()
  had <- exists(".Random.seed", envir = env, inherits = FALSE)
  if (had) old <- get(".Random.seed", envir = env, inherits = FALSE)
  on.exit(if (had) assign(".Random.seed", old, envir = env)
          else if (exists(".Random.seed", envir = env, inherits = FALSE))
            rm(".Random.seed", envir = env))
  set.seed(1L, kind = "Mersenne-Twister", normal.kind = "Inversion",
           sample.kind = "Rejection")
  sort(sample.int(n, m))
}

# R(K) = int K^2 and mu2(K) = int u^2 K of a kernel of one coordinate at
# the library's h = 1.
.kernel_moments <- function(codes) {
  if (codes[1L] == 0) return(c(R = 1 / (2 * sqrt(pi)), mu2 = 1))
  k <- function(u) kernel_weight(matrix(u, ncol = 1L), codes[1:2], "product")
  R <- stats::integrate(function(u) k(u)^2, -1, 1, rel.tol = 1e-10)$value
  mu2 <- stats::integrate(function(u) u^2 * k(u), -1, 1, rel.tol = 1e-10)$value
  c(R = R, mu2 = mu2)
}

# The Gaussian constants of the pilot bandwidths (steps 2 and 3 above).
.plugin_constants <- local({
  val <- NULL
  function() {
    if (!is.null(val)) return(val)
    mu <- function(k) if (k %% 2) 0 else if (k == 0) 1 else prod(seq(1, k - 1, by = 2))
    nu <- function(k) mu(k) / 2^(k / 2) / (2 * sqrt(pi))  # int u^k phi^2
    S <- outer(0:3, 0:3, function(i, j) vapply(i + j, mu, 0))
    Ss <- outer(0:3, 0:3, function(i, j) vapply(i + j, nu, 0))
    c4 <- vapply(4:7, mu, 0)
    Si <- solve(S)
    B <- (Si %*% c4)[3L] / 12
    V <- 4 * (Si %*% Ss %*% Si)[3L, 3L]
    # int (2 phi - phi * phi)^2 = 4 / sqrt(4 pi) - 4 / sqrt(6 pi) + 1 / sqrt(8 pi)
    I <- 4 / sqrt(4 * pi) - 4 / sqrt(6 * pi) + 1 / sqrt(8 * pi)
    val <<- c(C2 = (V / (2 * B))^(1 / 7), C3 = (4 * I)^(1 / 9))
    val
  }
})

# Blocked quartic fits (step 1): list(sigma2, theta22, theta24, N), from x
# sorted, y a vector, w weights or NULL.
.blocked_quartic <- function(x, y, w) {
  n <- length(x)
  nmax <- max(min(n %/% 20L, 5L), 1L)
  fit_blocks <- function(N) {
    blk <- ceiling(seq_len(n) * N / n)
    rss <- 0
    d2 <- d4 <- numeric(n)
    for (b in seq_len(N)) {
      i <- which(blk == b)
      c0 <- (min(x[i]) + max(x[i])) / 2
      s0 <- (max(x[i]) - min(x[i])) / 2
      if (!(s0 > 0)) s0 <- 1
      u <- (x[i] - c0) / s0
      X <- cbind(1, u, u^2, u^3, u^4)
      f <- if (is.null(w)) stats::lm.fit(X, y[i]) else stats::lm.wfit(X, y[i], w[i])
      cf <- f$coefficients
      cf[is.na(cf)] <- 0
      rss <- rss + if (is.null(w)) sum(f$residuals^2) else sum(w[i] * f$residuals^2)
      d2[i] <- (2 * cf[3L] + 6 * cf[4L] * u + 12 * cf[5L] * u^2) / s0^2
      d4[i] <- 24 * cf[5L] / s0^4
    }
    list(N = N, rss = rss, d2 = d2, d4 = d4)
  }
  fits <- lapply(seq_len(nmax), fit_blocks)
  s2max <- fits[[nmax]]$rss / (n - 5 * nmax)
  cp <- vapply(fits, function(f) f$rss / s2max - (n - 10 * f$N), 0)
  f <- fits[[if (s2max > 0) which.min(cp) else 1L]]
  ww <- if (is.null(w)) rep(1, n) else w
  list(sigma2 = f$rss / (n - 5 * f$N), theta22 = sum(ww * f$d2^2) / sum(ww),
       theta24 = sum(ww * f$d2 * f$d4) / sum(ww), N = f$N)
}

# The data of .lp_data() restricted to the rows j (in its sorted order).
.lp_rows <- function(D, j) {
  D$X <- D$X[j, , drop = FALSE]
  if (!is.null(D$w)) D$w <- D$w[j]
  if (!is.null(D$Y)) D$Y <- D$Y[j, , drop = FALSE]
  D$n <- length(j)
  D
}

# The plug-in's failures have the class "tavirel_plugin", so that the
# default bandwidth can turn to cross-validation where the plug-in has no
# estimate (too few distinct points, a response without noise).
.plugin_fail <- function(call, what) {
  e <- simpleError(sprintf("'bandwidth' \"dpi\" (plug-in): %s; give a number or use \"cv\"",
                           what), call)
  class(e) <- c("tavirel_plugin", class(e))
  stop(e)
}

# Plug-in bandwidth of regression (one dimension). s: the data of
# .convol_prepare(); y the responses in its order. Returns the record kept in
# the result: bandwidth, the estimates of every stage and the pilots.
.dpi_regression_bandwidth <- function(s, y, codes, degree, ctl, call) {
  if (s$d != 1L)
    .fail(call, "'bandwidth' \"dpi\" (plug-in) is for one dimension; in %d use \"cv\" (one bandwidth per coordinate) or give numbers", s$d)
  if (degree > 1L)
    .fail(call, "'bandwidth' \"dpi\" (plug-in) is for degree 0 and 1; for degree 2 use \"cv\" or give a number")
  D <- .lp_data(s, y)
  # Weights scaled to mean 1 (the plug-in depends on their ratios only).
  if (!is.null(D$w)) {
    D <- .lp_rows(D, which(D$w > 0))
    D$w <- D$w / mean(D$w)
  }
  n <- D$n
  x <- D$X[, 1L]
  if (n < 10L || length(unique(x)) < 10L)
    .plugin_fail(call, "needs at least 10 distinct observations")
  ra <- x[n] - x[1L]
  cs <- .plugin_constants()
  km <- .kernel_moments(codes)
  r <- ncol(D$Y)
  j <- .fixed_subsample(n, .plugin_pilot_n)
  P <- .lp_rows(D, j)
  m <- P$n
  wp <- if (is.null(P$w)) rep(1, m) else P$w
  b3 <- .lp_basis(1L, 3L)
  b1 <- .lp_basis(1L, 1L)
  sq <- .kernel_square(.gauss_codes, 1L)
  est <- lapply(seq_len(r), function(c) {
    q <- .blocked_quartic(x, D$Y[, c], D$w)
    if (!(q$sigma2 > 0) || !(q$theta22 > 0))
      .plugin_fail(call, "the blocked quartic fits leave no residual variance or no curvature")
    g <- cs[["C2"]] * (q$sigma2 * ra / (max(abs(q$theta24), 1e-300) * m))^(1 / 7)
    g <- min(g, ra)
    Pc <- P
    Pc$Y <- P$Y[, c, drop = FALSE]
    mo <- .lp_moments(Pc, Pc$X, g, .gauss_codes, ctl, call, b3)
    a <- .lp_invcol(mo$S, 3L)
    m2 <- 2 * rowSums(a * .lp_slab(mo$T, 1L)) / g^2
    xp <- Pc$X[, 1L]
    qx <- stats::quantile(xp, c(.plugin_trim, 1 - .plugin_trim), names = FALSE)
    ok <- !is.na(m2) & xp >= qx[1L] & xp <= qx[2L]
    if (sum(ok) < m / 2) .plugin_fail(call, "the pilot fits are undetermined at most observations")
    th22 <- sum((wp * m2^2)[ok]) / sum(wp[ok])
    lam <- cs[["C3"]] * (q$sigma2^2 * ra / (q$theta22^2 * m^2))^(1 / 9)
    lam <- min(lam, ra)
    s2 <- .lp_sigma2(Pc, lam, .gauss_codes, sq, ctl, call, b1)
    c(sigma2 = s2, theta22 = th22, g = g, lambda = lam, sigma2_Q = q$sigma2,
      theta22_Q = q$theta22, theta24_Q = q$theta24, blocks = q$N)
  })
  est <- do.call(rbind, est)
  s2 <- sum(est[, "sigma2"])
  th <- sum(est[, "theta22"])
  if (!(s2 > 0) || !(th > 0) || !is.finite(s2) || !is.finite(th))
    .plugin_fail(call, "the pilot estimates of the variance or the curvature are not positive")
  h <- (km[["R"]] * s2 * ra / (km[["mu2"]]^2 * th * n))^(1 / 5)
  list(bandwidth = h, method = "plug-in", sigma2 = s2, theta22 = th,
       pilot = est, subsample = if (m < n) m)
}

# psi_4 or psi_6 (r) at bandwidth g from the Gaussian moment sums of the data
# of .lp_data() at its own observations.
.psi_hat <- function(D, g, r, ctl, call) {
  S <- .lp_moments(D, D$X, g, .gauss_codes, ctl, call, .lp_basis(1L, 3L),
                   response = FALSE)$S
  M0 <- S[, 1L, 1L]
  M2 <- S[, 2L, 2L]
  M4 <- S[, 3L, 3L]
  M6 <- S[, 4L, 4L]
  w <- if (is.null(D$w)) rep(1, D$n) else D$w
  W <- sum(w)
  tot <- if (r == 4L) M4 - 6 * M2 + 3 * M0 else M6 - 15 * M4 + 45 * M2 - 15 * M0
  sum(w * tot) / (W^2 * g^(r + 1))
}

# Plug-in bandwidth of the density (one dimension).
.dpi_density_bandwidth <- function(s, codes, ctl, call) {
  if (s$d != 1L)
    .fail(call, "'bandwidth' \"dpi\" (plug-in) is for one dimension; in %d use \"cv\" (one bandwidth per coordinate) or give numbers", s$d)
  D <- .lp_data(s, NULL)
  if (!is.null(D$w)) D <- .lp_rows(D, which(D$w > 0))
  n <- D$n
  x <- D$X[, 1L]
  if (n < 3L || length(unique(x)) < 3L)
    .plugin_fail(call, "needs at least 3 distinct observations")
  w <- if (is.null(D$w)) rep(1, n) else D$w
  mu <- sum(w * x) / sum(w)
  sdw <- sqrt(sum(w * (x - mu)^2) / sum(w))
  iqr <- diff(stats::quantile(x, c(0.25, 0.75), names = FALSE)) / 1.349
  sc <- if (iqr > 0) min(sdw, iqr) else sdw
  j <- .fixed_subsample(n, .plugin_pilot_n)
  P <- .lp_rows(D, j)
  m <- P$n
  psi8 <- 105 / (32 * sqrt(pi) * sc^9)
  g2 <- (30 / (sqrt(2 * pi) * psi8 * m))^(1 / 9)
  psi6 <- .psi_hat(P, g2, 6L, ctl, call)
  if (!(psi6 < 0)) .plugin_fail(call, "the pilot estimate of psi6 is not negative")
  g1 <- (6 / (sqrt(2 * pi) * (-psi6) * m))^(1 / 7)
  psi4 <- .psi_hat(P, g1, 4L, ctl, call)
  if (!(psi4 > 0)) .plugin_fail(call, "the pilot estimate of psi4 is not positive")
  km <- .kernel_moments(codes)
  h <- (km[["R"]] / (km[["mu2"]]^2 * psi4 * n))^(1 / 5)
  list(bandwidth = h, method = "plug-in", psi4 = psi4, psi6 = psi6,
       pilot = c(g1 = g1, g2 = g2), subsample = if (m < n) m)
}
