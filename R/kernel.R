#' Kernel weight of a point or of each row of a matrix
#'
#' The weight that the library's product kernel (`pkernel`) or spherical
#' kernel (`skernel`) gives a standardised difference vector `u`. No
#' bandwidth is applied: the compact kernels have support `|u[j]| <= 1` in
#' every coordinate (product) or `||u|| <= 1` (spherical). See
#' [Tavirel-package] for the kernels and their codes.
#'
#' @param u A numeric vector (one point of dimension `length(u)`) or a
#'   numeric matrix (one point per row, dimension `ncol(u)`).
#' @param kernel A kernel name (`"uniform"`, `"triangle"`,
#'   `"epanechnikov"`, `"biweight"`, `"triweight"`, `"gaussian"`; partial
#'   matching) or the library's codes `c(p, q)` as two whole numbers.
#' @param type `"product"` (the product of one-dimensional factors) or
#'   `"spherical"` (a function of the Euclidean norm, normalised in `d`
#'   dimensions).
#' @return A numeric vector: one weight, or one weight per row of `u`.
#'   A point with a missing coordinate (`NA`) gets `NA`. `NaN` and
#'   infinities go to the library and give its results: an infinite
#'   coordinate gives 0; a `NaN` coordinate gives `NaN`, except that a
#'   coordinate outside the support gives 0 first and the uniform kernels
#'   ignore it. A point of dimension 0 gives 1 under the product kernel and
#'   `NaN` under a spherical kernel with `p >= 1`.
#' @examples
#' kernel_weight(c(0.3, -0.5), "epanechnikov")               # 0.38390625
#' kernel_weight(c(0.3, -0.5), "epanechnikov", "spherical")  # (2/pi) * 0.66
#' kernel_weight(cbind(seq(-1, 1, by = 0.5)), c(2, 2))       # biweight
#' @export
kernel_weight <- function(u, kernel = "epanechnikov",
                          type = c("product", "spherical")) {
  call <- sys.call()
  u <- .as_real(u, "u", call)
  codes <- .kernel_codes(kernel, type, call)
  if (is.matrix(u)) {
    d <- ncol(u)
    .check_count(d, "coordinates", call)
    n <- nrow(u)
    .Call(C_kernel_weight, u, n, d, codes)
  } else {
    .check_count(length(u), "coordinates", call)
    .Call(C_kernel_weight, u, 1L, length(u), codes)
  }
}
