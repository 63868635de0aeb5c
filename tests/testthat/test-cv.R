# Leave-one-out criteria against brute-force loops that refit without each
# observation (lm.wfit on centred coordinates, all pairs with outer()), and
# the chosen bandwidth against the minimiser of the brute-force curve.

cv_setup <- function(x, y = NULL, w = NULL, cluster = NULL) {
  call <- quote(test())
  s <- Tavirel:::.convol_prepare(x, y, x, call, FALSE, TRUE)
  s$w <- w
  list(s = s, D = Tavirel:::.lp_data(s, y), call = call,
       ctl = Tavirel:::.exec_control(cluster, 1L, FALSE, call))
}
codes_of <- function(name, type = "product") Tavirel:::.kernel_codes(name, type, quote(test()))

kf1 <- function(name) {
  k <- kernel_codes[[name]]
  function(u) ref_factor(u, k[1], k[2]) * (abs(u) <= if (k[1] == 0) 5 else 1)
}

# Brute-force leave-one-out regression criterion (Inf where a refit is
# undetermined).
brute_cv <- function(x, y, h, kfun, degree, w = rep(1, length(x))) {
  e <- vapply(seq_along(x), function(i) {
    u <- (x[-i] - x[i]) / h
    K <- kfun(u) * w[-i]
    k <- K > 0
    X <- outer(u[k], 0:degree, `^`)
    if (sum(k) <= degree || qr(X)$rank <= degree) return(NA_real_)
    (y[i] - lm.wfit(X, y[-i][k], K[k])$coefficients[1])^2
  }, 0)
  # Undetermined refits are left out, unless they are more than a tenth.
  ok <- !is.na(e)
  if (sum(!ok) > 0.1 * length(e)) return(Inf)
  sum((w * e)[ok]) / sum(w[ok])
}

set.seed(20)
n_cv <- 60
x0_cv <- 1e5
x_cv <- x0_cv + sort(runif(n_cv))
u_cv <- x_cv - x0_cv   # exact
y_cv <- cos(3 * u_cv) + rnorm(n_cv, sd = 0.2)
w_cv <- runif(n_cv, 0.5, 2)

test_that("regression criterion equals the brute-force leave-one-out loop", {
  # 1e-9 relative: the local systems of the refits are solved from sums
  # (about 1e-13 relative) and by lm.wfit; the worst conditioned refits at
  # the smallest bandwidth lose about three more digits.
  cases <- expand.grid(kernel = c("epanechnikov", "gaussian", "uniform"), degree = 0:2,
                       h = c(0.04, 0.12, 0.35), stringsAsFactors = FALSE)
  for (wt in list(NULL, w_cv)) {
    cs <- cv_setup(x_cv, y_cv, wt)
    for (i in seq_len(nrow(cases))) {
      kn <- cases$kernel[i]
      h <- cases$h[i] / if (kn == "gaussian") 3 else 1
      got <- as.vector(Tavirel:::.cv_regression(cs$D, h, codes_of(kn), cases$degree[i],
                                                cs$ctl, cs$call))
      want <- brute_cv(u_cv, y_cv, h, kf1(kn), cases$degree[i], if (is.null(wt)) rep(1, n_cv) else wt)
      info <- sprintf("%s, degree %d, h = %g, weighted %s", kn, cases$degree[i], h, !is.null(wt))
      if (is.finite(want)) expect_close(got, want, 1e-9, info) else expect_identical(got, Inf, info = info)
    }
  }
})

test_that("the pairs of the compiled layer and the library's sweeps give the same criteria", {
  # 1e-12 relative: the same sums, formed in another order and with the
  # own terms left out rather than subtracted (1e-10 for the local
  # quadratic, whose refits at the smallest bandwidth are the worst
  # conditioned: 3e-11 seen). Degrees 1 and 2 at 1e-9: with undetermined
  # refits left out, the smallest bandwidths score the refits that are only
  # just determined (2e-10 seen). Every kernel, degrees 0 to 2, a set of
  # bandwidths in one call against one sweep per bandwidth.
  hs <- c(0.01, 0.04, 0.12, 0.35)
  for (wt in list(NULL, w_cv)) {
    cs <- cv_setup(x_cv, y_cv, wt)
    for (kn in names(kernel_codes)) {
      hk <- hs / if (kn == "gaussian") 3 else 1
      info <- sprintf("%s, weighted %s", kn, !is.null(wt))
      for (m in if (kn == "gaussian") c("likelihood", "least-squares") else "likelihood")
        expect_close(Tavirel:::.cv_density_set(cs$D, hk, codes_of(kn), m),
                     vapply(hk, function(h) Tavirel:::.cv_density_sweep(cs$D, h, codes_of(kn), m,
                                                                        cs$ctl, cs$call), 0),
                     1e-12, paste(info, m))
      for (deg in 0:2)
        expect_close(Tavirel:::.cv_regression_set(cs$D, hk, codes_of(kn), deg),
                     vapply(hk, function(h) Tavirel:::.cv_regression_sweep(cs$D, h, codes_of(kn),
                                                                           deg, cs$ctl, cs$call), 0),
                     c(1e-12, 1e-9, 1e-9)[deg + 1L], paste(info, "degree", deg))
    }
  }
})

test_that("density criteria equal all-pairs leave-one-out sums for every kernel", {
  cs <- cv_setup(x_cv, NULL, w_cv)
  W <- sum(w_cv)
  for (kn in names(kernel_codes)) for (h in c(0.03, 0.2)) {
    K <- kf1(kn)(outer(u_cv, u_cv, "-") / h) / h
    diag(K) <- 0
    floo <- (K %*% w_cv) / (W - w_cv)
    # No observation alone in its window may be left out.
    alone <- !(floo > 0)
    want <- if (!any(alone))
      sum((w_cv * log(floo))[!alone]) / sum(w_cv[!alone]) else -Inf
    got <- as.vector(Tavirel:::.cv_density(cs$D, h, codes_of(kn), "likelihood", cs$ctl,
                                           cs$call))
    info <- sprintf("likelihood, %s, h = %g", kn, h)
    if (is.finite(want)) expect_close(got, want, 1e-12, info) else expect_identical(got, -Inf, info = info)
  }
  # Least squares with the Gaussian: the integral of fhat^2 from the
  # Gaussian at sqrt(2) h, cut off at 5 of those bandwidths.
  for (h in c(0.02, 0.1)) {
    D2 <- outer(u_cv, u_cv, "-") / (sqrt(2) * h)
    int2 <- sum(outer(w_cv, w_cv) * dnorm(D2) * (abs(D2) <= 5)) / (W^2 * sqrt(2) * h)
    K <- kf1("gaussian")(outer(u_cv, u_cv, "-") / h) / h
    diag(K) <- 0
    want <- int2 - 2 * sum(w_cv * (K %*% w_cv) / (W - w_cv)) / W
    got <- Tavirel:::.cv_density(cs$D, h, codes_of("gaussian"), "least-squares", cs$ctl, cs$call)
    expect_close(got, want, 1e-12, sprintf("least squares, h = %g", h))
  }
})

test_that("the chosen bandwidth minimises the brute-force curve on the bracket", {
  # The brute-force criterion on a fine log grid over the same bracket
  # [1/500, 1/2] times the range: the chosen bandwidth lies within one step
  # of that grid's minimiser and is no worse than its best point.
  cs <- cv_setup(x_cv, y_cv)
  r <- diff(range(u_cv))
  fine <- exp(seq(log(r / 500), log(r / 2), length.out = 101))
  for (deg in 0:1) {
    out <- Tavirel:::.cv_regression_bandwidth(cs$s, y_cv, codes_of("epanechnikov"), deg,
                                              cs$ctl, cs$call)
    curve <- vapply(fine, brute_cv, 0, x = u_cv, y = y_cv, kfun = kf1("epanechnikov"),
                    degree = deg)
    best <- which.min(curve)
    step <- diff(log(fine))[1]
    expect_lte(abs(log(out$bandwidth) - log(fine[best])), step)
    expect_lte(brute_cv(u_cv, y_cv, out$bandwidth, kf1("epanechnikov"), deg),
               curve[best] * (1 + 1e-9))
    expect_equal(out$criterion, brute_cv(u_cv, y_cv, out$bandwidth, kf1("epanechnikov"), deg),
                 tolerance = 1e-9)
    expect_true(all(diff(out$curve$bandwidth) > 0))
  }
})

test_that("cross-validation over a cluster gives identical results", {
  cl <- parallel::makeCluster(2)
  on.exit(parallel::stopCluster(cl))
  one <- cv_setup(x_cv, y_cv)
  two <- cv_setup(x_cv, y_cv, cluster = cl)
  for (deg in c(0, 2)) {
    a <- Tavirel:::.cv_regression_bandwidth(one$s, y_cv, codes_of("biweight"), deg, one$ctl, one$call)
    b <- Tavirel:::.cv_regression_bandwidth(two$s, y_cv, codes_of("biweight"), deg, two$ctl, two$call)
    expect_identical(a, b)
  }
  a <- Tavirel:::.cv_density_bandwidth(one$s, codes_of("gaussian"), "least-squares", one$ctl, one$call)
  b <- Tavirel:::.cv_density_bandwidth(two$s, codes_of("gaussian"), "least-squares", two$ctl, two$call)
  expect_identical(a, b)
})

test_that("bandwidth = \"cv\" in the user functions keeps the record and plots it", {
  r <- kernel_regression(x_cv, y_cv, x_cv[c(10, 30)], "cv", degree = 1)
  want <- Tavirel:::.cv_regression_bandwidth(cv_setup(x_cv, y_cv)$s, y_cv,
                                             codes_of("epanechnikov"), 1L,
                                             cv_setup(x_cv, y_cv)$ctl, quote(test()))
  expect_identical(r$bandwidth, want$bandwidth)
  expect_identical(r$cv$curve, want$curve)
  expect_identical(r$rule, "cv")
  expect_identical(kernel_regression(x_cv, y_cv, x_cv[c(10, 30)], r$bandwidth, degree = 1)$fit,
                   r$fit)
  f <- kernel_density(x_cv, bandwidth = "cv", kernel = "biweight")
  expect_identical(f$cv$method, "likelihood")
  # The mean log-likelihood, maximised: the curve's largest value.
  expect_true(all(f$cv$curve$criterion <= f$cv$criterion))
  expect_identical(f$cv$criterion, max(f$cv$curve$criterion))
  expect_error(kernel_density(x_cv, bandwidth = "cv-ls"), "Gaussian")
  pdf(NULL)
  on.exit(dev.off())
  expect_silent(plot(r, which = "cv"))
  expect_silent(plot(f, which = "cv"))
  # Drawing arguments override the curve's defaults instead of clashing.
  expect_silent(plot(r, which = "cv", type = "l", pch = 1, log = ""))
  expect_error(plot(kernel_density(x_cv), which = "cv"), "no cross-validation")
  # Above the full size the default subsamples and rescales.
  set.seed(21)
  xb <- runif(6000)
  yb <- xb^2 + rnorm(6000, sd = 0.1)
  rb <- kernel_regression(xb, yb, 0.5, "cv", degree = 1)
  expect_identical(rb$cv$subsample, 5000L)
  expect_equal(rb$bandwidth, rb$cv$subsample_bandwidth * (5000 / 6000)^(1 / 5))
})

test_that("leave-one-out criteria stay with the dense ones where an own term dominates", {
  # An observation whose own term holds nearly all of its window's sum (a
  # heavy weight, or a Gaussian at a bandwidth well below the spacing)
  # loses the rest when the own term is subtracted: at w_1 = 1e17 the
  # criterion was 2 % off. Within 1e-10 of all pairs with the diagonal
  # left out, and of refits without each observation.
  set.seed(22)
  xd <- sort(rnorm(200))
  wd <- rep(1, 200)
  wd[1] <- 1e17
  # A sparse bridge at spacing 0.3 between two dense clusters: with the
  # Gaussian at h = 0.08 each of its 60 points has neighbours within the
  # window whose weights are below 2^-10 of its own (the direct sums then go
  # by halves, down to all pairs).
  xs <- sort(c(runif(100), 1 + (1:60) * 0.3, 19 + runif(100)))
  dense_lcv <- function(x, w, h, kn) {
    K <- kf1(kn)(outer(x, x, "-") / h) / h
    diag(K) <- 0
    rest <- vapply(seq_along(w), function(i) sum(w[-i]), 0)
    f <- (K %*% w) / rest
    if (all(f[w > 0] > 0)) sum((w * log(f))[w > 0]) / sum(w) else -Inf
  }
  cases <- list(list(xd, wd, "epanechnikov", c(1, 2)),
                list(xd, wd, "gaussian", c(0.3, 0.5)),
                list(xs, rep(1, 260), "gaussian", c(0.08, 0.2)),
                list(xs, NULL, "biweight", 0.35))
  # Both ways of forming the sums: the compiled layer's pairs (one call for
  # all bandwidths) and the library's sweeps less the own terms.
  for (cs in cases) {
    st <- cv_setup(cs[[1]], NULL, cs[[2]])
    w <- if (is.null(cs[[2]])) rep(1, length(cs[[1]])) else cs[[2]]
    want <- vapply(cs[[4]], dense_lcv, 0, x = cs[[1]], w = w, kn = cs[[3]])
    info <- sprintf("density, %s, h = %s, n = %d", cs[[3]], toString(cs[[4]]), length(cs[[1]]))
    expect_true(all(is.finite(want)), info = info)
    expect_close(Tavirel:::.cv_density_set(st$D, cs[[4]], codes_of(cs[[3]]), "likelihood"),
                 want, 1e-10, paste(info, "(pairs)"))
    for (k in seq_along(cs[[4]]))
      expect_close(Tavirel:::.cv_density_sweep(st$D, cs[[4]][k], codes_of(cs[[3]]), "likelihood",
                                               st$ctl, st$call), want[k], 1e-10,
                   paste(info, "(sweeps)"))
  }
  # Two coordinates (the sweeps): the heavy observation in the product
  # Epanechnikov kernel.
  x2 <- cbind(xd, rnorm(200))
  st <- cv_setup(x2, NULL, wd)
  for (h in list(c(1, 1.5), c(2, 2))) {
    K <- kf1("epanechnikov")(outer(x2[, 1], x2[, 1], "-") / h[1]) *
      kf1("epanechnikov")(outer(x2[, 2], x2[, 2], "-") / h[2]) / prod(h)
    diag(K) <- 0
    f <- (K %*% wd) / vapply(seq_along(wd), function(i) sum(wd[-i]), 0)
    want <- sum(wd * log(f)) / sum(wd)
    expect_true(is.finite(want))
    expect_close(Tavirel:::.cv_density(st$D, h, codes_of("epanechnikov"), "likelihood",
                                       st$ctl, st$call), want, 1e-10, "2-D")
  }
  set.seed(23)
  xr <- sort(runif(100))
  yr <- sin(6 * xr) + rnorm(100, sd = 0.1)
  wr <- rep(1, 100)
  wr[1] <- 1e14
  ys <- cos(xs) + rnorm(260, sd = 0.1)
  cases <- list(list(xr, yr, wr, "epanechnikov", 0L, c(0.05, 0.2)),
                list(xr, yr, wr, "gaussian", 0L, 0.05),
                list(xs, ys, NULL, "gaussian", 0L, 0.08),
                list(xs, ys, NULL, "gaussian", 1L, 0.08))
  for (cs in cases) {
    st <- cv_setup(cs[[1]], cs[[2]], cs[[3]])
    w <- if (is.null(cs[[3]])) rep(1, length(cs[[1]])) else cs[[3]]
    want <- vapply(cs[[6]], function(h) brute_cv(cs[[1]], cs[[2]], h, kf1(cs[[4]]), cs[[5]], w), 0)
    info <- sprintf("regression, %s, degree %d, h = %s", cs[[4]], cs[[5]], toString(cs[[6]]))
    expect_true(all(is.finite(want)), info = info)
    expect_close(Tavirel:::.cv_regression_set(st$D, cs[[6]], codes_of(cs[[4]]), cs[[5]]),
                 want, 1e-10, paste(info, "(pairs)"))
    for (k in seq_along(cs[[6]]))
      expect_close(Tavirel:::.cv_regression_sweep(st$D, cs[[6]][k], codes_of(cs[[4]]), cs[[5]],
                                                  st$ctl, st$call), want[k], 1e-10,
                   paste(info, "(sweeps)"))
  }
})

test_that("a criterion that cannot be defined is the package's error", {
  expect_error(kernel_density(as.double(1:10), bandwidth = "cv", weights = c(rep(0, 9), 1)),
               "undefined with one observation of positive weight")
  expect_error(kernel_regression(as.double(1:10), 1:10, bandwidth = "cv", weights = rep(0, 10)),
               "undefined with no observation of positive weight")
  expect_error(expect_no_warning(kernel_density(numeric(0), bandwidth = "cv")),
               "needs at least 3 observations, not 0")
})

test_that("the likelihood criterion trims the tails beyond the far-out fences, as a dense computation", {
  # t_3-like tails: a few observations beyond the quartiles -/+ 3 IQR.
  set.seed(31)
  x <- sort(c(rnorm(150), -9, 7.5, 12))
  w <- runif(153, 0.5, 2)
  fence <- function(v) { q <- quantile(v, c(0.25, 0.75), names = FALSE); q + c(-3, 3) * diff(q) }
  dense_trimmed <- function(X, w, h, kn, lo, hi) {
    X <- as.matrix(X)
    K <- 1
    for (k in seq_len(ncol(X))) K <- K * kf1(kn)(outer(X[, k], X[, k], "-") / h[k]) / h[k]
    diag(K) <- 0
    f <- (K %*% w) / (sum(w) - w)
    inside <- apply(X >= rep(lo, each = nrow(X)) & X <= rep(hi, each = nrow(X)), 1, all)
    # The mass inside the box and in all by quadrature of each observation's
    # kernel over its support (the Gaussian cut at 5 in the first
    # coordinate, uncut in the others).
    reach <- function(k) if (kn != "gaussian") 1 else if (k == 1) 5 else 40
    mass <- function(a, b) vapply(seq_len(nrow(X)), function(j) prod(vapply(seq_len(ncol(X)), function(k) {
      l <- max(a[k], X[j, k] - reach(k) * h[k]); u <- min(b[k], X[j, k] + reach(k) * h[k])
      if (l >= u) 0 else integrate(function(t) kf1(kn)((t - X[j, k]) / h[k]) / h[k], l, u,
                                   rel.tol = 1e-12, abs.tol = 0)$value
    }, 0)), 0)
    all <- mass(rep(-Inf, ncol(X)), rep(Inf, ncol(X)))
    sum((w * log(f))[inside]) / sum(w) + sum(w * (all - mass(lo, hi))) / sum(w)
  }
  st <- cv_setup(x, NULL, w)
  region <- Tavirel:::.cv_fences(st$D, codes_of("biweight"))
  expect_equal(region$lo, fence(x)[1])
  expect_equal(region$hi, fence(x)[2])
  for (kn in c("biweight", "gaussian")) for (h in c(0.6, 1.2)) {
    want <- dense_trimmed(x, w, h, kn, region$lo, region$hi)
    info <- sprintf("%s, h = %g", kn, h)
    expect_close(Tavirel:::.cv_density_set(st$D, h, codes_of(kn), "likelihood", region),
                 want, 1e-9, paste(info, "(pairs)"))
    expect_close(as.vector(Tavirel:::.cv_density_sweep(st$D, h, codes_of(kn), "likelihood",
                                                       st$ctl, st$call, region)),
                 want, 1e-9, paste(info, "(sweeps)"))
  }
  # Two coordinates, product kernel: a side without far-out values is not trimmed.
  X2 <- cbind(x, rnorm(153))
  st2 <- cv_setup(X2, NULL, NULL)
  r2 <- Tavirel:::.cv_fences(st2$D, codes_of("epanechnikov"))
  expect_identical(r2$lo[2], -Inf)
  expect_identical(r2$hi[2], Inf)
  want <- dense_trimmed(X2, rep(1, 153), c(1.5, 1.5), "epanechnikov", r2$lo, r2$hi)
  expect_close(as.vector(Tavirel:::.cv_density(st2$D, c(1.5, 1.5), codes_of("epanechnikov"),
                                               "likelihood", st2$ctl, st2$call, r2)),
               want, 1e-9, "2-D")
  # The user's call records the fences and prints them; data with nothing
  # beyond the fences keep the plain mean log-likelihood.
  f <- kernel_density(x, bandwidth = "cv")
  expect_equal(f$cv$trimmed, region)
  expect_true(any(grepl("tails trimmed beyond the far-out fences x < ", capture.output(print(f)))))
  expect_null(kernel_density(x[2:151], bandwidth = "cv")$cv$trimmed)
  expect_null(Tavirel:::.cv_fences(cv_setup(X2, NULL, NULL)$D,
                                   Tavirel:::.kernel_codes("epanechnikov", "spherical", quote(f()))))
})

test_that("regression cross-validation on a subsample of tied data keeps the rescaled bandwidth above the rounding unit", {
  set.seed(3)
  n <- 1e5
  x <- round(runif(n) / 0.02) * 0.02   # 51 recorded values
  y <- sin(2 * pi * x) + rnorm(n, sd = 0.3)
  r <- kernel_regression(x, y, bandwidth = "cv")
  expect_identical(r$cv$subsample, 5000L)
  # The subsample's bandwidth rescaled to n falls below 1.5 units.
  expect_lt(r$cv$subsample_bandwidth * (5000 / n)^(1 / 5), 0.03)
  expect_equal(r$cv$rounding_floor, 0.03, tolerance = 1e-12)
  expect_equal(r$bandwidth, 0.03, tolerance = 1e-12)
  expect_false(anyNA(r$fit))
  # Continuous data: no floor.
  x <- runif(6000)
  expect_null(kernel_regression(x, sin(2 * pi * x) + rnorm(6000, sd = 0.3), grid = 0.5,
                                bandwidth = "cv")$cv$rounding_floor)
})

test_that("the likelihood of rounded data equals the dense mass of each rounding cell", {
  # Values on a grid of 0.5 with copies, a singleton far out in the
  # Gaussian's tail, zero and uneven weights, a copy of weight 0.
  set.seed(41)
  x <- sort(c(round(rnorm(80) * 2) / 2, 9.5))
  w <- runif(81, 0.5, 2)
  w[c(3, 40)] <- 0
  st <- cv_setup(x, NULL, w)
  u <- 0.5
  cases <- expand.grid(kernel = c("gaussian", "epanechnikov"), h = c(0.05, 0.4, 1.7),
                       weights = c(FALSE, TRUE), stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    ww <- if (cs$weights) w else rep(1, 81)
    D <- if (cs$weights) st$D else cv_setup(x)$D
    info <- sprintf("%s, h = %g, weights %s", cs$kernel, cs$h, cs$weights)
    M <- ref_cell_mass(x, cs$h, u, cs$kernel)
    diag(M) <- 0
    got <- Tavirel:::.cv_cells(D, cs$h, codes_of(cs$kernel), u)
    expect_close(got, M %*% ww, 1e-12, paste(info, "(masses)"))
    # The criterion where every cell has mass (-Inf elsewhere).
    crit <- Tavirel:::.cv_density_cells(D, cs$h, codes_of(cs$kernel), u)
    if (all(M[ww > 0, ] %*% ww > 0)) {
      expect_close(crit, ref_cell_lcv(x, cs$h, u, cs$kernel, ww), 1e-12, info)
    } else expect_identical(as.vector(crit), -Inf, info = info)
  }
  # The other compact kernels against quadrature of their factor over each
  # cell (split at the kink and the ends of the support); one value 0.1 off
  # the grid, so that its cell and its neighbour's straddle each other's
  # centre (the kink of the triangle).
  xs <- sort(c(x[seq(1, 81, by = 4)], x[5] + 0.1))
  for (kn in c("uniform", "triangle", "biweight", "triweight")) {
    k <- kernel_codes[[kn]]
    h <- 0.7
    want <- vapply(seq_along(xs), function(i) sum(vapply(seq_along(xs)[-i], function(j) {
      lo <- max((xs[i] - u / 2 - xs[j]) / h, -1); hi <- min((xs[i] + u / 2 - xs[j]) / h, 1)
      if (lo >= hi) return(0)
      br <- sort(unique(c(lo, if (lo < 0 && hi > 0) 0, hi)))
      sum(vapply(seq_len(length(br) - 1L), function(m)
        integrate(function(t) ref_factor(t, k[1], k[2]), br[m], br[m + 1L],
                  rel.tol = 1e-13, abs.tol = 0)$value, 0))
    }, 0)), 0)
    expect_close(Tavirel:::.cv_cells(cv_setup(xs)$D, h, codes_of(kn), u), want, 1e-11, kn)
  }
  # The far cell's mass, compared to 1e-12 relative above, is a small
  # difference of the distribution function near 1.
  M <- ref_cell_mass(x, 1.7, u, "gaussian")
  diag(M) <- 0
  expect_lt(sum(M[81, ]), 1e-4)
  # With fences: the observations beyond them leave the sum, the mass
  # beyond them is added.
  reg <- Tavirel:::.cv_fences(st$D, codes_of("gaussian"))
  expect_identical(reg$hi, quantile(x[w > 0], 0.75, names = FALSE) +
                     3 * diff(quantile(x[w > 0], c(0.25, 0.75), names = FALSE)))
  for (h in c(0.3, 1.2))
    expect_close(Tavirel:::.cv_density_cells(st$D, h, codes_of("gaussian"), u, reg),
                 ref_cell_lcv(x, h, u, "gaussian", w, reg$lo, reg$hi), 1e-12,
                 sprintf("trimmed, h = %g", h))
})

test_that("on rounded data the likelihood has an interior maximum, found on the dense curve", {
  x <- faithful$waiting
  r <- expect_no_warning(kernel_density(x, bandwidth = "cv", kernel = "gaussian"))
  expect_identical(r$cv$cell, 1)
  expect_close(r$cv$criterion, ref_cell_lcv(x, r$bandwidth, 1), 1e-12, "criterion")
  # A fine log grid from the rounding unit: its maximiser is within one step.
  fine <- exp(seq(log(1), log(20), length.out = 121))
  curve <- vapply(fine, function(h) ref_cell_lcv(x, h, 1), 0)
  best <- which.max(curve)
  expect_gt(best, 1L)
  expect_lt(best, length(fine))
  expect_lte(abs(log(r$bandwidth) - log(fine[best])), diff(log(fine))[1])
  expect_gte(r$cv$criterion, curve[best] - 1e-12)
  p <- capture.output(print(r))
  expect_true(any(grepl("rounding cell of width 1$", p)), info = paste(p, collapse = "\n"))
  # Data without copies are scored at the points.
  expect_null(kernel_density(x + seq(0, 0.5, length.out = 272), bandwidth = "cv")$cv$cell)
})

test_that("compact kernels take the Gaussian's likelihood bandwidth times the canonical ratio", {
  for (kn in setdiff(names(kernel_codes), "gaussian")) for (d in 1:2)
    expect_close(Tavirel:::.canonical_ratio(codes_of(kn), d), ref_canonical_ratio(kn, d), 1e-10,
                 sprintf("%s, d = %d", kn, d))
  set.seed(42)
  x <- rexp(90)
  g <- kernel_density(x, bandwidth = "cv", kernel = "gaussian")
  f <- kernel_density(x, bandwidth = "cv", kernel = "biweight")
  expect_identical(f$cv$gaussian$bandwidth, g$bandwidth)
  expect_identical(f$bandwidth, g$bandwidth * Tavirel:::.canonical_ratio(codes_of("biweight")))
  p <- capture.output(print(f))
  expect_true(any(grepl("maximised with the Gaussian kernel", p)), info = paste(p, collapse = "\n"))
  # In two dimensions every kernel keeps its own criterion.
  X <- cbind(rnorm(90), x)
  for (type in c("product", "spherical"))
    expect_null(kernel_density(X, bandwidth = "cv", kernel = "biweight", type = type,
                               grid = X[1:2, ])$cv$gaussian)
  pdf(NULL)
  on.exit(dev.off())
  expect_silent(plot(f, which = "cv"))
})

test_that("likelihood cross-validation survives hostile rounded data in a child process", {
  run <- run_child(c(
    "set.seed(3)",
    "cases <- list(",
    "  two = list(rep(0:1, 50), NULL),",
    "  copies_far = list(c(rep(5, 40), 1:3 * 1e3, 7e6), NULL),",
    "  zero_copies = list(c(rep(2, 5), round(rnorm(100), 1)), c(rep(0, 5), rep(1, 100))),",
    "  offset = list(1e15 + round(runif(200) * 100) * 8, NULL),",
    "  tiny = list(1e-300 * round(runif(300) * 50), NULL),",
    "  heavy = list(round(rnorm(300), 1), 2^(0:299 %% 60)))",
    "cv_bw <- function(x, w, k) tryCatch(suppressWarnings(kernel_density(x, bandwidth = 'cv',",
    "  kernel = k, weights = w, grid = 0))$bw, error = function(e) -1)",
    "out <- unlist(lapply(cases, function(cs) vapply(c('gaussian', 'epanechnikov', 'uniform'),",
    "  function(k) cv_bw(cs[[1]], cs[[2]], k), 0)))",
    # Above 3000 observations the compact kernels score the cells with
    # their own masses (the compiled quadrature), not the Gaussian's.
    "x <- round(rexp(3200), 2); w <- rep(c(1, 0, 3), length.out = 3200)",
    "out <- c(out, vapply(c('uniform', 'triangle', 'triweight'), function(k) cv_bw(x, w, k), 0))",
    "saveRDS(out, OUT)"))
  h <- expect_child_ok(run, "hostile rounded data")
  expect_true(all(is.finite(h) & h > 0), info = paste(names(h), h, collapse = ", "))
})

test_that("the likelihood with a density floor equals a dense all-pairs computation", {
  # A normal sample with an isolated value inside the fences (3.9) and one
  # beyond the far-out fence (9), uneven weights, one of weight 0.
  set.seed(52)
  x <- sort(c(rnorm(60), 3.9, 9))
  w <- runif(62, 0.5, 2)
  w[7] <- 0
  st <- cv_setup(x, NULL, w)
  for (kn in c("epanechnikov", "biweight")) {
    codes <- codes_of(kn)
    a0 <- Tavirel:::.cv_floor_level(cv_setup(x)$D, codes)$level
    expect_close(a0, ref_floor_level(x, kn), 1e-10, paste(kn, "floor level"))
    region <- Tavirel:::.cv_fences(st$D, codes)
    expect_false(is.null(region))
    # The package places the crossings of the level by three secant steps
    # from a grid of h / 8 (to about 1e-6 h, a mass error of about a h 1e-6
    # each), the reference by uniroot() on a grid of h / 256: hence 1e-6
    # relative. An excursion above or below the level narrower than h / 8
    # can fall between the package's grid points and its mass be missed or
    # counted: at most a h / 8 for each such excursion of the reference.
    for (a in c(a0, 4 * a0)) for (h in c(0.35, 0.9, 1.6)) {
      info <- sprintf("%s, a = %.3g, h = %g", kn, a, h)
      fl <- list(level = a)
      want <- ref_floor_lcv(x, h, a, kn, w, region$lo, region$hi)
      got <- Tavirel:::.cv_density_set(st$D, h, codes, "likelihood", region, fl)
      sw <- Tavirel:::.cv_density_sweep(st$D, h, codes, "likelihood", st$ctl, st$call, region, fl)
      if (attr(want, "narrow") == 0) {
        expect_close(got, want, 1e-6, paste(info, "(pairs)"))
        expect_close(sw, want, 1e-6, paste(info, "(sweeps)"))
      } else {
        bound <- attr(want, "narrow") * a * h / 8
        expect_lte(abs(got - as.vector(want)), bound, label = paste(info, "(pairs)"))
        expect_lte(abs(sw - as.vector(want)), bound, label = paste(info, "(sweeps)"))
      }
      # The count below the floor: the scored observations whose f_i < a.
      M <- ref_floor_kernels[[kn]]$k(outer(x, x, "-") / h) / h
      diag(M) <- 0
      f <- as.vector(M %*% w) / (sum(w) - w)
      expect_identical(attr(got, "below"), as.double(sum(w > 0 & x <= region$hi & f < a)), info = info)
    }
    # The whole line, no fences.
    expect_close(Tavirel:::.cv_density_set(st$D, 0.9, codes, "likelihood", NULL, list(level = a0)),
                 ref_floor_lcv(x, 0.9, a0, kn, w), 1e-6, paste(kn, "untrimmed"))
  }
  # Rounded data: each observation's cell mean against the floor.
  xr <- sort(c(round(rnorm(70) * 4) / 4, 3.5))
  Dr <- cv_setup(xr)$D
  ar <- Tavirel:::.cv_floor_level(Dr, codes_of("epanechnikov"))$level
  for (h in c(0.3, 1.1)) {
    want <- ref_floor_lcv(xr, h, ar, "epanechnikov", u = 0.25)
    got <- Tavirel:::.cv_density_cells(Dr, h, codes_of("epanechnikov"), 0.25, NULL, list(level = ar))
    if (attr(want, "narrow") == 0) expect_close(got, want, 1e-6, sprintf("cells, h = %g", h))
    else expect_lte(abs(got - as.vector(want)), attr(want, "narrow") * ar * h / 8,
                    label = sprintf("cells, h = %g", h))
  }
})

test_that("with a floor below the estimate's values the criterion is the plain likelihood", {
  # A level far below every density value: every observation scores
  # log f_i + 1, and the estimate's mass above the level is its whole mass
  # but for a few times 1e-200: the criterion with the floor is the plain
  # one to rounding (1e-12 relative covers the two sums' different order).
  set.seed(53)
  x <- sort(c(rnorm(50), 8))
  w <- runif(51, 0.5, 2)
  st <- cv_setup(x, NULL, w)
  fl <- list(level = 1e-200)
  for (kn in c("epanechnikov", "triweight")) {
    codes <- codes_of(kn)
    region <- Tavirel:::.cv_fences(st$D, codes)
    for (h in c(0.8, 2)) {
      info <- sprintf("%s, h = %g", kn, h)
      plain <- Tavirel:::.cv_density_set(st$D, h, codes, "likelihood", region)
      expect_true(is.finite(plain), info = info)
      expect_close(Tavirel:::.cv_density_set(st$D, h, codes, "likelihood", region, fl),
                   plain, 1e-12, paste(info, "(pairs)"))
      expect_close(Tavirel:::.cv_density_sweep(st$D, h, codes, "likelihood", st$ctl, st$call,
                                               region, fl),
                   plain, 1e-12, paste(info, "(sweeps)"))
    }
  }
})

test_that("the floor applies only where a compact kernel runs its own criterion above 3000 observations", {
  set.seed(54)
  x <- rnorm(4001)
  # Up to 3000 observations: the Gaussian's maximiser carried over, no floor.
  f <- kernel_density(x[1:3000], bandwidth = "cv", kernel = "epanechnikov", grid = 0)
  g <- kernel_density(x[1:3000], bandwidth = "cv", kernel = "gaussian", grid = 0)
  expect_null(f$cv$floor)
  expect_null(g$cv$floor)
  expect_identical(f$bandwidth, g$bandwidth * Tavirel:::.canonical_ratio(codes_of("epanechnikov")))
  # The Gaussian above 3000 and least squares keep the plain criteria.
  expect_null(kernel_density(x, bandwidth = "cv", kernel = "gaussian", grid = 0)$cv$floor)
  expect_null(kernel_density(x[1:400], bandwidth = "cv-ls", kernel = "gaussian", grid = 0)$cv$floor)
  # Above 10000 observations the floor is that of the subsample searched.
  y <- sort(rnorm(10500))
  fy <- kernel_density(y, bandwidth = "cv", kernel = "epanechnikov", grid = 0)
  ys <- y[Tavirel:::.fixed_subsample(10500, 10000)]
  expect_equal(fy$cv$subsample, 10000L)
  expect_close(fy$cv$floor$level, ref_floor_level(ys, "epanechnikov"), 1e-10, "subsample floor")
})

test_that("above 3000 observations an isolated value no longer sets a compact kernel's bandwidth", {
  # A normal sample of 4000 and one value 0.56 beyond its largest, inside
  # the far-out fence. Without the floor the Epanechnikov's criterion is
  # -Inf until that value's window (half-width sqrt(5) standard deviations)
  # reaches its neighbour, a standard deviation of at least 0.25; with it
  # the value scores the floor, and the bandwidth stays within 5 % of the
  # one without the value (0.181).
  set.seed(3)
  x <- rnorm(4000)
  q <- quantile(x, c(0.25, 0.75), names = FALSE)
  far <- q[2] + 2.5 * diff(q)
  gap <- far - max(x)
  f0 <- kernel_density(x, bandwidth = "cv", kernel = "epanechnikov", grid = 0)
  f1 <- kernel_density(c(x, far), bandwidth = "cv", kernel = "epanechnikov", grid = 0)
  expect_null(f1$cv$trimmed)
  expect_gt(gap / sqrt(5), 1.3 * f0$bw)
  expect_lt(abs(f1$bw / f0$bw - 1), 0.05)
  # The far value and the sample's largest score the floor.
  expect_identical(f1$cv$floor$below, 2L)
  expect_identical(f1$cv$left_out, 0)
  p <- capture.output(print(f1))
  expect_true(any(grepl("2 observations scored at the density floor", p)), info = paste(p, collapse = "\n"))
})
