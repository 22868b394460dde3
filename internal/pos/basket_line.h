#pragma once
// One line of a live basket, as the resolvers hand it to the basket and as
// the basket's views carry it. Plain values; a line inside a Service is only
// ever touched under that basket's lock, and every line handed out is a copy.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/money/money.h"
#include "internal/sales/sale_rows.h"

namespace cv::pos {

using money::Money;
using sales::SelectedModifier;

inline constexpr std::string_view kTakeaway = "takeaway";
inline constexpr std::string_view kGiftVoucherItemType = "gift_voucher";
inline constexpr std::string_view kMultiPurpose = "multi_purpose";
inline constexpr std::string_view kSinglePurpose = "single_purpose";

// The limits of the gift vouchers one sale sells: a voucher's value in minor
// units, its number and holder in bytes, and the vouchers per sale.
inline constexpr int64_t kGiftVoucherMaxMinor = 100000000;
inline constexpr size_t kGiftVoucherNumberMaxBytes = 64;
inline constexpr size_t kGiftVoucherHolderMaxBytes = 200;
inline constexpr int kGiftVoucherLinesPerSale = 50;

// The most of one product a scan adds by count: more is no quantity a shop
// sells in one go, and its line total could not be held.
inline constexpr double kMaxScanQty = 1'000'000;

// The voucher a gift-voucher line sells; it is issued when the sale completes.
struct GiftVoucherLine {
  std::string Code;  // the voucher number
  std::string HolderLabel;
  // "multi_purpose" (no tax when sold) or "single_purpose" (taxed when sold).
  std::string Purpose;
  bool TopUp = false;  // adds value to an existing voucher

  bool IsSinglePurpose() const { return Purpose == kSinglePurpose; }
  bool operator==(const GiftVoucherLine&) const = default;
};

// The merge's cache of a line's modifier signature. It is not part of the
// line's value: lines compare equal whatever it holds.
class ModifierSignatureCache {
 public:
  const std::string& Get(const std::vector<SelectedModifier>& mods);
  void Clear() { set_ = false; }
  bool operator==(const ModifierSignatureCache&) const { return true; }

 private:
  std::string sig_;
  bool set_ = false;
};

struct BasketLine {
  // A random UUID given when the line first joins a basket and kept for the
  // line's life; screens address lines by it.
  std::string LineKey;
  std::string SKU;
  std::string Name;
  double Qty = 0;  // fractional for weighed items
  // Unit price, the chosen modifiers' deltas included.
  Money PriceCents;
  Money LineDiscount;  // on the whole line
  Money LineTotal;     // written by the totals, never by callers
  std::string ImageURL;
  std::string ItemID;
  std::string VariantID;
  int64_t TaxRateBP = 0;
  // With a tax code the line's own rate stands as it is, 0 included.
  std::string TaxCodeID;
  bool IsWeighed = false;
  // Change through SetModifiers, which keeps the merge's cache honest.
  std::vector<SelectedModifier> Modifiers;
  // The quantity came from the code itself; a scan's quantity never replaces it.
  bool QtyFromCode = false;
  // Never merged with another line and never increased by a later scan.
  bool NoMerge = false;
  std::string OrderType;  // "takeaway" or empty (eat-in)
  double KitchenSentQty = 0;
  bool AgeRestricted = false;
  std::string ItemType;  // "gift_voucher" marks a gift-voucher item
  std::optional<GiftVoucherLine> GiftVoucher;  // on gift-voucher lines only

  ModifierSignatureCache ModSig;

  // The chosen options' ids in byte order, joined with ","; "" without any.
  std::string ModifierSignature() const;
  void SetModifiers(std::vector<SelectedModifier> mods) {
    Modifiers = std::move(mods);
    ModSig.Clear();
  }
  bool IsGiftVoucherItem() const { return ItemType == kGiftVoucherItemType; }
  bool IsGiftVoucherLine() const { return GiftVoucher.has_value(); }

  bool operator==(const BasketLine&) const = default;
};

// "takeaway" stays; every other order type is eat-in, the empty text.
inline std::string_view NormalizeOrderType(std::string_view t) { return t == kTakeaway ? kTakeaway : ""; }
inline bool SameTakeaway(std::string_view a, std::string_view b) { return (a == kTakeaway) == (b == kTakeaway); }

}  // namespace cv::pos
