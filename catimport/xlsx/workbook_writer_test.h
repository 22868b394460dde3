/*
 * Turns a WorkbookSpec into the bytes of an .xlsx archive. WriteWorkbook generates the sheets
 * first, since doing so fills the shared string table, then the strings, styles, workbook,
 * relationship and content type parts, and passes them all to ziptest::WriteZip. The kind of each
 * Cell selects the XML written for it. Merged ranges, style indexes, the doctype and verbatim
 * sheet XML go in unchecked, so a spec can also describe a malformed workbook.
 */
#pragma once
// A small Office Open XML workbook writer for tests and benchmarks: sheets of
// shared, inline and rich-text strings, numbers with number formats, booleans
// and formula results, merged ranges, and parts placed where a test wants
// them. Header-only; needs zlib.

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "catimport/zip/zip_writer_test.h"

namespace cv::xlsxtest {

// The kind decides which other fields are read; the rest are ignored. The factories below fill the
// fields by position, so a field added or moved changes what they set.
struct Cell {
  enum class Kind { kEmpty, kShared, kInline, kRich, kNumber, kBool, kFormulaText, kRaw };
  Kind kind = Kind::kEmpty;
  std::string text;                  // string cells; the <v> text of kRaw
  std::vector<std::string> runs;     // rich-text runs
  double number = 0;
  int style = 0;                     // index into WorkbookSpec::cell_formats

  static Cell S(std::string t) { return {Kind::kShared, std::move(t)}; }
  static Cell Inline(std::string t) { return {Kind::kInline, std::move(t)}; }
  static Cell Rich(std::vector<std::string> r) { return {Kind::kRich, {}, std::move(r)}; }
  static Cell N(double v, int style = 0) { return {Kind::kNumber, {}, {}, v, style}; }
  // The truth value travels in number, as 1.0 or 0.0.
  static Cell B(bool v) { return {Kind::kBool, {}, {}, v ? 1.0 : 0.0}; }
  static Cell F(std::string t) { return {Kind::kFormulaText, std::move(t)}; }
  // A number cell whose <v> holds exactly this text.
  static Cell Raw(std::string v, int style = 0) { return {Kind::kRaw, std::move(v), {}, 0, style}; }
};

struct SheetSpec {
  std::string name;
  // An empty row writes no row element, yet the rows after it keep their numbers.
  std::vector<std::vector<Cell>> rows;  // entry i is sheet row i + 1
  std::vector<std::string> merged;
  // When set, rows and merged are ignored.
  std::string xml;  // the sheet part verbatim when not empty
};

struct WorkbookSpec {
  std::vector<SheetSpec> sheets;
  // numFmtId of each cell style; style 0 is General.
  std::vector<int> cell_formats = {0};
  // Custom format codes, given the ids 164, 165, ...
  std::vector<std::string> custom_formats;
  bool date1904 = false;
  // Sheet i is written to the part of sheet (count - i), and the archive
  // lists its parts in reverse, so nothing can be found by position.
  bool scramble_parts = false;
  // Inserted without escaping.
  std::string doctype;  // put before the root of workbook.xml
};

// Serves element text and double-quoted attributes alike; apostrophes can stay because the
// attributes written here use double quotes. Working character by character keeps the ampersands
// it adds from being escaped again.
inline std::string xmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

inline std::string columnName(int col) {  // 1-based
  std::string s;
  while (col > 0) {
    // Column letters have no zero digit, hence the 1 taken off before both the remainder and the
    // division. For 28, 27 % 26 = 1 gives B and 27 / 26 = 1 then gives A in front: "AB". A column
    // of 0 gives an empty name.
    int r = (col - 1) % 26;
    s.insert(s.begin(), static_cast<char>('A' + r));
    col = (col - 1) / 26;
  }
  return s;
}

inline std::string WriteWorkbook(const WorkbookSpec& spec) {
  constexpr const char* kMain = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
  constexpr const char* kRel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
  std::vector<std::string> shared;
  // Equal texts share one entry. The search is linear, so a workbook with very many distinct
  // strings is slow to build.
  auto sharedIndex = [&shared](const std::string& t) {
    for (size_t i = 0; i < shared.size(); ++i) {
      if (shared[i] == t) return i;
    }
    shared.push_back(t);
    return shared.size() - 1;
  };
  std::vector<std::string> rich_items;  // <si> bodies of rich strings, after the plain ones

  const size_t n = spec.sheets.size();
  // With three scrambled sheets, sheet 0 goes to sheet3.xml, sheet 1 to sheet2.xml and sheet 2 to
  // sheet1.xml.
  auto partNumber = [&](size_t i) { return spec.scramble_parts ? n - i : i + 1; };
  std::vector<std::pair<std::string, std::string>> sheet_parts;
  std::vector<std::vector<std::pair<size_t, std::string>>> pending;  // rich cells resolved later
  std::string sheets_xml, rels_xml;
  for (size_t i = 0; i < n; ++i) {
    const SheetSpec& s = spec.sheets[i];
    std::string part = "worksheets/sheet" + std::to_string(partNumber(i)) + ".xml";
    // The relationship id follows the sheet's position while its target follows the part number,
    // so scrambling moves the parts without changing the workbook order.
    sheets_xml += "<sheet name=\"" + xmlEscape(s.name) + "\" sheetId=\"" + std::to_string(i + 1) + "\" r:id=\"rId" +
                  std::to_string(i + 1) + "\"/>";
    rels_xml += "<Relationship Id=\"rId" + std::to_string(i + 1) +
                "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" Target=\"" +
                part + "\"/>";
    std::string xml = s.xml;
    if (xml.empty()) {
      xml = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><worksheet xmlns=\"") + kMain +
            "\" xmlns:r=\"" + kRel + "\"><sheetData>";
      for (size_t r = 0; r < s.rows.size(); ++r) {
        if (s.rows[r].empty()) continue;
        xml += "<row r=\"" + std::to_string(r + 1) + "\">";
        for (size_t c = 0; c < s.rows[r].size(); ++c) {
          const Cell& cell = s.rows[r][c];
          std::string ref = columnName(static_cast<int>(c) + 1) + std::to_string(r + 1);
          // The style attribute is left out for style 0, which is what a cell without one has.
          std::string attrs = " r=\"" + ref + "\"" + (cell.style ? " s=\"" + std::to_string(cell.style) + "\"" : "");
          char num[64];
          switch (cell.kind) {
            // Writes nothing, but c still advances, so the cells after it keep their right column
            // letters.
            case Cell::Kind::kEmpty:
              break;
            case Cell::Kind::kShared:
              xml += "<c" + attrs + " t=\"s\"><v>" + std::to_string(sharedIndex(cell.text)) + "</v></c>";
              break;
            case Cell::Kind::kInline:
              xml += "<c" + attrs + " t=\"inlineStr\"><is><t>" + xmlEscape(cell.text) + "</t></is></c>";
              break;
            case Cell::Kind::kRich: {
              std::string body;
              // Runs alternate bold and plain, as a rich text really differs.
              for (size_t k = 0; k < cell.runs.size(); ++k) {
                body += std::string(k % 2 == 0 ? "<r><rPr><b/></rPr>" : "<r>") + "<t xml:space=\"preserve\">" +
                        xmlEscape(cell.runs[k]) + "</t></r>";
              }
              rich_items.push_back(body);
              // The final index is not known yet: rich strings come after all plain ones, and
              // later sheets may still add plain ones. The marker holds the place until the sheets
              // are done.
              xml += "<c" + attrs + " t=\"s\"><v>@RICH" + std::to_string(rich_items.size() - 1) + "@</v></c>";
              break;
            }
            case Cell::Kind::kNumber:
              // 17 significant digits let any finite double read back exactly; 0.1 is written as
              // 0.10000000000000001.
              std::snprintf(num, sizeof num, "%.17g", cell.number);
              xml += "<c" + attrs + "><v>" + num + "</v></c>";
              break;
            case Cell::Kind::kBool:
              xml += "<c" + attrs + " t=\"b\"><v>" + (cell.number != 0 ? "1" : "0") + "</v></c>";
              break;
            case Cell::Kind::kFormulaText:
              // The formula is the same for every such cell; only the cached result in v carries
              // the wanted text.
              xml += "<c" + attrs + " t=\"str\"><f>CONCAT(\"a\",\"b\")</f><v>" + xmlEscape(cell.text) + "</v></c>";
              break;
            case Cell::Kind::kRaw:
              // There is no type attribute, so the text is taken as a number; "2.5E-3" can be
              // written this way in a spelling that %.17g would not produce.
              xml += "<c" + attrs + "><v>" + xmlEscape(cell.text) + "</v></c>";
              break;
          }
        }
        xml += "</row>";
      }
      xml += "</sheetData>";
      if (!s.merged.empty()) {
        xml += "<mergeCells count=\"" + std::to_string(s.merged.size()) + "\">";
        for (const auto& m : s.merged) xml += "<mergeCell ref=\"" + m + "\"/>";
        xml += "</mergeCells>";
      }
      xml += "</worksheet>";
    }
    sheet_parts.emplace_back("xl/" + part, std::move(xml));
  }
  // Rich strings follow the plain ones in the table.
  for (auto& [part, xml] : sheet_parts) {
    for (size_t k = 0; k < rich_items.size(); ++k) {
      // By now shared is complete: with 4 plain strings, @RICH1@ becomes 4 + 1 = 5. The closing @
      // keeps @RICH1@ from matching inside @RICH10@.
      std::string marker = "@RICH" + std::to_string(k) + "@";
      // Each replacement is digits only, so it removes one marker and the loop comes to an end.
      for (size_t at; (at = xml.find(marker)) != std::string::npos;) {
        xml.replace(at, marker.size(), std::to_string(shared.size() + k));
      }
    }
  }
  std::string sst = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><sst xmlns=\"") + kMain + "\">";
  // Plain strings first, then rich ones: the indexes written into the cells rely on this order.
  // The preserve attribute keeps spaces at either end of a text.
  for (const auto& s : shared) sst += "<si><t xml:space=\"preserve\">" + xmlEscape(s) + "</t></si>";
  for (const auto& body : rich_items) sst += "<si>" + body + "</si>";
  sst += "</sst>";

  std::string styles = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><styleSheet xmlns=\"") + kMain + "\">";
  if (!spec.custom_formats.empty()) {
    styles += "<numFmts count=\"" + std::to_string(spec.custom_formats.size()) + "\">";
    for (size_t i = 0; i < spec.custom_formats.size(); ++i) {
      // A cell style selects a custom code by this id, so custom_formats[1] is reached by putting
      // 165 into cell_formats.
      styles += "<numFmt numFmtId=\"" + std::to_string(164 + i) + "\" formatCode=\"" +
                xmlEscape(spec.custom_formats[i]) + "\"/>";
    }
    styles += "</numFmts>";
  }
  // The xf in cellStyleXfs is not a cell style. A reader that counted it would be off by one in
  // every style index.
  styles += "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\"/></cellStyleXfs><cellXfs>";
  for (int f : spec.cell_formats) styles += "<xf numFmtId=\"" + std::to_string(f) + "\" applyNumberFormat=\"1\"/>";
  styles += "</cellXfs></styleSheet>";

  std::string workbook = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>") + spec.doctype + "<workbook xmlns=\"" +
                         kMain + "\" xmlns:r=\"" + kRel + "\">" +
                         (spec.date1904 ? "<workbookPr date1904=\"1\"/>" : "") + "<sheets>" + sheets_xml +
                         "</sheets></workbook>";
  // rIdS and rIdT cannot clash with the sheets' ids, which end in a number.
  rels_xml += "<Relationship Id=\"rIdS\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
              "sharedStrings\" Target=\"sharedStrings.xml\"/>"
              "<Relationship Id=\"rIdT\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
              "styles\" Target=\"styles.xml\"/>";
  std::string wb_rels =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships "
      "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">" +
      rels_xml + "</Relationships>";
  std::string root_rels =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships "
      "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship Id=\"rId1\" "
      "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
      "Target=\"xl/workbook.xml\"/></Relationships>";
  const std::string sml = "application/vnd.openxmlformats-officedocument.spreadsheetml.";
  std::string types =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Types "
      "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
      "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
      "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
      "<Override PartName=\"/xl/workbook.xml\" ContentType=\"" + sml + "sheet.main+xml\"/>"
      "<Override PartName=\"/xl/sharedStrings.xml\" ContentType=\"" + sml + "sharedStrings+xml\"/>"
      "<Override PartName=\"/xl/styles.xml\" ContentType=\"" + sml + "styles+xml\"/>";
  // Each sheet needs its own override, because the default for the xml extension says only that a
  // part is XML.
  for (const auto& [part, xml] : sheet_parts) {
    types += "<Override PartName=\"/" + part + "\" ContentType=\"" + sml + "worksheet+xml\"/>";
  }
  types += "</Types>";

  std::vector<ziptest::Entry> entries = {
      {.name = "[Content_Types].xml", .data = types},
      {.name = "_rels/.rels", .data = root_rels},
      {.name = "xl/workbook.xml", .data = workbook},
      {.name = "xl/_rels/workbook.xml.rels", .data = wb_rels},
      {.name = "xl/sharedStrings.xml", .data = sst},
      {.name = "xl/styles.xml", .data = styles},
  };
  // Moves the sheet XML out, so this has to come after the markers are replaced; afterwards
  // sheet_parts is good only for its names.
  for (auto& [part, xml] : sheet_parts) entries.push_back({.name = part, .data = std::move(xml)});
  // Reversal puts [Content_Types].xml last and the sheets first, so a reader has to find parts by
  // name.
  if (spec.scramble_parts) std::reverse(entries.begin(), entries.end());
  return ziptest::WriteZip(entries);
}

}  // namespace cv::xlsxtest
