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

// The bounds of the catalogue's texts, in characters (code points), the same
// at every entry: the editor, imports, cloud directives, plug-ins, the
// catalogue from the cloud and from a main till.
inline constexpr size_t kMaxNameChars = 128;          // items, variants, categories, brands, tax codes, modifiers, option sets
inline constexpr size_t kMaxDescriptionChars = 2000;  // an item's description
inline constexpr size_t kMaxCodeChars = 64;           // an item's or a variant's SKU

// "name is longer than 128 characters"
extern const Error ErrNameTooLong;
// "description is longer than 2000 characters"
extern const Error ErrDescriptionTooLong;
// "SKU is longer than 64 characters"
extern const Error ErrCodeTooLong;

// CheckSingleLineName, then at most kMaxNameChars characters (ErrNameTooLong):
// the rule of every name the catalogue stores.
Result<std::string> CheckCatalogName(std::string_view name);
// Whether name passes CheckCatalogName.
bool IsCatalogName(std::string_view name);
// Within the bound (ErrDescriptionTooLong, ErrCodeTooLong); the texts are
// not otherwise changed.
Status CheckDescription(std::string_view description);
Status CheckCode(std::string_view sku);
// The text cut to at most max characters, on a character boundary.
std::string CutToChars(std::string_view text, size_t max);
// How a text from outside is shown where it may hold megabytes (a cell of an
// imported file, a log line): at most max characters, and "…" after a cut.
std::string Abridged(std::string_view text, size_t max = kMaxNameChars);

// The net quantity of a pre-packed item: both absent, or a positive value with
// the unit "g", "ml" or "ea". Callers trim and lower-case the unit first.
bool ValidNetQuantity(std::optional<int64_t> value, std::optional<std::string_view> unit);

}  // namespace cv::catalogrules
