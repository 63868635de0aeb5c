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
#' * `"normal"` (the default): the normal-reference matrix
#'   `(4 / (d + 2))^(2 / (d + 4)) n^(-2 / (d + 4)) S`, `S` the sample
#'   covariance matrix of the observations (without their weights, as the
#'   rules of one coordinate), which minimises the asymptotic mean
#'   integrated squared error for normal data; for a compact kernel divided
#'   by `sd1^2` (the same kernel covariance).
#' * `"cv"`: likelihood cross-validation over full matrices, maximising
#'   `sum_i w_i log f_{-i}(x_i) / W` (every allowed kernel; a matrix that
#'   leaves an observation alone in its window scores `-Inf`, so that a
#'   compact kernel is driven to cover the outermost points).
#' * `"cv-ls"`: least-squares cross-validation, minimising
#'   `int f^2 - 2 sum_i w_i f_{-i}(x_i) / W` with
#'   `int f^2 = sum_ij w_i w_j phi_2H(x_i - x_j) / W^2` (the Gaussian only,
#'   whose self-convolution is the Gaussian at `2 H`).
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
#' A two-stage plug-in matrix (the fourth-derivative functionals of the
#' density estimated with pilot matrices) is not provided yet: its pilot
#' stage needs pair sums of the Gaussian's mixed fourth and sixth
#' derivatives, Gaussian sums with polynomial factors in the transformed
#' differences, which would be formed as the local polynomial moments are;
#' that work is left for later. The normal reference and the two
#' cross-validations are what is offered.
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
    rule <- "normal"
  } else {
    ok <- is.character(bandwidth) && !is.object(bandwidth) && length(bandwidth) == 1L &&
      !is.na(bandwidth) && tolower(bandwidth) %in% c("normal", "cv", "cv-ls")
    if (!ok)
      .fail(call, "`bandwidth` with bandwidth.matrix = TRUE must be a %d x %d matrix, \"normal\", \"cv\" or \"cv-ls\", not %s",
            d, d, .describe(bandwidth))
    rule <- tolower(bandwidth)
    if (rule == "cv-ls" && codes[1L] != 0)
      .fail(call, "`bandwidth` = \"cv-ls\" (least-squares cross-validation) needs the Gaussian kernel; \"cv\" works with every kernel")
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
