# Density derivatives: the first and second derivative in one dimension,
# the gradient in two.
#
# The derivative of the estimate f(g) = sum_j w_j K((g - x_j) / h) / (W h)
# is f^(r)(g) = sum_j w_j K^(r)((g - x_j) / h) / (W h^(r + 1)), and with
# u = (x - g) / h and K^(r)(-u) = (-1)^r K^(r)(u) (K symmetric),
#   f^(r)(g) = (-1)^r sum_j w_j K^(r)(u_j) / (W h^(r + 1)).
# Each derivative kernel is written as a kernel of the library times a
# polynomial in u, so that the sums are monomial columns of one sweep
# (on coordinates centred per box of grid points, as the local polynomial
# fits form them, .lp_moments()):
#   Gaussian:       K' = -u phi,   K'' = (u^2 - 1) phi;
#   c (1 - u^2)^q:  K' = -(2 q c / c1) u K1,
#                   K'' = -(2 q c / c2) (1 - (2q - 1) u^2) K2,
# where Kr = cr (1 - u^2)^(q - r) is the library's kernel with the codes
# c(2, q - r) (c(2, 0) is the uniform) and cr its weight at 0. In two
# dimensions the product kernel's partial derivative in coordinate k is
# K'(u_k) K(u_l), and K(u_l) = (c / c1) (1 - u_l^2) K1(u_l), so both factors
# are the kernel K1 (the library's product kernel takes one kernel for
# all coordinates) and the polynomial is u_k (1 - u_l^2) (for the Gaussian
# u_k alone).
#
# The uniform kernel has no derivative; the triangle's jumps at 0 and the
# Epanechnikov's second derivative is a point mass at the window's ends:
# those are refused. The Epanechnikov's first derivative, -2 c u / h^2 per
# observation inside the window, jumps where an observation enters or
# leaves the window; the closed window |x - g| <= h counts an observation
# exactly at the end with its value inside.

# The derivative kernel: the base codes (the library kernel), and for each
# component (one in one dimension, d for the gradient) the terms
# coef * u^a, a list of list(coef, a).
.deriv_kernel <- function(codes, d, deriv) {
  p <- codes[1L]
  q <- codes[2L]
  e <- function(k, v = 1L) { a <- integer(d); a[k] <- v; a }
  if (p == 0) {
    base <- codes
    comp <- if (d == 1L) {
      list(if (deriv == 1L) list(list(coef = -1, a = 1L))
           else list(list(coef = -1, a = 0L), list(coef = 1, a = 2L)))
    } else {
      lapply(seq_len(d), function(k) list(list(coef = -1, a = e(k))))
    }
    return(list(base = base, comp = comp))
  }
  base <- c(2, q - deriv, codes[3L])
  c0 <- .kernel_at0(codes, 1L)
  cb <- .kernel_at0(base, 1L)
  comp <- if (d == 1L) {
    list(if (deriv == 1L) list(list(coef = -2 * q * c0 / cb, a = 1L))
         else list(list(coef = -2 * q * c0 / cb, a = 0L),
                   list(coef = 2 * q * c0 * (2 * q - 1) / cb, a = 2L)))
  } else {
    # K'(u_k) prod_{l != k} K(u_l), each K(u_l) = (c0 / cb) (1 - u_l^2) K1.
    lapply(seq_len(d), function(k) {
      terms <- list(list(coef = -2 * q * c0 / cb * (c0 / cb)^(d - 1L), a = e(k)))
      for (l in setdiff(seq_len(d), k)) {
        more <- lapply(terms, function(t) list(coef = -t$coef, a = t$a + e(l, 2L)))
        terms <- c(terms, more)
      }
      terms
    })
  }
  list(base = base, comp = comp)
}

# The downward closure of a set of exponent rows (every row b <= some a).
.mon_closure <- function(rows) {
  rows <- matrix(rows, ncol = if (is.matrix(rows)) ncol(rows) else length(rows[[1L]]))
  top <- apply(rows, 2L, max)
  all <- unname(as.matrix(expand.grid(lapply(top, function(t) 0:t))))
  keep <- apply(all, 1L, function(b) any(apply(rows, 1L, function(a) all(b <= a))))
  all[keep, , drop = FALSE]
}

# `deriv`: 0 (the density), 1 or 2 in one dimension, 1 (the gradient) in
# two; the kernels with a derivative; what derivatives do not take.
.check_density_deriv <- function(deriv, d, codes, sup, bins, simultaneous, matrix_bw, call) {
  top <- if (d == 1L) 2 else if (d == 2L) 1 else 0
  deriv <- .chk_whole(deriv, "deriv", call,
                      if (d == 1L) "0, 1 or 2" else if (d == 2L) "0 or 1 (the gradient) in 2 dimensions"
                      else sprintf("0 in %d dimensions (derivatives in one and two)", d),
                      0, top)
  deriv <- as.integer(deriv)
  if (deriv == 0L) return(0L)
  p <- codes[1L]
  q <- codes[2L]
  name <- .codes_name(codes)
  kname <- if (is.null(name) || is.na(name)) sprintf("codes c(%g, %g)", p, q) else sprintf("the %s kernel", name)
  if (p != 0) {
    if (q == 0)
      .fail(call, "`deriv` needs a kernel with a derivative; %s is flat on its window and has none: use the epanechnikov, biweight, triweight or gaussian kernel",
            kname)
    if (p != 2 || q != trunc(q) || q > 20)
      .fail(call, "`deriv` needs the gaussian kernel or c (1 - u^2)^q (epanechnikov, biweight, triweight), not %s%s",
            kname, if (p == 1 && q == 1) ", whose derivative jumps at 0 and at the window's ends" else "")
    if (q < deriv)
      .fail(call, "`deriv` = 2 needs a kernel with a continuous first derivative (biweight, triweight or gaussian); %s has a first derivative that jumps at the window's ends",
            kname)
    if (d > 1L && codes[3L] != 1)
      .fail(call, "the gradient is for product kernels and the gaussian: use type = \"product\", not \"spherical\"")
  }
  if (matrix_bw)
    .fail(call, "`deriv` takes one bandwidth per coordinate, not a bandwidth matrix")
  if (!is.null(sup)) .fail(call, "`deriv` and `support` do not go together: the derivative is of the unbounded estimate")
  if (!is.null(bins)) .fail(call, "`deriv` needs the exact sums: use binned = FALSE")
  if (simultaneous)
    .fail(call, "`simultaneous` = TRUE is not offered for a derivative: the band is pointwise")
  deriv
}

# The derivative at the rows of G: an m x ncomp matrix.
.deriv_values <- function(D, G, h, dk, deriv, W, ctl, call) {
  d <- D$d
  rows <- do.call(rbind, lapply(unlist(dk$comp, recursive = FALSE), function(t) t$a))
  mon <- .mon_closure(rows)
  S <- .lp_moments(D, G, h, dk$base, ctl, call, NULL, mon = mon)$S
  key <- .mon_key(mon)
  scale <- (-1)^deriv / (W * prod(h) * if (d == 1L) h^deriv else h)
  vapply(seq_along(dk$comp), function(k) {
    acc <- numeric(nrow(G))
    for (t in dk$comp[[k]]) acc <- acc + t$coef * S[, match(.mon_key(matrix(t$a, 1L)), key)]
    acc * scale[k]
  }, numeric(nrow(G)))
}

# The derivative estimate and its result object.
.deriv_object <- function(s, h, codes, deriv, kernel, rule, sd1, axes, ctl, call,
                          mcall, data.name) {
  s$ctl <- ctl
  d <- s$d
  G <- if (is.matrix(s$grid)) s$grid else matrix(s$grid, ncol = 1L)
  m <- nrow(G)
  w <- if (is.null(s$w)) rep(1, s$n) else s$w
  W <- sum(w)
  ncomp <- if (d == 1L) 1L else d
  y <- matrix(NA_real_, m, ncomp)
  if (s$n > 0L && W > 0 && m > 0L) {
    D <- .lp_data(s, NULL)
    .lp_check_scale(D$X, G, h, call)
    y <- .deriv_values(D, G, h, .deriv_kernel(codes, d, deriv), deriv, W, ctl, call)
    if (!is.matrix(y)) y <- matrix(y, m, ncomp)
  }
  y <- .lp_place(y, s)
  grid <- .grid_out(s)
  obj <- list(x = if (d == 1L) grid else NULL,
              y = if (d == 1L) as.vector(y) else y, bw = h * sd1,
              n = s$n, call = mcall, data.name = data.name, has.na = FALSE,
              grid = grid, bandwidth = h,
              kernel = if (is.character(kernel)) .kernel_name(kernel, call) else codes[1:2],
              type = if (codes[3L] == 1) "product" else "spherical",
              codes = codes, d = d, weights = s$orig_weights, rule = rule, axes = axes,
              data = list(x = s$x), deriv = deriv, args = list(deriv = deriv))
  class(obj) <- if (d == 1L) c("kernel_density", "density") else "kernel_density"
  obj
}

# The classical band of a derivative: the variance of the estimate,
#   se^2 = (sum w^2 / W^2) (sum_j w_j L_j^2 / W - f^(r)(g)^2),
# L_j = K^(r)(u_j) / h^(r + 1) (in two dimensions the partial derivative's
# kernel over h_k^2 h_l), from the sums of the squared base kernel times the
# monomials of the squared polynomial; the band is f^(r) -/+ z se,
# pointwise.
.deriv_band <- function(obj, s, h, codes, level, ctl, call) {
  d <- s$d
  deriv <- obj$deriv
  dk <- .deriv_kernel(codes, d, deriv)
  sq <- .kernel_square(dk$base, d)
  if (is.null(sq)) .fail_se_kernel(dk$base, d, call)
  G <- if (is.matrix(s$grid)) s$grid else matrix(s$grid, ncol = 1L)
  m <- nrow(G)
  ncomp <- length(dk$comp)
  se <- matrix(NA_real_, m, ncomp)
  w <- if (is.null(s$w)) rep(1, s$n) else s$w
  W <- sum(w)
  if (s$n > 0L && W > 0 && m > 0L) {
    s$ctl <- ctl
    D <- .lp_data(s, NULL)
    rows <- list()
    for (cp in dk$comp) for (t1 in cp) for (t2 in cp) rows[[length(rows) + 1L]] <- t1$a + t2$a
    mon <- .mon_closure(do.call(rbind, rows))
    Q <- .lp_moments(D, G, h, dk$base, ctl, call, NULL, hk = h * sq$hfac, ck = sq$codes,
                     const = sq$const, mon = mon)$S
    key <- .mon_key(mon)
    f <- as.matrix(obj$y)
    if (!is.null(s$gi)) f <- f[s$gi, , drop = FALSE]
    den <- W * prod(h)^2 * if (d == 1L) h^(2 * deriv) else h^2
    for (k in seq_len(ncomp)) {
      acc <- numeric(m)
      for (t1 in dk$comp[[k]]) for (t2 in dk$comp[[k]])
        acc <- acc + t1$coef * t2$coef * Q[, match(.mon_key(matrix(t1$a + t2$a, 1L)), key)]
      v <- sum(w^2) / W^2 * (acc / den[k] - f[, k]^2)
      se[, k] <- sqrt(pmax(v, 0))
    }
  }
  se <- .lp_place(se, s)
  if (d == 1L) se <- as.vector(se)
  z <- stats::qnorm((1 + level) / 2)
  obj$se <- se
  obj$centre <- obj$y
  obj$lower <- obj$y - z * se
  obj$upper <- obj$y + z * se
  obj$level <- level
  obj$band <- "classical"
  obj$simultaneous <- FALSE
  obj$crit <- z
  obj
}

# "first derivative", "second derivative", "gradient".
.deriv_label <- function(x) {
  if (!isTRUE(x$deriv > 0)) return(NULL)
  if (x$d > 1L) "gradient" else c("first derivative", "second derivative")[x$deriv]
}

# The gradient of a two-dimensional density as arrows at the points of its
# grid (at most 25 per coordinate of a product grid), the longest a grid
# step; arrows shorter than a twentieth of that are left out.
.plot_gradient <- function(x, main, xlab, ylab, ...) {
  v <- .var_names(x)
  g <- x$grid
  ax <- lapply(1:2, function(k) sort(unique(g[, k])))
  pick <- lapply(ax, function(a) a[unique(round(seq(1, length(a), length.out = min(25L, length(a)))))])
  use <- g[, 1L] %in% pick[[1L]] & g[, 2L] %in% pick[[2L]] & stats::complete.cases(x$y)
  gu <- g[use, , drop = FALSE]
  yu <- x$y[use, , drop = FALSE]
  # In units of a grid step per coordinate (so that, on a plot where a step
  # has about the same length on both axes, the arrows are perpendicular to
  # the density's contours): the gradient times the step, scaled so that
  # the longest arrow is one step.
  step <- vapply(pick, function(a) if (length(a) > 1L) min(diff(a)) else 1, 0)
  sc <- yu * rep(step, each = nrow(yu))
  big <- max(sqrt(rowSums(sc^2)), 0)
  f <- if (big > 0) 1 / big else 0
  args <- .graphics_args(list(range(g[, 1L], na.rm = TRUE), range(g[, 2L], na.rm = TRUE), type = "n",
                              main = if (is.null(main)) paste0("Kernel density of ", .and(v$x), ", gradient") else main,
                              xlab = if (is.null(xlab)) v$x[1L] else xlab,
                              ylab = if (is.null(ylab)) v$x[2L] else ylab), list(...))
  do.call(graphics::plot.default, args)
  dx <- sc[, 1L] * f * step[1L]
  dy <- sc[, 2L] * f * step[2L]
  len <- sqrt((dx / step[1L])^2 + (dy / step[2L])^2)
  ok <- len > 0.05
  if (any(ok))
    graphics::arrows(gu[ok, 1L], gu[ok, 2L], gu[ok, 1L] + dx[ok], gu[ok, 2L] + dy[ok],
                     length = 0.04)
  invisible(x)
}
