#pragma once
// Quantities that arrive from outside for stock: a plain decimal (an optional
// sign, digits, one "." or "," and digits) and nothing else, so "1e2", hex,
// "inf" and "nan" never reach the stock ledger as numbers.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/error.h"

namespace cv::pages::stockscreens {

// The value of a plain decimal (white space around it ignored); nothing for
// any other text, and for one too long to be a count of goods.
std::optional<double> parsePlainDecimal(std::string_view text);
// Whether strtod would read a number from the text although it is not a
// plain decimal ("1e2", "0x10", "inf", "nan"): text that means a number in
// a form the stock screens do not take.
bool numericButNotPlain(std::string_view text);

// JSON as nlohmann reads it, except that a number written with an exponent
// (or too large to hold) reads as NaN, which every stock check refuses.
Result<nlohmann::json> parseStockJSON(std::string_view body);
// A text member of a request object: absent or null reads as empty; false
// for any other kind, which the request refuses as malformed.
bool jsonTextField(const nlohmann::json& doc, const char* key, std::string& out);

}  // namespace cv::pages::stockscreens
