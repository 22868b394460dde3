#pragma once
// The workbook catalogue parse: the first sheet of an .xlsx upload read into
// one ImportItem per data row, by the row rules of the CSV parse, with what a
// workbook brings: numeric columns prefer a cell's stored value to its shown
// text, and a workbook with merged cells inside its data is refused whole,
// since merged cells cannot be read reliably. It writes nothing. One call owns
// all its state; calls for different uploads may run at once.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "catimport/importparse/headers.h"
#include "catimport/importparse/import_item.h"
#include "catimport/upload/upload.h"
#include "catimport/xlsx/xlsx.h"
#include "internal/base/error.h"

namespace cv::importparse {

// The most that a workbook's parts may declare unpacked in all (128 MiB).
inline constexpr int64_t kXLSXUnpackedLimit = 134217728;

// "this workbook uses merged cells, which cannot be read reliably"
extern const Error ErrMergedCells;
// "shopify catalog exports as .xlsx are not supported — upload the .csv export instead"
extern const Error ErrShopifyWorkbook;
// "the workbook is larger than the import reads": its parts declare more
// than kXLSXUnpackedLimit unpacked, or its sheet more than the reader keeps.
extern const Error ErrWorkbookTooLarge;

// Parses the first sheet of the workbook in bytes [0, size) of upload into
// out (mapping may be null). Fails, leaving out empty, with "open xlsx: %w",
// "open xlsx: no worksheets", "read rows: %w" (the sheet cannot be read),
// "read header: %w" (an empty sheet), ErrShopifyWorkbook, a MappingError,
// ErrNoNameColumn, ErrMergedCells or "read merged cells: %w".
Status ParseXLSXMapped(const upload::ReaderAt& upload, int64_t size, const Mapping* mapping, int decimals,
                       std::span<const std::string> enabled, bool item_numbers_as_barcodes, ParseResult& out);

// Whether the upload opens as a workbook within the unpacked limit and lists
// at least one sheet; false on any failure.
bool LooksLikeXLSXZip(const upload::ReaderAt& upload, int64_t size);
// Whether the ZIP's directory names the parts of a workbook
// ("xl/workbook.xml"), however much its parts declare unpacked: a workbook
// too large to open is still a workbook, never another kind of archive.
bool ZipNamesWorkbook(const upload::ReaderAt& upload, int64_t size);

// Refuses merged ranges that overlap the sheet area the import reads: from the
// header to the last row with a name and a readable price, and from the
// leftmost to the rightmost column the index uses.
Status rejectMergedCells(std::span<const std::string> merged, const xlsx::Rows& displayed, const ColumnIndex& idx,
                         int decimals);
// The sheet row number of the last row that looks like an item with a readable price; 1 when none does.
int dataRectangleLastRow(const xlsx::Rows& displayed, const ColumnIndex& idx, int decimals);
// Whether a range ("A1:D1") overlaps rows 1 to last_row and columns first_col
// to last_col (1-based; last_col 0 for no bound).
Result<bool> mergeOverlapsRectangle(std::string_view range, int last_row, int first_col, int last_col);

}  // namespace cv::importparse
