# nw_parts.R - the parts of the exact local constant fit at n = 1e5 as
# fractions of ksmooth()'s time, in one process: the whole call, the
# one compiled call alone (tl_nw_fit), both on data already sorted, the sort
# and preparation alone (tl_sums_prepare, then released) and the library's
# convol alone through .Call on sorted scaled arrays (the sweep and its
# window search, no copies).
#
#   taskset -c 1 Rscript bench/nw_parts.R [--rounds=40] [--kernel=epanechnikov] [--h=0.05] [library path]
#
# Data as in nw_regression.R: x uniform on [0, 1] in random order,
# y = sin(2 pi x) + N(0, 0.3^2), a 401-point grid on [0, 1]. Every round
# times a batch of 10 calls of each part in turn (elapsed time); a part's
# figure is the median over the rounds of its time over ksmooth's in the
# same round (ksmooth(kernel = "box", bandwidth = 2 h): the same windows).
args <- commandArgs(trailingOnly = TRUE)
opt <- list(rounds = 40L, kernel = "epanechnikov", h = 0.05, lib = NULL)
for (a in args) {
  if (!startsWith(a, "--")) { opt$lib <- a; next }
  kv <- strsplit(sub("^--", "", a), "=", fixed = TRUE)[[1L]]
  switch(kv[1L], rounds = opt$rounds <- as.integer(kv[2L]), kernel = opt$kernel <- kv[2L],
         h = opt$h <- as.numeric(kv[2L]), stop("unknown option ", a))
}
library(Tavirel, lib.loc = opt$lib)
set.seed(20240611)
n <- 1e5; x <- runif(n); y <- sin(2 * pi * x) + rnorm(n, sd = 0.3)
grid <- seq(0, 1, length.out = 401L); h <- opt$h
o <- order(x); xs <- x[o]; ys <- y[o]
ns <- asNamespace("Tavirel")
lim <- ns$.single_call_chunks * ns$.chunk_target()
codes <- ns$.kernel_codes(opt$kernel, "product", quote(f()))
par <- c(n, length(grid), 1, 2, codes)
sx <- xs / h; ymat <- cbind(1, ys); gs <- grid / h
fit <- function(x, y) kernel_regression(x, y, grid = grid, bandwidth = h, kernel = opt$kernel,
                                        degree = 0)
parts <- list(
  ksmooth = function() ksmooth(x, y, "box", bandwidth = 2 * h, x.points = grid),
  call = function() fit(x, y),
  compiled = function() .Call(ns$C_nw_fit, x, y, NULL, grid, h, codes, lim),
  call_sorted = function() fit(xs, ys),
  compiled_sorted = function() .Call(ns$C_nw_fit, xs, ys, NULL, grid, h, codes, lim),
  prepare = function() .Call(ns$C_sums_release,
                             .Call(ns$C_sums_prepare, x, list(1, y), grid, h, codes)),
  convol = function() .Call(ns$C_convol, par, sx, ymat, gs))
batch <- function(f) { t0 <- proc.time()[[3L]]; for (i in 1:10) f(); (proc.time()[[3L]] - t0) / 10 }
for (f in parts) f()
R <- t(replicate(opt$rounds, vapply(parts, batch, 0)))
cat(format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC"), "; load average ",
    paste(strsplit(readLines("/proc/loadavg"), " ")[[1L]][1:3], collapse = " "),
    "; ksmooth ", sprintf("%.2f ms", 1e3 * median(R[, 1L])), "\n", sep = "")
print(round(apply(R / R[, 1L], 2L, median), 3L))
