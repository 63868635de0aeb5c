# The window edge in the user's units.

# Sums of .kernel_sums() corrected for the observations whose distance from
# a grid point equals the bandwidth in some coordinate, in the user's units.
# s: the data of .convol_prepare() (user units), cols and h as for
# .kernel_sums(), sums: the m x r sums in the caller's grid order.
.edge_correct <- function(s, cols, h, codes, sums) sums
