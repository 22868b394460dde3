#pragma once
// Comma-separated values as the till's exports write them.

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace cv::pages {

// An export streams its rows in writes of about this size, so a long file
// never sits whole in memory.
inline constexpr size_t kCSVFlushBytes = 64 * 1024;

// Quoted when it holds ",", a double quote, CR or LF, begins with white
// space (ASCII or Unicode) or is exactly "\."; inner double quotes doubled.
std::string csvField(std::string_view v);

// A text a spreadsheet would run as a formula (a leading tab, CR, "+", "-",
// "=" or "@") gets an apostrophe in front; a lone "-" stays as it is, so an
// empty mark reads the same.
std::string csvSafe(std::string_view v);

// The fields through csvField, joined by commas, ending in a line feed.
std::string csvRecord(std::initializer_list<std::string_view> fields);

}  // namespace cv::pages
