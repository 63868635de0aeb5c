// sort.h - the stable order of doubles by value (distribution and radix
// sorts).
#ifndef TAVIREL_LAYER_SORT_H
#define TAVIREL_LAYER_SORT_H

#include <cstdint>
#include <cstring>

#include <R.h>
#include <Rinternals.h>

namespace tavirel_layer {

// The sort key of a double: unsigned 64-bit integers in the order of the
// values, -0 equal to +0, every NaN (NA included) equal and after +Inf.
inline std::uint64_t sort_key(double v) {
  if (v != v) return ~static_cast<std::uint64_t>(0);
  if (v == 0) v = 0.0;
  std::uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return (b >> 63) ? ~b : (b | 0x8000000000000000ULL);
}

// The double of a key (a NaN key gives a NaN, -0 comes back as +0).
inline double key_value(std::uint64_t k) {
  // Top bit set: clear it; else flip every bit (without a branch).
  std::uint64_t b = k ^ (0x8000000000000000ULL | ((k >> 63) - 1));
  double v;
  std::memcpy(&v, &b, sizeof v);
  return v;
}

// TRUE when x[0..n-1] is non-decreasing and holds no NaN (stops at the
// first descent).
bool is_sorted_values(const double *x, R_xlen_t n);

// The stable ascending order of x[0..n-1] (n < 2^31): on return idx[j] is
// the position of the j-th smallest value and key[j] its key; ties keep
// their order, NaN and NA come last. key2 and idx2 are scratch of the same
// sizes. Finite data of up to 2^19 values spread over their range are
// sorted by value: a stable scatter into about n buckets by a linear map
// of the value, then insertion within the buckets. Other data (NaN,
// infinities, heavy tails, clusters, many ties, more values) by a radix
// sort of the keys: one stable scatter by the highest 11 bits in which
// they differ, then an LSD radix sort of each bucket by the lower bits
// (see sort.cpp). `special` is set when x holds a NaN or a -0,
// whose keys do not give back its bits. R_CheckUserInterrupt() is called
// between passes, so the scratch must be memory R reclaims (R vectors or
// R_alloc).
void radix_order(const double *x, R_xlen_t n, std::uint64_t *key,
                 std::uint32_t *idx, std::uint64_t *key2, std::uint32_t *idx2,
                 bool *special);

// The stable order of finite x[0..n-1] (513 to 2^19 values spread over
// their range) by value, with the arrays of a one-dimensional job written
// as it sorts: xs[p] = x[idx[p]] / h, v[p] = x[idx[p]] (v may be NULL),
// ys[p] = y[idx[p]] (y and ys may be NULL); *xover set when a scaled value
// overflows. count: scratch of 2 n entries. known: NULL, or the smallest
// and largest value of x, every value of which the caller found finite.
// Returns false for other data (then nothing useful is written; sort with
// radix_order()).
bool value_order_scaled(const double *x, R_xlen_t n, double h, const double *y,
                        double *xs, std::uint32_t *idx, double *v, double *ys,
                        std::uint32_t *count, bool *xover, const double *known = NULL);

// radix_order() with its scratch from R_alloc (reclaimed when the .Call
// returns, or by an error or interrupt): the order, 0-based. Where key
// and special are not NULL, *key is set to the sorted keys (R_alloc'ed
// too) and *special to radix_order()'s flag.
const std::uint32_t *radix_order_alloc(const double *x, R_xlen_t n,
                                       const std::uint64_t **key = NULL,
                                       bool *special = NULL);

// The stable order of a small array of doubles (a grid) by value, NaN
// last: ord[0..m-1], 0-based.
void small_order(const double *x, R_xlen_t m, int *ord);

}  // namespace tavirel_layer

#endif
