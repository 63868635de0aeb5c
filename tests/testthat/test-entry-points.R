# The six pointer-style entry points called by name through .C(), as a user
# of the library calls them from R. Expected values come from the table the
# C++ tests read too (kernel-values.txt, hex floats where the arithmetic is
# fixed); .C() returns its copies of all slots, so the tests also see that
# only the result slot changed.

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

# The table shared with the C++ tests: inputs, expected results and where
# each came from (see the file's header). Each row is one call by name.
kernel_values <- function() {
  lines <- readLines(test_path("kernel-values.txt"))
  lines <- lines[nzchar(lines) & !startsWith(lines, "#")]
  f <- strsplit(trimws(lines), "[[:space:]]+")
  num <- function(v) if (identical(v, "-")) numeric(0) else
    as.numeric(strsplit(v, ",", fixed = TRUE)[[1]])
  lapply(f, function(r) list(entry = r[1], d = num(r[2]), u = num(r[3]),
                             p = num(r[4]), q = num(r[5]), want = num(r[6]),
                             cmp = r[7], source = r[8],
                             text = paste(r, collapse = " ")))
}

test_that("the shared table: every entry point gives the tabulated value", {
  rows <- kernel_values()
  expect_gt(length(rows), 100)
  for (r in rows) {
    slots <- switch(r$entry,
                    pkernel = , skernel = list(r$d, c(r$u, -99), r$p, r$q),
                    gammln = , gamm = list(c(r$u, 5)),
                    x_pow = list(c(r$u[1], 123), r$u[2]))
    out <- do.call(cc, c(list(r$entry), slots, list(res = c(-7, 42))))
    got <- out$res[1]
    if (r$cmp == "bits") {
      expect_bits(got, r$want, r$text)
    } else {
      tol <- as.numeric(sub("^[a-z]+:", "", r$cmp))
      if (startsWith(r$cmp, "rel:")) tol <- tol * abs(r$want)
      expect_lte(abs(got - r$want), tol, label = r$text)
    }
    # Only element 0 of the result slot is written; inputs come back as given.
    expect_identical(out$res[2], 42, label = r$text)
    expect_slots(out[seq_along(slots)], slots, r$text)
  }
})

test_that("gamm is exp(gammln) bit for bit, and finite where it should be", {
  for (x in c(1, 2, 0.5, 10, 171, -1.5, 3.3)) {
    lg <- cc("gammln", x, res = 0)$res
    expect_bits(cc("gamm", x, res = 0)$res, exp(lg), sprintf("x = %a", x))
  }
  expect_true(is.finite(cc("gammln", 1e-306, res = 0)$res))
  expect_true(is.finite(cc("gamm", 171.62, res = 0)$res))
})

test_that("pkernel: the Gaussian for every p <= 0, q not consulted; slots", {
  pk <- function(u, p, q, d = as.double(length(u))) cc("pkernel", d, u, p, q, res = 0)$res
  u <- c(0.3, -0.5)
  for (p in c(0, -1, -4, -2147483648)) for (q in c(0, 1, 3, -7))
    expect_bits(pk(u, p, q), pk(u, 0, 0), sprintf("p = %g, q = %g", p, q))
  # The truncated codes select the same kernel as the integers.
  h <- c(0.5, 0.5, 0.5)
  expect_bits(pk(h, -0.7, 5, d = 1), pk(0.5, 0, 0))
  expect_bits(pk(h, 2, 3.5, d = 1), pk(0.5, 2, 3))
  r <- cc("pkernel", 2.9, c(0.3, -0.5, 0.25), 2, 1, res = c(-7, 11, 13))
  expect_slots(r[1:4], list(2.9, c(0.3, -0.5, 0.25), 2, 1))
  expect_identical(r$res[2:3], c(11, 13))
})

test_that("skernel: truncated codes act as the integers; slots", {
  sk <- function(u, p, q, d = as.double(length(u))) cc("skernel", d, u, p, q, res = 0)$res
  expect_bits(sk(c(0.3, 0.2), 2.5, 1.5, d = 2.9), sk(c(0.3, 0.2), 2, 1))
  expect_bits(sk(0.3, 0.9, 1), sk(0.3, 0, 1))
  expect_bits(sk(0.3, -0.9, 1), cc("pkernel", 1, 0.3, 0, 0, res = 0)$res)
  expect_bits(sk(c(NaN, 0.1), 2, 0), sk(c(0, 0), 2, 0))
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
