# cores_ceiling.R - what eight busy CPUs lose by themselves: the job of
# the cores mode of nw_regression.R (Gaussian local constant regression,
# n = 1e7, 1e4 grid points on [0, 1], h = 1 %) cut by hand into eight
# independent single-core processes, each with an eighth of the grid and
# the observations its windows reach, each pinned to one CPU.
#
#   R_LIBS=$PWD/.Rlib Rscript bench/cores_ceiling.R [--cpus=4-11] [--reps=1] [library path]
#
# First every part runs alone, one after the other (each on its own CPU,
# the others idle), then all eight at once (each process makes its data,
# then waits at a barrier so that the eight calls start together). Only
# the call kernel_regression(..., cores = 1) is timed. The figures:
#   alone      seconds of each part run alone
#   together   seconds of each part while all eight run
#   ceiling    sum(alone) / max(together): the best speed-up of eight
#              processes with fixed shares over one on this machine;
#   balanced   8 sum(alone) / sum(together): the same when the work is
#              shared out as the CPUs go (as the forked workers take
#              chunks), so that a slow CPU does less of it: the ceiling
#              of cores = 8, all else perfect.
source(file.path(dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))),
                 "options.R"))
opt <- bench_options(list(cpus = "4-11", reps = 1L, part = NA_integer_, dir = NULL, lib = NULL))
if (!is.null(opt$lib)) .libPaths(c(opt$lib, .libPaths()))
suppressPackageStartupMessages(library(Tavirel))

n <- 1e7
h <- 0.01
grid <- seq(0, 1, length.out = 1e4)
parts <- 8L
now <- function() proc.time()[["elapsed"]]

# ---------------------------------------------------------------- one part
if (!is.na(opt$part)) {
  i <- opt$part
  set.seed(20240611)
  x <- runif(n)
  y <- sin(2 * pi * x) + rnorm(n, sd = 0.3)
  gi <- grid[((i - 1L) * length(grid) / parts + 1):(i * length(grid) / parts)]
  keep <- x >= min(gi) - 5.5 * h & x <= max(gi) + 5.5 * h
  x <- x[keep]
  y <- y[keep]
  rm(keep)
  invisible(gc())
  if (!is.null(opt$dir)) {
    file.create(file.path(opt$dir, paste0("ready", i)))
    while (length(list.files(opt$dir, pattern = "^ready")) < parts) Sys.sleep(0.01)
  }
  c0 <- proc.time()
  fit <- kernel_regression(x, y, grid = gi, bandwidth = h, kernel = "gaussian",
                           degree = 0L, cores = 1L)
  c1 <- proc.time() - c0
  cat(sprintf("%d %.3f %.3f %d\n", i, c1[["elapsed"]], c1[["user.self"]], length(x)))
  quit(save = "no")
}

# ----------------------------------------------------------------- driver
cpus <- eval(parse(text = sub("-", ":", opt$cpus)))
stopifnot(length(cpus) == parts)
me <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
lib <- if (is.null(opt$lib)) "" else shQuote(opt$lib)
launch <- function(i)
  system(sprintf("taskset -c %d Rscript %s --part=%d %s", cpus[i], shQuote(me), i, lib),
         intern = TRUE)
loadavg <- function() paste(strsplit(readLines("/proc/loadavg"), " ")[[1L]][1:3], collapse = " ")
parse_out <- function(lines) {
  v <- do.call(rbind, lapply(strsplit(trimws(lines), " "), as.numeric))
  v[order(v[, 1L]), , drop = FALSE]
}
cat(sprintf("%s; CPUs %s; load average %s\n\n", format(Sys.time(), "%Y-%m-%d %H:%M %Z"),
            opt$cpus, loadavg()))
for (rep in seq_len(opt$reps)) {
  alone <- parse_out(unlist(lapply(seq_len(parts), function(i) launch(i))))
  dir <- tempfile("ceiling-")
  dir.create(dir)
  outs <- file.path(dir, paste0("out", seq_len(parts)))
  for (i in seq_len(parts))
    system(sprintf("taskset -c %d Rscript %s --part=%d --dir=%s %s > %s", cpus[i], shQuote(me),
                   i, shQuote(dir), lib, shQuote(outs[i])), wait = FALSE)
  while (!all(file.exists(outs)) || any(file.size(outs) == 0)) Sys.sleep(0.2)
  Sys.sleep(0.2)
  together <- parse_out(unlist(lapply(outs, readLines)))
  unlink(dir, recursive = TRUE)
  cat(sprintf("Round %d (load average at its end %s)\n\n", rep, loadavg()))
  cat("| part | observations | alone (s) | together (s) | together / alone | CPU s alone | CPU s together |\n")
  cat("|---:|---:|---:|---:|---:|---:|---:|\n")
  for (i in seq_len(parts))
    cat(sprintf("| %d | %d | %.2f | %.2f | %.3f | %.2f | %.2f |\n", i, alone[i, 4L], alone[i, 2L],
                together[i, 2L], together[i, 2L] / alone[i, 2L], alone[i, 3L], together[i, 3L]))
  cat(sprintf("\nsum alone %.2f s, max together %.2f s: ceiling %.2f; sum together %.2f s: balanced ceiling %.2f; mean together / alone %.3f\n\n",
              sum(alone[, 2L]), max(together[, 2L]), sum(alone[, 2L]) / max(together[, 2L]),
              sum(together[, 2L]), parts * sum(alone[, 2L]) / sum(together[, 2L]),
              mean(together[, 2L] / alone[, 2L])))
}
