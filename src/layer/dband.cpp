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
// bisection; one pass over the run forms u = (x_j - g) * (1 / h), the
// kernel's value once, and its square from it, and adds the five terms in
// ascending j. The kernel is the library's (p, q) profile written out for
// the named kernels, the uniform and the Gaussian (the library's formula
// with K(0) factored out: the same values to a rounding or two), and the
// library's own kernel at each pair for other codes. Each moment is a sum
// of non-negative terms with u taken directly about g, so its relative
// error is a few roundings per term, whatever the distance of g from the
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

// The data of one call of tl_dband_sums(): the sorted observations, their
// weights (NULL: 1), the bandwidth and its reciprocal, the two windows'
// reaches in the units of x (the kernel's, and its square's, which lies
// inside it), K(0), and the library's kernel for the codes (p, q).
struct Frame {
  const double *x, *w;
  R_xlen_t n;
  double h, ih, reach1, reach2, k0;
  decltype(&::i_pkernel) kern;
  int p, q;
};

// Kernel profiles K(u) / K(0) for u = d / h, d = x - g: value() returns
// the profile and sets u2 to the u^2 the moments use. In the compact
// windows |d| <= h, but d / h may exceed 1 by a rounding: the profiles
// take such a u at the window's end (|u| = 1), as the library's window
// forms do.
struct EvenProfileBase {
  static double clamp_u2(double u) {
    const double u2 = u * u;
    return u2 < 1.0 ? u2 : 1.0;
  }
};
template <int Q>
struct EvenProfile : EvenProfileBase {   // (1 - u^2)^Q
  double value(const Frame &, double u, double &u2) const {
    u2 = clamp_u2(u);
    const double t = 1.0 - u2;
    if (Q == 1) return t;
    if (Q == 2) return t * t;
    return t * (t * t);
  }
};
struct FlatProfile : EvenProfileBase {   // the uniform
  double value(const Frame &, double u, double &u2) const {
    u2 = clamp_u2(u);
    return 1.0;
  }
};
struct TriangleProfile {   // 1 - |u|
  double value(const Frame &, double u, double &u2) const {
    double a = std::fabs(u);
    if (a > 1.0) a = 1.0;
    u2 = a * a;
    return 1.0 - a;
  }
};
struct GaussProfile {   // exp(-u^2 / 2), cut at |d| <= 5 h
  double value(const Frame &, double u, double &u2) const {
    u2 = u * u;
    return std::exp(u * (u * -0.5));
  }
};
struct LibraryProfile {   // the library's kernel at u, over K(0)
  double value(const Frame &F, double u, double &u2) const {
    if (u > 1.0) u = 1.0;
    if (u < -1.0) u = -1.0;
    u2 = u * u;
    return F.kern(1, &u, F.p, F.q) / F.k0;
  }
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

// The band's five sums at every grid point g[i], into out (m x 5): one
// pass over the observations of the kernel's window, in ascending order,
// the kernel's value formed once per pair and squared for the squared
// kernel's terms (taken over the square's own window, the same one except
// for the Gaussian). Each window is decided in the units of x,
// |x_j - g| <= reach with the difference as computed, which is monotone
// in x_j, so it is the run of sorted observations found by bisection.
// Every sum adds its terms in ascending j from 0.
template <bool Weighted, class Prof>
void sums_all(const Frame &F, const Prof &prof, const double *g, R_xlen_t m, double *out) {
  const double *x = F.x;
  const double ih = F.ih, k0 = F.k0;
  for (R_xlen_t i = 0; i < m; i++) {
    if ((i & 63) == 0) R_CheckUserInterrupt();
    const double gi = g[i];
    const double r1 = F.reach1, r2 = F.reach2;
    const R_xlen_t a1 = first_where(x, F.n, [=](double v) { return v - gi >= -r1; });
    const R_xlen_t b1 = a1 + first_where(x + a1, F.n - a1, [=](double v) { return v - gi > r1; });
    R_xlen_t a2 = a1, b2 = b1;
    if (r2 != r1) {
      a2 = a1 + first_where(x + a1, b1 - a1, [=](double v) { return v - gi >= -r2; });
      b2 = a2 + first_where(x + a2, b1 - a2, [=](double v) { return v - gi > r2; });
    }
    double s0 = 0.0, s2 = 0.0, q0 = 0.0, q2 = 0.0, q4 = 0.0;
    // The kernel alone (outside the square's window), then both.
    auto one = [&](R_xlen_t j) {
      double u2;
      const double k = k0 * prof.value(F, (x[j] - gi) * ih, u2);
      const double wk = Weighted ? F.w[j] * k : k;
      s0 += wk;
      s2 += wk * u2;
    };
    R_xlen_t j = a1;
    for (; j < a2; j++) one(j);
    for (; j < b2; j++) {
      double u2;
      const double k = k0 * prof.value(F, (x[j] - gi) * ih, u2);
      const double wk = Weighted ? F.w[j] * k : k;
      s0 += wk;
      s2 += wk * u2;
      const double qk = wk * k, qk2 = qk * u2;
      q0 += qk;
      q2 += qk2;
      q4 += qk2 * u2;
    }
    for (; j < b1; j++) one(j);
    out[i] = s0;
    out[i + m] = s2;
    out[i + 2 * m] = q0;
    out[i + 3 * m] = q2;
    out[i + 4 * m] = q4;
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
  const bool product = pc[2] == 1;
  auto kern = product ? L.i_pkernel : L.i_skernel;
  const double zero = 0.0;
  const double k0 = kern(1, &zero, p, q);
  if (!(k0 > 0) || !std::isfinite(k0)) Rf_error("the kernel must be positive at 0");
  Frame F{px, pw, n, h, 1 / h, p == 0 ? 5 * h : h, p == 0 ? 5 * h2 : h, k0, kern, p, q};
  // The profiles written out (the library's formulas, the constant K(0)
  // factored out): every named kernel, the uniform and the Gaussian; other
  // codes through the library's kernel at each pair.
  auto run = [&](auto prof) {
    if (pw) sums_all<true>(F, prof, pg, m, out);
    else sums_all<false>(F, prof, pg, m, out);
  };
  if (p == 0) run(GaussProfile{});
  else if (p >= 1 && q == 0) run(FlatProfile{});
  else if (p == 1 && q == 1) run(TriangleProfile{});
  else if (p == 2 && q == 1) run(EvenProfile<1>{});
  else if (p == 2 && q == 2) run(EvenProfile<2>{});
  else if (p == 2 && q == 3) run(EvenProfile<3>{});
  else run(LibraryProfile{});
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
