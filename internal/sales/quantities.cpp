#include "internal/sales/quantities.h"

#include <cmath>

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

std::string QtyThousandthsSQL(std::string_view column) {
  // SQLite's ROUND also takes halves away from zero.
  return fmt::format("CAST(ROUND(({}) * {}) AS INTEGER)", column, kQtyThousandthsPerUnit);
}

}  // namespace cv::sales
