#pragma once
// "/public/": the scripts, styles and icons built into the program, with the
// browser cache rule for them. A versioned answer ("?v=" set, as the pages
// link every asset) may be kept for a year; every other answer is
// revalidated on each use.

#include <string_view>

namespace cv::auth {
class Router;
}

namespace cv::pages {

void registerStatic(auth::Router& router);

// The content type of a static file, by its extension.
std::string_view staticContentType(std::string_view path);

}  // namespace cv::pages
