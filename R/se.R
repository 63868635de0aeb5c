# Pointwise standard errors and confidence bands.
#
# Both estimators are linear in the data, and their variances are kernel
# sums with the squared kernel, which for most kernels is again a kernel of
# the library (see .kernel_square()), so the variance costs one more sweep.
# The bands are fit -/+ z_{(1 + level) / 2} se: they cover the variance of
# the estimate only, not its smoothing bias, so they are bands for the
# smoothed curve E fhat, and for the true curve only where the bias is small
# against se (undersmoothing).

# The squared kernel as a library kernel: K(u)^2 = const * K'(u h / hk) with
# codes ck and bandwidth factor hk / h, or NULL when the library has no such
# kernel. In one dimension (1 - |u|^p)^q squares to the spherical kernel
# (p, 2q) (the product and spherical forms coincide there); in d dimensions
# the spherical kernels square the same way, the uniform product to itself
# and the Epanechnikov product to the biweight product; the Gaussian squares
# to a Gaussian at bandwidth h / sqrt(2). const = K(0)^2 / K'(0).
.kernel_square <- function(codes, d) {
  p <- codes[1L]
  q <- codes[2L]
  form <- codes[3L]
  named <- list(c(1, 0), c(1, 1), c(2, 1), c(2, 2), c(2, 3))
  is_named <- any(vapply(named, function(k) all(k == c(p, q)), TRUE)) ||
    (p >= 1 && q == 0)
  if (p == 0) {
    ck <- c(0, 0, form)
    hf <- 1 / sqrt(2)
  } else if (p < 0) {
    return(NULL)
  } else if (form != 1 || d == 1L) {
    if (form == 1 && !is_named) return(NULL)
    if (q < 0 || 2 * q > .Machine$integer.max) return(NULL)
    # In one dimension a named square goes by the product form, the same
    # kernel on a path of the library about seven times faster.
    sq_named <- any(vapply(named, function(k) all(k == c(p, 2 * q)), TRUE))
    ck <- c(p, 2 * q, if (d == 1L && sq_named) 1 else 0)
    hf <- 1
  } else if (q == 0) {
    ck <- c(p, 0, 1)
    hf <- 1
  } else if (p == 2 && q == 1) {
    ck <- c(2, 2, 1)
    hf <- 1
  } else {
    return(NULL)
  }
  k0 <- .kernel_at0(codes, d)
  k1 <- .kernel_at0(ck, d)
  if (!(k0 > 0) || !(k1 > 0)) return(NULL)
  list(codes = ck, hfac = hf, const = k0^2 / k1)
}

# The error for a kernel whose square the library does not have.
.fail_se_kernel <- function(codes, d, call) {
  ks <- sprintf("c(%g, %g) (%s)", codes[1L], codes[2L],
                if (codes[3L] == 1) "product" else "spherical")
  if (d == 1L)
    .fail(call, "standard errors need a squared kernel that the library has, and it has none for the codes %s: in one dimension use a named kernel, the Gaussian or spherical codes c(p, q) with p >= 1 and q >= 0",
          ks)
  .fail(call, "standard errors need a squared kernel that the library has, and it has none for the codes %s in %d dimensions: use the uniform or Epanechnikov product, a spherical kernel or the Gaussian",
        ks, d)
}

# a' S* a at every grid point, S* the moments of the squared kernel times
# the weights (sum w_j K_j^2 u_j^(a+b)).
.lp_variance <- function(D, G, a, h, codes, sq, ctl, call, basis) {
  ms <- .lp_moments(D, G, h, codes, ctl, call, basis, hk = h * sq$hfac,
                    ck = sq$codes, const = sq$const, response = FALSE)$S
  k <- ncol(a)
  v <- numeric(nrow(G))
  for (i in seq_len(k)) for (j in seq_len(k)) v <- v + a[, i] * ms[, i, j] * a[, j]
  v
}

# Residual degrees of freedom below this fraction of the observations in
# use count as none: the fit then interpolates the data (the smoother
# matrix L is the identity), the residuals are rounding noise and
# sigma^2 = RSS / df is 0 / 0. The degrees of freedom are sums of the
# moments' rounding (about 1e-13 relative), far below the bound.
.lp_df_tol <- 1e-8

# sigma^2 per response column from the residuals at the observations:
# RSS / df with df = n - 2 tr(L) + tr(W L W^-1 L') (n the observations in
# use), NA when df is not above .lp_df_tol n (no residual degrees of
# freedom: every observation alone in its window, or no more distinct
# points than the degree's coefficients).
.lp_sigma2 <- function(D, h, codes, sq, ctl, call, basis) {
  X <- D$X
  n <- D$n
  mo <- .lp_moments(D, X, h, codes, ctl, call, basis)
  a <- .lp_invcol(mo$S, 1L)
  w <- if (is.null(D$w)) rep(1, n) else D$w
  k0 <- .kernel_at0(codes, D$d)
  # Observations where the fit is undetermined take no part.
  use <- !is.na(a[, 1L]) & w > 0
  nu1 <- sum((k0 * w * a[, 1L])[use])
  nu2 <- sum((w * .lp_variance(D, X, a, h, codes, sq, ctl, call, basis))[use])
  r <- ncol(D$Y)
  df <- sum(use) - 2 * nu1 + nu2
  if (!(df > .lp_df_tol * sum(use))) return(rep(NA_real_, r))
  vapply(seq_len(r), function(c) {
    res <- D$Y[, c] - rowSums(a * .lp_slab(mo$T, c))
    sum((w * res^2)[use]) / df
  }, 0)
}

# Standard error of the density estimate fhat (the values at the grid of s,
# in the caller's grid order) with weights w:
#   fhat(g) = sum_j w_j K_h(x_j - g) / W,   K_h(u) = K(u / h) / prod(h),
#   se^2 = (sum_j w_j^2 / W^2) (sum_j w_j K_h(x_j - g)^2 / W - fhat(g)^2),
# the plug-in estimate of the variance of a weighted mean of independent
# K_h(X_j - g). NULL when the squared kernel is not a library kernel.
# In one dimension the sums of K^2 come from the observations sorted once
# (.band_sorted(), no sort when kernel_density() has sorted them for the
# estimate) by the robust band's compiled pass over each grid point's
# window (dband_sums, its third column, sum w K(u)^2 with K(u) formed once
# and squared), in process; in d >= 2 dimensions from a sweep of the
# squared kernel as a library kernel, chunked as the estimate is. The
# weights' sums are taken in the sorted order in both.
.density_se <- function(s, h, codes, fhat, ctl, call) {
  sq <- .kernel_square(codes, s$d)
  if (is.null(sq) || s$n == 0L) return(NULL)
  if (.phase_begin(ctl, "standard errors")) on.exit(.phase_end())
  if (s$d == 1L) {
    sb <- .band_sorted(s)
    w <- sb$w
    Q <- .Call(C_dband_sums, as.double(.col(sb$x, 1L)), if (is.null(w)) NULL else as.double(w),
               as.double(s$grid), as.double(h), as.double(codes),
               as.double(h * sq$hfac))[, 3L]
  } else {
    D <- .lp_data(s, NULL)
    w <- D$w
    G <- if (is.matrix(s$grid)) s$grid else matrix(s$grid, ncol = 1L)
    Q <- .lp_moments(D, G, h, codes, ctl, call, .lp_basis(s$d, 0L), hk = h * sq$hfac,
                     ck = sq$codes, const = sq$const, response = FALSE)$S[, 1L, 1L]
  }
  # The sums of the weights and of their squares (n each without weights).
  W <- if (is.null(w)) as.double(s$n) else sum(w)
  W2 <- if (is.null(w)) as.double(s$n) else sum(w^2)
  f <- if (is.null(s$gi)) fhat else fhat[s$gi]
  v <- W2 / W^2 * (Q / (W * prod(h)^2) - f^2)
  as.vector(.lp_place(matrix(sqrt(pmax(v, 0)), ncol = 1L), s))
}

# Pointwise band fit -/+ z se at the given level.
.band <- function(fit, se, level) {
  z <- stats::qnorm((1 + level) / 2)
  list(lower = fit - z * se, upper = fit + z * se)
}

# Standard errors and bands put into a density result obj (made with the
# data s and bandwidth h). The lower end of a band is cut at 0.
.density_bands <- function(obj, s, h, codes, se, level, ctl, call) {
  se <- .check_flag(se, "se", call)
  if (!se) return(obj)
  .check_level(level, call)
  v <- .density_se(s, h, codes, obj$y, ctl, call)
  if (is.null(v) && s$n > 0L) .fail_se_kernel(codes, s$d, call)
  if (is.null(v)) v <- rep(NA_real_, length(obj$y))
  obj$se <- v
  b <- .band(obj$y, v, level)
  obj$lower <- pmax(b$lower, 0)
  obj$upper <- b$upper
  obj$level <- level
  obj
}
