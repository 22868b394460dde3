#pragma once
// The spreadsheet reader: Office Open XML workbooks (.xlsx, .xlsm) read from
// an upload in place. It lists the sheets in workbook order and gives a sheet's
// rows as the cells display them (number formats applied) and as their stored
// values, with the sheet's merged ranges. Shared, inline and rich-text strings
// are read as plain text; formulas give their cached results.
//
// What a workbook can make the reader do is bounded: it does not open when its
// parts declare more unpacked bytes than the caller's limit; a part that
// inflates past its declared size or fails its CRC-32 fails the read; an XML
// part with a document type declaration is refused (so no entity ever
// expands); and a sheet is read into memory only up to 4194304 cells and
// 256 MiB of text, which no real catalogue comes near.
//
// A Workbook serves one caller at a time and reads its upload, which must
// outlive it; it holds the parts it has read until it is destroyed.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catimport/upload/upload.h"
#include "internal/base/error.h"

namespace cv::xlsx {

// "sheet is larger than the reader keeps in memory"
extern const Error ErrSheetTooLarge;

inline constexpr int kMaxColumns = 16384;
inline constexpr int kMaxRows = 1048576;

// Entry i is sheet row i + 1; rows without content are empty, and a row stops
// after its last cell with content.
using Rows = std::vector<std::vector<std::string>>;

struct Sheet {
  Rows displayed;
  Rows stored;
  // "A1:D1", in file order.
  std::vector<std::string> merged;
};

class Workbook {
 public:
  // Opens the workbook held in bytes [0, size) of src; limit bounds the sum of
  // the unpacked sizes its parts declare.
  static Result<std::unique_ptr<Workbook>> Open(const upload::ReaderAt& src, int64_t size, int64_t limit);
  ~Workbook();
  Workbook(const Workbook&) = delete;
  Workbook& operator=(const Workbook&) = delete;

  // In workbook order; may be empty.
  const std::vector<std::string>& SheetNames() const;

  // The sheet at this position of SheetNames, displayed texts, stored values
  // and merged ranges in one read.
  Result<Sheet> ReadSheet(size_t index);

 private:
  struct Impl;
  explicit Workbook(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A cell name such as "C7" (or "$C$7") as its 1-based column and row.
Result<std::pair<int, int>> CellNameToCoordinates(std::string_view cell);

}  // namespace cv::xlsx
