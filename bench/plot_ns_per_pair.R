# plot_ns_per_pair.R - the plot of docs/performance.md from the CSV that
# the C++ benchmark writes with --csv:
#
#   make bench BENCH_ARGS="--csv=out/convol.csv"
#   Rscript bench/plot_ns_per_pair.R out/convol.csv docs/convol_ns_per_pair.png
#
# ns per in-window pair by scenario (log scale) for convol, the literal and
# all-pairs baselines and the limit.
args <- commandArgs(trailingOnly = TRUE)
if (length(args) != 2L)
  stop("usage: Rscript bench/plot_ns_per_pair.R CSV PNG")
d <- read.csv(args[1L], stringsAsFactors = FALSE)
methods <- c(convol = "convol", literal = "literal (reference kernel per pair)",
             allpairs = "all pairs", limit = "limit")
cols <- c(convol = "#1b6ca8", literal = "#d1495b", allpairs = "#888888",
          limit = "#2e933c")
m <- t(as.matrix(d[, names(methods)]))
colnames(m) <- d$scenario

png(args[2L], width = 1100, height = 620, type = "cairo", res = 110)
op <- par(mar = c(8.5, 5, 3, 1))
bp <- barplot(m, beside = TRUE, log = "y", col = cols, border = NA,
              ylim = c(0.5, 2 * max(m)), las = 2, cex.names = 0.85,
              ylab = "ns per in-window pair (log scale)",
              main = "convol against its baselines (median over rounds)")
text(bp[1L, ], m["convol", ], sprintf("%.2f", m["convol", ]), pos = 3,
     cex = 0.65, col = cols[["convol"]])
legend("topleft", legend = methods, fill = cols, border = NA, bty = "n",
       cex = 0.85, ncol = 2)
par(op)
invisible(dev.off())
