/*
 * Builds ZIP archives and SQLite databases from scripts, runs the backup reader over them and
 * compares the resulting items, errors and log text. The tests on the ParseBkp fixture go through
 * the whole reader: the fixture points the temporary-folder hook at a directory of its own, and
 * those tests end by checking that nothing is left there. The BkpMeta and BkpText tests call the
 * internal helpers directly and touch no files. Most tests are tables of named cases, so a new
 * case usually needs only a new row.
 */
#include "catimport/bkp/bkp.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "catimport/bkp/bkp_internal.h"
#include "catimport/importparse/field_parsers.h"
#include "catimport/zip/zip_writer_test.h"
#include "internal/base/hex.h"
#include "internal/stagedupload/stagedupload.h"
#include "tests/support/log_capture.h"

// Beside the package's namespace: the suite ParseBkp would hide the function.
namespace cv::bkp_test {
namespace {

using namespace cv::bkp;  // NOLINT: the package under test
namespace fs = std::filesystem;
using importparse::ImportItem;
using importparse::ParseResult;
using ziptest::Entry;
using ziptest::WriteZip;

using testsupport::Logged;

// The digits come out in upper case, while validateBkpMeta is handed lower-case digests. A
// meta.inf written with this helper therefore also checks that letter case does not matter in the
// comparison.
std::string crc32Hex(std::string_view data) {
  return fmt::format("{:08X}", static_cast<uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(data.data()),
                                                            static_cast<uInt>(data.size()))));
}

// The columns have no declared type, so SQLite keeps each value as inserted: '2.50' stays text and
// 2.5 stays a real, and both must give 250. Each row stands for one case, and some work together:
// ' 100 ' collides with '100' once trimmed, '100-2' occupies the suffix the collision would take
// first, and the last '100' has Status 3. Adding, removing or reordering rows changes the expected
// list in ProductsBecomeItemsWithTheirIssuesAndPictures.
constexpr std::string_view kProducts =
    "CREATE TABLE ProductGroups (ProductGroupID, ProductGroupText);"
    "INSERT INTO ProductGroups VALUES (1, 'Drinks');"
    "CREATE TABLE Products (ProductNumber, ProductTextShort, SalesPrice, ProductGroupID, Status, ProductType,"
    "  TaxPercentage, TaxPercentage2, ProductImagePath);"
    "INSERT INTO Products VALUES"
    " ('100', char(9) || 'Cola   Zero', '2.50', 1, 1, 1, '19', '7', 'Images\\Cola.PNG'),"
    " (' 100 ', 'Cola Light', 2.5, 1, 1, 1, NULL, NULL, 'C:\\export\\light.png'),"
    " ('100-2', 'Fanta', '1,99', 1, 1, 1, NULL, NULL, NULL),"
    " ('200', 'Old', '1', 1, 3, 1, NULL, NULL, 'Images\\Cola.PNG'),"
    " ('201', 'Eat in', '0', NULL, 1, 4, NULL, NULL, NULL),"
    " ('300', 'Voucher', '', NULL, 1, 2, NULL, NULL, NULL),"
    " ('301', '', 'abc', NULL, 1, 1, NULL, NULL, NULL),"
    " ('302', '  ', '1', NULL, 1, 1, NULL, NULL, NULL),"
    " ('303', 'Tea', 'abc', NULL, 1, 1, NULL, NULL, NULL),"
    " ('4006381333931', 'Pen', '1', NULL, 1, 1, 'x', '', NULL),"
    " ('305', 'No photo', '1', NULL, 1, 1, NULL, NULL, 'nothing.png'),"
    " ('306', 'Huge photo', '1', NULL, 1, 1, NULL, NULL, 'big.png'),"
    " ('307', 'Linked photo', '1', NULL, 1, 1, NULL, NULL, 'link.png'),"
    " ('308', 'Bomb photo', '1', NULL, 1, 1, NULL, NULL, 'bomb.png'),"
    " ('100', 'Deleted twin', '1', NULL, 3, 1, NULL, NULL, NULL),"
    " ('', 'No number', '3', NULL, 1, 1, NULL, NULL, NULL);";

// The fields of an item that the reader fills, in one line.
std::string describe(const ImportItem& i) {
  // The first five fields are printed even when empty, which is why an item without a category
  // shows "||". The later parts appear only when set, so an expected line also asserts that every
  // part it leaves out is unset. Picture bytes are printed as they are, which suits only the short
  // text pictures used with this helper.
  std::string s = fmt::format("{}|{}|{}|{}|{}", i.SKU.view(), i.Name.view(), i.PriceMinor, i.Category.view(),
                              i.ItemType.view());
  if (!i.Issue.empty()) s += fmt::format(" issue={}:{}", i.Issue.view(), i.IssueDetail.view());
  if (i.HasTax) s += fmt::format(" tax={}", i.TaxRateBP);
  if (i.HasTakeaway) s += fmt::format(" takeaway={}", i.TakeawayRateBP);
  if (!i.TaxIssue.empty()) s += fmt::format(" tax_issue={}:{}", i.TaxIssue.view(), i.TaxIssueRaw.view());
  if (!i.ImageData.empty()) s += fmt::format(" image={}", i.ImageData.view());
  if (!i.ImageIssue.empty()) s += fmt::format(" image_issue={}:{}", i.ImageIssue.view(), i.ImageIssueRaw.view());
  if (!i.SKUIssue.empty()) s += fmt::format(" sku_issue={}:{}", i.SKUIssue.view(), i.SKUIssueRaw.view());
  if (!i.Barcode.empty()) s += fmt::format(" barcode={}:{}", i.Barcode.view(), i.BarcodeType.view());
  if (!i.BarcodeIssue.empty()) {
    s += fmt::format(" barcode_issue={}:{}", i.BarcodeIssue.view(), i.BarcodeIssueRaw.view());
  }
  return s;
}

// Tests of this suite must call the reader through Parse or as bkp::ParseBkp, since the plain name
// means the class here. The fixture replaces stagedupload::TempDir, which is global to the
// process, so two of these tests cannot run at once on threads of one process.
class ParseBkp : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side out of each other's directory.
    // Removing it first clears what an interrupted run with the same id may have left, which
    // Leftovers would otherwise report.
    root_ = fs::path(::testing::TempDir()) / ("parse-bkp-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "tmp");
    saved_ = stagedupload::TempDir;
    // The path is captured by value, so the hook does not depend on the fixture object. Leftovers
    // looks only below root_, so a temporary file is noticed only if it was placed through this
    // hook.
    stagedupload::TempDir = [dir = (root_ / "tmp").string()] { return dir; };
  }
  void TearDown() override {
    // The hook is put back before the directory goes, so it never names a folder that has been
    // deleted.
    stagedupload::TempDir = saved_;
    fs::remove_all(root_);
  }

  // The bytes of a database made by the script.
  std::string Database(std::string_view sql) {
    // The database is made in a real file because its bytes are needed afterwards. It is closed
    // before being read, so that everything is on disk, and removed afterwards for two reasons:
    // Leftovers would report make.db, and a second script creating the same tables would fail on
    // the existing file.
    const fs::path path = root_ / "make.db";
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    // sqlite3_exec runs all statements of the script and stops at the first that fails. The
    // message stays null on success, hence the test before it is streamed; sqlite3_free accepts
    // null.
    EXPECT_EQ(sqlite3_exec(db, std::string(sql).c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(db);
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    fs::remove(path);
    return bytes.str();
  }

  // Prices are read with two decimals and EAN13 is the only enabled symbology. Turning item
  // numbers into barcodes is off unless asked for, so lines from describe carry no barcode parts
  // in the tests that leave it out.
  Status Parse(const std::string& archive, ParseResult& out, bool numbers = false) {
    static const std::vector<std::string> enabled = {"EAN13"};
    upload::MemoryUpload in(archive);
    return bkp::ParseBkp(in, in.Size(), 2, enabled, numbers, out);
  }

  // Whatever a parse left in the temporary folder or beside it.
  std::vector<std::string> Leftovers() {
    std::vector<std::string> out;
    // The walk starts at root_ rather than at tmp, so a file put beside tmp is found as well. Only
    // the tmp directory itself is left out, and an empty result means that nothing remained.
    for (const auto& e : fs::recursive_directory_iterator(root_)) {
      if (e.path() != root_ / "tmp") out.push_back(fs::relative(e.path(), root_).string());
    }
    return out;
  }

  fs::path root_;
  std::function<std::string()> saved_;
};

TEST_F(ParseBkp, HostileArchivesAreRefusedAndLeaveNothingBehind) {
  const std::string db = Database(kProducts);
  const Entry good_db{.name = "backup.db", .data = db};
  const Entry meta{.name = "meta.inf", .data = "{}"};
  // Used only for the truncated case. A ZIP archive keeps its directory of entries at the end, so
  // the first half of the bytes has none and opening fails before any entry is looked for.
  const std::string good = WriteZip({good_db, meta});
  std::vector<Entry> crowded = {good_db, meta};
  // Together with backup.db and meta.inf this makes kMaxEntries + 2 entries, over the limit by
  // two. Both needed entries are present, so only the count can be the cause of the refusal.
  for (int64_t i = 0; i < kMaxEntries; ++i) crowded.push_back({.name = fmt::format("f{}", i), .deflate = false});

  // A null is skips the identity check and an empty prefix matches any message, so a row states
  // only what matters to it. The size rows declare exactly one byte over the limit (1073741824 + 1
  // and 209715200 + 1) around tiny data, so the refusal must come from the declaration. The row
  // with two backup.db entries spoils only the second CRC-32, so its failure shows which one is
  // read. Text that is no database fails under "read Products table" because SQLite looks at the
  // file's header on first use, not on opening.
  struct Case {
    std::string name;
    std::string archive;
    const Error* is;          // the error wrapped, or
    std::string_view prefix;  // how the message starts
  } cases[] = {
      {"not an archive", "Name,Price\nTea,2\n", nullptr, "open zip: "},
      {"truncated", good.substr(0, good.size() / 2), nullptr, "open zip: "},
      {"more entries than the limit", WriteZip(crowded), &zip::ErrTooManyEntries, "open zip: "},
      {"entries inside a folder",
       WriteZip({{.name = "backup/backup.db", .data = db}, {.name = "backup/meta.inf", .data = "{}"}}),
       &ErrBkpMissingEntries},
      {"names that climb or start at the root",
       WriteZip({{.name = "../backup.db", .data = db}, {.name = "/meta.inf", .data = "{}"},
                 {.name = "..\\backup.db", .data = db}, {.name = "./meta.inf", .data = "{}"}}),
       &ErrBkpMissingEntries},
      {"names in a legacy code page",
       WriteZip({{.name = "backup.db\xFF", .data = db, .utf8_name = false},
                 {.name = "meta\xE9.inf", .data = "{}", .utf8_name = false}}),
       &ErrBkpMissingEntries},
      {"names flagged as UTF-8 that are not", WriteZip({{.name = "backup.db\xFF", .data = db}, meta}), nullptr,
       "open zip: "},
      {"names in another letter case", WriteZip({{.name = "Backup.DB", .data = db}, meta}), &ErrBkpMissingEntries},
      {"no meta.inf", WriteZip({good_db}), &ErrBkpMissingEntries},
      {"backup.db a link", WriteZip({{.name = "backup.db", .data = "/etc/passwd", .unix_mode = 0120777}, meta}),
       nullptr, "bkp: backup.db is not a file (a link)"},
      {"backup.db a folder", WriteZip({{.name = "backup.db", .unix_mode = 0040755}, meta}), nullptr,
       "bkp: backup.db is not a file (a folder)"},
      {"meta.inf a device", WriteZip({good_db, {.name = "meta.inf", .unix_mode = 0020600}}), nullptr,
       "bkp: meta.inf is not a file (a device"},
      {"backup.db declares more than 1 GiB",
       WriteZip({{.name = "backup.db", .data = db, .declared_size = 1073741825}, meta}), &ErrBkpEntryTooLarge},
      {"meta.inf declares more than 200 MiB",
       WriteZip({good_db, {.name = "meta.inf", .data = "{}", .declared_size = 209715201}}), &ErrBkpEntryTooLarge},
      {"backup.db inflates far past its declared size",
       WriteZip({{.name = "backup.db", .zeros = 64 << 20, .declared_size = 4096}, meta}), &zip::ErrSizeMismatch,
       "write temp backup.db: "},
      {"meta.inf inflates past its declared size",
       WriteZip({good_db, {.name = "meta.inf", .zeros = 1 << 20, .declared_size = 2}}), &zip::ErrSizeMismatch,
       "read meta.inf: "},
      {"backup.db fails its CRC-32", WriteZip({{.name = "backup.db", .data = db, .declared_crc = 0xDEADBEEF}, meta}),
       &zip::ErrChecksum, "write temp backup.db: "},
      {"the later of two backup.db counts",
       WriteZip({good_db, meta, {.name = "backup.db", .data = db, .declared_crc = 1}}), &zip::ErrChecksum},
      {"a SHA-256 in meta.inf that does not match",
       WriteZip({good_db, {.name = "meta.inf", .data = fmt::format(R"({{"name":"backup.db","sha256":"{}"}})",
                                                                   std::string(64, '0'))}}),
       &ErrBkpChecksum},
      {"meta.inf not JSON", WriteZip({good_db, {.name = "meta.inf", .data = "{\"name\":"}}), &ErrBkpMetaInvalid,
       "bkp: meta.inf is not valid JSON: "},
      {"backup.db not a database", WriteZip({{.name = "backup.db", .data = "hello, world"}, meta}), nullptr,
       "read Products table: "},
      {"no Products table", WriteZip({{.name = "backup.db", .data = Database("CREATE TABLE other (x);")}, meta}),
       nullptr, "read Products table: query Products: backup contains no Products table"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ParseResult out;
    auto st = Parse(c.archive, out);
    // A failed ASSERT ends the whole test, so later rows are not run; SCOPED_TRACE names the row
    // that stopped it.
    ASSERT_FALSE(st);
    if (c.is) {
      EXPECT_TRUE(Is(st.error(), *c.is)) << st.error().message();
    }
    EXPECT_TRUE(st.error().message().starts_with(c.prefix)) << st.error().message();
    // A refused archive must leave the result untouched, including the format id that a successful
    // parse sets. Several rows fail while or after backup.db is copied, so the check of the folder
    // covers the error paths on which a temporary file already existed.
    EXPECT_TRUE(out.Items.empty());
    EXPECT_EQ(out.Format, "");
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
  }
}

TEST_F(ParseBkp, ProductsBecomeItemsWithTheirIssuesAndPictures) {
  const std::string db = Database(kProducts);
  // "Images\Cola.PNG" normalises to "images/cola.png" and is found by its full name.
  // "C:\export\light.png" matches no full name and falls back to its last element, "light.png".
  // big.png declares one byte more than kMaxPictureBytes and is too large, whereas bomb.png
  // declares an acceptable 100 bytes and fails only while being read, which makes it unresolved.
  const std::string docs = WriteZip({
      {.name = "Images/COLA.png", .data = "stale"},
      {.name = "images/cola.png", .data = "cola"},  // the later of one normalised name wins
      {.name = "pictures/light.png", .data = "light"},
      {.name = "other/light.png", .data = "not this one"},  // the first of one last element wins
      {.name = "big.png", .data = "x", .declared_size = 10485761},
      {.name = "link.png", .data = "/etc/passwd", .unix_mode = 0120777},
      {.name = "bomb.png", .zeros = 64 << 20, .declared_size = 100},
  });
  // Three objects name the database. The first does so through a folder, a backslash and upper
  // case, with the right SHA-256; the second has the right CRC-32 between spaces; the third has a
  // hash of one character that cannot be compared. The digests are those of the later backup.db in
  // the archive below, so reading the "older copy" would fail the call.
  const std::string meta = fmt::format(R"({{"app":"till","files":[{{"file":"data\\BACKUP.DB","sha256":"{}"}},)"
                                       R"({{"path":"backup.db","checksum":" {} "}},{{"name":"backup.db","hash":"1"}}]}})",
                                       SHA256Hex(db), crc32Hex(db));
  // Entries the reader must ignore, and must never make into files.
  const std::string archive = WriteZip({{.name = "backup.db", .data = "an older copy"},
                                        {.name = "../../escaped.txt", .data = "x"},
                                        {.name = "/etc/cron.d/x", .data = "x"},
                                        {.name = "link", .data = "/", .unix_mode = 0120777},
                                        {.name = "backup.db", .data = db},
                                        {.name = "meta.inf", .data = meta},
                                        {.name = "documents.zip", .data = docs}});
  ParseResult out;
  // ASSERT_TRUE inside the lambda returns from the lambda only. After a failed parse the test
  // carries on with an empty out and the comparison of the lists fails too.
  std::string log = Logged([&] { ASSERT_TRUE(Parse(archive, out, true)); });
  EXPECT_EQ(out.Format, "speedy-kasse");
  EXPECT_EQ(out.Sheet, "");
  std::vector<std::string> got;
  for (const auto& item : out.Items) got.push_back(describe(item));
  // The second row becomes 100-3 because 100 is taken and 100-2 belongs to a row further down, so
  // numbers of later rows count when a suffix is chosen. The deleted twin keeps 100 without a
  // duplicate issue. Rows with an issue code show neither barcode parts nor pictures, as row 200
  // does although its path would resolve. The tax '19' becomes 1900 basis points, and an empty
  // second tax is no issue.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "100|Cola Zero|250|Drinks|standard tax=1900 takeaway=700 image=cola "
                     "barcode_issue=no_symbology_match:100",
                     "100-3|Cola Light|250|Drinks|standard image=light sku_issue=duplicate_in_file:100 "
                     "barcode_issue=duplicate_item_number:100",
                     "100-2|Fanta|199|Drinks|standard barcode_issue=no_symbology_match:100-2",
                     "200|Old|100|Drinks|standard issue=source_deleted:",
                     "201|Eat in|0||standard issue=not_sellable:",
                     "300|Voucher|0||gift_voucher barcode_issue=no_symbology_match:300",
                     "301||0||standard issue=missing_name_and_bad_price:abc",
                     "302||100||standard issue=missing_name:",
                     "303|Tea|0||standard issue=bad_price:abc",
                     "4006381333931|Pen|100||standard tax_issue=unparseable:x barcode=4006381333931:EAN13",
                     "305|No photo|100||standard image_issue=unresolved:nothing.png "
                     "barcode_issue=no_symbology_match:305",
                     "306|Huge photo|100||standard image_issue=too_large:big.png barcode_issue=no_symbology_match:306",
                     "307|Linked photo|100||standard image_issue=unresolved:link.png "
                     "barcode_issue=no_symbology_match:307",
                     "308|Bomb photo|100||standard image_issue=unresolved:bomb.png "
                     "barcode_issue=no_symbology_match:308",
                     "100|Deleted twin|100||standard issue=source_deleted:",
                     "|No number|300||standard",
                 }));
  // The hash of one character matches no digest and is skipped, said once.
  EXPECT_NE(log.find("meta.inf declares a 1-character checksum for backup.db"), std::string::npos) << log;
  EXPECT_NE(log.find("[catimport] read image \"bomb.png\" from documents.zip: zip: \"bomb.png\": inflates past"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("escaped"), std::string::npos) << log;
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

TEST_F(ParseBkp, PicturesWithoutAUsablePictureArchiveAreUnresolved) {
  // The table lacks the group, status, type and tax columns, and there is no ProductGroups table.
  // The items must still come out as standard products without a category, so those parts of the
  // database are optional.
  const std::string db = Database(
      "CREATE TABLE Products (ProductNumber, ProductTextShort, SalesPrice, ProductImagePath);"
      "INSERT INTO Products VALUES ('1', 'Cola', '1', 'cola.png'), ('2', 'Tea', '1', '');");
  // The archive is sound and holds the wanted picture. In the rows with a wrong size or CRC-32,
  // cola.png would therefore resolve if the refused copy were used after all.
  const std::string pictures = WriteZip({{.name = "cola.png", .data = "cola"}});
  // An empty logged demands an entirely empty log: a backup without documents.zip is an ordinary
  // one. In the other rows the fault is logged while the parse succeeds.
  struct Case {
    std::string name;
    std::vector<Entry> extra;
    std::string_view logged;
  } cases[] = {
      {"no documents.zip", {}, ""},
      {"documents.zip that is no archive", {{.name = "documents.zip", .data = "not a zip"}},
       "[catimport] open documents.zip: parse documents.zip: zip: "},
      {"documents.zip that declares more than 512 MiB",
       {{.name = "documents.zip", .data = pictures, .declared_size = 536870913}},
       "[catimport] open documents.zip: bkp: archive entry declares an uncompressed size that is too large"},
      {"documents.zip that fails its CRC-32", {{.name = "documents.zip", .data = pictures, .declared_crc = 7}},
       "[catimport] open documents.zip: write temp documents.zip: zip: "},
      {"documents.zip a link", {{.name = "documents.zip", .data = "/", .unix_mode = 0120777}},
       "[catimport] open documents.zip: bkp: documents.zip is not a file (a link)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Entry> entries = {{.name = "backup.db", .data = db}, {.name = "meta.inf", .data = "[]"}};
    entries.insert(entries.end(), c.extra.begin(), c.extra.end());
    ParseResult out;
    std::string log = Logged([&] { ASSERT_TRUE(Parse(WriteZip(entries), out)); });
    // Stops here on a wrong count, since the next lines index the items. The product with an empty
    // path must get no picture issue, as it never asked for a picture.
    ASSERT_EQ(out.Items.size(), 2u);
    EXPECT_EQ(describe(out.Items[0]), "1|Cola|100||standard image_issue=unresolved:cola.png");
    EXPECT_EQ(describe(out.Items[1]), "2|Tea|100||standard");
    if (c.logged.empty()) {
      EXPECT_EQ(log, "");
    } else {
      EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    }
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
  }
}

TEST_F(ParseBkp, PicturesStopAtTheirTotalButASmallerOneStillFits) {
  constexpr uint64_t kMiB = 1 << 20;
  std::string sql =
      "CREATE TABLE Products (ProductNumber, ProductTextShort, SalesPrice, ProductImagePath);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 19)"
      " INSERT INTO Products SELECT i, 'Ten ' || i, '1', 'ten.png' FROM n;"
      "INSERT INTO Products VALUES ('20', 'Five', '1', 'five.png'), ('21', 'Six', '1', 'six.png'),"
      " ('22', 'Five again', '1', 'five.png'), ('23', 'One', '1', 'one.png');";
  const std::string docs = WriteZip({{.name = "ten.png", .zeros = 10 * kMiB},
                                     {.name = "five.png", .zeros = 5 * kMiB},
                                     {.name = "six.png", .zeros = 6 * kMiB},
                                     {.name = "one.png", .data = "1"}});
  ParseResult out;
  ASSERT_TRUE(Parse(WriteZip({{.name = "backup.db", .data = Database(sql)},
                              {.name = "meta.inf", .data = "{}"},
                              {.name = "documents.zip", .data = docs}}),
                    out));
  ASSERT_EQ(out.Items.size(), 23u);
  int64_t total = 0;
  for (size_t i = 0; i < 19; ++i) {
    EXPECT_EQ(out.Items[i].ImageData.size(), 10 * kMiB);
    total += static_cast<int64_t>(out.Items[i].ImageData.size());
  }
  EXPECT_EQ(out.Items[19].ImageData.size(), 5 * kMiB);
  EXPECT_EQ(out.Items[20].ImageData.size(), 0u);
  EXPECT_EQ(out.Items[20].ImageIssue, "too_large");
  EXPECT_EQ(out.Items[20].ImageIssueRaw, "six.png");
  // Exactly up to the total.
  EXPECT_EQ(out.Items[21].ImageData.size(), 5 * kMiB);
  // Ties the sizes to the constant: the 190 MiB summed above plus twice five.png must equal
  // kMaxPicturesBytes. If the limit is changed, the failure here shows that the picture sizes need
  // adjusting.
  EXPECT_EQ(total + 10 * static_cast<int64_t>(kMiB), kMaxPicturesBytes);
  EXPECT_EQ(out.Items[22].ImageIssue, "too_large");
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

TEST(BkpMeta, ChecksOnlyTheDatabaseAndEveryEntryThatNamesIt) {
  // The digests are invented, as validateBkpMeta only compares text with what it is handed.
  // wrong_sha has the full 64 characters so that it is compared; a hash of another length could be
  // skipped and would prove nothing.
  const std::string sha(64, 'a');
  const std::string crc = "0a1b2c3d";
  const std::string wrong_sha(64, 'f');
  // kOk covers a matching hash, no entry for the database and a skipped hash alike. Only the
  // expected log text tells the skipped one apart.
  enum Want { kOk, kMismatch, kInvalid };
  // The length of a hash, not the member it stands in, decides which digest it is held against: 8
  // characters under "checksum" or "hash" mean the CRC-32. The row with "photo.png" passes despite
  // its wrong hash because a usable "name" hides "file". The legacy code page literal is split
  // after \xE4 since the following "c" would be read as another hex digit. The two nesting rows
  // sit on either side of the limit, 513 levels refused and 512 accepted.
  struct Case {
    std::string name, meta;
    Want want;
    std::string_view logged = {};
  } cases[] = {
      {"an empty object", "{}", kOk},
      {"other files only", R"([{"name":"prices.csv","sha256":")" + wrong_sha + R"("}])", kOk},
      {"a folder path in another case, wrong", R"([1,{"file":"data/Backup.DB","sha256":")" + wrong_sha + R"("}])",
       kMismatch},
      {"a Windows path, right, in upper case with spaces",
       R"({"path":"C:\\till\\backup.db","sha256":" )" + std::string(64, 'A') + R"(\n"})", kOk},
      {"a CRC-32 in upper case", R"({"name":"backup.db","checksum":"0A1B2C3D"})", kOk},
      {"a wrong CRC-32", R"({"name":"backup.db","checksum":"0a1b2c3e"})", kMismatch},
      {"a hash of 40 characters", R"({"name":"backup.db","hash":")" + std::string(40, 'b') + R"("})", kOk,
       "[import] meta.inf declares a 40-character checksum for backup.db, which matches no digest we compute; "
       "skipping that check"},
      {"name before file", R"({"name":"photo.png","file":"backup.db","sha256":")" + wrong_sha + R"("})", kOk},
      {"a blank name gives way to file", R"({"name":"  ","file":"backup.db","sha256":")" + wrong_sha + R"("})",
       kMismatch},
      {"a name that is no text gives way to path", R"({"name":5,"path":"backup.db","hash":"00000000"})", kMismatch},
      {"an empty sha256 gives way to checksum", R"({"name":"backup.db","sha256":"","checksum":"ffffffff"})",
       kMismatch},
      {"the later of two members of one name", R"({"name":"backup.db","name":"notes.txt","sha256":")" + wrong_sha +
                                                   R"("})",
       kOk},
      {"deep inside", R"({"a":{"b":[[{"c":{"name":"backup.db","sha256":")" + wrong_sha + R"("}}]]}})", kMismatch},
      {"every entry must match", R"([{"name":"backup.db","sha256":")" + sha +
                                     R"("},{"name":"backup.db","checksum":"ffffffff"}])",
       kMismatch},
      {"text in a legacy code page elsewhere", "{\"shop\":\"B\xE4" "ckerei\",\"name\":\"backup.db\",\"checksum\":\"" +
                                                   crc + "\"}",
       kOk},
      {"not JSON", "{\"name\":", kInvalid},
      {"two values", "{} {}", kInvalid},
      {"nested deeper than the limit", std::string(kMaxMetaDepth + 1, '[') + std::string(kMaxMetaDepth + 1, ']'),
       kInvalid},
      {"nested to the limit", std::string(kMaxMetaDepth, '[') + std::string(kMaxMetaDepth, ']'), kOk},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status st;
    std::string log = Logged([&] { st = validateBkpMeta(c.meta, sha, crc); });
    // A mismatch is compared with SameAs because it must be the fixed error itself. Invalid JSON
    // carries the reader's message behind the fixed text, so it is matched with Is and by its
    // prefix.
    switch (c.want) {
      case kOk:
        EXPECT_TRUE(st) << st.error().message();
        break;
      case kMismatch:
        ASSERT_FALSE(st);
        EXPECT_TRUE(st.error().SameAs(ErrBkpChecksum)) << st.error().message();
        break;
      case kInvalid:
        ASSERT_FALSE(st);
        EXPECT_TRUE(Is(st.error(), ErrBkpMetaInvalid));
        EXPECT_TRUE(st.error().message().starts_with("bkp: meta.inf is not valid JSON: ")) << st.error().message();
        break;
    }
    if (c.logged.empty()) {
      EXPECT_EQ(log, "");
    } else {
      EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    }
  }
}

TEST(BkpMeta, AnObjectsOwnEntryComesBeforeThoseInsideIt) {
  // The outer object yields " a " first, with its spaces kept, then "b" and, nested inside that,
  // "c". The object under "z" has a name but no hash and yields nothing.
  auto entries = findBkpChecksumEntries(
      R"({"name":" a ","hash":"1","x":{"file":"b","sha256":"2","y":[{"path":"c","checksum":"3"}]},"z":{"name":"d"}})");
  ASSERT_TRUE(entries) << entries.error().message();
  EXPECT_EQ(*entries, (std::vector<bkpChecksumEntry>{{" a ", "1"}, {"b", "2"}, {"c", "3"}}));
}

TEST(BkpText, NamesPricesAndPicturePaths) {
  EXPECT_EQ(collapseWhitespace("\tCola   Zero\n"), "Cola Zero");
  // The no-break space (C2 A0) and the em space (E2 80 83) count as white space, while the bytes
  // of the accented letter are kept. The literal is broken before "au" because "a" would extend
  // the hex escape.
  EXPECT_EQ(collapseWhitespace("Caf\xC3\xA9\xC2\xA0" "au\xE2\x80\x83lait"), "Caf\xC3\xA9 au lait");
  EXPECT_EQ(collapseWhitespace(" \t "), "");
  EXPECT_EQ(normalizeBkpArchivePath("\\Images\\Cola.PNG"), "images/cola.png");
  // Only one leading slash is dropped, so a second one stays in the key. Lower-casing reaches
  // beyond ASCII, which a plain byte-wise conversion would not do.
  EXPECT_EQ(normalizeBkpArchivePath("//Fotos/\xC3\x84pfel.JPG"), "/fotos/\xC3\xA4pfel.jpg");
  EXPECT_EQ(*parseBkpSalesPrice(" 2.5 ", 2), 250);
  EXPECT_EQ(*parseBkpSalesPrice("1250", 0), 1250);
  // Blank text is an error at this level, although the voucher row with an empty price is imported
  // at 0 without an issue.
  EXPECT_FALSE(parseBkpSalesPrice("  ", 2));
  // The old till's price the shop's currency cannot hold is refused, not rounded.
  auto sen = parseBkpSalesPrice("1500.50", 0);
  ASSERT_FALSE(sen);
  EXPECT_TRUE(Is(sen.error(), importparse::ErrPriceDecimals)) << sen.error().message();
  // Trailing zeros do not count as decimals: "2.5000" has more digits than two decimals allow, yet
  // loses nothing as 250.
  EXPECT_EQ(*parseBkpSalesPrice("2.5000", 2), 250);
}

}  // namespace
}  // namespace cv::bkp_test
