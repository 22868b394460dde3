/*
 * Runs Archive over small archives built in memory, many of them with a false size, checksum or
 * entry count. The tests check whether Open or Read refuses, which error comes back and how much
 * data had reached the sink by then. WriteZip builds most of the archives, while
 * endRecordDeclaring writes bare end records by hand for counts that no directory backs up.
 */
#include "catimport/zip/zip.h"

#include <gtest/gtest.h>

#include "catimport/zip/zip_writer_test.h"

namespace cv::zip {
namespace {

using ziptest::WriteZip;

// Opens, finds and reads in one go, with a failure of any step in the same Result. The text
// returned is a string of its own, so the upload and the archive can end with the function.
Result<std::string> readEntry(const std::string& bytes, std::string_view name, int64_t limit = 0) {
  upload::MemoryUpload src(bytes);
  auto a = Archive::Open(src, src.Size(), limit);
  if (!a) return Fail(a.error());
  auto idx = (*a)->Find(name);
  if (!idx) return Fail(Error("no such entry"));
  return (*a)->ReadAll(*idx);
}

TEST(Archive, ListsAndReadsStoredAndDeflatedEntries) {
  // At 64 KiB a piece this takes at least five pieces, so ReadAll has to join them. The changing
  // letters make a lost or misplaced piece show in the comparison.
  std::string big(300000, 'x');
  for (size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
  std::string bytes = WriteZip({{.name = "a.txt", .data = "hello", .deflate = false},
                                {.name = "dir/B.xml", .data = big}});
  upload::MemoryUpload src(bytes);
  auto a = Archive::Open(src, src.Size(), 0);
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_EQ((*a)->entries().size(), 2u);
  EXPECT_EQ((*a)->entries()[1].name, "dir/B.xml");
  EXPECT_EQ((*a)->entries()[1].size, 300000);
  // Part names of office documents ignore case.
  EXPECT_EQ((*a)->Find("DIR/b.xml"), std::optional<size_t>(1));
  EXPECT_FALSE((*a)->Find("c.txt"));
  EXPECT_EQ(*(*a)->ReadAll(0), "hello");
  EXPECT_EQ(*(*a)->ReadAll(1), big);
}

TEST(Archive, RefusesWhatItWouldNotSafelyUnpack) {
  struct Case {
    const char* name;
    std::vector<ziptest::Entry> entries;
    int64_t limit;
    // With both errors null the archive must open and its first entry must read through. The first
    // two cases turn on the sum of declared sizes: 600 + 500 = 1100 is refused under a limit of
    // 1000 although the data is only four bytes, while 600 + 400 = 1000 is just allowed.
    const Error* open_error;  // when opening must fail
    const Error* read_error;  // when reading "x" must fail
  } cases[] = {
      {"declared total over the limit", {{.name = "x", .data = "abc", .declared_size = 600}, {.name = "y", .data = "d", .declared_size = 500}}, 1000, &ErrTooLarge, nullptr},
      {"declared total at the limit", {{.name = "x", .data = std::string(600, 'a')}, {.name = "y", .data = std::string(400, 'b')}}, 1000, nullptr, nullptr},
      {"inflates past its declared size", {{.name = "x", .zeros = 10 << 20, .declared_size = 1000}}, 0, nullptr, &ErrSizeMismatch},
      {"stored data longer than declared", {{.name = "x", .data = "abcdef", .deflate = false, .declared_size = 3}}, 0, nullptr, &ErrSizeMismatch},
      {"ends before its declared size", {{.name = "x", .data = "abc", .declared_size = 10}}, 0, nullptr, &ErrSizeMismatch},
      {"wrong CRC-32", {{.name = "x", .data = "abc", .declared_crc = 0x12345678}}, 0, nullptr, &ErrChecksum},
      {"wrong CRC-32, stored", {{.name = "x", .data = "abc", .deflate = false, .declared_crc = 1}}, 0, nullptr, &ErrChecksum},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = WriteZip(c.entries);
    upload::MemoryUpload src(bytes);
    auto a = Archive::Open(src, src.Size(), c.limit);
    if (c.open_error) {
      ASSERT_FALSE(a);
      EXPECT_TRUE(Is(a.error(), *c.open_error)) << a.error().message();
      // No archive came back, so there is nothing to read.
      continue;
    }
    ASSERT_TRUE(a) << a.error().message();
    int64_t delivered = 0;
    auto st = (*a)->Read(0, [&](std::string_view piece) {
      delivered += static_cast<int64_t>(piece.size());
      return Ok();
    });
    if (c.read_error) {
      ASSERT_FALSE(st);
      EXPECT_TRUE(Is(st.error(), *c.read_error)) << st.error().message();
      // The message must name the entry, in quotes, so that a user can tell which one is damaged.
      EXPECT_NE(st.error().message().find("\"x\""), std::string::npos) << st.error().message();
      // Never more than the declared size (and one chunk to notice) reaches the caller.
      EXPECT_LE(delivered, (*a)->entries()[0].size + 1);
    } else {
      EXPECT_TRUE(st) << st.error().message();
    }
  }
}

TEST(Archive, BytesThatAreNoArchive) {
  // The inputs are 0, 11 and 17 bytes long, all below the 22 bytes of an end record, so Open
  // refuses them by their size before libzip is involved.
  for (std::string bytes : {std::string(), std::string("PK\x03\x04garbage", 11), std::string("Name,Price\nTea,2\n")}) {
    upload::MemoryUpload src(bytes);
    auto a = Archive::Open(src, src.Size(), 0);
    ASSERT_FALSE(a) << bytes;
    EXPECT_TRUE(a.error().message().starts_with("zip: ")) << a.error().message();
  }
  // An archive with no entries opens and lists nothing.
  std::string empty = WriteZip({});
  upload::MemoryUpload src(empty);
  auto a = Archive::Open(src, src.Size(), 0);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_TRUE((*a)->entries().empty());
}

TEST(Archive, SinkErrorStopsTheRead) {
  std::string bytes = WriteZip({{.name = "x", .data = std::string(200000, 'q')}});
  const Error stop("enough");
  upload::MemoryUpload src(bytes);
  auto a = Archive::Open(src, src.Size(), 0);
  ASSERT_TRUE(a);
  int calls = 0;
  auto st = (*a)->Read(0, [&](std::string_view) {
    ++calls;
    // The entry would need at least four pieces, so a single call shows that the read ended with
    // this error.
    return Fail(stop);
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), stop));
  EXPECT_EQ(calls, 1);
  // The same bytes read through without the failing sink, so the entry itself was not the cause.
  EXPECT_EQ(*readEntry(bytes, "x"), std::string(200000, 'q'));
}

TEST(Archive, TellsFilesFromFoldersLinksAndDevices) {
  // "folder/" is a directory by its name alone, and "unix-folder" by its mode. The fifo and the
  // device both fall under kSpecial, and "permissions-only" has no file type in its mode and
  // counts as a file.
  std::string bytes = WriteZip({{.name = "plain", .data = "a"},
                                {.name = "unix-file", .data = "b", .unix_mode = 0100644},
                                {.name = "folder/", .data = ""},
                                {.name = "unix-folder", .data = "", .unix_mode = 0040755},
                                {.name = "link", .data = "/etc/passwd", .unix_mode = 0120777},
                                {.name = "fifo", .data = "", .unix_mode = 0010644},
                                {.name = "device", .data = "", .unix_mode = 0020600},
                                {.name = "permissions-only", .data = "c", .unix_mode = 0644}});
  upload::MemoryUpload src(bytes);
  auto a = Archive::Open(src, src.Size(), 0);
  ASSERT_TRUE(a) << a.error().message();
  std::vector<Kind> kinds;
  for (const auto& e : (*a)->entries()) kinds.push_back(e.kind);
  EXPECT_EQ(kinds, (std::vector<Kind>{Kind::kFile, Kind::kFile, Kind::kDirectory, Kind::kDirectory, Kind::kLink,
                                      Kind::kSpecial, Kind::kSpecial, Kind::kFile}));
}

// An end record that declares count entries (through a ZIP64 record when
// zip64 is set) over a directory that holds none.
std::string endRecordDeclaring(uint64_t count, bool zip64) {
  using ziptest::put16;
  using ziptest::put32;
  std::string out;
  if (zip64) {
    put32(out, 0x06064b50);
    // The ZIP64 record has 56 bytes; without the signature (4) and this size field (8), 44 remain.
    put32(out, 44), put32(out, 0);  // size of the rest of the record
    put16(out, 45), put16(out, 45), put32(out, 0), put32(out, 0);
    // Each 64-bit count goes out low half first. For 2^32 the halves are 0 and 1, so a reader that
    // took only the low half would see no entries. The two counts land at offsets 24 and 32, where
    // declaredEntryCount reads them.
    put32(out, static_cast<uint32_t>(count)), put32(out, static_cast<uint32_t>(count >> 32));
    put32(out, static_cast<uint32_t>(count)), put32(out, static_cast<uint32_t>(count >> 32));
    put32(out, 0), put32(out, 0), put32(out, 0), put32(out, 0);
    put32(out, 0x07064b50);
    // The locator: disk 0, then the ZIP64 record's offset in 64 bits, which is 0 because that
    // record opens the archive, then one disk in all.
    put32(out, 0), put32(out, 0), put32(out, 0), put32(out, 1);
  }
  // The classic field has 16 bits and cannot hold 2^32; 0xFFFF is the format's sign that the real
  // count is in the ZIP64 record.
  const uint32_t short_count = zip64 ? 0xFFFF : static_cast<uint32_t>(count);
  put32(out, 0x06054b50);
  put16(out, 0), put16(out, 0), put16(out, short_count), put16(out, short_count);
  // Directory size, directory offset and comment length are all zero, which brings the end record
  // to exactly 22 bytes.
  put32(out, 0), put32(out, 0), put16(out, 0);
  return out;
}

TEST(Archive, RefusesMoreEntriesThanTheLimitBeforeReadingThem) {
  std::vector<ziptest::Entry> three = {{.name = "a", .data = "1"}, {.name = "b", .data = "2"}, {.name = "c", .data = "3"}};
  struct Case {
    const char* name;
    std::string bytes;
    // Three entries pass a limit of 3 and fail a limit of 2; 0 turns the check off.
    int64_t max_entries;
    bool refused;
  } cases[] = {
      {"at the limit", WriteZip(three), 3, false},
      {"over the limit", WriteZip(three), 2, true},
      {"no limit", WriteZip(three), 0, false},
      {"a directory that claims 65535 entries", endRecordDeclaring(65535, false), 1000, true},
      {"a ZIP64 record that claims four billion", endRecordDeclaring(uint64_t{1} << 32, true), 1000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    upload::MemoryUpload src(c.bytes);
    auto a = Archive::Open(src, src.Size(), 0, c.max_entries);
    if (c.refused) {
      ASSERT_FALSE(a);
      // The handmade records have no entries behind them, so this error can come only from the
      // declared count and not from listing the directory.
      EXPECT_TRUE(Is(a.error(), ErrTooManyEntries)) << a.error().message();
    } else {
      EXPECT_TRUE(a) << a.error().message();
    }
  }
}

}  // namespace
}  // namespace cv::zip
