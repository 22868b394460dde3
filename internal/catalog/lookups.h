#pragma once
// Lookup tables behind the selectors of the item editor, and name matching:
// categories by name under a parent, items by name.

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/querier.h"

namespace cv::catalog {

struct Lookup {
  std::string ID;
  std::string Name;

  bool operator==(const Lookup&) const = default;
};

// The tables a lookup may read. A closed set: a table name never comes from a
// request, so it never reaches the SQL text from outside.
enum class LookupTable { kCategories, kBrands, kTaxCodes, kStockLocations };

// Trimmed and lower-cased by the Unicode simple lower-case mapping; no
// normalisation (unlike db::SearchFold).
std::string FoldItemName(std::string_view name);

}  // namespace cv::catalog
