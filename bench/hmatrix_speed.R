# Cost of a full bandwidth matrix against the plain estimator of the same
# dimension at n = 1e6 (correlated normal data, default grid: 101 x 101 in
# two dimensions, 31^3 in three), and of the matrix selectors at n = 1e5.
# Each time is the median of `reps` runs. Run from the repository root
# after `make r-install`, pinned to one core:
#   R_LIBS=$PWD/.Rlib taskset -c 14 Rscript bench/hmatrix_speed.R
suppressMessages(library(Tavirel))
reps <- 3L
med <- function(expr) {
  e <- substitute(expr); env <- parent.frame()
  median(vapply(seq_len(reps), function(i) system.time(eval(e, env))[["elapsed"]], 0))
}
data_d <- function(n, d, rho = 0.7) {
  set.seed(1)
  S <- matrix(rho, d, d); diag(S) <- 1
  matrix(rnorm(n * d), n) %*% chol(S)
}
rows <- list()
# Three dimensions with the Epanechnikov kernel only: the Gaussian's
# windows there hold about 2e10 pairs, minutes per run either way.
for (d in 2:3) {
  x <- data_d(1e6, d)
  n <- nrow(x)
  H <- cov(x) * (4 / (d + 2))^(2 / (d + 4)) * n^(-2 / (d + 4))
  for (k in if (d == 2) c("gaussian", "epanechnikov") else "epanechnikov") {
    sd1 <- if (k == "gaussian") 1 else sqrt(1 / (d + 4))   # spherical Epanechnikov
    Hk <- H / sd1^2
    # The default call (product Epanechnikov, rule nrd0), and the product
    # kernel at the matrix's kernel standard deviations.
    plain_default <- if (k == "epanechnikov") med(kernel_density(x)) else NA
    plain_product <- if (k == "epanechnikov")
      med(kernel_density(x, bandwidth = sqrt(5 * diag(H)), kernel = k)) else NA
    plain_same <- med(kernel_density(x, bandwidth = sqrt(diag(Hk)), kernel = k,
                                     type = "spherical"))
    full <- med(kernel_density(x, bandwidth = Hk, kernel = k))
    rows[[length(rows) + 1L]] <- data.frame(
      d = d, kernel = k, n = n, plain_default_s = plain_default,
      plain_product_s = plain_product,
      plain_same_kernel_s = plain_same, full_matrix_s = full,
      ratio_same = full / plain_same, ratio_product = full / plain_product)
  }
}
tab <- do.call(rbind, rows)
print(tab, digits = 3, row.names = FALSE)
x <- data_d(1e5, 2)
for (b in c("normal", "dpi", "cv", "cv-ls")) for (k in c("gaussian", "epanechnikov")) {
  if (b %in% c("cv-ls", "dpi") && k != "gaussian") next
  t <- system.time(f <- kernel_density(x, bandwidth = b, bandwidth.matrix = TRUE, kernel = k))
  cat(sprintf("n = 1e5, d = 2, %-7s %-12s %6.2f s, H = [%s]\n", b, k, t[["elapsed"]],
              paste(format(f$H, digits = 4), collapse = ", ")))
}
# The plug-in alone (its pair sums on a subsample of 1e4, two stages), in
# two and three dimensions, on a grid of two points (the selection only),
# and beside it the same with the SAMSE pilot g4^2 I of the fourth-order
# functionals (the internal pilot = "samse") instead of the unconstrained
# pilot matrix.
for (d in 2:3) for (n in c(1e5, 1e3)) {
  x <- data_d(n, d)
  t <- med(f <- kernel_density(x, x[1:2, ], bandwidth = "dpi", bandwidth.matrix = TRUE,
                               kernel = "gaussian"))
  ts <- med(Tavirel:::.hm_dpi(list(x = x, w = NULL), c(0, 0, 0), NULL, quote(f()),
                              pilot = "samse"))
  cat(sprintf("n = %g, d = %d, dpi selection alone %6.3f s (subsample %s), with the SAMSE pilot %6.3f s\n",
              n, d, t, if (is.null(f$cv$subsample)) "none" else f$cv$subsample, ts))
}
