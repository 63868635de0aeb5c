// dband.cpp - the density's robust bias-corrected band in one coordinate:
// its kernel sums at the grid points, and its Sheather-Jones bandwidth,
// both read from the observations sorted once (the order the estimate's
// sums use), with nothing formed per observation in R.
//
// tl_dband_sums() forms at every grid point g, with u = (x_j - g) / h, the
// kernel's moments over its window |x_j - g| <= reach (the difference as
// computed, in the units of x; reach = h for the compact kernels, 5 h for
// the Gaussian)
//   S_0 = sum w_j K(u),  S_2 = sum w_j K(u) u^2,
// and the squared kernel's over its own window (the same for the compact
// kernels, 5 h / sqrt(2) for the Gaussian, whose square is the Gaussian at
// h / sqrt(2), cut at 5 of its bandwidths as the library cuts it)
//   Q_0 = sum w_j K(u)^2,  Q_2 = sum w_j K(u)^2 u^2,  Q_4 = sum w_j K(u)^2 u^4.
// The odd moments are not needed (the band's estimator is even in u). The
// observations are sorted, so each window is a run of them, found by
// bisection; one pass over the run forms u = (x_j - g) * (1 / h) (or
// (x_j - g) / h where 1 / h overflows), the kernel's value once, and its
// square from it, and adds the five terms in ascending j. For the compact
// kernels written out (the named ones and the uniform: the library's
// formula with K(0) factored out, the same values to a rounding or two)
// the grid points are taken four at a time in ascending order where their
// windows overlap, and the observations in all four are summed for the
// four at once, lane by lane (two lanes per SSE2 register on x86-64, two
// scalars elsewhere); each point's sums are the same bits as alone. The
// Gaussian (its formula written out) and other codes (the library's kernel
// at each pair) go one point at a time. Each moment is a sum of
// non-negative terms with u taken directly about g, so its relative error
// is a few roundings per term, whatever the distance of g from the
// origin.
//
// tl_dband_sj() is the Sheather-Jones bandwidth (a kernel standard
// deviation) by the method of stats::bw.SJ() with its defaults (nb = 1000
// bins): the observations binned at trunc(|x| / d) sign(x), d = 1.01
// range / nb; the pairs counted by their distance in bins (exact whole
// numbers below 2^53); the estimates of the integrated squared second and
// third derivatives
//   phi4(a) = (2 sum_k c_k e^(-t/2) (t^2 - 6 t + 3) + 3 n) / (n (n - 1) a^5 sqrt(2 pi)),
//   phi6(a) = (2 sum_k c_k e^(-t/2) (t^3 - 15 t^2 + 45 t - 15) - 15 n) / (n (n - 1) a^7 sqrt(2 pi)),
// t = (k d / a)^2 over the bins with t < 1000; the scale min(sd, IQR / 1.349)
// (sd with long double sums, the quartiles of type 7 from the sorted data);
// and for "ste" the root of (c1 / phi4(alpha2 h^(5/7)))^(1/5) - h by Brent's
// method with the search interval widened as that function widens it and the
// tolerance a tenth of its lower end. On sorted data each bin's count is
// found by bisection (nb searches), so the cost is the O(nb^2) pair counts
// and a few dozen sums over the bins, not a pass over the observations
// (except the two of the standard deviation).
#include "layer.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

using namespace tavirel_layer;

namespace {

const double kSqrt2Pi = 2.506628274631000502415765284811;  // sqrt(2 pi)

// The bin counts' pair counts and n, d of the Sheather-Jones functionals.
struct Pairs {
  const double *cnt;
  R_xlen_t nb;
  double n, d;
};

// The functional of the polynomial H(t) of phi4 or phi6 at a (a^power in
// the denominator): the pair counts of the bins at t < 1000, in increasing
// distance, then the n pairs of an observation with itself, n H(0)
// (3 n for phi4, -15 n for phi6).
template <class H>
double phi_sum(const Pairs &P, double a, double power, H poly) {
  double sum = 0.0;
  for (R_xlen_t i = 0; i < P.nb; i++) {
    double t = (double) i * P.d / a;
    t *= t;
    if (t >= 1000) break;
    sum += std::exp(-t / 2) * poly(t) * P.cnt[i];
  }
  sum = 2 * sum + P.n * poly(0.0);
  return sum / (P.n * (P.n - 1) * std::pow(a, power) * kSqrt2Pi);
}

double phi4(const Pairs &P, double a) {
  return phi_sum(P, a, 5.0, [](double t) { return t * t - 6 * t + 3; });
}

double phi6(const Pairs &P, double a) {
  return phi_sum(P, a, 7.0, [](double t) { return t * t * t - 15 * t * t + 45 * t - 15; });
}

// The "ste" equation at h.
struct SteEq {
  const Pairs *P;
  double c1, alph2;
  double operator()(double h) const {
    return std::pow(c1 / phi4(*P, alph2 * std::pow(h, 5.0 / 7.0)), 1.0 / 5.0) - h;
  }
};

// Brent's root finder (inverse quadratic interpolation, secant and
// bisection) on [ax, bx] with f(ax) = fa, f(bx) = fb of opposite signs (or
// one of them 0), to the tolerance 2 eps |b| + tol / 2; at most maxit
// evaluations. *ok is false when it did not converge.
template <class F>
double brent_root(const F &f, double ax, double bx, double fa, double fb, double tol,
                  int maxit, bool *ok) {
  double a = ax, b = bx, c = a, fc = fa;
  *ok = true;
  if (fa == 0.0) return a;
  if (fb == 0.0) return b;
  int left = maxit + 1;
  while (left--) {
    const double prev_step = b - a;
    if (std::fabs(fc) < std::fabs(fb)) {
      a = b; b = c; c = a;
      fa = fb; fb = fc; fc = fa;
    }
    const double tol_act = 2 * DBL_EPSILON * std::fabs(b) + tol / 2;
    double new_step = (c - b) / 2;
    if (std::fabs(new_step) <= tol_act || fb == 0.0) return b;
    if (std::fabs(prev_step) >= tol_act && std::fabs(fa) > std::fabs(fb)) {
      double p, q;
      const double cb = c - b;
      if (a == c) {
        const double t1 = fb / fa;
        p = cb * t1;
        q = 1.0 - t1;
      } else {
        const double qq = fa / fc, t1 = fb / fc, t2 = fb / fa;
        p = t2 * (cb * qq * (qq - t1) - (b - a) * (t1 - 1.0));
        q = (qq - 1.0) * (t1 - 1.0) * (t2 - 1.0);
      }
      if (p > 0) q = -q; else p = -p;
      if (p < (0.75 * cb * q - std::fabs(tol_act * q) / 2) &&
          p < std::fabs(prev_step * q / 2))
        new_step = p / q;
    }
    if (std::fabs(new_step) < tol_act) new_step = new_step > 0 ? tol_act : -tol_act;
    a = b;
    fa = fb;
    b += new_step;
    fb = f(b);
    if ((fb > 0 && fc > 0) || (fb < 0 && fc < 0)) {
      c = a;
      fc = fa;
    }
  }
  *ok = false;
  return b;
}

// Quantile of type 7 of the ascending v[0..n-1] at probability pr.
double quantile7(const double *v, R_xlen_t n, double pr) {
  const double idx = (double) (n - 1) * pr;
  const R_xlen_t lo = (R_xlen_t) std::floor(idx);
  const R_xlen_t hi = (R_xlen_t) std::ceil(idx);
  const double h = idx - (double) lo;
  double qs = v[lo];
  if (idx > (double) lo && v[hi] != qs) qs = (1 - h) * qs + h * v[hi];
  return qs;
}

bool ascending(const double *v, R_xlen_t n) {
  for (R_xlen_t j = 1; j < n; j++)
    if (!(v[j - 1] <= v[j])) return false;
  return true;
}

// Two doubles operated on lane by lane, each lane rounded as the scalar
// operation rounds it: SSE2 where the compiler has it (every x86-64), two
// scalars elsewhere. The sums of two grid points are formed side by side
// with it; each lane's arithmetic is that of the scalar code, so a grid
// point's sums do not depend on the point it is paired with.
#if defined(__SSE2__)
struct D2 {
  __m128d v;
  D2() = default;
  explicit D2(__m128d a) : v(a) {}
  static D2 both(double a) { return D2(_mm_set1_pd(a)); }
  static D2 pair(double a, double b) { return D2(_mm_set_pd(b, a)); }
  double lo() const { return _mm_cvtsd_f64(v); }
  double hi() const { return _mm_cvtsd_f64(_mm_unpackhi_pd(v, v)); }
};
inline D2 operator+(D2 a, D2 b) { return D2(_mm_add_pd(a.v, b.v)); }
inline D2 operator-(D2 a, D2 b) { return D2(_mm_sub_pd(a.v, b.v)); }
inline D2 operator*(D2 a, D2 b) { return D2(_mm_mul_pd(a.v, b.v)); }
inline D2 operator/(D2 a, D2 b) { return D2(_mm_div_pd(a.v, b.v)); }
// min(a, one) for a not NaN; |a|.
inline D2 min_of(D2 a, D2 b) { return D2(_mm_min_pd(a.v, b.v)); }
inline D2 abs_of(D2 a) { return D2(_mm_andnot_pd(_mm_set1_pd(-0.0), a.v)); }
// k where -r <= d <= r, else +0.
inline D2 keep_within(D2 d, D2 r, D2 k) {
  const __m128d nr = _mm_sub_pd(_mm_setzero_pd(), r.v);
  const __m128d in = _mm_and_pd(_mm_cmpge_pd(d.v, nr), _mm_cmple_pd(d.v, r.v));
  return D2(_mm_and_pd(in, k.v));
}
#else
struct D2 {
  double a0, a1;
  static D2 both(double a) { return D2{a, a}; }
  static D2 pair(double a, double b) { return D2{a, b}; }
  double lo() const { return a0; }
  double hi() const { return a1; }
};
inline D2 operator+(D2 a, D2 b) { return D2{a.a0 + b.a0, a.a1 + b.a1}; }
inline D2 operator-(D2 a, D2 b) { return D2{a.a0 - b.a0, a.a1 - b.a1}; }
inline D2 operator*(D2 a, D2 b) { return D2{a.a0 * b.a0, a.a1 * b.a1}; }
inline D2 operator/(D2 a, D2 b) { return D2{a.a0 / b.a0, a.a1 / b.a1}; }
inline D2 min_of(D2 a, D2 b) { return D2{a.a0 < b.a0 ? a.a0 : b.a0, a.a1 < b.a1 ? a.a1 : b.a1}; }
inline D2 abs_of(D2 a) { return D2{std::fabs(a.a0), std::fabs(a.a1)}; }
inline D2 keep_within(D2 d, D2 r, D2 k) {
  return D2{d.a0 >= -r.a0 && d.a0 <= r.a0 ? k.a0 : 0.0, d.a1 >= -r.a1 && d.a1 <= r.a1 ? k.a1 : 0.0};
}
#endif
inline double min_of(double a, double b) { return a < b ? a : b; }
inline double abs_of(double a) { return std::fabs(a); }
inline void splat(double &t, double a) { t = a; }
inline void splat(D2 &t, double a) { t = D2::both(a); }
inline double keep_within(double d, double r, double k) { return d >= -r && d <= r ? k : 0.0; }

// Kernel profiles K(u) / K(0) for u = d / h, d = x - g, on one value
// (double) or two (D2): value() returns the profile and sets u2 to the u^2
// the moments use. In the compact windows |d| <= h, but d / h may exceed 1
// by a rounding: the profiles take such a u at the window's end (|u| = 1),
// as the library's window forms do.
template <int Q>
struct EvenProfile {   // (1 - u^2)^Q; Q = 0 the uniform
  template <class T>
  T value(T u, T &u2) const {
    T one;
    splat(one, 1.0);
    u2 = min_of(u * u, one);
    if (Q == 0) return one;
    const T t = one - u2;
    if (Q == 1) return t;
    if (Q == 2) return t * t;
    return t * (t * t);
  }
};
struct TriangleProfile {   // 1 - |u|
  template <class T>
  T value(T u, T &u2) const {
    T one;
    splat(one, 1.0);
    const T a = min_of(abs_of(u), one);
    u2 = a * a;
    return one - a;
  }
};

// The data of one call of tl_dband_sums(): the sorted observations, their
// weights (NULL: 1), the bandwidth and its reciprocal, the two windows' reaches
// in the units of x (the kernel's, and its square's, which lies inside
// it), K(0), and the library's kernel for the codes (p, q).
struct Frame {
  const double *x, *w;
  R_xlen_t n;
  double h, ih, reach1, reach2, k0;
  decltype(&::i_pkernel) kern;
  int p, q;
  bool ih_ok;   // 1 / h finite: u = d * (1 / h), else d / h
};

// The first index j of the ascending x[0..n-1] at which pred(x[j]) holds,
// pred false then true along x (n when it never holds).
template <class P>
R_xlen_t first_where(const double *x, R_xlen_t n, P pred) {
  R_xlen_t lo = 0, hi = n;
  while (lo < hi) {
    const R_xlen_t mid = lo + (hi - lo) / 2;
    if (pred(x[mid])) hi = mid; else lo = mid + 1;
  }
  return lo;
}

// The window of g of half-width reach in the units of x, |x_j - g| <= reach
// with the difference as computed (monotone in x_j): the run [*a, *b) of
// the sorted observations, found by bisection within [from, to).
inline void window(const double *x, R_xlen_t from, R_xlen_t to, double g, double reach,
                   R_xlen_t *a, R_xlen_t *b) {
  *a = from + first_where(x + from, to - from, [=](double v) { return v - g >= -reach; });
  *b = *a + first_where(x + *a, to - *a, [=](double v) { return v - g > reach; });
}

// The five sums of one grid point (T = double) or two (T = D2).
template <class T>
struct Acc {
  T s0, s2, q0, q2, q4;
};

// Adds the terms of the observations [ja, jb) to the sums of the grid
// point(s) gv: the profile's value k = prof(u) formed once, its square
// from it (K(0) and K(0)^2 are applied to the finished sums). Ascending j,
// each sum from where it stands. Masked: a lane whose grid point's window
// does not hold x_j (|x_j - g| <= reach fails, the test the windows are
// found by) takes the term +0, which leaves its sums as they are.
template <bool Weighted, bool Masked, bool Div, class Prof, class T>
inline void add_terms(const Frame &F, const Prof &prof, T gv, R_xlen_t ja, R_xlen_t jb,
                      Acc<T> &A) {
  T ih, hv, r;
  splat(ih, F.ih);
  splat(hv, F.h);
  splat(r, F.reach1);
  for (R_xlen_t j = ja; j < jb; j++) {
    T xj;
    splat(xj, F.x[j]);
    T u2;
    const T d = xj - gv;
    T k = prof.value(Div ? d / hv : d * ih, u2);
    if (Masked) k = keep_within(d, r, k);
    T wk = k;
    if (Weighted) {
      T wj;
      splat(wj, F.w[j]);
      wk = wj * k;
    }
    A.s0 = A.s0 + wk;
    A.s2 = A.s2 + wk * u2;
    const T qk = wk * k, qk2 = qk * u2;
    A.q0 = A.q0 + qk;
    A.q2 = A.q2 + qk2;
    A.q4 = A.q4 + qk2 * u2;
  }
}

// The sums of the grid point o (row o of out, m x 5), K(0) applied.
inline void put(double *out, R_xlen_t m, R_xlen_t o, const Acc<double> &A, double k0) {
  const double k02 = k0 * k0;
  out[o] = k0 * A.s0;
  out[o + m] = k0 * A.s2;
  out[o + 2 * m] = k02 * A.q0;
  out[o + 3 * m] = k02 * A.q2;
  out[o + 4 * m] = k02 * A.q4;
}
inline void put_lanes(double *out, R_xlen_t m, R_xlen_t o0, R_xlen_t o1, const Acc<D2> &A,
                      double k0) {
  put(out, m, o0, Acc<double>{A.s0.lo(), A.s2.lo(), A.q0.lo(), A.q2.lo(), A.q4.lo()}, k0);
  put(out, m, o1, Acc<double>{A.s0.hi(), A.s2.hi(), A.q0.hi(), A.q2.hi(), A.q4.hi()}, k0);
}

// add_terms() for two pairs of grid points at once over observations in
// every one of their windows (no window test): each x_j read once for four
// lanes.
template <bool Weighted, bool Div, class Prof>
inline void add_terms4(const Frame &F, const Prof &prof, D2 gA, D2 gB, R_xlen_t ja,
                       R_xlen_t jb, Acc<D2> &A, Acc<D2> &B) {
  const D2 ih = D2::both(F.ih), hv = D2::both(F.h);
  for (R_xlen_t j = ja; j < jb; j++) {
    const D2 xj = D2::both(F.x[j]);
    D2 uA2, uB2;
    const D2 kA = prof.value(Div ? (xj - gA) / hv : (xj - gA) * ih, uA2);
    const D2 kB = prof.value(Div ? (xj - gB) / hv : (xj - gB) * ih, uB2);
    D2 wA = kA, wB = kB;
    if (Weighted) {
      const D2 wj = D2::both(F.w[j]);
      wA = wj * kA;
      wB = wj * kB;
    }
    A.s0 = A.s0 + wA;
    B.s0 = B.s0 + wB;
    A.s2 = A.s2 + wA * uA2;
    B.s2 = B.s2 + wB * uB2;
    const D2 qA = wA * kA, qA2 = qA * uA2;
    const D2 qB = wB * kB, qB2 = qB * uB2;
    A.q0 = A.q0 + qA;
    B.q0 = B.q0 + qB;
    A.q2 = A.q2 + qA2;
    B.q2 = B.q2 + qB2;
    A.q4 = A.q4 + qA2 * uA2;
    B.q4 = B.q4 + qB2 * uB2;
  }
}

// The band's five sums at every grid point, into out (m x 5), for a
// compact kernel written out (one window for the kernel and its square):
// the grid points in ascending order og, taken four at a time where the
// four windows [a_l, b_l) overlap (a_0 <= .. <= a_3 < b_0 <= .. <= b_3).
// The observations [a_3, b_0) are in every window and are summed for the
// four at once; those of [a_0, a_3) and [b_0, b_3) the same way with each
// lane's window test. A point whose window does not overlap the next
// three's is summed alone. Each point's sums take the terms of its window
// in ascending j, with the same arithmetic alone or in a group: the same
// bits either way.
template <bool Weighted, bool Div, class Prof>
void sums_compact(const Frame &F, const Prof &prof, const double *g, const int *og, R_xlen_t m,
                  double *out) {
  const double r = F.reach1;
  R_xlen_t from = 0;
  R_xlen_t i = 0, steps = 0;
  while (i < m) {
    if ((steps++ & 63) == 0) R_CheckUserInterrupt();
    R_xlen_t a[4], b[4];
    const double g0 = g[og[i]];
    window(F.x, from, F.n, g0, r, &a[0], &b[0]);
    from = a[0];
    bool group = i + 3 < m;
    if (group) {
      for (int l = 1; l < 4; l++) window(F.x, a[l - 1], F.n, g[og[i + l]], r, &a[l], &b[l]);
      group = a[3] < b[0];
    }
    if (!group) {
      Acc<double> A{0.0, 0.0, 0.0, 0.0, 0.0};
      add_terms<Weighted, false, Div>(F, prof, g0, a[0], b[0], A);
      put(out, m, og[i], A, F.k0);
      i += 1;
      continue;
    }
    const D2 z = D2::both(0.0);
    Acc<D2> A{z, z, z, z, z}, B = A;
    const D2 gA = D2::pair(g0, g[og[i + 1]]), gB = D2::pair(g[og[i + 2]], g[og[i + 3]]);
    add_terms<Weighted, true, Div>(F, prof, gA, a[0], a[3], A);
    add_terms<Weighted, true, Div>(F, prof, gB, a[0], a[3], B);
    add_terms4<Weighted, Div>(F, prof, gA, gB, a[3], b[0], A, B);
    add_terms<Weighted, true, Div>(F, prof, gA, b[0], b[3], A);
    add_terms<Weighted, true, Div>(F, prof, gB, b[0], b[3], B);
    put_lanes(out, m, og[i], og[i + 1], A, F.k0);
    put_lanes(out, m, og[i + 2], og[i + 3], B, F.k0);
    i += 4;
  }
}

// The same for every other kernel, one grid point at a time, the kernel's
// value from the library at each pair (the Gaussian: its formula written
// out, with K(0) factored out), over the kernel's window, its square's
// terms over the square's own window (the Gaussian's: 5 h / sqrt(2)).
template <bool Weighted>
void sums_general(const Frame &F, const double *g, R_xlen_t m, double *out) {
  const double *x = F.x;
  const double ih = F.ih, k0 = F.k0;
  const bool gauss = F.p == 0;
  for (R_xlen_t i = 0; i < m; i++) {
    if ((i & 63) == 0) R_CheckUserInterrupt();
    const double gi = g[i];
    R_xlen_t a1, b1, a2 = 0, b2 = 0;
    window(x, 0, F.n, gi, F.reach1, &a1, &b1);
    if (F.reach2 != F.reach1) {
      window(x, a1, b1, gi, F.reach2, &a2, &b2);
    } else {
      a2 = a1;
      b2 = b1;
    }
    Acc<double> A{0.0, 0.0, 0.0, 0.0, 0.0};
    for (R_xlen_t j = a1; j < b1; j++) {
      double u = F.ih_ok ? (x[j] - gi) * ih : (x[j] - gi) / F.h;
      double k;
      if (gauss) {
        k = k0 * std::exp(u * (u * -0.5));
      } else {
        if (u > 1.0) u = 1.0;
        if (u < -1.0) u = -1.0;
        k = F.kern(1, &u, F.p, F.q);
      }
      const double u2 = u * u;
      const double wk = Weighted ? F.w[j] * k : k;
      A.s0 += wk;
      A.s2 += wk * u2;
      if (j >= a2 && j < b2) {
        const double qk = wk * k, qk2 = qk * u2;
        A.q0 += qk;
        A.q2 += qk2;
        A.q4 += qk2 * u2;
      }
    }
    put(out, m, i, A, 1.0);
  }
}

}  // namespace

// tl_dband_sums(x, w, g, h, codes, h2)
//   x       n doubles, finite and ascending;
//   w       n weights, or NULL for weights 1;
//   g       m finite evaluation points, in any order;
//   h       the band's bandwidth (the kernel's, and the unit of u);
//   codes   (p, q, form) of the kernel K;
//   h2      the bandwidth of the squared kernel as a library kernel (h for
//           the compact kernels, h / sqrt(2) for the Gaussian): it sets the
//           squared kernel's window, reach 5 h2 for the Gaussian.
// Returns the m x 5 matrix (S_0, S_2, Q_0, Q_2, Q_4) of the sums above.
extern "C" SEXP tl_dband_sums(SEXP x, SEXP w, SEXP g, SEXP h_, SEXP codes, SEXP h2_) {
  if (TYPEOF(x) != REALSXP) Rf_error("'x' must be a double vector");
  const R_xlen_t n = XLENGTH(x);
  const double *px = REAL(x);
  const double *pw = Rf_isNull(w) ? nullptr : real_arg(w, "w", n);
  const double *pg = real_arg(g, "g");
  const R_xlen_t m = XLENGTH(g);
  const double h = *real_arg(h_, "h", 1);
  const double h2 = *real_arg(h2_, "h2", 1);
  const double *pc = real_arg(codes, "codes", 3);
  if (!(h > 0) || !std::isfinite(h) || !(h2 > 0) || !(h2 <= h))
    Rf_error("'h' and 'h2' must be positive and finite, with h2 <= h");
  if (n > 2147483647 || m > 2147483647) Rf_error("too many observations or points");
  for (R_xlen_t j = 0; j < n; j++)
    if (!std::isfinite(px[j])) Rf_error("'x' must be finite");
  if (!ascending(px, n)) Rf_error("'x' must be sorted");
  for (R_xlen_t i = 0; i < m; i++)
    if (!std::isfinite(pg[i])) Rf_error("'g' must be finite");
  SEXP res = PROTECT(Rf_allocMatrix(REALSXP, (int) m, 5));
  double *out = REAL(res);
  for (R_xlen_t e = 0; e < 5 * m; e++) out[e] = 0.0;
  if (n == 0 || m == 0) {
    UNPROTECT(1);
    return res;
  }
  const Library &L = lib();
  const int p = (int) pc[0], q = (int) pc[1];
  auto kern = pc[2] == 1 ? L.i_pkernel : L.i_skernel;
  const double zero = 0.0;
  const double k0 = kern(1, &zero, p, q);
  if (!(k0 > 0) || !std::isfinite(k0)) Rf_error("the kernel must be positive at 0");
  // u = d * (1 / h), or d / h where 1 / h overflows (h below 2^-1024).
  const double ih = 1 / h;
  Frame F{px, pw, n, h, ih, p == 0 ? 5 * h : h, p == 0 ? 5 * h2 : h, k0, kern, p, q,
          std::isfinite(ih) != 0};
  // The profiles written out (the library's formulas with the constant
  // K(0) factored out): the named compact kernels and the uniform, whose
  // product and spherical forms coincide in one dimension.
  int *og = (int *) R_alloc((size_t) m, sizeof(int));
  for (R_xlen_t i = 0; i < m; i++) og[i] = (int) i;
  std::stable_sort(og, og + m, [pg](int a, int b) { return pg[a] < pg[b]; });
  auto run = [&](auto prof) {
    if (F.ih_ok) {
      if (pw) sums_compact<true, false>(F, prof, pg, og, m, out);
      else sums_compact<false, false>(F, prof, pg, og, m, out);
    } else {
      if (pw) sums_compact<true, true>(F, prof, pg, og, m, out);
      else sums_compact<false, true>(F, prof, pg, og, m, out);
    }
  };
  if (p >= 1 && q == 0) run(EvenProfile<0>{});
  else if (p == 1 && q == 1) run(TriangleProfile{});
  else if (p == 2 && q == 1) run(EvenProfile<1>{});
  else if (p == 2 && q == 2) run(EvenProfile<2>{});
  else if (p == 2 && q == 3) run(EvenProfile<3>{});
  else if (pw) sums_general<true>(F, pg, m, out);
  else sums_general<false>(F, pg, m, out);
  UNPROTECT(1);
  return res;
}

// tl_dband_sj(x, method): x n >= 2 finite ascending doubles; method 0 for
// "ste", 1 for "dpi". Returns c(bandwidth, status): status 0 for a
// bandwidth, 1 when the sample is too sparse to find TD (no spread, or
// phi6 not negative), 2 when it is too sparse to find alpha2, 3 when the
// widened interval holds no root, 4 when the equation is not finite at an
// end of the interval or the root search did not converge (the bandwidth
// is then NaN).
extern "C" SEXP tl_dband_sj(SEXP x, SEXP method_) {
  if (TYPEOF(x) != REALSXP) Rf_error("'x' must be a double vector");
  const R_xlen_t n = XLENGTH(x);
  const double *px = REAL(x);
  const int method = (int) count_arg(method_, "method", 0);
  if (n < 2) Rf_error("'x' must hold at least 2 observations");
  for (R_xlen_t j = 0; j < n; j++)
    if (!std::isfinite(px[j])) Rf_error("'x' must be finite");
  if (!ascending(px, n)) Rf_error("'x' must be sorted");
  SEXP res = PROTECT(Rf_allocVector(REALSXP, 2));
  double *out = REAL(res);
  out[0] = NA_REAL;
  auto fail = [&](int code) {
    out[1] = code;
    UNPROTECT(1);
    return res;
  };
  const R_xlen_t nb = 1000;
  const double d = (px[n - 1] - px[0]) * 1.01 / (double) nb;
  if (!(d > 0) || !std::isfinite(d)) return fail(1);
  auto bin = [&](R_xlen_t j) {
    const double v = px[j];
    const double t = std::trunc(std::fabs(v) / d);
    return v < 0 ? -t : t;
  };
  const double k1 = bin(0), kn = bin(n - 1);
  const double span = kn - k1;
  if (!(span >= 0) || span >= (double) nb) return fail(1);
  const R_xlen_t L = (R_xlen_t) span + 1;
  // b[i]: the count of bin k1 + i; the bin index is monotone in x, so the
  // first observation of each bin is found by bisection.
  double *b = (double *) R_alloc((size_t) L, sizeof(double));
  R_xlen_t start = 0;
  for (R_xlen_t i = 0; i < L; i++) {
    R_xlen_t next = n;
    if (i + 1 < L) {
      const double k = k1 + (double) (i + 1);
      R_xlen_t lo = start, hi = n - 1;
      while (lo < hi) {
        const R_xlen_t mid = lo + (hi - lo) / 2;
        if (bin(mid) >= k) hi = mid; else lo = mid + 1;
      }
      next = lo;
    }
    b[i] = (double) (next - start);
    start = next;
  }
  double *cnt = (double *) R_alloc((size_t) nb, sizeof(double));
  for (R_xlen_t k = 0; k < nb; k++) cnt[k] = 0.0;
  // Pairs within a bin, then at each distance k >= 1: whole numbers, exact
  // in any order while below 2^53.
  double c0 = 0.0;
  for (R_xlen_t i = 0; i < L; i++) c0 += b[i] * (b[i] - 1.0);
  cnt[0] = c0 * 0.5;
  // (Four partial sums per distance: the terms are whole numbers, so the
  // grouping changes no bit while the counts stay below 2^53.)
  for (R_xlen_t k = 1; k < L; k++) {
    double a0 = 0.0, a1 = 0.0, a2 = 0.0, a3 = 0.0;
    const double *bk = b + k;
    const R_xlen_t top = L - k;
    R_xlen_t i = 0;
    for (; i + 4 <= top; i += 4) {
      a0 += b[i] * bk[i];
      a1 += b[i + 1] * bk[i + 1];
      a2 += b[i + 2] * bk[i + 2];
      a3 += b[i + 3] * bk[i + 3];
    }
    for (; i < top; i++) a0 += b[i] * bk[i];
    cnt[k] = (a0 + a1) + (a2 + a3);
  }
  const double nd = (double) n;
  // The scale: min(sd, IQR / 1.349).
  long double sum = 0;
  for (R_xlen_t j = 0; j < n; j++) sum += px[j];
  long double mean = sum / nd;
  if (std::isfinite((double) mean)) {
    sum = 0;
    for (R_xlen_t j = 0; j < n; j++) sum += (px[j] - mean);
    mean = mean + sum / nd;
  }
  long double ss = 0;
  for (R_xlen_t j = 0; j < n; j++) ss += (px[j] - mean) * (px[j] - mean);
  const double sd = std::sqrt((double) (ss / (nd - 1)));
  const double iqr = quantile7(px, n, 0.75) - quantile7(px, n, 0.25);
  const double scale = std::fmin(sd, iqr / 1.349);
  Pairs P{cnt, nb, nd, d};
  const double a = 1.24 * scale * std::pow(nd, -1.0 / 7.0);
  const double bb = 1.23 * scale * std::pow(nd, -1.0 / 9.0);
  const double c1 = 1 / (2 * std::sqrt(M_PI) * nd);
  const double TD = -phi6(P, bb);
  if (!std::isfinite(TD) || TD <= 0) return fail(1);
  if (method == 1) {
    out[0] = std::pow(c1 / phi4(P, std::pow(2.394 / (nd * TD), 1.0 / 7.0)), 1.0 / 5.0);
    out[1] = 0;
    UNPROTECT(1);
    return res;
  }
  const double hmax = 1.144 * scale * std::pow(nd, -1.0 / 5.0);
  double lower = 0.1 * hmax, upper = hmax;
  const double alph2 = 1.357 * std::pow(phi4(P, a) / TD, 1.0 / 7.0);
  if (!std::isfinite(alph2)) return fail(2);
  SteEq f{&P, c1, alph2};
  double fl = f(lower), fu = f(upper);
  int itry = 1;
  while (fl * fu > 0) {
    if (itry > 99) return fail(3);
    if (itry % 2) {
      upper = upper * 1.2;
      fu = f(upper);
    } else {
      lower = lower / 1.2;
      fl = f(lower);
    }
    itry++;
  }
  if (std::isnan(fl) || std::isnan(fu)) return fail(4);
  bool ok;
  const double root = brent_root(f, lower, upper, fl, fu, 0.1 * lower, 1000, &ok);
  if (!ok) return fail(4);
  out[0] = root;
  out[1] = 0;
  UNPROTECT(1);
  return res;
}
