# Argument checks shared by the user functions. Every check stops with an
# error that names the argument, in the call of the user's function, so that
# nothing reaches the library that could make it read or write outside an R
# vector: .C() receives only double vectors whose lengths match the counts
# passed with them.

.fail <- function(call, fmt, ...) {
  stop(simpleError(sprintf(fmt, ...), call))
}

#' Numeric input: plain numbers, dates, times and other classes
#'
#' Every data argument of Tavirel's functions (observations, responses,
#' grid points, weights, the arguments of the scalar functions) is read as
#' plain numbers: a double or integer vector or matrix. Classed input is
#' treated as follows, without calling any method of the class (no
#' `length()`, `dim()`, `[` or arithmetic method of the object decides a
#' count or a value):
#'
#' * `Date`: the number of days since 1970-01-01; `POSIXct`: the number of
#'   seconds since 1970-01-01 00:00 UTC (the time zone is ignored);
#'   `difftime`: the number in the object's own units (what `as.numeric()`
#'   gives). The bandwidth is then a plain number in those units. A grid of
#'   another time class than the observations is converted to the
#'   observations' units: a `POSIXct` grid for `Date` observations to days
#'   (seconds / 86400), a `Date` grid for `POSIXct` observations to seconds,
#'   a `difftime` grid in hours for `difftime` observations in minutes to
#'   minutes. A point in time and a duration do not mix (a `Date` grid for
#'   `difftime` observations is an error naming both classes); a grid of
#'   plain numbers is read in the observations' units. Results are plain
#'   numbers.
#' * `AsIs` (from [I()]) and time series (`ts`, `mts`): their numbers.
#' * A matrix keeps its dimensions; names and other attributes are dropped.
#' * `integer64` (64-bit integers stored in doubles): an error, because the
#'   stored doubles are not the values; convert with `as.double()` first.
#' * Factors, data frames, lists, character, complex and logical input
#'   (other than a vector of `NA` alone, which counts as missing numbers),
#'   `POSIXlt`, and any other class, S3 or S4: an error naming the
#'   argument. If an object's underlying numbers are its values, pass
#'   `unclass(x)` or `as.numeric(x)`.
#'
#' A required argument that is missing or `NULL` (as a misspelt
#' data-frame column `d$yy` is) is an error naming it.
#'
#' @name tavirel_input
NULL

# Classes whose underlying doubles (or integers) are their values, in the
# units stated above; "matrix" and "array" appear in class vectors that
# some objects carry explicitly.
.numeric_classes <- c("Date", "POSIXct", "POSIXt", "difftime", "AsIs", "ts",
                      "mts", "matrix", "array")

# A numeric vector or matrix as plain double (see ?tavirel_input). Integer
# input is converted (a copy); plain double input is returned as it is,
# with no copy. A logical vector of NA alone (R's plain `NA` is logical)
# counts as missing numbers; TRUE and FALSE are not numbers here. Only
# primitives that do not dispatch (typeof, is.object, oldClass, attr,
# attributes<-) touch a classed object.
# like: the observations as given, for a grid: a grid of another time class
# is converted to their units (.time_unit()), or an error names both.
.as_real <- function(x, arg, call, like = NULL, like_arg = "x") {
  if (!is.null(like)) {
    ux <- .time_unit(like)
    ug <- .time_unit(x)
    if (!is.null(ux) && !is.null(ug) && !identical(ux, ug)) {
      if (ux$kind != ug$kind)
        .fail(call, "'%s' is of class %s but '%s' of class %s; give '%s' in the units of '%s'",
              arg, ug$desc, like_arg, ux$desc, arg, like_arg)
      v <- .as_real(x, arg, call)
      # Ratios of the units (1, 60, 3600, 86400, 604800 seconds) are whole
      # numbers one way round: one rounding either way.
      return(if (ug$secs >= ux$secs) v * (ug$secs / ux$secs) else v / (ux$secs / ug$secs))
    }
  }
  if (!is.object(x)) {
    t <- typeof(x)
    if (t == "double") return(x)
    if (t == "integer" || (t == "logical" && all(is.na(x)))) {
      storage.mode(x) <- "double"
      return(x)
    }
    .fail(call, "'%s' must be numeric, not %s", arg,
          if (is.null(x)) "NULL" else class(x)[1L])
  }
  cls <- oldClass(x)
  if (isS4(x)) {
    .fail(call, "'%s' must be numeric, not an object of the S4 class \"%s\"; pass its numbers with as.numeric() if they are its values",
          arg, cls[1L])
  }
  if ("integer64" %in% cls)
    .fail(call, "'%s' is of class \"integer64\", whose stored doubles are not its values; convert it with as.double() first",
          arg)
  if (length(cls) && cls[1L] %in% c("factor", "data.frame", "POSIXlt"))
    .fail(call, "'%s' must be numeric, not %s", arg, cls[1L])
  if (!(typeof(x) %in% c("double", "integer")) || !all(cls %in% .numeric_classes))
    .fail(call, "'%s' must be numeric, not of class \"%s\"; pass its numbers with as.numeric() or unclass() if they are its values",
          arg, paste(cls, collapse = "/"))
  dm <- attr(x, "dim", exact = TRUE)
  dn <- attr(x, "dimnames", exact = TRUE)
  attributes(x) <- NULL
  storage.mode(x) <- "double"
  if (length(dm) == 2L) {
    dim(x) <- dm
    if (is.list(dn) && length(dn) == 2L) dimnames(x) <- dn
  }
  x
}

# The unit of a time class: list(kind ("point in time" or "duration"),
# secs: seconds per unit, desc: the class for messages), or NULL for other
# input. Date is a
# point in days, POSIXct in seconds, difftime a duration in its own units
# (an unknown unit counts as no time class: its numbers are read as they
# are).
.time_unit <- function(x) {
  if (!is.object(x) || isS4(x)) return(NULL)
  cls <- oldClass(x)
  if ("Date" %in% cls)
    return(list(kind = "point in time", secs = 86400, desc = "\"Date\" (a point in time, in days)"))
  if ("POSIXct" %in% cls)
    return(list(kind = "point in time", secs = 1,
                desc = "\"POSIXct\" (a point in time, in seconds)"))
  if ("difftime" %in% cls) {
    u <- attr(x, "units", exact = TRUE)
    secs <- c(secs = 1, mins = 60, hours = 3600, days = 86400, weeks = 604800)
    if (!is.character(u) || length(u) != 1L || !u %in% names(secs)) return(NULL)
    return(list(kind = "duration", secs = secs[[u]],
                desc = sprintf("\"difftime\" (a duration, in %s)", u)))
  }
  NULL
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

# The level of a confidence band: one number strictly between 0 and 1.
.check_level <- function(level, call) {
  if (!is.numeric(level) || length(level) != 1L || is.na(level) || level <= 0 || level >= 1)
    .fail(call, "'level' must be one number between 0 and 1")
  level
}

.check_cluster <- function(cluster, call) {
  if (!is.null(cluster) && !inherits(cluster, "cluster"))
    .fail(call, "'cluster' must be NULL or a cluster from the 'parallel' package, not %s",
          class(cluster)[1L])
  if (!is.null(cluster) && length(cluster) < 1L)
    .fail(call, "'cluster' has no workers")
  cluster
}

# Required arguments: `...` gives, for each name, whether it is missing in
# the caller (missing(x)); an argument that is given must not be NULL
# either (it is looked up, and so evaluated, in the caller's frame).
.check_required <- function(call, ...) {
  args <- list(...)
  env <- parent.frame()
  for (a in names(args)) {
    if (isTRUE(args[[a]])) .fail(call, "argument '%s' is missing, with no default", a)
    if (exists(a, envir = env, inherits = FALSE))
      .check_not_null(get(a, envir = env, inherits = FALSE), a, call)
  }
}

# Optional arguments that are given must not be NULL either: `...` gives
# their values (a placeholder for one that is missing).
.check_given <- function(call, ...) {
  args <- list(...)
  for (a in names(args)) .check_not_null(args[[a]], a, call)
}

.check_not_null <- function(x, arg, call) {
  if (is.null(x))
    .fail(call, "argument '%s' is NULL; a value is required (a misspelt data-frame column gives NULL)",
          arg)
  invisible(x)
}
