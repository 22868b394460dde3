// Quantities from outside read in whole thousandths: a decimal of three
// places whatever its binary noise, nothing finer.
#include "internal/sales/quantities.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace cv::sales {
namespace {

TEST(Quantities, FromOutsideInWholeThousandthsAndNothingFiner) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double qty;
    std::optional<int64_t> thousandths;
  } cases[] = {
      {1, 1000},
      {0.001, 1},
      {1.235, 1235},
      // Sums and differences of such decimals, as a basket or a refund makes them.
      {1.235 - 0.5, 735},
      {0.1 + 0.2, 300},
      {999.999, 999'999},
      {1'000'000, 1'000'000'000},
      {-2.5, -2500},
      {0, 0},
      // Finer than a thousandth: refused, never rounded to one.
      {0.0005, std::nullopt},
      {0.0009, std::nullopt},
      {0.0004, std::nullopt},
      {1.0004, std::nullopt},
      {1.5000000001, std::nullopt},
      {999.9995, std::nullopt},
      // No number at all.
      {std::nan(""), std::nullopt},
      {inf, std::nullopt},
      {-inf, std::nullopt},
      // Beyond the range, held at its end.
      {9.3e18, std::numeric_limits<int64_t>::max()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExactQtyThousandths(c.qty), c.thousandths) << c.qty;
    if (c.thousandths && *c.thousandths < 1'000'000'000'000) {
      EXPECT_EQ(ExactQty(c.qty), QtyOfThousandths(*c.thousandths)) << c.qty;
    } else if (!c.thousandths) {
      EXPECT_EQ(ExactQty(c.qty), std::nullopt) << c.qty;
    }
  }
  EXPECT_EQ(ExactQty(1.235 - 0.5), 0.735) << "to the thousandth, not 0.7350000000000001";
}

}  // namespace
}  // namespace cv::sales
