#pragma once
// Held-sale snapshots: a basket parked, handed over by a kiosk or a guest
// order, or cleared and recorded leaves the live basket as a BasketSnapshot,
// the JSON payload of a held sale. Tills of every version share held sales,
// so the JSON is a wire format: snake_case keys in a fixed order, empty
// values left out, unknown keys ignored on reading. Plain values; the basket
// side is Service::Snapshot and Service::RestoreHeld (service.h).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/pos/basket.h"
#include "internal/pos/basket_line.h"

namespace cv::pos {

// One basket line without its computed total.
struct SnapshotLine {
  std::string LineKey;
  std::string SKU;
  std::string Name;
  double Qty = 0;
  Money PriceCents;
  Money LineDiscount;
  std::string ImageURL;
  std::string ItemID;
  std::string VariantID;
  int64_t TaxRateBP = 0;
  bool IsWeighed = false;
  std::string TaxCodeID;
  std::vector<SelectedModifier> Modifiers;
  bool QtyFromCode = false;
  bool NoMerge = false;
  std::string OrderType;
  double KitchenSentQty = 0;
  bool AgeRestricted = false;
  std::optional<GiftVoucherLine> GiftVoucher;
  std::string ItemType;
  bool operator==(const SnapshotLine&) const = default;
};

struct BasketSnapshot {
  std::vector<SnapshotLine> Lines;
  std::string DiscountType;
  Money DiscountValue;
  int64_t DiscountPercentBP = 0;
  std::string CustomerID;
  std::string CustomerName;
  std::string OrderType;  // "takeaway", "mixed" or eat-in (empty)
  std::string TableID;
  std::string TableLabel;
  Money Total;  // as recomputed when taken; never trusted on restore
  std::string DisplayNo;
  std::string TrackingToken;
  std::string CustomerLocale;
  std::vector<ByHandLine> AddByHand;
  bool operator==(const BasketSnapshot&) const = default;
};

// Where a restored basket came from; all empty when it did not come from a
// held sale.
struct HeldOrigin {
  std::string ID;
  std::string Label;
  std::string CreatedAt;  // when the held sale was first parked
  bool Claimed = false;   // claimed on the main till for this resume
  bool PrimarySynced = false;
  bool operator==(const HeldOrigin&) const = default;
};

// The JSON payload; "<", ">" and "&" inside texts are written as \u003c,
// \u003e and \u0026.
std::string MarshalSnapshot(const BasketSnapshot& s);
// "lines": null and missing keys read as empty; unknown keys are ignored.
Result<BasketSnapshot> UnmarshalSnapshot(std::string_view json);
// One line as the payload writes it among its "lines", escaped the same way.
std::string MarshalSnapshotLine(const SnapshotLine& l);
Result<SnapshotLine> UnmarshalSnapshotLine(std::string_view json);

// The items a parked basket holds, counted as the live basket counts them.
int64_t SnapshotItemCount(const BasketSnapshot& s);
// The same of a held sale's stored payload; line_count (the lines it was
// stored with) when the payload does not read. Every list of held sales
// shows this one count, so an order reads alike on the strip and in the
// open orders.
int64_t HeldItemCount(std::string_view payload, int64_t line_count);

// The part of a line not yet sent to the kitchen (never below 0).
double KitchenPendingQty(const BasketLine& line);

}  // namespace cv::pos
