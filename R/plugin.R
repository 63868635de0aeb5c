# Direct plug-in bandwidths, computed from exact kernel sums (no binning).
#
# Regression, one dimension, degrees 0 and 1. The bandwidth that minimises
# an estimate of the local linear fit's mean integrated squared error over
# the middle of the design, I = [q_t, q_{1-t}] (q the quantiles of x,
# t = .plugin_trim_reg = 0.075), weighted uniformly on I:
#   C(h) = int_I [ m''(g)^2 b(g; h)^2 / 4 + v(g; h) ] dg,
# with the fit's own finite-sample terms at each g (the conditional bias
# and variance given the design, for the kernel of the fit):
#   b(g; h) = sum_j l_j(g) (x_j - g)^2 = h^2 (S2^2 - S1 S3) / (S0 S2 - S1^2),
#   v(g; h) = sum_j l_j(g)^2 sigma^2(x_j) / w_j
#           = (S2^2 Q0 - 2 S1 S2 Q1 + S1^2 Q2) / (S0 S2 - S1^2)^2,
# l_j(g) the weights of the local linear fit at g, S_a = sum_j w_j K(u_j)
# u_j^a, Q_a = sum_j w_j K(u_j)^2 u_j^a e_j, u_j = (x_j - g) / h. So the
# criterion sees the ends, the ties and the gaps of the design as the fit
# does, and a variance that changes with x. Its parts:
#  1. e_j, the squared second-difference pseudo-residuals of the data
#     sorted by x (.pseudo_residuals()): unbiased for sigma^2(x_j) up to
#     the mean's curvature times the squared spacing.
#  2. m'' on the grid G of .plugin_grid = 51 points over I: local cubic
#     fits (Gaussian kernel) at pilot bandwidths that follow the design,
#     g(x) = g0 (fbar / fhat(x))^(1/5) (so the variance of the second
#     derivative does not grow where the design is sparse), fhat an
#     Epanechnikov density estimate at the normal scale rule, fbar =
#     (1 - 2 t) / |I| its mean over I, and
#     g0 = 1.3 C2 [ sigma2_Q / (|theta24_Q| fbar n) ]^(1/7), the pilot of a
#     uniform design of density fbar. sigma2_Q and theta24_Q, the mean of
#     m'' m'''', come from blocked quartic fits: the data, sorted by x, cut
#     into N blocks of equal counts and a quartic fitted by least squares
#     in each, N among 1..Nmax, Nmax = max(min(floor(n / 20), 5), 1), by
#     Mallows' C_p = RSS(N) / (RSS(Nmax) / (n - 5 Nmax)) - (n - 10 N);
#     sigma2_Q = RSS(N) / (n - 5 N). C2 = (V / (2 B))^(1/7) is the constant
#     at which the two leading bias terms of a mean squared second
#     derivative cancel (B = e_2' S^-1 c / 12, V = 4 e_2' S^-1 S* S^-1 e_2,
#     S, S* the moment matrices of the Gaussian and its square up to order
#     6, c the moments of order 4 to 7).
#  3. C(h) at h0 2^(k/4), k = -6..6, h0 the asymptotic bandwidth
#     [R(K) mean(e) |I| / (mu2(K)^2 int_I m''^2 n)]^(1/5) (R(K) = int K^2,
#     mu2(K) = int u^2 K at the library's h = 1), the integral by the
#     trapezoidal rule on G; h is the vertex of the parabola in log h
#     through the best candidate and its neighbours. A candidate at which
#     the fit is undetermined at some point of G scores Inf.
#  4. The floor of the pilot: where the median pilot bandwidth is below
#     twice the standard deviation of the fit's kernel at the h found (a
#     pilot rougher than the fit it tunes: the blocked quartics overfit at
#     small n and then give a tiny g0), the pilot bandwidths are scaled up
#     to that floor, m'' recomputed and the choice of step 3 repeated once
#     with the same sums.
# All sums are exact (compiled, src/layer/plugin.cpp: each observation in
# each kernel's window), on the design mapped to [0, 1]. Above
# .plugin_pilot_n = 5000 observations the selection runs on a fixed random
# subsample of that size (drawn without changing the caller's random
# number stream) and its bandwidth is rescaled by (5000 / n)^(1/5), the
# rate of the optimal bandwidth; its cost is then that of 5000
# observations plus a sort of the data. Degree 0 takes the same bandwidth
# (the interior asymptotics of the local constant fit differ by the design
# term 2 m' f' / f of its bias, which the plug-in leaves out).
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
# (Kept per kernel once computed.)
.kernel_moments <- local({
  memo <- new.env(parent = emptyenv())
  function(codes) {
    if (codes[1L] == 0) return(c(R = 1 / (2 * sqrt(pi)), mu2 = 1))
    key <- paste(codes[1:2], collapse = ",")
    if (!is.null(v <- memo[[key]])) return(v)
    k <- function(u) kernel_weight(matrix(u, ncol = 1L), codes[1:2], "product")
    R <- stats::integrate(function(u) k(u)^2, -1, 1, rel.tol = 1e-10)$value
    mu2 <- stats::integrate(function(u) u^2 * k(u), -1, 1, rel.tol = 1e-10)$value
    memo[[key]] <- c(R = R, mu2 = mu2)
  }
})

# The Gaussian constant C2 of the pilot bandwidth (step 2 above).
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
    val <<- c(C2 = (V / (2 * B))^(1 / 7))
    val
  }
})

# Blocked quartic fits (step 2): list(sigma2, theta22, theta24, N), from x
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
      # Least squares by R's pivoted QR (.lm.fit), weights as square roots:
      # aliased coefficients (fewer than 5 distinct x in the block) are 0.
      sw <- if (is.null(w)) 1 else sqrt(w[i])
      f <- stats::.lm.fit(X * sw, y[i] * sw)
      cf <- f$coefficients
      if (f$rank < 5L) cf[(f$rank + 1L):5L] <- 0
      cf[f$pivot] <- cf
      rss <- rss + sum(f$residuals^2)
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
  e <- simpleError(sprintf("`bandwidth` \"dpi\" (plug-in): %s; give a number or use \"cv\"",
                           what), call)
  class(e) <- c("tavirel_plugin", class(e))
  stop(e)
}

# The regression plug-in's constants (see the header; chosen by the study
# of bench/selectors.R): the share of the design cut off at each end of the
# interval of the criterion, its number of points, the candidate
# bandwidths (multiples of the asymptotic one), the pilot bandwidth's
# factor and its floor in standard deviations of the fit's kernel at the
# selected bandwidth.
.plugin_trim_reg <- 0.075
.plugin_grid <- 51L
.plugin_steps <- 2^seq(-1.5, 1.5, by = 0.25)
.plugin_gfac <- 1.3
.plugin_gfloor <- 2

# Compiled moment sums at the sorted points g (one coordinate) for the
# bandwidths hs (or, pointwise, one bandwidth per point): an
# m x K x (nmom + r nt) array (src/layer/plugin.cpp); square: whether the
# moments S and the response moments T take the squared kernel.
.grid_sums <- function(x, w, Y, g, hs, codes, nmom, nt, square = c(FALSE, FALSE),
                       pointwise = FALSE) {
  hs <- as.double(hs)
  res <- .Call(C_grid_sums, x, if (is.null(w)) NULL else as.double(w), Y, as.double(g), hs,
               .window(codes[1L]) * hs, as.double(codes), as.double(nmom), as.double(nt), square,
               pointwise)
  r <- if (is.null(Y)) 0L else ncol(Y)
  array(res, c(length(g), if (pointwise) 1L else length(hs), nmom + r * nt))
}

# Second-difference pseudo-residuals of sorted data: for each interior i,
# e_i = (a y_{i-1} + b y_{i+1} - y_i)^2 / c_i, a = (x_{i+1} - x_i) /
# (x_{i+1} - x_{i-1}), b = 1 - a (1/2 each between tied neighbours), c_i
# the variance of the combination in units of sigma^2 (Var y_j =
# sigma^2 / w_j). e_i estimates sigma^2(x_i) free of the linear part of the
# mean; the two ends take their neighbour's value. An n x r matrix.
.pseudo_residuals <- function(x, Y, w) {
  n <- length(x)
  i <- 2:(n - 1L)
  dx <- x[i + 1L] - x[i - 1L]
  a <- ifelse(dx > 0, (x[i + 1L] - x[i]) / dx, 0.5)
  b <- 1 - a
  iw <- if (is.null(w)) rep(1, n) else 1 / w
  cc <- a^2 * iw[i - 1L] + b^2 * iw[i + 1L] + iw[i]
  E <- (a * Y[i - 1L, , drop = FALSE] + b * Y[i + 1L, , drop = FALSE] -
          Y[i, , drop = FALSE])^2 / cc
  rbind(E[1L, , drop = FALSE], E, E[n - 2L, , drop = FALSE])
}

# The local linear fit's conditional squared bias and variance, integrated
# over the grid G with the weights om, at each bandwidth of hs (see the
# header: steps 4 and 5). sums: the moment sums of .plugin_sums(); M2: the
# pilot second derivatives on G (one column per response). Inf where a
# grid point's fit is undetermined.
.plugin_sums <- function(x, w, E, G, hs, codes) {
  list(A = .grid_sums(x, w, E, G, hs, codes, 4L, 3L, square = c(FALSE, TRUE)), r = ncol(E))
}
.plugin_criterion <- function(sums, om, M2, hs) {
  B <- sums$A
  m2sq <- rowSums(M2^2)
  vapply(seq_along(hs), function(k) {
    S0 <- B[, k, 1L]
    S1 <- B[, k, 2L]
    S2 <- B[, k, 3L]
    S3 <- B[, k, 4L]
    del <- S0 * S2 - S1^2
    if (any(!(del > .lp_pivot_tol * S0 * S2))) return(Inf)
    bias <- hs[k]^2 * (S2^2 - S1 * S3) / del
    var <- 0
    for (c in seq_len(sums$r)) {
      j <- (c - 1L) * 3L
      var <- var + (S2^2 * B[, k, 4L + j + 1L] - 2 * S1 * S2 * B[, k, 4L + j + 2L] +
                      S1^2 * B[, k, 4L + j + 3L]) / del^2
    }
    sum(om * (0.25 * bias^2 * m2sq + var))
  }, 0)
}

# Second derivatives on G of local cubic fits (Gaussian kernel) at the
# pilot bandwidths g (one per point of G).
.plugin_m2 <- function(x, w, y, G, g, call) {
  A <- .grid_sums(x, w, matrix(y, ncol = 1L), G, g, .gauss_codes, 7L, 4L, pointwise = TRUE)
  S <- array(0, c(length(G), 4L, 4L))
  for (a in 1:4) for (b in 1:4) S[, a, b] <- A[, 1L, a + b - 1L]
  inv <- .lp_invcol(S, 3L)
  m2 <- 2 * rowSums(inv * A[, 1L, 7L + 1:4]) / g^2
  if (anyNA(m2))
    .plugin_fail(call, "the pilot fits are undetermined in the middle of the design")
  m2
}

# Plug-in bandwidth of regression (one dimension). s: the data of
# .convol_prepare(); y the responses in its order. Returns the record kept in
# the result: the bandwidth, the interval of the criterion, the pilot
# estimates and the criterion at the candidates.
.dpi_regression_bandwidth <- function(s, y, codes, degree, ctl, call) {
  if (s$d != 1L)
    .fail(call, "`bandwidth` \"dpi\" (plug-in) is for one dimension; in %d use \"cv\" (one bandwidth per coordinate) or give numbers", s$d)
  if (degree > 1L)
    .fail(call, "`bandwidth` \"dpi\" (plug-in) is for degree 0 and 1; for degree 2 use \"cv\" or give a number")
  D <- .lp_data(s, y)
  # Weights scaled to mean 1 (the plug-in depends on their ratios only).
  if (!is.null(D$w)) {
    D <- .lp_rows(D, which(D$w > 0))
    D$w <- D$w / mean(D$w)
  }
  n <- D$n
  x <- D$X[, 1L]
  # (x is sorted: its distinct values are where it steps up.)
  if (n < 10L || sum(x[-1L] > x[-n]) < 9L)
    .plugin_fail(call, "needs at least 10 distinct observations")
  P <- .lp_rows(D, .fixed_subsample(n, .plugin_pilot_n))
  m <- P$n
  # The design mapped to [0, 1] (the selection is scale free; this keeps
  # the moments in range for data of any scale or offset).
  x0 <- P$X[1L, 1L]
  rx <- P$X[P$n, 1L] - x0
  xp <- (P$X[, 1L] - x0) / rx
  wp <- P$w
  if (!is.null(wp)) wp <- wp / mean(wp)
  r <- ncol(P$Y)
  cs <- .plugin_constants()
  km <- .kernel_moments(codes)
  t <- .plugin_trim_reg
  # (xp is sorted: the quantiles of type 1, x_(ceiling(m p)), are read off.)
  qx <- xp[pmax(ceiling(m * c(t, 1 - t) - 1e-9 * m), 1L)]
  if (!(qx[2L] > qx[1L]))
    .plugin_fail(call, "the middle of the design has no width")
  ng <- .plugin_grid
  G <- seq(qx[1L], qx[2L], length.out = ng)
  om <- rep(diff(qx) / (ng - 1L), ng)
  om[c(1L, ng)] <- om[1L] / 2
  E <- .pseudo_residuals(xp, P$Y, wp)
  s2 <- sum(colMeans(E))
  if (!(s2 > 0))
    .plugin_fail(call, "the pseudo-residuals leave no variance")
  # The design density on G (Epanechnikov kernel, normal scale bandwidth).
  q7 <- function(p) {
    k <- (m - 1) * p + 1
    xp[floor(k)] + (k - floor(k)) * (xp[min(floor(k) + 1, m)] - xp[floor(k)])
  }
  sc <- min(stats::sd(xp), (q7(0.75) - q7(0.25)) / 1.349)
  if (!(sc > 0)) sc <- stats::sd(xp)
  hd <- 1.06 * sc * m^(-1 / 5) * sqrt(5)
  fhat <- .grid_sums(xp, wp, NULL, G, hd, c(2, 1, 1), 1L, 0L)[, 1L, 1L] / (m * hd)
  fb <- (1 - 2 * t) / diff(qx)
  rec <- matrix(0, r, 6L, dimnames = list(NULL, c("sigma2_Q", "theta22_Q", "theta24_Q",
                                                  "blocks", "g", "sigma2")))
  g <- vector("list", r)
  for (c in seq_len(r)) {
    q <- .blocked_quartic(xp, P$Y[, c], wp)
    if (!(q$sigma2 > 0) || !(q$theta22 > 0))
      .plugin_fail(call, "the blocked quartic fits leave no residual variance or no curvature")
    g0 <- .plugin_gfac * cs[["C2"]] *
      (q$sigma2 / (max(abs(q$theta24), 1e-300) * fb * m))^(1 / 7)
    g[[c]] <- pmin(g0 * (fb / pmax(fhat, fb / 100))^(1 / 5), 1)
    rec[c, ] <- c(q$sigma2, q$theta22, q$theta24, q$N, g0, mean(E[, c]))
  }
  M2 <- vapply(seq_len(r), function(c) .plugin_m2(xp, wp, P$Y[, c], G, g[[c]], call),
               numeric(ng))
  if (!is.matrix(M2)) M2 <- matrix(M2, ncol = r)
  th <- sum(om * rowSums(M2^2))
  h0 <- (km[["R"]] * s2 * diff(qx) / (km[["mu2"]]^2 * max(th, 1e-300) * m))^(1 / 5)
  hs <- h0 * .plugin_steps
  sums <- .plugin_sums(xp, wp, E, G, hs, codes)
  choose <- function(M2) {
    crit <- .plugin_criterion(sums, om, M2, hs)
    if (!any(is.finite(crit)))
      .plugin_fail(call, "the fit is undetermined somewhere in the middle of the design at every candidate bandwidth")
    k <- which.min(crit)
    lh <- log(hs[k])
    # A parabola in log h through the best candidate and its neighbours.
    if (k > 1L && k < length(hs) && all(is.finite(crit[k + -1:1]))) {
      v <- crit[k + -1:1]
      den <- v[1L] - 2 * v[2L] + v[3L]
      if (den > 0) lh <- lh + log(.plugin_steps[2L] / .plugin_steps[1L]) * (v[1L] - v[3L]) / (2 * den)
    }
    list(h = exp(lh), crit = crit)
  }
  ch <- choose(M2)
  # The floor of the pilot bandwidths: a second derivative estimated at a
  # bandwidth below twice the fit kernel's standard deviation (at the
  # selected bandwidth) is rougher than the fit it tunes; such pilots are
  # scaled up to the floor and the selection repeated once.
  floor_g <- .plugin_gfloor * ch$h * .kernel_sd(codes)
  low <- vapply(g, stats::median, 0) < floor_g
  if (any(low)) {
    for (c in which(low)) {
      g[[c]] <- g[[c]] * floor_g / stats::median(g[[c]])
      M2[, c] <- .plugin_m2(xp, wp, P$Y[, c], G, g[[c]], call)
    }
    ch <- choose(M2)
  }
  rec[, "g"] <- vapply(g, stats::median, 0)
  # Back to the units of the data.
  rec[, "theta22_Q"] <- rec[, "theta22_Q"] / rx^4
  rec[, "theta24_Q"] <- rec[, "theta24_Q"] / rx^6
  rec[, "g"] <- rec[, "g"] * rx
  curve <- data.frame(bandwidth = hs * rx, criterion = ch$crit * rx)
  h <- ch$h * rx * (m / n)^(1 / 5)
  list(bandwidth = h, method = "plug-in", interval = x0 + qx * rx, pilot = rec,
       m2 = M2 / rx^2, g = do.call(cbind, g) * rx, criterion_curve = curve,
       subsample = if (m < n) m, subsample_bandwidth = if (m < n) ch$h * rx)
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
    .fail(call, "`bandwidth` \"dpi\" (plug-in) is for one dimension; in %d use \"cv\" (one bandwidth per coordinate) or give numbers", s$d)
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
