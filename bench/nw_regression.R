# nw_regression.R - the package's smoothers against the R peers, in one R
# process: exact regression and density against stats::ksmooth,
# KernSmooth::locpoly, stats::density, KernSmooth::bkde and ks::kde; the
# forked cores on a long Gaussian job; the binned mode against the binned
# peers; and the binned error against the bin count.
#
#   Rscript bench/nw_regression.R [options] [library path]
#
#   --max-n=1e7       largest n of the exact table (n = 1e4, 1e5, ... up to it)
#   --reps=5          measurements per cell (the median is reported)
#   --sections=exact,cores,binned,errors   which parts to run
#   --cores=1,2,4,8   worker counts of the cores rows
#   --cores-n=1e7     n of the cores job (grid of 1e4 points, h = 1 %)
#   --csv=FILE        also write every cell as a row of a CSV file
#
# Data: x uniform on [0, 1], unsorted; y = sin(2 pi x) + N(0, 0.3^2);
# grid of 401 points on [0, 1]; bandwidth h as a fraction of the range
# (the range is 1). A ratio is Tavirel time / peer time, measured in
# alternation (package, peer, package, peer, ...) and the median taken of
# the ratios; a call shorter than 0.2 s is timed over a batch of calls. A
# difference is the peer's largest absolute difference from the exact
# result (the package's exact sums, which the tests hold against dense R
# references), relative to the largest absolute exact value, over the grid
# points where both are defined.
#
# Peers and their windows:
#   ksmooth box     bandwidth = 2 h: its box has half-width bandwidth / 2,
#                   so both windows are |x - g| <= h (ksmooth's is open).
#   ksmooth normal  bandwidth = h / 0.3706506: its quartiles at +-0.25
#                   bandwidth give standard deviation h; it cuts off at 4
#                   standard deviations (the package at 5).
#   locpoly         degree 0, Gaussian with standard deviation h, 401 bins
#                   on [0, 1]: the same estimator from binned data. Its
#                   difference is taken from the exact Gaussian fit; the
#                   Epanechnikov row compares times only across kernels.
#   density, bkde   Gaussian, bw = h, 401 points on [0, 1].
#   ks::kde         H = diag(h^2, 2), gridsize 51 x 51 on [0, 1]^2 (its bins
#                   are its grid).
args <- commandArgs(trailingOnly = TRUE)
opt <- list(max_n = 1e7, reps = 5L, sections = c("exact", "cores", "binned", "errors"),
            cores = c(1L, 2L, 4L, 8L), cores_n = 1e7, csv = NULL, lib = NULL)
for (a in args) {
  kv <- regmatches(a, regexec("^--([a-z-]+)=(.*)$", a))[[1L]]
  if (!length(kv)) { opt$lib <- a; next }
  v <- kv[3L]
  switch(kv[2L],
         "max-n" = opt$max_n <- as.numeric(v),
         "reps" = opt$reps <- as.integer(v),
         "sections" = opt$sections <- strsplit(v, ",")[[1L]],
         "cores" = opt$cores <- as.integer(strsplit(v, ",")[[1L]]),
         "cores-n" = opt$cores_n <- as.numeric(v),
         "csv" = opt$csv <- v,
         stop("unknown option --", kv[2L]))
}
if (!is.null(opt$lib)) .libPaths(c(opt$lib, .libPaths()))
suppressPackageStartupMessages({
  library(Tavirel)
  library(KernSmooth)
  has_ks <- requireNamespace("ks", quietly = TRUE)
})

# ---------------------------------------------------------------- timing
now <- function() proc.time()[["elapsed"]]
# Seconds per call of f, over a batch of b calls.
per_call <- function(f, b) {
  t0 <- now()
  for (i in seq_len(b)) f()
  (now() - t0) / b
}
batch <- function(f) {
  t0 <- now()
  f()
  max(1L, as.integer(ceiling(0.2 / max(now() - t0, 1e-4))))
}
# Median time of each, and median of the ratios, timed in alternation.
versus <- function(ours, peer, reps) {
  bo <- batch(ours)
  bp <- batch(peer)
  to <- tp <- numeric(reps)
  for (i in seq_len(reps)) {
    to[i] <- per_call(ours, bo)
    tp[i] <- per_call(peer, bp)
  }
  list(ours = median(to), peer = median(tp), ratio = median(to / tp))
}
median_time <- function(f, reps) {
  b <- batch(f)
  median(vapply(seq_len(reps), function(i) per_call(f, b), 0))
}

# The estimate of a result: the package's objects carry it as fit (regression)
# or y (density); older versions returned the plain vector.
val <- function(r) {
  if (!is.list(r)) return(r)
  if (!is.null(r$fit)) r$fit else r$y
}
relmax <- function(a, b) {
  a <- as.vector(val(a))
  b <- as.vector(val(b))
  b <- as.vector(b)
  ok <- is.finite(a) & is.finite(b)
  if (!any(ok)) return(NA_real_)
  max(abs(a[ok] - b[ok])) / max(abs(b[ok]))
}

rows <- list()
record <- function(section, job, n, peer, t, peer_diff, ours_diff = 0,
                   grid = NA, bins = NA, cores = NA) {
  rows[[length(rows) + 1L]] <<- data.frame(
    section = section, job = job, n = n, grid = grid, bins = bins,
    cores = cores, peer = peer, tavirel_s = t$ours, peer_s = t$peer,
    ratio = t$ratio, peer_maxrel = peer_diff, tavirel_maxrel = ours_diff,
    stringsAsFactors = FALSE)
}
fmt <- function(v, digits = 3) ifelse(is.na(v), "", formatC(v, digits = digits, format = "g"))

make_data <- function(n, seed = 20240611) {
  set.seed(seed)
  x <- runif(n)
  list(x = x, y = sin(2 * pi * x) + rnorm(n, sd = 0.3))
}
grid <- seq(0, 1, length.out = 401L)
gauss_sd <- 0.3706506

cat(sprintf("R %s, %s, %d cores online; %d measurements per cell\n\n",
            getRversion(), R.version$platform, parallel::detectCores(), opt$reps))

# ----------------------------------------------------------- exact table
jobs <- list(
  list(id = "box_0.2", label = "uniform regression / ksmooth box, h = 0.2 %", h = 0.002,
       peer = "ksmooth box", ours = function(d, h) kernel_regression(d$x, d$y, grid, h, "uniform"),
       other = function(d, h) ksmooth(d$x, d$y, "box", bandwidth = 2 * h, x.points = grid)$y,
       exact = "self"),
  list(id = "box_5", label = "uniform regression / ksmooth box, h = 5 %", h = 0.05,
       peer = "ksmooth box", ours = function(d, h) kernel_regression(d$x, d$y, grid, h, "uniform"),
       other = function(d, h) ksmooth(d$x, d$y, "box", bandwidth = 2 * h, x.points = grid)$y,
       exact = "self"),
  list(id = "epan_lp", label = "Epanechnikov regression / locpoly (binned), h = 1 %", h = 0.01,
       peer = "locpoly", ours = function(d, h) kernel_regression(d$x, d$y, grid, h, "epanechnikov"),
       other = function(d, h) locpoly(d$x, d$y, degree = 0, bandwidth = h, gridsize = 401L,
                                     range.x = c(0, 1))$y,
       exact = "gaussian"),
  list(id = "epan_box", label = "Epanechnikov regression / ksmooth box, same window, h = 1 %",
       h = 0.01, peer = "ksmooth box",
       ours = function(d, h) kernel_regression(d$x, d$y, grid, h, "epanechnikov"),
       other = function(d, h) ksmooth(d$x, d$y, "box", bandwidth = 2 * h, x.points = grid)$y,
       exact = "uniform"),
  list(id = "gauss_lp", label = "Gaussian regression / locpoly, h = 5 %", h = 0.05,
       peer = "locpoly", ours = function(d, h) kernel_regression(d$x, d$y, grid, h, "gaussian"),
       other = function(d, h) locpoly(d$x, d$y, degree = 0, bandwidth = h, gridsize = 401L,
                                     range.x = c(0, 1))$y,
       exact = "self"),
  list(id = "gauss_ksn", label = "Gaussian regression / ksmooth normal, h = 5 %", h = 0.05,
       peer = "ksmooth normal",
       ours = function(d, h) kernel_regression(d$x, d$y, grid, h, "gaussian"),
       other = function(d, h) ksmooth(d$x, d$y, "normal", bandwidth = h / gauss_sd,
                                     x.points = grid)$y,
       exact = "self"),
  list(id = "dens_density", label = "Gaussian density / density(), h = 1 %", h = 0.01,
       peer = "density", ours = function(d, h) kernel_density(d$x, grid, h, "gaussian"),
       other = function(d, h) density(d$x, bw = h, n = 401L, from = 0, to = 1)$y,
       exact = "self"),
  list(id = "dens_bkde", label = "Gaussian density / bkde, h = 1 %", h = 0.01,
       peer = "bkde", ours = function(d, h) kernel_density(d$x, grid, h, "gaussian"),
       other = function(d, h) bkde(d$x, bandwidth = h, gridsize = 401L, range.x = c(0, 1))$y,
       exact = "self"))

ns <- 10^(4:7)
ns <- ns[ns <= opt$max_n]
if ("exact" %in% opt$sections) {
  cat("Exact mode: ratio of times Tavirel / peer (peer's largest difference from the exact result)\n\n")
  cat("| job |", paste0("n = ", format(ns, scientific = TRUE), collapse = " | "), "|\n")
  cat("|---|", paste(rep("---", length(ns)), collapse = "|"), "|\n", sep = "")
  exact_ref <- function(job, d, mine) {
    if (job$exact == "self") return(mine)
    kernel_regression(d$x, d$y, grid, job$h, job$exact)
  }
  cells <- matrix("", length(jobs), length(ns))
  for (k in seq_along(ns)) {
    d <- make_data(ns[k])
    for (j in seq_along(jobs)) {
      job <- jobs[[j]]
      mine <- job$ours(d, job$h)
      ref <- exact_ref(job, d, mine)
      theirs <- job$other(d, job$h)
      t <- versus(function() job$ours(d, job$h), function() job$other(d, job$h), opt$reps)
      diff <- relmax(theirs, ref)
      record("exact", job$id, ns[k], job$peer, t, diff, grid = 401L)
      cells[j, k] <- sprintf("%.2f (%s)", t$ratio, fmt(diff, 2))
    }
    rm(d)
    invisible(gc())
  }
  for (j in seq_along(jobs))
    cat("|", jobs[[j]]$label, "|", paste(cells[j, ], collapse = " | "), "|\n")
  # Two dimensions: Gaussian density on a 51 x 51 grid against ks::kde.
  if (has_ks && opt$max_n >= 1e6) {
    set.seed(11)
    n2 <- 1e6
    x2 <- cbind(runif(n2), runif(n2))
    h2 <- 0.01
    g1 <- seq(0, 1, length.out = 51L)
    g2 <- as.matrix(expand.grid(g1, g1))
    kd <- function() ks::kde(x2, H = diag(h2^2, 2), gridsize = c(51L, 51L),
                             xmin = c(0, 0), xmax = c(1, 1))$estimate
    mine <- kernel_density(x2, g2, h2, "gaussian")
    t <- versus(function() kernel_density(x2, g2, h2, "gaussian"), kd, max(3L, opt$reps %/% 2L))
    diff <- relmax(kd(), mine)
    record("exact", "dens2d_kde", n2, "ks::kde", t, diff, grid = 51L^2)
    cat(sprintf("| 2-D Gaussian density, 51 x 51 grid / ks::kde, h = 1 %% | n = 1e6: %.2f (%s) |\n",
                t$ratio, fmt(diff, 2)))
    rm(x2)
  }
  cat("\n")
}

# ----------------------------------------------------------------- cores
if ("cores" %in% opt$sections) {
  # The forked path exists when some function of the package reads the
  # control list's cores (today's engine stores the number and ignores it).
  eng <- asNamespace("Tavirel")
  uses_cores <- any(vapply(ls(eng, all.names = TRUE), function(f) {
    v <- get(f, envir = eng)
    is.function(v) && any(grepl("$cores", deparse(v), fixed = TRUE))
  }, TRUE))
  if (!uses_cores || .Platform$OS.type != "unix") {
    cat("Cores: skipped; the installed package does not run chunks on forked cores",
        "(the 'cores' argument has no effect here).\n\n")
  } else {
    d <- make_data(opt$cores_n)
    g4 <- seq(0, 1, length.out = 1e4)
    run <- function(k) kernel_regression(d$x, d$y, g4, 0.01, "gaussian", cores = k)
    base <- run(1L)
    cat(sprintf("Cores: Gaussian regression, n = %g, 1e4 grid points, h = 1 %%\n\n", opt$cores_n))
    cat("| cores | seconds | speed-up over 1 | identical to cores = 1 |\n|---:|---:|---:|---|\n")
    t1 <- NA
    for (k in opt$cores) {
      if (k > parallel::detectCores()) {
        cat(sprintf("| %d | skipped: %d cores online | | |\n", k, parallel::detectCores()))
        next
      }
      same <- identical(run(k), base)
      tk <- median_time(function() run(k), max(1L, min(opt$reps, 3L)))
      if (k == 1L) t1 <- tk
      record("cores", "gauss_1e4", opt$cores_n, "cores = 1",
             list(ours = tk, peer = t1, ratio = tk / t1), NA, grid = 1e4, cores = k)
      cat(sprintf("| %d | %.2f | %.2f | %s |\n", k, tk, t1 / tk, same))
    }
    cat("\n")
    rm(d)
  }
}

# --------------------------------------------------------- binned timing
if ("binned" %in% opt$sections) {
  cat("Binned mode against the binned peers (same bins: the data range, same count)\n\n")
  cat("| job | n | bins | Tavirel s | peer s | ratio | Tavirel diff | peer diff |\n")
  cat("|---|---:|---:|---:|---:|---:|---:|---:|\n")
  show <- function(label, n, bins, t, eo, ep)
    cat(sprintf("| %s | %g | %s | %.3f | %.3f | %.2f | %s | %s |\n", label, n, bins,
                t$ours, t$peer, t$ratio, fmt(eo, 2), fmt(ep, 2)))
  n1 <- min(1e7, opt$max_n)
  d <- make_data(n1)
  h <- 0.01
  gb <- seq(min(d$x), max(d$x), length.out = 401L)
  ex <- kernel_density(d$x, gb, h, "gaussian")
  ours <- function() kernel_density(d$x, gb, h, "gaussian", binned = 401L)
  eo <- relmax(ours(), ex)
  peers <- list(
    density = function() density(d$x, bw = h, n = 401L, from = gb[1L], to = gb[401L])$y,
    bkde = function() bkde(d$x, bandwidth = h, gridsize = 401L, range.x = range(d$x))$y)
  for (p in names(peers)) {
    t <- versus(ours, peers[[p]], opt$reps)
    ep <- relmax(peers[[p]](), ex)
    record("binned", paste0("dens_", p), n1, p, t, ep, eo, grid = 401L, bins = 401L)
    show(sprintf("Gaussian density / %s, h = 1 %%", p), n1, "401", t, eo, ep)
  }
  for (h in c(0.01, 0.05)) {
    ex <- kernel_regression(d$x, d$y, gb, h, "gaussian")
    ours <- function() kernel_regression(d$x, d$y, gb, h, "gaussian", binned = 401L)
    lp <- function() locpoly(d$x, d$y, degree = 0, bandwidth = h, gridsize = 401L,
                             range.x = range(d$x))$y
    eo <- relmax(ours(), ex)
    ep <- relmax(lp(), ex)
    t <- versus(ours, lp, opt$reps)
    record("binned", sprintf("reg_locpoly_%g", h), n1, "locpoly", t, ep, eo, grid = 401L, bins = 401L)
    show(sprintf("Gaussian regression / locpoly, h = %g %%", 100 * h), n1, "401", t, eo, ep)
  }
  rm(d)
  invisible(gc())
  # Two dimensions, 151 x 151 bins.
  n2 <- min(1e6, opt$max_n)
  set.seed(12)
  x2 <- cbind(runif(n2), runif(n2))
  h2 <- 0.01
  r1 <- range(x2[, 1])
  r2 <- range(x2[, 2])
  a1 <- seq(r1[1L], r1[2L], length.out = 151L)
  a2 <- seq(r2[1L], r2[2L], length.out = 151L)
  g2 <- as.matrix(expand.grid(a1, a2))
  ex <- kernel_density(x2, g2, h2, "gaussian")
  ours <- function() kernel_density(x2, g2, h2, "gaussian", binned = 151L)
  eo <- relmax(ours(), ex)
  peers <- list(bkde2D = function() bkde2D(x2, bandwidth = c(h2, h2), gridsize = c(151L, 151L),
                                         range.x = list(r1, r2))$fhat)
  if (has_ks)
    peers[["ks::kde"]] <- function() ks::kde(x2, H = diag(h2^2, 2), gridsize = c(151L, 151L),
                                             xmin = c(r1[1L], r2[1L]),
                                             xmax = c(r1[2L], r2[2L]), binned = TRUE)$estimate
  for (p in names(peers)) {
    t <- versus(ours, peers[[p]], opt$reps)
    ep <- relmax(peers[[p]](), ex)
    record("binned", paste0("dens2d_", p), n2, p, t, ep, eo, grid = 151L^2, bins = 151L)
    show(sprintf("2-D Gaussian density / %s, h = 1 %%", p), n2, "151 x 151", t, eo, ep)
  }
  rm(x2)
  cat("\n")
}

# -------------------------------------------------- binned error by bins
if ("errors" %in% opt$sections) {
  cat("Binned error against the bin count (same centres as the peer; n = 1e5,\n",
      "a mixture of two normals; difference from the exact result, relative to its maximum)\n\n", sep = "")
  cat("| estimate | h / range | bins | Tavirel | peer | peer diff |\n|---|---:|---:|---:|---|---:|\n")
  set.seed(13)
  n <- 1e5
  x <- c(rnorm(n / 2), rnorm(n / 2, 3, 0.5))
  y <- sin(x) + rnorm(n, sd = 0.3)
  rx <- diff(range(x))
  none <- list(ours = NA, peer = NA, ratio = NA)
  for (hf in c(0.01, 0.05)) for (M in c(101L, 201L, 401L, 801L, 1601L)) {
    h <- hf * rx
    bk <- bkde(x, bandwidth = h, gridsize = M, range.x = range(x))
    ex <- kernel_density(x, bk$x, h, "gaussian")
    eo <- relmax(kernel_density(x, bk$x, h, "gaussian", binned = M), ex)
    ep <- relmax(bk$y, ex)
    record("errors", sprintf("dens_%g", hf), n, "bkde", none, ep, eo, grid = M, bins = M)
    cat(sprintf("| density | %g | %d | %s | bkde | %s |\n", hf, M, fmt(eo, 2), fmt(ep, 2)))
    lp <- locpoly(x, y, degree = 0, bandwidth = h, gridsize = M, range.x = range(x))
    ex <- kernel_regression(x, y, lp$x, h, "gaussian")
    eo <- relmax(kernel_regression(x, y, lp$x, h, "gaussian", binned = M), ex)
    ep <- relmax(lp$y, ex)
    record("errors", sprintf("reg_%g", hf), n, "locpoly", none, ep, eo, grid = M, bins = M)
    cat(sprintf("| regression | %g | %d | %s | locpoly | %s |\n", hf, M, fmt(eo, 2), fmt(ep, 2)))
  }
  x2 <- cbind(x, x / 2 + rnorm(n))
  r1 <- range(x2[, 1])
  r2 <- range(x2[, 2])
  for (hf in c(0.02, 0.05)) for (M in c(51L, 101L, 151L, 301L)) {
    h2 <- hf * c(diff(r1), diff(r2))
    b2 <- bkde2D(x2, bandwidth = h2, gridsize = c(M, M), range.x = list(r1, r2))
    g2 <- as.matrix(expand.grid(b2$x1, b2$x2))
    ex <- kernel_density(x2, g2, h2, "gaussian")
    eo <- relmax(kernel_density(x2, g2, h2, "gaussian", binned = M), ex)
    ep <- relmax(b2$fhat, ex)
    record("errors", sprintf("dens2d_%g", hf), n, "bkde2D", none, ep, eo, grid = M^2, bins = M)
    cat(sprintf("| 2-D density | %g | %d x %d | %s | bkde2D | %s |\n", hf, M, M, fmt(eo, 2), fmt(ep, 2)))
    if (has_ks) {
      kd <- ks::kde(x2, H = diag(h2^2), gridsize = c(M, M), xmin = c(r1[1L], r2[1L]),
                    xmax = c(r1[2L], r2[2L]), binned = TRUE)
      ep <- relmax(kd$estimate, ex)
      record("errors", sprintf("dens2d_%g", hf), n, "ks::kde", none, ep, eo, grid = M^2, bins = M)
      cat(sprintf("| 2-D density | %g | %d x %d | %s | ks::kde | %s |\n", hf, M, M, fmt(eo, 2), fmt(ep, 2)))
    }
  }
  cat("\n")
}

if (!is.null(opt$csv) && length(rows)) {
  write.csv(do.call(rbind, rows), opt$csv, row.names = FALSE)
  cat("CSV written to", opt$csv, "\n")
}
