// The photos folder.
#include "catimport/photoimport/photo_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "catimport/photoimport/errors.h"
#include "internal/base/text.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/paths/paths.h"

namespace cv::photoimport {
namespace {

namespace fs = std::filesystem;

// Gives the bare text that the tables below compare with. An error outside the four known ones
// keeps its full message, so it shows up in the failed comparison.
std::string errName(const Error& e) {
  for (const auto* known : {&ErrOutsideFolder, &ErrFileNotFound, &ErrNotRegular, &ErrFileTooBig}) {
    if (Is(e, *known)) return known->message().substr(std::string("photoimport: ").size());
  }
  return e.message();
}

// folderPathRule touches no disk, which lets the Windows cases run on another system. The close
// pairs matter most: "/var/lib/photos" against "/var/library", and "Program Files" against
// "program files (x86)", differ only in what follows the protected prefix. "D:\" passes when the
// system drive is known to be C: and is refused when it is unknown.
TEST(PhotoFolder, PathRulesAsText) {
  struct Case {
    std::string path;
    bool windows;
    std::string system_drive;
    bool ok;
  } cases[] = {
      {"C:\\", true, "C:", false},
      {"c:/", true, "C:", false},
      {"D:\\", true, "C:", true},
      {"D:\\", true, "", false},
      {"C:\\Windows\\Temp", true, "C:", false},
      {"C:\\Program Files\\Shop", true, "C:", false},
      {"c:/program files (x86)/Shop", true, "C:", true},
      {"C:\\Photos", true, "C:", true},
      {"\\\\server\\share\\photos", true, "C:", false},
      {"photos", true, "C:", false},
      {"C:photos", true, "C:", false},
      {"/", false, "", false},
      {"/etc/photos", false, "", false},
      {"/var/lib/photos", false, "", false},
      {"/var/library", false, "", true},
      {"/Library/Photos", false, "", false},
      {"/home/shop/Photos", false, "", true},
      {"home/shop", false, "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(bool(folderPathRule(c.path, c.windows, c.system_drive)), c.ok) << c.path;
}

TEST(PhotoFolder, ReservedDeviceNames) {
  for (std::string_view name : {"CON.jpg", "nul", "sub/LPT1.png", "AUX .txt", "a\\com0.jpg", "conout$.png"}) {
    EXPECT_TRUE(reservedDeviceName(name)) << name;
  }
  // Near misses: a second digit, a longer word, no digit at all, and a name that merely ends in
  // "con".
  for (std::string_view name : {"COM10.jpg", "CONSOLE.jpg", "photos/lpt.png", "icon.jpg"}) {
    EXPECT_FALSE(reservedDeviceName(name)) << name;
  }
}

// Builds a fresh tree for each test: a photos folder, a private folder beside it, and links from
// the first into the second.
class PhotoFolderTree : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(tmp_.path()) / "photos";
    outside_ = fs::path(tmp_.path()) / "private";
    fs::create_directories(root_ / "sub");
    fs::create_directories(outside_);
    write(root_ / "a.jpg", "a-bytes");
    write(root_ / "sub" / "b.jpg", "b-bytes");
    write(root_ / "CON.jpg", "device name");
    // One file at the limit of 100 bytes and one just past it, for the reads with max 100.
    write(root_ / "exact.jpg", std::string(100, 'x'));
    write(root_ / "over.jpg", std::string(101, 'x'));
    write(outside_ / "secret.jpg", "secret");
    fs::create_symlink(outside_ / "secret.jpg", root_ / "out-link.jpg");
    fs::create_symlink(root_ / "a.jpg", root_ / "in-link.jpg");
    fs::create_directory_symlink(outside_, root_ / "out-dir");
    // No process writes to this pipe, so an ordinary blocking open for reading would hang the test
    // instead of failing it.
    ASSERT_EQ(::mkfifo((root_ / "pipe.jpg").c_str(), 0600), 0);
  }
  static void write(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }
  // Folds both results into one string: the bytes, or "!" and the error's name.
  std::string read(std::string_view ref, int64_t max = 1000) {
    auto got = ReadInFolder(root_.string(), ref, max);
    return got ? *got : "!" + errName(got.error());
  }

  dbtest::TempDir tmp_;
  fs::path root_, outside_;
};

// Covers ResolveInFolder and the reading together. "out-link.jpg" and "in-link.jpg" are both links
// and differ only in where they lead. "CON.jpg" exists as an ordinary file, so its refusal comes
// from the name alone. "sub" and "pipe.jpg" resolve inside the folder and are turned down for
// their type.
TEST_F(PhotoFolderTree, AReferenceStaysInsideTheFolder) {
  struct Case {
    std::string ref, want;
  } cases[] = {
      {"a.jpg", "a-bytes"},
      {" sub\\b.jpg ", "b-bytes"},
      {"", "!path outside the photos folder"},
      {"../private/secret.jpg", "!path outside the photos folder"},
      {"sub/../../private/secret.jpg", "!path outside the photos folder"},
      {"\\\\server\\share\\x.jpg", "!path outside the photos folder"},
      {"out-link.jpg", "!path outside the photos folder"},
      {"out-dir/secret.jpg", "!path outside the photos folder"},
      {"in-link.jpg", "a-bytes"},
      {"missing.jpg", "!file not found"},
      {"sub", "!not a regular file"},
      {"pipe.jpg", "!not a regular file"},
      {"CON.jpg", "!not a regular file"},
      {"exact.jpg", std::string(100, 'x')},
      {"over.jpg", "!file too big"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.ref, 100), c.want) << Quote(c.ref);
  EXPECT_EQ(read((root_ / "sub" / "b.jpg").string()), "b-bytes") << "an absolute path inside";
  EXPECT_EQ(read((outside_ / "secret.jpg").string()), "!path outside the photos folder");
  // The length 7 keeps the zero byte and the "x" in the string; without it the reference would end
  // at "a.jpg" and be read normally.
  EXPECT_EQ(read(std::string("a.jpg\0x", 7)), "!path outside the photos folder");
}

TEST_F(PhotoFolderTree, TheFolderItself) {
  EXPECT_TRUE(ValidateFolder(root_.string()));
  // Unlike a reference, a folder may contain "..": it is resolved first, here back to the photos
  // folder.
  EXPECT_TRUE(ValidateFolder((root_ / "sub" / ".." ).string())) << "cleaned";
  const struct {
    std::string folder, want;
  } cases[] = {
      {"/", "path outside the photos folder"},
      {"/etc", "path outside the photos folder"},
      {"relative/photos", "path outside the photos folder"},
      {"//server/share", "path outside the photos folder"},
      {(root_ / "none").string(), "file not found"},
      {(root_ / "a.jpg").string(), "file not found"},
  };
  // A regular file given as the folder reports "file not found", the same as a missing one.
  for (const auto& c : cases) {
    auto st = ValidateFolder(c.folder);
    ASSERT_FALSE(st) << c.folder;
    EXPECT_EQ(errName(st.error()), c.want) << c.folder;
  }
  // The till's own data folder, what it holds and what holds it.
  const fs::path data = fs::path(tmp_.path()) / "till" / "data";
  fs::create_directories(data / "backups");
  // Has to follow the creation of the directories, because ValidateFolder compares against the
  // data folder only if that path resolves.
  paths::SetDataDir(data.string());
  for (const fs::path& p : {data, data / "backups", data.parent_path()}) {
    auto st = ValidateFolder(p.string());
    EXPECT_FALSE(st) << p;
    EXPECT_TRUE(!st && Is(st.error(), ErrOutsideFolder)) << p;
  }
  // Shares a grandparent with the data folder but neither contains the other, so the check must
  // not reach this far.
  EXPECT_TRUE(ValidateFolder(root_.string())) << "a folder beside it";
  paths::SetDataDir("");
}

}  // namespace
}  // namespace cv::photoimport
