#include "internal/paths/pending_folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/files.h"

namespace cv::paths {
namespace {

namespace fs = std::filesystem;
using testsupport::FileMode;
using testsupport::ReadFile;
using testsupport::TempDir;

// What the folder holds besides the files a case made itself: a temporary
// file left behind shows here.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ReplaceFile, ReplacesWholeOrLeavesTheOldFile) {
  TempDir dir("cv-pending");
  ASSERT_TRUE(ReplaceFile(dir.path(), "meta.json", "{\"n\":1}"));
  ASSERT_TRUE(ReplaceFile(dir.path(), "meta.json", "{\"n\":2}"));
  EXPECT_EQ(ReadFile(dir.path() + "/meta.json"), "{\"n\":2}");
  EXPECT_EQ(FileMode(dir.path() + "/meta.json") & 0777, 0644);

  // A name the rename cannot take (a folder that holds something): the
  // error names the step and the path, and nothing of the write is left.
  fs::create_directories(dir.path() + "/busy/inside");
  auto st = ReplaceFile(dir.path(), "busy", "lost");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("rename " + dir.path() + "/busy: ")) << st.error().message();
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"busy", "meta.json"}));

  auto missing = ReplaceFile(dir.path() + "/gone", "meta.json", "x");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("create " + dir.path() + "/gone/cv-meta.json-")) << missing.error().message();
}

}  // namespace
}  // namespace cv::paths
