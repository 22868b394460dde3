/*
 * Exercises the import file registry through its public functions, with real files in a temporary
 * directory. Each test opens a file under a plug-in name, reads it or asks for its size through
 * the handle, then closes it and checks what is left on disk and in the count. The registry lives
 * as long as the process, so the tests share it; each uses plug-in names of its own, which is why
 * the first handle can be expected to be 0.
 */
#include "internal/plugins/import_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace cv::plugins {
namespace {

namespace fs = std::filesystem;

class ImportFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side out of each other's files, which
    // TearDown would otherwise delete.
    dir_ = fs::temp_directory_path() / ("cv-import-files-test-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string File(const std::string& name, const std::string& content) {
    auto p = dir_ / name;
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  // Reads until an answer of 0 bytes. A failed read is reported and also ends the loop, so the
  // caller then compares the part gathered so far.
  static std::string ReadAll(std::string_view plugin, int32_t h, size_t chunk) {
    std::string out;
    std::vector<char> buf(chunk);
    for (;;) {
      auto n = ReadImportFile(plugin, h, buf);
      EXPECT_TRUE(n) << n.error().message();
      if (!n || *n == 0) return out;
      out.append(buf.data(), *n);
    }
  }
  fs::path dir_;
};

TEST_F(ImportFilesTest, APlugInReadsItsFileAndTheTillsCloseDeletesIt) {
  std::string path = File("a.csv", "sku,name\nT1,Tea\n");
  auto h = OpenImportFile("reader-a", path);
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(*h, 0);
  // The header line is 9 bytes and the row 7, newlines included, so 16. The chunk of 5 below does
  // not divide 16, which makes the last piece a short one.
  EXPECT_EQ(*ImportFileSize("reader-a", *h), 16);
  EXPECT_EQ(ReadAll("reader-a", *h, 5), "sku,name\nT1,Tea\n");
  // Closing early ends the plug-in's reads; the file stays for the till.
  ASSERT_TRUE(CloseImportFileEarly("reader-a", *h));
  std::vector<char> four(4);
  EXPECT_TRUE(Is(ReadImportFile("reader-a", *h, four).error(), ErrUnknownImportFile));
  EXPECT_TRUE(fs::exists(path));
  CloseImportFile("reader-a", *h);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(OpenImportFiles("reader-a"), 0);
  CloseImportFile("reader-a", *h);  // again: nothing
}

TEST_F(ImportFilesTest, HandlesBelongToOnePlugInAndAreCappedAtFour) {
  std::vector<int32_t> held;
  for (int i = 0; i < kMaxImportFilesPerPlugin; ++i) {
    auto h = OpenImportFile("reader-b", File("b" + std::to_string(i), "x"));
    ASSERT_TRUE(h);
    held.push_back(*h);
  }
  EXPECT_EQ(held, (std::vector<int32_t>{0, 1, 2, 3}));
  std::string fifth = File("b4", "x");
  auto refused = OpenImportFile("reader-b", fifth);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrTooManyImportFiles));
  EXPECT_EQ(refused.error().message(), "plugin already holds the maximum number of staged import files");
  EXPECT_TRUE(fs::exists(fifth));  // not the registry's: the caller deletes it

  // Another plug-in has handles of its own and cannot reach these.
  auto other = OpenImportFile("reader-c", fifth);
  ASSERT_TRUE(other);
  EXPECT_EQ(*other, 0);
  EXPECT_TRUE(Is(ImportFileSize("reader-c", held[1]).error(), ErrUnknownImportFile));
  EXPECT_TRUE(Is(ImportFileSize("reader-b", 99).error(), ErrUnknownImportFile));

  // A closed handle frees a place; numbers keep counting up.
  CloseImportFile("reader-b", held[0]);
  auto again = OpenImportFile("reader-b", File("b5", "x"));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 4);
  // Handle 0 is already closed, so these four are all that reader-b still holds. Leaving one open
  // would keep its place taken for the rest of the process.
  for (int32_t h : {held[1], held[2], held[3], *again}) CloseImportFile("reader-b", h);
  CloseImportFile("reader-c", *other);
  EXPECT_EQ(OpenImportFiles("reader-b"), 0);
}

TEST_F(ImportFilesTest, AMissingFileIsAnOpenError) {
  auto h = OpenImportFile("reader-d", (dir_ / "absent").string());
  ASSERT_FALSE(h);
  // The cap has its own error, so a caller can tell a missing file from a full plug-in; the failed
  // open takes up no place.
  EXPECT_FALSE(Is(h.error(), ErrTooManyImportFiles));
  EXPECT_EQ(OpenImportFiles("reader-d"), 0);
}

TEST_F(ImportFilesTest, OneReadHandsOverAtMostAQuarterMebibyte) {
  auto h = OpenImportFile("reader-e", File("big", std::string(kImportFileReadChunk + 10, 'z')));
  ASSERT_TRUE(h);
  // The buffer is twice the chunk, so the registry's cap and not the buffer ends the first read:
  // 262154 bytes come as 262144, then 10, then 0.
  std::vector<char> buf(kImportFileReadChunk * 2);
  EXPECT_EQ(*ReadImportFile("reader-e", *h, buf), kImportFileReadChunk);
  EXPECT_EQ(*ReadImportFile("reader-e", *h, buf), 10u);
  EXPECT_EQ(*ReadImportFile("reader-e", *h, buf), 0u);
  CloseImportFile("reader-e", *h);
}

}  // namespace
}  // namespace cv::plugins
