/*
 * Runs ParseMapped over whole CSV files, some read from fixtures and some written inline, and
 * checks the items, row numbers, issues and errors that come back. Most tests go through parse(),
 * which wraps the bytes in an in-memory upload and returns the status beside the result, so a
 * failed parse can still be examined for what it left behind. Where a test indexes Items, it
 * usually asserts the status and the item count first, because a wrong count would otherwise read
 * past the end. The buffer test also calls ParseMapped directly, since it needs a reader that
 * delivers its bytes in small pieces.
 */
#include "catimport/importparse/parse_mapped.h"

#include <gtest/gtest.h>

#include "catimport/csv/csv.h"
#include "catimport/importparse/parse_test_support_test.h"

namespace cv::importparse {
namespace {

using testing::Enabled;
using testing::FixtureBytes;

// The items' texts are views into the arena that result owns, so a Parsed must outlive any item or
// view taken from it. Returning one by value is fine: moving an arena hands over its blocks
// without moving the texts.
struct Parsed {
  Status status = Ok();
  ParseResult result;
};

// The defaults stand for a two-decimal currency, no barcodes from item numbers and no user
// mapping. The upload lives only for this call. The default span views a function-local static,
// and a span passed in has to stay valid only until parse returns.
Parsed parse(const std::string& bytes, int decimals = 2, bool numbers = false, const Mapping* mapping = nullptr,
             std::span<const std::string> enabled = Enabled()) {
  upload::MemoryUpload in(bytes);
  Parsed p;
  p.status = ParseMapped(in, mapping, decimals, enabled, numbers, p.result);
  return p;
}

TEST(ParseMapped, SemicolonsAfterAByteOrderMark) {
  // The mark has to go before the header is matched, or it would become part of the first column's
  // name.
  auto p = parse(FixtureBytes("bom_semicolon.csv"));
  ASSERT_TRUE(p.status) << p.status.error().message();
  EXPECT_EQ(p.result.Format, "generic");
  ASSERT_EQ(p.result.Items.size(), 1u);
  const ImportItem& brot = p.result.Items[0];
  EXPECT_EQ(brot.Name, "Brot");
  EXPECT_EQ(brot.PriceMinor, 250);
  EXPECT_EQ(brot.Category, "Bäckerei");
  // The row counter starts at 1 for the header and goes up before each record is handled, so the
  // first data record is row 2.
  EXPECT_EQ(brot.Row, 2);
  EXPECT_EQ(brot.Issue, "");
  EXPECT_EQ(p.result.Sheet, "");
  // The same file without the mark is read the same.
  auto plain = parse(FixtureBytes("bom_semicolon.csv").substr(3));
  ASSERT_TRUE(plain.status);
  EXPECT_EQ(plain.result.Items[0].Name, "Brot");
}

// Variants of one product share a handle. A record that repeats the handle without a name takes
// the name and category kept from the record that opened the group, and then its own option values
// are appended: T-Shirt with the option Blue becomes "T-Shirt Blue". The external ID joins handle
// and SKU, as the handle alone would be the same for both shirts.
TEST(ParseMapped, ShopifyProductGroups) {
  auto p = parse(FixtureBytes("shopify.csv"));
  ASSERT_TRUE(p.status) << p.status.error().message();
  EXPECT_EQ(p.result.Format, "shopify");
  ASSERT_EQ(p.result.Items.size(), 3u);
  struct Want {
    const char* name;
    const char* external_id;
    int64_t row;
    int64_t price;
    const char* category;
    const char* sku;
    double stock;
  } want[] = {
      {"T-Shirt Red", "t-shirt/TS-R", 2, 1000, "Clothing", "TS-R", 5},
      {"T-Shirt Blue", "t-shirt/TS-B", 3, 1000, "Clothing", "TS-B", 3},
      // Row 4 holds only a picture; the Default Title option is no name.
      {"Mug", "mug/MUG-1", 5, 650, "Kitchen", "MUG-1", 12},
  };
  for (size_t i = 0; i < 3; ++i) {
    const ImportItem& it = p.result.Items[i];
    EXPECT_EQ(it.Name, want[i].name);
    EXPECT_EQ(it.ExternalID, want[i].external_id);
    // The rows run 2, 3, 5 because a picture-only record is skipped after the counter has gone up,
    // so a skipped record still uses its number.
    EXPECT_EQ(it.Row, want[i].row);
    EXPECT_EQ(it.PriceMinor, want[i].price);
    EXPECT_EQ(it.Category, want[i].category);
    EXPECT_EQ(it.SKU, want[i].sku);
    EXPECT_TRUE(it.HasStock);
    EXPECT_EQ(it.Stock, want[i].stock);
  }
  EXPECT_EQ(p.result.Items[2].Barcode, "5012345678900");
  // The digits satisfy the EAN-13 check: 5+1+3+5+7+9 = 30, plus three times 0+2+4+6+8+0 = 20,
  // makes 90, so the last digit is 0. A replacement number should meet the same rule.
  EXPECT_EQ(p.result.Items[2].BarcodeType, "EAN13");
}

TEST(ParseMapped, SquareVariations) {
  auto p = parse(FixtureBytes("square.csv"));
  ASSERT_TRUE(p.status) << p.status.error().message();
  EXPECT_EQ(p.result.Format, "square");
  ASSERT_EQ(p.result.Items.size(), 3u);
  // The parse loop appends option values for Shopify only; the joined name here comes out of
  // BuildItem, which learns the format through RowSettings.
  EXPECT_EQ(p.result.Items[0].Name, "Latte Large");
  EXPECT_EQ(p.result.Items[0].ExternalID, "A1B2");
  EXPECT_EQ(p.result.Items[1].Name, "Latte");
  EXPECT_EQ(p.result.Items[2].Name, "Flat white");
  EXPECT_EQ(p.result.Items[2].PriceMinor, 310);
}

TEST(ParseMapped, EveryFieldOfAGenericFile) {
  auto p = parse(FixtureBytes("generic_full.csv"));
  ASSERT_TRUE(p.status) << p.status.error().message();
  EXPECT_EQ(p.result.Format, "generic-erp");
  ASSERT_EQ(p.result.Items.size(), 4u);
  const ImportItem& cheese = p.result.Items[0];
  EXPECT_EQ(cheese.Name, "=Cheese");  // the export's formula guard removed
  EXPECT_EQ(cheese.Category, "+Dairy");
  EXPECT_EQ(cheese.Description, "-soft");
  EXPECT_EQ(cheese.PriceMinor, 450);  // "Price" beats "Price (incl. VAT)"
  EXPECT_EQ(cheese.Department, "Deli");
  EXPECT_TRUE(cheese.IsWeighed);
  EXPECT_FALSE(cheese.AgeRestricted);
  EXPECT_EQ(cheese.ItemType, "standard");
  // The flag tells a rate of zero from no rate at all, so it is checked apart from the number.
  EXPECT_TRUE(cheese.HasTax);
  EXPECT_EQ(cheese.TaxRateBP, 2000);
  EXPECT_TRUE(cheese.HasTakeaway);
  EXPECT_EQ(cheese.TakeawayRateBP, 750);
  EXPECT_EQ(cheese.NetQuantityValue, 500);
  EXPECT_EQ(cheese.NetQuantityUnit, "g");

  const ImportItem& wine = p.result.Items[1];
  EXPECT_TRUE(wine.AgeRestricted);
  // An unreadable cell costs its own field only: the field stays unset, the reason and the raw
  // text are kept beside it, and the parse still succeeds.
  EXPECT_EQ(wine.TaxIssue, "unparseable");
  EXPECT_EQ(wine.TaxIssueRaw, "abc");
  EXPECT_FALSE(wine.HasTax);
  EXPECT_EQ(wine.NetQuantityIssue, "invalid");
  EXPECT_EQ(wine.NetQuantityIssueRaw, "1.5 kg");
  EXPECT_FALSE(wine.NetQuantityValue);

  const ImportItem& gift = p.result.Items[2];  // no price, and none needed
  EXPECT_EQ(gift.ItemType, "gift_voucher");
  EXPECT_EQ(gift.PriceMinor, 0);
  EXPECT_EQ(gift.Issue, "");

  // The CSV reader passes over empty lines, but a line of delimiters is a record with empty cells,
  // so it becomes an item and takes a row number.
  const ImportItem& blank = p.result.Items[3];  // a line of delimiters only
  EXPECT_EQ(blank.Issue, "missing_name_and_bad_price");
  EXPECT_EQ(blank.Row, 5);
}

TEST(ParseMapped, RowIssues) {
  auto p = parse("Name,Price\nTea,twelve\n,1.00\n,\nCake,\n");
  ASSERT_TRUE(p.status) << p.status.error().message();
  ASSERT_EQ(p.result.Items.size(), 4u);
  // IssueDetail carries the cell as written, which separates an unreadable price ("twelve") from
  // an empty one, as in the last record.
  EXPECT_EQ(p.result.Items[0].Issue, "bad_price");
  EXPECT_EQ(p.result.Items[0].IssueDetail, "twelve");
  EXPECT_EQ(p.result.Items[1].Issue, "missing_name");
  // A missing name does not stop the price from being read: 1.00 at two decimals is 100 minor
  // units.
  EXPECT_EQ(p.result.Items[1].PriceMinor, 100);
  EXPECT_EQ(p.result.Items[2].Issue, "missing_name_and_bad_price");
  EXPECT_EQ(p.result.Items[3].Issue, "bad_price");
  EXPECT_EQ(p.result.Items[3].IssueDetail, "");
}

// A price the currency cannot hold is flagged as an unreadable one is, with
// what the file wrote, never read as some other amount.
TEST(ParseMapped, PricesWithMoreDecimalsThanTheCurrencyAreFlagged) {
  // Only digits that would be lost count as too many: 2.500 is 250 minor units exactly and passes,
  // while 2.505 would need half a unit and is flagged with the price left at 0. In the semicolon
  // file the comma is a decimal mark, so "2,505" is flagged too and not read as two thousand.
  struct Case {
    const char* csv;
    int decimals;
    const char* issue;
    const char* detail;
    int64_t price;
  } cases[] = {
      {"Name,Price\nSugar,0.001\n", 2, "price_decimals", "0.001", 0},
      {"Name,Price\nBun,2.505\n", 2, "price_decimals", "2.505", 0},
      {"Name;Price\nBun;\"2,505\"\n", 2, "price_decimals", "2,505", 0},
      {"Name,Price\n,0.001\n", 2, "missing_name_and_price_decimals", "0.001", 0},
      {"Name,Price\nSoba,1500.50\n", 0, "price_decimals", "1500.50", 0},
      {"Name,Price\nSoba,1500\n", 0, "", "", 1500},
      {"Name,Price\nBun,2.50\n", 2, "", "", 250},
      {"Name,Price\nBun,2.500\n", 2, "", "", 250},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.csv);
    auto p = parse(c.csv, c.decimals);
    ASSERT_TRUE(p.status) << p.status.error().message();
    ASSERT_EQ(p.result.Items.size(), 1u);
    const ImportItem& it = p.result.Items[0];
    EXPECT_EQ(it.Issue, std::string(c.issue));
    EXPECT_EQ(it.IssueDetail, std::string(c.detail));
    EXPECT_EQ(it.PriceMinor, c.price);
  }
}

TEST(ParseMapped, RecordsNotLines) {
  // Empty lines take no number; a quoted line break starts no record; short
  // and long records read as far as they go.
  auto p = parse("\n\nName,Price,SKU\n\n\"Two\nlines\",1.00\n\nLong,2.00,L-1,extra,cells\n");
  ASSERT_TRUE(p.status) << p.status.error().message();
  ASSERT_EQ(p.result.Items.size(), 2u);
  EXPECT_EQ(p.result.Items[0].Name, "Two\nlines");
  EXPECT_EQ(p.result.Items[0].Row, 2);
  // The record ends before the SKU column, and a column past the end of a record reads as empty.
  EXPECT_EQ(p.result.Items[0].SKU, "");
  EXPECT_EQ(p.result.Items[1].Row, 3);
  EXPECT_EQ(p.result.Items[1].SKU, "L-1");
}

TEST(ParseMapped, ItemNumbersAsBarcodes) {
  // A shop without internal codes, whose barcodes must be of a printed kind.
  const std::vector<std::string> enabled = {"EAN13", "EAN8", "UPCA", "CODE39"};
  auto p = parse(FixtureBytes("item_numbers.csv"), 2, true, nullptr, enabled);
  ASSERT_TRUE(p.status) << p.status.error().message();
  ASSERT_EQ(p.result.Items.size(), 6u);
  const auto& it = p.result.Items;
  // Five digits fit none of the fixed-length EAN and UPC kinds enabled here, which leaves CODE39.
  EXPECT_EQ(it[0].Barcode, "12345");
  EXPECT_EQ(it[0].BarcodeType, "CODE39");
  EXPECT_EQ(it[1].Barcode, "");
  // A repeated item number gives a barcode to the first row that has it; the later row gets none
  // and keeps the number as the issue's raw text.
  EXPECT_EQ(it[1].BarcodeIssue, "duplicate_item_number");
  EXPECT_EQ(it[1].BarcodeIssueRaw, "12345");
  // The derived barcode replaces the unreadable one's issue.
  EXPECT_EQ(it[2].Barcode, "CK-1");
  EXPECT_EQ(it[2].BarcodeIssue, "");
  EXPECT_EQ(it[3].Barcode, "");  // no item number
  EXPECT_EQ(it[4].Barcode, "5012345678900");
  EXPECT_EQ(it[4].BarcodeType, "EAN13");
  EXPECT_EQ(it[5].Barcode, "5012345678900");  // its own barcode stays

  // The same file with the option off shows what the option changed: row 0 has no barcode of its
  // own, and row 2 keeps the issue that the derived barcode had replaced.
  auto off = parse(FixtureBytes("item_numbers.csv"), 2, false, nullptr, enabled);
  ASSERT_TRUE(off.status);
  EXPECT_EQ(off.result.Items[0].Barcode, "");
  EXPECT_EQ(off.result.Items[2].BarcodeIssue, "no_symbology_match");
  EXPECT_EQ(off.result.Items[2].BarcodeIssueRaw, "Käse №1");
}

TEST(ParseMapped, StockAndItsAlerts) {
  auto p = parse(FixtureBytes("stock.csv"));
  ASSERT_TRUE(p.status) << p.status.error().message();
  ASSERT_EQ(p.result.Items.size(), 6u);
  // Zero and false are also real values, so a flag beside each one says whether the file gave it.
  // Where the flag is false the value must stay at its default.
  struct Want {
    bool has_stock;
    double stock;
    bool has_track, tracks;
    bool has_reorder;
    int64_t reorder;
    const char* reorder_issue;
  } want[] = {
      {true, 1234, true, true, false, 0, ""},  // the alert is off, so no level
      {true, 1.5, true, false, true, 5, ""},
      {false, 0, false, false, false, 0, "invalid"},
      {false, 0, false, false, false, 0, ""},  // 1e308 is no count
      {false, 0, false, false, false, 0, ""},
      {true, -3, false, false, true, 1000, ""},
  };
  for (size_t i = 0; i < 6; ++i) {
    const ImportItem& it = p.result.Items[i];
    SCOPED_TRACE(it.Name);
    EXPECT_EQ(it.HasStock, want[i].has_stock);
    EXPECT_EQ(it.Stock, want[i].stock);
    EXPECT_EQ(it.HasTracksStock, want[i].has_track);
    EXPECT_EQ(it.TracksStock, want[i].tracks);
    EXPECT_EQ(it.HasReorderLevel, want[i].has_reorder);
    EXPECT_EQ(it.ReorderLevel, want[i].reorder);
    EXPECT_EQ(it.ReorderLevelIssue, want[i].reorder_issue);
    // Stock and reorder trouble has issue fields of its own and must not mark the row itself as
    // faulty.
    EXPECT_EQ(it.Issue, "");
  }
}

// The books keep stock to the thousandth: a finer count is flagged as it
// stands, as a price with too many decimals is, never rounded into the books
// (2.0005 was stored as 2.001 and 3.0004 as 3, with "ok" in the preview).
TEST(ParseMapped, AStockFinerThanAThousandthIsFlaggedNotRounded) {
  // What counts is the decimals of the value, not the digits written: 12.5000 is 12.5, and
  // 1.2345e3 is 1234.5 with one decimal, so both pass, while 2.0005 needs a fourth decimal and is
  // refused.
  struct Case {
    const char* cell;
    bool has_stock;
    double stock;
    const char* issue;
  } cases[] = {
      {"2.0005", false, 0, "decimals"}, {"3.0004", false, 0, "decimals"}, {"-0.0001", false, 0, "decimals"},
      {"2.25", true, 2.25, ""},         {"0.125", true, 0.125, ""},       {"12.5000", true, 12.5, ""},
      {"1.2345e3", true, 1234.5, ""},
      {"0.3", true, 0.3, ""},           {"0,125", true, 0.125, ""},       {"7", true, 7, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cell);
    // The quotes keep "0,125" in one cell; without them the comma would split it and the stock
    // would read as 0.
    auto p = parse(std::string("Name,Price,Stock\nTea,1.00,\"") + c.cell + "\"\n");
    ASSERT_TRUE(p.status) << p.status.error().message();
    ASSERT_EQ(p.result.Items.size(), 1u);
    const ImportItem& it = p.result.Items[0];
    EXPECT_EQ(it.HasStock, c.has_stock);
    EXPECT_EQ(it.Stock, c.stock);
    EXPECT_EQ(it.StockIssue, c.issue);
    // True when the expected issue is not the empty string; only then is there a raw text to
    // compare.
    if (*c.issue) {
      EXPECT_EQ(it.StockIssueRaw, c.cell);
    }
  }
}

// A number past the largest double is no count, rate or level; one below
// the smallest reads as zero.
TEST(ParseMapped, NumbersBeyondADouble) {
  // A double ends near 1.8e308 and its smallest positive value is about 4.9e-324, so 1e400
  // overflows and 1e-400 underflows.
  auto p = parse("Name,Price,Stock,VAT %,Reorder level\nTea,1.00,1e400,1e400,1e400\nCake,1.00,1e-400,1e-400,1e-400\n");
  ASSERT_TRUE(p.status) << p.status.error().message();
  ASSERT_EQ(p.result.Items.size(), 2u);
  const ImportItem& huge = p.result.Items[0];
  EXPECT_FALSE(huge.HasStock);
  EXPECT_FALSE(huge.HasTax);
  EXPECT_EQ(huge.TaxIssue, "unparseable");
  EXPECT_EQ(huge.TaxIssueRaw, "1e400");
  EXPECT_FALSE(huge.HasReorderLevel);
  EXPECT_EQ(huge.ReorderLevelIssue, "invalid");
  const ImportItem& tiny = p.result.Items[1];
  // The underflowed cells count as given, so the flags are set and the values are zero.
  EXPECT_TRUE(tiny.HasStock);
  EXPECT_EQ(tiny.Stock, 0);
  EXPECT_TRUE(tiny.HasTax);
  EXPECT_EQ(tiny.TaxRateBP, 0);
  EXPECT_TRUE(tiny.HasReorderLevel);
  EXPECT_EQ(tiny.ReorderLevel, 0);
}

TEST(ParseMapped, FilesThatDoNotRead) {
  auto empty = parse(FixtureBytes("empty.csv"));
  ASSERT_FALSE(empty.status);
  // Is() finds the end-of-file error through the "read header" wrapping, so callers can test for
  // the cause without comparing messages.
  EXPECT_TRUE(Is(empty.status.error(), upload::ErrEOF));
  EXPECT_EQ(empty.status.error().message(), "read header: EOF");
  EXPECT_EQ(empty.result.Format, "");

  auto header_only = parse(FixtureBytes("header_only.csv"));
  // Once a header has been accepted, the end of the upload is the normal way out, even with no
  // record read.
  ASSERT_TRUE(header_only.status) << header_only.status.error().message();
  EXPECT_EQ(header_only.result.Format, "generic");
  EXPECT_TRUE(header_only.result.Items.empty());

  auto no_name = parse("Colour,Size\nred,M\n");
  ASSERT_FALSE(no_name.status);
  EXPECT_TRUE(Is(no_name.status.error(), ErrNoNameColumn));
  // Format is set only after the header has been accepted, so a refused header leaves it empty;
  // the bare quote below fails in a data record and finds it already set.
  EXPECT_EQ(no_name.result.Format, "");

  auto bare = parse(FixtureBytes("bare_quote.csv"));
  ASSERT_FALSE(bare.status);
  EXPECT_TRUE(Is(bare.status.error(), csv::ErrBareQuote));
  EXPECT_TRUE(bare.status.error().message().starts_with("row 2: parse error on line 2, column 3")) << bare.status.error().message();
  EXPECT_EQ(bare.result.Format, "generic");
  EXPECT_TRUE(bare.result.Items.empty());

  auto later = parse("Name,Price\nTea,1\nCoffee,2\n\"Cake\"x,3\n");
  ASSERT_FALSE(later.status);
  // The number is the count of items so far plus 2: Tea and Coffee are in, so the failing record
  // is reported as row 4, and both items stay in the result.
  EXPECT_TRUE(later.status.error().message().starts_with("row 4: ")) << later.status.error().message();
  EXPECT_EQ(later.result.Items.size(), 2u);

  // The header is recognised as a known platform's export, and a user mapping is refused for such
  // a file.
  Mapping m = {{"name", "Title"}};
  auto mapped = parse("Handle,Title,Variant SKU\nh,T,S\n", 2, false, &m);
  ASSERT_FALSE(mapped.status);
  ASSERT_NE(As<MappingError>(mapped.status.error()), nullptr);
  EXPECT_EQ(As<MappingError>(mapped.status.error())->Code, "not_generic");
}

TEST(ParseMapped, BufferEdgesChangeNothing) {
  // A file far larger than the reader's buffer, handed over three bytes at a time.
  std::string file = "Name,Price,Description\n";
  // Each record takes at least 38 bytes, so the file passes 114000 bytes and runs well beyond the
  // 65536 read for sniffing. The varying padding shifts where the doubled quotes, the quoted line
  // breaks and the CRLF endings fall against the buffer edges.
  for (int i = 0; i < 3000; ++i) {
    file += "\"Item " + std::to_string(i) + "\",\"" + std::to_string(i) + ".99\",\"a \"\"quoted\"\"\nnote " +
            std::string(static_cast<size_t>(i % 97), 'x') + "\"\r\n";
  }
  auto whole = parse(file);
  ASSERT_TRUE(whole.status) << whole.status.error().message();
  testing::TrickleReader trickle(file);
  ParseResult pieces;
  ASSERT_TRUE(ParseMapped(trickle, nullptr, 2, Enabled(), false, pieces));
  ASSERT_EQ(whole.result.Items.size(), 3000u);
  ASSERT_EQ(pieces.Items.size(), 3000u);
  // 7 and 97 share no factor, so the 429 items sampled still cover every padding length.
  for (size_t i = 0; i < 3000; i += 7) {
    EXPECT_EQ(pieces.Items[i].Name, whole.result.Items[i].Name);
    EXPECT_EQ(pieces.Items[i].Description, whole.result.Items[i].Description);
    // Item 7 costs 7.99, which is 7 * 100 + 99 = 799. Its row is 9, since the line break inside
    // each description adds no row.
    EXPECT_EQ(pieces.Items[i].PriceMinor, static_cast<int64_t>(i) * 100 + 99);
    EXPECT_EQ(pieces.Items[i].Row, static_cast<int64_t>(i) + 2);
  }
  // The loop mostly compares two runs of the same parser, which could agree on a wrong text, so
  // one description is checked against a literal: doubled quotes become single ones, the line
  // break stays, and 5 % 97 gives five x's.
  EXPECT_EQ(pieces.Items[5].Description, "a \"quoted\"\nnote xxxxx");
}

}  // namespace
}  // namespace cv::importparse
