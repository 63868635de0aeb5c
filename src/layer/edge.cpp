// edge.cpp - the window edge in the user's units (see R/edge.R for the
// rule and the method): the candidates near the edges are found by
// bisection in the sorted observations, the library's weight and the
// user's rule are compared for each, and the sums lose or gain the terms
// where exactly one of them is zero. The terms are formed and added in the
// order R's rowsum() adds them in the R version of this correction, so the
// results are the same bits.
//
// Scope: every kernel in one dimension; product kernels (and the Gaussian)
// in any dimension; spherical kernels with q != 0 (their weight vanishes at
// the ball's edge, so only the first coordinate's edge is corrected). The
// spherical kernels of constant weight in two or more dimensions, whose
// round edge needs two more sums, are corrected in R.
#include "layer.h"
#include "sort.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

using namespace tavirel_layer;

namespace {

struct Sorted {
  // The first coordinate in ascending order: v[j] = x0[o[j]], or x0[j]
  // when o is NULL; or, after ties are merged, the distinct values dv.
  const double *x0;
  const std::uint32_t *o;
  const double *dv;
  R_xlen_t n;
  // Where the job holds them (and dv is NULL): the sorted values divided
  // by hs, xs[j] = v[j] / hs, read in one array in place of v (below).
  const double *xs = NULL;
  double hs = 1;
  double at(R_xlen_t j) const {
    return dv ? dv[j] : (o ? x0[o[j]] : x0[j]);
  }
  // #{v < t} and #{v <= t}: the end of the run of values that pass the
  // test (which the sort makes a prefix). The search starts from `hint`
  // (the answer for a nearby t: the grid points come mostly in order) and
  // gallops away from it, then bisects the last step, so it costs the
  // logarithm of the distance from the hint, not of n; any hint gives the
  // same answer. A NaN t passes nothing.
  template <class Test>
  R_xlen_t prefix(Test pass, R_xlen_t hint) const {
    R_xlen_t p = hint < 0 ? 0 : hint > n ? n : hint;
    R_xlen_t lo, hi;  // the answer lies in [lo, hi]
    if (p < n && pass(at(p))) {
      lo = p + 1;
      hi = n;
      for (R_xlen_t step = 1; p + step < n; step *= 2) {
        if (!pass(at(p + step))) {
          hi = p + step;
          break;
        }
        lo = p + step + 1;
      }
    } else {
      lo = 0;
      hi = p;
      for (R_xlen_t step = 1; p - step >= 0; step *= 2) {
        if (pass(at(p - step))) {
          lo = p - step + 1;
          break;
        }
        hi = p - step;
      }
    }
    while (lo < hi) {
      R_xlen_t mid = lo + (hi - lo) / 2;
      if (pass(at(mid))) lo = mid + 1; else hi = mid;
    }
    return lo;
  }
  // The same search over the scaled values s[j] = xs[j]; then the values
  // themselves decide among the few whose scaled value is T.
  template <class Test>
  R_xlen_t prefix_scaled(Test pass, R_xlen_t hint) const {
    Sorted s{xs, NULL, NULL, n};
    return s.prefix(pass, hint);
  }
  // #{v < t} and #{v <= t}. With the scaled values and T = t / hs: v < t
  // for every v / hs < T, and v > t for every v / hs > T (division by
  // hs > 0, rounded to nearest, never reverses an order: v >= t gives
  // v / hs >= T, v <= t gives v / hs <= T). So the answer lies among the
  // positions whose scaled value is T, found by two searches of xs, and
  // there by a bisection over the values.
  template <bool Strict>
  R_xlen_t count(double t, R_xlen_t hint) const {
    auto pass = [t](double v) { return Strict ? v < t : v <= t; };
    if (!xs || dv) return prefix(pass, hint);
    if (t != t) return 0;
    const double T = t / hs;
    R_xlen_t a = prefix_scaled([T](double v) { return v < T; }, hint);
    if (a == n || !(xs[a] == T)) return a;
    R_xlen_t b = prefix_scaled([T](double v) { return v <= T; }, a);
    while (a < b) {
      R_xlen_t mid = a + (b - a) / 2;
      if (pass(at(mid))) a = mid + 1; else b = mid;
    }
    return a;
  }
  R_xlen_t below(double t, R_xlen_t hint = 0) const { return count<true>(t, hint); }
  R_xlen_t upto(double t, R_xlen_t hint = 0) const { return count<false>(t, hint); }
};

// A growing array in R_alloc memory (released by R whatever happens).
template <class T>
struct Buf {
  T *p = nullptr;
  R_xlen_t n = 0, cap = 0;
  void push(T v) {
    if (n == cap) {
      R_xlen_t nc = cap ? 2 * cap : 64;
      T *q = (T *) R_alloc(nc, sizeof(T));
      if (n) std::memcpy(q, p, n * sizeof(T));
      p = q;
      cap = nc;
    }
    p[n++] = v;
  }
};

// Candidates (i, j) of the centres c[i] (i < m) within tol[i] of a value of
// the sorted s: j the sorted position, appended in the order of i, then j
// (R's .near()). NaN or infinite centres have none.
void near(const Sorted &s, const double *c, const double *tol, R_xlen_t m,
          Buf<R_xlen_t> &ii, Buf<R_xlen_t> &jj) {
  // The hints: the last start plus the last step between starts (evenly
  // spaced centres in order land near it), and for the end of the run its
  // start, a few positions before it.
  R_xlen_t lo = 0, hi = 0, step = 0;
  for (R_xlen_t i = 0; i < m; i++) {
    if (!std::isfinite(c[i])) continue;
    double lo_t = c[i] - tol[i], hi_t = c[i] + tol[i];
    if (lo_t != lo_t || hi_t != hi_t) continue;
    R_xlen_t last = lo;
    lo = s.below(lo_t, lo + step);
    step = lo - last;
    hi = s.upto(hi_t, lo);
    for (R_xlen_t j = lo; j < hi; j++) {
      ii.push(i);
      jj.push(j);
    }
  }
}

}  // namespace

// tl_edge_correct(prep, x, cols, grid, h, codes, sums): prep the prepared
// job of the sums (tl_sums_prepare; its order of the first coordinate is
// used) or NULL, x the observations in the caller's order (n x d, a vector
// when d = 1), cols the
// response columns (double, length n or 1), grid the grid points used
// (mg x d, caller's order), h the bandwidths, codes c(p, q, form), sums the
// mg x r sums in the grid's order. Returns the corrected sums.
extern "C" SEXP tl_edge_correct(SEXP prep, SEXP x, SEXP cols, SEXP grid, SEXP h_,
                                SEXP codes, SEXP sums) {
  const double *px = real_arg(x, "x");
  const double *pg = real_arg(grid, "grid");
  const double *pc = real_arg(codes, "codes", 3);
  R_xlen_t n = rows_of(x);
  R_xlen_t d = cols_of(x);
  R_xlen_t mg = rows_of(grid);
  if (cols_of(grid) != d)
    Rf_error("'grid' must have %d columns", (int) d);
  const double *h = real_arg(h_, "h", d);
  R_xlen_t r = cols_list_arg(cols, n);
  const double *psum_in = real_arg(sums, "sums", mg * r);
  // The order of the first coordinate: the sums' own, or found here.
  const std::uint32_t *o = NULL;
  const double *kept = NULL;
  if (prep != R_NilValue) {
    if (prep_rows(prep) != n) Rf_error("'prep' is not the job of these data");
    o = prep_order(prep);
    kept = o ? prep_sorted_first(prep) : NULL;
  } else if (!is_sorted_values(px, n)) {
    o = radix_order_alloc(px, n);
  }
  SEXP out = PROTECT(Rf_allocMatrix(REALSXP, (int) mg, (int) r));
  double *ps = REAL(out);
  if (mg > 0 && r > 0) std::memcpy(ps, psum_in, 8 * (std::size_t) (mg * r));
  if (n == 0 || mg == 0 || r == 0) {
    UNPROTECT(1);
    return out;
  }
  const Library &L = lib();
  int p = (int) pc[0], q = (int) pc[1];
  bool product = pc[2] == 1 || pc[0] <= 0;
  const double eps = DBL_EPSILON;
  double W = pc[0] == 0 ? 5 : 1;
  double Wh = W * h[0];
  const double *g0 = pg;

  Sorted sx{px, o, NULL, n};
  double *tol0 = (double *) R_alloc(mg, sizeof(double));
  double *lower = (double *) R_alloc(mg, sizeof(double));
  double *upper = (double *) R_alloc(mg, sizeof(double));
  for (R_xlen_t i = 0; i < mg; i++) {
    tol0[i] = 16 * eps * (std::fabs(g0[i]) + Wh);
    lower[i] = g0[i] - Wh;
    upper[i] = g0[i] + Wh;
  }
  // The sorted first coordinate in one array when the data are small
  // beside the grid: the bisections below then read it in cache.
  // (The prepared job may hold it already.)
  double hs = 1;
  const double *scaled = (o && !kept && prep != R_NilValue) ? prep_sorted_scaled(prep, &hs) : NULL;
  if (kept) {
    sx.dv = kept;
  } else if (scaled) {
    sx.xs = scaled;
    sx.hs = hs;
  } else if (o && (double) n <= 256.0 * (double) mg) {
    double *v = (double *) R_alloc(n, sizeof(double));
    for (R_xlen_t j = 0; j < n; j++) v[j] = px[o[j]];
    sx.dv = v;
  }
  // Candidates at the window's edges in the first coordinate.
  Buf<R_xlen_t> ii, jj;
  near(sx, lower, tol0, mg, ii, jj);
  near(sx, upper, tol0, mg, ii, jj);
  // In one dimension, tied observations share every decision: with many
  // candidates (heavily tied data) the candidates are the distinct values,
  // each carrying the sums of the columns over its block of ties.
  R_xlen_t n0 = n;
  R_xlen_t *run_of = NULL;     // block of each sorted position
  R_xlen_t *tie_count = NULL;  // size of each block
  if (d == 1 && (double) ii.n > std::max(1e4, (double) n / 100)) {
    R_xlen_t nb = 1;
    for (R_xlen_t j = 1; j < n; j++) nb += sx.at(j) != sx.at(j - 1);
    if (nb < n) {
      double *dv = (double *) R_alloc(nb, sizeof(double));
      run_of = (R_xlen_t *) R_alloc(n, sizeof(R_xlen_t));
      tie_count = (R_xlen_t *) R_alloc(nb, sizeof(R_xlen_t));
      R_xlen_t b = -1;
      for (R_xlen_t j = 0; j < n; j++) {
        double v = sx.at(j);
        if (j == 0 || v != sx.at(j - 1)) {
          b++;
          dv[b] = v;
          tie_count[b] = 0;
        }
        run_of[j] = b;
        tie_count[b]++;
      }
      sx.dv = dv;
      sx.n = nb;
      n = nb;
      ii.n = 0;
      jj.n = 0;
      near(sx, lower, tol0, mg, ii, jj);
      near(sx, upper, tol0, mg, ii, jj);
    }
  }
  // The column values of candidate j (a sorted position, or a block).
  // colsum[c][j]: for a block, the sum of the column over the block in
  // sorted order (as rowsum() adds); a constant column times the size of
  // the block.
  double **blocksum = NULL;
  if (run_of) {
    blocksum = (double **) R_alloc(r, sizeof(double *));
    for (R_xlen_t c = 0; c < r; c++) {
      SEXP v = VECTOR_ELT(cols, c);
      if (XLENGTH(v) == 1 && n0 != 1) {
        blocksum[c] = NULL;
        continue;
      }
      double *bs = (double *) R_alloc(n, sizeof(double));
      for (R_xlen_t b = 0; b < n; b++) bs[b] = 0;
      const double *pv = REAL(v);
      for (R_xlen_t j = 0; j < n0; j++) bs[run_of[j]] += pv[o ? o[j] : j];
      blocksum[c] = bs;
    }
  }
  auto colval = [&](R_xlen_t c, R_xlen_t j) -> double {
    SEXP v = VECTOR_ELT(cols, c);
    const double *pv = REAL(v);
    bool constant = XLENGTH(v) == 1 && n0 != 1;
    if (run_of) return constant ? pv[0] * (double) tie_count[j] : blocksum[c][j];
    return constant ? pv[0] : pv[j];
  };
  // The caller's row of a candidate's sorted position (a block stands for
  // itself).
  auto row_of = [&](R_xlen_t j) -> R_xlen_t {
    return run_of ? j : (o ? (R_xlen_t) o[j] : j);
  };
  auto xval = [&](R_xlen_t row, R_xlen_t k) -> double {
    return run_of ? sx.dv[row] : px[row + k * n0];
  };

  for (R_xlen_t k = 0; k < jj.n; k++) jj.p[k] = row_of(jj.p[k]);
  R_xlen_t nfirst = ii.n;
  // Candidates at the support's edges in the other coordinates (product
  // kernels with compact support).
  if (d > 1 && p >= 1 && pc[2] == 1) {
    std::uint64_t *ka = (std::uint64_t *) R_alloc(n, sizeof(std::uint64_t));
    std::uint64_t *kb = (std::uint64_t *) R_alloc(n, sizeof(std::uint64_t));
    std::uint32_t *ia = (std::uint32_t *) R_alloc(n, sizeof(std::uint32_t));
    std::uint32_t *ib = (std::uint32_t *) R_alloc(n, sizeof(std::uint32_t));
    double *tolk = (double *) R_alloc(mg, sizeof(double));
    double *ck = (double *) R_alloc(mg, sizeof(double));
    for (R_xlen_t k = 1; k < d; k++) {
      const double *xk = px + k * n;
      const double *gk = pg + k * mg;
      bool special = false;
      const std::uint32_t *ok = NULL;
      if (!is_sorted_values(xk, n)) {
        radix_order(xk, n, ka, ia, kb, ib, &special);
        ok = ia;
      }
      Sorted sk{xk, ok, NULL, n};
      for (R_xlen_t i = 0; i < mg; i++) tolk[i] = 16 * eps * (std::fabs(gk[i]) + h[k]);
      for (int side = -1; side <= 1; side += 2) {
        for (R_xlen_t i = 0; i < mg; i++) ck[i] = gk[i] + side * h[k];
        Buf<R_xlen_t> i2, j2;
        near(sk, ck, tolk, mg, i2, j2);
        for (R_xlen_t t = 0; t < i2.n; t++) {
          R_xlen_t row = ok ? (R_xlen_t) ok[j2.p[t]] : j2.p[t];
          R_xlen_t gi = i2.p[t];
          if (std::fabs(px[row] - g0[gi]) <= Wh + tol0[gi]) {
            ii.push(gi);
            jj.push(row);
          }
        }
      }
    }
  }
  R_xlen_t np = ii.n;
  if (np == 0) {
    UNPROTECT(1);
    return out;
  }
  // Duplicates: the first occurrence of each pair is kept.
  R_xlen_t *perm = (R_xlen_t *) R_alloc(np, sizeof(R_xlen_t));
  for (R_xlen_t t = 0; t < np; t++) perm[t] = t;
  std::sort(perm, perm + np, [&](R_xlen_t a, R_xlen_t b) {
    if (ii.p[a] != ii.p[b]) return ii.p[a] < ii.p[b];
    if (jj.p[a] != jj.p[b]) return jj.p[a] < jj.p[b];
    return a < b;
  });
  unsigned char *keep = (unsigned char *) R_alloc(np, 1);
  R_xlen_t *first_of = (R_xlen_t *) R_alloc(np, sizeof(R_xlen_t));
  for (R_xlen_t t = 0; t < np; t++) {
    R_xlen_t a = perm[t];
    bool dup = t > 0 && ii.p[perm[t - 1]] == ii.p[a] && jj.p[perm[t - 1]] == jj.p[a];
    keep[a] = !dup;
    first_of[a] = dup ? first_of[perm[t - 1]] : a;
  }
  // The two weights of each kept pair.
  double *Klib = (double *) R_alloc(np, sizeof(double));
  double *Kuser = (double *) R_alloc(np, sizeof(double));
  double *U = (double *) R_alloc(d, sizeof(double));
  double *D = (double *) R_alloc(d, sizeof(double));
  double *V = (double *) R_alloc(d, sizeof(double));
  bool equal_h = true;
  for (R_xlen_t k = 1; k < d; k++) equal_h = equal_h && h[k] == h[0];
  double Kconst = 0;
  if (!product && q == 0) {
    for (R_xlen_t k = 0; k < d; k++) V[k] = 0;
    Kconst = L.i_skernel((int) d, V, p, q);
  }
  for (R_xlen_t t = 0; t < np; t++) {
    if (!keep[t]) continue;
    R_xlen_t i = ii.p[t], row = jj.p[t];
    for (R_xlen_t k = 0; k < d; k++) {
      double xv = xval(row, k), gv = pg[i + k * mg];
      U[k] = xv / h[k] - gv / h[k];
      D[k] = xv - gv;
      V[k] = D[k] / h[k];
    }
    bool inlib = !(U[0] < -W) && !(U[0] > W);
    Klib[t] = !inlib ? 0
              : product ? L.i_pkernel((int) d, U, p, q)
                        : L.i_skernel((int) d, U, p, q);
    bool inuser = std::fabs(D[0]) <= Wh;
    if (p >= 1) {
      if (product) {
        for (R_xlen_t k = 0; k < d; k++) inuser = inuser && std::fabs(D[k]) <= h[k];
      } else if (d > 1) {
        // rowSums() adds in long double.
        long double acc = 0;
        if (equal_h) {
          for (R_xlen_t k = 0; k < d; k++) acc += D[k] * D[k];
          inuser = inuser && (double) acc <= h[0] * h[0];
        } else {
          for (R_xlen_t k = 0; k < d; k++) acc += V[k] * V[k];
          inuser = inuser && (double) acc <= 1;
        }
      }
    }
    Kuser[t] = !inuser ? 0
               : (!product && q == 0) ? Kconst
               : product ? L.i_pkernel((int) d, V, p, q)
                         : L.i_skernel((int) d, V, p, q);
  }
  // The fixes, grid point by grid point in the order of the list.
  R_xlen_t *cnt = (R_xlen_t *) R_alloc(mg + 1, sizeof(R_xlen_t));
  for (R_xlen_t i = 0; i <= mg; i++) cnt[i] = 0;
  R_xlen_t nfix = 0;
  for (R_xlen_t t = 0; t < np; t++)
    if (keep[t] && ((Kuser[t] == 0) != (Klib[t] == 0))) {
      cnt[ii.p[t] + 1]++;
      nfix++;
    }
  if (nfix == 0) {
    UNPROTECT(1);
    return out;
  }
  for (R_xlen_t i = 0; i < mg; i++) cnt[i + 1] += cnt[i];
  R_xlen_t *fix = (R_xlen_t *) R_alloc(nfix, sizeof(R_xlen_t));
  {
    R_xlen_t *pos = (R_xlen_t *) R_alloc(mg, sizeof(R_xlen_t));
    for (R_xlen_t i = 0; i < mg; i++) pos[i] = cnt[i];
    for (R_xlen_t t = 0; t < np; t++)
      if (keep[t] && ((Kuser[t] == 0) != (Klib[t] == 0))) fix[pos[ii.p[t]]++] = t;
  }
  for (R_xlen_t c = 0; c < r; c++) {
    for (R_xlen_t i = 0; i < mg; i++) {
      if (cnt[i + 1] == cnt[i]) continue;
      double acc = 0;
      for (R_xlen_t f = cnt[i]; f < cnt[i + 1]; f++) {
        R_xlen_t t = fix[f];
        double K = Klib[t] != 0 ? -Klib[t] : Kuser[t];
        acc += K * colval(c, jj.p[t]);
      }
      ps[i + c * mg] = ps[i + c * mg] + acc;
    }
  }
  // Grid points whose window keeps nothing: sums of exactly 0. No
  // observation lies strictly inside the window away from its edges, and
  // every candidate at the first coordinate's edges has weight 0 now.
  unsigned char *alive = (unsigned char *) R_alloc(mg, 1);
  for (R_xlen_t i = 0; i < mg; i++) alive[i] = 0;
  for (R_xlen_t t = 0; t < nfirst; t++) {
    R_xlen_t a = first_of[t];
    bool fx = (Kuser[a] == 0) != (Klib[a] == 0);
    double kf = fx ? Kuser[a] : Klib[a];
    if (kf != 0) alive[ii.p[t]] = 1;
  }
  for (R_xlen_t i = 0; i < mg; i++) {
    if (cnt[i + 1] == cnt[i] || alive[i]) continue;
    R_xlen_t interior = sx.below(g0[i] + Wh - tol0[i]) - sx.upto(g0[i] - Wh + tol0[i]);
    if (interior <= 0)
      for (R_xlen_t c = 0; c < r; c++) ps[i + c * mg] = 0;
  }
  UNPROTECT(1);
  return out;
}
