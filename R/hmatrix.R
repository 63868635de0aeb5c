# Full bandwidth matrices for the density in d >= 2 dimensions.
#
#   f(g) = sum_j w_j K_H(g - x_j) / W,   K_H(u) = |H|^(-1/2) K(H^(-1/2) u),
#
# with H = L L^T its Cholesky factorisation (L lower triangular) taken as
# the square root: z = L^{-1} x maps the kernel K_H onto the kernel K at
# unit bandwidth, and |H|^(1/2) = prod(diag(L)). K is rotation invariant
# (the Gaussian, or a spherical kernel: a function of |u| alone), so any
# other square root of H, the symmetric one included, gives the same
# estimate. The estimate is therefore computed exactly by transforming the
# observations and the grid points with the same compiled forward
# substitution (src/layer/hmatrix.cpp), summing with the library at
# bandwidth 1 in the new coordinates, and dividing by W prod(diag(L)).
#
# What H means: for the Gaussian it is the covariance matrix of the kernel
# (bandwidth = diag(h^2) is the plain estimate with standard deviations h);
# for a spherical compact kernel the support of K_H is the ellipsoid
# u^T H^{-1} u <= 1 (bandwidth = diag(h^2) is the plain spherical estimate
# with radius h), and the kernel's covariance matrix is sd1^2 H, sd1 the
# standard deviation of one coordinate of the kernel at h = 1. The window
# of the library's Gaussian, 5 in the first new coordinate, is
# |x_1 - g_1| <= 5 sqrt(H_11) in the data's units.

#' Full bandwidth matrices for densities in two or more dimensions
#'
#' `kernel_density(x, bandwidth = H)` with `x` of `d >= 2` columns and `H`
#' a symmetric positive definite `d` by `d` matrix estimates
#' `f(g) = sum_j w_j K_H(g - x_j) / W`, `K_H(u) = |H|^(-1/2) K(H^(-1/2) u)`,
#' `W` the sum of the weights (`n` without weights). The kernel rotates
#' with `H`, so orientation as well as scale is smoothed per direction.
#'
#' @section The kernel and what H means:
#' `K` must be the same in every direction: the Gaussian, or a spherical
#' kernel (a function of `|u|` alone). With a matrix `bandwidth` and no
#' `type`, the kernel is taken spherical (`kernel = "epanechnikov"`, the
#' default, is the spherical Epanechnikov kernel); the product form of a
#' compact kernel is refused, since it would depend on which square root
#' of `H` is taken. For the Gaussian `H` is the covariance matrix of the
#' kernel, as the `H` of the 'ks' package; for a spherical compact kernel
#' the support of `K_H` is the ellipsoid `u' H^-1 u <= 1` and the kernel's
#' covariance matrix is `sd1^2 H` (`sd1` the standard deviation of one
#' coordinate at `h = 1`, `1/sqrt(d + 4)` for the Epanechnikov kernel). In
#' both cases `bandwidth = diag(h^2)` gives the estimate of the numeric
#' bandwidth `h` with the spherical kernel. `H` is checked to be finite,
#' symmetric to rounding (`|H_ij - H_ji| <= 1e-12 max|H|`, then
#' symmetrised) and positive definite (its Cholesky factorisation
#' succeeds). `adjust` multiplies the square root: `H` becomes
#' `adjust^2 H`.
#'
#' @section Method and cost:
#' With `H = L L'` the Cholesky factorisation (`L` lower triangular),
#' `z = L^-1 x` turns `K_H` into `K` at unit bandwidth and
#' `|H|^(1/2) = prod(diag(L))`; any other square root of `H` gives the same
#' estimate, the kernel being rotation invariant. The observations and the
#' grid points are transformed by one compiled forward substitution each,
#' the library's exact sums run at bandwidth 1 in the new coordinates, and
#' the sums are divided by `W prod(diag(L))`. The cost is that of the plain
#' estimator with the same number of pairs in the windows, plus two passes
#' over the data (see `docs/performance.md`). The Gaussian's window is 5
#' in the first new coordinate, `|x_1 - g_1| <= 5 sqrt(H_11)`, which leaves
#' out a mass of 5.7e-7 of each kernel. The default grid reaches `cut`
#' kernel standard deviations `sd1 sqrt(H_kk)` beyond the data in each
#' coordinate. `se = TRUE` gives the classical pointwise band
#' (`f -/+ z se`, the variance of the estimate, not its bias) of the
#' density's help, with the squared kernel `K_H^2`.
#'
#' @section Selectors:
#' With `bandwidth.matrix = TRUE`, `bandwidth` names a selector:
#' * `"normal"` (the default in four and more dimensions): the
#'   normal-reference matrix
#'   `(4 / (d + 2))^(2 / (d + 4)) n^(-2 / (d + 4)) S`, `S` the sample
#'   covariance matrix of the observations (without their weights, as the
#'   rules of one coordinate), which minimises the asymptotic mean
#'   integrated squared error for normal data; for a compact kernel divided
#'   by `sd1^2` (the same kernel covariance).
#' * `"dpi"` (the default in two and three dimensions, the only ones where
#'   it is offered): the plug-in matrix, minimising the asymptotic mean
#'   integrated squared error
#'   `AMISE(H) = n^-1 |H|^(-1/2) R(K) + (1/4) m2(K)^2 (vec H)' Psi4 (vec H)`
#'   (`R(K) = int K^2`, `(4 pi)^(-d/2)` for the Gaussian, and `m2(K)` the
#'   variance of one coordinate of `K`, 1 for the Gaussian) with `Psi4` the
#'   `d^2` by `d^2`
#'   matrix of the functionals `psi_r = int D^r f(x) f(x) dx` of order 4,
#'   `Psi4[(i, j), (k, l)] = psi_(e_i + e_j + e_k + e_l)` (`e_i` the unit
#'   multi-index of coordinate `i`),
#'   estimated from the data; see "The plug-in matrix" below.
#' * `"cv"`: likelihood cross-validation over full matrices, maximising
#'   `sum_i w_i log f_{-i}(x_i) / W` (every allowed kernel; a matrix that
#'   leaves an observation alone in its window scores `-Inf`, so that a
#'   compact kernel is driven to cover the outermost points).
#' * `"cv-ls"`: least-squares cross-validation, minimising
#'   `int f^2 - 2 sum_i w_i f_{-i}(x_i) / W` with
#'   `int f^2 = sum_ij w_i w_j phi_2H(x_i - x_j) / W^2` (the Gaussian only,
#'   whose self-convolution is the Gaussian at `2 H`).
#'
#' In a simulation on three correlated normal mixtures at n = 1000
#' (`bench/hmatrix.R`, `docs/statistics.md`) the median integrated squared
#' error of `"dpi"` was below that of `ks::Hpi` and `ks::Hscv` on all
#' three targets (by 3 to 13 %), and the lowest of ours on two of them;
#' likelihood cross-validation was the best on one and 7 % above
#' `ks::Hpi` on another; the normal reference's error was 2 to 4 times
#' the plug-in's. Hence the default.
#'
#' The leave-one-out sums are the library's exact sums at the
#' observations in the transformed coordinates, each observation's own
#' term removed, as in one-bandwidth cross-validation (see
#' [kernel_density()]). `H = L L'` is searched with `L = L0 M`, `L0` the
#' Cholesky factor of the normal-reference matrix and `M` lower triangular
#' with diagonal `exp(a_k)` (`d (d + 1) / 2` free numbers): first the best
#' common scale (10 values of `log c` from -3 to 2, then
#' [stats::optimize()]), then [stats::optim()]'s Nelder-Mead from there.
#' Above 1000 observations the criterion is evaluated on a fixed random subsample of that size
#' (drawn without changing the random number stream) and the matrix is
#' rescaled by `(m / n)^(2 / (d + 4))`, so a search takes a few seconds
#' whatever `n` is (the record in `cv`: `H`, `subsample`,
#' `subsample_bandwidth`, the square roots of the diagonal before the
#' rescaling, and `curve`, every evaluation by `sqrt(H_11)`).
#'
#' @section The plug-in matrix:
#' The data are sphered, `z = L^-1 x` with `S = L L'` the sample
#' covariance matrix (weighted with `weights`; rows of weight 0 are
#' dropped), and everything is done in `z`, the matrix taken back as
#' `H = L H_z L'`; the criterion is equivariant, so the result does not
#' depend on the square root. The functionals are estimated in two stages:
#' those of order 8 by the normal reference (`psi_r = D^r phi_2I(0)`),
#' those of order 6 and then 4 by the kernel sums
#' `psi_r(g) = W^-2 sum_i sum_j w_i w_j D^r phi_{g^2 I}(z_i - z_j)`
#' (the diagonal terms `i = j` included, which keeps the estimated
#' quadratic form non-negative), formed in compiled code from the
#' probabilists' Hermite polynomials of the differences. The pilot `g` of
#' order 6 is the SAMSE one: a single `g` for all functionals of the
#' order, minimising the sum of the squared asymptotic biases
#' `n^-1 g^(-d-j) D^r phi(0) + (1/2) g^2 sum_i psi_{r + 2 e_i}` (`j = 6`)
#' over the `d^j` index tuples of the derivative (a rotation-invariant
#' norm), in closed form: with `A`, `B`, `C` the sums of `a_r^2`,
#' `a_r b_r`, `b_r^2` (`a_r = D^r phi(0)`, `b_r` the sum of the
#' `psi_{r + 2 e_i}`) and `y = n g^(d + j + 2)`,
#' `C y^2 + (2 - d - j) B y - 2 (d + j) A = 0`. The pilot of order 4 is
#' an unconstrained matrix `G` (in the sphered coordinates), minimising
#' the same sum of squared biases
#' `n^-1 D^r phi_G(0) + (1/2) sum_ab G_ab psi_{r + e_a + e_b}` over every
#' positive definite `G` rather than over the multiples `g^2 I` (Chacon
#' and Duong, 2010), by [stats::optim()]'s BFGS with the exact gradient
#' from the best multiple of `I`; the functionals of order 4 are then the
#' pair sums with `D^r phi_G`, formed in the coordinates `G^(-1/2) z`.
#' Where the clusters of the data are oriented unlike the whole sample
#' this pilot follows them; with a normal reference for order 6 (one
#' stage) it is the best multiple of `I`.
#' `AMISE` is then minimised over `H_z = M M'`, `M` lower triangular with
#' diagonal `exp(a_k)` (every positive definite matrix), by
#' [stats::optim()]'s BFGS with the exact gradient, from the
#' normal-reference matrix. The pair sums cost `n^2 / 2` terms per order
#' (every pair, no window): above 10000 observations they are formed on a
#' fixed random subsample of that size (the pilots chosen for it), while
#' `AMISE` keeps the full `n`. With `Psi4` fixed the minimiser is
#' `n^(-2 / (d + 4))` times a matrix of `Psi4` alone, so this is the
#' subsample's matrix rescaled by `(m / n)^(2 / (d + 4))`; a selection at
#' `n = 1e5` takes about 2 s in two dimensions and 7 s in three (see
#' `docs/performance.md`). The record in `cv`: `method = "plug-in"`, `H`,
#' `psi4` (`Psi4` in the data's units), `pilot` (the pilot matrices of
#' orders 6 and 4 in the data's units, `g6^2 S` and `L G L'`),
#' `functionals` (in the sphered coordinates), `amise` (of the kernel used) and `subsample`. Everything
#' above is for the Gaussian; for a spherical compact kernel `K` (`R(K)`
#' and `m2(K) = sd1^2` in `AMISE`, the same `Psi4`) the minimiser is the
#' Gaussian's matrix times
#' `(R(K) / ((4 pi)^(-d/2) m2(K)^2))^(2 / (d + 4))`, about 5.77 for the
#' Epanechnikov kernel in two dimensions (a kernel covariance 0.96 times
#' the Gaussian's). With one stage (the normal
#' reference of order 6, not offered as an option) the matrix is that of
#' `ks::Hpi(x, nstage = 1, pilot = "samse", binned = FALSE)` to the
#' optimisers' stopping; with two stages the methods differ.
#'
#' Chacon, J. E. and Duong, T. (2010). Multivariate plug-in bandwidth
#' selection with unconstrained pilot bandwidth matrices. *Test* 19,
#' 375-398.
#'
#' @section The result:
#' As for a numeric bandwidth, with `H` (and `bandwidth`) the matrix used,
#' rows and columns named after the variables, and `bw` the kernel's
#' standard deviation in each coordinate, `sd1 sqrt(diag(H))`. `print()`
#' shows the matrix; `plot()`, [contour()], [image()] and [persp()] draw the
#' estimate as for a numeric bandwidth; [predict()] evaluates it at new
#' points with the same matrix; the result's `bandwidth` given back gives
#' the same estimate.
#'
#' @examples
#' H <- matrix(c(0.06, 0.5, 0.5, 30), 2)          # eruptions, waiting
#' f <- kernel_density(faithful, bandwidth = H, kernel = "gaussian")
#' f
#' plot(f)
#' fc <- kernel_density(faithful, bandwidth = "cv-ls", bandwidth.matrix = TRUE,
#'                      kernel = "gaussian")
#' fc$H
#' predict(fc, data.frame(eruptions = 4.5, waiting = 80))
#' @name bandwidth_matrix
NULL

# The argument `bandwidth` as a full matrix job, or NULL when it is none
# (neither a numeric matrix nor `bandwidth.matrix = TRUE`). Returns
# list(H, rule, codes): H the symmetrised matrix (NULL for a selector), rule
# NULL, "normal", "cv" or "cv-ls", codes the kernel's codes (spherical
# when `type` was not given).
.hm_arg <- function(bandwidth, bw, no_bandwidth, no_bw, matrix_flag, no_type, codes,
                    d, binned, call) {
  matrix_flag <- .chk_flag(matrix_flag, "bandwidth.matrix", call)
  is_mat <- .is_num(bandwidth) && is.matrix(bandwidth) && !no_bandwidth
  if (!is_mat && !matrix_flag) return(NULL)
  if (!no_bw)
    .fail(call, "`bw` takes one standard deviation per coordinate; give a bandwidth matrix as `bandwidth`")
  if (d < 2L)
    .fail(call, "`bandwidth` as a matrix is for two or more dimensions, not %s; give a number",
          .plural(d, "dimension"))
  if (!is.null(.check_binned(binned, d, call)))
    .fail(call, "`bandwidth` as a matrix needs the exact sums: use binned = FALSE")
  if (no_type) codes[3L] <- 0
  if (codes[1L] < 0 || (codes[1L] > 0 && codes[3L] == 1))
    .fail(call, "`bandwidth` as a matrix needs a kernel that is the same in every direction: the Gaussian or a spherical kernel (type = \"spherical\"), not the %s",
          if (codes[1L] < 0) "cut Gaussian of a negative exponent code" else "product kernel")
  H <- NULL
  rule <- NULL
  if (is_mat) {
    H <- .hm_check_matrix(bandwidth, d, call)
  } else if (no_bandwidth) {
    rule <- if (d <= 3L) "dpi" else "normal"
  } else {
    ok <- is.character(bandwidth) && !is.object(bandwidth) && length(bandwidth) == 1L &&
      !is.na(bandwidth) && tolower(bandwidth) %in% c("normal", "dpi", "cv", "cv-ls")
    if (!ok)
      .fail(call, "`bandwidth` with bandwidth.matrix = TRUE must be a %d x %d matrix, \"normal\", \"dpi\", \"cv\" or \"cv-ls\", not %s",
            d, d, .describe(bandwidth))
    rule <- tolower(bandwidth)
    if (rule == "cv-ls" && codes[1L] != 0)
      .fail(call, "`bandwidth` = \"cv-ls\" (least-squares cross-validation) needs the Gaussian kernel; \"cv\" works with every kernel")
    if (rule == "dpi" && d > 3L)
      .fail(call, "`bandwidth` = \"dpi\" (the plug-in matrix) is for two and three dimensions, not %d; use \"cv\" or \"normal\"", d)
  }
  list(H = H, rule = rule, codes = codes)
}

# A d x d bandwidth matrix: finite, symmetric to rounding
# (|H_ij - H_ji| <= 1e-12 max |H|), positive definite (its Cholesky
# factorisation succeeds and every pivot is above 1e-14 of the largest
# diagonal element). Returns (H + t(H)) / 2 as a plain double matrix.
.hm_check_matrix <- function(H, d, call) {
  if (nrow(H) != d || ncol(H) != d)
    .fail(call, "`bandwidth` must be a %d x %d matrix (one row and column per coordinate), not a %d x %d matrix",
          d, d, nrow(H), ncol(H))
  H <- matrix(as.double(H), d, d)
  if (anyNA(H) || any(!is.finite(H)))
    .fail(call, "`bandwidth` must be a finite matrix, not one with %s",
          if (anyNA(H)) "missing values" else "infinite values")
  if (any(abs(H - t(H)) > 1e-12 * max(abs(H))))
    .fail(call, "`bandwidth` must be a symmetric matrix, not one with H[i, j] != H[j, i] (largest difference %s)",
          format(max(abs(H - t(H))), digits = 3L))
  H <- (H + t(H)) / 2
  if (is.null(.hm_chol(H)))
    .fail(call, "`bandwidth` must be a positive definite matrix, not one whose Cholesky factorisation fails (eigenvalues from %s to %s)",
          format(min(eigen(H, TRUE, only.values = TRUE)$values), digits = 3L),
          format(max(eigen(H, TRUE, only.values = TRUE)$values), digits = 3L))
  H
}

# The lower triangular Cholesky factor L of H (H = L L^T), or NULL when H
# is not positive definite to working precision.
.hm_chol <- function(H) {
  R <- tryCatch(chol(H), error = function(e) NULL, warning = function(w) NULL)
  if (is.null(R)) return(NULL)
  dg <- diag(R)
  if (!all(is.finite(R)) || any(!(dg > 0)) || min(dg)^2 < 1e-14 * max(diag(H)))
    return(NULL)
  t(R)
}

# z = L^{-1} x for each row of the matrix x (compiled forward substitution).
.hm_transform <- function(x, L) {
  if (!is.matrix(x)) x <- matrix(x, ncol = ncol(L))
  storage.mode(x) <- "double"
  .Call(C_hm_transform, x, L)
}

# The data s of .prepare_smooth() in the coordinates z = L^{-1} x (the
# grid too, when it is in place).
.hm_frame <- function(s, L) {
  sz <- s
  sz$x <- .hm_transform(s$x, L)
  if (!is.null(s$grid)) sz$grid <- .hm_transform(s$grid, L)
  sz
}

# The normal-reference matrix for the Gaussian,
#   H = (4 / (d + 2))^(2 / (d + 4)) n^(-2 / (d + 4)) Sigma,
# Sigma the sample covariance matrix of the observations (without their
# weights, as the rules of one coordinate); the matrix minimising the
# asymptotic mean integrated squared error when the data are normal. For a
# spherical compact kernel, divided by sd1^2: the same kernel covariance.
.hm_normal <- function(X, codes, call) {
  n <- nrow(X)
  d <- ncol(X)
  if (n < d + 1L)
    .fail(call, "`bandwidth` = \"normal\" needs at least %d observations in %s, not %d; give a matrix",
          d + 1L, .plural(d, "dimension"), n)
  S <- stats::cov(X)
  H <- (4 / (d + 2))^(2 / (d + 4)) * n^(-2 / (d + 4)) * S / .kernel_sd(codes, d)^2
  if (is.null(.hm_chol(H)))
    .fail(call, "`bandwidth` = \"normal\": the covariance matrix of the observations is singular (they lie in a lower-dimensional subspace); give a matrix")
  H
}

# Above this many observations the matrix cross-validation criteria are
# evaluated on a fixed random subsample and the matrix rescaled by
# (m / n)^(2 / (d + 4)). A search takes 50 to 120 evaluations, each one or
# two sweeps at the observations: at m = 1000 (in two dimensions) about
# 15 ms for the Gaussian, whose windows hold most pairs, and about as much
# for the spherical compact kernels, whose likelihood drives the support
# wide enough to reach the outermost observations (at m = 3000, 110 ms an
# evaluation and 14 s a search).
.hm_cv_full_n <- function(codes) 1000L

# The cross-validation criterion at H = L L^T in the data's units, from the
# leave-one-out sums of .cv_density_sweep() in the coordinates z = L^{-1} x
# at unit bandwidth: the density there is |L| times the density in x, so
# the likelihood criterion is the one in z less log |L| and the
# least-squares criterion the one in z divided by |L|.
.hm_cv_crit <- function(s, L, codes, method, ctl, call) {
  sz <- .hm_frame(s, L)
  D <- .lp_data(sz, NULL)
  v <- .cv_density_sweep(D, rep(1, ncol(L)), codes, method, ctl, call)
  ld <- sum(log(diag(L)))
  if (method == "likelihood") c(v) - ld else c(v) / exp(ld)
}

# Cross-validated bandwidth matrix: the criterion of .hm_cv_crit() over
# H = L L^T, L = L0 M with L0 the Cholesky factor of the normal-reference
# matrix and M lower triangular with diagonal exp(a_k) and free
# off-diagonal elements (every positive definite H, d (d + 1) / 2
# parameters, 0 at the start). First the best common scale, H = c^2 H0
# (10 values of log c from -3 to 2, then optimize() between the neighbours
# of the best: compact kernels need the wide end, where no observation is
# alone in its window), then Nelder-Mead (optim()) over all
# parameters from there. Returns list(H, cv), cv the record kept in the
# result.
.hm_cv <- function(s, codes, method, ctl, call) {
  X <- s$x
  n <- nrow(X)
  d <- ncol(X)
  if (n < 3L)
    .fail(call, "`bandwidth` = \"%s\" (cross-validation) needs at least 3 observations, not %d; give a matrix",
          if (method == "likelihood") "cv" else "cv-ls", n)
  npos <- if (is.null(s$w)) n else sum(s$w > 0)
  if (npos < 2L)
    .fail(call, "`bandwidth` = \"cv\": the leave-one-out criterion is undefined with %s of positive weight; give a matrix",
          if (npos == 0L) "no observation" else "one observation")
  ss <- s
  sub <- NULL
  m0 <- .hm_cv_full_n(codes)
  if (n > m0) {
    j <- .fixed_subsample(n, m0)
    ss$x <- X[j, , drop = FALSE]
    if (!is.null(ss$w)) ss$w <- ss$w[j]
    ss$n <- length(j)
    sub <- ss$n
  }
  ss$grid <- NULL
  H0 <- .hm_normal(ss$x, codes, call)
  L0 <- .hm_chol(H0)
  sgn <- if (method == "likelihood") -1 else 1
  evals <- list()
  Lof <- function(th) {
    M <- diag(exp(th[seq_len(d)]), d)
    M[lower.tri(M)] <- th[-seq_len(d)]
    L0 %*% M
  }
  f <- function(th) {
    L <- Lof(th)
    v <- .hm_cv_crit(ss, L, codes, method, ctl, call)
    evals[[length(evals) + 1L]] <<- c(L[1L, 1L], v)
    if (is.finite(v)) sgn * v else .Machine$double.xmax
  }
  if (.phase_begin(ctl, "cross-validation", 200L)) on.exit(.phase_end())
  np <- d * (d + 1L) / 2L
  step <- 0L
  g <- function(th) {
    step <<- step + 1L
    .phase_step(step)
    f(th)
  }
  # The common scale: 10 log-spaced values, then golden section between
  # the neighbours of the best.
  cs <- seq(-3, 2, length.out = 10L)
  vals <- vapply(cs, function(a) g(c(rep(a, d), rep(0, np - d))), 0)
  k <- which.min(vals)
  lo <- cs[max(1L, k - 1L)]
  hi <- cs[min(length(cs), k + 1L)]
  a <- stats::optimize(function(a) g(c(rep(a, d), rep(0, np - d))), c(lo, hi),
                       tol = 1e-3)$minimum
  start <- c(rep(a, d), rep(0, np - d))
  op <- stats::optim(start, g, method = "Nelder-Mead",
                     control = list(reltol = 1e-7, maxit = 100L * np))
  th <- if (op$value <= g(start)) op$par else start
  L <- Lof(th)
  Hs <- L %*% t(L)
  crit <- .hm_cv_crit(ss, L, codes, method, ctl, call)
  if (!is.finite(crit))
    .fail(call, "`bandwidth` = \"%s\": no bandwidth matrix gives a finite criterion (an observation alone in its window at every matrix tried); give a matrix",
          if (method == "likelihood") "cv" else "cv-ls")
  H <- if (is.null(sub)) Hs else Hs * (sub / n)^(2 / (d + 4))
  ev <- do.call(rbind, evals)
  cv <- list(criterion = crit, method = method, bandwidth = sqrt(diag(H)),
             curve = data.frame(bandwidth = ev[, 1L], criterion = ev[, 2L]),
             subsample = sub, subsample_bandwidth = if (!is.null(sub)) sqrt(diag(Hs)),
             H = H, evaluations = nrow(ev), convergence = op$convergence)
  list(H = (H + t(H)) / 2, cv = cv)
}

# The plug-in bandwidth matrix (for the Gaussian; a spherical compact
# kernel takes it rescaled, see .hm_dpi()). For a density f in d
# dimensions and the Gaussian K (R(K) = int K^2 = (4 pi)^(-d/2), second
# moment m2(K) = 1) the asymptotic mean integrated squared error of the
# estimate with matrix H is
#   AMISE(H) = n^-1 |H|^(-1/2) R(K) + (1/4) m2(K)^2 (vec H)' Psi4 (vec H),
# Psi4 the d^2 x d^2 matrix of the fourth-order functionals
#   Psi4[(i, j), (k, l)] = psi_r,  r = e_i + e_j + e_k + e_l,
#   psi_r = int D^r f(x) f(x) dx
# (D^r the mixed partial derivative of multi-index r). The selector
# estimates Psi4 and minimises AMISE over positive definite H:
#  1. Pre-sphering: with S = L L' the sample covariance matrix and
#     z = L^-1 x, everything below is done in z (where the covariance is
#     I) and the matrix taken back as H = L H_z L'. The criterion is
#     equivariant: AMISE_x(L H_z L') = AMISE_z(H_z) / |L| when the
#     functionals are estimated with the corresponding pilot matrices
#     G_x = L G_z L', so the result does not depend on the square root.
#  2. Normal reference for the top order: psi_r = D^r phi_2I(0) in z, the
#     value for a normal density of covariance I.
#  3. Kernel estimates of the lower orders with the pilot G = g^2 I:
#       psi_r(g) = W^-2 sum_i sum_j w_i w_j D^r phi_{g^2 I}(z_i - z_j),
#     the diagonal terms i = j included (which keeps the estimated
#     quadratic form (vec H)' Psi4 (vec H) = int (tr(H D^2 f_{G/2}))^2
#     non-negative), formed in compiled code with the probabilists'
#     Hermite polynomials (src/layer/hmatrix.cpp, every pair, O(n^2)).
#  4. The pilot g of order 6 (with two stages) by SAMSE: the one
#     g for all psi_r of order j minimising the sum of the squared
#     asymptotic biases
#       n^-1 g^(-d-j) D^r phi(0) + (1/2) g^2 sum_i psi_{r + 2 e_i},
#     the psi of order j + 2 from the previous stage, over the d^j index
#     tuples (i_1, ..., i_j) of the vectorised derivative, that is over
#     the distinct multi-indices r each counted j! / prod_k r_k! times: the
#     squared norm of the bias vector, unchanged by a rotation of z, so the
#     pilot and the matrix do not depend on which square root of S sphered
#     the data. With A, B, C the counted sums of a_r^2, a_r b_r, b_r^2
#     (a_r = D^r phi(0), b_r the sum of the psi_{r + 2 e_i}) the sum is A n^-2 g^(-2d-2j) + B n^-1 g^(2-d-j) +
#     C g^4 / 4, and with y = n g^(d+j+2) its minimum solves
#     C y^2 + (2 - d - j) B y - 2 (d + j) A = 0:
#       y = ((d + j - 2) B + sqrt((d + j - 2)^2 B^2 + 8 (d + j) A C)) / (2 C).
#     The same closed form at j = 4 gives the SAMSE g4, the start of the
#     unconstrained pilot matrix G4 of order 4 (.hm_pilot4(): the same
#     sum of squared biases over every positive definite G, not only the
#     multiples of I; pilot = "samse" keeps g4^2 I, for comparison).
#     Two stages (the default, as the one-dimensional plug-in): psi of
#     order 8 by the normal reference, g6 from it, psi of order 6
#     estimated, G4 from them, psi of order 4 estimated with G4. One
#     stage starts from the normal reference of order 6 (where G4 is the
#     SAMSE g4^2 I: every bias vanishes there at once).
#  5. AMISE(H_z) minimised with H_z = M M', M lower triangular with
#     diagonal exp(a_k) (every positive definite matrix), by optim()'s
#     BFGS with the exact gradient dAMISE/dH = -(R(K) / 2n) |H|^(-1/2)
#     H^-1 + (1/2) mat(Psi4 vec H), from the normal-reference matrix.
# Above .hm_dpi_full_n observations the functionals are estimated on a
# fixed random subsample of m (the pilots chosen for m) while AMISE keeps
# the full n: with Psi4 fixed the minimiser is n^(-2/(d+4)) times a matrix
# of Psi4 alone, so this is the matrix of the subsample rescaled by
# (m / n)^(2 / (d + 4)).
# Weights: rows of weight 0 are dropped; the covariance and the sums are
# weighted, n is the number of the remaining rows.

# Above this many observations the plug-in's functionals are estimated on
# a subsample: every pair is summed, (m^2 / 2) terms, at m = 10000 about
# half a second per stage in two dimensions.
.hm_dpi_full_n <- 10000L

# The multi-indices of order r in d dimensions (rows, the first
# coordinate's order decreasing first).
.hm_multi <- function(d, r) {
  g <- as.matrix(expand.grid(rep(list(r:0), d)))
  g <- g[rowSums(g) == r, , drop = FALSE]
  storage.mode(g) <- "integer"
  unname(g)
}

# D^r phi_{s2 I}(0) for the rows r of the integer matrix idx: with He_m(0)
# = (-1)^(m/2) (m - 1)!! for even m and 0 for odd m,
# D^r phi_{s2 I}(0) = s2^(-|r|/2) (2 pi s2)^(-d/2) prod_k He_{r_k}(0)
# (|r| even).
.hm_dphi0 <- function(idx, s2) {
  he0 <- function(m) ifelse(m %% 2 == 1, 0, (-1)^(m / 2) *
                              vapply(m, function(k) prod(seq.int(1L, max(1L, k - 1L), 2L)), 0))
  d <- ncol(idx)
  apply(idx, 1L, function(r) prod(he0(r))) * s2^(-rowSums(idx) / 2) * (2 * pi * s2)^(-d / 2)
}

.hm_key <- function(idx) apply(idx, 1L, paste, collapse = ",")

# The SAMSE pilot g of order j from the functionals of order j + 2 (a
# named vector, names from .hm_key()), n observations, d dimensions.
.hm_samse <- function(psi, j, n, d, call) {
  idx <- .hm_multi(d, j)
  a <- .hm_dphi0(idx, 1)
  b <- vapply(seq_len(nrow(idx)), function(k) {
    sum(vapply(seq_len(d), function(i) {
      r <- idx[k, ]
      r[i] <- r[i] + 2L
      psi[[paste(r, collapse = ",")]]
    }, 0))
  }, 0)
  cnt <- factorial(j) / apply(factorial(idx), 1L, prod)
  A <- sum(cnt * a^2)
  B <- sum(cnt * a * b)
  C <- sum(cnt * b^2)
  y <- ((d + j - 2) * B + sqrt((d + j - 2)^2 * B^2 + 8 * (d + j) * A * C)) / (2 * C)
  g <- (y / n)^(1 / (d + j + 2))
  if (!is.finite(g) || !(g > 0))
    .fail(call, "`bandwidth` = \"dpi\": the pilot bandwidth of order %d is not a positive number (the estimated functionals of order %d vanish); give a matrix or use \"cv-ls\"",
          j, j + 2L)
  g
}

# The kernel estimates psi_r(g) of order r (named vector) from the
# sphered observations z (weights w or NULL).
.hm_psi_hat <- function(z, w, g, r) {
  idx <- .hm_multi(ncol(z), r)
  W <- if (is.null(w)) nrow(z) else sum(w)
  v <- .Call(C_hm_psi, z, w, as.double(g), idx) / (W^2 * g^(ncol(z) + r))
  stats::setNames(v, .hm_key(idx))
}

# The unconstrained pilot matrix of the fourth-order functionals. With the
# pilot matrix G (in the sphered coordinates) the kernel estimate of the
# d^4 vector psi4 = int D^{(x)4} f(z) f(z) dz, the diagonal terms kept, has
# the asymptotic bias, for each index tuple t = (i, j, k, l),
#   b_t(G) = n^-1 D^t phi_G(0) + (1/2) sum_ab G_ab psi_{t + e_a + e_b},
#   D^t phi_G(0) = (2 pi)^(-d/2) |G|^(-1/2) (A_ij A_kl + A_ik A_jl + A_il A_jk),
# A = G^-1, the sixth-order psi those of the previous stage. G minimises
# AMSE(G) = sum_t b_t(G)^2 over every positive definite matrix (the squared
# bias is the leading term of the mean squared error, the variance being
# of lower order), not only over the multiples g^2 I of the SAMSE pilot,
# which is the start. The sum over all d^4 tuples, the squared norm of the
# bias tensor, is unchanged by a rotation of the coordinates, so the pilot
# does not depend on which square root of the covariance matrix sphered
# the data. With s = (2 pi)^(-d/2) |G|^(-1/2) / n, T_t = A_ij A_kl +
# A_ik A_jl + A_il A_jk, Q = sum_t b_t dT_t / dA (each pairing (p, q) of
# T_t adds b_t A_q at the position p and b_t A_p at q) and B_t the d x d
# matrix of the psi_{t + e_a + e_b}, the exact gradient is
#   dAMSE / dG = 2 (s (-(1/2) (sum_t b_t T_t) A - A Q A) + (1/2) sum_t b_t B_t).

# What .hm_amse4() needs: B the d^4 x d^2 matrix B[t, (a, b)] =
# psi_{t + e_a + e_b} (the tuples t as in vec() of a d x d x d x d array,
# the first index fastest) and, for each of the three pairings of t, the
# positions of its two pairs in a d x d matrix with their indicator
# matrices (d^4 x d^2).
.hm_amse4_setup <- function(psi6, d) {
  tup <- as.matrix(expand.grid(rep(list(seq_len(d)), 4L)))
  ab <- as.matrix(expand.grid(seq_len(d), seq_len(d)))
  B <- matrix(0, nrow(tup), nrow(ab))
  for (t in seq_len(nrow(tup))) for (c in seq_len(nrow(ab)))
    B[t, c] <- psi6[[paste(tabulate(c(tup[t, ], ab[c, ]), d), collapse = ",")]]
  ind <- function(pos) {
    E <- matrix(0, length(pos), d * d)
    E[cbind(seq_along(pos), pos)] <- 1
    E
  }
  pairing <- function(a, b, c, e) {
    p <- tup[, a] + d * (tup[, b] - 1L)
    q <- tup[, c] + d * (tup[, e] - 1L)
    list(p = p, q = q, Ep = ind(p), Eq = ind(q))
  }
  list(d = d, B = B, pairs = list(pairing(1L, 2L, 3L, 4L), pairing(1L, 3L, 2L, 4L),
                                  pairing(1L, 4L, 2L, 3L)))
}

# AMSE(G) of the fourth-order functionals' estimate (see above) and its
# gradient with respect to the symmetric G: list(value, gradient).
.hm_amse4 <- function(G, st, n) {
  d <- st$d
  A <- solve(G)
  s <- (2 * pi)^(-d / 2) / (n * sqrt(det(G)))
  Tt <- 0
  for (pr in st$pairs) Tt <- Tt + A[pr$p] * A[pr$q]
  b <- s * Tt + 0.5 * c(st$B %*% c(G))
  Q <- 0
  for (pr in st$pairs) Q <- Q + crossprod(pr$Ep, b * A[pr$q]) + crossprod(pr$Eq, b * A[pr$p])
  Q <- matrix(Q, d)
  Q <- (Q + t(Q)) / 2
  gr <- 2 * (s * (-0.5 * sum(b * Tt) * A - A %*% Q %*% A) + 0.5 * matrix(crossprod(st$B, b), d))
  list(value = sum(b^2), gradient = (gr + t(gr)) / 2)
}

# The lower triangular M with diagonal exp(th[1:d]) and the other elements
# of th below it (column by column): M M' runs over every positive definite
# matrix.
.hm_lower <- function(th, d) {
  M <- diag(exp(th[seq_len(d)]), d)
  M[lower.tri(M)] <- th[-seq_len(d)]
  M
}

# The unconstrained pilot G minimising .hm_amse4(), by optim()'s BFGS with
# the exact gradient from the SAMSE pilot g4^2 I (n observations, the
# sixth-order functionals psi6 named by .hm_key()). Returns the SAMSE
# pilot itself if the search ends anywhere not finite, positive definite
# and at least as low.
.hm_pilot4 <- function(psi6, n, d, g4) {
  st <- .hm_amse4_setup(psi6, d)
  th0 <- c(rep(log(g4), d), rep(0, d * (d - 1L) / 2L))
  G0 <- g4^2 * diag(d)
  # The criterion relative to its value at the start: of the order of 1,
  # so that optim()'s relative stopping rule is not swamped by its
  # absolute floor reltol^2 (the criterion itself is of order n^-2).
  f0 <- .hm_amse4(G0, st, n)$value
  if (!is.finite(f0) || !(f0 > 0)) return(G0)
  # A step of the line search to a matrix singular to working precision
  # scores the largest double (solve() refuses it), which sends the
  # search back.
  crit <- function(th) {
    M <- .hm_lower(th, d)
    tryCatch(.hm_amse4(M %*% t(M), st, n), error = function(e) NULL)
  }
  f <- function(th) {
    v <- crit(th)$value / f0
    if (length(v) == 1L && is.finite(v)) v else .Machine$double.xmax
  }
  gr <- function(th) {
    M <- .hm_lower(th, d)
    a <- crit(th)
    if (is.null(a)) return(rep(0, length(th)))
    GM <- 2 * a$gradient %*% M / f0
    v <- c(diag(GM) * diag(M), GM[lower.tri(GM)])
    if (all(is.finite(v))) v else rep(0, length(v))
  }
  op <- tryCatch(stats::optim(th0, f, gr, method = "BFGS",
                              control = list(reltol = 1e-14, maxit = 500L)),
                 error = function(e) NULL)
  if (is.null(op)) return(G0)
  M <- .hm_lower(op$par, d)
  G <- M %*% t(M)
  G <- (G + t(G)) / 2
  if (!all(is.finite(G)) || is.null(.hm_chol(G)) || !(op$value <= f(th0))) G0 else G
}

# The fourth-order functionals in the sphered coordinates z with the pilot
# matrix G = LG LG': the compiled sums at unit pilot in u = LG^-1 z, taken
# back as Psi4_z = |LG|^-1 (LG^-T x LG^-T) Psi4_u (LG^-1 x LG^-1) (the
# kernel estimate transforms exactly). Returns the d^2 x d^2 matrix and the
# named vector of its distinct elements.
.hm_psi4_pilot <- function(Z, w, G) {
  d <- ncol(Z)
  LG <- .hm_chol(G)
  Pu <- .hm_psi4_matrix(.hm_psi_hat(.hm_transform(Z, LG), w, 1, 4L), d)
  K <- kronecker(solve(LG), solve(LG))
  P <- crossprod(K, Pu %*% K) / prod(diag(LG))
  P <- (P + t(P)) / 2
  idx <- .hm_multi(d, 4L)
  v <- apply(idx, 1L, function(r) {
    t <- rep(seq_len(d), r)
    P[t[1L] + d * (t[2L] - 1L), t[3L] + d * (t[4L] - 1L)]
  })
  list(P = P, psi = stats::setNames(v, .hm_key(idx)))
}

# The d^2 x d^2 matrix Psi4 from the named fourth-order functionals.
.hm_psi4_matrix <- function(psi, d) {
  P <- matrix(0, d^2, d^2)
  ij <- as.matrix(expand.grid(seq_len(d), seq_len(d)))
  for (a in seq_len(d^2)) for (b in seq_len(d^2)) {
    r <- tabulate(c(ij[a, ], ij[b, ]), d)
    P[a, b] <- psi[[paste(r, collapse = ",")]]
  }
  P
}

# AMISE(H) of the Gaussian with the matrix Psi4 and n observations.
.hm_amise <- function(H, P, n) {
  d <- nrow(H)
  v <- c(H)
  (4 * pi)^(-d / 2) / (n * sqrt(det(H))) + sum(v * (P %*% v)) / 4
}

# The positive definite H minimising .hm_amise(., P, n), from H0.
.hm_amise_min <- function(P, n, d, H0, call) {
  RK <- (4 * pi)^(-d / 2)
  Mof <- function(th) .hm_lower(th, d)
  f <- function(th) {
    M <- Mof(th)
    .hm_amise(M %*% t(M), P, n)
  }
  gr <- function(th) {
    M <- Mof(th)
    H <- M %*% t(M)
    G <- -RK / (2 * n * sqrt(det(H))) * solve(H) + matrix(P %*% c(H), d) / 2
    GM <- 2 * G %*% M
    c(diag(GM) * diag(M), GM[lower.tri(GM)])
  }
  M0 <- t(chol(H0))
  th0 <- c(log(diag(M0)), M0[lower.tri(M0)])
  op <- stats::optim(th0, f, gr, method = "BFGS",
                     control = list(reltol = 1e-14, maxit = 1000L))
  M <- Mof(op$par)
  H <- M %*% t(M)
  if (!all(is.finite(H)) || is.null(.hm_chol(H)))
    .fail(call, "`bandwidth` = \"dpi\": the estimated asymptotic error has no positive definite minimiser (the estimated fourth-order functionals are degenerate); give a matrix or use \"cv-ls\"")
  list(H = (H + t(H)) / 2, amise = op$value, convergence = op$convergence)
}

# R(K) = int K^2 of the kernel in d dimensions: (4 pi)^(-d/2) for the
# Gaussian; for the spherical K(u) = c (1 - |u|^p)^q on the unit ball, with
# int_0^1 (1 - r^p)^q r^(d-1) dr = B(d/p, q + 1) / p and the sphere's area
# S = 2 pi^(d/2) / Gamma(d/2), c = p / (S B(d/p, q + 1)) and
# R(K) = p B(d/p, 2q + 1) / (S B(d/p, q + 1)^2).
.hm_kernel_R <- function(codes, d) {
  if (codes[1L] == 0) return((4 * pi)^(-d / 2))
  p <- codes[1L]
  q <- codes[2L]
  S <- 2 * pi^(d / 2) / gamma(d / 2)
  p * exp(lbeta(d / p, 2 * q + 1) - 2 * lbeta(d / p, q + 1)) / S
}

# The plug-in bandwidth matrix of the data s (see above). For a spherical
# compact kernel K, AMISE has R(K) and m2(K) = sd1^2 in place of the
# Gaussian's (4 pi)^(-d/2) and 1; with Psi4 the same, its minimiser is the
# Gaussian's times t = (R(K) / ((4 pi)^(-d/2) m2(K)^2))^(2 / (d + 4))
# (substitute H = t H' in AMISE_K: both terms become t^(-d/2) R(K) / R_phi
# = t^2 m2^2 times the Gaussian's). Returns list(H, cv), cv the record
# kept in the result.
.hm_dpi <- function(s, codes, ctl, call, nstage = 2L, pilot = c("unconstrained", "samse")) {
  pilot <- match.arg(pilot)
  X <- s$x
  w <- s$w
  if (!is.null(w)) {
    keep <- w > 0
    X <- X[keep, , drop = FALSE]
    w <- w[keep]
  }
  n <- nrow(X)
  d <- ncol(X)
  if (n < d + 2L)
    .fail(call, "`bandwidth` = \"dpi\" (plug-in) needs at least %d observations of positive weight in %s, not %d; give a matrix",
          d + 2L, .plural(d, "dimension"), n)
  S <- if (is.null(w)) stats::cov(X) else stats::cov.wt(X, w)$cov
  if (!all(is.finite(S)))
    .fail(call, "`bandwidth` = \"dpi\": the covariance matrix of the observations overflows; rescale the data or give a matrix")
  L <- .hm_chol(S)
  if (is.null(L))
    .fail(call, "`bandwidth` = \"dpi\": the covariance matrix of the observations is singular to working precision (they lie in or very near a lower-dimensional subspace); give a matrix")
  Z <- .hm_transform(X, L)
  sub <- NULL
  if (n > .hm_dpi_full_n) {
    j <- .fixed_subsample(n, .hm_dpi_full_n)
    Z <- Z[j, , drop = FALSE]
    if (!is.null(w)) w <- w[j]
    sub <- length(j)
  }
  m <- nrow(Z)
  top <- 2L * nstage + 4L
  itop <- .hm_multi(d, top)
  psi <- stats::setNames(.hm_dphi0(itop, 2), .hm_key(itop))
  g <- list()
  psis <- list()
  for (j in seq(top - 2L, 4L, by = -2L)) {
    gj <- .hm_samse(psi, j, m, d, call)
    if (j > 4L || pilot == "samse") {
      g[[paste0("g", j)]] <- gj^2 * diag(d)
      psi <- .hm_psi_hat(Z, w, gj, j)
    } else {
      G4 <- .hm_pilot4(psi, m, d, gj)
      g[["g4"]] <- G4
      p4 <- .hm_psi4_pilot(Z, w, G4)
      psi <- p4$psi
    }
    psis[[paste0("psi", j)]] <- psi
  }
  Pz <- if (pilot == "samse") .hm_psi4_matrix(psi, d) else p4$P
  H0 <- (4 / (d + 2))^(2 / (d + 4)) * n^(-2 / (d + 4)) * diag(d)
  am <- .hm_amise_min(Pz, n, d, H0, call)
  m2 <- .kernel_sd(codes, d)^2
  RK <- .hm_kernel_R(codes, d)
  tk <- (RK / ((4 * pi)^(-d / 2) * m2^2))^(2 / (d + 4))
  H <- tk * (L %*% am$H %*% t(L))
  # Psi4 and the pilot matrices in the data's units:
  # Psi4_x = |L|^-1 (L^-T x L^-T) Psi4_z (L^-1 x L^-1), G_x = g^2 S.
  Li <- solve(L)
  K <- kronecker(Li, Li)
  Px <- crossprod(K, Pz %*% K) / prod(diag(L))
  cv <- list(method = "plug-in", bandwidth = sqrt(diag(H)), H = (H + t(H)) / 2,
             psi4 = Px, pilot = lapply(g, function(Gz) L %*% Gz %*% t(L)),
             functionals = psis, nstage = nstage,
             amise = RK / (n * sqrt(det(H))) + m2^2 * sum(c(H) * (Px %*% c(H))) / 4,
             subsample = sub,
             convergence = am$convergence)
  list(H = cv$H, cv = cv)
}

# The estimate with a full bandwidth matrix: the selector (if any), the
# default grid, the sums in the transformed coordinates, the result object
# in the data's units, and the classical band. Called by
# kernel_density.default() once every argument is checked and the data s
# are prepared (s from .prepare_smooth(); hm from .hm_arg()).
.hm_density <- function(hm, s, has_grid, size, from, to, cut, adjust, se, level,
                        kernel, ctl, call, mcall, data.name, vnames, x, front) {
  codes <- hm$codes
  d <- s$d
  sd1 <- .kernel_sd(codes, d)
  cv <- NULL
  H <- hm$H
  if (is.null(H)) {
    if (hm$rule == "normal") {
      H <- .hm_normal(s$x, codes, call)
    } else if (hm$rule == "dpi") {
      out <- .hm_dpi(s, codes, ctl, call)
      H <- out$H
      cv <- out$cv
    } else {
      out <- .hm_cv(s, codes, if (hm$rule == "cv") "likelihood" else "least-squares", ctl, call)
      H <- out$H
      cv <- out$cv
    }
  }
  H <- H * adjust^2
  L <- .hm_chol(H)
  if (is.null(L))
    .fail(call, "`bandwidth` times `adjust` squared is no longer positive definite to working precision")
  axes <- NULL
  if (!has_grid) {
    dg <- .default_grid(s$x, d, cut * sd1 * sqrt(diag(H)), size, call, from, to)
    s <- .set_grid(s, dg$grid)
    axes <- dg$axes
  }
  sz <- .hm_frame(s, L)
  obj <- .density_object(sz, rep(1, d), codes, kernel, hm$rule, sd1, axes, ctl, call,
                         mcall, data.name)
  if (se) obj <- .density_band(obj, sz, rep(1, d), 1, codes, "classical", level, FALSE,
                               ctl, call)
  # From densities in z to densities in x: divided by |L| = prod(diag(L)).
  for (f in c("y", "se", "centre", "lower", "upper"))
    if (!is.null(obj[[f]])) obj[[f]] <- .normalise(obj[[f]], 1, diag(L))
  dimnames(H) <- if (!is.null(vnames$x) && length(vnames$x) == d) list(vnames$x, vnames$x)
  obj$grid <- .grid_out(s)
  obj$bandwidth <- H
  obj$H <- H
  obj$bw <- sd1 * sqrt(unname(diag(H)))
  obj$cv <- cv
  obj$data <- list(x = s$x)
  obj$names <- vnames
  obj$data$like <- .time_like(x)
  if (!is.null(front$terms)) obj$terms <- front$terms
  obj
}

# The lines print() shows for a bandwidth matrix: the matrix, its rows
# labelled, and the kernel's standard deviations (the rule, if any).
.hm_lines <- function(x) {
  H <- x$H
  v <- formatC(H, digits = 4L, format = "g")
  lab <- rownames(H)
  if (is.null(lab)) lab <- paste0("[", seq_len(nrow(H)), ",]")
  lab <- formatC(lab, width = -max(nchar(lab)))
  w <- max(nchar(v))
  c(paste0("Bandwidth matrix H",
           if (!is.null(x$rule)) paste0(" from rule \"", x$rule, "\""),
           "  (kernel standard deviations bw = ", .fmt(x$bw), "):"),
    paste0("  ", lab, "  ", apply(matrix(formatC(v, width = w), nrow(H)), 1L, paste,
                                  collapse = "  ")))
}
