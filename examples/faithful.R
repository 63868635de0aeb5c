# Kernel smoothing of R's built-in Old Faithful data with Tavirel.
#
#   Rscript examples/faithful.R [plot.png]
#
# Everything at its defaults, from formulas on the data frame: the
# regression fits are local linear with the bandwidth chosen by
# leave-one-out cross-validation, the densities use Silverman's rule
# (the kernel's standard deviation that density() would give its
# Gaussian), the grids are the default grids, and the plots are the
# results' own methods. Left: kernel regression of eruption time on
# waiting time with three kernels; middle: the density of the waiting time
# beside stats::density(); right: the two-dimensional density of
# (eruptions, waiting). Prints the results and the fits at five waiting
# times, and writes a PNG plot (default out/faithful.png), whose path it
# prints.
library(Tavirel)

args <- commandArgs(trailingOnly = TRUE)
png_path <- if (length(args)) args[1] else file.path("out", "faithful.png")
dir.create(dirname(png_path), showWarnings = FALSE, recursive = TRUE)

kernels <- c("epanechnikov", "biweight", "gaussian")
colours <- c(epanechnikov = "#D55E00", biweight = "#0072B2", gaussian = "#009E73")

fits <- lapply(kernels, function(k)
  kernel_regression(eruptions ~ waiting, data = faithful, kernel = k))
names(fits) <- kernels
dens <- kernel_density(~ waiting, data = faithful)
dens2 <- kernel_density(~ eruptions + waiting, data = faithful)

print(fits$epanechnikov)
print(dens)
cat("\nEruption time after a wait of 50, 60, ..., 90 min (fits at exactly those points):\n\n")
at <- data.frame(waiting = c(50, 60, 70, 80, 90))
tab <- data.frame(wait = at$waiting, sapply(fits, predict, newdata = at))
print(round(tab, 3), row.names = FALSE)

png(png_path, width = 1500, height = 500, res = 110, type = "cairo")
op <- par(mfrow = c(1, 3), mar = c(4.2, 4.2, 2.5, 1))
plot(fits$epanechnikov, col = colours[["epanechnikov"]], lwd = 2,
     main = "Kernel regression (defaults)", xlab = "waiting time (min)",
     ylab = "eruption time (min)")
for (k in kernels[-1]) lines(fits[[k]], col = colours[[k]], lwd = 2, lty = 2)
legend("topleft", legend = kernels, col = colours[kernels], lty = c(1, 2, 2),
       lwd = 2, bty = "n")
plot(dens, lwd = 2, col = colours[["epanechnikov"]],
     main = "Density of the waiting time", xlab = "waiting time (min)")
lines(density(faithful$waiting), lty = 3)
legend("topleft", legend = c("kernel_density, Epanechnikov", "density(), Gaussian"),
       col = c(colours[["epanechnikov"]], "black"), lty = c(1, 3), lwd = c(2, 1), bty = "n")
image(dens2, main = "Density of (eruptions, waiting)",
      xlab = "eruption time (min)", ylab = "waiting time (min)")
contour(dens2, add = TRUE, drawlabels = FALSE, col = "#00000080")
points(faithful, pch = 16, cex = 0.4, col = "#00000060")
par(op)
invisible(dev.off())
cat("\nPlot written to", normalizePath(png_path), "\n")
