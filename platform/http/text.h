#pragma once
// Character classes and small texts of the HTTP grammar, shared by the parts of
// this package.

#include <string>
#include <string_view>

#include "internal/base/text.h"

namespace cv::http {

// tchar of RFC 9110: the characters of methods, header names and cookie names.
bool IsTokenChar(char c);
bool IsToken(std::string_view s);
// Optional white space (space and tab) trimmed from both ends.
std::string_view TrimOWS(std::string_view s);
// Whether a header value may be written as it is: no CR, LF or NUL.
bool IsSafeFieldValue(std::string_view v);

}  // namespace cv::http
