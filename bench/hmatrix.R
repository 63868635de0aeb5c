# Full bandwidth matrices: integrated squared error of the selected
# matrices against ks::Hpi and ks::Hscv, on two correlated normal mixtures
# and on a two-component normal mixture fitted to faithful (standardised),
# 50 data sets each, and the matrices chosen on faithful itself (which has
# no true density). Every estimate is Tavirel's exact Gaussian estimate
# with the matrix of its selector, so the errors differ by the matrix alone.
# Run from the repository root after `make r-install`:
#   R_LIBS=$PWD/.Rlib Rscript bench/hmatrix.R [reps] [n] [cores] [peer cache]
# `cores` (default 1) data sets are handled at once by parallel::mclapply
# (the errors do not depend on it; the seconds per selection do, a little,
# through the load). Nearly all of the time is in ks::Hscv (about 40 min
# on one core): with a cache file given, the peers' matrices are read from
# it when it exists and written to it otherwise, so the table can be
# remade for a changed selector in a few minutes. HMATRIX_PEERS_ONLY=1
# fills the cache and stops.
suppressMessages({library(Tavirel); library(ks); library(parallel)})
args <- commandArgs(TRUE)
reps <- if (length(args) >= 1L) as.integer(args[1L]) else 50L
n <- if (length(args) >= 2L) as.integer(args[2L]) else 1000L
cores <- if (length(args) >= 3L) as.integer(args[3L]) else 1L
cache <- if (length(args) >= 4L) args[4L] else ""
peers_only <- identical(Sys.getenv("HMATRIX_PEERS_ONLY"), "1")

# A normal mixture: weights p, means (rows of M), covariance matrices S.
mix <- function(p, M, S) list(p = p, M = M, S = S)
dmix <- function(m, g) {
  out <- 0
  for (k in seq_along(m$p)) {
    Si <- solve(m$S[[k]])
    U <- sweep(g, 2, m$M[k, ])
    q <- rowSums((U %*% Si) * U)
    out <- out + m$p[k] * exp(-q / 2) / (2 * pi * sqrt(det(m$S[[k]])))
  }
  out
}
rmix <- function(m, n) {
  k <- sample(seq_along(m$p), n, TRUE, m$p)
  x <- matrix(0, n, 2)
  for (j in seq_along(m$p)) {
    i <- which(k == j)
    x[i, ] <- matrix(rnorm(2 * length(i)), ncol = 2) %*% chol(m$S[[j]]) +
      rep(m$M[j, ], each = length(i))
  }
  x
}
cm <- function(s1, s2, r) matrix(c(s1^2, r * s1 * s2, r * s1 * s2, s2^2), 2)

# Two components by EM on standardised faithful, started from k-means
# (its own seed) and put in the order of their first mean coordinate: the
# labelling decides which component each draw of rmix() falls in, so an
# unfixed order would give other data sets from the same seeds in another
# run (and a cache of the peers' matrices made on other data).
fit_faithful <- function() {
  x <- scale(as.matrix(faithful))
  set.seed(1)
  km <- kmeans(x, 2, nstart = 5)
  p <- as.vector(table(km$cluster)) / nrow(x)
  M <- km$centers
  S <- lapply(1:2, function(k) cov(x[km$cluster == k, ]))
  for (it in 1:200) {
    m <- mix(p, M, S)
    R <- sapply(1:2, function(k) p[k] * dmix(mix(1, M[k, , drop = FALSE], S[k]), x))
    R <- R / rowSums(R)
    p <- colMeans(R)
    for (k in 1:2) {
      M[k, ] <- colSums(R[, k] * x) / sum(R[, k])
      U <- sweep(x, 2, M[k, ])
      S[[k]] <- crossprod(U * sqrt(R[, k])) / sum(R[, k])
    }
  }
  o <- order(M[, 1])
  mix(p[o], unname(M[o, , drop = FALSE]), S[o])
}

targets <- list(
  "correlated bimodal" = mix(c(0.5, 0.5), rbind(c(-1, 1), c(1, -1)),
                             list(cm(2 / 3, 2 / 3, 0.6), cm(2 / 3, 2 / 3, 0.6))),
  "correlated skewed" = mix(c(0.7, 0.3), rbind(c(0, 0), c(1.5, -1.5)),
                            list(cm(1, 1, 0.7), cm(0.45, 0.45, -0.5))),
  "faithful mixture" = fit_faithful())

gs <- seq(-4.5, 4.5, length.out = 181)
G <- as.matrix(expand.grid(gs, gs))
cell <- (gs[2] - gs[1])^2
ise <- function(H, x, f0)
  sum((kernel_density(x, G, bandwidth = H, kernel = "gaussian")$y - f0)^2) * cell

own <- list(
  normal = function(x) kernel_density(x, bandwidth = "normal", bandwidth.matrix = TRUE, kernel = "gaussian", grid = x[1:2, ])$H,
  dpi = function(x) kernel_density(x, bandwidth = "dpi", bandwidth.matrix = TRUE, kernel = "gaussian", grid = x[1:2, ])$H,
  # The plug-in with one pilot stage (normal reference of order 6).
  "dpi-1" = function(x) Tavirel:::.hm_dpi(list(x = x, w = NULL), c(0, 0, 0), NULL,
                                          quote(kernel_density()), nstage = 1L)$H,
  # Two stages with the SAMSE pilot g4^2 I for the fourth-order
  # functionals instead of the unconstrained pilot matrix.
  "dpi-samse" = function(x) Tavirel:::.hm_dpi(list(x = x, w = NULL), c(0, 0, 0), NULL,
                                              quote(kernel_density()), pilot = "samse")$H,
  cv = function(x) kernel_density(x, bandwidth = "cv", bandwidth.matrix = TRUE, kernel = "gaussian", grid = x[1:2, ])$H,
  "cv-ls" = function(x) kernel_density(x, bandwidth = "cv-ls", bandwidth.matrix = TRUE, kernel = "gaussian", grid = x[1:2, ])$H)
peer <- list(
  "ks::Hpi" = function(x) ks::Hpi(x),
  "ks::Hscv" = function(x) ks::Hscv(x))
sel <- c(own, peer)

# The data sets, each from its own seed.
jobs <- expand.grid(rep = seq_len(reps), target = names(targets), stringsAsFactors = FALSE)
data_of <- function(k) {
  tn <- jobs$target[k]
  set.seed(1000 * jobs$rep[k] + match(tn, names(targets)))
  rmix(targets[[tn]], n)
}
# Matrices and seconds of a list of selectors on data set k.
select <- function(k, fs) {
  x <- data_of(k)
  lapply(fs, function(f) {
    t <- system.time(H <- suppressWarnings(f(x)))[["elapsed"]]
    list(H = unname(H), secs = t)
  })
}
key <- paste(reps, n)
peers <- if (nzchar(cache) && file.exists(cache)) readRDS(cache) else NULL
if (is.null(peers) || !identical(peers$key, key)) {
  peers <- list(key = key, out = mclapply(seq_len(nrow(jobs)), select, fs = peer,
                                          mc.cores = cores, mc.preschedule = FALSE))
  if (nzchar(cache)) saveRDS(peers, cache)
}
if (peers_only) quit(save = "no")
mine <- mclapply(seq_len(nrow(jobs)), select, fs = own, mc.cores = cores,
                 mc.preschedule = FALSE)

res <- list()
secs <- setNames(numeric(length(sel)), names(sel))
f0s <- lapply(targets, dmix, g = G)
for (k in seq_len(nrow(jobs))) {
  x <- data_of(k)
  out <- c(mine[[k]], peers$out[[k]])
  for (s in names(sel)) {
    secs[s] <- secs[s] + out[[s]]$secs
    res[[length(res) + 1L]] <- data.frame(target = jobs$target[k], rep = jobs$rep[k],
                                          selector = s,
                                          ise = ise(out[[s]]$H, x, f0s[[jobs$target[k]]]))
  }
}
res <- do.call(rbind, res)
tab <- aggregate(ise ~ target + selector, res, median)
tab <- reshape(tab, idvar = "target", timevar = "selector", direction = "wide")
names(tab) <- sub("^ise\\.", "", names(tab))
tab <- tab[c("target", names(sel))]
cat(sprintf("\nMedian ISE over %d data sets of n = %d (x 1e3):\n", reps, n))
out <- tab
out[-1] <- round(1e3 * out[-1], 3)
print(out, row.names = FALSE)
# How often each selector is at least as good as ks::Hpi / ks::Hscv.
wide <- reshape(res, idvar = c("target", "rep"), timevar = "selector", direction = "wide")
for (s in names(own)) for (k in names(peer))
  cat(sprintf("%-8s <= %-8s in %s of the data sets\n", s, k,
              paste(sprintf("%.2f", tapply(wide[[paste0("ise.", s)]] <= wide[[paste0("ise.", k)]],
                                         wide$target, mean)[names(targets)]), collapse = " / ")))
cat("\nSeconds per selection (mean):",
    paste(sprintf("%s %.2f", names(secs), secs / nrow(jobs)), collapse = ", "), "\n")

# faithful itself: the matrices, their correlation and the integrated
# squared difference of each estimate from the one with ks::Hpi's matrix.
x <- as.matrix(faithful)
Hs <- lapply(sel, function(f) unname(suppressWarnings(f(x))))
g1 <- seq(1, 6, length.out = 121); g2 <- seq(35, 105, length.out = 121)
Gf <- as.matrix(expand.grid(g1, g2))
est <- lapply(Hs, function(H) kernel_density(x, Gf, bandwidth = H, kernel = "gaussian")$y)
cf <- (g1[2] - g1[1]) * (g2[2] - g2[1])
cat("\nfaithful (n = 272):\n")
print(data.frame(selector = names(Hs),
                 H11 = sapply(Hs, `[`, 1), H12 = sapply(Hs, `[`, 3), H22 = sapply(Hs, `[`, 4),
                 corr = sapply(Hs, function(H) H[1, 2] / sqrt(H[1, 1] * H[2, 2])),
                 isd_from_Hpi = sapply(est, function(e) sum((e - est[["ks::Hpi"]])^2) * cf)),
      digits = 4, row.names = FALSE)
