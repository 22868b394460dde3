#pragma once
// What the paper tests compare against: spaces, the 42-dash rule of an
// 80 mm receipt, and the rule as the layout decoder writes it ("L-1 " before
// the dashes).

#include <string>

namespace cv::print::papertest {

inline std::string sp(int n) { return std::string(static_cast<size_t>(n), ' '); }
inline const std::string kRule(42, '-');
inline const std::string kRuleLine = "L-1 " + kRule;

}  // namespace cv::print::papertest
