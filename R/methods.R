# Methods for the results of kernel_density() and kernel_regression():
# print, summary, plot, lines, contour, image, persp, predict and
# as.data.frame.
#
# predict() evaluates the estimator afresh at the new points (the stored
# data, the library's bandwidth h and the kernel codes, plus any extra
# arguments an estimator keeps in object$args), so it equals a fresh call
# at those points bit for bit; nothing is interpolated. Fields that some
# estimators add (se, lower, upper, level, cv, binned, names) are shown
# when present.

.kernel_label <- function(object) {
  k <- object$kernel
  k <- if (is.character(k)) k else sprintf("codes c(%g, %g)", k[1L], k[2L])
  if (object$d > 1L) paste(k, object$type) else k
}

# Numbers for print and plot labels: four significant digits, each number
# formatted on its own (no padding to a common width).
.fmt <- function(v, digits = 4L) {
  paste(vapply(as.vector(v), function(z) format(signif(z, digits)), ""),
        collapse = ", ")
}

.grid_range <- function(grid) {
  one <- function(v) {
    v <- v[!is.na(v)]
    if (length(v)) paste0("[", .fmt(min(v)), ", ", .fmt(max(v)), "]") else "(no points)"
  }
  if (is.matrix(grid))
    paste(vapply(seq_len(ncol(grid)), function(k) one(grid[, k]), ""), collapse = " x ")
  else if (length(grid)) one(grid)
  else "(empty)"
}

# The variable names of a result: list(x = one name per coordinate,
# y = one per response column, NULL for a density). Taken from the names
# the estimator recorded (`names`: a list with x and y, or the coordinates'
# names), else from the column names of the data, else from the call
# (d$v, d[["v"]] and a plain symbol v give "v"; the variables of a
# formula), else x, x1, x2, ..., y, y1, ...
.var_names <- function(x) {
  nm <- x[["names"]]
  xn <- yn <- NULL
  if (is.list(nm)) {
    xn <- nm[["x"]]
    yn <- nm[["y"]]
  } else if (is.character(nm)) {
    xn <- nm
  }
  cl <- x[["call"]]
  f <- if (!is.null(cl)) Filter(function(e) is.call(e) && identical(e[[1L]], as.name("~")),
                                as.list(cl)[-1L])
  f <- if (length(f)) f[[1L]]
  if (is.null(xn)) xn <- colnames(x$data$x)
  if (is.null(xn) && !is.null(f)) xn <- all.vars(f[[length(f)]])
  if (is.null(xn) && x$d == 1L) xn <- .arg_name(cl[["x"]])
  if (length(xn) != x$d) xn <- if (x$d == 1L) "x" else paste0("x", seq_len(x$d))
  if (inherits(x, "kernel_regression")) {
    r <- NCOL(x$fit)
    if (is.null(yn)) yn <- colnames(x$fit)
    if (is.null(yn) && !is.null(f) && length(f) == 3L) yn <- all.vars(f[[2L]])
    if (is.null(yn) && r == 1L) yn <- .arg_name(cl[["y"]])
    if (length(yn) != r) yn <- if (r == 1L) "y" else paste0("y", seq_len(r))
  }
  list(x = xn, y = yn)
}

# One argument of a call as a variable name: d$v, d[["v"]] and v give "v",
# another expression of at most 30 characters itself, a longer one NULL.
.arg_name <- function(e) {
  if (is.null(e)) return(NULL)
  if (is.symbol(e)) return(as.character(e))
  if (is.call(e) && length(e) == 3L &&
      (identical(e[[1L]], as.name("$")) || identical(e[[1L]], as.name("[["))) &&
      (is.symbol(e[[3L]]) || is.character(e[[3L]])))
    return(as.character(e[[3L]]))
  s <- paste(deparse(e, width.cutoff = 500L), collapse = " ")
  if (nchar(s) <= 30L) s else NULL
}

.and <- function(v) {
  if (length(v) <= 2L) paste(v, collapse = " and ")
  else paste0(paste(v[-length(v)], collapse = ", "), " and ", v[length(v)])
}

.density_heading <- function(x) paste0("Kernel density estimate of ", .and(.var_names(x)$x),
                                       if (!is.null(.deriv_label(x))) paste0(", ", .deriv_label(x)))

.regression_heading <- function(x) {
  v <- .var_names(x)
  deg <- if (is.null(x$degree)) 0L else x$degree
  what <- c("local constant", "local linear", "local quadratic")[deg + 1L]
  paste0("Kernel regression of ", .and(v$y), " on ", .and(v$x), " (", what,
         if (isTRUE(x$deriv > 0)) ", first derivative" else "", ")")
}

# What the cross-validation criterion measures, and its value in those
# terms. The density's likelihood criterion is kept as the (weighted) mean
# log-likelihood, which the bandwidth maximises.
.cv_line <- function(x) {
  cv <- x$cv
  if (identical(cv$method, "plug-in"))
    return(paste0("Plug-in bandwidth (direct, exact sums)",
                  if (!is.null(cv$subsample_bandwidth))
                    paste0(",\n  on a subsample of ", cv$subsample, " observations at h = ",
                           .fmt(cv$subsample_bandwidth), ", h rescaled to the full data")
                  else if (!is.null(cv$subsample))
                    paste0(", pilot estimates on a subsample of ", cv$subsample,
                           " observations")))
  v <- cv$criterion[1L]
  mean <- if (is.null(x$weights)) "mean" else "weighted mean"
  what <- if (inherits(x, "kernel_regression")) {
    paste("leave-one-out", mean, "squared prediction error", .fmt(v, 5L), "(minimised)")
  } else if (identical(cv$method, "likelihood")) {
    paste("leave-one-out", mean, "log-likelihood", .fmt(v, 5L), "(maximised)")
  } else {
    paste("least-squares criterion (integrated squared error less the integral of",
          "the square of the true density)", .fmt(v, 5L), "(minimised)")
  }
  sub <- cv$subsample
  if (length(sub) > 1L) sub <- length(sub)
  paste0("Cross-validation: ", what,
         if (!is.null(sub))
           paste0(",\n  on a subsample of ", sub, " observations",
                  if (!is.null(cv$subsample_bandwidth))
                    paste0(" at h = ", .fmt(cv$subsample_bandwidth),
                           ", h rescaled to the full data")),
         if (isTRUE(cv$left_out > 0) || !is.null(cv$rounding)) "\n ",
         if (isTRUE(cv$left_out > 0))
           paste0(" ", cv$left_out, if (cv$left_out == 1) " observation" else " observations",
                  " left out (", if (inherits(x, "kernel_regression"))
                    "leave-one-out fit undetermined" else "no neighbour in the window", ")"),
         if (!is.null(cv$rounding))
           paste0(if (isTRUE(cv$left_out > 0)) ";", " search bounded below by the rounding unit ", .fmt(cv$rounding[1L])),
         if (!is.null(cv$trimmed)) paste0("\n  tails trimmed beyond the far-out fences ", .fences_text(cv$trimmed)),
         if (isTRUE(cv$floor$below > 0))
           paste0("\n  ", cv$floor$below, if (cv$floor$below == 1) " observation" else " observations",
                  " scored at the density floor ", .fmt(cv$floor$level),
                  " (leave-one-out density below it)"),
         if (!is.null(cv$cell))
           paste0("\n  rounded data: each f_{-i} averaged over its rounding cell of width ",
                  .fmt(cv$cell)),
         if (!is.null(cv$gaussian))
           paste0("\n  maximised with the Gaussian kernel (h = ", .fmt(cv$gaussian$bandwidth[1L]),
                  "), carried over by the ratio of canonical bandwidths ",
                  .fmt(cv$gaussian$ratio)))
}

# The trimmed region of the likelihood criterion, per coordinate: "x < a",
# "x > b" or both, for the sides that were trimmed.
.fences_text <- function(tr) {
  parts <- character(0)
  for (k in seq_along(tr$lo)) {
    v <- if (length(tr$lo) > 1L) paste0("x", k) else "x"
    if (is.finite(tr$lo[k])) parts <- c(parts, paste(v, "<", .fmt(tr$lo[k])))
    if (is.finite(tr$hi[k])) parts <- c(parts, paste(v, ">", .fmt(tr$hi[k])))
  }
  paste(parts, collapse = ", ")
}

# The band's name: level, pointwise or simultaneous, bias-corrected or not.
.band_label <- function(x) {
  paste0(.fmt(100 * x$level), "% ", if (isTRUE(x$simultaneous)) "simultaneous" else "pointwise",
         if (identical(x$band, "rbc")) " band, bias-corrected" else " band")
}

.print_common <- function(x, what) {
  cat("\n", what, "\n\n", sep = "")
  cat("Call: ", paste(trimws(deparse(x$call)), collapse = "\n      "), "\n", sep = "")
  cat("Data: ", x$data.name, " (", x$n, if (x$n == 1L) " observation" else " observations",
      if (!is.null(x$weights)) ", weighted" else "", ", ", x$d,
      if (x$d == 1L) " dimension" else " dimensions", ")\n", sep = "")
  cat("Kernel: ", .kernel_label(x), "\n", sep = "")
  if (!is.null(x$variable)) cat(.variable_line(x), "\n", sep = "") else
  if (!is.null(x$H)) cat(.hm_lines(x), sep = "\n") else
  cat("Bandwidth h = ", .fmt(x$bandwidth),
      "  (kernel standard deviation bw = ", .fmt(x$bw), ")",
      if (!is.null(x$rule)) paste0("  from rule \"", x$rule, "\""), "\n", sep = "")
  if (!is.null(x$support)) cat(.support_line(x), "\n", sep = "")
  m <- .nrows(x$grid)
  cat("Grid: ", m, if (m == 1L) " point in " else " points in ", .grid_range(x$grid),
      "\n", sep = "")
  if (!is.null(x$level))
    cat("Band: ", .band_label(x),
        if (identical(x$band, "rbc"))
          " (centred at the bias-corrected estimate, `centre`)"
        else " (the variance of the estimate, not its smoothing bias)", "\n", sep = "")
  if (!is.null(x$cv)) cat(.cv_line(x), "\n", sep = "")
  if (isTRUE(x$binned)) cat("Binned approximation\n")
}

#' Methods for kernel density and regression results
#'
#' `print` shows the call, the data, the kernel, the bandwidth (the
#' library's `h` and the kernel's standard deviation `bw`) and the grid;
#' `summary` adds the range of the estimate and, for a one-dimensional
#' density, its integral over the grid (trapezoid rule) and its modes.
#' `plot` draws the estimate: in one dimension a curve (along the sorted
#' grid) with the data as a rug (density) or as points (regression), and
#' the confidence band, when the result has one, as a shaded polygon with
#' a legend entry; in two dimensions a contour plot or an image over a
#' product grid (such as the default grid), as [contour()], [image()] and
#' [persp()] draw it too (see [contour.kernel_density()]). Titles and axis
#' labels are built from the names of the variables. A derivative
#' (`deriv = 1`) is drawn without the data, its axis labelled as the
#' derivative. `lines` adds a one-dimensional curve to a plot. `predict`
#' evaluates the
#' estimate at new points by a fresh call of the estimator with the same
#' data, bandwidth, kernel and weights: the values equal those of that
#' call bit for bit. `fitted` and `residuals` are the fit at the
#' observations it used (by `predict`, so `NA` where the fit is undetermined)
#' and the responses less it, `nobs` the number of observations of nonzero
#' weight. `as.data.frame` gives one row per grid point.
#'
#' @param x,object A result of [kernel_density()] or [kernel_regression()].
#' @param newdata Points at which to evaluate: a vector (one dimension) or
#'   a matrix or data frame with one column per coordinate. Missing values
#'   give `NA`.
#' @param which `"estimate"` (the default) plots the estimate, with the
#'   confidence band when the result has one (shaded, between `lower` and
#'   `upper`: the band the estimator's `se = TRUE` describes, by default
#'   the robust bias-corrected one, centred at `centre`); `"cv"` plots the
#'   cross-validation criterion against the bandwidth (log scale) for a
#'   result with `bandwidth = "cv"`, the chosen bandwidth marked.
#' @param rug For one-dimensional plots: draw the data (a rug for the
#'   density and for a derivative, points for the regression). The default
#'   is `TRUE`, except for a derivative.
#' @param style For two-dimensional plots: `"contour"` or `"image"`.
#' @param response For a regression of several response columns: which one
#'   to plot, by number or by name.
#' @param legend For a one-dimensional plot with a band: `TRUE` (a legend in
#'   the upper corner further from the curve), `FALSE`, or a position that
#'   [graphics::legend()] takes, such as `"bottomright"`.
#' @param main,xlab,ylab Titles, as in [graphics::plot()].
#' @param row.names,optional As in [as.data.frame()].
#' @param ... Passed to the underlying graphics function (for `plot` in one
#'   dimension: [graphics::plot.default()], whose `type`, `col`, `lwd` and
#'   `lty` set the curve), or ignored.
#' @return `print` and `lines` return `x` invisibly, `plot` returns `x`
#'   invisibly, `summary` an object printed by its own method, `predict` a
#'   vector (a matrix for several response columns) in the order of
#'   `newdata` (`fitted` and `residuals`: of the observations),
#'   `as.data.frame` a data frame with the grid coordinates and
#'   the estimate (and `se`, `lower`, `upper` when the result has them:
#'   for several response columns one column each, named after the
#'   response, such as `se.dist`).
#' @examples
#' f <- kernel_density(faithful$eruptions)
#' summary(f)
#' plot(f)
#' identical(predict(f, c(2, 4.5)),
#'           kernel_density(faithful$eruptions, c(2, 4.5))$y)   # TRUE
#' r <- kernel_regression(faithful$waiting, faithful$eruptions)
#' plot(r)
#' head(as.data.frame(r))
#' # A derivative with its band: the data are not drawn.
#' d1 <- kernel_regression(cars$speed, cars$dist, bandwidth = 6, degree = 1,
#'                         deriv = 1, se = TRUE)
#' plot(d1)
#' f2 <- kernel_density(as.matrix(faithful))
#' plot(f2)
#' @name print.kernel_density
#' @importFrom stats predict fitted residuals nobs
#' @importFrom graphics plot lines contour image persp
#' @export
print.kernel_density <- function(x, ...) {
  .print_common(x, .density_heading(x))
  if (x$d == 1L && length(x$y)) {
    cat("\n")
    print(summary(data.frame(x = x$x, y = x$y)), ...)
  }
  invisible(x)
}

#' @rdname print.kernel_density
#' @export
print.kernel_regression <- function(x, ...) {
  .print_common(x, .regression_heading(x))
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

# The range of the finite values, or c(NA, NA) when there are none.
.finite_range <- function(v) {
  v <- v[is.finite(v)]
  if (length(v)) range(v) else c(NA_real_, NA_real_)
}

#' @rdname print.kernel_density
#' @export
summary.kernel_density <- function(object, ...) {
  out <- list(object = object, range = .finite_range(object$y))
  if (object$d == 1L && is.null(.deriv_label(object)))
    out <- c(out, .curve_facts(object$x, object$y))
  class(out) <- "summary.kernel_density"
  out
}

#' @rdname print.kernel_density
#' @export
print.summary.kernel_density <- function(x, ...) {
  .print_common(x$object, .density_heading(x$object))
  if (anyNA(x$range)) {
    cat("Estimate: NA at every grid point (no observations)\n")
    return(invisible(x))
  }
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
              range = matrix(apply(fit, 2L, .finite_range), nrow = 2L),
              undefined = colSums(is.na(fit)))
  class(out) <- "summary.kernel_regression"
  out
}

#' @rdname print.kernel_density
#' @export
print.summary.kernel_regression <- function(x, ...) {
  o <- x$object
  .print_common(o, .regression_heading(o))
  yn <- .var_names(o)$y
  what <- if (isTRUE(o$deriv > 0)) "Derivative" else "Fit"
  m <- .nrows(o$grid)
  for (k in seq_len(ncol(x$range))) {
    lab <- if (ncol(x$range) > 1L) paste0(" of ", yn[k]) else ""
    u <- x$undefined[k]
    if (anyNA(x$range[, k])) {
      cat(what, lab, ": NA at every grid point (", u,
          if (u == 1L) " point" else " points",
          " with no observations in the window, or too few for the fit)\n", sep = "")
    } else {
      cat(what, lab, ": from ", .fmt(x$range[1L, k]), " to ", .fmt(x$range[2L, k]),
          "; ", u, " of ", m, if (m == 1L) " grid point" else " grid points",
          " NA (too few observations in the window)\n", sep = "")
    }
  }
  invisible(x)
}

# ---- Graphics ---------------------------------------------------------------

# The response column a plot draws: a number from 1 to r or a name.
.response_index <- function(response, fit, call) {
  fit <- as.matrix(fit)
  r <- ncol(fit)
  nm <- colnames(fit)
  ok <- length(response) == 1L && !is.na(response) &&
    ((is.numeric(response) && response >= 1 && response <= r && response == round(response)) ||
     (is.character(response) && response %in% nm))
  if (!ok) {
    given <- if (is.character(response) && length(response) == 1L) sprintf("\"%s\"", response)
             else if (is.numeric(response) || is.logical(response))
               paste(format(response), collapse = ", ")
             else class(response)[1L]
    if (!length(response)) given <- "of length 0"
    .fail(call, "`response` must be %s, not %s",
          if (r == 1L) "1 (the fit has one response column)"
          else paste0("a response column's number, 1 to ", r,
                      if (!is.null(nm)) paste0(", or its name (",
                                               paste0("\"", nm, "\"", collapse = ", "), ")")),
          given)
  }
  if (is.character(response)) match(response, nm) else as.integer(response)
}

# Arguments for a graphics call: the defaults, replaced by those of the
# same name in `dots`; unnamed arguments in `dots` come after.
.graphics_args <- function(defaults, dots) {
  nm <- names(dots)
  if (is.null(nm)) nm <- rep("", length(dots))
  for (k in which(nzchar(nm))) defaults[nm[k]] <- list(dots[[k]])
  c(defaults, dots[!nzchar(nm)])
}

# A band as shaded polygons, one over each run of grid points where both
# ends are finite (x sorted).
.band_polygon <- function(x, lower, upper, col) {
  ok <- is.finite(x) & is.finite(lower) & is.finite(upper)
  runs <- rle(ok)
  end <- cumsum(runs$lengths)
  start <- end - runs$lengths + 1L
  for (k in which(runs$values)) {
    i <- start[k]:end[k]
    graphics::polygon(c(x[i], rev(x[i])), c(lower[i], rev(upper[i])), col = col,
                      border = NA)
  }
}

# A one-dimensional curve: the frame, the band (shaded, with a legend
# entry), what `data` draws (the observations), then the curve on top.
# args: the arguments of plot.default after the user's; what: the legend's
# name of the curve. An estimate that is NA everywhere gives an empty
# frame over the grid and a warning.
.plot_curve <- function(g, v, lower, upper, band_label, args, what, legend, data, call) {
  o <- order(g)
  g <- g[o]
  v <- v[o]
  band <- !is.null(lower) && !is.null(upper)
  if (band) {
    lower <- lower[o]
    upper <- upper[o]
  }
  if (!any(is.finite(v))) {
    warning(simpleWarning(
      "the estimate is NA at every grid point (no observations in the windows): nothing to draw",
      call))
    if (is.null(args$ylim)) args$ylim <- c(0, 1)
    if (!any(is.finite(g))) g <- c(0, 1)
    v <- rep(NA_real_, length(g))
  }
  frame <- args
  frame$type <- "n"
  do.call(graphics::plot.default, c(list(g, v), frame))
  lcol <- if (is.null(args$col)) graphics::par("fg") else args$col[1L]
  bcol <- grDevices::adjustcolor(lcol, alpha.f = 0.2)
  if (band) .band_polygon(g, lower, upper, bcol)
  data()
  keep <- intersect(names(args), c("type", "col", "lwd", "lty", "pch", "cex", "bg",
                                   "lend", "ljoin", "lmitre"))
  do.call(graphics::lines, c(list(g, v), args[keep]))
  if (band && !isFALSE(legend) && any(is.finite(upper))) {
    pos <- if (isTRUE(legend)) .legend_corner(g, upper, args$ylim) else legend
    lty <- if (is.null(args$lty)) 1 else args$lty[1L]
    lwd <- if (is.null(args$lwd)) 1 else args$lwd[1L]
    graphics::legend(pos, legend = c(what, band_label),
                     col = c(lcol, NA), lty = c(lty, NA), lwd = c(lwd, NA),
                     fill = c(NA, bcol), border = NA, bty = "n", inset = 0.01)
  }
}

# The upper corner whose quarter of the plot the band reaches less high.
.legend_corner <- function(g, upper, ylim) {
  q <- stats::quantile(g[is.finite(upper)], c(0.25, 0.75), names = FALSE)
  hi <- function(i) if (any(i)) max(upper[i], na.rm = TRUE) else -Inf
  if (hi(g <= q[1L]) <= hi(g >= q[2L])) "topleft" else "topright"
}

#' @rdname print.kernel_density
#' @export
plot.kernel_density <- function(x, rug = TRUE, style = c("contour", "image"),
                                main = NULL, xlab = NULL, ylab = NULL, ...,
                                which = c("estimate", "cv"), legend = TRUE) {
  call <- sys.call()
  which <- match.arg(which)
  if (which == "cv") return(.plot_cv(x, main, xlab, ylab, ...))
  rug <- .check_flag(rug, "rug", call)
  v <- .var_names(x)
  dl <- .deriv_label(x)
  if (!is.null(dl) && x$d == 2L) return(.plot_gradient(x, main, xlab, ylab, ...))
  if (is.null(main)) main <- paste0("Kernel density of ", .and(v$x), if (!is.null(dl)) paste0(", ", dl))
  if (x$d == 1L) {
    args <- .graphics_args(list(
      type = "l", main = main, xlab = if (is.null(xlab)) v$x else xlab,
      ylab = if (!is.null(ylab)) ylab else if (is.null(dl)) "Density"
             else if (x$deriv == 1L) paste0("d density / d ", v$x)
             else paste0("d^2 density / d ", v$x, "^2"),
      sub = paste0("N = ", x$n, ", ", .bandwidth_text(x), " (", .kernel_label(x), ")"),
      ylim = .finite_range(c(0, x$y, x$lower, x$upper))), list(...))
    .plot_curve(x$x, x$y, x$lower, x$upper, if (!is.null(x$level)) .band_label(x), args,
                if (is.null(dl)) "estimate" else "derivative", legend,
                function() if (rug && length(x$data$x)) graphics::rug(x$data$x), call)
  } else {
    .check_plot_dims(x, "plot", call)
    style <- match.arg(tolower(style[1L]), c("contour", "image"))
    S <- .surface(x, x$y, call, style)
    .draw_surface(S, style, main, if (is.null(xlab)) v$x[1L] else xlab,
                  if (is.null(ylab)) v$x[2L] else ylab, list(...))
    if (rug && nrow(x$data$x) <= 5000L)
      graphics::points(x$data$x, pch = ".", col = "#00000080")
  }
  invisible(x)
}

#' @rdname print.kernel_density
#' @export
plot.kernel_regression <- function(x, rug = NULL, style = c("contour", "image"),
                                   response = 1L, main = NULL, xlab = NULL, ylab = NULL, ...,
                                   which = c("estimate", "cv"), legend = TRUE) {
  call <- sys.call()
  which <- match.arg(which)
  if (which == "cv") return(.plot_cv(x, main, xlab, ylab, ...))
  deriv <- isTRUE(x$deriv > 0)
  rug <- if (is.null(rug)) !deriv else .check_flag(rug, "rug", call)
  k <- .response_index(response, x$fit, call)
  fit <- as.matrix(x$fit)[, k]
  v <- .var_names(x)
  yn <- v$y[k]
  if (is.null(main))
    main <- paste0("Kernel regression of ", yn, " on ", .and(v$x),
                   if (deriv) ", first derivative" else "")
  if (x$d == 1L) {
    yd <- as.matrix(x$data$y)[, k]
    lower <- if (!is.null(x$lower)) as.matrix(x$lower)[, k]
    upper <- if (!is.null(x$upper)) as.matrix(x$upper)[, k]
    args <- .graphics_args(list(
      type = "l", main = main, xlab = if (is.null(xlab)) v$x else xlab,
      ylab = if (is.null(ylab)) { if (deriv) paste0("d ", yn, " / d ", v$x) else yn }
             else ylab,
      sub = paste0("N = ", x$n, ", ", .bandwidth_text(x), " (", .kernel_label(x), ")"),
      ylim = .finite_range(c(fit, if (rug && !deriv) yd, lower, upper))), list(...))
    data <- function() {
      if (!rug) return()
      if (deriv) graphics::rug(x$data$x)
      else graphics::points(x$data$x, yd, pch = 16, cex = 0.6, col = "#00000060")
    }
    .plot_curve(x$grid, fit, lower, upper, if (!is.null(x$level)) .band_label(x), args,
                if (deriv) "derivative" else "fit", legend, data, call)
  } else {
    .check_plot_dims(x, "plot", call)
    style <- match.arg(tolower(style[1L]), c("contour", "image"))
    S <- .surface(x, fit, call, style)
    .draw_surface(S, style, main, if (is.null(xlab)) v$x[1L] else xlab,
                  if (is.null(ylab)) v$x[2L] else ylab, list(...))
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
  k <- .response_index(response, x$fit, sys.call())
  o <- order(x$grid)
  graphics::lines(x$grid[o], as.matrix(x$fit)[o, k], ...)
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
  newdata <- .predict_points(object, newdata, call)
  .tavirel_front <- .predict_front(object, call)
  args <- c(list(object$data$x, newdata, bandwidth = object$bandwidth,
                 kernel = .kernel_arg(object), type = object$type, na.rm = TRUE,
                 weights = object$weights), object$args)
  # A nearest-neighbour fit finds its bandwidths at the new points itself.
  if (identical(object$variable$method, "nn")) args$bandwidth <- NULL
  suppressWarnings(do.call(kernel_density.default, args))$y
}

#' @rdname print.kernel_density
#' @export
predict.kernel_regression <- function(object, newdata, ...) {
  if (missing(newdata)) return(object$fit)
  call <- sys.call()
  .check_dots(call, "predict", ...)
  newdata <- .predict_points(object, newdata, call)
  .tavirel_front <- .predict_front(object, call)
  args <- c(list(object$data$x, object$data$y, newdata, bandwidth = object$bandwidth,
                 kernel = .kernel_arg(object), type = object$type, na.rm = TRUE,
                 weights = object$weights), object$args)
  # A nearest-neighbour fit finds its bandwidths at the new points itself.
  if (identical(object$variable$method, "nn")) args$bandwidth <- NULL
  do.call(kernel_regression.default, args)$fit
}

#' @rdname print.kernel_density
#' @export
fitted.kernel_regression <- function(object, ...) {
  .check_no_dots(sys.call(), "fitted", ...)
  predict(object, object$data$x)
}

#' @rdname print.kernel_density
#' @export
residuals.kernel_regression <- function(object, ...) {
  call <- sys.call()
  .check_no_dots(call, "residuals", ...)
  if (isTRUE(object$deriv > 0))
    .fail(call, "`object` estimates a derivative (deriv = %d), which has no residuals",
          as.integer(object$deriv))
  object$data$y - predict(object, object$data$x)
}

#' @rdname print.kernel_density
#' @export
nobs.kernel_density <- function(object, ...) {
  if (is.null(object$weights)) object$n else sum(object$weights != 0)
}

#' @rdname print.kernel_density
#' @export
nobs.kernel_regression <- nobs.kernel_density

# A method that takes its object alone.
.check_no_dots <- function(call, fun, ...) {
  if (...length())
    .fail(call, "%s() takes `object` alone, not %d further %s", fun, ...length(),
          if (...length() == 1L) "argument" else "arguments")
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
    names(df) <- .var_names(x)$x
    df
  } else {
    data.frame(x = g)
  }
}

# se, lower and upper: one column, or one per response column named after
# the response (se.dist) or its number (se.1).
.add_bands <- function(df, x, labels = NULL) {
  for (f in c("se", "lower", "upper"))
    if (!is.null(x[[f]])) {
      v <- as.matrix(x[[f]])
      if (ncol(v) == 1L) {
        df[[f]] <- as.vector(v)
      } else {
        lab <- if (!is.null(labels)) labels else seq_len(ncol(v))
        for (k in seq_len(ncol(v))) df[[paste0(f, ".", lab[k])]] <- v[, k]
      }
    }
  df
}

#' @rdname print.kernel_density
#' @export
as.data.frame.kernel_density <- function(x, row.names = NULL, optional = FALSE, ...) {
  df <- .grid_frame(x)
  if (is.matrix(x$y)) {
    # The gradient: one column per coordinate, d.<name>.
    lab <- .var_names(x)$x
    for (k in seq_len(ncol(x$y))) df[[paste0("d.", lab[k])]] <- x$y[, k]
    df <- .add_bands(df, x, lab)
  } else {
    df[[if (is.null(.deriv_label(x))) "density" else "derivative"]] <- x$y
    df <- .add_bands(df, x)
  }
  if (!is.null(row.names)) row.names(df) <- row.names
  df
}

#' @rdname print.kernel_density
#' @export
as.data.frame.kernel_regression <- function(x, row.names = NULL, optional = FALSE, ...) {
  df <- .grid_frame(x)
  fit <- as.matrix(x$fit)
  labels <- NULL
  if (ncol(fit) == 1L) {
    df$fit <- as.vector(fit)
  } else {
    labels <- colnames(fit)
    nm <- if (is.null(labels)) paste0("fit.", seq_len(ncol(fit))) else labels
    for (k in seq_len(ncol(fit))) df[[nm[k]]] <- fit[, k]
  }
  df <- .add_bands(df, x, labels)
  if (!is.null(row.names)) row.names(df) <- row.names
  df
}

# ---- Surfaces: contour(), image(), persp() ----------------------------------

.check_plot_dims <- function(x, fun, call) {
  if (fun == "plot" && x$d > 2L)
    .fail(call, "plot() draws results in one or two dimensions, not %d: draw a slice, such as predict() over a grid with the other coordinates fixed",
          x$d)
  if (x$d != 2L)
    .fail(call, "%s() draws two-dimensional results over a grid, not a result in %d %s%s",
          fun, x$d, if (x$d == 1L) "dimension" else "dimensions",
          if (x$d == 1L && fun != "plot") ": use plot()" else "")
}

# The values of a result as a matrix over a product grid (first coordinate
# varying fastest in the default grid; any order of the points works), for
# contour(), image() and persp(): list(x, y, z) with increasing x and y.
.surface <- function(x, z, call, fun) {
  grid <- x$grid
  ax <- lapply(1:2, function(k) sort(unique(grid[, k])))
  if (anyNA(grid) || length(ax[[1L]]) < 2L || length(ax[[2L]]) < 2L ||
      length(ax[[1L]]) * length(ax[[2L]]) != nrow(grid))
    .fail(call, "%s() draws a two-dimensional result over a product grid of at least 2 x 2 points (such as the default grid); this grid has %d points and is not one",
          fun, nrow(grid))
  i <- match(grid[, 1L], ax[[1L]])
  j <- match(grid[, 2L], ax[[2L]])
  Z <- matrix(NA_real_, length(ax[[1L]]), length(ax[[2L]]))
  Z[cbind(i, j)] <- z
  if (!any(is.finite(Z)))
    .fail(call, "%s(): the estimate is NA at every grid point (no observations in the windows): nothing to draw",
          fun)
  list(x = ax[[1L]], y = ax[[2L]], z = Z)
}

.draw_surface <- function(S, style, main, xlab, ylab, dots) {
  defaults <- list(S$x, S$y, S$z, main = main, xlab = xlab, ylab = ylab)
  if (style == "contour") {
    do.call(graphics::contour, .graphics_args(defaults, dots))
  } else if (style == "image") {
    defaults$col <- grDevices::hcl.colors(64, "YlOrRd", rev = TRUE)
    do.call(graphics::image, .graphics_args(defaults, dots))
  } else {
    defaults <- c(defaults, list(theta = 30, phi = 30, expand = 0.75, col = "lightblue",
                                 border = NA, shade = 0.5, ltheta = 120,
                                 ticktype = "detailed"))
    do.call(graphics::persp, .graphics_args(defaults, dots))
  }
}

.surface_plot <- function(x, z, fun, main, xlab, ylab, zlab, dots, call) {
  .check_plot_dims(x, fun, call)
  if (is.matrix(z))
    .fail(call, "%s() draws one surface, and a gradient has %d components: plot() draws it as arrows; as.data.frame() gives each component",
          fun, ncol(z))
  S <- .surface(x, z, call, fun)
  v <- .var_names(x)
  if (fun == "persp")
    dots <- .graphics_args(list(zlab = zlab), dots)
  .draw_surface(S, fun, main, if (is.null(xlab)) v$x[1L] else xlab,
                if (is.null(ylab)) v$x[2L] else ylab, dots)
}

#' Contour, image and perspective plots of two-dimensional results
#'
#' [graphics::contour()], [graphics::image()] and [graphics::persp()] draw a
#' two-dimensional density or regression over its grid when the grid is a
#' product grid (the default grid is one; so is any
#' `expand.grid(x1, x2)`): the values are arranged as the matrix those
#' functions take, with increasing coordinates, and the axes are labelled
#' with the names of the variables. `plot()` of a two-dimensional result
#' draws the same contour plot (`style = "image"`: the image).
#'
#' @param x A two-dimensional result of [kernel_density()] or
#'   [kernel_regression()].
#' @param response For a regression of several response columns: which one
#'   to draw, by number or by name.
#' @param main,xlab,ylab,zlab Titles; by default built from the names of
#'   the variables.
#' @param ... Passed to [graphics::contour.default()],
#'   [graphics::image.default()] or [graphics::persp.default()], such as
#'   `add = TRUE`, `nlevels`, `col`, `theta` and `phi`.
#' @return `contour` and `image` return `x` invisibly; `persp` returns the
#'   viewing transformation matrix, as [graphics::persp()] does.
#' @examples
#' f2 <- kernel_density(as.matrix(faithful))
#' contour(f2)
#' image(f2)
#' contour(f2, add = TRUE, drawlabels = FALSE)
#' persp(f2)
#' r2 <- kernel_regression(as.matrix(faithful), faithful$eruptions > 3,
#'                         bandwidth = c(0.5, 6), gridsize = 41)
#' persp(r2, theta = 120, zlab = "P(eruption > 3 min)")
#' @name contour.kernel_density
#' @export
contour.kernel_density <- function(x, main = NULL, xlab = NULL, ylab = NULL, ...) {
  if (is.null(main)) main <- paste("Kernel density of", .and(.var_names(x)$x))
  .surface_plot(x, x$y, "contour", main, xlab, ylab, NULL, list(...), sys.call())
  invisible(x)
}

#' @rdname contour.kernel_density
#' @export
image.kernel_density <- function(x, main = NULL, xlab = NULL, ylab = NULL, ...) {
  if (is.null(main)) main <- paste("Kernel density of", .and(.var_names(x)$x))
  .surface_plot(x, x$y, "image", main, xlab, ylab, NULL, list(...), sys.call())
  invisible(x)
}

#' @rdname contour.kernel_density
#' @export
persp.kernel_density <- function(x, main = NULL, xlab = NULL, ylab = NULL,
                                 zlab = "Density", ...) {
  if (is.null(main)) main <- paste("Kernel density of", .and(.var_names(x)$x))
  invisible(.surface_plot(x, x$y, "persp", main, xlab, ylab, zlab, list(...), sys.call()))
}

.regression_surface <- function(x, response, fun, main, xlab, ylab, zlab, dots, call) {
  k <- .response_index(response, x$fit, call)
  v <- .var_names(x)
  if (is.null(main))
    main <- paste0("Kernel regression of ", v$y[k], " on ", .and(v$x))
  if (is.null(zlab)) zlab <- v$y[k]
  .surface_plot(x, as.matrix(x$fit)[, k], fun, main, xlab, ylab, zlab, dots, call)
}

#' @rdname contour.kernel_density
#' @export
contour.kernel_regression <- function(x, response = 1L, main = NULL, xlab = NULL,
                                      ylab = NULL, ...) {
  .regression_surface(x, response, "contour", main, xlab, ylab, NULL, list(...), sys.call())
  invisible(x)
}

#' @rdname contour.kernel_density
#' @export
image.kernel_regression <- function(x, response = 1L, main = NULL, xlab = NULL,
                                    ylab = NULL, ...) {
  .regression_surface(x, response, "image", main, xlab, ylab, NULL, list(...), sys.call())
  invisible(x)
}

#' @rdname contour.kernel_density
#' @export
persp.kernel_regression <- function(x, response = 1L, main = NULL, xlab = NULL,
                                    ylab = NULL, zlab = NULL, ...) {
  invisible(.regression_surface(x, response, "persp", main, xlab, ylab, zlab, list(...),
                                sys.call()))
}
