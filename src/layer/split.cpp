// split.cpp - a job of kernel sums split over forked processes, whose data
// the processes prepare themselves.
//
// The serial way (sums.cpp) sorts all observations by their first
// coordinate in one process before any sum is formed. Here the parent
// only reads the first coordinate twice (its range, then a histogram of
// `nbins` equal bins over that range) and maps one shared block of memory
// for the sorted data. Each of the k forked workers then takes one bucket:
// the observations of a run of consecutive bins, about n / k of them,
// found by a pass over the caller's first coordinate in the caller's row
// order; it sorts them (the stable radix sort of sort.h), divides them by
// the bandwidth and gathers them and their response columns into the
// bucket's rows of the shared block. The bin of a value is a
// non-decreasing function of it, so every observation of a bucket sorts
// before every observation of the next one, and the buckets laid end to
// end are the stable order of all observations: the very order (ties in
// the caller's order, -0 equal to +0) and the very values that
// tl_sums_prepare() gives, so every grid point's sum runs over the same
// observations in the same order and has the same bits. The workers then
// sum chunks of the grid as tl_sums_chunk() does, reading the shared rows
// in place; a chunk waits only for the buckets whose rows its sweep can
// read (a flag per bucket in the shared block), so a worker whose chunk
// lies among the buckets already sorted does not wait for the others.
//
// The histogram also gives the parent an estimate of each grid point's
// window count (linear within a bin), for the chunk plan; and the order of
// all rows, in the shared block once the workers are done, serves the
// window-edge correction (edge.cpp) as a prepared job's order does.
//
// All the parent's memory but the shared block is R's; the block is
// given back by tl_split_release() or, failing that, by the handle's
// finalizer. The block of the last large job is kept for the next one (as
// sums.cpp keeps its arena): fresh shared memory is faulted in page by
// page by the workers and freed page by page by the parent, which costs a
// good part of the preparation itself. Workers map nothing and free
// nothing: they end.
//
// The file also holds the one setting of R's event loop that the other
// kind of forked helper needs, the courier of a cluster call
// (R/parallel.R): tl_socket_poll().
#include "layer.h"
#include "sort.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>

#if !defined(_WIN32)
#include <R_ext/eventloop.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

using namespace tavirel_layer;

namespace {

const int kMagic = 0x5e11a7;
const R_xlen_t kMaxBuckets = 4096;
// Rows after the last one a chunk sums that must be in place before the
// library reads the chunk: more than its check of the order (blocks of
// 1024) and its search for a window's end (blocks of 16) read ahead.
const R_xlen_t kReadAhead = 2048;

// The state of a split job, in a raw vector held by the handle.
struct Split {
  int magic;
  R_xlen_t n, m, d, r;
  double codes[3];
  const double *x;          // the caller's observations, n x d
  const double *h;          // one bandwidth per coordinate, or NULL
  const double *g;          // the grid scaled and sorted, m x d
  SEXP cols;                // the caller's response columns (a list)
  // The bins of the first coordinate: bin(v) = floor((v - lo) * inv),
  // at most nbins - 1 (inv = 0: one bin).
  double lo, hi, inv;
  R_xlen_t nbins;
  const double *count;      // observations per bin
  // The buckets: bucket b holds the bins bin0[b] .. bin0[b + 1] - 1 and
  // the sorted rows off[b] .. off[b + 1] - 1.
  R_xlen_t k;
  R_xlen_t bin0[kMaxBuckets + 1];
  R_xlen_t off[kMaxBuckets + 1];
  // thr[b]: the smallest value whose bin is bin0[b] or more (-Inf for bin
  // 0, +Inf past the last bin), so that bucket b holds exactly the values
  // v with thr[b] <= v < thr[b + 1].
  double thr[kMaxBuckets + 1];
  // How long a chunk waits for the buckets it reads, in seconds.
  double timeout;
  // The shared block: a flag per bucket in place, the order (caller's
  // 0-based rows), the scaled coordinates n x d and the responses n x r.
  unsigned char *block;
  std::size_t bytes;
  int *ready;
  std::uint32_t *o;
  double *xs;
  double *ys;
};

// The kept block: lent to one job at a time (busy), taken when it is at
// most twice the size needed.
struct Kept {
  unsigned char *block;
  std::size_t bytes;
  bool busy;
};
Kept kept = {NULL, 0, false};
const std::size_t kKeepMin = (std::size_t) 8 << 20;
const std::size_t kKeepMax = (std::size_t) 2 << 30;

Split *split_of(SEXP handle) {
  if (TYPEOF(handle) != EXTPTRSXP) Rf_error("'handle' is not a split job");
  Split *s = (Split *) R_ExternalPtrAddr(handle);
  if (!s || s->magic != kMagic) Rf_error("'handle' is not a split job");
  return s;
}

inline R_xlen_t bin_of(const Split &s, double v) {
  if (s.inv == 0) return 0;
  double t = (v - s.lo) * s.inv;
  if (!(t < (double) s.nbins)) return s.nbins - 1;
  return t > 0 ? (R_xlen_t) t : 0;
}

// The smallest double whose bin is B or more: bisection over the doubles
// between the smallest and the largest observation in the order of their
// sort keys (sort.h), in which bin_of() does not decrease.
double threshold(const Split &s, R_xlen_t B) {
  if (B <= 0) return -INFINITY;
  if (B >= s.nbins || s.inv == 0) return INFINITY;
  std::uint64_t a = sort_key(s.lo), b = sort_key(s.hi);
  if (bin_of(s, s.hi) < B) return INFINITY;
  while (b - a > 1) {
    std::uint64_t mid = a + (b - a) / 2;
    if (bin_of(s, key_value(mid)) >= B) b = mid; else a = mid;
  }
  return key_value(b);
}

void unmap(Split *s) {
#if !defined(_WIN32)
  if (s->block && s->block == kept.block) {
    kept.busy = false;
  } else if (s->block && !kept.busy && s->bytes >= kKeepMin && s->bytes <= kKeepMax) {
    if (kept.block) munmap(kept.block, kept.bytes);
    kept.block = s->block;
    kept.bytes = s->bytes;
  } else if (s->block) {
    munmap(s->block, s->bytes);
  }
#endif
  s->block = NULL;
  s->ready = NULL;
  s->o = NULL;
  s->xs = NULL;
  s->ys = NULL;
}

void finalize(SEXP handle) {
  Split *s = (Split *) R_ExternalPtrAddr(handle);
  if (s && s->magic == kMagic) unmap(s);
}

std::size_t round8(std::size_t b) { return (b + 7) & ~(std::size_t) 7; }

double seconds_now() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double) ts.tv_sec + 1e-9 * (double) ts.tv_nsec;
}

// The bucket holding the value v: the last b with thr[b] <= v (0 when
// none).
R_xlen_t bucket_of(const Split &s, double v) {
  R_xlen_t lo = 0, hi = s.k;   // thr[lo] <= v, or lo = 0
  while (hi - lo > 1) {
    R_xlen_t mid = lo + (hi - lo) / 2;
    if (s.thr[mid] <= v) lo = mid; else hi = mid;
  }
  return lo;
}

// True once buckets a..b are in place; false after s.timeout seconds.
bool wait_buckets(const Split &s, R_xlen_t a, R_xlen_t b) {
  double t0 = -1;
  for (R_xlen_t t = a; t <= b; t++) {
    while (!__atomic_load_n(s.ready + t, __ATOMIC_ACQUIRE)) {
      double now = seconds_now();
      if (t0 < 0) t0 = now;
      else if (now - t0 > s.timeout) return false;
#if !defined(_WIN32)
      usleep(100);
#endif
    }
  }
  return true;
}

// The largest |v[j]| of n values, in one pass; 0 for none, NaN when one
// of them is NaN (or NA).
double abs_max(const double *v, R_xlen_t n) {
  double big = 0;
  bool nan = false;
  for (R_xlen_t j = 0; j < n; j++) {
    double a = std::fabs(v[j]);
    nan = nan || a != a;
    big = a > big ? a : big;
  }
  return nan ? R_NaN : big;
}

}  // namespace

namespace tavirel_layer {

bool is_split(SEXP prep) { return TYPEOF(prep) == EXTPTRSXP; }
R_xlen_t split_rows(SEXP handle) { return split_of(handle)->n; }
const std::uint32_t *split_order(SEXP handle) {
  Split *s = split_of(handle);
  if (!s->o) Rf_error("the split job has been released");
  return s->o;
}

}  // namespace tavirel_layer

// tl_split_setup(x, cols, grid, h, codes, nbins): x n x d (a vector when
// d = 1), cols a list of r double columns of length n or 1, grid m x d,
// h one positive bandwidth per coordinate, codes c(p, q, form). NULL when
// the first coordinate of x or of the grid is not finite everywhere (the
// serial way decides those). Otherwise list(handle, estimated window count
// of each sorted grid point, the grid's order (caller's 1-based rows, NULL
// when sorted), c(x overflowed, grid overflowed)); the overflow flags are
// tl_sums_prepare()'s.
extern "C" SEXP tl_split_setup(SEXP x, SEXP cols, SEXP grid, SEXP h_, SEXP codes,
                               SEXP nbins_) {
  const double *px = real_arg(x, "x");
  const double *pg = real_arg(grid, "grid");
  const double *pc = real_arg(codes, "codes", 3);
  const R_xlen_t n = rows_of(x), d = cols_of(x), m = rows_of(grid);
  if (d < 1 || cols_of(grid) != d) Rf_error("'grid' must have %d columns", (int) d);
  if (n > 2147483647) Rf_error("too many observations for the library");
  const double *h = real_arg(h_, "h", d);
  R_xlen_t r = cols_list_arg(cols, n);
  for (R_xlen_t k = 0; k < d; k++)
    if (!(h[k] > 0) || !std::isfinite(h[k])) Rf_error("'h' must be positive and finite");
  R_xlen_t nbins = (R_xlen_t) count_arg(nbins_, "nbins", 1);

  // The range of the first coordinate, and the overflow test of the
  // scaled coordinates: |x| / h is not finite for some x exactly when it
  // is not for the largest |x| (or a coordinate holds NaN).
  double lo = INFINITY, hi = -INFINITY;
  for (R_xlen_t j = 0; j < n; j++) {
    double v = px[j];
    if (!std::isfinite(v)) return R_NilValue;
    lo = v < lo ? v : lo;
    hi = v > hi ? v : hi;
  }
  for (R_xlen_t i = 0; i < m; i++)
    if (!std::isfinite(pg[i])) return R_NilValue;
  bool xover = false, gover = false;
  for (R_xlen_t k = 0; k < d; k++) {
    if (!(h[k] < 1)) continue;
    double amax = abs_max(px + k * n, n);
    xover = xover || !std::isfinite(amax / h[k]);  // NaN included
  }

  SEXP out = PROTECT(Rf_allocVector(VECSXP, 4));
  SEXP sv = PROTECT(Rf_allocVector(RAWSXP, sizeof(Split)));
  Split *s = (Split *) RAW(sv);
  std::memset((void *) s, 0, sizeof(Split));
  s->magic = kMagic;
  s->n = n;
  s->m = m;
  s->d = d;
  s->r = r;
  for (int t = 0; t < 3; t++) s->codes[t] = pc[t];
  s->x = px;
  s->h = h;
  s->cols = cols;

  // The grid divided by the bandwidth and sorted by its first coordinate,
  // as tl_sums_prepare() does it.
  bool unit = true;
  for (R_xlen_t k = 0; k < d; k++) unit = unit && h[k] == 1;
  SEXP gs = PROTECT(Rf_allocMatrix(REALSXP, (int) m, (int) d));
  double *pgs = REAL(gs);
  SEXP ogs = scaled_grid(pg, m, d, h, unit, pgs, &gover);
  if (ogs != R_NilValue) SET_VECTOR_ELT(out, 2, ogs);
  s->g = pgs;

  // The histogram of the first coordinate.
  s->nbins = nbins;
  s->lo = lo;
  s->hi = hi;
  double width = hi - lo;
  s->inv = (width > 0 && std::isfinite(width) && std::isfinite((double) nbins / width))
           ? (double) nbins / width : 0;
  SEXP cnt = PROTECT(Rf_allocVector(REALSXP, nbins));
  double *pcnt = REAL(cnt);
  for (R_xlen_t b = 0; b < nbins; b++) pcnt[b] = 0;
  for (R_xlen_t j = 0; j < n; j++) pcnt[bin_of(*s, px[j])] += 1;
  s->count = pcnt;

  // Estimated window counts of the sorted grid points: the observations
  // within w h[0] of each, from the cumulative histogram, linear within a
  // bin.
  double w = (std::isnan(pc[0]) || pc[0] == 0) ? 5 : 1;
  double wh = w * h[0];
  double *cum = (double *) R_alloc(nbins + 1, sizeof(double));
  cum[0] = 0;
  for (R_xlen_t b = 0; b < nbins; b++) cum[b + 1] = cum[b] + pcnt[b];
  auto upto = [&](double t) -> double {
    if (s->inv == 0) return t < lo ? 0 : (double) n;
    double u = (t - lo) * s->inv;
    if (!(u > 0)) return 0;
    if (!(u < (double) nbins)) return (double) n;
    R_xlen_t b = (R_xlen_t) u;
    return cum[b] + (u - (double) b) * pcnt[b];
  };
  SEXP est = PROTECT(Rf_allocVector(REALSXP, m));
  const int *og = ogs == R_NilValue ? NULL : INTEGER(ogs);
  for (R_xlen_t i = 0; i < m; i++) {
    double g0 = pg[og ? og[i] - 1 : i];
    REAL(est)[i] = upto(g0 + wh) - upto(g0 - wh);
  }

  SEXP prot = PROTECT(Rf_allocVector(VECSXP, 6));
  SET_VECTOR_ELT(prot, 0, sv);
  SET_VECTOR_ELT(prot, 1, x);
  SET_VECTOR_ELT(prot, 2, cols);
  SET_VECTOR_ELT(prot, 3, gs);
  SET_VECTOR_ELT(prot, 4, cnt);
  SET_VECTOR_ELT(prot, 5, h_);
  SEXP handle = PROTECT(R_MakeExternalPtr(s, R_NilValue, prot));
  R_RegisterCFinalizerEx(handle, finalize, TRUE);
  SET_VECTOR_ELT(out, 0, handle);
  SET_VECTOR_ELT(out, 1, est);
  SEXP flags = Rf_allocVector(LGLSXP, 2);
  SET_VECTOR_ELT(out, 3, flags);
  LOGICAL(flags)[0] = xover;
  LOGICAL(flags)[1] = gover;
  UNPROTECT(7);
  return out;
}

// tl_split_buckets(handle, k, timeout): divides the bins into k buckets
// of about n / k observations each and maps the shared block; a chunk
// waits up to timeout seconds for the buckets it reads. FALSE when the
// block could not be mapped (or forking has no shared memory here): the
// caller then takes the serial way.
extern "C" SEXP tl_split_buckets(SEXP handle, SEXP k_, SEXP timeout_) {
  Split *s = split_of(handle);
  R_xlen_t k = (R_xlen_t) count_arg(k_, "k", 1);
  s->timeout = REAL(timeout_)[0];
  if (k > kMaxBuckets || s->block) return Rf_ScalarLogical(FALSE);
#if defined(_WIN32)
  return Rf_ScalarLogical(FALSE);
#else
  s->k = k;
  s->bin0[0] = 0;
  s->off[0] = 0;
  R_xlen_t b = 0;
  double acc = 0;
  for (R_xlen_t t = 1; t < k; t++) {
    double want = (double) s->n * (double) t / (double) k;
    while (b < s->nbins && acc + s->count[b] <= want) acc += s->count[b++];
    s->bin0[t] = b;
    s->off[t] = (R_xlen_t) acc;
  }
  s->bin0[k] = s->nbins;
  s->off[k] = s->n;
  for (R_xlen_t t = 0; t <= k; t++) s->thr[t] = threshold(*s, s->bin0[t]);
  std::size_t nn = (std::size_t) s->n;
  std::size_t head = round8(4 * (std::size_t) k), obytes = round8(4 * nn), xbytes = 8 * nn * (std::size_t) s->d,
              ybytes = 8 * nn * (std::size_t) s->r;
  std::size_t bytes = head + obytes + xbytes + ybytes;
  if (kept.block && !kept.busy && kept.bytes >= bytes && kept.bytes <= 2 * bytes) {
    kept.busy = true;
    s->block = kept.block;
    s->bytes = kept.bytes;
  } else {
    void *p = mmap(NULL, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return Rf_ScalarLogical(FALSE);
    s->block = (unsigned char *) p;
    s->bytes = bytes;
  }
  s->ready = (int *) s->block;
  for (R_xlen_t t = 0; t < k; t++) s->ready[t] = 0;
  s->o = (std::uint32_t *) (s->block + head);
  s->xs = (double *) (s->block + head + obytes);
  s->ys = (double *) (s->block + head + obytes + xbytes);
  return Rf_ScalarLogical(TRUE);
#endif
}

// tl_split_sort(handle, b): in worker b (1-based), the observations of
// bucket b sorted, scaled and gathered into their rows of the shared
// block; then its flag is set.
extern "C" SEXP tl_split_sort(SEXP handle, SEXP b_) {
  Split *s = split_of(handle);
  if (!s->block) Rf_error("the split job has no shared block");
  R_xlen_t b = (R_xlen_t) count_arg(b_, "b", 1) - 1;
  if (b >= s->k) Rf_error("bucket %d is not in the job", (int) b + 1);
  const R_xlen_t n = s->n, off = s->off[b];
  const R_xlen_t nb = s->off[b + 1] - off;
  if (nb > 0) {
    // The bucket's rows in the caller's order, and their first coordinate
    // (written at every step, kept by the step's test: no branch).
    std::uint32_t *idx = (std::uint32_t *) R_alloc(nb + 1, sizeof(std::uint32_t));
    double *v = (double *) R_alloc(nb + 1, sizeof(double));
    const double tlo = s->thr[b], thi = s->thr[b + 1];
    const double *x0 = s->x;
    R_xlen_t t = 0;
    for (R_xlen_t j = 0; j < n; j++) {
      double xv = x0[j];
      idx[t] = (std::uint32_t) j;
      v[t] = xv;
      t += (R_xlen_t) ((xv >= tlo) & (xv < thi));
      if (t > nb) Rf_error("internal error: bucket %d holds too many rows", (int) b + 1);
    }
    if (t != nb) Rf_error("internal error: bucket %d holds too few rows", (int) b + 1);
    const std::uint64_t *k1;
    bool special;
    const std::uint32_t *i1 = radix_order_alloc(v, nb, &k1, &special);
    std::uint32_t *o = s->o + off;
    for (R_xlen_t a = 0; a < nb; a++) o[a] = idx[i1[a]];
    // The coordinates divided by the bandwidth (as tl_sums_prepare()
    // divides them: not when it is 1), the responses in the same rows.
    for (R_xlen_t k = 0; k < s->d; k++) {
      const double *src = s->x + k * n;
      double *dst = s->xs + k * n + off;
      double hk = s->h[k];
      if (k == 0 && !special) {
        // The sorted keys give back the values (no NaN, no -0).
        if (hk != 1) for (R_xlen_t a = 0; a < nb; a++) dst[a] = key_value(k1[a]) / hk;
        else for (R_xlen_t a = 0; a < nb; a++) dst[a] = key_value(k1[a]);
      } else if (hk != 1) {
        for (R_xlen_t a = 0; a < nb; a++) dst[a] = src[o[a]] / hk;
      } else {
        for (R_xlen_t a = 0; a < nb; a++) dst[a] = src[o[a]];
      }
    }
    for (R_xlen_t c = 0; c < s->r; c++) {
      SEXP col = VECTOR_ELT(s->cols, c);
      const double *src = REAL(col);
      double *dst = s->ys + c * n + off;
      if (XLENGTH(col) == 1 && n != 1) {
        double val = src[0];
        for (R_xlen_t a = 0; a < nb; a++) dst[a] = val;
      } else {
        for (R_xlen_t a = 0; a < nb; a++) dst[a] = src[o[a]];
      }
    }
  }
  __atomic_store_n(s->ready + b, 1, __ATOMIC_RELEASE);
  return R_NilValue;
}

// tl_split_chunk(handle, ga, gb): the sums of the sorted grid points
// ga..gb (1-based) over the shared rows that can reach their windows (the
// rows of tl_chunk_rows(), found here), by one call of convol as
// tl_sums_chunk() makes it. Returns the (gb - ga + 1) x r sums, or NULL
// when the library wrote nothing (no scratch memory).
//
// First it waits for the buckets whose rows the call can read: those of
// the values within the rows' bounds widened by one bandwidth (in the
// user's units; rows outside them are outside the bounds whatever the
// rounding of x / h), in which it finds the rows; then those of the
// kReadAhead rows after them, over which the library's check of the order
// and its search for the end of a window may read ahead; and all buckets
// before them when the rows reach the last one (the sweep then starts at
// row 1).
extern "C" SEXP tl_split_chunk(SEXP handle, SEXP ga_, SEXP gb_) {
  Split *s = split_of(handle);
  if (!s->block) Rf_error("the split job has no shared block");
  R_xlen_t ga = (R_xlen_t) count_arg(ga_, "ga", 1) - 1;
  R_xlen_t gb = (R_xlen_t) count_arg(gb_, "gb", 1) - 1;
  if (gb >= s->m || gb < ga) Rf_error("the chunk's grid points are outside the grid");
  const R_xlen_t n = s->n, m = s->m, d = s->d, r = s->r;
  double w = (std::isnan(s->codes[0]) || s->codes[0] == 0) ? 5 : 1;
  double glo = s->g[ga], ghi = s->g[gb];
  double lo = glo - (2 * w + 8 * DBL_EPSILON * std::fabs(glo));
  double hi = ghi + (2 * w + 8 * DBL_EPSILON * std::fabs(ghi));
  if (lo != lo) lo = -INFINITY;
  if (hi != hi) hi = INFINITY;
  double h0 = s->h[0];
  double raw_lo = (lo - (1 + 1e-9 * std::fabs(lo))) * h0;
  double raw_hi = (hi + (1 + 1e-9 * std::fabs(hi))) * h0;
  R_xlen_t blo = raw_lo != raw_lo ? 0 : bucket_of(*s, raw_lo);
  R_xlen_t bhi = raw_hi != raw_hi ? s->k - 1 : bucket_of(*s, raw_hi);
  auto wait = [&](R_xlen_t from, R_xlen_t to) {
    if (!wait_buckets(*s, from, to))
      Rf_error("the other workers did not put their shares of the data in place within %g s (option 'tavirel.timeout')",
               s->timeout);
  };
  wait(blo, bhi);
  R_xlen_t r0 = s->off[blo], r1 = s->off[bhi + 1];
  R_xlen_t a = r0 + count_below(s->xs + r0, r1 - r0, lo);
  R_xlen_t b = r0 + count_upto(s->xs + r0, r1 - r0, hi) - 1;
  R_xlen_t bend = bhi;
  while (bend < s->k - 1 && s->off[bend + 1] < b + 1 + kReadAhead) bend++;
  wait(bhi + 1, bend);
  if (bend == s->k - 1) wait(0, blo - 1);
  R_xlen_t mk = gb - ga + 1;
  SEXP res = PROTECT(Rf_allocMatrix(REALSXP, (int) mk, (int) r));
  if (r == 0) {
    UNPROTECT(1);
    return res;
  }
  R_xlen_t off = (b < a) ? 0 : (b + 1 < n ? a : 0);
  double nobs = (b < a) ? 0 : (double) n;
  double par[7] = {nobs, (double) mk, (double) d, (double) r,
                   s->codes[0], s->codes[1], s->codes[2]};
  const double *gk = s->g + ga;
  if (d > 1 && mk < m) {
    double *t = (double *) R_alloc(mk * d, sizeof(double));
    for (R_xlen_t k = 0; k < d; k++)
      std::memcpy(t + k * mk, s->g + ga + k * m, 8 * (std::size_t) mk);
    gk = t;
  }
  if (!convol_into(par, s->xs + off, s->ys + off, gk, REAL(res), mk * r)) {
    UNPROTECT(1);
    return R_NilValue;
  }
  UNPROTECT(1);
  return res;
}

// tl_split_arrays(handle): the shared rows once every bucket is in place,
// list(order = the caller's 1-based rows in sorted order, x = the scaled
// sorted coordinates n x d, y = the gathered responses n x r).
extern "C" SEXP tl_split_arrays(SEXP handle) {
  Split *s = split_of(handle);
  if (!s->block) Rf_error("the split job has no shared block");
  for (R_xlen_t t = 0; t < s->k; t++)
    if (!__atomic_load_n(s->ready + t, __ATOMIC_ACQUIRE))
      Rf_error("the buckets of the split job are not all in place");
  const R_xlen_t n = s->n;
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 3));
  SEXP o = Rf_allocVector(REALSXP, n);
  SET_VECTOR_ELT(out, 0, o);
  for (R_xlen_t j = 0; j < n; j++) REAL(o)[j] = (double) s->o[j] + 1;
  SEXP x = Rf_allocMatrix(REALSXP, (int) n, (int) s->d);
  SET_VECTOR_ELT(out, 1, x);
  if (n * s->d > 0) std::memcpy(REAL(x), s->xs, 8 * (std::size_t) (n * s->d));
  SEXP y = Rf_allocMatrix(REALSXP, (int) n, (int) s->r);
  SET_VECTOR_ELT(out, 2, y);
  if (n * s->r > 0) std::memcpy(REAL(y), s->ys, 8 * (std::size_t) (n * s->r));
  UNPROTECT(1);
  return out;
}

// tl_abs_max(v, k): the largest |v| in column k (1-based) of the double
// vector or matrix v, in one pass and without a copy of the column; 0 for
// no rows, NaN when the column holds a NaN (or NA). (The parent's test of
// the data's distance from the origin, before it forks.)
extern "C" SEXP tl_abs_max(SEXP v, SEXP k_) {
  const double *pv = real_arg(v, "v");
  const R_xlen_t k = (R_xlen_t) count_arg(k_, "k", 1);
  const R_xlen_t n = rows_of(v);
  if (k > cols_of(v)) Rf_error("'k' must be a column of 'v'");
  return Rf_ScalarReal(abs_max(pv + (k - 1) * n, n));
}

// tl_split_forget(): unmaps the kept block (when the layer is unloaded).
extern "C" SEXP tl_split_forget(void) {
#if !defined(_WIN32)
  if (kept.block && !kept.busy) {
    munmap(kept.block, kept.bytes);
    kept.block = NULL;
    kept.bytes = 0;
  }
#endif
  return R_NilValue;
}

// tl_split_release(handle): gives the shared block back (it is unmapped,
// or kept for the next job); the order it holds is gone with it.
extern "C" SEXP tl_split_release(SEXP handle) {
  if (TYPEOF(handle) != EXTPTRSXP) return R_NilValue;
  Split *s = (Split *) R_ExternalPtrAddr(handle);
  if (s && s->magic == kMagic) unmap(s);
  return R_NilValue;
}

// tl_socket_poll(usec): from now on, in this process, every wait of R's
// socket connections (the select() of each read and write) lasts at most
// usec microseconds and is then begun again, until the socket is ready or
// the connection's own timeout has passed (R_wait_usec of R's event loop).
// Each new wait first acts on an interrupt that is pending. R looks for a
// pending interrupt before it installs the handler that breaks a blocking
// select(), so a SIGINT that falls between the two is only recorded, and
// a wait as long as the connection's timeout (30 days for the sockets of
// parallel's PSOCK clusters) would not see it until a byte moves; with
// this poll it is seen within usec. Only the forked process that writes
// and reads the messages of a cluster calls it (R/parallel.R); nothing is
// changed on Windows, where the courier does not run.
extern "C" SEXP tl_socket_poll(SEXP usec_) {
  double usec = Rf_asReal(usec_);
  if (!(usec >= 1 && usec <= 1e6)) Rf_error("'usec' must be between 1 and 1e6");
#if !defined(_WIN32)
  R_wait_usec = (int) usec;
#endif
  return R_NilValue;
}
