# profile_r_path.R - where the time of a call goes, between the user's call
# and the library's convol: at large n (sort, gather and scaling, response
# columns, convol, edge correction, checks, memory) and at small n (the
# fixed cost of a call), against stats::ksmooth(kernel = "box") in the same
# process.
#
#   taskset -c 7 Rscript bench/profile_r_path.R [options] [library path]
#
#   --n=100,1e7      sample sizes
#   --reps=5         timing rounds (the median is reported)
#   --perf=auto      yes / no / auto: also sample the machine code with
#                    perf (Linux perf_events), which sees inside compiled
#                    calls where Rprof sees one .C() or .Call()
#
# Data: x uniform on [0, 1] in random order, y = sin(2 pi x) + N(0, 0.3^2),
# 401 grid points on [0, 1], h = 1 % of the range. Jobs:
#   reg_unif     kernel_regression(x, y, grid = grid, bandwidth = h, kernel = "uniform",
#                degree = 0)
#   ksmooth      ksmooth(x, y, "box", bandwidth = 2 h, x.points = grid): the
#                same windows |x - g| <= h, the same estimate
#   dens_binned  kernel_density(x, grid = <401 points over the range of x>,
#                bandwidth = h, kernel = "gaussian", binned = 401) (n >= 1e5)
#   bkde         KernSmooth::bkde(x, bandwidth = h, gridsize = 401,
#                range.x = <the range of x, found before the timing, as the
#                grid of dens_binned is>) (n >= 1e5)
#
# Printed per n:
#   time      median elapsed seconds per call over the rounds (each a batch
#             of calls lasting at least 0.2 s), the user and system CPU
#             seconds per call (system time is mostly the kernel mapping
#             and zeroing fresh memory), and reg_unif / ksmooth as the
#             median of the ratios within rounds;
#   convol    the library alone: .C("convol") on the sorted, scaled data
#             with the 401 grid points, and with none (which only copies
#             .C()'s arguments): the floor that the library's .C()
#             interface sets;
#   Rprof     the package jobs' R functions, self time and total time per
#             call (2 ms samples; a primitive such as `[`, order() or .C()
#             is charged to the R function that calls it, .C() and .Call()
#             show as themselves);
#   perf      the machine code of the same calls, in a child process that
#             perf records only while the calls run: the shares of the
#             library (Tavirel.so), of each routine of the package's
#             compiled layer, of R itself (libR: the interpreter, order(),
#             subsetting, allocation, garbage collection), the C library
#             (memcpy, memset) and the kernel (page faults on fresh
#             memory), in ms per call.
args <- commandArgs(trailingOnly = TRUE)
reps <- 5L
ns <- c(100, 1e7)
lib <- NULL
use_perf <- "auto"
child <- NULL
calls <- 1L
ctl <- NULL
for (a in args) {
  if (startsWith(a, "--reps=")) reps <- as.integer(sub("--reps=", "", a))
  else if (startsWith(a, "--n=")) ns <- as.numeric(strsplit(sub("--n=", "", a), ",")[[1L]])
  else if (startsWith(a, "--perf=")) use_perf <- sub("--perf=", "", a)
  else if (startsWith(a, "--child=")) child <- sub("--child=", "", a)
  else if (startsWith(a, "--calls=")) calls <- as.integer(sub("--calls=", "", a))
  else if (startsWith(a, "--ctl=")) ctl <- sub("--ctl=", "", a)
  else lib <- normalizePath(a, mustWork = TRUE)
}
if (!is.null(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages({
  library(Tavirel)
  library(KernSmooth)
})

h <- 0.01
grid <- seq(0, 1, length.out = 401L)
make_jobs <- function(x, y) {
  gb <- seq(min(x), max(x), length.out = 401L)
  j <- list(
    reg_unif = function() kernel_regression(x, y, grid = grid, bandwidth = h, kernel = "uniform",
                                            degree = 0L),
    ksmooth = function() ksmooth(x, y, "box", bandwidth = 2 * h, x.points = grid))
  if (length(x) >= 1e5) {
    j$dens_binned <- function() kernel_density(x, grid = gb, bandwidth = h, kernel = "gaussian",
                                               binned = 401L)
    # The range is found once, outside the timed calls, as the package's
    # grid gb is: the peer then does the same work from the same inputs.
    # (range() inside the call costs about as much as bkde itself at 1e7.)
    rng <- range(x)
    j$bkde <- function() bkde(x, bandwidth = h, gridsize = 401L, range.x = rng)
  }
  j
}
make_data <- function(n) {
  set.seed(20261225)
  x <- runif(n)
  list(x = x, y = sin(2 * pi * x) + rnorm(n, sd = 0.3))
}
now <- function() proc.time()[["elapsed"]]

# ------------------------------------------------- the perf child process
if (!is.null(child)) {
  n <- ns[1L]
  d <- make_data(n)
  f <- make_jobs(d$x, d$y)[[child]]
  f()
  invisible(gc())
  cat("enable\n", file = ctl)
  Sys.sleep(0.05)
  t0 <- proc.time()
  for (i in seq_len(calls)) f()
  t1 <- proc.time()
  cat("disable\n", file = ctl)
  Sys.sleep(0.05)
  dt <- (t1 - t0) / calls
  cat(sprintf("PERCALL %.9g %.9g %.9g\n", dt[["elapsed"]], dt[["user.self"]], dt[["sys.self"]]))
  quit(save = "no")
}

perf_ok <- function() {
  if (use_perf == "no") return(FALSE)
  ok <- nzchar(Sys.which("perf")) && nzchar(Sys.which("mkfifo")) &&
    isTRUE(tryCatch(system2("perf", c("record", "-q", "-o", "/dev/null", "--", "true"),
                            stdout = FALSE, stderr = FALSE) == 0L, error = function(e) FALSE))
  if (!ok && use_perf == "yes") stop("perf is not usable here")
  ok
}

# Samples of `calls` calls of the job, by shared object and symbol.
perf_profile <- function(job, n, calls) {
  dir <- tempfile("perf")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  fifo <- file.path(dir, "ctl")
  system2("mkfifo", fifo)
  data <- file.path(dir, "perf.data")
  me <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1L]))
  out <- system2("perf", c("record", "-q", "-F", "2000", "-D", "-1",
                           paste0("--control=fifo:", fifo), "-o", data, "--",
                           file.path(R.home("bin"), "Rscript"), shQuote(me),
                           paste0("--child=", job), paste0("--n=", n), paste0("--calls=", calls),
                           paste0("--ctl=", fifo), if (!is.null(lib)) shQuote(lib)),
                 stdout = TRUE, stderr = TRUE)
  pc <- grep("^PERCALL", out, value = TRUE)
  if (!length(pc)) {
    cat("perf run of", job, "failed:\n", paste(out, collapse = "\n"), "\n")
    return(NULL)
  }
  per <- as.numeric(strsplit(pc, " ")[[1L]][2:4])
  rep <- system2("perf", c("report", "-i", data, "--no-children", "--sort", "dso,sym",
                           "--stdio", "-q"), stdout = TRUE, stderr = FALSE)
  m <- regmatches(rep, regexec("^\\s*([0-9.]+)%\\s+(\\S+)\\s+\\[(.)\\]\\s+(.*?)\\s*$", rep))
  m <- m[lengths(m) == 5L]
  s <- data.frame(pct = as.numeric(vapply(m, `[`, "", 2L)), dso = vapply(m, `[`, "", 3L),
                  kind = vapply(m, `[`, "", 4L), sym = vapply(m, `[`, "", 5L),
                  stringsAsFactors = FALSE)
  list(samples = s, elapsed = per[1L], user = per[2L], sys = per[3L])
}

# Steps of the perf samples: the package's own objects by routine, the rest
# by object.
perf_steps <- function(p) {
  s <- p$samples
  cpu <- p$user + p$sys
  # C++ names without namespaces, template arguments and parameters.
  short <- function(v) {
    v <- gsub("(anonymous namespace)::", "", v, fixed = TRUE)
    repeat {
      w <- gsub("<[^<>]*>", "", v)
      if (identical(w, v)) break
      v <- w
    }
    sub("\\(.*$", "", sub("^tavirel::", "", v))
  }
  s$sym <- short(s$sym)
  step <- ifelse(s$kind == "k" | grepl("kernel", s$dso), "kernel: page faults, zeroing fresh memory",
          ifelse(s$dso == "Tavirel.so", paste("library:", s$sym),
          ifelse(grepl("^tavirel_layer", s$dso), paste("compiled layer:", s$sym),
          ifelse(grepl("^libR", s$dso), "R itself (interpreter, order(), [, allocation, GC)",
          ifelse(grepl("^libc", s$dso), paste("C library:", sub("^_+", "", s$sym)),
                 paste("other:", s$dso))))))
  a <- tapply(s$pct, step, sum)
  a <- sort(a, decreasing = TRUE)
  data.frame(step = names(a), pct = as.numeric(a), ms = as.numeric(a) / 100 * cpu * 1e3)
}

# Rprof of k calls: self and total time per call of each R function.
rprof <- function(f, k) {
  out <- tempfile()
  invisible(gc())
  Rprof(out, interval = 0.002, gc.profiling = TRUE)
  for (i in seq_len(k)) f()
  Rprof(NULL)
  sm <- summaryRprof(out)
  unlink(out)
  self <- sm$by.self
  tot <- sm$by.total
  list(self = data.frame(fn = gsub('"', "", rownames(self)), ms = self$self.time * 1e3 / k),
       total = data.frame(fn = gsub('"', "", rownames(tot)), ms = tot$total.time * 1e3 / k),
       sampled = sm$sampling.time * 1e3 / k)
}

# The library alone through its .C() interface, on the sorted, scaled data:
# with the 401 grid points, and with none (the copies of the arguments).
lib_alone <- function(x, y, k) {
  n <- length(x)
  xs <- sort(x) / h
  Y <- cbind(1, y[order(x)])
  g <- grid / h
  b <- if (n < 1e5) 2000L else 1L
  one <- function(m) {
    t <- numeric(k)
    for (i in seq_len(k)) {
      t0 <- now()
      for (j in seq_len(b))
        .C("convol", c(n, m, 1, 2, 1, 0, 1), xs, Y, if (m) g else double(0),
           res = double(2 * m), NAOK = TRUE, PACKAGE = "Tavirel")
      t[i] <- (now() - t0) / b
    }
    median(t)
  }
  c(full = one(401), copies = one(0))
}

have_perf <- perf_ok()
cat(sprintf("%s; R %s; Tavirel %s from %s (built %s); allowed CPUs %s; %d rounds; perf %s\n",
            format(Sys.time(), "%Y-%m-%d %H:%M %Z"), getRversion(), packageVersion("Tavirel"),
            dirname(getNamespaceInfo("Tavirel", "path")), packageDescription("Tavirel")$Built,
            sub("^[^:]*:\\s*", "", grep("^Cpus_allowed_list", readLines("/proc/self/status"),
                                        value = TRUE)), reps,
            if (have_perf) "yes" else "no"))

for (n in ns) {
  d <- make_data(n)
  x <- d$x
  y <- d$y
  jobs <- make_jobs(x, y)
  # Warm-up, and the number of calls in a batch of at least 0.2 s.
  batch <- vapply(jobs, function(f) {
    f()
    b <- 1L
    repeat {
      t0 <- now()
      for (i in seq_len(b)) f()
      t <- now() - t0
      if (t >= 0.02) break
      b <- 4L * b
    }
    max(1L, as.integer(ceiling(0.2 * b / t)))
  }, 1L)
  el <- us <- sy <- matrix(NA_real_, reps, length(jobs), dimnames = list(NULL, names(jobs)))
  for (i in seq_len(reps))
    for (j in names(jobs)) {
      invisible(gc())
      t0 <- proc.time()
      for (k in seq_len(batch[[j]])) jobs[[j]]()
      dt <- (proc.time() - t0) / batch[[j]]
      el[i, j] <- dt[["elapsed"]]
      us[i, j] <- dt[["user.self"]]
      sy[i, j] <- dt[["sys.self"]]
    }
  cat(sprintf("\n## n = %g (x and y: %.3g MB)\n\n", n, 16 * n / 2^20))
  cat("| job | elapsed per call | user | system |\n|---|---:|---:|---:|\n")
  ms <- function(v) if (v < 0.1) sprintf("%.3f ms", 1e3 * v) else sprintf("%.0f ms", 1e3 * v)
  for (j in names(jobs))
    cat(sprintf("| %s | %s | %s | %s |\n", j, ms(median(el[, j])), ms(median(us[, j])),
                ms(median(sy[, j]))))
  cat(sprintf("\nreg_unif / ksmooth (median of the ratios within rounds): %.2f\n",
              median(el[, "reg_unif"] / el[, "ksmooth"])))
  if ("dens_binned" %in% names(jobs))
    cat(sprintf("dens_binned / bkde: %.2f\n", median(el[, "dens_binned"] / el[, "bkde"])))
  la <- tryCatch(lib_alone(x, y, reps), error = function(e) c(full = NA, copies = NA))
  cat(sprintf("\nThe library alone, .C(\"convol\") on sorted, scaled data: %s with the 401 grid points, %s with none (copies only)\n",
              ms(la[["full"]]), ms(la[["copies"]])))

  for (j in intersect(c("reg_unif", "dens_binned"), names(jobs))) {
    k <- max(reps, ceiling(2 / median(el[, j])))
    pr <- rprof(jobs[[j]], k)
    cat(sprintf("\n%s, Rprof over %d calls (%.3g ms sampled per call): self time, then total time of the package's functions\n\n",
                j, k, pr$sampled))
    cat("| function | self ms per call |\n|---|---:|\n")
    sf <- pr$self[pr$self$ms >= 0.005 * pr$sampled, ]
    for (i in seq_len(min(15L, nrow(sf)))) cat(sprintf("| %s | %.3g |\n", sf$fn[i], sf$ms[i]))
    ns_fns <- ls(asNamespace("Tavirel"), all.names = TRUE)
    tf <- pr$total[pr$total$fn %in% ns_fns & pr$total$ms >= 0.01 * pr$sampled, ]
    cat("\n| package function | total ms per call |\n|---|---:|\n")
    for (i in seq_len(min(20L, nrow(tf)))) cat(sprintf("| %s | %.3g |\n", tf$fn[i], tf$ms[i]))
    if (have_perf) {
      pcalls <- max(3L, ceiling(3 / median(el[, j])))
      p <- perf_profile(j, n, pcalls)
      if (!is.null(p)) {
        st <- perf_steps(p)
        st <- st[st$pct >= 0.5, ]
        cat(sprintf("\n%s, perf over %d calls in a child process (%s elapsed, %s user, %s system per call there):\n\n",
                    j, pcalls, ms(p$elapsed), ms(p$user), ms(p$sys)))
        cat("| step (shared object: routine) | share of samples | ms per call |\n|---|---:|---:|\n")
        for (i in seq_len(nrow(st)))
          cat(sprintf("| %s | %.1f %% | %.3g |\n", st$step[i], st$pct[i], st$ms[i]))
      }
    }
  }
}
