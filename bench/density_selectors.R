# Density selectors on four data sets against bw.SJ, bw.ucv, ks::hpi and
# ks::hlscv (bandwidths as kernel standard deviations; "allowed" is their
# span widened by a quarter of its width on each side, "rel" the relative
# reading, 0.75 times the smallest to 1.25 times the largest), the cost of
# "cv" and "dpi" at n = 1e6, and the lognormal regression case. Run from
# the repository root after `make r-install`:
#   R_LIBS=$PWD/.Rlib Rscript bench/density_selectors.R
suppressMessages(library(Tavirel))
sets <- list(`faithful$eruptions` = faithful$eruptions, `faithful$waiting` = faithful$waiting,
             `MASS::geyser$duration` = MASS::geyser$duration,
             `airquality$Ozone` = as.numeric(na.omit(airquality$Ozone)))
rows <- lapply(names(sets), function(nm) {
  x <- sets[[nm]]
  ref <- c(SJ = bw.SJ(x), ucv = suppressWarnings(bw.ucv(x)), hpi = ks::hpi(x),
           hlscv = suppressWarnings(ks::hlscv(x)))
  rg <- range(ref); w <- diff(rg)
  sel <- function(b, k) suppressWarnings(kernel_density(x, bandwidth = b, kernel = k))$bw
  data.frame(data = nm, span_lo = rg[1], span_hi = rg[2],
             allowed_lo = rg[1] - 0.25 * w, allowed_hi = rg[2] + 0.25 * w,
             rel_lo = 0.75 * rg[1], rel_hi = 1.25 * rg[2],
             dpi_gauss = sel("dpi", "gaussian"), dpi_epan = sel("dpi", "epanechnikov"),
             cvls_gauss = sel("cv-ls", "gaussian"),
             cv_gauss = sel("cv", "gaussian"), cv_epan = sel("cv", "epanechnikov"))
})
tab <- do.call(rbind, rows)
print(tab, digits = 3, row.names = FALSE)
sels <- c("dpi_gauss", "dpi_epan", "cvls_gauss", "cv_gauss", "cv_epan")
outside <- function(lo, hi) {
  out <- sapply(sels, function(s) tab[[s]] < tab[[lo]] | tab[[s]] > tab[[hi]])
  if (any(out)) paste(sprintf("%s on %s", sels[col(out)[out]], tab$data[row(out)[out]]),
                      collapse = "; ") else "none"
}
cat("outside the allowed range (the span widened by a quarter of its width on each side):",
    outside("allowed_lo", "allowed_hi"), "\n")
cat("outside the relative range (0.75 times the smallest to 1.25 times the largest):",
    outside("rel_lo", "rel_hi"), "\n")
set.seed(1); x <- rnorm(1e6)
t <- system.time(f <- kernel_density(x, bandwidth = "cv", grid = 0))[["elapsed"]]
t2 <- system.time(f2 <- kernel_density(x, bandwidth = "dpi", grid = 0))[["elapsed"]]
t3 <- system.time(bw.SJ(x))[["elapsed"]]
cat(sprintf("n = 1e6 normal: \"cv\" %.2f s (bw %.4f), \"dpi\" %.2f s (bw %.4f), bw.SJ %.2f s (%.4f)\n",
            t, f$bw, t2, f2$bw, t3, bw.SJ(x)))
# The same data rounded to 0.001: the likelihood over rounding cells.
xr <- round(x, 3)
t4 <- system.time(f4 <- kernel_density(xr, bandwidth = "cv", grid = 0))[["elapsed"]]
cat(sprintf("n = 1e6 normal rounded to 0.001: \"cv\" %.2f s (bw %.4f, cell %g)\n", t4, f4$bw,
            f4$cv$cell))
set.seed(7); x <- rlnorm(400, 0, 0.8); y <- sin(2 * x) + rnorm(400, sd = 0.2)
g <- seq(0.3, 3, length.out = 300)
ise <- function(h) mean((kernel_regression(x, y, g, h)$fit - sin(2 * g))^2, na.rm = TRUE) * 2.7
hs <- exp(seq(log(0.05), log(2), length.out = 80)); is <- sapply(hs, ise); hopt <- hs[which.min(is)]
for (b in c("dpi", "cv")) {
  r <- kernel_regression(x, y, g, b)
  cat(sprintf("rlnorm case, %s: h = %.3f, h / h_ISE-best = %.2f, ISE %.4f (best %.4f)%s\n", b,
              r$bandwidth, r$bandwidth / hopt, ise(r$bandwidth), min(is),
              if (!is.null(r$cv$left_out)) sprintf(", %d left out", r$cv$left_out) else ""))
}
