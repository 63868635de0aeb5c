# Full bandwidth matrices in three dimensions: integrated squared error of
# the plug-in matrix (the unconstrained pilot of the fourth-order
# functionals, the default), of the same with the SAMSE pilot g4^2 I, and
# of ks::Hpi (its defaults), on two correlated three-dimensional normal
# mixtures, `reps` data sets of n each. Every estimate is Tavirel's exact
# Gaussian estimate with the selector's matrix; the error is a sum over a
# 41^3 grid on [-4, 4]^3. Run from the repository root after
# `make r-install`:
#   R_LIBS=$PWD/.Rlib Rscript bench/hmatrix3.R [reps] [n] [cores]
# (defaults 20, 500, 3: about 2 minutes on three cores, most of it in
# ks::Hpi.)
suppressMessages({library(Tavirel); library(ks); library(parallel)})
args <- commandArgs(TRUE)
reps <- if (length(args) >= 1L) as.integer(args[1L]) else 20L
n <- if (length(args) >= 2L) as.integer(args[2L]) else 500L
cores <- if (length(args) >= 3L) as.integer(args[3L]) else 3L

# Normal mixtures in three dimensions: weights p, means (rows of M),
# covariance matrices S. The clusters are correlated unlike the whole
# cloud (the bimodal one's means lie across its clusters' common axis).
cm3 <- function(s, r) {
  S <- matrix(r, 3, 3)
  diag(S) <- 1
  S * s^2
}
targets <- list(
  "correlated bimodal 3-D" = list(p = c(0.5, 0.5), M = rbind(c(-1, 1, 0), c(1, -1, 0)),
                                  S = list(cm3(0.6, 0.6), cm3(0.6, 0.6))),
  "correlated skewed 3-D" = list(p = c(0.7, 0.3), M = rbind(c(0, 0, 0), c(1.5, -1.5, 1)),
                                 S = list(cm3(1, 0.5), cm3(0.45, -0.3))))
dmix <- function(m, g) {
  out <- 0
  for (k in seq_along(m$p)) {
    U <- sweep(g, 2, m$M[k, ])
    q <- rowSums((U %*% solve(m$S[[k]])) * U)
    out <- out + m$p[k] * exp(-q / 2) / ((2 * pi)^1.5 * sqrt(det(m$S[[k]])))
  }
  out
}
rmix <- function(m, n) {
  k <- sample(seq_along(m$p), n, TRUE, m$p)
  x <- matrix(0, n, 3)
  for (j in seq_along(m$p)) {
    i <- which(k == j)
    x[i, ] <- matrix(rnorm(3 * length(i)), ncol = 3) %*% chol(m$S[[j]]) +
      rep(m$M[j, ], each = length(i))
  }
  x
}
gs <- seq(-4, 4, length.out = 41)
G <- as.matrix(expand.grid(gs, gs, gs))
cell <- (gs[2] - gs[1])^3
f0s <- lapply(targets, dmix, g = G)

sel <- list(
  dpi = function(x) kernel_density(x, bandwidth.matrix = TRUE, kernel = "gaussian",
                                   grid = x[1:2, ])$H,
  "dpi-samse" = function(x) Tavirel:::.hm_dpi(list(x = x, w = NULL), c(0, 0, 0), NULL,
                                              quote(kernel_density()), pilot = "samse")$H,
  "ks::Hpi" = function(x) ks::Hpi(x))
jobs <- expand.grid(rep = seq_len(reps), target = names(targets), stringsAsFactors = FALSE)
res <- mclapply(seq_len(nrow(jobs)), function(k) {
  tn <- jobs$target[k]
  set.seed(500 * jobs$rep[k] + match(tn, names(targets)))
  x <- rmix(targets[[tn]], n)
  vapply(sel, function(f) {
    y <- kernel_density(x, G, bandwidth = unname(f(x)), kernel = "gaussian")$y
    sum((y - f0s[[tn]])^2) * cell
  }, 0)
}, mc.cores = cores, mc.preschedule = FALSE)
R <- cbind(jobs, do.call(rbind, res))
cat(sprintf("\nMedian ISE over %d data sets of n = %d (x 1e3):\n", reps, n))
print(round(1e3 * sapply(names(sel), function(s) tapply(R[[s]], R$target, median)), 3))
cat("\nShare of the data sets with an ISE at most ks::Hpi's:\n")
print(sapply(c("dpi", "dpi-samse"), function(s) tapply(R[[s]] <= R[["ks::Hpi"]], R$target, mean)))
