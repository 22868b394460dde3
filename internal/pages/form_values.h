#pragma once
// Readers of the fields of a form the route has parsed already (formField in
// settings_common.h parses it first), and of the numbers a cashier types.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace cv::http {
class Request;
}

namespace cv::pages {

// The first value of the field (body, then query), blanks trimmed; "" when absent.
std::string formValue(const http::Request& r, std::string_view key);
// The same from the body alone.
std::string postFormValue(const http::Request& r, std::string_view key);
// The whole text as a decimal number; none for anything else (empty, a sign
// without digits, trailing text, out of range).
std::optional<int64_t> parseInt64(std::string_view s);

// A decimal number, finite; none otherwise.
std::optional<double> parseFinite(std::string_view text);
// Why a typed quantity was refused: it is no number, or it has more than
// one separator ("1.234,5", "1,234.5", "1.000.000"), so grouping cannot be
// told from decimals.
enum class typedQtyError { kUnreadable, kAmbiguous };
// A quantity as a cashier types it: digits (ASCII or native) with at most
// one decimal mark, "." or ",", and at least one digit. Signs, exponents,
// words, blanks inside and grouping are refused, never dropped; the caller
// checks the range.
std::expected<double, typedQtyError> parseTypedQty(std::string_view text);
// A decimal integer; none otherwise (no sign other than a leading minus).
std::optional<int64_t> parseInt(std::string_view text);
// The shortest plain decimal text of a quantity (no exponent).
std::string plainQty(double q);

}  // namespace cv::pages
