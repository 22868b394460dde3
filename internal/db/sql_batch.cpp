/*
 * Builds repeated SQL text for multi-row inserts and joined look-ups.
 */
#include "internal/db/sql_batch.h"

namespace cv::db {

std::string PlaceholderGroups(int rows, int cols) {
  std::string group = "(";
  for (int c = 0; c < cols; ++c) group += c ? ", ?" : "?";
  group += ')';
  std::string out;
  // Two rows of three columns reserve 2 * (9 + 2) = 22 and use 20.
  out.reserve(static_cast<size_t>(rows) * (group.size() + 2));
  for (int r = 0; r < rows; ++r) {
    if (r) out += ", ";
    out += group;
  }
  return out;
}

std::string UnionOfLookups(std::string_view one, size_t n) {
  constexpr std::string_view kJoin = " UNION ALL ";
  std::string out;
  out.reserve(n * (one.size() + kJoin.size()));
  // With n = 0 the result is empty.
  for (size_t i = 0; i < n; ++i) {
    if (i) out += kJoin;
    out += one;
  }
  return out;
}

}  // namespace cv::db
