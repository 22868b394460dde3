/*
 * Builds LIKE patterns that match text literally: 50% becomes %50\%%. SQLite needs ESCAPE '\' in
 * the query.
 */
#include "internal/data/sql_like.h"

namespace cv::data {

std::string escapeLike(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

std::string likeContains(std::string_view text) { return "%" + escapeLike(text) + "%"; }

}  // namespace cv::data
