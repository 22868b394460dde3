/*
 * Runs bootstrapPluginDirectories in a temporary folder, first with nothing there, then again,
 * then with a file in the way.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/app/app.h"
#include "internal/paths/paths.h"
#include "tests/support/files.h"

namespace cv::app {
namespace {

using testsupport::FileMode;

TEST(PluginFolders, BothAreMadeOwnerOnlyAndAFailureStopsTheRest) {
  testsupport::TempDir tmp("plugin-dirs");
  paths::SetDataDir(tmp / "data");
  ASSERT_TRUE(bootstrapPluginDirectories());
  // The parent folders are checked too, as the call has to make them on its way.
  for (std::string_view rel : {"data", "data/plugins", "data/plugins/cache", "data/plugins/tmp"}) {
    EXPECT_EQ(FileMode(tmp / rel), 0700u) << rel;
  }
  EXPECT_TRUE(bootstrapPluginDirectories()) << "a second boot finds them made";

  // A file where the cache folder belongs: the boot stops there.
  paths::SetDataDir(tmp / "other");
  std::filesystem::create_directories(tmp / "other/plugins");
  std::ofstream(tmp / "other/plugins/cache") << "x";
  auto st = bootstrapPluginDirectories();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("plugins/cache"), std::string::npos) << st.error().message();
  // This relies on cache being made before tmp.
  EXPECT_FALSE(std::filesystem::exists(tmp / "other/plugins/tmp")) << "the second folder is not tried";
  // The data folder setting outlasts this test; left alone, it would still point into the
  // temporary folder.
  paths::SetDataDir("");
}

}  // namespace
}  // namespace cv::app
