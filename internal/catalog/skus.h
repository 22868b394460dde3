#pragma once
// SKU numbering. A new item's code continues its category's plain numbering
// (at most 7 digits, zero-padded to the same width) where the category has
// one; otherwise it is a prefix from the category's name (or "ITEM"), a hyphen
// and a number of at least 4 digits after the highest one used with that
// prefix. A generated code never equals an item or variant SKU, an item or
// variant barcode, or a code the caller reserved.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/querier.h"

namespace cv::catalog {

using SKUSet = std::set<std::string, std::less<>>;

struct AssignedItemSKU {
  std::string ItemID;
  std::string Name;
  std::string SKU;

  bool operator==(const AssignedItemSKU&) const = default;
};

// The next free code for a new item of the category (absent or blank: none).
Result<std::string> nextItemSKU(const Context& ctx, db::Querier& q, const std::optional<std::string>& category_id,
                                const SKUSet* reserved);
// The category's plain numbering continued, or nothing when it has none (or
// its next number no longer fits 7 digits). Errors: "sku numeric pattern...".
Result<std::optional<std::string>> nextNumericCategorySKU(const Context& ctx, db::Querier& q,
                                                          std::string_view category_id, const SKUSet* reserved);
// Errors: "sku prefix sequence...", "sku prefix <p>: no free number after <n>".
Result<std::string> nextPrefixedSKU(const Context& ctx, db::Querier& q, std::string_view prefix,
                                    const SKUSet* reserved);
// Errors: "sku taken: ...".
Result<bool> skuTaken(const Context& ctx, db::Querier& q, std::string_view code, const SKUSet* reserved);
// Up to three characters of the name (letters upper-cased, accents dropped,
// digits kept); "ITEM" when fewer than two or none is a letter.
std::string skuPrefixFromName(std::string_view name);

// The state of one bulk numbering run: every taken code loaded once, so the
// codes it hands out never collide with each other. One caller, one call.
class skuPlanner {
 public:
  // A code for an item of the category (absent or blank: none).
  Result<std::string> next(const Context& ctx, const std::optional<std::string>& category_id);
  // Records a handed-out code.
  void take(const std::optional<std::string>& category_id, const std::string& code);

 private:
  friend Result<skuPlanner> loadSKUPlanner(const Context& ctx, db::Querier& q);
  struct numericMax {
    int64_t max = -1;
    size_t width = 0;
  };
  explicit skuPlanner(db::Querier& q) : q_(&q) {}
  void recordItemSKU(const std::string& category_id, const std::string& sku);
  numericMax& numericFor(const std::string& category_id);
  Result<std::string> prefixFor(const Context& ctx, const std::string& category_id);

  SKUSet taken_;
  std::map<std::string, std::vector<std::string>> by_category_;
  std::map<std::string, numericMax> numeric_;
  std::map<std::string, int64_t> prefix_;
  std::map<std::string, std::string> cat_name_;
  db::Querier* q_;
};

Result<skuPlanner> loadSKUPlanner(const Context& ctx, db::Querier& q);

}  // namespace cv::catalog
