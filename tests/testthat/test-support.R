# Bounded support: the linear boundary correction against an all-pairs
# computation with moments by integrate() (relative 1e-10: the sums are
# exact to about 1e-13 and the moments in closed form to rounding), the
# mass, the interior, the band, and the refusals.

set.seed(41)
sx <- list(exp = rexp(60), beta = rbeta(60, 2, 2), neg = -rexp(60) + 1)
sw <- runif(60, 0.2, 3)

test_that("the bounded estimate equals the all-pairs correction (1-D, weights on and off)", {
  cases <- list(
    list(x = sx$exp, sup = c(0, Inf), k = "epanechnikov", h = 0.6),
    list(x = sx$exp, sup = c(0, Inf), k = "gaussian", h = 0.3),
    list(x = sx$exp, sup = c(0, Inf), k = "triangle", h = 0.8),
    list(x = sx$beta, sup = c(0, 1), k = "biweight", h = 0.7),     # windows reach both ends
    list(x = sx$beta, sup = c(0, 1), k = "uniform", h = 0.2),
    list(x = sx$neg, sup = c(-Inf, 1), k = "triweight", h = 0.5),
    list(x = sx$beta * 1e-3 + 5e4, sup = c(5e4, 5e4 + 1e-3), k = "epanechnikov", h = 2e-4))
  for (cs in cases) for (wt in list(NULL, sw)) {
    L <- cs$sup[1]; U <- cs$sup[2]
    lo <- if (is.finite(L)) L else min(cs$x) - 1
    hi <- if (is.finite(U)) U else max(cs$x) + 1
    g <- c(seq(lo, hi, length.out = 23), lo - cs$h / 3, if (is.finite(U)) U + cs$h / 3)
    f <- kernel_density(cs$x, g, bandwidth = cs$h, kernel = cs$k, support = cs$sup,
                        weights = wt)
    pq <- kernel_codes[[cs$k]]
    ref <- ref_bounded(cs$x, g, cs$h, pq[1], pq[2], cs$sup, wt)
    info <- sprintf("%s on [%g, %g], weights %s", cs$k, L, U, !is.null(wt))
    expect_close(f$y * f$mass, ref$y, 1e-10, info)
    expect_true(all(f$y[g < L | g > U] == 0), info)
  }
})

test_that("the bounded estimate equals the all-pairs product correction in 2-D", {
  X <- cbind(sx$exp, sx$beta)
  g <- as.matrix(expand.grid(c(0, 0.1, 0.5, 2, 4), c(0, 0.05, 0.5, 0.97, 1, 1.1)))
  sup <- cbind(c(0, Inf), c(0, 1))
  for (k in c("epanechnikov", "gaussian")) for (wt in list(NULL, sw)) {
    h <- if (k == "gaussian") c(0.3, 0.1) else c(0.8, 0.3)
    f <- kernel_density(X, g, bandwidth = h, kernel = k, support = sup, weights = wt)
    pq <- kernel_codes[[k]]
    ref <- ref_bounded(X, g, h, pq[1], pq[2], sup, wt)
    expect_close(f$y, ref$y, 1e-10, sprintf("%s, weights %s", k, !is.null(wt)))
  }
  # A list of pairs is the same support.
  f1 <- kernel_density(X, g, bandwidth = c(0.8, 0.3), support = list(c(0, Inf), c(0, 1)))
  f2 <- kernel_density(X, g, bandwidth = c(0.8, 0.3), support = sup)
  expect_identical(f1$y, f2$y)
})

test_that("the one-dimensional estimate has mass 1 and is the plain one in the interior", {
  set.seed(7)
  x <- rexp(2000)
  for (k in c("epanechnikov", "gaussian", "triangle")) {
    f <- kernel_density(x, support = c(0, Inf), kernel = k)
    g <- seq(0, max(x) + 6 * f$bandwidth, length.out = 40001)
    fg <- kernel_density(x, g, bandwidth = f$bandwidth, kernel = k, support = c(0, Inf))
    dg <- g[2] - g[1]
    mass <- sum(fg$y) * dg - (fg$y[1] + fg$y[length(g)]) * dg / 2
    expect_lt(abs(mass - 1), 1e-4)
    # One window from the end the estimate is the plain one over the mass.
    far <- g[g > .window(kernel_codes[[k]][1]) * f$bandwidth + 1e-9][seq(1, 5000, by = 97)]
    plain <- kernel_density(x, far, bandwidth = f$bandwidth, kernel = k)$y
    a0 <- if (k == "gaussian") 1 - 2 * pnorm(-5) else 1
    expect_close(kernel_density(x, far, bandwidth = f$bandwidth, kernel = k,
                                support = c(0, Inf))$y * f$mass * a0, plain, 1e-12, k)
  }
  # The divisor is the mass of the clipped linear estimate (Simpson's rule
  # on 2001 points of the dense reference; 1e-4, the accuracy of the
  # estimator's 33 points per window over the kinks of an estimate from 60
  # observations).
  x <- sx$beta
  f <- kernel_density(x, 0.5, bandwidth = 0.4, support = c(0, 1))
  g <- seq(0, 1, length.out = 2001)
  sw2 <- c(1, rep(c(4, 2), 999), 4, 1) / 3 / 2000
  m <- sum(sw2 * ref_bounded(x, g, 0.4, 2, 1, c(0, 1))$y)
  expect_lt(abs(f$mass - m), 1e-4)
})

.window <- function(p) if (p == 0) 5 else 1

test_that("the band is the classical variance of the corrected estimate", {
  x <- sx$exp
  g <- c(0, 0.05, 0.3, 1, 2.5)
  for (wt in list(NULL, sw)) {
    f <- kernel_density(x, g, bandwidth = 0.7, support = c(0, Inf), se = TRUE, weights = wt)
    ref <- ref_bounded(x, g, 0.7, 2, 1, c(0, Inf), wt)
    mass <- f$mass
    se <- sqrt(pmax(ref$w2 * (ref$m2 - (f$y * mass)^2), 0)) / mass
    expect_close(f$se, se, 1e-10, sprintf("weights %s", !is.null(wt)))
    z <- qnorm(0.975)
    expect_equal(f$upper, f$y + z * f$se)
    expect_equal(f$lower, pmax(f$y - z * f$se, 0))
    expect_identical(f$band, "classical")
  }
  f2 <- kernel_density(cbind(x, sx$beta), cbind(c(0.1, 1), c(0.02, 0.5)), bandwidth = c(0.8, 0.3),
                       support = cbind(c(0, Inf), c(0, 1)), se = TRUE)
  ref <- ref_bounded(cbind(x, sx$beta), cbind(c(0.1, 1), c(0.02, 0.5)), c(0.8, 0.3), 2, 1,
                     cbind(c(0, Inf), c(0, 1)))
  expect_close(f2$se, sqrt(ref$w2 * (ref$m2 - f2$y^2)), 1e-10, "2-D")
})

test_that("results of a bounded fit: default grid, predict, print, rules", {
  x <- sx$exp
  f <- kernel_density(x, support = c(0, Inf))
  expect_identical(f$x[1], 0)
  expect_identical(predict(f, c(0, 0.5, -1)), kernel_density(x, c(0, 0.5, -1), bandwidth = f$bandwidth,
                                                             support = c(0, Inf))$y)
  expect_output(print(f), "Support: \\[0, Inf\\)")
  # Rules act on the data as before.
  expect_identical(kernel_density(x, support = c(0, Inf), bandwidth = "SJ")$bandwidth,
                   kernel_density(x, bandwidth = "SJ")$bandwidth)
  # An unbounded support is the plain estimate.
  expect_identical(kernel_density(x, support = c(-Inf, Inf))$y, kernel_density(x)$y)
})

test_that("bad supports and what bounded support does not take are refused, naming the argument", {
  x <- sx$beta
  bad <- list(list(c(1, 0), "lower < upper"), list(c(0, NA), "lower < upper"),
              list("a", "`support` must be c\\(lower, upper\\)"), list(c(0, 1, 2), "must be c"),
              list(c(0.2, 1), "`support` must contain the data"),
              list(list(c(0, 1), c(0, 1)), "must be c"), list(matrix(0:1, 1), "must be c"))
  for (b in bad)
    expect_error(kernel_density(x, support = b[[1]]), b[[2]], info = deparse(b[[1]]))
  X <- cbind(x, x)
  expect_error(kernel_density(X, support = c(0, 1)), "2 x 2 matrix")
  expect_error(kernel_density(X, support = list(c(0, 1), c(0.5, 1))), "coordinate 2 runs")
  expect_error(kernel_density(X, support = cbind(c(0, 1), c(0, 1)), type = "spherical"),
               "product")
  expect_error(kernel_density(x, support = c(0, 1), bandwidth = "cv"), "not offered with `support`")
  expect_error(kernel_density(x, support = c(0, 1), binned = TRUE), "`support` needs the exact sums")
  expect_error(kernel_density(X, support = cbind(c(0, 1), c(0, 1)), bandwidth = diag(2) / 10,
                              kernel = "gaussian"), "not a bandwidth matrix")
  expect_error(kernel_density(x, support = c(0, 1), kernel = c(3, 2)), "`support` needs a named kernel")
})

test_that("hostile supports end normally", {
  run <- run_child(c(
    "x <- c(0, 0, 1e-300)",
    "a <- kernel_density(x, support = c(0, 1e-300), bandwidth = 1)",
    "b <- kernel_density(c(1e308, -1e308), 0, bandwidth = 1e300, support = c(-Inf, 1e308))",
    "b2 <- try(kernel_density(c(1e308, -1e308), 0, support = c(-Inf, 1e308)), silent = TRUE)",
    "c <- kernel_density(5, support = c(5, 6), se = TRUE, bandwidth = 1)",
    "d <- kernel_density(numeric(0), grid = 1:3, support = c(0, 4), bandwidth = 1)",
    "e <- kernel_density(c(1, NA, 2), support = c(0, 3), na.rm = TRUE, weights = c(0, 1, 0))",
    "saveRDS(list(a$y, b$y, c$se, d$y, e$y), OUT)"))
  res <- expect_child_ok(run, "hostile supports")
  expect_false(any(is.nan(unlist(res))))
})
