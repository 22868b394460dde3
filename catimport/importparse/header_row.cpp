/*
 * Finds the column names of an uploaded catalogue file and tests whether a format's expected
 * columns are among them. The leading bytes choose the path: a ZIP signature leads to the workbook
 * reader if the name allows it, and everything else is parsed as delimited text from a bounded
 * prefix. Failures come back as errors, with the two constants marking refusals made here rather
 * than by a reader.
 */
#include "catimport/importparse/header_row.h"

#include <algorithm>
#include <unordered_set>

#include "catimport/csv/csv.h"
#include "catimport/importparse/headers.h"
#include "catimport/importparse/parse_xlsx.h"
#include "catimport/importparse/text.h"
#include "catimport/xlsx/xlsx.h"
#include "internal/base/text.h"

namespace cv::importparse {

const Error ErrZipNotWorkbook("ZIP content in a file not named as a workbook");
const Error ErrHeaderTooLong("header row longer than the read limit");

namespace {

constexpr size_t kParsed = 65536;
// One byte beyond the parsed part, so that a longer file shows itself by filling the buffer.
constexpr size_t kRead = kParsed + 1;

// The extension from the last "." after the last folder separator, lower case.
std::string extensionOf(std::string_view name) {
  size_t sep = name.find_last_of("/\\");
  size_t dot = name.rfind('.');
  // A dot inside a folder name is no extension: "v1.2/items" gives "".
  if (dot == std::string_view::npos || (sep != std::string_view::npos && dot < sep)) return {};
  return ToLowerASCII(name.substr(dot));
}

}  // namespace

Result<std::vector<std::string>> xlsxHeaderRow(const upload::ReaderAt& upload, int64_t size) {
  auto wb = xlsx::Workbook::Open(upload, size, kXLSXUnpackedLimit);
  if (!wb) return Fail(Wrap(wb.error(), "open xlsx"));
  if ((*wb)->SheetNames().empty()) return Fail(Error("open xlsx: no worksheets"));
  auto sheet = (*wb)->ReadSheet(0);
  if (!sheet) return Fail(Wrap(sheet.error(), "read xlsx"));
  for (auto& row : sheet->displayed) {
    // Leading rows whose cells are all blank are skipped.
    if (std::any_of(row.begin(), row.end(), [](const std::string& c) { return !trimSpace(c).empty(); })) {
      return std::move(row);
    }
  }
  return Fail(Error("read xlsx: no header row"));
}

Result<std::vector<std::string>> HeaderRow(const upload::ReaderAt& upload, int64_t size, std::string_view file_name) {
  std::string head(static_cast<size_t>(std::clamp<int64_t>(size, 0, kRead)), '\0');
  auto got = upload::ReadFullAt(upload, std::span<char>(head.data(), head.size()), 0);
  if (!got) return Fail(Wrap(got.error(), "read header"));
  head.resize(*got);

  if (std::string_view(head).starts_with(std::string_view("PK\x03\x04", 4))) {
    std::string ext = extensionOf(file_name);
    if (ext == ".xlsx" || ext == ".xlsm") return xlsxHeaderRow(upload, size);
    return Fail(ErrZipNotWorkbook);
  }
  if (head.size() > kParsed) {
    // A line break inside quotes also passes this test, so the record's end is examined again
    // after parsing.
    if (std::string_view(head).substr(0, kParsed).find_first_of("\r\n") == std::string_view::npos) {
      return Fail(ErrHeaderTooLong);
    }
    head.resize(kParsed);
  }
  std::string_view kept = head;
  // Left in place, the byte order mark would become part of the first column's name.
  if (kept.starts_with("\xEF\xBB\xBF")) kept.remove_prefix(3);
  const int64_t kept_size = static_cast<int64_t>(kept.size());
  const bool last_is_lf = !kept.empty() && kept.back() == '\n';

  upload::MemoryUpload bytes(kept);
  csv::Reader reader(bytes, {.delimiter = sniffDelimiter(kept), .lazy_quotes = true});
  std::vector<std::string> record;
  if (auto st = reader.Read(record); !st) return Fail(Wrap(st.error(), "read header"));
  if (size > static_cast<int64_t>(*got) && reader.offset() >= kept_size && !last_is_lf) {
    return Fail(ErrHeaderTooLong);
  }
  return record;
}

bool HeadersClaim(const std::vector<std::string>& headers, const std::vector<std::string>& claimed) {
  // all_of is true for an empty list, which would claim every file.
  if (claimed.empty()) return false;
  std::unordered_set<std::string> have;
  for (const auto& h : headers) have.insert(foldHeader(h));
  // Order, extra columns and duplicates do not matter, since folded names are looked up in a set.
  return std::all_of(claimed.begin(), claimed.end(), [&have](const std::string& c) { return have.contains(foldHeader(c)); });
}

}  // namespace cv::importparse
