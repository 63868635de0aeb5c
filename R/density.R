# Kernel density estimation on a grid: one call of the library's
# convolution with a response column of ones (or of the weights), then the
# normalisation by the number of observations (or the sum of the weights)
# and the product of the bandwidths. Also the pieces that kernel_density()
# and kernel_regression() share: the data with their weights, the default
# grid and the normalisation.

# Default grid sizes: points per coordinate for d = 1, 2, 3.
.grid_sizes <- c(512L, 101L, 31L)

# The data of .convol_prepare(), weights included. Without a grid
# (has_grid FALSE) x stands in for it, and the caller sets s$grid with
# .set_grid(); a grid that is given, NULL included, is checked as it is.
# s$w holds the weights scaled by .scale_weights(), s$orig_weights the weights
# as given (less the dropped rows), which the result records, and s$log2w
# the power of two between them (s$orig_weights = s$w * 2^s$log2w).
.prepare_smooth <- function(x, y, grid, has_grid, call, na.rm, weights, gname = "grid",
                            binned = FALSE) {
  s <- .convol_prepare(x, y, if (has_grid) grid else x, call, na.rm, finite = TRUE,
                       gname = gname, weights = weights, binned = binned)
  if (is.null(s$w)) {
    # (What the lines below give without weights.)
    s$log2w <- 0
    s$w <- NULL
    return(s)
  }
  s$orig_weights <- s$w
  s$log2w <- .weight_exponent(s$w)
  s$w <- .ldexp(s$w, -s$log2w)
  s
}

# The call kept in a result: the user's call without the arguments that
# only say how the job is run (cluster, cores, progress), so that results
# computed in different ways are identical().
.result_call <- function(mcall) {
  mcall[c("cluster", "cores", "progress")] <- NULL
  mcall
}

# Puts a grid into the data of .convol_prepare(): a vector (d = 1) or a
# matrix, with no missing values.
.set_grid <- function(s, grid) {
  s$grid <- grid
  s$m <- .nrows(grid)
  s$gi <- NULL
  s
}

# The default grid: per coordinate, `size` equally spaced points (NULL:
# .grid_sizes[d]) from the smallest to the largest observation, widened by
# `reach` on each side (one value per coordinate), or from `from` to `to`
# where given (one value, or one per coordinate); one point lies at the
# middle of that range. For d = 2 and 3 their product, first coordinate
# varying fastest. Returns list(grid, axes). `size` is checked by
# .check_gridsize(). xrange: NULL, or c(min, max) of x when known (s$range).
.default_grid <- function(x, d, reach, size, call, from = NULL, to = NULL, xrange = NULL) {
  if (d > 3L && is.null(size))
    .fail(call, "`grid` has no default in %d dimensions; give the grid points (or `gridsize`)", d)
  if (is.null(size)) size <- .grid_sizes[d]
  if (.nrows(x) == 0L && (is.null(from) || is.null(to)))
    .fail(call, "`grid` has no default without observations; give the grid points")
  axes <- lapply(seq_len(d), function(k) {
    r <- if (is.null(from) || is.null(to)) {
      # (xrange: the data's range as the checks found it, one coordinate;
      # a zero end is taken from range(), whose sign of zero it keeps.)
      if (!is.null(xrange) && d == 1L && all(xrange != 0)) xrange + c(-1, 1) * reach[k]
      else {
        v <- if (is.matrix(x)) x[, k] else x
        range(v) + c(-1, 1) * reach[k]
      }
    }
    if (!is.null(from)) r[1L] <- rep_len(from, d)[k]
    if (!is.null(to)) r[2L] <- rep_len(to, d)[k]
    if (!all(is.finite(r)))
      .fail(call, "the default grid would reach beyond the largest double in coordinate %d; give `grid`, or `from` and `to`", k)
    if (r[1L] > r[2L])
      .fail(call, "the default grid would run from %s to %s in coordinate %d; `from` must not exceed `to`",
            format(r[1L]), format(r[2L]), k)
    if (size == 1) r[1L] / 2 + r[2L] / 2 else seq(r[1L], r[2L], length.out = size)
  })
  grid <- if (d == 1L) axes[[1L]] else unname(as.matrix(expand.grid(axes)))
  list(grid = grid, axes = axes)
}

# Observation weights scaled by a power of two so that the largest is in
# [1, 2): every estimator is a ratio of sums that are linear in the
# weights, so it is unchanged by the scale, and the scaled weights keep
# every sum of weights, of squared weights and of weight times response in
# range (at most 2 n times the largest term), from subnormal weights
# (1e-320) to weights near the largest double (2e307, whose sum is
# infinite). Scaling by a power of two is exact (only weights below 2^-1074
# times the largest are lost, as they are in any sum with it), so weights
# whose largest element is already in [1, 2), unit weights among them, are
# returned as they are and give results identical to the bit to unscaled
# ones. NULL and all-zero weights are returned as they are.
.scale_weights <- function(w) .ldexp(w, -.weight_exponent(w))

# The power of two of .scale_weights(): e with max(w) / 2^e in [1, 2); 0
# for NULL, empty or all-zero weights.
.weight_exponent <- function(w) {
  if (is.null(w) || !length(w)) return(0)
  top <- max(w)
  if (!(top > 0) || (top >= 1 && top < 2)) return(0)
  e <- floor(log2(top))
  m <- .ldexp(top, -e)
  if (m >= 2) e <- e + 1 else if (m < 1) e <- e - 1
  e
}

# sums / (total * prod(h)) without intermediate overflow or underflow: the
# divisor is split into a product of mantissas in [1, 2) and a power of 2;
# the mantissas divide the sums (one rounding each) and the power of two is
# applied last, in steps that are exact unless the result itself is
# subnormal. So the result is finite whenever the quotient is
# representable, 0 where the sums are 0, and within a few units in the
# last place of the exact quotient.
.normalise <- function(sums, total, h) {
  parts <- c(total, h)
  e <- floor(log2(parts))
  mant <- parts / 2^e
  # log2() may round across a power of two: bring every mantissa into [1, 2).
  hi <- mant >= 2
  e[hi] <- e[hi] + 1
  lo <- mant < 1
  e[lo] <- e[lo] - 1
  mant <- parts / 2^e
  out <- sums
  for (v in mant) out <- out / v
  .ldexp(out, -sum(e))
}

# x * 2^k for a whole number k, in steps of at most 2^1000 so that no step
# overflows on its own (an infinite k in one step: 0, Inf or NaN).
.ldexp <- function(x, k) {
  if (!is.finite(k)) return(x * 2^k)
  while (k != 0) {
    s <- max(-1000, min(1000, k))
    x <- x * 2^s
    k <- k - s
  }
  x
}

#' Kernel density estimation on a grid
#'
#' The kernel density estimate
#' `f(g) = sum_j w_j K((g - x_j) / h) / (sum_j w_j * prod(h))` at every grid
#' point, computed by one call of the library's convolution (all weights
#' `w_j = 1` when none are given, so the divisor is `n prod(h)`).
#'
#' @section Bandwidth:
#' A numeric `bandwidth` is the library's bandwidth `h`, one per coordinate
#' or one for all: for the compact kernels it is the half-width of the
#' kernel's support (product kernels: in each coordinate; spherical
#' kernels: the radius of the ball), for the Gaussian the standard
#' deviation. So the same number smooths differently with different
#' kernels: `bandwidth = bw.SJ(x)` with the Epanechnikov kernel is a
#' support half-width equal to a Gaussian standard deviation, and smooths
#' `sqrt(5)` times less than `density(x, bw = "SJ")`. A rule name
#' (`"nrd0"`, `"nrd"`, `"ucv"`, `"bcv"`, `"SJ"` (= `"SJ-ste"`), `"SJ-dpi"`,
#' the rules of [stats::bw.nrd0()]; any case) or a function of one
#' coordinate's data gives a standard deviation `s` instead, applied to each
#' coordinate in turn, and the bandwidth is `h = s * factor`, where the
#' factor is the reciprocal of the kernel's standard deviation at `h = 1`,
#' so that every kernel smooths with the same standard deviation (as
#' [stats::density()] does):
#'
#' | kernel | factor |
#' |---|---|
#' | `"gaussian"` | 1 |
#' | `"uniform"` | `sqrt(3)` = 1.732 |
#' | `"triangle"` | `sqrt(6)` = 2.449 |
#' | `"epanechnikov"` | `sqrt(5)` = 2.236 |
#' | `"biweight"` | `sqrt(7)` = 2.646 |
#' | `"triweight"` | 3 |
#'
#' Spherical kernels in `d >= 2` dimensions use the standard deviation of
#' one coordinate, `sqrt(B((d + 2)/p, q + 1) / (d B(d/p, q + 1)))` at
#' `h = 1` (`B` the beta function); codes that are not a kernel use the
#' factor 1. A rule sees the observations without their weights (as in
#' `density()`). `adjust` multiplies the bandwidth, whichever way it was
#' given. The result's `bw` is the kernel's standard deviation (as in
#' `density()`),
#' its `bandwidth` the library's `h`. Either can be given back: `bw`
#' (density()'s name; a number is divided by the kernel's factor above, or
#' a rule name) or `bandwidth`, so `kernel_density(x, bw = f$bw)` and
#' `kernel_density(x, bandwidth = f$bandwidth)` give the estimate `f`
#' again (the first to rounding: `h` is recomputed as `bw` times the
#' factor).
#'
#' @section Formulas and data frames:
#' `kernel_density(~ x1 + x2, data)` estimates the joint density of the
#' formula's variables, taken from `data` (a data frame, list or
#' environment; by default the formula's environment), with `subset`,
#' `weights` and `na.action` as in [stats::lm()] (so rows with `NA` are
#' dropped by default, `getOption("na.action")`). Every other argument is
#' passed on by name. A data frame of numeric columns is taken wherever a
#' matrix is: `kernel_density(faithful)` is the density of its two
#' columns. The result records the variables' names (`names`), which
#' print, plot and [predict()] use: `predict()` matches the columns of a
#' data frame or a named matrix to them by name.
#'
#' @section Cross-validation, plug-in and standard errors:
#' `bandwidth = "cv"` maximises the exact leave-one-out log-likelihood,
#' as the weighted mean `sum_i w_i log f_{-i}(x_i) / W`: the
#' curve and the criterion kept in `cv` are these values, the chosen one
#' the largest; a bandwidth at which some `f_{-i}(x_i)` is 0 (an
#' observation alone in its window) scores `-Inf`. For a compact kernel
#' that confines the maximum to bandwidths whose windows reach every
#' observation's nearest neighbour, and it lies close above that floor,
#' set by the widest gap rather than by the data's shape. So in one
#' dimension, up to 3000 observations, the named compact kernels are
#' searched with the Gaussian, and its bandwidth carried over by the
#' ratio of the canonical bandwidths, the kernel of the same asymptotic
#' mean integrated squared error
#' (`(R(K) / R(phi))^(1/5) / mu2(K)^(2/5)`, `R` the integral of the
#' square, `mu2` the variance; Epanechnikov: 2.214, a standard deviation
#' 0.990 times the Gaussian's); `cv$gaussian` keeps the Gaussian's
#' bandwidth and the ratio, the curve is the Gaussian's, and `print()`
#' says so. Above 3000 observations (where the Gaussian's search would run
#' on a smaller subsample than the kernel's own) and in `d >= 2`
#' dimensions every kernel keeps its own
#' criterion. Where a named compact kernel runs its own criterion in one
#' dimension (above 3000 observations, on the subsample of 10000 above
#' that) the log score has a density floor `a`, the density one
#' observation alone gives at the kernel's normal-reference bandwidth
#' (computed for the data searched): an observation whose `f_{-i}(x_i)`
#' is below `a` scores `log(a)`, the others `log f_{-i}(x_i) + 1`, less the
#' estimate's mass where it is at least `a`, a proper score that equals
#' the plain one when `a` lies below the estimate. So an observation alone
#' in its window no longer makes the criterion `-Inf` and the widest gap
#' no longer sets the bandwidth (normal and bimodal data, 90th percentile
#' of the integrated squared error over the best's: at `n = 5000` from
#' 2.44 and 10.54 to 1.81 and 1.25, at `1e5` from 1.85 and 1.94 to 1.25
#' and 1.09; skewed and heavy-tailed data unchanged; see
#' `docs/statistics.md`); `cv$floor` keeps the level and, as `below`, the
#' number of observations scored at it, which `print()` shows. Where some observation
#' lies beyond Tukey's far-out fences (the quartiles of its coordinate
#' less or plus 3 interquartile ranges), the tail beyond each such fence is
#' trimmed (the weighted Kullback-Leibler criterion of Hall, 1987): the
#' observations there leave the sum and the estimate's mass beyond the
#' fences is added, `sum_{i inside} w_i log f_{-i}(x_i) / W + int_outside f`
#' (kept in `cv$trimmed`, shown by `print()`). Without it one far
#' observation decides the bandwidth: on `t_3` data (`n = 500`) the
#' Epanechnikov criterion's estimate had 30 times the integrated squared
#' error of the best bandwidth in the median, 1.6 times trimmed
#' (`bench/density_study.R`). Data with nothing beyond the fences are
#' searched untrimmed; an observation far out but within them still pulls
#' the bandwidth up (`airquality$Ozone`, whose 168 lies within: standard
#' deviation 10.3 with the Gaussian, 10.2 with the Epanechnikov; `"cv-ls"`
#' and `"dpi"` give 6.4 and 7.7). `"cv-ls"` minimises the exact
#' least-squares criterion `int f^2 - 2 sum_i w_i f_{-i}(x_i) / W` (the
#' Gaussian, whose self-convolution is a Gaussian). In one
#' dimension with up to 800 observations the leave-one-out sums are formed
#' from the pairs of distinct observations, for a whole set of bandwidths
#' in one compiled pass; otherwise each evaluation is one sweep at the
#' observations, each observation's own term removed (and the sum over the
#' others formed directly where the own term holds all but `2^-10` of it).
#' Either way the criteria stay within about 1e-12 of an all-pairs
#' computation whatever the weights. At least two observations of positive
#' weight are needed.
#' The search is over `a * r` (`r` the range of each coordinate), `a` in
#' `[1/500, 1/2]`: 20 log-spaced values, then [stats::optimize()] between
#' the neighbours of the best; in `d >= 2` dimensions the best common
#' scale is refined to one bandwidth per coordinate (Nelder-Mead); a
#' warning says when the best lies at an end of the bracket.
#'
#' Tied or rounded data: the copies of a value drive the leave-one-out
#' density at it without bound as the bandwidth falls (to the data's
#' resolution, with one mode per distinct value). When some value is
#' repeated, the data's rounding unit `u` is taken as the median gap
#' between consecutive distinct values of each coordinate. In one
#' dimension, where `u` exceeds 1/20 of the smallest bandwidth searched
#' (below, a density's mean over the cell is within 1e-4 of its value at
#' the centre throughout), the likelihood is that of the grouped data: each
#' observation is scored by the mean of `f_{-i}` over its rounding cell
#' `[x_i - u/2, x_i + u/2]` (exact differences of the kernel's
#' distribution function, `cv$cell`, shown by `print()`), which stays
#' bounded as `h -> 0`, so the criterion has an interior maximum
#' (`faithful$waiting`, whole minutes: standard deviation 2.24 with the
#' Gaussian, 2.21 with the Epanechnikov). Both criteria keep the kernel's
#' standard deviation at least `u` (`cv$rounding`). Data without repeated
#' values are searched as they are.
#'
#' The likelihood's target is the Kullback-Leibler loss, which weights
#' relative errors where the density is small, not the integrated squared
#' error of `"dpi"`, `"cv-ls"` and [stats::bw.SJ()]: it smooths less on
#' `faithful$waiting` (2.24 against 2.50 to 2.67) and more on
#' `airquality$Ozone` (10.3 against 6.4 to 7.7). Neither scoring each
#' observation against the others spread over their cells nor a
#' heavier-tailed kernel for the criterion removed that without a larger
#' error elsewhere (`docs/statistics.md`); for an estimate judged by its
#' squared error use `"dpi"` or `"cv-ls"`.
#'
#' Above `m` observations the criteria are evaluated on a fixed random
#' subsample of `m` (drawn without changing the random number stream) and
#' the bandwidth rescaled by `(m / n)^(1/(d + 4))`, so that a search costs
#' about a second whatever `n` is: `m = 10000` for the compact kernels,
#' `m = 3000` for the Gaussian (its window of 5 standard deviations holds
#' about twice the pairs, each dearer). The record is kept in `cv`
#' (`subsample`: `m`); `plot(f, which = "cv")` shows the curve.
#'
#' `bandwidth = "dpi"` (one dimension) is the two-stage direct plug-in
#' `h = [R(K) / (mu2(K)^2 psi4 n)]^(1/5)` (`R(K) = int K^2`,
#' `mu2(K) = int u^2 K` at the library's `h = 1`), with the functional
#' `psi4` estimated by the exact Gaussian pair sums
#' `n^-2 sum_ij phi_g^(4)(x_i - x_j)` at a pilot bandwidth from `psi6`,
#' itself estimated at a pilot bandwidth from the normal reference
#' (scale `min(sd, IQR / 1.349)`). The pair sums use at most 5000
#' observations (a fixed random subsample above; the formula uses all
#' `n`). On `faithful$eruptions`, `faithful$waiting`,
#' `MASS::geyser$duration` and `airquality$Ozone` its Gaussian bandwidths
#' are 0.165, 2.635, 0.144 and 7.67, each at or within 2 % of the span's
#' width from the span of [stats::bw.SJ()], [stats::bw.ucv()] and the
#' plug-in and least-squares rules of the 'ks' package (see
#' `docs/statistics.md`).
#'
#' `se = TRUE` adds the pointwise standard error
#' `se^2 = (sum w_j^2 / W^2) (sum_j w_j K_h(x_j - g)^2 / W - f(g)^2)`
#' (`K_h(u) = K(u / h) / prod(h)`) and a band, its lower end cut at 0.
#' The squared kernel is taken from the library: in one dimension for every
#' named kernel, in `d` dimensions for the spherical kernels, the uniform
#' and Epanechnikov products and the Gaussian.
#'
#' `band.type = "rbc"` (the default, one dimension) is the robust
#' bias-corrected band at the band's own bandwidth `band.bw` (a rule name,
#' by default `"SJ"`, or the kernel's standard deviation; kept as `band.bw`
#' in the result; `"SJ"` is computed by [stats::bw.SJ()]'s method from the
#' bin counts of the sorted data, equal to its value to rounding): the bias `h^2 mu2 f'' / 2` is estimated with the
#' second-derivative kernel `2 K(u) (u^2 - mu2) / (mu4 - mu2^2)` at the
#' same bandwidth (`mu_k` the kernel's moments; `K''` for the Gaussian) and
#' subtracted, which gives the fourth-order kernel
#' `K(u) (mu4 - mu2 u^2) / (mu4 - mu2^2)`; the band is centred at that
#' estimate (`centre`), `se` is its standard error, and the band is the
#' set of `f` with `(centre - f)^2 <= z^2 kappa f`, `kappa f` the
#' estimator's variance to first order, which is `centre -/+ z se` where
#' the window holds many observations and keeps its width in the tails. The
#' estimate `y` itself is at `bandwidth`. `band.type = "classical"` is
#' `y -/+ z se`: it covers the variance of the estimate only, not its
#' smoothing bias (0.00 at the modes of the bimodal density below with the
#' default `"nrd0"`). In `d >= 2` dimensions the band is the classical
#' one. Coverage of the 95 % bands in a simulation (`bench/coverage.R`,
#' `docs/statistics.md`; 2000 data sets of `n = 500` from each of a normal,
#' the bimodal `0.5 N(0, 1) + 0.5 N(3, 0.5^2)`, a lognormal and a `t_3`
#' density, at five points each): robust 0.925 to 0.974, classical 0.00 to
#' 0.96 (0.00 at the bimodal density's second mode); the simultaneous
#' robust band covered the density over its range in 0.95 to 0.97 of the
#' data sets. The kernel's moments and `int M^2` are in closed form. `simultaneous = TRUE` (one dimension)
#' gives a band over the whole grid by the tube formula, as in
#' [kernel_regression()].
#'
#' @section Bounded support:
#' `support = c(lower, upper)` (either end may be `-Inf` or `Inf`; in `d`
#' dimensions a 2 x `d` matrix, or a list of `d` such pairs, one per
#' coordinate) estimates a density that is 0 outside `[lower, upper]`,
#' with the linear boundary correction: at a grid point `g` whose window
#' reaches beyond an end, with `a_k = int_lo^hi u^k K(u) du` the
#' kernel's moments over the window's part inside the support
#' (`lo = max(-1, (lower - g) / h)`, `hi = min(1, (upper - g) / h)`; the
#' Gaussian's window is its 5 h cut),
#' `f(g) = sum_j w_j (a2 - a1 u_j) K(u_j) / ((a0 a2 - a1^2) W h)`,
#' `u_j = (x_j - g) / h`: the local linear combination of `K` and `u K`,
#' whose bias at an end is `O(h^2)` as in the interior, where it is the
#' plain estimate. In `d` dimensions each coordinate of the product kernel
#' is corrected so (the factor `prod_k (a2k - a1k u_k) / (a0k a2k - a1k^2)`).
#' The moments are in closed form for the named kernels and the codes
#' `c(p, q)` with `p` 1 or 2 and `q` whole (from the binomial expansion of
#' the profile), from [stats::pnorm()] and [stats::dnorm()] for the
#' Gaussian. The work is the sums of `w K` and `w K u` (in `d` dimensions
#' `w K u^a`, `a` in `{0, 1}^d`) at every grid point inside the support:
#' two (`2^d`) monomial columns of one sweep of the library on coordinates
#' centred per box of grid points, as the local polynomial fits of
#' [kernel_regression()] form them; grid points outside the support are
#' 0 and cost nothing.
#'
#' The linear combination can be negative near an end, where the density
#' is small and the data on one side; it is set to 0 there. In one
#' dimension the estimate is then divided by its mass over the support
#' (kept as `mass` and printed), which Simpson's rule gives to about 1e-4
#' from 33 extra grid points on each piece within one window of an end
#' (the estimate one window or more from every end is the plain one, whose
#' mass is known), so the estimate integrates to 1 over the support. In
#' `d >= 2` dimensions it is clipped but not renormalised: its mass differs
#' from 1 by `O(h^2)` times the share of the data within a window of a
#' face. Where the support is far narrower than the window (below about
#' `1e-3 h`) the linear combination is undetermined and the kernel is
#' renormalised over the window's part inside the support instead.
#'
#' The default grid runs from the support's lower end (or `cut` standard
#' deviations below the data, whichever is higher) to its upper end (or
#' `cut` beyond the data). The bandwidth rules and `"dpi"` act on the data
#' as without a support; cross-validation (`"cv"`, `"cv-ls"`) and the
#' binned sums are not offered with it. `se = TRUE` gives the classical
#' band of the corrected estimate (`band.type` is not used):
#' `se^2 = (sum w_j^2 / W^2) (sum_j w_j M_j^2 / W - f(g)^2)` with
#' `M_j = (a2 - a1 u_j) K(u_j) / ((a0 a2 - a1^2) h)` (scaled by the same
#' mass), from the squared kernel's sums with the columns `1, u, u^2`;
#' the band is `f -/+ z se`, its lower end cut at 0, pointwise or, with
#' `simultaneous = TRUE`, at the tube formula's critical value of the
#' interior kernel. On Exp(1) samples of `n = 1e4` the estimate at 0 has
#' a median of 0.99 over 100 data sets (the plain estimate 0.45); on
#' Beta(2, 2) samples see `bench/bounded.R`.
#'
#' @section Derivatives:
#' `deriv = 1` or `2` (one dimension) estimates the first or second
#' derivative of the density, `deriv = 1` in two dimensions its gradient
#' (`y` is then an `m` x 2 matrix, one column per coordinate): the
#' derivative of the estimate,
#' `f^(r)(g) = sum_j w_j K^(r)((g - x_j) / h) / (W h^(r + 1))` (in two
#' dimensions `sum_j w_j K'(z_jk) K(z_jl) / (W h_k^2 h_l)` for the
#' coordinate `k`). The derivative kernels are kernels of the library
#' times polynomials in `u = (x - g) / h`: for the Gaussian
#' `K' = -u phi(u)`, `K'' = (u^2 - 1) phi(u)`; for `c (1 - u^2)^q`
#' (Epanechnikov `q = 1`, biweight 2, triweight 3)
#' `K' = -2 q c u (1 - u^2)^(q - 1)` and
#' `K'' = -2 q c (1 - u^2)^(q - 2) (1 - (2 q - 1) u^2)`, that is the
#' library's kernel with the codes `c(2, q - r)` (`c(2, 0)` the uniform)
#' times powers of `u`, and in two dimensions the factor `K(u_l)` is that
#' kernel times `1 - u_l^2`. The sums are monomial columns of one sweep of
#' the library, on coordinates centred per box of grid points (two to
#' three columns in one dimension, eight for the gradient of a compact
#' kernel, three for the Gaussian's).
#'
#' The uniform kernel has no derivative and the triangle's jumps at 0: both
#' are refused. The Epanechnikov's first derivative `-2 c u` jumps at the
#' window's ends (an observation exactly at `|x - g| = h` counts with its
#' value inside), so its derivative estimate jumps wherever an observation
#' enters a window; its second derivative is refused (it needs a kernel
#' with a continuous first derivative: biweight, triweight, Gaussian).
#' Derivatives take no `support`, no binned sums and no bandwidth matrix;
#' the bandwidth rules act on the data as for the density (a derivative
#' is smoother with a larger bandwidth, often by `adjust = 1.5` or 2).
#' `se = TRUE` gives the classical pointwise band `f^(r) -/+ z se` with
#' `se^2 = (sum w_j^2 / W^2) (sum_j w_j L_j^2 / W - f^(r)(g)^2)`,
#' `L_j = K^(r)(u_j) / h^(r + 1)`, from the sums of the squared base
#' kernel (for the Gaussian the library's Gaussian at `h / sqrt(2)`, cut
#' at 5 of those bandwidths) times the squared polynomial: the variance of
#' the estimate, not its bias (`band.type` is not used; the gradient of
#' the triweight has no squared kernel in the library and no band).
#'
#' @section The window:
#' An observation whose distance from a grid point is at most the bandwidth
#' in every coordinate, `abs(x - g) <= h` as R computes it in the units of
#' the data, is inside the window (for spherical kernels: inside the ball,
#' `sum((x - g)^2) <= h^2`); one beyond it is outside, whatever the
#' rounding of the scaled coordinates. The Gaussian is cut off at `5 h` in
#' the first coordinate, which loses a mass of `2 * pnorm(-5)`, about
#' 5.7e-7.
#'
#' @section Default grid:
#' Without `grid`: in one dimension 512 points from `cut` kernel standard
#' deviations (`cut * bw`) below the smallest observation to as far above
#' the largest, as [stats::density()] does (`cut = 3` reaches beyond the
#' support of every compact kernel); in two dimensions a product grid of
#' 101 x 101 points, in three 31 x 31 x 31, over the same ranges
#' (`n`, or `gridsize`, sets the number of points per coordinate; `from`
#' and `to` set the ends in place of `cut`; one point lies at the middle of
#' the range). In more dimensions the grid must be given.
#'
#' The named kernels integrate to 1 (product kernels coordinate by
#' coordinate, spherical kernels over the `d`-dimensional ball), so the
#' estimate does too. Codes outside the named kernels (the product
#' kernel's fallback factor, or a negative `p`, which cuts the Gaussian at
#' 1 bandwidth) are not densities; `kernel_density()` warns about them.
#'
#' @param x Observations: a numeric vector, an `n` by `d` matrix or a data
#'   frame of `d` numeric columns; for the formula method a one-sided
#'   formula `~ x1 + x2` whose variables are the coordinates.
#' @param ... Further arguments of the default method, by name (the
#'   formula method passes them on). No argument is reached by
#'   abbreviation, and a name that is no argument is an error.
#' @param bw The kernel's standard deviation, as [stats::density()]'s `bw`
#'   (one number, or one per coordinate), or a rule name as for
#'   `bandwidth`: an alternative to `bandwidth` (give one of them). The
#'   result's `bw` passed back as `bw` gives the same estimate.
#' @param n,gridsize For the default grid: the number of points per
#'   coordinate (`n` as in [stats::density()]; give one of them).
#' @param from,to For the default grid: its ends (one number, or one per
#'   coordinate), in place of `cut` kernel standard deviations beyond the
#'   data.
#' @param grid Where to estimate: a numeric vector (`d = 1`), an `m` by
#'   `d` matrix or a data frame. Default: see the section Default grid. A
#'   single whole number far outside the data is refused (it is most
#'   likely meant as `n`); `I(g)` evaluates at such a point.
#' @param bandwidth A number, one number per coordinate, a rule name or a
#'   function of the data; see the section Bandwidth. Default `"nrd0"`.
#'   `"cv"` and `"cv-ls"`: cross-validation; `"dpi"`: the direct plug-in;
#'   see below.
#' @inheritParams kernel_weight
#' @param na.rm If `FALSE` (the default), missing or non-finite values in
#'   `x` or `grid` are an error. If `TRUE`, observations with such a value
#'   are dropped (and not counted in `n`) and such grid points get `NA`.
#' @inheritParams convol_sums
#' @param weights `NULL` or one finite, non-negative weight per
#'   observation (for the formula method: an expression evaluated in
#'   `data`). The estimate is normalised by their sum. Only their ratios
#'   matter: they are scaled by a power of two (the largest into `[1, 2)`)
#'   before any sum, so that weights from subnormal numbers up to near the
#'   largest double give the results of the same weights at unit scale (to
#'   the bit where that scale is exact).
#' @param adjust A positive number that multiplies the bandwidth.
#' @param cut For the default grid: how many kernel standard deviations it
#'   reaches beyond the data.
#' @param se If `TRUE`, add standard errors (`se`) and a band (`lower`,
#'   `upper`, at `level`) to the result.
#' @param level The level of the band.
#' @param band.type `"rbc"` (the default) for the robust bias-corrected band,
#'   `"classical"` for the band about the estimate.
#' @param band.bw The robust band's own bandwidth: a rule name (`"SJ"`, the
#'   default) or the kernel's standard deviation.
#' @param simultaneous If `TRUE`, a band that covers the density over the
#'   whole grid at `level` (one dimension).
#' @param bandwidth.matrix If `TRUE`, `bandwidth` selects a full `d` by `d`
#'   bandwidth matrix: `"dpi"` (the plug-in, the default then in two and
#'   three dimensions), `"normal"` (the default in more), `"cv"` or
#'   `"cv-ls"`.
#'   A symmetric positive definite matrix given as `bandwidth` is used as
#'   it is, without this flag. See [bandwidth_matrix].
#' @param binned `FALSE` (the default) for the exact sums; `TRUE` or a
#'   number of bins per coordinate for the binned approximation (see
#'   [binned]).
#' @param span,knn Nearest-neighbour bandwidths: at every grid point the
#'   distance to its `k`-th nearest observation, `k = ceiling(span * n)`
#'   (`span` in `(0, 1]`) or `k = knn` given; in place of `bandwidth`. See
#'   [variable_bandwidth].
#' @param adaptive If `TRUE`, sample-point bandwidths by the square-root law
#'   from the bandwidth `h` (see [variable_bandwidth]).
#' @param deriv `0` (the default) for the density; `1` or `2` for its first
#'   or second derivative in one dimension, `1` for the gradient in two;
#'   see the section Derivatives.
#' @param support `NULL` (the default: no bounds), or the support of the
#'   density: `c(lower, upper)`, in `d` dimensions a 2 x `d` matrix or a
#'   list of pairs; see the section Bounded support. The observations must
#'   lie inside it.
#' @return An object of class `c("kernel_density", "density")` in one
#'   dimension (so that `plot()`, `lines()` and `approx(f$x, f$y)` work as
#'   on a [stats::density()] result), of class `"kernel_density"` in more.
#'   A list with `x` (the grid in one dimension) and `y` (the estimate, in
#'   the order of `grid`; all `NA` when no observation is left), `bw` (the
#'   kernel's standard deviation per coordinate), `n` (observations used),
#'   `call` (without `cluster`, `cores` and `progress`, which change how
#'   the job runs, not its result), `data.name`, `has.na` (`FALSE`), `grid`, `bandwidth` (the
#'   library's `h`), `kernel` (the name, or the codes `c(p, q)`), `type`,
#'   `codes`, `d`, `weights` (those used, or `NULL`), `rule` (the rule's
#'   name, `"function"`, or `NULL`), `axes` (for a default grid: the points
#'   of each coordinate), `names` (a list: `x`, the variables' names, from
#'   the formula, the data frame's or matrix's columns, or the expression
#'   given as `x`; `by_name`, whether [predict()] matches `newdata`'s
#'   columns to them), `terms` (formula method only) and the data for
#'   [predict()]. With `support`: `support` (the 2 x `d` matrix of ends)
#'   and, in one dimension, `mass` (the divisor of the clipped estimate).
#'   With `deriv`: `deriv`, and `y` the derivative (the gradient: a matrix).
#'   See [print.kernel_density()] for the methods.
#' @seealso [kernel_regression()], [convol_sums()], [stats::density()].
#' @examples
#' # Formulas and data frames; predict() by column name.
#' f2 <- kernel_density(~ eruptions + waiting, data = faithful)
#' predict(f2, data.frame(waiting = 55, eruptions = 2))   # 0.0168
#' # density()'s argument names.
#' kernel_density(faithful$eruptions, bw = 0.3, n = 1024, from = 0, to = 7)
#' f <- kernel_density(faithful$waiting)
#' f
#' plot(f)
#' lines(density(faithful$waiting), lty = 2)  # the same standard deviation
#' predict(f, c(55, 80))
#' g <- seq(40, 100, by = 0.5)
#' f6 <- kernel_density(faithful$waiting, g, bandwidth = 6, kernel = "biweight")
#' sum(f6$y) * 0.5    # about 1
#' # The slope of the density of the waiting times, with its band.
#' fd <- kernel_density(faithful$waiting, deriv = 1, kernel = "gaussian", adjust = 1.5,
#'                      se = TRUE)
#' plot(fd)
#' # A positive variable: the density on [0, Inf), with its band.
#' fo <- kernel_density(airquality$Ozone, support = c(0, Inf), na.rm = TRUE, se = TRUE)
#' plot(fo)
#' fcv <- kernel_density(faithful$waiting, bandwidth = "cv", se = TRUE)
#' plot(fcv)
#' plot(fcv, which = "cv")
#' @rdname kernel_density
#' @export
kernel_density.default <- function(x, grid, bandwidth = "nrd0", kernel = "epanechnikov",
    type = c("product", "spherical"), ...,
    bw, adjust = 1, n, from, to, cut = 3, gridsize = NULL, weights = NULL, na.rm = FALSE, se = FALSE, level = 0.95,
    band.type = c("rbc", "classical"), band.bw = "SJ", simultaneous = FALSE,
    binned = FALSE, support = NULL, deriv = 0, bandwidth.matrix = FALSE, span = NULL,
    knn = NULL, adaptive = FALSE, cluster = NULL,
    cores = getOption("tavirel.cores", 1L),
    progress = getOption("tavirel.progress", interactive())) {
  front <- .front(parent.frame())
  call <- if (is.null(front)) .generic_call(sys.call(), "kernel_density") else front$call
  # The common binned call, with fewer steps (R/binned.R).
  if (!missing(binned) && is.null(front)) {
    mc <- match.call()
    fast <- .fast_binned_density(mc, x, substitute(x), if (!missing(grid)) grid,
                                 !missing(grid), bandwidth, kernel, binned, cores, progress, call)
    if (!is.null(fast)) return(fast)
  }
  gname <- if (is.null(front)) "grid" else front$gname
  # Every argument is checked here, before any work on the data.
  no_bw <- missing(bandwidth) && missing(bw)
  .check_dots(call, "kernel_density", ...)
  .check_present(if (!missing(x)) x, missing(x), "x", call)
  has_grid <- !missing(grid)
  if (has_grid) .check_not_null(grid, gname, call)
  if (is.null(front)) {
    nm <- .data_names(x, substitute(x), "x")
    vnames <- list(x = nm$names, by_name = nm$by_name)
    data.name <- .expr_text(substitute(x))
  } else {
    vnames <- front$names[c("x", "by_name")]
    data.name <- front$data.name
  }
  like <- .time_like_of(x, front)
  x <- .frame_data(x, "x", call)
  d <- if (is.matrix(x)) ncol(x) else 1L
  if (has_grid) grid <- .frame_data(grid, gname, call)
  if (has_grid && !is.null(like))
    grid <- .as_real(grid, gname, call, like = like)
  codes <- .kernel_codes(kernel, type, call)
  # A full bandwidth matrix (R/hmatrix.R), checked here.
  hm <- .hm_arg(bandwidth, bw, missing(bandwidth), missing(bw), bandwidth.matrix,
                missing(type), codes, d, binned, call)
  if (!is.null(hm)) codes <- hm$codes
  sd1 <- .kernel_sd(codes, d)
  if (is.null(hm))
    bandwidth <- .check_bandwidth_arg(bandwidth, bw, missing(bandwidth), missing(bw), d,
                                      sd1, TRUE, call)
  # (An argument left at its default needs no check.)
  if (!missing(adjust))
    adjust <- .chk_number(adjust, "adjust", call, "a positive number", 0, open = c(TRUE, FALSE))
  size <- .check_gridsize(gridsize, n, missing(n), d, has_grid, call)
  from <- if (missing(from)) NULL else
    .chk_number(from, "from", call, .per_coordinate("a number", d), len = unique(c(1L, d)))
  to <- if (missing(to)) NULL else
    .chk_number(to, "to", call, .per_coordinate("a number", d), len = unique(c(1L, d)))
  if (has_grid && (!is.null(from) || !is.null(to)))
    .fail(call, "%s the default grid; give %s or `%s`, not both",
          if (is.null(to)) "`from` sets the lower end of" else if (is.null(from))
            "`to` sets the upper end of" else "`from` and `to` set the ends of",
          if (is.null(to) || is.null(from)) "it" else "them", gname)
  if (!is.null(from) && !is.null(to) && any(rep_len(from, d) > rep_len(to, d)))
    .fail(call, "`from` must not exceed `to`, not %s > %s", .describe(from), .describe(to))
  if (!missing(cut)) cut <- .chk_number(cut, "cut", call, "a non-negative number", 0)
  if (!missing(na.rm)) na.rm <- .chk_flag(na.rm, "na.rm", call)
  if (!missing(se)) se <- .chk_flag(se, "se", call)
  if (!missing(level)) level <- .check_level(level, call)
  ba <- if (missing(band.type) && missing(simultaneous))
    list(band = band.type[1L], simultaneous = simultaneous)
  else .check_band_args(band.type, simultaneous, d, call)
  if (!(is.character(band.bw) && length(band.bw) == 1L && !is.na(band.bw) &&
        band.bw %in% .bw_rule_names))
    band.bw <- .chk_number(band.bw, "band.bw", call, "a rule name or a positive number", 0,
                           open = c(TRUE, FALSE))
  bins <- .check_binned(binned, d, call)
  if (!is.null(bins) && se)
    .fail(call, "`se` = TRUE needs the exact sums: use binned = FALSE")
  sup <- .check_support(support, d, call)
  if (!is.null(sup)) {
    .check_support_kernel(codes, d, call)
    .check_support_args(sup, if (is.null(hm)) bandwidth, bins, call, !is.null(hm))
    .check_support_data(sup, x, call)
  }
  deriv <- if (missing(deriv)) 0L
           else .check_density_deriv(deriv, d, codes, sup, bins, ba$simultaneous, !is.null(hm), call)
  vb <- if (missing(span) && missing(knn) && missing(adaptive)) NULL
        else .check_variable(span, knn, adaptive, no_bw, bins, se, ba$band,
                             missing(band.type), ba$simultaneous, "local", d, TRUE, call,
                             matrix_bw = !is.null(hm), bounded = !is.null(sup),
                             deriv = deriv)
  ctl <- .exec_control(cluster, cores, progress, call)
  if (has_grid && gname == "grid") .check_grid_point(grid, x, "n", call)
  mcall <- if (is.null(front)) .result_call(.generic_call(match.call(), "kernel_density")) else front$mcall
  why <- .not_density(codes)
  if (!is.null(why))
    warning(simpleWarning(sprintf("the kernel is not a density: %s", why), call))
  s <- .prepare_smooth(x, NULL, if (has_grid) grid, has_grid, call, na.rm, weights, gname,
                       binned = !is.null(bins))
  if (identical(vb$method, "nn"))   # nearest-neighbour bandwidths (R/variable.R)
    return(.vb_density(s, vb, codes, kernel, sd1, if (!has_grid) list(size = size, from = from,
                       to = to, cut = cut), se, level, ctl, call, mcall, data.name,
                       list(names = vnames, like = like, terms = front$terms), sup))
  if (!is.null(hm))
    return(.hm_density(hm, s, has_grid, size, from, to, cut, adjust, se, level, kernel,
                       ctl, call, mcall, data.name, vnames, x, front))
  bw <- .cv_choice(bandwidth, s, codes, adjust, ctl, call)   # "cv", "cv-ls"
  if (is.null(bw)) bw <- .resolve_bandwidth(bandwidth, s$x, d, codes, adjust, call)
  h <- bw$h
  axes <- NULL
  if (!has_grid) {
    if (!is.null(sup)) {
      ends <- .support_grid_ends(sup, s$x, cut * h * sd1, from, to)
      from <- ends$from
      to <- ends$to
    }
    dg <- .default_grid(s$x, d, cut * h * sd1, size, call, from, to, xrange = s$range)
    s <- .set_grid(s, dg$grid)
    axes <- dg$axes
  }
  if (identical(vb$method, "sqrt-law"))   # sample-point bandwidths (R/variable.R)
    return(.vb_adaptive(s, h, codes, kernel, bw, sd1, axes, se, level, ctl, call, mcall,
                        data.name, list(names = vnames, like = like, terms = front$terms),
                        sup))
  # The bands read the observations sorted: sorted once, here, and the
  # estimate sums them in that order (the same bits; R/bands.R, R/se.R).
  sb <- if (se && d == 1L && is.null(sup) && deriv == 0L) .band_sorted(s)
  obj <- if (!is.null(sup))
    .support_object(s, h, codes, sup, kernel, bw$rule, sd1, axes, ctl, call, mcall, data.name)
  else if (deriv > 0L)
    .deriv_object(s, h, codes, deriv, kernel, bw$rule, sd1, axes, ctl, call, mcall, data.name)
  else .density_object(if (is.null(sb)) s else sb, h, codes, kernel, bw$rule, sd1, axes, ctl,
                       call, mcall, data.name, bins)
  if (!is.null(sb)) obj$data$x <- s$x
  obj$cv <- bw$cv
  obj$names <- vnames
  obj$data$like <- like
  if (!is.null(front$terms)) obj$terms <- front$terms
  if (!se) return(obj)
  if (!is.null(sup)) return(.support_band(obj, s, h, codes, level, ba$simultaneous, ctl, call))
  if (deriv > 0L) return(.deriv_band(obj, s, h, codes, level, ctl, call))
  .density_band(obj, if (is.null(sb)) s else sb, h, band.bw, codes, ba$band, level,
                ba$simultaneous, ctl, call)
}

# The estimate and its result object. s: the data with the grid in place.
.density_object <- function(s, h, codes, kernel, rule, sd1, axes, ctl, call,
                            mcall, data.name, bins = NULL) {
  w <- s$w
  s$ctl <- ctl
  cols <- list(if (is.null(w)) 1 else w)
  sums <- if (is.null(bins)) .kernel_sums(s, cols, h, codes, call, ctl)
          else .binned_sums(s, cols, h, codes, call, ctl, bins)
  total <- if (is.null(w)) s$n else sum(w)
  y <- if (s$n == 0L || !(total > 0)) rep(NA_real_, .nrows(sums))
       else .normalise(as.vector(sums), total, h)
  grid <- .grid_out(s)
  obj <- list(x = if (s$d == 1L) grid else NULL, y = y, bw = h * sd1,
              n = s$n, call = mcall, data.name = data.name, has.na = FALSE,
              grid = grid, bandwidth = h,
              kernel = if (is.character(kernel)) .kernel_name(kernel, call) else codes[1:2],
              type = if (codes[3L] == 1) "product" else "spherical",
              codes = codes, d = s$d, weights = s$orig_weights, rule = rule, axes = axes,
              data = list(x = s$x))
  if (!is.null(bins)) {
    obj$binned <- TRUE
    obj$bins <- .bins_used(sums, bins)
    obj$args <- c(obj$args, list(binned = bins))
  }
  class(obj) <- if (s$d == 1L) c("kernel_density", "density") else "kernel_density"
  obj
}

# The grid in the caller's order, with the points set aside (missing or
# non-finite values, with na.rm = TRUE) back in place as NA.
.grid_out <- function(s) .put_rows_back(s$grid, s$gi, s$m)
