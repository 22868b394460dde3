#pragma once
// Item records as the rest of the system reads them: the label, the export
// row and the SKU search answer, and the one read of an item row that every
// writer of the catalogue shares.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/catalogtypes/catalogtypes.h"
#include "internal/db/querier.h"

namespace cv::catalog {

// What a shelf label or a confirmation needs of an item.
struct ItemLabel {
  std::string Name;
  // The price in force.
  int64_t PriceMinor = 0;
  // The primary barcode, else the SKU (without a retirement ending).
  std::string Code;
  bool IsWeighed = false;
  std::optional<int64_t> NetQuantityValue;
  std::optional<std::string> NetQuantityUnit;

  bool operator==(const ItemLabel&) const = default;
};

// One item of the catalogue export (JSON keys in catalog_json.h).
struct ExportRow {
  std::string Name;
  std::string SKU;
  // Primary first, then in barcode order; empty when none.
  std::string Barcode;
  // The configured base_price, not the price in force.
  int64_t PriceMinor = 0;
  std::string Category;
  std::string Description;
  bool IsWeighed = false;
  // Summed over every location.
  double Stock = 0;
  bool IsActive = false;
  int64_t TaxRateBP = 0;
  bool HasTax = false;
  int64_t TakeawayRateBP = 0;
  bool HasTakeaway = false;
  std::optional<int64_t> NetQuantityValue;
  std::optional<std::string> NetQuantityUnit;
  bool AgeRestricted = false;
  std::string ItemType;
  int64_t ReorderLevel = 0;

  bool operator==(const ExportRow&) const = default;
};

// The answer of ItemsBySKU: up to three items, or, when no item carries the
// code, whether a variant does.
struct SKUMatches {
  std::vector<std::string> ItemIDs;
  bool VariantHasSKU = false;
};

// The fields UpdateItemPartial may change; absent ones keep the stored value.
struct ItemPatch {
  std::optional<std::string> SKU;
  std::optional<std::string> Description;
  std::optional<std::string> Unit;
  std::optional<std::string> Color;
  std::optional<bool> IsWeighed;
  std::optional<bool> StockUntracked;
};

}  // namespace cv::catalog
