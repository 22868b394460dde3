/*
 * Turns the bytes of an uploaded list into rows: ParseCSV checks the size, has decodeText make
 * UTF-8 of them, lets detectDelimiter pick the separator from the header line and then reads
 * record by record. The header fixes the columns for all later records. A failure at any step
 * returns an error in place of the rows gathered so far. The error values shared by the import's
 * photo sources are defined here too.
 */
#include "catimport/photoimport/photo_list.h"

#include <algorithm>
#include <array>
#include <optional>

#include "catimport/csv/csv.h"
#include "catimport/photoimport/errors.h"
#include "catimport/upload/upload.h"
#include "internal/base/text.h"

namespace cv::photoimport {

const Error ErrCSVTooLarge("photoimport: csv too large");
const Error ErrNoSKUColumn("photoimport: no sku column");
const Error ErrUnreadableCSV("photoimport: unreadable csv");
const Error ErrUnreadableZip("photoimport: unreadable zip");
const Error ErrFileTooBig("photoimport: file too big");
const Error ErrFileNotFound("photoimport: file not found");
const Error ErrOutsideFolder("photoimport: path outside the photos folder");
const Error ErrNotRegular("photoimport: not a regular file");
const Error ErrAddressNotAllowed("photoimport: address not allowed");
const Error ErrDownloadFailed("photoimport: download failed");

namespace {

constexpr std::string_view kPhotoListBOM = "\xEF\xBB\xBF";

// Windows-1252's bytes 0x80 to 0x9F; 0 where the code page defines none.
constexpr std::array<char16_t, 32> kCP1252High = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
    0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Header cells are trimmed and lower-cased before the comparison, so these names must be lower
// case.
constexpr std::string_view kSKUNames[] = {"sku", "artikelnummer", "artikelnr", "artikel-nr"};
constexpr std::string_view kImageNames[] = {"image", "image_path", "image_url", "photo", "bild",
                                            "bildpfad", "foto", "imagepath", "imageurl"};

template <size_t N>
bool named(std::string_view cell, const std::string_view (&names)[N]) {
  for (std::string_view n : names) {
    if (cell == n) return true;
  }
  return false;
}

}  // namespace

Result<std::string> decodeText(std::string_view bytes) {
  if (bytes.starts_with(kPhotoListBOM)) bytes.remove_prefix(kPhotoListBOM.size());
  std::string out;
  // Tested on the whole text: a single invalid sequence makes all of it Windows-1252. Plain ASCII
  // is the same in both.
  if (ValidUTF8(bytes)) {
    out.assign(bytes);
  } else {
    out.reserve(bytes.size() + bytes.size() / 4);
    for (char ch : bytes) {
      const auto b = static_cast<unsigned char>(ch);
      // From 0xA0 up the byte equals the Unicode code point, so 0xFC becomes U+00FC. Only 0x80 to
      // 0x9F need the table: 0x80 gives index 0, U+20AC, while 0x81 finds 0 and refuses the file.
      char32_t r = b;
      if (b >= 0x80 && b < 0xA0) {
        r = kCP1252High[b - 0x80];
        if (r == 0) return Fail(Wrap(ErrUnreadableCSV, "undefined windows-1252 byte"));
      }
      AppendRune(out, r);
    }
  }
  if (out.find(kPhotoListBOM) != std::string::npos) return Fail(Wrap(ErrUnreadableCSV, "byte-order mark inside"));
  return out;
}

// A later candidate must be strictly more frequent, so ties go to the comma, then the semicolon.
// "sku;bild" has 0 commas and 1 semicolon and gives ';'; a header with one column keeps ','.
char detectDelimiter(std::string_view text) {
  const std::string_view first = text.substr(0, text.find_first_of("\r\n"));
  char choice = ',';
  size_t best = std::count(first.begin(), first.end(), ',');
  for (char c : {';', '\t'}) {
    const size_t n = std::count(first.begin(), first.end(), c);
    if (n > best) {
      best = n;
      choice = c;
    }
  }
  return choice;
}

Result<std::vector<Row>> ParseCSV(std::string_view bytes) {
  if (static_cast<int64_t>(bytes.size()) > kMaxCSVBytes) return Fail(ErrCSVTooLarge);
  auto text = decodeText(bytes);
  if (!text) return Fail(text.error());
  upload::MemoryUpload in(*text);
  // Strict quoting: a stray quote would otherwise swallow the rows after it
  // into one field, silently.
  csv::Reader reader(in, {.delimiter = detectDelimiter(*text), .lazy_quotes = false});
  std::vector<std::string> rec;
  if (auto st = reader.Read(rec); !st) {
    // The end of input before a first record means there is no header at all.
    if (Is(st.error(), upload::ErrEOF)) return Fail(ErrNoSKUColumn);
    return Fail(Wrap(ErrUnreadableCSV, st.error().message()));
  }
  std::optional<size_t> sku_col, ref_col;
  for (size_t i = 0; i < rec.size(); ++i) {
    const std::string cell = ToLowerASCII(TrimUnicodeSpace(rec[i]));
    // The first matching column wins: in "sku,artikelnummer" the second is ignored.
    if (!sku_col && named(cell, kSKUNames)) sku_col = i;
    if (!ref_col && named(cell, kImageNames)) ref_col = i;
  }
  if (!sku_col) return Fail(ErrNoSKUColumn);
  std::vector<Row> rows;
  for (;;) {
    auto st = reader.Read(rec);
    if (!st) {
      if (Is(st.error(), upload::ErrEOF)) break;
      return Fail(Wrap(ErrUnreadableCSV, st.error().message()));
    }
    auto cell = [&](std::optional<size_t> col) {
      // A record shorter than the header, or a list without an image column, yields an empty text
      // rather than an index past the end.
      return col && *col < rec.size() ? std::string(TrimUnicodeSpace(rec[*col])) : std::string();
    };
    Row row{reader.record_line(), cell(sku_col), cell(ref_col)};
    // Skipped before the limit is checked, so blank records do not count towards kMaxRows.
    if (row.SKU.empty() && row.Ref.empty()) continue;
    // Reached with the 5001st row that has content; exactly 5000 are accepted.
    if (rows.size() == kMaxRows) return Fail(ErrCSVTooLarge);
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace cv::photoimport
