# plot_r_benchmark.R - the plot of the R benchmark in docs/performance.md,
# from the CSV that bench/nw_regression.R writes with --csv:
#
#   Rscript bench/nw_regression.R --csv=out/bench/r_benchmark.csv
#   Rscript bench/plot_r_benchmark.R out/bench/r_benchmark.csv docs/r_benchmark.png
#
# Several CSV files (of runs of different sections) may be given before the
# PNG; their rows are put together.
#
# Left: time ratio Tavirel / peer against n for the exact jobs (log scales;
# below 1 the package is faster). Right: the binned error against the bin
# count, the package and the peers on the same centres.
args <- commandArgs(trailingOnly = TRUE)
if (length(args) < 2L)
  stop("usage: Rscript bench/plot_r_benchmark.R CSV... PNG")
png_file <- args[length(args)]
d <- do.call(rbind, lapply(args[-length(args)], read.csv, stringsAsFactors = FALSE))

png(png_file, width = 1300, height = 560, type = "cairo", res = 110)
op <- par(mfrow = c(1, 2), mar = c(4.5, 4.5, 3, 1))

ex <- d[d$section == "exact" & !grepl("2d", d$job), ]
jobs <- unique(ex$job)
cols <- setNames(hcl.colors(length(jobs), "Dark 3"), jobs)
if (nrow(ex)) {
  plot(range(ex$n), range(c(ex$ratio, 1)), type = "n", log = "xy",
       xlab = "n (observations)", ylab = "time ratio Tavirel / peer (log scale)",
       main = "Exact mode against the peers (401-point grid)")
  abline(h = 1, col = "grey60", lty = 2)
  for (j in jobs) {
    r <- ex[ex$job == j, ]
    r <- r[order(r$n), ]
    lines(r$n, r$ratio, type = "b", pch = 19, col = cols[[j]])
  }
  legend("topleft", legend = jobs, col = cols, pch = 19, lty = 1, bty = "n", cex = 0.75)
}

er <- d[d$section == "errors", ]
if (nrow(er)) {
  er$bins1 <- er$bins
  plot(range(er$bins1), range(c(er$peer_maxrel, er$tavirel_maxrel), na.rm = TRUE),
       type = "n", log = "xy", xlab = "bins per coordinate",
       ylab = "largest difference from exact / its maximum",
       main = "Binned error against the bin count (Gaussian)")
  keys <- unique(er[, c("job", "peer")])
  kc <- hcl.colors(nrow(keys), "Dark 3")
  for (k in seq_len(nrow(keys))) {
    r <- er[er$job == keys$job[k] & er$peer == keys$peer[k], ]
    r <- r[order(r$bins1), ]
    lines(r$bins1, r$peer_maxrel, type = "b", pch = 1, lty = 2, col = kc[k])
    lines(r$bins1, r$tavirel_maxrel, type = "b", pch = 19, lty = 1, col = kc[k])
  }
  legend("bottomleft", legend = c(paste(keys$job, "vs", keys$peer), "Tavirel (filled)",
                                  "peer (open, dashed)"),
         col = c(kc, "black", "black"), pch = c(rep(15, nrow(keys)), 19, 1),
         lty = c(rep(NA, nrow(keys)), 1, 2), bty = "n", cex = 0.7)
}
par(op)
invisible(dev.off())
