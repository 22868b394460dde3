#pragma once
// One field of comma-separated values, as the till's exports write them.

#include <string>
#include <string_view>

namespace cv::pages {

// Quoted when it holds ",", a double quote, CR or LF, or begins with white
// space; inner double quotes doubled.
std::string csvField(std::string_view v);

// A text a spreadsheet would read as a formula gets a leading "'" (a lone
// "-" stays as it is).
std::string formulaGuarded(std::string_view v);

}  // namespace cv::pages
