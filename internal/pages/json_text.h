#pragma once
// The text members of JSON bodies, read leniently.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace cv::pages {

// The member's text; "" when j is not an object or the member is missing or
// not a string.
inline std::string jsonText(const nlohmann::json& j, std::string_view key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace cv::pages
