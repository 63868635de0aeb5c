// sums.cpp - the kernel sums over the observations: the data in the
// library's layout, and convol over chunks of the grid, in process.
//
// tl_sums_prepare() puts the observations in the order of their first
// coordinate (a stable radix sort, skipped when they are sorted), divides
// them by the bandwidth as they are gathered, gathers the response columns
// in the same order, and sorts the scaled grid (stable, NaN last). It
// returns a "prepared job": an R list holding one raw vector (the arena)
// with the sorted coordinates, the permutation and the response matrix,
// the sorted grid, its order and the counts. All memory is R's, so an
// error or an interrupt leaves nothing behind, and forked children read
// the parent's arena as it is.
//
// tl_sums_chunk() runs convol for the sorted grid points ga..gb over the
// observations a..b (1-based rows that cover every window of the chunk):
// the library reads the arena in place, with no copy. convol addresses its
// arrays as n_obs x dim column-major, so a chunk is passed as the arrays
// from row a with the full row count n as their stride; its sweep never
// reads beyond row b + 1 (an observation right of every window of the
// chunk ends the sweep), which is inside the arena for b < n. A chunk that
// ends at the last row gets the arrays from row 1: the sweep then passes
// over the rows before a, which are left of every window, and forms the
// same sums.
#include "layer.h"
#include "sort.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#if !defined(_WIN32)
#include <sys/mman.h>
#include <unistd.h>
#endif


using namespace tavirel_layer;

namespace {

// Slots of the prepared job (an R list).
enum Slot {
  kArena = 0,  // raw vector: sorted scaled x, the order, the responses
  kX,          // the caller's x (kept alive; read when it is the layout)
  kCols,       // the caller's response columns (kept alive)
  kGrid,       // the scaled grid sorted by its first coordinate, m x d
  kOrder,      // its order: caller's 1-based rows, or NULL when sorted
  kInfo,       // the counts and offsets below
  kSlots
};

// Entries of the info vector.
enum Info {
  iN = 0, iM, iD, iR, iP, iQ, iForm,
  iSorted,     // the observations were sorted already (no permutation)
  iXOff,       // byte offset of the coordinates in the arena, -1: caller's x
  iOOff,       // byte offset of the permutation (uint32), -1: none
  iYOff,       // byte offset of the responses, -1: the caller's column 1
  iXOver,      // a scaled coordinate overflowed
  iGOver,      // a scaled grid coordinate overflowed
  iNaN,        // a NaN first coordinate (observations or grid): one call
  iVOff,       // byte offset of the sorted first coordinate as it is, -1: none
  iH1,         // the bandwidth the first coordinate was divided by (1: none)
  kInfoLen
};

struct Job {
  R_xlen_t n, m, d, r;
  double codes[3];
  const double *x;          // n x d, sorted, scaled
  const std::uint32_t *o;   // sorted row j is the caller's row o[j], or NULL
  const double *y;          // n x r, in the order of x
  const double *g;          // m x d, sorted, scaled
  const int *og;            // caller's row (1-based) of sorted grid row i
  const double *v;          // the first coordinate sorted, unscaled, or NULL
  double h1;                // the bandwidth of the first coordinate in x
  bool own_x;               // x is the job's own copy (sorted or scaled)
  bool nan;
};

Job job_of(SEXP prep) {
  if (TYPEOF(prep) != VECSXP || XLENGTH(prep) != kSlots)
    Rf_error("'prep' is not a prepared job");
  const double *info = real_arg(VECTOR_ELT(prep, kInfo), "info", kInfoLen);
  Job j;
  j.n = (R_xlen_t) info[iN];
  j.m = (R_xlen_t) info[iM];
  j.d = (R_xlen_t) info[iD];
  j.r = (R_xlen_t) info[iR];
  j.codes[0] = info[iP];
  j.codes[1] = info[iQ];
  j.codes[2] = info[iForm];
  SEXP arena = VECTOR_ELT(prep, kArena);
  unsigned char *base = arena == R_NilValue ? NULL : RAW(arena);
  if (!base && (info[iXOff] >= 0 || info[iOOff] >= 0 || info[iYOff] >= 0) &&
      info[iN] > 0)
    Rf_error("the prepared job has been released");
  j.x = info[iXOff] < 0 ? REAL(VECTOR_ELT(prep, kX))
                        : (const double *) (base + (std::size_t) info[iXOff]);
  j.o = info[iOOff] < 0 ? NULL
                        : (const std::uint32_t *) (base + (std::size_t) info[iOOff]);
  SEXP cols = VECTOR_ELT(prep, kCols);
  j.y = info[iYOff] >= 0 ? (const double *) (base + (std::size_t) info[iYOff])
        : TYPEOF(cols) == REALSXP ? REAL(cols)
        : XLENGTH(cols) > 0 ? REAL(VECTOR_ELT(cols, 0)) : NULL;
  j.g = REAL(VECTOR_ELT(prep, kGrid));
  SEXP og = VECTOR_ELT(prep, kOrder);
  j.og = og == R_NilValue ? NULL : INTEGER(og);
  j.nan = info[iNaN] != 0;
  j.v = info[iVOff] < 0 ? NULL : (const double *) (base + (std::size_t) info[iVOff]);
  j.h1 = info[iH1];
  j.own_x = info[iXOff] >= 0;
  return j;
}

std::size_t round8(std::size_t b) { return (b + 7) & ~(std::size_t) 7; }

// The edge correction reads the sorted first coordinate from one array
// (not through the order) when there are at most this many observations
// per grid point (edge.cpp).
const double kKeepSorted = 256;

// The arena of the last large job, kept for the next one: fresh memory is
// faulted in page by page by the system, which costs about as much as the
// sort itself, so a sequence of calls on large data reuses one block. It
// is lent to one job at a time (busy), and taken only when it is at most
// twice the size needed; a job that releases a larger fresh arena leaves
// that one instead. Memory of R's (a preserved raw vector).
//
// While it is idle, a cached arena of 32 MB or more is left out of forked
// children (MADV_DONTFORK on its whole pages): fork() copies the page
// tables of the parent's memory, about 5 ms per 100 MB, for every child,
// and a child of a job on forked cores never reads an idle arena. (The
// system allocator maps blocks that large on their own; smaller ones
// cost a fork little.) A job that
// takes it lets children inherit it again (they read a busy arena in
// place). A forked child finds the cache of its parent without those
// pages and never uses it nor gives it back (arena_pid: the process that
// cached it); the parent lets children inherit the pages again before it
// gives the arena back to R, whose allocator may reuse them.
SEXP arena_cache = NULL;
bool arena_busy = false;
const std::size_t kCacheMin = (std::size_t) 64 << 10;
const std::size_t kCacheMax = (std::size_t) 2 << 30;
#if !defined(_WIN32)
pid_t arena_pid = 0;
#endif

const std::size_t kNoForkMin = (std::size_t) 32 << 20;

void arena_inherit(SEXP arena, bool inherit) {
#if !defined(_WIN32) && defined(MADV_DONTFORK)
  if ((std::size_t) XLENGTH(arena) < kNoForkMin) return;
  long page = sysconf(_SC_PAGESIZE);
  if (page <= 0) return;
  std::uintptr_t p = (std::uintptr_t) RAW(arena), e = p + (std::uintptr_t) XLENGTH(arena);
  std::uintptr_t pg = (std::uintptr_t) page;
  std::uintptr_t a = (p + pg - 1) & ~(pg - 1), b = e & ~(pg - 1);
  if (b > a) madvise((void *) a, b - a, inherit ? MADV_DOFORK : MADV_DONTFORK);
#else
  (void) arena;
  (void) inherit;
#endif
}

SEXP arena_take(std::size_t total) {
#if !defined(_WIN32)
  if (arena_cache && arena_pid != getpid()) {
    // Inherited from the parent, with its pages left out: not ours, and
    // never given back (its memory must not be reused here).
    arena_cache = NULL;
    arena_busy = false;
  }
#endif
  if (arena_cache && !arena_busy && total >= kCacheMin &&
      (std::size_t) XLENGTH(arena_cache) >= total &&
      (std::size_t) XLENGTH(arena_cache) <= 2 * total) {
    arena_busy = true;
    arena_inherit(arena_cache, true);
    return arena_cache;
  }
  return Rf_allocVector(RAWSXP, (R_xlen_t) total);
}

}  // namespace

namespace tavirel_layer {

R_xlen_t prep_rows(SEXP prep) {
  return is_split(prep) ? split_rows(prep) : job_of(prep).n;
}
const std::uint32_t *prep_order(SEXP prep) {
  return is_split(prep) ? split_order(prep) : job_of(prep).o;
}
const double *prep_sorted_first(SEXP prep) {
  return is_split(prep) ? NULL : job_of(prep).v;
}
const double *prep_sorted_scaled(SEXP prep, double *h) {
  if (is_split(prep)) return NULL;
  Job j = job_of(prep);
  if (!j.o || !j.own_x) return NULL;
  *h = j.h1;
  return j.x;
}

SEXP scaled_grid(const double *pg, R_xlen_t m, R_xlen_t d, const double *h, bool unit,
                 double *gs, bool *gover) {
  *gover = false;
  for (R_xlen_t k = 0; k < d; k++) {
    double hk = h ? h[k] : 1;
    bool divide = h && !unit;
    for (R_xlen_t i = 0; i < m; i++)
      gs[i + k * m] = divide ? pg[i + k * m] / hk : pg[i + k * m];
    if (h && hk < 1)
      for (R_xlen_t i = 0; i < m; i++) *gover = *gover || !std::isfinite(gs[i + k * m]);
  }
  int *og = (int *) R_alloc(m > 0 ? m : 1, sizeof(int));
  small_order(gs, m, og);
  bool gsorted = true;
  for (R_xlen_t i = 0; i < m; i++) gsorted = gsorted && og[i] == i;
  if (gsorted) return R_NilValue;
  double *tmp = (double *) R_alloc(m, sizeof(double));
  for (R_xlen_t k = 0; k < d; k++) {
    double *col = gs + k * m;
    for (R_xlen_t i = 0; i < m; i++) tmp[i] = col[og[i]];
    std::memcpy(col, tmp, 8 * (std::size_t) m);
  }
  SEXP ogs = Rf_allocVector(INTSXP, m);
  for (R_xlen_t i = 0; i < m; i++) INTEGER(ogs)[i] = og[i] + 1;
  return ogs;
}

}  // namespace tavirel_layer

// tl_sums_prepare(x, cols, grid, h, codes): x an n x d matrix (a vector
// when d = 1) of doubles; cols a list of r response columns, each a double
// vector of length n or one number (a constant column); grid m x d; h NULL
// (the coordinates as they are) or one positive bandwidth per coordinate;
// codes c(p, q, form).
extern "C" SEXP tl_sums_prepare(SEXP x, SEXP cols, SEXP grid, SEXP h,
                                SEXP codes) {
  return prepare_job(x, cols, grid, h, codes, NULL);
}

// tl_sums_prepare() for a caller that has found the range of the first
// coordinate already (range: its smallest and largest value, every value
// finite; or NULL).
SEXP tavirel_layer::prepare_job(SEXP x, SEXP cols, SEXP grid, SEXP h, SEXP codes,
                                const double *range) {
  const double *px = real_arg(x, "x");
  const double *pg = real_arg(grid, "grid");
  const double *pc = real_arg(codes, "codes", 3);
  const R_xlen_t n = rows_of(x), d = cols_of(x);
  R_xlen_t m;
  if (d < 1) Rf_error("'x' must have at least one column");
  if (n > 2147483647) Rf_error("too many observations for the library");
  if (Rf_isMatrix(grid)) {
    if (Rf_ncols(grid) != d) Rf_error("'grid' must have %d columns", (int) d);
    m = Rf_nrows(grid);
  } else {
    if (d != 1) Rf_error("'grid' must be a matrix with %d columns", (int) d);
    m = XLENGTH(grid);
  }
  // The response columns: a list of columns, each of length n or one
  // number (a constant column), or an n x r matrix.
  bool ymat = TYPEOF(cols) == REALSXP;
  R_xlen_t r;
  if (ymat) {
    if (!Rf_isMatrix(cols) || Rf_nrows(cols) != n)
      Rf_error("'cols' must be a list or a matrix with %.0f rows", (double) n);
    r = Rf_ncols(cols);
  } else {
    if (TYPEOF(cols) != VECSXP) Rf_error("'cols' must be a list or a matrix");
    r = cols_list_arg(cols, n);
  }
  auto col_ptr = [&](R_xlen_t c) -> const double * {
    return ymat ? REAL(cols) + c * n : REAL(VECTOR_ELT(cols, c));
  };
  auto col_len = [&](R_xlen_t c) -> R_xlen_t {
    return ymat ? n : XLENGTH(VECTOR_ELT(cols, c));
  };
  const double *ph = NULL;
  if (h != R_NilValue) {
    ph = real_arg(h, "h", d);
    for (R_xlen_t k = 0; k < d; k++)
      if (!(ph[k] > 0) || !std::isfinite(ph[k]))
        Rf_error("'h' must be positive and finite");
  }

  bool sorted = is_sorted_values(px, n);
  bool unit = true;
  if (ph)
    for (R_xlen_t k = 0; k < d; k++) unit = unit && ph[k] == 1;
  bool own_x = !sorted || !unit;
  // Sorted responses are read where they are: a matrix, or one column.
  bool own_y = !(sorted && (ymat || (r == 1 && col_len(0) == n && n > 1)));
  if (r == 0) own_y = false;
  std::size_t nn = (std::size_t) n;
  std::size_t xbytes = own_x ? 8 * nn * (std::size_t) d : 0;
  std::size_t obytes = sorted ? 0 : round8(4 * nn);
  // The sorted first coordinate as it is, for the edge correction's
  // searches, where it reads it (small data beside the grid; edge.cpp).
  // One dimension: the sort by value may write the arrays as it sorts
  // (value_order_scaled()); its counts lie after the responses. The edge
  // correction then searches the scaled coordinates (edge.cpp).
  bool try_fused = !sorted && d == 1 && n > 512 && n <= ((R_xlen_t) 1 << 19);
  std::size_t cbytes = try_fused ? 8 * nn : 0;
  bool keep_v = !sorted && !try_fused && (double) n <= kKeepSorted * (double) m;
  std::size_t vbytes = keep_v ? 8 * nn : 0;
  std::size_t ybytes = own_y ? 8 * nn * (std::size_t) r : 0;
  std::size_t sbytes = sorted ? 0 : 12 * nn;   // the sort's second buffers
  std::size_t rest = ybytes + cbytes > sbytes ? ybytes + cbytes : sbytes;
  std::size_t total = xbytes + obytes + vbytes + rest;

  SEXP prep = PROTECT(Rf_allocVector(VECSXP, kSlots));
  SEXP info_s = PROTECT(Rf_allocVector(REALSXP, kInfoLen));
  SET_VECTOR_ELT(prep, kInfo, info_s);
  double *info = REAL(info_s);
  SET_VECTOR_ELT(prep, kX, x);
  SET_VECTOR_ELT(prep, kCols, cols);
  unsigned char *base = NULL;
  if (total > 0) {
    SEXP arena = arena_take(total);
    SET_VECTOR_ELT(prep, kArena, arena);
    base = RAW(arena);
  }
  double *xs = own_x ? (double *) base : NULL;
  std::uint32_t *o = sorted ? NULL : (std::uint32_t *) (base + xbytes);
  double *vs = keep_v ? (double *) (base + xbytes + obytes) : NULL;
  unsigned char *rbase = base + xbytes + obytes + vbytes;
  double *ys = own_y ? (double *) rbase : NULL;

  // The order of the first coordinate; its sorted keys land in the first
  // column of the coordinates, and are their values unless x holds a NaN
  // or a -0.
  bool special = true;
  bool xover = false;
  // The column carried by the sort: the first that is not a constant.
  R_xlen_t ycol = -1;
  for (R_xlen_t c = 0; c < r && ycol < 0; c++)
    if (col_len(c) == n) ycol = c;
  bool fused = try_fused &&
               value_order_scaled(px, n, ph ? ph[0] : 1, ycol >= 0 ? col_ptr(ycol) : NULL, xs,
                                  o, vs, ycol >= 0 ? ys + ycol * n : NULL,
                                  (std::uint32_t *) (rbase + ybytes), &xover, range);
  if (fused && !(ph && ph[0] < 1)) xover = false;
  if (!sorted && !fused)
    radix_order(px, n, (std::uint64_t *) xs, o, (std::uint64_t *) rbase,
                (std::uint32_t *) (rbase + 8 * nn), &special);

  // The coordinates in sweep order, divided by the bandwidth (not when it
  // is 1, as R's x / h would give the same but for NaN payloads).
  if (own_x && !fused) {
    for (R_xlen_t k = 0; k < d; k++) {
      const double *src = px + k * n;
      double *dst = xs + k * n;
      double hk = ph ? ph[k] : 1;
      if (sorted) {
        if (hk != 1) for (R_xlen_t j = 0; j < n; j++) dst[j] = src[j] / hk;
        else std::memcpy(dst, src, 8 * nn);
      } else if (k == 0 && !special) {
        const std::uint64_t *key = (const std::uint64_t *) dst;
        if (vs) for (R_xlen_t j = 0; j < n; j++) vs[j] = key_value(key[j]);
        const double *val = vs;
        if (vs && hk != 1) for (R_xlen_t j = 0; j < n; j++) dst[j] = val[j] / hk;
        else if (vs) std::memcpy(dst, val, 8 * nn);
        else if (hk != 1) for (R_xlen_t j = 0; j < n; j++) dst[j] = key_value(key[j]) / hk;
        else for (R_xlen_t j = 0; j < n; j++) dst[j] = key_value(key[j]);
      } else {
        if (k == 0 && vs) for (R_xlen_t j = 0; j < n; j++) vs[j] = src[o[j]];
        if (hk != 1) for (R_xlen_t j = 0; j < n; j++) dst[j] = src[o[j]] / hk;
        else for (R_xlen_t j = 0; j < n; j++) dst[j] = src[o[j]];
      }
      if (ph && hk < 1) {
        // Each term is 0, or NaN for an infinite value: four sums in turn.
        double acc[4] = {0, 0, 0, 0};
        R_xlen_t j = 0;
        for (; j + 4 <= n; j += 4)
          for (int t = 0; t < 4; t++) acc[t] += dst[j + t] - dst[j + t];
        for (; j < n; j++) acc[0] += dst[j] - dst[j];
        double all = acc[0] + acc[1] + acc[2] + acc[3];
        xover = xover || all != 0 || all != all;
      }
    }
  }
  // The response columns in the same order; a constant column is filled.
  if (own_y) {
    for (R_xlen_t c = 0; c < r; c++) {
      const double *src = col_ptr(c);
      double *dst = ys + c * n;
      if (fused && c == ycol) continue;
      if (col_len(c) == 1 && n != 1) {
        double val = src[0];
        for (R_xlen_t j = 0; j < n; j++) dst[j] = val;
      } else if (sorted) {
        std::memcpy(dst, src, 8 * nn);
      } else {
        for (R_xlen_t j = 0; j < n; j++) dst[j] = src[o[j]];
      }
    }
  }

  // The grid, scaled and sorted by its first coordinate.
  SEXP gs = PROTECT(Rf_allocMatrix(REALSXP, (int) m, (int) d));
  SET_VECTOR_ELT(prep, kGrid, gs);
  double *pgs = REAL(gs);
  bool gover = false;
  SEXP ogs = scaled_grid(pg, m, d, ph, unit, pgs, &gover);
  if (ogs != R_NilValue) SET_VECTOR_ELT(prep, kOrder, ogs);

  const double *x0 = own_x ? xs : px;
  bool nan = (n > 0 && x0[n - 1] != x0[n - 1]) || (m > 0 && pgs[m - 1] != pgs[m - 1]);
  info[iN] = (double) n;
  info[iM] = (double) m;
  info[iD] = (double) d;
  info[iR] = (double) r;
  info[iP] = pc[0];
  info[iQ] = pc[1];
  info[iForm] = pc[2];
  info[iSorted] = sorted;
  info[iXOff] = own_x ? 0 : -1;
  info[iOOff] = sorted ? -1 : (double) xbytes;
  info[iYOff] = own_y ? (double) (xbytes + obytes + vbytes) : -1;
  info[iXOver] = xover;
  info[iGOver] = gover;
  info[iNaN] = nan;
  info[iVOff] = keep_v ? (double) (xbytes + obytes) : -1;
  info[iH1] = ph ? ph[0] : 1;
  UNPROTECT(3);
  return prep;
}

// The flags of a prepared job: c(x overflowed, grid overflowed, a NaN first
// coordinate, the observations were sorted).
extern "C" SEXP tl_sums_flags(SEXP prep) {
  job_of(prep);
  const double *info = REAL(VECTOR_ELT(prep, kInfo));
  SEXP out = PROTECT(Rf_allocVector(LGLSXP, 4));
  LOGICAL(out)[0] = info[iXOver] != 0;
  LOGICAL(out)[1] = info[iGOver] != 0;
  LOGICAL(out)[2] = info[iNaN] != 0;
  LOGICAL(out)[3] = info[iSorted] != 0;
  UNPROTECT(1);
  return out;
}

// For each sorted grid point, the number of observations whose first
// coordinate lies within w of its own (the first coordinates of both
// sorted and free of NaN): #{x <= g + w} - #{x < g - w}.
extern "C" SEXP tl_window_counts(SEXP prep, SEXP w_) {
  Job j = job_of(prep);
  double w = REAL(w_)[0];
  SEXP out = PROTECT(Rf_allocVector(REALSXP, j.m));
  double *po = REAL(out);
  for (R_xlen_t i = 0; i < j.m; i++) {
    double g = j.g[i];
    po[i] = (double) (count_upto(j.x, j.n, g + w) - count_below(j.x, j.n, g - w));
  }
  UNPROTECT(1);
  return out;
}

// The observations of the chunks of sorted grid points starts[k]..ends[k]
// (1-based): rows a..b (2 x k, 1-based) with every observation that can
// lie in a window of the chunk, glo - w <= x <= ghi + w up to the rounding
// of the difference. The margin of w plus a few units in the last place
// covers that rounding; a bound that comes out NaN (an infinite grid
// point) is widened to all of the data.
extern "C" SEXP tl_chunk_rows(SEXP prep, SEXP starts, SEXP ends, SEXP w_) {
  Job j = job_of(prep);
  double w = REAL(w_)[0];
  R_xlen_t k = XLENGTH(starts);
  const double *ps = real_arg(starts, "starts", -1);
  const double *pe = real_arg(ends, "ends", k);
  SEXP out = PROTECT(Rf_allocMatrix(REALSXP, 2, (int) k));
  double *po = REAL(out);
  for (R_xlen_t c = 0; c < k; c++) {
    R_xlen_t s = (R_xlen_t) ps[c] - 1, e = (R_xlen_t) pe[c] - 1;
    if (s < 0 || e >= j.m || s > e) Rf_error("chunk %d is outside the grid", (int) c + 1);
    double glo = j.g[s], ghi = j.g[e];
    double lo = glo - (2 * w + 8 * DBL_EPSILON * std::fabs(glo));
    double hi = ghi + (2 * w + 8 * DBL_EPSILON * std::fabs(ghi));
    if (lo != lo) lo = -INFINITY;
    if (hi != hi) hi = INFINITY;
    po[2 * c] = (double) (count_below(j.x, j.n, lo) + 1);
    po[2 * c + 1] = (double) count_upto(j.x, j.n, hi);
  }
  UNPROTECT(1);
  return out;
}

// convol for the sorted grid points ga..gb over the observations a..b
// (1-based; see the top of this file), or over all of them when a > b is
// not given (a = 1, b = n). Returns the (gb - ga + 1) x r sums, or NULL
// when the library wrote nothing (no scratch memory).
extern "C" SEXP tl_sums_chunk(SEXP prep, SEXP ga_, SEXP gb_, SEXP a_, SEXP b_) {
  Job j = job_of(prep);
  R_xlen_t ga = (R_xlen_t) count_arg(ga_, "ga", 1) - 1;
  R_xlen_t gb = (R_xlen_t) count_arg(gb_, "gb", 0) - 1;
  R_xlen_t a = (R_xlen_t) count_arg(a_, "a", 1) - 1;
  R_xlen_t b = (R_xlen_t) count_arg(b_, "b", 0) - 1;
  if (gb >= j.m || gb < ga - 1) Rf_error("the chunk's grid points are outside the grid");
  if (b >= j.n) Rf_error("the chunk's observations are outside the data");
  R_xlen_t mk = gb - ga + 1;
  SEXP res = PROTECT(Rf_allocMatrix(REALSXP, (int) mk, (int) j.r));
  if (mk == 0 || j.r == 0) {
    UNPROTECT(1);
    return res;
  }
  // Rows a..b from row a with stride n, unless the chunk reaches the last
  // row; no rows: n_obs = 0.
  R_xlen_t off = (b < a) ? 0 : (b + 1 < j.n ? a : 0);
  double nobs = (b < a) ? 0 : (double) j.n;
  double par[7] = {nobs, (double) mk, (double) j.d, (double) j.r,
                   j.codes[0], j.codes[1], j.codes[2]};
  double *pr = REAL(res);
  // The chunk's grid points (convol reads them as an mk x d matrix).
  const double *gk = j.g + ga;
  if (j.d > 1 && mk < j.m) {
    double *t = (double *) R_alloc(mk * j.d, sizeof(double));
    for (R_xlen_t k = 0; k < j.d; k++)
      std::memcpy(t + k * mk, j.g + ga + k * j.m, 8 * (std::size_t) mk);
    gk = t;
  }
  if (!convol_into(par, j.x + off, j.y + off, gk, pr, mk * j.r)) {
    UNPROTECT(1);
    return R_NilValue;
  }
  UNPROTECT(1);
  return res;
}

// The m x r sums in sorted grid order put back in the caller's order of
// the grid points.
extern "C" SEXP tl_sums_unsort(SEXP prep, SEXP res) {
  Job j = job_of(prep);
  const double *pr = real_arg(res, "res", j.m * j.r);
  SEXP out = PROTECT(Rf_allocMatrix(REALSXP, (int) j.m, (int) j.r));
  double *po = REAL(out);
  for (R_xlen_t c = 0; c < j.r; c++)
    for (R_xlen_t i = 0; i < j.m; i++)
      po[(j.og ? j.og[i] - 1 : i) + c * j.m] = pr[i + c * j.m];
  UNPROTECT(1);
  return out;
}

// The sorted scaled observations and the responses of a prepared job as R
// matrices, list(x = n x d, y = n x r): what a cluster worker receives.
extern "C" SEXP tl_sums_arrays(SEXP prep) {
  Job j = job_of(prep);
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 2));
  SEXP x = Rf_allocMatrix(REALSXP, (int) j.n, (int) j.d);
  SET_VECTOR_ELT(out, 0, x);
  if (j.n * j.d > 0) std::memcpy(REAL(x), j.x, 8 * (std::size_t) (j.n * j.d));
  SEXP y = Rf_allocMatrix(REALSXP, (int) j.n, (int) j.r);
  SET_VECTOR_ELT(out, 1, y);
  if (j.n * j.r > 0) std::memcpy(REAL(y), j.y, 8 * (std::size_t) (j.n * j.r));
  SEXP nm = PROTECT(Rf_allocVector(STRSXP, 2));
  SET_STRING_ELT(nm, 0, Rf_mkChar("x"));
  SET_STRING_ELT(nm, 1, Rf_mkChar("y"));
  Rf_setAttrib(out, R_NamesSymbol, nm);
  UNPROTECT(2);
  return out;
}

// The end of a prepared job: its arena goes back to (or becomes) the cache
// of the next job, and the job can no longer be run.
extern "C" SEXP tl_sums_release(SEXP prep) {
  if (TYPEOF(prep) != VECSXP || XLENGTH(prep) != kSlots) return R_NilValue;
  SEXP arena = VECTOR_ELT(prep, kArena);
  if (arena == R_NilValue) return R_NilValue;
  if (arena == arena_cache) {
    arena_busy = false;
    arena_inherit(arena, false);
  } else if (!arena_busy && (std::size_t) XLENGTH(arena) >= kCacheMin &&
             (std::size_t) XLENGTH(arena) <= kCacheMax) {
    if (arena_cache) {
      arena_inherit(arena_cache, true);
      R_ReleaseObject(arena_cache);
    }
    R_PreserveObject(arena);
    arena_cache = arena;
    arena_inherit(arena, false);
#if !defined(_WIN32)
    arena_pid = getpid();
#endif
  }
  SET_VECTOR_ELT(prep, kArena, R_NilValue);
  return R_NilValue;
}

// Drops the cached arena (when the layer is unloaded).
extern "C" SEXP tl_sums_forget(void) {
  if (arena_cache && !arena_busy) {
#if !defined(_WIN32)
    if (arena_pid == getpid()) {
      arena_inherit(arena_cache, true);
      R_ReleaseObject(arena_cache);
    }
#else
    R_ReleaseObject(arena_cache);
#endif
    arena_cache = NULL;
  }
  return R_NilValue;
}
