# Local polynomial regression from windowed moment sums.
#
# At a grid point g the local polynomial of degree p minimises
#   sum_j w_j K((x_j - g) / h) (y_j - sum_a b_a u_j^a)^2,   u_j = (x_j - g) / h,
# (multi-indices a in d dimensions), so b solves S b = T with
#   S_ab = sum_j w_j K_j u_j^(a + b),   T_a = sum_j w_j K_j u_j^a y_j.
# The fit is b_0, the first derivative b_1 / h. S and T are kernel sums of
# monomial columns, which the library forms in one sweep for all of them.
#
# Centring. The columns cannot hold the monomials of u_j, which depend on the
# grid point; raw monomials of x_j lose every digit when the data lie far
# from the origin relative to h (x = 1e6 + runif(n), h = 1e-3: x^2 / h^2 is
# 1e18 while the moments of the window are of order 1). Instead the grid
# points are grouped into boxes, and for each box with centre c the columns
# are the monomials of v_j = (x_j - c) / h, computed from the differences
# x_j - c (exact to rounding). The moments of u = v - t, t = (g - c) / h, at
# each grid point of the box follow by the binomial expansion
#   u^a = sum_{b <= a} prod_k choose(a_k, b_k) (-t_k)^(a_k - b_k) v^b.
# Every observation inside a window has |u_k| <= 1 (compact kernels), and a
# box is at most 2 B h wide in each coordinate, so |t_k| <= B and
# |v_k| <= B + 1; each term of the expansion is then at most (B + 1)^|a|
# times the moment scale sum_j w_j K_j, and the rounding of the expansion
# costs at most a factor (B + 1)^|a| of the double precision of the sums.
# B is chosen so that this factor stays below 2^10 for the highest monomial
# (|a| = 2p in one dimension, 2 for degree 1 in d dimensions): the moments
# are accurate to about 1e-13 relative to the moment scale whatever the
# location of the data. For the Gaussian the weight K(u) |u|^k is bounded,
# so the same bound holds up to a constant.
#
# The library itself is handed the centred coordinates x - c and g - c,
# with c a multiple of a power of two at least the spacing of the doubles
# near the box (.exact_centre()), so that both differences are exact, the
# differences x - g are kept to the bit (the window's edge in the user's
# units is unchanged), and the scaled differences the kernel sees,
# (x - c) / h - (g - c) / h, are rounded relative to numbers of order B
# rather than x / h. For degree 0 B is 2^10 (no moments, only that
# rounding to bound), and data within 2^10 bandwidths of the origin are
# summed as they are (.lp_near_origin()). For degree 1 and 2 the response
# columns are centred by their (weighted) mean, which the fit reproduces
# exactly in exact arithmetic, so that responses far from 0 keep their
# digits too.
#
# Measured (x = 1e6 + runif(2e4), h = 0.002, Epanechnikov, against lm.wfit
# on the exactly centred coordinates): largest relative differences 8e-16
# (degree 0), 6e-13 (degree 1), 1e-12 (degree 2), 3e-11 to 4e-11 (first
# derivatives); the same local linear fit from raw moments is off by 0.24.
#
# Undetermined fits. S is equilibrated (A = D^-1 S D^-1, D = sqrt(diag S))
# and factored by Cholesky, vectorised over grid points. A grid point whose
# window holds no positive weight, or fewer distinct points than the degree
# needs, has a singular S; rounding leaves pivots of order 1e-13 there. A
# grid point gets NA when a pivot of A falls below 1e-9, that is when the
# window cannot determine the fit to more than a few digits; it is never
# given a number from a singular system.

# The highest power of the moments whose rounding the boxes bound (2^10).
.lp_amplify <- 1024
# Smallest admissible pivot of the equilibrated moment matrix.
.lp_pivot_tol <- 1e-9
# Response columns per library call. Each call weighs the kernel once for
# all its columns, but past six columns the sweep's accumulators no longer
# stay in registers: measured on x ~ U(0, 1), n = 1e6, h = 0.019, 512 grid
# points (Epanechnikov, one process), a call took 0.031 s with one column,
# 0.062 s with six, 0.19 s with seven and 0.26 s with eight. So the moment
# columns go in calls of at most six; the moments of a local linear fit
# (5 columns) take one call, those of a local quadratic (8) two. Each
# column's sums are the same bits in any grouping (every column is summed
# over the same observations in the same order).
.lp_cols_per_call <- 6L

# Exponents of the local polynomial's terms, one row per term.
.lp_basis <- function(d, degree) {
  if (d == 1L) return(matrix(0:degree, ncol = 1L))
  if (degree == 0L) return(matrix(0L, 1L, d))
  rbind(rep(0L, d), diag(d))
}

.mon_key <- function(M) apply(M, 1L, paste, collapse = ",")

# Observations sorted by the first coordinate once (so that the boxes can
# find their observations by bisection), with the weights and the centred
# response columns in that order.
.lp_data <- function(s, y, centre_y = TRUE) {
  X <- if (is.matrix(s$x)) s$x else matrix(s$x, ncol = 1L)
  n <- nrow(X)
  # The order of the first coordinate (the compiled radix sort; NULL:
  # sorted already, which one pass finds).
  o <- .sort_order(X)
  sorted <- is.null(o)
  if (sorted) o <- seq_len(n)
  if (!sorted) X <- X[o, , drop = FALSE]
  w <- if (is.null(s$w)) NULL else as.double(s$w)[o]
  Y <- NULL
  ybar <- NULL
  if (!is.null(y)) {
    Y <- if (is.matrix(y)) y[o, , drop = FALSE] else matrix(if (sorted) y else y[o], ncol = 1L)
    storage.mode(Y) <- "double"
    ybar <- if (is.null(w)) colMeans(Y) else
      if (sum(w) > 0) colSums(Y * w) / sum(w) else colMeans(Y)
    if (n == 0L || !centre_y) ybar <- rep(0, ncol(Y))
    if (centre_y) Y <- Y - rep(ybar, each = n)
  }
  list(s = s, X = X, w = w, Y = Y, ybar = ybar, n = n, d = ncol(X), order = o)
}

# Moment sums in the units u = (x - g) / h at every row of the grid matrix G:
# S (m x nb x nb) and, when D$Y is there, T (m x nb x r). The kernel acts at
# bandwidth hk with codes ck (the squared kernel of the bands uses other
# ones); the monomials are always in units of h. const multiplies the sums.
# extra: a list of further columns (in the order of D$X) of which only the
# kernel sums sum_j w_j K_j e_j are wanted, returned as E (m x length(extra),
# no monomials: the shift leaves the power 0 alone), in the same sweeps.
# second: list(hk, ck, const) of a second kernel whose moment sums S2 (as
# S) are formed from the same columns in the same boxes (the bands' squared
# kernel), one more library call per box; with second$basis, S2 is for that
# basis (whose monomials must include those of basis) and the first kernel
# sums only the monomials of its own. Its window must not reach further
# than the first kernel's (true of the squared kernels: the same window, or
# the Gaussian's at h / sqrt(2)), as the boxes take the observations in
# reach of the first.
# With `mon` (a downward closed set of exponent rows: with every row, each
# row below it) S is instead the m x nrow(mon) matrix of the sums
# sum_j w_j K_j u_j^a of those monomials (no response, extra or second).
.lp_moments <- function(D, G, h, codes, ctl, call, basis, hk = h, ck = codes,
                        const = 1, response = TRUE, extra = NULL, second = NULL,
                        mon = NULL) {
  d <- D$d
  m <- nrow(G)
  only <- !is.null(mon)
  if (only) {
    basis <- mon
    response <- FALSE
    extra <- second <- NULL
  }
  nb <- nrow(basis)
  pr <- expand.grid(a = seq_len(nb), b = seq_len(nb))
  Smon <- basis[pr$a, , drop = FALSE] + basis[pr$b, , drop = FALSE]
  # The second kernel may take a larger basis (second$basis): the columns
  # are then those of both, and the first kernel sums only its own.
  basis2 <- if (is.null(second$basis)) basis else second$basis
  nb2 <- nrow(basis2)
  pr2 <- expand.grid(a = seq_len(nb2), b = seq_len(nb2))
  Smon2 <- basis2[pr2$a, , drop = FALSE] + basis2[pr2$b, , drop = FALSE]
  if (!only) mon <- unique(if (is.null(second$basis)) Smon else rbind(Smon, Smon2))
  mk <- .mon_key(mon)
  sidx <- match(.mon_key(Smon), mk)
  sidx2 <- match(.mon_key(Smon2), mk)
  tidx <- match(.mon_key(basis), mk)
  nm <- nrow(mon)
  i1 <- if (only) seq_len(nm) else sort(unique(sidx))
  i2 <- sort(unique(sidx2))
  n1 <- length(i1)
  Y <- if (response) D$Y else NULL
  r <- if (is.null(Y)) 0L else ncol(Y)
  ne <- length(extra)
  S <- if (only) matrix(0, m, nm) else array(0, c(m, nb, nb))
  Tm <- if (r) array(0, c(m, nb, r)) else NULL
  E <- if (ne) matrix(0, m, ne) else NULL
  S2 <- if (is.null(second)) NULL else array(0, c(m, nb2, nb2))
  if (m == 0L) return(list(S = S, T = Tm, E = E, S2 = S2))
  kmax <- max(rowSums(mon))
  B <- if (kmax == 0) .lp_amplify else min(.lp_amplify^(1 / kmax) - 1, .lp_amplify)
  # Boxes of at most 2 B h per coordinate.
  box <- rep(0, m)
  for (k in seq_len(d)) {
    bk <- floor((G[, k] - min(G[, k])) / (2 * B * h[k]))
    box <- box * (max(bk) + 1) + bk
  }
  ub <- unique(box)
  boxes <- if (length(ub) == 1L) list(seq_len(m)) else
    split(seq_len(m), structure(match(box, sort(ub)), levels = as.character(seq_along(ub)),
                                class = "factor"))
  wk <- .window(ck[1L])
  x1 <- D$X[, 1L]
  # Binomial coefficients of the shift, for each monomial pair b <= a.
  shift <- lapply(seq_len(nm), function(i) {
    a <- mon[i, ]
    js <- which(apply(mon, 1L, function(b) all(b <= a)))
    list(js = js, lapply(js, function(j) {
      b <- mon[j, ]
      list(coef = prod(choose(a, b)), pw = a - b)
    }))
  })
  for (gidx in boxes) {
    Gb <- G[gidx, , drop = FALSE]
    lo <- if (d == 1L) min(Gb) else apply(Gb, 2L, min)
    hi <- if (d == 1L) max(Gb) else apply(Gb, 2L, max)
    reach <- wk * hk
    cen <- .exact_centre((lo + hi) / 2, lo, hi, reach)
    # Observations that can reach a window of the box: first coordinate
    # within the window half-width (plus a margin far above the rounding of
    # the library's scaled differences), other coordinates within the
    # support for the compact kernels.
    marg <- function(k) 1e-6 * hk[k] + 16 * .Machine$double.eps *
      (abs(lo[k]) + abs(hi[k]) + wk * hk[k])
    a <- findInterval(lo[1L] - wk * hk[1L] - marg(1L), x1, left.open = TRUE) + 1L
    b <- findInterval(hi[1L] + wk * hk[1L] + marg(1L), x1)
    sel <- if (b >= a) a:b else integer(0)
    if (ck[1L] > 0 && d > 1L && length(sel)) {
      keep <- rep(TRUE, length(sel))
      for (k in 2:d) {
        xk <- D$X[sel, k]
        keep <- keep & xk >= lo[k] - hk[k] - marg(k) & xk <= hi[k] + hk[k] + marg(k)
      }
      sel <- sel[keep]
    }
    if (!length(sel)) next
    all_rows <- length(sel) == D$n
    # Coordinates minus the centre (exact), one vector per coordinate.
    Xc <- lapply(seq_len(d), function(k)
      (if (all_rows) { if (k == 1L) x1 else D$X[, k] } else D$X[sel, k]) - cen[k])
    ws <- if (is.null(D$w)) NULL else if (all_rows) D$w else D$w[sel]
    # Monomial columns w v^b, each power by repeated products; the number 1
    # stands for a column of ones (no weights, degree 0), and products with
    # it are not formed.
    times <- function(a, b) if (length(a) == 1L && a == 1) b else a * b
    pw <- lapply(seq_len(d), function(k) {
      if (max(mon[, k]) == 0) return(list())
      v <- Xc[[k]] / h[k]
      out <- list(v)
      for (e in seq_len(max(mon[, k]) - 1L)) out[[e + 1L]] <- out[[e]] * v
      out
    })
    mcol <- lapply(seq_len(nm), function(i) {
      v <- if (is.null(ws)) 1 else ws
      for (k in seq_len(d)) if (mon[i, k] > 0) v <- times(v, pw[[k]][[mon[i, k]]])
      v
    })
    cols <- mcol[i1]
    if (r) for (c in seq_len(r)) {
      yc <- if (all_rows) Y[, c] else Y[sel, c]
      cols <- c(cols, lapply(tidx, function(i) times(mcol[[i]], yc)))
    }
    i0 <- which(rowSums(mon) == 0L)
    for (e in seq_len(ne))
      cols <- c(cols, list(times(mcol[[i0]], if (all_rows) extra[[e]] else extra[[e]][sel])))
    sb <- D$s
    Gc <- Gb - rep(cen, each = length(gidx))
    sb$x <- if (d == 1L) Xc[[1L]] else do.call(cbind, Xc)
    sb$y <- NULL
    sb$w <- NULL  # the weights are in the columns
    sb$n <- length(sel)
    sb$grid <- if (d == 1L) Gc[, 1L] else Gc
    sb$m <- length(gidx)
    sb$gi <- NULL
    sb$sorted <- TRUE  # the box's observations are sorted by the first coordinate
    sb$ctl <- ctl   # how the edge's extra sums are run
    grp <- split(seq_along(cols), (seq_along(cols) - 1L) %/% .lp_cols_per_call)
    M <- do.call(cbind, lapply(grp, function(ix) .kernel_sums(sb, cols[ix], hk, ck, call, ctl)))
    M <- M * const
    tt <- Gc / rep(h, each = length(gidx))
    # Shift from v to u = v - t at each grid point of the box.
    shifted <- function(Mb) {
      vapply(seq_len(nm), function(i) {
        sh <- shift[[i]]
        acc <- numeric(length(gidx))
        for (q in seq_along(sh$js)) {
          f <- sh[[2L]][[q]]
          term <- f$coef * Mb[, sh$js[q]]
          for (k in seq_len(d)) if (f$pw[k] > 0) term <- term * (-tt[, k])^f$pw[k]
          acc <- acc + term
        }
        acc
      }, numeric(length(gidx)))
    }
    M1 <- if (n1 == nm) M[, seq_len(nm), drop = FALSE] else {
      z <- matrix(0, length(gidx), nm)
      z[, i1] <- M[, seq_len(n1)]
      z
    }
    Mu <- shifted(M1)
    if (!is.matrix(Mu)) dim(Mu) <- c(length(gidx), nm)
    if (only) S[gidx, ] <- Mu else S[gidx, , ] <- Mu[, sidx]
    if (!is.null(second)) {
      grp2 <- split(seq_along(i2), (seq_along(i2) - 1L) %/% .lp_cols_per_call)
      M2 <- do.call(cbind, lapply(grp2, function(ix)
        .kernel_sums(sb, mcol[i2[ix]], second$hk, second$ck, call, ctl))) * second$const
      z <- matrix(0, length(gidx), nm)
      z[, i2] <- M2
      M2u <- shifted(z)
      if (!is.matrix(M2u)) dim(M2u) <- c(length(gidx), nm)
      S2[gidx, , ] <- M2u[, sidx2]
    }
    if (r) for (c in seq_len(r)) {
      Mt <- matrix(0, length(gidx), nm)
      Mt[, tidx] <- M[, n1 + (c - 1L) * nb + seq_len(nb)]
      # The response moments need only the basis monomials, a downward
      # closed set, so the expansion reads only filled columns.
      Tu <- shifted(Mt)
      if (!is.matrix(Tu)) dim(Tu) <- c(length(gidx), nm)
      Tm[gidx, , c] <- Tu[, tidx]
    }
    if (ne) E[gidx, ] <- M[, n1 + r * nb + seq_len(ne)]
  }
  list(S = S, T = Tm, E = E, S2 = S2)
}

# A centre near cen for the box [lo, hi] (per coordinate) from which every
# coordinate within reach of the box differs exactly: a multiple of a power
# of two at least the spacing of the doubles up to that magnitude, so that
# x - c and g - c are exact and the differences x - g are kept to the bit.
.exact_centre <- function(cen, lo, hi, reach) {
  big <- pmax(abs(lo), abs(hi)) + reach
  e <- 2^ceiling(log2(pmax(big, 1e-300))) * .Machine$double.eps
  round(cen / e) * e
}

# Response moments of column c as an m x nb matrix.
.lp_slab <- function(Tm, c) matrix(Tm[, , c], dim(Tm)[1L], dim(Tm)[2L])

# For every grid point the vector a = S^-1 e_idx (m x nb), by Cholesky of
# the equilibrated S; rows are NA where S is singular or nearly so.
.lp_invcol <- function(S, idx) .lp_invcols(S, idx)[[1L]]

# The same for several columns idxs from one factorisation: a list of the
# m x nb matrices S^-1 e_idx (each as .lp_invcol() gives it, to the bit).
.lp_invcols <- function(S, idxs) {
  m <- dim(S)[1L]
  k <- dim(S)[2L]
  Dg <- matrix(0, m, k)
  for (a in seq_len(k)) Dg[, a] <- sqrt(pmax(S[, a, a], 0))
  ok <- rowSums(!(Dg > 0) | is.na(Dg)) == 0
  Dg[!ok, ] <- 1
  A <- S
  for (a in seq_len(k)) for (b in seq_len(k)) A[, a, b] <- S[, a, b] / (Dg[, a] * Dg[, b])
  L <- array(0, c(m, k, k))
  for (j in seq_len(k)) {
    v <- A[, j, j]
    for (l in seq_len(j - 1L)) v <- v - L[, j, l]^2
    ok <- ok & !is.na(v) & v > .lp_pivot_tol
    v[!ok] <- 1
    L[, j, j] <- sqrt(v)
    if (j < k) for (i in (j + 1L):k) {
      z <- A[, i, j]
      for (l in seq_len(j - 1L)) z <- z - L[, i, l] * L[, j, l]
      L[, i, j] <- z / L[, j, j]
    }
  }
  lapply(idxs, function(idx) {
    # Solve A z = e_idx / D_idx: forward with L, back with t(L).
    y <- matrix(0, m, k)
    for (i in seq_len(k)) {
      z <- if (i == idx) 1 / Dg[, idx] else numeric(m)
      for (l in seq_len(i - 1L)) z <- z - L[, i, l] * y[, l]
      y[, i] <- z / L[, i, i]
    }
    z <- matrix(0, m, k)
    for (i in k:1) {
      v <- y[, i]
      if (i < k) for (l in (i + 1L):k) v <- v - L[, l, i] * z[, l]
      z[, i] <- v / L[, i, i]
    }
    out <- z / Dg
    out[!ok, ] <- NA_real_
    out
  })
}

# The kernel's weight at the origin.
.kernel_at0 <- function(codes, d) {
  kernel_weight(rep(0, d), codes[1:2], if (codes[3L] == 1) "product" else "spherical")
}

# Local polynomial fits at the grid of s (the data of .convol_prepare(), y the
# responses in the order of s$x, as a vector or matrix). Returns list(fit, se,
# sigma2): fit and se are m x r matrices in the caller's grid order (NA rows
# for the grid points set aside and where the fit is undetermined); se only
# when se = TRUE. deriv: the derivative (0 = the fit; one dimension only).
# Standard errors assume Var(y_j) = sigma^2 / w_j, with sigma^2 estimated by
# the weighted residual sum of squares over n - 2 tr(L) + tr(W L W^-1 L')
# (L the smoother matrix at the observations).
.locpoly_fit <- function(s, h, codes, degree, deriv, ctl, call, se = FALSE,
                         y = s$y) {
  if (degree == 0L && !se && .lp_near_origin(s, h))
    return(list(fit = .nw_fit(s, y, h, codes, ctl, call), se = NULL, sigma2 = NULL))
  # Degree 0 is the weighted mean T_0 / S_00 itself, with no response
  # centring (there is no cancellation to guard against).
  D <- .lp_data(s, y, centre_y = degree > 0L)
  d <- D$d
  r <- ncol(D$Y)
  basis <- .lp_basis(d, degree)
  G <- if (is.matrix(s$grid)) s$grid else matrix(s$grid, ncol = 1L)
  .lp_check_scale(D$X, G, h, call)
  mo <- .lp_moments(D, G, h, codes, ctl, call, basis)
  idx <- deriv + 1L
  a <- .lp_invcol(mo$S, idx)
  fac <- if (deriv == 0L) 1 else factorial(deriv) / h[1L]^deriv
  fit <- matrix(NA_real_, nrow(G), r)
  for (c in seq_len(r)) {
    if (degree == 0L) {
      s0 <- mo$S[, 1L, 1L]
      fit[, c] <- ifelse(s0 > 0, mo$T[, 1L, c] / s0, NA_real_)
      next
    }
    fit[, c] <- rowSums(a * .lp_slab(mo$T, c)) * fac
    if (deriv == 0L) fit[, c] <- fit[, c] + D$ybar[c]
  }
  out <- list(fit = .lp_place(fit, s), se = NULL, sigma2 = NULL)
  if (se) {
    if (.phase_begin(ctl, "standard errors")) on.exit(.phase_end())
    sq <- .kernel_square(codes, d)
    if (is.null(sq)) return(out)
    v <- .lp_variance(D, G, a, h, codes, sq, ctl, call, basis) * fac^2
    s2 <- .lp_sigma2(D, h, codes, sq, ctl, call, basis)
    out$se <- .lp_place(sqrt(outer(v, s2)), s)
    out$sigma2 <- s2
  }
  out
}

# TRUE when every coordinate of the data and the grid is within 2^10
# bandwidths of the origin: the library's scaled differences x / h - g / h
# are then exact to 2^10 units in the last place of numbers of order 1
# (about 2e-13), as on centred coordinates, and the weighted mean of degree
# 0 can be summed directly on the data as they are.
# (One compiled pass per coordinate, with no copy of a column.)
.lp_near_origin <- function(s, h) {
  for (k in seq_len(s$d)) {
    big <- max(.Call(C_abs_max, s$x, as.double(k)), .Call(C_abs_max, s$grid, as.double(k)))
    if (!(big <= .lp_amplify * h[k])) return(FALSE)
  }
  TRUE
}

# The weighted mean (degree 0) from one sweep of the columns (w, w y) on the
# data as they are: an m x r matrix in the caller's grid order.
.nw_fit <- function(s, y, h, codes, ctl, call) {
  w <- s$w
  r <- if (is.matrix(y)) ncol(y) else 1L
  ycols <- if (is.matrix(y)) lapply(seq_len(r), function(k) y[, k]) else list(y)
  cols <- if (is.null(w)) c(list(1), ycols) else c(list(w), lapply(ycols, function(v) w * v))
  grp <- split(seq_along(cols), (seq_along(cols) - 1L) %/% .lp_cols_per_call)
  s$ctl <- ctl
  sums <- do.call(cbind, lapply(grp, function(ix) .kernel_sums(s, cols[ix], h, codes, call, ctl)))
  den <- sums[, 1L]
  fit <- sums[, -1L, drop = FALSE] / den
  fit[which(!(den > 0)), ] <- NA_real_
  fit
}

# The package's rule for bandwidths too small for the data: an error when
# coordinates divided by the bandwidth overflow, as for every estimator.
.lp_check_scale <- function(X, G, h, call) {
  if (all(h >= 1)) return(invisible())
  for (k in seq_len(ncol(X))) {
    bx <- max(abs(if (nrow(X)) range(X[, k]) else 0))
    bg <- max(abs(if (nrow(G)) range(G[, k]) else 0))
    if (!is.finite(max(bx, bg) / h[k]))
      .fail(call, "`bandwidth` is too small for the scale of `%s`: scaled coordinates overflow",
            if (is.finite(bx / h[k])) "grid" else "x")
  }
}

# Rows of the used grid placed into the caller's grid (NA where set aside).
.lp_place <- function(v, s) .put_rows_back(v, s$gi, s$m)

# Checks of degree and deriv for kernel_regression().
.check_degree <- function(degree, deriv, d, call) {
  degree <- .chk_whole(degree, "degree", call,
                       if (d == 1L) "0, 1 or 2" else sprintf("0 or 1 in %d dimensions (2 in one dimension only)", d),
                       0, if (d == 1L) 2 else 1)
  deriv <- .chk_whole(deriv, "deriv", call,
                      "0, or 1 with degree 1 or 2 in one dimension", 0, 1)
  if (deriv > 0 && (degree < 1 || d > 1L))
    .fail(call, "`deriv` = 1 needs degree 1 or 2 in one dimension, not degree %d in %s",
          as.integer(degree), .plural(d, "dimension"))
  c(as.integer(degree), as.integer(deriv))
}

# The local polynomial fit, its standard errors and bands put into a
# regression result obj (made by .regression_object() with the same data s
# and bandwidth h). Degree 0 too goes this way: the sums on coordinates
# centred per box keep the kernel's arguments exact to about 1e-13 also far
# from the origin, where the library's scaled differences x / h - g / h lose
# |x| / h units in the last place.
.regression_locpoly <- function(obj, s, h, codes, degree, deriv, se, level, ctl, call) {
  se <- .check_flag(se, "se", call)
  .check_level(level, call)
  obj$degree <- degree
  obj$deriv <- deriv
  obj$args <- c(obj$args, list(degree = degree, deriv = deriv))
  res <- .locpoly_fit(s, h, codes, degree, deriv, ctl, call, se = se)
  shape <- function(v) {
    if (is.matrix(s$y)) {
      colnames(v) <- colnames(s$y)
      v
    } else {
      as.vector(v)
    }
  }
  obj$fit <- shape(res$fit)
  obj$y <- obj$fit
  if (se) {
    if (is.null(res$se)) .fail_se_kernel(codes, s$d, call)
    obj$se <- shape(res$se)
    b <- .band(obj$fit, obj$se, level)
    obj$lower <- b$lower
    obj$upper <- b$upper
    obj$level <- level
    # sigma^2 in the units of the weights as given: Var(y_j) = sigma^2 / w_j.
    obj$sigma2 <- if (is.null(s$log2w)) res$sigma2 else .ldexp(res$sigma2, s$log2w)
  }
  obj
}
