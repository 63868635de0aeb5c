# Standard errors against a dense computation of the same formulas: the
# smoother matrix L of the local fits built row by row with solve() on
# centred coordinates, and the density's plug-in variance from all pairs
# with outer(). The Gaussian's squared weights are taken over the window
# where the library's Gaussian at bandwidth h / sqrt(2) is cut, |u| <= 5 / sqrt(2).

se_fit <- function(x, y, g, h, kernel, degree, w = NULL, type = "product", deriv = 0) {
  call <- quote(test())
  s <- Tavirel:::.convol_prepare(x, y, g, call, FALSE, TRUE)
  s$w <- w
  codes <- Tavirel:::.kernel_codes(kernel, type, call)
  ctl <- Tavirel:::.exec_control(NULL, 1L, FALSE, call)
  Tavirel:::.locpoly_fit(s, rep_len(h, s$d), codes, degree, deriv, ctl, call, se = TRUE)
}

# Kernel and squared kernel (as the variance sums see it) in one dimension.
sq_pair <- function(name) {
  k <- kernel_codes[[name]]
  K <- function(u) ref_factor(u, k[1], k[2]) * (abs(u) <= if (k[1] == 0) 5 else 1)
  K2 <- if (k[1] == 0) function(u) dnorm(u)^2 * (abs(u) <= 5 / sqrt(2)) else function(u) K(u)^2
  list(K = K, K2 = K2)
}

test_that("regression standard errors equal the dense smoother-matrix formula", {
  set.seed(30)
  n <- 80
  x0 <- 2e5
  x <- x0 + runif(n)
  u <- x - x0   # exact: the coordinates the fits see, centred
  y <- sin(4 * u) + rnorm(n, sd = 0.2)
  w <- runif(n, 0.5, 2)
  gu <- (x0 + seq(0.05, 0.95, by = 0.1)) - x0
  for (name in c("epanechnikov", "triangle", "uniform", "triweight", "gaussian"))
    for (deg in 0:2) for (deriv in 0:min(deg, 1)) {
      kk <- sq_pair(name)
      h <- if (name == "gaussian") 0.08 else 0.2
      rows <- function(at, dv) t(vapply(at, function(g0) {
        v <- (u - g0) / h
        X <- outer(v, 0:deg, `^`)
        KW <- kk$K(v) * w
        solve(crossprod(X, KW * X), t(KW * X))[dv + 1, ] * factorial(dv) / h^dv
      }, numeric(n)))
      Lg <- rows(gu, deriv)
      Lx0 <- rows(u, 0)   # sigma^2 comes from the residuals of the fit
      ratio <- function(L, at) {
        # sigma^2 times sum_j L_ij^2 / w_j is the variance of row i; with
        # the squared kernel's weights K2 in place of K^2.
        V <- outer(at, u, function(g0, uj) (uj - g0) / h)
        Kv <- matrix(kk$K(V), nrow(V))
        K2v <- matrix(kk$K2(V), nrow(V))
        q <- ifelse(Kv > 0, K2v / Kv^2, 0)
        rowSums(L^2 * q / rep(w, each = nrow(L)))
      }
      res <- y - Lx0 %*% y
      nu1 <- sum(diag(Lx0))
      nu2 <- sum(w * ratio(Lx0, u))
      s2 <- sum(w * res^2) / (n - 2 * nu1 + nu2)
      want <- sqrt(s2 * ratio(Lg, gu))
      got <- se_fit(x, y, x0 + gu, h, name, deg, w, deriv = deriv)
      info <- sprintf("%s, degree %d, deriv %d", name, deg, deriv)
      expect_close(got$fit, Lg %*% y, 1e-10, paste(info, "fit"))
      expect_close(got$se, want, 1e-10, paste(info, "se"))
      expect_close(got$sigma2, s2, 1e-10, paste(info, "sigma2"))
    }
})

test_that("density standard errors equal the dense plug-in variance", {
  set.seed(31)
  n <- 70
  x <- 1e4 + rnorm(n)
  u <- x - 1e4
  w <- runif(n, 0.5, 2)
  gu <- (1e4 + seq(-2, 2, by = 0.25)) - 1e4
  call <- quote(test())
  ctl <- Tavirel:::.exec_control(NULL, 1L, FALSE, call)
  W <- sum(w)
  for (name in names(kernel_codes)) {
    kk <- sq_pair(name)
    h <- if (name == "gaussian") 0.3 else 0.7
    V <- outer(gu, u, function(g0, uj) (uj - g0) / h)
    f <- (matrix(kk$K(V), nrow(V)) %*% w) / (W * h)
    want <- sqrt(sum(w^2) / W^2 * ((matrix(kk$K2(V), nrow(V)) %*% w) / (W * h^2) - f^2))
    s <- Tavirel:::.convol_prepare(x, NULL, 1e4 + gu, call, FALSE, TRUE)
    s$w <- w
    got <- Tavirel:::.density_se(s, h, Tavirel:::.kernel_codes(name, "product", call),
                                 as.vector(f), ctl, call)
    expect_close(got, want, 1e-12, name)
  }
  # Two dimensions: Epanechnikov product squares to the biweight product,
  # spherical kernels to spherical ones, the Gaussian to a Gaussian.
  u2 <- cbind(u, rnorm(n))
  g2 <- as.matrix(expand.grid(c(-1, 0, 1), c(-0.5, 0.5)))
  h2 <- c(0.9, 1.1)
  for (case in list(c("epanechnikov", "product"), c("biweight", "spherical"),
                    c("gaussian", "product"))) {
    k <- kernel_codes[[case[1]]]
    K <- matrix(0, nrow(g2), n)
    K2 <- K
    for (i in seq_len(nrow(g2))) {
      U <- sweep(u2, 2, g2[i, ]) / rep(h2, each = n)
      kv <- ref_kernel(U, k[1], k[2], case[2])
      K[i, ] <- kv * (abs(U[, 1]) <= if (k[1] == 0) 5 else 1)
      K2[i, ] <- kv^2 * (abs(U[, 1]) <= if (k[1] == 0) 5 / sqrt(2) else 1)
    }
    f <- (K %*% w) / (W * prod(h2))
    want <- sqrt(sum(w^2) / W^2 * ((K2 %*% w) / (W * prod(h2)^2) - f^2))
    s <- Tavirel:::.convol_prepare(u2, NULL, g2, call, FALSE, TRUE)
    s$w <- w
    got <- Tavirel:::.density_se(s, h2, Tavirel:::.kernel_codes(case[1], case[2], call),
                                 as.vector(f), ctl, call)
    expect_close(got, want, 1e-12, paste(case, collapse = " "))
  }
})

test_that("kernels whose square the library lacks give no standard errors", {
  call <- quote(test())
  sq <- function(name, type, d) Tavirel:::.kernel_square(Tavirel:::.kernel_codes(name, type, call), d)
  expect_null(sq("triangle", "product", 2))
  expect_null(sq("biweight", "product", 3))
  expect_null(sq(c(3, 1), "product", 1))   # the fallback factor |u|
  expect_false(is.null(sq("triangle", "product", 1)))
  expect_false(is.null(sq("triangle", "spherical", 3)))
  x <- cbind(runif(50), runif(50))
  expect_null(se_fit(x, x[, 1], x[1:3, ], 0.5, "triangle", 1)$se)
  # The user functions say which kernels have a square, in the dimension
  # at hand.
  expect_error(suppressWarnings(kernel_density(cars$speed, kernel = c(3, 2), se = TRUE)),
               "codes c\\(3, 2\\) \\(product\\): in one dimension use a named kernel")
  expect_error(kernel_regression(cars$speed, cars$dist, bandwidth = 4, kernel = c(3, 2),
                                 se = TRUE),
               "in one dimension use a named kernel, the Gaussian or spherical codes")
  expect_error(kernel_density(x, bandwidth = 0.3, kernel = "triangle", se = TRUE),
               "codes c\\(1, 1\\) \\(product\\) in 2 dimensions: use the uniform or Epanechnikov")
  expect_identical(length(kernel_density(cars$speed, grid = 10, bandwidth = 4, kernel = c(3, 2),
                                         type = "spherical", se = TRUE)$se), 1L)
})

test_that("the user functions give the bands fit -/+ z se", {
  set.seed(32)
  x <- sort(runif(120, 0, 10))
  y <- sin(x) + rnorm(120, sd = 0.3)
  g <- seq(0.5, 9.5, by = 0.5)
  for (deg in 0:2) {
    r <- kernel_regression(x, y, g, 1.5, degree = deg, se = TRUE, level = 0.9,
                           band.type = "classical", variance = "constant")
    z <- qnorm(0.95)
    ref <- se_fit(x, y, g, 1.5, "epanechnikov", deg)
    expect_identical(r$se, as.vector(ref$se))
    expect_identical(r$lower, r$fit - z * r$se)
    expect_identical(r$upper, r$fit + z * r$se)
    expect_identical(r$level, 0.9)
  }
  f <- kernel_density(x, g, 1, se = TRUE, band.type = "classical")
  expect_identical(f$lower, pmax(f$y - qnorm(0.975) * f$se, 0))
  expect_true(all(c("se", "lower", "upper") %in% names(as.data.frame(f))))
  expect_error(kernel_density(cbind(x, y), cbind(1, 1), 2, "triangle", se = TRUE),
               "squared kernel")
  expect_error(kernel_regression(x, y, g, 1, se = TRUE, level = 1), "`level`")
  pdf(NULL)
  on.exit(dev.off())
  expect_silent(plot(r))
})

test_that("2-D local linear standard errors equal the dense smoother-matrix formula", {
  # The Epanechnikov product squares to the biweight product, the spherical
  # Epanechnikov to the spherical (2, 2) kernel: no cut differs here.
  set.seed(33)
  n <- 150
  x <- cbind(runif(n), runif(n))
  y <- x[, 1] + x[, 2]^2 + rnorm(n, sd = 0.1)
  g <- as.matrix(expand.grid(c(0.3, 0.5, 0.7), c(0.4, 0.6)))
  h <- c(0.3, 0.35)
  for (type in c("product", "spherical")) {
    k <- kernel_codes$epanechnikov
    L <- function(at) t(apply(at, 1, function(g0) {
      U <- sweep(x, 2, g0) / rep(h, each = n)
      K <- ref_kernel(U, k[1], k[2], type)
      X <- cbind(1, U)
      solve(crossprod(X, K * X), t(K * X))[1, ]
    }))
    Lg <- L(g)
    Lx <- L(x)
    s2 <- sum((y - Lx %*% y)^2) / (n - 2 * sum(diag(Lx)) + sum(Lx^2))
    r <- kernel_regression(x, y, g, h, "epanechnikov", type, degree = 1, se = TRUE,
                           band.type = "classical", variance = "constant")
    expect_close(r$fit, Lg %*% y, 1e-12, type)
    expect_close(r$se, sqrt(s2 * rowSums(Lg^2)), 1e-12, type)
  }
})

test_that("standard errors over zero residual degrees of freedom are NA", {
  # Fits that interpolate their data (every observation alone in its
  # window, or no more distinct points than coefficients): the residual
  # degrees of freedom n - 2 tr(L) + tr(W L W^-1 L') are 0 and the
  # residuals rounding noise (once 7e-8, 0, 1e-7 and Inf). The fit itself
  # stays; sigma2, se and the band are NA. The last rows have one residual
  # degree of freedom or more and must keep a positive standard error.
  fits <- list(
    list("each point alone, degree 0", 1:10, 1:10, 1:10, 0.5, 0L, NULL, TRUE),
    list("each point alone, weighted", 1:10, sin(1:10), c(3, 7.2), 0.5, 0L, 1:10, TRUE),
    # Two points in the window of the grid point, one in each observation's.
    list("each point alone, local linear", 1:10, (1:10)^2, 3.5, 0.6, 1L, NULL, TRUE),
    list("one observation", 5, 1, 5, 2, 0L, NULL, TRUE),
    list("two points, local linear", c(5, 6), c(1, 2), 5, 3, 1L, NULL, TRUE),
    list("three points, local quadratic", c(5, 6, 7), c(1, 2, 4), 5, 3, 2L, NULL, TRUE),
    list("three points in 2-D, local linear", cbind(c(0, 1, 0), c(0, 0, 1)), c(1, 2, 3),
         cbind(0.3, 0.3), 5, 1L, NULL, TRUE),
    list("four points, local quadratic", c(5, 6, 7, 8), c(1, 2, 4, 3), 5, 3, 2L, NULL, FALSE),
    list("four points in 2-D, local linear", cbind(c(0, 1, 0, 1), c(0, 0, 1, 1)),
         c(1, 2, 3, 3.5), cbind(0.3, 0.3), 5, 1L, NULL, FALSE),
    list("neighbours in the window, degree 0", 1:10, sin(1:10), 1:10, 1.5, 0L, NULL, FALSE))
  for (f in fits) {
    r <- kernel_regression(f[[2]], f[[3]], grid = f[[4]], bandwidth = f[[5]], degree = f[[6]],
                           weights = f[[7]], se = TRUE, band.type = "classical",
                           variance = "constant")
    info <- f[[1]]
    expect_true(all(is.finite(r$fit)), info = info)
    if (f[[8]]) {
      expect_identical(r$sigma2, NA_real_, info = info)
      expect_true(all(is.na(c(r$se, r$lower, r$upper))), info = info)
    } else {
      expect_true(all(r$se > 0) && r$sigma2 > 0, info = info)
    }
  }
})
