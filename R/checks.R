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
#' * A data frame, wherever a matrix is taken (observations, responses,
#'   grid, `newdata`): its columns, each read as above, as the columns of a
#'   matrix with their names (one column: a vector). A factor, character,
#'   logical or list column is an error naming the column.
#' * Factors, lists, character, complex and logical input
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
        .fail(call, "`%s` is of class %s but `%s` of class %s; give `%s` in the units of `%s`",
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
    .fail(call, "`%s` must be numeric, not %s", arg,
          if (is.null(x)) "NULL" else class(x)[1L])
  }
  cls <- oldClass(x)
  if (isS4(x)) {
    .fail(call, "`%s` must be numeric, not an object of the S4 class \"%s\"; pass its numbers with as.numeric() if they are its values",
          arg, cls[1L])
  }
  if ("integer64" %in% cls)
    .fail(call, "`%s` is of class \"integer64\", whose stored doubles are not its values; convert it with as.double() first",
          arg)
  if (length(cls) && cls[1L] %in% c("factor", "data.frame", "POSIXlt"))
    .fail(call, "`%s` must be numeric, not %s", arg, cls[1L])
  if (!(typeof(x) %in% c("double", "integer")) || !all(cls %in% .numeric_classes))
    .fail(call, "`%s` must be numeric, not of class \"%s\"; pass its numbers with as.numeric() or unclass() if they are its values",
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

# A zero-length copy of x's time class (Date, POSIXct, difftime with its
# units), or NULL for plain numbers; stored with a fit, so that predict()
# reads new points in the observations' units. Built from the class and
# attributes alone: no method of the class runs.
.time_like <- function(x) {
  if (is.null(.time_unit(x))) return(NULL)
  structure(double(0), class = oldClass(x), units = attr(x, "units", exact = TRUE),
            tzone = attr(x, "tzone", exact = TRUE))
}

# The time class of a function's observations x as given (.time_like()),
# read before x is made plain: a formula method's front records it from its
# single predictor; a data frame of one column gives that column's.
.time_like_of <- function(x, front) {
  if (!is.null(front)) return(front$like)
  if (is.data.frame(x) && length(x) == 1L) x <- .subset2(x, 1L)
  .time_like(x)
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

# ---- argument checks ------------------------------------------------------
# The shared helpers that every user function calls at its top, before any
# work on the data: a number in a range, a whole number, a choice, a flag.
# Each stops with "`arg` must be ..., not ..." in the user's call and
# otherwise returns the value (as double, integer or the matched choice).
# They cost a few microseconds: no copies, no method dispatch on the value.

# A short description of a value for "not ..." in a message.
.describe <- function(v) {
  if (is.null(v)) return("NULL")
  if (is.function(v)) return("a function")
  if (isS4(v) || (is.object(v) && !is.atomic(v)) || is.factor(v))
    return(sprintf("an object of class \"%s\"", class(v)[1L]))
  if (is.list(v)) return(sprintf("a list of length %d", length(v)))
  if (!is.atomic(v)) return(sprintf("an object of type %s", typeof(v)))
  what <- switch(typeof(v), double = , integer = "numeric", typeof(v))
  if (length(v) == 0L) return(sprintf("an empty %s vector", what))
  if (length(v) == 1L) {
    v <- unclass(v)
    if (is.character(v) && !is.na(v)) return(sprintf("\"%s\"", v))
    if (what == "numeric" && !is.na(v)) return(format(v, digits = 7L))
    if (is.logical(v) || is.na(v)) return(as.character(v))
    return(sprintf("a %s value", what))
  }
  sprintf("%d %s values", length(v), what)
}

# "1 dimension", "2 dimensions".
.plural <- function(k, one, many = paste0(one, "s")) sprintf("%d %s", k, if (k == 1) one else many)

.is_num <- function(v) (is.double(v) || is.integer(v)) && !is.object(v)

# One number (or `len` numbers, len a set of allowed lengths) in the range
# [lo, hi] (an end excluded when open[1] or open[2]). what: the message's
# description, e.g. "a positive number".
.chk_number <- function(v, arg, call, what, lo = -Inf, hi = Inf,
                        open = c(FALSE, FALSE), len = 1L, finite = TRUE) {
  # The common case, one plain double inside the range, in a few operations.
  if (is.double(v) && length(v) == 1L && !is.object(v) && !is.na(v) &&
      (!finite || is.finite(v)) && (if (open[1L]) v > lo else v >= lo) &&
      (if (open[2L]) v < hi else v <= hi))
    return(v)
  ok <- .is_num(v) && length(v) %in% len && !anyNA(v)
  if (ok && finite) ok <- all(is.finite(v))
  if (ok && (lo > -Inf || hi < Inf))
    ok <- all(if (open[1L]) v > lo else v >= lo) && all(if (open[2L]) v < hi else v <= hi)
  if (!ok) .fail(call, "`%s` must be %s, not %s", arg, what, .describe(v))
  as.double(v)
}

# One whole number in [lo, hi].
.chk_whole <- function(v, arg, call, what, lo = -Inf, hi = Inf) {
  ok <- .is_num(v) && length(v) == 1L && !is.na(v) && is.finite(v) &&
    v == trunc(v) && v >= lo && v <= hi
  if (!ok) .fail(call, "`%s` must be %s, not %s", arg, what, .describe(v))
  as.double(v)
}

# One of the strings in `choices` (case ignored, a unique prefix allowed),
# or the first of them when v is the whole vector of choices (the default
# of a formal argument).
.chk_choice <- function(v, choices, arg, call) {
  if (identical(v, choices)) return(choices[1L])
  if (is.character(v) && !is.object(v) && length(v) == 1L && !is.na(v) && nzchar(v)) {
    hit <- choices[startsWith(tolower(choices), tolower(v))]
    if (length(hit) == 1L || tolower(v) %in% tolower(hit))
      return(hit[if (length(hit) == 1L) 1L else match(tolower(v), tolower(hit))])
  }
  .fail(call, "`%s` must be %s, not %s", arg,
        paste(paste0("\"", choices, "\""), collapse = " or "), .describe(v))
}

# TRUE or FALSE.
.chk_flag <- function(v, arg, call) {
  if (!is.logical(v) || is.object(v) || length(v) != 1L || is.na(v))
    .fail(call, "`%s` must be TRUE or FALSE, not %s", arg, .describe(v))
  v
}

.check_flag <- .chk_flag

# The level of a confidence band: one number strictly between 0 and 1.
.check_level <- function(level, call)
  .chk_number(level, "level", call, "one number between 0 and 1", 0, 1, c(TRUE, TRUE))

# Arguments given to a user function that it does not have (they arrive in
# its `...`): an error naming them, with the nearest argument names.
.check_dots <- function(call, fun, ...) {
  if (!...length()) return(invisible())
  nm <- ...names()
  if (is.null(nm)) nm <- character(...length())
  if (any(!nzchar(nm)))
    .fail(call, "%s() takes the arguments after `%s` by name only (name = value)",
          fun, .last_positional(fun))
  f <- get0(paste0(fun, ".default"), mode = "function")
  known <- if (is.function(f)) setdiff(names(formals(f)), "...") else character(0)
  hint <- vapply(nm, function(a) {
    near <- known[startsWith(known, a)]
    if (!length(near)) near <- agrep(a, known, max.distance = 1, value = TRUE)
    if (a == "n" && fun == "kernel_regression") near <- "gridsize"
    if (length(near)) sprintf(" (did you mean `%s`?)", near[1L]) else ""
  }, "")
  .fail(call, "unused %s %s%s", if (length(nm) == 1L) "argument" else "arguments",
        paste0("`", nm, "`", collapse = ", "), paste(unique(hint[nzchar(hint)]), collapse = ""))
}

.last_positional <- function(fun) {
  f <- names(formals(get0(paste0(fun, ".default"), mode = "function")))
  if (is.null(f)) "newdata" else f[match("...", f) - 1L]
}

.check_cluster <- function(cluster, call) {
  if (!is.null(cluster) && !inherits(cluster, "cluster"))
    .fail(call, "`cluster` must be NULL or a cluster from the `parallel` package, not %s",
          class(cluster)[1L])
  if (!is.null(cluster) && length(cluster) < 1L)
    .fail(call, "`cluster` has no workers")
  cluster
}

# Required arguments: `...` gives, for each name, whether it is missing in
# the caller (missing(x)); an argument that is given must not be NULL
# either (it is looked up, and so evaluated, in the caller's frame).
.check_required <- function(call, ...) {
  args <- list(...)
  env <- parent.frame()
  for (a in names(args)) {
    if (isTRUE(args[[a]])) .fail(call, "argument `%s` is missing, with no default", a)
    if (is.null(env[[a]])) .check_not_null(NULL, a, call)
  }
}

# One required argument: v its value unless `missing`.
.check_present <- function(v, missing, arg, call) {
  if (missing) .fail(call, "argument `%s` is missing, with no default", arg)
  if (is.null(v)) .check_not_null(NULL, arg, call)
}

# Optional arguments that are given must not be NULL either: `...` gives
# their values (a placeholder for one that is missing).
.check_given <- function(call, ...) {
  args <- list(...)
  for (a in names(args)) .check_not_null(args[[a]], a, call)
}

.check_not_null <- function(x, arg, call) {
  if (is.null(x))
    .fail(call, "argument `%s` is NULL; a value is required (a misspelt data-frame column gives NULL)",
          arg)
  invisible(x)
}

# "a number" in one dimension, "a number, or one per coordinate (2)" in more.
.per_coordinate <- function(what, d) {
  if (d == 1L) what else sprintf("%s, or one per coordinate (%d)", what, d)
}

# The rules a bandwidth may name (see .bw_rules), and cross-validation.
.bw_rule_names <- c("nrd0", "nrd", "ucv", "bcv", "SJ", "SJ-ste", "SJ-dpi")

# `bandwidth` (the library's h) or `bw` (the kernel's standard deviation,
# as density()'s bw; a number is divided by the kernel's standard deviation
# at h = 1, sd1): at most one of them, a positive finite number (one, or
# one per coordinate), a rule name, "cv" ("cv-ls" for a density) or a
# function of the data. Returns the bandwidth as the estimators take it.
.check_bandwidth_arg <- function(bandwidth, bw, no_bandwidth, no_bw, d, sd1, density, call) {
  if (!no_bw) {
    if (!no_bandwidth)
      .fail(call, "give `bandwidth` (the kernel's half-width h, or the Gaussian's standard deviation) or `bw` (the kernel's standard deviation), not both")
    v <- bw
    arg <- "bw"
  } else {
    v <- bandwidth
    arg <- "bandwidth"
  }
  if (is.double(v) && !is.object(v) && length(v) == 1L && is.finite(v) && v > 0)
    return(if (arg == "bw") v / sd1 else v)
  if (is.function(v)) return(v)
  cvs <- c(if (density) c("cv", "cv-ls") else "cv", "dpi")
  what <- sprintf("a positive number, a rule name (%s), %s or a function of the data",
                  paste0("\"", c("nrd0", "nrd", "ucv", "bcv", "SJ"), "\"", collapse = ", "),
                  paste0("\"", cvs, "\"", collapse = " or "))
  if (is.character(v) && !is.object(v)) {
    if (length(v) != 1L || is.na(v))
      .fail(call, "`%s` must be one rule name, not %s", arg, .describe(v))
    key <- tolower(v)
    if (key == "cv-ls" && !density)
      .fail(call, "`%s` = \"cv-ls\" is for densities; a regression takes \"cv\"", arg)
    if (!(key %in% cvs) && is.na(.match_name(v, .bw_rules, arg, call)))
      .fail(call, "`%s` must be %s, not \"%s\"", arg, what, v)
    return(v)
  }
  if (!.is_num(v)) .fail(call, "`%s` must be %s, not %s", arg, what, .describe(v))
  if (!(length(v) %in% c(1L, d)))
    .fail(call, "`%s` must be %s in %s, not %s%s", arg,
          if (d == 1L) "one number" else sprintf("one number, or one per coordinate (%d),", d),
          .plural(d, "dimension"), .describe(v),
          if (d == 1L && length(v) > 1L) "; a matrix `x` has one column per coordinate" else "")
  if (anyNA(v) || any(!is.finite(v)) || any(v <= 0))
    .fail(call, "`%s` must be positive and finite, not %s", arg, .describe(v))
  if (arg == "bw") as.double(v) / sd1 else v
}

# The number of points per coordinate of the default grid: `gridsize` or
# (for a density) `n`, at most one of them, a whole number >= 1 whose d-th
# power stays within one call's 2^31 - 1 grid points; NULL for the
# default. Not with a grid.
.check_gridsize <- function(gridsize, n, no_n, d, has_grid, call) {
  arg <- "gridsize"
  v <- gridsize
  if (!no_n) {
    if (!is.null(gridsize)) .fail(call, "give `n` or `gridsize`, not both")
    arg <- "n"
    v <- n
  }
  if (is.null(v)) return(NULL)
  if (has_grid)
    .fail(call, "`%s` sets the size of the default grid; give it or `grid`, not both", arg)
  v <- .chk_whole(v, arg, call, "a whole number of points per coordinate, at least 1", 1)
  if (v^d > .Machine$integer.max)
    .fail(call, "`%s` = %s gives %s grid points in %s, more than the %d (2^31 - 1) of one call",
          arg, format(v), format(v^d), .plural(d, "dimension"), .Machine$integer.max)
  v
}

# A single whole number >= 2 as the grid, far outside the data (further
# from them than their own range, for data of more than one value), is most likely meant as a number of
# grid points: an error that says how to give either. I(g) evaluates at g.
.check_grid_point <- function(grid, x, size_arg, call) {
  if (!.is_num(grid) || length(grid) != 1L || !is.finite(grid) || grid < 2 ||
      grid != trunc(grid) || !.is_num(x) || is.matrix(x) || !length(x)) return(invisible())
  r <- suppressWarnings(range(x, finite = TRUE))
  if (!all(is.finite(r))) return(invisible())
  w <- r[2L] - r[1L]
  if (!(w > 0)) return(invisible())   # no scale to call a point far
  if (grid >= r[1L] - w && grid <= r[2L] + w) return(invisible())
  .fail(call, "`grid` = %s is a single point far outside the data (%s to %s); `grid` gives the points at which to estimate. For %s equally spaced points give `%s = %s`; to estimate at this one point give `grid = I(%s)`",
        format(grid), format(r[1L], digits = 4L), format(r[2L], digits = 4L), format(grid),
        size_arg, format(grid), format(grid))
}

# ---- what the front ends hand the estimators -----------------------------

# A method's call as the user wrote it: R names the method in the call it
# records (kernel_density.default(x)); messages and results show the
# generic (kernel_density(x)), also for a call of the form pkg::f().
.generic_call <- function(call, generic) {
  f <- call[[1L]]
  if (is.name(f) && startsWith(as.character(f), paste0(generic, "."))) call[[1L]] <- as.name(generic)
  call
}

# What a front end hands its default method besides the data: the user's
# call (for errors and the result), the description of the data, the
# variable names, the terms of a formula, and the name under which the grid
# argument appears in messages. It is a local variable of the calling
# frame (the formula method, or predict()), looked up there only.
.front <- function(frame) get0(".tavirel_front", envir = frame, inherits = FALSE)

# A data frame of numeric columns as the estimators take it: a numeric
# vector for one column, else a double matrix with the columns' names.
# Factors, character, logical (unless `logical_ok`) and list columns are
# refused by name; each column is read as ?tavirel_input says (so Date and
# difftime columns are numbers). Anything that is no data frame is
# returned as it is.
.frame_data <- function(v, arg, call, logical_ok = FALSE) {
  if (!is.data.frame(v)) return(v)
  nm <- names(v)
  if (!length(nm))
    .fail(call, "`%s` is a data frame with no columns", arg)
  cols <- vector("list", length(nm))
  for (k in seq_along(nm)) {
    col <- .subset2(v, k)
    kind <- if (is.factor(col)) "a factor"
            else if (is.character(col)) "a character column"
            else if (is.logical(col) && !logical_ok && !all(is.na(col))) "a logical column"
            else if (is.list(col)) "a list column"
            else if (is.matrix(col) && ncol(col) != 1L) "a matrix column"
            else NULL
    if (!is.null(kind))
      .fail(call, "`%s` must have numeric columns only, but column `%s` is %s; %s",
            arg, nm[k], kind,
            if (is.factor(col)) "drop it (its numbers would only be category codes)"
            else if (is.matrix(col)) "give each of its columns as a variable of its own"
            else "drop it or convert it")
    if (is.logical(col) && !is.object(col)) storage.mode(col) <- "double"
    col <- .as_real(col, sprintf("%s$%s", arg, nm[k]), call)
    attributes(col) <- NULL
    cols[[k]] <- col
  }
  if (length(cols) == 1L) return(cols[[1L]])
  out <- do.call(cbind, cols)
  colnames(out) <- nm
  out
}

# The names a result records: x, the d variable names (the labels of plots
# and print); y, the response names (regression); by_name, whether x holds
# the data's own column names, which predict() then matches to newdata's.
# Positional data: a matrix's column names (by_name), else the expression
# the user wrote for a vector (v for d$v), or x1, x2, ... for a matrix without names.
.data_names <- function(v, expr, prefix) {
  if (is.name(expr) && !is.object(v) && is.null(dim(v)) && !is.list(v))
    return(list(names = as.character(expr), by_name = FALSE))
  cn <- if (is.matrix(v)) colnames(v) else if (is.data.frame(v)) names(v)
  if (!is.null(cn) && all(nzchar(cn)) && !anyNA(cn)) return(list(names = cn, by_name = TRUE))
  k <- if (is.matrix(v) || is.data.frame(v)) NCOL(v) else 1L
  # d$v and d[["v"]] are the variable v.
  if (is.call(expr) && length(expr) == 3L &&
      (identical(expr[[1L]], as.name("$")) ||
       (identical(expr[[1L]], as.name("[[")) && is.character(expr[[3L]]))))
    expr <- as.name(as.character(expr[[3L]]))
  lab <- if (k > 1L) paste0(prefix, seq_len(k)) else .expr_text(expr)
  list(names = lab, by_name = FALSE)
}

# An argument's expression as text: a name or d$v directly, anything else
# by deparse() (the slow path, some tens of microseconds).
.expr_text <- function(expr) {
  if (is.name(expr)) return(as.character(expr))
  if (is.call(expr) && length(expr) == 3L && identical(expr[[1L]], as.name("$")) &&
      is.name(expr[[2L]]) && is.name(expr[[3L]]))
    return(paste0(as.character(expr[[2L]]), "$", as.character(expr[[3L]])))
  paste(deparse(expr, width.cutoff = 60L), collapse = " ")
}

