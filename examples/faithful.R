# Kernel smoothing of R's built-in Old Faithful data with Tavirel.
#
#   Rscript examples/faithful.R [plot.png]
#
# Kernel regression of eruption time on waiting time and the density of the
# waiting time, each with several kernels. The bandwidths are matched so
# that every kernel has the same standard deviation (2.5 minutes for the
# regression, 3 minutes for the density). Prints a short table and writes a
# PNG plot (default out/faithful.png), whose path it prints.
library(Tavirel)

args <- commandArgs(trailingOnly = TRUE)
png_path <- if (length(args)) args[1] else file.path("out", "faithful.png")
dir.create(dirname(png_path), showWarnings = FALSE, recursive = TRUE)

waiting <- faithful$waiting
eruptions <- faithful$eruptions

# Standard deviation of each kernel at bandwidth 1 (the compact kernels
# have support [-1, 1]; the Gaussian's bandwidth is its standard deviation).
kernel_sd <- c(uniform = 1 / sqrt(3), triangle = 1 / sqrt(6),
               epanechnikov = 1 / sqrt(5), biweight = 1 / sqrt(7),
               triweight = 1 / 3, gaussian = 1)
kernels <- c("uniform", "epanechnikov", "biweight", "gaussian")
colours <- c(uniform = "#999999", epanechnikov = "#D55E00",
             biweight = "#0072B2", gaussian = "#009E73")
ltys <- c(uniform = 1, epanechnikov = 1, biweight = 1, gaussian = 2)

grid <- seq(25, 115, by = 0.25)   # wide enough to hold every density's mass
fits <- sapply(kernels, function(k)
  kernel_regression(waiting, eruptions, grid, bandwidth = 2.5 / kernel_sd[[k]],
                    kernel = k))
dens <- sapply(kernels, function(k)
  kernel_density(waiting, grid, bandwidth = 3 / kernel_sd[[k]], kernel = k))

at <- grid %in% c(50, 60, 70, 80, 90)
cat("Old Faithful (n = ", length(waiting), "): eruption time (min) after a wait of w min,\n",
    "kernel regression, every kernel with standard deviation 2.5 min\n\n", sep = "")
tab <- data.frame(wait = grid[at], round(fits[at, , drop = FALSE], 3), check.names = FALSE)
print(tab, row.names = FALSE)
cat("\nDensity of the waiting time (per min), kernel standard deviation 3 min\n\n")
tab <- data.frame(wait = grid[at], round(dens[at, , drop = FALSE], 5), check.names = FALSE)
print(tab, row.names = FALSE)

png(png_path, width = 1200, height = 520, res = 110, type = "cairo")
op <- par(mfrow = c(1, 2), mar = c(4.2, 4.2, 2.5, 1))
plot(waiting, eruptions, pch = 16, col = "#00000040", cex = 0.8,
     xlab = "waiting time (min)", ylab = "eruption time (min)", xlim = c(40, 100),
     main = "Kernel regression (kernel sd 2.5 min)")
for (k in kernels) lines(grid, fits[, k], col = colours[[k]], lty = ltys[[k]], lwd = 2)
legend("topleft", legend = kernels, col = colours[kernels], lty = ltys[kernels],
       lwd = 2, bty = "n")
hist(waiting, breaks = seq(40, 100, by = 2.5), freq = FALSE, border = "white",
     col = "#DDDDDD", xlab = "waiting time (min)", xlim = c(40, 100),
     ylim = c(0, max(dens) * 1.1),
     main = "Density of the waiting time (kernel sd 3 min)")
for (k in kernels) lines(grid, dens[, k], col = colours[[k]], lty = ltys[[k]], lwd = 2)
rug(waiting, col = "#00000060")
par(op)
invisible(dev.off())
cat("\nPlot written to", normalizePath(png_path), "\n")
