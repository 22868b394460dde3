#pragma once
// Tax rates as texts: percentages read into and written from basis points.

#include <cstdint>
#include <string>
#include <string_view>

namespace cv::taxrate {

// Reads a typed percentage ("20", "20,5", "7.25") into basis points. Digits with
// at most one "." or "," and two decimals, at most 100 %; ok is false otherwise.
bool ParsePercent(std::string_view text, int64_t& bp);

// The shortest text of a percentage with "." as the mark: 2000 gives "20",
// 2050 "20.5", 725 "7.25", -500 "-5".
std::string FormatPercent(int64_t bp);

}  // namespace cv::taxrate
