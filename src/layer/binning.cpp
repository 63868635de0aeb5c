// Linear binning of observations onto a regular grid of bin centres, in one
// to three coordinates, in one pass over the data and without sorting.
//
// The centres of coordinate k run from the smallest to the largest value of
// that coordinate in bins[k] equal steps (delta_k). Observation j falls in
// the cell whose lower centre is i_k = floor((x_jk - lo_k) / delta_k)
// (clamped to bins[k] - 2, so that the maximum and anything rounded past
// it stay in the last cell) at the fraction f_k = t_k - i_k of the cell;
// it gives each of the 2^d corners of the cell the product over the
// coordinates of f_k (upper centre) or 1 - f_k (lower centre) times each
// of its columns. A coordinate whose values are all equal has one centre
// and no fraction.
//
// Per cell and column the pass accumulates the column's total and its
// weights at the corners other than the lowest; the lowest corner then
// gets the total less the others (an observation's corner weights sum to
// 1), so each column's total weight is kept to the rounding of those
// subtractions. Sums are in double precision, in the order of the rows.
//
// With bandwidths (curv), every column c is followed, after all columns, by
// one column per coordinate k with two or more centres no wider than h_k:
// the column times q_k = f_k (1 - f_k) (delta_k / h_k)^2 / 2, binned like
// the others. That is the leading term of the error that linear
// interpolation of a kernel between the centres makes in coordinate k
// (times the kernel's second derivative in bandwidth units); the R code
// subtracts it for the Gaussian.
//
// A range wider than the largest double is measured in halves: the cell
// position is (x / 2 - lo / 2) / (delta / 2), whose terms are finite.
//
// Memory: only vectors allocated by R (freed by R after an error or an
// interrupt); no C++ object with a destructor lives across an R call that
// can jump.

#include "layer.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
// The counted pass with the Gaussian's correction in 256-bit lanes, on
// x86-64 processors that have AVX (checked at run time).
#if defined(__x86_64__) && defined(__SSE2__) && (defined(__GNUC__) || defined(__clang__))
#define TAVIREL_AVX_PASS 1
#include <immintrin.h>
#endif

namespace {

constexpr int kMaxDim = 3;
constexpr R_xlen_t kInterruptStride = R_xlen_t(1) << 22;

struct Axis {
  double lo = 0, hi = 0;
  double delta = 0;   // bin width (may be Inf when the range is)
  double dh = 0;      // half the bin width
  bool half = false;  // the range overflows: positions measured in halves
  int nb = 1;         // centres
};

#if defined(TAVIREL_AVX_PASS)
bool have_avx() { return __builtin_cpu_supports("avx"); }

// The eight running minima and maxima of range_of() (value j in lane
// j mod 8) in two 256-bit registers each, over x[0..m), m a multiple of 8:
// the same comparisons lane by lane, so the same lanes, stored in ta and tb;
// returns whether a NaN was seen.
__attribute__((target("avx"))) bool range_lanes_avx(const double* x, R_xlen_t m, double* ta,
                                                    double* tb) {
  __m256d a0 = _mm256_set1_pd(x[0]), a1 = a0, b0 = a0, b1 = a0;
  __m256d u = _mm256_setzero_pd();
  for (R_xlen_t j = 0; j < m; j += 8) {
    const __m256d v0 = _mm256_loadu_pd(x + j), v1 = _mm256_loadu_pd(x + j + 4);
    a0 = _mm256_min_pd(v0, a0);
    a1 = _mm256_min_pd(v1, a1);
    b0 = _mm256_max_pd(v0, b0);
    b1 = _mm256_max_pd(v1, b1);
    u = _mm256_or_pd(u, _mm256_or_pd(_mm256_cmp_pd(v0, v0, _CMP_UNORD_Q),
                                     _mm256_cmp_pd(v1, v1, _CMP_UNORD_Q)));
  }
  _mm256_storeu_pd(ta, a0);
  _mm256_storeu_pd(ta + 4, a1);
  _mm256_storeu_pd(tb, b0);
  _mm256_storeu_pd(tb + 4, b1);
  return _mm256_movemask_pd(u) != 0;
}
#endif

// Smallest and largest value of x[0..n); false when one is not finite.
// Min and max are exact in any order. The running minimum takes v where
// v < lo (so a NaN never enters it after the first value; a NaN is found
// by its own test, an infinity ends up as the minimum or the maximum).
// With SSE2, eight values per step in four pairs of lanes (with AVX, the
// same eight lanes in two registers).
bool range_of(const double* x, R_xlen_t n, double* lo, double* hi) {
  double a = x[0], b = x[0];
  bool nan = false;
  R_xlen_t j = 0;
#if defined(TAVIREL_AVX_PASS)
  if (n >= 8 && have_avx()) {
    // (The same lanes as the SSE2 loop below, four to a register.)
    double ta[8], tb[8];
    j = n / 8 * 8;
    nan = range_lanes_avx(x, j, ta, tb);
    for (int k = 0; k < 8; ++k) {
      a = ta[k] < a ? ta[k] : a;
      b = tb[k] > b ? tb[k] : b;
    }
  }
#endif
#if defined(__SSE2__)
  if (n >= 8 && j == 0) {
    __m128d a0 = _mm_set1_pd(x[0]), a1 = a0, a2 = a0, a3 = a0;
    __m128d b0 = a0, b1 = a0, b2 = a0, b3 = a0;
    __m128d u = _mm_setzero_pd();
    for (; j + 8 <= n; j += 8) {
      const __m128d v0 = _mm_loadu_pd(x + j), v1 = _mm_loadu_pd(x + j + 2);
      const __m128d v2 = _mm_loadu_pd(x + j + 4), v3 = _mm_loadu_pd(x + j + 6);
      // minpd(v, a) is v < a ? v : a lane by lane; maxpd(v, b) v > b ? v : b.
      a0 = _mm_min_pd(v0, a0);
      a1 = _mm_min_pd(v1, a1);
      a2 = _mm_min_pd(v2, a2);
      a3 = _mm_min_pd(v3, a3);
      b0 = _mm_max_pd(v0, b0);
      b1 = _mm_max_pd(v1, b1);
      b2 = _mm_max_pd(v2, b2);
      b3 = _mm_max_pd(v3, b3);
      u = _mm_or_pd(u, _mm_or_pd(_mm_or_pd(_mm_cmpunord_pd(v0, v0), _mm_cmpunord_pd(v1, v1)),
                                 _mm_or_pd(_mm_cmpunord_pd(v2, v2), _mm_cmpunord_pd(v3, v3))));
    }
    double ta[8], tb[8];
    _mm_storeu_pd(ta, a0);
    _mm_storeu_pd(ta + 2, a1);
    _mm_storeu_pd(ta + 4, a2);
    _mm_storeu_pd(ta + 6, a3);
    _mm_storeu_pd(tb, b0);
    _mm_storeu_pd(tb + 2, b1);
    _mm_storeu_pd(tb + 4, b2);
    _mm_storeu_pd(tb + 6, b3);
    for (int k = 0; k < 8; ++k) {
      a = ta[k] < a ? ta[k] : a;
      b = tb[k] > b ? tb[k] : b;
    }
    nan = _mm_movemask_pd(u) != 0;
  }
#endif
  for (; j < n; ++j) {
    const double v = x[j];
    a = v < a ? v : a;
    b = v > b ? v : b;
    nan = nan || std::isnan(v);
  }
  *lo = a;
  *hi = b;
  return !nan && std::isfinite(a) && std::isfinite(b);
}

// p[0] += a, p[1] += b: one two-lane add with SSE2 (the same two IEEE
// additions).
inline void add2(double* p, double a, double b) {
#if defined(__SSE2__)
  _mm_storeu_pd(p, _mm_add_pd(_mm_loadu_pd(p), _mm_set_pd(b, a)));
#else
  p[0] += a;
  p[1] += b;
#endif
}

// An active coordinate as the pass reads it: the position in bin units
// is (x sc - lo sc) inv, with sc = 1 and inv = 1 / delta, or, where the
// range overflows, sc = 1/2 and inv = 1 / (delta / 2) (halving is exact).
// Multiplying by the reciprocal rounds the position differently from a
// division by at most an ulp or two of the position; the binned weights
// are continuous in it, so that changes them by rounding only.
struct Pass {
  double sc, losc, inv;
  int64_t top;     // the last cell's lower centre, nb - 2
  int64_t stride;  // cell number step
  int64_t col;     // the coordinate's column in x
};

// The pass over observations [0, n). NA active coordinates, NQ of them
// (positions qk among the active ones) with curvature columns; ONE: a
// single column, constant (counted, and multiplied by its value at the
// end). acc: per cell, per column, 2^NA sums: the total, then the corners
// other than the lowest (corner bit t set: upper centre of active
// coordinate t). The curvature column of column c and curved coordinate t
// is column r0 + c NQ + t. HELD: mark the cells that receive an
// observation in held (without it the caller reads them off the total of
// a constant, nonzero first column).
// PAIR: two columns, the first constant and the second a vector (a
// response with unit weights), read without a test per column.
template <int NA, int NQ, bool ONE, bool HELD, bool PAIR = false>
void bin_pass(const Pass* ps, const double* xp, R_xlen_t n, int r0,
              const double* const* col, const double* cval, const int* qk,
              const double* qscale, double* acc, int r, Rbyte* held) {
  constexpr int NC = 1 << NA;
  // Local copies: the stores into acc and held could alias anything that
  // is read through a pointer, so nothing the loop reads is.
  double sc[NA > 0 ? NA : 1], losc[NA > 0 ? NA : 1], inv[NA > 0 ? NA : 1];
  int64_t top[NA > 0 ? NA : 1], stp[NA > 0 ? NA : 1];
  const double* xc[NA > 0 ? NA : 1];
  #pragma GCC unroll 8
  for (int t = 0; t < NA; ++t) {
    sc[t] = ps[t].sc;
    losc[t] = ps[t].losc;
    inv[t] = ps[t].inv;
    top[t] = ps[t].top;
    stp[t] = ps[t].stride;
    xc[t] = xp + ps[t].col;
  }
  int qkl[NQ > 0 ? NQ : 1] = {0};
  double qsl[NQ > 0 ? NQ : 1] = {0};
  #pragma GCC unroll 8
  for (int t = 0; t < NQ; ++t) {
    qkl[t] = qk[t];
    qsl[t] = qscale[t];
  }
  const double pv0 = PAIR ? cval[0] : 0.0;
  const double* py1 = PAIR ? col[1] : nullptr;
  for (R_xlen_t a = 0; a < n; a += kInterruptStride) {
    const R_xlen_t b = n - a < kInterruptStride ? n : a + kInterruptStride;
    for (R_xlen_t j = a; j < b; ++j) {
      int64_t cell = 0;
      double f[NA > 0 ? NA : 1] = {0};
      #pragma GCC unroll 8
      for (int t = 0; t < NA; ++t) {
        const double pos = (xc[t][j] * sc[t] - losc[t]) * inv[t];
        int64_t i = static_cast<int64_t>(pos);  // pos >= 0: the floor
        i = i > top[t] ? top[t] : i;
        i = i < 0 ? 0 : i;  // (only a range that misses the data, or NaN)
        f[t] = pos - static_cast<double>(i);
        cell += i * stp[t];
      }
      if (HELD) held[cell] = 1;
      double wc[NC];
      wc[0] = 1;
      #pragma GCC unroll 8
      for (int cn = 1; cn < NC; ++cn) {
        double w = (cn & 1) ? f[0] : 1 - f[0];
        #pragma GCC unroll 8
        for (int t = 1; t < NA; ++t) w *= (cn >> t) & 1 ? f[t] : 1 - f[t];
        wc[cn] = w;
      }
      double qv[NQ > 0 ? NQ : 1] = {0};
      #pragma GCC unroll 8
      for (int t = 0; t < NQ; ++t) qv[t] = f[qkl[t]] * (1 - f[qkl[t]]) * qsl[t];
      double* pp = acc + cell * (ONE ? 1 + NQ : PAIR ? 2 * (1 + NQ) : r) * NC;
      if (ONE && NC == 2) {
        add2(pp, 1, wc[1]);
        #pragma GCC unroll 8
        for (int t = 0; t < NQ; ++t) add2(pp + (1 + t) * NC, qv[t], qv[t] * wc[1]);
      } else if (ONE) {
        pp[0] += 1;
        #pragma GCC unroll 8
        for (int cn = 1; cn < NC; ++cn) pp[cn] += wc[cn];
        #pragma GCC unroll 8
        for (int t = 0; t < NQ; ++t) {
          double* pq = pp + (1 + t) * NC;
          pq[0] += qv[t];
          #pragma GCC unroll 8
          for (int cn = 1; cn < NC; ++cn) pq[cn] += qv[t] * wc[cn];
        }
      } else {
        #pragma GCC unroll 8
        for (int c = 0; c < (PAIR ? 2 : r0); ++c) {
          const double v = PAIR ? (c == 0 ? pv0 : py1[j]) : col[c] ? col[c][j] : cval[c];
          double* pc = pp + c * NC;
          if (NC == 2) {
            add2(pc, v, wc[1] * v);
            #pragma GCC unroll 8
            for (int t = 0; t < NQ; ++t) {
              const double vq = v * qv[t];
              add2(pp + ((PAIR ? 2 : r0) + c * NQ + t) * NC, vq, wc[1] * vq);
            }
            continue;
          }
          pc[0] += v;
          #pragma GCC unroll 8
          for (int cn = 1; cn < NC; ++cn) pc[cn] += wc[cn] * v;
          #pragma GCC unroll 8
          for (int t = 0; t < NQ; ++t) {
            const double vq = v * qv[t];
            double* pq = pp + ((PAIR ? 2 : r0) + c * NQ + t) * NC;
            pq[0] += vq;
            #pragma GCC unroll 8
            for (int cn = 1; cn < NC; ++cn) pq[cn] += wc[cn] * vq;
          }
        }
      }
    }
    if (b < n) R_CheckUserInterrupt();
  }
}

#if defined(__SSE2__)
// bin_pass<1, NQ, true, false> (one active coordinate, a single constant
// column counted), two observations per step in the two lanes: the same
// operations on each observation as the scalar pass, so the same bits.
// The cell's lower centre min(trunc(pos), top) is taken as
// trunc(max(min(pos, top), 0)) (the same integer for pos >= 0, and top is
// below 2^31), in the lanes' 32-bit conversion; the sums of the two
// observations are then added to their cells in the order of the rows.
// A NaN position (an axis whose reciprocal step overflows) takes the last
// cell.
template <int NQ>
void bin_pass_pair(const Pass& ps, const double* xp, R_xlen_t n, double qscale, double* acc) {
  constexpr int W = 2 * (1 + NQ);  // sums per cell
  const double* x = xp + ps.col;
  const __m128d sc = _mm_set1_pd(ps.sc), losc = _mm_set1_pd(ps.losc), inv = _mm_set1_pd(ps.inv);
  const __m128d top = _mm_set1_pd(static_cast<double>(ps.top)), one = _mm_set1_pd(1.0);
  const __m128d qs = _mm_set1_pd(qscale), zero = _mm_setzero_pd();
  for (R_xlen_t a = 0; a < n; a += kInterruptStride) {
    const R_xlen_t b = n - a < kInterruptStride ? n : a + kInterruptStride;
    R_xlen_t j = a;
    for (; j + 2 <= b; j += 2) {
      const __m128d pos = _mm_mul_pd(_mm_sub_pd(_mm_mul_pd(_mm_loadu_pd(x + j), sc), losc), inv);
      const __m128i iv = _mm_cvttpd_epi32(_mm_max_pd(_mm_min_pd(pos, top), zero));
      const __m128d f = _mm_sub_pd(pos, _mm_cvtepi32_pd(iv));
      const int i0 = _mm_cvtsi128_si32(iv);
      const int i1 = _mm_cvtsi128_si32(_mm_shuffle_epi32(iv, 1));
      double* p0 = acc + static_cast<int64_t>(i0) * W;
      double* p1 = acc + static_cast<int64_t>(i1) * W;
      if (NQ) {
        const __m128d q = _mm_mul_pd(_mm_mul_pd(f, _mm_sub_pd(one, f)), qs);
        const __m128d qf = _mm_mul_pd(q, f);
        _mm_storeu_pd(p0, _mm_add_pd(_mm_loadu_pd(p0), _mm_unpacklo_pd(one, f)));
        _mm_storeu_pd(p0 + 2, _mm_add_pd(_mm_loadu_pd(p0 + 2), _mm_unpacklo_pd(q, qf)));
        _mm_storeu_pd(p1, _mm_add_pd(_mm_loadu_pd(p1), _mm_unpackhi_pd(one, f)));
        _mm_storeu_pd(p1 + 2, _mm_add_pd(_mm_loadu_pd(p1 + 2), _mm_unpackhi_pd(q, qf)));
      } else {
        _mm_storeu_pd(p0, _mm_add_pd(_mm_loadu_pd(p0), _mm_unpacklo_pd(one, f)));
        _mm_storeu_pd(p1, _mm_add_pd(_mm_loadu_pd(p1), _mm_unpackhi_pd(one, f)));
      }
    }
    if (j < b) {
      const double pos = (x[j] * ps.sc - ps.losc) * ps.inv;
      double pc = pos < static_cast<double>(ps.top) ? pos : static_cast<double>(ps.top);
      pc = pc > 0 ? pc : 0;
      const int64_t i = static_cast<int64_t>(pc);
      const double f = pos - static_cast<double>(i);
      double* p = acc + i * W;
      add2(p, 1, f);
      if (NQ) {
        const double q = f * (1 - f) * qscale;
        add2(p + 2, q, q * f);
      }
    }
    if (b < n) R_CheckUserInterrupt();
  }
}
#endif

#if defined(TAVIREL_AVX_PASS)
// bin_pass_pair<1> in four lanes: four observations per step, the same
// operations on each (x sc - lo sc) inv, the cell's lower centre
// trunc(max(min(pos, top), 0)), f, q = f (1 - f) qscale and q f, and the
// four sums of each, (1, f, q, q f), added to its cell as one 32-byte
// vector, the four observations in the order of the rows: so the same
// bits as the pair pass. (It takes a quarter of the vector instructions
// per observation for the cell sums; the pair pass needs two 16-byte
// additions per observation.)
__attribute__((target("avx"))) void bin_pass_quad(const Pass& ps, const double* xp, R_xlen_t n,
                                                  double qscale, double* acc) {
  const double* x = xp + ps.col;
  const __m256d sc = _mm256_set1_pd(ps.sc), losc = _mm256_set1_pd(ps.losc);
  const __m256d inv = _mm256_set1_pd(ps.inv), one = _mm256_set1_pd(1.0);
  const __m256d top = _mm256_set1_pd(static_cast<double>(ps.top)), zero = _mm256_setzero_pd();
  const __m256d qs = _mm256_set1_pd(qscale);
  for (R_xlen_t a = 0; a < n; a += kInterruptStride) {
    const R_xlen_t b = n - a < kInterruptStride ? n : a + kInterruptStride;
    R_xlen_t j = a;
    for (; j + 4 <= b; j += 4) {
      const __m256d pos =
          _mm256_mul_pd(_mm256_sub_pd(_mm256_mul_pd(_mm256_loadu_pd(x + j), sc), losc), inv);
      const __m128i iv = _mm256_cvttpd_epi32(_mm256_max_pd(_mm256_min_pd(pos, top), zero));
      const __m256d f = _mm256_sub_pd(pos, _mm256_cvtepi32_pd(iv));
      const __m256d q = _mm256_mul_pd(_mm256_mul_pd(f, _mm256_sub_pd(one, f)), qs);
      const __m256d qf = _mm256_mul_pd(q, f);
      // Rows (1, f, q, q f) of the four observations.
      const __m256d t0 = _mm256_unpacklo_pd(one, f), t1 = _mm256_unpackhi_pd(one, f);
      const __m256d t2 = _mm256_unpacklo_pd(q, qf), t3 = _mm256_unpackhi_pd(q, qf);
      const __m256d r0 = _mm256_permute2f128_pd(t0, t2, 0x20);
      const __m256d r1 = _mm256_permute2f128_pd(t1, t3, 0x20);
      const __m256d r2 = _mm256_permute2f128_pd(t0, t2, 0x31);
      const __m256d r3 = _mm256_permute2f128_pd(t1, t3, 0x31);
      // The lower centres are in [0, top], top below 2^31.
      const uint64_t lo2 = static_cast<uint64_t>(_mm_cvtsi128_si64(iv));
      const uint64_t hi2 = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(iv, iv)));
      double* p = acc + static_cast<int64_t>(lo2 & 0xffffffffu) * 4;
      _mm256_storeu_pd(p, _mm256_add_pd(_mm256_loadu_pd(p), r0));
      p = acc + static_cast<int64_t>(lo2 >> 32) * 4;
      _mm256_storeu_pd(p, _mm256_add_pd(_mm256_loadu_pd(p), r1));
      p = acc + static_cast<int64_t>(hi2 & 0xffffffffu) * 4;
      _mm256_storeu_pd(p, _mm256_add_pd(_mm256_loadu_pd(p), r2));
      p = acc + static_cast<int64_t>(hi2 >> 32) * 4;
      _mm256_storeu_pd(p, _mm256_add_pd(_mm256_loadu_pd(p), r3));
    }
    for (; j < b; ++j) {
      const double pos = (x[j] * ps.sc - ps.losc) * ps.inv;
      double pc = pos < static_cast<double>(ps.top) ? pos : static_cast<double>(ps.top);
      pc = pc > 0 ? pc : 0;
      const int64_t i = static_cast<int64_t>(pc);
      const double f = pos - static_cast<double>(i);
      double* p = acc + i * 4;
      add2(p, 1, f);
      const double q = f * (1 - f) * qscale;
      add2(p + 2, q, q * f);
    }
    if (b < n) R_CheckUserInterrupt();
  }
}

#endif

template <int NA, int NQ>
void bin_dispatch_one(bool one, bool mark, const Pass* ps, const double* xp, R_xlen_t n,
                      int r0, const double* const* col, const double* cval, const int* qk,
                      const double* qscale, double* acc, int r, Rbyte* held) {
#if defined(__SSE2__)
  if (one && NA == 1 && NQ <= 1 && ps[0].top < 2147483647) {
#if defined(TAVIREL_AVX_PASS)
    if (NQ == 1 && have_avx()) {
      bin_pass_quad(ps[0], xp, n, qscale[0], acc);
      return;
    }
#endif
    bin_pass_pair<(NQ > 0 ? 1 : 0)>(ps[0], xp, n, NQ ? qscale[0] : 0.0, acc);
    return;
  }
#endif
  if (one)
    bin_pass<NA, NQ, true, false>(ps, xp, n, r0, col, cval, qk, qscale, acc, r, held);
  else if (mark)
    bin_pass<NA, NQ, false, true>(ps, xp, n, r0, col, cval, qk, qscale, acc, r, held);
  else if (r0 == 2 && col[0] == nullptr && col[1] != nullptr)
    bin_pass<NA, NQ, false, false, true>(ps, xp, n, r0, col, cval, qk, qscale, acc, r, held);
  else
    bin_pass<NA, NQ, false, false>(ps, xp, n, r0, col, cval, qk, qscale, acc, r, held);
}

template <int NA>
void bin_dispatch(int nq, bool one, bool mark, const Pass* ps, const double* xp, R_xlen_t n, int r0,
                  const double* const* col, const double* cval, const int* qk,
                  const double* qscale, double* acc, int r, Rbyte* held) {
  switch (nq) {
    case 0: bin_dispatch_one<NA, 0>(one, mark, ps, xp, n, r0, col, cval, qk, qscale, acc, r, held); break;
    case 1: bin_dispatch_one<NA, (NA >= 1 ? 1 : 0)>(one, mark, ps, xp, n, r0, col, cval, qk, qscale, acc, r, held); break;
    case 2: bin_dispatch_one<NA, (NA >= 2 ? 2 : 0)>(one, mark, ps, xp, n, r0, col, cval, qk, qscale, acc, r, held); break;
    default: bin_dispatch_one<NA, (NA >= 3 ? 3 : 0)>(one, mark, ps, xp, n, r0, col, cval, qk, qscale, acc, r, held); break;
  }
}

}  // namespace

// x: double vector (one coordinate) or n x d double matrix; cols: list of
// double vectors, each of length n or 1 (a constant); bins: integer centres
// per coordinate (>= 2); curv: NULL or the bandwidths (double, length d);
// wmax: NULL or the widest bins wanted per coordinate; range: NULL, or the
// smallest and largest value of each coordinate (2 d doubles, as pairs)
// when the caller has found them, which saves the pass that finds them.
// Returns list(lo, delta, dh, half, bins, full, keep, curved):
//   bins the centres per coordinate (1 where the coordinate is constant);
//   full an ncell x (r (1 + length(curved))) matrix of binned columns,
//   cells numbered with the first coordinate most significant;
//   keep the cells (from 1) that hold an observation or a corner of the
//   cell of one; curved the coordinates (from 1) with curvature columns.
extern "C" SEXP tl_bin_linear(SEXP x, SEXP cols, SEXP bins, SEXP curv, SEXP wmax, SEXP range) {
  if (!Rf_isReal(x)) Rf_error("bin_linear: 'x' must be double");
  if (TYPEOF(bins) != INTSXP) Rf_error("bin_linear: 'bins' must be integer");
  const int d = LENGTH(bins);
  if (d < 1 || d > kMaxDim) Rf_error("bin_linear: 1 to 3 coordinates, not %d", d);
  SEXP dim = Rf_getAttrib(x, R_DimSymbol);
  R_xlen_t n;
  if (Rf_isNull(dim)) {
    if (d != 1) Rf_error("bin_linear: 'x' must be a matrix with %d columns", d);
    n = XLENGTH(x);
  } else {
    if (LENGTH(dim) != 2 || INTEGER(dim)[1] != d)
      Rf_error("bin_linear: 'x' must have %d columns", d);
    n = INTEGER(dim)[0];
  }
  if (n < 1) Rf_error("bin_linear: no observations");
  if (TYPEOF(cols) != VECSXP) Rf_error("bin_linear: 'cols' must be a list");
  const int r0 = LENGTH(cols);
  if (r0 < 1 || r0 > 64) Rf_error("bin_linear: 1 to 64 columns, not %d", r0);
  const double* colp[64];
  double cval[64];
  for (int c = 0; c < r0; ++c) {
    SEXP v = VECTOR_ELT(cols, c);
    if (!Rf_isReal(v)) Rf_error("bin_linear: column %d must be double", c + 1);
    if (XLENGTH(v) == 1) {
      colp[c] = nullptr;
      cval[c] = REAL(v)[0];
    } else if (XLENGTH(v) == n) {
      colp[c] = REAL(v);
      cval[c] = 0;
    } else {
      Rf_error("bin_linear: column %d has length %lld, not 1 or %lld", c + 1,
               static_cast<long long>(XLENGTH(v)), static_cast<long long>(n));
    }
  }
  const bool has_curv = !Rf_isNull(curv);
  if (has_curv && (!Rf_isReal(curv) || LENGTH(curv) != d))
    Rf_error("bin_linear: 'curv' must be NULL or %d doubles", d);

  const bool has_wmax = !Rf_isNull(wmax);
  if (has_wmax && (!Rf_isReal(wmax) || LENGTH(wmax) != d))
    Rf_error("bin_linear: 'wmax' must be NULL or %d doubles", d);

  const bool has_range = !Rf_isNull(range);
  if (has_range && (!Rf_isReal(range) || LENGTH(range) != 2 * d))
    Rf_error("bin_linear: 'range' must be NULL or %d doubles", 2 * d);

  const double* xp = REAL(x);
  Axis ax[kMaxDim];
  double want[kMaxDim], least[kMaxDim];
  for (int k = 0; k < d; ++k) {
    const int nb = INTEGER(bins)[k];
    if (nb == NA_INTEGER || nb < 2) Rf_error("bin_linear: bins must be >= 2");
    Axis& a = ax[k];
    if (has_range) {
      // The smallest and largest values, found by the caller's checks
      // (tl_bin_range()); a range that does not hold the data gives wrong
      // sums, but every cell number stays on the grid.
      a.lo = REAL(range)[2 * k];
      a.hi = REAL(range)[2 * k + 1];
      if (!std::isfinite(a.lo) || !std::isfinite(a.hi) || !(a.lo <= a.hi))
        Rf_error("bin_linear: 'range' of coordinate %d must be two finite ascending values", k + 1);
    } else if (!range_of(xp + k * n, n, &a.lo, &a.hi)) {
      Rf_error("bin_linear: coordinate %d holds a value that is not finite", k + 1);
    }
    a.half = !std::isfinite(a.hi - a.lo);
    least[k] = a.hi > a.lo ? nb : 1;
    want[k] = least[k];
    if (has_wmax && a.hi > a.lo) {
      // Steps of at most wmax over the range, measured in halves.
      const double steps = std::ceil((a.hi / 2 - a.lo / 2) / (REAL(wmax)[k] / 2));
      if (steps + 1 > want[k]) want[k] = steps < 1e9 ? steps + 1 : 1e9;
    }
  }
  if (has_wmax) {
    const double cap = 1048576.0;  // 2^20 cells
    for (int round = 0; round < 4; ++round) {
      double prod = 1;
      int nfree = 0;
      for (int k = 0; k < d; ++k) {
        prod *= want[k];
        if (want[k] > least[k]) ++nfree;
      }
      if (prod <= cap || nfree == 0) break;
      const double fac = std::pow(cap / prod, 1.0 / nfree);
      for (int k = 0; k < d; ++k)
        if (want[k] > least[k]) want[k] = std::fmax(least[k], std::floor(want[k] * fac));
    }
  }
  for (int k = 0; k < d; ++k) {
    Axis& a = ax[k];
    if (a.hi > a.lo) {
      const int nb = static_cast<int>(want[k]);
      a.nb = nb;
      a.dh = (a.hi / 2 - a.lo / 2) / (nb - 1);
      a.delta = a.half ? a.dh * 2 : (a.hi - a.lo) / (nb - 1);
    } else {
      a.nb = 1;
    }
  }
  // Cells: first coordinate most significant.
  double ncell_d = 1;
  for (int k = 0; k < d; ++k) ncell_d *= ax[k].nb;
  if (ncell_d > 16777216.0) Rf_error("bin_linear: more than 2^24 cells");
  const int64_t ncell = static_cast<int64_t>(ncell_d);
  int64_t stride[kMaxDim];
  {
    int64_t s = 1;
    for (int k = d - 1; k >= 0; --k) {
      stride[k] = s;
      s *= ax[k].nb;
    }
  }
  int active[kMaxDim];
  int nact = 0;
  for (int k = 0; k < d; ++k)
    if (ax[k].nb > 1) active[nact++] = k;
  int curved[kMaxDim];
  double qscale[kMaxDim];
  int nq = 0;
  if (has_curv) {
    const double* h = REAL(curv);
    for (int t = 0; t < nact; ++t) {
      const int k = active[t];
      if (ax[k].delta <= h[k]) {
        curved[nq] = k;
        const double rk = ax[k].delta / h[k];
        qscale[nq] = rk * rk / 2;
        ++nq;
      }
    }
  }
  const int r = r0 * (1 + nq);
  const int ncorner = 1 << nact;
  // acc: per cell, per column, ncorner sums: the total, then the corners
  // other than the lowest (corner bits over the active coordinates).
  const double acc_len = static_cast<double>(ncell) * r * ncorner;
  if (acc_len > 4e8) Rf_error("bin_linear: too many cells and columns");
  // (Started on a 64-byte boundary, so that a cell's sums share as few
  // cache lines as they can.)
  SEXP accs = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(acc_len) + 8));
  double* acc = REAL(accs);
  acc += (8 - (reinterpret_cast<std::uintptr_t>(acc) / sizeof(double)) % 8) % 8;
  const R_xlen_t acc_n = static_cast<R_xlen_t>(acc_len);
  for (R_xlen_t t = 0; t < acc_n; ++t) acc[t] = 0;
  SEXP held = PROTECT(Rf_allocVector(RAWSXP, ncell));
  Rbyte* hp = RAW(held);
  for (int64_t t = 0; t < ncell; ++t) hp[t] = 0;

  {
    Pass ps[kMaxDim];
    for (int t = 0; t < nact; ++t) {
      const Axis& A = ax[active[t]];
      ps[t].sc = A.half ? 0.5 : 1.0;
      ps[t].losc = A.half ? A.lo / 2 : A.lo;
      ps[t].inv = A.half ? 1 / A.dh : 1 / A.delta;
      ps[t].top = A.nb - 2;
      ps[t].stride = stride[active[t]];
      ps[t].col = static_cast<int64_t>(active[t]) * n;
    }
    int qk[kMaxDim] = {0, 0, 0};
    for (int t = 0; t < nq; ++t)
      for (int u = 0; u < nact; ++u)
        if (active[u] == curved[t]) qk[t] = u;
    const bool one = r0 == 1 && colp[0] == nullptr;
    // A single constant column (counted) or a constant, nonzero first
    // column: its total marks the cells that hold an observation, and the
    // pass need not.
    const bool mark = !(one || (colp[0] == nullptr && cval[0] != 0));
    switch (nact) {
      case 0: bin_dispatch<0>(nq, one, mark, ps, xp, n, r0, colp, cval, qk, qscale, acc, r, hp); break;
      case 1: bin_dispatch<1>(nq, one, mark, ps, xp, n, r0, colp, cval, qk, qscale, acc, r, hp); break;
      case 2: bin_dispatch<2>(nq, one, mark, ps, xp, n, r0, colp, cval, qk, qscale, acc, r, hp); break;
      default: bin_dispatch<3>(nq, one, mark, ps, xp, n, r0, colp, cval, qk, qscale, acc, r, hp); break;
    }
    if (!mark)
      for (int64_t cell = 0; cell < ncell; ++cell) hp[cell] = acc[cell * r * ncorner] != 0;
    if (one && cval[0] != 1)
      for (R_xlen_t t = 0; t < acc_n; ++t) acc[t] *= cval[0];
  }

  // Move every corner's sums to its centre.
  int64_t offset[1 << kMaxDim];
  for (int cn = 0; cn < ncorner; ++cn) {
    int64_t o = 0;
    for (int t = 0; t < nact; ++t)
      if ((cn >> t) & 1) o += stride[active[t]];
    offset[cn] = o;
  }
  SEXP full = PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(ncell), r));
  double* fp = REAL(full);
  const R_xlen_t full_n = XLENGTH(full);
  for (R_xlen_t t = 0; t < full_n; ++t) fp[t] = 0;
  // Column order of the result: the r0 columns, then for each column its
  // curvature columns in the order of the curved coordinates.
  const int per = ncorner;
  for (int c = 0; c < r; ++c) {
    double* out = fp + static_cast<int64_t>(c) * ncell;
    for (int64_t cell = 0; cell < ncell; ++cell) {
      // Only a cell that holds an observation has sums; its lower centre
      // is at most bins - 2 in every active coordinate, so its corners
      // stay on the grid (those of the other cells would not).
      if (!hp[cell]) continue;
      const double* p = acc + (cell * r + c) * per;
      double lower = p[0];
      for (int cn = 1; cn < per; ++cn) {
        lower -= p[cn];
        out[cell + offset[cn]] += p[cn];
      }
      out[cell] += lower;
    }
  }
  // Kept centres: held cells and the corners of their cells.
  SEXP keepmark = PROTECT(Rf_allocVector(RAWSXP, ncell));
  Rbyte* kp = RAW(keepmark);
  for (int64_t t = 0; t < ncell; ++t) kp[t] = 0;
  int64_t nkeep = 0;
  for (int64_t cell = 0; cell < ncell; ++cell)
    if (hp[cell])
      for (int cn = 0; cn < ncorner; ++cn) kp[cell + offset[cn]] = 1;
  for (int64_t t = 0; t < ncell; ++t) nkeep += kp[t];
  SEXP keep = PROTECT(Rf_allocVector(INTSXP, nkeep));
  {
    int* q = INTEGER(keep);
    for (int64_t t = 0; t < ncell; ++t)
      if (kp[t]) *q++ = static_cast<int>(t + 1);
  }

  SEXP lo = PROTECT(Rf_allocVector(REALSXP, d));
  SEXP delta = PROTECT(Rf_allocVector(REALSXP, d));
  SEXP dh = PROTECT(Rf_allocVector(REALSXP, d));
  SEXP half = PROTECT(Rf_allocVector(LGLSXP, d));
  SEXP nbs = PROTECT(Rf_allocVector(INTSXP, d));
  for (int k = 0; k < d; ++k) {
    REAL(lo)[k] = ax[k].lo;
    REAL(delta)[k] = ax[k].delta;
    REAL(dh)[k] = ax[k].dh;
    LOGICAL(half)[k] = ax[k].half;
    INTEGER(nbs)[k] = ax[k].nb;
  }
  SEXP cur = PROTECT(Rf_allocVector(INTSXP, nq));
  for (int t = 0; t < nq; ++t) INTEGER(cur)[t] = curved[t] + 1;
  const char* names[] = {"lo", "delta", "dh", "half", "bins", "full", "keep", "curved", ""};
  SEXP res = PROTECT(Rf_mkNamed(VECSXP, names));
  SET_VECTOR_ELT(res, 0, lo);
  SET_VECTOR_ELT(res, 1, delta);
  SET_VECTOR_ELT(res, 2, dh);
  SET_VECTOR_ELT(res, 3, half);
  SET_VECTOR_ELT(res, 4, nbs);
  SET_VECTOR_ELT(res, 5, full);
  SET_VECTOR_ELT(res, 6, keep);
  SET_VECTOR_ELT(res, 7, cur);
  UNPROTECT(12);
  return res;
}

// The checks of the binned density's data in one pass: x a double vector
// (no dimensions, no class, 1 to 2^31 - 1 values) and grid NULL or a double
// vector; returns c(min(x), max(x)) when every value of both is finite,
// otherwise NULL (the caller then checks value by value).
extern "C" SEXP tl_bin_range(SEXP x, SEXP grid) {
  auto plain = [](SEXP v) {
    return TYPEOF(v) == REALSXP && !OBJECT(v) && Rf_getAttrib(v, R_DimSymbol) == R_NilValue &&
           XLENGTH(v) >= 1 && XLENGTH(v) <= 2147483647;
  };
  if (!plain(x)) return R_NilValue;
  double lo, hi;
  if (!range_of(REAL(x), XLENGTH(x), &lo, &hi)) return R_NilValue;
  if (!Rf_isNull(grid) && grid != x) {
    if (TYPEOF(grid) != REALSXP || Rf_getAttrib(grid, R_DimSymbol) != R_NilValue)
      return R_NilValue;
    if (XLENGTH(grid) > 0) {
      double glo, ghi;
      if (!range_of(REAL(grid), XLENGTH(grid), &glo, &ghi)) return R_NilValue;
    }
  }
  SEXP out = PROTECT(Rf_allocVector(REALSXP, 2));
  REAL(out)[0] = lo;
  REAL(out)[1] = hi;
  UNPROTECT(1);
  return out;
}

// ---- Moments over bin centres, centred per box of grid points ----------
//
// For every grid point g and every column j of W, the sums
//   M[g, a, j] = sum_c W[c, j] K((x_c - g) / h) u_c^a,  u_c = (x_c - g) / h,
// for the monomials a (rows of mon), by the method of the exact local
// polynomial fits: the grid points come in boxes (given by the caller) no
// wider than 2 B h per coordinate; for each box a centre cen from which
// every coordinate within reach differs exactly (a multiple of a power of
// two at least the spacing of the doubles up to that magnitude), the
// library's convolution of the centred, scaled coordinates v = (x - cen) / h
// with the columns W v^b, and the binomial shift from v to u = v - t,
// t = (g - cen) / h:
//   u^a = sum_{b <= a} prod_k choose(a_k, b_k) (-t_k)^(a_k - b_k) v^b.
// Each term of the shift is at most (B + 1)^|a| times the moment scale, so
// with B chosen by the caller the rounding stays within that factor of the
// double precision of the sums.

namespace {

// A centre near c from which every value in [lo - reach, hi + reach]
// differs exactly.
double exact_centre(double c, double lo, double hi, double reach) {
  double big = std::fmax(std::fabs(lo), std::fabs(hi)) + reach;
  if (!(big > 1e-300)) big = 1e-300;
  // 2^ceil(log2(big)) times the machine epsilon 2^-52, formed as one
  // power of two (finite also where big is near the largest double).
  const double e = std::ldexp(1.0, static_cast<int>(std::ceil(std::log2(big))) - 52);
  return std::nearbyint(c / e) * e;
}

// Library columns per call: the sweep keeps up to eight in registers.
constexpr int kColsPerCall = 8;

}  // namespace

// X: nc x d centres ascending in the first coordinate; W: nc x J columns;
// need: NULL (all) or an nmon x J logical matrix of the moments wanted
// (the others are returned as 0; only the monomials at or below a wanted
// one are summed for each column);
// G: m x d grid points, box by box, ascending in the first coordinate in
// each box; starts: the first row (from 0) of each box, and m; h: d
// bandwidths; codes: (p, q, form); mon: nmon x d integer exponents, a
// downward closed set (every b <= a of a row a is a row). Returns the
// m x nmon x J array of moments in the rows of G.
extern "C" SEXP tl_binned_moments(SEXP X, SEXP W, SEXP G, SEXP starts, SEXP h, SEXP codes,
                                  SEXP mon, SEXP need) {
  if (!Rf_isReal(X) || !Rf_isReal(W) || !Rf_isReal(G) || !Rf_isReal(h) ||
      !Rf_isReal(codes) || TYPEOF(mon) != INTSXP || TYPEOF(starts) != INTSXP)
    Rf_error("binned_moments: argument types");
  const int d = LENGTH(h);
  if (d < 1 || d > kMaxDim || LENGTH(codes) != 3) Rf_error("binned_moments: dimensions");
  SEXP xd = Rf_getAttrib(X, R_DimSymbol), wd = Rf_getAttrib(W, R_DimSymbol),
       gd = Rf_getAttrib(G, R_DimSymbol), md = Rf_getAttrib(mon, R_DimSymbol);
  if (LENGTH(xd) != 2 || LENGTH(wd) != 2 || LENGTH(gd) != 2 || LENGTH(md) != 2 ||
      INTEGER(xd)[1] != d || INTEGER(gd)[1] != d || INTEGER(md)[1] != d ||
      INTEGER(wd)[0] != INTEGER(xd)[0])
    Rf_error("binned_moments: matrix shapes");
  const int64_t nc = INTEGER(xd)[0];
  const int J = INTEGER(wd)[1];
  const int64_t m = INTEGER(gd)[0];
  const int nmon = INTEGER(md)[0];
  const int nbox = LENGTH(starts) - 1;
  const int* st = INTEGER(starts);
  if (nbox < 0 || st[0] != 0 || st[nbox] != m) Rf_error("binned_moments: box starts");
  for (int b = 0; b < nbox; ++b)
    if (st[b + 1] < st[b]) Rf_error("binned_moments: box starts");
  const double* xp = REAL(X);
  const double* wp = REAL(W);
  const double* gp = REAL(G);
  const double* hp = REAL(h);
  const int* mp = INTEGER(mon);
  const double p = REAL(codes)[0];
  const double window = p == 0 ? 5.0 : 1.0;
  for (int a = 0; a < nmon; ++a)
    for (int k = 0; k < d; ++k)
      if (mp[a + k * nmon] < 0 || mp[a + k * nmon] > 16) Rf_error("binned_moments: exponents");

  SEXP out = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(m) * nmon * J));
  double* op = REAL(out);
  for (R_xlen_t t = 0; t < XLENGTH(out); ++t) op[t] = 0;
  {
    SEXP dims = PROTECT(Rf_allocVector(INTSXP, 3));
    INTEGER(dims)[0] = static_cast<int>(m);
    INTEGER(dims)[1] = nmon;
    INTEGER(dims)[2] = J;
    Rf_setAttrib(out, R_DimSymbol, dims);
    UNPROTECT(1);
  }
  if (m == 0 || nc == 0 || J == 0 || nmon == 0) {
    UNPROTECT(1);
    return out;
  }
  // For each monomial a: the monomials b <= a (indices) and the
  // coefficients prod choose(a_k, b_k) with the powers a - b.
  if (!Rf_isNull(need) &&
      (TYPEOF(need) != LGLSXP || XLENGTH(need) != static_cast<R_xlen_t>(nmon) * J))
    Rf_error("binned_moments: 'need' must be NULL or an nmon x J logical matrix");
  // Scratch (R memory): the box's centred columns, sums and shifts.
  double* xb = reinterpret_cast<double*>(R_alloc(static_cast<size_t>(nc) * d, sizeof(double)));
  double* vpow = reinterpret_cast<double*>(R_alloc(static_cast<size_t>(nc) * nmon, sizeof(double)));
  // The library's columns: (j, b) for every b at or below a wanted (j, a).
  int* colj = reinterpret_cast<int*>(R_alloc(static_cast<size_t>(nmon) * J, sizeof(int)));
  int* cola = reinterpret_cast<int*>(R_alloc(static_cast<size_t>(nmon) * J, sizeof(int)));
  int* pos = reinterpret_cast<int*>(R_alloc(static_cast<size_t>(nmon) * J, sizeof(int)));
  int ncols = 0;
  for (int j = 0; j < J; ++j)
    for (int b = 0; b < nmon; ++b) {
      bool used = Rf_isNull(need);
      for (int a = 0; a < nmon && !used; ++a) {
        if (LOGICAL(need)[a + static_cast<R_xlen_t>(j) * nmon] != TRUE) continue;
        bool le = true;
        for (int k = 0; k < d; ++k) le = le && mp[b + k * nmon] <= mp[a + k * nmon];
        used = le;
      }
      pos[j * nmon + b] = used ? ncols : -1;
      if (used) {
        colj[ncols] = j;
        cola[ncols] = b;
        ++ncols;
      }
    }
  double* yb = reinterpret_cast<double*>(
      R_alloc(static_cast<size_t>(nc) * std::max(1, std::min(ncols, kColsPerCall)),
              sizeof(double)));
  double* gb = reinterpret_cast<double*>(R_alloc(static_cast<size_t>(m) * d, sizeof(double)));
  double* mv = reinterpret_cast<double*>(
      R_alloc(static_cast<size_t>(m) * std::max(1, ncols), sizeof(double)));
  double* tt = reinterpret_cast<double*>(R_alloc(static_cast<size_t>(m) * d, sizeof(double)));
  double* rb = reinterpret_cast<double*>(
      R_alloc(static_cast<size_t>(m) * std::max(1, std::min(ncols, kColsPerCall)),
              sizeof(double)));
  int* below = reinterpret_cast<int*>(R_alloc(static_cast<size_t>(nmon) * nmon, sizeof(int)));
  double* coef = reinterpret_cast<double*>(R_alloc(static_cast<size_t>(nmon) * nmon, sizeof(double)));
  int* nbelow = reinterpret_cast<int*>(R_alloc(nmon, sizeof(int)));
  for (int a = 0; a < nmon; ++a) {
    nbelow[a] = 0;
    for (int b = 0; b < nmon; ++b) {
      bool le = true;
      double c = 1;
      for (int k = 0; k < d; ++k) {
        const int ak = mp[a + k * nmon], bk = mp[b + k * nmon];
        if (bk > ak) le = false;
        else
          for (int i = 0; i < bk; ++i) c = c * (ak - i) / (i + 1);
      }
      if (le) {
        below[a * nmon + nbelow[a]] = b;
        coef[a * nmon + nbelow[a]] = c;
        ++nbelow[a];
      }
    }
  }
  const double* x1 = xp;  // first coordinate, ascending
  const auto conv = tavirel_layer::lib().convol;
  for (int bx = 0; bx < nbox; ++bx) {
    const int64_t g0 = st[bx], g1 = st[bx + 1], mb = g1 - g0;
    if (mb == 0) continue;
    double lo[kMaxDim], hi[kMaxDim], cen[kMaxDim];
    for (int k = 0; k < d; ++k) {
      lo[k] = hi[k] = gp[g0 + k * m];
      for (int64_t i = g0; i < g1; ++i) {
        const double v = gp[i + k * m];
        lo[k] = v < lo[k] ? v : lo[k];
        hi[k] = v > hi[k] ? v : hi[k];
      }
      cen[k] = exact_centre((lo[k] + hi[k]) / 2, lo[k], hi[k], window * hp[k]);
    }
    // Centres whose first coordinate can reach a window of the box, with a
    // margin far above the rounding of the scaled differences.
    const double marg = 1e-6 * hp[0] + 16 * DBL_EPSILON *
                        (std::fabs(lo[0]) + std::fabs(hi[0]) + window * hp[0]);
    const double from = lo[0] - window * hp[0] - marg, to = hi[0] + window * hp[0] + marg;
    const int64_t a0 = std::lower_bound(x1, x1 + nc, from) - x1;
    const int64_t a1 = std::upper_bound(x1, x1 + nc, to) - x1;
    const int64_t nb = a1 - a0;
    if (nb <= 0) continue;
    for (int k = 0; k < d; ++k)
      for (int64_t c = 0; c < nb; ++c)
        xb[c + k * nb] = (xp[a0 + c + k * nc] - cen[k]) / hp[k];
    for (int k = 0; k < d; ++k)
      for (int64_t i = 0; i < mb; ++i) {
        gb[i + k * mb] = (gp[g0 + i + k * m] - cen[k]) / hp[k];
        tt[i + k * mb] = gb[i + k * mb];
      }
    // Monomials of v, each power by repeated products.
    for (int a = 0; a < nmon; ++a)
      for (int64_t c = 0; c < nb; ++c) {
        double v = 1;
        for (int k = 0; k < d; ++k)
          for (int e = 0; e < mp[a + k * nmon]; ++e) v *= xb[c + k * nb];
        vpow[c + a * nb] = v;
      }
    // Columns W_j v^a in groups for the library.
    for (int c0 = 0; c0 < ncols; c0 += kColsPerCall) {
      const int nr = std::min(kColsPerCall, ncols - c0);
      for (int q = 0; q < nr; ++q) {
        const int col = c0 + q, j = colj[col], a = cola[col];
        for (int64_t c = 0; c < nb; ++c)
          yb[c + q * nb] = wp[a0 + c + j * nc] * vpow[c + a * nb];
      }
      const double par[7] = {static_cast<double>(nb), static_cast<double>(mb),
                             static_cast<double>(d), static_cast<double>(nr),
                             REAL(codes)[0], REAL(codes)[1], REAL(codes)[2]};
      conv(par, xb, yb, gb, rb);
      for (int q = 0; q < nr; ++q)
        for (int64_t i = 0; i < mb; ++i) mv[i + (c0 + q) * mb] = rb[i + q * mb];
    }
    // Shift from v to u = v - t.
    for (int j = 0; j < J; ++j)
      for (int a = 0; a < nmon; ++a) {
        if (!Rf_isNull(need) && LOGICAL(need)[a + static_cast<R_xlen_t>(j) * nmon] != TRUE)
          continue;
        for (int64_t i = 0; i < mb; ++i) {
          double acc = 0;
          for (int z = 0; z < nbelow[a]; ++z) {
            const int b = below[a * nmon + z];
            double term = coef[a * nmon + z] * mv[i + pos[j * nmon + b] * mb];
            for (int k = 0; k < d; ++k) {
              const int e = mp[a + k * nmon] - mp[b + k * nmon];
              for (int r = 0; r < e; ++r) term *= -tt[i + k * mb];
            }
            acc += term;
          }
          op[(g0 + i) + a * m + static_cast<int64_t>(j) * m * nmon] = acc;
        }
      }
    R_CheckUserInterrupt();
  }
  UNPROTECT(1);
  return out;
}

// ---- One coordinate of separable sums over a regular grid of centres ----
//
// A: nb x J matrix (one column per line of the weight array); centres: the
// nb centres of the coordinate, ascending; grid: m grid values, ascending;
// h: the bandwidth; codes: (p, q) of the product factor. Returns the
// m x J matrix of sums_c K((centres_c - grid_i) / h) A[c, j], by the
// library's convolution in groups of columns (read in place: a group is a
// contiguous block of A), on coordinates centred at a point from which
// every value in reach differs exactly.
extern "C" SEXP tl_binned_stage(SEXP A, SEXP centres, SEXP grid, SEXP h, SEXP codes) {
  if (!Rf_isReal(A) || !Rf_isReal(centres) || !Rf_isReal(grid) || !Rf_isReal(h) ||
      !Rf_isReal(codes) || LENGTH(h) != 1 || LENGTH(codes) != 2)
    Rf_error("binned_stage: argument types");
  SEXP ad = Rf_getAttrib(A, R_DimSymbol);
  const int64_t nb = XLENGTH(centres), m = XLENGTH(grid);
  if (LENGTH(ad) != 2 || INTEGER(ad)[0] != nb) Rf_error("binned_stage: matrix shapes");
  const int J = INTEGER(ad)[1];
  const double* cp = REAL(centres);
  const double* gp = REAL(grid);
  const double hh = REAL(h)[0];
  for (int64_t i = 1; i < nb; ++i)
    if (!(cp[i] >= cp[i - 1])) Rf_error("binned_stage: centres must ascend");
  for (int64_t i = 1; i < m; ++i)
    if (!(gp[i] >= gp[i - 1])) Rf_error("binned_stage: grid values must ascend");
  SEXP out = PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(m), J));
  double* op = REAL(out);
  if (m == 0 || J == 0) {
    UNPROTECT(1);
    return out;
  }
  if (nb == 0) {
    for (R_xlen_t t = 0; t < XLENGTH(out); ++t) op[t] = 0;
    UNPROTECT(1);
    return out;
  }
  const double p = REAL(codes)[0];
  const double window = p == 0 ? 5.0 : 1.0;
  const double lo = std::fmin(cp[0], gp[0]), hi = std::fmax(cp[nb - 1], gp[m - 1]);
  const double cen = exact_centre((lo + hi) / 2, lo, hi, window * hh);
  double* xs = reinterpret_cast<double*>(R_alloc(static_cast<size_t>(nb), sizeof(double)));
  double* gs = reinterpret_cast<double*>(R_alloc(static_cast<size_t>(m), sizeof(double)));
  for (int64_t i = 0; i < nb; ++i) xs[i] = (cp[i] - cen) / hh;
  for (int64_t i = 0; i < m; ++i) gs[i] = (gp[i] - cen) / hh;
  const auto conv = tavirel_layer::lib().convol;
  const double* ap = REAL(A);
  // Columns per call: the Gaussian's exp is taken once per pair and call,
  // so many columns share it; beyond eight the library keeps the sums in
  // scratch memory. 64 was the fastest measured (a 201 x 201 x 7 array,
  // against 8 and all at once).
  const int per_call = 64;
  for (int c0 = 0, group = 0; c0 < J; c0 += per_call, ++group) {
    const int nr = std::min(per_call, J - c0);
    const double par[7] = {static_cast<double>(nb), static_cast<double>(m), 1.0,
                           static_cast<double>(nr), p, REAL(codes)[1], 1.0};
    conv(par, xs, ap + static_cast<int64_t>(c0) * nb, gs, op + static_cast<int64_t>(c0) * m);
    if (group % 64 == 63) R_CheckUserInterrupt();
  }
  UNPROTECT(1);
  return out;
}
