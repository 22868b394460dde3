/*
 * Runs HeaderRow over in-memory uploads, HeadersClaim over plain lists of cells and the two
 * sniffers over short byte strings. Workbooks are built on the fly by xlsxtest::WriteWorkbook, and
 * headerOf passes a file name along, because the name decides whether ZIP content is read or
 * refused. Both sniffers run in turn on one upload that is then read from, so the second sniff and
 * the read depend on the position the one before left behind.
 */
#include "catimport/importparse/header_row.h"

#include <gtest/gtest.h>

#include "catimport/importparse/sniff.h"
#include "catimport/xlsx/workbook_writer_test.h"

namespace cv::importparse {
namespace {

using Cells = std::vector<std::string>;

Result<Cells> headerOf(const std::string& bytes, std::string_view name = "catalogue.csv") {
  upload::MemoryUpload in(bytes);
  return HeaderRow(in, in.Size(), name);
}

TEST(HeaderRow, CSV) {
  EXPECT_EQ(*headerOf("Name,Price"), (Cells{"Name", "Price"}));  // 10 bytes, no line end
  // The mark at the start must not end up in the first cell, nor the carriage return in the last.
  // The comma in "2,50" stands in the second line and must not sway the delimiter.
  EXPECT_EQ(*headerOf("\xEF\xBB\xBFName;Price;VAT %\r\nBrot;2,50;7\n"), (Cells{"Name", "Price", "VAT %"}));
  // Empty lines skipped, cells untrimmed, stray quotes kept as text.
  EXPECT_EQ(*headerOf("\n\n Item Name ,Size 12\",\"a\"b\"\n"), (Cells{" Item Name ", "Size 12\"", "a\"b"}));
  EXPECT_EQ(headerOf("").error().message(), "read header: EOF");

  // Longer than 64 KiB: the header must end within the first 65536 bytes.
  std::string rest = "\n" + std::string(70000, 'x') + "\n";
  std::string fits = "Name,Price" + rest;
  EXPECT_EQ(*headerOf(fits), (Cells{"Name", "Price"}));
  // 65535 letters and the line end make exactly 65536 bytes, the longest header accepted; one
  // letter more, as in the next case, puts the line end outside the limit.
  std::string at_edge = std::string(65535, 'h') + "\n" + std::string(100, 'x');
  EXPECT_EQ(headerOf(at_edge)->at(0).size(), 65535u);
  std::string past = std::string(65536, 'h') + "\nrest";
  EXPECT_TRUE(Is(headerOf(past).error(), ErrHeaderTooLong));
  // A line break inside quotes is no end of the header.
  std::string quoted = "\"" + std::string(10, 'a') + "\n" + std::string(70000, 'b') + "\"\n";
  EXPECT_TRUE(Is(headerOf(quoted).error(), ErrHeaderTooLong));
}

TEST(HeaderRow, ZipsAndWorkbooks) {
  xlsxtest::WorkbookSpec spec;
  // Row 1 is empty and row 2 holds only spaces, so the third row is the header. Its empty middle
  // cell has to stay, or "SKU" would move from column 2 to column 1.
  spec.sheets = {{.name = "First", .rows = {{}, {xlsxtest::Cell::Inline("  ")}, {xlsxtest::Cell::S(" Item Name"), {}, xlsxtest::Cell::S("SKU")}}},
                 {.name = "Second", .rows = {{xlsxtest::Cell::S("Other")}}}};
  std::string workbook = xlsxtest::WriteWorkbook(spec);
  EXPECT_EQ(*headerOf(workbook, "catalogue.XLSX"), (Cells{" Item Name", "", "SKU"}));
  EXPECT_TRUE(headerOf(workbook, "C:\\exports\\shop.xlsm"));
  // In "exports.d/catalogue" the only dot belongs to the directory, so the file itself has no
  // extension.
  for (const char* name : {"catalogue.zip", "catalogue.csv", "exports.d/catalogue", "catalogue"}) {
    EXPECT_TRUE(Is(headerOf(workbook, name).error(), ErrZipNotWorkbook)) << name;
  }
  xlsxtest::WorkbookSpec blank;
  blank.sheets = {{.name = "S", .rows = {{}, {xlsxtest::Cell::S(" ")}}}};
  EXPECT_EQ(headerOf(xlsxtest::WriteWorkbook(blank), "a.xlsx").error().message(), "read xlsx: no header row");
  EXPECT_EQ(headerOf(xlsxtest::WriteWorkbook({}), "a.xlsx").error().message(), "open xlsx: no worksheets");
  // The signature alone sends these bytes down the workbook path, so the failure comes from
  // opening the archive and not from CSV reading.
  EXPECT_TRUE(headerOf(std::string("PK\x03\x04", 4) + "junk", "a.xlsx").error().message().starts_with("open xlsx: "));
}

TEST(HeadersClaim, FoldedSubset) {
  const Cells file = {"Item Name", "SKU", "Colour"};
  EXPECT_TRUE(HeadersClaim(file, {"item  name", "sku"}));
  EXPECT_TRUE(HeadersClaim(file, {" ITEM\tNAME "}));
  EXPECT_FALSE(HeadersClaim(file, {"item name", "price"}));
  // A plain subset test would hold for an empty claim, hence the rule of its own.
  EXPECT_FALSE(HeadersClaim(file, {}));
}

TEST(Sniff, ZipAndLegacyDocuments) {
  struct Case {
    std::string bytes;
    bool zip, legacy;
  } cases[] = {
      {"", false, false},
      {"PK\x03", false, false},
      {std::string("PK\x03\x04", 4) + "rest", true, false},
      {std::string("PK\x05\x06", 4) + std::string(18, '\0'), true, false},
      {"\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1....", false, true},
      {"\xD0\xCF\x11\xE0", false, false},
      {"Name,Price\n", false, false},
  };
  // Input shorter than a signature, the empty upload included, must give false and not an error.
  for (const auto& c : cases) {
    upload::MemoryUpload in(c.bytes);
    auto zip = sniffZipUpload(in);
    ASSERT_TRUE(zip);
    EXPECT_EQ(*zip, c.zip) << c.bytes;
    auto legacy = sniffLegacyXLSUpload(in);
    ASSERT_TRUE(legacy);
    EXPECT_EQ(*legacy, c.legacy) << c.bytes;
    // Back at the start after each sniff.
    char first = 0;
    EXPECT_EQ(*in.Read(std::span<char>(&first, 1)), c.bytes.empty() ? 0u : 1u);
    if (!c.bytes.empty()) {
      EXPECT_EQ(first, c.bytes[0]);
    }
  }
}

}  // namespace
}  // namespace cv::importparse
