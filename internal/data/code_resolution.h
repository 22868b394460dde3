#pragma once
// Records of the resolution of a typed or scanned code to one priced sale
// line, and of the catalogue searches of the sale screen (POSRepo,
// pos_repo.h).

#include <cstdint>
#include <optional>
#include <string>

#include "catimport/barcode/barcode.h"

namespace cv::data {

// One sell line as the sale engine turns it into a basket line. For a
// variant line the weighing, age, type, tax and picture fields are the
// parent item's.
struct ShortcutLine {
  // The code the line was found by: the raw code for a barcode, a quick
  // button or an "item:" code; the trimmed code for a SKU or a name.
  std::string SKU;
  // The item's name; "<item> - <variant>" for a variant with a name; a quick
  // button's own label.
  std::string Name;
  std::string ItemID;
  std::string VariantID;
  // The price in force, minor units (the stored price when that look-up fails).
  int64_t Price = 0;
  int64_t TaxRateBP = 0;
  std::string TaxCodeID;
  bool IsWeighed = false;
  std::string ImageURL;
  std::string Label;  // a quick button's own label, else ""
  bool HasVariant = false;
  bool AgeRestricted = false;
  std::string ItemType;
  bool operator==(const ShortcutLine&) const = default;
};

struct ResolvedLine {
  ShortcutLine Line;
  // The barcode as decoded; empty unless the line came from a barcode under
  // its decoded key (so a full code stored as itself carries no embedded
  // price or weight).
  barcode::Decoded Decoded;
};

struct ScannedLine {
  std::optional<ShortcutLine> Line;
  // What the registry decoded, whether or not a catalogue row carries it
  // (empty when the line matched the full code, or nothing decoded).
  barcode::Decoded Decoded;
};

struct ScanKinds {
  bool Voucher = false;
  bool Promotion = false;  // usable now by the given customer
  bool Receipt = false;
  bool operator==(const ScanKinds&) const = default;
};

// One hit of the quick-button designer's item search; "" where missing.
struct ShortcutSearchResult {
  std::string ItemID;
  std::string Name;
  std::string Barcode;  // the primary barcode, else any one
  std::string SKU;
  std::string Image;
  std::string Color;
  int64_t BasePrice = 0;
  bool operator==(const ShortcutSearchResult&) const = default;
};

}  // namespace cv::data
