// Kernel sums over a regular axis of bin centres, in one coordinate.
//
// The centres are c_k = lo + k delta, k = 0 .. nb - 1. A grid point that is
// itself a centre, g = c_k, sees centre k + o at the scaled offset
// u_o = (o delta) / h, the same for every such grid point: the kernel
// weights (times the powers of u_o the caller asks for) are computed once,
// one vector over the offsets of the window, and the sums at those grid
// points are a discrete convolution of the binned columns with that vector.
// A grid point between centres gets the same sums with its own offsets,
// u = (k delta - (g - lo)) / h for every centre k in its window.
//
// The weight of one offset is the library's product factor
// i_pkernel(1, &u, p, q), and the window is the library's: |u| <= 5 for
// p == 0 (the Gaussian), |u| <= 1 for every other p. Offsets are formed
// from the lattice (o delta), not by differencing two rounded centres, so
// the weights are those of the regular axis that the linear binning
// assigned its fractions on. Sums run over the centres in ascending order,
// in double precision, one product per centre.
//
// Each output column is a sum of terms coef * sum_k A[k, col] K(u) u^e;
// the terms of one output and one column are folded into one weight per
// offset, sum_terms coef * K(u) u^e (in the order the terms are given,
// u^e by repeated products), before the convolution.
//
// Memory: only vectors allocated by R (R_alloc and the result).

#include "layer.h"

#include <cmath>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// One (output, column) pair and the terms folded into it.
struct Pair {
  int out;    // output column (from 0)
  int col;    // column of A (from 0)
  int first;  // first term (index into the term arrays)
  int nterm;  // terms
};

// The folded weight of one pair at scaled offset u with kernel weight k.
inline double folded(const Pair& pr, const int* te, const double* tc, double u, double k) {
  double w = 0;
  for (int t = 0; t < pr.nterm; ++t) {
    const int e = te[pr.first + t];
    double v = tc[pr.first + t] * k;
    for (int i = 0; i < e; ++i) v *= u;
    w += v;
  }
  return w;
}

}  // namespace

// A: nb x J double matrix, the binned columns on every centre; axis:
// c(lo, delta) with delta > 0 finite; grid: m doubles (finite); h: the
// bandwidth (> 0); codes: (p, q) of the product factor; terms: a
// 4-column double matrix, one row per term (output from 1, column of A
// from 1, power e >= 0, coefficient), the rows of one (output, column)
// pair consecutive. Returns the m x R matrix of the outputs, R the largest
// output number.
extern "C" SEXP tl_binned_lattice(SEXP A, SEXP axis, SEXP grid, SEXP h, SEXP codes,
                                  SEXP terms) {
  if (!Rf_isReal(A) || !Rf_isMatrix(A)) Rf_error("binned_lattice: 'A' must be a double matrix");
  const double* ax = tavirel_layer::real_arg(axis, "axis", 2);
  const double* gp = tavirel_layer::real_arg(grid, "grid");
  const double hh = tavirel_layer::real_arg(h, "h", 1)[0];
  const double* cd = tavirel_layer::real_arg(codes, "codes", 2);
  if (!Rf_isReal(terms) || !Rf_isMatrix(terms) || Rf_ncols(terms) != 4)
    Rf_error("binned_lattice: 'terms' must be a double matrix with 4 columns");
  const int64_t nb = Rf_nrows(A);
  const int J = Rf_ncols(A);
  const int64_t m = XLENGTH(grid);
  const double lo = ax[0], delta = ax[1];
  if (!(delta > 0) || !std::isfinite(delta) || !std::isfinite(lo))
    Rf_error("binned_lattice: the axis must have a finite start and a positive finite step");
  if (!(hh > 0) || !std::isfinite(hh)) Rf_error("binned_lattice: 'h' must be positive and finite");
  if (!(std::fabs(cd[0]) < 1e9) || !(std::fabs(cd[1]) < 1e9))
    Rf_error("binned_lattice: kernel codes out of range");
  const int p = static_cast<int>(cd[0]), q = static_cast<int>(cd[1]);
  const double w = p == 0 ? 5.0 : 1.0;

  // The terms, grouped into pairs.
  const int nt = Rf_nrows(terms);
  const double* tp = REAL(terms);
  int* te = reinterpret_cast<int*>(R_alloc(nt > 0 ? nt : 1, sizeof(int)));
  double* tc = reinterpret_cast<double*>(R_alloc(nt > 0 ? nt : 1, sizeof(double)));
  Pair* pairs = reinterpret_cast<Pair*>(R_alloc(nt > 0 ? nt : 1, sizeof(Pair)));
  int npair = 0, nout = 0;
  for (int t = 0; t < nt; ++t) {
    const double o = tp[t], c = tp[t + nt], e = tp[t + 2 * nt];
    if (!(o >= 1 && o <= 1e6 && o == std::floor(o)) || !(c >= 1 && c <= J && c == std::floor(c)) ||
        !(e >= 0 && e <= 32 && e == std::floor(e)))
      Rf_error("binned_lattice: term %d: output, column or power out of range", t + 1);
    const int oi = static_cast<int>(o) - 1, ci = static_cast<int>(c) - 1;
    te[t] = static_cast<int>(e);
    tc[t] = tp[t + 3 * nt];
    if (npair > 0 && pairs[npair - 1].out == oi && pairs[npair - 1].col == ci) {
      ++pairs[npair - 1].nterm;
    } else {
      pairs[npair++] = Pair{oi, ci, t, 1};
    }
    if (oi + 1 > nout) nout = oi + 1;
  }

  SEXP out = PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(m), nout));
  double* op = REAL(out);
  for (R_xlen_t t = 0; t < XLENGTH(out); ++t) op[t] = 0;
  if (m == 0 || nb == 0 || npair == 0) {
    UNPROTECT(1);
    return out;
  }
  const double* ap = REAL(A);

  // The offsets that can lie in a window: |o| <= L (and never more than
  // the axis holds); each is then tested on its own scaled offset.
  const double reach = w * hh / delta;
  const int64_t L = reach < static_cast<double>(nb) ? static_cast<int64_t>(reach) + 1 : nb - 1;
  const int64_t nw = 2 * L + 1;
  // Folded weights per pair and offset (0 outside the window).
  double* wv = reinterpret_cast<double*>(
      R_alloc(static_cast<size_t>(nw) * npair, sizeof(double)));
  for (int64_t o = -L; o <= L; ++o) {
    const double u = (static_cast<double>(o) * delta) / hh;
    const bool in = !(u < -w) && !(u > w);
    const double k = in ? tavirel_layer::lib().i_pkernel(1, &u, p, q) : 0.0;
    for (int pi = 0; pi < npair; ++pi)
      wv[(o + L) + pi * nw] = in ? folded(pairs[pi], te, tc, u, k) : 0.0;
  }

  double* kv = reinterpret_cast<double*>(R_alloc(static_cast<size_t>(npair), sizeof(double)));
  auto one_point = [&](int64_t i) {
    const double g = gp[i];
    const double t = (g - lo) / delta;
    if (!(t >= -reach - 2) || !(t <= static_cast<double>(nb) + reach + 1)) return;  // no centre in reach
    // (Every conversion to an integer below is of a value already known
    // to lie within the axis.)
    const double kr = std::nearbyint(t);
    const bool on_axis = kr >= 0 && kr <= static_cast<double>(nb - 1);
    const int64_t k0 = on_axis ? static_cast<int64_t>(kr) : -1;
    if (on_axis && lo + static_cast<double>(k0) * delta == g) {
      // A grid point on centre k0: the convolution with the weights.
      const int64_t a = k0 - L < 0 ? -k0 : -L;
      const int64_t b = k0 + L > nb - 1 ? nb - 1 - k0 : L;
      for (int pi = 0; pi < npair; ++pi) {
        const double* col = ap + pairs[pi].col * nb + k0;
        const double* wp = wv + pi * nw + L;
        double s = 0;
        for (int64_t o = a; o <= b; ++o) s += col[o] * wp[o];
        op[i + pairs[pi].out * m] += s;
      }
      return;
    }
    // Between centres: the offsets of this grid point.
    const double rel = g - lo;
    const double f0 = std::floor(t - reach) - 1, f1 = std::ceil(t + reach) + 1;
    const int64_t c0 = f0 > 0 ? static_cast<int64_t>(f0) : 0;
    const int64_t c1 = f1 < static_cast<double>(nb - 1) ? static_cast<int64_t>(f1) : nb - 1;
    for (int pi = 0; pi < npair; ++pi) kv[pi] = 0;
    for (int64_t c = c0; c <= c1; ++c) {
      const double u = (static_cast<double>(c) * delta - rel) / hh;
      if (u < -w || u > w) continue;
      const double k = tavirel_layer::lib().i_pkernel(1, &u, p, q);
      for (int pi = 0; pi < npair; ++pi)
        kv[pi] += ap[c + pairs[pi].col * nb] * folded(pairs[pi], te, tc, u, k);
    }
    for (int pi = 0; pi < npair; ++pi) op[i + pairs[pi].out * m] += kv[pi];
  };
  // Runs of four grid points on centres whose windows lie inside the axis
  // are summed together: four independent sums per pair and offset, each
  // in the order of one_point(), so the same bits.
  auto interior = [&](int64_t i, int64_t* k) {
    const double g = gp[i];
    const double t = (g - lo) / delta;
    const double kr = std::nearbyint(t);
    if (!(kr >= static_cast<double>(L) && kr <= static_cast<double>(nb - 1 - L))) return false;
    *k = static_cast<int64_t>(kr);
    return lo + static_cast<double>(*k) * delta == g;
  };
  int64_t i = 0;
  while (i < m) {
    int64_t k4[4];
#if defined(__SSE2__)
    // Eight grid points on eight consecutive interior centres (a grid that
    // is the axis): the same eight sums, two per SSE2 register, the
    // centres of a pair read together.
    if (i + 8 <= m && interior(i, k4) && interior(i + 7, k4 + 1) && k4[1] == k4[0] + 7) {
      bool run = true;
      for (int t = 1; t < 7 && run; ++t) {
        int64_t kt;
        run = interior(i + t, &kt) && kt == k4[0] + t;
      }
      if (run) {
        for (int pi = 0; pi < npair; ++pi) {
          const double* c = ap + pairs[pi].col * nb + k4[0];
          const double* wp = wv + pi * nw + L;
          __m128d s0 = _mm_setzero_pd(), s1 = s0, s2 = s0, s3 = s0;
          for (int64_t o = -L; o <= L; ++o) {
            const __m128d wo = _mm_set1_pd(wp[o]);
            s0 = _mm_add_pd(s0, _mm_mul_pd(_mm_loadu_pd(c + o), wo));
            s1 = _mm_add_pd(s1, _mm_mul_pd(_mm_loadu_pd(c + o + 2), wo));
            s2 = _mm_add_pd(s2, _mm_mul_pd(_mm_loadu_pd(c + o + 4), wo));
            s3 = _mm_add_pd(s3, _mm_mul_pd(_mm_loadu_pd(c + o + 6), wo));
          }
          double* dst = op + i + pairs[pi].out * m;
          _mm_storeu_pd(dst, _mm_add_pd(_mm_loadu_pd(dst), s0));
          _mm_storeu_pd(dst + 2, _mm_add_pd(_mm_loadu_pd(dst + 2), s1));
          _mm_storeu_pd(dst + 4, _mm_add_pd(_mm_loadu_pd(dst + 4), s2));
          _mm_storeu_pd(dst + 6, _mm_add_pd(_mm_loadu_pd(dst + 6), s3));
        }
        i += 8;
        continue;
      }
    }
#endif
    if (i + 4 <= m && interior(i, k4) && interior(i + 1, k4 + 1) && interior(i + 2, k4 + 2) &&
        interior(i + 3, k4 + 3)) {
      for (int pi = 0; pi < npair; ++pi) {
        const double* col = ap + pairs[pi].col * nb;
        const double* c0 = col + k4[0];
        const double* c1 = col + k4[1];
        const double* c2 = col + k4[2];
        const double* c3 = col + k4[3];
        const double* wp = wv + pi * nw + L;
        double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
        for (int64_t o = -L; o <= L; ++o) {
          const double wo = wp[o];
          s0 += c0[o] * wo;
          s1 += c1[o] * wo;
          s2 += c2[o] * wo;
          s3 += c3[o] * wo;
        }
        double* dst = op + i + pairs[pi].out * m;
        dst[0] += s0;
        dst[1] += s1;
        dst[2] += s2;
        dst[3] += s3;
      }
      i += 4;
      continue;
    }
    one_point(i);
    ++i;
  }
  UNPROTECT(1);
  return out;
}

// ---- The local polynomial solve at every grid point ---------------------
//
// M: m x (2 k - 1 + r k) double matrix, per grid point the moments
// S_0 .. S_(2k-2) of the weights and, for each of the r response columns,
// T_0 .. T_(k-1); idx: the coefficient wanted (from 1); tol: the pivot
// tolerance. The k x k matrix S_(a+b) is equilibrated by the square roots
// of its diagonal and factored by Cholesky; a grid point where a diagonal
// entry is not positive or a pivot is NaN or at most tol gets NA. Returns
// the m x r matrix of sum_a (S^-1)[idx, a] T_a: the coefficient idx of the
// weighted least squares polynomial.
extern "C" SEXP tl_binned_fit(SEXP M, SEXP k_, SEXP r_, SEXP idx_, SEXP tol_) {
  if (!Rf_isReal(M) || !Rf_isMatrix(M)) Rf_error("binned_fit: 'M' must be a double matrix");
  const double kd = tavirel_layer::count_arg(k_, "k", 1);
  const double rd = tavirel_layer::count_arg(r_, "r", 0);
  const double id = tavirel_layer::count_arg(idx_, "idx", 1);
  const double tol = tavirel_layer::real_arg(tol_, "tol", 1)[0];
  if (kd > 8 || rd > 1e6 || id > kd) Rf_error("binned_fit: k, r or idx out of range");
  const int k = static_cast<int>(kd), r = static_cast<int>(rd), idx = static_cast<int>(id) - 1;
  const int64_t m = Rf_nrows(M);
  if (Rf_ncols(M) != 2 * k - 1 + r * k) Rf_error("binned_fit: 'M' must have %d columns", 2 * k - 1 + r * k);
  const double* mp = REAL(M);
  SEXP out = PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(m), r));
  double* op = REAL(out);
  double A[64], L[64], Dg[8], y[8], z[8];
  for (int64_t i = 0; i < m; ++i) {
    bool ok = true;
    for (int a = 0; a < k; ++a) {
      const double s = mp[i + (2 * a) * m];
      Dg[a] = std::sqrt(s > 0 ? s : 0.0);
      ok = ok && Dg[a] > 0;
    }
    if (!ok)
      for (int a = 0; a < k; ++a) Dg[a] = 1;
    for (int a = 0; a < k; ++a)
      for (int b = 0; b < k; ++b) A[a + b * k] = mp[i + (a + b) * m] / (Dg[a] * Dg[b]);
    for (int t = 0; t < k * k; ++t) L[t] = 0;
    for (int j = 0; j < k; ++j) {
      double v = A[j + j * k];
      for (int l = 0; l < j; ++l) v = v - L[j + l * k] * L[j + l * k];
      ok = ok && !std::isnan(v) && v > tol;
      if (!ok) v = 1;
      L[j + j * k] = std::sqrt(v);
      for (int a = j + 1; a < k; ++a) {
        double s = A[a + j * k];
        for (int l = 0; l < j; ++l) s = s - L[a + l * k] * L[j + l * k];
        L[a + j * k] = s / L[j + j * k];
      }
    }
    for (int a = 0; a < k; ++a) {
      double s = a == idx ? 1 / Dg[idx] : 0.0;
      for (int l = 0; l < a; ++l) s = s - L[a + l * k] * y[l];
      y[a] = s / L[a + a * k];
    }
    for (int a = k - 1; a >= 0; --a) {
      double s = y[a];
      for (int l = a + 1; l < k; ++l) s = s - L[l + a * k] * z[l];
      z[a] = s / L[a + a * k];
    }
    for (int c = 0; c < r; ++c) {
      if (!ok) {
        op[i + c * m] = NA_REAL;
        continue;
      }
      double s = 0;
      for (int a = 0; a < k; ++a) s += (z[a] / Dg[a]) * mp[i + (2 * k - 1 + c * k + a) * m];
      op[i + c * m] = s;
    }
  }
  UNPROTECT(1);
  return out;
}
