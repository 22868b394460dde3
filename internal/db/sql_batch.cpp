#include "internal/db/sql_batch.h"

namespace cv::db {

std::string PlaceholderGroups(int rows, int cols) {
  std::string group = "(";
  for (int c = 0; c < cols; ++c) group += c ? ", ?" : "?";
  group += ')';
  std::string out;
  out.reserve(static_cast<size_t>(rows) * (group.size() + 2));
  for (int r = 0; r < rows; ++r) {
    if (r) out += ", ";
    out += group;
  }
  return out;
}

}  // namespace cv::db
