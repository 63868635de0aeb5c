# The six pointer-style entry points called by name through .C(), as a user
# of the library calls them from R. Expected values are those of the
# library's C++ tests for the same inputs (hex floats where the arithmetic
# is fixed); .C() returns its copies of all slots, so the tests also see
# that only the result slot changed.

test_that("the shared library exports exactly the twelve routines", {
  so <- getLoadedDLLs()[["Tavirel"]][["path"]]
  expect_true(file.exists(so))
  twelve <- c("convol", "gamm", "gammln", "i_gamm", "i_gammln", "i_kernel",
              "i_pkernel", "i_pnorm", "i_skernel", "pkernel", "skernel", "x_pow")
  for (name in twelve) expect_true(is.loaded(name, PACKAGE = "Tavirel"), label = name)
  # No registration: loading does no work and R finds routines by name.
  expect_length(getDLLRegisteredRoutines("Tavirel")$.C, 0)
  skip_on_os(c("windows", "mac"))
  nm <- Sys.which("nm")
  skip_if(!nzchar(nm), "nm is not available")
  out <- system2(nm, c("-D", "--defined-only", shQuote(so)), stdout = TRUE)
  syms <- sub("^.* ", "", grep(" [A-Za-z] ", out, value = TRUE))
  expect_setequal(syms, twelve)
})

test_that("x_pow writes the platform's power of element 0 and nothing else", {
  cases <- list(c(2, 10, 1024), c(0, 0, 1), c(-2, 3, -8), c(-8, 1 / 3, NaN),
                c(0, -1, Inf), c(NaN, 0, 1), c(1, NaN, 1), c(-0, -1, -Inf),
                c(Inf, -2, 0))
  for (k in cases) {
    r <- cc("x_pow", c(k[1], 123), k[2], res = c(-1, 7, 8))
    info <- sprintf("x_pow(%a, %a)", k[1], k[2])
    expect_bits(r$res[1], k[3], info)
    expect_identical(r$res[2:3], c(7, 8))
    expect_slots(r[1:2], list(c(k[1], 123), k[2]), info)
  }
  # Elements behind element 0 of the inputs take no part.
  expect_bits(cc("x_pow", c(3, NaN), c(2, NaN), res = 0)$res, 9)
})

test_that("gammln and gamm give the series' values and leave x alone", {
  # x, log-gamma, its absolute tolerance, gamma, its relative tolerance.
  tab <- rbind(c(1, 0, 1e-15, 1, 1e-15),
               c(2, 0, 1e-15, 1, 1e-15),
               c(0.5, 0.572364942924743, 3e-15, 1.7724538509055923, 5e-15),
               c(10, 12.8018274800820, 5e-14, 362880.00000018, 5e-15),
               c(171, 706.573062245921, 5e-13, 7.25741561628e306, 5e-12),
               c(-1.5, 0.860047015247, 5e-13, 2.36327180090, 5e-12))
  for (i in seq_len(nrow(tab))) {
    x <- tab[i, 1]
    lg <- cc("gammln", c(x, 5), res = c(-1, 6))
    g <- cc("gamm", c(x, 5), res = c(-1, 6))
    expect_lte(abs(lg$res[1] - tab[i, 2]), tab[i, 3], label = paste("gammln", x))
    expect_lte(abs(g$res[1] / tab[i, 4] - 1), tab[i, 5], label = paste("gamm", x))
    expect_identical(c(lg$res[2], g$res[2]), c(6, 6))
    expect_slots(lg[1], list(c(x, 5)))
    expect_slots(g[1], list(c(x, 5)))
    # gamm is exp(gammln), bit for bit.
    expect_bits(g$res[1], exp(lg$res[1]), paste("gamm vs exp(gammln) at", x))
  }
  edges <- list(c(+0, Inf, Inf), c(-0, NaN, NaN), c(-0.5, NaN, NaN),
                c(-1, NaN, NaN), c(-2.5, NaN, NaN), c(-3, NaN, NaN),
                c(-2, Inf, Inf), c(-6, NaN, NaN), c(NaN, NaN, NaN),
                c(Inf, NaN, NaN), c(-Inf, NaN, NaN), c(5e-307, Inf, Inf),
                c(2.6e305, Inf, Inf), c(172, NA, Inf), c(171.63, NA, Inf))
  for (e in edges) {
    info <- sprintf("x = %a", e[1])
    if (!is.na(e[2]) || is.nan(e[2]))
      expect_bits(cc("gammln", e[1], res = 0)$res, e[2], info)
    expect_bits(cc("gamm", e[1], res = 0)$res, e[3], info)
  }
  expect_true(is.finite(cc("gammln", 1e-306, res = 0)$res))
  expect_true(is.finite(cc("gamm", 171.62, res = 0)$res))
})

test_that("gammln follows the Lanczos steps bit for bit (no FMA contraction)", {
  # The steps, each an IEEE double operation in R. R's log and exp are the
  # platform's, as the library's are, so the bits must agree exactly; a
  # build that contracted a multiply-add would differ here.
  lanczos <- function(x) {
    cof <- c(76.18009172947146, -86.50532032941678, 24.01409824083091,
             -1.231739572450155, 0.001208650973866179, -5.395239384953e-06)
    t <- x + 5.5
    L <- log(t)
    y <- x + 1
    s <- 1.000000000190015 + cof[1] / y
    for (k in 2:6) {
      y <- y + 1
      s <- s + cof[k] / y
    }
    a <- (s * 2.5066282746310007) / x
    log(a) - (t - (x + 0.5) * L)
  }
  xs <- c(exp(seq(log(1e-3), log(171), length.out = 300)), -1.5, -1.25, 3.3)
  for (x in xs) {
    info <- sprintf("x = %a", x)
    expect_bits(cc("gammln", x, res = 0)$res, lanczos(x), info)
    expect_bits(cc("gamm", x, res = 0)$res, exp(lanczos(x)), info)
  }
})

test_that("pkernel: worked values, truncated codes, slots", {
  pk <- function(u, p, q, d = as.double(length(u))) cc("pkernel", d, u, p, q, res = 0)$res
  u <- c(0.3, -0.5)
  want <- list(list(1, 0, 0x1p-2), list(2, 0, 0x1p-2), list(5, 0, 0x1p-2),
               list(1, 1, 0x1.6666666666666p-2), list(2, 1, 0x1.891eb851eb852p-2),
               list(2, 2, 0x1.a339c28f5c28fp-2), list(2, 3, 0x1.8571717c1bda6p-2),
               list(3, 1, 0x1.3333333333333p-3), list(1, 2, 0x1.3333333333333p-3),
               list(2, 4, 0x1.3333333333333p-3), list(2, -1, 0x1.3333333333333p-3))
  for (w in want)
    expect_bits(pk(u, w[[1]], w[[2]]), w[[3]], sprintf("p = %g, q = %g", w[[1]], w[[2]]))
  # The Gaussian for every p <= 0, q not consulted: the product of normal
  # densities exp(a * (a * -0.5)) * 0.3989422804014327, factor times product.
  gauss <- function(u) {
    w <- 1
    for (a in abs(u)) w <- (exp(a * (a * -0.5)) * 0.3989422804014327) * w
    w
  }
  for (p in c(0, -1, -4)) for (q in c(0, 1, 3, -7))
    expect_bits(pk(u, p, q), gauss(u), sprintf("p = %g, q = %g", p, q))
  expect_lte(abs(pk(u, 0, 0) - 0.1342734258740318), 1e-16)
  expect_bits(pk(5, 0, 0), exp(-12.5) * 0.3989422804014327)
  expect_bits(pk(c(0.3, -1.7, 2.2), 0, 9), gauss(c(0.3, -1.7, 2.2)))
  # Factors at 0 and at the edge of the support, and just beyond it.
  at <- rbind(c(1, 0, 0.5, 0.5), c(1, 1, 1, 0), c(2, 1, 0.75, 0),
              c(2, 2, 0.9375, 0), c(2, 3, 1.09375, 0), c(3, 1, 0, 1))
  above1 <- 1 + .Machine$double.eps
  for (i in seq_len(nrow(at))) {
    k <- at[i, ]
    info <- sprintf("p = %g, q = %g", k[1], k[2])
    expect_bits(c(pk(0, k[1], k[2]), pk(-0, k[1], k[2])), c(k[3], k[3]), info)
    expect_bits(c(pk(1, k[1], k[2]), pk(-1, k[1], k[2])), c(k[4], k[4]), info)
    expect_bits(c(pk(above1, k[1], k[2]), pk(c(NaN, 1.5), k[1], k[2]),
                  pk(c(1.5, NaN), k[1], k[2]), pk(c(0.1, -Inf), k[1], k[2])),
                c(0, 0, 0, 0), info)
  }
  expect_bits(pk(c(NaN, 0.5), 1, 0), 0.25)
  expect_bits(pk(c(0.2, NaN), 2, 1), NaN)
  expect_bits(pk(c(40, NaN), 0, 0), NaN)
  # Codes are truncated toward zero: u = (0.5, 0.5, 0.5).
  h <- c(0.5, 0.5, 0.5)
  expect_bits(pk(h, 2, 1, d = 2.9), 0x1.44p-2)
  expect_bits(pk(h, 2, 1, d = -0.5), 1)
  expect_bits(pk(h, 2, 1.99, d = 1), 0x1.2p-1)
  expect_bits(pk(h, 1.999, 0.9, d = 1), 0.5)
  expect_bits(pk(h, -0.7, 5, d = 1), gauss(0.5))
  expect_lte(abs(pk(h, -0.7, 5, d = 1) - 0.35206532676430), 5e-15)
  expect_bits(pk(h, 2, -1.9, d = 1), 0.5)
  # Outside the 32-bit range: NaN is 0, beyond the range saturates.
  expect_bits(pk(0.5, 2, 1, d = NaN), 1)
  expect_bits(pk(0.5, 2, 1, d = -Inf), 1)
  expect_bits(pk(0.5, NaN, 1), gauss(0.5))
  expect_bits(pk(0.5, 2, NaN), 0.5)
  expect_bits(pk(0.5, 4294967298, 1), 0.5)
  expect_bits(pk(0.5, Inf, 1), 0.5)
  expect_bits(pk(0.5, 2, -4294967295), 0.5)
  # Slots: only result[0] is written; d, u, p, q come back unchanged.
  r <- cc("pkernel", 2.9, c(0.3, -0.5, 0.25), 2, 1, res = c(-7, 11, 13))
  expect_slots(r[1:4], list(2.9, c(0.3, -0.5, 0.25), 2, 1))
  expect_identical(r$res[2:3], c(11, 13))
})

test_that("skernel: worked values, constants, partial sums, truncation", {
  sk <- function(u, p, q, d = as.double(length(u))) cc("skernel", d, u, p, q, res = 0)$res
  tab <- list(list(0.3, 2, 1, 0.6825), list(c(0.3, 0.2), 2, 1, 0.553859201960),
              list(0.3, 1, 1, 0.7), list(c(0.1, 0.2, 0.3), 2, 1, 0.513274691471),
              list(0.3, 3, 2, 0.736344777778), list(c(0.2, 0.3), 1, 2, 0.780921888979),
              list(c(0.25, 0.5, 0.25), 3, 1, 0.367819966602),
              list(c(0.5, 0.5), 2, 2, 0.238732414638), list(0.3, 0, 1, 0.381387815461),
              list(c(0.3, -0.5), 0, 1, 0.134273425874), list(5, -7, 0, 1.48671951473e-6))
  for (k in tab)
    expect_lte(abs(sk(k[[1]], k[[2]], k[[3]]) - k[[4]]), 1e-12,
               label = sprintf("skernel(%s; p = %g, q = %g)", toString(k[[1]]), k[[2]], k[[3]]))
  # On the sphere of radius 1 (inside) and just outside.
  expect_bits(sk(1, 2, 1), 0)
  expect_lte(abs(sk(1, 2, 0) - 0.5), 1e-12)
  expect_lte(abs(sk(rep(0.5, 4), 2, 0) - 0.202642367285), 1e-12)
  expect_bits(sk(1 + .Machine$double.eps, 1, 0), 0)
  expect_bits(sk(c(5, NaN), 2, 1), 0)
  expect_bits(sk(c(NaN, 0.1), 2, 1), NaN)
  expect_bits(sk(c(NaN, 0.1), 2, 0), sk(c(0, 0), 2, 0))
  # Codes outside the domain.
  expect_bits(sk(numeric(0), 1, 0), NaN)
  expect_bits(sk(0.3, 2, -1), 0)
  expect_bits(sk(1, 2, -1), NaN)
  expect_bits(sk(0.3, 2, -2), NaN)
  # Truncation: d = 2.9, p = 2.5, q = 1.5 act as (2, 2, 1); p in (-1, 1)
  # selects the Gaussian.
  expect_bits(sk(c(0.3, 0.2), 2.5, 1.5, d = 2.9), sk(c(0.3, 0.2), 2, 1))
  expect_bits(sk(0.3, 0.9, 1), sk(0.3, 0, 1))
  expect_bits(sk(0.3, -0.9, 1), cc("pkernel", 1, 0.3, 0, 0, res = 0)$res)
  r <- cc("skernel", 2.9, c(0.3, 0.2, 9), 2.5, 1.5, res = c(-1, 9))
  expect_slots(r[1:4], list(2.9, c(0.3, 0.2, 9), 2.5, 1.5))
  expect_identical(r$res[2], 9)
})

test_that("convol: the edge cases of the sweep, bit for bit", {
  conv <- function(x, g, p, q, form = 1, y = rep(1, length(x)), dim = 1, r = 1) {
    n <- length(x) / dim
    m <- length(g) / dim
    out <- cc("convol", c(n, m, dim, r, p, q, form), x, y, g, res = rep(-42, m * r))
    expect_slots(out[1:4], list(c(n, m, dim, r, p, q, form), x, y, g))
    out$res
  }
  kc <- 0.3989422804014327
  # No observations: zeros.
  expect_bits(cc("convol", c(0, 2, 1, 2, 2, 1, 1), numeric(0), numeric(0), c(0, 1),
                 res = rep(-1, 4))$res, c(0, 0, 0, 0))
  # The sweep start passes left observations for good.
  expect_bits(conv(c(-9, -8, -7), c(0, 1), 1, 1), c(0, 0))
  # Closed window, uniform product kernel.
  e <- 2^-40
  expect_bits(conv(c(-1 - e, -1, 0, 1, 1 + e), 0, 1, 0), 1.5)
  # Gaussian: half-width 5 for p = 0, 1 for negative p.
  k5 <- conv(5, 0, 0, 0)
  expect_bits(conv(c(-5 - 8 * .Machine$double.eps, -5, 5, 5 + 8 * .Machine$double.eps),
                   0, 0, 0), k5 + k5)
  for (form in c(1, 0)) {
    x <- c(-1.5, -1, 0, 1, 1.5)
    expect_lte(abs(conv(x, 0, -1, 0, form) - kc * (1 + 2 * exp(-1 / 2))), 1e-15)
    expect_lte(abs(conv(x, 0, 0, 0, form) - kc * (1 + 2 * exp(-1 / 2) + 2 * exp(-9 / 8))), 1e-15)
  }
  # Form 1 (and 1.9) is the product kernel; 0, 2, -1, 0.9 the spherical.
  u <- c(0.3, -0.5)
  prod_w <- cc("pkernel", 2, u, 2, 1, res = 0)$res
  sph_w <- cc("skernel", 2, u, 2, 1, res = 0)$res
  for (form in c(1, 1.9)) expect_bits(conv(u, c(0, 0), 2, 1, form, 1, dim = 2), prod_w)
  for (form in c(0, 2, -1, 0.9)) expect_bits(conv(u, c(0, 0), 2, 1, form, 1, dim = 2), sph_w)
  # Two response columns.
  expect_bits(conv(c(0, 0.5, 0.9), c(0, 0.6), 2, 0, 1, c(1, 2, 3, 10, 20, 30), r = 2),
              c(3, 3, 30, 30))
  # Zero weight times an infinite response inside the window is NaN.
  expect_bits(conv(c(0, 0.5, 3, 0), c(0, 0), 2, 1, 0, c(Inf, 1), dim = 2), NaN)
  expect_bits(conv(c(-2, 0), 0, 2, 0, 1, c(Inf, 1)), 0.5)
  # Unsorted input gives exactly what the sweep gives.
  expect_bits(conv(c(0, -3, 0.2), c(0, 0.1), 2, 0, 1, c(1, 10, 100)), c(50.5, 50))
  expect_bits(conv(c(-1, 0, 1), c(1.5, -0.5), 2, 0, 1, c(1, 10, 100)), c(50, 0))
  expect_bits(conv(c(-5.5, 0, 5.5), c(0, -10), 0, 0), c(kc, 0))
  expect_bits(conv(c(0, 5, 0.1), 0, 2, 0, 1, c(1, 10, 100)), 0.5)
  # NaN first coordinates count as inside the window.
  expect_bits(conv(c(-0.5, NaN, 0.5), 0, 2, 0, 1, c(1, 10, 100)), 55.5)
  expect_bits(conv(c(-0.5, NaN, 0.5), 0, 0, 0), NaN)
  expect_bits(conv(c(-9, 3, 7, 20), c(0, NaN), 2, 0, 1, c(1, 10, 100, 1000)), c(0, 555))
  # Non-integer parameters are truncated.
  a <- cc("convol", c(2.9, 1.5, 1.99, 1.2, 2.7, 0.5, 1.3), c(0.2, 0.5), c(1, 2), 0, res = 0)$res
  expect_bits(a, 1.5)
  # Nothing written without grid points or response columns.
  for (par in list(c(3, 0, 1, 1, 2, 1, 1), c(3, 2, 1, 0, 2, 1, 1), c(3, 2, 0, 1, 2, 1, 1)))
    expect_identical(cc("convol", par, c(-0.5, 0, 0.5), c(1, 2, 3), c(0, 0.1),
                        res = c(-42, -42))$res, c(-42, -42))
})

test_that("convol on sorted data equals the all-pairs sum of pkernel/skernel weights", {
  set.seed(20261222)
  for (k in list(c(0, 0, 1), c(-2, 1, 1), c(1, 0, 1), c(2, 2, 1), c(2, 3, 1),
                 c(4, 2, 1), c(1, 0, 0), c(2, 1, 0), c(3, 2, 0))) {
    for (dim in c(1, 2, 3)) {
      w <- if (k[1] == 0) 5 else 1
      n <- 40; m <- 9; r <- 2
      x <- cbind(sort(runif(n, -4 * w, 4 * w)), matrix(runif(n * (dim - 1), -1.2, 1.2), n))
      g <- cbind(sort(runif(m, -4 * w, 4 * w)), matrix(runif(m * (dim - 1), -1.2, 1.2), m))
      y <- matrix(runif(n * r, -2, 2), n)
      got <- cc("convol", c(n, m, dim, r, k), x, y, g, res = double(m * r))$res
      entry <- if (k[3] == 1) "pkernel" else "skernel"
      want <- numeric(m * r)
      for (i in 1:m) for (c in 1:r) {
        acc <- 0
        for (j in 1:n) {
          if (abs(x[j, 1] - g[i, 1]) > w) next
          kw <- cc(entry, dim, x[j, ] - g[i, ], k[1], k[2], res = 0)$res
          acc <- acc + kw * y[j, c]
        }
        want[i + (c - 1) * m] <- acc
      }
      expect_bits(got, want, sprintf("p = %g, q = %g, form = %g, dim = %d", k[1], k[2], k[3], dim))
    }
  }
})
