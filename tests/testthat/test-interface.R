# The interface an R user brings habits to: formulas and data frames,
# density()'s argument names, predict() by column name, arguments that no
# abbreviation reaches.

# Dense product-kernel density at the rows of g (columns in the order of x).
dense_density <- function(x, g, h, kernel = "epanechnikov") {
  k <- kernel_codes[[kernel]]
  as.vector(ref_sums(x, rep(1, nrow(as.matrix(x))), g, k[1], k[2], h = h)) /
    (nrow(as.matrix(x)) * prod(h))
}

# A fit without the fields that say where its data came from.
strip_origin <- function(f) {
  f[c("call", "data.name", "names", "terms")] <- NULL
  f
}

test_that("the formula and the x, y calls give identical fits", {
  cases <- list(
    list(kernel_regression(dist ~ speed, data = cars),
         kernel_regression(cars$speed, cars$dist)),
    list(kernel_regression(dist ~ speed, cars, bandwidth = 4, degree = 1, se = TRUE),
         kernel_regression(cars$speed, cars$dist, bandwidth = 4, degree = 1, se = TRUE)),
    list(kernel_regression(eruptions ~ waiting, faithful, subset = waiting > 60,
                           weights = eruptions, bandwidth = 5),
         with(subset(faithful, waiting > 60),
              kernel_regression(waiting, eruptions, bandwidth = 5, weights = eruptions))),
    list(kernel_regression(cbind(Sepal.Width, Petal.Width) ~ Sepal.Length + Petal.Length,
                           iris, bandwidth = c(0.5, 1), gridsize = 11),
         kernel_regression(as.matrix(iris[c(1, 3)]), as.matrix(iris[c(2, 4)]),
                           bandwidth = c(0.5, 1), gridsize = 11)),
    list(kernel_density(~ eruptions + waiting, faithful),
         kernel_density(unname(as.matrix(faithful)) |> `colnames<-`(names(faithful)))),
    list(kernel_density(~ eruptions + waiting, faithful), kernel_density(faithful)),
    list(kernel_density(~ eruptions, faithful, bw = 0.3, n = 200),
         kernel_density(faithful$eruptions, bw = 0.3, n = 200)))
  for (k in seq_along(cases))
    expect_identical(strip_origin(cases[[k]][[1]]), strip_origin(cases[[k]][[2]]),
                     label = paste("case", k))
  # NA rows: na.omit (the default na.action) drops them, as na.rm does.
  aq <- airquality[c("Ozone", "Temp")]
  expect_identical(strip_origin(kernel_regression(Ozone ~ Temp, aq, bandwidth = 4)),
                   strip_origin(kernel_regression(aq$Temp, aq$Ozone, bandwidth = 4, na.rm = TRUE)))
  expect_error(kernel_regression(Ozone ~ Temp, aq, bandwidth = 4, na.action = na.fail),
               "missing values")
})

test_that("results record the variable names, and the call as the user wrote it", {
  r <- kernel_regression(dist ~ speed, data = cars, bandwidth = 3)
  expect_identical(r$names, list(x = "speed", y = "dist", by_name = TRUE))
  expect_identical(r$call, quote(kernel_regression(x = dist ~ speed, data = cars, bandwidth = 3)))
  expect_identical(kernel_density(faithful, gridsize = 5)$names,
                   list(x = c("eruptions", "waiting"), by_name = TRUE))
  p <- kernel_regression(cars$speed, cars$dist, bandwidth = 3)
  expect_identical(p$names, list(x = "speed", y = "dist", by_name = FALSE))
  expect_identical(p$call, quote(kernel_regression(x = cars$speed, y = cars$dist, bandwidth = 3)))
  expect_identical(kernel_density(unname(as.matrix(faithful)), gridsize = 3)$names$x,
                   c("x1", "x2"))
  expect_error(kernel_density(faithful$eruptions, n = 0), "^`n` must be", class = "error")
  e <- tryCatch(kernel_density(faithful$eruptions, n = 0), error = identity)
  expect_identical(conditionCall(e), quote(kernel_density(faithful$eruptions, n = 0)))
})

test_that("predict() matches newdata to the fit's variables by name", {
  f2 <- kernel_density(as.matrix(faithful))
  want <- dense_density(as.matrix(faithful), cbind(2, 55), f2$bandwidth)
  # Different order of the same sums (the product of two factors): 1e-14.
  expect_close(predict(f2, cbind(waiting = 55, eruptions = 2)), want, 1e-14)
  expect_close(want, 0.016810, 1e-4)
  expect_identical(predict(f2, data.frame(waiting = 55, eruptions = 2, other = "a")),
                   predict(f2, cbind(2, 55)))
  expect_identical(predict(f2, c(waiting = 55, eruptions = 2)), predict(f2, cbind(2, 55)))
  expect_error(predict(f2, cbind(wait = 55, eruptions = 2)), "`newdata` has no column `waiting`")
  expect_error(predict(f2, data.frame(waiting = "55", eruptions = 2)),
               "`newdata` must have numeric columns only, but column `waiting`")
  expect_error(predict(f2, cbind(1, 2, 3)), "`newdata` has 3 columns")
  expect_error(predict(f2, 1:2, se = TRUE), "unused argument `se`")
  # A formula fit evaluates its terms in newdata.
  lr <- kernel_regression(dist ~ log(speed), cars, bandwidth = 0.3)
  expect_identical(predict(lr, data.frame(speed = c(10, 20))),
                   kernel_regression(log(cars$speed), cars$dist, log(c(10, 20)), 0.3)$fit)
  expect_error(predict(lr, data.frame(sp = 10)), "`newdata` has no column `speed`")
  # Regression by name against the dense weighted mean.
  r <- kernel_regression(mpg ~ wt + hp, mtcars, bandwidth = c(1, 60), gridsize = 5, degree = 0)
  nd <- data.frame(hp = c(100, 150, 200), wt = c(2.5, 3, 3.5))
  K <- ref_sums(mtcars[c("wt", "hp")], cbind(1, mtcars$mpg), nd[c("wt", "hp")], 2, 1, h = c(1, 60))
  expect_close(predict(r, nd), K[, 2] / K[, 1], 1e-13)
  # Unnamed fits take newdata in their order, whatever its names.
  u <- kernel_density(unname(as.matrix(faithful)), gridsize = 3)
  expect_identical(predict(u, cbind(b = 2, a = 55)), predict(u, cbind(2, 55)))
})

test_that("density()'s names: bw, n, from, to, cut, adjust, weights", {
  x <- faithful$eruptions
  f <- kernel_density(x)
  # bw is the kernel's standard deviation: the printed bw passed back as bw
  # gives the same estimate (h = bw / sd1 rounds once: 1e-15).
  for (k in c("epanechnikov", "gaussian", "biweight")) {
    fk <- kernel_density(x, kernel = k)
    expect_close(kernel_density(x, bw = fk$bw, kernel = k)$y, fk$y, 1e-13, k)
    expect_identical(kernel_density(x, bandwidth = fk$bandwidth, kernel = k)$y, fk$y)
  }
  expect_identical(kernel_density(x, bw = "SJ")$bandwidth, kernel_density(x, bandwidth = "SJ")$bandwidth)
  expect_equal(kernel_density(x, bw = 0.3)$bw, 0.3, tolerance = 1e-15)
  # n, from, to and cut set the default grid as in density().
  g <- kernel_density(x, bw = 0.3, n = 1024, from = 0, to = 7)
  expect_identical(g$x, seq(0, 7, length.out = 1024))
  d <- density(x, bw = 0.3, n = 1024, cut = 2, kernel = "epanechnikov")
  expect_equal(kernel_density(x, bw = 0.3, n = 1024, cut = 2)$x, d$x, tolerance = 1e-14)
  expect_identical(kernel_density(x, gridsize = 100)$x, kernel_density(x, n = 100)$x)
  # One grid point: the middle of the range, not its padded lower end.
  one <- kernel_density(x, n = 1)
  expect_identical(one$x, mean(range(f$x)))
  expect_gt(one$y, 0)
  expect_identical(kernel_regression(cars$speed, cars$dist, bandwidth = 3, gridsize = 1)$grid, 14.5)
  expect_identical(kernel_density(x, grid = I(100))$y, 0)
})

test_that("the examples of a new user's first hour: results or errors naming the argument", {
  x <- faithful$eruptions
  cases <- list(
    # call, a regular expression its error matches (NA: it must succeed)
    list(quote(kernel_density(x, n = 1024)), NA),
    list(quote(kernel_density(x, bw = 0.3)), NA),
    list(quote(kernel_density(x, from = 0, to = 7)), NA),
    list(quote(kernel_density(faithful)), NA),
    list(quote(kernel_regression(dist ~ speed, data = cars)), NA),
    list(quote(kernel_regression(dist ~ speed, cars)), NA),
    list(quote(kernel_density(~ eruptions + waiting, data = faithful)), NA),
    list(quote(kernel_density(x, grid = 100)),
         "^`grid` = 100 is a single point far outside the data .*`n = 100`.*`grid = I\\(100\\)`"),
    list(quote(kernel_regression(cars$speed, cars$dist, grid = 512)), "`gridsize = 512`"),
    list(quote(kernel_density(x, bandwidth = c(.1, .2))),
         "^`bandwidth` must be one number in 1 dimension, not 2 numeric values"),
    list(quote(kernel_density(x, bandwidth = 0.3, bw = 0.3)), "give `bandwidth` .* or `bw` .*not both"),
    list(quote(kernel_density(x, n = 100, gridsize = 100)), "give `n` or `gridsize`, not both"),
    list(quote(kernel_density(x, grid = 1:3, n = 100)), "`n` sets the size of the default grid"),
    list(quote(kernel_density(x, grid = 1:3, from = 0)),
         "^`from` sets the lower end of the default grid; give it or `grid`, not both$"),
    list(quote(kernel_density(x, grid = 1:3, from = 0, to = 1)),
         "^`from` and `to` set the ends of the default grid; give them or `grid`, not both$"),
    list(quote(kernel_density(x, from = 3, to = 2)), "`from` must not exceed `to`"),
    list(quote(kernel_density(iris)), "column `Species` is a factor"),
    list(quote(kernel_regression(Sepal.Length ~ Species, iris)), "column `Species` is a factor"),
    list(quote(kernel_regression(Sepal.Length ~ Sepal.Width * Petal.Width, iris)), "interaction `Sepal.Width:Petal.Width`"),
    list(quote(kernel_density(dist ~ speed, cars)), "`x` must be a one-sided formula"),
    list(quote(kernel_regression(~ speed, cars)), "`x` must be a formula with a response"),
    list(quote(kernel_regression(dist ~ speed, data = 1)), "`data` must be a data frame"),
    list(quote(kernel_regression(formula = dist ~ speed, data = cars)), "the formula is the first argument, `x`"),
    list(quote(kernel_density(data.frame(a = letters))), "column `a` is a character column"),
    list(quote(kernel_density(data.frame())), "^`x` is a data frame with no columns$"),
    list(quote(kernel_regression(dist ~ poly(speed, 2), cars)),
         "column `poly\\(speed, 2\\)` is a matrix column; give each of its columns"),
    list(quote(kernel_regression(dist ~ speed + offset(speed), cars)), "^`x`: offsets have no meaning"),
    list(quote(kernel_regression(dist ~ 1, cars)), "^`x` names no variable"),
    list(quote(kernel_regression(dist ~ speed, list(dist = 1:3, speed = 1:2))),
         "variables of the formula could not be read: .*differing number of rows"),
    list(quote(kernel_regression(dist ~ ., cars, bandwidth = 3)), NA),
    list(quote(kernel_regression(I(dist > 50) ~ speed, cars, bandwidth = 3)), NA),
    list(quote(kernel_density(data.frame(d = as.Date("2020-01-01") + 0:29), bw = 3)), NA),
    list(quote(kernel_regression(cars$speed, cars$dist, n = 100)), "unused argument `n` \\(did you mean `gridsize`\\?\\)"),
    list(quote(kernel_density(x, na = TRUE)), "unused argument `na` \\(did you mean `na.rm`\\?\\)"),
    list(quote(kernel_density(x, 1:3, 1, "gaussian", "product", TRUE)), "takes the arguments after `type` by name"),
    list(quote(kernel_regression(cars$speed, cars$dist, degree = 1, deriv = 2)), "^`deriv` must be"),
    list(quote(kernel_regression(cars$speed, cars$dist, degree = 0, deriv = 1)),
         "^`deriv` = 1 needs degree 1 or 2 in one dimension, not degree 0 in 1 dimension"),
    list(quote(kernel_regression(cbind(1:9, 1:9), 1:9, bandwidth = 1:3)),
         "^`bandwidth` must be one number, or one per coordinate \\(2\\), in 2 dimensions, not 3"),
    list(quote(kernel_density(cbind(x, x), gridsize = 1e5)), "`gridsize` = 1e\\+05 gives 1e\\+10 grid points in 2 dimensions"))
  for (cs in cases) {
    lab <- deparse(cs[[1]])
    if (is.na(cs[[2]])) expect_error(eval(cs[[1]]), NA, label = lab)
    else expect_error(eval(cs[[1]]), cs[[2]], label = lab)
  }
  # n = 1024 is density()'s n, not an abbreviation of na.rm.
  expect_length(kernel_density(x, n = 1024)$x, 1024)
})

test_that("no argument of a user function is reached by abbreviating another", {
  # Names are matched exactly first, and only the arguments before `...`
  # can be abbreviated: so no name of these functions, of density() or of
  # ksmooth() may be a prefix of an argument before `...` other than itself.
  names_used <- c(names(formals(stats::density.default)), names(formals(stats::ksmooth)),
                  names(formals(Tavirel:::kernel_density.default)),
                  names(formals(Tavirel:::kernel_regression.default)))
  for (f in list(Tavirel:::kernel_density.default, Tavirel:::kernel_regression.default)) {
    a <- names(formals(f))
    before <- a[seq_len(match("...", a) - 1L)]
    for (nm in setdiff(names_used, "...")) {
      hit <- before[startsWith(before, nm)]
      expect_true(!length(hit) || identical(hit, nm), label = nm)
    }
  }
  expect_length(kernel_density(faithful$eruptions, n = 1024)$x, 1024)
})
