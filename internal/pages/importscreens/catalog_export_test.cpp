// The catalogue export: the file's columns and cells, that the import reads
// it back to the same texts, and the two routes: the download, and the save
// into the Downloads folder, which replaces the day's file whole or not at
// all.
#include "internal/pages/importscreens/catalog_export.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "catimport/importcommit/row_commit.h"
#include "catimport/importcommit/row_status.h"
#include "catimport/importparse/parse_mapped.h"
#include "catimport/upload/upload.h"
#include "internal/catalog/catalog_repo.h"
#include "internal/clock/clock.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/settings/settings_repo.h"
#include "internal/pages/importscreens/import_test_fixture_test.h"
#include "tests/support/files.h"

namespace cv::pages::importscreens {
namespace {

using testing::ImportTest;

// Spelled out here instead of taken from the writer, so that a renamed, moved or dropped column
// fails the tests.
constexpr std::string_view kHeader =
    "Name,SKU,Barcode,Price,Category,Description,Sold by weight,In stock,Active,Tax rate,Takeaway tax,Net "
    "quantity,Net quantity unit,Age restricted,Item type,Reorder level\n";

// Joins the pieces the writer hands out, so a test can compare the whole file whatever the buffer
// size. A failing write is reported here and what was gathered so far is returned.
std::string CSV(std::span<const catalog::ExportRow> rows, int decimals = 2) {
  std::string out;
  Status st = writeCatalogCSV(
      [&out](std::string_view b) {
        out += b;
        return Ok();
      },
      rows, decimals);
  EXPECT_TRUE(st);
  return out;
}

// A plain item with no tax, net quantity or reorder level, so those cells come out empty. The
// barcode ends in a proper EAN-13 check digit: 20 from the odd places plus 3 times 23 from the
// even ones is 89, and 1 more makes 90.
catalog::ExportRow Tea() {
  return {.Name = "Tea", .SKU = "T-1", .Barcode = "4006381333931", .PriceMinor = 1234, .Category = "Drinks",
          .IsActive = true, .ItemType = "standard"};
}

// Each case is one row and the exact line it must give. Fields a case leaves out keep their
// defaults, which is why most lines show a price of 0.00, stock 0, N for Active and the type
// "standard". The formula cases need the apostrophe in front of the text, while a lone "-" is left
// as it is.
TEST(CatalogCSV, EachColumnAsTheImportReadsIt) {
  struct Case {
    std::string name;
    catalog::ExportRow row;
    int decimals;
    std::string record;
  } cases[] = {
      {"a plain item", Tea(), 2, "Tea,T-1,4006381333931,12.34,Drinks,,N,0,Y,,,,,N,standard,\n"},
      {"a lone minus stays", {.Name = "-", .SKU = "-", .IsActive = true}, 2, "-,-,,0.00,,,N,0,Y,,,,,N,standard,\n"},
      {"formulas are defused",
       {.Name = "-5 off", .SKU = "=1+1", .Barcode = "+44", .Category = "@cat", .Description = "\tx"},
       2,
       "'-5 off,'=1+1,'+44,0.00,'@cat,'\tx,N,0,N,,,,,N,standard,\n"},
      {"commas, quotes, line breaks and a leading space are quoted",
       {.Name = " Tea", .Category = "a \"b\"", .Description = "one, two\nthree"},
       2,
       "\" Tea\",,,0.00,\"a \"\"b\"\"\",\"one, two\nthree\",N,0,N,,,,,N,standard,\n"},
      {"\\. alone is quoted", {.Name = "\\."}, 2, "\"\\.\",,,0.00,,,N,0,N,,,,,N,standard,\n"},
      {"rates without trailing zeros",
       {.Name = "Cake", .TaxRateBP = 2000, .HasTax = true, .TakeawayRateBP = 500, .HasTakeaway = true},
       2,
       "Cake,,,0.00,,,N,0,N,20,5,,,N,standard,\n"},
      {"a takeaway rate needs a tax code",
       {.Name = "Cake", .TakeawayRateBP = 500, .HasTakeaway = true},
       2,
       "Cake,,,0.00,,,N,0,N,,,,,N,standard,\n"},
      {"odd rates", {.Name = "Cake", .TaxRateBP = 725, .HasTax = true, .TakeawayRateBP = 550, .HasTakeaway = true}, 2,
       "Cake,,,0.00,,,N,0,N,7.25,5.5,,,N,standard,\n"},
      {"no decimals", {.Name = "Yen", .PriceMinor = 1200}, 0, "Yen,,,1200,,,N,0,N,,,,,N,standard,\n"},
      {"two decimals", {.Name = "Pound", .PriceMinor = 1200}, 2, "Pound,,,12.00,,,N,0,N,,,,,N,standard,\n"},
      {"a negative price", {.Name = "Deposit back", .PriceMinor = -5}, 2,
       "Deposit back,,,-0.05,,,N,0,N,,,,,N,standard,\n"},
      {"stock in its shortest form", {.Name = "Flour", .IsWeighed = true, .Stock = 2.5}, 2,
       "Flour,,,0.00,,,Y,2.5,N,,,,,N,standard,\n"},
      {"large stock without an exponent", {.Name = "Nails", .Stock = 12000000}, 2,
       "Nails,,,0.00,,,N,12000000,N,,,,,N,standard,\n"},
      {"net quantity needs its unit", {.Name = "Jam", .NetQuantityValue = 450}, 2,
       "Jam,,,0.00,,,N,0,N,,,,,N,standard,\n"},
      {"net quantity with its unit", {.Name = "Jam", .NetQuantityValue = 450, .NetQuantityUnit = "g"}, 2,
       "Jam,,,0.00,,,N,0,N,,,450,g,N,standard,\n"},
      {"age, type and reorder level",
       {.Name = "Wine", .AgeRestricted = true, .ItemType = "gift_voucher", .ReorderLevel = 6},
       2,
       "Wine,,,0.00,,,N,0,N,,,,,Y,gift_voucher,6\n"},
      {"a reorder level of 0 is empty", {.Name = "Wine", .ReorderLevel = 0}, 2,
       "Wine,,,0.00,,,N,0,N,,,,,N,standard,\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CSV(std::span(&c.row, 1), c.decimals), std::string(kHeader) + c.record);
  }
  // No rows still means one call of the sink, with the header that was waiting in the buffer.
  EXPECT_EQ(CSV({}), kHeader) << "an empty catalogue is its header";
}

TEST(CatalogCSV, ALongCatalogueStreamsInPiecesAndStopsAtTheFirstFailure) {
  // One of these records is 58 bytes, so 5000 make 290000 bytes besides the header. That has to
  // stay above kCSVFlushBytes, or the writer would send a single piece and the check for more than
  // one would fail.
  std::vector<catalog::ExportRow> rows(5000, Tea());
  std::vector<size_t> pieces;
  std::string joined;
  ASSERT_TRUE(writeCatalogCSV(
      [&](std::string_view b) {
        pieces.push_back(b.size());
        joined += b;
        return Ok();
      },
      rows, 2));
  EXPECT_GT(pieces.size(), 1u);
  EXPECT_EQ(joined, CSV(rows));
  int calls = 0;
  Status st = writeCatalogCSV(
      [&](std::string_view) -> Status {
        ++calls;
        return Fail(Error("disk full"));
      },
      rows, 2);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "disk full");
  // The sink failed at the first flush, and the writer must not offer it the later pieces.
  EXPECT_EQ(calls, 1);
}

// The rows gather the texts that the export alters on the way out: formula starts, a lone minus,
// commas, quotes, a line break and "\.". For example "=SUM(A1:A3)" is written with an apostrophe
// in front and has to come back without it. The fourth row also fills the tax, net quantity, age
// and reorder cells.
TEST(CatalogCSV, TheImportReadsTheExportBackToTheSameTexts) {
  std::vector<catalog::ExportRow> rows = {
      Tea(),
      {.Name = "-", .SKU = "-", .PriceMinor = 100, .IsActive = true, .ItemType = "standard"},
      {.Name = "-5 off", .SKU = "=A1", .Barcode = "", .PriceMinor = 250, .Category = "+Deals",
       .Description = "@once, \"twice\"\nthrice", .IsActive = true},
      {.Name = "=SUM(A1:A3)", .SKU = "@sku", .PriceMinor = 5, .Category = "-", .IsWeighed = true, .Stock = 2.5,
       .IsActive = true, .TaxRateBP = 725, .HasTax = true, .TakeawayRateBP = 550, .HasTakeaway = true,
       .NetQuantityValue = 450, .NetQuantityUnit = "g", .AgeRestricted = true, .ReorderLevel = 6},
      {.Name = "Café crème", .SKU = "\\.", .PriceMinor = 320, .Category = "Boissons chaudes", .IsActive = true,
       .TaxRateBP = 2000, .HasTax = true},
  };
  const std::string file = CSV(rows);
  upload::MemoryUpload in(file);
  importparse::ParseResult parsed;
  static const std::vector<std::string> enabled = {"EAN13", "EAN8", "UPCA", "UPCE", "GTIN14", "CODE128"};
  Status st = importparse::ParseMapped(in, nullptr, 2, enabled, false, parsed);
  ASSERT_TRUE(st) << st.error().message();
  // Must stop the test on a mismatch: the loop below steps through rows by its own index, and more
  // parsed items than rows would read past the end.
  ASSERT_EQ(parsed.Items.size(), rows.size());
  size_t i = 0;
  for (const importparse::ImportItem& item : parsed.Items) {
    const catalog::ExportRow& want = rows[i++];
    SCOPED_TRACE(want.Name);
    EXPECT_EQ(item.Name, want.Name);
    EXPECT_EQ(item.SKU, want.SKU);
    EXPECT_EQ(item.Barcode, want.Barcode);
    EXPECT_EQ(item.Category, want.Category);
    EXPECT_EQ(item.Description, want.Description);
    EXPECT_EQ(item.PriceMinor, want.PriceMinor);
    EXPECT_EQ(item.IsWeighed, want.IsWeighed);
    EXPECT_DOUBLE_EQ(item.Stock, want.Stock);
    EXPECT_EQ(item.HasTax, want.HasTax);
    // Without a tax the export leaves the rate cells empty, so there is no rate to compare.
    if (want.HasTax) {
      EXPECT_EQ(item.TaxRateBP, want.TaxRateBP);
    }
    if (want.HasTakeaway) {
      EXPECT_EQ(item.TakeawayRateBP, want.TakeawayRateBP);
    }
    EXPECT_EQ(item.NetQuantityValue, want.NetQuantityValue);
    EXPECT_EQ(item.NetQuantityUnit, want.NetQuantityUnit);
    EXPECT_EQ(item.AgeRestricted, want.AgeRestricted);
    EXPECT_EQ(item.ReorderLevel, want.ReorderLevel);
  }
}

// Points HOME at a temporary folder, so that the save route writes there and not into the real
// account's Downloads, and pins the clock, so that the file name is known. HOME belongs to the
// whole process, hence the old value is put back after each test.
class CatalogExportTest : public ImportTest {
 protected:
  void SetUp() override {
    ImportTest::SetUp();
    // A HOME that was not set is remembered as an empty text and comes back as such; homeFolder
    // treats both alike.
    old_home_ = getenv("HOME") ? getenv("HOME") : "";
    setenv("HOME", home_.c_str(), 1);
    std::filesystem::create_directories(home_);
  }
  void TearDown() override {
    setenv("HOME", old_home_.c_str(), 1);
    ImportTest::TearDown();
  }
  // The shop's catalogue: two items.
  void Stock() {
    // The first item has every link filled: SKU, category, tax code and barcode. The second has
    // none of them and a name that is both a formula and full of quotes, so the pair covers filled
    // and empty cells as well as guard and quoting.
    Exec("INSERT INTO categories (id, name) VALUES ('c1', 'Drinks')");
    Exec("INSERT INTO items (id, name, sku, base_price, category_id, tax_code_id, is_active) VALUES "
         "('i1', 'Tea', 'T-1', 240, 'c1', 'tax_std', 1), ('i2', '=HYPERLINK(\"x\")', NULL, 100, NULL, NULL, 1)");
    Exec("INSERT INTO item_barcodes (barcode, item_id, is_primary) VALUES ('4006381333931', 'i1', 1)");
  }
  std::string Downloads() const { return home_ + "/Downloads"; }

  // Has to stay above home_, whose initializer reads this folder's path; members are built in the
  // order they are declared.
  testsupport::TempDir tmp_{"import-home"};
  // A home folder whose path needs escaping on the page.
  std::string home_ = tmp_.path() + "/shop <&> \"owner\"";
  std::string old_home_;
  // Half an hour before midnight UTC. In a zone ahead of UTC by an hour it is already the 15th, so
  // a name built from local time there would differ from the expected one.
  clock::ScopedPin pin_{ParseRFC3339("2026-03-14T23:30:00Z")->time};
};

TEST_F(CatalogExportTest, TheDownloadIsTheCatalogueAsCSV) {
  Stock();
  auto res = Get("/api/catalog/export", manager_token_);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.Header("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(res.Header("Content-Disposition"), "attachment; filename=\"catalog-2026-03-14.csv\"");
  // The formula name goes through two steps: the guard puts an apostrophe in front, then CSV
  // quoting doubles the inner quotes and wraps the cell. The price of 100 becomes 1.00, and the
  // item without SKU, barcode, category or tax leaves those cells empty.
  EXPECT_EQ(res.body, std::string(kHeader) +
                          "\"'=HYPERLINK(\"\"x\"\")\",,,1.00,,,N,0,Y,,,,,N,standard,\n"
                          "Tea,T-1,4006381333931,2.40,Drinks,,N,0,Y,20,,,,N,standard,\n");
  auto audits = AuditRows("export");
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0].EntityType, "catalog");
  EXPECT_EQ(audits[0].EntityID, "-");
  EXPECT_EQ(audits[0].ActorID, manager_);
  EXPECT_EQ(audits[0].DataJSON, R"({"rows":2})");

  // The barcodes refer to the items, so they go first.
  Exec("DELETE FROM item_barcodes");
  Exec("DELETE FROM items");
  auto empty = Get("/api/catalog/export", manager_token_);
  EXPECT_EQ(empty.body, kHeader);
  auto after = AuditRows("export");
  // Two export records exist by now. Counting the one with 0 rows avoids relying on the order in
  // which they are listed.
  EXPECT_EQ(std::count_if(after.begin(), after.end(), [](const auto& a) { return a.DataJSON == R"({"rows":0})"; }), 1);
}

TEST_F(CatalogExportTest, TheSaveWritesTheDaysFileAndNamesItEscaped) {
  Stock();
  const std::string path = Downloads() + "/catalog-2026-03-14.csv";
  auto first = PostForm("/api/catalog/export-save", manager_token_, {}, SameOrigin());
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(first.body.find("class=\"pos-notice success\""), std::string::npos) << first.body;
  // The folder name was chosen for this: "<&>" must appear as "&lt;&amp;&gt;" and each quote as
  // "&#34;", while the code element around the path stays real markup.
  EXPECT_NE(first.body.find("Saved to <code dir=\"ltr\">" + tmp_.path() +
                            "/shop &lt;&amp;&gt; &#34;owner&#34;/Downloads/catalog-2026-03-14.csv</code>"),
            std::string::npos)
      << first.body;
  auto saved = AuditRows("export");
  ASSERT_EQ(saved.size(), 1u);
  // Compared as parsed JSON, so the order of the two keys does not matter.
  EXPECT_EQ(nlohmann::json::parse(saved[0].DataJSON), nlohmann::json({{"rows", 2}, {"dest", path}}));
  // The download leaves an export record of its own, so this comes after the audit rows were read
  // and counted.
  EXPECT_EQ(testsupport::ReadFile(path), Get("/api/catalog/export", manager_token_).body);
  EXPECT_EQ(testsupport::FileMode(path), 0644u);

  // A second save on the same day replaces the file with the later catalogue.
  Exec("UPDATE items SET name = 'Green tea' WHERE id = 'i1'");
  ASSERT_EQ(PostForm("/api/catalog/export-save", manager_token_, {}, SameOrigin()).status, 200);
  EXPECT_NE(testsupport::ReadFile(path).find("Green tea,T-1"), std::string::npos);
  std::vector<std::string> names;
  // Lists the whole folder, so a leftover under any other name fails the comparison too.
  for (const auto& e : std::filesystem::directory_iterator(Downloads())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"catalog-2026-03-14.csv"}) << "no temporary file is left";
}

// Sets or clears the folder's immutable flag, which holds for root too.
bool Immutable(const std::string& dir, bool on) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    // Changes the one bit and writes the others back as they were read.
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

// Blocks writing in the folder, not on the file: creating or renaming a file needs write
// permission on its directory. The old file holds a text no export would produce, so any
// replacement or truncation would show in the last comparison.
TEST_F(CatalogExportTest, ASaveThatCannotWriteKeepsTheOldFile) {
  Stock();
  std::filesystem::create_directories(Downloads());
  const std::string path = Downloads() + "/catalog-2026-03-14.csv";
  testsupport::WriteTextFile(path, "the morning's export\n");
  ASSERT_EQ(::chmod(Downloads().c_str(), 0555), 0);
  // Root writes into a read-only folder all the same; an immutable one refuses it too.
  if (::geteuid() == 0 && !Immutable(Downloads(), true)) {
    ::chmod(Downloads().c_str(), 0755);
    GTEST_SKIP() << "running as root on a file system without an immutable flag";
  }
  auto res = PostForm("/api/catalog/export-save", manager_token_, {}, SameOrigin());
  // The blocks are lifted before the checks, so that the temporary folder can be removed whatever
  // they find. The flag must go first, because an immutable folder refuses the chmod as well.
  if (::geteuid() == 0) Immutable(Downloads(), false);
  ::chmod(Downloads().c_str(), 0755);
  EXPECT_EQ(res.status, 500) << "the notice says what failed, and so does the status";
  EXPECT_NE(res.body.find("class=\"pos-notice error\" role=\"alert\""), std::string::npos) << res.body;
  EXPECT_NE(res.body.find(Msg("import.export_save_failed")), std::string::npos);
  EXPECT_EQ(res.body.find(Downloads()), std::string::npos) << "no path of the till in the answer";
  EXPECT_EQ(testsupport::ReadFile(path), "the morning's export\n");
  // The record is written after the commit, so a failed save must leave none.
  EXPECT_TRUE(AuditRows("export").empty());
}

// Takes the catalogue through the full circle: download, parse, status pass, commit into an empty
// database, and a second export from there. The items cover a nested category with a formula-like
// name, a separate takeaway rate, a line break in a description, a weighed item and an age limit.
// All three are active, as "Active" is not a column the import recognises.
TEST_F(CatalogExportTest, AnExportImportsBackOnAFreshTillAsTheSameCatalogue) {
  Exec("INSERT INTO categories (id, name) VALUES ('c0', 'Shop'), ('c1', '+Deals')");
  Exec("UPDATE categories SET parent_id = 'c0' WHERE id = 'c1'");
  Exec("INSERT INTO tax_codes (id, name, rate_basis_points, takeaway_rate_basis_points) VALUES ('cafe', 'Café', 1900, 700)");
  // Every item has its SKU: one without would be numbered afresh by the new till.
  Exec("INSERT INTO items (id, name, sku, base_price, category_id, tax_code_id, is_active, description, is_weighed, "
       "net_quantity_value, net_quantity_unit, age_restricted, reorder_level) VALUES "
       "('i1', 'Tea', 'T-1', 240, 'c1', 'cafe', 1, '', 0, NULL, NULL, 0, 4), "
       "('i2', '=HYPERLINK(\"x\")', '-', 100, NULL, NULL, 1, '-5, or \"less\"\nnext line', 0, NULL, NULL, 1, 0), "
       "('i3', '-', '@sku', 5, NULL, 'tax_std', 1, '', 1, 500, 'g', 0, 0)");
  Exec("INSERT INTO item_barcodes (barcode, item_id, is_primary) VALUES ('4006381333931', 'i1', 1)");
  // The stock lies at the location that the commit below also names. One amount is whole and one
  // is not, so the export has to give "12" and "2.5" both times.
  Exec("INSERT INTO inventory (id, item_id, location_id, quantity) VALUES ('s1', 'i1', 'loc_main', 12), "
       "('s3', 'i3', 'loc_main', 2.5)");
  auto exported = Get("/api/catalog/export", manager_token_);
  ASSERT_EQ(exported.status, 200);

  // The file on a till that has never seen these items.
  auto fresh = dbtest::FreshDB::MustMake();
  importparse::ParseResult parsed;
  upload::MemoryUpload up(exported.body);
  ASSERT_TRUE(importparse::ParseMapped(up, nullptr, 2, settings::DefaultEnabledBarcodeSymbologyIDs(), false, parsed));
  const importpreview::Translator t = importpreview::RequestTranslator("en");
  importcommit::StatusPassInput sin{&t, "en", false, nullptr};
  auto rows = importcommit::StatusPass(ctx_, fresh->db(), catalog::CatalogRepo(), parsed, sin);
  importcommit::CommitInput in{.T = &t, .Locale = "en", .LocationID = "loc_main", .Format = parsed.Format};
  auto sum = importcommit::CommitRows(ctx_, fresh->db(), rows, in, {});
  // Three created and none failed means that no row was refused or taken for an item already
  // there.
  EXPECT_EQ(sum.Created, 3);
  EXPECT_EQ(sum.Failed, 0);
  auto back = catalog::CatalogRepo().ExportRows(ctx_, fresh->db());
  ASSERT_TRUE(back);
  // The strictest check of the test: the second file must match the first byte for byte, which
  // covers texts, prices, rates, stock and row order at once.
  EXPECT_EQ(CSV(*back), exported.body);
}

// Covers two kinds of refusal: a user without the export permission on both routes, and a manager
// whose request comes from a foreign origin. None of them may leave a folder or an audit record
// behind.
TEST_F(CatalogExportTest, ACashierGetsNoCatalogue) {
  Stock();
  auto download = Get("/api/catalog/export", cashier_token_);
  EXPECT_EQ(download.status, 403);
  EXPECT_EQ(download.body, Msg("common.error.manager_or_admin_required") + "\n");
  auto save = PostForm("/api/catalog/export-save", cashier_token_, {}, SameOrigin());
  EXPECT_EQ(save.status, 403);
  EXPECT_EQ(save.Header("X-CV-Response"), "refused");
  EXPECT_NE(save.body.find("class=\"pos-notice error\""), std::string::npos);
  EXPECT_NE(save.body.find(Msg("common.error.manager_or_admin_required")), std::string::npos);
  // The permission is checked before the handler creates the Downloads folder.
  EXPECT_FALSE(std::filesystem::exists(Downloads()));
  // The manager may export, so the foreign Origin header is what gets this request refused.
  auto cross = PostForm("/api/catalog/export-save", manager_token_, {}, {"Origin: http://shop.example"});
  EXPECT_EQ(cross.status, 403);
  EXPECT_FALSE(std::filesystem::exists(Downloads()));
  EXPECT_TRUE(AuditRows("export").empty());
}

}  // namespace
}  // namespace cv::pages::importscreens
