# Bandwidth selection by exact leave-one-out cross-validation.
#
# Regression: CV(h) = sum_i w_i (y_i - f_{-i}(x_i))^2 / sum_i w_i, where
# f_{-i} is the local polynomial fit without observation i. The moment sums
# at the observations hold each observation's own term, whose scaled
# difference is exactly 0, so it enters only the order-0 sums: removing
# K(0) w_i from S_00 and K(0) w_i y_i from T_0 gives the leave-one-out
# moments exactly (to the rounding of the sums), for every degree and
# dimension, from one sweep per bandwidth. A bandwidth at which some
# leave-one-out fit is undetermined (an observation alone in its window, or
# too few distinct neighbours for the degree) gets CV = Inf.
#
# Density: likelihood cross-validation, LCV(h) = -sum_i w_i log f_{-i}(x_i)
# / sum_i w_i, for every kernel (Inf when some f_{-i}(x_i) is 0), and for
# the Gaussian also least squares,
#   LSCV(h) = int fhat^2 - 2 sum_i w_i f_{-i}(x_i) / W,
# with int fhat^2 = sum_ij w_i w_j phi_{sqrt(2) h}(x_i - x_j) / W^2 from one
# sweep with the Gaussian at bandwidth sqrt(2) h (cut off by the library at
# 5 of those bandwidths, as every Gaussian sum here is).
# f_{-i}(x_i) = (sum_j w_j K_h(x_j - x_i) - K_h(0) w_i) / (W - w_i).
#
# Search. In d dimensions the bandwidths are a * r_k, r_k the range of
# coordinate k, and the search is over a in the bracket [1/500, 1/2] (for
# the compact kernels the bandwidth is the half-width of the support, for
# the Gaussian its standard deviation): the criterion is evaluated at 20
# log-spaced values of a, then minimised by golden section with parabolic
# steps (optimize(), on log a, tolerance 1e-4) between the neighbours of
# the best of them. The chosen bandwidth is the best value found; every
# evaluation is kept as the criterion curve.

.cv_bracket <- c(1 / 500, 1 / 2)
.cv_points <- 20L
# Regression: a bandwidth at which the leave-one-out fit is undetermined at
# more than this share of the observations scores Inf.
.cv_left_out_max <- 0.1
# Density, likelihood: the share of observations alone in their window that
# may be left out (more would let the criterion gain by dropping the tails).
.cv_density_left_out_max <- 0.01

# Leave-one-out regression criterion at bandwidth h (one per coordinate).
.cv_regression <- function(D, h, codes, degree, ctl, call) {
  basis <- .lp_basis(D$d, degree)
  k0 <- .kernel_at0(codes, D$d)
  w <- if (is.null(D$w)) rep(1, D$n) else D$w
  mo <- .lp_moments(D, D$X, h, codes, ctl, call, basis)
  S <- mo$S
  S[, 1L, 1L] <- S[, 1L, 1L] - k0 * w
  a <- .lp_invcol(S, 1L)
  use <- w > 0
  left <- sum(use & is.na(a[, 1L]))
  if (left > .cv_left_out_max * sum(use)) return(structure(Inf, left_out = left))
  use <- use & !is.na(a[, 1L])
  tot <- 0
  for (c in seq_len(ncol(D$Y))) {
    Tc <- .lp_slab(mo$T, c)
    Tc[, 1L] <- Tc[, 1L] - k0 * w * D$Y[, c]
    res <- D$Y[, c] - rowSums(a * Tc)
    tot <- tot + sum((w * res^2)[use]) / sum(w[use])
  }
  structure(tot / ncol(D$Y), left_out = left)
}

# Leave-one-out density criterion ("likelihood" or "least-squares").
.cv_density <- function(D, h, codes, method, ctl, call) {
  basis <- .lp_basis(D$d, 0L)
  k0 <- .kernel_at0(codes, D$d)
  w <- if (is.null(D$w)) rep(1, D$n) else D$w
  W <- sum(w)
  hp <- prod(h)
  S <- .lp_moments(D, D$X, h, codes, ctl, call, basis, response = FALSE)$S[, 1L, 1L]
  floo <- (S - k0 * w) / ((W - w) * hp)
  use <- w > 0
  if (method == "likelihood") {
    # Observations alone in their window (f_{-i}(x_i) = 0) are left out,
    # up to the share .cv_density_left_out_max.
    left <- sum(use & !(floo > 0))
    if (left > .cv_density_left_out_max * sum(use)) return(structure(Inf, left_out = left))
    use <- use & floo > 0
    return(structure(-sum((w * log(floo))[use]) / sum(w[use]), left_out = left))
  }
  h2 <- h * sqrt(2)
  Q <- .lp_moments(D, D$X, h2, codes, ctl, call, basis, response = FALSE)$S[, 1L, 1L]
  sum(w * Q) / (W^2 * prod(h2)) - 2 * sum((w * floo)[use]) / W
}

# Minimises crit(h) over h = a * sc, a in the bracket. Returns the chosen
# bandwidths and the curve (all evaluations, by bandwidth).
.cv_search <- function(crit, sc, call, lower = rep(0, length(sc)), ctl = NULL) {
  if (.phase_begin(ctl, "cross-validation",
                   .cv_points + 18L + if (length(sc) > 1L) 40L * length(sc) else 0L))
    on.exit(.phase_end())
  lo_a <- max(.cv_bracket[1L], lower / sc)
  if (lo_a >= .cv_bracket[2L]) lo_a <- .cv_bracket[2L] / 2
  a <- exp(seq(log(lo_a), log(.cv_bracket[2L]), length.out = .cv_points))
  seen <- new.env()
  seen$a <- numeric(0)
  seen$v <- numeric(0)
  seen$left <- numeric(0)
  f <- function(ai) {
    .phase_step(length(seen$a) + 1L)
    v <- crit(ai * sc)
    seen$a <- c(seen$a, ai)
    seen$v <- c(seen$v, v)
    seen$left <- c(seen$left, if (is.null(attr(v, "left_out"))) 0 else attr(v, "left_out"))
    as.vector(v)
  }
  v <- vapply(a, f, 0)
  if (!any(is.finite(v)))
    .fail(call, "'bandwidth' \"cv\": the criterion is undefined at every bandwidth of the bracket (%g to %g times the range of the data): too few distinct observations, or one without neighbours within the largest; give a number",
          lo_a, .cv_bracket[2L])
  k <- which.min(v)
  lo <- a[max(k - 1L, 1L)]
  hi <- a[min(k + 1L, length(a))]
  big <- .Machine$double.xmax
  opt <- stats::optimize(function(la) {
    z <- f(exp(la))
    if (is.finite(z)) z else big
  }, log(c(lo, hi)), tol = 1e-4)
  best <- which.min(seen$v)
  if (seen$a[best] <= a[1L] || seen$a[best] >= a[length(a)])
    warning(simpleWarning(sprintf(
      "the cross-validation criterion is smallest at the %s end of the bracket (%g to %g times the range of the data)%s",
      if (seen$a[best] <= a[1L]) "lower" else "upper", lo_a, .cv_bracket[2L],
      ""), call))
  o <- order(seen$a)
  curve <- data.frame(bandwidth = seen$a[o] * sc[1L], criterion = seen$v[o])
  curve <- curve[!duplicated(curve$bandwidth), , drop = FALSE]
  rownames(curve) <- NULL
  out <- list(bandwidth = seen$a[best] * sc, criterion = seen$v[best], curve = curve,
              bracket = c(lo_a, .cv_bracket[2L]) * sc[1L], left_out = seen$left[best])
  # In d >= 2 dimensions, one bandwidth per coordinate: from the best
  # common scale, Nelder-Mead on the logarithms of the d bandwidths, each
  # kept within the bracket.
  if (length(sc) > 1L) {
    lb <- log(pmax(.cv_bracket[1L] * sc, lower))
    ub <- log(.cv_bracket[2L] * sc)
    left <- 0
    g <- function(lh) {
      if (any(lh < lb) || any(lh > ub)) return(big)
      seen$a <- c(seen$a, NA)
      .phase_step(length(seen$a))
      z <- crit(exp(lh))
      if (is.finite(z)) z else big
    }
    nm <- stats::optim(log(out$bandwidth), g, method = "Nelder-Mead",
                       control = list(reltol = 1e-5, maxit = 40L * length(sc)))
    if (nm$value < out$criterion) {
      z <- crit(exp(nm$par))
      out$bandwidth <- exp(nm$par)
      out$criterion <- as.vector(z)
      out$left_out <- if (is.null(attr(z, "left_out"))) 0 else attr(z, "left_out")
    }
  }
  out
}

.cv_scale <- function(D, call) {
  sc <- apply(D$X, 2L, function(v) diff(range(v)))
  if (D$n < 3L || any(!(sc > 0)))
    .fail(call, "'bandwidth' \"cv\" (cross-validation) needs at least 3 observations that differ in every coordinate; give a number")
  sc
}

# Cross-validated bandwidth for regression of degree `degree`. s: the data of
# .convol_prepare(); y the responses in the order of s$x.
.cv_regression_bandwidth <- function(s, y, codes, degree, ctl, call) {
  D <- .lp_data(s, y)
  sc <- .cv_scale(D, call)
  out <- .cv_search(function(h) .cv_regression(D, h, codes, degree, ctl, call), sc, call,
                    ctl = ctl)
  out$method <- "least-squares"
  out
}

# Cross-validated bandwidth for the density. On rounded or tied data (some
# value repeated) the search is bounded below by the data's rounding unit,
# taken as the median gap between consecutive distinct values of each
# coordinate: the kernel's standard deviation is kept at least that unit,
# since below it the copies of a value make both criteria run to ever
# smaller bandwidths. Above .cv_density_full_n observations the criterion
# is evaluated on a fixed random subsample of that size (drawn without
# changing the caller's random number stream) and its bandwidth rescaled
# by (n_sub / n)^(1 / (d + 4)).
.cv_density_full_n <- 10000L

.cv_density_bandwidth <- function(s, codes, method, ctl, call) {
  D <- .lp_data(s, NULL)
  sc <- .cv_scale(D, call)
  n <- D$n
  lower <- .rounding_unit(D$X) / .kernel_sd(codes, D$d)
  sub <- NULL
  if (n > .cv_density_full_n) {
    D <- .lp_rows(D, .fixed_subsample(n, .cv_density_full_n))
    sub <- D$n
  }
  out <- .cv_search(function(h) .cv_density(D, h, codes, method, ctl, call), sc, call,
                    lower = lower, ctl = ctl)
  out$method <- method
  out$rounding <- if (any(lower > 0)) lower * .kernel_sd(codes, D$d)
  if (!is.null(sub)) {
    out$subsample_bandwidth <- out$bandwidth
    out$bandwidth <- out$bandwidth * (sub / n)^(1 / (D$d + 4))
    out$subsample <- sub
  }
  out
}

# The rounding unit of each column of X: the median gap between consecutive
# distinct values when some value is repeated, else 0.
.rounding_unit <- function(X) {
  vapply(seq_len(ncol(X)), function(k) {
    u <- unique(X[, k])
    if (length(u) == nrow(X) || length(u) < 2L) return(0)
    stats::median(diff(sort(u)))
  }, 0)
}

# Default bandwidth of regression: cross-validation up to .cv_full_n
# observations; above, cross-validation on a deterministic subsample of
# .cv_full_n observations (evenly spaced in the order of the first
# coordinate)
# with its bandwidth rescaled by (n_sub / n)^(1 / (2 p + 3)) for odd and
# (n_sub / n)^(1 / (2 p + 5)) for even degree p in one dimension, and
# (n_sub / n)^(1 / (d + 4)) in d dimensions (the rates of the optimal
# bandwidths). Its cost is then that of cross-validation at .cv_full_n
# observations whatever n is.
.cv_full_n <- 5000L

.regression_default_bandwidth <- function(s, y, codes, degree, ctl, call) {
  if (s$n <= .cv_full_n) return(.cv_regression_bandwidth(s, y, codes, degree, ctl, call))
  xk <- if (is.matrix(s$x)) s$x[, 1L] else s$x
  o <- order(xk)
  j <- o[round(seq(1, s$n, length.out = .cv_full_n))]
  sub <- s
  sub$x <- .rows(s$x, j)
  sub$w <- if (is.null(s$w)) NULL else s$w[j]
  sub$n <- length(j)
  sub$ord <- NULL  # taken in the order of the first coordinate
  ysub <- .rows(y, j)
  out <- .cv_regression_bandwidth(sub, ysub, codes, degree, ctl, call)
  rate <- if (s$d > 1L) 1 / (s$d + 4) else if (degree %% 2L) 1 / (2 * degree + 3) else
    1 / (2 * degree + 5)
  out$subsample_bandwidth <- out$bandwidth   # the minimiser of the curve
  out$bandwidth <- out$bandwidth * (length(j) / s$n)^rate
  out$subsample <- length(j)
  out
}

# bandwidth = "cv" (and, for the density, "cv-ls") for the user functions:
# NULL when bandwidth names no cross-validation (the caller then resolves it
# as a number or a rule), else list(h, rule, cv) with h times adjust and cv
# the record kept in the result: the criterion at the chosen bandwidth, the
# method, the bandwidth, the bracket, the curve of all evaluations (and the
# subsample size where the cheaper rule of large data was used).
.cv_choice <- function(bandwidth, s, codes, adjust, ctl, call, degree = NULL,
                       fallback = FALSE) {
  if (!is.character(bandwidth) || length(bandwidth) != 1L || is.na(bandwidth))
    return(NULL)
  b <- tolower(bandwidth)
  if (!b %in% c("cv", "cv-ls", "dpi")) return(NULL)
  adjust <- .check_adjust(adjust, call)
  if (b == "dpi") {
    plug <- function() if (!is.null(degree)) .dpi_regression_bandwidth(s, s$y, codes, degree, ctl, call)
                       else .dpi_density_bandwidth(s, codes, ctl, call)
    # fallback (the default bandwidth): cross-validation where the plug-in
    # has no estimate.
    out <- if (fallback) tryCatch(plug(), tavirel_plugin = function(e) NULL) else plug()
    if (!is.null(out)) {
      out$criterion <- NA_real_
      return(list(h = out$bandwidth * adjust, rule = b, cv = out))
    }
    b <- "cv"
  }
  if (!is.null(degree)) {
    if (b != "cv")
      .fail(call, "'bandwidth' \"%s\" is for densities; regression takes \"cv\"", bandwidth)
    out <- .regression_default_bandwidth(s, s$y, codes, degree, ctl, call)
  } else {
    if (b == "cv-ls" && codes[1L] != 0)
      .fail(call, "'bandwidth' \"cv-ls\" (least-squares cross-validation) needs the Gaussian kernel; \"cv\" works with every kernel")
    out <- .cv_density_bandwidth(s, codes, if (b == "cv") "likelihood" else "least-squares",
                                 ctl, call)
  }
  cv <- list(criterion = out$criterion, method = out$method, bandwidth = out$bandwidth,
             bracket = out$bracket, curve = out$curve, subsample = out$subsample,
             subsample_bandwidth = out$subsample_bandwidth, left_out = out$left_out,
             rounding = out$rounding)
  list(h = out$bandwidth * adjust, rule = b, cv = cv)
}

# The cross-validation curve of a result, for plot(x, which = "cv").
.plot_cv <- function(x, main = NULL, xlab = NULL, ylab = NULL, ...) {
  cv <- x$cv
  if (is.null(cv) || is.null(cv$curve))
    stop("the result has no cross-validation curve: use bandwidth = \"cv\"", call. = FALSE)
  cu <- cv$curve[is.finite(cv$curve$criterion), , drop = FALSE]
  if (is.null(main)) main <- paste("Cross-validation,", cv$method)
  if (is.null(xlab)) xlab <- if (x$d > 1L) "bandwidth h (first coordinate)" else "bandwidth h"
  if (is.null(ylab)) ylab <- "criterion"
  graphics::plot.default(cu$bandwidth, cu$criterion, log = "x", type = "b", pch = 20,
                         main = main, xlab = xlab, ylab = ylab, ...)
  # The curve's minimiser (on a subsample: before the rescaling to n).
  graphics::abline(v = (if (is.null(cv$subsample_bandwidth)) cv$bandwidth
                        else cv$subsample_bandwidth)[1L], lty = 2)
  invisible(x)
}
