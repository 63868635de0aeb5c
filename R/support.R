# Densities on a bounded support: the linear boundary correction.
#
# At a grid point g of the support [L, U] (per coordinate; either end may
# be infinite) the kernel's window reaches outside the support where g is
# within one window half-width of an end. The part of the window inside
# the support is u in [lo, hi], u = (x - g) / h, lo = max(-w, (L - g) / h),
# hi = min(w, (U - g) / h) (w = 1 for the compact kernels, 5 for the
# Gaussian's cut), and the kernel's truncated moments over it are
#   a_k(g) = int_lo^hi u^k K(u) du,   k = 0, 1, 2.
# The estimate is the local linear combination of K and u K,
#   f(g) = sum_j w_j (a2 - a1 u_j) K(u_j) / ((a0 a2 - a1^2) W h),
# whose expectation is f(g) + O(h^2) at the ends as in the interior (where
# a0 = 1, a1 = 0 and it is the plain estimate). It needs the sums of w K
# and of w K u at every grid point: two monomial columns of the library's
# sums on coordinates centred per box (.lp_moments()), so data far from
# the origin keep their digits. In d dimensions the product kernel is
# corrected in each coordinate: the factor prod_k (a2k - a1k u_k) / D_k
# needs the sums of w K u^a for every a in {0, 1}^d.
#
# The linear combination can be negative near an end; such values are set
# to 0. In one dimension the estimate is then divided by its mass over the
# support, so that it integrates to 1: outside the zone within one window
# of an end the corrected estimate is the plain one, whose mass is known
# (that of the kernel), so the mass is that less the plain estimate's over
# the zone plus the corrected estimate's over the zone inside the support,
# both by Simpson's rule on 33 points per piece (the pieces split at the
# ends and one window from them). The estimate's kinks (where an
# observation enters a window of a compact kernel, and where it is
# clipped) bound the rule's error: below 1e-4 in the studies of
# bench/bounded.R, where the mass on a fine grid was 1 to 1e-5. More
# points would cost more than the estimate itself: each point near an end
# sums over the densest part of many data. In d >= 2 dimensions the
# estimate is clipped at 0 but not renormalised: its mass differs from 1
# by O(h^2) times the share of the data within a window of a face.
#
# Truncated moments: for the kernels c (1 - |u|^p)^q, p = 1 or 2 and q a
# whole number, in closed form from the binomial expansion of the profile
# (c the library's weight at 0); for the Gaussian from pnorm() and
# dnorm().

# Simpson subintervals per piece of the mass's quadrature (even); a piece
# is one window wide.
.support_quad <- function(codes) 32L
# Smallest relative determinant (a0 a2 - a1^2) / (a0 a2) of the truncated
# moments for the linear correction (it is 1/4 or more for a window
# part of at least 1e-3 h; see .support_coef()).
.support_min_det <- 1e-6

# `support`: NULL, c(lower, upper) (one dimension), a 2 x d matrix or a
# list of d pairs. Returns NULL (no bound in any coordinate) or the 2 x d
# matrix of ends.
.check_support <- function(support, d, call) {
  if (is.null(support)) return(NULL)
  what <- if (d == 1L)
    "c(lower, upper) with lower < upper (an end may be -Inf or Inf)"
  else sprintf("a 2 x %d matrix or a list of %d pairs c(lower, upper), lower < upper (an end may be -Inf or Inf)",
               d, d)
  v <- support
  if (is.list(v) && !is.object(v)) {
    ok <- length(v) == d && all(vapply(v, function(e) .is_num(e) && length(e) == 2L, TRUE))
    if (!ok) .fail(call, "`support` must be %s, not %s", what, .describe(v))
    v <- matrix(as.double(unlist(v)), 2L)
  } else if (.is_num(v) && (if (is.matrix(v)) all(dim(v) == c(2L, d))
                            else d == 1L && length(v) == 2L)) {
    v <- matrix(as.double(v), 2L)
  } else {
    .fail(call, "`support` must be %s, not %s", what, .describe(v))
  }
  if (anyNA(v) || !all(v[1L, ] < v[2L, ]))
    .fail(call, "`support` must have lower < upper in every coordinate, not %s",
          .describe(support))
  if (all(is.infinite(v))) return(NULL)
  v
}

# The observations inside the support (the finite ones: missing values
# are decided later by na.rm).
.check_support_data <- function(sup, x, call) {
  if (is.null(sup)) return(invisible())
  d <- ncol(sup)
  for (k in seq_len(d)) {
    v <- if (is.matrix(x)) x[, k] else x
    v <- v[is.finite(v)]
    if (!length(v)) next
    r <- range(v)
    if (r[1L] < sup[1L, k] || r[2L] > sup[2L, k])
      .fail(call, "`support` must contain the data: %s from %s to %s, the support [%s, %s]",
            if (d == 1L) "the observations run" else sprintf("coordinate %d runs", k),
            format(r[1L]), format(r[2L]), format(sup[1L, k]), format(sup[2L, k]))
  }
  invisible()
}

# The kernels the correction has moments for: the Gaussian and
# c (1 - |u|^p)^q with p = 1 or 2 and q whole (any p >= 1 with q = 0: the
# uniform); product kernels in d >= 2 dimensions.
.check_support_kernel <- function(codes, d, call) {
  p <- codes[1L]
  q <- codes[2L]
  ok <- p == 0 || (p >= 1 && q == 0) ||
    (p %in% c(1, 2) && q >= 1 && q <= 20 && q == trunc(q))
  if (!ok)
    .fail(call, "`support` needs a named kernel (or codes c(p, q) with p = 1 or 2 and q a whole number), not the codes c(%g, %g)",
          p, q)
  if (d > 1L && p != 0 && codes[3L] != 1)
    .fail(call, "`support` corrects a product kernel in each coordinate; use type = \"product\", not \"spherical\"")
  invisible()
}

# The other arguments that bounded support does not take.
.check_support_args <- function(sup, bandwidth, bins, call, matrix_bw = FALSE) {
  if (is.null(sup)) return(invisible())
  if (matrix_bw)
    .fail(call, "`support` corrects each coordinate with its own bandwidth; give one bandwidth per coordinate, not a bandwidth matrix")
  if (!is.null(bins))
    .fail(call, "`support` needs the exact sums: use binned = FALSE")
  if (is.character(bandwidth) && length(bandwidth) == 1L &&
      tolower(bandwidth) %in% c("cv", "cv-ls"))
    .fail(call, "`bandwidth` = \"%s\" is not offered with `support`: cross-validation would have to leave each observation out of the corrected estimate; use a rule (\"nrd0\", \"SJ\", \"dpi\") or a number",
          bandwidth)
  invisible()
}

# The ends of the default grid: the data's range widened by `reach`,
# limited to the support, unless `from` or `to` are given.
.support_grid_ends <- function(sup, x, reach, from, to) {
  d <- ncol(sup)
  X <- if (is.matrix(x)) x else matrix(x, ncol = 1L)
  if (!nrow(X)) return(list(from = from, to = to))
  lo <- vapply(seq_len(d), function(k) max(sup[1L, k], min(X[, k]) - reach[k]), 0)
  hi <- vapply(seq_len(d), function(k) min(sup[2L, k], max(X[, k]) + reach[k]), 0)
  list(from = if (is.null(from)) lo else from, to = if (is.null(to)) hi else to)
}

# Truncated moments int_lo^hi u^k K(u) du, k = 0..kmax, of the kernel with
# codes (its weight at 0 is c0) for vectors lo <= hi inside the window: a
# length(lo) x (kmax + 1) matrix.
.trunc_moments <- function(codes, lo, hi, kmax = 2L) {
  p <- codes[1L]
  q <- codes[2L]
  out <- matrix(0, length(lo), kmax + 1L)
  if (p == 0) {
    Phi <- stats::pnorm(hi) - stats::pnorm(lo)
    flo <- stats::dnorm(lo)
    fhi <- stats::dnorm(hi)
    ulo <- ifelse(is.finite(lo), lo * flo, 0)
    uhi <- ifelse(is.finite(hi), hi * fhi, 0)
    out[, 1L] <- Phi
    if (kmax >= 1L) out[, 2L] <- flo - fhi
    if (kmax >= 2L) out[, 3L] <- Phi + ulo - uhi
    if (kmax >= 3L) stop("internal: Gaussian moments above the second")
    return(out)
  }
  c0 <- .kernel_at0(c(p, q, 1), 1L)
  # int_a^b u^e du for whole e >= 0.
  pw <- function(a, b, e) (b^(e + 1) - a^(e + 1)) / (e + 1)
  if (q == 0) {
    for (k in 0:kmax) out[, k + 1L] <- c0 * pw(lo, hi, k)
    return(out)
  }
  i <- 0:q
  cf <- choose(q, i)
  for (k in 0:kmax) {
    acc <- numeric(length(lo))
    if (p == 2) {
      # (1 - u^2)^q = sum_i choose(q, i) (-1)^i u^(2i)
      for (j in seq_along(i)) acc <- acc + cf[j] * (-1)^i[j] * pw(lo, hi, k + 2 * i[j])
    } else {
      # u >= 0: (1 - u)^q = sum_i choose(q, i) (-1)^i u^i;
      # u < 0: (1 + u)^q = sum_i choose(q, i) u^i.
      a <- pmax(lo, 0)
      b <- pmax(hi, 0)
      a2 <- pmin(lo, 0)
      b2 <- pmin(hi, 0)
      for (j in seq_along(i))
        acc <- acc + cf[j] * ((-1)^i[j] * pw(a, b, k + i[j]) + pw(a2, b2, k + i[j]))
    }
    out[, k + 1L] <- c0 * acc
  }
  out
}

# Half-widths of the window in kernel units, one per coordinate: the
# compact kernels' 1; the Gaussian is cut at 5 in the first coordinate only.
.support_window <- function(codes, d) {
  if (codes[1L] == 0) c(5, rep(Inf, d - 1L)) else rep(1, d)
}

# Per coordinate k and grid point: the truncated moments (m x 3) of the
# window's part inside the support.
.support_moments <- function(G, h, codes, sup, kmax = 2L) {
  wk <- .support_window(codes, ncol(G))
  lapply(seq_len(ncol(G)), function(k) {
    lo <- pmax(-wk[k], (sup[1L, k] - G[, k]) / h[k])
    hi <- pmin(wk[k], (sup[2L, k] - G[, k]) / h[k])
    hi <- pmax(hi, lo)
    .trunc_moments(codes, lo, hi, kmax)
  })
}

# Exponent rows: every a in {0, ..., top}^d, the first coordinate varying
# fastest.
.support_mon <- function(d, top) {
  unname(as.matrix(expand.grid(rep(list(0:top), d))))
}

# Coefficients of the product correction at every grid point: for each
# exponent row a of mon (entries 0 or 1), prod_k c_k[a_k] with
# c_k = (a2, -a1) / (a0 a2 - a1^2); an m x nrow(mon) matrix. With squared
# = TRUE the coefficients of the squared factor (a2 - a1 u)^2 / D^2 for
# entries 0, 1, 2.
.support_coef <- function(mom, mon, squared = FALSE) {
  m <- nrow(mom[[1L]])
  out <- matrix(1, m, nrow(mon))
  for (k in seq_along(mom)) {
    a <- mom[[k]]
    D <- a[, 1L] * a[, 3L] - a[, 2L]^2
    ck <- if (!squared) cbind(a[, 3L], -a[, 2L]) / D
          else cbind(a[, 3L]^2, -2 * a[, 2L] * a[, 3L], a[, 2L]^2) / D^2
    # A support far narrower than the window (below about 1e-3 h) leaves
    # D to rounding, or to underflow: there the kernel is renormalised
    # over the window's part inside the support instead (K / a0).
    flat <- !(D / (a[, 1L] * a[, 3L]) > .support_min_det)
    flat[is.na(flat)] <- TRUE
    if (any(flat)) {
      ck[flat, ] <- 0
      ck[flat, 1L] <- if (!squared) 1 / a[flat, 1L] else 1 / a[flat, 1L]^2
    }
    for (i in seq_len(nrow(mon))) out[, i] <- out[, i] * ck[, mon[i, k] + 1L]
  }
  out
}

# The estimate at the rows of G, from one sweep of the columns w K and
# w K u: the linear combination before clipping (at the rows where
# `inside`, NA elsewhere) and the plain estimate at every row.
.support_values <- function(D, G, h, codes, sup, W, ctl, call, inside = rep(TRUE, nrow(G))) {
  mon <- .support_mon(D$d, 1L)
  S <- .lp_moments(D, G, h, codes, ctl, call, NULL, mon = mon)$S
  lin <- rep(NA_real_, nrow(G))
  if (any(inside)) {
    cf <- .support_coef(.support_moments(G[inside, , drop = FALSE], h, codes, sup), mon)
    lin[inside] <- rowSums(cf * S[inside, , drop = FALSE]) / (W * prod(h))
  }
  list(lin = lin, plain = S[, 1L] / (W * prod(h)))
}

# The quadrature points of the one-dimensional mass (see the header): the
# pieces within one window of a finite end, split at the ends and one
# window from them, 33 Simpson points each; list(pts, wts, ins), ins
# TRUE for the points of pieces inside the support. NULL when no end is
# finite.
.support_zone <- function(h, codes, sup, call) {
  L <- sup[1L, 1L]
  U <- sup[2L, 1L]
  wh <- .window(codes[1L]) * h
  ends <- c(L, U)[is.finite(c(L, U))]
  br <- sort(unique(c(ends - wh, ends, ends + wh)))
  if (!all(is.finite(br)))
    .fail(call, "`bandwidth` is too large for `support`: the window about an end reaches beyond the largest double")
  if (length(br) < 2L) return(NULL)
  a <- br[-length(br)]
  b <- br[-1L]
  mid <- (a + b) / 2
  keep <- vapply(mid, function(v) any(abs(v - ends) < wh), TRUE)
  a <- a[keep]
  b <- b[keep]
  if (!length(a)) return(NULL)
  inside <- (a + b) / 2 > L & (a + b) / 2 < U
  N <- .support_quad(codes)
  sw <- c(1, rep(c(4, 2), N / 2 - 1), 4, 1) / 3
  list(pts = as.double(unlist(Map(function(u, v) seq(u, v, length.out = N + 1L), a, b))),
       wts = as.double(unlist(Map(function(u, v) sw * (v - u) / N, a, b))),
       ins = rep(inside, each = N + 1L))
}

# Mass of the clipped one-dimensional estimate over the support from its
# values at the zone's points (lin inside, plain everywhere): the plain
# estimate's mass (that of the kernel, 1 - 2 pnorm(-5) for the Gaussian's
# cut) less its part in the zone, plus the clipped estimate's part in the
# zone inside the support, that part divided by the kernel's mass as the
# interior estimate is. 1 without a zone.
.support_mass <- function(z, lin, plain, codes) {
  if (is.null(z)) return(1)
  k0 <- .trunc_moments(codes, -.window(codes[1L]), .window(codes[1L]), 0L)[1L, 1L]
  val <- ifelse(z$ins, pmax(lin, 0), 0)
  (k0 - sum(z$wts * plain)) / k0 + sum(z$wts * val)
}

# The bounded estimate and its result object: the grid points outside the
# support get 0, those inside the clipped (in one dimension renormalised)
# corrected estimate.
.support_object <- function(s, h, codes, sup, kernel, rule, sd1, axes, ctl, call,
                            mcall, data.name) {
  s$ctl <- ctl
  D <- .lp_data(s, NULL)
  G <- if (is.matrix(s$grid)) s$grid else matrix(s$grid, ncol = 1L)
  m <- nrow(G)
  d <- s$d
  w <- if (is.null(D$w)) rep(1, D$n) else D$w
  W <- sum(w)
  y <- rep(0, m)
  mass <- NA_real_
  inside <- rep(TRUE, m)
  for (k in seq_len(d)) inside <- inside & G[, k] >= sup[1L, k] & G[, k] <= sup[2L, k]
  if (s$n == 0L || !(W > 0)) {
    y <- rep(NA_real_, m)
  } else {
    .lp_check_scale(D$X, G, h, call)
    # The grid points inside the support and (one dimension) the mass's
    # quadrature points, in one sweep.
    z <- if (d == 1L) .support_zone(h, codes, sup, call)
    k <- sum(inside)
    Gall <- rbind(G[inside, , drop = FALSE], if (!is.null(z)) matrix(z$pts, ncol = 1L))
    v <- .support_values(D, Gall, h, codes, sup, W, ctl, call,
                         c(rep(TRUE, k), if (!is.null(z)) z$ins))
    y[inside] <- pmax(v$lin[seq_len(k)], 0)
    mass <- if (d == 1L) .support_mass(z, v$lin[-seq_len(k)], v$plain[-seq_len(k)], codes) else 1
    y <- y / mass
  }
  grid <- .grid_out(s)
  obj <- list(x = if (d == 1L) grid else NULL,
              y = as.vector(.lp_place(matrix(y, ncol = 1L), s)), bw = h * sd1,
              n = s$n, call = mcall, data.name = data.name, has.na = FALSE,
              grid = grid, bandwidth = h,
              kernel = if (is.character(kernel)) .kernel_name(kernel, call) else codes[1:2],
              type = if (codes[3L] == 1) "product" else "spherical",
              codes = codes, d = d, weights = s$orig_weights, rule = rule, axes = axes,
              data = list(x = s$x), support = sup, mass = if (d == 1L) mass,
              args = list(support = sup))
  class(obj) <- if (d == 1L) c("kernel_density", "density") else "kernel_density"
  obj
}

# The classical band of the bounded estimate: the variance of the linear
# combination at each grid point inside the support, plugged in at the
# estimate f (clipped, and in one dimension renormalised by the mass),
#   se^2 = (sum w^2 / W^2) (sum_j w_j M_j^2 / W - (mass f)^2) / mass^2,
#   M_j = prod_k (a2k - a1k u_jk) / D_k K(u_j) / prod(h),
# from the sums of the squared kernel times the monomials u^a,
# a in {0, 1, 2}^d; 0 outside the support. The band is y -/+ z se (the
# lower end cut at 0), at the pointwise or the tube formula's critical
# value.
.support_band <- function(obj, s, h, codes, level, simultaneous, ctl, call) {
  d <- s$d
  sup <- obj$support
  sq <- .kernel_square(codes, d)
  if (is.null(sq)) .fail_se_kernel(codes, d, call)
  G <- if (is.matrix(s$grid)) s$grid else matrix(s$grid, ncol = 1L)
  m <- nrow(G)
  inside <- rep(TRUE, m)
  for (k in seq_len(d)) inside <- inside & G[, k] >= sup[1L, k] & G[, k] <= sup[2L, k]
  f <- if (is.null(s$gi)) obj$y else obj$y[s$gi]
  mass <- if (d == 1L) obj$mass else 1
  se <- rep(NA_real_, m)
  w <- if (is.null(s$w)) rep(1, s$n) else s$w
  W <- sum(w)
  if (s$n > 0L && W > 0) {
    se <- rep(0, m)
    if (any(inside)) {
      s$ctl <- ctl
      D <- .lp_data(s, NULL)
      G <- G[inside, , drop = FALSE]
      mon <- .support_mon(d, 2L)
      Q <- .lp_moments(D, G, h, codes, ctl, call, NULL, hk = h * sq$hfac, ck = sq$codes,
                       const = sq$const, mon = mon)$S
      cf <- .support_coef(.support_moments(G, h, codes, sup), mon, squared = TRUE)
      m2 <- rowSums(cf * Q) / (W * prod(h)^2)
      fl <- f[inside] * mass
      v <- sum(w^2) / W^2 * (m2 - fl^2)
      se[inside] <- sqrt(pmax(v, 0)) / mass
    }
  }
  se <- as.vector(.lp_place(matrix(se, ncol = 1L), s))
  crit <- stats::qnorm((1 + level) / 2)
  if (simultaneous) {
    g <- s$grid
    len <- if (length(g) > 1L) diff(range(g)) / h else 0
    crit <- .tube_critical(.equiv_kernel(codes, 0L), len, level)
  }
  obj$se <- se
  obj$centre <- obj$y
  obj$lower <- pmax(obj$y - crit * se, 0)
  obj$upper <- obj$y + crit * se
  obj$level <- level
  obj$band <- "classical"
  obj$simultaneous <- simultaneous
  obj$crit <- crit
  obj
}

# The print line of a bounded result: the support per coordinate and what
# was done at the ends.
.support_line <- function(x) {
  sup <- x$support
  one <- function(k) paste0(if (is.finite(sup[1L, k])) "[" else "(", .fmt(sup[1L, k]), ", ",
                            .fmt(sup[2L, k]), if (is.finite(sup[2L, k])) "]" else ")")
  paste0("Support: ", paste(vapply(seq_len(ncol(sup)), one, ""), collapse = " x "),
         " (linear boundary correction, clipped at 0",
         if (!is.null(x$mass)) paste0(", divided by its mass ", .fmt(x$mass, 6L)), ")")
}
