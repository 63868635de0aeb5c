# plot_r_benchmark.R - the plot of the R benchmark in docs/performance.md,
# from the CSV files that bench/nw_regression.R writes with --csv:
#
#   Rscript bench/plot_r_benchmark.R [before=CSV ...] CSV ... PNG
#
# The CSV files of the table and errors modes of one run are given before
# the PNG (their rows are put together); files marked before= are an
# earlier run of the same modes, drawn dashed beside the later one.
#
# Left: time ratio Tavirel / peer against n for the exact jobs (log scales;
# below 1 the package is faster). Right: the binned error against the bin
# count, the package and the peers on the same centres (the later run).
args <- commandArgs(trailingOnly = TRUE)
if (length(args) < 2L)
  stop("usage: Rscript bench/plot_r_benchmark.R [before=CSV ...] CSV... PNG")
png_file <- args[length(args)]
files <- args[-length(args)]
is_before <- startsWith(files, "before=")
read_all <- function(f) {
  if (!length(f)) return(NULL)
  do.call(rbind, lapply(f, function(x) {
    r <- read.csv(x, stringsAsFactors = FALSE)
    r[, c("section", "job", "n", "bins", "peer", "ratio", "peer_maxrel", "tavirel_maxrel")]
  }))
}
d <- read_all(files[!is_before])
d0 <- read_all(sub("^before=", "", files[is_before]))

png(png_file, width = 1300, height = 560, type = "cairo", res = 110)
op <- par(mfrow = c(1, 2), mar = c(4.5, 4.5, 3, 1))

ex <- d[d$section == "exact" & !grepl("2d", d$job), ]
ex0 <- if (!is.null(d0)) d0[d0$section == "exact" & !grepl("2d", d0$job), ]
if (!is.null(ex0) && !nrow(ex0)) ex0 <- NULL
jobs <- unique(ex$job)
cols <- setNames(hcl.colors(length(jobs), "Dark 3"), jobs)
if (nrow(ex)) {
  plot(range(ex$n), range(c(ex$ratio, ex0$ratio, 1)), type = "n", log = "xy",
       xlab = "n (observations)", ylab = "time ratio Tavirel / peer (log scale)",
       main = "Exact mode against the peers (401-point grid)")
  abline(h = 1, col = "grey60", lty = 2)
  for (j in jobs) {
    r <- ex[ex$job == j, ]
    r <- r[order(r$n), ]
    lines(r$n, r$ratio, type = "b", pch = 19, col = cols[[j]])
    if (!is.null(ex0)) {
      r <- ex0[ex0$job == j, ]
      r <- r[order(r$n), ]
      lines(r$n, r$ratio, type = "b", pch = 1, lty = 2, col = cols[[j]])
    }
  }
  legend("topleft", legend = c(jobs, if (!is.null(ex0)) c("after (filled)", "before (open, dashed)")),
         col = c(cols, if (!is.null(ex0)) c("black", "black")),
         pch = c(rep(19, length(jobs)), if (!is.null(ex0)) c(19, 1)),
         lty = c(rep(1, length(jobs)), if (!is.null(ex0)) c(1, 2)), bty = "n", cex = 0.75)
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
