#include "internal/base/sha256.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>

#include "internal/base/hex.h"
#include "internal/base/oserror.h"
#include "tests/support/files.h"

namespace cv {
namespace {

// Bytes that differ at every position, so a piece fed twice or skipped shows.
std::string counting(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
  return s;
}

TEST(SHA256Stream, PiecesGiveTheDigestOfTheWhole) {
  EXPECT_EQ(SHA256Stream().HexSum(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  struct Case {
    size_t size, piece;
  };
  // Pieces shorter than, equal to and across the 64-byte block.
  for (Case c : {Case{3, 1}, Case{64, 64}, Case{1000, 63}, Case{1000, 65}, Case{200000, 65536}, Case{129, 0}}) {
    const std::string whole = counting(c.size);
    SHA256Stream h;
    if (c.piece == 0) {
      h.Update(std::string_view());  // an empty piece changes nothing
      h.Update(whole);
    } else {
      for (size_t at = 0; at < whole.size(); at += c.piece) h.Update(std::string_view(whole).substr(at, c.piece));
    }
    EXPECT_EQ(h.HexSum(), SHA256Hex(whole)) << c.size << " in pieces of " << c.piece;
    EXPECT_EQ(HexEncode(std::span<const unsigned char>(SHA256Of(whole))), SHA256Hex(whole));
  }
  // After a sum the stream starts again from nothing.
  SHA256Stream h;
  h.Update("ab");
  // Only that a sum was taken matters: the stream after it starts again.
  (void)h.Sum();
  h.Update("abc");
  EXPECT_EQ(h.HexSum(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(FileSHA256Hex, HashesTheWholeFileAndNamesWhatFailed) {
  testsupport::TempDir dir("sha256-file");
  struct Case {
    std::string name;
    std::string bytes;
  };
  // Empty, short, and longer than the read block with a tail.
  for (const Case& c : {Case{"empty", ""}, Case{"abc", "abc"}, Case{"large", counting((64 << 10) * 3 + 17)}}) {
    std::ofstream(dir / c.name, std::ios::binary) << c.bytes;
    auto got = FileSHA256Hex(dir / c.name);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, SHA256Hex(c.bytes)) << c.name;
  }
  auto missing = FileSHA256Hex(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(ErrnoOf(missing.error()), ENOENT);
  EXPECT_TRUE(missing.error().message().starts_with("open ")) << missing.error().message();
  ::mkdir((dir / "folder").c_str(), 0700);
  auto folder = FileSHA256Hex(dir / "folder");
  ASSERT_FALSE(folder);
  EXPECT_EQ(ErrnoOf(folder.error()), EISDIR);
  EXPECT_TRUE(folder.error().message().starts_with("read ")) << folder.error().message();
}

}  // namespace
}  // namespace cv
