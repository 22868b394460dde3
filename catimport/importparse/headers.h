#pragma once
// Which column of a catalogue file holds which field, told from the header row
// alone; which product the file comes from; which delimiter a CSV file uses;
// and an operator's explicit column mapping on top of the automatic
// recognition. Pure functions over fixed tables; safe from any thread.

#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/error.h"

namespace cv::importparse {

// Field key ("name", "price", "variant_sku", ...) -> 0-based column.
using ColumnIndex = std::unordered_map<std::string, int>;
// Field key -> header text, as the operator chose. A header that folds to
// the empty text leaves the field out of the import.
using Mapping = std::unordered_map<std::string, std::string>;

// The sixteen neutral fields an operator may map, in their fixed order.
std::span<const std::string_view> mappableFields();

// Why an operator's mapping does not fit the file. Carried as the detail of
// the error (cv::As<MappingError>), whose message reads
// "column mapping: <code> (field %q, header %q)".
struct MappingError {
  // "not_generic", "unknown_field", "header_not_found", "header_ambiguous", "header_reused"
  std::string Code;
  std::string Field;
  std::string Header;
};

ColumnIndex headerIndex(std::span<const std::string> headers);
// "loyverse", "square", "sumup", "shopify", "generic-erp" or "generic".
std::string DetectFormat(std::span<const std::string> headers);
// headerIndex, or with a mapping (only for "generic" and "generic-erp" files)
// the mapped columns, the rest recognised as usual without reusing them.
Result<ColumnIndex> mappedIndex(std::span<const std::string> headers, std::string_view format, const Mapping* mapping);

// Whether a header names a field every catalogue has (Name, Price [EUR],
// Type) rather than one of a particular source's columns (Handle, Variant SKU)
// or nothing known (Colour).
bool NeutralHeader(std::string_view header);
bool hasExactHeader(std::span<const std::string> headers, std::string_view text);
bool hasColumn(std::span<const std::string> headers, std::string_view field);

// White space runs made one space, trimmed, lower case: "  Item   Name " is "item name".
std::string foldHeader(std::string_view text);
// "price (incl. vat)" is "price"; a text ending in ")" without "(" is unchanged.
std::string stripTrailingParen(std::string_view text);

// The delimiter of a CSV file from its first line: the most frequent of
// comma, semicolon and tab outside quotes; comma on a tie or when none occurs.
char sniffDelimiter(std::string_view start);

}  // namespace cv::importparse
