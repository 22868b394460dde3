#pragma once
// How a workbook cell shows a number: the built-in number formats of the file
// format and the common shape of custom format codes (digit placeholders,
// grouping, scaling commas, percent, scientific notation, literal text and
// currency tokens, up to four sections, dates and times). Values are rounded
// the way spreadsheets round them: to 15 significant digits first, then half
// away from zero at the shown precision, so 2.675 under "0.00" shows 2.68.
// Fractions ("# ?/?") and conditional sections show as General. Pure functions.

#include <string>
#include <string_view>

namespace cv::xlsx {

// The format code of a built-in format id; empty for General (0) and for ids
// that have no fixed code.
std::string_view BuiltinNumberFormat(int id);

// The text of v under the format code; General when the code is empty.
// date1904 picks the workbook's date system for date and time codes.
std::string FormatNumber(double v, std::string_view code, bool date1904);

// General: 15 significant digits written out in plain decimal, never with an
// exponent, so that a 13-digit barcode stays readable.
std::string GeneralNumber(double v);

// The shortest plain decimal text that reads back as exactly v ("0.0025" for
// 2.5E-3, "100000000000000000000" for 1E20); for a value that is not finite,
// its usual text.
std::string PlainDecimal(double v);

}  // namespace cv::xlsx
