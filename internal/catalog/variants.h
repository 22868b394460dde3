#pragma once
// Variant rows: a sellable version of an item (a size, a colour) with its own
// name, price, cost, SKU, barcodes and stock.

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace cv::catalog {

// A variant as offered for sale.
struct VariantView {
  std::string ID;
  std::string Name;
  // The primary barcode, or empty.
  std::string Barcode;
  int64_t PriceMinor = 0;
  std::string SKU;

  bool operator==(const VariantView&) const = default;
};

// A variant in the item editor.
struct VariantEditView {
  std::string ID;
  std::string Name;
  std::string SKU;
  // The price in force.
  int64_t PriceMinor = 0;
  // 0 when unknown.
  int64_t CostMinor = 0;
  bool IsActive = false;
  // Primary first, then in barcode order.
  std::vector<std::string> Barcodes;
  std::string UpdatedAt;

  bool operator==(const VariantEditView&) const = default;
};

// What a shelf label or a message needs of a variant.
struct VariantLabel {
  // The item's name, a space and the variant's, trimmed.
  std::string Name;
  int64_t PriceMinor = 0;
  // The primary barcode, else the SKU without a retirement ending.
  std::string Code;
  bool IsWeighed = false;

  bool operator==(const VariantLabel&) const = default;
};

}  // namespace cv::catalog
