#pragma once
// Character classes and small texts of the HTTP grammar, shared by the parts of
// this package.

#include <array>
#include <string>
#include <string_view>

#include "internal/base/text.h"

namespace cv::http {

namespace detail {
inline constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) t[c] = true;
  return t;
}();
}  // namespace detail

// tchar of RFC 9110: the characters of methods, header names and cookie names.
// A table, since every header key of every request and answer passes it.
constexpr bool IsTokenChar(char c) { return detail::kTokenChars[static_cast<unsigned char>(c)]; }
bool IsToken(std::string_view s);
// Optional white space (space and tab) trimmed from both ends.
std::string_view TrimOWS(std::string_view s);
// Whether a header value may be written as it is: no CR, LF or NUL.
bool IsSafeFieldValue(std::string_view v);

}  // namespace cv::http
