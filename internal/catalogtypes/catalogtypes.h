#pragma once
// The records in which the catalogue's items and variants travel between the
// store, the sale engine, the screens and the imports. Plain values.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cv::catalogtypes {

// One item as read and written. It carries no cost price, lead time, reorder
// level, sell-screen flags or icon: those have writers of their own.
struct ItemInput {
  std::string ID;
  std::string SKU;
  std::string Name;
  // Minor units of the shop currency.
  int64_t BasePrice = 0;
  std::string Unit;
  // Absent for NULL (uncategorised, no brand, no tax code).
  std::optional<std::string> CategoryID;
  std::optional<std::string> BrandID;
  std::optional<std::string> TaxCodeID;
  bool IsWeighed = false;
  std::string Description;
  // Written as given: a record left at false creates or leaves a retired item.
  bool IsActive = false;
  bool IsSampleData = false;
  bool StockUntracked = false;
  bool AgeRestricted = false;
  // "standard" or "gift_voucher"; empty reads as "standard" on write.
  std::string ItemType;
  // Empty for none.
  std::string Color;
  // The pack's net content in grams, millilitres or pieces: both absent, or
  // both set with a value above 0 and the unit "g", "ml" or "ea".
  std::optional<int64_t> NetQuantityValue;
  std::optional<std::string> NetQuantityUnit;

  bool operator==(const ItemInput&) const = default;
};

// One variant as written.
struct VariantInput {
  std::string ID;
  std::string ItemID;
  std::string SKU;
  std::string Name;
  int64_t Price = 0;
  // Absent for unknown (NULL).
  std::optional<int64_t> CostPrice;
  bool IsActive = false;
};

// One scan code to attach to an item (ItemID) or to a variant (VariantID):
// exactly one of the two. An empty BarcodeType asks for the code to be
// matched against the shop's enabled symbologies.
struct BarcodeInput {
  std::string Barcode;
  std::string ItemID;
  std::string VariantID;
  std::string BarcodeType;
  bool IsPrimary = false;
  // Carried for the screens that send it; the store does not read it.
  bool ForVariant = false;

  bool operator==(const BarcodeInput&) const = default;
};


}  // namespace cv::catalogtypes
