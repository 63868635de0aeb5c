// The floating-point environment: every routine leaves the rounding mode
// and the exception flags as the caller set them, and the conversion of
// double-encoded integers truncates toward zero whatever the rounding mode.
//
// Compiled with -frounding-math so that the compiler neither folds nor
// moves the test's own arithmetic across fesetround; the library itself is
// compiled normally. Expected values are computed under the same rounding
// mode as the call under test (value-style routine with the integer codes
// against pointer-style entry point with the double-encoded ones), so only
// the conversion can make them differ.
#include <gtest/gtest.h>

#include <cfenv>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

#include "reference.h"
#include "tavirel.h"
#include "test_util.h"

namespace {

using tvtest::bits;
using tvtest::hex;

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Mode {
  int mode;
  const char *name;
};
const Mode kModes[] = {{FE_TONEAREST, "FE_TONEAREST"},
                       {FE_UPWARD, "FE_UPWARD"},
                       {FE_DOWNWARD, "FE_DOWNWARD"},
                       {FE_TOWARDZERO, "FE_TOWARDZERO"}};

// Restores round-to-nearest and clears the flags when a test ends, however
// it ends, so the rest of the suite runs in the default environment.
struct DefaultEnvOnExit {
  ~DefaultEnvOnExit() {
    std::fesetround(FE_TONEAREST);
    std::feclearexcept(FE_ALL_EXCEPT);
  }
};

// The control state beyond the rounding mode: on x86 the SSE control and
// status register without its six flag bits (so DAZ, FTZ, the exception
// masks and the rounding field) and the x87 control word. Arithmetic may
// raise flags but must leave these as they were.
struct Control {
  unsigned mxcsr = 0, x87 = 0;
  bool operator==(const Control &o) const {
    return mxcsr == o.mxcsr && x87 == o.x87;
  }
};
Control control() {
  Control c;
#if defined(__x86_64__) || defined(__i386__)
  c.mxcsr = _mm_getcsr() & ~0x3fu;
  unsigned short cw;
  __asm__ volatile("fnstcw %0" : "=m"(cw));
  c.x87 = cw;
#endif
  return c;
}

// ---- Truncation under every rounding mode ---------------------------------

// Codes whose truncation, rounding to nearest, floor and ceiling select
// different kernels or dimensions: u = (0.3, -0.5, 5.0), so a third
// coordinate changes every weight.
struct KCase {
  double d, p, q;  // as the host passes them
  int di, pi, qi;  // truncated toward zero
};
const KCase kTruncCases[] = {
    {2.9, -0.7, 0.0, 2, 0, 0},     // 2 coordinates (nearest or ceiling: 3)
    {2.1, 1.999, 1.5, 2, 1, 1},    // triangle (nearest: p = 2, q = 2)
    {2.0, 0.9, 0.9, 2, 0, 0},      // Gaussian (nearest, ceiling: triangle)
    {2.5, 1.1, 0.1, 2, 1, 0},      // uniform (ceiling: p = 2, q = 1)
    {2.9, 2.9, 1.9, 2, 2, 1},      // Epanechnikov (nearest: p = 3, q = 2)
    {2.2, 2.5, 2.5, 2, 2, 2},      // biweight (nearest even: 2, 2; ceil 3, 3)
    {2.2, 2.2, 3.7, 2, 2, 3},      // triweight (nearest: q = 4)
    {1.9999999999999998, 2.0, 1.0, 1, 2, 1},  // one coordinate
    {0.9999999999999999, 1.0, 0.0, 0, 1, 0},  // d = 0: weight 1
    {-0.9, 1.0, 1.0, 0, 1, 1},
    {2.0, 3.5, -1.5, 2, 3, -1},    // fallback (floor: q = -2, still fallback)
    {2.0, 1.0, -0.5, 2, 1, 0},     // uniform (floor: q = -1, fallback)
    {2.0, 1.5, 1.0, 2, 1, 1},      // triangle (nearest even: p = 2)
};

TEST(RoundingMode, CodesTruncateTowardZeroInEveryMode) {
  DefaultEnvOnExit restore;
  double u[3] = {0.3, -0.5, 5.0};
  for (const Mode &m : kModes) {
    ASSERT_EQ(std::fesetround(m.mode), 0) << m.name;
    for (const KCase &c : kTruncCases) {
      double d = c.d, p = c.p, q = c.q, r[2] = {-1.0, 99.0};
      const double want_p = i_pkernel(c.di, u, c.pi, c.qi);
      const double want_s = i_skernel(c.di, u, c.pi, c.qi);
      EXPECT_EQ(pkernel(&d, u, &p, &q, r), 0);
      EXPECT_EQ(bits(r[0]), bits(want_p))
          << m.name << ": pkernel(d=" << c.d << ", p=" << c.p << ", q=" << c.q
          << ") = " << hex(r[0]) << ", want i_pkernel(" << c.di << ", "
          << c.pi << ", " << c.qi << ") = " << hex(want_p);
      EXPECT_EQ(bits(r[1]), bits(99.0));
      EXPECT_EQ(skernel(&d, u, &p, &q, r), 0);
      EXPECT_EQ(bits(r[0]), bits(want_s))
          << m.name << ": skernel(d=" << c.d << ", p=" << c.p << ", q=" << c.q
          << ") = " << hex(r[0]) << ", want i_skernel(" << c.di << ", "
          << c.pi << ", " << c.qi << ") = " << hex(want_s);
      EXPECT_EQ(std::fegetround(), m.mode) << m.name;
    }
  }
}

// convol's parameter block (2.9, 1.99, 1.5, 1.2, -0.7, 0.5, 1.3) acts as
// (2, 1, 1, 1, 0, 0, 1) in every mode. The buffers are large enough for
// the rounded-up block (3, 2, 2, 2, ...) so that a wrong conversion gives
// a wrong sum or writes a second element instead of faulting: with p = 0
// the half-width is 5 and the observation at -4 counts; p = -1 (floor)
// would cut it off at 1; n_obs = 3 would add the one at 4.
TEST(RoundingMode, ConvolParameterBlockTruncatesInEveryMode) {
  DefaultEnvOnExit restore;
  double x[6] = {-4.0, 0.3, 4.0, 0.2, 0.1, 0.5};
  double y[6] = {1.0, 2.0, 3.0, 4.0, 5.0, 6.0};
  double g[4] = {0.25, 3.0, 0.0, 0.1};
  struct Block {
    double par[7];
  };
  const Block blocks[][2] = {
      {{{2.9, 1.99, 1.5, 1.2, -0.7, 0.5, 1.3}}, {{2, 1, 1, 1, 0, 0, 1}}},
      {{{3.0, 2.0, 1.0, 2.0, 0.7, 0.0, 1.0}}, {{3, 2, 1, 2, 0, 0, 1}}},
      {{{3.0, 2.0, 2.0, 1.0, 2.3, 1.4, 0.6}}, {{3, 2, 2, 1, 2, 1, 0}}},
      {{{3.0, 2.0, 1.0, 1.0, 1.0, 0.8, 1.99}}, {{3, 2, 1, 1, 1, 0, 1}}},
  };
  for (const Mode &m : kModes) {
    ASSERT_EQ(std::fesetround(m.mode), 0) << m.name;
    for (const auto &b : blocks) {
      double got[6], want[6];
      for (int k = 0; k < 6; ++k) got[k] = want[k] = -100.0 - k;
      double par[7], ipar[7];
      std::memcpy(par, b[0].par, sizeof par);
      std::memcpy(ipar, b[1].par, sizeof ipar);
      EXPECT_EQ(convol(ipar, x, y, g, want), 0);
      EXPECT_EQ(convol(par, x, y, g, got), 0);
      for (int k = 0; k < 6; ++k)
        EXPECT_EQ(bits(got[k]), bits(want[k]))
            << m.name << ": block (" << par[0] << ", " << par[1] << ", "
            << par[2] << ", " << par[3] << ", " << par[4] << ", " << par[5]
            << ", " << par[6] << "), res[" << k << "] = " << hex(got[k])
            << ", want " << hex(want[k]);
      for (int k = 0; k < 7; ++k) EXPECT_EQ(bits(par[k]), bits(b[0].par[k]));
      EXPECT_EQ(std::fegetround(), m.mode) << m.name;
    }
  }
  // The first block in round-to-nearest, by hand: the Gaussian weights of
  // the observations at -4 and 0.3 around the grid point 0.25.
  std::fesetround(FE_TONEAREST);
  double par[7] = {2.9, 1.99, 1.5, 1.2, -0.7, 0.5, 1.3}, res[2] = {0, 77};
  convol(par, x, y, g, res);
  const double want = 0.0 + i_pnorm(-4.0 - 0.25) * 1.0;
  EXPECT_EQ(bits(res[0]), bits(want + i_pnorm(0.3 - 0.25) * 2.0));
  EXPECT_EQ(res[1], 77.0);
}

// ---- Rounding mode, flags and control state are left as found -------------

// Every routine, over inputs that raise every flag on their own (0/0, 1/0,
// overflow, underflow, inexact) and inputs that raise none (d = 0, no grid
// point, pow(2, 3)), called with all flags raised and in every rounding
// mode: afterwards the mode and control state are unchanged and every flag
// is still raised. Each entry makes exactly one library call and nothing
// after it, so a flag cleared by the routine cannot be raised again by
// later arithmetic. Called once more with no flag raised, the mode and
// control state are again unchanged.
TEST(FloatingPointEnvironment, ModeFlagsAndControlAreLeftAsFound) {
  DefaultEnvOnExit restore;
  const double vals[] = {0.0, -0.0, 1.0, -1.0, 0.5, 3.0, 1e-310, 1e300,
                         -1e300, 171.7, -2.5, kInf, -kInf, kNaN};
  std::vector<std::pair<std::string, std::function<void()>>> calls;
  for (double a : vals)
    for (double b : vals) {
      calls.emplace_back("x_pow", [a, b] {
        double x = a, e = b, r;
        x_pow(&x, &e, &r);
      });
    }
  for (double a : vals) {
    calls.emplace_back("gammln", [a] { double x = a, r; gammln(&x, &r); });
    calls.emplace_back("gamm", [a] { double x = a, r; gamm(&x, &r); });
    calls.emplace_back("i_gammln", [a] { (void)i_gammln(a); });
    calls.emplace_back("i_gamm", [a] { (void)i_gamm(a); });
    calls.emplace_back("i_pnorm", [a] { (void)i_pnorm(a); });
    for (double pq : {-0.7, 0.0, 1.0, 2.0, 2.9, 3.0, 1e300, kNaN}) {
      const int c = pq > -10 && pq < 10 ? int(pq) : 7;
      for (double d : {3.5, 0.0, 1.0}) {
        calls.emplace_back("pkernel", [a, pq, d] {
          double u[3] = {a, 0.25, -a}, dd = d, p = pq, q = pq, r;
          pkernel(&dd, u, &p, &q, &r);
        });
        calls.emplace_back("skernel", [a, pq, d] {
          double u[3] = {a, 0.25, -a}, dd = d, p = pq, q = pq, r;
          skernel(&dd, u, &p, &q, &r);
        });
      }
      for (int d : {3, 0}) {
        calls.emplace_back("i_pkernel", [a, c, d] {
          double u[3] = {a, 0.25, -a};
          (void)i_pkernel(d, u, c, c);
        });
        calls.emplace_back("i_skernel", [a, c, d] {
          double u[3] = {a, 0.25, -a};
          (void)i_skernel(d, u, c, c);
        });
        calls.emplace_back("i_kernel form 0", [a, c, d] {
          double u[3] = {a, 0.25, -a};
          (void)i_kernel(d, u, c, 1, 0);
        });
        calls.emplace_back("i_kernel form 1", [a, c, d] {
          double u[3] = {a, 0.25, -a};
          (void)i_kernel(d, u, c, 1, 1);
        });
      }
    }
  }
  for (double p : {0.0, -1.0, 1.0, 2.0, 3.0})
    for (double form : {0.0, 1.0})
      for (double n_grid : {3.2, 0.0}) {
        calls.emplace_back("convol", [p, form, n_grid] {
          double par[7] = {5.7, n_grid, 2.9, 2.5, p, 1.9, form};
          double x[10] = {-1, 0, 0.5, 1e-310, 1e300, 0.1, kNaN, 0.2, -0.3, 0.4};
          double y[10] = {1, kInf, -1e300, 1e-310, 3, 2, 1, 0, -1, 5};
          double g[6] = {-0.5, 0.25, 0.6, 0.0, -kInf, 0.1};
          double res[6];
          convol(par, x, y, g, res);
        });
      }

  for (const Mode &m : kModes) {
    ASSERT_EQ(std::fesetround(m.mode), 0);
    const Control before = control();
    for (const auto &call : calls) {
      std::feraiseexcept(FE_ALL_EXCEPT);
      call.second();
      const int flags = std::fetestexcept(FE_ALL_EXCEPT);
      const int mode = std::fegetround();
      const Control after = control();
      EXPECT_EQ(flags, FE_ALL_EXCEPT)
          << call.first << " in " << m.name << " cleared flags: 0x" << std::hex
          << (FE_ALL_EXCEPT & ~flags) << std::dec;
      EXPECT_EQ(mode, m.mode) << call.first << " changed the rounding mode from "
                              << m.name;
      EXPECT_TRUE(after == before)
          << call.first << " in " << m.name << " changed the control state: "
          << std::hex << "MXCSR 0x" << before.mxcsr << " -> 0x" << after.mxcsr
          << ", x87 0x" << before.x87 << " -> 0x" << after.x87 << std::dec;
      std::feclearexcept(FE_ALL_EXCEPT);
      call.second();
      EXPECT_EQ(std::fegetround(), m.mode) << call.first << " in " << m.name;
      EXPECT_TRUE(control() == before) << call.first << " in " << m.name;
    }
  }
}

// The Gaussian in d >= 2 leaves out exp where its result is +0; upward,
// exp of a finite argument is never +0 (it gives 2^-1074), so there the
// shortcut must not apply. Data whose second and third coordinates put the
// exponent on both sides of -750 and of exp's own underflow point
// (|u| = 38.6 .. 38.8 and far beyond; no NaN, which would make every sum
// NaN and hide the difference): in every mode, convol equals the
// reference sweep computed in that mode. Upward, each such pair adds a
// positive subnormal, which moves the sum up by one unit in the last place.
TEST(RoundingMode, GaussianUnderflowShortcutInEveryMode) {
  DefaultEnvOnExit restore;
  const double other[] = {0.5, 38.6, 38.72, 38.73, 38.8, 40.0, 1e3, kInf,
                          -38.75, 3.0};
  const int n_other = int(sizeof other / sizeof other[0]);
  const int n = n_other * n_other, m = 3, dim = 3;
  std::vector<double> x(std::size_t(n) * dim), y(n), g(std::size_t(m) * dim);
  for (int j = 0; j < n; ++j) {
    x[j] = -1.0 + 2.0 * double(j) / double(n);
    x[j + n] = other[j % n_other];
    x[j + 2 * n] = other[j / n_other];
    y[j] = 1.0 + 0.125 * j;
  }
  for (int i = 0; i < m; ++i) {
    g[i] = -0.5 + 0.5 * i;
    g[i + m] = 0.0;
    g[i + 2 * m] = 0.0;
  }
  for (const Mode &md : kModes)
    for (double p : {0.0, -1.0}) {
      ASSERT_EQ(std::fesetround(md.mode), 0);
      double par[7] = {double(n), double(m), double(dim), 1, p, 0, 1};
      std::vector<double> got(m, -1.0), want(m, -2.0);
      convol(par, x.data(), y.data(), g.data(), got.data());
      ref::convol(par, x.data(), y.data(), g.data(), want.data());
      for (int i = 0; i < m; ++i)
        EXPECT_TRUE(tvtest::same(got[i], want[i]))
            << md.name << ", p = " << p << ", grid point " << i << ": convol "
            << hex(got[i]) << ", reference " << hex(want[i]);
    }
}

// ---- NaN, infinities and values beyond the 32-bit range -------------------

// Values that have no 32-bit truncation, and values at the edges of the
// range, with the integer each one becomes: NaN 0, >= 2^31 INT32_MAX,
// <= -2^31-1 INT32_MIN, truncation toward zero in between (no wrap-around:
// 2^32 + 3 is not 3).
struct Conv {
  double v;
  std::int32_t want;
};
const Conv kConv[] = {
    {kNaN, 0},
    {-kNaN, 0},
    {kInf, INT32_MAX},
    {-kInf, INT32_MIN},
    {1e300, INT32_MAX},
    {-1e300, INT32_MIN},
    {0x1p63, INT32_MAX},
    {0x1p64, INT32_MAX},
    {-0x1p63, INT32_MIN},
    {4294967299.0, INT32_MAX},        // 2^32 + 3
    {-4294967299.0, INT32_MIN},
    {2147483648.0, INT32_MAX},        // 2^31
    {2147483648.5, INT32_MAX},
    {2147483647.75, INT32_MAX},       // truncates to 2^31 - 1
    {2147483647.0, INT32_MAX},
    {2147483646.5, 2147483646},
    {-2147483648.0, INT32_MIN},       // -2^31, in range
    {-2147483648.75, INT32_MIN},      // truncates to -2^31
    {-2147483649.0, INT32_MIN},       // -2^31 - 1
    {-2147483649.5, INT32_MIN},
    {-2147483647.5, -2147483647},
    {-0.0, 0},
    {5e-324, 0},
    {-5e-324, 0},
    {0.9999999999999999, 0},
    {-0.9999999999999999, 0},
    {1.0, 1},
    {2.5, 2},
    {3.5, 3},
    {-2.5, -2},
    {-3.5, -3},
};

// Through pkernel and skernel, each value in each of the three code slots,
// in every rounding mode, against the value-style routine with the integer
// it must become. The fixtures keep every read inside u whatever the
// integer: in the d slot p = 1 (uniform) and u = (0.5, 0.5, 0.5, 2), so a
// positive d stops at u[3] at the latest (d = INT32_MAX reads four
// coordinates and gives +0); d <= 0 gives 1 (pkernel) without reading u.
TEST(Conversion, NaNInfinityAndOutOfRangeInTheKernelEntryPoints) {
  DefaultEnvOnExit restore;
  double u4[4] = {0.5, 0.5, 0.5, 2.0};
  double u2[2] = {0.3, -0.5};
  for (const Mode &m : kModes) {
    ASSERT_EQ(std::fesetround(m.mode), 0);
    for (const Conv &c : kConv) {
      struct Slot {
        const char *name;
        double d, p, q;
        int di, pi, qi;
        double *u;
      };
      const Slot slots[] = {
          {"d", c.v, 1.0, 0.0, c.want, 1, 0, u4},
          {"p", 2.0, c.v, 1.0, 2, c.want, 1, u2},
          {"q", 2.0, 2.0, c.v, 2, 2, c.want, u2},
          {"q with p = 1", 2.0, 1.0, c.v, 2, 1, c.want, u2},
      };
      for (const Slot &s : slots) {
        double d = s.d, p = s.p, q = s.q, r[2] = {-1.0, 55.0};
        const double want_p = i_pkernel(s.di, s.u, s.pi, s.qi);
        pkernel(&d, s.u, &p, &q, r);
        EXPECT_EQ(bits(r[0]), bits(want_p))
            << m.name << ", slot " << s.name << " = " << hex(c.v)
            << ": pkernel gives " << hex(r[0]) << ", want i_pkernel("
            << s.di << ", " << s.pi << ", " << s.qi << ") = " << hex(want_p);
        const double want_s = i_skernel(s.di, s.u, s.pi, s.qi);
        skernel(&d, s.u, &p, &q, r);
        EXPECT_EQ(bits(r[0]), bits(want_s))
            << m.name << ", slot " << s.name << " = " << hex(c.v)
            << ": skernel gives " << hex(r[0]) << ", want i_skernel("
            << s.di << ", " << s.pi << ", " << s.qi << ") = " << hex(want_s);
        EXPECT_EQ(bits(r[1]), bits(55.0));
        EXPECT_EQ(bits(d), bits(s.d));
        EXPECT_EQ(bits(p), bits(s.p));
        EXPECT_EQ(bits(q), bits(s.q));
      }
    }
  }
  // (The worked values of these conversions are rows of the shared table,
  // kernel-values.txt.)
}

// Through convol's parameter block, each value in each slot where the
// integer it becomes keeps the call inside the buffers (the counts must
// not exceed the arrays: four observations, one grid point, one column;
// n_obs = INT32_MAX is in test_huge.cpp, on a sparse mapping of that many
// rows). Observations at -3, 0.5, 3, 100 around one grid point at 0:
// p = 0 has half-width 5 and weighs the first three, every other p
// half-width 1 and only the second. Compared, whole result buffer and its
// guards included, with the call whose block holds the integer itself.
TEST(Conversion, NaNInfinityAndOutOfRangeInTheParameterBlock) {
  DefaultEnvOnExit restore;
  double x[4] = {-3.0, 0.5, 3.0, 100.0};
  double y[4] = {1.0, 10.0, 100.0, 1000.0};
  double g[1] = {0.0};
  // The slots and, for each, the largest integer that keeps the call
  // inside the buffers.
  struct SlotRule {
    int slot;
    double base[7];
    std::int32_t max_ok;
  };
  const SlotRule rules[] = {
      {0, {4, 1, 1, 1, 0, 0, 1}, 4},          // n_obs
      {1, {4, 1, 1, 1, 0, 0, 1}, 1},          // n_grid
      {2, {4, 1, 1, 1, 0, 0, 1}, 1},          // dim
      {3, {4, 1, 1, 1, 0, 0, 1}, 1},          // n_resp
      {4, {4, 1, 1, 1, 0, 1, 1}, INT32_MAX},  // p
      {4, {4, 1, 1, 1, 0, 1, 0}, INT32_MAX},  // p, spherical
      {5, {4, 1, 1, 1, 2, 0, 1}, INT32_MAX},  // q
      {5, {4, 1, 1, 1, 2, 0, 0}, INT32_MAX},  // q, spherical
      {6, {4, 1, 1, 1, 2, 1, 1}, INT32_MAX},  // form
  };
  const double kFill = -123.0;
  for (const Mode &m : kModes) {
    ASSERT_EQ(std::fesetround(m.mode), 0);
    for (const SlotRule &r : rules)
      for (const Conv &c : kConv) {
        if (c.want > r.max_ok) continue;
        double par[7], ipar[7];
        std::memcpy(par, r.base, sizeof par);
        std::memcpy(ipar, r.base, sizeof ipar);
        par[r.slot] = c.v;
        ipar[r.slot] = double(c.want);
        double got[4] = {kFill, kFill, kFill, kFill};
        double want[4] = {kFill, kFill, kFill, kFill};
        convol(ipar, x, y, g, want + 1);
        convol(par, x, y, g, got + 1);
        for (int k = 0; k < 4; ++k)
          EXPECT_EQ(bits(got[k]), bits(want[k]))
              << m.name << ": par[" << r.slot << "] = " << hex(c.v)
              << " (must act as " << c.want << "), element " << k - 1
              << " is " << hex(got[k]) << ", want " << hex(want[k]);
        EXPECT_EQ(bits(par[r.slot]), bits(c.v));
      }
  }
  // The worked cases, by value (round to nearest).
  std::fesetround(FE_TONEAREST);
  auto one = [&](std::vector<double> block) {
    double res[2] = {kFill, kFill};
    convol(block.data(), x, y, g, res);
    EXPECT_EQ(bits(res[1]), bits(kFill));
    return res[0];
  };
  const double gauss3 = ((0.0 + i_pnorm(-3.0) * 1.0) + i_pnorm(0.5) * 10.0) +
                        i_pnorm(3.0) * 100.0;
  EXPECT_EQ(bits(one({4, 1, 1, 1, kNaN, 0, 1})), bits(gauss3));  // p = 0
  EXPECT_EQ(bits(one({4, 1, 1, 1, -kInf, 0, 1})),                 // p < 0
            bits(0.0 + i_pnorm(0.5) * 10.0));
  EXPECT_EQ(bits(one({kNaN, 1, 1, 1, 0, 0, 1})), bits(0.0));     // n_obs 0
  EXPECT_EQ(bits(one({4, kNaN, 1, 1, 0, 0, 1})), bits(kFill));   // nothing
  EXPECT_EQ(bits(one({4, 1, kNaN, 1, 0, 0, 1})), bits(kFill));   // dim 0
  EXPECT_EQ(bits(one({4, 1, 1, -kInf, 0, 0, 1})), bits(kFill));  // n_resp < 0
  EXPECT_EQ(bits(one({4, 1, 1, 1, 2, kNaN, 1})), bits(0.0 + 0.5 * 10.0));
}

}  // namespace
