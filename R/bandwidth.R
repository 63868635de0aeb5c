# Bandwidths: checks of numeric bandwidths.

.check_bandwidth <- function(bandwidth, d, call) {
  if (!is.numeric(bandwidth) || is.object(bandwidth))
    .fail(call, "'bandwidth' must be numeric")
  if (length(bandwidth) != 1L && length(bandwidth) != d)
    .fail(call, "'bandwidth' must have length 1 or %d (one per coordinate), not %d",
          d, length(bandwidth))
  if (anyNA(bandwidth) || any(!is.finite(bandwidth)) || any(bandwidth <= 0))
    .fail(call, "'bandwidth' must be positive and finite")
  rep_len(as.double(bandwidth), d)
}

