# Variable bandwidths: nearest-neighbour bandwidths at the grid points (the
# balloon density estimate and local polynomial regression) and sample-point
# bandwidths by the square-root law (the density). Everything is exact for
# the bandwidths used, which the result records: the nearest-neighbour
# distance at each grid point is found exactly (src/layer/knn.cpp), and every
# sum is the library's sum at that grid point's bandwidth; the sample-point
# bandwidths are rounded to a ladder of fine steps, and the observations of
# each rung are summed in one library call.

#' Variable bandwidths: nearest neighbours and the square-root law
#'
#' Two kinds of variable bandwidth, both exact for the bandwidths used (which
#' the result records).
#'
#' @section Nearest-neighbour bandwidths (`span`, `knn`):
#' `kernel_density(x, span = 0.3)` and `kernel_regression(x, y, span = 0.3)`
#' take at every grid point `g` the bandwidth `h(g)`, the distance from `g`
#' to its `k`-th nearest observation, `k = ceiling(span * n)` (or
#' `k = knn` given; `span * n` within `1e-9` of a whole number counts as that
#' number). In one dimension the distance is `|x_j - g|` in the units of the
#' data. In `d >= 2` dimensions the coordinates are divided by scales `a_k`,
#' the power of two nearest to each coordinate's standard deviation (a power
#' of two so that the division is exact), and the distance is the largest
#' scaled coordinate difference for product kernels (the window is then the
#' box that holds the `k` nearest) or the Euclidean distance of the scaled
#' differences for spherical kernels (the ball); the bandwidth of coordinate
#' `k` is `h_k(g) = r(g) a_k`, `r(g)` that distance. The density is the
#' balloon estimate
#' `f(g) = sum_j w_j K((x_j - g) / h(g)) / (W prod_k h_k(g))`, `W = sum w_j`
#' (it does not integrate to 1 exactly: each grid point has its own
#' bandwidth); the regression is the local polynomial fit of `degree` 0, 1
#' or 2 at `g` with the bandwidth `h(g)`, as in [kernel_regression()] with
#' that bandwidth. The `k`-th nearest observation lies on the edge of the
#' window, where every kernel but the uniform is 0; the window is closed, so
#' the uniform kernel counts it (and any observation tied with it). A grid
#' point with `k` observations on it has `h(g) = 0` and gets `NA`.
#'
#' In one dimension the balloon density is the generalised nearest-neighbour
#' estimate of Silverman (1986, section 5.2),
#' `f(g) = sum_j K((x_j - g) / d_k(g)) / (n d_k(g))`; with the uniform kernel
#' it is `k / (2 n d_k(g))` (Silverman's section 2.5; the form of
#' Loftsgaarden and Quesenberry, 1965, has `k - 1` in place of `k`) where no
#' observation ties with the `k`-th. Its tails are heavy: at a point `g` far
#' from the data the `k` nearest observations lie near the window's edge,
#' so the estimate falls like `1 / |g|` with the uniform kernel (its integral
#' diverges) and with the Gaussian (whose window reaches past the `k`-th),
#' like `|g|^-(1 + q)` with the kernels `c (1 - u^2)^q` (Epanechnikov
#' `q = 1`, biweight 2, triweight 3). So the kernel matters more than for a
#' fixed bandwidth: in the simulation of `bench/variable.R` the triweight
#' kernel's balloon estimate has a lower integrated squared error than the
#' Epanechnikov one on every skewed density there, and the uniform and the
#' Gaussian kernels far higher ones on its two normal mixtures.
#'
#' The distances are computed exactly in compiled code. In one dimension by
#' bisection over the sorted data for the run of `k` consecutive nearest
#' observations (`O(log n)` per grid point). In two to four dimensions from
#' a grid of cubic cells over the scaled coordinates (about four
#' observations per cell) with a summed-area table of their counts: the
#' smallest box of cells about the grid point that holds `k` observations
#' bounds the distance, the observations of the cells within that bound are
#' measured and the `k`-th smallest selected (`O(k)` per grid point where
#' the data are dense, more in sparse corners). In five or more, from the
#' slab of the data sorted by the first coordinate that holds every
#' observation within a trial distance, widened until it holds `k` of them.
#'
#' The sums are formed per grid point: the compiled layer finds the
#' observations of the window (in one dimension a run of the sorted data;
#' for the compact kernels in two to four dimensions the cells of the box
#' `g -/+ h(g)`; otherwise, the Gaussian among them, the slab
#' `|u_1| <= 5` of the first coordinate), forms their kernel arguments
#' `u = (x_j - g) / h(g)` (the difference rounded once, then the quotient;
#' an observation is in the window when `|u_k| <= 1` as computed) and the
#' response columns (for local polynomials the monomials of `u` times the
#' weights and responses), and calls the library's sum on them in process,
#' one call per grid point (per eight columns). So the cost is that of the
#' fixed-bandwidth estimate whose windows hold `k` observations (about
#' `m k` kernel evaluations for `m` grid points), plus one pass over the
#' window's rows to form the arguments; nothing is binned or interpolated.
#' `cores` and `cluster` are not used.
#'
#' @section The square-root law (`adaptive = TRUE`):
#' `kernel_density(x, adaptive = TRUE)` gives each observation its own
#' bandwidth (Abramson, 1982; Silverman, 1986, section 5.3):
#' `h_j = h lambda_j`, `lambda_j = (f_p(x_j) / G)^(-1/2)` clipped to
#' `[1/10, 10]`, with `h` the bandwidth from `bandwidth` (or `bw`,
#' `adjust`), `f_p` the fixed-bandwidth estimate at `h` (the pilot; its
#' bandwidth is the global one, as in Silverman's construction, so that
#' the square-root law only redistributes the smoothing of `h`) and `G` the
#' weighted geometric mean of `f_p` at the observations of positive weight
#' (so that the factors have geometric mean 1 where no clip acts). The
#' clip bounds the bandwidth of an isolated observation, whose pilot is
#' only its own kernel (`f_p = K(0) / (n h)`, which would give it a factor
#' of order `sqrt(n h G)`: 200 for a normal sample of a million), and of a
#' spike of tied values; the analyses of the law assume such a bound. The
#' factors used are recorded (`variable$clip` is the bound 10). The
#' estimate is `f(g) = sum_j w_j K((g - x_j) / h_j) / (W prod h_j)`, a
#' density. Each `h_j` is rounded to the nearest rung of the ladder
#' `h 2^(i / 32)` (whole `i`; steps of 2.2 %, so `h_j` moves by at most
#' 1.1 %), and the rounded values, which the estimate uses, are recorded
#' (`variable$obs_bandwidth`, in the order of the data). The observations of
#' one rung share one bandwidth and are summed together, by the per-point
#' sums described above with that bandwidth at every grid point (the
#' window `|u_k| <= 1` of `u = (x_j - g) / h_j` as computed), so the cost is
#' that of the fixed estimate plus one pass over the grid per rung (about
#' 32 rungs per doubling of the bandwidth's range, at most 213 with the
#' clip; in one dimension the grid is walked in ascending order and the
#' ends of each window carried from point to point). The pilot, by the same
#' sums at the bandwidth `h`, is computed
#' exactly at the observations for up to 10000 observations (and in three
#' or more dimensions); above, in one and two dimensions, exactly on a grid
#' of spacing at most `h / 4` (at most 4001 points in one dimension, 301
#' per coordinate in two; in one dimension by the fixed estimate's own sums,
#' `kernel_density(x, points, bandwidth = h)`) and interpolated linearly at
#' the observations,
#' which moves `f_p(x_j)` by about 1e-3 relative (median; a few percent at
#' worst in a sparse tail, where the pilot's slope jumps at every
#' `x_j -/+ h`), so that a bandwidth moves by at most about one rung of the
#' ladder (`variable$pilot_method` says which pilot was used).
#'
#' @section Bounded support:
#' In one dimension both kinds take `support = c(lower, upper)` (see
#' [kernel_density()]), with the linear boundary correction of the fixed
#' estimate applied to each kernel at its own bandwidth: with
#' `u = (x_j - g) / h` and the kernel's truncated moments
#' `a_k = int u^k K(u) du` over the window's part inside the support at that
#' bandwidth, the kernel `K(u)` becomes `(a2 - a1 u) K(u) / (a0 a2 - a1^2)`.
#' The balloon estimate does this at `h(g)`, with the nearest-neighbour
#' distance measured with the boundary handled: the `k`-th smallest distance
#' from `g` over the observations and their mirror images across each
#' finite end (`L - (x_j - L)` for `x_j > L`, `U - (x_j - U)` for
#' `x_j < U`; an observation on an end counts once). Near an end the window
#' then holds about `k` points of the density continued by reflection, as
#' in the interior, and `h(g)` is about `k / (2 n f(g))` there too, where
#' the plain distance would be up to twice that (the window's part beyond
#' the end holds no observations); far from the ends no image is among the
#' `k` nearest and the distance is the plain one. The square-root law
#' applies the correction at each `h_j` (the sums of `w K` and `w K u` per
#' rung, the moments per rung and grid point), with the pilot the bounded fixed estimate at `h`
#' (`kernel_density(x, x, bandwidth = h, support = support)`, or on the
#' pilot's points above 10000 observations), so that the factors are not
#' inflated near an end where the plain pilot loses half its mass. Both are
#' clipped at 0 and are 0 outside the support. The sample-point estimate is
#' then divided by its mass over the support (`$mass`), found as for the
#' fixed estimate: the plain estimate's mass (the kernel's) less its part
#' within one window of the largest `h_j` of an end, plus the clipped
#' corrected estimate's part there, by Simpson's rule on 33 points per
#' piece, the pieces at most a window of the smallest `h_j` wide (at most
#' 64 a side). The balloon estimate is not divided (its mass is not 1
#' without a support either). Bands (`se = TRUE`) and more dimensions are
#' not offered with `support`.
#'
#' @section Bands:
#' `se = TRUE` gives the classical pointwise band with the variance at the
#' bandwidths used (density: the formula of [kernel_density()], each kernel
#' at its own bandwidth; regression: the local variance of
#' [kernel_regression()] at `h(g)`). For the regression in one dimension
#' the robust bias-corrected band is also there (the default): the fit of
#' degree `degree + 1` at the same `h(g)` and its variance. The density's
#' robust band and simultaneous bands have no variable-bandwidth form here
#' and are refused.
#'
#' @name variable_bandwidth
#' @references Abramson, I. S. (1982). On bandwidth variation in kernel
#'   estimates: a square root law. Annals of Statistics 10, 1217-1223.
#'
#'   Loftsgaarden, D. O. and Quesenberry, C. P. (1965). A nonparametric
#'   estimate of a multivariate density function. Annals of Mathematical
#'   Statistics 36, 1049-1051.
#'
#'   Terrell, G. R. and Scott, D. W. (1992). Variable kernel density
#'   estimation. Annals of Statistics 20, 1236-1265.
#'
#'   Silverman, B. W. (1986). Density Estimation for Statistics and Data
#'   Analysis. Chapman and Hall, London.
#' @examples
#' f <- kernel_density(faithful$waiting, span = 0.2)
#' plot(f)
#' fa <- kernel_density(faithful$waiting, adaptive = TRUE)
#' lines(fa, col = 2)
#' r <- kernel_regression(dist ~ speed, data = cars, span = 0.3, se = TRUE)
#' plot(r)
#' range(r$bandwidth)   # the bandwidth at each grid point
NULL

# Rungs of the sample-point ladder per doubling of the bandwidth.
.vb_rungs <- 32
# Largest sample for the pilot computed at every observation (one and two
# dimensions; above it, on a grid with linear interpolation).
.vb_pilot_exact <- 10000
# The clip of the local factors: log(f_p(x_j) / G) is limited to
# [-c, c], c = log(100), so that h_j / h stays within [1/10, 10] (up to the
# rounding to a rung) where the pilot is near 0 or has a spike.
.vb_clip <- log(100)

# The checks of span, k and adaptive, with the arguments they exclude.
# Returns NULL (a fixed bandwidth) or list(method, span, k).
.check_variable <- function(span, knn, adaptive, no_bw, bins, se, band, no_band,
                            simultaneous, variance, d, density, call, matrix_bw = FALSE,
                            bounded = FALSE, deriv = 0) {
  if (!is.null(span))
    span <- .chk_number(span, "span", call, "a number in (0, 1]", 0, 1, open = c(TRUE, FALSE))
  k <- knn
  if (!is.null(k))
    k <- .chk_whole(k, "knn", call, "a whole number >= 1", 1, .Machine$integer.max)
  adaptive <- .chk_flag(adaptive, "adaptive", call)
  nn <- !is.null(span) || !is.null(k)
  if (!nn && !adaptive) return(NULL)
  if (!is.null(span) && !is.null(k))
    .fail(call, "`span` and `knn` both set the number of neighbours: give one of them")
  what <- if (adaptive) "`adaptive` = TRUE" else if (is.null(k)) "`span`" else "`knn`"
  if (nn && adaptive)
    .fail(call, "`adaptive` = TRUE sets a bandwidth per observation from `bandwidth`; it does not combine with %s",
          if (is.null(k)) "`span`" else "`knn`")
  if (deriv > 0)
    .fail(call, "%s has no form for derivatives: use deriv = 0 with it", what)
  if (bounded && d > 1L)
    .fail(call, "%s with `support` is offered in one dimension only, not %d", what, d)
  if (bounded && se)
    .fail(call, "`se` = TRUE has no form with `support` and %s: use se = FALSE", what)
  if (adaptive && matrix_bw)
    .fail(call, "`adaptive` = TRUE scales one bandwidth per coordinate; it does not take a bandwidth matrix")
  if (nn && !no_bw)
    .fail(call, "%s sets the bandwidth at every grid point: give %s or `bandwidth` (or `bw`), not both",
          what, what)
  if (!is.null(bins))
    .fail(call, "%s needs the exact sums: use binned = FALSE with it", what)
  if (se) {
    if (band == "rbc" && !no_band && (density || d > 1L))
      .fail(call, "`band.type` = \"rbc\" has no form with %s%s: use band.type = \"classical\"",
            what, if (density) " for the density" else sprintf(" in %d dimensions", d))
    if (simultaneous)
      .fail(call, "`simultaneous` = TRUE has no form with %s: use simultaneous = FALSE", what)
    if (variance == "constant")
      .fail(call, "`variance` = \"constant\" has no form with %s: use variance = \"local\"", what)
  }
  band <- if (density || d > 1L) "classical" else band
  list(method = if (nn) "nn" else "sqrt-law", span = span, k = k, band = band)
}

# The observations as a matrix sorted by the first coordinate, with the
# weights and responses in that order.
.vb_sorted <- function(s, y = NULL) {
  if (is.matrix(s$x)) {
    X <- s$x
    o <- .sort_order(X)
    if (!is.null(o)) X <- X[o, , drop = FALSE]
  } else {
    # One coordinate: sorted with its weights and responses in one
    # compiled pass, then given its dimensions.
    yy <- if (is.null(y)) NULL else if (is.matrix(y)) y else matrix(y, ncol = 1L)
    if (!is.null(yy)) storage.mode(yy) <- "double"
    so <- .Call(C_vb_sort1, as.double(s$x), if (is.null(s$w)) NULL else as.double(s$w), yy)
    X <- so[[1L]]
    dim(X) <- c(length(X), 1L)
    return(list(X = X, w = so[[2L]], Y = so[[3L]], n = nrow(X), d = 1L, order = so[[4L]]))
  }
  storage.mode(X) <- "double"
  w <- s$w
  if (!is.null(w) && !is.null(o)) w <- w[o]
  if (!is.null(y)) {
    y <- if (is.matrix(y)) y else matrix(y, ncol = 1L)
    if (!is.null(o)) y <- y[o, , drop = FALSE]
    storage.mode(y) <- "double"
  }
  list(X = X, w = if (is.null(w)) NULL else as.double(w), Y = y, n = nrow(X), d = ncol(X),
       order = o)
}

# The scales of the distance: 1 in one dimension, else the power of two
# nearest to each coordinate's standard deviation (1 where it is 0).
.vb_scale <- function(X) {
  if (ncol(X) == 1L) return(1)
  sdv <- apply(X, 2L, stats::sd)
  sdv[!is.finite(sdv) | !(sdv > 0)] <- 1
  2^round(log2(sdv))
}

# The number of neighbours for n observations.
.vb_k <- function(vb, n, call) {
  k <- vb$k
  if (is.null(k)) {
    # span * n within 1e-9 of a whole number counts as that number, so
    # that 0.3 * 200 is 60 whatever its rounding.
    t <- vb$span * n
    k <- if (abs(t - round(t)) <= 1e-9 * max(1, t)) round(t) else ceiling(t)
    k <- max(k, 1)
  }
  if (k > n)
    .fail(call, "`knn` must be at most the number of observations, %d, not %d", n, as.integer(k))
  as.double(k)
}

# The k-th nearest distance from every row of G (m x d), and the bandwidths
# h_k = r a_k (an m x d matrix). With a support sup (one coordinate), the
# distance is the k-th smallest over the observations and their mirror
# images across each finite end (L - (x_j - L) for x_j > L, U - (x_j - U)
# for x_j < U, as computed; an observation on an end is its own image and
# counts once; an image that overflows is dropped: it lies beyond the
# largest double, farther than every observation). The images stand in for the mass the support cuts
# off, so that a window about a point near an end holds about k
# observations of the density continued by reflection, as an interior
# window does: h(g) near an end is then about k / (2 n f(g)), where the
# plain distance would be up to twice that.
.vb_nn_bandwidths <- function(D, G, k, scale, codes, sup = NULL) {
  metric <- if (codes[3L] == 1 || D$d == 1L) 0 else 1
  X <- D$X
  if (!is.null(sup) && D$d == 1L) X <- .vb_mirrored(X[, 1L], sup[1L, 1L], sup[2L, 1L])
  r <- .Call(C_knn_dist, X, G, k, as.double(scale), metric)
  list(r = r, H = outer(r, scale))
}

# The sorted observations x with their mirror images across the finite
# ends L and U (sorted: the images of the lower end, x, those of the
# upper), as an n' x 1 matrix.
.vb_mirrored <- function(x, L, U) {
  n <- length(x)
  lo <- hi <- numeric(0)
  # The observations above L are a run at the end of x, those below U one
  # at its start; taken in descending order, their images ascend. An image
  # that overflows is the first (lower end) or last (upper end) of its run.
  if (is.finite(L)) {
    a <- findInterval(L, x)
    if (a < n) lo <- L - (x[n:(a + 1L)] - L)
    if (length(lo) && !is.finite(lo[1L])) lo <- lo[is.finite(lo)]
  }
  if (is.finite(U)) {
    b <- findInterval(U, x, left.open = TRUE)
    if (b > 0L) hi <- U - (x[b:1L] - U)
    if (length(hi) && !is.finite(hi[length(hi)])) hi <- hi[is.finite(hi)]
  }
  v <- c(lo, x, hi)
  dim(v) <- c(length(v), 1L)
  v
}

# The sums of the columns w_j prod u^e (times response yc) at every grid
# point with its own bandwidths (rows of H): an m x nc matrix.
.vb_sums <- function(D, Y, G, H, codes, mon, ycol, call) {
  storage.mode(mon) <- "integer"
  res <- .Call(C_vb_sums, D$X, D$w, Y, G, H, as.double(codes), mon, as.integer(ycol))
  if (is.null(res))
    .fail(call, "the library could not allocate its scratch memory: no result")
  res
}

# Moments of the local polynomial with the basis (one row per term) at every
# grid point with its bandwidths H: S (m x nb x nb) and, for the response
# matrix Y (n x r, sorted as D), T (m x nb x r). The kernel acts at the
# bandwidths H * hfac with codes ck (const multiplies the sums); the
# monomials are in units of H.
.vb_moments <- function(D, G, H, codes, basis, Y = NULL, hfac = 1, ck = codes,
                        const = 1, call = NULL) {
  nb <- nrow(basis)
  pr <- expand.grid(a = seq_len(nb), b = seq_len(nb))
  Smon <- basis[pr$a, , drop = FALSE] + basis[pr$b, , drop = FALSE]
  mon <- unique(Smon)
  sidx <- match(.mon_key(Smon), .mon_key(mon))
  r <- if (is.null(Y)) 0L else ncol(Y)
  allmon <- rbind(mon, basis[rep(seq_len(nb), r), , drop = FALSE])
  ycol <- c(rep(0L, nrow(mon)), rep(seq_len(r), each = nb))
  M <- .vb_sums(D, Y, G, H * hfac, ck, allmon, ycol, call) * const
  # Monomials in units of H * hfac back to units of H.
  if (hfac != 1) M <- M * rep(hfac^rowSums(allmon), each = nrow(G))
  m <- nrow(G)
  S <- array(M[, sidx], c(m, nb, nb))
  Tm <- if (r) array(M[, nrow(mon) + seq_len(nb * r)], c(m, nb, r)) else NULL
  list(S = S, T = Tm)
}

# The default grid of a nearest-neighbour density: the data's range widened
# by `cut` kernel standard deviations at the bandwidth of the centre of the
# data's bounding box (and limited to the support sup, if given).
.vb_default_grid <- function(s, D, k, scale, codes, sd1, size, from, to, cut, call,
                             sup = NULL) {
  centre <- apply(D$X, 2L, function(v) mean(range(v)))
  r0 <- .vb_nn_bandwidths(D, matrix(centre, 1L), k, scale, codes, sup)$r
  reach <- cut * sd1 * r0 * scale
  if (!is.null(sup)) {
    # Within the support.
    ends <- .support_grid_ends(sup, s$x, reach, from, to)
    from <- ends$from
    to <- ends$to
  }
  .default_grid(s$x, D$d, reach, size, call, from, to)
}

# The nearest-neighbour density (the balloon estimate) and its result object.
# s: the data record (without a grid when grid_args is a list: size, from,
# to, cut for the default grid).
.vb_density <- function(s, vb, codes, kernel, sd1, grid_args, se, level, ctl,
                        call, mcall, data.name, extra, sup = NULL) {
  D <- .vb_sorted(s)
  d <- s$d
  k <- if (s$n > 0L) .vb_k(vb, s$n, call) else NA_real_
  scale <- if (s$n > 0L) .vb_scale(D$X) else rep(1, d)
  axes <- NULL
  if (!is.null(grid_args)) {
    if (s$n == 0L)
      .fail(call, "`grid` has no default without observations; give the grid points")
    dg <- .vb_default_grid(s, D, k, scale, codes, sd1, grid_args$size, grid_args$from,
                           grid_args$to, grid_args$cut, call, sup)
    s <- .set_grid(s, dg$grid)
    axes <- dg$axes
  }
  G <- if (is.matrix(s$grid)) s$grid else matrix(s$grid, ncol = 1L)
  storage.mode(G) <- "double"
  m <- nrow(G)
  W <- if (is.null(D$w)) s$n else sum(D$w)
  if (s$n == 0L || !(W > 0) || m == 0L) {
    H <- matrix(NA_real_, m, d)
    y <- rep(NA_real_, m)
  } else {
    H <- .vb_nn_bandwidths(D, G, k, scale, codes, sup)$H
    ph <- apply(H, 1L, prod)
    if (is.null(sup)) {
      S0 <- .vb_sums(D, NULL, G, H, codes, matrix(0L, 1L, d), 0L, call)[, 1L]
      y <- S0 / W / ph
    } else {
      M <- .vb_sums(D, NULL, G, H, codes, matrix(0:1, 2L, 1L), c(0L, 0L), call)
      y <- .vb_bounded_combine(M, G[, 1L], H[, 1L], codes, sup) / W / ph
      y <- ifelse(G[, 1L] >= sup[1L, 1L] & G[, 1L] <= sup[2L, 1L], pmax(y, 0), 0)
    }
  }
  place <- function(v) .put_rows_back(v, s$gi, s$m)
  Hout <- place(H)
  if (d == 1L) Hout <- as.vector(Hout)
  grid <- .grid_out(s)
  obj <- list(x = if (d == 1L) grid else NULL, y = as.vector(place(y)), bw = Hout * sd1,
              n = s$n, call = mcall, data.name = data.name, has.na = FALSE,
              grid = grid, bandwidth = Hout,
              kernel = if (is.character(kernel)) .kernel_name(kernel, call) else codes[1:2],
              type = if (codes[3L] == 1) "product" else "spherical",
              codes = codes, d = d, weights = s$orig_weights, rule = NULL, axes = axes,
              data = list(x = s$x),
              variable = list(method = "nn", span = vb$span, k = k, scale = scale,
                              distance = if (d == 1L) "absolute" else if (codes[3L] == 1)
                                "maximum" else "Euclidean"),
              args = c(if (is.null(vb$k)) list(span = vb$span) else list(knn = vb$k),
                       if (!is.null(sup)) list(support = sup)))
  if (!is.null(sup)) obj$support <- sup
  obj <- .vb_extra(obj, extra)
  class(obj) <- if (d == 1L) c("kernel_density", "density") else "kernel_density"
  if (!se) return(obj)
  v <- rep(NA_real_, m)
  if (s$n > 0L && W > 0 && m > 0L) {
    sq <- .kernel_square(codes, d)
    if (is.null(sq)) .fail_se_kernel(codes, d, call)
    Q <- .vb_sums(D, NULL, G, H * sq$hfac, sq$codes, matrix(0L, 1L, d), 0L, call)[, 1L] *
      sq$const
    w <- if (is.null(D$w)) rep(1, D$n) else D$w
    v <- sum(w^2) / W^2 * (Q / (W * ph^2) - y^2)
    v <- sqrt(pmax(v, 0))
  }
  .vb_density_band(obj, as.vector(place(v)), level)
}

# The classical density band put into obj (lower end cut at 0).
.vb_density_band <- function(obj, se, level) {
  b <- .band(obj$y, se, level)
  obj$se <- se
  obj$centre <- obj$y
  obj$lower <- pmax(b$lower, 0)
  obj$upper <- b$upper
  obj$level <- level
  obj$band <- "classical"
  obj$simultaneous <- FALSE
  obj$crit <- stats::qnorm((1 + level) / 2)
  obj
}

# The linear boundary correction of one-dimensional sums with a bandwidth
# per grid point: M the m x 2 sums of w K(u) and w K(u) u, u = (x - g) / h,
# at the points g with bandwidths h; the combination (a2 M1 - a1 M2) /
# (a0 a2 - a1^2) of R/support.R with the kernel's truncated moments over
# the window's part inside the support, each point at its own bandwidth
# (before the division by W h and the clip at 0).
.vb_bounded_combine <- function(M, g, h, codes, sup) {
  wk <- .window(codes[1L])
  lo <- pmax(-wk, (sup[1L, 1L] - g) / h)
  hi <- pmax(pmin(wk, (sup[2L, 1L] - g) / h), lo)
  ok <- is.finite(lo) & is.finite(hi)
  out <- rep(NA_real_, length(g))
  if (any(ok)) {
    cf <- .support_coef(list(.trunc_moments(codes, lo[ok], hi[ok])), matrix(0:1, 2L, 1L))
    out[ok] <- rowSums(cf * M[ok, , drop = FALSE])
  }
  out
}

# Names, the data's time class and the formula's terms.
.vb_extra <- function(obj, extra) {
  obj$names <- extra$names
  obj$data$like <- extra$like
  if (!is.null(extra$terms)) obj$terms <- extra$terms
  obj
}

# The pilot, the fixed-bandwidth estimate at bandwidth h, at every
# observation of the sorted data D (s: the data record).
.vb_pilot <- function(s, D, h, codes, ctl, call, axis_only = FALSE) {
  d <- D$d
  W <- if (is.null(D$w)) D$n else sum(D$w)
  # The fixed estimate at the rows of G: the sums of .vb_sums() with the
  # bandwidth h at every point.
  at <- function(G) {
    G <- if (is.matrix(G)) G else matrix(G, ncol = 1L)
    storage.mode(G) <- "double"
    H <- matrix(h, nrow(G), d, byrow = TRUE)
    .vb_sums(D, NULL, G, H, codes, matrix(0L, 1L, d), 0L, call)[, 1L] / W / prod(h)
  }
  if (D$n <= .vb_pilot_exact || d > 2L) return(at(if (d == 1L) D$X[, 1L] else D$X))
  axis <- function(k, most) {
    rg <- if (k == 1L) D$X[c(1L, D$n), 1L] else range(D$X[, k])
    len <- min(most, max(2, ceiling(diff(rg) / (h[k] / 4)) + 1))
    seq(rg[1L], rg[2L], length.out = len)
  }
  if (d == 1L) {
    # Linear interpolation on the equally spaced points a1 (the cell of
    # each observation by its offset; the last cell closed); the pilot
    # there is the fixed estimate's sums at h (on the sorted data, serial),
    # the values of kernel_density(x, a1, bandwidth = h).
    a1 <- axis(1L, 4001L)
    sp <- .data_record(D$X, NULL, a1, D$n, length(a1), 1L, w = D$w, sorted = TRUE)
    lc <- ctl
    lc$cores <- 1L
    lc$cluster <- NULL
    F1 <- as.vector(.kernel_sums(sp, list(if (is.null(D$w)) 1 else D$w), h, codes, call, lc)) /
      W / h
    step <- (a1[length(a1)] - a1[1L]) / (length(a1) - 1L)
    if (axis_only) return(list(values = F1, a0 = a1[1L], step = step))
    t <- (D$X[, 1L] - a1[1L]) / step
    i <- pmax(pmin(floor(t), length(a1) - 2L), 0)
    fr <- pmin(pmax(t - i, 0), 1)
    return(F1[i + 1] * (1 - fr) + F1[i + 2] * fr)
  }
  a1 <- axis(1L, 301L)
  a2 <- axis(2L, 301L)
  Fg <- matrix(at(unname(as.matrix(expand.grid(a1, a2)))), length(a1), length(a2))
  # Bilinear interpolation on the product grid.
  i <- pmin(findInterval(D$X[, 1L], a1, rightmost.closed = TRUE), length(a1) - 1L)
  j <- pmin(findInterval(D$X[, 2L], a2, rightmost.closed = TRUE), length(a2) - 1L)
  t1 <- (D$X[, 1L] - a1[i]) / (a1[i + 1L] - a1[i])
  t2 <- (D$X[, 2L] - a2[j]) / (a2[j + 1L] - a2[j])
  nr <- length(a1)
  f00 <- Fg[i + nr * (j - 1L)]
  f10 <- Fg[i + 1L + nr * (j - 1L)]
  f01 <- Fg[i + nr * j]
  f11 <- Fg[i + 1L + nr * j]
  (1 - t1) * (1 - t2) * f00 + t1 * (1 - t2) * f10 + (1 - t1) * t2 * f01 + t1 * t2 * f11
}

# The square-root law's bandwidth factors 2^(i / .vb_rungs) of the sorted
# observations (the rung i, 0 for observations of weight 0), with the pilot
# and its geometric mean.
.vb_sqrt_law <- function(s, D, h, codes, ctl, call, fp = NULL) {
  if (is.null(fp)) fp <- .vb_pilot(s, D, h, codes, ctl, call)
  pos <- fp > 0
  if (!is.null(D$w)) pos <- pos & D$w > 0
  lf <- log(fp)
  lG <- if (is.null(D$w)) sum(lf) / D$n else sum(D$w[pos] * lf[pos]) / sum(D$w[pos])
  clip <- function(t) pmin(.vb_clip, pmax(-.vb_clip, t))
  if (all(pos)) {
    rung <- round((-0.5 * .vb_rungs / log(2)) * clip(lf - lG))
  } else {
    rung <- rep(0, D$n)
    rung[pos] <- round((-0.5 * .vb_rungs / log(2)) * clip(lf[pos] - lG))
  }
  list(rung = rung, pilot = fp, G = exp(lG))
}

# The sample-point (square-root law) density and its result object at the
# global bandwidth h (bw: the resolved bandwidth with its rule; s with the
# grid in place).
.vb_adaptive <- function(s, h, codes, kernel, bw, sd1, axes, se, level, ctl, call, mcall,
                         data.name, extra, sup = NULL) {
  D <- .vb_sorted(s)
  m <- .nrows(s$grid)
  d <- s$d
  W <- if (is.null(D$w)) D$n else sum(D$w)
  grid <- .grid_out(s)
  obj <- list(x = if (d == 1L) grid else NULL, y = rep(NA_real_, .nrows(grid)), bw = h * sd1,
              n = s$n, call = mcall, data.name = data.name, has.na = FALSE,
              grid = grid, bandwidth = h,
              kernel = if (is.character(kernel)) .kernel_name(kernel, call) else codes[1:2],
              type = if (codes[3L] == 1) "product" else "spherical",
              codes = codes, d = d, weights = s$orig_weights, rule = bw$rule, axes = axes,
              data = list(x = s$x), cv = bw$cv,
              variable = list(method = "sqrt-law", rungs = .vb_rungs, obs_bandwidth = NULL),
              args = c(list(adaptive = TRUE), if (!is.null(sup)) list(support = sup)))
  if (!is.null(sup)) obj$support <- sup
  obj <- .vb_extra(obj, extra)
  class(obj) <- if (d == 1L) c("kernel_density", "density") else "kernel_density"
  if (s$n == 0L || !(W > 0)) {
    if (se) obj <- .vb_density_band(obj, rep(NA_real_, length(obj$y)), level)
    return(obj)
  }
  sq <- if (se) .kernel_square(codes, d)
  if (se && is.null(sq)) .fail_se_kernel(codes, d, call)
  if (!is.null(sup)) return(.vb_adaptive_bounded(obj, s, D, h, codes, kernel, sd1, sup, ctl, call))
  if (d == 1L) return(.vb_adaptive_1d(obj, s, D, h, codes, sq, se, level, W, ctl, call))
  law <- .vb_sqrt_law(s, D, h, codes, ctl, call)
  f <- numeric(m)
  Q <- numeric(m)
  # One library call per rung, over the observations of that rung (in
  # their sorted order: the radix order is stable).
  ri <- as.integer(law$rung)
  o <- order(ri, method = "radix")
  runs <- rle(ri[o])
  ends <- cumsum(runs$lengths)
  G <- if (is.matrix(s$grid)) s$grid else matrix(s$grid, ncol = 1L)
  storage.mode(G) <- "double"
  mon0 <- matrix(0L, 1L, d)
  for (c in seq_along(ends)) {
    rows <- o[(ends[c] - runs$lengths[c] + 1L):ends[c]]
    hc <- h * 2^(runs$values[c] / .vb_rungs)
    Dc <- list(X = D$X[rows, , drop = FALSE], w = if (is.null(D$w)) NULL else D$w[rows],
               n = length(rows), d = d)
    H <- matrix(hc, m, d, byrow = TRUE)
    f <- f + .vb_sums(Dc, NULL, G, H, codes, mon0, 0L, call)[, 1L] / prod(hc)
    if (se)
      Q <- Q + .vb_sums(Dc, NULL, G, H * sq$hfac, sq$codes, mon0, 0L, call)[, 1L] *
        sq$const / prod(hc)^2
  }
  f <- f / W
  place <- function(v) as.vector(.put_rows_back(matrix(v, ncol = 1L), s$gi, s$m))
  obj$y <- place(f)
  fac <- 2^(law$rung / .vb_rungs)
  hobs <- if (d == 1L) fac * h else outer(fac, h)
  back <- seq_len(D$n)
  if (!is.null(D$order)) back[D$order] <- seq_len(D$n)
  obj$variable <- list(method = "sqrt-law", rungs = .vb_rungs, clip = exp(.vb_clip / 2),
                       obs_bandwidth = if (d == 1L) hobs[back] else hobs[back, , drop = FALSE],
                       pilot = law$pilot[back], G = law$G,
                       pilot_method = if (D$n <= .vb_pilot_exact || d > 2L) "exact" else "interpolated",
                       classes = length(ends))
  if (!se) return(obj)
  w <- if (is.null(D$w)) rep(1, D$n) else D$w
  v <- sum(w^2) / W^2 * (Q / W - f^2)
  .vb_density_band(obj, place(sqrt(pmax(v, 0))), level)
}

# The square-root law on a bounded support (one coordinate): the pilot is
# the bounded fixed estimate at h (clipped at 0 and divided by its mass, as
# kernel_density(x, support = sup) gives it), at the observations or on
# the pilot's equally spaced points and interpolated as .vb_pilot() does;
# each observation's kernel carries the linear boundary correction at its
# own bandwidth, f(g) = sum_j w_j (a2 - a1 u_j) K(u_j) / ((a0 a2 - a1^2)
# W h_j) with the truncated moments at g and h_j; the sum is clipped at 0
# and divided by its mass over the support (.support_mass() on the points
# of .vb_mass_zone(): the plain estimate's mass, that of the kernel, less
# its part near the ends plus the clipped corrected estimate's part there).
# One call of the sums per rung (over the grid and the mass's points), as
# in d >= 2.
.vb_adaptive_bounded <- function(obj, s, D, h, codes, kernel, sd1, sup, ctl, call) {
  W <- if (is.null(D$w)) D$n else sum(D$w)
  at <- function(pts) .support_object(.set_grid(s, pts), h, codes, sup, kernel, NULL, sd1,
                                      NULL, ctl, call, NULL, NULL)$y
  x <- D$X[, 1L]
  exact <- D$n <= .vb_pilot_exact
  if (exact) {
    fp <- at(x)
  } else {
    len <- min(4001L, max(2, ceiling((x[D$n] - x[1L]) / (h / 4)) + 1))
    a1 <- seq(x[1L], x[D$n], length.out = len)
    F1 <- at(a1)
    step <- (a1[len] - a1[1L]) / (len - 1L)
    t <- (x - a1[1L]) / step
    i <- pmax(pmin(floor(t), len - 2L), 0)
    fr <- pmin(pmax(t - i, 0), 1)
    fp <- F1[i + 1] * (1 - fr) + F1[i + 2] * fr
  }
  law <- .vb_sqrt_law(s, D, h, codes, ctl, call, fp = fp)
  hmax <- h * 2^(max(law$rung) / .vb_rungs)
  hmin <- h * 2^(min(law$rung) / .vb_rungs)
  z <- .vb_mass_zone(hmax, hmin, codes, sup, call)
  m <- .nrows(s$grid)
  g <- c(as.double(s$grid), z$pts)
  G <- matrix(g, ncol = 1L)
  f <- plain <- numeric(length(g))
  ri <- as.integer(law$rung)
  o <- order(ri, method = "radix")
  runs <- rle(ri[o])
  ends <- cumsum(runs$lengths)
  for (c in seq_along(ends)) {
    rows <- o[(ends[c] - runs$lengths[c] + 1L):ends[c]]
    hc <- h * 2^(runs$values[c] / .vb_rungs)
    Dc <- list(X = D$X[rows, , drop = FALSE], w = if (is.null(D$w)) NULL else D$w[rows],
               n = length(rows), d = 1L)
    M <- .vb_sums(Dc, NULL, G, matrix(hc, length(g), 1L), codes, matrix(0:1, 2L, 1L),
                  c(0L, 0L), call)
    f <- f + .vb_bounded_combine(M, g, rep(hc, length(g)), codes, sup) / hc
    plain <- plain + M[, 1L] / hc
  }
  f <- f / W
  plain <- plain / W
  zi <- m + seq_along(z$pts)
  mass <- .support_mass(z, f[zi], plain[zi], codes)
  f <- f[seq_len(m)]
  g <- g[seq_len(m)]
  f <- ifelse(g >= sup[1L, 1L] & g <= sup[2L, 1L], pmax(f, 0), 0) / mass
  obj$y <- as.vector(.put_rows_back(matrix(f, ncol = 1L), s$gi, s$m))
  obj$mass <- mass
  back <- seq_len(D$n)
  if (!is.null(D$order)) back[D$order] <- seq_len(D$n)
  obj$variable <- list(method = "sqrt-law", rungs = .vb_rungs, clip = exp(.vb_clip / 2),
                       obs_bandwidth = h * 2^(law$rung[back] / .vb_rungs),
                       pilot = fp[back], G = law$G,
                       pilot_method = if (exact) "exact" else "interpolated",
                       classes = length(ends))
  obj
}

# The quadrature points of the bounded sample-point estimate's mass, as
# .support_zone() for the fixed one: the zone within one window of the
# largest bandwidth hmax of each finite end, split at the end, in pieces of
# at most one window of the smallest bandwidth hmin (at most 64 per side),
# Simpson's rule on 33 points per piece; list(pts, wts, ins) or NULL.
.vb_mass_zone <- function(hmax, hmin, codes, sup, call) {
  L <- sup[1L, 1L]
  U <- sup[2L, 1L]
  wh <- .window(codes[1L]) * hmax
  ends <- c(L, U)[is.finite(c(L, U))]
  if (!length(ends)) return(NULL)
  if (!all(is.finite(c(ends - wh, ends + wh))))
    .fail(call, "`bandwidth` is too large for `support`: the window about an end reaches beyond the largest double")
  br <- sort(unique(c(ends - wh, ends, ends + wh)))
  a <- br[-length(br)]
  b <- br[-1L]
  keep <- vapply((a + b) / 2, function(v) any(abs(v - ends) < wh), TRUE)
  a <- a[keep]
  b <- b[keep]
  k <- min(64L, max(1L, ceiling(hmax / hmin)))
  cut <- function(u, v) seq(u, v, length.out = k + 1L)
  br2 <- lapply(seq_along(a), function(i) cut(a[i], b[i]))
  a <- unlist(lapply(br2, function(v) v[-length(v)]))
  b <- unlist(lapply(br2, function(v) v[-1L]))
  N <- .support_quad(codes)
  sw <- c(1, rep(c(4, 2), N / 2 - 1), 4, 1) / 3
  list(pts = as.double(unlist(Map(function(u, v) seq(u, v, length.out = N + 1L), a, b))),
       wts = as.double(unlist(Map(function(u, v) sw * (v - u) / N, a, b))),
       ins = rep((a + b) / 2 > L & (a + b) / 2 < U, each = N + 1L))
}

# The square-root law in one coordinate, in one compiled pass
# (tl_sqrt_law_1d): the pilot at the observations (or on its equally spaced
# points, interpolated there), the rungs, and the sums of every rung at the
# grid. obj: the result without the estimate.
.vb_adaptive_1d <- function(obj, s, D, h, codes, sq, se, level, W, ctl, call) {
  pil <- .vb_pilot(s, D, h, codes, ctl, call, axis_only = TRUE)
  if (!is.list(pil)) pil <- list(values = pil, a0 = 0, step = 0)
  G <- as.double(s$grid)
  # D$X (n x 1) is read as the vector of sorted observations; the rungs
  # and the pilot come back in the data's order.
  res <- .Call(C_sqrt_law_1d, D$X, D$w, as.double(pil$values), as.double(pil$a0),
               as.double(pil$step), G, as.double(h), as.double(.vb_rungs), as.double(codes),
               if (se) as.double(c(sq$codes, sq$hfac, sq$const)), as.double(.vb_clip), D$order)
  if (is.null(res))
    .fail(call, "the library could not allocate its scratch memory: no result")
  place <- function(v) as.vector(.put_rows_back(matrix(v, ncol = 1L), s$gi, s$m))
  f <- res[[1L]] / W
  obj$y <- place(f)
  # h 2^(i / L) once per rung, then looked up.
  rung <- res[[3L]]
  lo <- min(rung)
  ladder <- h * 2^((lo:max(rung)) / .vb_rungs)
  obj$variable <- list(method = "sqrt-law", rungs = .vb_rungs, clip = exp(.vb_clip / 2),
                       obs_bandwidth = ladder[rung - (lo - 1L)],
                       pilot = res[[4L]], G = exp(res[[5L]][1L]),
                       pilot_method = if (D$n <= .vb_pilot_exact) "exact" else "interpolated",
                       classes = as.integer(res[[5L]][2L]))
  if (!se) return(obj)
  w <- if (is.null(D$w)) rep(1, D$n) else D$w
  v <- sum(w^2) / W^2 * (res[[2L]] / W - f^2)
  .vb_density_band(obj, place(sqrt(pmax(v, 0))), level)
}

# The nearest-neighbour local polynomial regression and its result object.
.vb_regression <- function(s, vb, codes, kernel, degree, deriv, grid_args, se, level, ctl,
                           call, mcall, data.name, extra) {
  d <- s$d
  D <- .vb_sorted(s, s$y)
  r <- ncol(D$Y)
  k <- if (s$n > 0L) .vb_k(vb, s$n, call) else NA_real_
  scale <- if (s$n > 0L) .vb_scale(D$X) else rep(1, d)
  axes <- NULL
  if (!is.null(grid_args)) {
    dg <- .default_grid(s$x, d, rep(0, d), grid_args$size, call)
    s <- .set_grid(s, dg$grid)
    axes <- dg$axes
  }
  G <- if (is.matrix(s$grid)) s$grid else matrix(s$grid, ncol = 1L)
  storage.mode(G) <- "double"
  m <- nrow(G)
  # Responses centred by their weighted mean (degree >= 1), as for the
  # fixed bandwidth.
  w <- D$w
  ybar <- rep(0, r)
  if (degree > 0L && D$n > 0L) {
    ybar <- if (is.null(w)) colMeans(D$Y) else
      if (sum(w) > 0) colSums(D$Y * w) / sum(w) else colMeans(D$Y)
    D$Y <- D$Y - rep(ybar, each = D$n)
  }
  fit <- matrix(NA_real_, m, r)
  H <- matrix(NA_real_, m, d)
  band <- NULL
  if (D$n > 0L && m > 0L) {
    H <- .vb_nn_bandwidths(D, G, k, scale, codes)$H
    fac <- if (deriv == 0L) 1 else 1 / H[, 1L]
    basis <- .lp_basis(d, degree)
    mo <- .vb_moments(D, G, H, codes, basis, D$Y, call = call)
    a <- .lp_invcol(mo$S, deriv + 1L)
    for (c in seq_len(r)) {
      if (degree == 0L) {
        s0 <- mo$S[, 1L, 1L]
        fit[, c] <- ifelse(s0 > 0, mo$T[, 1L, c] / s0, NA_real_)
      } else {
        fit[, c] <- rowSums(a * .lp_slab(mo$T, c)) * fac + if (deriv == 0L) ybar[c] else 0
      }
    }
    if (se) band <- .vb_lp_band(D, G, H, codes, degree, deriv, vb$band, level, ybar, call)
  }
  place <- function(v) .put_rows_back(v, s$gi, s$m)
  shape <- function(v) {
    v <- place(v)
    if (is.matrix(s$y)) {
      colnames(v) <- colnames(s$y)
      v
    } else {
      as.vector(v)
    }
  }
  Hout <- place(H)
  if (d == 1L) Hout <- as.vector(Hout)
  grid <- .grid_out(s)
  f <- shape(fit)
  obj <- list(grid = grid, x = if (d == 1L) grid else NULL, fit = f, y = f,
              bandwidth = Hout, bw = Hout * .kernel_sd(codes, d),
              kernel = if (is.character(kernel)) .kernel_name(kernel, call) else codes[1:2],
              type = if (codes[3L] == 1) "product" else "spherical",
              codes = codes, n = s$n, d = d, degree = degree, deriv = deriv,
              weights = s$orig_weights, rule = NULL, axes = axes, call = mcall,
              data.name = data.name, data = list(x = s$x, y = s$y),
              variable = list(method = "nn", span = vb$span, k = k, scale = scale,
                              distance = if (d == 1L) "absolute" else if (codes[3L] == 1)
                                "maximum" else "Euclidean"),
              args = c(list(degree = degree, deriv = deriv),
                       if (is.null(vb$k)) list(span = vb$span) else list(knn = vb$k)))
  obj <- .vb_extra(obj, extra)
  class(obj) <- "kernel_regression"
  if (!se) return(obj)
  if (is.null(band)) {
    na <- matrix(NA_real_, m, r)
    band <- list(centre = na, se = na, sigma2 = na, crit = rep(NA_real_, m), band = vb$band)
  }
  obj$se <- shape(band$se)
  obj$centre <- shape(band$centre)
  crit <- as.vector(place(matrix(band$crit, ncol = 1L)))
  obj$lower <- obj$centre - crit * obj$se
  obj$upper <- obj$centre + crit * obj$se
  obj$level <- level
  obj$band <- band$band
  obj$simultaneous <- FALSE
  obj$crit <- crit
  obj$sigma2 <- shape(if (is.null(s$log2w)) band$sigma2 else .ldexp(band$sigma2, s$log2w))
  obj
}

# The band of the nearest-neighbour local polynomial fit by the local
# variance at the bandwidths H: classical (centred at the degree-p fit) or
# robust bias-corrected (the degree p + 1 fit and its variance), as for the
# fixed bandwidth (R/bands.R), every moment at the grid point's own
# bandwidth. D$Y centred by ybar. Returns list(centre, se, sigma2, crit,
# band), m x r matrices in the order of G.
.vb_lp_band <- function(D, G, H, codes, degree, deriv, band, level, ybar, call) {
  d <- D$d
  q <- if (band == "rbc") degree + 1L else degree
  sq <- .kernel_square(codes, d)
  if (is.null(sq)) .fail_se_kernel(codes, d, call)
  r <- ncol(D$Y)
  w <- D$w
  extra <- cbind(D$Y, D$Y^2)
  if (!is.null(w)) extra <- cbind(extra, ifelse(w > 0, 1 / w, 0))
  basis <- .lp_basis(d, q)
  nb <- nrow(basis)
  m <- nrow(G)
  mo <- .vb_moments(D, G, H, codes, basis, extra, call = call)
  Q <- .vb_moments(D, G, H, codes, basis, NULL, hfac = sq$hfac, ck = sq$codes,
                   const = sq$const, call = call)$S
  Sinv <- lapply(seq_len(nb), function(i) .lp_invcol(mo$S, i))
  a <- Sinv[[deriv + 1L]]
  fac <- if (deriv == 0L) 1 else 1 / H[, 1L]
  vq <- numeric(m)
  tr <- numeric(m)
  for (i in seq_len(nb)) for (j in seq_len(nb)) {
    vq <- vq + a[, i] * Q[, i, j] * a[, j]
    tr <- tr + Sinv[[j]][, i] * Q[, i, j]
  }
  count <- if (is.null(w)) mo$S[, 1L, 1L] else mo$T[, 1L, 2L * r + 1L]
  df <- count - tr
  okdf <- !is.na(df) & df > 1e-8 * mo$S[, 1L, 1L]
  centre <- se <- s2 <- matrix(NA_real_, m, r)
  for (c in seq_len(r)) {
    Tc <- .lp_slab(mo$T, c)
    b <- vapply(seq_len(nb), function(i) rowSums(Sinv[[i]] * Tc), numeric(m))
    if (!is.matrix(b)) dim(b) <- c(m, nb)
    rss <- mo$T[, 1L, r + c] - rowSums(b * Tc)
    sig <- ifelse(okdf, pmax(rss, 0) / df, NA_real_)
    centre[, c] <- b[, deriv + 1L] * fac + if (deriv == 0L) ybar[c] else 0
    s2[, c] <- sig
    se[, c] <- sqrt(pmax(vq, 0) * sig) * fac
  }
  wbar <- if (is.null(w)) 1 else mean(w)
  nu <- pmax(mo$S[, 1L, 1L]^2 / (Q[, 1L, 1L] * wbar) - nb, 1)
  crit <- stats::qt((1 + level) / 2, ifelse(is.finite(nu), nu, 1))
  list(centre = centre, se = se, sigma2 = s2, crit = crit, band = band)
}

# The bandwidth as print and plot show it: the fixed h, the range of the
# nearest-neighbour bandwidths, or the square-root law's global h.
.bandwidth_text <- function(x) {
  v <- x$variable
  if (is.null(v)) return(paste0("h = ", .fmt(x$bandwidth)))
  if (identical(v$method, "nn")) {
    H <- if (is.matrix(x$bandwidth)) x$bandwidth else matrix(x$bandwidth, ncol = 1L)
    rg <- apply(H, 2L, function(z) if (any(is.finite(z))) range(z[is.finite(z)]) else c(NA, NA))
    return(paste0("h = ", paste(vapply(rg[1L, ], .fmt, ""), vapply(rg[2L, ], .fmt, ""),
                                sep = " to ", collapse = ", "),
                  " (", if (is.null(v$span)) "" else paste0("span ", .fmt(v$span), ", "),
                  "k = ", v$k, " nearest)"))
  }
  paste0("h = ", .fmt(x$bandwidth), " x (pilot / G)^(-1/2)")
}

# The print line of a variable bandwidth (NULL for a fixed one).
.variable_line <- function(x) {
  v <- x$variable
  if (is.null(v)) return(NULL)
  if (identical(v$method, "nn"))
    return(paste0("Bandwidth: nearest neighbours, ", .bandwidth_text(x),
                  if (x$d > 1L) paste0("; ", v$distance, " distance on coordinates / ",
                                       paste(.fmt(v$scale), collapse = ", ")) else ""))
  paste0("Bandwidth: square-root law, ", .bandwidth_text(x),
         if (!is.null(v$classes)) paste0("; ", v$classes, " bandwidth classes, steps of 2^(1/",
                                         v$rungs, ")") else "")
}
