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

}  // namespace cv::catalog
