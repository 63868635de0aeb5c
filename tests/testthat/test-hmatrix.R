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
    f <- kernel_density(x, bandwidth = "normal", bandwidth.matrix = TRUE, kernel = "gaussian",
                        gridsize = 3)
    n <- nrow(x)
    expect_equal(f$H, (4 / (d + 2))^(2 / (d + 4)) * n^(-2 / (d + 4)) * cov(x),
                 ignore_attr = TRUE, tolerance = 1e-14)
    expect_identical(f$rule, "normal")
    if (requireNamespace("ks", quietly = TRUE))
      expect_equal(f$H, ks::Hns(x), ignore_attr = TRUE, tolerance = 1e-12)
    # A spherical compact kernel gets the same kernel covariance.
    e <- kernel_density(x, bandwidth = "normal", bandwidth.matrix = TRUE,
                        kernel = "epanechnikov", gridsize = 3)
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
    list(quote(kernel_density(cbind(x, x + 1), bandwidth = "dpi", bandwidth.matrix = TRUE, kernel = "gaussian")), "for two and three dimensions, not 4"),
    list(quote(kernel_density(x[1:3, ], bandwidth = "dpi", bandwidth.matrix = TRUE, kernel = "gaussian")), "at least 4 observations of positive weight in 2 dimensions, not 3"),
    list(quote(kernel_density(x[1:5, ], bandwidth = "dpi", bandwidth.matrix = TRUE, kernel = "gaussian", weights = c(1, 1, 1, 0, 0))), "not 3"),
    list(quote(kernel_density(cbind(1:6, 2 * (1:6)), bandwidth = "dpi", bandwidth.matrix = TRUE, kernel = "gaussian")), "\"dpi\": the covariance matrix of the observations is singular"),
    list(quote(kernel_density(x, bandwidth = "nrd0", bandwidth.matrix = TRUE)), "\"normal\", \"dpi\", \"cv\" or \"cv-ls\", not \"nrd0\""),
    list(quote(kernel_density(x, bandwidth = 1, bandwidth.matrix = TRUE)), "must be a 2 x 2 matrix, \"normal\""),
    list(quote(kernel_density(x, bandwidth.matrix = NA)), "`bandwidth.matrix` must be"),
    list(quote(kernel_density(x[1:2, ], bandwidth = "normal", bandwidth.matrix = TRUE)), "at least 3 observations"),
    list(quote(kernel_density(x[1:2, ], bandwidth.matrix = TRUE)), "\"dpi\" (plug-in) needs at least 4 observations"),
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

# The plug-in matrix with one or two pilot stages (the result's record, or
# the internal selector for one stage).
hm_dpi <- function(x, w = NULL, nstage = 2L) {
  if (nstage == 2L) {
    f <- kernel_density(x, bandwidth = "dpi", bandwidth.matrix = TRUE, kernel = "gaussian",
                        weights = w, gridsize = 3)
    return(f$cv)
  }
  call <- quote(kernel_density())
  s <- Tavirel:::.prepare_smooth(x, NULL, NULL, FALSE, call, FALSE, w)
  Tavirel:::.hm_dpi(s, c(0, 0, 0), NULL, call, nstage = nstage)$cv
}

test_that("the plug-in's functionals and criterion agree with dense sums (1e-10)", {
  # Psi4 from the compiled Hermite sums in sphered coordinates, taken back
  # to the data's units, against the fourth derivatives of phi_G written
  # out with the full pilot matrix G: the two differ by the rounding of the
  # sums and of the change of coordinates, a few 1e-15 of the largest
  # element; a wrong factor, a missing diagonal term, a wrong pair weight
  # or a wrong transformation is off by far more than 1e-10.
  cases <- list(list(d = 2, w = FALSE, st = 2L), list(d = 2, w = TRUE, st = 1L),
                list(d = 3, w = TRUE, st = 2L), list(d = 3, w = FALSE, st = 1L))
  for (cs in cases) {
    x <- hm_data(60, cs$d, 13)
    x[1:20, ] <- x[1:20, ] * 0.5 + 1
    w <- if (cs$w) runif(60) else NULL
    r <- hm_dpi(x, w, cs$st)
    info <- sprintf("d = %d, weights %s, %d stages", cs$d, cs$w, cs$st)
    expect_named(r$pilot, if (cs$st == 2L) c("g6", "g4") else "g4")
    P <- ref_hpsi4(x, r$pilot$g4, w)
    expect_lt(max(abs(r$psi4 - P)) / max(abs(P)), 1e-10, label = info)
    H <- r$H
    best <- ref_hamise(H, P, 60)
    expect_close(r$amise, best, 1e-10, info)
    # H minimises the criterion: a step of 2 % of sqrt(H_kk H_ll) in any
    # element (kept symmetric) does not lower it.
    for (k in seq_len(cs$d)) for (l in seq_len(k)) for (e in c(-0.02, 0.02)) {
      E <- matrix(0, cs$d, cs$d)
      E[k, l] <- E[l, k] <- e * sqrt(H[k, k] * H[l, l])
      expect_gt(ref_hamise(H + E, P, 60), best, label = paste(info, k, l, e))
    }
  }
})

test_that("the pilot sums of order 6 are the dense Hermite sums", {
  # S_r = sum_ij w_i w_j prod_k He_{r_k}(u_k) phi(u) / (W^2 g^(d+6)),
  # u = (z_i - z_j) / g, with the Hermite polynomials written out.
  he <- list(function(t) 1, function(t) t, function(t) t^2 - 1, function(t) t^3 - 3 * t,
             function(t) t^4 - 6 * t^2 + 3, function(t) t^5 - 10 * t^3 + 15 * t,
             function(t) t^6 - 15 * t^4 + 45 * t^2 - 15)
  for (d in 2:3) {
    set.seed(14)
    z <- matrix(rnorm(40 * d), ncol = d)
    w <- runif(40)
    g <- 0.7
    v <- Tavirel:::.hm_psi_hat(z, w, g, 6L)
    idx <- Tavirel:::.hm_multi(d, 6L)
    expect_identical(nrow(idx), as.integer(choose(6L + d - 1L, d - 1L)))
    U <- lapply(seq_len(d), function(k) outer(z[, k], z[, k], "-") / g)
    phi <- exp(-Reduce(`+`, lapply(U, `^`, 2)) / 2) / (2 * pi)^(d / 2)
    ref <- apply(idx, 1L, function(r) {
      p <- phi
      for (k in seq_len(d)) p <- p * he[[r[k] + 1L]](U[[k]])
      sum(outer(w, w) * p) / (sum(w)^2 * g^(d + 6))
    })
    expect_lt(max(abs(v - ref)) / max(abs(ref)), 1e-12, label = paste("d =", d))
  }
  # The compiled routine refuses what it cannot sum.
  f <- get("C_hm_psi", envir = asNamespace("Tavirel"))
  z <- matrix(rnorm(10), 5)
  i4 <- Tavirel:::.hm_multi(2L, 4L)
  expect_error(.Call(f, z, NULL, 0.5, i4), NA)
  bad <- list(list(1:10, NULL, 0.5, i4), list(z, 1:5, 0.5, i4), list(z, rep(1, 4), 0.5, i4),
              list(z, NULL, 0, i4), list(z, NULL, NaN, i4), list(z, NULL, 0.5, i4[, 1, drop = FALSE]),
              list(z, NULL, 0.5, rbind(i4, c(3L, 0L))), list(z, NULL, 0.5, matrix(c(3L, 0L), 1)),
              list(z, NULL, 0.5, matrix(c(-2L, 6L), 1)), list(z, NULL, 0.5, 4:0))
  for (a in bad) expect_error(do.call(.Call, c(list(f), a)), "must")
})

test_that("the pilot of the fourth-order functionals minimises their squared bias", {
  # In the sphered coordinates, against ref_hamse4() with the sixth-order
  # functionals of the record (themselves checked against dense sums
  # above): the criterion to 1e-10 (rounding of two summation orders), the
  # gradient to 1e-5 of its largest element (central differences of the
  # reference with steps of 1e-5 of G: truncation error about 1e-8 of it),
  # a minimum that no step of 2 % in any element lowers, and well below the
  # criterion of the best multiple of I (the SAMSE pilot, its start; a
  # tenth of it or less on these clustered data).
  # With one stage the sixth-order functionals are the normal reference's,
  # the criterion is the same in every direction and its minimiser is the
  # SAMSE pilot: that closed form checks the criterion's scale.
  ns <- asNamespace("Tavirel")
  cases <- list(list(d = 2, w = FALSE, st = 2L), list(d = 2, w = TRUE, st = 2L),
                list(d = 3, w = TRUE, st = 2L), list(d = 2, w = FALSE, st = 1L),
                list(d = 3, w = FALSE, st = 1L))
  for (cs in cases) {
    x <- hm_data(80, cs$d, 21)
    x[1:30, ] <- x[1:30, ] * c(0.3, 1.5, 1)[seq_len(cs$d)] + 1
    w <- if (cs$w) runif(80) else NULL
    r <- hm_dpi(x, w, cs$st)
    info <- sprintf("d = %d, weights %s, %d stages", cs$d, cs$w, cs$st)
    S <- if (cs$w) cov.wt(x, w)$cov else cov(x)
    Li <- solve(t(chol(S)))
    Gz <- Li %*% r$pilot$g4 %*% t(Li)
    psi6v <- if (cs$st == 2L) r$functionals$psi6 else {
      i6 <- ns$.hm_multi(cs$d, 6L)
      stats::setNames(ns$.hm_dphi0(i6, 2), ns$.hm_key(i6))
    }
    psi6 <- function(t) psi6v[[paste(tabulate(t, cs$d), collapse = ",")]]
    best <- ref_hamse4(Gz, psi6, 80)
    st <- ns$.hm_amse4_setup(psi6v, cs$d)
    v <- ns$.hm_amse4(Gz, st, 80)
    expect_close(v$value, best, 1e-10, info)
    # The gradient away from the minimum, by symmetric steps E_kl = E_lk
    # (which move an off-diagonal element's two copies: twice the
    # gradient's element).
    G1 <- Gz * 1.3 + diag(0.01, cs$d)
    v1 <- ns$.hm_amse4(G1, st, 80)
    num <- matrix(0, cs$d, cs$d)
    for (k in seq_len(cs$d)) for (l in seq_len(cs$d)) {
      E <- matrix(0, cs$d, cs$d)
      E[k, l] <- E[l, k] <- 1e-5 * sqrt(G1[k, k] * G1[l, l])
      num[k, l] <- (ref_hamse4(G1 + E, psi6, 80) - ref_hamse4(G1 - E, psi6, 80)) /
        (2 * E[k, l] * (1 + (k != l)))
    }
    expect_lt(max(abs(v1$gradient - num)) / max(abs(num)), 1e-5, label = info)
    for (k in seq_len(cs$d)) for (l in seq_len(k)) for (e in c(-0.02, 0.02)) {
      E <- matrix(0, cs$d, cs$d)
      E[k, l] <- E[l, k] <- e * sqrt(Gz[k, k] * Gz[l, l])
      expect_gt(ref_hamse4(Gz + E, psi6, 80), best, label = paste(info, k, l, e))
    }
    g4 <- ns$.hm_samse(psi6v, 4L, 80, cs$d, quote(f()))
    if (cs$st == 1L) {
      # From the normal reference every tuple's bias vanishes at the same
      # g4 (the two terms are multiples of one isotropic tensor): the
      # minimum is 0 there, and the pilot the SAMSE one.
      expect_close(Gz, g4^2 * diag(cs$d), 1e-5, info)
      expect_lt(best, 1e-12 * ref_hamse4(2 * Gz, psi6, 80))
    } else {
      expect_lt(best, 0.1 * ref_hamse4(g4^2 * diag(cs$d), psi6, 80))
      expect_gt(max(abs(Gz - g4^2 * diag(cs$d))) / g4^2, 0.05)  # not isotropic
    }
  }
})

test_that("the one-stage plug-in agrees with ks::Hpi(nstage = 1, pilot = \"samse\")", {
  skip_if_not_installed("ks")
  # The same method (pre-sphering, normal reference of order 6, the
  # diagonal terms included, unbinned; from the normal reference the
  # unconstrained pilot of the fourth-order functionals is the SAMSE one,
  # a multiple of I, see above): the matrices agree to the minimisers'
  # stopping (4e-5 and 2e-4 of the largest element seen), and ours is at
  # least as low in the criterion. With two stages the methods differ.
  for (d in 2:3) {
    x <- hm_data(300, d, 15)
    x[1:90, ] <- x[1:90, ] * 0.5 + 2
    r <- hm_dpi(x, NULL, 1L)
    Hk <- ks::Hpi(x, nstage = 1, pilot = "samse", pre = "sphere", binned = FALSE)
    expect_lt(max(abs(r$H - Hk)) / max(abs(Hk)), 2e-3, label = paste("d =", d))
    P <- ref_hpsi4(x, r$pilot$g4)
    expect_lte(ref_hamise(r$H, P, 300), ref_hamise(Hk, P, 300) * (1 + 1e-12))
  }
})

test_that("the plug-in matrix is affine equivariant and weight-consistent", {
  A <- matrix(c(2, 0.5, -1, 0.3), 2)
  for (st in 1:2) {
    x <- hm_data(150, 2, 16)
    x[1:50, ] <- x[1:50, ] * 0.4
    r <- hm_dpi(x, NULL, st)
    # x -> x A' + b takes H to A H A' (the pilots are rotation invariant
    # in the sphered coordinates); 1e-5 allows for the optimiser's stopping
    # (the criterion is flat at its minimum: BFGS leaves H about 3e-7 from
    # it), far below the error of a pilot or a Psi4 in the wrong units.
    ra <- hm_dpi(x %*% t(A) + rep(c(100, -3), each = 150), NULL, st)
    expect_close(ra$H, A %*% r$H %*% t(A), 1e-5, paste(st, "stages"))
    # Constant weights change nothing; rows of weight 0 are dropped.
    # (1e-9 of the largest element: the two searches, the pilot's and the
    # criterion's, follow paths that differ by rounding, and the small
    # off-diagonal element carries 1e-9 of its own size.)
    H3w <- hm_dpi(x, rep(3, 150), st)$H
    expect_lt(max(abs(H3w - r$H)) / max(abs(r$H)), 1e-9, label = paste(st, "stages, weights 3"))
    w <- rep(c(1, 0), c(120, 30))
    expect_identical(hm_dpi(x, w, st)$H, hm_dpi(x[1:120, ], rep(1, 120), st)$H)
  }
  # With Psi4 fixed the minimiser scales as n^(-2 / (d + 4)): the
  # subsample's matrix rescaled by (m / n)^(2 / (d + 4)) is the full one
  # (to the optimiser's stopping, 1e-5 seen from a distant start).
  P <- hm_dpi(hm_data(100, 3, 17), NULL, 1L)$psi4
  a <- Tavirel:::.hm_amise_min(P, 1e4, 3, diag(3), quote(f()))$H
  b <- Tavirel:::.hm_amise_min(P, 1e6, 3, diag(3), quote(f()))$H
  expect_close(b, a * (1e4 / 1e6)^(2 / 7), 1e-4)
})

test_that("hostile data for the plug-in matrix give an error or a matrix, never a crash", {
  run <- run_child(c(
    "set.seed(1); x <- cbind(rnorm(40), rnorm(40))",
    "sets <- list(x * 1e150, x * 1e-150, x * 1e200, rbind(x, c(1e12, -1e12)),",
    "  round(x), x[rep(1:5, 8), ] , x[1:4, ], cbind(x[, 1], x[, 1] + 1e-13 * x[, 2]),",
    "  cbind(1, x[, 2]), cbind(x[, 1], x[, 2], x[, 1] - x[, 2]))",
    "res <- lapply(sets, function(s) tryCatch({",
    "  f <- kernel_density(s, bandwidth = 'dpi', bandwidth.matrix = TRUE, kernel = 'gaussian', gridsize = 3)",
    "  H <- f$H; all(is.finite(H)) && all(eigen(H, TRUE)$values > 0) && all(is.finite(f$y)) },",
    "  error = function(e) conditionMessage(e)))",
    "saveRDS(res, OUT)"))
  res <- expect_child_ok(run, "hostile data for dpi")
  for (r in res) expect_true(isTRUE(r) || (is.character(r) && grepl("`bandwidth`", r)),
                             info = paste(r))
  # Collinear data and a constant coordinate are refused, not smoothed.
  expect_type(res[[9]], "character")
  expect_type(res[[10]], "character")
})

test_that("the default matrix is the plug-in, scaled for a compact kernel by its R(K)", {
  x <- hm_data(80, 2, 18)
  x[1:30, ] <- x[1:30, ] * 0.5
  g <- kernel_density(x, bandwidth.matrix = TRUE, kernel = "gaussian", gridsize = 3)
  expect_identical(g$rule, "dpi")
  expect_identical(g$cv$method, "plug-in")
  expect_identical(g$H, kernel_density(x, bandwidth = "dpi", bandwidth.matrix = TRUE,
                                       kernel = "gaussian", gridsize = 3)$H)
  expect_true(any(grepl("from rule \"dpi\"", capture.output(print(g)))))
  # Four dimensions keep the normal reference.
  x4 <- cbind(x, x[, 1] - x[, 2] + rnorm(80), rnorm(80))
  expect_identical(kernel_density(x4, bandwidth.matrix = TRUE, kernel = "gaussian",
                                  gridsize = 2)$rule, "normal")
  # A spherical compact kernel: the Gaussian's matrix times
  # (R(K) / (R(phi) m2(K)^2))^(2 / (d + 4)), R(K) = int K^2 from the dense
  # kernel on a fine grid (midpoint rule, 1e-4 relative) and m2(K) the
  # variance of one coordinate, 1 / (d + 4) for the Epanechnikov kernel.
  for (k in list(c(2, 1), c(2, 2), c(1, 3))) {
    e <- kernel_density(x, bandwidth.matrix = TRUE, kernel = k, gridsize = 3)
    u <- seq(-1, 1, length.out = 801)
    u <- (u[-1] + u[-801]) / 2
    U <- as.matrix(expand.grid(u, u))
    K <- ref_kernel(U, k[1], k[2], "spherical")
    du <- (u[2] - u[1])^2
    RK <- sum(K^2) * du
    m2 <- sum(U[, 1]^2 * K) * du
    expect_close(sum(K) * du, 1, 1e-3, "the dense kernel's mass")
    t <- (RK / ((4 * pi)^-1 * m2^2))^(1 / 3)
    expect_close(e$H, g$H * t, 2e-3, paste(k, collapse = ","))
    expect_identical(e$cv$psi4, g$cv$psi4)
  }
})

test_that("above the subsample size the plug-in's sums run on a fixed subsample", {
  # The size lowered to 100 for the test (it is 10000): the functionals are
  # those of the subsample's rows (in the full data's sphering), the
  # criterion keeps the full n, and the same subsample is drawn each time.
  ns <- asNamespace("Tavirel")
  old <- get(".hm_dpi_full_n", envir = ns)
  unlockBinding(".hm_dpi_full_n", ns)
  assign(".hm_dpi_full_n", 100L, envir = ns)
  on.exit({
    assign(".hm_dpi_full_n", old, envir = ns)
    lockBinding(".hm_dpi_full_n", ns)
  })
  x <- hm_data(160, 2, 19)
  x[1:50, ] <- x[1:50, ] * 0.5
  set.seed(20)
  r <- hm_dpi(x)
  expect_identical(r$subsample, 100L)
  expect_identical(hm_dpi(x)$H, r$H)
  j <- Tavirel:::.fixed_subsample(160L, 100L)
  P <- ref_hpsi4(x[j, ], r$pilot$g4)
  expect_lt(max(abs(r$psi4 - P)) / max(abs(P)), 1e-10)
  best <- ref_hamise(r$H, P, 160)
  expect_close(r$amise, best, 1e-10)
  for (e in c(-0.02, 0.02))
    expect_gt(ref_hamise(r$H * (1 + e), P, 160), best)
})
