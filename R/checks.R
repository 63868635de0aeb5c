# Argument checks shared by the user functions. Every check stops with an
# error that names the argument, in the call of the user's function, so that
# nothing reaches the library that could make it read or write outside an R
# vector: .C() receives only double vectors whose lengths match the counts
# passed with them.

.fail <- function(call, fmt, ...) {
  stop(simpleError(sprintf(fmt, ...), call))
}

# A numeric vector or matrix as double. Integer input is converted (a copy);
# double input is returned as it is, with no copy. A logical vector of NA
# alone (R's plain `NA` is logical) counts as missing numbers; TRUE and
# FALSE are not numbers here.
.as_real <- function(x, arg, call) {
  if (is.double(x)) return(x)
  if (is.logical(x) && !is.object(x) && all(is.na(x))) {
    storage.mode(x) <- "double"
    return(x)
  }
  if (!is.numeric(x) || !is.integer(x))
    .fail(call, "'%s' must be numeric, not %s", arg,
          if (is.null(x)) "NULL" else class(x)[1L])
  storage.mode(x) <- "double"
  x
}

# TRUE where x is NA but not NaN (R's missing value).
.is_missing <- function(x) is.na(x) & !is.nan(x)

# Rows (or elements, for a vector) of x that hold a missing value.
.missing_rows <- function(x) {
  if (!anyNA(x)) return(NULL)
  m <- .is_missing(x)
  if (is.matrix(x)) m <- rowSums(m) > 0
  if (any(m)) which(m) else NULL
}

# TRUE when every element is finite. One pass of sum() in the common case:
# a finite sum means no NA, NaN or infinity; a sum that is not finite (which
# an overflow can also cause) is settled element by element.
.all_finite <- function(x) is.finite(sum(x)) || all(is.finite(x))

# Rows (or elements) holding NA, NaN or an infinity.
.nonfinite_rows <- function(x) {
  if (.all_finite(x)) return(NULL)
  bad <- !is.finite(x)
  if (is.matrix(x)) bad <- rowSums(bad) > 0
  which(bad)
}

.nrows <- function(x) if (is.matrix(x)) nrow(x) else length(x)

.rows <- function(x, i) if (is.matrix(x)) x[i, , drop = FALSE] else x[i]

# Counts go to the library as 32-bit integers.
.check_count <- function(n, what, call) {
  if (n > .Machine$integer.max)
    .fail(call, "too many %s (%.0f) for one call of the library (at most %d)",
          what, n, .Machine$integer.max)
}

.check_flag <- function(x, arg, call) {
  if (!is.logical(x) || length(x) != 1L || is.na(x))
    .fail(call, "'%s' must be TRUE or FALSE", arg)
  x
}

.check_cluster <- function(cluster, call) {
  if (!is.null(cluster) && !inherits(cluster, "cluster"))
    .fail(call, "'cluster' must be NULL or a cluster from the 'parallel' package, not %s",
          class(cluster)[1L])
  if (!is.null(cluster) && length(cluster) < 1L)
    .fail(call, "'cluster' has no workers")
  cluster
}

.check_required <- function(call, ...) {
  args <- list(...)
  for (a in names(args))
    if (isTRUE(args[[a]])) .fail(call, "argument '%s' is missing, with no default", a)
}
