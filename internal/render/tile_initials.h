#pragma once
// The one or two letters shown on a tile that has no picture. Pure function.

#include <string>
#include <string_view>

namespace cv::render {

// The first letter or digit of each of the first two words, upper-cased
// ("Green Tea" gives "GT", "(fresh) bread" gives "FB"). Words are split at
// white space, "-", U+2010 and U+2013.
std::string TileInitials(std::string_view name);

}  // namespace cv::render
