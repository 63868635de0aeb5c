# Elementwise wrappers of the scalar entry points: the compiled layer calls
# the library routine once per element (it reads element 0 of its slots
# only), and gives NA for a missing element without a call.

#' Power, log-gamma and gamma, elementwise
#'
#' `x_pow(x, y)` is the library's power function, the platform's `pow()`
#' with no case of its own: `pow(x, 0)` is 1 for every `x`, `NaN`
#' included; `pow(0, -1)` is `Inf`; a negative base with a non-integral
#' exponent gives `NaN`. Arguments are recycled to the longer length, as in
#' R's arithmetic.
#'
#' `gammln(x)` is the log-gamma function by the Lanczos approximation
#' (g = 5, six terms) and `gamm(x)` is `exp(gammln(x))`. For
#' `0 < x <= 171.62` the log-gamma differs from the exact value by less
#' than 1.4e-10, so gamma has a relative error of that size; there is no
#' exact path for integers (`gamm(10)` is 362880.00000018). No argument is
#' tested and there is no reflection formula: `gammln(0)` and `gamm(0)` are
#' `Inf`, `-0` gives `NaN`, negative `x` gives `NaN` where the series is
#' negative (-0.5, -1, every `x < -5.5`) and finite or infinite values
#' elsewhere (`gammln(-1.5)` is 0.860047015247, `gamm(-2)` is `Inf`); `NaN`
#' and infinities give `NaN`; `gamm(x)` overflows to `Inf` above about
#' 171.62.
#'
#' A missing value (`NA`) gives `NA` without a call of the library; `NaN`
#' and infinities go to it and give its results.
#'
#' @param x,y Numeric vectors.
#' @return A numeric vector; for `gammln` and `gamm` with the attributes
#'   (names, dim) of `x`, for `x_pow` with those of the longer argument.
#' @examples
#' x_pow(2, 0:10)
#' gamm(c(0.5, 1, 5, 10))     # sqrt(pi), 1, 24, 362880 within 1.4e-10
#' gammln(171)
#' @export
x_pow <- function(x, y) {
  call <- sys.call()
  x <- .as_real(x, "x", call)
  y <- .as_real(y, "y", call)
  nx <- length(x)
  ny <- length(y)
  if (nx == 0L || ny == 0L) return(numeric(0))
  n <- max(nx, ny)
  if (n %% nx != 0L || n %% ny != 0L)
    warning("longer object length is not a multiple of shorter object length")
  out <- if (nx >= ny) x else y
  if (nx < n) x <- rep_len(x, n)
  if (ny < n) y <- rep_len(y, n)
  .Call(C_x_pow, x, y, out)
}

#' @rdname x_pow
#' @export
gammln <- function(x) {
  call <- sys.call()
  .Call(C_gamma, .as_real(x, "x", call), TRUE)
}

#' @rdname x_pow
#' @export
gamm <- function(x) {
  call <- sys.call()
  .Call(C_gamma, .as_real(x, "x", call), FALSE)
}
