// tavirel_internal.h - formulas shared by several routines of the library.
//
// Private and header-only. Each kernel formula lives here exactly once, as
// an inline function, and every routine that evaluates it (i_pkernel,
// i_skernel, i_kernel and the sweep of convol) calls the same function, so
// their results agree to the bit. The grouping of every expression is part
// of the result: do not "simplify" it, and compile with -ffp-contract=off.
#ifndef TAVIREL_INTERNAL_H
#define TAVIREL_INTERNAL_H

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

// TAVIREL_DEBUG_ASSERT(c): where TAVIREL_DEBUG_CHECKS is defined (the
// CMake Debug and sanitizer builds and the fuzz targets), stops the program
// with std::abort when the invariant c does not hold; elsewhere, the R
// build included, it compiles to nothing.
#ifdef TAVIREL_DEBUG_CHECKS
#include <cstdlib>
#define TAVIREL_DEBUG_ASSERT(c) ((c) ? (void)0 : std::abort())
#else
#define TAVIREL_DEBUG_ASSERT(c) ((void)0)
#endif

namespace tavirel {

// ---- Constants --------------------------------------------------------

// Lanczos series for log-gamma, g = 5, a constant and six partial-fraction
// terms (the classic six-term set). Error of the approximation below
// 1.4e-10 in log-gamma for 0 < x <= 171.62. Each decimal is the shortest
// form of the double used.
constexpr double kLanczosC0 = 1.000000000190015;
constexpr double kLanczosC[6] = {
    76.18009172947146,     -86.50532032941678,  24.01409824083091,
    -1.231739572450155,    0.001208650973866179, -5.395239384953e-06,
};
constexpr double kSqrt2Pi = 2.5066282746310007;     // double nearest sqrt(2*pi)
constexpr double kLanczosShift = 5.5;               // g + 1/2 with g = 5
constexpr double kHalf = 0.5;

// the double nearest 1/sqrt(2*pi)
constexpr double kInvSqrt2Pi = 0.3989422804014327;
constexpr double kGaussExpFactor = -0.5;
constexpr double kPi = 3.141592653589793;           // double nearest pi

// Product-kernel factor constants, all exact in binary.
constexpr double kUniform = 0.5;    // 1/2
constexpr double kEpan = 0.75;      // 3/4
constexpr double kBiweight = 0.9375;  // 15/16
constexpr double kTriweight = 1.09375;  // 35/32

// ---- Double-encoded integers -----------------------------------------

// Truncates a double toward zero to a 32-bit signed integer. The cast of an
// in-range value is a truncating conversion (cvttsd2si and its kin), which
// does not consult the rounding mode. Special cases:
//   NaN                      -> 0
//   v >= 2^31, +inf          -> INT32_MAX
//   v <= -2^31 - 1, -inf     -> INT32_MIN
// (-2^31 - 1 < v < 2^31 truncates into range, so the cast is defined.)
inline std::int32_t to_int(double v) {
  if (v != v) return 0;
  if (v >= 2147483648.0) return INT32_MAX;
  if (v <= -2147483649.0) return INT32_MIN;
  return static_cast<std::int32_t>(v);
}

// ---- Gamma and normal density -----------------------------------------

// Log-gamma by the Lanczos series, in this exact order:
//   t = x + 5.5; L = log(t); s = c0 + c1/(x+1) + ... + c6/(x+6), each
//   denominator the previous plus 1 and the terms added in increasing k;
//   a = (s * sqrt(2 pi)) / x; result log(a) - (t - (x + 0.5) * L).
// No reflection for x < 0; the special cases are tabulated in
// gamma_pnorm.cpp.
inline double lgamma_lanczos(double x) {
  const double t = x + kLanczosShift;
  const double L = std::log(t);
  double y = x + 1.0;
  double s = kLanczosC0 + kLanczosC[0] / y;
  for (int k = 1; k < 6; ++k) {
    y = y + 1.0;
    s = s + kLanczosC[k] / y;
  }
  const double a = (s * kSqrt2Pi) / x;
  const double g = std::log(a);
  return g - (t - (x + kHalf) * L);
}

// Gamma as exp of the Lanczos log-gamma; no exact path for integers.
inline double gamma_lanczos(double x) { return std::exp(lgamma_lanczos(x)); }

// The Gaussian factor: standard normal density at |u|, as
// exp(a * (a * -0.5)) * (1/sqrt(2 pi)) (special cases: gamma_pnorm.cpp).
inline double gauss_factor(double u) {
  const double a = std::fabs(u);
  return std::exp(a * (a * kGaussExpFactor)) * kInvSqrt2Pi;
}

// ---- Product kernels --------------------------------------------------

enum class PKind {
  Gauss, Uniform, Triangle, Epan, Biweight, Triweight, Fallback
};

// Chooses the product factor from the codes: p <= 0 Gaussian (q ignored),
// then q = 0 uniform for every p >= 1, then the tabulated (1,1), (2,1),
// (2,2), (2,3), and the fallback factor |u| for every other code.
inline PKind pkind(int p, int q) {
  if (p <= 0) return PKind::Gauss;
  if (q == 0) return PKind::Uniform;
  if (p == 1 && q == 1) return PKind::Triangle;
  if (p == 2 && q == 1) return PKind::Epan;
  if (p == 2 && q == 2) return PKind::Biweight;
  if (p == 2 && q == 3) return PKind::Triweight;
  return PKind::Fallback;
}

// One compact-support factor of a = |u| (a <= 1 or NaN), grouped exactly.
template <PKind K>
inline double pfactor(double a) {
  static_assert(K != PKind::Gauss, "the Gaussian factor is gauss_factor");
  if constexpr (K == PKind::Uniform) {
    (void)a;
    return kUniform;
  } else if constexpr (K == PKind::Triangle) {
    return 1.0 - a;
  } else if constexpr (K == PKind::Epan) {
    return (1.0 - a * a) * kEpan;
  } else if constexpr (K == PKind::Biweight) {
    const double t = 1.0 - a * a;
    return t * (t * kBiweight);
  } else if constexpr (K == PKind::Triweight) {
    const double t = 1.0 - a * a;
    return t * ((t * kTriweight) * t);
  } else {
    return a;
  }
}

// Product weight of u[0..d-1] under kernel K. The running product starts
// at 1 and takes the factors in index order. Gaussian: w = f * w, no
// support test. Compact kernels: a coordinate with |u| > 1 returns +0 at
// once; |u| = 1 and NaN pass (NaN is not greater than 1). d <= 0 gives 1
// without reading u. A zero factor does not end the loop.
template <PKind K>
inline double pweight(int d, const double *u) {
  double w = 1.0;
  if constexpr (K == PKind::Gauss) {
    for (int j = 0; j < d; ++j) w = gauss_factor(u[j]) * w;
  } else {
    for (int j = 0; j < d; ++j) {
      const double a = std::fabs(u[j]);
      if (a > 1.0) return 0.0;
      w = w * pfactor<K>(a);
    }
  }
  return w;
}

// pweight<PKind::Gauss> for a dimension D fixed at compile time, the loop
// written out: w = f(u[0]) * 1, then w = f(u[j]) * w for j = 1 .. D-1, the
// same multiplications in the same order (a comma fold runs left to
// right), so the result is bit for bit pweight<PKind::Gauss>(D, u).
template <std::size_t... J>
inline double gauss_product(const double *u, std::index_sequence<J...>) {
  double w = 1.0;
  ((w = gauss_factor(u[J]) * w), ...);
  return w;
}
template <int D>
inline double pweight_gauss_fixed(const double *u) {
  return gauss_product(u, std::make_index_sequence<D>{});
}

// Below this argument exp returns exactly +0 when the rounding mode is to
// nearest, downward or toward zero. exp(-750) is about 2^-1082.0, less
// than 2^-8 of the smallest subnormal 2^-1074: a correctly rounded exp
// gives +0 from -745.1332 down (to nearest; from -744.44 down downward and
// toward zero), and so does any exp whose error there is below 0.99 of the
// subnormal spacing. The largest x with exp(x) == +0 on a given libm is not
// portable; this bound holds with that margin. Upward, exp of a finite x
// is never +0 (it gives 2^-1074), so the bound must not be used there.
constexpr double kExpZeroBelow = -750.0;

// A Gaussian coordinate with |u| above this has exp of its exponent +0:
// 38.73^2 / 2 = 750.00645, so a * (a * -0.5) < -750.006 for a > 38.73
// (rounding moves the product by less than 1e-12), below kExpZeroBelow.
// Coordinates between sqrt(1500) and 38.73 are not caught by the test and
// go through exp, which gives +0 for them too.
constexpr double kGaussZeroAbove = 38.73;

// pweight<PKind::Gauss> inside the convolution window (|u[0]| <= 5 or
// u[0] NaN, so the first factor is never +0), for a dimension fixed at
// compile time (D > 0) or at run time (D == 0, d >= 1), where exp is known
// to be +0 below kExpZeroBelow (never in the upward rounding mode, see
// above). The other coordinates are tested first: where one has
// |u| > kGaussZeroAbove, its exponent is below the bound and its factor is
// exactly +0 * (1/sqrt(2 pi)) = +0, and every other factor
// is finite and >= 0 unless its coordinate is NaN, so without a NaN
// coordinate the product is +0: it is returned at once, with no exp
// called (exp would also set errno and the underflow flag for it).
// Otherwise (no factor +0, or a NaN, which then reaches the result) the
// plain product, the same multiplications in the same order. So the bits
// are those of pweight<PKind::Gauss>(d, u); with no exponent below the
// bound the extra work is one comparison per coordinate and one branch.
// (Comparing |u| rather than the exponent keeps nothing live across the
// exp calls that follow.)
template <int D>
inline double pweight_gauss_skip(int d, const double *u) {
  const int dim = D > 0 ? D : d;
  bool zero = false;
  for (int j = 1; j < dim; ++j)
    zero = zero | (std::fabs(u[j]) > kGaussZeroAbove);
  if (zero) {
    bool nan = false;
    for (int j = 0; j < dim; ++j) nan = nan | (u[j] != u[j]);
    if (!nan) return 0.0;
  }
  if constexpr (D > 0) {
    return pweight_gauss_fixed<D>(u);
  } else {
    return pweight<PKind::Gauss>(dim, u);
  }
}

// +0 where `out` is true, else w bit for bit, without a branch: the bits of
// w are and-ed with all zeros (out) or all ones (keep).
inline double zero_if(bool out, double w) {
  std::uint64_t bits;
  std::memcpy(&bits, &w, sizeof bits);
  bits &= static_cast<std::uint64_t>(out) - 1u;
  std::memcpy(&w, &bits, sizeof bits);
  return w;
}

// pweight<K> for a compact kernel K inside the convolution window, where
// the window has half-width 1, so |u[0]| <= 1 or u[0] is NaN and the first
// support test cannot fail. The early return on |u[j]| > 1 (j >= 1) becomes
// a select of +0 after the loop: u[1..d-1] are reads of valid memory, a
// failed test anywhere gives +0 whatever NaNs stand before or after it, and
// otherwise the running product is formed by the same multiplications in
// the same order. For such u the result is bit for bit pweight<K>(d, u).
// D > 0 fixes the dimension at compile time (d is then ignored); D == 0
// takes d >= 1 at run time.
template <PKind K, int D>
inline double pweight_window(int d, const double *u) {
  static_assert(K != PKind::Gauss, "the Gaussian has no support test");
  const int dim = D > 0 ? D : d;
  double w = 1.0 * pfactor<K>(std::fabs(u[0]));
  bool out = false;
  for (int j = 1; j < dim; ++j) {
    const double a = std::fabs(u[j]);
    out = out | (a > 1.0);
    w = w * pfactor<K>(a);
  }
  return zero_if(out, w);
}

inline double pkernel_weight(int d, const double *u, int p, int q) {
  switch (pkind(p, q)) {
    case PKind::Gauss: return pweight<PKind::Gauss>(d, u);
    case PKind::Uniform: return pweight<PKind::Uniform>(d, u);
    case PKind::Triangle: return pweight<PKind::Triangle>(d, u);
    case PKind::Epan: return pweight<PKind::Epan>(d, u);
    case PKind::Biweight: return pweight<PKind::Biweight>(d, u);
    case PKind::Triweight: return pweight<PKind::Triweight>(d, u);
    case PKind::Fallback: break;
  }
  return pweight<PKind::Fallback>(d, u);
}

// ---- Spherical kernels ------------------------------------------------

// Normalising constant N / D of the spherical kernel (p >= 1), with
//   h = d * 0.5, a = q + 1, b = d / p (real division of the converted codes),
//   N = (p * G(h)) * G(a + b),  D = ((2 * pi^h) * G(a)) * G(b),
// G the Lanczos gamma. Depends on (d, p, q) only, so convol forms it once
// per call; i_skernel forms it per call with the same operations.
//
// Large codes. N and D overflow long before the constant does (N first at
// d = 130 for p = 1, q = 0, and at d = 197 for p = 2, q = 1, where the
// constants are about 4.0e58 and 1.0e108). Inside the family's domain
// (d >= 1, q >= 0) every gamma argument is positive, so N and D are
// finite and at least 0.3 unless they overflow; where one of them is not
// finite the constant is formed from the same Lanczos log-gammas instead,
//   log N = (log p + lG(h)) + lG(a + b),
//   log D = ((log 2 + h * log pi) + lG(a)) + lG(b),
//   c = exp(log N - log D),
// finite until the constant itself exceeds the double range. Its error is
// the log-gammas' (the same as in N / D) plus the rounding of log N and
// log D, a few units in the last place of numbers of order d log d (about
// 1e-13 relative at d = 300). Wherever N and D are both finite the result
// is N / D, bit for bit. Outside the domain (d <= 0 or q < 0) N / D is
// returned as it is: NaN, 0 or infinite as the arithmetic gives.
inline double sconst(int d, int p, int q) {
  const double dd = static_cast<double>(d);
  const double pd = static_cast<double>(p);
  const double h = dd * 0.5;
  const double l1 = lgamma_lanczos(h);
  const double g1 = std::exp(l1);  // gamma_lanczos(h), bit for bit
  const double a = static_cast<double>(q) + 1.0;
  const double b = dd / pd;
  const double l2 = lgamma_lanczos(a + b);
  const double g2 = std::exp(l2);
  const double v = std::pow(kPi, h);
  const double l3 = lgamma_lanczos(a);
  const double g3 = std::exp(l3);
  const double l4 = lgamma_lanczos(b);
  const double g4 = std::exp(l4);
  const double N = (pd * g1) * g2;
  const double D = ((2.0 * v) * g3) * g4;
  // |v| <= DBL_MAX is false for infinities and NaN; it is written out rather
  // than std::isfinite, whose out-of-line copy in an unoptimised build would
  // be one more exported symbol.
  if ((std::fabs(N) <= DBL_MAX && std::fabs(D) <= DBL_MAX) || d < 1 || q < 0)
    return N / D;
  const double logN = (std::log(pd) + l1) + l2;
  const double logD = ((std::log(2.0) + h * std::log(kPi)) + l3) + l4;
  return std::exp(logN - logD);
}

// Partial-sum support test of the unit ball: s accumulates u[j]*u[j] in
// index order and the test fails as soon as a partial sum exceeds 1 (later
// coordinates are then not read; a NaN partial sum never fails). Returns
// false outside the ball, else true with the sum of squares in *s.
inline bool in_ball(int d, const double *u, double *s) {
  double acc = 0.0;
  for (int j = 0; j < d; ++j) {
    acc = acc + u[j] * u[j];
    if (acc > 1.0) return false;
  }
  *s = acc;
  return true;
}

// in_ball inside the convolution window (half-width 1, so u[0]*u[0] <= 1 or
// NaN and the first partial sum cannot fail). Every later partial sum is
// still tested, not only the final one: a NaN after a partial sum above 1
// makes the final sum NaN, which passes, although the ball test failed.
// All d coordinates are read (finite reads of valid memory) and the tests
// are combined without a branch: some partial sum exceeds 1 exactly when
// the largest non-NaN one does. Returns false outside the ball; inside,
// true with the same sum of squares as in_ball (same additions, same order,
// starting from 0). D > 0 fixes the dimension; D == 0 takes d >= 1.
template <int D>
inline bool in_ball_window(int d, const double *u, double *s) {
  const int dim = D > 0 ? D : d;
  double acc = u[0] * u[0];  // 0 + a square is the square, bit for bit
  bool out = false;
  for (int j = 1; j < dim; ++j) {
    acc = acc + u[j] * u[j];
    out = out | (acc > 1.0);
  }
  *s = acc;
  return !out;
}

// in_ball_window with one test in the common case, for D >= 2 fixed at
// compile time. The partial sums never decrease (each adds a square, and
// rounding is monotone) until one is NaN, after which all are NaN. So when
// the last sum is not NaN, some partial sum exceeds 1 exactly when the last
// one does; only a NaN last sum needs the partial sums tested one by one.
// Same result and same sum as in_ball_window<D>; where the last sum decides,
// one branch per pair instead of one per partial sum.
template <int D>
inline bool in_ball_last(const double *u, double *s) {
  static_assert(D >= 2, "one coordinate has no partial sum to test");
  double part[D];
  part[0] = u[0] * u[0];
  for (int j = 1; j < D; ++j) part[j] = part[j - 1] + u[j] * u[j];
  *s = part[D - 1];
  if (part[D - 1] > 1.0) return false;
  if (part[D - 1] == part[D - 1]) return true;
  for (int j = 1; j < D - 1; ++j)
    if (part[j] > 1.0) return false;
  return true;
}

// The spherical profile (1 - r^p)^q at r = sqrt(s), as
// pow(1 - pow(sqrt(s), p), q) with p and q converted to double.
inline double sprofile(double s, double pd, double qd) {
  const double r = std::sqrt(s);
  const double t = std::pow(r, pd);
  return std::pow(1.0 - t, qd);
}

inline double skernel_weight(int d, const double *u, int p, int q) {
  if (p <= 0) return pweight<PKind::Gauss>(d, u);
  double s;
  if (!in_ball(d, u, &s)) return 0.0;  // no constant for points outside
  return sprofile(s, static_cast<double>(p), static_cast<double>(q)) *
         sconst(d, p, q);
}

// The selector: form 1 is the product kernel, every other form spherical.
inline double kernel_weight(int d, const double *u, int p, int q, int form) {
  if (form == 1) return pkernel_weight(d, u, p, q);
  return skernel_weight(d, u, p, q);
}

}  // namespace tavirel

#endif  // TAVIREL_INTERNAL_H
