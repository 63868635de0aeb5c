// knn.cpp - nearest-neighbour distances, and kernel sums with a bandwidth
// of its own at every grid point, for the variable-bandwidth estimators.
//
// Distances. The observations are sorted by their first coordinate. The
// coordinates are divided by per-coordinate scales a_k (powers of two, so
// that the division is exact): the distance of x_j from g is
//   max_k |x_jk - g_k| / a_k                (metric 0, product kernels)
//   sqrt(sum_k ((x_jk - g_k) / a_k)^2)      (metric 1, spherical kernels)
// with every difference x_jk - g_k rounded once, as R computes it. The k-th
// smallest of these over all j is found exactly:
//   - one coordinate: the k nearest observations are a run of k consecutive
//     sorted observations (the computed differences are monotone in the
//     sorted data), found by bisection on its start, O(log n + log k);
//   - d >= 2: a slab of the first coordinate, |x_j1 - g_1| / a_1 <= r,
//     holds every observation within distance r; the distances of the slab
//     are computed, and if at least k are <= r the k-th smallest of them is
//     the answer (nth_element); else r grows and the slab is taken again.
//     r starts from the answer at the previous grid point (neighbouring
//     grid points have similar answers) or from the k-th nearest distance
//     in the first coordinate alone, a lower bound. The cost per grid
//     point is a few passes over the slab: O(slab) where the slab holds
//     the k nearest and all observations as close in the first coordinate.
//
// Sums. At grid point g_i with bandwidths h_ik (one per coordinate), the
// arguments u_jk = (x_jk - g_ik) / h_ik (the difference rounded once, then
// the quotient) of the observations with |u_j1| <= w (w = 5 for the
// Gaussian, 1 otherwise) and, for the compact kernels, |u_jk| <= 1 in every
// coordinate, are handed to the library's convol with the grid point 0, in
// the sorted order, with the response columns
//   w_j * prod_k u_jk^e_ck * (y_j,yc_c, or 1)
// for the column exponents e_c and response indices yc_c given. So each sum
// is the library's sum at that grid point's own bandwidth, its kernel
// evaluated at the centred arguments (exact differences, one rounding for
// the quotient), the window closed (|u| <= 1 kept). The rows outside the
// compact kernel's support in coordinates 2..d have kernel weight 0 in the
// library and are not handed to it. Columns go to the library in groups of
// at most eight (its register accumulators). Cost per grid point: one
// pass over the slab of the first coordinate plus the library's sum over
// the rows handed to it.
#include "layer.h"
#include "sort.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

using namespace tavirel_layer;

namespace {

// The computed distance of row j of X (n rows, d columns) from g.
inline double distance(const double *X, R_xlen_t n, int d, R_xlen_t j, const double *g,
                       const double *a, int metric) {
  double out = 0;
  for (int k = 0; k < d; k++) {
    double t = std::fabs(X[j + n * (R_xlen_t) k] - g[k]) / a[k];
    if (metric == 0) {
      if (t > out) out = t;
    } else {
      out = out + t * t;
    }
  }
  return metric == 0 ? out : std::sqrt(out);
}

// A candidate neighbour: its distance and row.
struct Near {
  double d;
  R_xlen_t j;
};

// Whether row j lies in the ball of radius r about g as the library's
// spherical kernel decides it: the sum of the squares of
// u_k = (x_jk - g_k) / (r a_k), in coordinate order, at most 1.
inline bool in_ball(const double *X, R_xlen_t n, int d, R_xlen_t j, const double *g,
                    const double *a, double r) {
  double s = 0;
  for (int k = 0; k < d; k++) {
    double u = (X[j + n * (R_xlen_t) k] - g[k]) / (r * a[k]);
    s = s + u * u;
  }
  return s <= 1;
}

// First index j in [0, n) with pred(j) true, for a predicate false then
// true along j (n when never true).
template <class P>
R_xlen_t first_true(R_xlen_t n, P pred) {
  R_xlen_t lo = 0, hi = n;
  while (lo < hi) {
    R_xlen_t mid = lo + (hi - lo) / 2;
    if (pred(mid)) hi = mid; else lo = mid + 1;
  }
  return lo;
}

// The k-th smallest |x_j - g| / a over the sorted x[0..n-1] (k <= n).
double kth_1d(const double *x, R_xlen_t n, R_xlen_t k, double g, double a) {
  R_xlen_t p = first_true(n, [&](R_xlen_t j) { return x[j] - g >= 0; });
  R_xlen_t lo = std::max<R_xlen_t>(0, p - k), hi = std::min<R_xlen_t>(p, n - k);
  // The window [L, L + k - 1] is best when the observation left of it is
  // not nearer than its right end, and the one right of it not nearer
  // than its left end; bisection on L.
  while (lo < hi) {
    R_xlen_t mid = lo + (hi - lo) / 2;
    if (g - x[mid] > x[mid + k] - g) lo = mid + 1; else hi = mid;
  }
  double left = std::fabs(x[lo] - g) / a, right = std::fabs(x[lo + k - 1] - g) / a;
  return std::max(left, right);
}

// A grid of cells over the scaled coordinates z_jk = x_jk / a_k (d >= 2,
// at most 4 coordinates): cubes of side s, about four observations per
// cell, the rows of each cell listed together (coordinate 1 fastest in the
// cell order), and the counts summed over boxes of cells (a summed-area
// table), so that the number of observations in any box of cells costs
// 2^d lookups.
struct Cells {
  int d = 0;
  double lo[4] = {0, 0, 0, 0}, s = 1;
  R_xlen_t C[4] = {1, 1, 1, 1}, stride[5] = {1, 1, 1, 1, 1}, cstride[5] = {1, 1, 1, 1, 1};
  R_xlen_t *start = nullptr;  // ncell + 1 offsets into perm
  R_xlen_t *perm = nullptr;   // rows, cell by cell
  R_xlen_t *cum = nullptr;    // counts of cells below each corner
  R_xlen_t cell_of(int k, double z) const {
    double t = std::floor((z - lo[k]) / s);
    if (!(t >= 0)) return 0;
    if (t >= (double) C[k]) return C[k] - 1;
    return (R_xlen_t) t;
  }
};

const int max_cell_dim = 4;

void build_cells(Cells &c, const double *X, R_xlen_t n, int d, const double *a) {
  c.d = d;
  double ext[4], top = 0;
  for (int k = 0; k < d; k++) {
    double lo = HUGE_VAL, hi = -HUGE_VAL;
    for (R_xlen_t j = 0; j < n; j++) {
      double z = X[j + n * (R_xlen_t) k] / a[k];
      if (z < lo) lo = z;
      if (z > hi) hi = z;
    }
    c.lo[k] = lo;
    ext[k] = hi - lo;
    top = std::max(top, ext[k]);
  }
  if (!(top > 0) || !std::isfinite(top)) top = 1;
  double logvol = 0;
  for (int k = 0; k < d; k++) logvol += std::log(std::max(ext[k], top * 1e-6));
  double target = std::max(1.0, (double) n / 4);
  c.s = std::exp((logvol - std::log(target)) / d);
  if (!(c.s > 0) || !std::isfinite(c.s)) c.s = top;
  R_xlen_t ncell = 1;
  for (int k = 0; k < d; k++) {
    double ck = std::ceil(ext[k] / c.s);
    if (!(ck >= 1)) ck = 1;
    if (ck > 4096) ck = 4096;
    c.C[k] = (R_xlen_t) ck;
    ncell *= c.C[k];
  }
  c.stride[0] = 1;
  c.cstride[0] = 1;
  for (int k = 0; k < d; k++) {
    c.stride[k + 1] = c.stride[k] * c.C[k];
    c.cstride[k + 1] = c.cstride[k] * (c.C[k] + 1);
  }
  R_xlen_t *id = (R_xlen_t *) R_alloc((size_t) n, sizeof(R_xlen_t));
  c.start = (R_xlen_t *) R_alloc((size_t) (ncell + 1), sizeof(R_xlen_t));
  c.perm = (R_xlen_t *) R_alloc((size_t) std::max<R_xlen_t>(n, 1), sizeof(R_xlen_t));
  for (R_xlen_t q = 0; q <= ncell; q++) c.start[q] = 0;
  for (R_xlen_t j = 0; j < n; j++) {
    R_xlen_t v = 0;
    for (int k = 0; k < d; k++) v += c.stride[k] * c.cell_of(k, X[j + n * (R_xlen_t) k] / a[k]);
    id[j] = v;
    c.start[v + 1]++;
  }
  for (R_xlen_t q = 0; q < ncell; q++) c.start[q + 1] += c.start[q];
  R_xlen_t *fill = (R_xlen_t *) R_alloc((size_t) ncell, sizeof(R_xlen_t));
  for (R_xlen_t q = 0; q < ncell; q++) fill[q] = c.start[q];
  for (R_xlen_t j = 0; j < n; j++) c.perm[fill[id[j]]++] = j;
  // Summed-area table: cum at corner (i_1, ..., i_d), i_k in [0, C_k], the
  // number of observations in the cells with index below i_k in every k.
  R_xlen_t ncorner = c.cstride[d];
  c.cum = (R_xlen_t *) R_alloc((size_t) ncorner, sizeof(R_xlen_t));
  for (R_xlen_t q = 0; q < ncorner; q++) c.cum[q] = 0;
  for (R_xlen_t q = 0; q < ncell; q++) {
    R_xlen_t rest = q, corner = 0;
    for (int k = 0; k < d; k++) {
      R_xlen_t ik = rest % c.C[k];
      rest /= c.C[k];
      corner += (ik + 1) * c.cstride[k];
    }
    c.cum[corner] = c.start[q + 1] - c.start[q];
  }
  for (int k = 0; k < d; k++)
    for (R_xlen_t q = 0; q < ncorner; q++) {
      R_xlen_t ik = (q / c.cstride[k]) % (c.C[k] + 1);
      if (ik > 0) c.cum[q] += c.cum[q - c.cstride[k]];
    }
}

// The number of observations in the cells lo_k..hi_k (inclusive) of every
// coordinate.
R_xlen_t box_count(const Cells &c, const R_xlen_t *lo, const R_xlen_t *hi) {
  R_xlen_t total = 0;
  for (int mask = 0; mask < (1 << c.d); mask++) {
    R_xlen_t corner = 0;
    int below = 0;
    for (int k = 0; k < c.d; k++) {
      if (mask & (1 << k)) corner += (hi[k] + 1) * c.cstride[k];
      else {
        corner += lo[k] * c.cstride[k];
        below++;
      }
    }
    total += (below % 2 ? -1 : 1) * c.cum[corner];
  }
  return total;
}

// Calls f(j) for every row j in the cells lo_k..hi_k of every coordinate,
// cell by cell (runs of coordinate 1 at once); with positions true, f(t)
// for the positions t of those rows in the cell order.
template <bool positions = false, class F>
void for_box(const Cells &c, const R_xlen_t *lo, const R_xlen_t *hi, F f) {
  R_xlen_t idx[4];
  for (int k = 1; k < c.d; k++) idx[k] = lo[k];
  for (;;) {
    R_xlen_t base = 0;
    for (int k = 1; k < c.d; k++) base += idx[k] * c.stride[k];
    R_xlen_t from = c.start[base + lo[0]], to = c.start[base + hi[0] + 1];
    for (R_xlen_t t = from; t < to; t++) f(positions ? t : c.perm[t]);
    int k = 1;
    while (k < c.d && ++idx[k] > hi[k]) {
      idx[k] = lo[k];
      k++;
    }
    if (k >= c.d) break;
  }
}

// The cells that hold the points within `reach_k` of z in coordinate k
// (one cell of margin each way for the rounding of the cell index).
void cell_range(const Cells &c, const double *z, const double *reach, R_xlen_t *lo,
                R_xlen_t *hi) {
  for (int k = 0; k < c.d; k++) {
    lo[k] = std::max<R_xlen_t>(0, c.cell_of(k, z[k] - reach[k]) - 1);
    hi[k] = std::min<R_xlen_t>(c.C[k] - 1, c.cell_of(k, z[k] + reach[k]) + 1);
  }
}

}  // namespace

// The k-th smallest of the cnt candidates (ties in distance taken by row),
// for the Euclidean distance raised by units in the last place until the
// library's ball test (a sum of squares of the scaled differences) holds
// the k-th nearest (at most a few).
static double select_kth(Near *cand, R_xlen_t cnt, R_xlen_t k, const double *px, R_xlen_t n, int d,
                  const double *g, const double *pa, int metric) {
  std::nth_element(cand, cand + (k - 1), cand + cnt, [](const Near &u, const Near &v) {
    return u.d < v.d || (u.d == v.d && u.j < v.j);
  });
  R_xlen_t jk = cand[k - 1].j;
  double rk = cand[k - 1].d;
  if (metric == 1 && rk > 0)
    for (int step = 0; step < 8 && !in_ball(px, n, d, jk, g, pa, rk); step++)
      rk = std::nextafter(rk, HUGE_VAL);
  return rk;
}

// The k-th nearest distance by the cells: the smallest box of cells about
// g's cell that holds k observations bounds the distance by R (the
// farthest point of the box from g); every observation within R lies in
// the cells within R of g, whose distances are computed and selected.
// -1 when the rounding of the cell bounds leaves fewer than k candidates
// (the caller then takes the slab).
static double kth_cells(const Cells &c, const double *px, R_xlen_t n, int d, R_xlen_t k,
                 const double *g, const double *pa, int metric, Near *cand) {
  double z[4];
  R_xlen_t cg[4], lo[4], hi[4], cmax = 0;
  for (int q = 0; q < d; q++) {
    z[q] = g[q] / pa[q];
    cg[q] = c.cell_of(q, z[q]);
    cmax = std::max(cmax, c.C[q]);
  }
  auto box = [&](R_xlen_t rad) {
    for (int q = 0; q < d; q++) {
      lo[q] = std::max<R_xlen_t>(0, cg[q] - rad);
      hi[q] = std::min<R_xlen_t>(c.C[q] - 1, cg[q] + rad);
    }
  };
  R_xlen_t a = 0, b = cmax;
  while (a < b) {
    R_xlen_t mid = a + (b - a) / 2;
    box(mid);
    if (box_count(c, lo, hi) >= k) b = mid; else a = mid + 1;
  }
  box(a);
  double R = 0, reach[4];
  for (int q = 0; q < d; q++) {
    double blo = c.lo[q] + (double) lo[q] * c.s, bhi = c.lo[q] + (double) (hi[q] + 1) * c.s;
    double rq = std::max(std::fabs(z[q] - blo), std::fabs(bhi - z[q]));
    R = metric == 0 ? std::max(R, rq) : R + rq * rq;
  }
  if (metric == 1) R = std::sqrt(R);
  // Margins far above the rounding of the cell bounds and distances.
  R = R * (1 + 1e-9) + c.s * 1e-9;
  for (int q = 0; q < d; q++) reach[q] = R;
  cell_range(c, z, reach, lo, hi);
  R_xlen_t cnt = 0;
  for_box(c, lo, hi, [&](R_xlen_t j) {
    double t = distance(px, n, d, j, g, pa, metric);
    if (t <= R) cand[cnt++] = Near{t, j};
  });
  if (cnt < k) return -1;
  return select_kth(cand, cnt, k, px, n, d, g, pa, metric);
}

// tl_knn_dist(X, G, k, scale, metric): X an n x d double matrix (or vector)
// sorted by its first column, all finite; G an m x d matrix (or vector) of
// finite points; k in [1, n]; scale d positive numbers; metric 0 or 1.
// Returns the m distances of the k-th nearest observation.
extern "C" SEXP tl_knn_dist(SEXP X, SEXP G, SEXP k_, SEXP scale, SEXP metric_) {
  const R_xlen_t n = rows_of(X);
  const int d = (int) cols_of(X);
  const double *px = real_arg(X, "X", n * (R_xlen_t) d);
  const R_xlen_t m = rows_of(G);
  if (cols_of(G) != d) Rf_error("'G' must have as many columns as 'X'");
  const double *pg = real_arg(G, "G", m * (R_xlen_t) d);
  const R_xlen_t k = (R_xlen_t) count_arg(k_, "k", 1);
  if (k > n) Rf_error("'k' exceeds the number of observations");
  const double *pa = real_arg(scale, "scale", d);
  const int metric = (int) count_arg(metric_, "metric", 0);
  SEXP out = PROTECT(Rf_allocVector(REALSXP, m));
  double *po = REAL(out);
  Near *cand = d > 1 ? (Near *) R_alloc((size_t) n, sizeof(Near)) : nullptr;
  double g[64];
  if (d > 64) Rf_error("at most 64 coordinates");
  double prev = -1;
  Cells cells;
  if (d >= 2 && d <= max_cell_dim) build_cells(cells, px, n, d, pa);
  for (R_xlen_t i = 0; i < m; i++) {
    if (i % 256 == 0) R_CheckUserInterrupt();
    for (int c = 0; c < d; c++) g[c] = pg[i + m * (R_xlen_t) c];
    double r1 = kth_1d(px, n, k, g[0], pa[0]);
    if (d == 1) {
      po[i] = r1;
      continue;
    }
    if (d <= max_cell_dim) {
      po[i] = kth_cells(cells, px, n, d, k, g, pa, metric, cand);
      if (po[i] >= 0) continue;
    }
    double r = std::max(r1, prev);
    for (;;) {
      // The slab |x_j1 - g_1| / a_1 <= r (a little wider, so that the
      // rounding of the Euclidean distance cannot leave one out).
      double rs = r * (1 + 8 * DBL_EPSILON);
      R_xlen_t a = first_true(n, [&](R_xlen_t j) { return (px[j] - g[0]) / pa[0] >= -rs; });
      R_xlen_t b = first_true(n, [&](R_xlen_t j) { return (px[j] - g[0]) / pa[0] > rs; });
      R_xlen_t cnt = 0;
      for (R_xlen_t j = a; j < b; j++) {
        double t = distance(px, n, d, j, g, pa, metric);
        if (t <= r) cand[cnt++] = Near{t, j};
      }
      if (cnt >= k) {
        po[i] = select_kth(cand, cnt, k, px, n, d, g, pa, metric);
        break;
      }
      if (!(r > 0)) r = DBL_MIN;
      double grow = std::pow((double) k / (double) std::max<R_xlen_t>(cnt, 1), 1.0 / d);
      r = r * std::min(4.0, std::max(1.25, 1.05 * grow));
      if (!std::isfinite(r)) Rf_error("the distances overflow");
    }
    prev = po[i];
  }
  UNPROTECT(1);
  return out;
}

// tl_vb_sums(X, W, Y, G, H, codes, mon, ycol): X n x d sorted by its first
// column; W NULL or n weights; Y NULL or an n x r matrix; G m x d grid
// points; H m x d bandwidths (a row with a bandwidth that is not positive
// and finite gives NA sums); codes (p, q, form); mon an nc x d integer
// matrix of exponents; ycol nc integers (0: no response, c: column c of
// Y). Returns the m x nc matrix of sums described at the top.
extern "C" SEXP tl_vb_sums(SEXP X, SEXP W, SEXP Y, SEXP G, SEXP H, SEXP codes, SEXP mon,
                           SEXP ycol) {
  const R_xlen_t n = rows_of(X);
  const int d = (int) cols_of(X);
  const double *px = real_arg(X, "X", n * (R_xlen_t) d);
  const double *pw = Rf_isNull(W) ? nullptr : real_arg(W, "W", n);
  R_xlen_t r = 0;
  const double *py = resp_arg(Y, n, &r);
  const R_xlen_t m = rows_of(G);
  if (cols_of(G) != d || cols_of(H) != d || rows_of(H) != m)
    Rf_error("'G' and 'H' must be m x d");
  const double *pg = real_arg(G, "G", m * (R_xlen_t) d);
  const double *ph = real_arg(H, "H", m * (R_xlen_t) d);
  const double *pc = real_arg(codes, "codes", 3);
  if (TYPEOF(mon) != INTSXP || TYPEOF(ycol) != INTSXP)
    Rf_error("'mon' and 'ycol' must be integer");
  const R_xlen_t nc = XLENGTH(ycol);
  if (XLENGTH(mon) != nc * (R_xlen_t) d) Rf_error("'mon' must be nc x d");
  const int *pm = INTEGER(mon), *pyc = INTEGER(ycol);
  for (R_xlen_t c = 0; c < nc; c++) {
    if (pyc[c] < 0 || pyc[c] > r) Rf_error("'ycol' out of range");
    for (int k = 0; k < d; k++)
      if (pm[c + nc * k] < 0 || pm[c + nc * k] > 64) Rf_error("'mon' out of range");
  }
  if (d > 64) Rf_error("at most 64 coordinates");
  const double p = pc[0];
  const bool gauss = !(p > 0);
  const double w = (p == 0) ? 5 : 1;
  const bool compact = !gauss;
  const int group = 8;
  SEXP out = PROTECT(Rf_allocMatrix(REALSXP, (int) m, (int) nc));
  double *po = REAL(out);
  double *U = (double *) R_alloc((size_t) (std::max<R_xlen_t>(n, 1) * d), sizeof(double));
  double *C = (double *) R_alloc((size_t) (std::max<R_xlen_t>(n, 1) * group), sizeof(double));
  R_xlen_t *rows = (R_xlen_t *) R_alloc((size_t) std::max<R_xlen_t>(n, 1), sizeof(R_xlen_t));
  // Compact kernels in 2 to 4 coordinates find their windows by cells (of
  // the coordinates as they are); the rest by the slab of the first one.
  const bool use_cells = compact && d >= 2 && d <= max_cell_dim;
  Cells cells;
  const double ones[4] = {1, 1, 1, 1};
  // The data in the cell order, so that the rows of a box are read from
  // runs of memory.
  const double *X_ = px, *W_ = pw, *Y_ = py;
  if (use_cells) {
    build_cells(cells, px, n, d, ones);
    double *xs = (double *) R_alloc((size_t) (n * d), sizeof(double));
    for (int k = 0; k < d; k++)
      for (R_xlen_t t = 0; t < n; t++) xs[t + n * k] = px[cells.perm[t] + n * k];
    X_ = xs;
    if (pw) {
      double *ws = (double *) R_alloc((size_t) n, sizeof(double));
      for (R_xlen_t t = 0; t < n; t++) ws[t] = pw[cells.perm[t]];
      W_ = ws;
    }
    if (py) {
      double *ys = (double *) R_alloc((size_t) (n * r), sizeof(double));
      for (R_xlen_t c = 0; c < r; c++)
        for (R_xlen_t t = 0; t < n; t++) ys[t + n * c] = py[cells.perm[t] + n * c];
      Y_ = ys;
    }
  }
  // Columns without monomials (densities, local constant fits): each is
  // w_j (y_jc or 1) whatever the grid point, formed once in the sorted
  // order for the runs of the slab path.
  bool base = !use_cells && (d == 1 || !compact) && nc <= 16;
  for (R_xlen_t c = 0; c < nc && base; c++)
    for (int k = 0; k < d; k++) base = base && pm[c + nc * k] == 0;
  double *B = nullptr;
  if (base) {
    B = (double *) R_alloc((size_t) (std::max<R_xlen_t>(n, 1) * nc), sizeof(double));
    for (R_xlen_t c = 0; c < nc; c++)
      for (R_xlen_t j = 0; j < n; j++) {
        double v = pw ? pw[j] : 1;
        if (pyc[c] > 0) v = v * py[j + n * (R_xlen_t) (pyc[c] - 1)];
        B[j + n * c] = v;
      }
  }
  double zero[64] = {0};
  double res[8];
  double g[64], h[64];
  for (R_xlen_t i = 0; i < m; i++) {
    if (i % 64 == 0) R_CheckUserInterrupt();
    bool ok = true;
    for (int k = 0; k < d; k++) {
      g[k] = pg[i + m * (R_xlen_t) k];
      h[k] = ph[i + m * (R_xlen_t) k];
      if (!(h[k] > 0) || !std::isfinite(h[k]) || !std::isfinite(g[k])) ok = false;
    }
    if (!ok) {
      for (R_xlen_t c = 0; c < nc; c++) po[i + m * c] = NA_REAL;
      continue;
    }
    R_xlen_t ns = 0;
    auto take = [&](R_xlen_t j) {
      bool in = true;
      if (compact)
        for (int k = 0; k < d && in; k++)
          if (!(std::fabs((X_[j + n * (R_xlen_t) k] - g[k]) / h[k]) <= 1)) in = false;
      if (in) rows[ns++] = j;
    };
    if (use_cells) {
      // The cells of the box g -/+ h, then the rows with |u_k| <= 1 in
      // every coordinate, cell by cell.
      R_xlen_t lo[4], hi[4];
      cell_range(cells, g, h, lo, hi);
      for_box<true>(cells, lo, hi, take);
    } else {
      // The rows with |u_1| <= w: a run of the sorted data (u_1 is
      // monotone in it).
      R_xlen_t a = first_true(n, [&](R_xlen_t j) { return (px[j] - g[0]) / h[0] >= -w; });
      R_xlen_t b = first_true(n, [&](R_xlen_t j) { return (px[j] - g[0]) / h[0] > w; });
      if (base && (d == 1 || !compact)) {
        // Columns without monomials over a run of the sorted data
        // (weights times response, formed once): one column is read in
        // place, several are copied side by side for one call.
        ns = b - a;
        for (int k = 0; k < d; k++)
          for (R_xlen_t t = 0; t < ns; t++)
            U[t + ns * k] = (px[a + t + n * (R_xlen_t) k] - g[k]) / h[k];
        if (ns == 0) {
          for (R_xlen_t c = 0; c < nc; c++) po[i + m * c] = 0;
          continue;
        }
        if (nc == 1) {
          double par[7] = {(double) ns, 1, (double) d, 1, pc[0], pc[1], pc[2]};
          if (!convol_into(par, U, B + a, zero, res, 1)) {
            UNPROTECT(1);
            return R_NilValue;
          }
          po[i] = res[0];
          continue;
        }
        // Several columns: the window's part of each copied side by side,
        // so that one sweep weighs each pair once for up to eight of them.
        for (R_xlen_t c0 = 0; c0 < nc; c0 += group) {
          R_xlen_t cg = std::min<R_xlen_t>(group, nc - c0);
          for (R_xlen_t c = 0; c < cg; c++) {
            const double *src = B + n * (c0 + c) + a;
            double *dst = C + ns * c;
            for (R_xlen_t t = 0; t < ns; t++) dst[t] = src[t];
          }
          double par[7] = {(double) ns, 1, (double) d, (double) cg, pc[0], pc[1], pc[2]};
          if (!convol_into(par, U, C, zero, res, cg)) {
            UNPROTECT(1);
            return R_NilValue;
          }
          for (R_xlen_t c = 0; c < cg; c++) po[i + m * (c0 + c)] = res[c];
        }
        continue;
      }
      for (R_xlen_t j = a; j < b; j++) {
        if (compact) take(j);
        else rows[ns++] = j;
      }
    }
    for (int k = 0; k < d; k++)
      for (R_xlen_t t = 0; t < ns; t++) {
        R_xlen_t j = rows[t];
        U[t + ns * k] = (X_[j + n * (R_xlen_t) k] - g[k]) / h[k];
      }
    for (R_xlen_t c0 = 0; c0 < nc; c0 += group) {
      R_xlen_t cg = std::min<R_xlen_t>(group, nc - c0);
      if (ns == 0) {
        for (R_xlen_t c = 0; c < cg; c++) po[i + m * (c0 + c)] = 0;
        continue;
      }
      for (R_xlen_t c = 0; c < cg; c++) {
        const R_xlen_t cc = c0 + c;
        double *col = C + ns * c;
        for (R_xlen_t t = 0; t < ns; t++) {
          R_xlen_t j = rows[t];
          double v = W_ ? W_[j] : 1;
          for (int k = 0; k < d; k++) {
            int e = pm[cc + nc * k];
            double uk = U[t + ns * k];
            for (int q = 0; q < e; q++) v = v * uk;
          }
          if (pyc[cc] > 0) v = v * Y_[j + n * (R_xlen_t) (pyc[cc] - 1)];
          col[t] = v;
        }
      }
      double par[7] = {(double) ns, 1, (double) d, (double) cg, pc[0], pc[1], pc[2]};
      if (!convol_into(par, U, C, zero, res, cg)) {
        UNPROTECT(1);
        return R_NilValue;
      }
      for (R_xlen_t c = 0; c < cg; c++) po[i + m * (c0 + c)] = res[c];
    }
  }
  UNPROTECT(1);
  return out;
}

// tl_sqrt_law_1d(x, w, pilot, a0, step, grid, h, L, codes, sq, clip): the
// sample-point density in one coordinate. x: n sorted observations; w:
// NULL or n weights; pilot: the pilot at every observation (n values), or
// its values on the equally spaced points a0 + i step (interpolated
// linearly at the observations, the end cells closed); grid: m points; h
// the global bandwidth; L the rungs per doubling; codes (p, q, form); sq
// NULL, or (p, q, form, hfac, const) of the squared kernel for the
// variance; clip c >= 0, the largest |log(f_j / G)| used. The rung of
// observation j is round(-(L / 2) log2(f_j / G)) with log(f_j / G)
// clipped to [-c, c] (so h_j / h within [exp(-c / 2), exp(c / 2)] up to
// the rounding to a rung), G = exp(weighted mean of log f_j over the
// observations of positive weight and pilot; others have rung 0); the
// observations of a rung, bandwidth h 2^(i / L), are summed at every grid
// point as in tl_vb_sums (the run |u| <= w of the rung's sorted
// observations, read in place), the rungs in ascending order at each grid
// point. The runs are found by walking the grid in ascending order (the
// ends of a run only move forward as g grows, since x - g and its quotient
// by h are monotone in g as computed), so a rung costs one pass over its
// observations and the grid points its span reaches, not a search per
// grid point. order: NULL, or the 1-based data rows of the sorted
// observations, in which case rung and pilot come back in the data's
// order. Returns list(f = sum_j w_j K(u) / h_j, Q = sum_j w_j K^2 / h_j^2
// (or NULL), rung, pilot, c(lG, number of rungs used)).
extern "C" SEXP tl_sqrt_law_1d(SEXP x, SEXP W, SEXP pilot, SEXP a0_, SEXP step_, SEXP grid,
                               SEXP h_, SEXP L_, SEXP codes, SEXP sq, SEXP clip_, SEXP order) {
  const R_xlen_t n = XLENGTH(x);
  const double *px = real_arg(x, "x", n);
  const double *pw = Rf_isNull(W) ? nullptr : real_arg(W, "W", n);
  const double *pp = real_arg(pilot, "pilot");
  const R_xlen_t np = XLENGTH(pilot);
  const double a0 = real_arg(a0_, "a0", 1)[0], step = real_arg(step_, "step", 1)[0];
  if (np != n && (np < 2 || !(step > 0))) Rf_error("'pilot' must be n values or an axis");
  const R_xlen_t m = XLENGTH(grid);
  const double *pg = real_arg(grid, "grid", m);
  const double h = real_arg(h_, "h", 1)[0], L = real_arg(L_, "L", 1)[0];
  const double *pc = real_arg(codes, "codes", 3);
  const double *psq = Rf_isNull(sq) ? nullptr : real_arg(sq, "sq", 5);
  const double clip = real_arg(clip_, "clip", 1)[0];
  if (!(clip >= 0)) Rf_error("'clip' must be >= 0");
  if (m > 2147483647) Rf_error("'grid' has too many points");
  const double win = (pc[0] == 0) ? 5 : 1;
  const double winq = psq ? ((psq[0] == 0) ? 5 : 1) : 1;
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 5));
  SEXP fv = SET_VECTOR_ELT(out, 0, Rf_allocVector(REALSXP, m));
  SEXP qv = psq ? SET_VECTOR_ELT(out, 1, Rf_allocVector(REALSXP, m)) : R_NilValue;
  SEXP rv = SET_VECTOR_ELT(out, 2, Rf_allocVector(INTSXP, n));
  SEXP fpv = SET_VECTOR_ELT(out, 3, Rf_allocVector(REALSXP, n));
  // With an order (order[j] the data row of sorted row j), the rungs and
  // the pilot are written in the data's order.
  const int *po = nullptr;
  if (!Rf_isNull(order)) {
    if (TYPEOF(order) != INTSXP || XLENGTH(order) != n) Rf_error("'order' must be n integers");
    po = INTEGER(order);
    for (R_xlen_t j = 0; j < n; j++)
      if (po[j] < 1 || po[j] > n) Rf_error("'order' out of range");
  }
  auto at = [&](R_xlen_t j) -> R_xlen_t { return po ? (R_xlen_t) po[j] - 1 : j; };
  double *f = REAL(fv), *Q = psq ? REAL(qv) : nullptr, *fpo = REAL(fpv);
  int *ro = INTEGER(rv);
  for (R_xlen_t i = 0; i < m; i++) {
    f[i] = 0;
    if (Q) Q[i] = 0;
  }
  // Scratch: the logarithms of the pilot first (NaN where the pilot is not
  // positive), then the kernel arguments.
  double *U = (double *) R_alloc((size_t) std::max<R_xlen_t>(n, 1), sizeof(double));
  double *lf = U;
  // The pilot at the observations, and its logarithm.
  for (R_xlen_t j = 0; j < n; j++) {
    double v;
    if (np == n) {
      v = pp[j];
    } else {
      double t = (px[j] - a0) / step;
      double c = std::floor(t);
      if (!(c >= 0)) c = 0;
      if (c > (double) (np - 2)) c = (double) (np - 2);
      R_xlen_t i = (R_xlen_t) c;
      double fr = std::min(1.0, std::max(0.0, t - c));
      v = pp[i] * (1 - fr) + pp[i + 1] * fr;
    }
    fpo[at(j)] = v;
    lf[j] = v > 0 ? std::log(v) : NAN;
  }
  // The geometric mean and the rungs.
  double sl = 0, sw = 0;
  for (R_xlen_t j = 0; j < n; j++) {
    double wj = pw ? pw[j] : 1;
    if (wj > 0 && lf[j] == lf[j]) {
      sl = sl + wj * lf[j];
      sw = sw + wj;
    }
  }
  const double lG = sw > 0 ? sl / sw : 0;
  const double scale = -0.5 * L / std::log(2.0);
  // The rung of sorted row j.
  auto rung_of = [&](R_xlen_t j) -> int {
    double wj = pw ? pw[j] : 1;
    if (!(wj > 0 && lf[j] == lf[j])) return 0;
    double t = std::min(clip, std::max(-clip, lf[j] - lG));
    double v = std::nearbyint(scale * t);
    if (v > 1e6) v = 1e6;
    if (v < -1e6) v = -1e6;
    return (int) v;
  };
  // The rungs in the sorted order, kept for the grouping below.
  int *rs = (int *) R_alloc((size_t) std::max<R_xlen_t>(n, 1), sizeof(int));
  int lo = 0, hi = 0;
  for (R_xlen_t j = 0; j < n; j++) {
    int r = rung_of(j);
    rs[j] = r;
    ro[at(j)] = r;
    lo = std::min(lo, r);
    hi = std::max(hi, r);
  }
  // The observations by rung (stable: each rung's in the sorted order).
  const R_xlen_t nr = (R_xlen_t) hi - lo + 1;
  R_xlen_t *start = (R_xlen_t *) R_alloc((size_t) (nr + 1), sizeof(R_xlen_t));
  for (R_xlen_t c = 0; c <= nr; c++) start[c] = 0;
  for (R_xlen_t j = 0; j < n; j++) start[rs[j] - lo + 1]++;
  R_xlen_t most = 0;
  for (R_xlen_t c = 0; c < nr; c++) {
    most = std::max(most, start[c + 1]);
    start[c + 1] += start[c];
  }
  double *xs = (double *) R_alloc((size_t) std::max<R_xlen_t>(n, 1), sizeof(double));
  // Unweighted: every rung reads the same run of ones.
  double *ws = (double *) R_alloc((size_t) std::max<R_xlen_t>(pw ? n : most, 1), sizeof(double));
  if (!pw)
    for (R_xlen_t t = 0; t < most; t++) ws[t] = 1;
  {
    R_xlen_t *fill = (R_xlen_t *) R_alloc((size_t) nr, sizeof(R_xlen_t));
    for (R_xlen_t c = 0; c < nr; c++) fill[c] = start[c];
    for (R_xlen_t j = 0; j < n; j++) {
      R_xlen_t t = fill[rs[j] - lo]++;
      xs[t] = px[j];
      if (pw) ws[t] = pw[j];
    }
  }
  // The grid in ascending order (NaN last).
  int *ord = (int *) R_alloc((size_t) std::max<R_xlen_t>(m, 1), sizeof(int));
  small_order(pg, m, ord);
  double zero = 0, res = 0;
  int classes = 0;
  // The sums of one rung at the grid points, walking the grid upwards: the
  // run [a, b) of |(x - g) / hc| <= w at each point, its ends carried.
  auto sweep = [&](const double *xc, const double *wc, R_xlen_t nc, double hc, double w,
                   const double *cd, double mul, double div, double *acc) -> bool {
    R_xlen_t a = 0, b = 0;
    for (R_xlen_t q = 0; q < m; q++) {
      const R_xlen_t i = ord[q];
      const double g = pg[i];
      if (!(g == g)) break;
      while (a < nc && !((xc[a] - g) / hc >= -w)) a++;
      if (a == nc) break;
      if (b < a) b = a;
      while (b < nc && !((xc[b] - g) / hc > w)) b++;
      if (b <= a) continue;
      for (R_xlen_t t = a; t < b; t++) U[t - a] = (xc[t] - g) / hc;
      double par[7] = {(double) (b - a), 1, 1, 1, cd[0], cd[1], cd[2]};
      if (!convol_into(par, U, wc + a, &zero, &res, 1)) return false;
      acc[i] = acc[i] + res * mul / div;
    }
    return true;
  };
  for (R_xlen_t c = 0; c < nr; c++) {
    R_xlen_t nc = start[c + 1] - start[c];
    if (nc == 0) continue;
    classes++;
    R_CheckUserInterrupt();
    const double *xc = xs + start[c], *wc = pw ? ws + start[c] : ws;
    const double hc = h * std::exp2((double) (c + lo) / L);
    if (!sweep(xc, wc, nc, hc, win, pc, 1, hc, f) ||
        (Q && !sweep(xc, wc, nc, hc * psq[3], winq, psq, psq[4], hc * hc, Q))) {
      UNPROTECT(1);
      return R_NilValue;
    }
  }
  SEXP info = SET_VECTOR_ELT(out, 4, Rf_allocVector(REALSXP, 2));
  REAL(info)[0] = lG;
  REAL(info)[1] = classes;
  UNPROTECT(1);
  return out;
}

// tl_vb_sort1(x, w, Y): the observations of one coordinate in ascending
// order (the stable radix order of the sums, ties in their order), with
// the weights (NULL or n values) and the rows of the response matrix (NULL
// or n x r) in that order. Returns list(x, w, Y, order): order the 1-based
// permutation, or NULL (and the inputs themselves) when x ascends already.
extern "C" SEXP tl_vb_sort1(SEXP x, SEXP W, SEXP Y) {
  const R_xlen_t n = XLENGTH(x);
  const double *px = real_arg(x, "x", n);
  if (n > 2147483647) Rf_error("'x' has too many observations");
  const double *pw = Rf_isNull(W) ? nullptr : real_arg(W, "W", n);
  R_xlen_t r = 0;
  const double *py = resp_arg(Y, n, &r);
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 4));
  if (is_sorted_values(px, n)) {
    SET_VECTOR_ELT(out, 0, x);
    SET_VECTOR_ELT(out, 1, W);
    SET_VECTOR_ELT(out, 2, Y);
    UNPROTECT(1);
    return out;
  }
  // The sort keys are formed in the sorted values' own vector, and the
  // values read back from them in place (the keys of -0 and NaN do not
  // give back their bits: then gathered from x).
  double *xs = REAL(SET_VECTOR_ELT(out, 0, Rf_allocVector(REALSXP, n)));
  std::uint64_t *k1 = (std::uint64_t *) (void *) xs;
  std::uint64_t *k2 = (std::uint64_t *) R_alloc((size_t) n, sizeof(std::uint64_t));
  std::uint32_t *o = (std::uint32_t *) R_alloc((size_t) n, sizeof(std::uint32_t));
  std::uint32_t *i2 = (std::uint32_t *) R_alloc((size_t) n, sizeof(std::uint32_t));
  bool special = false;
  radix_order(px, n, k1, o, k2, i2, &special);
  if (special)
    for (R_xlen_t j = 0; j < n; j++) xs[j] = px[o[j]];
  else
    for (R_xlen_t j = 0; j < n; j++) xs[j] = key_value(k1[j]);
  if (pw) {
    double *ws = REAL(SET_VECTOR_ELT(out, 1, Rf_allocVector(REALSXP, n)));
    for (R_xlen_t j = 0; j < n; j++) ws[j] = pw[o[j]];
  }
  if (py) {
    double *ys = REAL(SET_VECTOR_ELT(out, 2, Rf_allocMatrix(REALSXP, (int) n, (int) r)));
    for (R_xlen_t c = 0; c < r; c++)
      for (R_xlen_t j = 0; j < n; j++) ys[j + n * c] = py[o[j] + n * c];
  }
  int *po = INTEGER(SET_VECTOR_ELT(out, 3, Rf_allocVector(INTSXP, n)));
  for (R_xlen_t j = 0; j < n; j++) po[j] = (int) o[j] + 1;
  UNPROTECT(1);
  return out;
}
