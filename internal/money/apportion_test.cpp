// Largest-remainder splits: the parts add up to the total in every case, and
// the leftover units land where the fractions are largest.
#include <gtest/gtest.h>

#include <limits>
#include <numeric>
#include <vector>

#include "internal/money/apportion.h"

namespace cv::money {
namespace {

TEST(Apportion, PartsAddUpAndFollowTheLargestFractions) {
  struct {
    const char* name;
    int64_t total;
    std::vector<int64_t> weights;
    std::vector<int64_t> want;
  } cases[] = {
      {"even split", 900, {300, 300, 300}, {300, 300, 300}},
      // 820 over 600/250: 578.82… and 241.17…; the larger fraction gets the unit.
      {"basket discount", 820, {600, 250}, {579, 241}},
      // Three equal thirds of 100: the later parts first among equal fractions.
      {"equal fractions", 100, {1, 1, 1}, {33, 33, 34}},
      {"negative total", -100, {1, 1, 1}, {-34, -33, -33}},
      {"negative weights", 100, {-1, -3}, {25, 75}},
      {"zero weights leave all to the last", 50, {0, 0}, {0, 50}},
      {"a zero weight gets nothing", 77, {0, 7, 0}, {0, 77, 0}},
      {"no parts", 10, {}, {}},
      // Weights that add up to the total are their own split, whatever their signs.
      {"a total its weights add up to", 700, {1000, -300}, {1000, -300}},
      {"a negative total its weights add up to", -50, {-80, 30}, {-80, 30}},
      {"weights that cancel out", 0, {100, -100}, {0, 0}},
      {"huge weights", std::numeric_limits<int64_t>::max(), {std::numeric_limits<int64_t>::max(), 1},
       {std::numeric_limits<int64_t>::max() - 1, 1}},
      {"huge weights adding up to the total", std::numeric_limits<int64_t>::max(),
       {std::numeric_limits<int64_t>::max() - 5, 5}, {std::numeric_limits<int64_t>::max() - 5, 5}},
  };
  for (const auto& c : cases) {
    const std::vector<int64_t> got = Apportion(c.total, c.weights);
    EXPECT_EQ(got, c.want) << c.name;
    if (!got.empty()) {
      EXPECT_EQ(std::accumulate(got.begin(), got.end(), int64_t{0}), c.total) << c.name;
    }
  }
}

}  // namespace
}  // namespace cv::money
