// The workbook catalogue parse. An input that begins like a ZIP archive is
// read as it is, so the archive checks meet mangled archives. Any other input
// is parts of a workbook, split at lines "----" (workbook, sheet, shared
// strings, styles), packed into an archive with true sizes and checksums, so
// that the XML and number-format code sees every mutation instead of a CRC
// refusal.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "catimport/importparse/header_row.h"
#include "catimport/importparse/parse_xlsx.h"
#include "catimport/upload/upload.h"
#include "catimport/zip/zip_writer_test.h"
#include "tests/fuzz/parts.h"

namespace {

std::string packParts(std::string_view input) {
  const std::vector<std::string_view> parts = cv::fuzz::SplitParts(input, 4);
  const char* names[] = {"xl/workbook.xml", "xl/worksheets/sheet1.xml", "xl/sharedStrings.xml", "xl/styles.xml"};
  std::vector<cv::ziptest::Entry> entries = {
      {.name = "_rels/.rels",
       .data = R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/></Relationships>)",
       .deflate = false},
      {.name = "xl/_rels/workbook.xml.rels",
       .data = R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="x/worksheet" Target="worksheets/sheet1.xml"/><Relationship Id="rId2" Type="x/sharedStrings" Target="sharedStrings.xml"/><Relationship Id="rId3" Type="x/styles" Target="styles.xml"/></Relationships>)",
       .deflate = false}};
  for (size_t i = 0; i < 4; ++i) entries.push_back({.name = names[i], .data = std::string(parts[i]), .deflate = false});
  return cv::ziptest::WriteZip(entries);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string archive = input.starts_with("PK") ? std::string(input) : packParts(input);
  static const std::vector<std::string> enabled = {"EAN13", "EAN8", "UPCA", "CODE128"};
  cv::upload::MemoryUpload in(archive);
  cv::importparse::ParseResult out;
  // Only a crash or a sanitizer report counts, not the answer.
  (void)cv::importparse::ParseXLSXMapped(in, in.Size(), nullptr, 2, enabled, true, out);
  (void)cv::importparse::LooksLikeXLSXZip(in, in.Size());
  (void)cv::importparse::HeaderRow(in, in.Size(), "catalogue.xlsx");
  return 0;
}
