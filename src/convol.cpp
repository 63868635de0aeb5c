// convol.cpp - the windowed kernel convolution.
//
// For every grid point i and response column c, the raw sum over the
// observations j inside the window of K(x_j - g_i) * y[j, c], found by one
// forward sweep over observations and grid points sorted ascending by their
// first coordinate. Only the first coordinate decides the window; the
// other coordinates enter through the kernel alone.
//
// Method, per grid point i (the sweep start s is carried, never decreased):
//   acc[c] = 0 for every c;
//   for j = s, s+1, ... while j < n_obs:
//     d = x[j,0] - g[i,0]
//     d < -w : s = j + 1, next j        (left of the window, for good)
//     d >  w : end of this sweep        (right of the window)
//     else   : K = weight(x_j - g_i);   (closed window; NaN d is inside)
//              acc[c] = acc[c] + K * y[j,c] for c = 0, 1, ... in order
//   res[i,c] = acc[c].
// Half-width w = 5 for p = 0 and 1 for every other p, negative p included.
// K is bit for bit i_kernel(dim, u, p, q, form): the kernel and its
// constants are chosen once per call and the sweep is instantiated for it,
// so nothing is dispatched per pair.
//
// Special cases:
//   n_grid <= 0 or n_resp <= 0   nothing is written
//   n_obs <= 0                   every result element is 0
//   dim < 1                      outside the contract: returns at once,
//                                nothing read or written
//   scratch allocation fails     returns without writing
//   K = 0 with y = +-inf or NaN  the column's sum becomes NaN (K * y is
//                                always added inside the window)
//   unsorted input               exactly what the sweep gives: observations
//                                before s are never examined again, and a
//                                sweep stops at the first one right of the
//                                window
// Every index into a caller's matrix is 64-bit.
#include <cstdint>
#include <cstdlib>

#include "tavirel.h"
#include "tavirel_internal.h"

namespace {

using tavirel::PKind;
using std::int64_t;

// Half-widths of the window in the first coordinate.
constexpr double kGaussWindow = 5.0;    // p == 0: the Gaussian cut at 5
constexpr double kCompactWindow = 1.0;  // every other p

struct Dims {
  int64_t n_obs, n_grid, dim, n_resp;
};

// Product kernel K (also the Gaussian of both forms for p <= 0).
template <PKind K>
struct ProductWeight {
  double operator()(int dim, const double *u) const {
    return tavirel::pweight<K>(dim, u);
  }
};

// Spherical kernel, p >= 1 and q = 0: inside the ball the profile is
// pow(., 0) = 1 for every argument, so the weight is 1 * c = c.
struct BallConstWeight {
  double c;
  double operator()(int dim, const double *u) const {
    double s;
    return tavirel::in_ball(dim, u, &s) ? c : 0.0;
  }
};

// Spherical kernel, p >= 1, q != 0, with the constant formed once.
struct BallWeight {
  double c, pd, qd;
  double operator()(int dim, const double *u) const {
    double s;
    if (!tavirel::in_ball(dim, u, &s)) return 0.0;
    return tavirel::sprofile(s, pd, qd) * c;
  }
};

template <class Weight>
void sweep(const Dims &n, double w, const double *x, const double *y,
           const double *g, double *res, double *acc, double *u,
           const Weight &weight) {
  const int dim = static_cast<int>(n.dim);
  int64_t s = 0;
  for (int64_t i = 0; i < n.n_grid; ++i) {
    for (int64_t c = 0; c < n.n_resp; ++c) acc[c] = 0.0;
    const double g0 = g[i];
    for (int64_t j = s; j < n.n_obs; ++j) {
      const double d0 = x[j] - g0;
      if (d0 < -w) {
        s = j + 1;
        continue;
      }
      if (d0 > w) break;
      u[0] = d0;
      for (int64_t k = 1; k < n.dim; ++k)
        u[k] = x[j + k * n.n_obs] - g[i + k * n.n_grid];
      const double K = weight(dim, u);
      for (int64_t c = 0; c < n.n_resp; ++c)
        acc[c] = acc[c] + K * y[j + c * n.n_obs];
    }
    for (int64_t c = 0; c < n.n_resp; ++c) res[i + c * n.n_grid] = acc[c];
  }
}

}  // namespace

extern "C" int convol(double *par, double *x, double *y, double *g,
                      double *res) {
  const int n_obs = tavirel::to_int(par[0]);
  const int n_grid = tavirel::to_int(par[1]);
  const int dim = tavirel::to_int(par[2]);
  const int n_resp = tavirel::to_int(par[3]);
  const int p = tavirel::to_int(par[4]);
  const int q = tavirel::to_int(par[5]);
  const int form = tavirel::to_int(par[6]);
  if (dim < 1) return 0;

  double *acc = nullptr;
  if (n_resp > 0) {
    acc = static_cast<double *>(
        std::malloc(static_cast<std::size_t>(n_resp) * sizeof(double)));
    if (acc == nullptr) return 0;
  }
  double *u = static_cast<double *>(
      std::malloc(static_cast<std::size_t>(dim) * sizeof(double)));
  if (u == nullptr) {
    std::free(acc);
    return 0;
  }

  const Dims n{n_obs, n_grid, dim, n_resp};
  const double w = (p == 0) ? kGaussWindow : kCompactWindow;
  if (n_grid > 0 && n_resp > 0) {
    if (p <= 0) {
      sweep(n, w, x, y, g, res, acc, u, ProductWeight<PKind::Gauss>{});
    } else if (form == 1) {
      switch (tavirel::pkind(p, q)) {
        case PKind::Uniform:
          sweep(n, w, x, y, g, res, acc, u, ProductWeight<PKind::Uniform>{});
          break;
        case PKind::Triangle:
          sweep(n, w, x, y, g, res, acc, u, ProductWeight<PKind::Triangle>{});
          break;
        case PKind::Epan:
          sweep(n, w, x, y, g, res, acc, u, ProductWeight<PKind::Epan>{});
          break;
        case PKind::Biweight:
          sweep(n, w, x, y, g, res, acc, u, ProductWeight<PKind::Biweight>{});
          break;
        case PKind::Triweight:
          sweep(n, w, x, y, g, res, acc, u, ProductWeight<PKind::Triweight>{});
          break;
        case PKind::Gauss:  // p >= 1 here, never the Gaussian
        case PKind::Fallback:
          sweep(n, w, x, y, g, res, acc, u, ProductWeight<PKind::Fallback>{});
          break;
      }
    } else {
      const double c = tavirel::sconst(dim, p, q);
      if (q == 0) {
        sweep(n, w, x, y, g, res, acc, u, BallConstWeight{c});
      } else {
        sweep(n, w, x, y, g, res, acc, u,
            BallWeight{c, static_cast<double>(p), static_cast<double>(q)});
      }
    }
  }

  std::free(u);
  std::free(acc);
  return 0;
}
