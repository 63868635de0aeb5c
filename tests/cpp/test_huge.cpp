// convol on matrices with more than 2^31 elements: every index into a
// caller's matrix is 64-bit.
//
// The observation and response matrices are sparse anonymous mappings
// (MAP_NORESERVE): only the pages written or read take memory. The sweep
// reads x[j, 0] from the sweep start until the first observation right of
// the window (an implementation may look a little further ahead, within
// the matrix), so the few observations that matter sit at the start of x
// and the untouched pages behind them read as 0, which lies right of every
// window and ends each sweep. What is read beyond 2^31 elements is
// x[j, k] for k >= 1 and y[j, c] for c >= 1: an index formed in 32 bits
// wraps (to a negative offset, which faults, or to a small one, which
// reads a wrong value) and the sums no longer match the reference.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "reference.h"
#include "tavirel.h"
#include "test_util.h"

namespace {

using tvtest::bits;

// A sparse mapping of n doubles, all 0 until written.
class Sparse {
 public:
  explicit Sparse(std::uint64_t n) : bytes_(n * sizeof(double)) {
    void *m = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (m != MAP_FAILED) p_ = static_cast<double *>(m);
  }
  ~Sparse() {
    if (p_) munmap(p_, bytes_);
  }
  Sparse(const Sparse &) = delete;
  Sparse &operator=(const Sparse &) = delete;
  double *data() const { return p_; }

 private:
  std::size_t bytes_;
  double *p_ = nullptr;
};

struct Shape {
  std::int64_t n_obs;
  int dim, n_resp;
};

// n_obs observations of which the first kIn lie in the windows of two grid
// points at -10 and -9.6 (half-width 1); all others are 0 (untouched
// pages). Compares convol with a plain sum over the first kIn
// observations in ascending order, weights from i_kernel, for the
// Epanechnikov product kernel and the spherical kernel (p = 2, q = 1).
// n_obs_encodings: the values passed as par[0], each of which must act as
// n_obs (a count beyond the 32-bit range saturates at INT32_MAX).
void run_case(const Shape &s, std::vector<double> n_obs_encodings = {}) {
  constexpr int kIn = 12;
  constexpr int kGrid = 2;
  const std::int64_t n = s.n_obs;
  ASSERT_GT(n * s.n_resp, std::int64_t(1) << 31);
  ASSERT_GT(n * s.dim, std::int64_t(1) << 31);

  Sparse x(std::uint64_t(n) * s.dim), y(std::uint64_t(n) * s.n_resp);
  if (!x.data() || !y.data())
    GTEST_SKIP() << "a sparse mapping of " << (n * (s.dim + s.n_resp) * 8 >> 30)
                 << " GiB could not be made";

  // Observations 0..kIn-1: first coordinate ascending in [-10.9, -8.8],
  // the others and the responses small and distinct, every column's
  // values written at their 64-bit offsets.
  std::vector<double> xs(std::size_t(kIn) * s.dim), ys(std::size_t(kIn) * s.n_resp);
  for (int j = 0; j < kIn; ++j) {
    xs[j] = -10.9 + 0.19 * j;
    x.data()[j] = xs[j];
    for (int k = 1; k < s.dim; ++k) {
      const double v = 0.05 * ((j * 7 + k * 3) % 11) - 0.25;
      xs[j + k * kIn] = v;
      x.data()[j + k * n] = v;
    }
    for (int c = 0; c < s.n_resp; ++c) {
      const double v = 1.0 + j + 100.0 * c;
      ys[j + c * kIn] = v;
      y.data()[j + c * n] = v;
    }
  }
  std::vector<double> g(std::size_t(kGrid) * s.dim);
  g[0] = -10.0;
  g[1] = -9.6;
  for (int k = 1; k < s.dim; ++k) {
    g[0 + k * kGrid] = 0.01 * k;
    g[1 + k * kGrid] = -0.02 * k;
  }

  if (n_obs_encodings.empty()) n_obs_encodings.push_back(double(n));
  for (double n_enc : n_obs_encodings)
  for (double form : {1.0, 0.0}) {
    double par[7] = {n_enc, double(kGrid), double(s.dim), double(s.n_resp),
                     2, 1, form};
    std::vector<double> res(std::size_t(kGrid) * s.n_resp, -1.0);
    EXPECT_EQ(convol(par, x.data(), y.data(), g.data(), res.data()), 0);

    // The observations beyond the first kIn lie right of every window, so
    // the reference needs only the compact copies.
    const ref::Shape z{kIn, kGrid, s.dim, s.n_resp, 2, 1, int(form)};
    std::vector<double> want(res.size());
    ref::all_pairs(z, xs.data(), ys.data(), g.data(), want.data());
    const ref::Windows win = ref::windows(z, xs.data(), g.data());
    for (int i = 0; i < kGrid; ++i) {
      // the case exercises the columns beyond 2^31
      ASSERT_GE(win.hi[i] - win.lo[i], 5);
      for (int c = 0; c < s.n_resp; ++c) {
        const double got = res[i + std::size_t(c) * kGrid];
        const double want_ic = want[i + std::size_t(c) * kGrid];
        EXPECT_EQ(bits(got), bits(want_ic))
            << "n_obs " << n << " (passed as " << n_enc << "), dim " << s.dim << ", form " << form
            << ": res[" << i << ", " << c << "] = " << std::hexfloat << got
            << ", want " << want_ic << std::defaultfloat;
      }
    }
  }
}

// n_obs = 2^31 - 1, the largest count: y[j, 1] lies at j + n_obs and
// y[j, 2] at j + 2 n_obs, both beyond the 32-bit range. Passed as itself
// and as values that truncate or saturate to it: 2^31 - 0.5, 2^31,
// 2^32 + 7 (not 7: no wrap-around), 1e300 and +infinity.
TEST(HugeMatrices, LargestObservationCount) {
  run_case(Shape{2147483647, 2, 3},
           {2147483647.0, 2147483647.5, 2147483648.0, 4294967303.0, 1e300,
            HUGE_VAL});
}

// n_obs = 2^30 + 1000 with five columns: the offset 4 n_obs is
// 2^32 + 4000, which a 32-bit unsigned index wraps to 4000, inside the
// mapping: a wrong value, not a fault.
TEST(HugeMatrices, OffsetThatWrapsInsideTheMatrix) {
  run_case(Shape{(std::int64_t(1) << 30) + 1000, 5, 5});
}

}  // namespace
