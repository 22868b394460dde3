#pragma once
// The catalogue's name rules, shared by every writer of catalogue data so that a
// name accepted in one place is accepted everywhere.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace cv::catalogrules {

// "name contains a line break, control or invisible formatting character"
extern const Error ErrNameNotSingleLine;

// The one rule for every single-line name the system stores: trims Unicode white
// space, then refuses invalid UTF-8, control characters, line and paragraph
// separators, invisible formatting characters and unbalanced bidirectional
// isolates. A blank name passes as an empty text; emptiness is the caller's rule.
Result<std::string> CheckSingleLineName(std::string_view name);
// The same rule without the copy: whether name passes.
bool IsSingleLineName(std::string_view name);

// The net quantity of a pre-packed item: both absent, or a positive value with
// the unit "g", "ml" or "ea". Callers trim and lower-case the unit first.
bool ValidNetQuantity(std::optional<int64_t> value, std::optional<std::string_view> unit);

}  // namespace cv::catalogrules
