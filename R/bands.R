# Confidence bands that allow for heteroscedasticity and for the smoothing
# bias, pointwise or simultaneous over the grid.
#
# Local variance. For a local polynomial fit at g with kernel weights
# w_j K_j (K_j = K((x_j - g) / h)), moments S = sum w_j K_j U_j U_j'
# (U_j the monomials of u_j = (x_j - g) / h), T = sum w_j K_j U_j y_j and
# coefficients b = S^-1 T, the estimate c' T (c = S^-1 e_k) has variance
#   sum_j (w_j K_j c'U_j)^2 sigma^2(x_j) / w_j = c' Q c sigma^2
# when sigma^2(x) is constant across the window, with Q = sum w_j K_j^2 U_j U_j'
# (the moments of the squared kernel). sigma^2 is estimated in the window
# by the weighted local residual sum of squares of the fit at g,
#   RSS(g) = sum w_j K_j (y_j - b'U_j)^2 = sum w_j K_j y_j^2 - b'T,
# over its expectation under a constant variance,
#   E RSS(g) = sigma^2 (sum_{w_j > 0} K_j - tr(S^-1 Q)),
# so sigma^2(g) follows from one more response column (y^2, and a column
# of 1 / w where there are weights) of the same sweep as the fit, with no
# residuals at the observations (which would cost a fit at every
# observation: n^2 h pairs, 905 s at n = 1e6 where the fit takes 0.8 s).
# The residuals of the fit at g include its bias inside the window, which
# makes sigma^2(g) a little larger, never smaller. Where the window's
# degrees of freedom are below 1e-8 of its weight (the fit interpolates),
# sigma^2(g), se and the band are NA.
#
# Robust bias correction. The bias of the degree-p fit is estimated by a
# local fit of degree p + 1 at the same bandwidth (the ratio rho = h / b
# of 1), and the band is centred at the bias-corrected estimate with the
# variance of the corrected estimator, correction included. With rho = 1
# the corrected estimator's equivalent kernel, (e_k' S_p^-1 U_p -
# e_k' S_p^-1 L_p e_{p+1}' S_q^-1 U_q) K with L_p = sum w K u^(p+1) U_p,
# equals e_k' S_q^-1 U_q K: the corrected estimate is the degree p + 1 fit
# and its variance that fit's variance, both from the exact moment sums.
# For the density the second derivative is estimated with the kernel
# 2 K(u) (u^2 - mu2) / (mu4 - mu2^2) (mu_k the kernel's moments; for the
# Gaussian this is K''), and the corrected estimate is the sum of the
# fourth-order kernel K(u) (mu4 - mu2 u^2) / (mu4 - mu2^2): a ratio of the
# moments sum K u^2 / sum K times fhat, and its variance from the moments
# of K^2 up to u^4.
#
# Simultaneous bands. The critical value c solves the tube formula for a
# Gaussian process on an interval,
#   P(sup |Z| > c) = 2 (1 - Phi(c)) + kappa0 / pi exp(-c^2 / 2),
# with kappa0 the length of the normalised equivalent kernel's path,
# (range of the grid) / h * sqrt(int M'^2 / int M^2) for the interior
# equivalent kernel M of the band's estimator, taken to be stationary in
# units of h (the design density and sigma^2(x) vary slowly against h).
# The formula bounds the sup over the interval, so over a grid it is a
# little conservative.

# Moments mu_k = int K^a u^k / int K^a of a one-dimensional kernel K (a = 1)
# or of its square (a = 2), in closed form: for (1 - |u|^p)^q on [-1, 1]
# (the named product kernels, the uniform, and the spherical codes, which in
# one dimension are the same profile) int |u|^k (1 - |u|^p)^(a q) =
# (2 / p) B((k + 1) / p, a q + 1); for the fallback factor |u| of other
# product codes int |u|^(k + a) = 2 / (k + a + 1); for the Gaussian, cut at
# 5 as the library cuts it, int_{-c}^{c} t^k phi(t) dt by the recursion
# M_k = (k - 1) M_{k-2} - 2 c^(k-1) phi(c) (t = sqrt(a) u, c = 5 sqrt(a)).
# Odd moments are 0. Other codes (p < 0): numerical quadrature.
.kernel_moment <- function(codes, k, a = 1) {
  if (k %% 2 == 1) return(0)
  p <- codes[1L]
  q <- codes[2L]
  if (p == 0) {
    cc <- 5 * sqrt(a)
    M <- stats::pnorm(cc) - stats::pnorm(-cc)
    M0 <- M
    if (k >= 2) for (j in seq(2, k, by = 2)) M <- (j - 1) * M - 2 * cc^(j - 1) * stats::dnorm(cc)
    return(M / M0 / a^(k / 2))
  }
  prof <- .kernel_profile(codes)
  if (identical(prof, "profile"))
    return(exp(lbeta((k + 1) / p, a * q + 1) - lbeta(1 / p, a * q + 1)))
  if (identical(prof, "abs")) return((a + 1) / (k + a + 1))
  f <- function(u) kernel_weight(matrix(u, ncol = 1L), codes[1:2],
                                 if (codes[3L] == 1) "product" else "spherical")^a
  wk <- .window(p)
  num <- stats::integrate(function(u) f(u) * u^k, -wk, wk, rel.tol = 1e-10)$value
  den <- stats::integrate(f, -wk, wk, rel.tol = 1e-10)$value
  num / den
}

# The shape of a compact one-dimensional kernel: "profile" for
# (1 - |u|^p)^q on [-1, 1] (named product kernels, the uniform, spherical
# codes with q >= 0), "abs" for the fallback factor |u| of other product
# codes, NULL otherwise.
.kernel_profile <- function(codes) {
  p <- codes[1L]
  q <- codes[2L]
  if (!(p > 0)) return(NULL)
  named <- list(c(1, 1), c(2, 1), c(2, 2), c(2, 3))
  if (codes[3L] != 1) return(if (q >= 0) "profile" else NULL)
  if (q == 0 || any(vapply(named, function(kk) all(kk == c(p, q)), TRUE))) "profile" else "abs"
}

# int K^2 / (int K)^2 of the one-dimensional kernel, in closed form as in
# .kernel_moment(): (p / 2) B(1 / p, 2 q + 1) / B(1 / p, q + 1)^2 for the
# profile (1 - |u|^p)^q, 2 / 3 for |u|, and for the Gaussian cut at 5,
# int_{-5}^{5} phi^2 / (int_{-5}^{5} phi)^2.
.kernel_roughness <- function(codes) {
  p <- codes[1L]
  q <- codes[2L]
  if (p == 0)
    return((stats::pnorm(5 * sqrt(2)) - stats::pnorm(-5 * sqrt(2))) / (2 * sqrt(pi)) /
             (stats::pnorm(5) - stats::pnorm(-5))^2)
  prof <- .kernel_profile(codes)
  if (identical(prof, "profile"))
    return(p / 2 * exp(lbeta(1 / p, 2 * q + 1) - 2 * lbeta(1 / p, q + 1)))
  if (identical(prof, "abs")) return(2 / 3)
  eq <- .equiv_kernel(codes, 0L)
  du <- eq$u[2L] - eq$u[1L]
  sum(eq$M^2) * du / (sum(eq$M) * du)^2
}

# The interior equivalent kernel of the local polynomial of degree p for the
# coefficient of u^k, on a fine grid u (returned with its values).
.equiv_kernel <- function(codes, p, k = 0L, npts = 4001L) {
  wk <- .window(codes[1L])
  u <- seq(-wk, wk, length.out = npts)
  K <- kernel_weight(matrix(u, ncol = 1L), codes[1:2],
                     if (codes[3L] == 1) "product" else "spherical")
  mu <- vapply(0:(2 * p), function(j) .kernel_moment(codes, j), 0)
  G <- outer(0:p, 0:p, function(a, b) mu[a + b + 1L])
  cf <- solve(G, diag(p + 1L)[, k + 1L])
  list(u = u, M = K * drop(outer(u, 0:p, `^`) %*% cf))
}

# The tube formula's critical value for the level, over an interval of
# `len` bandwidths, for the equivalent kernel eq (from .equiv_kernel()).
.tube_critical <- function(eq, len, level) {
  du <- diff(eq$u)
  Mp <- diff(eq$M) / du
  Mm <- (eq$M[-1L] + eq$M[-length(eq$M)]) / 2
  k0 <- len * sqrt(sum(Mp^2 * du) / sum(Mm^2 * du))
  alpha <- 1 - level
  z <- stats::qnorm(1 - alpha / 2)
  f <- function(c) 2 * stats::pnorm(-c) + k0 / pi * exp(-c^2 / 2) - alpha
  if (!(k0 > 0) || f(z) <= 0) return(z)
  stats::uniroot(f, c(z, z + 20), tol = 1e-10)$root
}

# Local polynomial fit and band at the grid of s by the local variance,
# classical (centred at the degree-p fit, its variance) or robust
# bias-corrected (centred at the degree p + 1 fit, its variance). Returns
# list(fit, centre, se, sigma2, crit, band) with m x r matrices in the
# caller's grid order. degree p + 1 exists in one dimension only; in d >= 2
# dimensions the band is the classical one.
# One pass over the boxes of grid points: in each, one sweep of the kernel
# with the moment columns of degree q, the response columns and the squared
# responses (only their sums are needed, no monomials), and one sweep of the
# squared kernel with the same moment columns. The degree-p fit is solved
# from the leading rows and columns of the same moments: for the classical
# band of degree 1 or 2 these are the fit's own sums (the same boxes and
# columns), so fit and centre are the fit without se to the bit; for the
# robust band the boxes are the narrower ones of degree p + 1 (and degree 0
# sums centred responses), so the fit agrees with the fit without se to
# rounding (about 1e-13 relative), not to the bit.
.lp_band <- function(s, h, codes, degree, deriv, band, level, simultaneous,
                     ctl, call) {
  d <- s$d
  if (d > 1L) band <- "classical"
  q <- if (band == "rbc") degree + 1L else degree
  sq <- .kernel_square(codes, d)
  if (is.null(sq)) .fail_se_kernel(codes, d, call)
  D <- .lp_data(s, s$y, centre_y = TRUE)
  r <- ncol(D$Y)
  w <- D$w
  # The squared responses and, with weights, the column 1 / w that gives
  # the unweighted window count (0 where w = 0).
  extra <- lapply(seq_len(r), function(c) D$Y[, c]^2)
  if (!is.null(w)) extra <- c(extra, list(ifelse(w > 0, 1 / w, 0)))
  basis <- .lp_basis(d, q)
  nb <- nrow(basis)
  G <- if (is.matrix(s$grid)) s$grid else matrix(s$grid, ncol = 1L)
  m <- nrow(G)
  .lp_check_scale(D$X, G, h, call)
  mo <- .lp_moments(D, G, h, codes, ctl, call, basis, extra = extra,
                    second = list(hk = h * sq$hfac, ck = sq$codes, const = sq$const))
  Q <- mo$S2
  # The columns of S^-1 (NA rows where S is singular).
  Sinv <- .lp_invcols(mo$S, seq_len(nb))
  a <- Sinv[[deriv + 1L]]
  fac <- if (deriv == 0L) 1 else factorial(deriv) / h[1L]^deriv
  vq <- numeric(m)
  tr <- numeric(m)
  for (i in seq_len(nb)) for (j in seq_len(nb)) {
    vq <- vq + a[, i] * Q[, i, j] * a[, j]
    tr <- tr + Sinv[[j]][, i] * Q[, i, j]
  }
  count <- if (is.null(w)) mo$S[, 1L, 1L] else mo$E[, r + 1L]
  df <- count - tr
  okdf <- !is.na(df) & df > 1e-8 * mo$S[, 1L, 1L]
  # The degree-p fit from the leading moments (as .locpoly_fit() solves it).
  np <- nrow(.lp_basis(d, degree))
  ap <- if (q == degree) a else if (degree > 0L)
    .lp_invcol(mo$S[, seq_len(np), seq_len(np), drop = FALSE], deriv + 1L)
  fit <- centre <- se <- s2 <- matrix(NA_real_, m, r)
  for (c in seq_len(r)) {
    Tc <- .lp_slab(mo$T, c)
    b <- vapply(seq_len(nb), function(i) rowSums(Sinv[[i]] * Tc), numeric(m))
    if (!is.matrix(b)) dim(b) <- c(m, nb)
    rss <- mo$E[, c] - rowSums(b * Tc)
    sig <- ifelse(okdf, pmax(rss, 0) / df, NA_real_)
    centre[, c] <- b[, deriv + 1L] * fac + if (deriv == 0L) D$ybar[c] else 0
    if (q == degree) {
      fit[, c] <- centre[, c]
    } else if (degree == 0L) {
      s0 <- mo$S[, 1L, 1L]
      fit[, c] <- ifelse(s0 > 0, Tc[, 1L] / s0, NA_real_) + D$ybar[c]
    } else {
      fit[, c] <- rowSums(ap * Tc[, seq_len(np), drop = FALSE]) * fac +
        if (deriv == 0L) D$ybar[c] else 0
    }
    s2[, c] <- sig
    se[, c] <- sqrt(pmax(vq, 0) * sig) * fac
  }
  # Pointwise: Student's t with the window's effective number of
  # observations (sum w K)^2 / (sum w K^2 mean(w)) less the coefficients as
  # degrees of freedom, for the estimated sigma^2(g); at least 1.
  wbar <- if (is.null(w)) 1 else mean(w)
  nu <- pmax(mo$S[, 1L, 1L]^2 / (Q[, 1L, 1L] * wbar) - nb, 1)
  crit <- stats::qt((1 + level) / 2, ifelse(is.finite(nu), nu, 1))
  crit <- as.vector(.lp_place(matrix(crit, ncol = 1L), s))
  if (simultaneous) {
    g1 <- G[, 1L]
    len <- if (m > 1L) diff(range(g1)) / h[1L] else 0
    # The tube formula's c is for a Gaussian process; with sigma^2(g)
    # estimated from the window the standardised estimate is closer to a t
    # with nu degrees of freedom, so each point takes the t quantile of the
    # same probability, qt(pnorm(c), nu): c where the window holds many
    # observations, wider where it holds few (the pointwise band is the
    # case c = z). Without it the band covered the skewed design's curve in
    # 0.89 of the data sets (the sparse tail, nu of 10 or less).
    c0 <- .tube_critical(.equiv_kernel(codes, q, deriv), len, level)
    nu_g <- as.vector(.lp_place(matrix(ifelse(is.finite(nu), nu, 1), ncol = 1L), s))
    crit <- stats::qt(stats::pnorm(c0), nu_g)
  }
  list(fit = .lp_place(fit, s), centre = .lp_place(centre, s), se = .lp_place(se, s),
       sigma2 = .lp_place(s2, s), crit = crit, band = band, degree = q)
}

# Checks of the band arguments (one place for both estimators).
.check_band_args <- function(band, simultaneous, d, call) {
  band <- .chk_choice(band, c("rbc", "classical"), "band.type", call)
  simultaneous <- .chk_flag(simultaneous, "simultaneous", call)
  if (simultaneous && d > 1L)
    .fail(call, "`simultaneous` = TRUE needs one dimension, not %s", .plural(d, "dimension"))
  list(band = band, simultaneous = simultaneous)
}

# The band of a regression result obj: se, lower, upper, level, band,
# centre (the estimate the band is centred on), sigma2 (per grid point)
# and crit (the critical value).
# The fit too is made here, from the band's sums (.lp_band()), except the
# classical band of degree 0, whose fit is the fit's own (the weighted mean
# of the responses as they are, one cheap sweep).
.regression_band <- function(obj, s, h, codes, degree, deriv, band, level,
                             simultaneous, ctl, call) {
  if (s$d > 1L) band <- "classical"
  own <- band == "classical" && degree == 0L
  if (own) obj <- .regression_locpoly(obj, s, h, codes, degree, deriv, FALSE, level, ctl, call)
  if (.phase_begin(ctl, "standard errors")) on.exit(.phase_end())
  res <- .lp_band(s, h, codes, degree, deriv, band, level, simultaneous, ctl, call)
  shape <- function(v) {
    if (is.matrix(s$y)) {
      colnames(v) <- colnames(s$y)
      v
    } else {
      as.vector(v)
    }
  }
  if (!own) {
    obj$degree <- degree
    obj$deriv <- deriv
    obj$args <- c(obj$args, list(degree = degree, deriv = deriv))
    obj$fit <- shape(res$fit)
    obj$y <- obj$fit
  }
  obj$se <- shape(res$se)
  obj$centre <- shape(res$centre)
  obj$lower <- obj$centre - res$crit * obj$se
  obj$upper <- obj$centre + res$crit * obj$se
  obj$level <- level
  obj$band <- res$band
  obj$simultaneous <- simultaneous
  obj$crit <- res$crit
  # sigma^2(g) in the units of the weights as given: Var(y_j) = sigma^2 / w_j.
  obj$sigma2 <- shape(if (is.null(s$log2w)) res$sigma2 else .ldexp(res$sigma2, s$log2w))
  obj
}

# The Sheather-Jones bandwidth (a standard deviation, as bw.SJ() gives it)
# from the sorted observations xs by the compiled layer (dband_sj): bw.SJ()'s
# method with its defaults (1000 bins, the root's tolerance a tenth of the
# lower end of the search interval after any widening), its bins found by
# bisection on the sorted data, its pair counts exact. The result equals
# bw.SJ()'s to rounding, at any number of observations; at n = 1e4 it takes
# about a quarter of bw.SJ()'s time (which bins and counts in R and C and
# finds the root through R), at n = 1e6 a tenth. The errors are bw.SJ()'s.
.sj_sorted <- function(xs, method = c("ste", "dpi")) {
  method <- match.arg(method)
  if (length(xs) < 2L) stop("need at least 2 data points")
  r <- .Call(C_dband_sj, xs, if (method == "dpi") 1 else 0)
  if (r[2L] != 0)
    stop(c("sample is too sparse to find TD", "sample is too sparse to find alph2",
           "no solution in the specified range of bandwidths",
           "the root search failed: the equation is not finite at an end of its interval")[r[2L]])
  r[1L]
}

# The band's bandwidth (library units) for band.bw, a rule name or a kernel
# standard deviation, from the sorted observations xs (one dimension):
# "SJ" and "SJ-dpi" by .sj_sorted(), every other rule (and every rule on
# fewer than two observations) through the estimate's bandwidth rules. A rule that fails on the data (ties, too few
# points) gives the estimate's bandwidth h, with a warning.
.band_bandwidth <- function(band.bw, xs, h, codes, call) {
  if (!is.character(band.bw)) return(band.bw / .kernel_sd(codes, 1L))
  rule <- .bw_rules[tolower(band.bw)]
  tryCatch({
    if (!is.na(rule) && rule %in% c("SJ-ste", "SJ-dpi") && length(xs) >= 2L) {
      b <- tryCatch(.sj_sorted(xs, if (rule == "SJ-ste") "ste" else "dpi"),
                    error = function(e)
                      .fail(call, "the `bandwidth` rule failed on coordinate 1: %s",
                            conditionMessage(e)))
      if (!(is.finite(b) && b > 0))
        .fail(call, "the `bandwidth` rule gave no positive finite number for coordinate 1")
      b / .kernel_sd(codes, 1L)
    } else {
      .resolve_bandwidth(band.bw, xs, 1L, codes, 1, call)$h
    }
  }, error = function(e) {
    warning(simpleWarning(sprintf("the rule \"%s\" of `band.bw` failed (%s): the band uses the estimate's bandwidth",
                                  band.bw, conditionMessage(e)), call))
    h
  })
}

# The data s of one coordinate with the observations in ascending order
# (the weights with them) and s$sorted TRUE: the order of the compiled
# layer's stable sort, the one the estimate's sums use, so the estimate
# gives the same bits on them (its sort is then skipped) and the band reads
# them as they are. s as it is when it is sorted already.
.band_sorted <- function(s) {
  if (isTRUE(s$sorted)) return(s)
  o <- .sort_order(s$x)
  if (!is.null(o)) {
    s$x <- .rows(s$x, o)
    if (!is.null(s$w)) s$w <- s$w[o]
  }
  s$sorted <- TRUE
  s
}

# The constants of the robust density band for the kernel codes (one
# dimension), computed once per kernel and kept: the squared kernel
# (.kernel_square(), NULL when the library has none), the moments mu2 and
# mu4 and int M^2 / (int M)^2 of the fourth-order kernel M (the score
# form's kappa). Each is a few calls of lbeta() or integrate(), about
# 0.2 ms together, against a band of about 1 ms at n = 1e4.
.rbc_constants <- function(codes) {
  key <- paste(sprintf("%a", codes), collapse = ",")
  got <- .rbc_cache[[key]]
  if (!is.null(got)) return(got)
  mu2 <- .kernel_moment(codes, 2L)
  mu4 <- .kernel_moment(codes, 4L)
  RM <- .kernel_roughness(codes) *
    (mu4^2 - 2 * mu4 * mu2 * .kernel_moment(codes, 2L, 2) +
       mu2^2 * .kernel_moment(codes, 4L, 2)) / (mu4 - mu2^2)^2
  got <- list(sq = .kernel_square(codes, 1L), mu2 = mu2, mu4 = mu4, RM = RM)
  assign(key, got, envir = .rbc_cache)
  got
}
.rbc_cache <- new.env(parent = emptyenv())

# The robust bias-corrected density band, one dimension: returns
# list(centre, se) at the grid of s for the kernel at bandwidth h, from the
# data s sorted by .band_sorted(), in the caller's grid order. The moments
# of the kernel (u^0 and u^2) and of its square (u^0, u^2 and u^4) at every
# grid point come from one compiled call (dband_sums): one pass over each
# grid point's window, the kernel's value formed once per observation and
# squared for the squared kernel's sums.
.density_rbc <- function(s, h, codes, call) {
  kc <- .rbc_constants(codes)
  sq <- kc$sq
  if (is.null(sq)) .fail_se_kernel(codes, 1L, call)
  M <- .Call(C_dband_sums, as.double(.col(s$x, 1L)), if (is.null(s$w)) NULL else as.double(s$w),
             as.double(s$grid), as.double(h), as.double(codes), as.double(h * sq$hfac))
  mu2 <- kc$mu2
  mu4 <- kc$mu4
  # The sums of the weights and of their squares (n each without weights).
  W <- if (is.null(s$w)) as.double(s$n) else sum(s$w)
  W2 <- if (is.null(s$w)) as.double(s$n) else sum(s$w^2)
  den <- mu4 - mu2^2
  # fhat_bc = sum w M(u) / (W h), M = K (mu4 - mu2 u^2) / den.
  fbc <- (mu4 * M[, 1L] - mu2 * M[, 2L]) / (den * W * h)
  # sum w M_h^2 / W.
  m2 <- (mu4^2 * M[, 3L] - 2 * mu4 * mu2 * M[, 4L] + mu2^2 * M[, 5L]) / (den^2 * W * h^2)
  v <- W2 / W^2 * (m2 - fbc^2)
  list(centre = .lp_place(fbc, s), se = .lp_place(sqrt(pmax(v, 0)), s))
}

# The density band put into obj: classical (fhat -/+ crit se, the variance
# of fhat at h) or robust bias-corrected at the band's own bandwidth from
# band.bw (.band_bandwidth()). The lower end is cut at 0.
.density_band <- function(obj, s, h, band.bw, codes, band, level, simultaneous, ctl, call) {
  if (s$d > 1L) band <- "classical"
  if (band == "classical") {
    se <- .density_se(s, h, codes, obj$y, ctl, call)
    if (is.null(se) && s$n > 0L) .fail_se_kernel(codes, s$d, call)
    if (is.null(se)) se <- rep(NA_real_, length(obj$y))
    centre <- obj$y
    hb <- h
    p <- 0L
  } else {
    s <- .band_sorted(s)
    hb <- .band_bandwidth(band.bw, .col(s$x, 1L), h, codes, call)
    res <- .density_rbc(s, hb, codes, call)
    se <- res$se
    centre <- res$centre
    p <- 2L
  }
  crit <- stats::qnorm((1 + level) / 2)
  if (simultaneous) {
    g <- s$grid
    len <- if (length(g) > 1L) diff(range(g)) / hb else 0
    crit <- .tube_critical(.equiv_kernel(codes, p), len, level)
  }
  obj$se <- se
  obj$centre <- centre
  if (band == "rbc") {
    # Score form: the variance of the estimate is close to kappa f(g) with
    # kappa = (sum w^2 / W^2) int M^2 / h, so the band is the set of f with
    # (centre - f)^2 <= crit^2 kappa f. Where the window holds few
    # observations it keeps its width when fhat is small by chance; where
    # it holds many it is centre -/+ crit se to O(1 / (n h)).
    # int M^2 / (int M)^2 from the moments of K and of K^2 (int M = int K).
    RM <- .rbc_constants(codes)$RM
    kap <- (if (is.null(s$w)) 1 / s$n else sum(s$w^2) / sum(s$w)^2) * RM / hb
    half <- crit * sqrt(pmax(kap * centre + crit^2 * kap^2 / 4, 0))
    mid <- centre + crit^2 * kap / 2
    obj$lower <- ifelse(centre > 0, pmax(mid - half, 0), 0)
    obj$upper <- mid + half
  } else {
    obj$lower <- pmax(centre - crit * se, 0)
    obj$upper <- centre + crit * se
  }
  obj$level <- level
  obj$band <- band
  obj$band.bw <- if (band == "rbc") hb * .kernel_sd(codes, 1L) else NULL
  obj$simultaneous <- simultaneous
  obj$crit <- crit
  obj
}
