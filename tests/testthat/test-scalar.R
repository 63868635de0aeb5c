# x_pow, gammln and gamm over vectors.

test_that("the scalar functions are elementwise calls of the entry points", {
  x <- c(0.5, 1, 3.25, 10, 171, -1.5, 0, -0, NaN, Inf, -2)
  expect_bits(gammln(x), vapply(x, function(v) cc("gammln", v, res = 0)$res, 0))
  expect_bits(gamm(x), vapply(x, function(v) cc("gamm", v, res = 0)$res, 0))
  b <- c(2, 0, -2, -8, 0, NaN, 1, -0, Inf)
  e <- c(10, 0, 3, 1 / 3, -1, 0, NaN, -1, -2)
  expect_bits(x_pow(b, e), c(1024, 1, -8, NaN, Inf, 1, 1, -Inf, 0))
  # Recycling as in R's arithmetic, and attributes of the argument kept.
  expect_bits(x_pow(2, 0:4), c(1, 2, 4, 8, 16))
  expect_bits(x_pow(c(1, 2, 3, 4), c(2, 3)), c(1, 8, 9, 64))
  expect_warning(x_pow(1:3, 1:2), "multiple")
  expect_identical(x_pow(numeric(0), 1), numeric(0))
  m <- matrix(c(1, 2, 3, 4), 2, dimnames = list(c("a", "b"), NULL))
  expect_identical(dim(gamm(m)), c(2L, 2L))
  expect_identical(names(gammln(c(a = 1, b = 2))), c("a", "b"))
  expect_identical(gamm(integer(0)), numeric(0))
  expect_bits(gamm(1:4), gamm(c(1, 2, 3, 4)))
})

test_that("NA gives NA without a call; NaN goes to the library", {
  expect_identical(gamm(c(1, NA, 2))[2], NA_real_)
  expect_identical(gammln(NA_real_), NA_real_)
  expect_identical(x_pow(c(NA, 2), c(0, NA)), c(NA_real_, NA_real_))
  expect_true(is.nan(gamm(NaN)))
  expect_bits(x_pow(NaN, 0), 1)
})

test_that("gamm agrees with R's gamma() within the approximation's 1.4e-10", {
  # Reference: R's gamma() and lgamma() (accurate to a few ulps). The
  # Lanczos series is stated to be within 1.4e-10 over 0 < x <= 171.62;
  # evaluation in double precision adds about 1e-13 near the top. R's
  # gamma() gives Inf beyond 171.6144, a little below the true overflow.
  x <- c(exp(seq(log(0.01), log(171.61), length.out = 2000)), 1:171)
  expect_lt(max(abs(gammln(x) - lgamma(x))), 1.4e-10)
  expect_lt(max(abs(gamm(x) / gamma(x) - 1)), 1.4e-10 + 1e-12)
  # Integers have no exact path.
  expect_false(gamm(10) == 362880)
  expect_lt(abs(gamm(10) - 362880.00000018), 1e-7)
  expect_identical(gamm(172), Inf)
  expect_true(is.finite(gamm(171.62)))
})
