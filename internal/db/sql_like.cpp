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

}  // namespace cv::db
