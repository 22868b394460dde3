#pragma once
// The whole catalogue as plain records, for the cloud upload to copy into
// its own format: every item and variant, active or not, with their codes
// and the modifier groups as linked and as they take effect.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace cv::catalog {

struct SnapshotVariant {
  std::string ID;
  std::string Name;
  std::string SKU;
  int64_t PriceMinor = 0;  // the configured price
  bool Active = false;
  std::vector<std::string> Barcodes;  // primary first, then by code
  bool operator==(const SnapshotVariant&) const = default;
};

struct SnapshotItem {
  std::string ID;
  std::string Name;
  std::string SKU;
  int64_t PriceMinor = 0;  // the configured price, not the price in force
  std::string CategoryID;
  std::string Color;
  bool Active = false;
  bool IsWeighed = false;
  bool StockUntracked = false;
  bool AgeRestricted = false;
  std::string ItemType;
  std::string Icon;
  std::optional<int64_t> NetQuantityValue;
  std::optional<std::string> NetQuantityUnit;
  // "removed", "hidden" or "".
  std::string SellScreen;
  std::vector<std::string> Barcodes;
  // Linked directly, active or not.
  std::vector<std::string> ModifierGroupIDs;
  // Inherited groups the item declines.
  std::vector<std::string> ModifierOptOutIDs;
  // Its active direct groups, then the active groups of its own category
  // that it neither declines nor links directly.
  std::vector<std::string> EffectiveModifierGroupIDs;
  std::vector<std::string> OptionSetIDs;
  // Active first, then by name and id.
  std::vector<SnapshotVariant> Variants;
  bool operator==(const SnapshotItem&) const = default;
};

}  // namespace cv::catalog
