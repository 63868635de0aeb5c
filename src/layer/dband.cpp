// dband.cpp - the density's robust bias-corrected band in one coordinate:
// its kernel sums at the grid points, and its Sheather-Jones bandwidth,
// both read from the observations sorted once (the order the estimate's
// sums use), with nothing formed per observation in R.
//
// tl_dband_sums() forms at every grid point g, with u = (x_j - g) / h, the
// kernel's moments over its window |x_j - g| <= reach (the difference as
// computed, in the units of x)
//   S_0 = sum w_j K(u),  S_2 = sum w_j K(u) u^2,
// and the squared kernel's over its own window (the same for the compact
// kernels, 5 h / sqrt(2) for the Gaussian, whose square is the Gaussian at
// h / sqrt(2))
//   Q_0 = sum w_j K(u)^2,  Q_2 = sum w_j K(u)^2 u^2,  Q_4 = sum w_j K(u)^2 u^4.
// The odd moments are not needed (the band's estimator is even in u). The
// grid points are taken in ascending order in boxes at most 2 B bandwidths
// wide; for each box the observations within reach are centred at its
// middle c, the columns w v^k (v = (x - c) / h, k = 0..4) formed once, and
// the library's convol sums them in two sweeps, the kernel's over the
// columns k <= 2 and the squared kernel's (a kernel of the library: K^2 =
// const2 K2) over all five. The ends of each window are then settled in the
// units of x, as for every sum of the package, and the moments about c are
// shifted to moments about each grid point, u = v - t with t = (g - c) / h;
// |t| <= B bounds the shift's rounding to (1 + B)^4 times that of the sums
// (16 for B = 1).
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

using namespace tavirel_layer;

namespace {

const double kSqrt2Pi = 2.506628274631000502415765284811;  // sqrt(2 pi)

// The bin counts' pair counts and n, d of the Sheather-Jones functionals.
struct Pairs {
  const double *cnt;
  R_xlen_t nb;
  double n, d;
};

double phi4(const Pairs &P, double a) {
  double sum = 0.0;
  for (R_xlen_t i = 0; i < P.nb; i++) {
    double t = (double) i * P.d / a;
    t *= t;
    if (t >= 1000) break;
    sum += std::exp(-t / 2) * (t * t - 6 * t + 3) * P.cnt[i];
  }
  sum = 2 * sum + P.n * 3;
  return sum / (P.n * (P.n - 1) * std::pow(a, 5.0) * kSqrt2Pi);
}

double phi6(const Pairs &P, double a) {
  double sum = 0.0;
  for (R_xlen_t i = 0; i < P.nb; i++) {
    double t = (double) i * P.d / a;
    t *= t;
    if (t >= 1000) break;
    sum += std::exp(-t / 2) * (t * t * t - 15 * t * t + 45 * t - 15) * P.cnt[i];
  }
  sum = 2 * sum - 15 * P.n;
  return sum / (P.n * (P.n - 1) * std::pow(a, 7.0) * kSqrt2Pi);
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

}  // namespace

// tl_dband_sums(x, w, g, h, codes, codes2, h2, const2, B)
//   x       n doubles, finite and ascending;
//   w       n weights, or NULL for weights 1;
//   g       m finite evaluation points, in any order;
//   h       the band's bandwidth (the kernel's, and the unit of u);
//   codes   (p, q, form) of the kernel K;
//   codes2, h2, const2: the squared kernel as a library kernel, K(u)^2 =
//           const2 K2((x - g) / h2) (for the compact kernels h2 = h, for the
//           Gaussian h / sqrt(2));
//   B       the boxes' half-width in bandwidths.
// Returns the m x 5 matrix (S_0, S_2, Q_0, Q_2, Q_4) of the sums above.
extern "C" SEXP tl_dband_sums(SEXP x, SEXP w, SEXP g, SEXP h_, SEXP codes, SEXP codes2,
                              SEXP h2_, SEXP const2_, SEXP B_) {
  if (TYPEOF(x) != REALSXP) Rf_error("'x' must be a double vector");
  const R_xlen_t n = XLENGTH(x);
  const double *px = REAL(x);
  const double *pw = Rf_isNull(w) ? nullptr : real_arg(w, "w", n);
  const double *pg = real_arg(g, "g");
  const R_xlen_t m = XLENGTH(g);
  const double h = *real_arg(h_, "h", 1);
  const double h2 = *real_arg(h2_, "h2", 1);
  const double const2 = *real_arg(const2_, "const2", 1);
  const double B = *real_arg(B_, "B", 1);
  const double *pc = real_arg(codes, "codes", 3);
  const double *pc2 = real_arg(codes2, "codes2", 3);
  if (!(h > 0) || !std::isfinite(h) || !(h2 > 0) || !(h2 <= h))
    Rf_error("'h' and 'h2' must be positive and finite, with h2 <= h");
  if (!(B > 0) || !std::isfinite(B)) Rf_error("'B' must be positive and finite");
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
  // The library's windows: 5 for the Gaussian (p = 0), 1 otherwise; in the
  // units of x the half-widths as R forms them (window times bandwidth).
  const int p1 = (int) pc[0], q1 = (int) pc[1], p2 = (int) pc2[0], q2 = (int) pc2[1];
  const double w1 = p1 == 0 ? 5 : 1, w2 = p2 == 0 ? 5 : 1;
  const double reach1 = w1 * h, reach2 = w2 * h2;
  auto kern1 = pc[2] == 1 ? L.i_pkernel : L.i_skernel;
  auto kern2 = pc2[2] == 1 ? L.i_pkernel : L.i_skernel;
  const bool own2 = h2 != h;   // the squared kernel's own scaled coordinates
  // The grid in ascending order (the sweeps need it), as 0-based indices.
  int *og = (int *) R_alloc((size_t) m, sizeof(int));
  for (R_xlen_t i = 0; i < m; i++) og[i] = (int) i;
  std::stable_sort(og, og + m, [pg](int a, int b) { return pg[a] < pg[b]; });
  // The boxes: runs of sorted grid points at most 2 B h wide. Pass 1 finds
  // the largest box, in points and in observations, for the scratch arrays.
  const double width = 2 * B * h;
  auto box_end = [&](R_xlen_t a) {
    R_xlen_t b = a + 1;
    while (b < m && pg[og[b]] - pg[og[a]] <= width) b++;
    return b;
  };
  // The observations that can reach a window of the box [lo, hi]: a little
  // wider than the kernel's window (the decisions near its ends are
  // settled below in the units of x).
  auto obs_range = [&](double lo, double hi, R_xlen_t *ja, R_xlen_t *jb) {
    const double marg = 1e-6 * reach1 + 16 * DBL_EPSILON * (std::fabs(lo) + std::fabs(hi) + reach1);
    *ja = count_below(px, n, lo - reach1 - marg);
    *jb = count_below(px, n, std::nextafter(hi + reach1 + marg, INFINITY));
  };
  R_xlen_t maxm = 0, maxn = 0;
  for (R_xlen_t a = 0; a < m;) {
    const R_xlen_t b = box_end(a);
    R_xlen_t ja, jb;
    obs_range(pg[og[a]], pg[og[b - 1]], &ja, &jb);
    if (b - a > maxm) maxm = b - a;
    if (jb - ja > maxn) maxn = jb - ja;
    a = b;
  }
  const std::size_t nn = (std::size_t) (maxn > 0 ? maxn : 1), mm = (std::size_t) maxm;
  double *xs1 = (double *) R_alloc(nn, sizeof(double));
  double *xs2 = own2 ? (double *) R_alloc(nn, sizeof(double)) : xs1;
  double *Y = (double *) R_alloc(nn * 5, sizeof(double));   // w v^0 .. w v^4
  double *gs1 = (double *) R_alloc(mm, sizeof(double));
  double *gs2 = own2 ? (double *) R_alloc(mm, sizeof(double)) : gs1;
  double *M1 = (double *) R_alloc(mm * 3, sizeof(double));
  double *M2 = (double *) R_alloc(mm * 5, sizeof(double));
  double *t = (double *) R_alloc(mm, sizeof(double));
  for (R_xlen_t a = 0; a < m;) {
    R_CheckUserInterrupt();
    const R_xlen_t b = box_end(a), mb = b - a;
    const double lo = pg[og[a]], hi = pg[og[b - 1]];
    R_xlen_t ja, jb;
    obs_range(lo, hi, &ja, &jb);
    const R_xlen_t nb = jb - ja;
    if (nb == 0) {
      a = b;
      continue;
    }
    // Coordinates relative to the box's middle: the monomials v = (x - c) / h
    // and the library's scaled coordinates (x - c) / h and (x - c) / h2.
    const double cen = lo / 2 + hi / 2;
    for (R_xlen_t k = 0; k < nb; k++) {
      const double xc = px[ja + k] - cen;
      const double v = xc / h;
      const double wj = pw ? pw[ja + k] : 1.0;
      xs1[k] = v;
      if (own2) xs2[k] = xc / h2;
      double c = wj;
      Y[k] = c;
      for (int e = 1; e < 5; e++) {
        c = c * v;
        Y[k + e * nb] = c;
      }
    }
    for (R_xlen_t i = 0; i < mb; i++) {
      const double gc = pg[og[a + i]] - cen;
      t[i] = gc / h;
      gs1[i] = t[i];
      if (own2) gs2[i] = gc / h2;
    }
    const double par1[7] = {(double) nb, (double) mb, 1, 3, pc[0], pc[1], pc[2]};
    const double par2[7] = {(double) nb, (double) mb, 1, 5, pc2[0], pc2[1], pc2[2]};
    if (!convol_into(par1, xs1, Y, gs1, M1, mb * 3) ||
        !convol_into(par2, xs2, Y, gs2, M2, mb * 5))
      Rf_error("the library could not form the band's sums");
    // The windows in the units of x: observations whose difference from the
    // grid point lies within a rounding margin of an end of the window are
    // decided again by |x - g| <= reach, and a term the library's scaled
    // coordinates put on the other side is taken out or added in.
    auto settle = [&](R_xlen_t i, double reach, double win, const double *xs,
                      const double *gs, decltype(kern1) kern, int p, int q, double *Mo,
                      int ncol) {
      const double gi = pg[og[a + i]];
      const double tol = 1e-13 * (reach + std::fabs(gi - cen)) + 1e-300;
      for (int side = -1; side <= 1; side += 2) {
        const double edge = gi + side * reach;
        R_xlen_t j = count_below(px + ja, nb, edge - tol);
        for (; j < nb && px[ja + j] <= edge + tol; j++) {
          const bool user_in = std::fabs(px[ja + j] - gi) <= reach;
          const double d = xs[j] - gs[i];
          const bool lib_in = std::fabs(d) <= win;
          if (user_in == lib_in) continue;
          const double u = lib_in ? d : (d > 0 ? win : -win);
          const double k = kern(1, &u, p, q);
          const double sgn = lib_in ? -1.0 : 1.0;
          for (int c = 0; c < ncol; c++) Mo[i + c * mb] += sgn * (k * Y[j + c * nb]);
        }
      }
    };
    for (R_xlen_t i = 0; i < mb; i++) {
      settle(i, reach1, w1, xs1, gs1, kern1, p1, q1, M1, 3);
      settle(i, reach2, w2, xs2, gs2, kern2, p2, q2, M2, 5);
    }
    // Moments about each grid point from those about the box's middle:
    // u = v - t.
    for (R_xlen_t i = 0; i < mb; i++) {
      const double ti = t[i], t2 = ti * ti;
      const double a0 = M1[i], a1 = M1[i + mb], a2 = M1[i + 2 * mb];
      const double b0 = M2[i] * const2, b1 = M2[i + mb] * const2, b2 = M2[i + 2 * mb] * const2,
                   b3 = M2[i + 3 * mb] * const2, b4 = M2[i + 4 * mb] * const2;
      const R_xlen_t o = og[a + i];
      out[o] = a0;
      out[o + m] = a2 - 2 * ti * a1 + t2 * a0;
      out[o + 2 * m] = b0;
      out[o + 3 * m] = b2 - 2 * ti * b1 + t2 * b0;
      out[o + 4 * m] = b4 - 4 * ti * b3 + 6 * t2 * b2 - 4 * (t2 * ti) * b1 + (t2 * t2) * b0;
    }
    a = b;
  }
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
