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
//
// K is bit for bit i_kernel(dim, u, p, q, form). Everything that depends
// only on (dim, n_resp, p, q, form) is fixed once per call:
//   - the kernel: `sweep` is instantiated for one kernel type, so nothing
//     is dispatched per pair; the spherical constant N / D is formed once
//     (tavirel::sconst, the same operations as i_skernel);
//   - dim 1, 2, 3 and n_resp 1 to 8 are template parameters, so the
//     difference vector and the accumulators are locals the compiler keeps
//     in registers; other counts use two scratch arrays on the heap
//     (allocated by those instantiations only);
//   - inside the window with p >= 1, |u[0]| <= 1 or u[0] is NaN, so the
//     kernels use the window forms of their support tests
//     (pweight_window, in_ball_window, in_ball_last in
//     tavirel_internal.h): the first coordinate is not tested, the other
//     product tests are combined without a branch, and the spherical ball
//     test with q >= 1 in a fixed dim >= 3 looks at the last partial sum
//     only (all of them only when it is NaN);
//   - the Gaussian product is written out for a fixed dim
//     (pweight_gauss_fixed); in dim >= 2, unless the rounding mode is
//     upward, a product with a factor whose exp is exactly +0 and no NaN
//     coordinate is +0 without computing any factor (pweight_gauss_skip):
//     the same bits, and errno and the underflow flag are then left as
//     they were.
// The equality of these forms with the per-pair kernel is what
// tests/cpp/test_convol_paths.cpp checks, against the reference sweep.
//
// Two paths, the same sums:
//   - ordered: where the first coordinates are ascending (checked as far
//     as the sweep reads them), a grid point's window is found by scanning
//     for its two ends, in blocks of 16 without a branch per observation,
//     and then weighed with no window test at all. The left end only moves
//     forward, and the right-end scan resumes where the previous window
//     ended, so on sorted data the whole call costs
//     O(n_obs + n_grid + pairs inside windows): each observation is passed
//     over a bounded number of times, and the time goes to the kernel
//     weights.
//   - general: elsewhere each observation is tested as the method reads
//     (see `sweep`). On unsorted data a grid point may scan many
//     observations outside its window; at most O(n_obs * n_grid).
// The arithmetic is unchanged: no fused multiply-add, sums in ascending j,
// the same libm calls wherever their result is needed (exp for the
// Gaussian; sqrt and two pow for the spherical profile, left out only for
// q = 0, where pow(x, 0) is 1 for every x).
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
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "tavirel.h"
#include "tavirel_internal.h"

namespace {

using tavirel::PKind;
using std::int64_t;

// Half-widths of the window in the first coordinate.
constexpr double kGaussWindow = 5.0;    // p == 0: the Gaussian cut at 5
constexpr double kCompactWindow = 1.0;  // every other p

// for_each_index<N>(f) calls f(0), f(1), ..., f(N - 1) in this order,
// unrolled at compile time: with constant indices the compiler keeps small
// local arrays (accumulators, differences) in registers at every
// optimisation level. for_each_index<0>(f, n) is the plain loop to n.
template <class F, int... I>
inline void for_each_index_impl(F &f, std::integer_sequence<int, I...>) {
  (f(int64_t{I}), ...);
}
template <int N, class F>
inline void for_each_index(F f, int64_t n = 0) {
  if constexpr (N > 0) {
    for_each_index_impl(f, std::make_integer_sequence<int, N>{});
  } else {
    for (int64_t k = 0; k < n; ++k) f(k);
  }
}

// One call's converted arguments.
struct Call {
  int64_t n_obs, n_grid, dim, n_resp;
  double w;  // window half-width
  const double *x, *y, *g;
  double *res;
};

// Room for n doubles: on the stack when N > 0 is fixed at compile time,
// else on the heap (n >= 1), released when it goes out of scope. Only the
// run-time dimension and response count allocate; ok() is false if the
// heap gave nothing.
template <int N>
class Scratch {
 public:
  explicit Scratch(int64_t n) {
    if constexpr (N == 0)
      p_ = static_cast<double *>(
          std::malloc(static_cast<std::size_t>(n) * sizeof(double)));
    else
      (void)n;
  }
  ~Scratch() {
    if constexpr (N == 0) std::free(p_);
  }
  Scratch(const Scratch &) = delete;
  Scratch &operator=(const Scratch &) = delete;
  bool ok() const { return data() != nullptr; }
  double *data() { return N > 0 ? local_ : p_; }
  const double *data() const { return N > 0 ? local_ : p_; }

 private:
  double local_[N > 0 ? N : 1];
  double *p_ = nullptr;
};

// True when the caller's rounding mode is one in which exp is +0 below
// tavirel::kExpZeroBelow: to nearest, downward or toward zero. Upward (or
// a mode this cannot name) the Gaussian is computed without the shortcut.
// Reads the mode once per call; changes nothing.
inline bool exp_underflows_to_zero() {
  const int mode = std::fegetround();
  bool zero = false;
#ifdef FE_TONEAREST
  zero = zero || mode == FE_TONEAREST;
#endif
#ifdef FE_DOWNWARD
  zero = zero || mode == FE_DOWNWARD;
#endif
#ifdef FE_TOWARDZERO
  zero = zero || mode == FE_TOWARDZERO;
#endif
  return zero;
}

// Kernel types. Each gives weight<D>(dim, u) for a difference vector u
// inside the window, bit for bit the kernel selector's value; D > 0 is the
// dimension fixed at compile time, D == 0 means dim at run time.

// Compact product kernel K (form 1, p >= 1).
template <PKind K>
struct Product {
  template <int D>
  double weight(int dim, const double *u) const {
    return tavirel::pweight_window<K, D>(dim, u);
  }
};

// Gaussian product (p <= 0, both forms): one exp per coordinate, no test.
// With Skip (chosen per call: the rounding mode lets exp underflow to +0),
// in d >= 2 a product with a factor whose exp is +0 and no NaN coordinate
// is +0 without any exp (pweight_gauss_skip; the same bits). In d = 1 the
// window keeps |u| <= 5, far from underflow.
template <bool Skip>
struct Gauss {
  template <int D>
  double weight(int dim, const double *u) const {
    if constexpr (Skip && D != 1)
      return tavirel::pweight_gauss_skip<D>(dim, u);
    if constexpr (D > 0) {
      return tavirel::pweight_gauss_fixed<D>(u);
    } else {
      return tavirel::pweight<PKind::Gauss>(dim, u);
    }
  }
};

// Spherical kernel, p >= 1 and q = 0: inside the ball the profile is
// pow(., 0) = 1 for every argument, so the weight 1 * c is c.
struct BallUniform {
  double c;
  template <int D>
  double weight(int dim, const double *u) const {
    double s;
    return tavirel::in_ball_window<D>(dim, u, &s) ? c : 0.0;
  }
};

// Spherical kernel, p >= 1, q != 0, with the constant c = N / D formed
// once. Outside the ball a branch skips the square root and both powers,
// which cost far more than a mispredicted branch. With D >= 3 fixed, the
// ball test is the one on the last partial sum (in_ball_last): testing
// every partial sum costs one unpredictable branch per test when the
// result feeds a branch.
struct Ball {
  double c, pd, qd;
  template <int D>
  double weight(int dim, const double *u) const {
    double s;
    bool in;
    if constexpr (D >= 3)
      in = tavirel::in_ball_last<D>(u, &s);
    else
      in = tavirel::in_ball_window<D>(dim, u, &s);
    if (!in) return 0.0;
    return tavirel::sprofile(s, pd, qd) * c;
  }
};

// The order of the first coordinates, verified as far as the sweep reads:
// x0[0 .. checked) is known to be ascending and free of NaN. The check goes
// forward in blocks, so each element is checked at most once per call and
// at most kBlock elements beyond the furthest one the sweep needs.
class SortedPrefix {
 public:
  SortedPrefix(const double *x0, int64_t n) : x0_(x0), n_(n) {}

  // True if x0[0 .. k] is ascending and free of NaN. Needs 0 <= k < n:
  // each pass extends the checked prefix by at least one element until it
  // reaches n, so for k >= n the loop would never end (callers pass
  // k <= n - 1 only; checked in debug builds).
  bool covers(int64_t k) {
    TAVIREL_DEBUG_ASSERT(k >= 0 && k < n_);
    while (checked_ <= k) {
      if (broken_) return false;
      extend();
    }
    return true;
  }

 private:
  static constexpr int64_t kBlock = 1024;

  void extend() {
    const int64_t end = checked_ + kBlock < n_ ? checked_ + kBlock : n_;
    int64_t k = checked_;
    if (k == 0) {
      if (x0_[0] != x0_[0]) {
        broken_ = true;
        return;
      }
      k = 1;
    }
    // A NaN fails <=, so it ends the prefix as a pair out of order does.
    for (; k < end; ++k)
      if (!(x0_[k - 1] <= x0_[k])) {
        broken_ = true;
        break;
      }
    checked_ = k;
  }

  const double *x0_;
  int64_t n_;
  int64_t checked_ = 0;
  bool broken_ = false;
};

// Weighs observation j, inside the window of grid point i with
// d0 = x[j,0] - g[i,0], and adds its products to the accumulators acc (u:
// room for the difference vector).
template <int D, int R, class Kernel>
inline void add_pair(const Call &a, const Kernel &kernel, int64_t i,
                     int64_t j, double d0, double *u, double *acc) {
  const int64_t dim = D > 0 ? D : a.dim;
  u[0] = d0;
  for_each_index<D>(
      [&](int64_t k) {
        if (k > 0) u[k] = a.x[j + k * a.n_obs] - a.g[i + k * a.n_grid];
      },
      dim);
  const double K = kernel.template weight<D>(static_cast<int>(dim), u);
  for_each_index<R>(
      [&](int64_t c) { acc[c] = acc[c] + K * a.y[j + c * a.n_obs]; },
      a.n_resp);
}

// Observations [from, to) of grid point i's window, weighed with no window
// test, their products added to sums. A function of its own, so that only
// what this loop needs is live in it: across the libm calls of the
// Gaussian and spherical kernels little is then saved and restored.
template <int D, int R, class Kernel>
[[gnu::noinline]] void add_run(const Call &a, const Kernel kernel, int64_t i,
                               int64_t from, int64_t to, double *sums,
                               double *u_scratch) {
  double acc_local[R > 0 ? R : 1];
  double u_local[D > 0 ? D : 1];
  double *acc = R > 0 ? acc_local : sums;
  double *u = D > 0 ? u_local : u_scratch;
  if constexpr (R > 0) for_each_index<R>([&](int64_t c) { acc[c] = sums[c]; });
  const double g0 = a.g[i];
  for (int64_t j = from; j < to; ++j)
    add_pair<D, R>(a, kernel, i, j, a.x[j] - g0, u, acc);
  if constexpr (R > 0) for_each_index<R>([&](int64_t c) { sums[c] = acc[c]; });
}

// The sweep, for kernel type Kernel, dimension D and R response columns
// (D, R > 0: fixed at compile time; 0: taken from the call).
//
// Per grid point, after the observations left of the window have been
// passed over (that step is exact in any order), one of two paths:
//   - ordered: where the first coordinates from j to the window's end are
//     ascending and free of NaN, d = x[j,0] - g0 is nondecreasing in j
//     (rounding is monotone; for g0 = +-inf or NaN the differences are
//     +-inf or NaN, in an order with the same consequence): from j on,
//     every observation up to the first one right of the window (e) is
//     inside it. e is found by a scan, which starts where an earlier
//     window ended when g0 is at least that window's grid value (d only
//     decreases as g0 grows), and [j, e) is weighed with no window test.
//   - general: one observation at a time with both window tests, as the
//     method above reads; used where the order does not hold.
// Both add the same products in the same order and leave s where the
// method leaves it.
constexpr int kScan = 16;  // observations per block of a window-end scan

// How many of the kScan values d = x0[k] - g0 (k = 0 .. kScan-1) satisfy
// d < -w (left of the window; left = true) or !(d > w) (not right of it;
// left = false). The same comparisons as the sweep's, evaluated in pairs
// with the compilers' vector types where they have them (two lanes: SSE2
// on x86-64, NEON on arm64), one at a time otherwise.
template <bool left>
inline int64_t count_block(const double *x0, double g0, double w) {
#if defined(__GNUC__) || defined(__clang__)
  typedef double v2d __attribute__((vector_size(16)));
  typedef long long v2i __attribute__((vector_size(16)));
  const v2d gv = {g0, g0}, wv = {w, w}, mwv = {-w, -w};
  v2i hits = {0, 0};
  for_each_index<kScan / 2>([&](int64_t b) {
    v2d xv;
    std::memcpy(&xv, x0 + 2 * b, sizeof xv);
    const v2d d = xv - gv;
    if constexpr (left) {
      hits -= (d < mwv);  // a true comparison is -1 in every bit
    } else {
      hits -= ~(d > wv);
    }
  });
  return hits[0] + hits[1];
#else
  int64_t hits = 0;
  for_each_index<kScan>([&](int64_t b) {
    const double d = x0[b] - g0;
    hits += left ? d < -w : !(d > w);
  });
  return hits;
#endif
}

// The first k >= j (k <= n) at which the test fails: x0[k] - g0 < -w
// while left (the end of the stretch left of the window), !(x0[k] - g0 > w)
// otherwise (the end of the window). Whole blocks are counted without a
// branch per observation on a stretch known to be ascending (where the
// observations passing the test come first), then one at a time.
// Inlined into the sweep, so that the order check's state stays in
// registers as it did when the two scans were written out.
template <bool left>
[[gnu::always_inline]] inline int64_t scan_while(const double *x0, int64_t n, int64_t j, double g0,
                          double w, SortedPrefix &sorted) {
  while (j + kScan <= n && sorted.covers(j + kScan - 1)) {
    const int64_t hits = count_block<left>(x0 + j, g0, w);
    j += hits;
    if (hits < kScan) break;
  }
  if constexpr (left) {
    while (j < n && x0[j] - g0 < -w) ++j;
  } else {
    while (j < n && !(x0[j] - g0 > w)) ++j;
  }
  return j;
}

template <int D, int R, class Kernel>
void sweep(const Call &a, const Kernel kernel) {
  const int64_t n_obs = a.n_obs, n_grid = a.n_grid;
  const int64_t n_resp = R > 0 ? R : a.n_resp;
  const double w = a.w;
  const double *x = a.x, *g = a.g;
  // With a fixed count, locals (kept in registers); else the heap.
  Scratch<R> acc_room(n_resp);
  Scratch<D> u_room(a.dim);
  if (!acc_room.ok() || !u_room.ok()) return;  // nothing written
  double *acc = acc_room.data();
  double *u = u_room.data();

  SortedPrefix sorted(x, n_obs);
  int64_t s = 0;
  // The last window found on the ordered path ended at e_prev, for the
  // grid value g_prev: every observation from s to e_prev - 1 has
  // x[j,0] - g_prev <= w or NaN (-1: none yet).
  double g_prev = 0.0;
  int64_t e_prev = -1;
  for (int64_t i = 0; i < n_grid; ++i) {
    for_each_index<R>([&](int64_t c) { acc[c] = 0.0; }, n_resp);
    const double g0 = g[i];
    // Left of the window.
    int64_t j = scan_while<true>(x, n_obs, s, g0, w, sorted);
    s = j;

    bool ordered = false;
    if (j < n_obs) {
      const int64_t from = (e_prev > j && g0 >= g_prev) ? e_prev : j;
      const int64_t e = scan_while<false>(x, n_obs, from, g0, w, sorted);
      if (sorted.covers(e < n_obs ? e : n_obs - 1)) {
        ordered = true;
        add_run<D, R>(a, kernel, i, j, e, acc, u);
        g_prev = g0;
        e_prev = e;
      }
    }
    if (!ordered) {
      for (; j < n_obs; ++j) {
        const double d0 = x[j] - g0;
        if (d0 < -w) {
          s = j + 1;
          continue;
        }
        if (d0 > w) break;
        add_pair<D, R>(a, kernel, i, j, d0, u, acc);
      }
    }
    for_each_index<R>([&](int64_t c) { a.res[i + c * n_grid] = acc[c]; },
                      n_resp);
  }
}

// Chooses the instantiation for the call's response count, then dimension.
template <int D, class Kernel>
void sweep_resp(const Call &a, const Kernel kernel) {
  switch (a.n_resp) {
    case 1: sweep<D, 1>(a, kernel); break;
    case 2: sweep<D, 2>(a, kernel); break;
    case 3: sweep<D, 3>(a, kernel); break;
    case 4: sweep<D, 4>(a, kernel); break;
    // Five to eight columns: the moments of local linear (5) and local
    // quadratic (8) fits in one sweep.
    case 5: sweep<D, 5>(a, kernel); break;
    case 6: sweep<D, 6>(a, kernel); break;
    case 7: sweep<D, 7>(a, kernel); break;
    case 8: sweep<D, 8>(a, kernel); break;
    default: sweep<D, 0>(a, kernel); break;
  }
}

template <class Kernel>
void run(const Call &a, const Kernel kernel) {
  switch (a.dim) {
    case 1: sweep_resp<1>(a, kernel); break;
    case 2: sweep_resp<2>(a, kernel); break;
    case 3: sweep_resp<3>(a, kernel); break;
    default: sweep_resp<0>(a, kernel); break;
  }
}

}  // namespace

extern "C" int convol(const double *par, const double *x, const double *y,
                      const double *g, double *res) {
  const int n_obs = tavirel::to_int(par[0]);
  const int n_grid = tavirel::to_int(par[1]);
  const int dim = tavirel::to_int(par[2]);
  const int n_resp = tavirel::to_int(par[3]);
  const int p = tavirel::to_int(par[4]);
  const int q = tavirel::to_int(par[5]);
  const int form = tavirel::to_int(par[6]);
  if (dim < 1) return 0;

  const double w = (p == 0) ? kGaussWindow : kCompactWindow;
  const Call a{n_obs, n_grid, dim, n_resp, w, x, y, g, res};
  if (n_grid > 0 && n_resp > 0) {
    if (p <= 0) {
      if (exp_underflows_to_zero())
        run(a, Gauss<true>{});
      else
        run(a, Gauss<false>{});
    } else if (form == 1) {
      switch (tavirel::pkind(p, q)) {
        case PKind::Uniform: run(a, Product<PKind::Uniform>{}); break;
        case PKind::Triangle: run(a, Product<PKind::Triangle>{}); break;
        case PKind::Epan: run(a, Product<PKind::Epan>{}); break;
        case PKind::Biweight: run(a, Product<PKind::Biweight>{}); break;
        case PKind::Triweight: run(a, Product<PKind::Triweight>{}); break;
        case PKind::Gauss:  // p >= 1 here, never the Gaussian
        case PKind::Fallback: run(a, Product<PKind::Fallback>{}); break;
      }
    } else {
      const double c = tavirel::sconst(dim, p, q);
      if (q == 0) {
        run(a, BallUniform{c});
      } else {
        run(a, Ball{c, static_cast<double>(p), static_cast<double>(q)});
      }
    }
  }
  return 0;
}
