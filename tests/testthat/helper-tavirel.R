# Shared helpers of the R tests.

hexs <- function(x) paste(sprintf("%a", x), collapse = " ")

# Bit-for-bit equality (+0 and -0 differ). Where the expected value is NaN
# the actual one must be NaN (not NA); NaN payloads are not compared. A
# failure prints both sides as hex floats, with `info` naming the inputs.
expect_bits <- function(actual, expected, info = "") {
  actual <- as.vector(actual)
  expected <- as.vector(expected)
  ok <- is.double(actual) && length(actual) == length(expected)
  if (ok) {
    nan <- is.nan(expected)
    ok <- all(is.nan(actual[nan])) &&
      identical(actual[!nan], expected[!nan], num.eq = FALSE)
  }
  if (ok || length(actual) != length(expected) || length(actual) <= 8) {
    # The message is formed only when it is shown: hex of long vectors is slow.
    if (ok) testthat::succeed() else
      testthat::fail(sprintf("%s\n  got:  %s\n  want: %s", info,
                             hexs(actual), hexs(expected)))
    return(invisible(actual))
  }
  # Long vectors of one length: the first five positions that differ.
  same <- function(i) if (is.nan(expected[i])) is.nan(actual[i]) else
    identical(actual[i], expected[i], num.eq = FALSE)
  k <- head(which(!vapply(seq_along(actual), same, NA)), 5)
  if (!length(k)) k <- 1:5  # not a double vector, the same values
  testthat::fail(sprintf("%s\n  at:   %s\n  got:  %s\n  want: %s", info,
                         paste(k, collapse = " "), hexs(actual[k]),
                         hexs(expected[k])))
  invisible(actual)
}

# The input slots that .C() hands back are the caller's values, bit for bit.
expect_slots <- function(slots, inputs, info = "") {
  ok <- identical(unname(slots), inputs, num.eq = FALSE)
  testthat::expect(ok, sprintf("%s: an input slot changed", info))
}

# Relative (or, near 0, absolute) closeness, NA and NaN positions equal.
expect_close <- function(actual, expected, tol, info = "") {
  actual <- as.vector(actual)
  expected <- as.vector(expected)
  ok <- length(actual) == length(expected) &&
    identical(is.na(actual), is.na(expected))
  if (ok) {
    k <- !is.na(expected)
    err <- abs(actual[k] - expected[k]) / pmax(abs(expected[k]), 1e-300)
    err[actual[k] == expected[k]] <- 0
    ok <- all(err <= tol | abs(actual[k] - expected[k]) <= tol * 1e-3)
  }
  testthat::expect(ok, sprintf("%s: largest relative error %g (tolerance %g)",
                               info, if (length(actual) == length(expected))
                                 suppressWarnings(max(abs(actual / expected - 1), na.rm = TRUE))
                               else NA, tol))
  invisible(actual)
}

# A call of an entry point by name, as a user of .C() makes it. Every
# argument must be a double vector (an integer vector would reach the
# library as int*), which the helper checks first.
cc <- function(name, ...) {
  args <- list(...)
  stopifnot(all(vapply(args, is.double, TRUE)))
  .C(name, ..., NAOK = TRUE, PACKAGE = "Tavirel")
}

# Independent R formulas for the kernels, used as dense references.
ref_factor <- function(a, p, q) {
  a <- abs(a)
  if (p <= 0) return(dnorm(a))
  inside <- a <= 1
  f <- if (q == 0) rep(0.5, length(a))
       else if (p == 1 && q == 1) 1 - a
       else if (p == 2 && q == 1) 0.75 * (1 - a^2)
       else if (p == 2 && q == 2) 15 / 16 * (1 - a^2)^2
       else if (p == 2 && q == 3) 35 / 32 * (1 - a^2)^3
       else a
  ifelse(inside, f, 0)
}

sphere_const <- function(d, p, q)
  p * gamma(d / 2) * gamma(q + 1 + d / p) /
    (2 * pi^(d / 2) * gamma(q + 1) * gamma(d / p))

# Weights of the rows of U (a matrix of scaled differences).
ref_kernel <- function(U, p, q, type = "product") {
  U <- as.matrix(U)
  if (p <= 0) return(apply(dnorm(U), 1, prod))
  if (type == "product") return(apply(ref_factor(U, p, q), 1, prod))
  r <- sqrt(rowSums(U^2))
  ifelse(r <= 1, sphere_const(ncol(U), p, q) * pmax(1 - r^p, 0)^q, 0)
}

# All-pairs sums over the closed window |x[j, 1] - g[i, 1]| <= w, the
# kernel applied to (x_j - g_i) / h.
ref_sums <- function(x, y, g, p, q, type = "product", h = 1) {
  x <- as.matrix(x); g <- as.matrix(g); y <- as.matrix(y)
  w <- if (p == 0) 5 else 1
  h <- rep_len(h, ncol(x))
  K <- matrix(0, nrow(g), nrow(x))
  for (i in seq_len(nrow(g))) {
    U <- sweep(x, 2, g[i, ]) / rep(h, each = nrow(x))
    K[i, ] <- ref_kernel(U, p, q, type) * (abs(U[, 1]) <= w)
  }
  K %*% y
}

kernel_codes <- list(uniform = c(1, 0), triangle = c(1, 1),
                     epanechnikov = c(2, 1), biweight = c(2, 2),
                     triweight = c(2, 3), gaussian = c(0, 0))

# Runs R code in a child Rscript that has loaded the installed package;
# the code may save a result with saveRDS(..., OUT). Returns the exit
# status (0 when the child ended normally), its output lines, and the
# saved result (NULL when none). A crash, a hang cut short by `timeout`
# seconds, or an uncaught error shows as a non-zero status.
run_child <- function(code, env = character(0), timeout = 120) {
  lib <- dirname(system.file(package = "Tavirel"))
  script <- tempfile(fileext = ".R")
  out <- tempfile(fileext = ".rds")
  on.exit(unlink(c(script, out)), add = TRUE)
  writeLines(c(sprintf("library(Tavirel, lib.loc = %s)", deparse(lib)),
               sprintf("OUT <- %s", deparse(out)), code), script)
  rscript <- file.path(R.home("bin"), "Rscript")
  log <- suppressWarnings(system2(rscript, c("--vanilla", shQuote(script)),
                                  stdout = TRUE, stderr = TRUE, env = env,
                                  timeout = timeout))
  status <- attr(log, "status")
  list(status = if (is.null(status)) 0L else status, log = log,
       result = if (file.exists(out)) readRDS(out) else NULL)
}

# Expects a child run to have ended normally and saved a result.
expect_child_ok <- function(run, info = "") {
  testthat::expect(run$status == 0L && !is.null(run$result),
                   sprintf("%s: the child R process ended with status %d:\n%s", info,
                           run$status, paste(tail(run$log, 30), collapse = "\n")))
  invisible(run$result)
}

# Lines of a child script (run_child) that evaluate `expr` (R code as a
# string) while the master sends itself an interrupt (SIGINT) once it has
# added its k-th chunk of the sums (.chunk_done(), counted in `cnt`), and
# assign "interrupted" or "finished" to `to`.
child_interrupt_at <- function(k, to, expr) c(
  "cnt <- 0",
  sprintf(paste("trace('.chunk_done', quote({cnt <<- cnt + 1; if (cnt == %d)",
                "tools::pskill(Sys.getpid(), tools::SIGINT)}), where = asNamespace('Tavirel'),",
                "print = FALSE)"), k),
  sprintf("%s <- tryCatch({%s; 'finished'}, interrupt = function(e) 'interrupted')", to, expr),
  "untrace('.chunk_done', where = asNamespace('Tavirel'))")

# The work of one chunk of the engine (ns of estimated library time; NULL:
# the default), so that small jobs are split as large ones are. Returns the
# previous value.
set_chunk_work <- function(work) {
  st <- get(".engine_state", envir = asNamespace("Tavirel"))
  old <- st$chunk_work
  assign("chunk_work", work, envir = st)
  invisible(old)
}

# Runs code(count), where count() gives the number of calls so far of the
# package's functions that call compiled code (.C or .Call; found by
# reading their bodies, so a new entry is counted too), traced in the
# namespace for the duration.
with_library_counter <- function(code) {
  ns <- asNamespace("Tavirel")
  entries <- Filter(function(f) {
    fn <- get(f, envir = ns)
    is.function(fn) && any(grepl("\\.(C|Call)\\(", deparse(fn)))
  }, setdiff(ls(ns, all.names = TRUE), ".onLoad"))
  counter <- new.env()
  counter$n <- 0
  tick <- bquote(assign("n", get("n", envir = .(counter)) + 1, envir = .(counter)))
  for (f in entries) suppressMessages(trace(f, tick, where = ns, print = FALSE))
  on.exit(for (f in entries) suppressMessages(untrace(f, where = ns)))
  code(function() counter$n)
}

# ---- variable bandwidths (R/variable.R) ------------------------------------

# The k-th smallest distance from each row of g to the rows of x, on the
# coordinates divided by `scale`: the largest coordinate difference
# ("max") or the Euclidean distance.
ref_knn <- function(x, g, k, scale = 1, metric = "max") {
  x <- as.matrix(x); g <- as.matrix(g)
  vapply(seq_len(nrow(g)), function(i) {
    D <- abs(sweep(x, 2, g[i, ])) / rep(scale, each = nrow(x))
    dist <- if (metric == "max") apply(D, 1, max) else sqrt(rowSums(D^2))
    sort(dist)[k]
  }, 0)
}

# The density with a bandwidth row H[i, ] at grid point i (the balloon
# estimate), all pairs: sum_j w_j K((x_j - g_i) / H_i) / (W prod H_i).
ref_balloon <- function(x, g, H, p, q, type = "product", w = NULL) {
  x <- as.matrix(x); g <- as.matrix(g); H <- as.matrix(H)
  if (is.null(w)) w <- rep(1, nrow(x))
  vapply(seq_len(nrow(g)), function(i) {
    U <- sweep(x, 2, g[i, ]) / rep(H[i, ], each = nrow(x))
    win <- abs(U[, 1]) <= (if (p == 0) 5 else 1)
    # The ball as the library decides it: the sum of squares at most 1.
    if (type == "spherical" && p > 0) win <- win & rowSums(U^2) <= 1
    sum(w * ref_kernel(U, p, q, type) * win) / (sum(w) * prod(H[i, ]))
  }, 0)
}

# The sample-point density: observation j with its bandwidth row Hobs[j, ].
ref_sample_point <- function(x, g, Hobs, p, q, type = "product", w = NULL) {
  x <- as.matrix(x); g <- as.matrix(g); Hobs <- as.matrix(Hobs)
  if (is.null(w)) w <- rep(1, nrow(x))
  vapply(seq_len(nrow(g)), function(i) {
    U <- (x - matrix(g[i, ], nrow(x), ncol(x), byrow = TRUE)) / Hobs
    win <- abs(U[, 1]) <= (if (p == 0) 5 else 1)
    sum(w * ref_kernel(U, p, q, type) * win / apply(Hobs, 1, prod)) / sum(w)
  }, 0)
}

# The local polynomial fit (coefficient `coef`, 0-based) at each grid point
# with its own bandwidth row H[i, ], by lm.wfit on the monomials of
# (x - g) / H (degree 0, 1, or 2 in one dimension).
ref_vb_locpoly <- function(x, y, g, H, p, q, degree, type = "product", w = NULL, coef = 0) {
  x <- as.matrix(x); g <- as.matrix(g); H <- as.matrix(H)
  if (is.null(w)) w <- rep(1, nrow(x))
  vapply(seq_len(nrow(g)), function(i) {
    U <- sweep(x, 2, g[i, ]) / rep(H[i, ], each = nrow(x))
    kw <- w * ref_kernel(U, p, q, type) * (abs(U[, 1]) <= (if (p == 0) 5 else 1))
    X <- if (ncol(x) == 1L) outer(U[, 1], 0:degree, `^`) else
      if (degree == 0L) matrix(1, nrow(x), 1) else cbind(1, U)
    use <- kw > 0
    b <- stats::lm.wfit(X[use, , drop = FALSE], y[use], kw[use])$coefficients
    b[coef + 1L] / (if (coef == 0) 1 else H[i, 1])^coef
  }, 0)
}

# ---- Full bandwidth matrices (R/hmatrix.R) ----------------------------------

# Dense reference of the density with a bandwidth matrix H:
# f(g) = sum_j w_j |H|^(-1/2) K(H^(-1/2) (g - x_j)) / W, the square root
# taken as the inverse of R's chol() factor (a rotation-invariant kernel
# makes every square root equal), over the library's window in the first
# transformed coordinate (5 for the Gaussian).
ref_hdensity <- function(x, g, H, p, q, w = NULL) {
  x <- as.matrix(x); g <- as.matrix(g)
  if (is.null(w)) w <- rep(1, nrow(x))
  Li <- solve(t(chol(H)))
  s <- ref_sums(x %*% t(Li), w, g %*% t(Li), p, q, "spherical")
  as.vector(s) / (sum(w) * sqrt(det(H)))
}

# Dense leave-one-out criteria at H: the weighted mean log-likelihood
# sum_i w_i log f_{-i}(x_i) / W, and least squares
# sum_ij w_i w_j K_2H(x_i - x_j) / W^2 - 2 sum_i w_i f_{-i}(x_i) / W (the
# Gaussian's self-convolution at 2H, cut at 5 sqrt(2) in the first
# transformed coordinate as the library's Gaussian at bandwidth sqrt(2)).
ref_hcv <- function(x, H, p, q, w = NULL, method = "likelihood") {
  x <- as.matrix(x)
  n <- nrow(x)
  if (is.null(w)) w <- rep(1, n)
  Li <- solve(t(chol(H)))
  Z <- x %*% t(Li)
  K <- matrix(0, n, n)
  for (i in seq_len(n)) {
    U <- sweep(Z, 2, Z[i, ])
    K[i, ] <- ref_kernel(U, p, q, "spherical") * (abs(U[, 1]) <= if (p == 0) 5 else 1)
  }
  diag(K) <- 0
  floo <- as.vector(K %*% w) / ((sum(w) - w) * sqrt(det(H)))
  W <- sum(w)
  if (method == "likelihood") return(sum(w * log(floo)) / W)
  K2 <- matrix(0, n, n)
  for (i in seq_len(n)) {
    U <- sweep(Z, 2, Z[i, ]) / sqrt(2)
    K2[i, ] <- ref_kernel(U, 0, 0) * (abs(U[, 1]) <= 5)
  }
  sum(outer(w, w) * K2) / (W^2 * sqrt(det(2 * H))) - 2 * sum(w * floo) / W
}

# ---- Bounded support and density derivatives: dense references ----------

# Truncated moments int_lo^hi u^k K(u) du of ref_factor's kernel by
# integrate() (split at 0, where the triangle has its kink).
ref_trunc_moment <- function(lo, hi, k, p, q) {
  f <- function(u) u^k * ref_factor(u, p, q)
  piece <- function(a, b) if (b > a) integrate(f, a, b, rel.tol = 1e-13, abs.tol = 0)$value else 0
  piece(lo, min(hi, 0)) + piece(max(lo, 0), hi)
}

# The linear boundary correction, all pairs: at each row of g inside the
# support sup (2 x d), sum_j w_j prod_k (a2k - a1k u_jk) / D_k K(u_j) /
# (W prod(h)), clipped at 0 (0 outside the support); the window half-width
# is 1 (5 for the Gaussian, first coordinate only). With se = TRUE also
# sum_j w_j (prod_k ... K(u_j) / prod(h))^2 / W, the variance's sum.
ref_bounded <- function(x, g, h, p, q, sup, w = NULL) {
  x <- as.matrix(x); g <- as.matrix(g)
  d <- ncol(x)
  sup <- matrix(sup, 2L)
  h <- rep_len(h, d)
  w <- if (is.null(w)) rep(1, nrow(x)) else w
  W <- sum(w)
  wk <- if (p == 0) c(5, rep(Inf, d - 1L)) else rep(1, d)
  est <- m2 <- numeric(nrow(g))
  for (i in seq_len(nrow(g))) {
    if (any(g[i, ] < sup[1, ] | g[i, ] > sup[2, ])) next
    U <- sweep(x, 2, g[i, ]) / rep(h, each = nrow(x))
    M <- ref_kernel(U, p, q) * (abs(U[, 1]) <= wk[1])
    for (k in seq_len(d)) {
      lo <- max(-wk[k], (sup[1, k] - g[i, k]) / h[k])
      hi <- min(wk[k], (sup[2, k] - g[i, k]) / h[k])
      a <- vapply(0:2, function(e) ref_trunc_moment(lo, hi, e, p, q), 0)
      M <- M * (a[3] - a[2] * U[, k]) / (a[1] * a[3] - a[2]^2)
    }
    M <- M / prod(h)
    est[i] <- sum(w * M) / W
    m2[i] <- sum(w * M^2) / W
  }
  list(lin = est, y = pmax(est, 0), m2 = m2, W = W, w2 = sum(w^2) / W^2)
}

# Derivative kernels K^(r)(z) of the named kernels, written out.
# The Gaussian's are cut at `cut`.
ref_kernel_deriv <- function(z, kernel, r, cut = 5) {
  inside <- abs(z) <= 1
  v <- switch(kernel,
    gaussian = return(if (r == 1) -z * dnorm(z) * (abs(z) <= cut) else (z^2 - 1) * dnorm(z) * (abs(z) <= cut)),
    epanechnikov = if (r == 1) -1.5 * z else stop("no second derivative"),
    biweight = if (r == 1) -15 / 4 * z * (1 - z^2) else -15 / 4 * (1 - 3 * z^2),
    triweight = if (r == 1) -105 / 16 * z * (1 - z^2)^2 else -105 / 16 * (1 - z^2) * (1 - 5 * z^2))
  ifelse(inside, v, 0)
}

# The density's derivative, all pairs: in one dimension
# sum_j w_j K^(r)((g - x_j) / h) / (W h^(r + 1)); in two the gradient,
# column k sum_j w_j K'(z_jk) K(z_jl) / (W h_k^2 h_l); the Gaussian cut at
# |z_1| <= cut1. Also the variance's sum sum_j w_j L_j^2 / W (m2) and
# sum w^2 / W^2 (w2). For the variance of the Gaussian's derivatives pass
# cut1 = 5 / sqrt(2): its squared kernel is the Gaussian at h / sqrt(2),
# cut at 5 of those bandwidths.
ref_deriv <- function(x, g, h, kernel, r = 1, w = NULL, cut1 = 5) {
  x <- as.matrix(x); g <- as.matrix(g)
  d <- ncol(x)
  h <- rep_len(h, d)
  w <- if (is.null(w)) rep(1, nrow(x)) else w
  W <- sum(w)
  pq <- kernel_codes[[kernel]]
  est <- m2 <- matrix(0, nrow(g), if (d == 1) 1 else d)
  for (i in seq_len(nrow(g))) {
    Z <- sweep(-x, 2, -g[i, ]) / rep(h, each = nrow(x))
    for (k in seq_len(ncol(est))) {
      L <- if (d == 1) ref_kernel_deriv(Z[, 1], kernel, r, cut1) / h^(r + 1) else {
        l <- 3 - k
        ref_kernel_deriv(Z[, k], kernel, 1, if (k == 1) cut1 else Inf) *
          ref_factor(Z[, l], pq[1], pq[2]) *
          (if (kernel == "gaussian" && l == 1) abs(Z[, 1]) <= cut1 else 1) / (h[k]^2 * h[l])
      }
      est[i, k] <- sum(w * L) / W
      m2[i, k] <- sum(w * L^2) / W
    }
  }
  list(y = est, m2 = m2, w2 = sum(w^2) / W^2)
}

# The robust density band, all pairs (one dimension): the fourth-order
# kernel M(u) = K(u) (mu4 - mu2 u^2) / (mu4 - mu2^2) at the bandwidth hk
# (mu_k the moments of K by quadrature, the Gaussian's over its window of
# 5), the centre sum_j w_j M(u_j) / (W hk) and the standard error
# sqrt(sum w^2 / W^2 (sum_j w_j M(u_j)^2 / (W hk^2) - centre^2)), each
# window decided in the data's units: |x - g| <= reach for K and <= reach2
# for K^2 (for the Gaussian 5 hk and 5 hk / sqrt(2): its square is the
# library's Gaussian at hk / sqrt(2), cut at 5 of those bandwidths).
ref_density_rbc <- function(x, g, hk, kernel, w = NULL) {
  pq <- kernel_codes[[kernel]]
  gauss <- pq[1] == 0
  wk <- if (gauss) 5 else 1
  reach <- wk * hk
  reach2 <- if (gauss) 5 * (hk * (1 / sqrt(2))) else reach
  K <- function(u) ref_factor(u, pq[1], pq[2])
  int <- function(f) integrate(f, -wk, wk, rel.tol = 1e-13, subdivisions = 1000L)$value
  mu2 <- int(function(u) K(u) * u^2) / int(K)
  mu4 <- int(function(u) K(u) * u^4) / int(K)
  w <- if (is.null(w)) rep(1, length(x)) else w
  W <- sum(w)
  D <- outer(x, g, "-")
  U <- D / hk
  M <- K(U) * (mu4 - mu2 * U^2) / (mu4 - mu2^2)
  centre <- colSums(w * M * (abs(D) <= reach)) / (W * hk)
  m2 <- colSums(w * M^2 * (abs(D) <= reach2)) / (W * hk^2)
  list(centre = centre, se = sqrt(pmax(sum(w^2) / W^2 * (m2 - centre^2), 0)))
}

# ---- Plug-in bandwidth matrix (R/hmatrix.R): dense references -------------

# Dense fourth-order functionals of the Gaussian with the pilot matrix G in
# the data's units, all pairs (the diagonal included):
#   Psi4[(i, j), (k, l)] = sum_ab w_a w_b D^{ijkl} phi_G(x_a - x_b) / W^2,
# D^{ijkl} phi_G(u) = (y_i y_j y_k y_l - sum of the 6 terms A_ij y_k y_l
# + A_ij A_kl + A_ik A_jl + A_il A_jk) phi_G(u), A = G^-1, y = A u (the
# derivatives of exp(-u' A u / 2) written out, no sphering, no Hermite
# polynomials of one coordinate).
ref_hpsi4 <- function(x, G, w = NULL) {
  x <- as.matrix(x)
  n <- nrow(x); d <- ncol(x)
  if (is.null(w)) w <- rep(1, n)
  A <- solve(G)
  U <- lapply(seq_len(d), function(k) outer(x[, k], x[, k], "-"))
  Y <- lapply(seq_len(d), function(i) Reduce(`+`, lapply(seq_len(d), function(k) A[i, k] * U[[k]])))
  q <- Reduce(`+`, lapply(seq_len(d), function(k) U[[k]] * Y[[k]]))
  phi <- exp(-q / 2) / ((2 * pi)^(d / 2) * sqrt(det(G)))
  WW <- outer(w, w) / sum(w)^2
  P <- matrix(0, d^2, d^2)
  for (i in seq_len(d)) for (j in seq_len(d)) for (k in seq_len(d)) for (l in seq_len(d)) {
    t4 <- Y[[i]] * Y[[j]] * Y[[k]] * Y[[l]] -
      (A[i, j] * Y[[k]] * Y[[l]] + A[i, k] * Y[[j]] * Y[[l]] + A[i, l] * Y[[j]] * Y[[k]] +
         A[j, k] * Y[[i]] * Y[[l]] + A[j, l] * Y[[i]] * Y[[k]] + A[k, l] * Y[[i]] * Y[[j]]) +
      (A[i, j] * A[k, l] + A[i, k] * A[j, l] + A[i, l] * A[j, k])
    P[i + d * (j - 1), k + d * (l - 1)] <- sum(WW * t4 * phi)
  }
  P
}

# The Gaussian's asymptotic integrated squared error with Psi4 = P:
# n^-1 |H|^(-1/2) (4 pi)^(-d/2) + (1/4) sum_ijkl H_ij H_kl P[(i, j), (k, l)].
ref_hamise <- function(H, P, n) {
  d <- nrow(H)
  s <- 0
  for (i in seq_len(d)) for (j in seq_len(d)) for (k in seq_len(d)) for (l in seq_len(d))
    s <- s + H[i, j] * H[k, l] * P[i + d * (j - 1), k + d * (l - 1)]
  (4 * pi)^(-d / 2) / (n * sqrt(det(H))) + s / 4
}

# The squared asymptotic bias of the fourth-order functionals' estimate
# with the pilot matrix G, summed over every index tuple (i, j, k, l):
#   b = n^-1 D^{ijkl} phi_G(0) + (1/2) sum_ab G_ab psi_{ijklab},
# D^{ijkl} phi_G(0) = (A_ij A_kl + A_ik A_jl + A_il A_jk) phi_G(0), A = G^-1
# (ref_hpsi4's derivative at u = 0), psi6 a function of the six indices.
ref_hamse4 <- function(G, psi6, n) {
  d <- nrow(G)
  A <- solve(G)
  p0 <- 1 / ((2 * pi)^(d / 2) * sqrt(det(G)))
  s <- 0
  for (i in seq_len(d)) for (j in seq_len(d)) for (k in seq_len(d)) for (l in seq_len(d)) {
    b <- (A[i, j] * A[k, l] + A[i, k] * A[j, l] + A[i, l] * A[j, k]) * p0 / n
    for (a in seq_len(d)) for (c in seq_len(d)) b <- b + G[a, c] * psi6(c(i, j, k, l, a, c)) / 2
    s <- s + b^2
  }
  s
}

# ---- Density likelihood of rounded data, equivalent kernels: dense references

# The mass of the kernel at h centred at each x_j on each cell
# [x_i - u/2, x_i + u/2], all pairs (an n x n matrix, row i the cell): the
# Gaussian (cut at 5 bandwidths) by pnorm on the upper tail for cells to
# the right of x_j, the lower tail otherwise; the Epanechnikov by its
# written-out upper tail (1 - t)^2 (2 + t) / 4.
ref_cell_mass <- function(x, h, u, kernel = c("gaussian", "epanechnikov")) {
  kernel <- match.arg(kernel)
  A <- outer(x, x, "-")
  lo <- (A - u / 2) / h
  hi <- (A + u / 2) / h
  if (kernel == "gaussian") {
    cl <- function(t) pmin(pmax(t, -5), 5)
    ifelse(lo > 0, pnorm(cl(lo), lower.tail = FALSE) - pnorm(cl(hi), lower.tail = FALSE),
           pnorm(cl(hi)) - pnorm(cl(lo)))
  } else {
    up <- function(t) { t <- pmin(pmax(t, -1), 1); (1 - t)^2 * (2 + t) / 4 }
    ifelse(lo > 0, up(lo) - up(hi), up(-hi) - up(-lo))
  }
}

# The leave-one-out likelihood of rounded data: each observation scored by
# the log of the mean of f_{-i} over its cell, sum_{j != i} w_j M_ij /
# ((W - w_i) u); with the fences lo, hi (either may be infinite) only the
# observations between them count and the estimate's mass outside them is
# added (the kernel's total mass less its mass between the fences).
ref_cell_lcv <- function(x, h, u, kernel = "gaussian", w = NULL, lo = -Inf, hi = Inf) {
  n <- length(x)
  if (is.null(w)) w <- rep(1, n)
  W <- sum(w)
  M <- ref_cell_mass(x, h, u, kernel)
  diag(M) <- 0
  f <- as.vector(M %*% w) / ((W - w) * u)
  # Observations of weight 0 are not scored.
  if (is.infinite(lo) && is.infinite(hi)) return(sum((w * log(f))[w > 0]) / W)
  inside <- x >= lo & x <= hi & w > 0
  cut <- if (kernel == "gaussian") 5 else 1
  G <- function(t) if (kernel == "gaussian") pnorm(pmin(pmax(t, -cut), cut)) else {
    t <- pmin(pmax(t, -1), 1); 0.5 + 0.75 * t - 0.25 * t^3 }
  total <- G(Inf) - G(-Inf)
  between <- G((hi - x) / h) - G((lo - x) / h)
  sum((w * log(f))[inside]) / W + (total - sum(w * between) / W)
}

# The ratio of the canonical bandwidths of a named product kernel and the
# Gaussian in d dimensions, from R(K) = int K^2 and mu2 = int t^2 K by
# quadrature of ref_factor: (R(K) / R(phi))^(d/(d+4)) (1 / mu2(K))^(2/(d+4)).
ref_canonical_ratio <- function(kernel, d = 1) {
  k <- kernel_codes[[kernel]]
  f <- function(t) ref_factor(t, k[1], k[2])
  q <- function(g) integrate(g, -1, 0, rel.tol = 1e-12)$value +
    integrate(g, 0, 1, rel.tol = 1e-12)$value   # split at the triangle's kink
  R <- q(function(t) f(t)^2)
  m2 <- q(function(t) t^2 * f(t))
  ((R * 2 * sqrt(pi))^d / m2^2)^(1 / (d + 4))
}

# ---- Density likelihood with a density floor: dense references ------------

# The compact kernels of the floor's criterion at half-width 1 and their
# distribution functions, written out.
ref_floor_kernels <- list(
  epanechnikov = list(k = function(t) ifelse(abs(t) <= 1, 0.75 * (1 - t^2), 0),
                      F = function(t) { t <- pmin(pmax(t, -1), 1); 0.5 + 0.75 * t - 0.25 * t^3 }),
  biweight = list(k = function(t) ifelse(abs(t) <= 1, 15 / 16 * (1 - t^2)^2, 0),
                  F = function(t) { t <- pmin(pmax(t, -1), 1)
                                    0.5 + 15 / 16 * (t - 2 * t^3 / 3 + t^5 / 5) }))

# The floor level: the density one observation alone gives at the kernel's
# normal-reference bandwidth, K(0) / (n h0), h0 = (8 sqrt(pi) R(K) /
# (3 mu2(K)^2 n))^(1/5) min(sd, IQR / 1.349), R and mu2 by quadrature
# (unweighted data).
ref_floor_level <- function(x, kernel) {
  K <- ref_floor_kernels[[kernel]]$k
  R <- integrate(function(t) K(t)^2, -1, 1, rel.tol = 1e-12)$value
  m2 <- integrate(function(t) t^2 * K(t), -1, 1, rel.tol = 1e-12)$value
  n <- length(x)
  h0 <- (8 * sqrt(pi) * R / (3 * m2^2 * n))^(1 / 5) * min(sd(x), IQR(x) / 1.349)
  K(0) / (n * h0)
}

# The likelihood with the floor a, all pairs: each observation of positive
# weight between the fences lo, hi scores log f_i + 1 where its
# leave-one-out density f_i = sum_{j != i} w_j K_h(x_i - x_j) / (W - w_i)
# (on rounded data, u > 0, the Epanechnikov's mean over the cell of width
# u, from ref_cell_mass()) is at least a and log a below it; less the mass
# of the full estimate where it is at least a between the fences, plus 1
# less the weight share scored. The crossings of the level a are found
# independently of the package: sign changes on a grid of h / 256, each
# refined by uniroot() to 1e-13 h, the mass between crossings exact from F;
# the attribute "narrow" counts the excursions narrower than h / 8.
ref_floor_lcv <- function(x, h, a, kernel = "epanechnikov", w = NULL, lo = -Inf, hi = Inf, u = 0) {
  n <- length(x)
  if (is.null(w)) w <- rep(1, n)
  W <- sum(w)
  kf <- ref_floor_kernels[[kernel]]
  M <- if (u > 0) ref_cell_mass(x, h, u, kernel) / u else kf$k(outer(x, x, "-") / h) / h
  diag(M) <- 0
  f <- as.vector(M %*% w) / (W - w)
  use <- w > 0 & x >= lo & x <= hi
  s <- sum((w * ifelse(f >= a, log(pmax(f, a)) + 1, log(a)))[use])
  fhat <- function(t) colSums(w * kf$k(outer(x, t, function(p, q) (q - p) / h))) / (W * h)
  g <- seq(min(x) - 1.01 * h, max(x) + 1.01 * h, length.out = ceiling(256 * (diff(range(x)) / h + 2.02)))
  up <- fhat(g) >= a
  k <- which(diff(up) != 0)
  cr <- vapply(k, function(j) uniroot(function(t) fhat(t) - a, g[c(j, j + 1L)],
                                      tol = 1e-13 * h)$root, 0)
  # up is FALSE at both ends of the grid: the crossings pair up.
  L <- pmax(cr[c(TRUE, FALSE)], lo)
  R <- pmin(cr[c(FALSE, TRUE)], hi)
  ok <- R > L
  mass <- sum(vapply(which(ok), function(m)
    sum(w * (kf$F((R[m] - x) / h) - kf$F((L[m] - x) / h))) / W, 0))
  # The intervals between consecutive crossings narrower than h / 8 (the
  # package's grid spacing: an excursion above or below the level that
  # narrow can fall between its grid points).
  structure(s / W - mass + 1 - sum(w[use]) / W, narrow = sum(diff(cr) < h / 8))
}
