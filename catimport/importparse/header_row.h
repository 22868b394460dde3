#pragma once
// The header row of an upload, read cheaply (only the first 64 KiB of a CSV
// file, only the first sheet of a workbook), and the test of an import
// plug-in's claimed headers against it. Pure functions of their input; safe
// from any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "catimport/upload/upload.h"
#include "internal/base/error.h"

namespace cv::importparse {

// "ZIP content in a file not named as a workbook"
extern const Error ErrZipNotWorkbook;
// "header row longer than the read limit"
extern const Error ErrHeaderTooLong;

// The cells of the upload's header row as written, untrimmed. A ZIP upload is
// read as a workbook when its name ends in ".xlsx" or ".xlsm" (any case) and
// refused with ErrZipNotWorkbook otherwise; a CSV header that does not end
// within the first 65536 bytes fails with ErrHeaderTooLong. Other failures
// read "read header: %w", "open xlsx: %w", "open xlsx: no worksheets",
// "read xlsx: %w" or "read xlsx: no header row".
Result<std::vector<std::string>> HeaderRow(const upload::ReaderAt& upload, int64_t size, std::string_view file_name);

// The first row of the workbook's first sheet that has a cell with text.
Result<std::vector<std::string>> xlsxHeaderRow(const upload::ReaderAt& upload, int64_t size);

// Whether every claimed header, folded (white space runs and case ignored),
// is among the file's headers; false for no claimed headers.
bool HeadersClaim(const std::vector<std::string>& headers, const std::vector<std::string>& claimed);

}  // namespace cv::importparse
