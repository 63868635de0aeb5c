# The window edge in the user's units.
#
# The library sees the data scaled by the bandwidth, u = x/h - g/h, and its
# window and supports are closed in those units: |u| <= 1 (|u[1]| <= 5 for
# the Gaussian's cut-off). Rounding of x/h and g/h can put an observation
# that lies exactly one bandwidth from a grid point in the user's units
# (7 - 4 = 3 = h) just outside (7/3 - 4/3 = 1.0000000000000002), or one
# just beyond it inside. For the kernels that do not vanish at the edge
# (uniform; spherical with q = 0; the Gaussian at its cut-off) that is a
# whole weight too many or too few; for the others a weight of the order of
# the rounding, which still decides whether a regression has data (a value)
# or none (NA).
#
# The rule the sums follow instead is the one the user can check in R:
# observation j is inside for grid point i when abs(x[j, k] - g[i, k]) <=
# h[k] in every coordinate k (product kernels; the first coordinate only,
# at 5 h for the Gaussian and at h for a negative p), or, for spherical
# kernels, when abs(x[j, 1] - g[i, 1]) <= h[1] and sum(((x - g) / h)^2) <= 1
# (sum((x - g)^2) <= h^2 with one bandwidth for all coordinates), all
# computed in double precision in the user's units.
#
# Method. Only pairs whose scaled distance lies within a few units in the
# last place of the edge can be decided differently by the two rules. Their
# distance from the edge in user units is at most about eps * (|g| + W h)
# (the rounding of x/h, g/h and of their difference); every pair within
# 16 eps (|g| + W h) of an edge is a candidate. With the observations
# sorted by each coordinate, findInterval() finds the candidates of every
# grid point at both edges, so the work is proportional to the grid size
# times log n plus the number of candidates; no other observation is
# touched. For each candidate the weight the library gave (K_lib: its
# window test on the scaled difference, then its kernel, evaluated in R
# with the library's formulas and grouping, or by the library itself for
# spherical kernels) and the weight the user's rule gives (K_user: 0
# outside, the kernel at (x - g)/h inside, which is at most 1 in absolute
# value there) are compared; where exactly one of the two is zero, the
# sums lose K_lib * y or gain K_user * y. Pairs that both rules take in
# with a positive weight are left as the library summed them, so results
# change by more than rounding only where the rules differ. A grid point
# whose window keeps no observation at all after the correction gets sums
# of exactly 0 (not the rounding left by a subtraction).
#
# Spherical kernels in two or more dimensions have a round edge that no
# sort can find; for q = 0 (constant weight on the ball, a whole weight at
# stake) the grid points with observations near the ball's edge are found
# by two more calls of the library (see below) and only those are
# examined; for q >= 1 the weight vanishes at the ball's edge and only the
# first coordinate's edge is corrected.
#
# s$ctl, when the caller put it there, is how the extra calls are run;
# s$edge_inner marks those calls, which take the library's sums as they
# are.

# The library's product kernel weight of the rows of U (scaled
# differences), with its formulas, grouping and order: the Gaussian factor
# exp(a * (a * -0.5)) * 0.3989422804014327 multiplied into the running
# product, the compact factors with support |u| <= 1 and +0 outside.
.pweight <- function(U, p, q) {
  U <- as.matrix(U)
  w <- rep(1, nrow(U))
  if (p <= 0) {
    for (k in seq_len(ncol(U))) {
      a <- abs(U[, k])
      e <- exp(a * (a * -0.5))
      w <- (e * 0.3989422804014327) * w
    }
    return(w)
  }
  out <- logical(nrow(U))
  for (k in seq_len(ncol(U))) {
    a <- abs(U[, k])
    out <- out | a > 1
    t <- 1 - a * a
    f <- if (q == 0) rep(0.5, length(a))
         else if (p == 1 && q == 1) 1 - a
         else if (p == 2 && q == 1) (1 - a * a) * 0.75
         else if (p == 2 && q == 2) t * (t * 0.9375)
         else if (p == 2 && q == 3) t * ((t * 1.09375) * t)
         else a
    w <- w * f
  }
  w[out] <- 0
  w
}

# Kernel weights of the rows of U for the codes: product kernels in R,
# spherical kernels by the library.
.edge_weight <- function(U, codes) {
  U <- as.matrix(U)
  if (!nrow(U)) return(numeric(0))
  if (codes[3L] == 1 || codes[1L] <= 0) return(.pweight(U, codes[1L], codes[2L]))
  kernel_weight(U, codes[1:2], "spherical")
}

# For each centre, the indices into `sorted` of the values within tol of it.
.near <- function(sorted, centres, tol) {
  lo <- findInterval(centres - tol, sorted, left.open = TRUE) + 1L
  hi <- findInterval(centres + tol, sorted)
  cnt <- pmax(hi - lo + 1L, 0L)
  # An edge beyond the largest double (g +- W h overflows) has no finite
  # observation near it.
  cnt[!is.finite(centres) | is.na(cnt)] <- 0L
  list(i = rep.int(seq_along(centres), cnt),
       j = sequence(cnt, from = lo))
}

.col <- function(x, k) if (is.matrix(x)) x[, k] else x

# v sorted, with the permutation that sorts it (NULL when it is sorted).
.sorted_by <- function(v) {
  o <- .sort_order(v)
  list(v = if (is.null(o)) v else v[o], o = o)
}

# The correction of the sums (mg x r, the grid points used) of the data s;
# prep: the prepared job of the sums (its order of the first coordinate is
# reused), or NULL. Compiled (src/layer/edge.cpp) but for the spherical
# kernels of constant weight in two or more dimensions, whose round edge
# .edge_correct_r() finds with two more sums.
.edge_correct <- function(s, cols, h, codes, sums, prep = NULL) {
  if (s$n == 0L || .nrows(s$grid) == 0L || !length(cols) || isTRUE(s$edge_inner))
    return(sums)
  if (s$d > 1L && codes[3L] != 1 && codes[1L] > 0 && codes[2L] == 0)
    return(.edge_correct_r(s, cols, h, codes, sums))
  .Call(C_edge_correct, prep, s$x, cols, s$grid, as.double(h), codes, sums)
}

# The correction in R, for every kernel (the reference of the compiled one
# in the tests, and the spherical kernels of constant weight in d >= 2).
.edge_correct_r <- function(s, cols, h, codes, sums) {
  n <- s$n
  g <- s$grid
  mg <- .nrows(g)
  if (n == 0L || mg == 0L || !length(cols) || isTRUE(s$edge_inner)) return(sums)
  p <- codes[1L]
  q <- codes[2L]
  product <- codes[3L] == 1 || p <= 0
  d <- s$d
  eps <- .Machine$double.eps
  W <- if (p == 0) 5 else 1
  Wh <- W * h[1L]
  x <- s$x
  g0 <- .col(g, 1L)
  # The first coordinate sorted: by the order the data preparation found,
  # when it is there.
  x0 <- .col(x, 1L)
  sx <- if (isTRUE(s$sorted)) list(v = x0, o = NULL) else .sorted_by(x0)
  tol0 <- 16 * eps * (abs(g0) + Wh)
  edges <- function() {
    a <- .near(sx$v, g0 - Wh, tol0)
    b <- .near(sx$v, g0 + Wh, tol0)
    list(i = c(a$i, b$i), j = c(a$j, b$j))
  }
  # How many candidates there are, before any is listed.
  count <- function(at) {
    k <- pmax(findInterval(at + tol0, sx$v) -
              findInterval(at - tol0, sx$v, left.open = TRUE), 0)
    sum(k[is.finite(at) & !is.na(k)])
  }
  n0 <- n
  colsum <- function(v) if (length(v) == 1L) rep(v, n0) else v
  # In one dimension, tied observations share every decision. When there
  # are many candidates (heavily tied data, such as a lattice), the
  # candidates are the distinct values instead, each carrying the sums of
  # the columns over its block of ties, so that the cost is that of the
  # distinct values.
  if (d == 1L && count(g0 - Wh) + count(g0 + Wh) > max(1e4, n / 100)) {
    v <- sx$v
    brk <- c(TRUE, v[-1L] != v[-n])
    if (!all(brk)) {
      run <- cumsum(brk)
      o <- sx$o
      ties <- NULL
      colsum <- function(v) {
        if (length(v) == 1L) {
          if (is.null(ties)) ties <<- tabulate(run)
          return(v * ties)
        }
        as.vector(rowsum(if (is.null(o)) v else v[o], run, reorder = FALSE))
      }
      x <- v[brk]
      sx <- list(v = x, o = NULL)
      n <- length(x)
    }
  }
  # Candidates at the window's edges in the first coordinate.
  e <- edges()
  ii <- e$i
  jj <- e$j
  if (!is.null(sx$o)) jj <- sx$o[jj]
  first_i <- ii
  first_j <- jj
  # Candidates at the support's edges in the other coordinates (product
  # kernels with compact support).
  if (d > 1L && p >= 1 && codes[3L] == 1) {
    for (k in 2:d) {
      gk <- g[, k]
      sk <- .sorted_by(x[, k])
      tolk <- 16 * eps * (abs(gk) + h[k])
      for (side in c(-1, 1)) {
        c2 <- .near(sk$v, gk + side * h[k], tolk)
        j2 <- if (is.null(sk$o)) c2$j else sk$o[c2$j]
        inwin <- abs(x[j2, 1L] - g0[c2$i]) <= Wh + tol0[c2$i]
        ii <- c(ii, c2$i[inwin])
        jj <- c(jj, j2[inwin])
      }
    }
  }
  # The ball's edge for spherical kernels of constant weight.
  # Only grid points with an observation in a thin shell around the ball
  # are examined: the library counts the observations in the balls of
  # radius h (1 + delta) and h (1 - delta) (two calls of the same kind as
  # the sums, with no correction of their own), and the grid points whose
  # counts differ are scanned, in blocks of about 1e6 pairs. delta is four
  # times the candidates' margin, so every candidate lies inside the shell
  # well beyond the rounding of either count.
  if (d > 1L && !product && q == 0) {
    Tm <- 64 * eps * (d + 1 + max(rowSums(abs(g) / rep(h, each = mg))))
    delta <- min(4 * Tm, 0.5)
    ctl <- if (is.null(s$ctl)) .exec_control(NULL, 1L, FALSE, NULL) else s$ctl
    s2 <- s
    s2$edge_inner <- TRUE
    rows <- if (is.null(s$gi)) seq_len(mg) else s$gi   # the used rows of the result
    outer <- .kernel_sums(s2, list(1), h * (1 + delta), codes, NULL, ctl)[rows, 1L]
    inner <- .kernel_sums(s2, list(1), h * (1 - delta), codes, NULL, ctl)[rows, 1L]
    shell <- which(outer > inner)
    lo <- findInterval(g0[shell] - Wh - tol0[shell], sx$v, left.open = TRUE)
    hi <- findInterval(g0[shell] + Wh + tol0[shell], sx$v)
    per <- pmax(hi - lo, 0)
    block <- cumsum(per) %/% 1e6
    for (bi in unique(block)) {
      gb <- shell[block == bi]
      c3 <- .near(sx$v, g0[gb], Wh + tol0[gb])
      i3 <- gb[c3$i]
      j3 <- if (is.null(sx$o)) c3$j else sx$o[c3$j]
      Hb <- rep(h, each = length(j3))
      Gb <- g[i3, , drop = FALSE]
      r2 <- rowSums(((x[j3, , drop = FALSE] - Gb) / Hb)^2)
      near <- abs(r2 - 1) <= 64 * eps * (1 + rowSums(abs(Gb) / Hb))
      ii <- c(ii, i3[near])
      jj <- c(jj, j3[near])
    }
  }
  if (!length(ii)) return(sums)
  key <- (ii - 1) * n + jj
  keep <- !duplicated(key)
  ii <- ii[keep]
  jj <- jj[keep]
  np <- length(ii)
  X <- matrix(if (is.matrix(x)) x[jj, , drop = FALSE] else x[jj], np, d)
  G <- matrix(if (is.matrix(g)) g[ii, , drop = FALSE] else g[ii], np, d)
  H <- rep(h, each = np)
  # The library's view: the scaled coordinates and their difference.
  U <- X / H - G / H
  inlib <- !(U[, 1L] < -W) & !(U[, 1L] > W)
  Klib <- numeric(np)
  Klib[inlib] <- .edge_weight(U[inlib, , drop = FALSE], codes)
  # The user's rule in the user's units.
  D <- X - G
  inuser <- abs(D[, 1L]) <= Wh
  if (p >= 1) {
    if (product) {
      inuser <- inuser & rowSums(abs(D) <= H) == d
    } else if (d > 1L) {
      inball <- if (all(h == h[1L])) rowSums(D * D) <= h[1L] * h[1L]
                else rowSums((D / H)^2) <= 1
      inuser <- inuser & inball
    }
  }
  Kuser <- numeric(np)
  if (any(inuser)) {
    if (!product && q == 0) {
      Kuser[inuser] <- kernel_weight(numeric(d), codes[1:2], "spherical")
    } else {
      Kuser[inuser] <- .edge_weight((D / H)[inuser, , drop = FALSE], codes)
    }
  }
  fix <- (Kuser == 0) != (Klib == 0)
  if (!any(fix)) return(sums)
  Kfinal <- ifelse(fix, Kuser, Klib)
  K <- ifelse(Klib != 0, -Klib, Kuser)[fix]
  fi <- ii[fix]
  fj <- jj[fix]
  rows <- seq_len(mg)   # sums holds the grid points used
  ui <- sort(unique(fi))
  for (c in seq_along(cols)) {
    term <- K * colsum(cols[[c]])[fj]
    add <- rowsum(term, fi, reorder = TRUE)
    sums[rows[ui], c] <- sums[rows[ui], c] + as.vector(add)
  }
  # Grid points whose window keeps nothing: sums of exactly 0. No
  # observation lies strictly inside the window away from its edges, and
  # every candidate at the first coordinate's edges has weight 0 now.
  vi <- sx$v
  interior <- findInterval(g0[ui] + Wh - tol0[ui], vi, left.open = TRUE) -
    findInterval(g0[ui] - Wh + tol0[ui], vi)
  first_key <- (first_i - 1) * n + first_j
  kf <- Kfinal[match(first_key, key[keep])]
  alive <- unique(first_i[kf != 0])
  empty <- ui[interior <= 0 & !(ui %in% alive)]
  if (length(empty)) sums[rows[empty], ] <- 0
  sums
}
