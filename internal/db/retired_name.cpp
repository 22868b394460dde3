/*
 * Strips one suffix by plain comparison: "Tea~42" with id "42" gives "Tea", with id "2" it stays.
 */
#include "internal/db/retired_name.h"

namespace cv::db {

std::string stripRetireMangle(std::string_view text, std::string_view own_id) {
  if (!own_id.empty() && text.size() > own_id.size() && text.ends_with(own_id) &&
      text[text.size() - own_id.size() - 1] == '~') {
    text.remove_suffix(own_id.size() + 1);
  }
  return std::string(text);
}

}  // namespace cv::db
