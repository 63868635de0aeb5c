# Methods for the results of kernel_density() and kernel_regression():
# print, summary, plot, lines, predict and as.data.frame.
#
# predict() evaluates the estimator afresh at the new points (the stored
# data, the library's bandwidth h and the kernel codes, plus any extra
# arguments an estimator keeps in object$args), so it equals a fresh call
# at those points bit for bit; nothing is interpolated. Fields that some
# estimators add (se, lower, upper, level, cv, binned) are shown when
# present.

.kernel_label <- function(object) {
  k <- object$kernel
  k <- if (is.character(k)) k else sprintf("codes c(%g, %g)", k[1L], k[2L])
  if (object$d > 1L) paste(k, object$type) else k
}

.fmt <- function(v) paste(formatC(v, digits = 4L, format = "g"), collapse = ", ")

.grid_range <- function(grid) {
  if (is.matrix(grid))
    paste(vapply(seq_len(ncol(grid)), function(k)
      paste0("[", .fmt(range(grid[, k], na.rm = TRUE)[1L]), ", ",
             .fmt(range(grid[, k], na.rm = TRUE)[2L]), "]"), ""), collapse = " x ")
  else if (length(grid)) paste0("[", .fmt(min(grid, na.rm = TRUE)), ", ",
                                .fmt(max(grid, na.rm = TRUE)), "]")
  else "(empty)"
}

.print_common <- function(x, what) {
  cat("\n", what, "\n\n", sep = "")
  cat("Call: ", paste(deparse(x$call), collapse = "\n      "), "\n", sep = "")
  cat("Data: ", x$data.name, " (", x$n, " observations", 
      if (!is.null(x$weights)) ", weighted" else "", ", ", x$d,
      if (x$d == 1L) " dimension" else " dimensions", ")\n", sep = "")
  cat("Kernel: ", .kernel_label(x), "\n", sep = "")
  cat("Bandwidth h = ", .fmt(x$bandwidth),
      "  (kernel standard deviation bw = ", .fmt(x$bw), ")",
      if (!is.null(x$rule)) paste0("  from rule \"", x$rule, "\""), "\n", sep = "")
  cat("Grid: ", .nrows(x$grid), " points in ", .grid_range(x$grid), "\n", sep = "")
  if (!is.null(x$level)) cat("Bands at level ", .fmt(x$level), "\n", sep = "")
  if (!is.null(x$cv)) cat("Cross-validation score ", .fmt(unlist(x$cv)[1L]), "\n", sep = "")
  if (isTRUE(x$binned)) cat("Binned approximation\n")
}

#' Methods for kernel density and regression results
#'
#' `print` shows the call, the data, the kernel, the bandwidth (the
#' library's `h` and the kernel's standard deviation `bw`) and the grid;
#' `summary` adds the range of the estimate and, for a one-dimensional
#' density, its integral over the grid (trapezoid rule) and its modes.
#' `plot` draws the estimate: in one dimension a curve (along the sorted
#' grid) with the data as a
#' rug (density) or as points (regression); in two dimensions a contour
#' plot or an image over a product grid (such as the default grid).
#' `lines` adds a one-dimensional curve to a plot. `predict` evaluates the
#' estimate at new points by a fresh call of the estimator with the same
#' data, bandwidth, kernel and weights: the values equal those of that
#' call bit for bit. `as.data.frame` gives one row per grid point.
#'
#' @param x,object A result of [kernel_density()] or [kernel_regression()].
#' @param newdata Points at which to evaluate: a vector (one dimension) or
#'   a matrix or data frame with one column per coordinate. Missing values
#'   give `NA`.
#' @param which `"estimate"` (the default) plots the estimate, with the
#'   confidence band when the result has one (dashed; it covers the
#'   variance of the estimate, not its smoothing bias); `"cv"` plots the
#'   cross-validation criterion against the bandwidth (log scale) for a
#'   result with `bandwidth = "cv"`, the chosen bandwidth marked.
#' @param rug For one-dimensional plots: draw the data (a rug for the
#'   density, points for the regression).
#' @param style For two-dimensional plots: `"contour"` or `"image"`.
#' @param response For a regression of several response columns: which one
#'   to plot.
#' @param main,xlab,ylab Titles, as in [graphics::plot()].
#' @param row.names,optional As in [as.data.frame()].
#' @param ... Passed to the underlying graphics function, or ignored.
#' @return `print` and `lines` return `x` invisibly, `plot` returns `x`
#'   invisibly, `summary` an object printed by its own method, `predict` a
#'   vector (a matrix for several response columns) in the order of
#'   `newdata`, `as.data.frame` a data frame with the grid coordinates and
#'   the estimate (and `se`, `lower`, `upper` when the result has them).
#' @examples
#' f <- kernel_density(faithful$eruptions)
#' summary(f)
#' plot(f)
#' identical(predict(f, c(2, 4.5)),
#'           kernel_density(faithful$eruptions, c(2, 4.5))$y)   # TRUE
#' r <- kernel_regression(faithful$waiting, faithful$eruptions)
#' plot(r)
#' head(as.data.frame(r))
#' f2 <- kernel_density(as.matrix(faithful))
#' plot(f2)
#' @name print.kernel_density
#' @importFrom stats predict
#' @importFrom graphics plot lines
#' @export
print.kernel_density <- function(x, ...) {
  .print_common(x, "Kernel density estimate")
  if (x$d == 1L && length(x$y)) {
    cat("\n")
    print(summary(data.frame(x = x$x, y = x$y)), ...)
  }
  invisible(x)
}

#' @rdname print.kernel_density
#' @export
print.kernel_regression <- function(x, ...) {
  .print_common(x, .regression_title(x))
  if (x$d == 1L && length(x$fit)) {
    cat("\n")
    print(summary(data.frame(x = x$grid, fit = x$fit)), ...)
  }
  invisible(x)
}

# Trapezoid integral of a 1-D curve and the grid points of its local maxima.
.curve_facts <- function(x, y) {
  ok <- !is.na(x) & !is.na(y)
  x <- x[ok]
  y <- y[ok]
  o <- order(x)
  x <- x[o]
  y <- y[o]
  n <- length(x)
  if (n < 2L) return(list(integral = NA_real_, modes = x[which.max(y)]))
  integral <- sum(diff(x) * (y[-1L] + y[-n]) / 2)
  dy <- diff(y)
  up <- c(TRUE, dy > 0)
  down <- c(dy < 0, TRUE)
  modes <- x[up & down & y > 0]
  list(integral = integral, modes = modes)
}

#' @rdname print.kernel_density
#' @export
summary.kernel_density <- function(object, ...) {
  out <- list(object = object, range = suppressWarnings(range(object$y, na.rm = TRUE)))
  if (object$d == 1L) out <- c(out, .curve_facts(object$x, object$y))
  class(out) <- "summary.kernel_density"
  out
}

#' @rdname print.kernel_density
#' @export
print.summary.kernel_density <- function(x, ...) {
  .print_common(x$object, "Kernel density estimate")
  cat("Estimate: from ", .fmt(x$range[1L]), " to ", .fmt(x$range[2L]), "\n", sep = "")
  if (!is.null(x$integral)) {
    cat("Integral over the grid (trapezoid rule): ", .fmt(x$integral), "\n", sep = "")
    cat("Modes (grid points): ", .fmt(x$modes), "\n", sep = "")
  }
  invisible(x)
}

#' @rdname print.kernel_density
#' @export
summary.kernel_regression <- function(object, ...) {
  fit <- as.matrix(object$fit)
  out <- list(object = object,
              range = apply(fit, 2L, function(v) suppressWarnings(range(v, na.rm = TRUE))),
              undefined = colSums(is.na(fit)))
  class(out) <- "summary.kernel_regression"
  out
}

#' @rdname print.kernel_density
#' @export
print.summary.kernel_regression <- function(x, ...) {
  .print_common(x$object, .regression_title(x$object))
  for (k in seq_len(ncol(x$range))) {
    lab <- if (ncol(x$range) > 1L) paste0(" (response ", k, ")") else ""
    cat("Fit", lab, ": from ", .fmt(x$range[1L, k]), " to ", .fmt(x$range[2L, k]),
        "; ", x$undefined[k], " grid points without data in the window\n", sep = "")
  }
  invisible(x)
}

# The values of a result as a matrix over a product grid (first coordinate
# varying fastest), for contour() and image(); NULL when the grid is not one.
.as_surface <- function(grid, z) {
  ax <- lapply(1:2, function(k) sort(unique(grid[, k])))
  if (length(ax[[1L]]) * length(ax[[2L]]) != nrow(grid) || anyNA(grid)) return(NULL)
  i <- match(grid[, 1L], ax[[1L]])
  j <- match(grid[, 2L], ax[[2L]])
  Z <- matrix(NA_real_, length(ax[[1L]]), length(ax[[2L]]))
  Z[cbind(i, j)] <- z
  list(x = ax[[1L]], y = ax[[2L]], z = Z)
}

.plot_surface <- function(x, z, style, main, xlab, ylab, ...) {
  if (x$d != 2L)
    stop("plot() draws results in one or two dimensions, not ", x$d, call. = FALSE)
  S <- .as_surface(x$grid, z)
  if (is.null(S))
    stop("a two-dimensional result is plotted over a product grid (such as the default grid)",
         call. = FALSE)
  style <- match.arg(tolower(style), c("contour", "image"))
  if (style == "contour") {
    graphics::contour(S$x, S$y, S$z, main = main, xlab = xlab, ylab = ylab, ...)
  } else {
    graphics::image(S$x, S$y, S$z, main = main, xlab = xlab, ylab = ylab,
                    col = grDevices::hcl.colors(64, "YlOrRd", rev = TRUE), ...)
  }
}

.axis_names <- function(x, which) {
  cn <- colnames(x$data$x)
  if (!is.null(cn)) cn[which] else if (x$d == 1L) "x" else paste0("x", which)
}

#' @rdname print.kernel_density
#' @export
plot.kernel_density <- function(x, rug = TRUE, style = c("contour", "image"),
                                main = NULL, xlab = NULL, ylab = NULL, ...,
                                which = c("estimate", "cv")) {
  if (match.arg(which) == "cv") return(.plot_cv(x, main, xlab, ylab, ...))
  if (is.null(main)) main <- paste("Kernel density of", x$data.name)
  if (x$d == 1L) {
    if (is.null(xlab))
      xlab <- paste0("N = ", x$n, "   h = ", .fmt(x$bandwidth), " (", .kernel_label(x), ")")
    if (is.null(ylab)) ylab <- "Density"
    o <- order(x$x)
    graphics::plot.default(x$x[o], x$y[o], type = "l", main = main, xlab = xlab,
                           ylab = ylab, ...)
    if (!is.null(x$lower) && !is.null(x$upper)) {
      graphics::lines(x$x[o], x$lower[o], lty = 2)
      graphics::lines(x$x[o], x$upper[o], lty = 2)
    }
    if (isTRUE(rug) && length(x$data$x)) graphics::rug(x$data$x)
  } else {
    .plot_surface(x, x$y, style[1L], main,
                  if (is.null(xlab)) .axis_names(x, 1L) else xlab,
                  if (is.null(ylab)) .axis_names(x, 2L) else ylab, ...)
    if (isTRUE(rug) && x$d == 2L && nrow(x$data$x) <= 5000L)
      graphics::points(x$data$x, pch = ".", col = "#00000080")
  }
  invisible(x)
}

#' @rdname print.kernel_density
#' @export
plot.kernel_regression <- function(x, rug = TRUE, style = c("contour", "image"),
                                   response = 1L, main = NULL, xlab = NULL, ylab = NULL, ...,
                                   which = c("estimate", "cv")) {
  if (match.arg(which) == "cv") return(.plot_cv(x, main, xlab, ylab, ...))
  fit <- as.matrix(x$fit)[, response]
  if (is.null(main)) main <- paste("Kernel regression of", x$data.name)
  if (x$d == 1L) {
    yd <- as.matrix(x$data$y)[, response]
    if (is.null(xlab)) xlab <- .axis_names(x, 1L)
    if (is.null(ylab))
      ylab <- paste0("fit (h = ", .fmt(x$bandwidth), ", ", .kernel_label(x), ")")
    yl <- range(c(fit, if (isTRUE(rug)) yd, x$lower, x$upper), na.rm = TRUE, finite = TRUE)
    o <- order(x$grid)
    graphics::plot.default(x$grid[o], fit[o], type = "l", main = main, xlab = xlab,
                           ylab = ylab, ylim = yl, ...)
    if (isTRUE(rug))
      graphics::points(x$data$x, yd, pch = 16, cex = 0.6, col = "#00000060")
    if (!is.null(x$lower) && !is.null(x$upper)) {
      graphics::lines(x$grid[o], as.matrix(x$lower)[o, response], lty = 2)
      graphics::lines(x$grid[o], as.matrix(x$upper)[o, response], lty = 2)
    }
  } else {
    .plot_surface(x, fit, style[1L], main,
                  if (is.null(xlab)) .axis_names(x, 1L) else xlab,
                  if (is.null(ylab)) .axis_names(x, 2L) else ylab, ...)
  }
  invisible(x)
}

#' @rdname print.kernel_density
#' @export
lines.kernel_density <- function(x, ...) {
  if (x$d != 1L) stop("lines() adds one-dimensional results", call. = FALSE)
  o <- order(x$x)
  graphics::lines(x$x[o], x$y[o], ...)
  invisible(x)
}

#' @rdname print.kernel_density
#' @export
lines.kernel_regression <- function(x, response = 1L, ...) {
  if (x$d != 1L) stop("lines() adds one-dimensional results", call. = FALSE)
  o <- order(x$grid)
  graphics::lines(x$grid[o], as.matrix(x$fit)[o, response], ...)
  invisible(x)
}

# The kernel as a fresh call takes it: the name, or the codes.
.kernel_arg <- function(object) object$kernel

#' @rdname print.kernel_density
#' @export
predict.kernel_density <- function(object, newdata, ...) {
  if (missing(newdata)) return(object$y)
  call <- sys.call()
  .check_dots(call, "predict", ...)
  .check_not_null(newdata, "newdata", call)
  newdata <- .newdata_points(object, newdata, call)
  .tavirel_front <- .predict_front(object, call)
  args <- c(list(object$data$x, newdata, object$bandwidth, .kernel_arg(object),
                 type = object$type, na.rm = TRUE, weights = object$weights), object$args)
  suppressWarnings(do.call(kernel_density.default, args))$y
}

#' @rdname print.kernel_density
#' @export
predict.kernel_regression <- function(object, newdata, ...) {
  if (missing(newdata)) return(object$fit)
  call <- sys.call()
  .check_dots(call, "predict", ...)
  .check_not_null(newdata, "newdata", call)
  newdata <- .newdata_points(object, newdata, call)
  .tavirel_front <- .predict_front(object, call)
  args <- c(list(object$data$x, object$data$y, newdata, object$bandwidth,
                 .kernel_arg(object), type = object$type, na.rm = TRUE,
                 weights = object$weights), object$args)
  do.call(kernel_regression.default, args)$fit
}

# What predict() hands the estimator: its own call for messages, in which
# the grid is `newdata`.
.predict_front <- function(object, call) {
  list(call = call, mcall = NULL, data.name = object$data.name, names = object$names,
       terms = NULL, gname = "newdata")
}

.grid_frame <- function(x) {
  g <- x$grid
  if (is.matrix(g)) {
    df <- as.data.frame(g)
    names(df) <- if (!is.null(colnames(x$data$x))) colnames(x$data$x)
                 else paste0("x", seq_len(ncol(g)))
    df
  } else {
    data.frame(x = g)
  }
}

.add_bands <- function(df, x) {
  for (f in c("se", "lower", "upper"))
    if (!is.null(x[[f]])) {
      v <- as.matrix(x[[f]])
      if (ncol(v) == 1L) df[[f]] <- as.vector(v)
      else for (k in seq_len(ncol(v))) df[[paste0(f, ".", k)]] <- v[, k]
    }
  df
}

#' @rdname print.kernel_density
#' @export
as.data.frame.kernel_density <- function(x, row.names = NULL, optional = FALSE, ...) {
  df <- .grid_frame(x)
  df$density <- x$y
  df <- .add_bands(df, x)
  if (!is.null(row.names)) row.names(df) <- row.names
  df
}

#' @rdname print.kernel_density
#' @export
as.data.frame.kernel_regression <- function(x, row.names = NULL, optional = FALSE, ...) {
  df <- .grid_frame(x)
  fit <- as.matrix(x$fit)
  if (ncol(fit) == 1L) {
    df$fit <- as.vector(fit)
  } else {
    nm <- colnames(fit)
    if (is.null(nm)) nm <- paste0("fit.", seq_len(ncol(fit)))
    for (k in seq_len(ncol(fit))) df[[nm[k]]] <- fit[, k]
  }
  df <- .add_bands(df, x)
  if (!is.null(row.names)) row.names(df) <- row.names
  df
}
