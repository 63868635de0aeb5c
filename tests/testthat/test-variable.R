# Nearest-neighbour and sample-point bandwidths, against all-pairs
# computations in R at the bandwidths the results record. Tolerance 1e-10
# relative: the estimates are ratios of sums of at most a few hundred
# terms, formed in another order than in R, and the local fits solve
# systems whose condition is modest at these windows.

set.seed(20261226)
x1 <- rlnorm(150)
y1 <- sin(2 * x1) + rnorm(150, sd = 0.2)
w1 <- runif(150, 0.2, 3)
X2 <- cbind(rnorm(120), 3 * rnorm(120) + 1)
y2 <- X2[, 1] - 0.2 * X2[, 2]^2 + rnorm(120, sd = 0.1)
w2 <- runif(120, 0.5, 2)
g1 <- c(seq(-0.5, 6, length.out = 27), x1[c(3, 50)])
G2 <- as.matrix(expand.grid(seq(-2, 2, length.out = 5), seq(-5, 7, length.out = 5)))

test_that("nearest-neighbour bandwidths are the exact k-th distances", {
  cases <- list(
    list(x = x1, g = g1, k = 1, type = "product", metric = "maximum"),
    list(x = x1, g = g1, k = 23, type = "product", metric = "maximum"),
    list(x = x1, g = g1, k = 150, type = "product", metric = "maximum"),
    list(x = X2, g = G2, k = 17, type = "product", metric = "maximum"),
    list(x = X2, g = G2, k = 17, type = "spherical", metric = "Euclidean"),
    list(x = X2, g = G2, k = 120, type = "spherical", metric = "Euclidean"))
  # Larger samples (the cells of 2 to 4 coordinates hold several points
  # each) and five coordinates (the slab of the first coordinate).
  set.seed(7)
  X3 <- cbind(rnorm(3000), runif(3000, 0, 16), rexp(3000))
  G3 <- rbind(X3[1:5, ] + 0.01, c(0, 8, 1), c(-5, -3, 9), c(6, 20, -1))
  X5 <- matrix(rnorm(1500), 300)
  cases <- c(cases, list(
    list(x = X3[, 1:2], g = G3[, 1:2], k = 40, type = "product", metric = "maximum"),
    list(x = X3[, 1:2], g = G3[, 1:2], k = 3000, type = "spherical", metric = "Euclidean"),
    list(x = X3, g = G3, k = 1, type = "product", metric = "maximum"),
    list(x = X3, g = G3, k = 77, type = "spherical", metric = "Euclidean"),
    list(x = X5, g = X5[1:4, ] / 2, k = 12, type = "product", metric = "maximum")))
  for (cs in cases) {
    f <- kernel_density(cs$x, cs$g, knn = cs$k, type = cs$type)
    sc <- f$variable$scale
    sds <- apply(as.matrix(cs$x), 2, sd)
    if (is.matrix(cs$x)) expect_equal(sc, 2^round(log2(sds)))   # powers of two near the sds
    r <- ref_knn(cs$x, cs$g, cs$k, sc, if (cs$metric == "maximum") "max" else "euc")
    info <- sprintf("k = %d, %s, d = %d", cs$k, cs$type, NCOL(cs$x))
    want <- if (is.matrix(cs$x)) outer(r, sc) else r
    # The Euclidean distance may be raised by an ulp or two, so that the
    # library's ball (a sum of squares at most 1) holds the k-th nearest.
    if (cs$metric == "Euclidean") expect_close(f$bandwidth, want, 1e-15, info)
    else expect_bits(f$bandwidth, want, info)
    expect_identical(f$variable$distance, if (is.matrix(cs$x)) cs$metric else "absolute")
  }
  # span: k = ceiling(span * n), a product that rounds just above a whole
  # number counting as that number (0.3 * 150 = 45).
  expect_identical(kernel_density(x1, g1, span = 0.3)$variable$k, 45)
  expect_identical(kernel_density(x1, g1, span = 0.301)$variable$k, 46)
})

test_that("the balloon density matches all pairs at the recorded bandwidths", {
  cases <- expand.grid(kernel = c("epanechnikov", "uniform", "gaussian", "biweight"),
                       d = 1:2, weighted = c(FALSE, TRUE), stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    x <- if (cs$d == 1L) x1 else X2
    g <- if (cs$d == 1L) g1 else G2
    w <- if (cs$weighted) (if (cs$d == 1L) w1 else w2)
    for (type in if (cs$d == 1L) "product" else c("product", "spherical")) {
      if (type == "spherical" && cs$kernel == "biweight") next
      f <- kernel_density(x, g, span = 0.2, kernel = cs$kernel, type = type, weights = w)
      kc <- kernel_codes[[cs$kernel]]
      ref <- ref_balloon(x, g, f$bandwidth, kc[1], kc[2], type, w)
      expect_close(f$y, ref, 1e-10, paste(cs$kernel, type, cs$d, cs$weighted))
    }
  }
})

test_that("the balloon density in three coordinates matches all pairs", {
  # Windows found by the cells of a larger sample, then the library's sums.
  set.seed(8)
  X3 <- cbind(rnorm(3000), runif(3000, 0, 16), rexp(3000))
  G3 <- rbind(X3[1:5, ] + 0.01, c(0, 8, 1), c(-5, -3, 9))
  w3 <- rexp(3000)
  for (kern in c("uniform", "epanechnikov")) for (type in c("product", "spherical")) {
    f <- kernel_density(X3, G3, knn = 60, kernel = kern, type = type, weights = w3)
    kc <- kernel_codes[[kern]]
    expect_close(f$y, ref_balloon(X3, G3, f$bandwidth, kc[1], kc[2], type, w3), 1e-10,
                 paste(kern, type))
  }
})

test_that("the uniform kernel's window counts the k-th neighbour on its edge", {
  # Data on a lattice of 1/8 (exact differences): at g = 0.3 the 5 nearest
  # of 0:15 / 8 are 0.25, 0.375, 0.125, 0.5 and 0, at distance 0.3 exactly
  # as R computes it; the window holds exactly these 5.
  x <- (0:15) / 8
  f <- kernel_density(x, 0.3, knn = 5, kernel = "uniform")
  expect_bits(f$bandwidth, 0.3 - 0)
  expect_bits(f$y, 5 * 0.5 / (16 * 0.3))
  # k observations on a grid point: bandwidth 0 and NA.
  f0 <- kernel_density(c(1, 1, 1, 2), c(1, 1.5), knn = 2)
  expect_identical(f0$bandwidth[1], 0)
  expect_true(is.na(f0$y[1]) && !is.na(f0$y[2]))
})

test_that("nearest-neighbour local polynomials match weighted least squares", {
  tab <- rbind(data.frame(d = 1L, degree = 0:2, deriv = 0L),
               data.frame(d = 1L, degree = 1:2, deriv = 1L),
               data.frame(d = 2L, degree = 0:1, deriv = 0L))
  for (i in seq_len(nrow(tab))) for (weighted in c(FALSE, TRUE)) {
    cs <- tab[i, ]
    x <- if (cs$d == 1L) x1 else X2
    y <- if (cs$d == 1L) y1 else y2
    g <- if (cs$d == 1L) g1[g1 > 0.2 & g1 < 4] else G2[abs(G2[, 1]) < 2, ]
    w <- if (weighted) (if (cs$d == 1L) w1 else w2)
    for (kern in c("epanechnikov", "gaussian")) {
      r <- kernel_regression(x, y, g, span = 0.25, kernel = kern, degree = cs$degree,
                             deriv = cs$deriv, weights = w)
      kc <- kernel_codes[[kern]]
      ref <- ref_vb_locpoly(x, y, g, r$bandwidth, kc[1], kc[2], cs$degree, w = w,
                            coef = cs$deriv)
      info <- sprintf("d %d degree %d deriv %d %s weighted %s", cs$d, cs$degree, cs$deriv,
                      kern, weighted)
      expect_close(r$fit, ref, 1e-10, info)
      kk <- ceiling(0.25 * NROW(x))
      expect_bits(r$bandwidth, if (cs$d == 1L) ref_knn(x, g, kk) else
        outer(ref_knn(x, g, kk, c(1, 4)), c(1, 4)), info)
    }
  }
})

test_that("the local linear fit agrees with locfit's nearest-neighbour fit", {
  skip_if_not_installed("locfit")
  # locfit's nn = span takes the distance to the span * n-th nearest point
  # and, with ev = points, fits at those points exactly (no interpolation).
  set.seed(2)
  n <- 200
  x <- sort(runif(n))
  y <- sin(6 * x) + rnorm(n, sd = 0.2)
  g <- seq(0.05, 0.95, length.out = 19)
  for (span in c(0.1, 0.3, 0.7)) {
    lf <- locfit::locfit(y ~ locfit::lp(x, nn = span, deg = 1), kern = "epan", ev = g)
    r <- kernel_regression(x, y, g, span = span, degree = 1)
    # Both solve the same 2 x 2 systems: agreement to rounding.
    expect_close(r$fit, predict(lf, where = "ev"), 1e-10, sprintf("span %g", span))
  }
})

test_that("at each grid point the fit and band are the fixed-bandwidth ones at h(g)", {
  g <- c(0.8, 1.7, 3)
  r <- kernel_regression(x1, y1, g, span = 0.3, se = TRUE, weights = w1)
  rc <- kernel_regression(x1, y1, g, span = 0.3, se = TRUE, band.type = "classical")
  f <- kernel_density(x1, g, span = 0.3, se = TRUE)
  for (i in seq_along(g)) {
    fix <- kernel_regression(x1, y1, g[i], bandwidth = r$bandwidth[i], se = TRUE,
                             weights = w1)
    for (v in c("fit", "se", "centre", "lower", "upper", "sigma2"))
      expect_close(r[[v]][i], fix[[v]], 1e-10, paste(v, i))
    fixc <- kernel_regression(x1, y1, g[i], bandwidth = rc$bandwidth[i], se = TRUE,
                              band.type = "classical")
    for (v in c("fit", "se", "lower", "upper"))
      expect_close(rc[[v]][i], fixc[[v]], 1e-10, paste("classical", v, i))
    fd <- kernel_density(x1, g[i], bandwidth = f$bandwidth[i], se = TRUE,
                         band.type = "classical")
    for (v in c("y", "se", "lower", "upper"))
      expect_close(f[[v]][i], fd[[v]], 1e-10, paste("density", v, i))
  }
  expect_identical(c(r$band, rc$band, f$band), c("rbc", "classical", "classical"))
})

test_that("the square-root law follows its ladder and matches all pairs", {
  for (d in 1:2) for (weighted in c(FALSE, TRUE)) {
    x <- if (d == 1L) x1 else X2
    g <- if (d == 1L) g1 else G2
    w <- if (weighted) (if (d == 1L) w1 else w2)
    f <- kernel_density(x, g, adaptive = TRUE, weights = w, se = TRUE)
    h <- f$bandwidth
    Hobs <- as.matrix(f$variable$obs_bandwidth)
    info <- sprintf("d = %d, weighted %s", d, weighted)
    expect_close(f$y, ref_sample_point(x, g, Hobs, 2, 1, w = w), 1e-10, info)
    # The rule: h_j = h (f_p(x_j) / G)^(-1/2) rounded to the nearest rung
    # h 2^(i / 32), f_p the fixed estimate at h, G its geometric mean.
    ww <- if (is.null(w)) rep(1, NROW(x)) else w
    fp <- ref_balloon(x, x, matrix(h, NROW(x), d, byrow = TRUE), 2, 1, w = w)
    G <- exp(sum(ww * log(fp)) / sum(ww))
    expect_close(f$variable$pilot, fp, 1e-10, info)
    raw <- 32 * log2(pmin(100, pmax(1 / 100, fp / G))^(-1/2))
    rung <- 32 * log2(Hobs[, 1] / h[1])
    expect_true(all(abs(rung - round(rung)) < 1e-9), info)
    expect_true(all(abs(rung - raw) <= 0.5 + 1e-9), info)
    # The classical band's variance, each kernel at its own bandwidth.
    Kh <- function(gi) {
      U <- (as.matrix(x) - matrix(gi, NROW(x), d, byrow = TRUE)) / Hobs
      ref_kernel(U, 2, 1) / apply(Hobs, 1, prod)
    }
    v <- vapply(seq_len(NROW(g)), function(i) {
      k <- Kh(as.matrix(g)[i, ])
      sum(ww^2) / sum(ww)^2 * (sum(ww * k^2) / sum(ww) - (sum(ww * k) / sum(ww))^2)
    }, 0)
    expect_close(f$se, sqrt(pmax(v, 0)), 1e-9, paste("se", info))
  }
})

test_that("above 10000 observations the interpolated pilot keeps the rungs", {
  set.seed(5)
  x <- rlnorm(12000)
  f <- kernel_density(x, c(0.5, 1, 3), adaptive = TRUE)
  h <- f$bandwidth
  fp <- kernel_density(x, x, bandwidth = h)$y    # the pilot at every observation
  G <- exp(mean(log(fp)))
  raw <- 32 * (-0.5) * log2(pmin(100, pmax(1 / 100, fp / G)))
  rung <- 32 * log2(f$variable$obs_bandwidth / h)
  # The pilot has a kink in its slope at every x_j -/+ h, so linear
  # interpolation at spacing h / 4 is good to about 1e-3 (median), a few
  # percent at worst in the sparse tail (measured on these data: median
  # 9e-4, largest 0.044), which moves a bandwidth by at most one rung.
  e <- abs(f$variable$pilot / fp - 1)
  expect_lt(median(e), 2e-3)
  expect_lt(max(e), 0.1)
  expect_true(all(abs(rung - raw) <= 1.5))
  expect_gt(mean(abs(rung - raw) <= 0.5 + 1e-9), 0.95)
  expect_identical(f$variable$pilot_method, "interpolated")
  expect_identical(kernel_density(x1, adaptive = TRUE)$variable$pilot_method, "exact")
})

test_that("the local factors are clipped to [1/10, 10] where the pilot spikes or vanishes", {
  # Isolated points and groups of ties at bandwidth 0.4 (Epanechnikov, no
  # other observation within 0.4 of any point), so that the pilot is
  # exactly K(0) c / (n h) at a point with c copies, and the factors are
  # known: log(f_p / G) clipped to [-log(100), log(100)].
  cases <- list(
    spike = c(1:5000, rep(2500.5, 200)),              # the ties 163 x G
    lone = c(rep(10 * (1:25) + 0.5, each = 200), 1000, 2000, 3000))  # lone G / 199
  for (nm in names(cases)) for (d in 1:2) {
    v <- cases[[nm]]
    x <- if (d == 1L) v else cbind(v, 0)
    cnt <- as.vector(table(v)[as.character(v)])
    n <- length(v)
    fp <- cnt * 0.75^d / (n * 0.4^d)
    G <- exp(mean(log(fp)))
    expect_true(any(fp / G > 100) || any(fp / G < 1 / 100), nm)
    rung <- round(-16 * log2(pmin(100, pmax(1 / 100, fp / G))))
    g <- if (d == 1L) c(2500.5, 1000, 1000.3) else cbind(c(2500.5, 1000, 1000.3), 0)
    f <- kernel_density(x, g, adaptive = TRUE, bandwidth = 0.4)
    info <- sprintf("%s, d = %d", nm, d)
    Hobs <- as.matrix(f$variable$obs_bandwidth)
    expect_close(f$variable$pilot, fp, 1e-12, info)
    expect_equal(32 * log2(Hobs[, 1] / 0.4), rung, tolerance = 1e-9, info = info)
    expect_true(any(abs(rung) == 106), info)
    expect_close(f$y, ref_sample_point(x, g, Hobs, 2, 1), 1e-10, info)
  }
})

test_that("with `support` each kernel carries the boundary correction at its own bandwidth", {
  # Against all pairs with the truncated moments by integrate(): the
  # sample-point law (the pilot the bounded fixed estimate) and the balloon
  # estimate, unweighted and weighted, the Epanechnikov and biweight
  # kernels; grid points at, near and far from the end at 0 and one
  # outside the support.
  g <- c(-0.1, 0, 0.02, 0.1, 0.3, 0.8, 2, x1[7])
  cases <- expand.grid(kernel = c("epanechnikov", "biweight"), weighted = c(FALSE, TRUE),
                       stringsAsFactors = FALSE)
  pq <- list(epanechnikov = c(2, 1), biweight = c(2, 2))
  for (i in seq_len(nrow(cases))) {
    kn <- cases$kernel[i]
    w <- if (cases$weighted[i]) w1
    p <- pq[[kn]][1]; q <- pq[[kn]][2]
    info <- paste(kn, if (is.null(w)) "unweighted" else "weighted")
    f <- kernel_density(x1, g, adaptive = TRUE, support = c(0, Inf), kernel = kn, weights = w)
    h <- f$bandwidth
    fb <- kernel_density(x1, x1, bandwidth = h, support = c(0, Inf), kernel = kn, weights = w)
    expect_bits(f$variable$pilot, fb$y)
    ww <- if (is.null(w)) rep(1, length(x1)) else w
    pos <- f$variable$pilot > 0
    G <- exp(sum(ww[pos] * log(f$variable$pilot[pos])) / sum(ww[pos]))
    rung <- 32 * log2(f$variable$obs_bandwidth / h)
    raw <- ifelse(pos, -16 * log2(pmin(100, pmax(1 / 100, f$variable$pilot / G))), 0)
    expect_true(all(abs(rung - raw) <= 0.5 + 1e-9), info)
    # The reference: observations grouped by their bandwidth.
    hj <- f$variable$obs_bandwidth
    ref <- vapply(g, function(gi) {
      if (gi < 0) return(0)
      tot <- 0
      for (hc in unique(hj)) {
        j <- hj == hc
        tot <- tot + ref_bounded(x1[j], gi, hc, p, q, c(0, Inf), w = ww[j])$lin * sum(ww[j])
      }
      max(tot / sum(ww), 0)
    }, 0)
    expect_close(f$y, ref / f$mass, 1e-9, paste("sqrt law", info))
    # Divided by its mass, it integrates to 1 over the support (a fine
    # trapezoid rule up to beyond every window).
    gg <- seq(0, max(x1) + max(f$variable$obs_bandwidth), by = 0.0025)
    yy <- predict(f, gg)
    expect_lt(abs(sum(diff(gg) * (head(yy, -1) + tail(yy, -1)) / 2) - 1), 1e-3)
    fn <- kernel_density(x1, g, span = 0.2, support = c(0, Inf), kernel = kn, weights = w)
    refn <- vapply(seq_along(g), function(k)
      ref_bounded(x1, g[k], fn$bandwidth[k], p, q, c(0, Inf), w = w)$y, 0)
    expect_close(fn$y, refn, 1e-9, paste("balloon", info))
    expect_bits(fn$bandwidth, ref_knn(c(x1, -x1), g, 30))
  }
  # Farther from the end than every bandwidth, the corrected kernels are
  # the plain ones (the estimate divided by its mass).
  fa <- kernel_density(x1, c(3, 4), adaptive = TRUE, support = c(0, Inf), bandwidth = 0.3)
  expect_true(max(fa$variable$obs_bandwidth) < 3)
  expect_close(fa$y * fa$mass, ref_sample_point(x1, c(3, 4), fa$variable$obs_bandwidth, 2, 1),
               1e-12, "interior")
  # predict() refits with the support.
  expect_bits(predict(f, g[4:5]), f$y[4:5])
})

test_that("with `support` the k-th distance counts the mirror images across the ends", {
  # The images L - (x - L) of the observations above L and U - (x - U) of
  # those below U join the observations for the distance only; against
  # the k-th smallest of all the distances in R, bit for bit (|x - g| is
  # one rounding in both). Both ends, one end, observations on the ends
  # (their own images, counted once), ties, weights (not counted), k up
  # to n, grid points at, near and beyond the ends.
  set.seed(11)
  u <- c(0, 0, runif(60), 1, 0.5, 0.5)
  xu <- 2 - rexp(40)
  xu <- xu[xu > -3]
  cases <- list(
    list(x = x1, sup = c(0, Inf), g = c(0, 0.01, 0.1, 0.5, 3, 12), k = c(1, 23, 150)),
    list(x = u, sup = c(0, 1), g = c(-0.2, 0, 1e-3, 0.3, 0.5, 0.97, 1, 1.5), k = c(1, 2, 4, 30, 65)),
    list(x = xu, sup = c(-Inf, 2), g = c(-4, 0, 1.9, 2, 2.5), k = c(1, 9, length(xu))))
  for (cs in cases) {
    L <- cs$sup[1]; U <- cs$sup[2]
    img <- c(if (is.finite(L)) L - (cs$x[cs$x > L] - L), if (is.finite(U)) U - (cs$x[cs$x < U] - U))
    for (k in cs$k) {
      info <- sprintf("support [%g, %g], k = %d", L, U, k)
      f <- kernel_density(cs$x, cs$g, knn = k, support = cs$sup, weights = seq_along(cs$x))
      expect_bits(f$bandwidth, ref_knn(c(cs$x, img), cs$g, k), info)
    }
  }
  # An evenly spread sample on [0, 1]: with the images the window at an
  # end is as wide as in the middle, k / (2 n); without them it would be
  # twice that at the ends.
  xs <- (1:999) / 1000
  f <- kernel_density(xs, c(0, 0.002, 0.5, 1), knn = 100, support = c(0, 1))
  expect_close(f$bandwidth, rep(0.05, 4), 1e-12, "even sample")
  expect_close(kernel_density(xs, c(0, 0.5), knn = 100)$bandwidth, c(0.1, 0.05), 1e-12, "plain")
})

test_that("the results do not depend on the order of the observations", {
  # The data are sorted inside (ties in their order), and the per
  # observation results come back in the data's order: a permutation of
  # the data permutes those and leaves the estimates' bits alone (ties and
  # signed zeros unweighted, where the order within a tie cannot matter;
  # distinct values with weights and responses).
  set.seed(9)
  xt <- c(round(rlnorm(300), 1), -0, 0, -0)
  xc <- rlnorm(200)
  wc <- runif(200)
  yc <- sin(xc) + rnorm(200, sd = 0.1)
  g <- c(0, 0.5, 1, 2.5, 7)
  # The third with more than 10000 observations: the interpolated pilot.
  cases <- list(list(x = xt, w = NULL, y = NULL), list(x = xc, w = wc, y = yc),
                list(x = rlnorm(12000), w = wc, y = NULL))
  for (i in seq_along(cases)) {
    cs <- cases[[i]]
    n <- length(cs$x)
    p <- sample(n)
    w <- if (!is.null(cs$w)) rep_len(cs$w, n)
    info <- paste("case", i)
    a <- kernel_density(cs$x, g, adaptive = TRUE, weights = w, se = i < 3L)
    b <- kernel_density(cs$x[p], g, adaptive = TRUE, weights = w[p], se = i < 3L)
    expect_bits(b$y, a$y, info)
    if (i < 3L) expect_bits(b$se, a$se, info)
    expect_bits(b$variable$obs_bandwidth, a$variable$obs_bandwidth[p], info)
    expect_bits(b$variable$pilot, a$variable$pilot[p], info)
    expect_bits(kernel_density(cs$x[p], g, knn = 25, weights = w[p])$y,
                kernel_density(cs$x, g, knn = 25, weights = w)$y, info)
    if (!is.null(cs$y))
      for (deg in 0:1)
        expect_bits(kernel_regression(cs$x[p], cs$y[p], g[2:4], knn = 40, weights = w[p],
                                      degree = deg)$fit,
                    kernel_regression(cs$x, cs$y, g[2:4], knn = 40, weights = w,
                                      degree = deg)$fit, paste(info, "degree", deg))
  }
})

test_that("predict() evaluates the variable bandwidths at the new points", {
  f <- kernel_density(x1, g1, span = 0.2)
  expect_bits(predict(f, g1[c(5, 9)]), f$y[c(5, 9)])
  r <- kernel_regression(x1, y1, g1[g1 > 0.2 & g1 < 4], knn = 30, se = TRUE)
  expect_bits(predict(r, r$x[2:3]), r$fit[2:3])
  fa <- kernel_density(x1, g1, adaptive = TRUE, bandwidth = 0.5)
  expect_bits(predict(fa, g1[4]), fa$y[4])
  f2 <- kernel_density(X2, G2, span = 0.3, type = "spherical")
  expect_bits(predict(f2, G2[7:8, ]), f2$y[7:8])
})

test_that("print, summary, plot and as.data.frame show the variable bandwidth", {
  f <- kernel_density(x1, span = 0.2, se = TRUE)
  expect_length(f$y, 512L)
  expect_output(print(f), "nearest neighbours, h = .* to .*k = 30 nearest")
  expect_output(print(kernel_density(x1, adaptive = TRUE)), "square-root law")
  expect_output(print(kernel_regression(X2, y2, span = 0.3, gridsize = 5)),
                "maximum distance on coordinates / 1, 4")
  expect_output(print(summary(f)), "Estimate")
  pdf(NULL)
  on.exit(dev.off())
  expect_silent(plot(f))
  expect_silent(plot(kernel_regression(x1, y1, span = 0.3, se = TRUE), rug = FALSE))
  expect_equal(nrow(as.data.frame(f)), 512L)
})

test_that("variable bandwidths refuse what they cannot do, naming the argument", {
  cases <- list(
    list(quote(kernel_density(x1, span = 0)), "`span` must be a number in \\(0, 1\\], not 0"),
    list(quote(kernel_density(x1, span = 1.5)), "`span` must be"),
    list(quote(kernel_density(x1, span = "a")), "`span` must be"),
    list(quote(kernel_density(x1, span = NA_real_)), "`span` must be"),
    list(quote(kernel_density(x1, knn = 0)), "`knn` must be a whole number >= 1, not 0"),
    list(quote(kernel_density(x1, knn = 2.5)), "`knn` must be"),
    list(quote(kernel_density(x1, knn = 151)), "`knn` must be at most the number of observations, 150, not 151"),
    list(quote(kernel_density(x1, span = 0.2, knn = 5)), "`span` and `knn`"),
    list(quote(kernel_density(x1, span = 0.2, bandwidth = 1)), "give `span` or `bandwidth`"),
    list(quote(kernel_density(x1, knn = 9, bw = 1)), "give `knn` or `bandwidth`"),
    list(quote(kernel_density(x1, span = 0.2, adaptive = TRUE)), "does not combine with `span`"),
    list(quote(kernel_density(x1, adaptive = NA)), "`adaptive` must be"),
    list(quote(kernel_density(x1, span = 0.2, binned = TRUE)), "`span` needs the exact sums"),
    list(quote(kernel_density(x1, adaptive = TRUE, binned = TRUE)), "`adaptive` = TRUE needs the exact sums"),
    list(quote(kernel_density(x1, span = 0.2, se = TRUE, band.type = "rbc")), "`band.type` = \"rbc\" has no form"),
    list(quote(kernel_density(x1, adaptive = TRUE, se = TRUE, simultaneous = TRUE)), "`simultaneous` = TRUE has no form"),
    list(quote(kernel_regression(X2, y2, span = 0.2, se = TRUE, band.type = "rbc")), "in 2 dimensions"),
    list(quote(kernel_regression(x1, y1, span = 0.2, se = TRUE, variance = "constant",
                                 band.type = "classical")), "`variance` = \"constant\" has no form"),
    list(quote(kernel_regression(x1, y1, adaptive = TRUE)), "`adaptive`"),
    list(quote(kernel_density(X2, bandwidth = diag(2), adaptive = TRUE)),
         "does not take a bandwidth matrix"),
    list(quote(kernel_density(X2, bandwidth = diag(2), span = 0.2)), "give `span` or `bandwidth`"),
    list(quote(kernel_density(X2, support = rbind(c(-9, -Inf), c(9, Inf)), adaptive = TRUE)),
         "`adaptive` = TRUE with `support` is offered in one dimension only, not 2"),
    list(quote(kernel_density(x1, support = c(0, Inf), span = 0.3, se = TRUE)),
         "`se` = TRUE has no form with `support` and `span`"),
    list(quote(kernel_density(x1, support = c(0.5, Inf), knn = 9)), "`support` must contain the data"),
    list(quote(kernel_density(x1, span = 0.3, deriv = 1)), "`span` has no form for derivatives"))
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], info = deparse(cs[[1]]))
})

test_that("hostile data give results or errors, never a crash", {
  code <- '
    library(Tavirel)
    set.seed(1)
    out <- list(
      one = kernel_density(5, c(4, 5, 6), knn = 1)$y,
      ties = kernel_density(rep(c(1, 2), c(50, 3)), c(1, 1.5, 2), knn = 10)$y,
      far = kernel_density(1e300 * c(-1, 1, 0.5), c(0, 1e299), knn = 2)$y,
      tiny = kernel_regression(1e-300 * (1:20), (1:20)^2, 1e-300 * c(2, 10), knn = 5)$fit,
      big = kernel_density(1e6 + runif(50), 1e6 + 0.5, span = 0.5)$y,
      nas = kernel_density(c(NA, 1:9, Inf), c(NA, 3), knn = 3, na.rm = TRUE)$y,
      zero_w = kernel_density(1:10, 5, knn = 3, weights = rep(0, 10))$y,
      ad_ties = kernel_density(rep(1:3, 100), 1:3, adaptive = TRUE, bandwidth = 0.5)$y,
      sup_edge = kernel_density(c(0, 0, 0, 1e-300, 5), c(0, 1e-300, 2), adaptive = TRUE,
                                support = c(0, Inf), bandwidth = 0.5)$y,
      sup_nn = kernel_density(c(rep(0, 20), 1), c(-1, 0, 0.5), knn = 5, support = c(0, 1))$y,
      sup_narrow = kernel_density(runif(40, 0, 1e-12), adaptive = TRUE, support = c(0, 1e-12),
                                  bandwidth = 1)$y,
      # Mirror images beyond the largest double (dropped) and near it.
      sup_huge = kernel_density(c(-1.4e308, 0, 1e308, 1.4e308), c(-1.45e308, 0, 1.45e308),
                                knn = 2, support = c(-1.5e308, 1.5e308))$y,
      sup_huge_bw = kernel_density(c(-1.4e308, 0, 1e308, 1.4e308), c(-1.45e308, 0, 1.45e308),
                                   knn = 2, support = c(-1.5e308, 1.5e308))$bandwidth,
      sup_ends = kernel_density(c(0, 1, 1, 0), c(0, 0.5, 1), knn = 4, support = c(0, 1))$y,
      reg_same = kernel_regression(rep(1, 10), 1:10, 1, knn = 4)$fit,
      d3 = kernel_density(matrix(rnorm(300), 100), matrix(0, 1, 3), knn = 7)$y,
      gauss2 = kernel_density(matrix(rnorm(200), 100), matrix(0, 1, 2), knn = 7,
                              kernel = "gaussian", se = TRUE)$se)
    saveRDS(out, OUT)'
  run <- run_child(code)
  expect_child_ok(run, "hostile variable-bandwidth inputs")
  out <- run$result
  expect_true(all(is.finite(out$one)) || anyNA(out$one))
  expect_true(is.na(out$ties[1]) && all(is.finite(out$ties[2:3])))
  expect_true(all(out$far >= 0, na.rm = TRUE))
  expect_true(all(is.finite(out$tiny)))
  expect_true(is.finite(out$big))
  expect_true(is.na(out$nas[1]) && is.finite(out$nas[2]))
  expect_true(is.na(out$zero_w))
  expect_true(all(is.finite(out$ad_ties)))
  for (v in c("sup_edge", "sup_nn", "sup_narrow", "sup_huge", "sup_ends"))
    expect_true(all(is.na(out[[v]]) | (is.finite(out[[v]]) & out[[v]] >= 0)), v)
  expect_identical(out$sup_nn[1], 0)
  # Every image but -1.6e308 and 1.6e308 (of -1.4e308 and 1.4e308 across
  # the nearer end) overflows and is dropped; those two are the second
  # nearest to -1.45e308 and 1.45e308.
  expect_close(out$sup_huge_bw, c(0.15e308, 1e308, 0.15e308), 1e-15, "huge support")
  expect_true(is.na(out$reg_same) || is.finite(out$reg_same))
  expect_true(is.finite(out$d3) && is.finite(out$gauss2))
})
