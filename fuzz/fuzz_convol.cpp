// fuzz_convol: convol against a plain reference.
//
// The fuzzer's bytes give the parameter block as the host passes it
// (counts with fractions and counts that become <= 0 through NaN, -inf or
// values below the 32-bit range; codes anywhere, beyond the range
// included) and the four matrices (small multiples of 1/8 so windows hold
// several observations, edge values, any bit pattern). Half the inputs are
// sorted by their first coordinates before the call.
//
// Reference: when the decoded first columns of x and g are ascending and
// finite, the sum over all pairs with |x[j,0] - g[i,0]| <= w in ascending
// j (w = 5 for p = 0, 1 otherwise: the cut of the Gaussian at 5 and, for
// p < 0, at 1); otherwise the sweep, step by step. Weights come from the
// reference kernels. Counts <= 0 and dim < 1 give what the contract says.
//
// Every caller array has exactly the size its counts give, between
// poisoned guard zones with canaries; the parameter block and the input
// matrices keep their bits, and result elements outside n_grid x n_resp
// (the guards) are never written. A result element that the call must not
// write keeps its initial pattern.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "fuzz_support.h"
#include "reference.h"
#include "tavirel.h"

namespace {

constexpr int kMaxObs = 40, kMaxGrid = 16, kMaxDim = 4, kMaxResp = 4;

// What the call must leave in the result: the initial contents where the
// contract writes nothing, else the all-pairs sums on sorted finite first
// coordinates and the sweep elsewhere.
std::vector<double> reference(const double *par, const std::vector<double> &x,
                              const std::vector<double> &y,
                              const std::vector<double> &g, bool sorted,
                              const std::vector<double> &before) {
  std::vector<double> res = before;
  const ref::Shape z = ref::shape(par);
  if (sorted && z.dim >= 1 && z.n_obs > 0 && z.n_grid > 0 && z.n_resp > 0)
    ref::all_pairs(z, x.data(), y.data(), g.data(), res.data());
  else
    ref::convol(par, x.data(), y.data(), g.data(), res.data());
  return res;
}

bool ascending_finite(const double *v, int n) {
  for (int k = 0; k < n; ++k) {
    if (!std::isfinite(v[k])) return false;
    if (k > 0 && !(v[k - 1] <= v[k])) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  FuzzedDataProvider f(data, size);
  double par0[7];
  par0[0] = fz::count_value(f, 0, kMaxObs);
  par0[1] = fz::count_value(f, 0, kMaxGrid);
  par0[2] = fz::count_value(f, 0, kMaxDim);
  par0[3] = fz::count_value(f, 0, kMaxResp);
  par0[4] = fz::code_value(f, -3, 6);
  par0[5] = fz::code_value(f, -3, 6);
  par0[6] = fz::code_value(f, -2, 3);
  const bool sort_first = f.ConsumeBool();
  const double spread = f.ConsumeBool() ? 3.0 : 12.0;

  const int n_obs = ref::to_int(par0[0]), n_grid = ref::to_int(par0[1]);
  const int dim = ref::to_int(par0[2]), n_resp = ref::to_int(par0[3]);
  const int p = ref::to_int(par0[4]), q = ref::to_int(par0[5]);
  const int form = ref::to_int(par0[6]);

  auto count = [](int a, int b) -> std::size_t {
    return a > 0 && b > 0 ? std::size_t(a) * std::size_t(b) : 0;
  };
  std::vector<double> x(count(n_obs, dim)), y(count(n_obs, n_resp)),
      g(count(n_grid, dim));
  for (double &v : x) v = fz::data_value(f, spread);
  for (double &v : g) v = fz::data_value(f, spread);
  for (double &v : y) v = fz::data_value(f, 4.0);
  if (sort_first && dim >= 1) {
    auto lt = [](double a, double b) {  // NaN last, so the order is strict weak
      return std::isnan(a) ? false : std::isnan(b) ? true : a < b;
    };
    if (n_obs > 0) std::sort(x.begin(), x.begin() + n_obs, lt);
    if (n_grid > 0) std::sort(g.begin(), g.begin() + n_grid, lt);
  }
  const bool sorted = dim >= 1 && ascending_finite(x.data(), n_obs > 0 ? n_obs : 0) &&
                      ascending_finite(g.data(), n_grid > 0 ? n_grid : 0);

  fz::Guarded par(7, 31), xs(x.size(), 32), ys(y.size(), 33), gs(g.size(), 34),
      res(count(n_grid, n_resp), 35);
  for (int k = 0; k < 7; ++k) par[k] = par0[k];
  for (std::size_t k = 0; k < x.size(); ++k) xs[k] = x[k];
  for (std::size_t k = 0; k < y.size(); ++k) ys[k] = y[k];
  for (std::size_t k = 0; k < g.size(); ++k) gs[k] = g[k];
  // The result's initial contents: a pattern the sums cannot produce.
  std::vector<double> before(res.size());
  for (std::size_t k = 0; k < before.size(); ++k)
    before[k] = res[k] = fz::from_bits(0xfff8beef00000000ULL + k);

  const std::vector<double> want = reference(par0, x, y, g, sorted, before);
  const int rc = convol(par.data(), xs.data(), ys.data(), gs.data(), res.data());
  if (rc != 0) fz::fail("convol returned %d", rc);

  par.verify_unchanged("parameter block", std::vector<double>(par0, par0 + 7));
  xs.verify_unchanged("x", x);
  ys.verify_unchanged("y", y);
  gs.verify_unchanged("g", g);
  res.verify("result");
  // Calls that write nothing leave the initial pattern, bit for bit.
  const bool writes = n_grid > 0 && n_resp > 0 && dim >= 1;
  for (std::size_t k = 0; k < want.size(); ++k) {
    const bool ok = writes ? fz::same(res[k], want[k])
                           : fz::bits(res[k]) == fz::bits(before[k]);
    if (!ok)
      fz::fail("convol(%d obs, %d grid, dim %d, %d resp, p %d, q %d, form %d, "
               "%s): res[%zu] (row %zu, column %zu) = %a, reference %a",
               n_obs, n_grid, dim, n_resp, p, q, form,
               sorted ? "sorted" : "unsorted", k, k % std::size_t(n_grid),
               k / std::size_t(n_grid), res[k], want[k]);
  }
  return 0;
}
