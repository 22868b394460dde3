#include "internal/money/apportion.h"

#include <algorithm>

namespace cv::money {

namespace {

using i128 = __int128;

// a / b rounded down (b > 0), whatever the sign of a.
i128 floorDiv(i128 a, i128 b) {
  i128 q = a / b;
  if (a % b != 0 && a < 0) --q;
  return q;
}

}  // namespace

std::vector<int64_t> Apportion(int64_t total, std::span<const int64_t> weights) {
  std::vector<int64_t> out(weights.size(), 0);
  if (out.empty()) return out;
  i128 sum = 0;
  for (int64_t w : weights) sum += w;
  if (sum == 0) {
    out.back() = total;
    return out;
  }
  const i128 sign = sum < 0 ? -1 : 1;
  sum *= sign;
  std::vector<i128> rest(weights.size());
  i128 given = 0;
  for (size_t i = 0; i < weights.size(); ++i) {
    const i128 exact = i128(total) * weights[i] * sign;
    const i128 part = floorDiv(exact, sum);
    rest[i] = exact - part * sum;
    out[i] = static_cast<int64_t>(part);
    given += part;
  }
  std::vector<size_t> order(weights.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](size_t a, size_t b) { return rest[a] != rest[b] ? rest[a] > rest[b] : a > b; });
  // Fewer units are left than there are parts: each fraction is below one.
  const auto left = static_cast<size_t>(i128(total) - given);
  for (size_t i = 0; i < left; ++i) ++out[order[i]];
  return out;
}

}  // namespace cv::money
