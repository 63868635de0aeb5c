# The front ends of kernel_density() and kernel_regression(): the generics,
# their formula methods, and predict() by variable name. (What the default
# methods share with them, data frames as data and the names a result
# records, is in checks.R.)
#
# Every way of calling an estimator ends in its default method with the same
# plain data: a numeric vector for one coordinate (or one response), else a
# double matrix with one column per variable. So a formula and the x, y call
# with the same columns give the same fit, apart from the stored call, the
# data's description and the names.

#' @rdname kernel_density
#' @export
kernel_density <- function(x, ...) UseMethod("kernel_density")

#' @rdname kernel_regression
#' @export
kernel_regression <- function(x, ...) UseMethod("kernel_regression")

# The model frame of a formula method: the call's formula, data, subset,
# weights and na.action evaluated as model.frame() does, in the caller's
# frame. Returns the predictors (x: a vector for one, else a matrix with
# their names), the response (y; NULL for a one-sided formula), the
# weights, the names and the terms.
.formula_data <- function(mc, formula, env, response, call) {
  if (!inherits(formula, "formula"))
    .fail(call, "`x` must be a formula, not %s", .describe(formula))
  two <- length(formula) == 3L
  if (response && !two)
    .fail(call, "`x` must be a formula with a response, y ~ x1 + x2, not %s",
          paste(deparse(formula), collapse = " "))
  if (!response && two)
    .fail(call, "`x` must be a one-sided formula, ~ x1 + x2, for a density; the response `%s` has no place in it",
          paste(deparse(formula[[2L]]), collapse = " "))
  data <- NULL
  if (!is.null(mc$data)) {
    data <- eval(mc$data, env)
    if (!is.data.frame(data) && !is.list(data) && !is.environment(data))
      .fail(call, "`data` must be a data frame, a list or an environment, not %s",
            .describe(data))
  }
  if (!is.null(mc$subset)) {
    sub <- eval(mc$subset, data, environment(formula))
    if (!(is.logical(sub) || is.numeric(sub)) || is.object(sub))
      .fail(call, "`subset` must select rows by a logical or numeric index, not %s",
            .describe(sub))
  }
  if (!is.null(mc$na.action)) {
    na <- eval(mc$na.action, env)
    if (!is.function(na) && !(is.character(na) && length(na) == 1L && !is.na(na) &&
                              is.function(get0(na, envir = env, mode = "function"))))
      .fail(call, "`na.action` must be a function such as na.omit or na.fail, not %s",
            .describe(na))
  }
  mf <- mc[c(1L, match(c("data", "subset", "weights", "na.action"), names(mc), 0L))]
  mf$formula <- formula
  mf$drop.unused.levels <- TRUE
  mf[[1L]] <- quote(stats::model.frame)
  mf <- tryCatch(eval(mf, env), error = function(e) {
    msg <- conditionMessage(e)
    if (grepl("(weights)", msg, fixed = TRUE))
      .fail(call, "`weights` must give one number per row of the data: %s", msg)
    .fail(call, "the variables of the formula could not be read: %s", msg)
  })
  tt <- attr(mf, "terms")
  if (!is.null(attr(tt, "offset")))
    .fail(call, "`x`: offsets have no meaning here; give the variables as y ~ x1 + x2")
  lab <- attr(tt, "term.labels")
  if (!length(lab))
    .fail(call, "`x` names no variable to smooth over: write y ~ x1 + x2 (or ~ x1 + x2)")
  if (any(attr(tt, "order") > 1L))
    .fail(call, "`x` has the interaction `%s`; a kernel smooth uses its variables jointly, list them with + (e.g. ~ a + b)",
          lab[attr(tt, "order") > 1L][1L])
  cols <- lapply(lab, function(v) mf[[v]])
  names(cols) <- lab
  X <- .frame_data(structure(cols, class = "data.frame", row.names = .set_row_names(nrow(mf))),
                   "x", call)
  # The predictors' columns name the formula's variables in messages.
  Y <- NULL
  ynames <- NULL
  if (response) {
    Y <- stats::model.response(mf)
    if (is.factor(Y) || is.character(Y))
      .fail(call, "the response `%s` must be numeric or logical, not %s",
            paste(deparse(formula[[2L]]), collapse = " "), if (is.factor(Y)) "a factor" else "character")
    if (is.matrix(Y)) {
      ynames <- colnames(Y)
      if (is.null(ynames)) ynames <- paste0("y", seq_len(ncol(Y)))
      dn <- dimnames(Y)
      Y <- .as_real(if (is.logical(Y)) Y + 0 else Y, "y", call)
      dimnames(Y) <- list(NULL, ynames)
    } else {
      ynames <- paste(deparse(formula[[2L]], width.cutoff = 500L, nlines = 1L), collapse = " ")
      if (is.logical(Y) && !is.object(Y)) storage.mode(Y) <- "double"
      Y <- .as_real(Y, "y", call)
      attributes(Y) <- NULL
    }
  }
  w <- stats::model.weights(mf)
  if (!is.null(w)) {
    w <- .as_real(w, "weights", call)
    attributes(w) <- NULL
  }
  list(x = X, y = Y, weights = w, terms = tt,
       names = list(x = lab, y = ynames, by_name = TRUE),
       like = if (length(cols) == 1L) .time_like(cols[[1L]]))
}

# The description of the data a formula method keeps in the result.
.formula_name <- function(formula, mc) {
  f <- paste(deparse(formula, width.cutoff = 500L), collapse = " ")
  if (is.null(mc$data)) f
  else paste0(f, ", data = ", paste(deparse(mc$data, width.cutoff = 500L, nlines = 1L), collapse = " "))
}

#' @rdname kernel_density
#' @param data For the formula method: a data frame (or list, or
#'   environment) holding the formula's variables; by default they are
#'   taken from the formula's environment.
#' @param subset,na.action For the formula method, as in [stats::lm()]: an
#'   expression selecting rows of `data`, and what to do with rows holding
#'   `NA` (by default `getOption("na.action")`, which drops them).
#' @export
kernel_density.formula <- function(x, data = NULL, ..., subset, weights, na.action) {
  call <- .generic_call(sys.call(), "kernel_density")
  mc <- match.call(expand.dots = FALSE)
  if (missing(x))
    .fail(call, "the formula is the first argument, `x`: write kernel_density(~ x1 + x2, data = ...)")
  fr <- .formula_data(mc, x, parent.frame(), FALSE, call)
  .tavirel_front <- list(call = call,
                         mcall = .result_call(.generic_call(match.call(), "kernel_density")),
                         data.name = .formula_name(x, mc), names = fr$names,
                         terms = fr$terms, gname = "grid", like = fr$like)
  kernel_density.default(fr$x, ..., weights = fr$weights)
}

#' @rdname kernel_regression
#' @param data For the formula method: a data frame (or list, or
#'   environment) holding the formula's variables; by default they are
#'   taken from the formula's environment.
#' @param subset,na.action For the formula method, as in [stats::lm()]: an
#'   expression selecting rows of `data`, and what to do with rows holding
#'   `NA` (by default `getOption("na.action")`, which drops them).
#' @export
kernel_regression.formula <- function(x, data = NULL, ..., subset, weights, na.action) {
  call <- .generic_call(sys.call(), "kernel_regression")
  mc <- match.call(expand.dots = FALSE)
  if (missing(x))
    .fail(call, "the formula is the first argument, `x`: write kernel_regression(y ~ x1 + x2, data = ...)")
  fr <- .formula_data(mc, x, parent.frame(), TRUE, call)
  .tavirel_front <- list(call = call,
                         mcall = .result_call(.generic_call(match.call(), "kernel_regression")),
                         data.name = .formula_name(x, mc), names = fr$names,
                         terms = fr$terms, gname = "grid", like = fr$like)
  kernel_regression.default(fr$x, fr$y, ..., weights = fr$weights)
}

# ---- predict by name ------------------------------------------------------

# predict()'s new points, checked: not NULL, a time class read in the
# fit's units (object$data$like; also a time class column of a data frame,
# in one dimension), then matched to the fit's variables by
# .newdata_points().
.predict_points <- function(object, newdata, call) {
  .check_not_null(newdata, "newdata", call)
  if (!is.null(object$data$like) && !is.data.frame(newdata) && !is.matrix(newdata))
    newdata <- .as_real(newdata, "newdata", call, like = object$data$like)
  .newdata_points(object, newdata, call)
}

# newdata as the points of a fit with d coordinates: a data frame's or a
# named matrix's columns are matched to the fit's variables by name (and
# refused when one is missing), extra columns are ignored; unnamed input is
# taken in the fit's order. A formula fit evaluates its terms in a data
# frame (so `log(x)` is computed from `x`). A named vector with one value
# per variable is one point.
.newdata_points <- function(object, newdata, call) {
  d <- object$d
  nms <- object$names
  vars <- nms$x
  by_name <- isTRUE(nms$by_name)
  if (is.data.frame(newdata) && !is.null(object$terms)) {
    tt <- stats::delete.response(object$terms)
    miss <- setdiff(all.vars(tt), names(newdata))
    if (length(miss))
      .fail(call, "`newdata` has no %s %s; the fit's variables are %s",
            if (length(miss) == 1L) "column" else "columns",
            paste0("`", miss, "`", collapse = ", "), paste0("`", vars, "`", collapse = ", "))
    mf <- stats::model.frame(tt, newdata, na.action = stats::na.pass)
    cols <- lapply(vars, function(v) mf[[v]])
    names(cols) <- vars
    if (d == 1L && !is.null(object$data$like))
      cols[[1L]] <- .as_real(cols[[1L]], "newdata", call, like = object$data$like)
    return(.frame_data(structure(cols, class = "data.frame",
                                 row.names = .set_row_names(nrow(mf))), "newdata", call))
  }
  cn <- if (is.data.frame(newdata)) names(newdata)
        else if (is.matrix(newdata)) colnames(newdata)
        else if (d > 1L && !is.object(newdata) && length(newdata) == d) names(newdata)
  if (!is.matrix(newdata) && !is.data.frame(newdata) && !is.null(cn)) {
    newdata <- matrix(newdata, 1L, dimnames = list(NULL, cn))
  }
  if (!is.null(cn) && by_name) {
    miss <- setdiff(vars, cn)
    if (length(miss))
      .fail(call, "`newdata` has no %s %s (%s; the fit's variables are %s)",
            if (length(miss) == 1L) "column" else "columns",
            paste0("`", miss, "`", collapse = ", "),
            if (length(cn)) paste("its columns are", paste0("`", cn, "`", collapse = ", "))
            else "it has no columns",
            paste0("`", vars, "`", collapse = ", "))
    if (!identical(cn, vars))
      newdata <- if (is.data.frame(newdata)) newdata[vars] else newdata[, vars, drop = FALSE]
  }
  if (is.data.frame(newdata) && d == 1L && length(newdata) == 1L && !is.null(object$data$like))
    newdata[[1L]] <- .as_real(.subset2(newdata, 1L), "newdata", call, like = object$data$like)
  if (is.data.frame(newdata)) newdata <- .frame_data(newdata, "newdata", call)
  if (is.matrix(newdata) && d == 1L && ncol(newdata) == 1L) {
    attributes(newdata) <- NULL
  }
  newdata
}
