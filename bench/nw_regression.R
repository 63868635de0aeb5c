# nw_regression.R - the package's exact and binned smoothers against the R
# peers, side by side in one R process, against the package installed in a
# given library.
#
#   taskset -c 7 Rscript bench/nw_regression.R [options] [library path]
#
# Modes (--mode=):
#   table    (default) the time table: exact regression against ksmooth at
#            n = 1e4 ... 1e7 and at n = 100; binned density, binned
#            regression and binned local linear fits against KernSmooth and
#            density() at n = 1e5 ... 1e7, the 2-D binned density against
#            bkde2D at n = 1e6, each binned row with its largest error
#            against the exact result. Run it pinned to one CPU.
#   memory   peak resident memory over the data at n = 1e7, one fresh
#            process per job under /usr/bin/time -v: exact regression with
#            every kernel against ksmooth, binned density against bkde.
#   cores    cores = 8 against cores = 1 on the Gaussian regression, n = 1e7,
#            a grid of 1e4 points, h = 1 %. Run it on at least 8 CPUs
#            (e.g. taskset -c 4-11).
#   errors   the binned error against the bin count (n = 1e5), package and
#            peers on the same centres.
#
# Options:
#   --reps=7          alternating measurements per cell for n <= 1e6
#   --reps-big=3      the same for n = 1e7 (and for the cores mode)
#   --max-n=1e7       largest n of the table
#   --rows=exact,small,binned,2d   which groups of rows the table mode runs
#   --cores=8         the worker count of the cores mode
#   --clock=cpu       the clock of the binned and 2-D rows: cpu or elapsed
#   --csv=FILE        also write every cell as a row of a CSV file
#   --lib=PATH        the library holding Tavirel (or give it as the last
#                     argument)
#
# Data: x uniform on [0, 1] in random order, y = sin(2 pi x) + N(0, 0.3^2);
# a 401-point grid on [0, 1]; the bandwidth h a fraction of the range (the
# range is 1).
#
# Timing: the package's call and the peer's call are measured in
# alternation (package, peer, peer, package, ...: the order flips each
# round, so neither always runs on a warm or a cold cache), each
# measurement a batch of calls lasting at least 0.2 s, after gc(). The
# ratio Tavirel / peer is formed within each round; a cell is the median of
# the ratios, with their smallest and largest value in brackets (the spread
# is the noise of the shared machine).
# The binned and 2-D rows time both sides by the process's CPU time
# (bench::system_time(), clock_gettime(CLOCK_PROCESS_CPUTIME_ID); the
# elapsed time where bench is not installed, or with --clock=elapsed), so
# that the time slices another process takes on the same CPU count for
# neither side; the page faults and garbage collections a call causes are
# CPU time and count for the side that causes them. At n = 1e5 (calls of
# a millisecond or less) they take three times the rounds, of 0.1 s
# batches, so that the two sides of a round are measured close together;
# the median ratio by the elapsed time is shown beside.
#
# Errors (binned rows): the largest absolute difference from the package's
# exact result at the same points (the exact sums, which the tests hold
# against dense R references), divided by the largest absolute exact value;
# for the package's binned fit and for the peer's.
#
# Peers and their windows:
#   ksmooth box     bandwidth = 2 h: its box has half-width bandwidth / 2,
#                   so both windows are |x - g| <= h (ksmooth's is open,
#                   which continuous data never meets): the same estimate.
#                   The Epanechnikov fit has the same window, so it visits
#                   the same pairs.
#   ksmooth normal  bandwidth = h / 0.3706506: its quartiles at +-0.25
#                   bandwidth give standard deviation h; it cuts off at 4
#                   standard deviations, the package at 5, so the package
#                   visits 1.25 times its pairs.
#   bkde, density() Gaussian, bw = h, 401 points over the range of the data
#                   (bkde's bins; density() bins on its own FFT grid and
#                   interpolates to the 401 points).
#   locpoly         degree 0 or 1, Gaussian with standard deviation h, 401
#                   bins over the range of the data.
#   bkde2D          Gaussian, bandwidth h in both coordinates, 151 x 151
#                   bins over the range of the data.
args <- commandArgs(trailingOnly = TRUE)
opt <- list(mode = "table", reps = 7L, reps_big = 3L, max_n = 1e7,
            rows = c("exact", "small", "binned", "2d"), cores = 8L, csv = NULL, clock = "cpu",
            lib = NULL, job = NULL, data = NULL)
for (a in args) {
  kv <- regmatches(a, regexec("^--([a-z-]+)=(.*)$", a))[[1L]]
  if (!length(kv)) { opt$lib <- a; next }
  v <- kv[3L]
  switch(kv[2L],
         "mode" = opt$mode <- v,
         "reps" = opt$reps <- as.integer(v),
         "reps-big" = opt$reps_big <- as.integer(v),
         "max-n" = opt$max_n <- as.numeric(v),
         "rows" = opt$rows <- strsplit(v, ",")[[1L]],
         "cores" = opt$cores <- as.integer(v),
         "clock" = opt$clock <- v,
         "csv" = opt$csv <- v,
         "lib" = opt$lib <- v,
         "job" = opt$job <- v,
         "data" = opt$data <- v,
         stop("unknown option --", kv[2L]))
}
opt$mode <- match.arg(opt$mode, c("table", "memory", "cores", "errors", "memory-child"))
opt$clock <- match.arg(opt$clock, c("cpu", "elapsed"))
if (opt$clock == "cpu" && !requireNamespace("bench", quietly = TRUE)) opt$clock <- "elapsed"
if (!is.null(opt$lib)) {
  opt$lib <- normalizePath(opt$lib, mustWork = TRUE)
  .libPaths(c(opt$lib, .libPaths()))
}
suppressPackageStartupMessages({
  library(Tavirel)
  library(KernSmooth)
})

# --------------------------------------------------- the package's calls
# Named arguments only, so that the calls mean the same whichever way the
# front ends take their positional arguments. A density's bandwidth is the
# Gaussian's standard deviation h under either name (bandwidth, or bw as in
# density()).
# The regression is the local-constant (Nadaraya-Watson) fit unless a
# degree is given: the estimate of ksmooth and of locpoly with degree 0.
kr <- function(x, y, grid, h, kernel, degree = 0L, ...)
  kernel_regression(x, y, grid = grid, bandwidth = h, kernel = kernel, degree = degree, ...)
dens_bw_name <- local({
  f <- names(formals(kernel_density))
  if ("bandwidth" %in% f || !("bw" %in% f)) "bandwidth" else "bw"
})
# (Not through do.call() with the data as values: the front end deparses
# its argument x for the data name.)
kd <- if (dens_bw_name == "bandwidth") {
  function(x, grid, h, ...) kernel_density(x, grid = grid, bandwidth = h, kernel = "gaussian", ...)
} else {
  function(x, grid, h, ...) kernel_density(x, grid = grid, bw = h, kernel = "gaussian", ...)
}
# The estimate of a result (regression: fit; density: y; or a plain vector).
val <- function(r) {
  if (is.list(r)) r <- if (!is.null(r$fit)) r$fit else if (!is.null(r$fhat)) r$fhat else r$y
  as.vector(r)
}
relmax <- function(a, ref) {
  a <- val(a)
  b <- val(ref)
  ok <- is.finite(a) & is.finite(b)
  if (!any(ok)) return(NA_real_)
  max(abs(a[ok] - b[ok])) / max(abs(b[ok]))
}

make_data <- function(n, seed = 20240611) {
  set.seed(seed)
  x <- runif(n)
  list(x = x, y = sin(2 * pi * x) + rnorm(n, sd = 0.3))
}
grid <- seq(0, 1, length.out = 401L)
gauss_sd <- 0.3706506

# ------------------------------------------------------------ the machine
status_field <- function(field) {
  l <- tryCatch(grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE),
                error = function(e) character(0))
  if (length(l)) trimws(sub("^[^:]*:", "", l[1L])) else NA_character_
}
cpus_allowed <- function() status_field("Cpus_allowed_list")
n_allowed <- function() {
  s <- cpus_allowed()
  if (is.na(s)) return(NA_integer_)
  sum(vapply(strsplit(strsplit(s, ",")[[1L]], "-"), function(r) {
    r <- as.integer(r)
    if (length(r) == 1L) 1L else r[2L] - r[1L] + 1L
  }, 1L))
}
loadavg <- function()
  tryCatch(paste(strsplit(readLines("/proc/loadavg"), " ")[[1L]][1:3], collapse = " "),
           error = function(e) "?")
header <- function() {
  model <- tryCatch(sub("^[^:]*: *", "", grep("^Model name", system("lscpu", intern = TRUE),
                                             value = TRUE)[1L]), error = function(e) "?")
  cat(sprintf("%s; R %s, %s; %s, %d CPUs online; allowed CPUs %s; load average %s\n",
              format(Sys.time(), "%Y-%m-%d %H:%M %Z"), getRversion(), R.version$platform,
              model, parallel::detectCores(), cpus_allowed(), loadavg()))
  cat(sprintf("Tavirel %s from %s (built %s); KernSmooth %s\n\n", packageVersion("Tavirel"),
              dirname(getNamespaceInfo("Tavirel", "path")),
              packageDescription("Tavirel")$Built, packageVersion("KernSmooth")))
}

# ------------------------------------------------------------------ timing
now <- function() proc.time()[["elapsed"]]
per_call <- function(f, b) {
  invisible(gc())
  t0 <- now()
  for (i in seq_len(b)) f()
  (now() - t0) / b
}
# Seconds per call of a batch of b calls after gc(), by the process's CPU
# time and by the elapsed time: c(cpu, elapsed).
per_call2 <- function(f, b) {
  invisible(gc())
  t <- bench::system_time(for (i in seq_len(b)) f())
  c(as.double(t[["process"]]), as.double(t[["real"]])) / b
}
# Calls in a batch of at least `secs` s (f has been called once before).
# (The clock counts milliseconds, so short calls are timed in growing
# batches until one lasts 20 ms.)
batch <- function(f, secs = 0.2) {
  b <- 1L
  repeat {
    t0 <- now()
    for (i in seq_len(b)) f()
    t <- now() - t0
    if (t >= 0.02 || b >= 1e6) break
    b <- 4L * b
  }
  max(1L, as.integer(ceiling(secs * b / max(t, 1e-3))))
}
# Times of ours and peer in alternation, the order flipped each round; the
# ratio ours / peer within each round. clock "cpu": by CPU time, with the
# elapsed ratio's median as `elapsed`.
versus <- function(ours, peer, reps, clock = "elapsed", secs = 0.2) {
  bo <- batch(ours, secs)
  bp <- batch(peer, secs)
  cpu <- clock == "cpu"
  to <- tp <- eo <- ep <- numeric(reps)
  one <- function(f, b) if (cpu) per_call2(f, b) else rep(per_call(f, b), 2L)
  for (i in seq_len(reps)) {
    if (i %% 2L) {
      a <- one(ours, bo)
      b <- one(peer, bp)
    } else {
      b <- one(peer, bp)
      a <- one(ours, bo)
    }
    to[i] <- a[1L]
    eo[i] <- a[2L]
    tp[i] <- b[1L]
    ep[i] <- b[2L]
  }
  r <- to / tp
  list(ours = median(to), peer = median(tp), ratio = median(r), lo = min(r), hi = max(r),
       elapsed = median(eo / ep))
}
# The binned rows' rounds: three times as many, of 0.1 s batches, at
# n <= 1e5.
versus_binned <- function(ours, peer, n) {
  if (n <= 1e5) versus(ours, peer, 3L * opt$reps, opt$clock, 0.1)
  else versus(ours, peer, reps_for(n), opt$clock)
}
reps_for <- function(n) if (n >= 1e7) opt$reps_big else opt$reps
cell <- function(t) sprintf("%.2f [%.2f-%.2f]", t$ratio, t$lo, t$hi)
fmt <- function(v, digits = 2)
  ifelse(is.na(v), "", formatC(v, digits = digits, format = "g"))
secs <- function(s) if (s < 0.01) sprintf("%.3g ms", 1e3 * s) else sprintf("%.3g s", s)

rows <- list()
record <- function(section, job, n, peer, t, peer_err = NA, ours_err = NA, grid = NA,
                   bins = NA, cores = NA, note = "") {
  rows[[length(rows) + 1L]] <<- data.frame(
    section = section, job = job, n = n, grid = grid, bins = bins, cores = cores,
    peer = peer, tavirel_s = t$ours, peer_s = t$peer, ratio = t$ratio,
    ratio_lo = if (is.null(t$lo)) NA else t$lo, ratio_hi = if (is.null(t$hi)) NA else t$hi,
    ratio_elapsed = if (is.null(t$elapsed)) NA else t$elapsed, peer_maxrel = peer_err, tavirel_maxrel = ours_err, note = note,
    stringsAsFactors = FALSE)
}
write_csv <- function() {
  if (!is.null(opt$csv) && length(rows)) {
    dir.create(dirname(opt$csv), showWarnings = FALSE, recursive = TRUE)
    write.csv(do.call(rbind, rows), opt$csv, row.names = FALSE)
    cat("CSV written to", opt$csv, "\n")
  }
}

# ================================================================= table
mode_table <- function() {
  header()
  if (!identical(n_allowed(), 1L))
    cat("Note: not pinned to one CPU (run under taskset -c N).\n\n")
  t_start <- now()
  ns <- 10^(4:7)
  ns <- ns[ns <= opt$max_n]

  if ("exact" %in% opt$rows && length(ns)) {
    jobs <- list(
      list(id = "unif_0.2", label = "exact uniform / ksmooth box, h = 0.2 %", h = 0.002,
           ours = function(d, h) kr(d$x, d$y, grid, h, "uniform"),
           peer = function(d, h) ksmooth(d$x, d$y, "box", bandwidth = 2 * h, x.points = grid)),
      list(id = "unif_5", label = "exact uniform / ksmooth box, h = 5 %", h = 0.05,
           ours = function(d, h) kr(d$x, d$y, grid, h, "uniform"),
           peer = function(d, h) ksmooth(d$x, d$y, "box", bandwidth = 2 * h, x.points = grid)),
      list(id = "epan_0.2", label = "exact Epanechnikov / ksmooth box (same window), h = 0.2 %",
           h = 0.002, ours = function(d, h) kr(d$x, d$y, grid, h, "epanechnikov"),
           peer = function(d, h) ksmooth(d$x, d$y, "box", bandwidth = 2 * h, x.points = grid)),
      list(id = "epan_5", label = "exact Epanechnikov / ksmooth box (same window), h = 5 %",
           h = 0.05, ours = function(d, h) kr(d$x, d$y, grid, h, "epanechnikov"),
           peer = function(d, h) ksmooth(d$x, d$y, "box", bandwidth = 2 * h, x.points = grid)),
      list(id = "gauss_0.2", label = "exact Gaussian / ksmooth normal, h = 0.2 %", h = 0.002,
           ours = function(d, h) kr(d$x, d$y, grid, h, "gaussian"),
           peer = function(d, h) ksmooth(d$x, d$y, "normal", bandwidth = h / gauss_sd,
                                         x.points = grid)),
      list(id = "gauss_5", label = "exact Gaussian / ksmooth normal, h = 5 %", h = 0.05,
           ours = function(d, h) kr(d$x, d$y, grid, h, "gaussian"),
           peer = function(d, h) ksmooth(d$x, d$y, "normal", bandwidth = h / gauss_sd,
                                         x.points = grid)))
    cells <- matrix("", length(jobs), length(ns))
    diffs <- matrix(NA_real_, length(jobs), length(ns))
    for (k in seq_along(ns)) {
      d <- make_data(ns[k])
      for (j in seq_along(jobs)) {
        job <- jobs[[j]]
        # The uniform fit is ksmooth's box estimate: their difference
        # (relative) shows that both compute the same thing.
        diffs[j, k] <- relmax(job$peer(d, job$h)$y, job$ours(d, job$h))
        t <- versus(function() job$ours(d, job$h), function() job$peer(d, job$h),
                    reps_for(ns[k]))
        record("exact", job$id, ns[k], if (grepl("gauss", job$id)) "ksmooth normal"
               else "ksmooth box", t, diffs[j, k], grid = 401L)
        cells[j, k] <- cell(t)
      }
      rm(d)
      invisible(gc())
    }
    cat("Exact regression: time Tavirel / peer, median [range] of the ratios within rounds\n\n")
    cat("| job |", paste0("n = ", format(ns, scientific = TRUE), collapse = " | "), "|\n")
    cat("|---|", paste(rep("---:", length(ns)), collapse = "|"), "|\n", sep = "")
    for (j in seq_along(jobs))
      cat("|", jobs[[j]]$label, "|", paste(cells[j, ], collapse = " | "), "|\n")
    cat("\nLargest difference of the peer from Tavirel's fit, relative to its largest value",
        "(0 where they compute the same estimate):\n\n")
    for (j in seq_along(jobs))
      cat(sprintf("  %-10s %s\n", jobs[[j]]$id, paste(fmt(diffs[j, ]), collapse = "  ")))
    cat("\n")
  }

  if ("small" %in% opt$rows) {
    d <- make_data(100)
    cat("One call at n = 100, the 401-point grid, a given bandwidth (h = 5 %)\n\n")
    cat("| job | Tavirel per call | peer per call | ratio [range] |\n|---|---:|---:|---:|\n")
    small <- list(
      list(id = "small_unif", label = "exact uniform / ksmooth box",
           ours = function() kr(d$x, d$y, grid, 0.05, "uniform"),
           peer = function() ksmooth(d$x, d$y, "box", bandwidth = 0.1, x.points = grid)),
      list(id = "small_gauss", label = "exact Gaussian / ksmooth normal",
           ours = function() kr(d$x, d$y, grid, 0.05, "gaussian"),
           peer = function() ksmooth(d$x, d$y, "normal", bandwidth = 0.05 / gauss_sd,
                                     x.points = grid)))
    for (s in small) {
      s$ours()
      s$peer()
      t <- versus(s$ours, s$peer, max(2L * opt$reps, 15L))
      record("small", s$id, 100, if (s$id == "small_unif") "ksmooth box" else "ksmooth normal",
             t, relmax(s$peer()$y, s$ours()), grid = 401L)
      cat(sprintf("| %s | %s | %s | %s |\n", s$label, secs(t$ours), secs(t$peer), cell(t)))
    }
    cat("\n")
  }

  bn <- 10^(5:7)
  bn <- bn[bn <= opt$max_n]
  if ("binned" %in% opt$rows && length(bn)) {
    cat("Binned mode, 401 bins over the range of the data, the peer's centres; h = 1 %\n",
        "(err: largest difference from the exact result / its largest value; times and\n",
        "ratio by ", if (opt$clock == "cpu") "CPU time, the elapsed ratio's median beside"
        else "elapsed time", ")\n\n", sep = "")
    cat("| job | n | Tavirel s | peer s | ratio [range] | elapsed ratio | Tavirel err | peer err |\n")
    cat("|---|---:|---:|---:|---:|---:|---:|---:|\n")
    h <- 0.01
    for (n in bn) {
      d <- make_data(n)
      gb <- seq(min(d$x), max(d$x), length.out = 401L)
      rng <- range(d$x)
      show <- function(id, label, peer, t, eo, ep, note = "") {
        record("binned", id, n, peer, t, ep, eo, grid = 401L, bins = 401L, note = note)
        cat(sprintf("| %s | %g | %.3g | %.3g | %s | %.2f | %s | %s |\n", label, n, t$ours,
                    t$peer, cell(t), t$elapsed, fmt(eo), fmt(ep)))
      }
      # Density.
      ex <- kd(d$x, gb, h)
      ours <- function() kd(d$x, gb, h, binned = 401L)
      eo <- relmax(ours(), ex)
      peers <- list(
        bkde = function() bkde(d$x, bandwidth = h, gridsize = 401L, range.x = rng)$y,
        "density()" = function() density(d$x, bw = h, n = 401L, from = rng[1L],
                                         to = rng[2L])$y)
      for (p in names(peers)) {
        ep <- relmax(peers[[p]](), ex)
        t <- versus_binned(ours, peers[[p]], n)
        show(paste0("dens_", sub("\\(\\)", "", p)), paste("binned Gaussian density /", p),
             p, t, eo, ep)
      }
      # Regression, degree 0 and 1.
      for (deg in 0:1) {
        ex <- kr(d$x, d$y, gb, h, "gaussian", degree = deg)
        ours <- function() kr(d$x, d$y, gb, h, "gaussian", degree = deg, binned = 401L)
        lp <- function() locpoly(d$x, d$y, degree = deg, bandwidth = h, gridsize = 401L,
                                 range.x = rng)$y
        label <- if (deg == 0L) "binned regression / locpoly degree 0"
                 else "binned local linear / locpoly degree 1"
        ep <- relmax(lp(), ex)
        mine <- tryCatch(ours(), error = function(e) e)
        if (inherits(mine, "error")) {
          msg <- conditionMessage(mine)
          tl <- list(ours = NA, peer = median_time(lp, reps_for(n)), ratio = NA)
          record("binned", paste0("reg_deg", deg), n, "locpoly", tl, ep, NA, grid = 401L,
                 bins = 401L, note = paste("refused:", msg))
          cat(sprintf("| %s | %g | refused | %.3g | | | | %s |\n", label, n, tl$peer, fmt(ep)))
          if (n == bn[1L]) cat(sprintf("|   (the package refuses it: %s) | | | | | | | |\n",
                                       gsub("[|\n]", " ", msg)))
          next
        }
        eo <- relmax(mine, ex)
        t <- versus_binned(ours, lp, n)
        show(paste0("reg_deg", deg), label, "locpoly", t, eo, ep)
      }
      rm(d, ex)
      invisible(gc())
    }
    cat("\n")
  }

  if ("2d" %in% opt$rows && opt$max_n >= 1e6) {
    n2 <- 1e6
    set.seed(12)
    x2 <- cbind(runif(n2), runif(n2))
    h2 <- 0.01
    r1 <- range(x2[, 1L])
    r2 <- range(x2[, 2L])
    a1 <- seq(r1[1L], r1[2L], length.out = 151L)
    a2 <- seq(r2[1L], r2[2L], length.out = 151L)
    g2 <- as.matrix(expand.grid(a1, a2))
    t0 <- now()
    ex <- kd(x2, g2, h2)
    t_ex <- now() - t0
    # 151 bins over the unit square at h = 1 % are 0.667 bandwidths wide,
    # which the package warns about (its stated error bound is for bins up
    # to half a bandwidth); the row keeps the peer's bin count.
    ours <- function() suppressWarnings(kd(x2, g2, h2, binned = 151L))
    peer <- function() bkde2D(x2, bandwidth = c(h2, h2), gridsize = c(151L, 151L),
                              range.x = list(r1, r2))$fhat
    eo <- relmax(ours(), ex)
    ep <- relmax(peer(), ex)
    t <- versus(ours, peer, opt$reps, opt$clock)
    record("binned", "dens2d_bkde2D", n2, "bkde2D", t, ep, eo, grid = 151L^2, bins = 151L)
    cat("2-D binned Gaussian density, 151 x 151 bins over the range of the data, h = 1 %",
        "in both coordinates, n = 1e6 (uniform on the unit square)\n\n")
    cat("| job | n | Tavirel s | peer s | ratio [range] | elapsed ratio | Tavirel err | peer err |\n")
    cat("|---|---:|---:|---:|---:|---:|---:|---:|\n")
    cat(sprintf("| 2-D binned density / bkde2D | 1e6 | %.3g | %.3g | %s | %.2f | %s | %s |\n",
                t$ours, t$peer, cell(t), t$elapsed, fmt(eo), fmt(ep)))
    cat(sprintf("\n(the exact reference on the 22801 centres took %.1f s; the package's warning that the bins are wider than half a bandwidth is muffled)\n\n", t_ex))
  }
  cat(sprintf("Table done in %.0f s; load average at the end %s\n", now() - t_start, loadavg()))
  write_csv()
}

median_time <- function(f, reps) {
  f()
  b <- batch(f)
  median(vapply(seq_len(reps), function(i) per_call(f, b), 0))
}

# ================================================================ memory
# One job per fresh process: the data (n = 1e7) are read from a file with
# readBin(), which allocates each vector once, so that the process holding
# only the data is the baseline; "over the data" is a job's peak resident
# memory minus that baseline's.
mem_jobs <- c("data", "uniform", "triangle", "epanechnikov", "biweight", "triweight",
              "gaussian", "ksmooth box", "ksmooth normal", "binned density", "bkde")
mem_call <- function(job, x, y) {
  h <- 0.01
  switch(job,
         data = NULL,
         "ksmooth box" = ksmooth(x, y, "box", bandwidth = 2 * h, x.points = grid),
         "ksmooth normal" = ksmooth(x, y, "normal", bandwidth = h / gauss_sd, x.points = grid),
         "binned density" = kd(x, seq(min(x), max(x), length.out = 401L), h, binned = 401L),
         bkde = bkde(x, bandwidth = h, gridsize = 401L, range.x = range(x)),
         kr(x, y, grid, h, job))
}
mode_memory_child <- function() {
  con <- file(opt$data, "rb")
  n <- readBin(con, "integer", 1L)
  x <- readBin(con, "double", n)
  y <- readBin(con, "double", n)
  close(con)
  invisible(gc())
  rss0 <- status_field("VmRSS")
  r <- mem_call(opt$job, x, y)
  cat(sprintf("child %s: VmRSS with the data %s, VmHWM %s\n", opt$job, rss0,
              status_field("VmHWM")), file = stderr())
}
mode_memory <- function() {
  header()
  if (!file.exists("/usr/bin/time")) stop("the memory mode needs /usr/bin/time")
  n <- min(1e7, opt$max_n)
  d <- make_data(n)
  f <- tempfile(fileext = ".bin")
  con <- file(f, "wb")
  writeBin(as.integer(n), con)
  writeBin(d$x, con)
  writeBin(d$y, con)
  close(con)
  rm(d)
  me <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1L]))
  reps <- max(1L, opt$reps_big)
  peak <- matrix(NA_real_, reps, length(mem_jobs), dimnames = list(NULL, mem_jobs))
  for (i in seq_len(reps)) for (job in mem_jobs) {
    a <- c("-v", file.path(R.home("bin"), "Rscript"), shQuote(me), "--mode=memory-child",
           shQuote(paste0("--job=", job)), paste0("--data=", f),
           if (!is.null(opt$lib)) paste0("--lib=", opt$lib))
    out <- suppressWarnings(system2("/usr/bin/time", a, stdout = TRUE, stderr = TRUE))
    st <- attr(out, "status")
    kb <- as.numeric(sub(".*: *", "", grep("Maximum resident set size", out, value = TRUE)))
    if (!is.null(st) && st != 0 || !length(kb)) {
      cat("job", job, "failed:\n", paste(out, collapse = "\n"), "\n")
      next
    }
    peak[i, job] <- kb / 1024
  }
  unlink(f)
  pk <- apply(peak, 2L, median)
  base <- pk[["data"]]
  over <- pk - base
  cat(sprintf("Peak resident memory at n = %g (x and y: %.0f MB), fresh process per job,",
              n, 16 * n / 2^20),
      sprintf("/usr/bin/time -v, median of %d; 401-point grid, h = 1 %%\n\n", reps))
  cat("| job | peak MB | over the data MB | / peer's over the data |\n|---|---:|---:|---:|\n")
  for (job in mem_jobs) {
    peer <- if (job %in% c("binned density")) "bkde"
            else if (job == "gaussian") "ksmooth normal"
            else if (job %in% c("uniform", "triangle", "epanechnikov", "biweight", "triweight"))
              "ksmooth box" else NA
    ratio <- if (is.na(peer)) NA else over[[job]] / over[[peer]]
    label <- switch(job, data = "R, the packages and the data (baseline)",
                    "binned density" = "binned Gaussian density (401 bins)",
                    if (job %in% c("ksmooth box", "ksmooth normal", "bkde")) job
                    else paste("exact", job, "regression"))
    record("memory", job, n, if (is.na(peer)) "" else peer,
           list(ours = pk[[job]], peer = if (is.na(peer)) NA else pk[[peer]], ratio = ratio),
           grid = 401L)
    cat(sprintf("| %s | %.0f | %s | %s |\n", label, pk[[job]],
                if (job == "data") "" else sprintf("%.0f", over[[job]]),
                if (is.na(ratio)) "" else sprintf("%.2f", ratio)))
  }
  if (reps > 1L) cat(sprintf("\nSpread of the peaks over the %d runs: at most %.0f MB\n", reps,
                             max(apply(peak, 2L, function(v) diff(range(v))), na.rm = TRUE)))
  cat("\n")
  write_csv()
}

# ================================================================= cores
mode_cores <- function() {
  header()
  k <- opt$cores
  if (.Platform$OS.type != "unix") stop("forked cores need a Unix-alike")
  if (!is.na(n_allowed()) && n_allowed() < k)
    cat(sprintf("Note: only %d CPUs allowed for %d cores.\n\n", n_allowed(), k))
  n <- min(1e7, opt$max_n)
  d <- make_data(n)
  g4 <- seq(0, 1, length.out = 1e4)
  run <- function(cores) kr(d$x, d$y, g4, 0.01, "gaussian", cores = cores)
  t0 <- now()
  base <- run(1L)
  t1 <- now() - t0
  same <- identical(run(k), base)
  reps <- max(1L, opt$reps_big)
  ts <- matrix(NA_real_, reps, 2L)
  phases <- list()
  for (i in seq_len(reps)) {
    o <- if (i %% 2L) c(2L, 1L) else c(1L, 2L)
    for (j in o) {
      if (j == 1L) {
        ts[i, j] <- per_call(function() run(1L), 1L)
      } else {
        ts[i, j] <- per_call(function() {
          t0 <- as.double(Sys.time())
          run(k)
          phases[[i]] <<- cores_phases(t0, as.double(Sys.time()))
        }, 1L)
      }
    }
  }
  sp <- ts[, 1L] / ts[, 2L]
  cat(sprintf("Cores: Gaussian regression, n = %g, 1e4 grid points on [0, 1], h = 1 %%;",
              n), sprintf("%d alternating rounds\n\n", reps))
  cat("| cores | seconds (median) | speed-up over cores = 1, median [range] | identical |\n")
  cat("|---:|---:|---:|---|\n")
  cat(sprintf("| 1 | %.2f | 1 | |\n", median(ts[, 1L])))
  cat(sprintf("| %d | %.2f | %.2f [%.2f-%.2f] | %s |\n\n", k, median(ts[, 2L]), median(sp),
              min(sp), max(sp), same))
  record("cores", "gauss_1e4", n, "cores = 1",
         list(ours = median(ts[, 2L]), peer = median(ts[, 1L]), ratio = median(sp),
              lo = min(sp), hi = max(sp)), grid = 1e4, cores = k)
  # The phases of each cores = k call, from the clock times the forked
  # path keeps of its last job; the ratios in the last columns are less
  # moved by the machine's load than the times themselves.
  cat("Phases of the cores = ", k, " calls (s from the call's start; \"work\" = the\n",
      "workers' summed time inside chunks, \"loss\" = that sum over the cores = 1 time\n",
      "of the same round):\n\n", sep = "")
  cat("| round | call | enter | forks done | first chunk (mean, max) | last chunk end (spread) | mean work | call / mean work | loss |\n")
  cat("|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n")
  for (i in seq_along(phases)) {
    p <- phases[[i]]
    cat(sprintf("| %d | %.2f | %.3f | %.3f | %.3f, %.3f | %.2f (%.3f) | %.2f | %.3f | %.3f |\n", i,
                p$call, p$enter, p$forked, p$first_mean, p$first_max, p$end, p$spread,
                p$work / k, p$call / (p$work / k), p$work / ts[i, 1L]))
  }
  cat("\n")
  cat(sprintf("load average at the end %s\n", loadavg()))
  write_csv()
}

# The phases of the last forked job, relative to t0 (the call's start):
# the parent's entry into the forked path, the end of its forks, the
# workers' first chunk starts, the last chunk end and their spread, and
# the workers' summed time inside chunks.
cores_phases <- function(t0, t9) {
  st <- asNamespace("Tavirel")$.engine_state
  sp <- st$split_times
  fk <- st$fork_times
  if (is.null(sp) || is.null(fk)) return(list(call = t9 - t0, enter = NA, forked = NA,
                                              first_mean = NA, first_max = NA, end = NA,
                                              spread = NA, work = NA))
  first <- vapply(fk$workers, function(w) min(w$tk[, 1L]), 0) - t0
  ends <- vapply(fk$workers, function(w) max(w$tk[, 2L]), 0) - t0
  work <- sum(vapply(fk$workers, function(w) sum(w$tk[, 2L] - w$tk[, 1L]), 0))
  list(call = t9 - t0, enter = sp$enter - t0, forked = fk$forked - t0, first_mean = mean(first),
       first_max = max(first), end = max(ends), spread = diff(range(ends)), work = work)
}

# ================================================================ errors
mode_errors <- function() {
  header()
  cat("Binned error against the bin count (same centres as the peer; n = 1e5,\n",
      "a mixture of two normals; difference from the exact result, relative to its maximum)\n\n",
      sep = "")
  cat("| estimate | h / range | bins | Tavirel | peer | peer err |\n|---|---:|---:|---:|---|---:|\n")
  set.seed(13)
  n <- 1e5
  x <- c(rnorm(n / 2), rnorm(n / 2, 3, 0.5))
  y <- sin(x) + rnorm(n, sd = 0.3)
  rx <- diff(range(x))
  none <- list(ours = NA, peer = NA, ratio = NA)
  for (hf in c(0.01, 0.05)) for (M in c(101L, 201L, 401L, 801L, 1601L)) {
    h <- hf * rx
    bk <- bkde(x, bandwidth = h, gridsize = M, range.x = range(x))
    ex <- kd(x, bk$x, h)
    eo <- relmax(kd(x, bk$x, h, binned = M), ex)
    ep <- relmax(bk$y, ex)
    record("errors", sprintf("dens_%g", hf), n, "bkde", none, ep, eo, grid = M, bins = M)
    cat(sprintf("| density | %g | %d | %s | bkde | %s |\n", hf, M, fmt(eo), fmt(ep)))
    lp <- locpoly(x, y, degree = 0, bandwidth = h, gridsize = M, range.x = range(x))
    ex <- kr(x, y, lp$x, h, "gaussian")
    eo <- relmax(kr(x, y, lp$x, h, "gaussian", binned = M), ex)
    ep <- relmax(lp$y, ex)
    record("errors", sprintf("reg_%g", hf), n, "locpoly", none, ep, eo, grid = M, bins = M)
    cat(sprintf("| regression | %g | %d | %s | locpoly | %s |\n", hf, M, fmt(eo), fmt(ep)))
  }
  x2 <- cbind(x, x / 2 + rnorm(n))
  r1 <- range(x2[, 1])
  r2 <- range(x2[, 2])
  for (hf in c(0.02, 0.05)) for (M in c(51L, 101L, 151L, 301L)) {
    h2 <- hf * c(diff(r1), diff(r2))
    b2 <- bkde2D(x2, bandwidth = h2, gridsize = c(M, M), range.x = list(r1, r2))
    g2 <- as.matrix(expand.grid(b2$x1, b2$x2))
    ex <- kd(x2, g2, h2)
    eo <- relmax(kd(x2, g2, h2, binned = M), ex)
    ep <- relmax(b2$fhat, ex)
    record("errors", sprintf("dens2d_%g", hf), n, "bkde2D", none, ep, eo, grid = M^2, bins = M)
    cat(sprintf("| 2-D density | %g | %d x %d | %s | bkde2D | %s |\n", hf, M, M, fmt(eo), fmt(ep)))
  }
  cat("\n")
  write_csv()
}

switch(opt$mode,
       table = mode_table(),
       memory = mode_memory(),
       "memory-child" = mode_memory_child(),
       cores = mode_cores(),
       errors = mode_errors())
