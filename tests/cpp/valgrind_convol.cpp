// valgrind_convol: a driver for Memcheck over convol's edge cases.
//
// Every caller array is a heap block of exactly the size the counts give
// (zero-size blocks where a count is <= 0), so a read or write one element
// beyond an array, or into an array that must not be touched, is an invalid
// access. Result blocks start uninitialised, so comparing an element that
// convol should have written but did not is a use of an uninitialised
// value. Expected results come from the reference (tests/reference): the
// all-pairs sums on sorted data, the sweep step by step otherwise. Run as
//   valgrind --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=all
// every Memcheck error, every leak and every block still reachable at exit
// (memory kept between calls) fails the run; a wrong result exits 1 too.
// Without valgrind it still checks the results.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <vector>

#include "reference.h"
#include "tavirel.h"
#include "test_support.h"

namespace {

using tsupport::bits;

int failures = 0;

// Exactly n doubles on the heap; malloc(0) for n <= 0.
double *block(long n) {
  const std::size_t bytes = n > 0 ? std::size_t(n) * sizeof(double) : 0;
  return static_cast<double *>(std::malloc(bytes));
}

void fail(const char *what, long k, double got, double want) {
  std::printf("FAIL %s: element %ld is %a, want %a\n", what, k, got, want);
  ++failures;
}

// One call with arrays sized from the block. x[:,0] and g[:,0] ascending
// when sorted is set.
void run(const char *what, const double (&blk)[7], bool sorted) {
  const int n_obs = ref::to_int(blk[0]), n_grid = ref::to_int(blk[1]);
  const int dim = ref::to_int(blk[2]), n_resp = ref::to_int(blk[3]);
  const long nx = n_obs > 0 && dim > 0 ? long(n_obs) * dim : 0;
  const long ny = n_obs > 0 && n_resp > 0 ? long(n_obs) * n_resp : 0;
  const long ng = n_grid > 0 && dim > 0 ? long(n_grid) * dim : 0;
  const long nr = n_grid > 0 && n_resp > 0 ? long(n_grid) * n_resp : 0;

  double *par = block(7);
  std::memcpy(par, blk, sizeof blk);
  double *x = block(nx), *y = block(ny), *g = block(ng), *res = block(nr);
  for (long k = 0; k < nx; ++k)
    x[k] = sorted && k < n_obs ? -3.0 + 6.0 * double(k) / n_obs
                               : std::sin(double(k) * 1.7) * 1.3;
  for (long k = 0; k < ny; ++k) y[k] = std::cos(double(k) * 0.9) * 2.0;
  for (long k = 0; k < ng; ++k)
    g[k] = sorted && k < n_grid ? -3.5 + 7.0 * double(k) / n_grid
                                : std::cos(double(k) * 2.3);
  if (!sorted && nx > 2) x[1] = std::numeric_limits<double>::quiet_NaN();
  // dim < 1: the result block must stay as it was.
  for (long k = 0; dim < 1 && k < nr; ++k) res[k] = -42.0;

  if (convol(par, x, y, g, res) != 0) fail(what, -1, 1, 0);

  // What the contract leaves in each element (-42 where nothing is
  // written), and every element compared with it, so Memcheck also reports
  // an element convol should have written but did not.
  std::vector<double> want(std::size_t(nr), -42.0);
  if (nr > 0 && dim >= 1 && n_obs > 0 && sorted)
    ref::all_pairs(ref::shape(blk), x, y, g, want.data());
  else if (dim >= 1)
    ref::convol(blk, x, y, g, want.data());
  for (long k = 0; k < nr; ++k)
    if (!tsupport::same(res[k], want[std::size_t(k)]))
      fail(what, k, res[k], want[std::size_t(k)]);
  if (bits(par[0]) != bits(blk[0])) fail(what, 0, par[0], blk[0]);
  std::free(par);
  std::free(x);
  std::free(y);
  std::free(g);
  std::free(res);
}

}  // namespace

int main() {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char *what;
    double blk[7];
    bool sorted;
  };
  const Case cases[] = {
      {"Gaussian p=0", {40, 9, 1, 2, 0, 0, 1}, true},
      {"Gaussian p<0", {40, 9, 2, 1, -2, 0, 0}, true},
      {"uniform", {40, 9, 1, 3, 1, 0, 1}, true},
      {"Epanechnikov dim 3", {40, 9, 3, 2, 2, 1, 1}, true},
      {"fallback", {40, 9, 2, 1, 3, 1, 1}, true},
      {"spherical q=0", {40, 9, 2, 2, 2, 0, 0}, true},
      {"spherical q=2", {40, 9, 3, 1, 2, 2, 2}, true},
      {"unsorted with NaN", {40, 9, 2, 2, 2, 1, 1}, false},
      {"unsorted Gaussian", {40, 9, 1, 1, 0, 0, 0}, false},
      {"n_grid=0", {40, 0, 2, 2, 2, 1, 1}, true},
      {"n_grid=-3", {40, -3, 2, 2, 0, 0, 1}, true},
      {"n_grid=NaN", {40, nan, 1, 1, 1, 0, 1}, true},
      {"n_grid=-inf", {40, -inf, 1, 1, 1, 0, 0}, true},
      {"n_resp=0", {40, 9, 2, 0, 2, 1, 1}, true},
      {"n_resp=-2", {40, 9, 2, -2, 2, 0, 0}, true},
      {"n_resp=NaN", {40, 9, 1, nan, 0, 0, 1}, true},
      {"n_resp=-1e300", {40, 9, 1, -1e300, 0, 0, 1}, true},
      {"n_obs=0", {0, 9, 2, 2, 2, 1, 1}, true},
      {"n_obs=-5", {-5, 9, 1, 3, 0, 0, 0}, true},
      {"n_obs=NaN", {nan, 9, 1, 2, 1, 0, 1}, true},
      {"n_obs=-inf", {-inf, 4, 2, 1, 2, 2, 0}, true},
      {"dim=0", {40, 9, 0, 2, 2, 1, 1}, true},
      {"dim=-1", {40, 9, -1, 2, 0, 0, 0}, true},
      {"dim=NaN", {40, 9, nan, 1, 1, 0, 1}, true},
      {"dim=-inf", {40, 9, -inf, 3, 2, 0, 0}, true},
      {"dim=0.9", {40, 9, 0.9, 1, 2, 1, 1}, true},
      {"n_obs=0, n_grid=0", {0, 0, 1, 1, 1, 0, 1}, true},
      {"all counts <= 0", {-1, -1, 0, -1, 1, 0, 1}, true},
      {"n_obs=0, n_resp=0, dim=0", {0, 5, 0, 0, 0, 0, 0}, true},
  };
  for (const Case &c : cases) run(c.what, c.blk, c.sorted);
  if (failures) {
    std::printf("valgrind_convol: %d failures\n", failures);
    return 1;
  }
  std::printf("valgrind_convol: %zu cases passed\n", sizeof cases / sizeof cases[0]);
  return 0;
}
