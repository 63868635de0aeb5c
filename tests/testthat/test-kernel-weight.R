# kernel_weight(): names, codes, rows of a matrix, spherical constants.

test_that("kernel names map to the library's codes", {
  u <- c(0.3, -0.5)
  for (name in names(kernel_codes)) {
    k <- kernel_codes[[name]]
    expect_bits(kernel_weight(u, name), cc("pkernel", 2, u, k[1], k[2], res = 0)$res, name)
    expect_bits(kernel_weight(u, name, "spherical"),
                cc("skernel", 2, u, k[1], k[2], res = 0)$res, name)
    expect_bits(kernel_weight(u, k), kernel_weight(u, name), name)
  }
  expect_bits(kernel_weight(u, "epan"), 0x1.891eb851eb852p-2)
  expect_bits(kernel_weight(u, "Epanechnikov"), 0x1.891eb851eb852p-2)
  expect_lt(abs(kernel_weight(u, "epanechnikov", "sph") - 0.4201690497626036), 1e-15)
  expect_bits(kernel_weight(u, c(3, 1)), 0x1.3333333333333p-3)   # fallback factor
  expect_bits(kernel_weight(u, c(-4, 7)), kernel_weight(u, "gaussian"))
})

test_that("each row of a matrix is one point; NA rows give NA, NaN goes through", {
  set.seed(1)
  U <- matrix(runif(30, -1.2, 1.2), 10)
  for (name in names(kernel_codes)) {
    k <- kernel_codes[[name]]
    for (type in c("product", "spherical")) {
      entry <- if (type == "product") "pkernel" else "skernel"
      want <- apply(U, 1, function(u) cc(entry, 3, u, k[1], k[2], res = 0)$res)
      expect_bits(kernel_weight(U, name, type), want, paste(name, type))
    }
    expect_close(kernel_weight(U, name), ref_kernel(U, k[1], k[2]), 1e-14, name)
  }
  V <- rbind(c(0.1, NA), c(NaN, 0.5), c(1.5, NaN), c(Inf, 0))
  expect_identical(kernel_weight(V, "uniform"), c(NA, 0.25, 0, 0))
  expect_true(is.nan(kernel_weight(V, "epanechnikov")[2]))
  expect_identical(kernel_weight(matrix(0, 0, 2)), numeric(0))
  # Dimension 0: the product kernel is 1, a spherical one NaN.
  expect_identical(kernel_weight(numeric(0)), 1)
  expect_true(is.nan(kernel_weight(numeric(0), "biweight", "spherical")))
  expect_identical(kernel_weight(matrix(0, 3, 0)), c(1, 1, 1))
})

test_that("spherical constants equal their closed forms", {
  # c(d, p, q) = p G(d/2) G(q+1+d/p) / (2 pi^(d/2) G(q+1) G(d/p)) with R's
  # gamma(); the library's constant carries the Lanczos error (about 1e-11
  # relative over d <= 12, p <= 8, q <= 8).
  for (d in 1:12) for (p in 1:8) for (q in 0:8)
    expect_lt(abs(kernel_weight(rep(0, d), c(p, q), "spherical") /
                    sphere_const(d, p, q) - 1), 2e-11,
              label = sprintf("c(%d, %d, %d)", d, p, q))
  # Named values: the ball's volume for q = 0; Epanechnikov for (2, 1).
  expect_lt(abs(kernel_weight(0, "uniform", "spherical") - 0.5), 1e-12)
  expect_lt(abs(kernel_weight(c(0, 0), "uniform", "spherical") - 1 / pi), 1e-12)
  expect_lt(abs(kernel_weight(c(0, 0, 0), "uniform", "spherical") - 3 / (4 * pi)), 1e-12)
  expect_lt(abs(kernel_weight(c(0, 0, 0, 0), "uniform", "spherical") - 2 / pi^2), 1e-12)
  expect_lt(abs(kernel_weight(c(0, 0), "epanechnikov", "spherical") - 2 / pi), 1e-12)
  expect_lt(abs(kernel_weight(c(0, 0, 0), "epanechnikov", "spherical") - 15 / (8 * pi)), 1e-12)
  # In one dimension the spherical kernels are the product kernels.
  u <- seq(-1.25, 1.25, by = 1 / 64)
  for (name in names(kernel_codes))
    expect_close(kernel_weight(cbind(u), name, "spherical"), kernel_weight(cbind(u), name),
                 1e-13, name)
})
