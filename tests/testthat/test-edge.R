# The window edge in the user's units: an observation exactly one
# bandwidth from a grid point (abs(x - g) <= h as R computes it) is inside,
# one beyond it is outside, whatever the rounding of x/h - g/h.

# Dense references: every pair, the window and the support decided in the
# user's units, the kernel of ref_factor() at (x - g)/h.
dense_density <- function(x, g, h, k, w = rep(1, .nrows_t(x))) {
  x <- as.matrix(x); g <- as.matrix(g); h <- rep_len(h, ncol(x))
  K <- matrix(1, nrow(g), nrow(x))
  for (c in seq_len(ncol(x))) {
    D <- outer(g[, c], x[, c], function(g, x) x - g)
    cut <- if (k[1] == 0) if (c == 1) 5 * h[c] else Inf else h[c]
    K <- K * ref_factor(D / h[c], k[1], k[2]) * (abs(D) <= cut)
  }
  list(K = K, f = as.vector(K %*% w) / (sum(w) * prod(h)))
}
.nrows_t <- function(x) if (is.matrix(x)) nrow(x) else length(x)

dense_fit <- function(x, y, g, h, k) {
  K <- dense_density(x, g, h, k)$K
  den <- rowSums(K)
  fit <- as.vector(K %*% y) / den
  fit[!(den > 0)] <- NA
  fit
}

test_that("observations exactly one bandwidth away are inside the closed window", {
  expect_identical(kernel_regression(cars$speed, cars$dist, grid = 4, bandwidth = 3, degree = 0,
                                     kernel = "uniform")$fit, 9.5)
  expect_identical(kernel_density(c(47, 50), c(47, 50), 3, kernel = "uniform")$y,
                   c(1, 1) / 6)
  # Grid points set aside (na.rm) keep their place.
  expect_identical(kernel_regression(cars$speed, cars$dist, c(NA, 4, 30), 3, "box",
                                     na.rm = TRUE, degree = 0)$fit, c(NA, 9.5, NA))
  # Uniform in two dimensions: (3, 5) is at the corner of the box around
  # (0, 0) with h = (3, 5); (3, 5.5) is outside.
  expect_identical(kernel_density(rbind(c(3, 5), c(3, 5.5)), cbind(0, 0), c(3, 5),
                                  "uniform")$y, 0.25 / (2 * 15))
})

test_that("integer lattice and decimal data agree with the dense rule for every kernel", {
  # Tolerance 1e-12 relative: the library's kernel at x/h - g/h differs
  # from ref_factor((x - g)/h) by rounding only, once the edge is settled;
  # an edge decided wrongly is off by a whole weight (or NA against a
  # value), far beyond it. Aliases and case are included.
  lattice <- list(x = cars$speed, y = cars$dist, g = 0:30, h = c(1, 3, 5, 6, 7, 10))
  ev <- faithful$eruptions
  decimal <- list(x = ev, y = faithful$waiting, g = sort(unique(c(ev, ev + 0.3, ev - 0.3))),
                  h = 0.3)
  names <- c(names(kernel_codes), "Normal", "box", "rectangular")
  for (set in list(lattice, decimal)) for (h in set$h) for (name in names) {
    k <- kernel_codes[[.kernel_name(name, NULL)]]
    info <- sprintf("%s, h = %g", name, h)
    expect_close(kernel_regression(set$x, set$y, set$g, h, name, degree = 0)$fit,
                 dense_fit(set$x, set$y, set$g, h, k), 1e-12, info)
    expect_close(kernel_density(set$x, set$g, h, name)$y,
                 dense_density(set$x, set$g, h, k)$f, 1e-12, info)
  }
  # Heavily tied data: the candidates are settled per distinct value.
  xt <- rep(cars$speed, 300)
  yt <- rep(cars$dist, 300) + rep(0:299, each = 50)
  for (name in c("uniform", "triweight", "gaussian")) {
    k <- kernel_codes[[name]]
    expect_close(kernel_regression(xt, yt, 0:30, 3, name, degree = 0)$fit,
                 dense_fit(xt, yt, 0:30, 3, k), 1e-12, paste("tied", name))
    expect_close(kernel_density(xt, 0:30, 3, name, weights = yt)$y,
                 dense_density(xt, 0:30, 3, k, yt)$f, 1e-12, paste("tied", name))
  }
  # More than 512 unsorted observations on decimal lattices (sorted by
  # value, the window edges found among the scaled coordinates and settled
  # on the values): one bandwidth from many grid points, up to 20 ties a value.
  set.seed(9)
  xd <- sample(rep(seq(0, 10, by = 0.1), 20))
  yd <- rnorm(length(xd))
  gd <- seq(-0.35, 10.35, by = 0.05)
  for (h in c(0.3, 0.7, 3)) for (name in c("uniform", "epanechnikov", "gaussian")) {
    k <- kernel_codes[[name]]
    info <- sprintf("decimal lattice, %s, h = %g", name, h)
    expect_close(kernel_regression(xd, yd, gd, h, name, degree = 0)$fit,
                 dense_fit(xd, yd, gd, h, k), 1e-12, info)
    expect_close(kernel_density(xd, gd, h, name)$y, dense_density(xd, gd, h, k)$f, 1e-12, info)
  }
  # Two coordinates on a lattice, per-coordinate bandwidths, product kernels.
  x2 <- as.matrix(expand.grid(0:6, 0:8))[c(TRUE, FALSE, FALSE), ]
  g2 <- as.matrix(expand.grid(seq(-1, 7, by = 0.5), 0:8))
  y2 <- x2[, 1] * 10 + x2[, 2]
  for (name in c("uniform", "epanechnikov", "gaussian")) {
    k <- kernel_codes[[name]]
    expect_close(kernel_density(x2, g2, c(1.5, 3), name)$y,
                 dense_density(x2, g2, c(1.5, 3), k)$f, 1e-12, name)
    expect_close(kernel_regression(x2, y2, g2, c(1.5, 3), name, degree = 0)$fit,
                 dense_fit(x2, y2, g2, c(1.5, 3), k), 1e-12, name)
  }
})

test_that("the uniform ball in two dimensions counts the lattice points on its edge", {
  # Integer lattice, integer grid, radius 5: the points on the circle
  # ((3, 4), (5, 0), ...) are inside, the count is sum((x - g)^2) <= 25.
  x <- as.matrix(expand.grid(-6:6, -6:6))
  g <- as.matrix(expand.grid(-2:2, -2:2))
  count <- apply(g, 1, function(gi) sum(colSums((t(x) - gi)^2) <= 25))
  got <- kernel_density(x, g, 5, "uniform", "spherical")$y
  # The library's ball constant comes from its Lanczos gamma (1.4e-10);
  # a point counted wrongly is 1/81 off.
  expect_close(got, count / (pi * 25 * nrow(x)), 2e-10, "ball")
  r <- kernel_regression(x, x[, 1] + 10 * x[, 2] + 100, g, 5, "box", "spherical", degree = 0)$fit
  want <- apply(g, 1, function(gi) {
    k <- colSums((t(x) - gi)^2) <= 25
    mean(x[k, 1] + 10 * x[k, 2] + 100)
  })
  expect_close(r, want, 1e-13, "ball regression")
})

test_that("the uniform kernel at b/2 is ksmooth's box at b where its window is the same", {
  # ksmooth's window is g - b/2 <= x <= g + b/2, ours abs(x - g) <= b/2;
  # compared only where both hold the same observations. The means differ
  # by the order of summation: 1e-13 relative.
  cases <- list(list(cars$speed, cars$dist, 0:30, c(2, 6, 10)),
                list(faithful$eruptions, faithful$waiting,
                     seq(1.5, 5.2, by = 0.05), c(0.3, 0.6)),
                list(airquality$Temp[!is.na(airquality$Ozone)],
                     airquality$Ozone[!is.na(airquality$Ozone)], 55:98, c(4, 6, 8)))
  for (cs in cases) for (b in cs[[4]]) {
    x <- cs[[1]]; y <- cs[[2]]; g <- cs[[3]]
    ks <- ksmooth(x, y, "box", bandwidth = b, x.points = g)
    same <- vapply(g, function(gi) identical(x >= gi - b / 2 & x <= gi + b / 2,
                                             abs(x - gi) <= b / 2), TRUE)
    expect_gt(sum(same), length(g) / 2)
    fit <- kernel_regression(x, y, g, b / 2, "uniform", degree = 0)$fit
    expect_close(fit[same], ks$y[same], 1e-13, sprintf("b = %g", b))
  }
})

test_that("the library's product weights are reproduced bit for bit", {
  # The correction removes exactly the term the library added: its weight
  # formula in R must give the library's bits.
  set.seed(21)
  U <- cbind(c(runif(200, -1.2, 1.2), -1, 1, 1 - 2^-52, 0), runif(204, -1, 1))
  for (name in names(kernel_codes)) {
    k <- kernel_codes[[name]]
    expect_bits(.pweight(U, k[1], k[2]), kernel_weight(U, k), name)
  }
  expect_bits(.pweight(U, 3, 1), kernel_weight(U, c(3, 1)), "fallback")
})

test_that("away from the edges nothing changes", {
  # Continuous data: no pair within rounding of an edge, so the sums are
  # returned as the library gave them, bit for bit.
  set.seed(22)
  s <- list(x = runif(500), grid = seq(0.013, 0.987, length.out = 97), n = 500L,
            m = 97L, d = 1L, gi = NULL)
  sums <- matrix(runif(97 * 2), 97, 2)
  for (name in names(kernel_codes))
    expect_identical(.edge_correct(s, list(1, runif(500)), 0.1234567,
                                   c(kernel_codes[[name]], 1), sums), sums)
})

test_that("edges beyond the largest double have no observations near them", {
  # g +- 5 h overflows for every grid point; every pair is well inside the
  # Gaussian's window, so the fit is the plain weighted mean. Tolerance:
  # a few units of rounding in the weights.
  x <- c(-1.5e308, -1e308, 0, 1e308, 1.6e308)
  g <- c(-1e308, 0, 1e308)
  h <- 6e307
  fit <- kernel_regression(x, 1:5, g, h, "gaussian", degree = 0)$fit
  w <- dnorm(outer(g / h, x / h, "-"))
  expect_equal(fit, as.vector(w %*% (1:5) / rowSums(w)), tolerance = 1e-12)
})
