// test_support.h - the helpers every test program shares: a double's bits,
// the comparison that counts as "the same result", and hex-float text.
//
// The same result means the same 64 bits, or NaN against NaN: the sign and
// payload of a NaN result are not part of the library's result (they
// differ between compilers and optimisation levels for the same call), so
// no test compares them. Header-only, standard library only, no test
// framework.
#ifndef TAVIREL_TEST_SUPPORT_H
#define TAVIREL_TEST_SUPPORT_H

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace tsupport {

inline std::uint64_t bits(double v) {
  std::uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

inline double from_bits(std::uint64_t b) {
  double v;
  std::memcpy(&v, &b, sizeof v);
  return v;
}

// Equal bits, or both NaN.
inline bool same(double a, double b) {
  return bits(a) == bits(b) || (std::isnan(a) && std::isnan(b));
}

// The value as a hex float ("%a"), exact and short.
inline std::string hex(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%a", v);
  return buf;
}

}  // namespace tsupport

#endif  // TAVIREL_TEST_SUPPORT_H
