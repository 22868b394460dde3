// The photo list and the photo archive.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "catimport/photoimport/errors.h"
#include "catimport/photoimport/photo_list.h"
#include "catimport/photoimport/photo_zip.h"
#include "catimport/upload/upload.h"
#include "catimport/zip/zip_writer_test.h"
#include "internal/base/text.h"

namespace cv::photoimport {

// GoogleTest finds this by argument-dependent lookup in the namespace of Row, which does not look
// into the unnamed namespace below; moved there it would go unused.
void PrintTo(const Row& r, std::ostream* os) { *os << r.Line << ":" << Quote(r.SKU) << "/" << Quote(r.Ref); }

namespace {

using Rows = std::vector<Row>;

TEST(PhotoList, HeadersEncodingsAndLines) {
  // A tie between separators goes to the comma: in sku,note;x the second column is named note;x.
  // Line numbers count physical lines from 1, skipped ones included: ref.jpg is on 2, the lone
  // comma on 3, a blank on 4, S2 on 5. The first literal is split after its byte-order mark
  // because the A of Artikel is a hex digit and would be read into the escape.
  struct Case {
    std::string what, file;
    Rows want;
  } cases[] = {
      {"a byte-order mark, semicolons and the German names", "\xEF\xBB\xBF" "Artikel-Nr;Bild\r\nA1;a1.jpg\r\n",
       {{2, "A1", "a1.jpg"}}},
      {"the first matching column of each kind wins, others are ignored",
       "name,SKU ,photo,sku,image\nTea,T1,t.png,X,y.png\n", {{2, "T1", "t.png"}}},
      {"two commas and three semicolons pick the semicolon", "x,y;sku;image;z,w\n1,2;S1;s.png;3,4\n",
       {{2, "S1", "s.png"}}},
      {"one comma and one semicolon keep the comma", "sku,note;x\nS1,s;1.png\n", {{2, "S1", ""}}},
      {"tabs", "SKU\tImage_URL\nS1\thttps://example.com/s.png\n", {{2, "S1", "https://example.com/s.png"}}},
      {"Windows-1252 bytes are read in that code page", "sku,foto\nCaf\xE9,\x80.jpg\n", {{2, "Café", "€.jpg"}}},
      {"no image column, a reference alone, a record with neither skipped",
       "sku,foto\n  , ref.jpg \n,\n\n S2 \n", {{2, "", "ref.jpg"}, {5, "S2", ""}}},
      {"a quoted SKU over two lines keeps its first line; the next counts both",
       "sku,image\n\"A\nB\",x.jpg\nC,y.jpg\n", {{2, "A\nB", "x.jpg"}, {4, "C", "y.jpg"}}},
      {"short records read empty cells", "image,sku\nonly.jpg\n", {{2, "", "only.jpg"}}},
  };
  for (const auto& c : cases) {
    auto got = ParseCSV(c.file);
    ASSERT_TRUE(got) << c.what << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.what;
  }
}

TEST(PhotoList, RefusalsOfTheWholeFile) {
  auto rows = [](int n) {
    std::string s = "sku\n";
    for (int i = 0; i < n; ++i) s += fmt::format("S{}\n", i);
    return s;
  };
  EXPECT_EQ(ParseCSV(rows(5000))->size(), 5000u);
  EXPECT_EQ(ParseCSV(rows(5000) + "\n,\n")->size(), 5000u) << "skipped records do not count";
  // The file of the second case is over kMaxCSVBytes by the 4 bytes of its header line. want
  // points at the shared error values, which Is matches even when they come back wrapped with
  // detail.
  struct Case {
    std::string what, file;
    const Error* want;
  } cases[] = {
      {"5001 rows", rows(5001), &ErrCSVTooLarge},
      {"over 5 MiB", "sku\n" + std::string(kMaxCSVBytes, 'x'), &ErrCSVTooLarge},
      {"empty", "", &ErrNoSKUColumn},
      {"no SKU column", "name,image\nTea,t.png\n", &ErrNoSKUColumn},
      {"a bare quote", "sku,image\nA\"1,x.png\n", &ErrUnreadableCSV},
      {"a quote never closed", "sku,image\n\"A1,x.png\nB,y.png\n", &ErrUnreadableCSV},
      {"a byte-order mark in the middle", "sku\nA1\n\xEF\xBB\xBF" "sku\nB1\n", &ErrUnreadableCSV},
  };
  for (const auto& c : cases) {
    auto got = ParseCSV(c.file);
    ASSERT_FALSE(got) << c.what;
    EXPECT_TRUE(Is(got.error(), *c.want)) << c.what << ": " << got.error().message();
  }
  // Windows-1252 assigns no character to these five bytes. Each is also no valid UTF-8 after an A,
  // so neither encoding can read the file, and it is refused as a whole.
  for (char undefined : {'\x81', '\x8D', '\x8F', '\x90', '\x9D'}) {
    auto got = ParseCSV(std::string("sku\nA") + undefined + "\n");
    ASSERT_FALSE(got) << int(undefined);
    EXPECT_TRUE(Is(got.error(), ErrUnreadableCSV));
  }
}

// An archive over its upload, which it reads in place.
struct openedZip {
  // A refused archive leaves z null, so a test asserts the object itself before it uses -> or *.
  explicit openedZip(const std::string& bytes) : up(bytes) {
    auto opened = OpenZip(up, static_cast<int64_t>(bytes.size()));
    if (opened) z = std::move(*opened);
  }
  Zip* operator->() const { return z.get(); }
  Zip& operator*() const { return *z; }
  explicit operator bool() const { return z != nullptr; }
  // Declared before z so that it is destroyed after it; the archive reads from it until then.
  upload::MemoryUpload up;
  std::unique_ptr<Zip> z;
};


// The found entry's name ("" for none) and whether the key was doubled.
std::pair<std::string, bool> found(const Zip& z, std::string_view sku, std::string_view ref) {
  Zip::Found f = z.Find(sku, ref);
  return {f.entry ? f.entry->name : "", f.duplicate};
}

TEST(PhotoArchive, EntriesAreFoundByFileNameOrStemAndNeverByPath) {
  // The order matters for entries that clash, as the later one is kept: a1.png takes the stem from
  // A1.JPG, which is why Stems lists a1. Their file names differ, so a reference to A1.jpg still
  // finds its entry undoubled, while the two B2 files clash by name and by stem. Mode 0120777
  // marks link.jpg as a symbolic link, which is not indexed.
  const std::string bytes = ziptest::WriteZip({
      {.name = "shop/A1.JPG", .data = "a1"},
      {.name = "a1.png", .data = "a1 again"},
      {.name = "x/B2.jpg", .data = "b2"},
      {.name = "y/b2.jpg", .data = "b2 again"},
      {.name = "../../etc/C3.jpg", .data = "c3"},
      {.name = "C:\\shop\\D4.png", .data = "d4"},
      {.name = "e.5.jpeg", .data = "e5"},
      {.name = "__MACOSX/shop/._A1.JPG", .data = "junk"},
      {.name = ".hidden.jpg", .data = "junk"},
      {.name = "folder/", .data = ""},
      {.name = "link.jpg", .data = "target.jpg", .unix_mode = 0120777},
  });
  openedZip z(bytes);
  ASSERT_TRUE(z);
  EXPECT_EQ(z->Stems(), (std::vector<std::string>{"C3", "D4", "a1", "b2", "e.5"}))
      << "one stem each, in the case of the entry kept, sorted by bytes";

  struct Case {
    std::string sku, ref, name;
    bool dup;
  } cases[] = {
      {"a1", "", "a1.png", true},           // A1.JPG and a1.png give one stem
      {"X", "shop/photos/A1.jpg", "A1.JPG", false},  // folders of the reference play no part
      {"", "B2.JPG", "b2.jpg", true},       // two folders, one file name
      {"c3", "", "C3.jpg", false},          // a climbing name is only its last element
      {"", "..\\D4.PNG", "D4.png", false},  // backslashes read as slashes
      {"e.5", "", "e.5.jpeg", false},       // the stem ends at the last dot
      {"._A1", "", "", false},
      {"hidden", "", "", false},
      {"link", "", "", false},
      {"folder", "", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(found(*z, c.sku, c.ref), std::make_pair(c.name, c.dup)) << c.sku << " " << c.ref;
  }
  auto c3 = z->Read(*z->Find("C3", "").entry, 100);
  ASSERT_TRUE(c3);
  EXPECT_EQ(*c3, "c3");
}

TEST(PhotoArchive, ReadsStopAtTheMaximumAndAtWhatTheEntryDeclares) {
  // liar.jpg unpacks to 1 MiB but declares 10 bytes, which passes the first test against 100; the
  // unpacking then fails before that maximum is reached, hence ErrFileNotFound and not
  // ErrFileTooBig. badcrc.jpg declares a checksum that its data does not have.
  const std::string bytes = ziptest::WriteZip({
      {.name = "exact.jpg", .data = std::string(100, 'x')},
      {.name = "over.jpg", .data = std::string(101, 'x')},
      {.name = "liar.jpg", .zeros = 1 << 20, .declared_size = 10},
      {.name = "badcrc.jpg", .data = "abc", .declared_crc = 1},
  });
  openedZip z(bytes);
  ASSERT_TRUE(z);
  EXPECT_EQ(z->Read(*z->Find("exact", "").entry, 100)->size(), 100u);
  EXPECT_TRUE(Is(z->Read(*z->Find("over", "").entry, 100).error(), ErrFileTooBig)) << "by its declared size";
  EXPECT_TRUE(Is(z->Read(*z->Find("liar", "").entry, 100).error(), ErrFileNotFound))
      << "an entry inflating past its declared size";
  EXPECT_TRUE(Is(z->Read(*z->Find("badcrc", "").entry, 100).error(), ErrFileNotFound));
}

TEST(PhotoArchive, ArchivesThatHideOrStretchTheirDirectoryAreRefused) {
  const std::string plain = ziptest::WriteZip({{.name = "A1.jpg", .data = "a"}});
  // A ZIP64 end record and its locator between the directory and the end record.
  std::string zip64 = plain;
  // Two records reduced to signature and zeros, 56 and 20 bytes long. Put in front of the 22-byte
  // end record, they leave 76 bytes between the directory's end and that record, which must meet
  // for the archive to be accepted.
  std::string records = std::string("PK\x06\x06", 4) + std::string(52, '\0') + std::string("PK\x06\x07", 4) +
                        std::string(16, '\0');
  zip64.insert(zip64.size() - 22, records);
  std::vector<ziptest::Entry> many;
  for (int i = 0; i < 10001; ++i) many.push_back({.name = fmt::format("{}.jpg", i), .data = "x", .deflate = false});
  // One entry is taken off to write an archive exactly at the limit, then another is added to
  // write one just over it.
  many.pop_back();
  const std::string ten_thousand = ziptest::WriteZip(many);
  many.push_back({.name = "last.jpg", .data = "x", .deflate = false});
  // The stub moves the end record 23 bytes on while the offsets inside the archive stay, so they
  // no longer add up to its place. The text without an archive is longer than 22 bytes, so it
  // passes the length test and fails for want of a signature; the last case has the signature and
  // fails on length.
  struct Case {
    std::string what, bytes;
  } cases[] = {
      {"a ZIP64 end record", zip64},
      {"a stub in front", "MZ self-extracting stub" + plain},
      {"10001 entries", ziptest::WriteZip(many)},
      {"no archive", "not a zip at all, but long enough to hold an end record"},
      {"shorter than an end record", "PK\x05\x06"},
  };
  for (const auto& c : cases) {
    upload::MemoryUpload up(c.bytes);
    auto z = OpenZip(up, static_cast<int64_t>(c.bytes.size()));
    ASSERT_FALSE(z) << c.what;
    EXPECT_TRUE(Is(z.error(), ErrUnreadableZip)) << c.what;
  }
  openedZip ok(ten_thousand);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Stems().size(), 10000u);
}

}  // namespace
}  // namespace cv::photoimport
