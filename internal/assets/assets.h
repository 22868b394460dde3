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

// Hands the pages of the embedded files that the process has read back to
// the system (the start reads every message catalogue and migration, a page
// the templates it parses; none is read again until a request asks for it).
// The bytes stay where they were: the next read maps them again from the
// program's file, which the system still holds. For a quiet till; safe at
// any time, from any thread, while others read.
void ReleaseResident();

}  // namespace cv::assets
