# options.R - the command line of the cores benchmarks, read one way.
#
#   opt <- bench_options(list(reps = 3L, cpus = "4-11", arena = FALSE, lib = NULL))
#
# "--name=value" sets opt$name, converted to the type of its default: an
# integer, a number (several separated by commas), a flag, or text (also
# where the default is NULL); "--name" alone sets a flag to TRUE. A word
# without "--" is the library to load the package from (opt$lib). Any
# other name stops with "unknown option".
bench_options <- function(opt, args = commandArgs(trailingOnly = TRUE)) {
  for (a in args) {
    if (!startsWith(a, "--")) { opt$lib <- a; next }
    kv <- strsplit(sub("^--", "", a), "=", fixed = TRUE)[[1L]]
    name <- kv[1L]
    if (!name %in% setdiff(names(opt), "lib")) stop("unknown option ", a)
    old <- opt[[name]]
    if (length(kv) < 2L) {
      if (!is.logical(old)) stop("option ", a, " needs a value")
      opt[[name]] <- TRUE
      next
    }
    v <- kv[2L]
    opt[name] <- list(if (is.integer(old)) as.integer(v) else
      if (is.double(old)) as.numeric(strsplit(v, ",", fixed = TRUE)[[1L]]) else
      if (is.logical(old)) as.logical(v) else v)
  }
  opt
}
