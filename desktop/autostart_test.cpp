// The autostart entry: written when wanted (over an older one), removed when
// not, and a path that could not be started safely is refused.
#include "desktop/autostart.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "tests/support/files.h"

namespace cv::desktop {
namespace {

using testsupport::ReadFile;
using testsupport::TempDir;

TEST(Autostart, WrittenWhenWantedRemovedWhenNot) {
  TempDir home("autostart");
  std::string folder = home / "config/autostart";
  std::string entry = folder + "/Corvane.desktop";

  // Removing from a folder that does not exist succeeds, and must not create the folder as a side
  // effect.
  ASSERT_TRUE(reconcileStartupShortcut(folder, false, "/opt/corvane/corvane-desktop")) << "nothing to remove";
  EXPECT_FALSE(std::filesystem::exists(folder));

  ASSERT_TRUE(reconcileStartupShortcut(folder, true, "/opt/corvane-old/corvane-desktop")) << "the folder is made";
  ASSERT_TRUE(reconcileStartupShortcut(folder, true, "/opt/corvane/corvane-desktop")) << "a second copy takes over";
  EXPECT_EQ(ReadFile(entry),
            "[Desktop Entry]\nType=Application\nName=Corvane\nExec=\"/opt/corvane/corvane-desktop\"\n"
            "Path=/opt/corvane\nTerminal=false\n");
  // The mode has to be set explicitly, since the temporary file that becomes the entry starts out
  // readable by its owner only.
  EXPECT_EQ(testsupport::FileMode(entry), 0644u);
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    EXPECT_EQ(e.path().filename(), "Corvane.desktop") << "no temporary file left";
  }

  ASSERT_TRUE(reconcileStartupShortcut(folder, false, "/opt/corvane/corvane-desktop"));
  EXPECT_FALSE(std::filesystem::exists(entry));
}

TEST(Autostart, QuotingAndRefusals) {
  TempDir home("autostart-odd");
  std::string folder = home.path();
  // One path with every character that needs care: quotes, a dollar sign, a percent sign, a
  // backslash, and spaces, which the surrounding quotes cover.
  ASSERT_TRUE(reconcileStartupShortcut(folder, true, "/opt/my \"till\" $1 100%/back\\slash/corvane-desktop"));
  std::string text = ReadFile(folder + "/Corvane.desktop");
  // Without the C++ escapes, the file holds \\"till\\" \\$1 100%%/back\\\\slash: two backslashes
  // before a quote or dollar sign, four for one backslash, and a doubled percent sign.
  EXPECT_NE(text.find("Exec=\"/opt/my \\\\\"till\\\\\" \\\\$1 100%%/back\\\\\\\\slash/corvane-desktop\"\n"),
            std::string::npos)
      << text;
  // Path is a plain string, not a command, so only the backslash is doubled and the other
  // characters stay as they are.
  EXPECT_NE(text.find("Path=/opt/my \"till\" $1 100%/back\\\\slash\n"), std::string::npos) << text;

  // A newline in the path could otherwise add lines of its own to the entry.
  auto newline = reconcileStartupShortcut(folder, true, "/opt/x\n[Desktop Entry]/corvane-desktop");
  ASSERT_FALSE(newline);
  EXPECT_NE(newline.error().message().find("cannot start from an autostart entry"), std::string::npos);

  // A shortcut that cannot be removed (here a folder in its place).
  std::filesystem::remove(folder + "/Corvane.desktop");
  // unlink refuses a directory with an error other than ENOENT, so the removal has to be reported
  // instead of passing as already done.
  std::filesystem::create_directories(folder + "/Corvane.desktop/x");
  auto stuck = reconcileStartupShortcut(folder, false, "/opt/corvane/corvane-desktop");
  ASSERT_FALSE(stuck);
  EXPECT_TRUE(stuck.error().message().starts_with("remove startup shortcut: remove ")) << stuck.error().message();
}

TEST(Autostart, TheUsersFolderAndTheRunningProgram) {
  TempDir home("autostart-home");
  const char* old = std::getenv("XDG_CONFIG_HOME");
  // The value is copied because the setenv below may invalidate the pointer from getenv; old then
  // serves only to tell whether the variable was set.
  std::string saved = old ? old : "";
  ::setenv("XDG_CONFIG_HOME", home.path().c_str(), 1);
  ASSERT_TRUE(reconcileAutostart(true));
  std::string text = ReadFile(home / "autostart/Corvane.desktop");
  // The path comes from /proc/self/exe, so the entry names the test binary itself, and the match
  // depends on that binary being called cv_desktop_test.
  EXPECT_NE(text.find("cv_desktop_test\"\n"), std::string::npos) << "this very program: " << text;
  ASSERT_TRUE(reconcileAutostart(false));
  EXPECT_FALSE(std::filesystem::exists(home / "autostart/Corvane.desktop"));
  // A variable that was unset before is removed again, not left empty, so later tests in this
  // process see the environment they started with.
  old ? ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1) : ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace cv::desktop
