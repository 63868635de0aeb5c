# Densities with a full bandwidth matrix, and the matrix selectors.

# Small correlated samples in two and three dimensions.
hm_data <- function(n, d, seed) {
  set.seed(seed)
  S <- matrix(0.6, d, d); diag(S) <- 1
  matrix(rnorm(n * d), n) %*% chol(S) + rep(c(10, -3, 0.5)[seq_len(d)], each = n)
}
H2 <- matrix(c(0.30, 0.12, 0.12, 0.20), 2)
H3 <- crossprod(matrix(c(0.5, 0.1, 0, 0.2, 0.6, 0.1, -0.1, 0, 0.4), 3))

test_that("the estimate agrees with a dense computation (1e-10 relative)", {
  # Relative error 1e-10 leaves room for the rounding of the two different
  # transforms (forward substitution against solve()) and of the sums, a
  # few units in the last place each; a wrong Jacobian, square root,
  # window or weight handling is off by far more.
  cases <- list(
    list(d = 2, k = c(0, 0), w = FALSE, H = H2),
    list(d = 2, k = c(0, 0), w = TRUE, H = H2),
    list(d = 2, k = c(2, 1), w = TRUE, H = H2),
    list(d = 2, k = c(1, 0), w = FALSE, H = 4 * H2),
    list(d = 3, k = c(0, 0), w = TRUE, H = H3),
    list(d = 3, k = c(2, 2), w = FALSE, H = 2 * H3))
  for (cs in cases) {
    x <- hm_data(150, cs$d, 3)
    set.seed(4)
    g <- rbind(x[1:15, ], x[16:30, ] + matrix(rnorm(15 * cs$d, sd = 0.4), 15))
    w <- if (cs$w) runif(150) else NULL
    f <- kernel_density(x, g, bandwidth = cs$H, kernel = cs$k, weights = w)
    ref <- ref_hdensity(x, g, cs$H, cs$k[1], cs$k[2], w)
    info <- sprintf("d = %d, kernel c(%g, %g), weights %s", cs$d, cs$k[1], cs$k[2], cs$w)
    expect_gt(mean(ref > 0), 0.5)
    expect_close(f$y, ref, 1e-10, info)
    expect_identical(unname(f$H), cs$H, info = info)
  }
})

test_that("a diagonal matrix diag(h^2) gives the plain spherical estimate", {
  x <- hm_data(200, 2, 5)
  for (k in c("gaussian", "epanechnikov", "biweight")) {
    a <- kernel_density(x, bandwidth = diag(c(0.4, 0.7)^2), kernel = k, gridsize = 21)
    b <- kernel_density(x, bandwidth = c(0.4, 0.7), kernel = k, type = "spherical",
                        gridsize = 21)
    expect_close(a$y, b$y, 1e-12, k)
    expect_equal(a$grid, b$grid, info = k)
    expect_equal(a$bw, b$bw, info = k)
  }
})

test_that("the Gaussian with H agrees with ks::kde(H = H, binned = FALSE)", {
  skip_if_not_installed("ks")
  # The library cuts the Gaussian at 5 standard deviations in the first
  # transformed coordinate, a mass of 5.7e-7 of each kernel, which 'ks'
  # keeps: 2e-6 of the largest value bounds the difference.
  for (d in 2:3) {
    x <- hm_data(120, d, 6)
    H <- if (d == 2) H2 else H3
    f <- kernel_density(x, bandwidth = H, kernel = "gaussian", gridsize = if (d == 2) 25 else 9)
    k <- ks::kde(x, H = H, binned = FALSE, eval.points = f$grid)
    expect_lt(max(abs(k$estimate - f$y)) / max(f$y), 2e-6)
    expect_gt(max(abs(k$estimate - f$y)) / max(f$y), 0)   # not a copied computation
  }
})

test_that("standard errors are the classical ones of the transformed kernel", {
  x <- hm_data(100, 2, 7)
  w <- runif(100)
  g <- x[1:12, ] + 0.05
  for (k in list(c(0, 0), c(2, 1))) {
    f <- kernel_density(x, g, bandwidth = H2, kernel = k, weights = w, se = TRUE)
    W <- sum(w)
    # se^2 = (sum w^2 / W^2) (sum_j w_j K_H(x_j - g)^2 / W - f^2), from the
    # dense kernel values (the squared Gaussian is the library's Gaussian at
    # bandwidth 1 / sqrt(2), cut at 5 of those).
    Li <- solve(t(chol(H2)))
    K2 <- sapply(seq_len(nrow(g)), function(i) {
      U <- sweep(x, 2, g[i, ]) %*% t(Li)
      cut <- if (k[1] == 0) 5 / sqrt(2) else 1
      sum(w * (ref_kernel(U, k[1], k[2], "spherical") * (abs(U[, 1]) <= cut))^2) / det(H2)
    })
    se <- sqrt(sum(w^2) / W^2 * (K2 / W - f$y^2))
    expect_close(f$se, se, 1e-9, paste(k, collapse = ","))
    expect_equal(f$lower, pmax(f$y - qnorm(0.975) * f$se, 0))
    expect_identical(f$band, "classical")
  }
})

test_that("predict, print, summary, plots and as.data.frame work on a matrix result", {
  f <- kernel_density(faithful, bandwidth = matrix(c(0.06, 0.5, 0.5, 30), 2),
                      kernel = "gaussian", gridsize = 31)
  p <- predict(f, data.frame(waiting = f$grid[c(5, 40), 2], eruptions = f$grid[c(5, 40), 1]))
  expect_identical(p, f$y[c(5, 40)])
  out <- capture.output(print(f))
  expect_true(any(grepl("Bandwidth matrix H", out)))
  expect_true(any(grepl("waiting .*0.5 .*30", out)))
  expect_true(any(grepl("Estimate: from", capture.output(print(summary(f))))))
  pdf(NULL)
  on.exit(dev.off())
  expect_silent(plot(f))
  expect_silent(contour(f))
  expect_silent(image(f))
  expect_silent(persp(f))
  expect_named(as.data.frame(f), c("eruptions", "waiting", "density"))
  # The default grid reaches cut = 3 kernel standard deviations sqrt(H_kk).
  expect_equal(range(f$grid[, 2]), range(faithful$waiting) + c(-3, 3) * sqrt(30))
  # A result handed back as the bandwidth gives the same estimate.
  expect_identical(kernel_density(faithful, bandwidth = f$bandwidth, kernel = "gaussian",
                                  gridsize = 31)$y, f$y)
  # adjust scales the square root: H times adjust^2.
  expect_equal(kernel_density(faithful, bandwidth = f$H, kernel = "gaussian", adjust = 2,
                              gridsize = 5)$H, 4 * f$H)
})

test_that("the normal-reference matrix is the formula's", {
  for (d in 2:3) {
    x <- hm_data(80, d, 8)
    f <- kernel_density(x, bandwidth.matrix = TRUE, kernel = "gaussian", gridsize = 3)
    n <- nrow(x)
    expect_equal(f$H, (4 / (d + 2))^(2 / (d + 4)) * n^(-2 / (d + 4)) * cov(x),
                 ignore_attr = TRUE, tolerance = 1e-14)
    expect_identical(f$rule, "normal")
    if (requireNamespace("ks", quietly = TRUE))
      expect_equal(f$H, ks::Hns(x), ignore_attr = TRUE, tolerance = 1e-12)
    # A spherical compact kernel gets the same kernel covariance.
    e <- kernel_density(x, bandwidth.matrix = TRUE, kernel = "epanechnikov", gridsize = 3)
    expect_equal(e$H * (1 / (d + 4)), f$H, tolerance = 1e-14)
  }
})

test_that("the cross-validation criteria agree with dense leave-one-out sums", {
  call <- quote(kernel_density())
  ctl <- Tavirel:::.exec_control(NULL, 1L, FALSE, call)
  cases <- list(list(d = 2, k = c(0, 0, 0), m = "likelihood", w = FALSE),
                list(d = 2, k = c(0, 0, 0), m = "least-squares", w = TRUE),
                list(d = 2, k = c(2, 1, 0), m = "likelihood", w = TRUE),
                list(d = 3, k = c(0, 0, 0), m = "least-squares", w = FALSE),
                list(d = 3, k = c(0, 0, 0), m = "likelihood", w = TRUE))
  for (cs in cases) {
    x <- hm_data(90, cs$d, 9)
    w <- if (cs$w) runif(90) else NULL
    H <- if (cs$d == 2) 3 * H2 else 3 * H3
    s <- Tavirel:::.prepare_smooth(x, NULL, NULL, FALSE, call, FALSE, w)
    v <- Tavirel:::.hm_cv_crit(s, t(chol(H)), cs$k, cs$m, ctl, call)
    ref <- ref_hcv(x, H, cs$k[1], cs$k[2], w, cs$m)
    expect_close(v, ref, 1e-10, paste(cs$d, cs$m, cs$w))
  }
})

test_that("the selected matrices optimise their criteria", {
  x <- hm_data(120, 2, 10)
  for (b in c("cv", "cv-ls")) {
    f <- kernel_density(x, bandwidth = b, bandwidth.matrix = TRUE, kernel = "gaussian",
                        gridsize = 3)
    m <- if (b == "cv") "likelihood" else "least-squares"
    best <- ref_hcv(x, f$H, 0, 0, NULL, m)
    expect_close(f$cv$criterion, best, 1e-10, b)
    # No nearby matrix does better (a step of 3 % in each parameter of
    # the Cholesky factor).
    L <- t(chol(f$H))
    sgn <- if (m == "likelihood") -1 else 1
    for (k in list(c(1, 1), c(2, 1), c(2, 2))) for (e in c(-0.03, 0.03)) {
      Lp <- L
      Lp[k[1], k[2]] <- Lp[k[1], k[2]] + e * L[k[1], k[1]]
      expect_gte(sgn * ref_hcv(x, Lp %*% t(Lp), 0, 0, NULL, m), sgn * best - 1e-12)
    }
  }
  if (requireNamespace("ks", quietly = TRUE)) {
    # The same criterion as ks::Hlscv (unbinned, no ties): the same minimum.
    f <- kernel_density(x, bandwidth = "cv-ls", bandwidth.matrix = TRUE, kernel = "gaussian",
                        gridsize = 3)
    Hk <- ks::Hlscv(x, binned = FALSE)
    # Nelder-Mead stops within about 1e-7 of the criterion's minimum.
    ref <- ref_hcv(x, Hk, 0, 0, NULL, "least-squares")
    expect_lte(f$cv$criterion, ref + 1e-6 * abs(ref))
    expect_equal(f$H, Hk, ignore_attr = TRUE, tolerance = 0.05)
  }
})

test_that("above the subsample size the matrix is rescaled by (m / n)^(2 / (d + 4))", {
  x <- hm_data(1200, 2, 11)
  f <- kernel_density(x, bandwidth = "cv", bandwidth.matrix = TRUE, kernel = "gaussian",
                      gridsize = 3)
  expect_identical(f$cv$subsample, 1000L)
  expect_equal(f$cv$bandwidth, f$cv$subsample_bandwidth * (1000 / 1200)^(1 / 6))
  expect_equal(f$H, f$cv$H, ignore_attr = TRUE)
  expect_true(any(grepl("subsample of 1000", capture.output(print(f)))))
})

test_that("bad bandwidth matrices and combinations are refused, naming the argument", {
  x <- hm_data(30, 2, 12)
  bad <- list(
    list(quote(kernel_density(x, bandwidth = diag(3))), "`bandwidth` must be a 2 x 2 matrix"),
    list(quote(kernel_density(x, bandwidth = matrix(1, 1, 2))), "`bandwidth` must be a 2 x 2 matrix"),
    list(quote(kernel_density(x, bandwidth = matrix(c(1, 0.5, 0.4, 1), 2))), "`bandwidth` must be a symmetric"),
    list(quote(kernel_density(x, bandwidth = matrix(c(1, 2, 2, 1), 2))), "`bandwidth` must be a positive definite"),
    list(quote(kernel_density(x, bandwidth = matrix(c(1, 1, 1, 1), 2))), "`bandwidth` must be a positive definite"),
    list(quote(kernel_density(x, bandwidth = diag(c(1, NA)))), "`bandwidth` must be a finite"),
    list(quote(kernel_density(x, bandwidth = diag(c(1, Inf)))), "`bandwidth` must be a finite"),
    list(quote(kernel_density(x, bandwidth = diag(2), type = "product")), "product kernel"),
    list(quote(kernel_density(x, bandwidth = diag(2), kernel = c(-1, 0))), "negative exponent"),
    list(quote(kernel_density(x, bandwidth = diag(2), binned = TRUE)), "binned = FALSE"),
    list(quote(kernel_density(x, bw = diag(2))), "`bw` must be"),
    list(quote(kernel_density(x, bw = 1, bandwidth.matrix = TRUE)), "give a bandwidth matrix as `bandwidth`"),
    list(quote(kernel_density(x[, 1], bandwidth = matrix(1))), "two or more dimensions"),
    list(quote(kernel_density(x, bandwidth = "cv-ls", bandwidth.matrix = TRUE)), "needs the Gaussian"),
    list(quote(kernel_density(x, bandwidth = "nrd0", bandwidth.matrix = TRUE)), "\"normal\", \"cv\" or \"cv-ls\", not \"nrd0\""),
    list(quote(kernel_density(x, bandwidth = 1, bandwidth.matrix = TRUE)), "must be a 2 x 2 matrix, \"normal\""),
    list(quote(kernel_density(x, bandwidth.matrix = NA)), "`bandwidth.matrix` must be"),
    list(quote(kernel_density(x[1:2, ], bandwidth.matrix = TRUE)), "at least 3 observations"),
    list(quote(kernel_density(cbind(1:5, 2 * (1:5)), bandwidth.matrix = TRUE)), "singular"))
  for (b in bad) expect_error(eval(b[[1]]), b[[2]], fixed = TRUE, info = deparse(b[[1]]))
})

test_that("hostile matrices give an error or a finite result, never a crash", {
  run <- run_child(c(
    "x <- cbind(rnorm(50), rnorm(50))",
    "res <- lapply(list(diag(c(1e-300, 1)), diag(c(1e300, 1e300)), diag(c(1e-20, 1e20)),",
    "                   matrix(c(1, 1 - 1e-9, 1 - 1e-9, 1), 2), diag(.Machine$double.xmin, 2)),",
    "  function(H) tryCatch({ f <- kernel_density(x, bandwidth = H, gridsize = 5, kernel = 'gaussian')",
    "    all(is.finite(f$y)) }, error = function(e) conditionMessage(e)))",
    "saveRDS(res, OUT)"))
  res <- expect_child_ok(run, "hostile matrices")
  for (r in res) expect_true(isTRUE(r) || is.character(r))
})
