# Local polynomial fits against weighted least squares fits (lm.wfit) on
# coordinates centred before the subtraction, on data far from the origin
# with bandwidths small against that distance. The fits agree within 1e-9
# relative: the sums are formed in double precision from coordinates
# centred per box of grid points, and the remaining error (about 1e-11 for
# local quadratics, 1e-10 for their derivatives) is the conditioning of the
# local systems times the rounding of the sums.

lp <- function(x, y, g, h, kernel, degree, deriv = 0, type = "product", w = NULL) {
  call <- quote(test())
  s <- Tavirel:::.convol_prepare(x, y, g, call, FALSE, TRUE)
  s$w <- w
  codes <- Tavirel:::.kernel_codes(kernel, type, call)
  ctl <- Tavirel:::.exec_control(NULL, 1L, FALSE, call)
  h <- rep_len(h, s$d)
  as.vector(Tavirel:::.locpoly_fit(s, h, codes, degree, deriv, ctl, call)$fit)
}

# The dense fit at each grid point: lm.wfit on u = (x - g) / h over the
# observations with positive weight; NA where the window has fewer distinct
# points than the polynomial has terms. x0: the exact offset of the data.
dense_lp <- function(x, y, g, h, kfun, degree, deriv = 0, w = 1, x0 = 0) {
  x <- as.matrix(x) - rep(x0, each = NROW(x))
  g <- as.matrix(g) - rep(x0, each = NROW(g))
  w <- rep_len(w, nrow(x))
  apply(g, 1, function(g0) {
    U <- sweep(x, 2, g0) / rep(h, each = nrow(x))
    K <- kfun(U) * w
    k <- K > 0
    X <- if (ncol(U) == 1L) outer(U[k, 1], 0:degree, `^`)
         else cbind(1, U[k, , drop = FALSE])[, if (degree) TRUE else 1, drop = FALSE]
    if (sum(k) < ncol(X) || qr(X)$rank < ncol(X)) return(NA_real_)
    b <- lm.wfit(X, y[k], K[k])$coefficients
    b[deriv + 1] * factorial(deriv) / h[1]^deriv
  })
}

kfun <- function(name, type = "product") {
  k <- kernel_codes[[name]]
  function(U) ref_kernel(U, k[1], k[2], type) * (abs(U[, 1]) <= if (k[1] == 0) 5 else 1)
}

test_that("1-D fits and derivatives match lm.wfit within 1e-9 far from the origin", {
  set.seed(10)
  n <- 500
  x0 <- 1e6
  x <- x0 + runif(n)
  y <- sin(6 * (x - x0)) + rnorm(n, sd = 0.1)
  w <- runif(n, 0.2, 2)
  g <- x0 + seq(0.005, 0.995, length.out = 67)
  cases <- expand.grid(kernel = c("epanechnikov", "biweight", "triangle", "uniform", "gaussian"),
                       degree = 0:2, stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    kn <- cases$kernel[i]
    deg <- cases$degree[i]
    h <- if (kn == "gaussian") 0.01 else 0.03
    for (deriv in 0:min(deg, 1)) {
      info <- sprintf("%s, degree %d, deriv %d", kn, deg, deriv)
      want <- dense_lp(x, y, g, h, kfun(kn), deg, deriv, x0 = x0)
      expect_close(lp(x, y, g, h, kn, deg, deriv), want, 1e-9, info)
    }
    want <- dense_lp(x, y, g, h, kfun(kn), deg, 0, w = w, x0 = x0)
    expect_close(lp(x, y, g, h, kn, deg, 0, w = w), want, 1e-9, paste(kn, deg, "weighted"))
  }
})

test_that("2-D and 3-D fits of degree 0 and 1 match lm.wfit within 1e-9", {
  set.seed(11)
  for (d in 2:3) {
    n <- 400
    x0 <- c(5e5, -3e5, 7e4)[seq_len(d)]
    x <- matrix(runif(n * d), n) + rep(x0, each = n)
    xc <- x - rep(x0, each = n)
    y <- rowSums(xc^2) + rnorm(n, sd = 0.05)
    g <- matrix(runif(30 * d, 0.1, 0.9), ncol = d) + rep(x0, each = 30)
    h <- c(0.3, 0.35, 0.4)[seq_len(d)]
    for (kn in c("epanechnikov", "gaussian")) for (type in c("product", "spherical"))
      for (deg in 0:1) {
        hh <- if (kn == "gaussian") h / 3 else h
        want <- dense_lp(x, y, g, hh, kfun(kn, type), deg, x0 = x0)
        expect_close(lp(x, y, g, hh, kn, deg, type = type), want, 1e-9,
                     sprintf("d = %d, %s %s, degree %d", d, kn, type, deg))
      }
  }
})

test_that("undetermined windows give NA, never a number from a singular system", {
  # Ties: at 1.5 the window [0.5, 2.5] holds two distinct points (1 and 2):
  # degree 1 is determined, degree 2 is not; at 5 one point is alone.
  x <- c(1, 1, 1, 2, 2, 5)
  y <- c(1, 2, 3, 4, 5, 6)
  g <- c(1.5, 5, 9)
  expect_identical(is.na(lp(x, y, g, 1, "uniform", 2)), c(TRUE, TRUE, TRUE))
  fit1 <- lp(x, y, g, 1, "uniform", 1)
  expect_identical(is.na(fit1), c(FALSE, TRUE, TRUE))
  expect_close(fit1[1], 3.25, 1e-13)  # the line through (1, 2) and (2, 4.5)
  expect_identical(lp(x, y, g, 1, "uniform", 0)[2:3], c(6, NA))
  # A triangle kernel gives no weight at the end of its support.
  expect_true(is.na(lp(c(0, 1, 2), c(1, 2, 3), 3, 1, "triangle", 0)))
  # 2-D: points on a line determine no plane.
  xl <- cbind(1:10, 2 * (1:10))
  expect_true(all(is.na(lp(xl, 1:10, cbind(5, 10), 3, "epanechnikov", 1))))
})

test_that("local fits reproduce polynomials of their degree exactly up to rounding", {
  x <- 1e6 + seq(0, 1, length.out = 201)
  g <- 1e6 + c(0, 0.013, 0.5, 1)
  u <- x - 1e6
  gu <- g - 1e6
  for (deg in 1:2) {
    y <- 3 + 2 * u + if (deg == 2) -5 * u^2 else 0
    truth <- 3 + 2 * gu + if (deg == 2) -5 * gu^2 else 0
    slope <- 2 + if (deg == 2) -10 * gu else 0 * gu
    expect_close(lp(x, y, g, 0.02, "epanechnikov", deg), truth, 1e-10, paste("fit", deg))
    expect_close(lp(x, y, g, 0.02, "epanechnikov", deg, 1), slope, 1e-8, paste("slope", deg))
  }
})

test_that("kernel_regression() gives the local fits, derivatives and predictions", {
  set.seed(12)
  x <- 1e6 + sort(runif(300))
  y <- cbind(a = sin(5 * (x - 1e6)), b = x - 1e6) + rnorm(600, sd = 0.1)
  g <- 1e6 + seq(0.01, 0.99, by = 0.07)
  ep <- kfun("epanechnikov")
  for (deg in 1:2) for (deriv in 0:1) {
    r <- kernel_regression(x, y, g, 0.08, degree = deg, deriv = deriv)
    expect_identical(colnames(r$fit), c("a", "b"))
    expect_identical(c(r$degree, r$deriv), c(deg, deriv))
    for (k in 1:2)
      expect_close(r$fit[, k], dense_lp(x, y[, k], g, 0.08, ep, deg, deriv, x0 = 1e6), 1e-9,
                   sprintf("degree %d deriv %d column %d", deg, deriv, k))
    # predict() refits at the new points with the same degree and derivative.
    expect_identical(predict(r, g[3:5]), kernel_regression(x, y, g[3:5], 0.08, degree = deg,
                                                           deriv = deriv)$fit)
  }
  # Local linear removes the bias of local constant fits at the ends of
  # the data: on a straight line it is exact there.
  xl <- 1:30
  yl <- 2 * xl + 1
  expect_close(kernel_regression(xl, yl, c(1, 30), 5, degree = 1)$fit, c(3, 61), 1e-12)
  expect_true(kernel_regression(xl, yl, 30, 5, degree = 0)$fit < 60)
  expect_output(print(kernel_regression(xl, yl, 1:30, 5, degree = 1)), "local linear")
  for (bad in list(list(degree = 3), list(degree = 1.5), list(degree = 0, deriv = 1),
                   list(degree = 1, deriv = 2)))
    expect_error(do.call(kernel_regression, c(list(xl, yl, 1:30, 5), bad)),
                 if (is.null(bad$deriv)) "`degree`" else "`deriv`")
  expect_error(kernel_regression(cbind(xl, xl^2), yl, cbind(1, 1), 5, degree = 2), "`degree` must be 0 or 1 in 2 dimensions")
})
