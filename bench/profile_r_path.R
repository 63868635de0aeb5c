# profile_r_path.R - where the time and the memory of the R wrappers go, at
# large n, against ksmooth(kernel = "box") in the same process.
#
#   Rscript bench/profile_r_path.R [library path] [--n=1e5,1e6,1e7] [--reps=N]
#
# Data: n observations uniform on [0, 1], unsorted, y = sin(2 pi x) plus
# normal noise (sd 0.3); 401 grid points on [0, 1]; bandwidth h = 0.01 (1 %
# of the range). Jobs:
#   reg_epan   kernel_regression(x, y, grid, h, "epanechnikov")
#   reg_unif   kernel_regression(x, y, grid, h, "uniform")
#   ksmooth    ksmooth(x, y, "box", bandwidth = 2 h, x.points = grid): the
#              same windows |x - g| <= h (open at the ends, which uniform
#              data never meets), the same estimate
#   dens_epan  kernel_density(x, grid, h, "epanechnikov")
#   dens_unif  kernel_density(x, grid, h, "uniform")
#
# Printed per n:
#   time       median elapsed seconds per call over N rounds; a round runs
#              every job once in the order above, each as a batch of calls
#              that lasts at least 0.2 s, and the ratio reg_unif / ksmooth
#              is taken within each round (median of the ratios);
#   peak       the largest R heap in use during one call (gc() "max used",
#              Ncells + Vcells, after gc(reset = TRUE)), in MB, including
#              the data (x and y: 16 n bytes); and the process's peak
#              resident memory (VmHWM, reset through /proc/self/clear_refs)
#              above the resident memory before the call, where Linux
#              offers it;
#   alloc      the R memory allocated by one call (bench::mark mem_alloc);
#   steps      where reg_unif's time goes: the self time of each R function
#              (Rprof, 2 ms samples, garbage collection shown as <GC>) over
#              N calls, per call, grouped into the steps of the wrapper; and
#              the floor of the .C() call: the same .C("convol") with no grid
#              points, which does nothing but copy its arguments.
args <- commandArgs(trailingOnly = TRUE)
reps <- 5L
ns <- c(1e4, 1e5, 1e6, 1e7)
lib <- NULL
for (a in args) {
  if (startsWith(a, "--reps=")) reps <- as.integer(sub("--reps=", "", a))
  else if (startsWith(a, "--n=")) ns <- as.numeric(strsplit(sub("--n=", "", a), ",")[[1L]])
  else lib <- a
}
if (!is.null(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(Tavirel))
have_bench <- requireNamespace("bench", quietly = TRUE)

grid <- seq(0, 1, length.out = 401L)
h <- 0.01

jobs <- list(
  reg_epan = function() kernel_regression(x, y, grid, h, "epanechnikov"),
  reg_unif = function() kernel_regression(x, y, grid, h, "uniform"),
  ksmooth = function() ksmooth(x, y, "box", bandwidth = 2 * h, x.points = grid),
  dens_epan = function() kernel_density(x, grid, h, "epanechnikov"),
  dens_unif = function() kernel_density(x, grid, h, "uniform"))

status_kb <- function(field) {
  f <- "/proc/self/status"
  if (!file.exists(f)) return(NA_real_)
  l <- grep(paste0("^", field, ":"), readLines(f), value = TRUE)
  if (!length(l)) NA_real_ else as.numeric(gsub("[^0-9]", "", l))
}
reset_hwm <- function()
  tryCatch({ cat("5", file = "/proc/self/clear_refs"); TRUE }, error = function(e) FALSE)

# Peak R heap (MB) of one call, and the peak resident memory above the
# resident memory before it.
peak_of <- function(f) {
  invisible(gc(reset = TRUE))
  rss0 <- status_kb("VmRSS")
  ok <- reset_hwm()
  f()
  g <- gc()
  hwm <- if (ok) (status_kb("VmHWM") - rss0) / 1024 else NA_real_
  c(heap = sum(g[, 6L]), rss = hwm)
}

# What each function's self time is. Rprof charges the time of primitives
# ([, /, [<-) to the R function that calls them, so the rows below are the
# steps of the wrapper; the names cover the layer before and after the
# rework of the data path.
what_is <- c(
  order = "sort: order() of the first coordinate",
  .rows = "gather x[o] (rows of the observations)",
  .convol_run = "gather y[o, ] (the response matrix, its column of ones too)",
  vapply = "response matrix: one column per response (vapply)",
  FUN = "per-column function of the response matrix (rep(1, n) / the gather y[o])",
  numeric = "response matrix: one column per response (vapply)",
  "<Anonymous>" = "cbind() of the response matrix, through do.call()",
  .scale = "x / h, and a finiteness pass over the result",
  .scale_sorted = "gather and scale in one step: x[o] / h",
  .kernel_sums = "gather y[o] into the response matrix",
  matrix = "response matrix: allocated once, filled with ones",
  sum = "finiteness checks: sum() of x, y",
  anyNA = "missing-value checks",
  is.unsorted = "sortedness checks",
  .C = ".C(): copies of every argument, convol's sweep",
  "<GC>" = "garbage collection")

profile_steps <- function(f, k) {
  out <- tempfile()
  invisible(gc())
  Rprof(out, interval = 0.002, gc.profiling = TRUE)
  for (i in seq_len(k)) f()
  Rprof(NULL)
  s <- summaryRprof(out)$by.self
  unlink(out)
  fn <- gsub('"', "", rownames(s))
  ms <- s$self.time * 1000 / k
  keep <- ms >= 0.1 | fn %in% names(what_is)
  data.frame(fn = fn, ms = ms, what = ifelse(fn %in% names(what_is), what_is[fn], ""))[keep, ]
}

# The .C() floor: convol called on the sorted, scaled data with no grid
# points copies every argument and sweeps nothing.
copy_floor <- function(n, k) {
  xs <- sort(x) / h
  Y <- cbind(1, y)
  t <- numeric(k)
  for (i in seq_len(k)) {
    t0 <- proc.time()[["elapsed"]]
    .C("convol", c(n, 0, 1, 2, 1, 0, 1), xs, Y, double(0), res = double(0),
       NAOK = TRUE, PACKAGE = "Tavirel")
    t[i] <- proc.time()[["elapsed"]] - t0
  }
  median(t)
}

cat(sprintf("R %s, Tavirel %s from %s; %d rounds\n", getRversion(),
            packageVersion("Tavirel"), dirname(getNamespaceInfo("Tavirel", "path")), reps))

for (n in ns) {
  set.seed(20261225)
  x <- runif(n)
  y <- sin(2 * pi * x) + rnorm(n, sd = 0.3)
  # Warm-up, and the number of calls in a batch of at least 0.2 s.
  batch <- vapply(jobs, function(f) {
    t0 <- proc.time()[["elapsed"]]
    f()
    max(1L, as.integer(ceiling(0.2 / max(proc.time()[["elapsed"]] - t0, 1e-4))))
  }, 1L)
  tt <- matrix(NA_real_, reps, length(jobs), dimnames = list(NULL, names(jobs)))
  for (i in seq_len(reps))
    for (j in names(jobs)) {
      invisible(gc())
      t0 <- proc.time()[["elapsed"]]
      for (k in seq_len(batch[[j]])) jobs[[j]]()
      tt[i, j] <- (proc.time()[["elapsed"]] - t0) / batch[[j]]
    }
  ratio <- median(tt[, "reg_unif"] / tt[, "ksmooth"])
  cat(sprintf("\n## n = %.0e (data x, y: %.0f MB)\n\n", n, 16 * n / 2^20))
  cat("| job | median s | peak R heap MB | peak RSS above start MB | allocated MB |\n")
  cat("|---|---:|---:|---:|---:|\n")
  for (j in names(jobs)) {
    p <- peak_of(jobs[[j]])
    a <- if (have_bench) {
      as.numeric(bench::mark(jobs[[j]](), iterations = 1L, check = FALSE,
                             filter_gc = FALSE)$mem_alloc) / 2^20
    } else NA_real_
    cat(sprintf("| %s | %.4g | %.0f | %.0f | %.0f |\n", j, median(tt[, j]),
                p[["heap"]], p[["rss"]], a))
  }
  cat(sprintf("\nreg_unif / ksmooth (median of ratios within rounds): %.2f\n", ratio))
  cat(sprintf(".C() floor (copies only, no grid points): %.4f s\n", copy_floor(n, reps)))
  st <- profile_steps(jobs$reg_unif, max(reps, ceiling(2e7 / n)))
  cat("\nreg_unif, self time per call (Rprof):\n\n| function | ms | step |\n|---|---:|---|\n")
  for (k in seq_len(nrow(st)))
    cat(sprintf("| %s | %.1f | %s |\n", st$fn[k], st$ms[k], st$what[k]))
  cat(sprintf("| total | %.1f | |\n", sum(st$ms)))
}
