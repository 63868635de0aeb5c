// fuzz_support.h - caller buffers with guard zones, and the decoding of the
// fuzzer's bytes into counts, codes and doubles.
#ifndef TAVIREL_FUZZ_SUPPORT_H
#define TAVIREL_FUZZ_SUPPORT_H

#include <fuzzer/FuzzedDataProvider.h>
#include <sanitizer/asan_interface.h>

#include <cfloat>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "test_support.h"

namespace fz {

using tsupport::bits;
using tsupport::from_bits;
using tsupport::same;

[[noreturn]] inline void fail(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::fputs("FUZZ CHECK FAILED: ", stderr);
  std::vfprintf(stderr, fmt, ap);
  std::fputc('\n', stderr);
  va_end(ap);
  std::abort();
}

// A caller's array of n doubles between two guard zones of kGuard doubles.
// The guards hold canaries (signalling NaNs with a per-array tag and the
// position), checked bit for bit by verify(); under AddressSanitizer they
// are also poisoned, so a read of a guard element (one beyond either end,
// or any element of an empty array) is reported at once. data() of an
// empty array points at its back guard.
class Guarded {
 public:
  static constexpr std::size_t kGuard = 16;
  Guarded(std::size_t n, unsigned tag) : n_(n), tag_(tag) {
    base_ = static_cast<double *>(
        std::malloc((n_ + 2 * kGuard) * sizeof(double)));
    if (!base_) std::abort();
    for (std::size_t i = 0; i < kGuard; ++i) {
      base_[i] = canary(i);
      base_[kGuard + n_ + i] = canary(kGuard + i);
    }
    for (std::size_t i = 0; i < n_; ++i) base_[kGuard + i] = 0.0;
    poison();
  }
  ~Guarded() {
    unpoison();
    std::free(base_);
  }
  Guarded(const Guarded &) = delete;
  Guarded &operator=(const Guarded &) = delete;

  double *data() { return base_ + kGuard; }
  double &operator[](std::size_t i) { return base_[kGuard + i]; }
  std::size_t size() const { return n_; }

  // Aborts with a message when a guard element lost its canary.
  void verify(const char *what) {
    unpoison();
    for (std::size_t i = 0; i < kGuard; ++i) {
      if (bits(base_[i]) != bits(canary(i)))
        fail("%s: guard element %d before the array was written (%a)", what,
             int(i) - int(kGuard), base_[i]);
      if (bits(base_[kGuard + n_ + i]) != bits(canary(kGuard + i)))
        fail("%s: guard element %zu behind the array (size %zu) was written "
             "(%a)", what, n_ + i, n_, base_[kGuard + n_ + i]);
    }
    poison();
  }

  // Aborts unless the array holds, bit for bit, what `want` holds.
  void verify_unchanged(const char *what, const std::vector<double> &want) {
    verify(what);
    for (std::size_t i = 0; i < n_; ++i)
      if (bits(base_[kGuard + i]) != bits(want[i]))
        fail("%s: element %zu changed from %a to %a", what, i, want[i],
             base_[kGuard + i]);
  }

  std::vector<double> copy() const {
    return std::vector<double>(base_ + kGuard, base_ + kGuard + n_);
  }

 private:
  double canary(std::size_t pos) const {
    return from_bits(0x7ff4000000000000ULL | (std::uint64_t(tag_) << 24) |
                     std::uint64_t(pos + 1));
  }
  void poison() {
    ASAN_POISON_MEMORY_REGION(base_, kGuard * sizeof(double));
    ASAN_POISON_MEMORY_REGION(base_ + kGuard + n_, kGuard * sizeof(double));
  }
  void unpoison() {
    ASAN_UNPOISON_MEMORY_REGION(base_, kGuard * sizeof(double));
    ASAN_UNPOISON_MEMORY_REGION(base_ + kGuard + n_, kGuard * sizeof(double));
  }
  std::size_t n_;
  unsigned tag_;
  double *base_;
};

// ---- Decoding -------------------------------------------------------------

constexpr double kInf = std::numeric_limits<double>::infinity();
inline double nan_pos() { return std::numeric_limits<double>::quiet_NaN(); }
inline double nan_neg() { return -std::numeric_limits<double>::quiet_NaN(); }

// Doubles at the edges: zeros, 1 and its neighbours, the window ends 5 and
// 1 and their neighbours, the range ends, subnormals, infinities, NaNs.
inline double edge_value(unsigned k) {
  const double v[] = {
      0.0, -0.0, 1.0, -1.0, std::nextafter(1.0, 2.0), std::nextafter(1.0, 0.0),
      -std::nextafter(1.0, 2.0), -std::nextafter(1.0, 0.0), 0.5, -0.5, 2.0,
      5.0, -5.0, std::nextafter(5.0, 6.0), std::nextafter(5.0, 4.0),
      -std::nextafter(5.0, 6.0), 0.1, -0.3, 3.0, 1e300, -1e300, DBL_MAX,
      -DBL_MAX, DBL_MIN, 5e-324, -5e-324, 1e-310, kInf, -kInf, nan_pos(),
      nan_neg(), 38.6, 171.62437695627, 172.0, -1.5, -5.5, 1e-300, 0x1p-30,
      std::sqrt(0.5), -std::sqrt(0.5), 0.75,
  };
  return v[k % (sizeof v / sizeof v[0])];
}

// A data value: mostly small multiples of 1/8 (so that windows hold
// several observations and sums of squares hit 1 exactly), sometimes an
// edge value, sometimes any 64-bit pattern.
inline double data_value(FuzzedDataProvider &f, double span = 6.0) {
  const unsigned sel = f.ConsumeIntegralInRange<unsigned>(0, 15);
  if (sel < 10) {
    const int k = f.ConsumeIntegralInRange<int>(-int(span * 8), int(span * 8));
    return double(k) / 8.0;
  }
  if (sel < 14) return edge_value(f.ConsumeIntegral<unsigned char>());
  return from_bits(f.ConsumeIntegral<std::uint64_t>());
}

// A fraction to add to a small integer k without changing its truncation:
// k + frac for k > 0, k - frac for k < 0, +-frac for 0.
inline double with_fraction(FuzzedDataProvider &f, int k) {
  const double fr[] = {0.0, 0.0, 0.0, 0.25, 0.5, 0.9, 0.9999999999999999};
  const double x = fr[f.ConsumeIntegralInRange<unsigned>(0, 6)];
  if (k > 0) return double(k) + x;
  if (k < 0) return double(k) - x;
  return f.ConsumeBool() ? x : -x;
}

// Values with no 32-bit truncation or at the edge of the range.
inline double big_code(unsigned k) {
  const double v[] = {nan_pos(), nan_neg(), kInf, -kInf, 1e300, -1e300,
                      2147483648.0, 2147483647.5, 2147483647.0,
                      -2147483648.0, -2147483648.5, -2147483649.0,
                      4294967299.0, -4294967299.0, 0x1p63, 1e10, -1e10};
  return v[k % (sizeof v / sizeof v[0])];
}

// An exponent or power code or a kernel form: small integers with or
// without a fraction, values beyond the 32-bit range, or any double.
inline double code_value(FuzzedDataProvider &f, int lo, int hi) {
  const unsigned sel = f.ConsumeIntegralInRange<unsigned>(0, 15);
  if (sel < 12) return with_fraction(f, f.ConsumeIntegralInRange<int>(lo, hi));
  if (sel < 15) return big_code(f.ConsumeIntegral<unsigned char>());
  return from_bits(f.ConsumeIntegral<std::uint64_t>());
}

// A count in [lo, hi] (with a fraction), or a value that becomes a count
// <= 0: NaN, -inf, -1e300, -2^31-1, -0.
inline double count_value(FuzzedDataProvider &f, int lo, int hi) {
  const unsigned sel = f.ConsumeIntegralInRange<unsigned>(0, 15);
  if (sel < 13) return with_fraction(f, f.ConsumeIntegralInRange<int>(lo, hi));
  const double v[] = {nan_pos(), nan_neg(), -kInf, -1e300, -2147483649.0,
                      -2147483648.0, -0.0, -0.9999999999999999};
  return v[f.ConsumeIntegralInRange<unsigned>(0, 7)];
}

}  // namespace fz

#endif  // TAVIREL_FUZZ_SUPPORT_H
