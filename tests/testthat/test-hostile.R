# Hostile input: zero-length vectors, NA, NaN, infinities, huge codes and
# counts, mismatched dimensions, wrong types. Every user function must give
# a clear R error or its documented result, never a crash; the raw .C()
# entry points, called with hostile values that the library's contract
# still covers, must give the library's defined results.
#
# The calls run in a child R process (Rscript on a script file) with
# R_C_BOUNDS_CHECK=yes, under which .C() checks the guard bytes around
# every argument it passes. A crash or a write outside an argument ends the
# child; the test then fails with the child's output and the last case it
# started, and the test runner lives on.

# One hostile call: the R source of the call, and either the error it must
# give (a regular expression for the message) or the value it must return
# (compared with identical(), so NA and NaN are told apart).
err <- function(name, code, pattern) list(name = name, code = code, pattern = pattern)
val <- function(name, code, value) list(name = name, code = code, value = value)

hostile <- list(
  # ---- x_pow, gammln, gamm ----------------------------------------------
  val("x_pow: empty base", "x_pow(numeric(0), 2)", numeric(0)),
  val("x_pow: empty exponent", "x_pow(2, numeric(0))", numeric(0)),
  val("x_pow: NA", "x_pow(c(NA, 2), 2)", c(NA_real_, 4)),
  val("x_pow: NaN to the 0", "x_pow(NaN, 0)", 1),
  val("x_pow: infinities", "x_pow(c(Inf, -Inf, 0), c(-1, 3, -1))", c(0, -Inf, Inf)),
  val("x_pow: NaN exponent", "x_pow(1, NaN)", 1),
  val("x_pow: integer input", "x_pow(2L, 10L)", 1024),
  val("x_pow: recycling", "suppressWarnings(x_pow(c(1, 2, 3), c(2, 3)))", c(1, 8, 9)),
  err("x_pow: string", 'x_pow("a", 1)', "numeric"),
  err("x_pow: NULL", "x_pow(NULL, 1)", "numeric"),
  err("x_pow: list", "x_pow(list(1), 1)", "numeric"),
  err("x_pow: logical", "x_pow(TRUE, 1)", "numeric"),
  err("x_pow: complex", "x_pow(1i, 1)", "numeric"),
  val("gammln: empty", "gammln(numeric(0))", numeric(0)),
  val("gammln: NA and NaN", "gammln(c(NA, NaN))", c(NA_real_, NaN)),
  val("gammln: edges", "gammln(c(0, -0, Inf, -Inf, -0.5, 172))",
      c(Inf, NaN, NaN, NaN, NaN, gammln(172))),
  val("gamm: empty", "gamm(numeric(0))", numeric(0)),
  val("gamm: edges", "gamm(c(NA, 0, -0, Inf, 1e300, -1e300, 172))",
      c(NA, Inf, NaN, NaN, Inf, NaN, Inf)),
  err("gamm: string", 'gamm("1")', "numeric"),
  err("gammln: factor", "gammln(factor(1))", "numeric"),

  # ---- kernel_weight --------------------------------------------------
  val("kernel_weight: empty matrix", "kernel_weight(matrix(numeric(0), 0, 3))", numeric(0)),
  val("kernel_weight: NA coordinate", "kernel_weight(c(0.1, NA))", NA_real_),
  val("kernel_weight: NA row", "kernel_weight(rbind(c(0, 0), c(NA, 0)))",
      c(0.75^2, NA)),
  val("kernel_weight: infinite coordinate", "kernel_weight(c(Inf, 0), 'gaussian')", 0),
  val("kernel_weight: NaN, Epanechnikov", "kernel_weight(c(NaN, 0.5))", NaN),
  val("kernel_weight: NaN beside a far coordinate", "kernel_weight(c(NaN, 1.5))", 0),
  val("kernel_weight: long vector outside the support",
      "kernel_weight(c(2, numeric(1e6)), 'uniform')", 0),
  val("kernel_weight: Gaussian, long vector",
      "kernel_weight(rep(40, 1e5), 'gaussian')", 0),
  val("kernel_weight: largest codes, product",
      "kernel_weight(c(0.5, 0.25), kernel = c(.Machine$integer.max, .Machine$integer.max))",
      0.125),
  val("kernel_weight: most negative code (Gaussian)",
      "kernel_weight(0, kernel = c(-.Machine$integer.max, 0))", dnorm(0)),
  err("kernel_weight: code beyond 32 bits", "kernel_weight(0, kernel = c(2^31, 1))", "32-bit"),
  err("kernel_weight: NA code", "kernel_weight(0, kernel = c(NA, 1))", "codes"),
  err("kernel_weight: infinite code", "kernel_weight(0, kernel = c(Inf, 1))", "codes"),
  err("kernel_weight: fractional code", "kernel_weight(0, kernel = c(2.5, 1))", "codes"),
  err("kernel_weight: three codes", "kernel_weight(0, kernel = c(2, 1, 1))", "codes"),
  err("kernel_weight: unknown name", "kernel_weight(0, kernel = 'bogus')", "unknown kernel"),
  err("kernel_weight: NA name", "kernel_weight(0, kernel = NA_character_)", "kernel"),
  err("kernel_weight: NA type", "kernel_weight(0, type = NA_character_)", "type"),
  err("kernel_weight: bad type", "kernel_weight(0, type = 'round')", "type"),
  err("kernel_weight: string u", "kernel_weight('a')", "numeric"),
  err("kernel_weight: NULL u", "kernel_weight(NULL)", "numeric"),

  # ---- convol_sums ----------------------------------------------------
  val("convol_sums: no observations", "convol_sums(numeric(0), numeric(0), c(0, 1))", c(0, 0)),
  val("convol_sums: no grid points", "convol_sums(c(0, 1), c(1, 1), numeric(0))", numeric(0)),
  val("convol_sums: no response columns",
      "dim(convol_sums(c(0, 1), matrix(0, 2, 0), c(0, 1)))", c(2L, 0L)),
  val("convol_sums: all empty", "convol_sums(numeric(0), numeric(0), numeric(0))", numeric(0)),
  err("convol_sums: y too short", "convol_sums(c(0, 1, 2), c(1, 1), 0)", "length"),
  err("convol_sums: y rows", "convol_sums(c(0, 1), matrix(1, 3, 2), 0)", "rows"),
  err("convol_sums: grid columns", "convol_sums(matrix(0, 2, 2), c(1, 1), matrix(0, 1, 3))", "columns"),
  err("convol_sums: grid not a matrix", "convol_sums(matrix(0, 2, 2), c(1, 1), c(0, 0))", "matrix"),
  err("convol_sums: x without columns", "convol_sums(matrix(0, 2, 0), c(1, 1), matrix(0, 1, 0))", "column"),
  err("convol_sums: NA in x", "convol_sums(c(0, NA), c(1, 1), 0)", "missing"),
  err("convol_sums: NA in y", "convol_sums(c(0, 1), c(1, NA), 0)", "missing"),
  err("convol_sums: NA in grid", "convol_sums(c(0, 1), c(1, 1), c(NA, 0))", "missing"),
  val("convol_sums: NA dropped", "convol_sums(c(0, NA), c(1, 1), 0, 'uniform', na.rm = TRUE)", 0.5),
  val("convol_sums: NA grid point", "convol_sums(0, 1, c(NA, 0), 'uniform', na.rm = TRUE)", c(NA, 0.5)),
  val("convol_sums: infinite response", "convol_sums(c(0, 3), c(1, Inf), 0, 'uniform')", 0.5),
  val("convol_sums: infinite response in the window",
      "convol_sums(c(0, 0.5), c(1, Inf), 0, 'uniform')", Inf),
  val("convol_sums: zero weight, infinite response",
      "convol_sums(matrix(c(0, 0.5, 3, 0), 2), c(Inf, 1), matrix(0, 1, 2), c(2, 1))", NaN),
  val("convol_sums: NaN first coordinate", "convol_sums(c(NaN, 0), c(10, 1), 0, 'uniform')", 5.5),
  val("convol_sums: infinite coordinates",
      "convol_sums(c(-Inf, 0, Inf), c(1, 2, 4), c(-Inf, 0, Inf), 'uniform')", c(0.5, 1, 2)),
  err("convol_sums: y missing", "convol_sums(c(0, 1), grid = 0)", "missing"),
  err("convol_sums: na.rm NA", "convol_sums(0, 1, 0, na.rm = NA)", "na.rm"),
  err("convol_sums: cluster not a cluster", "convol_sums(0, 1, 0, cluster = 'x')", "cluster"),
  err("convol_sums: string x", "convol_sums('a', 1, 0)", "numeric"),
  err("convol_sums: code beyond 32 bits", "convol_sums(0, 1, 0, kernel = c(1, -2^40))", "32-bit"),

  # ---- kernel_regression, kernel_density --------------------------------
  val("kernel_regression: no observations",
      "kernel_regression(numeric(0), numeric(0), c(0, 1), 1)$fit", c(NA_real_, NA_real_)),
  val("kernel_regression: no grid points", "kernel_regression(c(0, 1), c(1, 2), numeric(0), 1)$fit", numeric(0)),
  val("kernel_regression: empty window", "kernel_regression(0, 1, 100, 1)$fit", NA_real_),
  err("kernel_regression: zero bandwidth", "kernel_regression(0, 1, 0, 0)", "bandwidth"),
  err("kernel_regression: negative bandwidth", "kernel_regression(0, 1, 0, -1)", "bandwidth"),
  err("kernel_regression: NA bandwidth", "kernel_regression(0, 1, 0, NA)", "bandwidth"),
  err("kernel_regression: infinite bandwidth", "kernel_regression(0, 1, 0, Inf)", "bandwidth"),
  err("kernel_regression: bandwidth length", "kernel_regression(0, 1, 0, c(1, 2))", "bandwidth"),
  err("kernel_regression: empty bandwidth", "kernel_regression(0, 1, 0, numeric(0))", "bandwidth"),
  err("kernel_regression: tiny bandwidth", "kernel_regression(1e300, 1, 0, 1e-300)", "bandwidth"),
  err("kernel_regression: NaN in x", "kernel_regression(c(0, NaN), c(1, 2), 0, 1)", "non-finite"),
  err("kernel_regression: Inf in y", "kernel_regression(c(0, 1), c(1, Inf), 0, 1)", "non-finite"),
  err("kernel_regression: bandwidth missing", "kernel_regression(0, 1, 0)", "bandwidth"),
  err("kernel_regression: y length", "kernel_regression(c(0, 1), 1, 0, 1)", "length"),
  # The local constant fit's one compiled call, and where it declines.
  val("kernel_regression, degree 0: no observations",
      "kernel_regression(numeric(0), numeric(0), c(0, 1), 1, degree = 0)$fit", c(NA_real_, NA_real_)),
  val("kernel_regression, degree 0: no grid points",
      "kernel_regression(c(0, 1), c(1, 2), numeric(0), 1, degree = 0)$fit", numeric(0)),
  val("kernel_regression, degree 0: empty window", "kernel_regression(0, 1, 100, 1, degree = 0)$fit",
      NA_real_),
  val("kernel_regression, degree 0: zero weights",
      "kernel_regression(c(0, 1), c(1, 2), 0.5, 1, weights = c(0, 0), degree = 0)$fit", NA_real_),
  val("kernel_regression, degree 0: huge bandwidth, all zero",
      "kernel_regression(c(0, 0), c(1, 2), 0, 1e308, 'uniform', degree = 0)$fit", 1.5),
  val("kernel_regression, degree 0: subnormal bandwidth at the origin",
      "kernel_regression(c(0, 0), c(1, 2), 0, 5e-324, 'uniform', degree = 0)$fit", 1.5),
  err("kernel_regression, degree 0: tiny bandwidth",
      "kernel_regression(1e300, 1, 0, 1e-300, degree = 0)", "bandwidth"),
  val("kernel_regression, degree 0: eight response columns (over one call's seven)",
      "unname(kernel_regression(c(0, 1), matrix(1:16, 2), 0.5, 1, 'uniform', degree = 0)$fit[1, ])",
      as.double(seq(1.5, 15.5, by = 2))),
  err("kernel_regression, degree 0: NaN in x", "kernel_regression(c(0, NaN), c(1, 2), 0, 1, degree = 0)",
      "non-finite"),
  err("kernel_regression, degree 0: Inf in the grid",
      "kernel_regression(c(0, 1), c(1, 2), c(0, Inf), 1, degree = 0)", "non-finite"),
  val("kernel_density: no observations", "kernel_density(numeric(0), c(0, 1), 1)$y", c(NA_real_, NA_real_)),
  val("kernel_density: no grid points", "kernel_density(c(0, 1), numeric(0), 1)$y", numeric(0)),
  err("kernel_density: NA grid", "kernel_density(0, NA_real_, 1)", "missing"),
  val("kernel_density: NA grid dropped", "kernel_density(0, c(NA, 0), 1, 'uniform', na.rm = TRUE)$y", c(NA, 0.5)),
  err("kernel_density: grid columns", "kernel_density(matrix(0, 2, 2), matrix(0, 2, 1), 1)", "columns"),
  err("kernel_density: bandwidth string", "kernel_density(0, 0, '1')", "bandwidth"),

  # ---- NULL where a value is required -----------------------------------
  err("kernel_regression: NULL response from a misspelt column",
      "{d <- data.frame(x = seq(0, 1, length.out = 1e5)); kernel_regression(d$x, d$yy, c(.5, .9), .2)}",
      "`y` is NULL"),
  err("kernel_regression: NULL response, small n", "kernel_regression(c(0, 1), NULL, 0.5, 1)", "`y` is NULL"),
  err("kernel_regression: NULL bandwidth", "kernel_regression(c(0, 1), c(1, 2), 0.5, NULL)", "`bandwidth`"),
  err("convol_sums: NULL response", "convol_sums(c(0, 1), NULL, 0)", "`y` is NULL"),
  err("convol_sums: NULL grid", "convol_sums(c(0, 1), c(1, 1), NULL)", "`grid` is NULL"),
  err("kernel_density: NULL x", "kernel_density(NULL, 0, 1)", "`x` is NULL"),
  err("kernel_density: NULL grid", "kernel_density(0:3, NULL, 1)", "`grid` is NULL"),

  # ---- classes with methods of their own ----------------------------------
  # Methods that lie about the size or the values must never decide what
  # reaches the library: the object is refused by name.
  err("kernel_density: S3 length() lies",
      "{length.tvliar <- function(x) 100000000L; kernel_density(structure(c(0, .5, 1), class = 'tvliar'), .5, 1)}",
      "`x` must be numeric, not of class"),
  err("kernel_regression: S3 length() lies",
      "kernel_regression(structure(c(0, .5, 1), class = 'tvliar'), 1:3, .5, 1)", "`x` must be numeric"),
  err("kernel_regression: S3 length() lies in y",
      "kernel_regression(c(0, .5, 1), structure(c(1, 2, 3), class = 'tvliar'), .5, 1)", "`y` must be numeric"),
  err("kernel_weight: S3 dim() lies",
      "{dim.tvdim <- function(x) c(100000L, 100000L); kernel_weight(structure(c(.1, .2), dim = c(1L, 2L), class = 'tvdim'))}",
      "`u` must be numeric"),
  err("convol_sums: S3 dim() lies in the grid",
      "convol_sums(c(0, 1), c(1, 1), structure(c(0, 1), dim = c(2L, 1L), class = 'tvdim'))", "`grid` must be numeric"),
  err("kernel_density: Ops lies",
      "{Ops.tvops <- function(e1, e2) 42; kernel_density(structure(c(0, .5, 1), class = 'tvops'), .5, 1)}",
      "`x` must be numeric"),
  err("kernel_density: [ lies",
      "{`[.tvsub` <- function(x, i, ...) rep(0, 1e6); kernel_density(structure(c(0, .5, 1), class = 'tvsub'), .5, 1)}",
      "`x` must be numeric"),
  err("kernel_density: S4 length() lies",
      "{setClass('TvLiar', contains = 'numeric'); setMethod('length', 'TvLiar', function(x) 100000000L); kernel_density(new('TvLiar', c(0, .5, 1)), .5, 1)}",
      "S4 class"),
  err("kernel_weight: S4 object", "kernel_weight(new('TvLiar', c(.1, .2)))", "S4 class"),
  err("gamm: S4 object", "gamm(new('TvLiar', c(1, 2)))", "S4 class"),
  err("kernel_density: integer64 bits", "kernel_density(structure(c(1, 2), class = 'integer64'), 0, 1)",
      "integer64"),
  err("kernel_density: POSIXlt", "kernel_density(as.POSIXlt('2024-01-01', tz = 'UTC'), 0, 1)", "POSIXlt"),
  err("kernel_density: factor column", "kernel_density(data.frame(a = 1:3, b = factor(1:3)), 0, 1)", "column `b` is a factor"),
  val("convol_sums: Date in days",
      "convol_sums(as.Date('2024-01-01') + 0:9, rep(1, 10), as.Date('2024-01-05'), 'uniform')", 1.5),
  val("convol_sums: POSIXct in seconds",
      "convol_sums(as.POSIXct('2024-01-01', tz = 'UTC') + c(0, 0.5, 3), c(1, 2, 4), as.POSIXct('2024-01-01', tz = 'UTC'), 'uniform')",
      1.5),
  val("convol_sums: difftime in its units",
      "convol_sums(as.difftime(c(0, 1, 5), units = 'mins'), c(1, 2, 4), as.difftime(0.5, units = 'mins'), 'uniform')",
      1.5),
  val("kernel_density: Date works",
      "tryCatch({kernel_density(as.Date('2024-01-01') + 0:9, as.Date('2024-01-05'), 2); TRUE}, error = function(e) conditionMessage(e))",
      TRUE),
  val("kernel_regression: POSIXct works",
      "tryCatch({kernel_regression(as.POSIXct('2024-01-01', tz = 'UTC') + 0:9, 1:10, as.POSIXct('2024-01-01', tz = 'UTC') + 4, 3); TRUE}, error = function(e) conditionMessage(e))",
      TRUE),
  val("kernel_weight: AsIs", "kernel_weight(I(c(0, 0)), 'uniform')", 0.25),
  val("gamm: time series", "gamm(ts(c(1, 2, 3)))", gamm(c(1, 2, 3))),

  # ---- raw .C() entry points, hostile values within the contract -------
  # Every count NaN or minus infinity with empty arrays: nothing is read
  # or written.
  val(".C convol: NaN counts, empty arrays",
      ".C('convol', rep(NaN, 7), double(0), double(0), double(0), res = double(0), NAOK = TRUE, PACKAGE = 'Tavirel')$res",
      numeric(0)),
  val(".C convol: -Inf counts, empty arrays",
      ".C('convol', rep(-Inf, 7), double(0), double(0), double(0), res = double(0), NAOK = TRUE, PACKAGE = 'Tavirel')$res",
      numeric(0)),
  val(".C convol: no observations",
      ".C('convol', c(0, 2, 1, 2, 2, 1, 1), double(0), double(0), c(0, 1), res = rep(7, 4), NAOK = TRUE, PACKAGE = 'Tavirel')$res",
      c(0, 0, 0, 0)),
  val(".C convol: dim 0 writes nothing",
      ".C('convol', c(3, 2, 0, 1, 2, 1, 1), double(0), c(1, 2, 3), double(0), res = c(7, 8), NAOK = TRUE, PACKAGE = 'Tavirel')$res",
      c(7, 8)),
  val(".C convol: dim NaN writes nothing",
      ".C('convol', c(3, 2, NaN, 1, 2, 1, 1), double(0), c(1, 2, 3), double(0), res = c(7, 8), NAOK = TRUE, PACKAGE = 'Tavirel')$res",
      c(7, 8)),
  val(".C convol: negative response count",
      ".C('convol', c(3, 2, 1, -5, 2, 1, 1), c(0, 1, 2), double(0), c(0, 1), res = double(0), NAOK = TRUE, PACKAGE = 'Tavirel')$res",
      numeric(0)),
  val(".C convol: p NaN is the Gaussian with half-width 5",
      ".C('convol', c(3, 1, 1, 1, NaN, 0, 1), c(-3, 0, 3), c(1, 1, 1), 0, res = 0, NAOK = TRUE, PACKAGE = 'Tavirel')$res",
      (0 + dnorm(-3)) + dnorm(0) + dnorm(3)),
  val(".C convol: codes beyond 32 bits",
      ".C('convol', c(2.9, 1.5, 1.99, 1.2, 1e300, -Inf, 1.5), c(0, 0.5, 9), c(1, 2, 3), 0, res = 0, NAOK = TRUE, PACKAGE = 'Tavirel')$res",
      1 * 0 + 2 * 0.5),
  val(".C convol: NA responses and coordinates",
      "is.na(.C('convol', c(2, 1, 1, 1, 1, 0, 1), c(NA, 0), c(1, NA), 0, res = 0, NAOK = TRUE, PACKAGE = 'Tavirel')$res)",
      TRUE),
  val(".C pkernel: d NaN, empty u",
      ".C('pkernel', NaN, double(0), 2, 1, w = 0, NAOK = TRUE, PACKAGE = 'Tavirel')$w", 1),
  val(".C pkernel: d -Inf, empty u",
      ".C('pkernel', -Inf, double(0), 0, 0, w = 0, NAOK = TRUE, PACKAGE = 'Tavirel')$w", 1),
  val(".C pkernel: d Inf stops at the first coordinate outside",
      ".C('pkernel', Inf, 2, 1, 0, w = 9, NAOK = TRUE, PACKAGE = 'Tavirel')$w", 0),
  val(".C skernel: d 1e300 stops at the first partial sum above 1",
      ".C('skernel', 1e300, c(0.5, 2), 2, 1, w = 9, NAOK = TRUE, PACKAGE = 'Tavirel')$w", 0),
  val(".C pkernel: p Inf is the fallback factor",
      ".C('pkernel', 2, c(0.5, 0.25), Inf, 1, w = 0, NAOK = TRUE, PACKAGE = 'Tavirel')$w", 0.125),
  val(".C pkernel: q NaN is the uniform kernel",
      ".C('pkernel', 1, 0.3, 2, NaN, w = 0, NAOK = TRUE, PACKAGE = 'Tavirel')$w", 0.5),
  val(".C pkernel: NA coordinate",
      "is.na(.C('pkernel', 1, NA_real_, 2, 1, w = 0, NAOK = TRUE, PACKAGE = 'Tavirel')$w)", TRUE),
  val(".C skernel: d 0 is NaN",
      ".C('skernel', 0, double(0), 2, 1, w = 0, NAOK = TRUE, PACKAGE = 'Tavirel')$w", NaN),
  val(".C x_pow: NA", "is.na(.C('x_pow', NA_real_, 2, r = 0, NAOK = TRUE, PACKAGE = 'Tavirel')$r)", TRUE),
  val(".C gammln: -Inf", ".C('gammln', -Inf, r = 0, NAOK = TRUE, PACKAGE = 'Tavirel')$r", NaN),
  val(".C gamm: +0", ".C('gamm', 0, r = 0, NAOK = TRUE, PACKAGE = 'Tavirel')$r", Inf)
)

# The child's script: load the installed package, run every case in
# order (printing its name first, so a crash names its case), keep the
# value or the error message, save them all.
child_script <- function(cases, lib, out) {
  body <- vapply(cases, function(cs) {
    sprintf("list(name = %s, expr = quote(%s))", deparse(cs$name), cs$code)
  }, "")
  c(sprintf("library(Tavirel, lib.loc = %s)", deparse(lib)),
    "cases <- list(", paste0("  ", body, collapse = ",\n"), ")",
    "res <- list()",
    "for (cs in cases) {",
    "  cat('CASE', cs$name, '\\n')",
    "  res[[cs$name]] <- tryCatch(list(value = eval(cs$expr, globalenv())),",
    "                             error = function(e) list(error = conditionMessage(e)))",
    "}",
    sprintf("saveRDS(res, %s)", deparse(out)),
    "cat('ALL CASES RAN\\n')")
}

test_that("hostile input gives an R error or the documented result, never a crash", {
  lib <- dirname(system.file(package = "Tavirel"))
  expect_true(nzchar(lib))
  script <- tempfile(fileext = ".R")
  out <- tempfile(fileext = ".rds")
  on.exit(unlink(c(script, out)), add = TRUE)
  writeLines(child_script(hostile, lib, out), script)
  rscript <- file.path(R.home("bin"), "Rscript")
  log <- suppressWarnings(system2(rscript, c("--vanilla", shQuote(script)),
                                  stdout = TRUE, stderr = TRUE,
                                  env = "R_C_BOUNDS_CHECK=yes"))
  status <- attr(log, "status")
  last <- tail(grep("^CASE ", log, value = TRUE), 1)
  expect(is.null(status) || status == 0,
         sprintf("the child R process ended with status %s during %s:\n%s",
                 format(status), if (length(last)) last else "start-up",
                 paste(tail(log, 30), collapse = "\n")))
  expect(any(log == "ALL CASES RAN") && file.exists(out),
         sprintf("the child did not finish (last: %s):\n%s",
                 if (length(last)) last else "none", paste(tail(log, 30), collapse = "\n")))
  if (!file.exists(out)) return()
  res <- readRDS(out)
  for (cs in hostile) {
    got <- res[[cs$name]]
    if (!is.null(cs$pattern)) {
      expect(!is.null(got$error) && grepl(cs$pattern, got$error),
             sprintf("%s: `%s` should stop with an error matching \"%s\", but %s",
                     cs$name, cs$code, cs$pattern,
                     if (is.null(got$error)) paste("returned", deparse(got$value))
                     else paste("stopped with:", got$error)))
      if (!is.null(got$error))
        expect(nzchar(got$error), sprintf("%s: empty error message", cs$name))
    } else {
      expect(is.null(got$error) && identical(got$value, cs$value),
             sprintf("%s: `%s` should return %s, but %s", cs$name, cs$code,
                     deparse(cs$value),
                     if (!is.null(got$error)) paste("stopped with:", got$error)
                     else paste("returned", deparse(got$value))))
    }
  }
})

test_that("messages name the argument as written and the true reason", {
  # Each call must stop with the package's own message (no error or
  # warning of an internal function leaking through) and warn of nothing.
  mx <- matrix(runif(20), 10)
  d <- as.Date("2020-01-01") + 0:29
  messages <- list(
    c("kernel_density(c(-1e308, 1e308))",
      "the default grid would reach beyond the largest double in coordinate 1"),
    c("kernel_density(numeric(0), bandwidth = 'cv')",
      "`bandwidth` = \"cv\" \\(cross-validation\\) needs at least 3 observations, not 0"),
    c("kernel_density(mx, gridsize = 1e5)",
      "`gridsize` = 1e\\+05 gives 1e\\+10 grid points in 2 dimensions, more than the 2147483647 \\(2\\^31 - 1\\) of one call"),
    c("kernel_density(mx, gridsize = 2.5)",
      "`gridsize` must be a whole number of points per coordinate, at least 1"),
    c("kernel_regression(1:10, 1:10, bandwidth = 2, kernel = c(1, 3), se = TRUE)",
      "has none for the codes c\\(1, 3\\) \\(product\\): in one dimension use a named kernel"),
    c("kernel_density(mx, bandwidth = 0.5, kernel = 'biweight', se = TRUE)",
      "has none for the codes c\\(2, 2\\) \\(product\\) in 2 dimensions: use the uniform"),
    c("kernel_density(as.double(1:10), bandwidth = 'cv', weights = c(rep(0, 9), 1))",
      "`bandwidth` = \"cv\": the leave-one-out criterion is undefined with one observation of positive weight"),
    c("kernel_density(d, grid = as.difftime(3, units = 'days'), bandwidth = 3)",
      "`grid` is of class \"difftime\" \\(a duration, in days\\) but `x` of class \"Date\" \\(a point in time, in days\\)"),
    c("kernel_regression(as.difftime(1:10, units = 'mins'), 1:10, grid = as.POSIXct('2020-01-01', tz = 'UTC'), bandwidth = 3)",
      "`grid` is of class \"POSIXct\" \\(a point in time, in seconds\\) but `x` of class \"difftime\" \\(a duration, in mins\\)"))
  for (m in messages) {
    e <- NULL
    w <- NULL
    withCallingHandlers(
      tryCatch(eval(parse(text = m[1])), error = function(err) e <<- err),
      warning = function(wn) {
        w <<- c(w, conditionMessage(wn))
        invokeRestart("muffleWarning")
      })
    expect(!is.null(e) && grepl(m[2], conditionMessage(e)),
           sprintf("`%s` should stop with \"%s\", but %s", m[1], m[2],
                   if (is.null(e)) "returned" else paste("stopped with:", conditionMessage(e))))
    expect(is.null(w), sprintf("`%s` warned: %s", m[1], paste(w, collapse = "; ")))
    expect(!is.null(e) && grepl("^kernel_", deparse(conditionCall(e))[1]),
           sprintf("`%s`: the error is not in the user's call", m[1]))
  }
})

test_that("a grid of another time class is converted to the observations' units", {
  d <- as.Date("2020-01-01") + 0:29
  at <- as.Date(c("2020-01-15", "2020-01-20"))
  want <- kernel_density(d, grid = at, bandwidth = 3)$y
  expect_true(all(want > 0))
  # Midnight UTC is a whole number of days: the same grid, bit for bit.
  expect_bits(kernel_density(d, grid = as.POSIXct(at, tz = "UTC"), bandwidth = 3)$y, want)
  # POSIXct observations, Date grid: seconds (the density per second).
  expect_close(kernel_density(as.POSIXct(d, tz = "UTC"), grid = at, bandwidth = 3 * 86400)$y,
               want / 86400, 1e-14)
  # difftime in hours for observations in minutes: 0.25 hours is 15 minutes.
  m <- as.difftime(1:30, units = "mins")
  expect_bits(kernel_density(m, grid = as.difftime(0.25, units = "hours"), bandwidth = 3)$y,
              kernel_density(m, grid = as.difftime(15, units = "mins"), bandwidth = 3)$y)
  expect_bits(kernel_regression(m, (1:30)^2, grid = as.difftime(c(600, 900), units = "secs"),
                                bandwidth = 3)$fit,
              kernel_regression(m, (1:30)^2, grid = c(10, 15), bandwidth = 3)$fit)
  # A grid of plain numbers is read in the observations' units.
  expect_bits(kernel_density(d, grid = as.numeric(at), bandwidth = 3)$y, want)
  # predict() converts new points the same way, from the fit's own record.
  f <- kernel_density(d, bandwidth = 3)
  expect_bits(predict(f, as.POSIXct(at, tz = "UTC")), want)
  expect_bits(predict(f, at), want)
  expect_error(predict(f, as.difftime(3, units = "days")),
               "`newdata` is of class \"difftime\"")
  r <- kernel_regression(m, (1:30)^2, bandwidth = 3)
  expect_bits(predict(r, as.difftime(c(600, 900), units = "secs")),
              predict(r, c(10, 15)))
})

test_that("a formula or a data frame column keeps its time class for grids and predict()", {
  # The formula methods and a one-column data frame read the column's
  # numbers, and must read later grids and new points in its units too:
  # POSIXct seconds against Date days, a factor 86400 apart.
  df <- data.frame(t = as.Date("2020-01-01") + 0:29, y = sin((0:29) / 5))
  at <- as.Date(c("2020-01-15", "2020-01-20"))
  secs <- as.POSIXct(at, tz = "UTC")
  want_r <- kernel_regression(df$t, df$y, grid = at, bandwidth = 3)$fit
  want_d <- kernel_density(df$t, grid = at, bandwidth = 3)$y
  fits <- list(kernel_regression(y ~ t, data = df, bandwidth = 3),
               kernel_regression(df["t"], df$y, bandwidth = 3))
  for (f in fits) {
    expect_bits(predict(f, secs), c(want_r))
    expect_bits(predict(f, data.frame(t = secs)), c(want_r))
  }
  expect_bits(kernel_regression(y ~ t, data = df, grid = secs, bandwidth = 3)$fit, want_r)
  dens <- list(kernel_density(~ t, data = df, bandwidth = 3),
               kernel_density(df["t"], bandwidth = 3))
  for (f in dens) {
    expect_bits(predict(f, secs), want_d)
    expect_bits(predict(f, data.frame(t = secs)), want_d)
  }
  expect_bits(kernel_density(~ t, data = df, grid = secs, bandwidth = 3)$y, want_d)
  expect_error(predict(dens[[1]], data.frame(t = as.difftime(3, units = "days"))),
               "`newdata` is of class \"difftime\"")
})

test_that("the spherical constant stays finite where the direct form overflows", {
  # N = (p G(h)) G(q + 1 + d/p) and D = ((2 pi^h) G(q + 1)) G(d/p) with the
  # library's gamma: where both are finite the weight is N / D bit for bit;
  # beyond, the log-gamma form, within 2e-10 of the closed form (the Lanczos
  # gamma's error, as below the overflow).
  for (cs in list(c(129, 1, 0), c(130, 1, 0), c(196, 2, 1), c(197, 2, 1), c(300, 2, 1),
                  c(342, 2, 0), c(60, 3, 150))) {
    d <- cs[1]; p <- cs[2]; q <- cs[3]
    got <- kernel_weight(rep(0, d), c(p, q), "spherical")
    h <- d / 2
    N <- (p * gamm(h)) * gamm(q + 1 + d / p)
    D <- ((2 * x_pow(pi, h)) * gamm(q + 1)) * gamm(d / p)
    info <- sprintf("d = %g, p = %g, q = %g", d, p, q)
    if (is.finite(N) && is.finite(D)) {
      expect_bits(got, N / D, info)
    } else {
      lc <- log(p) + lgamma(h) + lgamma(q + 1 + d / p) - log(2) - h * log(pi) -
        lgamma(q + 1) - lgamma(d / p)
      expect_true(is.finite(got), info = info)
      expect_close(got, exp(lc), 2e-10, info)
    }
  }
  expect_close(kernel_weight(rep(0, 130), "uniform", "spherical"), 3.99566002633113e58, 2e-10)
  expect_close(kernel_weight(rep(0, 300), "epanechnikov", "spherical"), 2.3088166948142e190, 2e-10)
})
