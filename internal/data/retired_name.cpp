/*
 * Turns the stored name of a retired row back: "Tea~42" with id "42" gives "Tea".
 */
#include "internal/data/retired_name.h"

namespace cv::data {

std::string withoutRetiredSuffix(std::string name, std::string_view id) {
  if (id.empty()) return name;
  if (name.size() > id.size() && name.ends_with(id) && name[name.size() - id.size() - 1] == '~') {
    name.resize(name.size() - id.size() - 1);
  }
  return name;
}

}  // namespace cv::data
