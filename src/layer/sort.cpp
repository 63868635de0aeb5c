// sort.cpp - stable orders of doubles by value.
#include "sort.h"

#include <algorithm>
#include <cmath>

#include <R_ext/Utils.h>

namespace tavirel_layer {

bool is_sorted_values(const double *x, R_xlen_t n) {
  if (n == 0) return true;
  if (x[0] != x[0]) return false;
  for (R_xlen_t j = 1; j < n; j++)
    if (!(x[j - 1] <= x[j])) return false;
  return true;
}

// Within a bucket of the first pass: 8-bit digits, and insertion for few.
static const int kBits = 8;
static const std::size_t kBuckets = 1u << kBits;
static const std::uint64_t kMask = kBuckets - 1;
static const R_xlen_t kInsertion = 48;

// Top-level digit: the 11 bits below the highest bit in which the keys
// differ.
static const int kTopBits = 11;
static const std::size_t kTopBuckets = 1u << kTopBits;

// Up to this many keys are sorted by comparisons (the digit passes clear
// and scan a table of 2048 counts however few the keys are).
static const R_xlen_t kSmallSort = 512;

static int highest_bit(std::uint64_t v) {
  int b = 63;
  while (b > 0 && !((v >> b) & 1)) b--;
  return b;
}

// Sorts the keys k[0..m-1] (with their indices i) stably by their bits
// below `bits`, all higher bits being equal; the result lands in (k, i);
// (k2, i2) is scratch of the same size.
static void sort_bucket(std::uint64_t *k, std::uint32_t *i, std::uint64_t *k2,
                        std::uint32_t *i2, R_xlen_t m, int bits) {
  if (m < 2 || bits <= 0) return;
  if (m <= kInsertion) {
    for (R_xlen_t a = 1; a < m; a++) {
      std::uint64_t kv = k[a];
      std::uint32_t iv = i[a];
      R_xlen_t b = a;
      while (b > 0 && k[b - 1] > kv) {
        k[b] = k[b - 1];
        i[b] = i[b - 1];
        b--;
      }
      k[b] = kv;
      i[b] = iv;
    }
    return;
  }
  // The digits in which the keys of this bucket differ.
  std::uint64_t lo = k[0], hi = k[0];
  for (R_xlen_t a = 1; a < m; a++) {
    lo = k[a] < lo ? k[a] : lo;
    hi = k[a] > hi ? k[a] : hi;
  }
  std::uint64_t diff = lo ^ hi;
  if (diff == 0) return;
  int top = highest_bit(diff);
  int ndig = top / kBits + 1;
  std::size_t count[kBuckets];
  bool in_main = true;
  for (int dg = 0; dg < ndig; dg++) {
    int shift = dg * kBits;
    std::uint64_t *ks = in_main ? k : k2, *kd = in_main ? k2 : k;
    std::uint32_t *is = in_main ? i : i2, *id = in_main ? i2 : i;
    for (std::size_t b = 0; b < kBuckets; b++) count[b] = 0;
    for (R_xlen_t a = 0; a < m; a++) count[(ks[a] >> shift) & kMask]++;
    if (count[(ks[0] >> shift) & kMask] == (std::size_t) m) continue;
    std::size_t acc = 0;
    for (std::size_t b = 0; b < kBuckets; b++) {
      std::size_t c = count[b];
      count[b] = acc;
      acc += c;
    }
    for (R_xlen_t a = 0; a < m; a++) {
      std::size_t at = count[(ks[a] >> shift) & kMask]++;
      kd[at] = ks[a];
      id[at] = is[a];
    }
    in_main = !in_main;
  }
  if (!in_main) {
    std::memcpy(k, k2, m * sizeof(std::uint64_t));
    std::memcpy(i, i2, m * sizeof(std::uint32_t));
  }
}

// sort_key() of a finite value without branches: v + 0.0 is v, but +0 for
// -0 (rounding to nearest).
static inline std::uint64_t finite_key(double v) {
  double u = v + 0.0;
  std::uint64_t b;
  std::memcpy(&b, &u, sizeof b);
  std::uint64_t neg = (std::uint64_t) ((std::int64_t) b >> 63);
  return b ^ (neg | 0x8000000000000000ULL);
}

// The distribution sort by value: up to this many observations (above,
// the scattered writes of the scatter leave the cache; the radix sort's
// passes stay in it).
static const R_xlen_t kValueMax = (R_xlen_t) 1 << 19;
// Buckets of at most this many keys are sorted by insertion; when more
// than 1 / kCrowdShare of the keys lie in larger buckets (clusters, heavy
// tails, many ties), the radix sort takes them all.
static const std::size_t kValueInsertion = 32;
static const R_xlen_t kCrowdShare = 16;

// A first look at 1024 evenly spaced observations (some taken more than
// once when n < 1024) in 64 parts
// of the range [lo, lo + range]: TRUE when more than half of them lie in
// one part (a heavy tail, a cluster), which would crowd the buckets there.
static bool crowded_look(const double *x, R_xlen_t n, double lo, double range) {
  std::uint32_t part[64] = {0};
  const double ps = 64.0 / range;
  std::uint32_t most = 0;
  for (R_xlen_t a = 0; a < 1024; a++) {
    double t = (x[a * n / 1024] - lo) * ps;
    std::uint32_t b = t < 64.0 ? (std::uint32_t) t : 63;
    std::uint32_t c = ++part[b];
    most = c > most ? c : most;
  }
  return most > 512;
}

// The buckets of the sort by value: n <= B < 2n of them (B a power of two)
// over [lo, lo + range], bucket floor((x - lo) B / range) (the last one
// also takes x = lo + range). The map never decreases in x, so the buckets
// are in value order.
struct BucketMap {
  double lo, scale, Bd;
  std::size_t B;
  std::uint32_t last;
  std::uint32_t of(double x) const {
    double t = (x - lo) * scale;
    return t < Bd ? (std::uint32_t) t : last;
  }
};

// The map for n finite values in [lo, hi]; false where the range or the
// scale is not a positive finite number, or where crowded_look() finds the
// data too crowded for the buckets.
static bool bucket_map(const double *x, R_xlen_t n, double lo, double hi, BucketMap *m) {
  const double range = hi - lo;
  std::size_t B = 1;
  while (B < (std::size_t) n) B *= 2;
  const double Bd = (double) B;
  const double scale = Bd / range;
  if (!(range > 0) || !std::isfinite(range) || !std::isfinite(scale)) return false;
  if (crowded_look(x, n, lo, range)) return false;
  *m = BucketMap{lo, scale, Bd, B, (std::uint32_t) (B - 1)};
  return true;
}

// The order of finite x[0..n-1] (no NaN, no infinity) whose keys lie in
// [kmin, kmax], kmin < kmax: each x goes to bucket floor((x - lo) * scale)
// of B (a power of two, n <= B < 2 n), lo = min x, scale = B / (max x -
// lo). Rounding to nearest never reverses an order, so x <= x' gives
// x - lo <= x' - lo, then (x - lo) * scale <= (x' - lo) * scale, and the
// bucket index does not decrease in x: the buckets hold consecutive
// stretches of the sorted values, equal values in the same bucket. One
// pass counts the buckets (the indices kept in idx2), a stable scatter
// writes keys and positions into their buckets (key, idx), and each bucket
// is sorted stably in place: by insertion (a strict comparison, so ties
// keep their order; the values of earlier buckets are smaller, so one
// insertion pass over the whole array stops at every bucket's start), or
// for the few buckets of more than kValueInsertion keys by the digit
// passes of sort_bucket(). Returns false, having written nothing in key
// and idx, where the range or the scale overflows or too many keys share
// large buckets (the radix sort then runs). Scratch: the counts in key2 (4 B bytes < 8 n), the bucket
// indices in idx2.
static bool value_order(const double *x, R_xlen_t n, std::uint64_t kmin,
                        std::uint64_t kmax, std::uint64_t *key, std::uint32_t *idx,
                        std::uint32_t *count, std::uint32_t *idx2) {
  if (n > kValueMax) return false;
  if (kmin <= sort_key(-INFINITY) || kmax >= sort_key(INFINITY)) return false;
  BucketMap map;
  if (!bucket_map(x, n, key_value(kmin), key_value(kmax), &map)) return false;
  const std::size_t B = map.B;
  for (std::size_t b = 0; b < B; b++) count[b] = 0;
  for (R_xlen_t j = 0; j < n; j++) {
    std::uint32_t b = map.of(x[j]);
    idx2[j] = b;
    count[b]++;
  }
  // Bucket starts; the largest bucket, and the keys in large buckets.
  std::uint32_t acc = 0, big = 0, crowd = 0;
  for (std::size_t b = 0; b < B; b++) {
    std::uint32_t c = count[b];
    big = c > big ? c : big;
    crowd += c > kValueInsertion ? c : 0;
    count[b] = acc;
    acc += c;
  }
  if (crowd > (std::uint32_t) (n / kCrowdShare)) return false;
  for (R_xlen_t j = 0; j < n; j++) {
    std::uint32_t p = count[idx2[j]]++;
    key[p] = finite_key(x[j]);
    idx[p] = (std::uint32_t) j;
  }
  // count[b] is now the end of bucket b.
  if (big <= kValueInsertion) {
    for (R_xlen_t a = 1; a < n; a++) {
      std::uint64_t kv = key[a];
      if (!(key[a - 1] > kv)) continue;
      std::uint32_t iv = idx[a];
      R_xlen_t b = a;
      do {
        key[b] = key[b - 1];
        idx[b] = idx[b - 1];
        b--;
      } while (b > 0 && key[b - 1] > kv);
      key[b] = kv;
      idx[b] = iv;
    }
    return true;
  }
  R_CheckUserInterrupt();
  // Scratch for the digit passes of large buckets (the bucket indices are
  // no longer needed, so idx2 serves; the keys' scratch is fresh).
  std::uint64_t *k2 = NULL;
  std::uint32_t s = 0;
  for (std::size_t b = 0; b < B; b++) {
    std::uint32_t e = count[b];
    std::uint32_t m = e - s;
    if (m > kValueInsertion) {
      if (!k2) k2 = (std::uint64_t *) R_alloc(n, sizeof(std::uint64_t));
      sort_bucket(key + s, idx + s, k2, idx2, (R_xlen_t) m, 64);
    } else if (m > 1) {
      std::uint64_t *k = key + s;
      std::uint32_t *i = idx + s;
      for (std::uint32_t a = 1; a < m; a++) {
        std::uint64_t kv = k[a];
        std::uint32_t iv = i[a];
        std::uint32_t c = a;
        while (c > 0 && k[c - 1] > kv) {
          k[c] = k[c - 1];
          i[c] = i[c - 1];
          c--;
        }
        k[c] = kv;
        i[c] = iv;
      }
    }
    s = e;
  }
  return true;
}

// value_order() for the observations of a job in one dimension, with the
// job's arrays written as the scatter goes, so that no pass through the
// order is left for them: xs[p] = x[idx[p]] / h, v[p] = x[idx[p]] (v may be
// NULL) and ys[p] = y[idx[p]] (y and ys may be NULL). The values are moved
// as they are (a -0 stays -0), so the arrays hold the bits that a gather
// through the order gives.
//
// The buckets are those of value_order(); within them the insertion
// compares the scaled values: x < x' gives x / h <= x' / h (division by
// h > 0, rounded to nearest, never reverses an order), so x / h > x' / h
// shows x > x', and only where the scaled values are equal are the values
// themselves compared (ties kept in their order). The order is therefore
// value_order()'s, the unique stable one.
//
// It declines (returns false; xs, idx, v, ys are then unspecified) for
// data value_order() leaves to the radix sort, for a NaN or an infinity,
// for fewer than kSmallSort + 1 observations, and where a bucket holds
// more than kValueInsertion observations (the caller then sorts as
// before). *xover is set when a scaled value overflows: x / h is monotone
// in |x|, so that happens exactly when the smallest or largest value
// overflows. count: scratch of 2 n entries. known: NULL, or the smallest
// and largest value when the caller has found them and every value is
// finite (one pass fewer).
bool value_order_scaled(const double *x, R_xlen_t n, double h, const double *y,
                        double *xs, std::uint32_t *idx, double *v, double *ys,
                        std::uint32_t *count, bool *xover, const double *known) {
  if (n <= kSmallSort || n > kValueMax) return false;
  double lo, hi;
  if (known) {
    lo = known[0];
    hi = known[1];
  } else {
    // The range, and whether every value is finite (x - x is 0 for a
    // finite x, NaN otherwise), in four lanes.
    double lo4[4] = {x[0], x[0], x[0], x[0]}, hi4[4] = {x[0], x[0], x[0], x[0]};
    double fin4[4] = {0, 0, 0, 0};
    {
      R_xlen_t j = 0;
      for (; j + 4 <= n; j += 4)
        for (int t = 0; t < 4; t++) {
          double a = x[j + t];
          fin4[t] += a - a;
          lo4[t] = a < lo4[t] ? a : lo4[t];
          hi4[t] = a > hi4[t] ? a : hi4[t];
        }
      for (; j < n; j++) {
        double a = x[j];
        fin4[0] += a - a;
        lo4[0] = a < lo4[0] ? a : lo4[0];
        hi4[0] = a > hi4[0] ? a : hi4[0];
      }
    }
    if (fin4[0] + fin4[1] + fin4[2] + fin4[3] != 0) return false;
    lo = lo4[0];
    hi = hi4[0];
    for (int t = 1; t < 4; t++) {
      lo = lo4[t] < lo ? lo4[t] : lo;
      hi = hi4[t] > hi ? hi4[t] : hi;
    }
  }
  BucketMap map;
  if (!bucket_map(x, n, lo, hi, &map)) return false;
  const std::size_t B = map.B;
  for (std::size_t b = 0; b < B; b++) count[b] = 0;
  for (R_xlen_t j = 0; j < n; j++) count[map.of(x[j])]++;
  std::uint32_t acc = 0, big = 0;
  for (std::size_t b = 0; b < B; b++) {
    std::uint32_t c = count[b];
    big = c > big ? c : big;
    count[b] = acc;
    acc += c;
  }
  if (big > kValueInsertion) return false;
  *xover = !std::isfinite(lo / h) || !std::isfinite(hi / h);
  // The stable scatter (the bucket found again from the value; the count
  // of the observation kPrefetch places ahead is fetched early, as the
  // scattered reads of the counts would otherwise wait for the memory).
  const R_xlen_t kPrefetch = 16;
  for (R_xlen_t j = 0; j < n; j++) {
#if defined(__GNUC__)
    if (j + kPrefetch < n) __builtin_prefetch(count + map.of(x[j + kPrefetch]), 1);
#endif
    double xv = x[j];
    std::uint32_t p = count[map.of(xv)]++;
    xs[p] = xv / h;
    idx[p] = (std::uint32_t) j;
    if (v) v[p] = xv;
    if (y) ys[p] = y[j];
  }
  // Insertion over the whole array: each key stops at its bucket's start
  // at the latest (the earlier buckets' values are smaller).
  for (R_xlen_t a = 1; a < n; a++) {
    double kx = xs[a];
    if (!(xs[a - 1] >= kx)) continue;
    std::uint32_t iv = idx[a];
    // Sorted position b holds a larger value (the values read only where
    // the scaled ones are equal).
    auto after = [&](R_xlen_t b) {
      double sb = xs[b];
      return sb != kx ? sb > kx : x[idx[b]] > x[iv];
    };
    if (!after(a - 1)) continue;
    double yv = y ? ys[a] : 0;
    R_xlen_t b = a;
    do {
      xs[b] = xs[b - 1];
      idx[b] = idx[b - 1];
      if (v) v[b] = v[b - 1];
      if (y) ys[b] = ys[b - 1];
      b--;
    } while (b > 0 && after(b - 1));
    xs[b] = kx;
    idx[b] = iv;
    if (v) v[b] = x[iv];
    if (y) ys[b] = yv;
  }
  return true;
}

// The order in two stages: one stable scatter by the top digit in which the
// keys differ (from the smallest and largest key), then each bucket,
// small enough to stay in cache, by the lower bits (LSD radix sort with
// 8-bit digits, digits that are the same throughout a bucket skipped;
// insertion for a few keys). Stable at every stage.
void radix_order(const double *x, R_xlen_t n, std::uint64_t *key,
                 std::uint32_t *idx, std::uint64_t *key2, std::uint32_t *idx2,
                 bool *special) {
  // The smallest and largest value, and whether there is a NaN or a -0, in
  // one pass without branches (NaN fails both comparisons).
  // Four lanes in turn, so that no lane waits for the one before.
  double lo4[4] = {INFINITY, INFINITY, INFINITY, INFINITY};
  double hi4[4] = {-INFINITY, -INFINITY, -INFINITY, -INFINITY};
  bool nan = false, negzero = false;
  {
    bool nan4[4] = {false, false, false, false}, nz4[4] = {false, false, false, false};
    R_xlen_t j = 0;
    for (; j + 4 <= n; j += 4)
      for (int t = 0; t < 4; t++) {
        double v = x[j + t];
        std::uint64_t b;
        std::memcpy(&b, &v, sizeof b);
        nan4[t] |= v != v;
        nz4[t] |= b == 0x8000000000000000ULL;
        lo4[t] = v < lo4[t] ? v : lo4[t];
        hi4[t] = v > hi4[t] ? v : hi4[t];
      }
    for (; j < n; j++) {
      double v = x[j];
      std::uint64_t b;
      std::memcpy(&b, &v, sizeof b);
      nan4[0] |= v != v;
      nz4[0] |= b == 0x8000000000000000ULL;
      lo4[0] = v < lo4[0] ? v : lo4[0];
      hi4[0] = v > hi4[0] ? v : hi4[0];
    }
    for (int t = 0; t < 4; t++) {
      nan |= nan4[t];
      negzero |= nz4[t];
    }
  }
  double vlo = lo4[0], vhi = hi4[0];
  for (int t = 1; t < 4; t++) {
    vlo = lo4[t] < vlo ? lo4[t] : vlo;
    vhi = hi4[t] > vhi ? hi4[t] : vhi;
  }
  *special = nan || negzero;
  const bool any = vlo <= vhi;  // a value that is not NaN
  std::uint64_t kmin = any ? sort_key(vlo) : ~static_cast<std::uint64_t>(0);
  std::uint64_t kmax = nan ? ~static_cast<std::uint64_t>(0) : sort_key(vhi);
  std::uint64_t diff = kmin ^ kmax;
  if (n == 0 || diff == 0) {
    for (R_xlen_t j = 0; j < n; j++) {
      key[j] = sort_key(x[j]);
      idx[j] = (std::uint32_t) j;
    }
    return;
  }
  // A few keys: a comparison sort of the positions, ties by position (the
  // same stable order), with no count tables to clear and no allocation.
  if (n <= kSmallSort) {
    for (R_xlen_t j = 0; j < n; j++) {
      key2[j] = sort_key(x[j]);
      idx[j] = (std::uint32_t) j;
    }
    std::sort(idx, idx + n, [key2](std::uint32_t a, std::uint32_t b) {
      return key2[a] < key2[b] || (key2[a] == key2[b] && a < b);
    });
    for (R_xlen_t j = 0; j < n; j++) key[j] = key2[idx[j]];
    return;
  }
  if (value_order(x, n, kmin, kmax, key, idx, (std::uint32_t *) key2, idx2)) return;
  int top = highest_bit(diff);
  int shift = top + 1 > kTopBits ? top + 1 - kTopBits : 0;
  // R_alloc: released by R after an interrupt as after a normal return.
  std::size_t *pos = (std::size_t *) R_alloc(kTopBuckets + 1, sizeof(std::size_t));
  for (std::size_t b = 0; b <= kTopBuckets; b++) pos[b] = 0;
  for (R_xlen_t j = 0; j < n; j++)
    pos[((sort_key(x[j]) >> shift) & (kTopBuckets - 1)) + 1]++;
  for (std::size_t b = 0; b < kTopBuckets; b++) pos[b + 1] += pos[b];
  R_CheckUserInterrupt();
  // The scatter into (key2, idx2); pos[b] ends as the start of bucket b + 1.
  std::size_t *at = (std::size_t *) R_alloc(kTopBuckets, sizeof(std::size_t));
  for (std::size_t b = 0; b < kTopBuckets; b++) at[b] = pos[b];
  for (R_xlen_t j = 0; j < n; j++) {
    std::uint64_t k = sort_key(x[j]);
    std::size_t p = at[(k >> shift) & (kTopBuckets - 1)]++;
    key2[p] = k;
    idx2[p] = (std::uint32_t) j;
  }
  R_CheckUserInterrupt();
  // Each bucket into (key, idx), sorted there by the bits below the digit.
  for (std::size_t b = 0; b < kTopBuckets; b++) {
    std::size_t s = pos[b], e = pos[b + 1];
    if (e == s) continue;
    std::memcpy(key + s, key2 + s, (e - s) * sizeof(std::uint64_t));
    std::memcpy(idx + s, idx2 + s, (e - s) * sizeof(std::uint32_t));
    sort_bucket(key + s, idx + s, key2 + s, idx2 + s, (R_xlen_t) (e - s), shift);
  }
}

void small_order(const double *x, R_xlen_t m, int *ord) {
  for (R_xlen_t i = 0; i < m; i++) ord[i] = (int) i;
  if (is_sorted_values(x, m)) return;
  std::stable_sort(ord, ord + m, [x](int a, int b) {
    return sort_key(x[a]) < sort_key(x[b]);
  });
}

const std::uint32_t *radix_order_alloc(const double *x, R_xlen_t n, const std::uint64_t **key,
                                       bool *special) {
  std::uint64_t *k1 = (std::uint64_t *) R_alloc(n, sizeof(std::uint64_t));
  std::uint64_t *k2 = (std::uint64_t *) R_alloc(n, sizeof(std::uint64_t));
  std::uint32_t *i1 = (std::uint32_t *) R_alloc(n, sizeof(std::uint32_t));
  std::uint32_t *i2 = (std::uint32_t *) R_alloc(n, sizeof(std::uint32_t));
  bool sp = false;
  radix_order(x, n, k1, i1, k2, i2, &sp);
  if (key) *key = k1;
  if (special) *special = sp;
  return i1;
}

}  // namespace tavirel_layer
