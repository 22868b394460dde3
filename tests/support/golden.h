#pragma once
// Golden files of tests: a text compared with a file of the source tree
// (CV_SOURCE_DIR), which CV_UPDATE_GOLDEN=1 rewrites after a deliberate change.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace cv::testsupport {

// path is relative to the source tree: "internal/pages/papers/testdata/z.txt".
inline void ExpectGolden(const std::string& got, std::string_view path) {
  const char* src = std::getenv("CV_SOURCE_DIR");
  const std::filesystem::path file = std::filesystem::path(src ? src : ".") / path;
  if (const char* u = std::getenv("CV_UPDATE_GOLDEN"); u && std::string_view(u) == "1") {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << got;
  }
  std::ifstream in(file, std::ios::binary);
  ASSERT_TRUE(in) << file << " is missing (CV_UPDATE_GOLDEN=1 writes it)";
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(got, want.str()) << "golden " << file;
}

}  // namespace cv::testsupport
