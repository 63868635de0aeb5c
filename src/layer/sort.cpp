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

static const int kBits = 8;
static const int kDigits = 8;
static const std::size_t kBuckets = 1u << kBits;
static const std::uint64_t kMask = kBuckets - 1;

void radix_order(const double *x, R_xlen_t n, std::uint64_t *key,
                 std::uint32_t *idx, std::uint64_t *key2, std::uint32_t *idx2,
                 bool *special) {
  // One pass: the counts of every digit, and whether x has NaN or -0.
  // R_alloc: released by R after an interrupt as after a normal return.
  std::uint32_t *count =
      (std::uint32_t *) R_alloc(kDigits * kBuckets, sizeof(std::uint32_t));
  std::memset(count, 0, kDigits * kBuckets * sizeof(std::uint32_t));
  bool sp = false;
  for (R_xlen_t j = 0; j < n; j++) {
    double v = x[j];
    sp = sp || v != v || (v == 0 && std::signbit(v));
    std::uint64_t k = sort_key(v);
    for (int d = 0; d < kDigits; d++)
      count[d * kBuckets + ((k >> (d * kBits)) & kMask)]++;
  }
  *special = sp;
  // The digits that differ between values; a digit that is the same for
  // all of them leaves the order as it is.
  std::uint64_t k0 = sort_key(x[0]);
  int pass[kDigits];
  int np = 0;
  for (int d = 0; d < kDigits; d++)
    if (count[d * kBuckets + ((k0 >> (d * kBits)) & kMask)] != (std::uint32_t) n)
      pass[np++] = d;
  if (np == 0) {
    for (R_xlen_t j = 0; j < n; j++) {
      key[j] = sort_key(x[j]);
      idx[j] = (std::uint32_t) j;
    }
    return;
  }
  // Pass p writes into (key, idx) when np - 1 - p is even, so that the last
  // one ends there.
  std::size_t *pos = (std::size_t *) R_alloc(kBuckets, sizeof(std::size_t));
  for (int p = 0; p < np; p++) {
    int d = pass[p];
    int shift = d * kBits;
    std::size_t acc = 0;
    const std::uint32_t *c = &count[d * kBuckets];
    for (std::size_t b = 0; b < kBuckets; b++) {
      pos[b] = acc;
      acc += c[b];
    }
    bool to_main = ((np - 1 - p) % 2) == 0;
    std::uint64_t *ko = to_main ? key : key2;
    std::uint32_t *io = to_main ? idx : idx2;
    if (p == 0) {
      for (R_xlen_t j = 0; j < n; j++) {
        std::uint64_t k = sort_key(x[j]);
        std::size_t at = pos[(k >> shift) & kMask]++;
        ko[at] = k;
        io[at] = (std::uint32_t) j;
      }
    } else {
      const std::uint64_t *ki = to_main ? key2 : key;
      const std::uint32_t *ii = to_main ? idx2 : idx;
      for (R_xlen_t j = 0; j < n; j++) {
        std::uint64_t k = ki[j];
        std::size_t at = pos[(k >> shift) & kMask]++;
        ko[at] = k;
        io[at] = ii[j];
      }
    }
    R_CheckUserInterrupt();
  }
}

void small_order(const double *x, R_xlen_t m, int *ord) {
  for (R_xlen_t i = 0; i < m; i++) ord[i] = (int) i;
  if (is_sorted_values(x, m)) return;
  std::stable_sort(ord, ord + m, [x](int a, int b) {
    return sort_key(x[a]) < sort_key(x[b]);
  });
}

}  // namespace tavirel_layer
