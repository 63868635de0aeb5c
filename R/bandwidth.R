# Bandwidths: numeric bandwidths, rule names and functions of the data, the
# per-kernel factor that turns a standard deviation into the library's
# bandwidth, and adjust.
#
# A numeric bandwidth h is what the library's kernels see: the half-width
# of the support of a compact kernel (product kernels: in each coordinate;
# spherical kernels: the radius of the ball) and the standard deviation of
# the Gaussian. A rule (bw.nrd0() and its kin in stats) or a function of the
# data gives a standard deviation s instead, and h = s / sd1, where sd1 is
# the standard deviation of one coordinate of the kernel at h = 1, so that
# every kernel smooths with the same standard deviation (as density() does).

# The rules that a bandwidth name may give, matched without regard to case.
.bw_rules <- c(nrd0 = "nrd0", nrd = "nrd", ucv = "ucv", bcv = "bcv",
               sj = "SJ-ste", "sj-ste" = "SJ-ste", "sj-dpi" = "SJ-dpi")

.bw_rule_value <- function(rule, x) {
  switch(rule,
         nrd0 = stats::bw.nrd0(x),
         nrd = stats::bw.nrd(x),
         ucv = stats::bw.ucv(x),
         bcv = stats::bw.bcv(x),
         "SJ-ste" = stats::bw.SJ(x, method = "ste"),
         "SJ-dpi" = stats::bw.SJ(x, method = "dpi"))
}

# Standard deviation of one coordinate of the kernel with codes c(p, q, form)
# at bandwidth 1, in d dimensions. Product kernels: the factor's standard
# deviation, 1/sqrt(3) (uniform), 1/sqrt(6) (triangle), 1/sqrt(5)
# (Epanechnikov), 1/sqrt(7) (biweight), 1/3 (triweight), 1 (Gaussian).
# Spherical kernels c (1 - r^p)^q on the ball: E[r^2] / d, with
# E[r^2] = B((d + 2)/p, q + 1) / B(d/p, q + 1); in one dimension the same
# values as the product kernels. Codes that are no kernel (fallback factor,
# negative p) get 1: their bandwidth is taken as it is.
.kernel_sd <- function(codes, d = 1L) {
  p <- codes[1L]
  q <- codes[2L]
  if (p <= 0) return(1)
  nm <- .codes_name(codes)
  if (!is.null(nm) && (codes[3L] == 1 || d == 1L))
    return(c(uniform = 1 / sqrt(3), triangle = 1 / sqrt(6),
             epanechnikov = 1 / sqrt(5), biweight = 1 / sqrt(7),
             triweight = 1 / 3, gaussian = 1)[[nm]])
  if (codes[3L] == 1 || q < 0) return(1)
  sqrt(exp(lbeta((d + 2) / p, q + 1) - lbeta(d / p, q + 1)) / d)
}

# The ratio h_K / h_Gauss of the bandwidths of the product kernel of codes
# and of the Gaussian that have the same asymptotic mean integrated squared
# error in d dimensions (the ratio of canonical bandwidths; in one
# dimension (R(K) / mu2(K)^2)^(1/5) over the Gaussian's):
#   (R(K) / R(phi))^(d / (d + 4)) (mu2(phi) / mu2(K))^(2 / (d + 4)).
# Epanechnikov, one dimension: 2.2138, a standard deviation 0.990 times the
# Gaussian's. R(K) from .kernel_roughness() (R/bands.R), R(phi) = 1 / (2 sqrt(pi)).
.canonical_ratio <- function(codes, d = 1L) {
  rr <- .kernel_roughness(codes) * 2 * sqrt(pi)
  (rr^d / .kernel_sd(codes, 1L)^4)^(1 / (d + 4))
}

.check_bandwidth <- function(bandwidth, d, call) {
  if (!is.numeric(bandwidth) || is.object(bandwidth))
    .fail(call, "`bandwidth` must be numeric, a rule name (%s) or a function of the data",
          paste0("\"", c("nrd0", "nrd", "ucv", "bcv", "SJ"), "\"", collapse = ", "))
  if (length(bandwidth) != 1L && length(bandwidth) != d)
    .fail(call, "`bandwidth` must have length 1 or %d (one per coordinate), not %d",
          d, length(bandwidth))
  if (anyNA(bandwidth) || any(!is.finite(bandwidth)) || any(bandwidth <= 0))
    .fail(call, "`bandwidth` must be positive and finite")
  rep_len(as.double(bandwidth), d)
}

.check_adjust <- function(adjust, call) {
  if (!is.numeric(adjust) || is.object(adjust) || length(adjust) != 1L ||
      is.na(adjust) || !is.finite(adjust) || adjust <= 0)
    .fail(call, "`adjust` must be one positive finite number")
  as.double(adjust)
}

# The library's bandwidth, one per coordinate, for the data x (the
# observations in use, a vector or a matrix). bandwidth: a number or one
# per coordinate (taken as it is), a rule name or a function of one
# coordinate's data (each giving a standard deviation, converted by the
# kernel's factor). Returns list(h, rule): rule is the rule's name, "function"
# or NULL for a numeric bandwidth.
.resolve_bandwidth <- function(bandwidth, x, d, codes, adjust, call) {
  adjust <- .check_adjust(adjust, call)
  rule <- NULL
  if (is.character(bandwidth) || is.function(bandwidth)) {
    if (is.character(bandwidth)) {
      if (length(bandwidth) != 1L || is.na(bandwidth))
        .fail(call, "`bandwidth` must be one rule name")
      rule <- .match_name(bandwidth, .bw_rules, "bandwidth", call)
      if (is.na(rule))
        .fail(call, "`bandwidth` must be numeric, a rule name (%s) or a function of the data, not \"%s\"",
              paste0("\"", c("nrd0", "nrd", "ucv", "bcv", "SJ"), "\"", collapse = ", "),
              bandwidth)
      f <- function(v) .bw_rule_value(rule, v)
    } else {
      rule <- "function"
      f <- bandwidth
    }
    n <- .nrows(x)
    if (n < 2L)
      .fail(call, "a `bandwidth` rule needs at least 2 observations, not %d; give a number", n)
    sd <- vapply(seq_len(d), function(k) {
      v <- if (is.matrix(x)) x[, k] else x
      b <- tryCatch(f(v), error = function(e)
        .fail(call, "the `bandwidth` rule failed on coordinate %d: %s", k, conditionMessage(e)))
      if (!is.numeric(b) || length(b) != 1L || is.na(b) || !is.finite(b) || b <= 0)
        .fail(call, "the `bandwidth` rule gave no positive finite number for coordinate %d", k)
      as.double(b)
    }, 0)
    h <- sd / .kernel_sd(codes, d)
  } else {
    h <- .check_bandwidth(bandwidth, d, call)
  }
  h <- h * adjust
  if (any(!is.finite(h)) || any(h <= 0))
    .fail(call, "`bandwidth` times `adjust` must be positive and finite")
  list(h = h, rule = rule)
}
