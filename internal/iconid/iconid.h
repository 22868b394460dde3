#pragma once
// Built-in icon ids of the form set:name ("lucide:tag"), the only icon values
// a category or item may store: never markup, never a URL.

#include <string_view>

namespace cv::iconid {

// Shorter than 65 bytes, and two parts around one colon, each part runs of
// lower-case ASCII letters and digits joined by single hyphens.
bool ValidFormat(std::string_view id);

}  // namespace cv::iconid
