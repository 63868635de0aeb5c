# Kernel names and codes: the table of named kernels and the translation of
# a user's kernel and type arguments into the library's codes c(p, q, form).

# Kernel codes: the exponent code p, the power code q and the kernel form of
# the library (1 = product kernel, 0 = spherical kernel).

.kernel_names <- c("uniform", "triangle", "epanechnikov", "biweight",
                   "triweight", "gaussian")
.kernel_table <- list(uniform = c(1, 0), triangle = c(1, 1),
                      epanechnikov = c(2, 1), biweight = c(2, 2),
                      triweight = c(2, 3), gaussian = c(0, 0))

# Other names users know for the same kernels, and the kernel each means.
.kernel_aliases <- c(normal = "gaussian", box = "uniform",
                     rectangular = "uniform", triangular = "triangle",
                     quartic = "biweight")

# Matches one name against a table of names (the keys of `to`, which map
# each key to the value it stands for), ignoring case: an exact match
# first, then a unique prefix. A prefix shared by keys that stand for
# different values is an error that lists them. Returns the value, or NA
# when nothing matches.
.match_name <- function(name, to, arg, call) {
  key <- tolower(name)
  keys <- names(to)
  if (key %in% keys) return(to[[key]])
  hit <- keys[startsWith(keys, key)]
  if (!length(hit) || !nzchar(key)) return(NA_character_)
  targets <- unique(unname(to[hit]))
  if (length(targets) > 1L)
    .fail(call, "`%s` = \"%s\" is ambiguous: it could be %s", arg, name,
          paste0("\"", hit, "\"", collapse = ", "))
  targets
}

.kernel_lookup <- c(structure(.kernel_names, names = .kernel_names), .kernel_aliases)

# The kernel's name when kernel is a name (after aliases and prefixes),
# otherwise NULL.
.kernel_name <- function(kernel, call) {
  if (!is.character(kernel)) return(NULL)
  .match_name(kernel, .kernel_lookup, "kernel", call)
}

# The type, "product" or "spherical", matched without regard to case.
.kernel_type <- function(type, call) {
  if (!is.character(type) || length(type) < 1L || is.na(type[1L]))
    .fail(call, "`type` must be \"product\" or \"spherical\"")
  t <- .match_name(type[1L], c(product = "product", spherical = "spherical"),
                   "type", call)
  if (is.na(t))
    .fail(call, "unknown `type` \"%s\"; use \"product\" or \"spherical\"", type[1L])
  t
}

# c(p, q, form) for a kernel given by name or as c(p, q), and a type.
.kernel_codes <- function(kernel, type, call) {
  # A kernel by its own name with the default type: a table look-up.
  if (is.character(kernel) && length(kernel) == 1L && !is.object(kernel) &&
      identical(type, c("product", "spherical"))) {
    pq <- .kernel_table[[kernel]]
    if (!is.null(pq)) return(c(pq, 1))
  }
  if (is.character(kernel)) {
    if (length(kernel) != 1L || is.na(kernel))
      .fail(call, "`kernel` must be one kernel name or the codes c(p, q)")
    k <- .kernel_name(kernel, call)
    if (is.na(k))
      .fail(call, "unknown kernel \"%s\" in `kernel`; use one of %s (or %s), or the codes c(p, q)",
            kernel, paste0("\"", .kernel_names, "\"", collapse = ", "),
            paste0("\"", names(.kernel_aliases), "\"", collapse = ", "))
    pq <- .kernel_table[[k]]
  } else if (is.numeric(kernel) && !is.object(kernel)) {
    if (length(kernel) != 2L || anyNA(kernel) || any(!is.finite(kernel)) ||
        any(kernel != trunc(kernel)) ||
        any(abs(kernel) > .Machine$integer.max))
      .fail(call, "`kernel` codes must be two whole numbers c(p, q) in the 32-bit integer range")
    pq <- as.double(kernel)
  } else {
    .fail(call, "`kernel` must be a kernel name or the codes c(p, q), not %s",
          class(kernel)[1L])
  }
  t <- .kernel_type(type, call)
  c(pq, if (t == "product") 1 else 0)
}

# The name of the kernel that the codes give, or NULL for codes outside the
# named kernels (in one dimension both types give the same kernels).
.codes_name <- function(codes) {
  p <- codes[1L]
  q <- codes[2L]
  if (p <= 0) return(if (p == 0) "gaussian" else NULL)
  if (q == 0) return("uniform")
  for (k in .kernel_names)
    if (all(.kernel_table[[k]] == c(p, q))) return(k)
  NULL
}

# NULL when the codes give a probability density, otherwise why not.
.not_density <- function(codes) {
  p <- codes[1L]
  q <- codes[2L]
  if (p < 0)
    return("a negative exponent code cuts the Gaussian off at one bandwidth")
  if (p == 0) return(NULL)
  if (codes[3L] == 1) {
    if (is.null(.codes_name(codes)))
      return(sprintf("the product codes c(%g, %g) give the library's fallback factor |u|, not a kernel",
                     p, q))
    return(NULL)
  }
  if (q < 0) return(sprintf("the spherical codes c(%g, %g) have a negative power", p, q))
  NULL
}
