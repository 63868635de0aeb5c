# compare_runs.R - two runs of bench/nw_regression.R side by side, with the
# targets of the compiled data path:
#
#   Rscript bench/compare_runs.R BEFORE_DIR AFTER_DIR
#
# Each directory holds the CSV files of one run: table.csv (table mode),
# and where present memory.csv and cores.csv. Printed: every cell as
# "before -> after" (median ratio, the range of the after run in brackets),
# the binned errors of both runs, and whether the after run meets the
# target of its row.
args <- commandArgs(trailingOnly = TRUE)
if (length(args) != 2L) stop("usage: Rscript bench/compare_runs.R BEFORE_DIR AFTER_DIR")
rd <- function(dir, f) {
  p <- file.path(dir, f)
  if (file.exists(p)) read.csv(p, stringsAsFactors = FALSE) else NULL
}
b <- rd(args[1L], "table.csv")
a <- rd(args[2L], "table.csv")
key <- function(d) paste(d$section, d$job, d$n)
pick <- function(d, k) if (is.null(d)) NULL else d[match(k, key(d)), ]
f2 <- function(v) ifelse(is.na(v), "-", sprintf("%.2f", v))
fe <- function(v) ifelse(is.na(v), "-", formatC(v, digits = 2, format = "g"))

# Targets: the largest ratio allowed, by job and n.
target <- function(job, n) {
  if (grepl("^(unif|epan)_", job)) return(if (n < 1e5) 1.0 else 0.6)
  switch(job, gauss_0.2 = 1.0, gauss_5 = 1.25, small_unif = 3, small_gauss = 3,
         dens_bkde = 0.5, dens_density = 0.3, reg_deg0 = 1.0, reg_deg1 = 1.5,
         dens2d_bkde2D = 1.0, NA)
}
labels <- c(unif_0.2 = "exact uniform / ksmooth box, h = 0.2 %",
            unif_5 = "exact uniform / ksmooth box, h = 5 %",
            epan_0.2 = "exact Epanechnikov / ksmooth box, h = 0.2 %",
            epan_5 = "exact Epanechnikov / ksmooth box, h = 5 %",
            gauss_0.2 = "exact Gaussian / ksmooth normal, h = 0.2 %",
            gauss_5 = "exact Gaussian / ksmooth normal, h = 5 %",
            small_unif = "n = 100: exact uniform / ksmooth box",
            small_gauss = "n = 100: exact Gaussian / ksmooth normal",
            dens_bkde = "binned Gaussian density / bkde",
            dens_density = "binned Gaussian density / density()",
            reg_deg0 = "binned regression / locpoly degree 0",
            reg_deg1 = "binned local linear / locpoly degree 1",
            dens2d_bkde2D = "2-D binned density / bkde2D (151 x 151)")

ex <- a[a$section == "exact", ]
ns <- sort(unique(ex$n))
cat("Exact regression, time Tavirel / peer: before -> after [after's range] (target)\n\n")
cat("| job |", paste0("n = ", format(ns, scientific = TRUE), collapse = " | "), "|\n")
cat("|---|", paste(rep("---:", length(ns)), collapse = "|"), "|\n", sep = "")
for (j in unique(ex$job)) {
  cells <- vapply(ns, function(n) {
    k <- paste("exact", j, n)
    x <- pick(a, k)
    y <- pick(b, k)
    t <- target(j, n)
    sprintf("%s -> %s [%s-%s] (<= %s%s)", f2(y$ratio), f2(x$ratio), f2(x$ratio_lo),
            f2(x$ratio_hi), format(t), if (!is.na(x$ratio) && x$ratio <= t) ", met" else ", missed")
  }, "")
  cat("|", labels[[j]], "|", paste(cells, collapse = " | "), "|\n")
}

other <- a[a$section %in% c("small", "binned"), ]
cat("\nOne call at n = 100, and the binned rows: before -> after (target); errors before -> after\n\n")
cat("| job | n | ratio | target | Tavirel err | peer err |\n|---|---:|---:|---|---:|---:|\n")
for (i in seq_len(nrow(other))) {
  x <- other[i, ]
  y <- pick(b, key(x))
  t <- target(x$job, x$n)
  met <- if (is.na(x$ratio)) "not run" else if (x$ratio <= t) "met" else "missed"
  if (x$section == "binned" && !is.na(x$tavirel_maxrel)) {
    ok_err <- x$tavirel_maxrel < x$peer_maxrel &&
      (is.null(y) || is.na(y$tavirel_maxrel) || x$tavirel_maxrel <= y$tavirel_maxrel * 1.0001)
    met <- paste0(met, if (ok_err) "; error met" else "; error missed")
  }
  cat(sprintf("| %s | %g | %s -> %s [%s-%s] | <= %s: %s | %s -> %s | %s -> %s |\n",
              labels[[x$job]], x$n, f2(y$ratio), f2(x$ratio), f2(x$ratio_lo), f2(x$ratio_hi),
              format(t), met, fe(y$tavirel_maxrel), fe(x$tavirel_maxrel),
              fe(y$peer_maxrel), fe(x$peer_maxrel)))
}

mb <- rd(args[1L], "memory.csv")
ma <- rd(args[2L], "memory.csv")
if (!is.null(ma)) {
  cat("\nPeak memory over the data at n = 1e7, MB: before -> after (ratio to the peer's; target)\n\n")
  cat("| job | before | after | target |\n|---|---:|---:|---|\n")
  base_a <- ma$tavirel_s[ma$job == "data"]
  base_b <- if (!is.null(mb)) mb$tavirel_s[mb$job == "data"] else NA
  for (i in seq_len(nrow(ma))) {
    x <- ma[i, ]
    if (x$job == "data") next
    y <- if (!is.null(mb)) mb[mb$job == x$job, ] else NULL
    t <- if (x$job == "binned density") 2 else if (nzchar(x$peer)) 1.25 else NA
    ob <- if (length(y) && nrow(y)) sprintf("%.0f (%s)", y$tavirel_s - base_b, f2(y$ratio)) else "-"
    cat(sprintf("| %s | %s | %.0f (%s) | %s |\n", x$job, ob, x$tavirel_s - base_a, f2(x$ratio),
                if (is.na(t)) "" else sprintf("<= %s: %s", t, if (x$ratio <= t) "met" else "missed")))
  }
}
cb <- rd(args[1L], "cores.csv")
ca <- rd(args[2L], "cores.csv")
if (!is.null(ca))
  cat(sprintf("\nCores: cores = %d speed-up over cores = 1: %s -> %s [%s-%s] (>= 7: %s); seconds %s -> %s at 1 core, %s -> %s at %d\n",
              ca$cores[1L], if (!is.null(cb)) f2(cb$ratio[1L]) else "-", f2(ca$ratio[1L]),
              f2(ca$ratio_lo[1L]), f2(ca$ratio_hi[1L]), if (ca$ratio[1L] >= 7) "met" else "missed",
              if (!is.null(cb)) f2(cb$peer_s[1L]) else "-", f2(ca$peer_s[1L]),
              if (!is.null(cb)) f2(cb$tavirel_s[1L]) else "-", f2(ca$tavirel_s[1L]), ca$cores[1L]))
