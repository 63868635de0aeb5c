library(testthat)
library(Tavirel)

test_check("Tavirel")
