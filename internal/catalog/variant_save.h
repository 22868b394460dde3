#pragma once
// The one validated write of a single variant as it arrives from outside the
// till's own item editor: a patch (absent fields keep their stored values)
// that can create the variant, and answers what it wrote for the caller's
// audit row. It never touches the cost price.

#include <optional>
#include <string>
#include <vector>

namespace cv::catalog {

struct VariantSave {
  std::string ItemID;
  std::string ID;  // required, also for a new variant
  bool Create = false;
  std::optional<std::string> Name;
  std::optional<std::string> SKU;
  std::optional<int64_t> PriceMinor;
  std::optional<bool> Active;
  // The complete new set, the first being the primary one.
  std::optional<std::vector<std::string>> Barcodes;
  std::optional<bool> RetiredWithItem;
  // The complete new set of option values, at most one per option set.
  std::optional<std::vector<std::string>> OptionValueIDs;
};

struct VariantSaveResult {
  bool Created = false;
  std::string Name;
  std::string ItemName;
  // In the order "name", "price_minor", "sku", "active", "retired_with_item",
  // "option_value_ids", "barcodes", as far as written.
  std::vector<std::string> Changed;
  bool operator==(const VariantSaveResult&) const = default;
};

inline constexpr size_t kMaxVariantOptionValues = 2;

}  // namespace cv::catalog
