# The binned mode: the binned estimator against a dense R computation of the
# same estimator (binning by all pairs of observations and centres), its
# error against the exact estimate within the bounds of linear
# interpolation, and against the binned peers at the same bin count.

# The dense references below are computed at any bin count, coarse ones
# included: the warning about bins wider than the stated bound is muffled
# there (it is tested on its own).
wide_ok <- function(expr) withCallingHandlers(expr, warning = function(w)
  if (grepl("bandwidths wide", conditionMessage(w))) invokeRestart("muffleWarning"))
kd <- function(...) wide_ok(kernel_density(...))$y
kr <- function(..., degree = 0) wide_ok(kernel_regression(..., degree = degree))$fit

# Dense linear binning: the weight of observation j at centre c is the
# product over coordinates of max(0, 1 - |x[j, k] - c[k]| / delta[k]).
dense_bins <- function(x, bins) {
  x <- as.matrix(x)
  axes <- lapply(seq_len(ncol(x)), function(k)
    seq(min(x[, k]), max(x[, k]), length.out = bins[k]))
  cen <- as.matrix(rev(expand.grid(rev(axes))))   # first coordinate slowest
  W <- matrix(1, nrow(x), nrow(cen))
  for (k in seq_len(ncol(x))) {
    delta <- axes[[k]][2] - axes[[k]][1]
    W <- W * pmax(0, 1 - abs(outer(x[, k], cen[, k], "-")) / delta)
  }
  list(centres = cen, W = W)
}

# The binned Gaussian sums, densely: the kernel over the centres, less the
# leading interpolation error, the observations' f (1 - f) delta^2 / 2 in
# each coordinate (binned the same way) times the second derivative of the
# kernel in that coordinate, ((u_k^2 - 1) / h_k^2) K(u).
dense_gauss_binned <- function(x, V, g, h, bins) {
  x <- as.matrix(x)
  g <- as.matrix(g)
  d <- ncol(x)
  h <- rep_len(h, d)
  db <- dense_bins(x, bins)
  U <- lapply(seq_len(d), function(k) outer(g[, k], db$centres[, k], "-") / h[k])
  K <- Reduce(`*`, lapply(U, dnorm)) * (abs(U[[1]]) <= 5)
  S <- K %*% crossprod(db$W, V)
  for (k in seq_len(d)) {
    delta <- diff(range(x[, k])) / (bins[k] - 1)
    if (delta > h[k]) next                   # no correction for bins wider than h
    t <- (x[, k] - min(x[, k])) / delta
    f <- t - pmin(floor(t), bins[k] - 2)
    S <- S - ((U[[k]]^2 - 1) / h[k]^2 * K) %*% crossprod(db$W, V * (f * (1 - f) * delta^2 / 2))
  }
  S
}

test_that("binned estimates equal the dense computation of the binned estimator", {
  # The centres and binned weights are formed in a different order than
  # here (per block, by rowsum) and the library scales by the bandwidth
  # before differencing, so agreement is to rounding: 1e-11 relative.
  set.seed(21)
  cases <- list(
    list(d = 1, bins = 17, h = 0.15, kernel = "gaussian", type = "product"),
    list(d = 1, bins = 9, h = 0.3, kernel = "epanechnikov", type = "product"),
    list(d = 2, bins = c(6, 9), h = c(0.3, 0.25), kernel = "biweight", type = "product"),
    list(d = 2, bins = c(7, 7), h = 0.35, kernel = "triweight", type = "spherical"),
    # A scattered grid of 400 points: too many distinct values for the
    # coordinate-by-coordinate sums, so one sum over the centres.
    list(d = 2, bins = c(8, 6), h = 0.3, kernel = "gaussian", type = "product", m = 400),
    list(d = 3, bins = c(4, 5, 3), h = 0.5, kernel = "gaussian", type = "product"),
    list(d = 3, bins = c(5, 4, 4), h = 0.6, kernel = "triangle", type = "spherical"))
  for (cs in cases) {
    n <- 80
    x <- matrix(runif(n * cs$d), n)
    y <- cbind(sin(3 * x[, 1]) + rnorm(n, sd = 0.1), x[, cs$d]^2)
    m <- if (is.null(cs$m)) 25 else cs$m
    g <- matrix(runif(m * cs$d, -0.1, 1.1), m)
    if (cs$d == 1) { x <- x[, 1]; g <- g[, 1] }
    db <- dense_bins(x, rep_len(cs$bins, cs$d))
    k <- kernel_codes[[cs$kernel]]
    S <- if (k[1] == 0) dense_gauss_binned(x, cbind(1, y), g, cs$h, rep_len(cs$bins, cs$d))
         else ref_sums(db$centres, crossprod(db$W, cbind(1, y)), g, k[1], k[2], cs$type, cs$h)
    info <- sprintf("d = %d, %s %s", cs$d, cs$kernel, cs$type)
    f <- kd(x, g, cs$h, cs$kernel, cs$type, binned = cs$bins)
    expect_close(f, S[, 1] / (n * prod(rep_len(cs$h, cs$d))), 1e-11, info)
    fit <- kr(x, y, g, cs$h, cs$kernel, cs$type, binned = cs$bins)
    want <- S[, 2:3] / S[, 1]
    want[!(S[, 1] > 0), ] <- NA
    expect_close(fit, want, 1e-11, info)
  }
})

test_that("binned density is within the linear-interpolation bound of the exact one", {
  # Each observation's kernel is replaced by its linear interpolation
  # between the two nearest centres (delta apart). Per observation the
  # error is at most (delta / h)^2 / 8 * max|K''| for the smooth kernels,
  # (delta / h) / 2 * max|K'| for the Lipschitz ones, and 1/2 for the
  # uniform kernel when the cell straddles a window end (otherwise 0).
  set.seed(22)
  n <- 3000
  x <- c(rnorm(n / 2), rnorm(n / 2, 3, 0.5))
  g <- seq(-4, 6, length.out = 301)
  bins <- 201
  delta <- diff(range(x)) / (bins - 1)
  h <- 0.4
  u <- seq(-1, 1, length.out = 20001)
  second <- function(k) {
    if (k[1] == 0) return(dnorm(0))
    du <- u[2] - u[1]
    v <- ref_factor(u, k[1], k[2])
    max(abs(diff(v, differences = 2))) / du^2
  }
  bound <- list(
    gaussian = delta^2 / (8 * h^3) * dnorm(0),
    biweight = delta^2 / (8 * h^3) * second(kernel_codes$biweight),
    triweight = delta^2 / (8 * h^3) * second(kernel_codes$triweight),
    triangle = delta / (2 * h^2) * 1,
    epanechnikov = delta / (2 * h^2) * 1.5)
  for (name in names(bound)) {
    exact <- kd(x, g, h, name)
    binned <- kd(x, g, h, name, binned = bins)
    err <- max(abs(binned - exact))
    expect_lte(err, bound[[name]] * (1 + 1e-9), label = paste(name, "error"))
    # For the Gaussian the leading term of that error is taken off: what
    # is left is of order (delta / h)^3, here below 1 % of the bound.
    if (name == "gaussian") expect_lte(err, bound[[name]] / 100, label = "corrected Gaussian")
  }
  # Uniform: only observations whose distance from the grid point is within
  # delta of h can be misweighted, by at most 1/2 each.
  exact <- kd(x, g, h, "uniform")
  binned <- kd(x, g, h, "uniform", binned = bins)
  near <- rowSums(abs(abs(outer(g, x, "-")) - h) <= delta)
  expect_true(all(abs(binned - exact) <= 0.5 * near / (n * h) + 1e-12))
  # Two dimensions, Gaussian product: the errors of the two coordinates
  # add, each times the largest value of the other factor.
  x2 <- cbind(rnorm(n), rexp(n))
  g2 <- as.matrix(expand.grid(seq(-3, 3, 0.25), seq(0, 4, 0.25)))
  b2 <- c(61, 41)
  d2 <- apply(x2, 2, function(v) diff(range(v))) / (b2 - 1)
  h2 <- c(0.5, 0.4)
  e2 <- max(abs(kd(x2, g2, h2, "gaussian", binned = b2) -
                kd(x2, g2, h2, "gaussian")))
  expect_lte(e2, sum(d2^2 / (8 * h2^2)) * dnorm(0)^2 / prod(h2))
})

test_that("binned mode with weights, the result's fields and predict()", {
  # Weighted observations: the weights are binned with the observations.
  set.seed(25)
  n <- 60
  x <- runif(n)
  y <- cos(4 * x)
  w <- rexp(n)
  g <- seq(0, 1, 0.05)
  db <- dense_bins(x, 13)
  S <- ref_sums(db$centres, crossprod(db$W, cbind(w, w * y)), g, 2, 2, "product", 0.2)
  f <- wide_ok(kernel_density(x, g, 0.2, "biweight", weights = w, binned = 13))
  expect_close(f$y, S[, 1] / (sum(w) * 0.2), 1e-11, "weighted density")
  fit <- wide_ok(kernel_regression(x, y, g, 0.2, "biweight", weights = w, binned = 13,
                                   degree = 0))
  expect_close(fit$fit, S[, 2] / S[, 1], 1e-11, "weighted regression")
  expect_true(isTRUE(f$binned) && isTRUE(fit$binned))
  expect_identical(f$bins, 13L)
  expect_null(kernel_density(x, g, 0.2)$binned)
  # predict() is a fresh binned call at the new points.
  expect_identical(wide_ok(predict(f, c(0.33, 0.5))),
                   kd(x, c(0.33, 0.5), 0.2, "biweight", weights = w, binned = 13))
  expect_identical(wide_ok(predict(fit, 0.5)),
                   kr(x, y, 0.5, 0.2, "biweight", weights = w, binned = 13))
  # With binned = TRUE the count is chosen from the data and the bandwidth;
  # predict() chooses it alike.
  f <- kernel_density(x, g, 0.02, "biweight", binned = TRUE)
  expect_identical(predict(f, c(0.33, 0.5)),
                   kernel_density(x, c(0.33, 0.5), 0.02, "biweight", binned = TRUE)$y)
})

test_that("binned weights keep the mass; regression of a constant is that constant", {
  set.seed(23)
  x <- rexp(5000)
  # Both estimates have the same mass. A Riemann sum with step h / 6 gives
  # it to within about step * dnorm(5) / h * 1e-3 (the kernels are cut off
  # at 5 bandwidths, a step of dnorm(5) at each end): 1e-8 covers that.
  g <- seq(-2, max(x) + 2, by = 0.05)
  f <- kd(x, g, 0.3, "gaussian", binned = TRUE)
  ex <- kd(x, g, 0.3, "gaussian")
  expect_lt(abs(sum(f) - sum(ex)) * 0.05, 1e-8)
  fit <- kr(x, rep(2.5, 5000), g, 0.3, "biweight", binned = 50)
  ok <- !is.na(fit)
  expect_true(sum(ok) > 100)
  expect_close(fit[ok], rep(2.5, sum(ok)), 1e-13, "constant")
})

test_that("binned mode at the edges: constant data, empty data, missing grid points", {
  # All observations at one point: one centre holds them all, so the sums
  # agree with the exact ones to rounding.
  x <- rep(1.25, 40)
  g <- c(0.5, 1, 1.25, 2)
  expect_close(kd(x, g, 0.5, "epanechnikov", binned = TRUE),
               kd(x, g, 0.5, "epanechnikov"), 1e-14, "constant")
  # One coordinate constant in two dimensions.
  # Observations on the centres of the first coordinate: no binning error.
  x2 <- cbind(seq(0, 1, length.out = 30), 2)
  g2 <- cbind(c(0.2, 0.5), c(2, 2.1))
  expect_close(kd(x2, g2, 0.3, "biweight", binned = c(30, 5)),
               kd(x2, g2, 0.3, "biweight"), 1e-12, "constant column")
  expect_identical(kd(numeric(0), c(0, 1), 1, binned = TRUE),
                   c(NA_real_, NA_real_))
  expect_identical(kr(numeric(0), numeric(0), 0, 1, binned = TRUE),
                   NA_real_)
  f <- kd(c(0, 1, 2), c(0, NA, 1), 1, na.rm = TRUE, binned = 11)
  expect_true(is.na(f[2]) && all(f[-2] > 0))
  # A range wider than the largest double: the bins are measured in halves
  # (and, 7.75 bandwidths wide, get no Gaussian correction).
  big <- c(-1.5e308, -1e308, 0, 1e308, 1.6e308)
  lb <- Tavirel:::.linear_bins(big, list(1, big / 1e308), 5L)
  expect_close(lb$x, seq(-1.5, 1.6, length.out = 5) * 1e308, 1e-15, "huge range centres")
  expect_close(sapply(lb$full, sum), c(5, sum(big / 1e308)), 1e-14, "huge range weights")
  fit <- kr(big, 1:5, c(-1e308, 0, 1e308), 1e307, "gaussian", binned = 5)
  expect_true(all(is.finite(fit)))
  # Two bins over such a range: the bin width itself overflows.
  expect_close(Tavirel:::.linear_bins(big, list(1), 2L)$x, c(-1.5e308, 1.6e308), 1e-15, "two bins")
})

test_that("the binned density's one-pass data checks refuse, drop and keep as the full checks do", {
  # Plain finite data take one compiled pass (which also finds the range
  # the binning uses); anything else the checks value by value. Both must
  # name the same observation, drop the same rows with na.rm = TRUE, and
  # give the same bits.
  set.seed(5)
  x <- round(runif(200, 0, 50))
  g <- seq(0, 50, length.out = 33)
  dens <- function(x, ..., grid = g) kernel_density(x, grid = grid, bandwidth = 2,
                                                    kernel = "gaussian", binned = TRUE, ...)$y
  ref <- dens(x)
  expect_bits(dens(as.integer(x)), ref, "integer data, checked value by value")
  expect_bits(dens(structure(x, names = paste0("o", seq_along(x)))), ref, "named data")
  for (bad in list(NA, NaN, Inf, -Inf)) for (at in c(1L, 77L, 200L)) {
    xb <- x
    xb[at] <- bad
    expect_error(dens(xb), sprintf("observation %d\\b.*na.rm = TRUE", at),
                 info = paste(bad, "at", at))
    expect_bits(dens(xb, na.rm = TRUE), dens(x[-at]), paste(bad, "at", at, "dropped"))
  }
  for (bad in list(NA, Inf)) {
    gb <- g
    gb[5] <- bad
    expect_error(dens(x, grid = gb), "grid.*grid point 5", info = paste("grid", bad))
    f <- dens(x, grid = gb, na.rm = TRUE)
    expect_bits(f[-5], ref[-5], paste("grid", bad, "set aside"))
    expect_true(is.na(f[5]))
  }
})

test_that("arguments left at their defaults give what the defaults given explicitly give", {
  # The front end skips the checks of arguments left at their defaults:
  # the result must be that of the same values given, in every field but
  # the recorded call, binned and exact.
  set.seed(9)
  x <- rnorm(300)
  g <- seq(-3, 3, length.out = 41)
  for (binned in list(TRUE, 101L, FALSE)) {
    a <- kernel_density(x, g, 0.3, "gaussian", binned = binned)
    b <- kernel_density(x, g, 0.3, "gaussian", binned = binned, adjust = 1, cut = 3,
                        na.rm = FALSE, se = FALSE, level = 0.95, band.type = "rbc",
                        simultaneous = FALSE, deriv = 0, span = NULL, knn = NULL,
                        adaptive = FALSE)
    a$call <- b$call <- NULL
    expect_identical(a, b, info = paste("binned =", format(binned)))
  }
  # Without a grid the default one uses `cut`.
  expect_identical(kernel_density(x, bandwidth = 0.3, binned = TRUE)$x,
                   kernel_density(x, bandwidth = 0.3, binned = TRUE, cut = 3)$x)
  # The binned mode's default grid takes the range its checks found; it
  # must be the exact mode's grid (from range()) to the bit, the sign of a
  # zero end included.
  zeros <- c(3, 0, 2, -0, 1, 0, -0, 5)
  lanes <- c(1, 1, -0, rep(1, 6), 0, rep(1, 6))   # the compiled minimum gives +0 here
  for (v in list(x, abs(x) + 1, -abs(x), zeros, -zeros, rev(zeros), lanes, -lanes))
    for (cut in c(3, 0)) {
      gb <- kernel_density(v, bandwidth = 0.3, binned = TRUE, cut = cut)$x
      ge <- kernel_density(v, bandwidth = 0.3, cut = cut)$x
      expect_bits(gb, ge, sprintf("default grid, cut = %g, data from %g", cut, v[1]))
      expect_identical(1 / gb[c(1, 512)], 1 / ge[c(1, 512)])
    }
})

test_that("the common binned call takes the short path and gives the full path's result", {
  # kernel_density(x, grid, bandwidth, kernel, binned = ) with nothing else
  # given skips the checks of the arguments not given. Each case is run as
  # it is and with `adjust = 1` added, which sends it through the full
  # path without changing the estimate: the objects must be identical but
  # for the recorded call, the errors and warnings the same, and the short
  # path must have been taken where the case says so.
  set.seed(17)
  x <- c(rnorm(400), rnorm(200, 3, 0.5))
  g <- seq(-3, 5, length.out = 57)
  taken <- new.env()
  taken$n <- 0
  suppressMessages(trace(".fast_binned_density", where = asNamespace("Tavirel"), print = FALSE,
                         exit = bquote(assign("n", .(taken)$n + !is.null(returnValue()),
                                              envir = .(taken)))))
  on.exit(suppressMessages(untrace(".fast_binned_density", where = asNamespace("Tavirel"))))
  xn <- structure(x, names = paste0("o", seq_along(x)))
  xi <- as.integer(round(10 * x))
  xna <- replace(x, 7, NA)
  cases <- list(
    list(quote(kernel_density(x, g, 0.3, "gaussian", binned = TRUE)), TRUE),
    list(quote(kernel_density(x, grid = g, bandwidth = 0.3, kernel = "gaussian", binned = 401L)), TRUE),
    list(quote(kernel_density(x, bandwidth = 0.3, binned = TRUE)), TRUE),
    list(quote(kernel_density(x, bandwidth = 0.05, kernel = "gaussian", binned = 37)), TRUE),
    list(quote(kernel_density(xn, g, 0.3, "biweight", binned = TRUE)), TRUE),
    list(quote(kernel_density(x, 1.5, 0.3, "epan", binned = 64)), TRUE),
    list(quote(kernel_density(x, c(g, NA), 0.3, "gaussian", binned = TRUE)), TRUE),
    list(quote(kernel_density(x[1], g, 0.3, "gaussian", binned = TRUE)), TRUE),
    list(quote(kernel_density(numeric(0), g, 0.3, "gaussian", binned = TRUE)), TRUE),
    list(quote(kernel_density(rep(2, 9), g, 0.3, "gaussian", binned = TRUE)), TRUE),
    list(quote(kernel_density(x, 8, 0.3, "gaussian", binned = TRUE)), TRUE),
    list(quote(kernel_density(xna, g, 0.3, "gaussian", binned = TRUE)), TRUE),
    list(quote(kernel_density(x, g, 0.3, "cosine", binned = TRUE)), TRUE),
    list(quote(kernel_density(x, g, 0.3, "gaussian", binned = 1)), TRUE),
    list(quote(kernel_density(x, g, 0.3, "gaussian", binned = FALSE)), FALSE),
    list(quote(kernel_density(x, g, 0.02, "gaussian", binned = 5L)), TRUE),
    list(quote(kernel_density(xi, g, 0.3, "gaussian", binned = TRUE)), FALSE),
    list(quote(kernel_density(x, g, 3L, "gaussian", binned = TRUE)), FALSE),
    list(quote(kernel_density(x, g, c(a = 0.3), "gaussian", binned = TRUE)), TRUE),
    list(quote(kernel_density(x, g, -1, "gaussian", binned = TRUE)), FALSE),
    list(quote(kernel_density(x, g, "nrd0", "gaussian", binned = TRUE)), FALSE),
    list(quote(kernel_density(x, NULL, 0.3, "gaussian", binned = TRUE)), FALSE),
    list(quote(kernel_density(x, g, bw = 0.3, binned = TRUE)), FALSE),
    list(quote(kernel_density(x, g, 0.3, c(2, -1), binned = TRUE)), FALSE),
    list(quote(kernel_density(data.frame(x = x), g, 0.3, binned = TRUE)), FALSE),
    list(quote(kernel_density(x, g, 0.3, "gaussian", "product", binned = TRUE)), FALSE))
  run <- function(e) {
    warn <- character(0)
    v <- withCallingHandlers(tryCatch(eval(e), error = function(err) err),
                             warning = function(w) {
                               warn <<- c(warn, conditionMessage(w))
                               invokeRestart("muffleWarning")
                             })
    if (!inherits(v, "error")) v$call <- NULL
    list(value = if (inherits(v, "error")) conditionMessage(v) else v, warn = warn)
  }
  for (cs in cases) {
    e <- cs[[1L]]
    full <- e
    full$adjust <- 1
    before <- taken$n
    a <- run(e)
    expect_identical(taken$n - before, as.numeric(cs[[2L]] && !is.character(a$value)),
                     info = paste(deparse(e), "took the short path"))
    expect_identical(a, run(full), info = deparse(e))
  }
})

test_that("the binned argument is checked", {
  x <- runif(20)
  err <- function(...) expect_error(kernel_density(x, 0.5, 0.2, ...), "binned")
  err(binned = "yes")
  err(binned = NA)
  err(binned = 1)
  err(binned = 10.5)
  err(binned = c(10, 10))
  err(binned = Inf)
  expect_error(kernel_density(cbind(x, x), cbind(0.5, 0.5), 0.2, binned = 5000), "binned")
  expect_error(kernel_density(matrix(runif(40), 10), matrix(0.5, 1, 4), 0.2, binned = TRUE),
               "binned")
  expect_error(kernel_regression(x, x, 0.5, 0.2, binned = -3), "binned")
  # Standard errors need the exact sums.
  expect_error(kernel_density(x, 0.5, 0.2, binned = TRUE, se = TRUE), "binned = FALSE")
  expect_error(kernel_regression(x, x, 0.5, 0.2, binned = TRUE, se = TRUE), "binned = FALSE")
  expect_error(kernel_regression(x, x, 0.5, 0.2, binned = TRUE, degree = 1, se = TRUE),
               "binned = FALSE")
})

test_that("binned error is no larger than that of the binned peers at the same bin count", {
  skip_if_not_installed("KernSmooth")
  # Same centres (the data range, M bins), same bandwidth, Gaussian kernel:
  # the same binning, so the errors differ by the peers' cut-off of the
  # kernel at 4 bandwidths (this package: 5), which adds to their error at
  # bin widths up to about h / 4 (at coarser bins it can also cancel part
  # of the binning error; see the benchmark). Largest difference over the
  # grid points where both are defined, relative to the largest exact value.
  set.seed(24)
  n <- 4000
  x <- c(rnorm(n / 2), rnorm(n / 2, 2.5, 0.6))
  y <- sin(x) + rnorm(n, sd = 0.2)
  h <- 0.12
  relmax <- function(a, b) {
    ok <- !is.na(a) & !is.na(b)
    max(abs(a[ok] - b[ok])) / max(abs(b[ok]))
  }
  for (M in c(101, 401)) {
    bk <- KernSmooth::bkde(x, bandwidth = h, gridsize = M, range.x = range(x))
    ex <- kd(x, bk$x, h, "gaussian")
    ours <- kd(x, bk$x, h, "gaussian", binned = M)
    expect_lte(relmax(ours, ex), relmax(bk$y, ex), label = sprintf("bkde, M = %d", M))
    lp <- KernSmooth::locpoly(x, y, degree = 0, bandwidth = h, gridsize = M,
                              range.x = range(x))
    ex <- kr(x, y, lp$x, h, "gaussian")
    ours <- kr(x, y, lp$x, h, "gaussian", binned = M)
    expect_lte(relmax(ours, ex), relmax(ifelse(is.na(ex), NA, lp$y), ex),
               label = sprintf("locpoly, M = %d", M))
  }
  x2 <- cbind(x, y)
  h2 <- c(0.3, 0.2)
  M2 <- c(151, 151)
  b2 <- KernSmooth::bkde2D(x2, bandwidth = h2, gridsize = M2,
                           range.x = list(range(x2[, 1]), range(x2[, 2])))
  g2 <- as.matrix(expand.grid(b2$x1, b2$x2))
  ex <- kd(x2, g2, h2, "gaussian")
  ours <- kd(x2, g2, h2, "gaussian", binned = M2)
  expect_lte(relmax(ours, ex), relmax(as.vector(b2$fhat), ex), label = "bkde2D")
})

test_that("binned local polynomial fits equal weighted least squares over the centres", {
  # Without the Gaussian's correction, the binned fit at g is the weighted
  # least-squares polynomial through the centres c with weights
  # B_c K((c - g) / h) and responses Yb_c / B_c (B, Yb: the binned weights
  # and weighted responses). lm.wfit on the scaled differences gives it
  # independently; agreement to 1e-9 relative to the response scale (the
  # moments are centred and shifted, lm.wfit uses a QR decomposition).
  set.seed(31)
  n <- 400
  cases <- list(
    list(d = 1, degree = 1, deriv = 0, kernel = "biweight", type = "product", bins = 40, h = 0.12),
    list(d = 1, degree = 1, deriv = 1, kernel = "epanechnikov", type = "product", bins = 35, h = 0.15),
    list(d = 1, degree = 2, deriv = 0, kernel = "triweight", type = "product", bins = 50, h = 0.2),
    list(d = 1, degree = 2, deriv = 1, kernel = "biweight", type = "product", bins = 41, h = 0.2),
    list(d = 2, degree = 1, deriv = 0, kernel = "epanechnikov", type = "product", bins = c(15, 12), h = c(0.3, 0.35)),
    list(d = 2, degree = 1, deriv = 0, kernel = "triweight", type = "spherical", bins = c(13, 13), h = 0.45))
  for (cs in cases) {
    x <- matrix(runif(n * cs$d), n)
    y <- cbind(sin(4 * x[, 1]) + rnorm(n, sd = 0.1), 3 + x[, cs$d]^2)
    w <- rexp(n)
    g <- matrix(runif(20 * cs$d, 0.2, 0.8), 20)
    if (cs$d == 1) { x <- x[, 1]; g <- g[, 1] }
    db <- dense_bins(x, rep_len(cs$bins, cs$d))
    B <- drop(crossprod(db$W, w))
    Yb <- crossprod(db$W, w * y)
    k <- kernel_codes[[cs$kernel]]
    h <- rep_len(cs$h, cs$d)
    G <- as.matrix(g)
    want <- matrix(NA_real_, nrow(G), 2)
    for (i in seq_len(nrow(G))) {
      U <- sweep(db$centres, 2, G[i, ]) / rep(h, each = nrow(db$centres))
      kw <- B * ref_kernel(U, k[1], k[2], cs$type)
      use <- kw > 0
      X <- if (cs$d == 1) outer(U[use, 1], 0:cs$degree, `^`) else cbind(1, U[use, , drop = FALSE])
      for (j in 1:2) {
        cf <- lm.wfit(X, Yb[use, j] / B[use], kw[use])$coefficients
        want[i, j] <- if (cs$deriv == 0) cf[1] else cf[2] / h[1]
      }
    }
    info <- sprintf("d = %d, degree %d, deriv %d, %s %s", cs$d, cs$degree, cs$deriv,
                    cs$kernel, cs$type)
    got <- kr(x, y, g, cs$h, cs$kernel, cs$type, weights = w, degree = cs$degree,
              deriv = cs$deriv, binned = cs$bins)
    expect_lte(max(abs(got - want)) / max(abs(want)), 1e-9, label = info)
  }
})

test_that("binned local polynomial fits are close to the exact ones and closer than the peer's", {
  # Gaussian, binned = TRUE (bins at most h / 2 wide): the leading term of
  # the interpolation error, of order (delta / h)^2, is taken off the
  # moments, so what is left is of order (delta / h)^3: relative to the
  # largest value, below 2e-5 for fits and 1e-3 for first derivatives here
  # (measured 3e-6 to 1e-4), and at most a tenth of the error of the binned
  # peer at the same bins, which keeps the uncorrected error.
  set.seed(32)
  n <- 20000
  x <- runif(n)
  y <- sin(6 * x) + rnorm(n, sd = 0.3)
  h <- 0.02
  rel <- function(a, b) max(abs(a - b)) / max(abs(b))
  for (deg in 1:2) for (dv in 0:1) {
    info <- sprintf("degree %d, deriv %d", deg, dv)
    tol <- if (dv == 0) 2e-5 else 1e-3
    # The peer's grid: the data range in 401 points, as the default count.
    lp <- KernSmooth::locpoly(x, y, drv = dv, degree = deg, bandwidth = h, gridsize = 401,
                              range.x = range(x))
    ex <- kr(x, y, lp$x, h, "gaussian", degree = deg, deriv = dv)
    bn <- kr(x, y, lp$x, h, "gaussian", degree = deg, deriv = dv, binned = TRUE)
    expect_lte(rel(bn, ex), tol, label = info)
    expect_lte(rel(bn, ex), rel(lp$y, ex) / 10, label = paste(info, "against the peer"))
  }
  # Two coordinates, local linear, on a tensor grid.
  x2 <- cbind(x, runif(n))
  y2 <- sin(6 * x2[, 1]) + x2[, 2]^2 + rnorm(n, sd = 0.3)
  g2 <- as.matrix(expand.grid(seq(0.05, 0.95, length.out = 19), seq(0.05, 0.95, length.out = 19)))
  ex <- kr(x2, y2, g2, c(0.06, 0.08), "gaussian", degree = 1)
  bn <- kr(x2, y2, g2, c(0.06, 0.08), "gaussian", degree = 1, binned = TRUE)
  expect_lte(rel(bn, ex), 2e-5, label = "2-D local linear")
})

test_that("binned = TRUE keeps the bins within the stated width; a count that cannot gets a warning", {
  # Heavy tails: 401 bins over the range of 1e4 Cauchy draws would be 53
  # bandwidths wide (an error of several times the peak). The count is
  # chosen so that bins are at most h / 2 wide for the Gaussian.
  set.seed(2)
  xc <- rcauchy(1e4)
  g <- seq(-5, 5, by = 0.01)
  expect_silent(bn <- kernel_density(xc, g, "nrd0", "gaussian", binned = TRUE))
  ex <- kernel_density(xc, g, "nrd0", "gaussian")
  expect_lte(diff(range(xc)) / (bn$bins - 1), bn$bandwidth / 2)
  expect_lte(max(abs(bn$y - ex$y)) / max(ex$y), 1e-3)
  # A quarter of a bandwidth for the other kernels; never fewer than the
  # default count.
  fe <- kernel_density(xc, g, 0.5, "epanechnikov", binned = TRUE)
  expect_lte(diff(range(xc)) / (fe$bins - 1), 0.5 / 4)
  expect_identical(kernel_density(runif(50), 0.5, 0.3, binned = TRUE)$bins, 401L)
  # The user's count: kept, with a warning that gives the width in
  # bandwidths and the count that would do.
  expect_warning(r <- kernel_density(cars$speed, c(10, 15), 4, binned = 2),
                 "bins are 5.25 bandwidths wide.*22 bins keep them within it")
  expect_identical(r$bins, 2L)
  expect_warning(kernel_regression(cbind(cars$speed, cars$dist), cars$dist, cbind(15, 40),
                                   c(4, 20), binned = c(50, 5)),
                 "in coordinate 2")
  # More bins than 2^20 cells would be needed: the most the mode uses, and
  # a warning with the figure.
  x <- c(0, 1e9, runif(100))
  expect_warning(kernel_density(x, 0.5, 0.01, binned = TRUE),
                 "9.54e\\+04 bandwidths wide.*exceed the 2\\^20 cells")
})

test_that("the binning routines refuse malformed arguments without a crash", {
  # Called directly, as a careless caller of the compiled layer would:
  # every case is an R error, none reaches memory outside its vectors.
  bl <- function(x, cols, bins, curv, wmax, range = NULL)
    .Call(Tavirel:::C_bin_linear, x, cols, bins, curv, wmax, range)
  x <- runif(10)
  bad <- list(
    list(x, list(1), 5L, NULL, NULL, range(x)[1]),
    list(x, list(1), 5L, NULL, NULL, c(1, 0)),
    list(x, list(1), 5L, NULL, NULL, c(0, Inf)),
    list(x, list(1), 5L, NULL, NULL, c(NaN, 1)),
    list(x, list(1), 5L, NULL, NULL, 0:1),
    list(as.integer(1:10), list(1), 5L, NULL, NULL),
    list(x, list(1), 5, NULL, NULL),
    list(x, list(1), 1L, NULL, NULL),
    list(x, list(1), c(5L, 5L), NULL, NULL),
    list(x, list(1:3 + 0), 5L, NULL, NULL),
    list(x, list("a"), 5L, NULL, NULL),
    list(x, 1, 5L, NULL, NULL),
    list(x, list(), 5L, NULL, NULL),
    list(x, list(1), 5L, c(1, 2), NULL),
    list(x, list(1), 5L, NULL, c(1, 2)),
    list(c(x, NaN), list(1), 5L, NULL, NULL),
    list(c(x, Inf), list(1), 5L, NULL, NULL),
    list(numeric(0), list(1), 5L, NULL, NULL),
    list(matrix(x, 5), list(1), 5L, NULL, NULL),
    list(x, list(1), 5000L, NULL, NULL))
  for (i in seq_along(bad)[-length(bad)])
    expect_error(do.call(bl, bad[[i]]), "bin_linear", info = paste("case", i))
  expect_silent(do.call(bl, bad[[length(bad)]]))   # many bins, few data: fine
  bm <- function(...) .Call(Tavirel:::C_binned_moments, ...)
  X <- matrix(sort(x))
  W <- matrix(1, 10, 1)
  G <- matrix(0.5)
  mon <- matrix(0:2, ncol = 1)
  expect_error(bm(X, W, G, c(0L, 2L), 0.1, c(0, 0, 1), mon, NULL), "box starts")
  expect_error(bm(X, W, G, c(0L, 1L), 0.1, c(0, 0, 1), mon + 20L, NULL), "exponents")
  expect_error(bm(X, matrix(1, 9, 1), G, c(0L, 1L), 0.1, c(0, 0, 1), mon, NULL), "shapes")
  expect_error(bm(X, W, G, c(0L, 1L), 0.1, c(0, 0), mon, NULL), "dimensions")
  M <- bm(X, W, G, c(0L, 1L), 0.1, c(2, 1, 1), mon, NULL)
  u <- (X - 0.5) / 0.1
  K <- ifelse(abs(u) <= 1, 0.75 * (1 - u^2), 0)
  expect_close(M[1, , 1], c(sum(K), sum(K * u), sum(K * u^2)), 1e-13, "moments")
  expect_error(bm(X, W, G, c(0L, 1L), 0.1, c(2, 1, 1), mon, TRUE), "need")
  bs <- function(...) .Call(Tavirel:::C_binned_stage, ...)
  expect_error(bs(W, X[, 1], c(0.5, 0.2), 0.1, c(2, 1)), "ascend")
  expect_error(bs(W, rev(X[, 1]), 0.5, 0.1, c(2, 1)), "ascend")
  expect_error(bs(W, X[1:9, 1], 0.5, 0.1, c(2, 1)), "shapes")
  expect_error(bs(W, X[, 1], 0.5, c(0.1, 0.2), c(2, 1)), "types")
  expect_close(bs(W, X[, 1], 0.5, 0.1, c(2, 1)), sum(K), 1e-13, "stage")
  # Only the moments asked for: the others are 0, the asked ones the same.
  W2 <- cbind(1, X[, 1])
  need <- cbind(c(TRUE, FALSE, TRUE), c(FALSE, TRUE, FALSE))
  M2 <- bm(X, W2, G, c(0L, 1L), 0.1, c(2, 1, 1), mon, need)
  all2 <- bm(X, W2, G, c(0L, 1L), 0.1, c(2, 1, 1), mon, NULL)
  expect_identical(M2[as.vector(need)], all2[as.vector(need)])
  expect_true(all(M2[!as.vector(need)] == 0))
})

test_that("the counted pass, the general pass and a range from the checks give the same bits", {
  # One coordinate and a single constant column take a pass of their own
  # (two observations per step, four with the curvature column where the
  # processor has AVX); a column of ones takes the general pass,
  # and a range handed in (the checks' own) replaces the pass's search for
  # it. The three must agree bit for bit on the binned columns and the
  # cells kept, with and without the curvature columns, on sorted data,
  # ties, an odd count, the largest value alone in the last cell, and a
  # range that overflows (measured in halves).
  set.seed(3)
  bp <- function(...) Tavirel:::.bin_pass(...)
  cases <- list(unif = runif(1001), sorted = sort(rnorm(500)), ties = round(rnorm(300)),
                one = 2.5, two = c(1, 3), three = c(0, 1, 1 - 2^-40),
                top = c(runif(20), 7), wide = c(-1.6e308, rnorm(40) * 1e307, 1.7e308),
                far = 1e9 + runif(99))
  for (nm in names(cases)) for (nb in c(2L, 7L, 401L)) for (curv in list(NULL, 0.3)) {
    x <- cases[[nm]]
    h <- if (is.null(curv)) NULL else curv * max(diff(range(x)), 1)
    if (!is.null(h) && !is.finite(h)) h <- 1e307
    a <- bp(x, list(1), nb, curvature = h)
    b <- bp(x, list(rep(1, length(x))), nb, curvature = h)
    info <- sprintf("%s, %d bins, %s", nm, nb, if (is.null(h)) "no curvature" else "curvature")
    expect_bits(a$full, b$full, paste(info, ": counted against general pass"))
    expect_identical(a$keep, b$keep, info = info)
    r <- if (all(is.finite(range(x)))) bp(x, list(1), nb, curvature = h, range = range(x))
    expect_identical(r, a, info = paste(info, ": range handed in"))
    # A constant other than 1 scales the counted sums (by a power of two:
    # exactly).
    expect_bits(bp(x, list(0.5), nb, curvature = h)$full, a$full * 0.5, info)
  }
  # The checks' pass finds the range, and refuses (NULL) what is not plain
  # or not finite, grid included.
  br <- Tavirel:::.bin_range
  x <- c(3, -1, 2, 0.5)
  expect_identical(br(x, NULL), c(-1, 3))
  expect_identical(br(x, c(0, 1)), c(-1, 3))
  for (bad in list(list(c(x, NaN), NULL), list(c(x, -Inf), NULL), list(x, c(0, NA)),
                   list(x, Inf), list(numeric(0), NULL), list(1:3, NULL),
                   list(matrix(x, 2), NULL), list(x, matrix(0, 1, 1)),
                   list(structure(x, class = "foo"), NULL)))
    expect_null(do.call(br, bad))
})

test_that("a range that misses the data, or an axis too fine for its step, gives no crash", {
  # Called with a range the data overflow on both sides, and with data
  # whose range is subnormal (the reciprocal of the step overflows, so
  # positions are NaN or infinite): values or errors, every cell number on
  # the grid, in a child R process.
  run <- run_child(c(
    "bp <- Tavirel:::.bin_pass",
    "x <- c(-5, runif(1000), 7)",
    "a <- bp(x, list(1), 401L, curvature = 0.01, range = c(0.25, 0.5))",
    "b <- bp(x, list(rep(1, 1002), x), 401L, curvature = 0.01, range = c(0.25, 0.5))",
    "c2 <- bp(cbind(x, rev(x)), list(1), c(31L, 31L), curvature = c(0.1, 0.1), range = c(0.25, 0.5, 0.1, 0.2))",
    "tiny <- c(0, 1e-310, 5e-311, 1e-310)",
    "t1 <- bp(tiny, list(1), 401L, curvature = 1e-311)",
    "t2 <- bp(tiny, list(rep(1, 4)), 401L)",
    "kd <- tryCatch(kernel_density(tiny, grid = c(0, 5e-311), bandwidth = 1e-311, kernel = 'gaussian', binned = TRUE)$y, error = function(e) 'error', warning = function(w) 'warning')",
    "saveRDS(list(a = dim(a$full), b = dim(b$full), c2 = dim(c2$full), t1 = length(t1$full), t2 = length(t2$full), kd = kd), OUT)"))
  res <- expect_child_ok(run, "range missing the data")
  expect_identical(res$a, c(401L, 2L))
  expect_identical(res$b, c(401L, 4L))
  expect_identical(res$c2, c(961L, 3L))
})

# The corrected Gaussian local polynomial over the centres, densely: the
# moments S_e = sum_c B_c K(u_c) u_c^e less the interpolation term
# sum_c Q_c K(u_c) (u_c^(e+2) - (2e+1) u_c^e + e (e-1) u_c^(e-2)), with
# u_c = (c - g) / h, B and Yb the binned weights and responses, Q the
# binned f (1 - f) (delta / h)^2 / 2 (times the column); the responses are
# centred at their weighted mean first. Each grid point's coefficient by
# solve() of the small system.
dense_gauss_fit <- function(x, y, g, h, bins, degree, deriv) {
  db <- dense_bins(x, bins)
  cen <- db$centres[, 1]
  delta <- diff(range(x)) / (bins - 1)
  t <- (x - min(x)) / delta
  f <- t - pmin(floor(t), bins - 2)
  q <- if (delta <= h) f * (1 - f) * (delta / h)^2 / 2 else 0 * f
  B <- colSums(db$W)
  ybar <- sum(y) / length(y)
  Yc <- drop(crossprod(db$W, y)) - B * ybar
  Q <- drop(crossprod(db$W, q))
  QY <- drop(crossprod(db$W, q * y)) - Q * ybar
  mom <- function(u, K, Wc, Qc, e) {
    v <- sum(Wc * K * u^e)
    lower <- if (e >= 2) e * (e - 1) * u^(e - 2) else 0
    v - sum(Qc * K * (u^(e + 2) - (2 * e + 1) * u^e + lower))
  }
  vapply(g, function(gi) {
    u <- (cen - gi) / h
    K <- dnorm(u) * (abs(u) <= 5)
    S <- outer(0:degree, 0:degree, Vectorize(function(a, b) mom(u, K, B, Q, a + b)))
    Tm <- vapply(0:degree, function(a) mom(u, K, Yc, QY, a), 0)
    cf <- solve(S, Tm)
    if (deriv == 0) cf[1] + ybar else cf[deriv + 1] * factorial(deriv) / h^deriv
  }, 0)
}

test_that("in one coordinate, grid points on the centres and between them get the dense binned estimator", {
  # On a centre the kernel weights depend only on the offset, so the sums
  # are a convolution with weights computed once; between centres each
  # point has its own. Both must give the binned estimator of the dense
  # references: the grid holds every centre, points between centres, and
  # points beyond the data on both sides. Agreement to rounding (1e-11
  # relative, 1e-9 for the solved fits, which lose up to the condition of
  # the 2 x 2 or 3 x 3 system).
  set.seed(41)
  n <- 300
  x <- c(rnorm(n / 2), rnorm(n / 2, 2.5, 0.5))
  y <- sin(2 * x) + rnorm(n, sd = 0.2)
  bins <- 61
  cen <- seq(min(x), max(x), length.out = bins)
  g <- sort(c(cen, (cen[-1] + cen[-bins]) / 2 + 0.1 * diff(cen)[1], min(x) - 0.3,
              max(x) + c(0.2, 5)))
  on <- g %in% cen
  expect_true(sum(on) == bins)
  for (kernel in c("gaussian", "epanechnikov", "biweight", "triangle")) {
    k <- kernel_codes[[kernel]]
    h <- if (k[1] == 0) 0.25 else 0.4     # bins of 0.27 h and 0.17 h
    S <- if (k[1] == 0) dense_gauss_binned(x, cbind(1, y), g, h, bins)
         else {
           db <- dense_bins(x, bins)
           ref_sums(db$centres, crossprod(db$W, cbind(1, y)), g, k[1], k[2], "product", h)
         }
    expect_close(kd(x, g, h, kernel, binned = bins), S[, 1] / (n * h), 1e-11,
                 paste(kernel, "density"))
    want <- S[, 2] / S[, 1]
    want[!(S[, 1] > 0)] <- NA
    expect_close(kr(x, y, g, h, kernel, binned = bins), want, 1e-11,
                 paste(kernel, "local constant"))
  }
  # The Gaussian local linear and quadratic fits and the slope, with the
  # correction in every moment, where the fit is determined (within the
  # data's range).
  inside <- g >= min(x) & g <= max(x)
  for (cs in list(c(1, 0), c(1, 1), c(2, 0), c(2, 1))) {
    got <- kr(x, y, g[inside], 0.25, "gaussian", degree = cs[1], deriv = cs[2], binned = bins)
    want <- dense_gauss_fit(x, y, g[inside], 0.25, bins, cs[1], cs[2])
    expect_lte(max(abs(got - want)) / max(abs(want)), 1e-9,
               label = sprintf("Gaussian degree %d deriv %d", cs[1], cs[2]))
  }
  # Far from the origin: the same data shifted by 1e6. The offsets come
  # from the lattice (k delta), so the estimate moves by no more than the
  # data's own rounding at that magnitude (1e6 * 2^-52 over h = 0.25:
  # about 1e-9 of a bandwidth).
  for (deg in 0:1) {
    far <- kr(x + 1e6, y, g + 1e6, 0.25, "gaussian", degree = deg, binned = bins)
    near <- kr(x, y, g, 0.25, "gaussian", degree = deg, binned = bins)
    ok <- !is.na(near)
    expect_identical(is.na(far), !ok)
    expect_lte(max(abs(far[ok] - near[ok])), 1e-7, label = sprintf("shifted, degree %d", deg))
  }
  fd <- kd(x + 1e6, g + 1e6, 0.25, "gaussian", binned = bins)
  expect_close(fd, kd(x, g, 0.25, "gaussian", binned = bins), 1e-7, "shifted density")
})

test_that("the axis sums and the fit solve refuse malformed arguments without a crash", {
  # Called directly with careless arguments in a child R process: each is
  # an R error, none a crash; the well-formed calls give the dense values.
  run <- run_child(c(
    "bl <- function(...) .Call(Tavirel:::C_binned_lattice, ...)",
    "bf <- function(...) .Call(Tavirel:::C_binned_fit, ...)",
    "A <- matrix(c(0, 1, 2, 1, 0), 5)",
    "tm <- matrix(c(1, 1, 0, 1), 1)",
    "bad <- list(",
    "  quote(bl(1:5, c(0, 1), 2, 1, c(0, 0), tm)),",
    "  quote(bl(A, 0, 2, 1, c(0, 0), tm)),",
    "  quote(bl(A, c(0, 0), 2, 1, c(0, 0), tm)),",
    "  quote(bl(A, c(0, Inf), 2, 1, c(0, 0), tm)),",
    "  quote(bl(A, c(NaN, 1), 2, 1, c(0, 0), tm)),",
    "  quote(bl(A, c(0, 1), 2, -1, c(0, 0), tm)),",
    "  quote(bl(A, c(0, 1), 2, 1, c(1e300, 0), tm)),",
    "  quote(bl(A, c(0, 1), 2, 1, c(0, 0), c(1, 1, 0, 1))),",
    "  quote(bl(A, c(0, 1), 2, 1, c(0, 0), matrix(c(1, 2, 0, 1), 1))),",
    "  quote(bl(A, c(0, 1), 2, 1, c(0, 0), matrix(c(0, 1, 0, 1), 1))),",
    "  quote(bl(A, c(0, 1), 2, 1, c(0, 0), matrix(c(1, 1, -1, 1), 1))),",
    "  quote(bl(A, c(0, 1), 2, 1, c(0, 0), matrix(c(1, 1, 99, 1), 1))),",
    "  quote(bl(A, c(0, 1), 2, 1, c(0, 0), matrix(c(1, 1, NaN, 1), 1))),",
    "  quote(bf(matrix(1, 3, 4), 2, 1, 1, 1e-9)),",
    "  quote(bf(matrix(1, 3, 5), 2, 1, 3, 1e-9)),",
    "  quote(bf(matrix(1, 3, 5), 20, 1, 1, 1e-9)),",
    "  quote(bf(matrix(1L, 3, 5), 2, 1, 1, 1e-9)),",
    "  quote(bf(matrix(1, 3, 5), 2, 1, 1, 'a')))",
    "errs <- vapply(bad, function(e) inherits(tryCatch(eval(e), error = function(c) c), 'error'), NA)",
    # A grid far outside, NaN grid points, a huge bandwidth: values, no crash.
    "out <- c(bl(A, c(0, 1), c(-1e300, 1e300, NaN), 1, c(0, 0), tm),",
    "         bl(A, c(0, 1), c(2, 2.5), 1e300, c(0, 0), tm))",
    "wide <- bl(A, c(0, 1), 2, 3, c(2, 1), tm)",
    "S <- bf(cbind(2, 0, 1, 3, 1), 2, 1, 1, 1e-9)",
    "sing <- bf(cbind(1, 1, 1, 1, 1), 2, 1, 1, 1e-9)",
    "saveRDS(list(errs = errs, out = out, wide = wide, S = S, sing = sing), OUT)"))
  res <- expect_child_ok(run, "axis sums")
  expect_true(all(res$errs))
  expect_identical(res$out[1:3], c(0, 0, 0))
  expect_close(res$out[4:5], rep(4 * dnorm(0), 2), 1e-12, "huge bandwidth")
  # Epanechnikov, h = 3 over centres 0..4 at g = 2: weights of u = -2/3 .. 2/3.
  u <- ((0:4) - 2) / 3
  expect_close(res$wide, sum(c(0, 1, 2, 1, 0) * 0.75 * (1 - u^2)), 1e-14, "axis sum")
  # S = [[2, 0], [0, 1]], T = (3, 1): the intercept 3 / 2.
  expect_close(res$S, 1.5, 1e-15, "solve")
  expect_true(is.na(res$sing))
})
