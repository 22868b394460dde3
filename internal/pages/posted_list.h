#pragma once
// An ordered list a screen posts (the codes of a reordered grid, the ids of
// reordered categories): as repeated fields, or as one field listing them
// between commas, the way a drag-and-drop script sends it.

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace cv::http {
class Request;
}

namespace cv::pages {

// Reads the body (multipart with 1 MiB in memory when it says so, else the
// URL-encoded form), then every value of the field; a lone value holding a
// comma is split at every comma. Entries come back trimmed, blanks kept:
// whether a blank entry counts is the caller's rule.
Result<std::vector<std::string>> postedList(http::Request& r, std::string_view field);

}  // namespace cv::pages
