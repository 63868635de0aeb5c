# cores_chunks.R - the job of the cores mode of nw_regression.R (Gaussian
# local constant regression, n = 1e7, 1e4 grid points on [0, 1], h = 1 %,
# cores = 8) with chunks of several sizes, side by side in one process.
#
#   R_LIBS=$PWD/.Rlib taskset -c 4-11 Rscript bench/cores_chunks.R [--reps=3] [--cores=8] [--work=4.8e8,2e8,1e8,5e7] [library path]
#
# Each worker's sweep reads, for each of its grid points, every row of
# that point's window: here a tenth of the data, 1e6 rows of 24 bytes (the
# scaled coordinate and the two response columns of the shared block), 24
# MB. The workers take consecutive chunks, so at any time their windows
# overlap but for the span of the chunks in hand; the rows they read
# together are a window and that span: about 35 MB with the chunks of the
# default plan (60 grid points each, as the plan makes them for windows
# this wide), more than the last-level cache of many machines (32 MB
# here), which the sweeps then read again and again from memory. Smaller
# chunks shrink that span, at the cost of more chunks (a pass over a
# window's rows and some R work for each).
#
# --work: the estimated work of a bulk chunk, in ns of library time (the
# plan's `chunk_work`; 8e6 per grid point here); the first is the default
# plan's (4.8e8). For each round the sizes are run in a rotated order; the
# table gives the median call time, the workers' summed time inside chunks
# ("work", which grows when the sweeps wait for memory), the number of
# chunks and each median relative to the first size's in the same round.
source(file.path(dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))),
                 "options.R"))
opt <- bench_options(list(reps = 3L, cores = 8L, work = c(4.8e8, 2e8, 1e8, 5e7), lib = NULL))
if (!is.null(opt$lib)) .libPaths(c(opt$lib, .libPaths()))
suppressPackageStartupMessages(library(Tavirel))
loadavg <- function() paste(strsplit(readLines("/proc/loadavg"), " ")[[1L]][1:3], collapse = " ")
now <- function() proc.time()[["elapsed"]]

set.seed(20240611)
n <- 1e7
x <- runif(n)
y <- sin(2 * pi * x) + rnorm(n, sd = 0.3)
g <- seq(0, 1, length.out = 1e4)
st <- asNamespace("Tavirel")$.engine_state
run <- function(work) {
  # NULL: the default plan (which widens chunks for wide windows).
  assign("chunk_work", if (work == opt$work[1L]) NULL else work, envir = st)
  invisible(gc())
  t0 <- now()
  fit <- kernel_regression(x, y, grid = g, bandwidth = 0.01, kernel = "gaussian",
                           degree = 0L, cores = opt$cores)
  t <- now() - t0
  fk <- st$fork_times
  list(fit = fit$fit, t = t,
       work = sum(vapply(fk$workers, function(w) sum(w$tk[, 2L] - w$tk[, 1L]), 0)),
       chunks = st$split_times$chunks)
}

cat(sprintf("%s; allowed CPUs %s; load average %s\n\n", format(Sys.time(), "%Y-%m-%d %H:%M %Z"),
            trimws(sub("^[^:]*:", "", grep("^Cpus_allowed_list", readLines("/proc/self/status"),
                                               value = TRUE))), loadavg()))
ref <- run(opt$work[1L])$fit
nw <- length(opt$work)
tt <- wk <- ch <- matrix(NA_real_, opt$reps, nw)
same <- rep(TRUE, nw)
for (i in seq_len(opt$reps)) {
  for (j in (seq_len(nw) + i - 2L) %% nw + 1L) {
    r <- run(opt$work[j])
    same[j] <- same[j] && identical(r$fit, ref)
    tt[i, j] <- r$t
    wk[i, j] <- r$work
    ch[i, j] <- r$chunks
  }
}
cat(sprintf("Gaussian regression, n = 1e7, 1e4 grid points, h = 1 %%, cores = %d; %d rotated rounds\n\n",
            opt$cores, opt$reps))
cat("| bulk chunk work (ns) | chunks | call s (median) | work s (median) | call / first's (median [range]) | work / first's (median) | identical |\n")
cat("|---:|---:|---:|---:|---:|---:|---|\n")
for (j in seq_len(nw)) {
  rc <- tt[, j] / tt[, 1L]
  cat(sprintf("| %s%s | %d | %.2f | %.2f | %.3f [%.3f-%.3f] | %.3f | %s |\n", format(opt$work[j]),
              if (j == 1L) " (default plan)" else "", as.integer(median(ch[, j])),
              median(tt[, j]), median(wk[, j]), median(rc), min(rc), max(rc),
              median(wk[, j] / wk[, 1L]), same[j]))
}
cat(sprintf("\nload average at the end %s\n", loadavg()))
