#pragma once
// An import plug-in's answer to "import.requested.ask": {"ok", "message",
// "error", "counts"}; unknown keys are ignored.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace cv::pages::pluginimport {

struct importResponse {
  bool OK = false;  // missing reads as declined
  std::string Message, Error;
  std::map<std::string, int64_t> Counts;  // the plug-in's own counters, passed on
};

// Nothing when the answer is not a JSON object of that shape (a known key of
// the wrong type, a count that is not a whole number of 64 bits).
std::optional<importResponse> decodeImportResponse(std::string_view raw);

}  // namespace cv::pages::pluginimport
