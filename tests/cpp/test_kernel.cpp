// The kernel selector i_kernel: form 1 is the product kernel, every other
// form the spherical kernel, bit for bit.
#include "tavirel.h"
#include "test_util.h"

using namespace tvtest;

TEST(Kernel, FormSelectsTheFamily) {
  double u[2] = {0.3, -0.5};
  EXPECT_TRUE(SameBits(i_kernel(2, u, 2, 1, 1), 0x1.891eb851eb852p-2));  // 0.38390625
  EXPECT_TRUE(Near(i_kernel(2, u, 2, 1, 0), 0.4201690497626036, 1e-15));
  EXPECT_TRUE(Near(i_kernel(2, u, 2, 1, 0), (2 / M_PI) * (1 - 0.34), 1e-12));
  for (int form : {0, 2, -1, 100, INT32_MIN, INT32_MAX})
    EXPECT_TRUE(SameBits(i_kernel(2, u, 2, 1, form), i_skernel(2, u, 2, 1))) << form;
}

TEST(Kernel, IdenticalToTheSelectedRoutine) {
  const double us[][3] = {{0.3, -0.5, 0.1}, {0.0, 1.0, 0.0}, {std::nan(""), 0.2, 0.3},
                          {0.7, 0.7, 0.2}, {1.5, 0.0, 0.0}, {-0.0, 0.5, HUGE_VAL}};
  for (const auto &uu : us)
    for (int d = -1; d <= 3; ++d)
      for (int p = -2; p <= 4; ++p)
        for (int q = -2; q <= 4; ++q)
          for (int form : {1, 0, 2, -1}) {
            double v[3] = {uu[0], uu[1], uu[2]};
            const double want = form == 1 ? i_pkernel(d, v, p, q) : i_skernel(d, v, p, q);
            EXPECT_TRUE(SameBits(i_kernel(d, v, p, q, form), want))
                << "d=" << d << " p=" << p << " q=" << q << " form=" << form;
          }
}

TEST(Kernel, EdgeChoices) {
  double u[2] = {0.3, -0.5};
  // With p <= 0 both forms give the same Gaussian product.
  EXPECT_TRUE(SameBits(i_kernel(2, u, 0, 1, 1), i_kernel(2, u, 0, 1, 0)));
  EXPECT_TRUE(SameBits(i_kernel(2, u, -3, 2, 1), i_kernel(2, u, -3, 2, 7)));
  // d = 0 with p >= 1: 1 for the product kernel, NaN for the spherical.
  EXPECT_TRUE(SameBits(i_kernel(0, u, 2, 1, 1), 1.0));
  EXPECT_TRUE(std::isnan(i_kernel(0, u, 2, 1, 0)));
  // Codes outside the product table under form 1: the fallback factor.
  EXPECT_TRUE(SameBits(i_kernel(2, u, 3, 1, 1), 0x1.3333333333333p-3));  // 0.15
}
