/*
 * Drives Workbook from end to end: each workbook test builds an archive as a string in memory,
 * opens it through a MemoryUpload under kLimit and reads sheets by index. The tests compare shown
 * and stored cell text, sheet names and merged ranges, or the error that comes back. Errors can
 * arise when the archive opens or only when a sheet is read, and several tests check at which of
 * the two steps that happens. The last test takes cell references alone, without an archive.
 */
#include "catimport/xlsx/xlsx.h"

#include <gtest/gtest.h>

#include "catimport/xlsx/workbook_writer_test.h"
#include "catimport/xlsx/xml.h"
#include "catimport/zip/zip.h"

namespace cv::xlsx {
namespace {

using xlsxtest::Cell;
using xlsxtest::WorkbookSpec;
using xlsxtest::WriteWorkbook;

// 128 MiB, as 128 * 1024 * 1024; the bomb test below goes one byte past it.
constexpr int64_t kLimit = 134217728;

// Returns errors of opening and of reading through one Result, so a test that cares which step
// failed has to call Workbook itself. The names are copied out before the sheet is read and are
// therefore set even when that read fails.
Result<Sheet> firstSheet(const std::string& bytes, std::vector<std::string>* names = nullptr) {
  upload::MemoryUpload src(bytes);
  auto wb = Workbook::Open(src, src.Size(), kLimit);
  if (!wb) return Fail(wb.error());
  if (names) *names = (*wb)->SheetNames();
  return (*wb)->ReadSheet(0);
}

TEST(Workbook, ReadsShownAndStoredValues) {
  WorkbookSpec spec;
  spec.custom_formats = {"\"£\"#,##0.00"};
  // The number after a value in Cell::N picks from this list, as the expected rows show: 1 leads
  // to 164, the custom pound format, and 2 leads to built-in format 1, which shows whole numbers.
  spec.cell_formats = {0, 164, 1};
  spec.sheets = {{.name = "Products",
                  .rows = {{Cell::S("Name"), Cell::S("Price"), Cell::S("Barcode"), Cell::S("Note")},
                           {Cell::S("Bread"), Cell::N(2.5, 1), Cell::N(5012345678900), Cell::Rich({"fresh ", "daily"})},
                           {},
                           {Cell::Inline("Cake"), Cell::N(2.5, 2), Cell::Raw("2.5E-3"), Cell::B(true)},
                           {Cell::F("ab"), Cell{}, Cell{}, Cell::S("far")}},
                  .merged = {"A1:B1"}}};
  std::vector<std::string> names;
  auto sheet = firstSheet(WriteWorkbook(spec), &names);
  ASSERT_TRUE(sheet) << sheet.error().message();
  EXPECT_EQ(names, std::vector<std::string>{"Products"});
  // The empty third row stays as an empty row, so later rows keep their positions, and the last
  // row gets blanks up to its value in column D. 2.5 under the whole-number format reads "3", a
  // half rounded up.
  const Rows want_shown = {{"Name", "Price", "Barcode", "Note"},
                           {"Bread", "£2.50", "5012345678900", "fresh daily"},
                           {},
                           {"Cake", "3", "0.0025", "TRUE"},
                           {"ab", "", "", "far"}};
  // Stored values ignore the cell format, so both prices read 2.5 and the boolean is 1 rather than
  // TRUE. The raw "2.5E-3" is still written out as 0.0025.
  const Rows want_stored = {{"Name", "Price", "Barcode", "Note"},
                            {"Bread", "2.5", "5012345678900", "fresh daily"},
                            {},
                            {"Cake", "2.5", "0.0025", "1"},
                            {"ab", "", "", "far"}};
  EXPECT_EQ(sheet->displayed, want_shown);
  EXPECT_EQ(sheet->stored, want_stored);
  // The merge is only reported: B1 lies inside A1:B1 and still keeps its own text "Price" above.
  EXPECT_EQ(sheet->merged, std::vector<std::string>{"A1:B1"});
}

TEST(Workbook, SheetsInWorkbookOrderWhateverThePartOrder) {
  WorkbookSpec spec;
  spec.scramble_parts = true;
  spec.sheets = {{.name = "Front", .rows = {{Cell::S("first")}}},
                 {.name = "Middle", .rows = {{Cell::S("second")}}},
                 {.name = "Back", .rows = {{Cell::S("third")}}}};
  std::string bytes = WriteWorkbook(spec);
  upload::MemoryUpload src(bytes);
  auto wb = Workbook::Open(src, src.Size(), kLimit);
  ASSERT_TRUE(wb) << wb.error().message();
  // An index must mean the same sheet in SheetNames and in ReadSheet, wherever the sheet's part
  // lies in the archive. The loop below checks the second half of that.
  EXPECT_EQ((*wb)->SheetNames(), (std::vector<std::string>{"Front", "Middle", "Back"}));
  for (size_t i = 0; i < 3; ++i) {
    auto s = (*wb)->ReadSheet(i);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->displayed[0][0], (std::vector<std::string>{"first", "second", "third"})[i]);
  }
  // One past the last of three sheets is an error, not an empty sheet.
  EXPECT_FALSE((*wb)->ReadSheet(3));
}

TEST(Workbook, PrefixedNamespacesAndCellsWithoutReferences) {
  WorkbookSpec spec;
  // The first row and its cells carry no r attribute, so they are placed by counting: "a" in A1
  // and 7 in B1. The next row says r="3", which leaves row 2 empty, and C3 leaves two blanks
  // before it. The runs "ri" and "ch" join into one text, while the phonetic text in rPh is left
  // out.
  spec.sheets = {{.name = "S",
                  .xml = R"(<?xml version="1.0"?><x:worksheet xmlns:x="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
                         R"(<x:sheetData><x:row><x:c t="inlineStr"><x:is><x:t>a</x:t></x:is></x:c><x:c><x:v>7</x:v></x:c></x:row>)"
                         R"(<x:row r="3"><x:c r="C3" t="inlineStr"><x:is><x:r><x:t>ri</x:t></x:r><x:r><x:t>ch</x:t></x:r>)"
                         R"(<x:rPh><x:t>ignored</x:t></x:rPh></x:is></x:c></x:row></x:sheetData></x:worksheet>)"}};
  auto sheet = firstSheet(WriteWorkbook(spec));
  ASSERT_TRUE(sheet) << sheet.error().message();
  EXPECT_EQ(sheet->displayed, (Rows{{"a", "7"}, {}, {"", "", "rich"}}));
}

TEST(Workbook, RefusesWhatItMustNotRead) {
  const std::string sheet_xml_head =
      R"(<?xml version="1.0"?><worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)";
  struct Case {
    const char* name;
    WorkbookSpec spec;
    // True demands that Open itself fails. False lets the loop go on to ReadSheet, which must then
    // fail.
    bool at_open;
    const Error* want;  // nullptr: any error
  } cases[] = {
      {"a DTD in the workbook part",
       {.sheets = {{.name = "S", .rows = {{Cell::S("x")}}}},
        .doctype = R"(<!DOCTYPE workbook [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;">]>)"},
       true, &ErrDTD},
      {"a DTD in a sheet",
       {.sheets = {{.name = "S", .xml = R"(<?xml version="1.0"?><!DOCTYPE worksheet SYSTEM "file:///etc/passwd"><worksheet/>)"}}},
       false, &ErrDTD},
      {"a sheet that is no XML", {.sheets = {{.name = "S", .xml = "<worksheet><sheetData><row>"}}}, false, nullptr},
      {"a shared string out of range",
       {.sheets = {{.name = "S", .xml = sheet_xml_head + R"(<row r="1"><c r="A1" t="s"><v>99</v></c></row></sheetData></worksheet>)"}}},
       false, nullptr},
      {"a cell beyond the last column",
       {.sheets = {{.name = "S", .xml = sheet_xml_head + R"(<row r="1"><c r="XFE1"><v>1</v></c></row></sheetData></worksheet>)"}}},
       false, nullptr},
      {"more cells than the reader keeps",
       {.sheets = {{.name = "S", .xml = [&] {
          // 300 rows with one value in the last column: 4.9 million cells once padded.
          std::string x = sheet_xml_head;
          // Each row holds a single cell in XFD, column 16384, so the XML stays small and only the
          // padded grid is large: 300 * 16384 = 4,915,200 cells. A limit that counted the cells
          // present in the XML would see just 300.
          for (int r = 1; r <= 300; ++r) x += "<row r=\"" + std::to_string(r) + "\"><c r=\"XFD" + std::to_string(r) + "\"><v>1</v></c></row>";
          return x + "</sheetData></worksheet>";
        }()}}},
       false, &ErrSheetTooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = WriteWorkbook(c.spec);
    upload::MemoryUpload src(bytes);
    auto wb = Workbook::Open(src, src.Size(), kLimit);
    // Takes the error of whichever step failed, so the check on its kind is written once.
    std::optional<Error> err;
    if (!wb) {
      err = wb.error();
    } else {
      ASSERT_FALSE(c.at_open) << "opened";
      auto s = (*wb)->ReadSheet(0);
      ASSERT_FALSE(s) << "read";
      err = s.error();
    }
    if (c.want) {
      EXPECT_TRUE(Is(*err, *c.want)) << err->message();
    }
  }
}

TEST(Workbook, ArchivesThatLieOrBurst) {
  WorkbookSpec spec;
  spec.sheets = {{.name = "S", .rows = {{Cell::S("Name")}}}};
  std::string good = WriteWorkbook(spec);
  upload::MemoryUpload ok_src(good);
  // A plain workbook opens under the same limit, which ties the refusals below to what their
  // archives declare or hold.
  ASSERT_TRUE(Workbook::Open(ok_src, ok_src.Size(), kLimit));

  // A bomb: a part that honestly unpacks to more than the limit.
  std::vector<ziptest::Entry> bomb = {
      {.name = "_rels/.rels", .data = R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="r" Type="x/officeDocument" Target="xl/workbook.xml"/></Relationships>)"},
      {.name = "xl/workbook.xml", .data = R"(<workbook><sheets><sheet name="S"/></sheets></workbook>)"},
      {.name = "xl/worksheets/sheet1.xml", .zeros = kLimit + 1}};
  std::string bomb_bytes = ziptest::WriteZip(bomb);
  // The archive is below 1 MiB although it declares over 128 MiB, so the refusal has to come from
  // the declared sizes and not from the length of the upload.
  EXPECT_LT(bomb_bytes.size(), 1u << 20);
  upload::MemoryUpload bomb_src(bomb_bytes);
  auto opened = Workbook::Open(bomb_src, bomb_src.Size(), kLimit);
  ASSERT_FALSE(opened);
  EXPECT_TRUE(Is(opened.error(), zip::ErrTooLarge)) << opened.error().message();

  // A sheet part whose declared size lies: it inflates far past it.
  std::string sheet = R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)" +
                      std::string(5 << 20, ' ') + "</sheetData></worksheet>";
  std::vector<ziptest::Entry> liar = {
      bomb[0], bomb[1],
      {.name = "xl/_rels/workbook.xml.rels", .data = R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"/>)"},
      {.name = "xl/worksheets/sheet1.xml", .data = sheet, .declared_size = 100}};
  // Entries are replaced by position: 1 is the workbook, 2 its relationships and 3 the sheet.
  // Together the first two lead from rId1 to the sheet part, which must be found for its size to
  // be tested at all.
  liar[1].data = R"(<workbook xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets><sheet name="S" r:id="rId1"/></sheets></workbook>)";
  liar[2].data = R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="x/worksheet" Target="worksheets/sheet1.xml"/></Relationships>)";
  std::string liar_bytes = ziptest::WriteZip(liar);
  upload::MemoryUpload liar_src(liar_bytes);
  auto wb = Workbook::Open(liar_src, liar_src.Size(), kLimit);
  // Opening succeeds because the sheet counts with its declared 100 bytes. The 5 MiB of spaces
  // only come to light when the entry is inflated.
  ASSERT_TRUE(wb) << wb.error().message();
  auto read = (*wb)->ReadSheet(0);
  ASSERT_FALSE(read);
  EXPECT_TRUE(Is(read.error(), zip::ErrSizeMismatch)) << read.error().message();

  // A part whose CRC-32 is wrong.
  liar[3] = {.name = "xl/worksheets/sheet1.xml", .data = R"(<worksheet><sheetData/></worksheet>)", .declared_crc = 7};
  std::string crc_bytes = ziptest::WriteZip(liar);
  upload::MemoryUpload crc_src(crc_bytes);
  auto wb2 = Workbook::Open(crc_src, crc_src.Size(), kLimit);
  ASSERT_TRUE(wb2) << wb2.error().message();
  auto read2 = (*wb2)->ReadSheet(0);
  ASSERT_FALSE(read2);
  EXPECT_TRUE(Is(read2.error(), zip::ErrChecksum)) << read2.error().message();
}

TEST(Workbook, ZipsThatAreNoWorkbook) {
  std::string plain = ziptest::WriteZip({{.name = "catalogue.db", .data = "SQLite format 3"}});
  upload::MemoryUpload src(plain);
  auto wb = Workbook::Open(src, src.Size(), kLimit);
  ASSERT_FALSE(wb);
  // Matches the wording of the message, so a change to that text has to be made here too.
  EXPECT_NE(wb.error().message().find("not a workbook"), std::string::npos) << wb.error().message();
}

// Columns count in base 26 without a zero: AA is 26 + 1 = 27, and XFD is 24 * 676 + 6 * 26 + 4 =
// 16384. XFE1 and A1048577 lie one past the last column and row.
TEST(CellNameToCoordinates, Table) {
  struct Case {
    const char* in;
    int col, row;  // 0 for an error
  } cases[] = {{"A1", 1, 1}, {"C7", 3, 7}, {"$AA$10", 27, 10}, {"XFD1048576", 16384, 1048576}, {"c7", 3, 7},
               {"XFE1", 0, 0}, {"A0", 0, 0}, {"A1048577", 0, 0}, {"7C", 0, 0}, {"", 0, 0}, {"A", 0, 0}, {"A1:B2", 0, 0}};
  for (const auto& c : cases) {
    auto r = CellNameToCoordinates(c.in);
    // Columns start at 1, which leaves 0 free to mark an error.
    if (c.col == 0) {
      EXPECT_FALSE(r) << c.in;
    } else {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, std::make_pair(c.col, c.row)) << c.in;
    }
  }
}

}  // namespace
}  // namespace cv::xlsx
