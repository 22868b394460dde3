/*
 * Checks the workbook import end to end: small workbooks are written in memory, parsed, and their
 * items, issues and errors compared. Most tests fill a WorkbookSpec, turn it into bytes with
 * WriteWorkbook and hand them to parseBook, while priced supplies the cell formats that make a
 * shown text differ from its stored value. Archives from WriteZip stand for uploads that are no
 * proper workbook, and one test reads a saved fixture. The last two tests call the helper
 * functions directly, through tables.
 */
#include "catimport/importparse/parse_xlsx.h"

#include <gtest/gtest.h>

#include "catimport/importparse/parse_mapped.h"
#include "catimport/importparse/parse_test_support_test.h"
#include "catimport/xlsx/workbook_writer_test.h"
#include "catimport/zip/zip.h"

namespace cv::importparse {
namespace {

using testing::Enabled;
using xlsxtest::Cell;
using xlsxtest::SheetSpec;
using xlsxtest::WorkbookSpec;

// Keeps the status beside the result, so a test can check both the error and that a failed parse
// left no items.
struct ParsedBook {
  Status status = Ok();
  ParseResult result;
};

// Passes no mapping, so the columns are found from the header names alone. numbers switches on
// item numbers as barcodes.
ParsedBook parseBook(const std::string& bytes, int decimals = 2, bool numbers = false) {
  upload::MemoryUpload in(bytes);
  ParsedBook p;
  p.status = ParseXLSXMapped(in, in.Size(), nullptr, decimals, Enabled(), numbers, p.result);
  return p;
}

WorkbookSpec priced(std::vector<std::vector<Cell>> rows, std::vector<std::string> merged = {}) {
  WorkbookSpec spec;
  // Workbooks number their custom formats from 164, which is how the 164 below refers to this one.
  // Cells then pick a format by its position in cell_formats: 1 for pounds, 2 for whole numbers.
  spec.custom_formats = {"\"£\"#,##0.00"};
  spec.cell_formats = {0, 164, 1};  // General, £#,##0.00, 0
  spec.sheets = {{.name = "Products", .rows = std::move(rows), .merged = std::move(merged)}};
  return spec;
}

TEST(ParseXLSXMapped, StoredValuesBeatWhatTheCellShows) {
  // Bread and Roll store the same 2.5 under two formats, and the same barcode once as a number and
  // once as a text ending in .0; both must give equal prices and barcodes. The later rows have
  // prices that are typed as text, too fine for the currency or no number at all.
  auto spec = priced({{Cell::S("Name"), Cell::S("Price"), Cell::S("Stock"), Cell::S("Barcode"), Cell::S("Reorder level")},
                      {Cell::S("Bread"), Cell::N(2.5, 1), Cell::N(1234), Cell::N(5012345678900), Cell::N(5)},
                      {Cell::S("Roll"), Cell::N(2.5, 2), Cell::S("1,234"), Cell::S("5012345678900.0"), Cell::S("12.5")},
                      {Cell::S("Jam"), Cell::S("2,50"), Cell::N(1.234), {}, {}},
                      {Cell::S("Honey"), Cell::Raw("2.5E-3"), {}, {}, {}},
                      {Cell::S("Cake"), Cell::S("free"), {}, {}, {}}});
  auto p = parseBook(xlsxtest::WriteWorkbook(spec));
  ASSERT_TRUE(p.status) << p.status.error().message();
  EXPECT_EQ(p.result.Format, "generic");
  EXPECT_EQ(p.result.Sheet, "Products");
  // A row whose price cannot be read still becomes an item with an issue, so Honey and Cake are
  // counted.
  ASSERT_EQ(p.result.Items.size(), 5u);
  const auto& it = p.result.Items;
  EXPECT_EQ(it[0].PriceMinor, 250);  // shown as £2.50
  EXPECT_EQ(it[0].Stock, 1234);
  EXPECT_EQ(it[0].Barcode, "5012345678900");
  EXPECT_EQ(it[0].ReorderLevel, 5);
  EXPECT_EQ(it[0].Row, 0);
  EXPECT_EQ(it[1].PriceMinor, 250);  // shown as 3
  // The comma is taken as a thousands separator, because BuildItem normalises a count that did not
  // come from the stored value.
  EXPECT_EQ(it[1].Stock, 1234);      // typed as text
  EXPECT_EQ(it[1].Barcode, "5012345678900");
  // A level of 12.5 is flagged, while the 5 above is accepted.
  EXPECT_EQ(it[1].ReorderLevelIssue, "invalid");
  EXPECT_EQ(it[2].PriceMinor, 250);  // a text that is no number falls back to what is shown
  EXPECT_EQ(it[2].Stock, 1.234);     // a stored number keeps its decimal point
  EXPECT_EQ(it[3].PriceMinor, 0);    // 0.0025 is no price of pence: flagged, never read as a free item
  EXPECT_EQ(it[3].Issue, "price_decimals");
  EXPECT_EQ(it[3].IssueDetail, "0.0025");
  EXPECT_EQ(it[4].Issue, "bad_price");
  EXPECT_EQ(it[4].IssueDetail, "free");
}

// A stored number is held to the currency's decimals as its shortest
// decimal says them: a double's last digits are no decimals of a price, a
// display format that shows £2.51 does not make 2.505 a price.
TEST(ParseXLSXMapped, StoredPricesAreHeldToTheCurrencysDecimals) {
  // 2.2999999999999998 is the same double as 2.3, whose shortest text has one decimal, so it gives
  // 230. 2.505 and 0.001 need three decimals where the currency has two.
  auto spec = priced({{Cell::S("Name"), Cell::S("Price")},
                      {Cell::S("Tea"), Cell::Raw("2.2999999999999998", 1)},
                      {Cell::S("Bun"), Cell::N(2.505, 1)},
                      {Cell::S("Sugar"), Cell::N(0.001)}});
  auto p = parseBook(xlsxtest::WriteWorkbook(spec));
  ASSERT_TRUE(p.status) << p.status.error().message();
  ASSERT_EQ(p.result.Items.size(), 3u);
  const auto& it = p.result.Items;
  EXPECT_EQ(it[0].PriceMinor, 230);
  EXPECT_EQ(it[0].Issue, "");
  EXPECT_EQ(it[1].Issue, "price_decimals");
  // The detail is the stored number: BuildItem takes ShortestNumberText when the price it read
  // differs from the price shown.
  EXPECT_EQ(it[1].IssueDetail, "2.505");
  EXPECT_EQ(it[2].Issue, "price_decimals");
  EXPECT_EQ(it[2].IssueDetail, "0.001");
}

TEST(ParseXLSXMapped, OnlyTheFirstSheetAndNoBlankRows) {
  WorkbookSpec spec;
  spec.scramble_parts = true;
  // The second row has no cells and the third only spaces; blankRow treats both as blank, so Tea
  // is the one item. Coffee, on the second sheet, must not appear.
  spec.sheets = {{.name = "Intro", .rows = {{Cell::S("Name"), Cell::S("Price")}, {}, {Cell::Inline("  "), Cell::S(" ")}, {Cell::S("Tea"), Cell::N(1)}}},
                 {.name = "Catalogue", .rows = {{Cell::S("Name"), Cell::S("Price")}, {Cell::S("Coffee"), Cell::N(2)}}}};
  auto p = parseBook(xlsxtest::WriteWorkbook(spec));
  ASSERT_TRUE(p.status) << p.status.error().message();
  EXPECT_EQ(p.result.Sheet, "Intro");
  ASSERT_EQ(p.result.Items.size(), 1u);
  EXPECT_EQ(p.result.Items[0].Name, "Tea");
}

TEST(ParseXLSXMapped, SquareWorkbooks) {
  WorkbookSpec spec;
  // The Token column supplies ExternalID. A variation is appended to the name, except for regular
  // in any letter case, so the two rows become Latte Large and Latte.
  spec.sheets = {{.name = "S", .rows = {{Cell::S("Token"), Cell::S("Item Name"), Cell::S("Variation Name"), Cell::S("Price")},
                                        {Cell::S("T1"), Cell::S("Latte"), Cell::S("Large"), Cell::N(3.4)},
                                        {Cell::S("T2"), Cell::S("Latte"), Cell::S("regular"), Cell::N(2.9)}}}};
  auto p = parseBook(xlsxtest::WriteWorkbook(spec));
  ASSERT_TRUE(p.status) << p.status.error().message();
  EXPECT_EQ(p.result.Format, "square");
  ASSERT_EQ(p.result.Items.size(), 2u);
  EXPECT_EQ(p.result.Items[0].Name, "Latte Large");
  EXPECT_EQ(p.result.Items[0].ExternalID, "T1");
  EXPECT_EQ(p.result.Items[1].Name, "Latte");
}

TEST(ParseXLSXMapped, MergedCells) {
  std::vector<std::vector<Cell>> rows = {{Cell::S("Name"), Cell::S("Price"), Cell::S("SKU"), Cell::S("Category")}};
  // Sheet rows 2 to 30 get a name and a price, so the checked area ends at row 30 and reaches no
  // further right than column D.
  for (int i = 2; i <= 30; ++i) rows.push_back({Cell::S("Item " + std::to_string(i)), Cell::N(i)});
  // Rows 31 to 41 start blank. Row 40 then gets a Total without a price, which must not extend the
  // area.
  rows.resize(41);
  rows[39] = {Cell::S("Total")};
  struct Case {
    const char* name;
    std::vector<std::string> merged;
    bool refused;
  } cases[] = {
      {"a title over the header", {"A1:D1"}, true},
      {"two data rows", {"B5:B6"}, true},
      {"a note right of every column", {"H1:J2"}, false},
      {"a footer below the last priced row", {"A40:D41"}, false},
      {"a range starting in the last priced row", {"A30:D31"}, true},
      {"reversed corners", {"D2:A1"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = parseBook(xlsxtest::WriteWorkbook(priced(rows, c.merged)));
    if (c.refused) {
      ASSERT_FALSE(p.status);
      EXPECT_TRUE(Is(p.status.error(), ErrMergedCells)) << p.status.error().message();
      EXPECT_TRUE(p.result.Items.empty());
    } else {
      EXPECT_TRUE(p.status) << p.status.error().message();
    }
  }
  // Without a price column only the header is data: merges below it pass.
  std::vector<std::vector<Cell>> names = {{Cell::S("Name"), Cell::S("Notes")}, {Cell::S("Tea")}, {Cell::S("Coffee")}};
  EXPECT_TRUE(parseBook(xlsxtest::WriteWorkbook(priced(names, {"A2:B3"}))).status);
  // dataRectangleLastRow gives 1 here, so A2:B3 above starts one row too low to matter, while
  // A1:B1 touches the header and is refused.
  EXPECT_FALSE(parseBook(xlsxtest::WriteWorkbook(priced(names, {"A1:B1"}))).status);
  // A reference that does not read.
  auto bad = parseBook(xlsxtest::WriteWorkbook(priced(names, {"A1"})));
  // A1 has no colon, so mergeOverlapsRectangle fails and rejectMergedCells adds the prefix. An
  // unreadable range stops the import; it is not skipped.
  ASSERT_FALSE(bad.status);
  EXPECT_TRUE(bad.status.error().message().starts_with("read merged cells: ")) << bad.status.error().message();
}

TEST(ParseXLSXMapped, WorkbooksThatAreRefused) {
  WorkbookSpec shopify;
  // These three headers are enough to be detected as shopify, and the import stops before any row
  // is read into an item.
  shopify.sheets = {{.name = "S", .rows = {{Cell::S("Handle"), Cell::S("Title"), Cell::S("Variant SKU")}, {Cell::S("h"), Cell::S("T"), Cell::S("S")}}}};
  auto p = parseBook(xlsxtest::WriteWorkbook(shopify));
  EXPECT_TRUE(Is(p.status.error(), ErrShopifyWorkbook));

  WorkbookSpec no_name;
  no_name.sheets = {{.name = "S", .rows = {{Cell::S("Colour")}, {Cell::S("red")}}}};
  EXPECT_TRUE(Is(parseBook(xlsxtest::WriteWorkbook(no_name)).status.error(), ErrNoNameColumn));

  WorkbookSpec empty;
  empty.sheets = {{.name = "S"}};
  auto e = parseBook(xlsxtest::WriteWorkbook(empty));
  // A sheet that is listed but has no rows opens and reads without error, and fails only when the
  // header is wanted.
  EXPECT_EQ(e.status.error().message(), "read header: EOF");

  WorkbookSpec header_only;
  // EF BB BF is the UTF-8 byte order mark; the name column must be found in spite of it. A header
  // with no rows below it is a success with no items.
  header_only.sheets = {{.name = "S", .rows = {{Cell::S("\xEF\xBB\xBFName"), Cell::S("Price")}}}};
  auto h = parseBook(xlsxtest::WriteWorkbook(header_only));
  ASSERT_TRUE(h.status) << h.status.error().message();
  EXPECT_TRUE(h.result.Items.empty());

  WorkbookSpec no_sheets;
  auto n = parseBook(xlsxtest::WriteWorkbook(no_sheets));
  EXPECT_EQ(n.status.error().message(), "open xlsx: no worksheets");

  // A readable ZIP without workbook parts fails while opening, so the message carries the open
  // prefix.
  auto plain_zip = parseBook(ziptest::WriteZip({{.name = "data.db", .data = "x"}}));
  EXPECT_TRUE(plain_zip.status.error().message().starts_with("open xlsx: ")) << plain_zip.status.error().message();

  // big.xml holds one byte but declares 134217728, the whole of kXLSXUnpackedLimit; the few bytes
  // of the other two parts take the total over it. The refusal thus rests on declared sizes.
  auto bomb = parseBook(ziptest::WriteZip({{.name = "_rels/.rels", .data = "<Relationships/>"},
                                       {.name = "xl/workbook.xml", .data = "<workbook/>"},
                                       {.name = "xl/big.xml", .data = "x", .declared_size = 134217728}}));
  // The parser joins ErrWorkbookTooLarge with the cause, and Is must still find the cause.
  EXPECT_TRUE(Is(bomb.status.error(), zip::ErrTooLarge)) << bomb.status.error().message();
}

TEST(ParseXLSXMapped, ItemNumbersAsBarcodes) {
  WorkbookSpec spec;
  // One item number is a number cell and the other a text, yet both read as 12345, so the second
  // counts as a repeat. Tea, being first, keeps the barcode, and Chai gets an issue in place of
  // one.
  spec.sheets = {{.name = "S", .rows = {{Cell::S("Name"), Cell::S("Price"), Cell::S("SKU")},
                                        {Cell::S("Tea"), Cell::N(1), Cell::N(12345)},
                                        {Cell::S("Chai"), Cell::N(1), Cell::S("12345")}}}};
  auto p = parseBook(xlsxtest::WriteWorkbook(spec), 2, true);
  ASSERT_TRUE(p.status) << p.status.error().message();
  EXPECT_EQ(p.result.Items[0].Barcode, "12345");
  EXPECT_EQ(p.result.Items[1].BarcodeIssue, "duplicate_item_number");
}

TEST(ParseXLSXMapped, AWorkbookSavedByASpreadsheetProgram) {
  // Made in a desktop spreadsheet program: a currency format, a whole-number
  // format over 1.2, a price typed as text, rich text, a merged note right of
  // the data and a merged footer below it, and a second sheet.
  std::string bytes = testing::FixtureBytes("saved_by_spreadsheet.xlsx");
  ASSERT_FALSE(bytes.empty());
  upload::MemoryUpload in(bytes);
  EXPECT_TRUE(LooksLikeXLSXZip(in, in.Size()));
  auto p = parseBook(bytes);
  ASSERT_TRUE(p.status) << p.status.error().message();
  EXPECT_EQ(p.result.Sheet, "Products");
  ASSERT_EQ(p.result.Items.size(), 5u);
  // Prices are in pence and tax in basis points: 2000 is 20% and 750 is 7.5%. An empty barcode
  // means that none was set.
  struct Want {
    const char* name;
    int64_t price;
    const char* barcode;
    double stock;
    int64_t tax;
  } want[] = {{"Bread", 250, "5012345678900", 12, 2000},
              {"Croissant", 120, "", 1.234, 0},
              {"Strawberry jam", 250, "4006381333931", 1234, 750},
              {"Cheese", 499, "", 0, 0}};
  // The fifth item is left out of the loop because it is the footer, whose price fails.
  for (size_t i = 0; i < 4; ++i) {
    const ImportItem& it = p.result.Items[i];
    EXPECT_EQ(it.Name, want[i].name);
    EXPECT_EQ(it.PriceMinor, want[i].price) << it.Name;
    EXPECT_EQ(it.Barcode, want[i].barcode) << it.Name;
    EXPECT_EQ(it.Stock, want[i].stock) << it.Name;
    EXPECT_EQ(it.TaxRateBP, want[i].tax) << it.Name;
    EXPECT_EQ(it.Issue, "") << it.Name;
  }
  EXPECT_EQ(p.result.Items[4].Name, "Prices include VAT");  // the footer is a row like any other
  EXPECT_EQ(p.result.Items[4].Issue, "bad_price");
}

// A listed sheet is enough for yes, even one without rows, since the check never reads a sheet.
TEST(LooksLikeXLSXZip, Table) {
  WorkbookSpec one;
  one.sheets = {{.name = "S"}};
  // The fourth case is 22 bytes long, an end-of-directory record alone, which makes a ZIP with no
  // entries. The last is plain CSV text and no ZIP at all.
  std::string cases[][2] = {
      {xlsxtest::WriteWorkbook(one), "yes"},
      {xlsxtest::WriteWorkbook(WorkbookSpec{}), "no"},  // no sheet listed
      {ziptest::WriteZip({{.name = "backup.db", .data = "x"}}), "no"},
      {std::string("PK\x05\x06", 4) + std::string(18, '\0'), "no"},
      {"Name,Price\n", "no"},
  };
  for (auto& c : cases) {
    upload::MemoryUpload in(c[0]);
    EXPECT_EQ(LooksLikeXLSXZip(in, in.Size()), c[1] == std::string("yes")) << c[0].size();
  }
}

TEST(MergeOverlapsRectangle, Table) {
  // Each case gives a range, then the last row and the first and last column of the area. C1:A3
  // spans columns 1 to 3 and so covers an area of column 2 alone, A1:A1 ends left of an area that
  // starts at column 2, and a last column of 0 lets Z9 count.
  struct Case {
    const char* range;
    int last_row, first_col, last_col;
    bool want;
  } cases[] = {{"A1:D1", 1, 1, 4, true},   {"E1:F1", 1, 1, 4, false}, {"A2:B2", 1, 1, 4, false},
               {"A2:B2", 5, 1, 0, true},   {"Z9:Z9", 9, 1, 0, true},  {"C1:A3", 1, 2, 2, true},
               {"A1:A1", 1, 2, 4, false}};
  for (const auto& c : cases) {
    auto r = mergeOverlapsRectangle(c.range, c.last_row, c.first_col, c.last_col);
    ASSERT_TRUE(r) << c.range;
    EXPECT_EQ(*r, c.want) << c.range;
  }
  // Both are errors and not a plain no: the first has no end cell, and the second has an end cell
  // that cannot be read.
  EXPECT_FALSE(mergeOverlapsRectangle("A1", 1, 1, 1));
  EXPECT_FALSE(mergeOverlapsRectangle("A1:??", 1, 1, 1));
}

}  // namespace
}  // namespace cv::importparse
