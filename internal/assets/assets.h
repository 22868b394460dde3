#pragma once
// The read-only file tree built into the program: "migrations/", "ui/",
// "public/", "locales/", "help/" and "release-notes/", addressed by their path
// from the root of the source tree ("ui/layouts/base.html"). The program never
// reads these from the working folder. Safe from any thread.

#include <optional>
#include <string_view>
#include <vector>

namespace cv::assets {

struct File {
  std::string_view path;
  std::string_view data;
};

// The bytes of the file at path, or nothing.
std::optional<std::string_view> Read(std::string_view path);

// Every file whose path starts with prefix ("migrations/"), sorted by path.
std::vector<File> List(std::string_view prefix);

}  // namespace cv::assets
