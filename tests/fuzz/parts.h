#pragma once
// Fuzz inputs made of several parts, one after another, split at lines
// "----"; header-only, for the targets that pack parts into a file format.

#include <string_view>
#include <vector>

namespace cv::fuzz {

// The first n parts of the input, empty ones for those it lacks.
inline std::vector<std::string_view> SplitParts(std::string_view input, size_t n) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t at = input.find("\n----\n");
    parts.push_back(input.substr(0, at));
    if (at == std::string_view::npos) break;
    input.remove_prefix(at + 6);
  }
  parts.resize(n);
  return parts;
}

}  // namespace cv::fuzz
