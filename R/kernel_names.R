# Kernel names and codes: the table of named kernels and the translation of
# a user's kernel and type arguments into the library's codes c(p, q, form).

# Kernel codes: the exponent code p, the power code q and the kernel form of
# the library (1 = product kernel, 0 = spherical kernel).

.kernel_names <- c("uniform", "triangle", "epanechnikov", "biweight",
                   "triweight", "gaussian")
.kernel_table <- list(uniform = c(1, 0), triangle = c(1, 1),
                      epanechnikov = c(2, 1), biweight = c(2, 2),
                      triweight = c(2, 3), gaussian = c(0, 0))

# c(p, q, form) for a kernel given by name or as c(p, q), and a type.
.kernel_codes <- function(kernel, type, call) {
  if (is.character(kernel)) {
    if (length(kernel) != 1L || is.na(kernel))
      .fail(call, "'kernel' must be one kernel name or the codes c(p, q)")
    k <- pmatch(tolower(kernel), .kernel_names)
    if (is.na(k))
      .fail(call, "unknown kernel '%s' in 'kernel'; use one of %s, or the codes c(p, q)",
            kernel, paste0("\"", .kernel_names, "\"", collapse = ", "))
    pq <- .kernel_table[[k]]
  } else if (is.numeric(kernel) && !is.object(kernel)) {
    if (length(kernel) != 2L || anyNA(kernel) || any(!is.finite(kernel)) ||
        any(kernel != trunc(kernel)) ||
        any(abs(kernel) > .Machine$integer.max))
      .fail(call, "'kernel' codes must be two whole numbers c(p, q) in the 32-bit integer range")
    pq <- as.double(kernel)
  } else {
    .fail(call, "'kernel' must be a kernel name or the codes c(p, q), not %s",
          class(kernel)[1L])
  }
  if (!is.character(type) || length(type) < 1L || is.na(type[1L]))
    .fail(call, "'type' must be \"product\" or \"spherical\"")
  t <- pmatch(type[1L], c("product", "spherical"))
  if (is.na(t))
    .fail(call, "unknown 'type' \"%s\"; use \"product\" or \"spherical\"", type[1L])
  c(pq, if (t == 1L) 1 else 0)
}

