// test_util.h - what the gtest programs add to test_support.h: bit-exact
// assertions with hex-float messages, and caller buffers with guard
// elements.
#ifndef TAVIREL_TEST_UTIL_H
#define TAVIREL_TEST_UTIL_H

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "test_support.h"

namespace tvtest {

using tsupport::bits;
using tsupport::hex;
using tsupport::same;

inline ::testing::AssertionResult SameBits(double got, double want) {
  if (same(got, want)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "got " << hex(got) << " (" << got << "), want " << hex(want)
         << " (" << want << ")";
}

// |got - want| <= tol (for values given to a stated tolerance).
inline ::testing::AssertionResult Near(double got, double want, double tol) {
  if (std::fabs(got - want) <= tol) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "got " << hex(got) << " (" << got << "), want " << want
         << " within " << tol;
}

// A caller's double vector surrounded by guard elements holding a canary
// pattern; intact() tells whether any guard was written.
class Guarded {
 public:
  static constexpr std::size_t kGuard = 8;
  explicit Guarded(std::vector<double> v) : n_(v.size()) {
    buf_.assign(n_ + 2 * kGuard, canary());
    std::copy(v.begin(), v.end(), buf_.begin() + kGuard);
  }
  double *data() { return buf_.data() + kGuard; }
  double operator[](std::size_t i) const { return buf_[kGuard + i]; }
  std::size_t size() const { return n_; }
  bool intact() const {
    for (std::size_t i = 0; i < kGuard; ++i)
      if (bits(buf_[i]) != bits(canary()) ||
          bits(buf_[kGuard + n_ + i]) != bits(canary()))
        return false;
    return true;
  }
  // Bit-for-bit snapshot of the whole buffer, guards included.
  std::vector<std::uint64_t> snapshot() const {
    std::vector<std::uint64_t> s;
    for (double v : buf_) s.push_back(bits(v));
    return s;
  }
  static double canary() {
    const std::uint64_t b = 0x7ff4dead0000beefULL;  // a signalling NaN
    double v;
    std::memcpy(&v, &b, sizeof v);
    return v;
  }

 private:
  std::size_t n_;
  std::vector<double> buf_;
};

// n doubles that end exactly at an inaccessible page, so reading one
// element past the end faults: proves that a routine stops reading where
// it must.
class EndsAtGuardPage {
 public:
  explicit EndsAtGuardPage(const std::vector<double> &v) {
    page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t bytes = v.size() * sizeof(double);
    len_ = ((bytes + page_ - 1) / page_ + 1) * page_;
    void *m = mmap(nullptr, len_, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return;
    base_ = static_cast<char *>(m);
    mprotect(base_ + len_ - page_, page_, PROT_NONE);
    data_ = reinterpret_cast<double *>(base_ + len_ - page_ - bytes);
    std::memcpy(data_, v.data(), bytes);
  }
  ~EndsAtGuardPage() {
    if (base_) munmap(base_, len_);
  }
  EndsAtGuardPage(const EndsAtGuardPage &) = delete;
  EndsAtGuardPage &operator=(const EndsAtGuardPage &) = delete;
  double *data() { return data_; }
  bool ok() const { return data_ != nullptr; }

 private:
  char *base_ = nullptr;
  double *data_ = nullptr;
  std::size_t len_ = 0, page_ = 0;
};

constexpr double kInf = HUGE_VAL;
inline double nan() { return std::nan(""); }
inline double above1() { return std::nextafter(1.0, 2.0); }

}  // namespace tvtest

#endif  // TAVIREL_TEST_UTIL_H
