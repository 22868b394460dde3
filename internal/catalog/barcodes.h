#pragma once
// Scan codes of items and variants. A code is stored under its lookup key
// (the registry's key: a scale label's first seven digits and six zeros, any
// other code itself) in item_barcodes or variant_barcodes, and has exactly
// one owner across both tables. The code as typed or scanned (the raw value)
// is never stored; it travels only in results and messages.

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/catalogtypes/catalogtypes.h"
#include "internal/db/db.h"
#include "internal/settings/settings_repo.h"

namespace cv::catalog {

using catalogtypes::BarcodeInput;

// An owner keeps at most this many codes.
inline constexpr int kMaxBarcodesPerOwner = 20;
// Every code is 1 to this many bytes, each printable ASCII (33..126).
inline constexpr size_t kMaxBarcodeBytes = 64;

struct ResolvedBarcode {
  std::string Raw;   // the code as sent, trimmed
  std::string Key;   // the stored form
  std::string Type;  // the matched symbology id, upper case
  bool operator==(const ResolvedBarcode&) const = default;
};

// One resolved code to write to an item (VariantID empty) or to one of its
// variants.
struct BarcodePut {
  ResolvedBarcode Barcode;
  std::string ItemID;
  std::string VariantID;
  bool IsPrimary = false;
};

// The detail of "barcode already assigned to <type> <id>" (cv::As): the code
// is held by another owner. Barcode is the raw value where the writer knew it.
struct BarcodeConflictError {
  std::string TargetType;  // "item" or "variant"
  std::string TargetID;
  std::string Barcode;
};

// "barcode already assigned to <type> <id>", carrying its detail.
Error NewBarcodeConflictError(std::string_view target_type, std::string_view target_id, std::string_view raw = {});

struct ItemBarcode {
  std::string Barcode;
  bool IsPrimary = false;
  bool operator==(const ItemBarcode&) const = default;
};

// An active item with a SKU and no code of its own.
struct ItemNumberOnly {
  std::string ID;
  std::string SKU;
  std::string Name;
  bool operator==(const ItemNumberOnly&) const = default;
};

struct BarcodeOwnerRef {
  std::string Kind;  // "item" or "variant"
  std::string ID;
  bool operator==(const BarcodeOwnerRef&) const = default;
};

// The barcode operations that read the shop's enabled symbologies: through
// the settings store of one handle, whose cached list it shares. Resolve and
// normalise before opening the write transaction that stores the result: the
// first read may store the default list.
class BarcodeRepo {
 public:
  explicit BarcodeRepo(db::DB& db) : settings_(db) {}

  // One code for a later PutBarcodeTx. A settings read that fails in the
  // storage refuses ("resolve barcode: enabled symbologies: ..."); any other
  // settings failure matches against the default list.
  Result<ResolvedBarcode> ResolveBarcode(const Context& ctx, db::Querier& q, std::string_view raw) const;
  // The stored form of an input, typed or not: a typed EAN-13 must carry its
  // check digit, any other type is kept as given, an untyped code is matched
  // and replaced by its lookup key.
  Result<BarcodeInput> NormalizeBarcode(const Context& ctx, db::Querier& q, BarcodeInput in) const;
  // An input that names an enabled symbology and is already its lookup key.
  Result<BarcodeInput> NormalizeTypedBarcode(const Context& ctx, db::Querier& q, BarcodeInput in) const;
  // Normalises, then adds in one transaction (the caller's, or its own).
  Status AddBarcode(const Context& ctx, db::Querier& q, BarcodeInput in) const;

  // The code as given, else its lookup key.
  Result<bool> BarcodeExists(const Context& ctx, db::Querier& q, std::string_view code) const;
  // The item holding the code, directly or through a variant.
  Result<std::optional<std::string>> ItemIDForBarcode(const Context& ctx, db::Querier& q, std::string_view code) const;
  // From whichever owner holds it; a code stored nowhere is no error.
  Status DeleteBarcode(const Context& ctx, db::Querier& q, std::string_view code) const;

  const settings::SettingsRepo& settings() const { return settings_; }

 private:
  settings::SettingsRepo settings_;
};

}  // namespace cv::catalog
