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

std::string_view lookupTableName(LookupTable t);

// Trimmed and lower-cased by the Unicode simple lower-case mapping; no
// normalisation (unlike db::SearchFold).
std::string FoldItemName(std::string_view name);

// The category named name (trimmed; ASCII letters compared without case)
// under the parent (empty: at top level), retired ones included; the first the
// database yields. A blank name finds nothing without a query. Errors: "find
// category under: ...".
Result<std::optional<std::string>> findCategoryIDUnderExec(const Context& ctx, db::Querier& q, std::string_view name,
                                                           std::string_view parent_id);

// The id of the category found by findCategoryIDUnderExec, or of a new one
// under the parent; a blank name answers an empty id. Errors: the single-line
// rule's, "find category: ...", "create category: ...".
Result<std::string> ensureCategoryUnderExec(const Context& ctx, db::Querier& q, std::string_view name,
                                            std::string_view parent_id);

}  // namespace cv::catalog
