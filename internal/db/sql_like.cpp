/*
 * Turns typed text into LIKE or GLOB patterns that match it literally, as in "5%" giving "%5\%%"
 * from LikeContains.
 */
#include "internal/db/sql_like.h"

namespace cv::db {

std::string EscapeLike(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

std::string LikeContains(std::string_view text) { return "%" + EscapeLike(text) + "%"; }

std::string GlobContains(std::string_view text) {
  std::string out = "*";
  out.reserve(text.size() + 2);
  for (char c : text) {
    // "]" needs no class: outside brackets GLOB reads it as itself.
    if (c == '*' || c == '?' || c == '[') {
      out += '[';
      out += c;
      out += ']';
    } else {
      out += c;
    }
  }
  out += '*';
  return out;
}

}  // namespace cv::db
