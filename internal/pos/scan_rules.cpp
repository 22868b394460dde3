/*
 * Works out what one scanned, typed or tapped code means, applies it to the basket and returns a
 * single answer for the screen. AnswerScan settles the kind first, from the request or from the
 * look-ups, then tries the possible meanings in a fixed order until one answers. Its helpers share
 * one scanReads, so a voucher or customer is looked up at most once per scan. AnswerScan takes a
 * ScanEdit, which begins the basket edit when built and ends it when destroyed, so the caller
 * holds one across the call. The quantity functions stand apart and turn doubles into checked
 * quantities.
 */
#include "internal/pos/scan_rules.h"

#include <algorithm>
#include <cmath>

#include "internal/base/text.h"
#include "internal/pos/order_status.h"
#include "internal/pos/service.h"
#include "internal/pos/tender.h"
#include "internal/sales/quantities.h"

namespace cv::pos {

namespace {

struct kindName {
  ScanKind kind;
  std::string_view name;
};
// Read in both directions. kUnsaid has no row, so an unknown name becomes kUnsaid and kUnsaid has
// an empty name.
constexpr kindName kKindNames[] = {
    {ScanKind::kItem, "item"},   {ScanKind::kVoucher, "voucher"}, {ScanKind::kCustomer, "customer"},
    {ScanKind::kPromo, "promo"}, {ScanKind::kReceipt, "receipt"},
};

std::string upperTrimmed(std::string_view code) {
  std::string s(TrimSpace(code));
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

bool deviceRead(std::string_view src) { return src == "scanner" || src == "camera"; }

// The look-ups of one scan, each made once however many rules ask it.
class scanReads {
 public:
  // Keeps references and a view, so the code's storage must outlive this object; AnswerScan passes
  // the request's own string.
  scanReads(ScanLookups& look, Service& basket, std::string_view code) : look_(look), basket_(basket), code_(code) {}

  const std::optional<ScannedVoucher>& voucher() {
    if (!voucher_) voucher_ = look_.Voucher(code_);
    return *voucher_;
  }
  const std::optional<ScannedCustomer>& customer() {
    if (!customer_) customer_ = look_.Customer(code_);
    return *customer_;
  }
  bool voucherRead() const { return voucher_.has_value(); }
  ScanLookups& look() { return look_; }
  Service& basket() { return basket_; }
  std::string_view code() const { return code_; }

 private:
  ScanLookups& look_;
  Service& basket_;
  std::string_view code_;
  // The outer optional says whether the look-up was made, the inner one whether it found anything,
  // so a miss is remembered as well as a hit.
  std::optional<std::optional<ScannedVoucher>> voucher_;
  std::optional<std::optional<ScannedCustomer>> customer_;
};

ScanAnswer basketAnswer(Service& basket, ScanNotice notice) {
  ScanAnswer a;
  a.Notice = notice;
  // The view is taken here, so callers change the basket first and call this afterwards.
  a.View = basket.Basket();
  return a;
}

ScanAnswer addedAnswer(Basket view, std::vector<BasketLine> before) {
  ScanAnswer a;
  a.View = std::move(view);
  a.Added = true;
  a.Before = std::move(before);
  return a;
}

// What the code may be when the screen did not say: each candidate on its
// own, in the order they are offered.
struct candidates {
  CodeResolution resolution;
  // Set only by an exact match. A code known just from the scan cache or the basket's lines counts
  // as an item but leaves this empty.
  std::optional<BasketLine> item_line;
  std::vector<ScanKind> kinds;
};

candidates findCandidates(scanReads& reads, bool device) {
  Service& basket = reads.basket();
  const std::string_view code = reads.code();
  candidates out;
  // The second argument is true for anything but a scanner or camera, and lets the resolution
  // match by name.
  out.resolution = basket.ResolveCode(code, !device);
  // Only an exact match makes the code an item beside its other kinds.
  bool item = false;
  if (out.resolution.Line && !out.resolution.ByName) {
    item = true;
    out.item_line = out.resolution.Line;
  } else {
    item = basket.HasScanCache(code) || basket.HasLine(code);
  }
  const catalog::ScanKinds flags = reads.look().CodeKinds(code, basket.CustomerID());
  // The flag is tested first, so an unflagged code causes no voucher look-up and voucherRead()
  // stays false.
  const bool voucher = flags.Voucher && reads.voucher().has_value();
  const bool customer = LooksLikeCustomerCode(code) && reads.customer().has_value();
  if (item) out.kinds.push_back(ScanKind::kItem);
  if (voucher) out.kinds.push_back(ScanKind::kVoucher);
  if (customer) out.kinds.push_back(ScanKind::kCustomer);
  if (flags.Promotion) out.kinds.push_back(ScanKind::kPromo);
  if (flags.Receipt) out.kinds.push_back(ScanKind::kReceipt);
  return out;
}

ScanAnswer voucherAnswer(Service& basket, const std::optional<ScannedVoucher>& v) {
  if (!v) return basketAnswer(basket, ScanNotice::kVoucherNotFound);
  ScanNotice notice = ScanNotice::kVoucherUnusable;
  // The order decides the notice: a single-purpose voucher is reported as such even when it is
  // also unconfirmed or empty. Only the last branch changes the basket. A confirmed, active
  // voucher with Balance 500 becomes pending for 500 minor units, while one with Balance 0 stays
  // kVoucherUnusable.
  if (v->Purpose == kSinglePurpose) {
    notice = ScanNotice::kVoucherSinglePurpose;
  } else if (!v->Confirmed) {
    // A balance the main till did not confirm is never offered as the one to pay with.
    notice = ScanNotice::kVoucherLastKnown;
  } else if (v->Status == "active" && v->Balance > 0) {
    basket.SetPendingVoucher(v->ID, Money::FromMinor(v->Balance));
    notice = ScanNotice::kVoucherFound;
  }
  ScanAnswer a = basketAnswer(basket, notice);
  a.Voucher = v;
  return a;
}

ScanAnswer customerAnswer(scanReads& reads) {
  Service& basket = reads.basket();
  const auto& c = reads.customer();
  if (!c) return basketAnswer(basket, ScanNotice::kCustomerNotFound);
  basket.SetCustomer(c->ID, c->Name);
  ScanAnswer a = basketAnswer(basket, ScanNotice::kCustomerLinked);
  a.Customer = c;
  return a;
}

// An item sold by variants that have a code to sell them by: their answer.
// An item whose variants have none is marked, so that later scans of it
// read them no more; one the resolution already knew to have none is never read.
std::optional<ScanAnswer> variantsAnswer(scanReads& reads, const CodeResolution& found) {
  const BasketLine& line = *found.Line;
  Service& basket = reads.basket();
  // Skipped when the code already names a variant, has no item to list variants for, or carries
  // its own quantity.
  if (!line.VariantID.empty() || line.ItemID.empty() || line.QtyFromCode || basket.HasNoSellableVariants(line.ItemID)) {
    return std::nullopt;
  }
  if (found.NoCodedVariants) {
    basket.MarkNoSellableVariants(line.ItemID);
    return std::nullopt;
  }
  auto variants = reads.look().VariantsForSale(line.ItemID);
  // A failed read is answered but does not mark the item, so the next scan asks again.
  if (!variants) return basketAnswer(basket, ScanNotice::kVariantsUnavailable);
  const bool sellable = std::any_of(variants->begin(), variants->end(),
                                    [](const catalog::VariantView& v) { return !v.Barcode.empty() || !v.SKU.empty(); });
  if (!sellable) {
    basket.MarkNoSellableVariants(line.ItemID);
    return std::nullopt;
  }
  ScanAnswer a;
  a.form = ScanAnswer::Form::kVariants;
  a.Line = line;
  // One variant with a barcode or SKU is enough, and then the whole list goes out, including
  // variants that have neither.
  a.Variants = std::move(*variants);
  return a;
}

// A weighed item is sold by what it weighs, never by a count: it is asked
// for, and added once a weight a line takes comes back.
ScanAnswer weightAnswer(Service& basket, const ScanRequest& in, const CodeResolution& item,
                        std::vector<BasketLine> before) {
  ScanAnswer a;
  a.form = ScanAnswer::Form::kWeight;
  a.Line = item.Line;
  if (!in.Weight) return a;
  a.Typed = in.Weight->Shown;
  // A missing Kg and a weight WeighedLineQty refuses both end as kWeightInvalid, with the typed
  // text kept in the form.
  const std::optional<double> qty = in.Weight->Kg ? WeighedLineQty(*in.Weight->Kg) : std::nullopt;
  if (!qty) {
    a.Notice = ScanNotice::kWeightInvalid;
    return a;
  }
  // The weight replaces the request's Qty, which is not used for a weighed item.
  auto added = basket.ScanResolvedWithResult(in.Code, *qty, item);
  if (!added.Found) {
    a.Notice = ScanNotice::kItemNotFound;
    return a;
  }
  ScanAnswer done = addedAnswer(std::move(added.View), std::move(before));
  done.Weighed = true;
  return done;
}

std::optional<ScanAnswer> promoAnswer(scanReads& reads, ScanKind kind) {
  if (kind != ScanKind::kUnsaid && kind != ScanKind::kPromo) return std::nullopt;
  Service& basket = reads.basket();
  auto promo = reads.look().Promotion(reads.code(), basket.CustomerID());
  if (!promo) return std::nullopt;
  // Percent decides how Value is read: as a percentage, or as an amount in minor units.
  if (promo->Percent) {
    basket.SetDiscountPercent(promo->Value).Ignore("only a value below zero is refused, and that changes nothing");
  } else {
    basket.SetDiscount(Money::FromMinor(promo->Value))
        .Ignore("only a value below zero is refused, and that changes nothing");
  }
  return basketAnswer(basket, ScanNotice::kPromoApplied);
}

// A completed sale's receipt opens its order while the order is being
// prepared, else its refund.
std::optional<ScanAnswer> receiptAnswer(scanReads& reads, ScanKind kind) {
  if (kind != ScanKind::kUnsaid && kind != ScanKind::kReceipt) return std::nullopt;
  auto sale = reads.look().Receipt(reads.code());
  if (!sale) return std::nullopt;
  if (sale->SaleType != "sale" || sale->Status != "completed") {
    return basketAnswer(reads.basket(), ScanNotice::kReceiptNotCompleted);
  }
  auto status = reads.look().OrderStatus(reads.code());
  if (status && *status == kOrderStatusCancelled) return basketAnswer(reads.basket(), ScanNotice::kReceiptOrderCancelled);
  ScanAnswer a;
  a.form = ScanAnswer::Form::kRedirect;
  // No order status, or a collected order, leads to the refund; any other status leads to the
  // order, cancelled ones having returned above.
  a.Receipt = !status || *status == kOrderStatusCollected ? ReceiptPage::kRefund : ReceiptPage::kOrder;
  return a;
}

}  // namespace

ScanKind ScanKindNamed(std::string_view name) {
  for (const auto& k : kKindNames) {
    if (k.name == name) return k.kind;
  }
  return ScanKind::kUnsaid;
}

std::string_view ScanKindName(ScanKind kind) {
  for (const auto& k : kKindNames) {
    if (k.kind == kind) return k.name;
  }
  return {};
}

bool LooksLikeCustomerCode(std::string_view code) {
  std::string up = upperTrimmed(code);
  // Also guards the read of up[3] below: "LOY" stops here, "LOY7" passes on its digit, and "LOYAL"
  // is refused.
  if (up.size() < 4) return false;
  if (up.starts_with("CUST") || up.starts_with("LOY-")) return true;
  return up.starts_with("LOY") && up[3] >= '0' && up[3] <= '9';
}

bool LooksLikeVoucherCode(std::string_view code) { return upperTrimmed(code).starts_with("GS-"); }

std::expected<double, ScanQtyRefusal> ScanQty(double qty) {
  // NaN needs the isfinite test, because comparing it with 0 is false and would let it through.
  if (!std::isfinite(qty) || qty <= 0) return std::unexpected(ScanQtyRefusal::kNotAQuantity);
  if (qty > kMaxScanQty) return std::unexpected(ScanQtyRefusal::kTooLarge);
  auto exact = sales::ExactQty(qty);
  // Above 0 and yet no thousandth: finer than the till counts.
  if (!exact || *exact <= 0) return std::unexpected(ScanQtyRefusal::kTooFine);
  return *exact;
}

std::optional<int64_t> WeighedGrams(double kg) {
  auto grams = sales::ExactQtyThousandths(kg);
  // Thousandths of a kilogram are grams, so 1.25 kg gives 1250. Zero is accepted here and refused
  // by WeighedLineQty.
  if (!grams || *grams < 0 || *grams > kMaxWeighedGrams) return std::nullopt;
  return grams;
}

std::optional<double> WeighedLineQty(double kg) {
  auto grams = WeighedGrams(kg);
  if (!grams || *grams < 1) return std::nullopt;
  // The cast comes before the division: 1250 gives 1.25, where integer division would give 1.
  return static_cast<double>(*grams) / 1000;
}

ScanEdit::ScanEdit(Service& basket) : basket_(basket), held_(basket.BeginBasketEdit()) {}

ScanEdit::~ScanEdit() {
  // An edit this object did not get to begin is not ended here.
  if (held_) basket_.EndBasketEdit();
}

ScanAnswer AnswerScan(const ScanEdit& edit, const ScanRequest& in, ScanLookups& look) {
  Service& basket = edit.Basket();
  // Set before any look-up, since code kinds and promotions are asked for with the basket's
  // customer. An empty ID leaves that customer as it is.
  if (!in.CustomerID.empty()) basket.SetCustomerID(in.CustomerID);
  const std::string& code = in.Code;
  if (code.empty()) return basketAnswer(basket, ScanNotice::kPrompt);
  scanReads reads(look, basket, code);

  // What the code is: as the screen said, an item for a tile, else what the look-ups find.
  ScanKind kind = ScanKindNamed(in.Kind);
  if (kind == ScanKind::kUnsaid && (in.Src == "tile" || in.GiftVoucherRepost)) kind = ScanKind::kItem;
  // A scanner's or a camera's read adds an item by its exact code, never by
  // a name that happens to contain it.
  const bool device = deviceRead(in.Src);
  std::optional<CodeResolution> resolution;
  bool carried_voucher = false;
  if (kind == ScanKind::kUnsaid) {
    candidates found = findCandidates(reads, device);
    // With two or more meanings nothing is added or linked; the code, quantity and source go into
    // the view beside the choices.
    if (found.kinds.size() >= 2) {
      ScanAnswer a = basketAnswer(basket, ScanNotice::kNone);
      a.form = ScanAnswer::Form::kChoices;
      a.View.ScanChoiceCode = code;
      a.View.ScanChoiceQty = in.Qty;
      a.View.ScanChoiceSrc = in.Src;
      a.Choices = std::move(found.kinds);
      a.Line = std::move(found.item_line);
      // Asking voucherRead() first avoids a look-up that finding the candidates had no need to
      // make.
      a.Voucher = reads.voucherRead() ? reads.voucher() : std::nullopt;
      a.Customer = LooksLikeCustomerCode(code) ? reads.customer() : std::nullopt;
      return a;
    }
    if (found.kinds.size() == 1) {
      kind = found.kinds.front();
      // Lets a voucher without the "GS-" prefix be answered before the code is tried as an item.
      // With no candidates the kind stays unsaid and every step below is still open.
      carried_voucher = kind == ScanKind::kVoucher;
    }
    resolution = std::move(found.resolution);
  }

  const bool item_kind = kind == ScanKind::kUnsaid || kind == ScanKind::kItem;
  // Reuses the resolution from the candidates when there is one. From here an item or unsaid kind
  // always has a resolution, which the dereferences below rely on.
  if (item_kind && !resolution) resolution = basket.ResolveCode(code, !device);
  const std::optional<BasketLine> line = item_kind ? resolution->Line : std::nullopt;
  // A device read needs a resolved line before it may add; a typed code may still try without one.
  const bool may_add = item_kind && (!device || line.has_value());

  if (line && line->IsGiftVoucherItem()) {
    ScanAnswer a;
    a.form = ScanAnswer::Form::kGiftVoucher;
    a.Line = line;
    return a;
  }
  if (line) {
    if (auto picker = variantsAnswer(reads, *resolution)) return std::move(*picker);
  }
  // Copied before any add, so the answer can show the lines as they were; left empty when stock is
  // not checked.
  std::vector<BasketLine> before = look.ChecksStockOfAdds() ? basket.Lines() : std::vector<BasketLine>{};
  if (may_add && line && line->IsWeighed && !line->QtyFromCode) {
    return weightAnswer(basket, in, *resolution, std::move(before));
  }
  // Comes before the customer and voucher tests, so a code already known as an item is added even
  // if it is shaped like one of those.
  if (may_add && (basket.HasScanCache(code) || basket.HasLine(code))) {
    return addedAnswer(basket.ScanResolvedWithResult(code, in.Qty, *resolution).View, std::move(before));
  }
  const bool voucher_kind = kind == ScanKind::kUnsaid || kind == ScanKind::kVoucher;
  // A customer-shaped code ends here, found or not, and is not tried as a new item.
  if ((kind == ScanKind::kUnsaid || kind == ScanKind::kCustomer) && LooksLikeCustomerCode(code)) {
    return customerAnswer(reads);
  }
  // A "GS-" code is answered as a voucher even when none is found.
  if (carried_voucher || (voucher_kind && LooksLikeVoucherCode(code))) return voucherAnswer(basket, reads.voucher());
  if (may_add) {
    auto added = basket.ScanResolvedWithResult(code, in.Qty, *resolution);
    if (added.Found) return addedAnswer(std::move(added.View), std::move(before));
  }
  // Other codes reach the voucher look-up only after the item add failed, and answer here only if
  // a voucher exists.
  if (voucher_kind && reads.voucher()) return voucherAnswer(basket, reads.voucher());
  if (auto promo = promoAnswer(reads, kind)) return std::move(*promo);
  if (auto receipt = receiptAnswer(reads, kind)) return std::move(*receipt);
  return basketAnswer(basket, in.Src == "tile" ? ScanNotice::kTileStale : ScanNotice::kItemNotFound);
}

}  // namespace cv::pos
