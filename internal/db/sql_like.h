#pragma once
// LIKE patterns built from typed text: "\", "%" and "_" are escaped, so a
// cashier's "%" or "_" matches only itself, never anything. Every statement
// that uses such a pattern writes "LIKE ? ESCAPE '\'".

#include <string>
#include <string_view>

namespace cv::db {

std::string EscapeLike(std::string_view text);

// "%" + the escaped text + "%": the text as a plain substring.
std::string LikeContains(std::string_view text);

// "*" + the text + "*" for GLOB, which has no escape character: each "*", "?"
// and "[" stands in a class of its own ("[*]"), so the text is a plain
// substring, letter case kept.
std::string GlobContains(std::string_view text);

}  // namespace cv::db
