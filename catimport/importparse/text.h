#pragma once
// Text helpers of the import parsers: the white space of Unicode trimmed (fast
// for the ASCII cells of most files) and simple Unicode lower-casing, which
// header matching, yes/no cells and the backup reader's picture paths need.
// Used by the import's readers only.

#include <string>
#include <string_view>

namespace cv::importparse {

std::string_view trimSpace(std::string_view s);
std::string lowerText(std::string_view s);

}  // namespace cv::importparse
