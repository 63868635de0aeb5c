# Bands: the local variance, the robust bias-corrected centre and variance,
# and the tube formula's critical value, against dense computations in R
# (every observation's kernel weight at every grid point with outer(), the
# local fits by lm.wfit()). The moment sums are exact to about 1e-13
# relative; the dense side sums in another order, so 1e-10 leaves room for
# the conditioning of the local systems on small data.

epan <- function(u) pmax(0, 0.75 * (1 - u^2))

# Local polynomial of degree q at each grid point by lm.wfit, with the
# local residual variance and the variance of the coefficient k.
dense_band <- function(x, y, g, h, q, w = rep(1, length(x)), k = 0L, K = epan) {
  t(vapply(g, function(g0) {
    u <- (x - g0) / h
    kw <- K(u)
    U <- outer(u, 0:q, `^`)
    fit <- lm.wfit(U, y, w * kw)
    S <- crossprod(U * (w * kw), U)
    Q <- crossprod(U * (w * kw^2), U)
    Si <- solve(S)
    rss <- sum(w * kw * fit$residuals^2)
    df <- sum(kw[w > 0]) - sum(diag(Si %*% Q))
    cc <- Si[, k + 1L]
    c(est = unname(fit$coefficients[k + 1L]) * factorial(k) / h^k,
      se = sqrt(drop(cc %*% Q %*% cc) * rss / df) * factorial(k) / h^k,
      s2 = rss / df)
  }, numeric(3)))
}

set.seed(41)
n <- 150
x <- sort(runif(n))
y <- sin(2 * pi * x) + rnorm(n, sd = 0.05 + 0.6 * x)
w <- runif(n, 0.5, 2)
g <- seq(0.05, 0.95, by = 0.075)
h <- 0.17

test_that("regression bands match the dense local fits", {
  cases <- list(
    list(degree = 0L, band = "classical", q = 0L, w = NULL, deriv = 0L),
    list(degree = 1L, band = "classical", q = 1L, w = NULL, deriv = 0L),
    list(degree = 1L, band = "rbc", q = 2L, w = NULL, deriv = 0L),
    list(degree = 2L, band = "rbc", q = 3L, w = NULL, deriv = 0L),
    list(degree = 1L, band = "rbc", q = 2L, w = w, deriv = 0L),
    list(degree = 1L, band = "rbc", q = 2L, w = NULL, deriv = 1L))
  for (cs in cases) {
    info <- sprintf("degree %d, %s, weights %s, deriv %d", cs$degree, cs$band,
                    !is.null(cs$w), cs$deriv)
    f <- kernel_regression(x, y, g, h, degree = cs$degree, deriv = cs$deriv,
                           weights = cs$w, se = TRUE, band.type = cs$band)
    ref <- dense_band(x, y, g, h, cs$q, if (is.null(cs$w)) rep(1, n) else cs$w, cs$deriv)
    expect_equal(f$band, cs$band, info = info)
    # The cubic of the robust band at degree 2 sums moments up to u^6 in
    # boxes a little over two bandwidths wide: 1e-9 there.
    tol <- if (cs$q == 3L) 1e-9 else 1e-10
    expect_close(f$centre, ref[, "est"], tol, info)
    expect_close(f$se, ref[, "se"], tol, info)
    expect_close(f$sigma2, ref[, "s2"], tol, info)
    # Pointwise t quantile with the window's effective observations.
    expect_close(f$upper - f$centre, f$crit * f$se, 1e-12, info)
    if (cs$band == "classical") expect_close(f$centre, f$fit, 1e-12, info)
  }
})

test_that("the local variance follows a variance that changes across the data", {
  set.seed(5)
  xx <- runif(2000)
  yy <- rnorm(2000, sd = ifelse(xx < 0.5, 0.1, 1))
  f <- kernel_regression(xx, yy, c(0.2, 0.8), 0.1, se = TRUE)
  expect_lt(abs(f$sigma2[1L] / 0.01 - 1), 0.2)
  expect_lt(abs(f$sigma2[2L] - 1), 0.2)
  # The constant-variance band stays one argument away and is the same
  # sigma^2 at both points.
  fc <- kernel_regression(xx, yy, c(0.2, 0.8), 0.1, se = TRUE, band.type = "classical",
                          variance = "constant")
  expect_length(fc$sigma2, 1L)
})

test_that("the robust density band matches the dense fourth-order kernel", {
  set.seed(3)
  xd <- c(rnorm(60), rnorm(60, 3, 0.5))
  gd <- c(-1.5, 0, 1.5, 3, 4.5)
  for (kern in c("epanechnikov", "gaussian")) {
    hb <- 0.4
    f <- kernel_density(xd, gd, kernel = kern, se = TRUE, band.bw = hb)
    if (kern == "gaussian") {
      # The library's Gaussian is cut at 5 standard deviations.
      K <- function(u) dnorm(u) * (abs(u) <= 5)
      mom <- function(k) integrate(function(u) dnorm(u) * u^k, -5, 5, rel.tol = 1e-12)$value /
        integrate(dnorm, -5, 5, rel.tol = 1e-12)$value
      mu2 <- mom(2); mu4 <- mom(4); hk <- hb
    } else {
      K <- epan; mu2 <- 1 / 5; mu4 <- 3 / 35; hk <- hb * sqrt(5)
    }
    u <- outer(xd, gd, "-") / hk
    M <- K(u) * (mu4 - mu2 * u^2) / (mu4 - mu2^2) / hk
    expect_close(f$centre, colMeans(M), 1e-10, kern)
    # The squared kernel is the library's kernel at h / sqrt(2) for the
    # Gaussian, itself cut at 5 of its standard deviations.
    M2 <- if (kern == "gaussian") M^2 * (abs(u) <= 5 / sqrt(2)) else M^2
    expect_close(f$se, sqrt((colMeans(M2) - colMeans(M)^2) / length(xd)), 1e-10, kern)
    expect_equal(f$band.bw, hb)
    expect_true(all(f$lower <= pmax(f$centre, 0) & f$centre <= f$upper))
  }
})

test_that("the tube formula's critical value solves its equation", {
  # Local linear, Epanechnikov: interior equivalent kernel K itself,
  # int K'^2 = 3/2, int K^2 = 3/5.
  for (len in c(5, 20)) {
    k0 <- len * sqrt(1.5 / 0.6)
    eq <- Tavirel:::.equiv_kernel(c(2, 1, 1), 1L)
    cr <- Tavirel:::.tube_critical(eq, len, 0.95)
    expect_lt(abs(2 * pnorm(-cr) + k0 / pi * exp(-cr^2 / 2) - 0.05), 1e-5)
    expect_gt(cr, qnorm(0.975))
  }
  # The regression band's c is turned into a t quantile of the same
  # probability at each point, with the pointwise band's degrees of freedom.
  f <- kernel_regression(x, y, g, h, se = TRUE, simultaneous = TRUE)
  fp <- kernel_regression(x, y, g, h, se = TRUE)
  cr <- Tavirel:::.tube_critical(Tavirel:::.equiv_kernel(c(2, 1, 1), 2L), diff(range(g)) / h, 0.95)
  nu <- vapply(seq_along(g), function(i) uniroot(function(v) qt(0.975, v) - fp$crit[i],
                                                 c(0.5, 1e6), tol = 1e-12)$root, 0)
  expect_close(f$crit, qt(pnorm(cr), nu), 1e-6, "simultaneous t quantiles")
  expect_true(all(f$crit > cr & f$crit > fp$crit))
  expect_close(f$upper - f$centre, f$crit * f$se, 1e-12, "simultaneous")
  d <- kernel_density(x, g, se = TRUE, simultaneous = TRUE)
  expect_length(d$crit, 1L)
})

test_that("band arguments are checked before any work", {
  expect_error(kernel_regression(x, y, g, h, se = TRUE, band.type = "wide"), "`band.type` must be")
  expect_error(kernel_regression(x, y, g, h, se = TRUE, simultaneous = NA), "`simultaneous` must be")
  expect_error(kernel_regression(x, y, g, h, se = TRUE, variance = "constant"),
               "`variance` = \"constant\"")
  expect_error(kernel_density(x, se = TRUE, band.bw = -1), "`band.bw` must be")
  expect_error(kernel_density(cbind(x, y), se = TRUE, simultaneous = TRUE),
               "`simultaneous` = TRUE needs one dimension")
})

test_that("a window whose fit interpolates its points has no local variance", {
  # Two points in the window of 3.5, equal kernel weights: the local linear
  # fit goes through both, sum K - tr(S^-1 Q) = 0, and sigma2, se and the
  # band are NA while the fit stays; the robust band needs a quadratic
  # through two points and is NA too. 5.5 has four points in its window.
  r <- kernel_regression(1:10, (1:10)^2, c(3.5, 5.5), 1.6, se = TRUE, band.type = "classical")
  expect_true(all(is.finite(r$fit)))
  r1 <- kernel_regression(1:10, (1:10)^2, 3.5, 0.6, se = TRUE, band.type = "classical")
  expect_true(is.finite(r1$fit))
  expect_true(all(is.na(c(r1$sigma2, r1$se, r1$lower, r1$upper))))
  r2 <- kernel_regression(1:10, (1:10)^2, 3.5, 0.6, se = TRUE)
  expect_true(all(is.na(c(r2$centre, r2$se, r2$lower, r2$upper))))
  expect_true(all(r$se > 0))
})

test_that("a band bandwidth rule that fails on the data falls back to the estimate's", {
  f <- expect_warning(kernel_density(c(1, 1, 1), bandwidth = 0.5, se = TRUE),
                      "`band.bw` failed")
  expect_equal(f$band.bw, f$bw)
  expect_true(all(is.finite(f$upper)))
})

test_that("the fit with a band is the fit without one", {
  # The classical band of degree 1 or 2 shares the fit's sweeps: the same
  # bits. The robust band sums moments of degree p + 1 in narrower boxes,
  # and the fit is solved from their leading part: equal to rounding, 1e-10
  # for the local quadratic far from the origin (each side is accurate to
  # about 1e-12, relative to values that pass near 0).
  set.seed(8)
  x0 <- 1e6
  xf <- x0 + runif(300)
  yf <- cos(3 * xf) + rnorm(300, sd = 0.3)
  wf <- runif(300, 0.5, 2)
  gf <- x0 + seq(0, 1, by = 0.01)
  X2 <- cbind(runif(300), runif(300))
  cases <- list(
    list(x = x, y = y, g = g, h = h, degree = 0L, deriv = 0L, w = NULL),
    list(x = x, y = y, g = g, h = h, degree = 1L, deriv = 0L, w = NULL),
    list(x = x, y = y, g = g, h = h, degree = 2L, deriv = 1L, w = w),
    list(x = xf, y = yf, g = gf, h = 0.02, degree = 1L, deriv = 0L, w = wf),
    list(x = xf, y = yf, g = gf, h = 0.02, degree = 2L, deriv = 0L, w = NULL),
    list(x = xf, y = cbind(a = yf, b = -yf), g = gf, h = 0.02, degree = 0L, deriv = 0L, w = NULL),
    list(x = X2, y = yf, g = X2[1:20, ], h = 0.3, degree = 1L, deriv = 0L, w = NULL))
  for (i in seq_along(cases)) {
    cs <- cases[[i]]
    f0 <- kernel_regression(cs$x, cs$y, cs$g, cs$h, degree = cs$degree, deriv = cs$deriv,
                            weights = cs$w)
    for (bt in c("rbc", "classical")) {
      f1 <- kernel_regression(cs$x, cs$y, cs$g, cs$h, degree = cs$degree, deriv = cs$deriv,
                              weights = cs$w, se = TRUE, band.type = bt)
      info <- sprintf("case %d, %s", i, bt)
      if (bt == "classical" && cs$degree > 0L) expect_bits(f1$fit, f0$fit, info)
      else expect_close(f1$fit, f0$fit, 1e-10, info)
    }
  }
})

test_that("bands over many boxes far from the origin match the dense fits", {
  # A grid 25 bandwidths wide: the band's moments are summed in several
  # boxes, each on coordinates centred at a point of its own, the kernel
  # and the squared kernel from the same columns; the dense side works on
  # the exactly centred coordinates. 1e-9 as for the cubic above.
  set.seed(12)
  x0 <- 1e5
  u <- sort(runif(600))
  xb <- x0 + u
  yb <- sin(6 * u) + rnorm(600, sd = 0.2)
  gu <- seq(0.02, 0.98, by = 0.02)
  hb <- 0.04
  for (deg in 1:2) {
    f <- kernel_regression(xb, yb, x0 + gu, hb, degree = deg, se = TRUE)
    ref <- dense_band(u, yb, gu, hb, deg + 1L)
    info <- sprintf("degree %d", deg)
    expect_close(f$centre, ref[, "est"], 1e-9, info)
    expect_close(f$se, ref[, "se"], 1e-9, info)
    expect_close(f$sigma2, ref[, "s2"], 1e-9, info)
  }
})

test_that("the robust density band's score form and moments hold for every kernel shape", {
  # The band is the set of f with (centre - f)^2 <= z^2 kappa f, kappa =
  # (sum w^2 / W^2) int M^2 / (int M)^2 / h, M = K (mu4 - mu2 u^2): its ends
  # solve the quadratic. The moments and int M^2 by quadrature here; a kernel
  # with jumps (the uniform) and spherical codes, whose one-dimensional
  # profile (1 - |u|^3)^2 is not a product kernel's, included.
  set.seed(9)
  xd <- c(rnorm(80), rnorm(40, 3, 0.5))
  wd <- runif(120, 0.5, 2)
  gd <- c(-1.5, 0, 1.5, 3, 4.5)
  kerns <- list(epanechnikov = list(k = "epanechnikov", type = "product",
                                     K = function(u) 0.75 * pmax(1 - u^2, 0)),
                uniform = list(k = "uniform", type = "product",
                               K = function(u) 0.5 * (abs(u) <= 1)),
                spherical = list(k = c(3, 2), type = "spherical",
                                 K = function(u) pmax(1 - abs(u)^3, 0)^2),
                gaussian = list(k = "gaussian", type = "product",
                                K = function(u) dnorm(u) * (abs(u) <= 5)))
  for (nm in names(kerns)) {
    kk <- kerns[[nm]]
    wk <- if (nm == "gaussian") 5 else 1
    int <- function(f) integrate(f, -wk, wk, rel.tol = 1e-12, subdivisions = 500L)$value
    mom <- function(j) int(function(u) kk$K(u) * u^j) / int(kk$K)
    mu2 <- mom(2); mu4 <- mom(4)
    # band.bw is the kernel's standard deviation (1 for the Gaussian, taken
    # uncut).
    sd1 <- if (nm == "gaussian") 1 else sqrt(mu2)
    hb <- 0.5
    hk <- hb / sd1
    f <- kernel_density(xd, gd, kernel = kk$k, type = kk$type, weights = wd, se = TRUE,
                        band.bw = hb)
    M <- function(u) kk$K(u) * (mu4 - mu2 * u^2) / (mu4 - mu2^2)
    # Weighted estimate with the fourth-order kernel, by all pairs.
    U <- outer(xd, gd, "-") / hk
    # The library's kernels integrate to 1 (the Gaussian: over the whole
    # line; it is cut at 5 without rescaling).
    Mu <- M(U) / (if (nm == "gaussian") 1 else int(kk$K)) / hk
    W <- sum(wd)
    expect_close(f$centre, colSums(wd * Mu) / W, 1e-10, nm)
    kap <- sum(wd^2) / W^2 * int(function(u) M(u)^2) / int(M)^2 / hk
    z <- qnorm(0.975)
    for (side in c("lower", "upper")) {
      v <- f[[side]]
      # (Where the centre is not positive the band is [0, centre + z^2 kappa / 2].)
      inside <- v > 0 & f$centre > 0
      expect_close(((f$centre - v)^2)[inside], (z^2 * kap * v)[inside], 1e-9,
                   paste(nm, side))
    }
  }
})

test_that("the band's Sheather-Jones bandwidth is bw.SJ()'s at any number of observations", {
  # The band's "SJ" comes from bin counts found on the sorted data: the
  # same bins, pair counts and root search as bw.SJ(), so the same value to
  # rounding, below n = 500 (where bw.SJ() counts the pairs one by one) as
  # above. Two values only, and lognormal data, put the root below the
  # search's first bracket, which then widens: the root's tolerance follows
  # the widened end.
  set.seed(4)
  cases <- list(rnorm(50), c(rnorm(200), rnorm(150, 4)), rep(c(1, 2), 150), rnorm(600),
                rlnorm(3000, 0, 2), faithful$eruptions, rnorm(30000),
                c(rnorm(20000), rnorm(15000, 4)), round(rexp(30000), 2), rep(c(1, 2), 15000),
                rlnorm(30000, 0, 2), -rt(30000, 2))
  for (i in seq_along(cases)) {
    xx <- cases[[i]]
    info <- sprintf("case %d (n = %d)", i, length(xx))
    f <- kernel_density(xx, 0, se = TRUE)
    expect_close(f$band.bw, bw.SJ(xx), 1e-12, info)
    expect_close(kernel_density(xx, 0, se = TRUE, band.bw = "SJ-dpi")$band.bw,
                 bw.SJ(xx, method = "dpi"), 1e-12, info)
  }
})

test_that("the robust density band matches the dense sums far from the origin and at the windows' ends", {
  # The band's moments are summed over each grid point's window, the
  # kernel's value formed once per observation and squared for the squared
  # kernel; the windows' ends are decided in the data's units. Data far from
  # the origin and a grid of 512 points, every kernel profile the compiled
  # sums write out (Epanechnikov, Gaussian, uniform, biweight, triweight,
  # triangle); data on a lattice of tenths with the grid on the lattice,
  # so that many observations lie at a window's end to rounding (the
  # uniform kernel weighs them 0.5 or 0, the Gaussian's two windows end at
  # 5 and 5 / sqrt(2) bandwidths); a grid out of order with missing points.
  # The dense side sums in another order: 1e-10 (the standard error loses
  # digits where the variance is small against the centre's square).
  set.seed(14)
  far <- 1e5 + c(rnorm(400), rnorm(200, 3, 0.5))
  lat <- sample(round(runif(500, 0, 6), 1))
  wl <- runif(500, 0.5, 2)
  cases <- list(
    list(x = far, g = NULL, kernel = "epanechnikov", bw = 0.3, w = NULL),
    list(x = far, g = NULL, kernel = "gaussian", bw = 0.2, w = runif(600)),
    list(x = lat, g = seq(-0.3, 6.3, by = 0.1), kernel = "uniform", bw = 0.3, w = NULL),
    list(x = lat, g = seq(-0.3, 6.3, by = 0.1), kernel = "uniform", bw = 0.2 / sqrt(3), w = wl),
    list(x = lat, g = seq(0, 6, by = 0.1), kernel = "gaussian", bw = 0.1, w = NULL),
    list(x = lat, g = c(4.2, NA, 0.3, 3, 1.5, NA), kernel = "biweight", bw = 0.4, w = wl),
    list(x = far, g = NULL, kernel = "triweight", bw = 0.3, w = runif(600)),
    list(x = lat, g = seq(-0.3, 6.3, by = 0.1), kernel = "triangle", bw = 0.25, w = wl))
  for (i in seq_along(cases)) {
    cs <- cases[[i]]
    info <- sprintf("case %d (%s)", i, cs$kernel)
    f <- if (is.null(cs$g)) kernel_density(cs$x, kernel = cs$kernel, weights = cs$w, se = TRUE,
                                           band.bw = cs$bw)
         else kernel_density(cs$x, cs$g, kernel = cs$kernel, weights = cs$w, se = TRUE,
                             band.bw = cs$bw, na.rm = TRUE)
    g <- f$x
    ok <- !is.na(g)
    hk <- cs$bw / Tavirel:::.kernel_sd(c(kernel_codes[[cs$kernel]], 1), 1L)
    ref <- ref_density_rbc(cs$x, g[ok], hk, cs$kernel, cs$w)
    expect_true(all(is.na(f$se[!ok]) & is.na(f$centre[!ok])), info = info)
    expect_close(f$centre[ok], ref$centre, 1e-10, paste(info, "centre"))
    expect_close(f$se[ok], ref$se, 1e-10, paste(info, "se"))
  }
})

test_that("the estimate with a band is the estimate without it, to the bit", {
  # The bands (robust and classical) sort the observations once and the
  # estimate sums them in that order: the same bits as the estimate alone,
  # which sorts them itself. Ties with weights (their order decides the
  # sums' bits), sorted data, and a formula.
  set.seed(15)
  xt <- round(rnorm(3000), 1)
  wt <- runif(3000)
  cases <- list(list(x = xt, w = NULL), list(x = xt, w = wt), list(x = sort(xt), w = wt),
                list(x = rev(sort(xt)), w = NULL))
  for (i in seq_along(cases)) {
    cs <- cases[[i]]
    f0 <- kernel_density(cs$x, weights = cs$w)
    for (bt in c("rbc", "classical")) {
      f1 <- kernel_density(cs$x, weights = cs$w, se = TRUE, band.type = bt)
      info <- sprintf("case %d, %s", i, bt)
      expect_bits(f1$y, f0$y, info)
      expect_identical(f1$data, f0$data, info = info)
      expect_identical(f1$weights, f0$weights, info = info)
      expect_bits(predict(f1, c(-1, 0.05, 2)), predict(f0, c(-1, 0.05, 2)), info)
    }
  }
  ff0 <- kernel_density(~ waiting, data = faithful)
  ff1 <- kernel_density(~ waiting, data = faithful, se = TRUE)
  expect_bits(ff1$y, ff0$y, "formula")
})

test_that("the band's bandwidth rule on hostile data falls back with a warning", {
  # Many observations (the binned Sheather-Jones path): no spread, two
  # clusters far apart, coordinates near the largest double.
  cases <- list(const = rep(3, 30000), zero = rep(0, 30000),
                far = c(rep(0, 29999), 1e300),
                huge = c(rep(-1e307, 15000), rep(1e307, 15000)))
  for (nm in names(cases)) {
    xx <- cases[[nm]]
    f <- withCallingHandlers(kernel_density(xx, c(0, 3), bandwidth = 0.5, se = TRUE),
                             warning = function(w) {
                               expect_match(conditionMessage(w), "`band.bw` failed", info = nm)
                               invokeRestart("muffleWarning")
                             })
    expect_equal(f$band.bw, f$bw, info = nm)
    expect_true(all(f$lower >= 0 & f$lower <= f$upper), info = nm)
  }
})

test_that("the robust density band's compiled layer refuses bad input and survives hostile data", {
  # In a child process: the band's two compiled routines called directly
  # with unsorted, non-finite or short data and wrong lengths (errors, not
  # crashes); through kernel_density(), coordinates near the largest double,
  # subnormal bandwidths, a band bandwidth far wider than the data, one
  # observation and signed zeros.
  run <- run_child(c(
    "ns <- asNamespace('Tavirel')",
    "msg <- function(e) tryCatch({ e; 'no error' }, error = conditionMessage)",
    "ep <- c(2, 1, 1)",
    "r <- list(errors = c(",
    "  unsorted = msg(.Call(ns$C_dband_sums, c(2, 1), NULL, 0, 1, ep, 1)),",
    "  nan = msg(.Call(ns$C_dband_sums, c(1, NaN), NULL, 0, 1, ep, 1)),",
    "  gnan = msg(.Call(ns$C_dband_sums, c(1, 2), NULL, NA_real_, 1, ep, 1)),",
    "  weights = msg(.Call(ns$C_dband_sums, c(1, 2), 1, 0, 1, ep, 1)),",
    "  wide2 = msg(.Call(ns$C_dband_sums, c(1, 2), NULL, 0, 1, ep, 2)),",
    "  hzero = msg(.Call(ns$C_dband_sums, c(1, 2), NULL, 0, 0, ep, 0)),",
    "  codes = msg(.Call(ns$C_dband_sums, c(1, 2), NULL, 0, 1, c(2, 1), 1)),",
    "  ints = msg(.Call(ns$C_dband_sums, 1:2, NULL, 0, 1, ep, 1)),",
    "  sj_inf = msg(.Call(ns$C_dband_sj, c(1, Inf), 0)),",
    "  sj_one = msg(.Call(ns$C_dband_sj, 1, 0)),",
    "  sj_unsorted = msg(.Call(ns$C_dband_sj, c(2, 1), 0))))",
    "r$empty <- .Call(ns$C_dband_sums, numeric(0), NULL, c(0, 1), 1, ep, 1)",
    "r$ties <- .Call(ns$C_dband_sj, c(1, 1, 1), 0)",
    "xt <- c(0, 1e-310, 2e-310, 5e-310); gt <- c(0, 1e-310, 4e-310)",
    "r$sub <- .Call(ns$C_dband_sums, xt, NULL, gt, 2e-310, ep, 2e-310)",
    "r$sub_ref <- .Call(ns$C_dband_sums, xt * 2^1000, NULL, gt * 2^1000, 2e-310 * 2^1000, ep,",
    "                   2e-310 * 2^1000)",
    "r$huge <- suppressWarnings(kernel_density(c(-1e307, 1e307, 0, 5e306), c(-1e307, 0, 1e307),",
    "                                          bandwidth = 1e306, se = TRUE))",
    "r$tiny <- kernel_density(c(0, 1e-310, 2e-310, 5e-310), c(0, 1e-310), bandwidth = 1e-310,",
    "                         se = TRUE, band.bw = 1e-310)",
    "r$one <- suppressWarnings(kernel_density(5, se = TRUE, bandwidth = 1))",
    "r$wide <- kernel_density(rnorm(100), c(0, 1), se = TRUE, band.bw = 1e300)",
    "r$zeros <- kernel_density(c(-0, 0, 0, 1, 2), c(-0, 0), se = TRUE, bandwidth = 1)",
    "saveRDS(r, OUT)"))
  r <- expect_child_ok(run, "hostile band")
  skip_if(is.null(r))
  expect_false(any(r$errors == "no error"), info = paste(names(r$errors), r$errors))
  expect_match(r$errors[c("unsorted", "sj_unsorted")], "sorted")
  expect_match(r$errors[c("nan", "gnan", "sj_inf")], "finite")
  expect_identical(r$empty, matrix(0, 2L, 5L))
  expect_identical(r$ties, c(NA_real_, 1))   # too sparse to find TD
  for (nm in c("huge", "one", "wide", "zeros")) {
    f <- r[[nm]]
    expect_true(all(is.finite(f$se) & f$se >= 0 & is.finite(f$centre)), info = nm)
    expect_true(all(f$lower >= 0 & f$lower <= f$upper), info = nm)
  }
  expect_identical(r$zeros$centre[1L], r$zeros$centre[2L])
  expect_identical(r$tiny$band.bw, 1e-310)
  # A subnormal bandwidth, whose reciprocal overflows: the sums are those
  # of the same data scaled by 2^1000 (the same u to a rounding), and the
  # centre overflows where the window holds observations.
  expect_close(r$sub, r$sub_ref, 1e-14, "subnormal bandwidth")
  expect_true(all(r$sub[, 1L] > 0))
  expect_identical(r$tiny$centre, c(Inf, Inf))
})

test_that("the robust density band's sums at a grid point are the same bits alone or among others", {
  # The compiled sums take the grid points in groups of four where their
  # windows overlap, each lane with its own window test at the groups'
  # ends, and alone elsewhere: a point's centre and standard error must not
  # depend on the other points asked for. A dense stretch, points one
  # window apart, a lone far point, a repeated point, unsorted order, and
  # a count that leaves points over after the groups; with and without
  # weights, for a kernel in groups (Epanechnikov, uniform with its jumps)
  # and one summed a point at a time (Gaussian).
  set.seed(21)
  xg <- round(c(rnorm(400), rnorm(100, 6, 0.3)), 2)
  wg <- runif(500, 0.2, 3)
  gg <- sample(c(seq(-2, 2, by = 0.05), -3.3, -2.6, 4.9, 6, 6, 6.01, 20))
  for (kern in c("epanechnikov", "rectangular", "gaussian")) for (wt in list(NULL, wg)) {
    info <- sprintf("%s, weights %s", kern, !is.null(wt))
    f <- kernel_density(xg, gg, kernel = kern, weights = wt, se = TRUE, band.bw = 0.4)
    one <- vapply(gg, function(g0) {
      f1 <- kernel_density(xg, I(g0), kernel = kern, weights = wt, se = TRUE, band.bw = 0.4)
      c(f1$centre, f1$se)
    }, numeric(2))
    expect_bits(f$centre, one[1L, ], paste(info, "centre"))
    expect_bits(f$se, one[2L, ], paste(info, "se"))
  }
})
