# cores_phases.R - the timeline of one call of the cores mode of
# nw_regression.R (Gaussian local constant regression, n = 1e7, 1e4 grid
# points on [0, 1], h = 1 %, cores = 8), from the clock times the forked
# path keeps of its last job (parent: front end, range and histogram,
# buckets, forks, collection, edge correction; each worker: start, sort of
# its bucket, first and last chunk).
#
#   R_LIBS=$PWD/.Rlib taskset -c 4-11 Rscript bench/cores_phases.R [--reps=2] [--cores=8] [--arena] [library path]
#
# --arena: one cores = 1 call on all the data first (250 grid points, so
# that it takes the general path), so that the arena the serial path keeps
# (about 400 MB) is there when the forked calls start, as in the cores
# mode, where the two alternate.
source(file.path(dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))),
                 "options.R"))
opt <- bench_options(list(reps = 2L, cores = 8L, arena = FALSE, lib = NULL, n = 1e7))
if (!is.null(opt$lib)) .libPaths(c(opt$lib, .libPaths()))
suppressPackageStartupMessages(library(Tavirel))
loadavg <- function() paste(strsplit(readLines("/proc/loadavg"), " ")[[1L]][1:3], collapse = " ")

set.seed(20240611)
n <- opt$n
x <- runif(n)
y <- sin(2 * pi * x) + rnorm(n, sd = 0.3)
grid <- seq(0, 1, length.out = 1e4)
if (opt$arena)
  invisible(kernel_regression(x, y, grid = seq(0, 1, length.out = 250), bandwidth = 0.01,
                              kernel = "gaussian", degree = 0L, cores = 1L))
cat(sprintf("%s; n = %g, cores = %d; load average %s\n\n", format(Sys.time(), "%H:%M %Z"),
            n, opt$cores, loadavg()))
st <- asNamespace("Tavirel")$.engine_state
for (rep in seq_len(opt$reps)) {
  invisible(gc())
  t0 <- as.double(Sys.time())
  fit <- kernel_regression(x, y, grid = grid, bandwidth = 0.01, kernel = "gaussian",
                           degree = 0L, cores = opt$cores)
  t9 <- as.double(Sys.time())
  sp <- st$split_times
  fk <- st$fork_times
  w <- fk$workers
  rel <- function(t) t - t0
  cat(sprintf("Call %d: %.2f s, %d chunks (load average %s)\n", rep, t9 - t0, sp$chunks, loadavg()))
  cat(sprintf("  parent: front end %.3f, range + histogram %.3f, buckets + block %.3f, forks %.3f (%.3f-%.3f)\n",
              rel(sp$enter), sp$setup - sp$enter, sp$buckets - sp$setup, fk$forked - fk$fork,
              rel(fk$fork), rel(fk$forked)))
  cat(sprintf("  parent: last result collected at %.3f, put %.3f, edge correction %.3f, after %.3f\n",
              rel(fk$collected), fk$put - fk$collected, sp$edge - sp$run, t9 - sp$edge))
  cat("  | worker | starts | sort | first chunk starts | chunks | busy in chunks | last chunk ends | last chunk (s) |\n")
  ord <- order(vapply(w, function(v) v$t[["start"]], 0))
  ends <- numeric(0)
  busy <- numeric(0)
  for (i in ord) {
    v <- w[[i]]
    tk <- v$tk
    ends <- c(ends, max(tk[, 2L]))
    busy <- c(busy, sum(tk[, 2L] - tk[, 1L]))
    cat(sprintf("  | %d | %.3f | %.3f | %.3f | %d | %.2f | %.3f | %.3f |\n", i, rel(v$t[["start"]]),
                v$t[["setup"]] - v$t[["start"]], rel(min(tk[, 1L])), nrow(tk),
                sum(tk[, 2L] - tk[, 1L]), rel(max(tk[, 2L])),
                tk[which.max(tk[, 2L]), 2L] - tk[which.max(tk[, 2L]), 1L]))
  }
  cat(sprintf("  spread of the last chunk ends %.3f s; busy in chunks: sum %.2f s, mean %.2f s; call / mean busy %.3f\n\n",
              diff(range(ends)), sum(busy), mean(busy), (t9 - t0) / mean(busy)))
}
