# Bounded support and density derivatives: accuracy and speed.
#
#   taskset -c 0 Rscript bench/bounded.R [part ...]
#
# with the package installed where R finds it (R_LIBS=$PWD/.Rlib). Parts:
#   edge     the estimate at 0 of Exp(1) samples, n = 1e4, 100 data sets:
#            median and quartiles, the plain estimate beside it
#   ise      integrated squared error on Beta(2, 2) samples on [0, 1]
#            (n = 500 and 5000, 100 data sets each) against
#            ks::kde.boundary at its defaults (beta boundary kernel, its
#            plug-in bandwidth), on ks's grid of 401 points
#   mass     the mass over the support on a fine grid
#   speed    n = 1e6: the bounded estimate and the derivatives against the
#            plain density of the same dimension (the fastest of 3 runs,
#            the least disturbed by other work on the machine), and the
#            ratio to the plain row of the same data and kernel
# Without arguments all parts run.

suppressMessages(library(Tavirel))
parts <- commandArgs(TRUE)
if (!length(parts)) parts <- c("edge", "ise", "mass", "speed")

cat("Machine:", Sys.info()[["nodename"]], "|", R.version.string, "| load average",
    tryCatch(readLines("/proc/loadavg"), error = function(e) "?"), "\n\n")

if ("edge" %in% parts) {
  cat("== Exp(1), n = 1e4, 100 data sets: the estimate at 0 (true value 1) ==\n")
  set.seed(20261226)
  res <- t(vapply(1:100, function(i) {
    x <- rexp(1e4)
    c(epan = kernel_density(x, 0, support = c(0, Inf))$y,
      gauss = kernel_density(x, 0, support = c(0, Inf), kernel = "gaussian")$y,
      biw_sj = kernel_density(x, 0, support = c(0, Inf), kernel = "biweight",
                              bandwidth = "SJ")$y,
      plain = kernel_density(x, 0)$y)
  }, numeric(4)))
  q <- apply(res, 2, stats::quantile, c(0.25, 0.5, 0.75))
  print(round(q, 4))
  cat("\n")
}

if ("ise" %in% parts) {
  cat("== Beta(2, 2) on [0, 1]: integrated squared error, 100 data sets ==\n")
  f0 <- function(g) 6 * g * (1 - g)
  ise <- function(g, y) {
    e <- (y - f0(g))^2
    sum(diff(g) * (e[-1] + e[-length(e)]) / 2)
  }
  for (n in c(500, 5000)) {
    set.seed(n)
    res <- t(vapply(1:100, function(i) {
      x <- stats::rbeta(n, 2, 2)
      k <- ks::kde.boundary(x, xmin = 0, xmax = 1)
      g <- k$eval.points
      hk <- ks::hpi(x)
      c(ks_beta = ise(g, k$estimate),
        epan_nrd0 = ise(g, kernel_density(x, g, support = c(0, 1))$y),
        epan_dpi = ise(g, kernel_density(x, g, support = c(0, 1), bandwidth = "dpi")$y),
        gauss_hpi = ise(g, kernel_density(x, g, support = c(0, 1), kernel = "gaussian",
                                          bandwidth = hk)$y),
        plain_nrd0 = ise(g, kernel_density(x, g)$y))
    }, numeric(5)))
    cat("n =", n, ": median ISE (quartiles)\n")
    print(signif(apply(res, 2, stats::quantile, c(0.25, 0.5, 0.75)), 3))
    cat("share of data sets with ISE no worse than ks_beta:",
        paste(names(res[1, -1]), round(colMeans(res[, -1] <= res[, 1]), 2), sep = " ",
              collapse = ", "), "\n\n")
  }
}

if ("mass" %in% parts) {
  cat("== Mass over the support on a grid of 1e5 points (trapezoid) ==\n")
  set.seed(3)
  cases <- list(exp = list(x = rexp(1e4), sup = c(0, Inf)),
                beta = list(x = rbeta(1e4, 2, 2), sup = c(0, 1)),
                beta_small = list(x = rbeta(200, 0.8, 0.8), sup = c(0, 1)))
  for (nm in names(cases)) for (k in c("epanechnikov", "gaussian", "triangle")) {
    cs <- cases[[nm]]
    f <- kernel_density(cs$x, support = cs$sup, kernel = k)
    hi <- min(cs$sup[2], max(cs$x) + 6 * f$bandwidth)
    g <- seq(cs$sup[1], hi, length.out = 1e5)
    y <- kernel_density(cs$x, g, bandwidth = f$bandwidth, kernel = k, support = cs$sup)$y
    m <- sum(diff(g) * (y[-1] + y[-length(y)]) / 2)
    cat(sprintf("%-10s %-13s mass %.6f (divided by %.5f)\n", nm, k, m, f$mass))
  }
  cat("\n")
}

if ("speed" %in% parts) {
  cat("== n = 1e6, default grids, seconds (the fastest of 3) ==\n")
  set.seed(6)
  x <- rexp(1e6)
  X <- cbind(rexp(1e6), stats::rbeta(1e6, 2, 2))
  z <- rnorm(1e6)
  Z <- cbind(rnorm(1e6), rnorm(1e6))
  rows <- list(
    "1-D plain (Exp)" = function() kernel_density(x),
    "1-D support [0, Inf)" = function() kernel_density(x, support = c(0, Inf)),
    "1-D support, gaussian" = function() kernel_density(x, support = c(0, Inf), kernel = "gaussian"),
    "1-D plain, gaussian" = function() kernel_density(x, kernel = "gaussian"),
    "1-D support, se = TRUE" = function() kernel_density(x, support = c(0, Inf), se = TRUE),
    "1-D plain, se = TRUE" = function() kernel_density(x, se = TRUE, band.type = "classical"),
    "2-D plain (Exp x Beta)" = function() kernel_density(X),
    "2-D support" = function() kernel_density(X, support = cbind(c(0, Inf), c(0, 1))))
  if ("deriv" %in% names(formals(Tavirel:::kernel_density.default)))
    rows <- c(rows, list(
      "1-D plain (normal)" = function() kernel_density(z),
      "1-D deriv = 1" = function() kernel_density(z, deriv = 1),
      "1-D deriv = 2, biweight" = function() kernel_density(z, deriv = 2, kernel = "biweight"),
      "1-D plain, biweight" = function() kernel_density(z, kernel = "biweight"),
      "1-D plain, gaussian (normal)" = function() kernel_density(z, kernel = "gaussian"),
      "1-D deriv = 2, gaussian" = function() kernel_density(z, deriv = 2, kernel = "gaussian"),
      "2-D plain (normal)" = function() kernel_density(Z),
      "2-D gradient" = function() kernel_density(Z, deriv = 1),
      "2-D plain, gaussian" = function() kernel_density(Z, kernel = "gaussian"),
      "2-D gradient, gaussian" = function() kernel_density(Z, deriv = 1, kernel = "gaussian")))
  # Each row's plain reference: the same data, kernel and dimension.
  ref <- c("1-D support [0, Inf)" = "1-D plain (Exp)",
           "1-D support, gaussian" = "1-D plain, gaussian",
           "1-D support, se = TRUE" = "1-D plain, se = TRUE",
           "2-D support" = "2-D plain (Exp x Beta)",
           "1-D deriv = 1" = "1-D plain (normal)",
           "1-D deriv = 2, biweight" = "1-D plain, biweight",
           "1-D deriv = 2, gaussian" = "1-D plain, gaussian (normal)",
           "2-D gradient" = "2-D plain (normal)",
           "2-D gradient, gaussian" = "2-D plain, gaussian")
  times <- c()
  for (nm in names(rows)) {
    f <- rows[[nm]]
    f()
    times[nm] <- min(vapply(1:3, function(i) system.time(f())[["elapsed"]], 0))
  }
  for (nm in names(rows)) {
    r <- if (nm %in% names(ref)) times[[nm]] / times[[ref[[nm]]]]
    cat(sprintf("%-30s %7.3f%s\n", nm, times[[nm]],
                if (is.null(r)) "" else sprintf("   %.2f x %s", r, ref[[nm]])))
  }
}
