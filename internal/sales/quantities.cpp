#include "internal/sales/quantities.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace cv::sales {

int64_t QtyThousandths(double qty) {
  if (std::isnan(qty)) return 0;
  const double t = std::round(qty * static_cast<double>(kQtyThousandthsPerUnit));
  if (t >= 9.2e18) return INT64_MAX;
  if (t <= -9.2e18) return INT64_MIN;
  return static_cast<int64_t>(t);
}

double QtyOfThousandths(int64_t thousandths) {
  return static_cast<double>(thousandths) / static_cast<double>(kQtyThousandthsPerUnit);
}

std::optional<int64_t> ExactQtyThousandths(double qty) {
  if (!std::isfinite(qty)) return std::nullopt;
  const double t = qty * static_cast<double>(kQtyThousandthsPerUnit);
  const double whole = std::round(t);
  // The decimal's own rounding to binary and the product's: well within
  // eight units in the last place of the thousandths.
  const double slack = 8 * std::numeric_limits<double>::epsilon() * std::max(1.0, std::fabs(t));
  if (std::fabs(t - whole) > slack) return std::nullopt;
  return QtyThousandths(qty);
}

std::optional<double> ExactQty(double qty) {
  auto t = ExactQtyThousandths(qty);
  if (!t) return std::nullopt;
  return QtyOfThousandths(*t);
}

std::string QtyThousandthsSQL(std::string_view column) {
  // SQLite's ROUND also takes halves away from zero.
  return fmt::format("CAST(ROUND(({}) * {}) AS INTEGER)", column, kQtyThousandthsPerUnit);
}

}  // namespace cv::sales
