# The compiled layer (tavirel_layer): what it exports, its guards on the
# arguments it receives, and that its calls of the library give the bits
# of the calls by name through .C().

layer_fun <- function(name) get(paste0("C_", name), envir = asNamespace("Tavirel"))

test_that("the layer is the first DLL and registers its routines alone", {
  dlls <- getLoadedDLLs()
  expect_true(all(c("tavirel_layer", "Tavirel") %in% names(dlls)))
  so <- dlls[["tavirel_layer"]][["path"]]
  expect_identical(dirname(so), dirname(dlls[["Tavirel"]][["path"]]))
  reg <- getDLLRegisteredRoutines("tavirel_layer")$.Call
  expect_true(all(c("bind_library", "convol", "x_pow", "gamma", "kernel_weight")
                  %in% names(reg)))
  expect_false(is.loaded("convol", PACKAGE = "tavirel_layer"))
  skip_on_os(c("windows", "mac"))
  nm <- Sys.which("nm")
  skip_if(!nzchar(nm), "nm is not available")
  out <- system2(nm, c("-D", "--defined-only", shQuote(so)), stdout = TRUE)
  syms <- sub("^.* ", "", grep(" [A-Za-z] ", out, value = TRUE))
  expect_identical(syms, "R_init_tavirel_layer")
})

test_that("the layer refuses arguments of the wrong type or length", {
  cv <- layer_fun("convol")
  par <- c(2, 1, 1, 1, 2, 1, 1)
  expect_error(.Call(cv, par, c(0, 1), c(1, 1), 0.5), NA)
  expect_null(.Call(cv, replace(par, 3, 0), double(0), c(1, 1), double(0)))
  bad <- list(
    list(par[-7], c(0, 1), c(1, 1), 0.5),
    list(par, 0:1, c(1, 1), 0.5),
    list(par, c(0, 1), c(1, 1, 1), 0.5),
    list(par, c(0, 1), c(1, 1), numeric(0)),
    list(replace(par, 1, 2.5), c(0, 1), c(1, 1), 0.5),
    list(replace(par, 2, NA), c(0, 1), c(1, 1), 0.5),
    list(replace(par, 4, 2^31), c(0, 1), c(1, 1), 0.5),
    list(par, c(0, 1), "a", 0.5))
  for (a in bad) expect_error(do.call(.Call, c(list(cv), a)), "must|count|values")
  expect_error(.Call(layer_fun("x_pow"), 1, 1:2, c(1, 1)), "'x'")
  expect_error(.Call(layer_fun("gamma"), 1L, TRUE), "'x'")
  expect_error(.Call(layer_fun("gamma"), 1, NA), "'log'")
  expect_error(.Call(layer_fun("kernel_weight"), c(0, 1), 1, 3, c(2, 1, 1)), "'u'")
  expect_error(.Call(layer_fun("kernel_weight"), 0, 1, 1, c(2, 1)), "'codes'")
})

test_that("the moment sums over pairs check their arguments in the order given", {
  x <- c(0, 0.5, 1); y <- matrix(c(1, 2, 3), 3)
  # Arguments of cv_sums (x, w, y, h, reach, codes, nmom, nt); grid_sums
  # takes g after y and square, pointwise after nt.
  ok <- list(x, NULL, y, c(0.5, 1), c(0.5, 1), c(2, 1, 1), 3L, 2L)
  cv <- function(...) .Call(layer_fun("cv_sums"), ...)
  gs <- function(a, g = 0.5, sq = c(FALSE, FALSE), pw = FALSE)
    .Call(layer_fun("grid_sums"), a[[1]], a[[2]], a[[3]], g, a[[4]], a[[5]], a[[6]], a[[7]], a[[8]], sq, pw)
  expect_identical(dim(array(do.call(cv, ok), c(3, 2, 5))), c(3L, 2L, 5L))
  expect_length(gs(ok), 1 * 2 * 5)
  bad <- list(list(1, 1:3, "'x' must be a double vector"),
              list(2, c(1, 1), "'w' has 2 values where 3"),
              list(3, 1:4, "'y' must be a double matrix"),
              list(4, 1L, "'h' must be a double vector"),
              list(5, 1, "'reach' has 1 values where 2"),
              list(6, c(2, 1), "'codes' has 2 values where 3"),
              list(7, 65L, "at most 64 moments"),
              list(8, -1L, "count 'nt'"),
              list(4, c(0.5, 0), "'h' and 'reach' must be positive and finite"),
              list(5, c(0.5, Inf), "'h' and 'reach' must be positive and finite"))
  for (i in seq_along(bad)) {
    b <- bad[[i]]
    a <- replace(ok, b[[1]], list(b[[2]]))
    expect_error(do.call(cv, a), b[[3]], fixed = TRUE, info = b[[3]])
    expect_error(gs(a), b[[3]], fixed = TRUE, info = b[[3]])
    # The types and lengths are checked first, in the order of the
    # arguments: with nt bad as well, the earlier argument is named.
    a[[8]] <- -1L
    if (i <= 6) expect_error(do.call(cv, a), b[[3]], fixed = TRUE, info = b[[3]])
  }
  # No moment of the weights is a density's error, a regression's choice.
  expect_error(do.call(cv, replace(ok, 7, list(0L))), "count 'nmom'")
  expect_length(gs(replace(ok, 7, list(0L))), 2 * 2)
  # grid_sums: the evaluation points come before the bandwidths.
  expect_error(gs(replace(ok, 4, list(c(-1, 1))), g = 1L), "'g' must be a double vector")
  expect_error(gs(replace(ok, 4, list(c(-1, 1))), g = c(1, 0)), "'h' and 'reach'")
  expect_error(gs(replace(ok, 7, list(65L)), sq = NA), "'square' must be two flags")
})

test_that("convol through the layer gives the bits of convol by name", {
  set.seed(4)
  n <- 40
  x <- sort(runif(n, -2, 2))
  X2 <- cbind(x, runif(n, -1, 1))
  X4 <- cbind(X2, runif(n), runif(n))
  Y <- cbind(1, rnorm(n), rnorm(n) * 1e10, runif(n))
  g <- seq(-2.5, 2.5, length.out = 13)
  G2 <- cbind(g, 0.1)
  G4 <- cbind(G2, 0.5, 0.5)
  cases <- list(
    list("uniform 1-D", x, Y[, 1:2], g, c(1, 0, 1)),
    list("epanechnikov 1-D", x, Y, g, c(2, 1, 1)),
    list("gaussian 1-D", x, Y[, 2, drop = FALSE], g, c(0, 0, 1)),
    list("triweight 2-D spherical", X2, Y, G2, c(2, 3, 0)),
    list("biweight 4-D (scratch)", X4, Y, G4, c(2, 2, 1)),
    list("9 columns (scratch)", x, cbind(Y, Y, 1), g, c(2, 1, 1)),
    list("unsorted", rev(x), Y[, 1:2], g, c(1, 1, 1)),
    list("NaN and Inf", c(NaN, x[-1]), replace(Y[, 1:2], 3, Inf), g, c(2, 1, 1)))
  for (cs in cases) {
    X <- as.matrix(cs[[2]]); Yc <- as.matrix(cs[[3]]); G <- as.matrix(cs[[4]])
    par <- c(nrow(X), nrow(G), ncol(X), ncol(Yc), cs[[5]])
    want <- cc("convol", par, as.vector(X), as.vector(Yc), as.vector(G),
               res = double(nrow(G) * ncol(Yc)))$res
    got <- .Call(layer_fun("convol"), par, as.vector(X), as.vector(Yc), as.vector(G))
    expect_bits(got, want, cs[[1]])
  }
})

test_that("the compiled edge correction gives the bits of the R one", {
  ns <- asNamespace("Tavirel")
  call <- quote(f())
  ctl <- ns$.exec_control(NULL, 1L, FALSE, call)
  set.seed(21)
  lattice <- rep(0:40, 300) / 4                    # ties: the blocks of ties
  cases <- list(
    list("uniform on a lattice", lattice, seq(0, 10, by = 0.25), 1.5, "uniform"),
    list("biweight on a lattice", sample(lattice), seq(0, 10, by = 0.5), 1.25, "biweight"),
    list("uniform, integer edges", rep(0:20, 5), 0:20 + 0.5, 3, "uniform"),
    list("epanechnikov, unsorted", sample(rep(0:30, 4)) / 2, c(7, 1.5, 3), 2, "epanechnikov"),
    # -0 beside 0 on a window's edge: the sorted values are gathered, not
    # taken from the sort's keys.
    list("uniform, unsorted, -0", sample(c(rep(-0, 5), rep(0, 5), rep(1:30, 4) / 2)),
         c(2, 0.5, 7), 2, "uniform"),
    list("uniform, unsorted, many per grid point", sample(rep(0:40, 30)) / 4, c(5, 2.5), 1.5,
         "uniform"),
    list("gaussian at its cut-off", rep(0:60, 2), c(30, 10.5), 2, "gaussian"),
    list("product 2-D", cbind(rep(0:9, 10), rep(0:9, each = 10)),
         cbind(c(2, 4.5, 7), c(3, 5, 1)), c(2, 3), "uniform"),
    list("product 3-D", cbind(sample(0:5, 200, TRUE), sample(0:5, 200, TRUE), sample(0:5, 200, TRUE)),
         cbind(c(1, 2), c(2, 3), c(3, 1)), c(1, 2, 1), "biweight"),
    list("spherical q = 1, 2-D", cbind(rep(0:9, 10), rep(0:9, each = 10)),
         cbind(c(3, 5), c(4, 4)), c(3, 3), "epanechnikov", "spherical"))
  for (cs in cases) {
    type <- if (length(cs) > 5) cs[[6]] else "product"
    codes <- ns$.kernel_codes(cs[[5]], type, call)
    x <- cs[[2]]
    y <- rnorm(NROW(x))
    s <- ns$.convol_prepare(x, y, cs[[3]], call, FALSE, TRUE)
    h <- rep_len(cs[[4]], s$d)
    for (cols in list(list(1, y), list(abs(y), y * 3))) {
      prep <- .Call(ns$C_sums_prepare, s$x, cols, s$grid, as.double(h), codes)
      raw <- .Call(ns$C_sums_unsort, prep, ns$.engine_sums(prep, s$n, NROW(s$grid), s$d,
                                                           length(cols), codes, ctl))
      want <- ns$.edge_correct_r(s, cols, h, codes, raw)
      got <- .Call(ns$C_edge_correct, prep, s$x, cols, s$grid, as.double(h), codes, raw)
      expect_bits(got, want, cs[[1]])
      expect_bits(.Call(ns$C_edge_correct, NULL, s$x, cols, s$grid, as.double(h), codes, raw),
                  want, paste(cs[[1]], "(own order)"))
      .Call(ns$C_sums_release, prep)
    }
  }
})

test_that("the one-call fit of plain vectors leaves values that are not finite to the data checks", {
  ns <- asNamespace("Tavirel")
  set.seed(6)
  n <- 900
  x <- runif(n); y <- sin(6 * x) + rnorm(n); g <- seq(0, 1, by = 0.02)
  lim <- ns$.single_call_chunks * ns$.chunk_target()
  fit <- function(x, y, g, ...) kernel_regression(x, y, g, 0.05, degree = 0, ...)
  # (argument, position, value): the call declines, the checks in R refuse
  # the value by the argument's name, and with na.rm = TRUE the fit is
  # that of the general path on the data without it.
  cases <- list(list("x", 17, NaN), list("x", n, Inf), list("y", 1, NA), list("y", 400, -Inf),
                list("grid", 3, NaN), list("grid", 51, Inf))
  for (cs in cases) {
    a <- list(x = x, y = y, grid = g)
    a[[cs[[1]]]][cs[[2]]] <- cs[[3]]
    info <- paste(cs[[1]], cs[[2]], cs[[3]])
    expect_null(.Call(ns$C_nw_fit, a$x, a$y, NULL, a$grid, 0.05, c(2, 1, 1), lim), info = info)
    expect_error(fit(a$x, a$y, a$grid),
                 sprintf("`%s` contains missing or non-finite values \\((observation|grid point) %d\\)",
                         cs[[1]], cs[[2]]), info = info)
    one <- fit(a$x, a$y, a$grid, na.rm = TRUE)
    old <- set_chunk_work(1)
    general <- fit(a$x, a$y, a$grid, na.rm = TRUE)
    set_chunk_work(old)
    expect_identical(one, general, info = info)
    if (cs[[1]] == "grid") {
      expect_true(is.na(one$fit[cs[[2]]]), info = info)
    } else {
      keep <- -cs[[2]]
      expect_bits(one$fit, fit(a$x[keep], a$y[keep], g)$fit, info)
    }
  }
  # Weights that are not finite: the same call declines for them too.
  expect_null(.Call(ns$C_nw_fit, x, y, replace(rep(1, n), 5, NaN), g, 0.05, c(2, 1, 1), lim))
  # Finite values whose sum overflows: it declines, and the general path
  # gives the fit.
  xb <- 1.7e308 * x; gb <- 1.7e308 * g
  expect_null(.Call(ns$C_nw_fit, xb, y, NULL, gb, 1e307, c(2, 1, 1), lim))
  one <- kernel_regression(xb, y, gb, 1e307, degree = 0)
  old <- set_chunk_work(1)
  expect_identical(one, kernel_regression(xb, y, gb, 1e307, degree = 0))
  set_chunk_work(old)
  expect_false(anyNA(one$fit[g > 0.05 & g < 0.95]))
})

test_that("a released job cannot be run, and the scratch of one job serves the next", {
  ns <- asNamespace("Tavirel")
  x <- runif(3e5); g <- seq(0, 1, length.out = 11)   # a scratch block of 8 MB or more
  p <- .Call(ns$C_sums_prepare, x, list(1, x), g, 0.1, c(2, 1, 1))
  a <- .Call(ns$C_sums_chunk, p, 1, 11, 1, 3e5)
  .Call(ns$C_sums_release, p)
  expect_error(.Call(ns$C_sums_chunk, p, 1, 11, 1, 3e5), "released")
  p2 <- .Call(ns$C_sums_prepare, x, list(1, x), g, 0.1, c(2, 1, 1))
  expect_bits(.Call(ns$C_sums_chunk, p2, 1, 11, 1, 3e5), a, "the reused scratch")
  .Call(ns$C_sums_release, p2)
})

test_that("the local constant fit in one call gives the bits of the general path", {
  ns <- asNamespace("Tavirel")
  call <- quote(f())
  ctl <- ns$.exec_control(NULL, 1L, FALSE, call)
  set.seed(5)
  n <- 700                                   # above the comparison sort's 512 keys
  x <- runif(n)
  lattice <- sample(rep(0:40, 20) / 8)       # ties on the windows' edges
  cases <- list(
    list("epanechnikov", x, sin(6 * x) + rnorm(n), seq(-0.1, 1.1, length.out = 57), 0.05,
         "epanechnikov", NULL),
    list("uniform, unsorted grid, weights", x, rnorm(n), sample(seq(0, 1, by = 0.01)), 0.03,
         "uniform", runif(n)),
    list("gaussian, two named responses", x, cbind(a = rnorm(n), b = x^2),
         seq(0, 1, by = 0.05), 0.02, "gaussian", NULL),
    list("uniform on a lattice", lattice, rnorm(length(lattice)), seq(0, 5, by = 0.25), 0.5,
         "uniform", NULL),
    list("triangle, sorted, few", sort(x[1:60]), rnorm(60), c(0.5, 0.1, 2), 0.1, "triangle",
         NULL),
    list("sorted lattice from -0", replace(sort(lattice), 1, -0), rnorm(length(lattice)),
         seq(0, 5, by = 0.25), 0.5, "epanechnikov", NULL),
    list("sorted but the last value", c(sort(x[1:697]), 0.5), rnorm(698),
         seq(0, 1, by = 0.05), 0.05, "epanechnikov", NULL),
    list("biweight, zero weights, empty windows", x, rnorm(n), seq(0, 1, by = 0.1), 0.001,
         "biweight", rep(c(0, 1), length.out = n)),
    list("codes c(2, 3)", x[1:9], rnorm(9), seq(0, 1, by = 0.125), 0.2, c(2, 3), NULL))
  for (cs in cases) {
    w <- cs[[7]]
    s <- ns$.prepare_smooth(cs[[2]], cs[[3]], cs[[4]], TRUE, call, FALSE, w)
    codes <- ns$.kernel_codes(cs[[6]], "product", call)
    fast <- ns$.nw_fast(s, cs[[5]], codes)
    expect_false(is.null(fast), info = cs[[1]])
    expect_bits(fast, ns$.nw_fit(s, s$y, cs[[5]], codes, ctl, call), cs[[1]])
    fit <- function() kernel_regression(cs[[2]], cs[[3]], cs[[4]], cs[[5]], cs[[6]],
                                        weights = w, degree = 0)
    one <- fit()
    old <- set_chunk_work(1)   # too long for one call: the general path, in chunks
    general <- fit()
    set_chunk_work(old)
    expect_identical(one, general, info = cs[[1]])
  }
  # It declines where the general path does something else: data far from
  # the origin in bandwidths (sums on centred coordinates).
  s <- ns$.prepare_smooth(1e6 + x, x, 1e6 + c(0.2, 0.5), TRUE, call, FALSE, NULL)
  expect_null(ns$.nw_fast(s, 0.01, c(2, 1, 1)))
  # The data checks' one compiled pass gives the record of the checks in R
  # (which classed input takes).
  g <- seq(0, 1, by = 0.1)
  expect_identical(ns$.convol_prepare(x, x^2, g, call, FALSE, TRUE),
                   ns$.convol_prepare(I(x), I(x^2), g, call, FALSE, TRUE))
  expect_identical(ns$.convol_prepare(sort(x), NULL, g, call, FALSE, TRUE),
                   ns$.convol_prepare(I(sort(x)), NULL, g, call, FALSE, TRUE))
})
