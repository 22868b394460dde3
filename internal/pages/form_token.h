#pragma once
// Ids a rendered form carries so that sending it twice does one thing: the
// form holds a new UUID, the write uses it as its row id, and a repeat finds
// the row already there.

#include <string>
#include <string_view>

namespace cv::pages {

// 8-4-4-4-12 hexadecimal digits.
bool uuidShaped(std::string_view s);

// A new random UUID; "" only when the random source failed (the form then
// goes without one and each send is new).
std::string newFormToken();

}  // namespace cv::pages
