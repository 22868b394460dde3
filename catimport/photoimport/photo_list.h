#pragma once
// The photo list: a CSV with a SKU column and an optional image column (a web
// address, a file name or a path), in UTF-8 (with or without a byte-order
// mark) or Windows-1252, separated by commas, semicolons or tabs as its
// header line shows, with strict quoting. At most 5 MiB and 5000 rows. Every
// problem refuses the whole file.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace cv::photoimport {

inline constexpr int64_t kMaxCSVBytes = 5 * 1024 * 1024;
inline constexpr size_t kMaxRows = 5000;

// One input row. Line: the file line on which a CSV record begins (the
// header is line 1), or the position of an archive's stem from 1.
struct Row {
  int64_t Line = 0;
  std::string SKU;  // trimmed
  std::string Ref;  // trimmed; "" for none
  bool operator==(const Row&) const = default;
};

// The rows in file order; a record with neither a SKU nor a reference is
// skipped. ErrCSVTooLarge, ErrNoSKUColumn (an empty file too) or
// ErrUnreadableCSV.
Result<std::vector<Row>> ParseCSV(std::string_view bytes);

// The text as UTF-8: a leading byte-order mark dropped; valid UTF-8 as it is,
// else Windows-1252. Refuses a byte that code page leaves undefined and a
// byte-order mark past the start (two files run together), with
// ErrUnreadableCSV.
Result<std::string> decodeText(std::string_view bytes);
// ',' unless the first line holds more ';' or then more tabs.
char detectDelimiter(std::string_view text);

}  // namespace cv::photoimport
