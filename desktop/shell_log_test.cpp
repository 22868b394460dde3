// Where the shell logs, and its standard-error writer with the log file.
#include "desktop/shell_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/logging/log_file.h"
#include "tests/support/files.h"

namespace cv::desktop {
namespace {

// Blank values count as unset and give the default folder, the words for "off" match in any letter
// case and with blanks around them, and a path lends only its folder.
TEST(ShellLog, BesideTheServersLog) {
  struct Case {
    const char* value;
    bool wanted;
    const char* path;
  };
  const Case cases[] = {
      {"", true, "/srv/till/logs/desktop.log"},
      {"  ", true, "/srv/till/logs/desktop.log"},
      {"true", true, "/srv/till/logs/desktop.log"},
      {"off", false, ""},
      {" OFF ", false, ""},
      {"0", false, ""},
      {"No", false, ""},
      {"false", false, ""},
      {"/var/log/corvane/till.log", true, "/var/log/corvane/desktop.log"},
  };
  for (const Case& c : cases) {
    ShellLogChoice got = shellLogPath(c.value, "/srv/till", "linux");
    EXPECT_EQ(got.wanted, c.wanted) << c.value;
    EXPECT_EQ(got.path, c.path) << c.value;
  }
  EXPECT_EQ(logFolder(shellLogPath("", "/srv/till", "linux"), "/srv/till"), "/srv/till/logs");
  // With logging off the choice has an empty path, so the folder must come from the data folder
  // instead.
  EXPECT_EQ(logFolder(shellLogPath("off", "/srv/till", "linux"), "/srv/till"), "/srv/till/logs");
  EXPECT_EQ(logFolder(shellLogPath("/var/log/x/till.log", "/srv/till", "linux"), "/srv/till"), "/var/log/x");
}

// Two writes while the file is attached and one after it is detached, then a look at what the file
// holds.
TEST(ShellLog, StandardErrorWriterStampsTheFileOnly) {
  testsupport::TempDir dir("shell-log");
  std::string path = dir / "logs/desktop.log";
  ASSERT_TRUE(logging::AttachFile(path));
  printError("install autostart entry:", Error("resolve Startup folder: no home folder token=abcdef"));
  printLine("attach gate: two\nlines");
  logging::DetachFile();
  printLine("after the file is gone");
  // Three line feeds are expected below: one from printError and two from the two-line printLine.
  // The write after DetachFile would make a fourth.
  std::string text = testsupport::ReadFile(path);
  // One stamp per write, not per line; redacted like every log line.
  ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 3) << text;
  EXPECT_NE(text.find(" install autostart entry: resolve Startup folder: no home folder token=[REDACTED]\n"),
            std::string::npos)
      << text;
  // "lines" must follow the line feed directly, which shows that the second line got no stamp of
  // its own.
  EXPECT_NE(text.find(" attach gate: two\nlines\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("after the file"), std::string::npos);
  EXPECT_EQ(text.find("abcdef"), std::string::npos);
}

}  // namespace
}  // namespace cv::desktop
