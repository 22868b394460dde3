// "/api/pos/scan": whatever the cashier types or scans, every quick-button
// tap, suggestion chip, scan-choice row and identify pick. The route decides
// what the code is and acts on the register basket; every answer but the
// picker and the receipt redirect is the basket with a toast in it.

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/l10n/currency.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/pages/deps.h"
#include "internal/pages/voucher_lookup.h"
#include "internal/pages/errors.h"
#include "internal/pages/salescreen/gift_voucher_sale.h"
#include "internal/pages/json_text.h"
#include "internal/pages/orderstatus/order_changes.h"
#include "internal/pages/pluginjobs/identify_slot.h"
#include "internal/pages/salescreen/pos_api.h"
#include "internal/pages/salescreen/pos_internal.h"
#include "internal/pages/salescreen/pos_stores.h"
#include "internal/pages/salescreen/weight_prompt.h"
#include "internal/pos/basket_line.h"
#include "internal/pos/order_status.h"
#include "internal/render/render.h"
#include "internal/pos/service.h"
#include "internal/vouchers/voucher_repo.h"
#include "platform/http/http.h"
#include "platform/http/json.h"
#include "platform/http/values.h"

namespace cv::pages::salescreen {

namespace {

struct scanRequest {
  std::string code;
  double qty = 1;
  // A number the scan cannot take ("qty_out_of_range", "number_out_of_range"):
  // the request is refused whole, with nothing added.
  std::string refused;
  std::string customer_id;
  std::string src;
  std::string kind;
  bool gift_voucher_repost = false;  // "gv" = "1"
  std::optional<std::string> weight;  // the weight prompt's post, as typed
};

scanRequest readScanRequest(http::Request& r) {
  scanRequest in;
  if (r.header().Get("Content-Type").find("application/json") != std::string_view::npos) {
    // A body that does not decode leaves every field at its default; one
    // whose number no double holds is refused.
    auto body = http::ReadJSON(r, 64 << 10);
    if (!body && Is(body.error(), http::ErrJSONNumberOutOfRange)) in.refused = "number_out_of_range";
    if (body && body->is_object()) {
      in.code = jsonText(*body, "code");
      in.customer_id = jsonText(*body, "customerId");
      in.src = jsonText(*body, "src");
      in.kind = jsonText(*body, "kind");
      if (body->contains(std::string(kWeightField))) in.weight = jsonText(*body, kWeightField);
      if (auto it = body->find("qty"); it != body->end()) {
        if (it->is_number()) {
          double q = it->get<double>();
          in.qty = std::isfinite(q) && q > 0 ? q : 1;
        } else if (it->is_string()) {
          in.qty = positiveQtyOr1(it->get<std::string>());
        }
      }
    }
  } else {
    r.ParseForm().Ignore("a body that does not parse reads as an empty form, which the checks below treat as missing");
    in.code = r.FormValue("code");
    in.qty = positiveQtyOr1(r.FormValue("qty"));
    in.customer_id = r.FormValue("customerId");
    in.src = r.FormValue("src");
    in.kind = r.FormValue("kind");
    in.gift_voucher_repost = r.FormValue("gv") == "1";
    if (r.form().Has(kWeightField)) in.weight = r.FormValue(kWeightField);
  }
  if (in.qty > pos::kMaxScanQty) in.refused = "qty_out_of_range";
  in.code = std::string(TrimSpace(in.code));
  in.customer_id = std::string(TrimSpace(in.customer_id));
  return in;
}

// A number the scan cannot take is refused before the basket is touched:
// on the sale screen as the basket with the refusal as its toast, as every
// scan that adds nothing; to any other caller 400 with what was wrong, as
// the JSON envelope to a JSON caller.
bool refuseScanNumber(const Deps& deps, http::ResponseWriter& w, http::Request& r, const scanRequest& in) {
  if (in.refused.empty()) return false;
  const std::string locale = l10n::ResolveLocale(w, r);
  const std::string text =
      l10n::T(locale, in.refused == "qty_out_of_range" ? "pos.error.qty_out_of_range" : "common.error.number_out_of_range")
          .str();
  if (r.header().Get("HX-Request") == "true" && deps.Engine) {
    writeBasketToast(w, r, deps.Engine->Basket(), text, "error");
  } else if (jsonCaller(r)) {
    http::WriteJSONError(w, 400, in.refused, text);
  } else {
    render::RefuseText(w, text, 400);
  }
  return true;
}

bool knownKind(std::string_view k) {
  return k == "item" || k == "promo" || k == "receipt" || k == "voucher" || k == "customer";
}

// A voucher as the main till has it, where this till follows one: its
// balance counts, and a voucher sold on another till is known there. When
// the main till does not answer, this till's own copy is only the balance it
// last knew, and is shown as that; a store that cannot be read finds none.
struct voucherRecord {
  std::string ID;
  std::string Purpose;
  std::string Status;
  std::string Currency;
  int64_t Balance = 0;
  bool Confirmed = true;
};
std::optional<voucherRecord> voucherBalance(const Context& ctx, const Deps& deps, std::string_view code) {
  auto shown = voucherAsShown(ctx, deps, TrimSpace(code));
  if (!shown || !shown->Voucher) return std::nullopt;
  const auto& v = *shown->Voucher;
  return voucherRecord{v.ID, v.Purpose, v.Status, v.Currency, v.BalanceMinor, shown->Confirmed};
}

struct scanAnswers {
  std::vector<pos::ScanChoice> choices;
  // The code's one look-up, carried to the line it adds: exact for a code
  // from a device, else with the name match behind it.
  pos::CodeResolution resolution;
  std::optional<voucherRecord> voucher;
};

scanAnswers resolveScanAnswers(const Context& ctx, const Deps& deps, const posStores& stores, std::string_view locale,
                               std::string_view code, bool device) {
  pos::Service& basket = *deps.Engine;
  scanAnswers out;
  out.resolution = basket.ResolveCode(code, !device);
  bool item = false;
  std::string item_detail;
  // Only an exact match makes the code an item beside its other kinds.
  if (const auto& line = out.resolution.Line; line && !out.resolution.ByName) {
    item = true;
    item_detail = line->Name;
    if (line->PriceCents.Minor() != 0) {
      item_detail += " · " + l10n::FormatMoneyDisplay(line->PriceCents.Minor(), locale);
    }
  } else if (basket.HasScanCache(code) || basket.HasLine(code)) {
    item = true;
    item_detail = std::string(code);
  }
  auto kinds = stores.Codes.ScanCodeKinds(ctx, *deps.Db, code, basket.CustomerID());
  catalog::ScanKinds flags = kinds ? *kinds : catalog::ScanKinds{};
  if (flags.Voucher) out.voucher = voucherBalance(ctx, deps, code);
  std::optional<customers::CustomerMatch> customer;
  if (looksLikeCustomerCode(code)) customer = stores.Customers.LookupCustomer(ctx, *deps.Db, code);

  if (item) out.choices.push_back({"item", l10n::T(locale, "pos.scan_choice.item").str(), item_detail});
  if (out.voucher) {
    std::string bal = out.voucher->Currency.empty()
                          ? l10n::FormatMoneyDisplay(out.voucher->Balance, locale)
                          : l10n::FormatMoneyIn(out.voucher->Balance, out.voucher->Currency, locale);
    out.choices.push_back({"voucher", l10n::T(locale, "pos.scan_choice.voucher").str(),
                           out.voucher->Confirmed
                               ? out.voucher->ID + " · " + bal
                               : l10n::Tf(locale, "pos.scan_choice.voucher_last_known", out.voucher->ID, bal)});
  }
  if (customer) out.choices.push_back({"customer", l10n::T(locale, "pos.scan_choice.customer").str(), customer->Name});
  if (flags.Promotion) out.choices.push_back({"promo", l10n::T(locale, "pos.scan_choice.promo").str(), std::string(code)});
  if (flags.Receipt) out.choices.push_back({"receipt", l10n::T(locale, "pos.scan_choice.receipt").str(), std::string(code)});
  return out;
}

// Where a scanned receipt sends the screen: an address, or a message key.
struct receiptDestination {
  std::string url;
  std::string message_key;
};

// The sale was found by its receipt number; a sale that could not be read
// again (a race with its removal) asks for another scan.
receiptDestination resolveReceiptScanDestination(const Context& ctx, const Deps& deps,
                                                 const Result<std::optional<sales::SaleDetail>>& sale,
                                                 std::string_view code) {
  if (!sale || !*sale) return {{}, "pos.toast.receipt_read_error"};
  if ((*sale)->SaleType != "sale" || (*sale)->Status != "completed") return {{}, "pos.toast.receipt_not_completed"};
  // An order still being prepared opens its own page; one never tracked or
  // already collected goes to its refund.
  auto status = orderstatus::latestOrderStatusForReceipt(ctx, deps, *deps.Db, code);
  if (!status || *status == pos::kOrderStatusCollected) return {"/refund/" + http::PathEscape(code), {}};
  if (*status == pos::kOrderStatusCancelled) return {{}, "pos.toast.receipt_order_cancelled"};
  return {"/orders/" + http::PathEscape(code), {}};
}

void voucherAnswer(http::ResponseWriter& w, http::Request& r, pos::Service& basket, std::string_view locale,
                   std::string_view code, const std::optional<voucherRecord>& v) {
  if (!v) {
    return writeBasketToast(w, r, basket.Basket(), l10n::Tf(locale, "pos.toast.voucher_scan_not_found", code),
                            "error");
  }
  if (v->Purpose == pos::kSinglePurpose) {
    return writeBasketToast(w, r, basket.Basket(), l10n::T(locale, "pos.toast.voucher_single_purpose_tender").str(),
                            "error");
  }
  // A balance the main till did not confirm is never offered as the one to pay with.
  if (!v->Confirmed) {
    return writeBasketToast(w, r, basket.Basket(),
                            l10n::Tf(locale, "pos.toast.voucher_scan_last_known", v->ID,
                                     l10n::FormatMoneyDisplay(v->Balance, locale)),
                            "warn");
  }
  if (v->Status == "active" && v->Balance > 0) {
    basket.SetPendingVoucher(v->ID, money::Money::FromMinor(v->Balance));
    return writeBasketToast(w, r, basket.Basket(),
                            l10n::Tf(locale, "pos.toast.voucher_scan_found", v->ID, l10n::FormatMoneyDisplay(v->Balance, locale)),
                            "success");
  }
  writeBasketToast(w, r, basket.Basket(), l10n::Tf(locale, "pos.toast.voucher_scan_unusable", v->ID), "error");
}

// The choice between what the code may be, when it may be several things.
void offerScanChoices(http::ResponseWriter& w, http::Request& r, pos::Service& basket, const scanRequest& in,
                      std::vector<pos::ScanChoice> choices) {
  pos::Basket b = basket.Basket();
  b.ScanChoices = std::move(choices);
  b.ScanChoiceCode = in.code;
  b.ScanChoiceQty = in.qty;
  b.ScanChoiceSrc = in.src;
  writeBasket(w, r, b);
}

// An item sold by its variants opens the picker; true when answered.
bool offerVariantPicker(const Deps& deps, const posStores& stores, http::ResponseWriter& w, http::Request& r,
                        std::string_view locale, const pos::BasketLine& line, const scanRequest& in) {
  pos::Service& basket = *deps.Engine;
  const Context& ctx = r.context();
  if (!line.VariantID.empty() || line.ItemID.empty() || line.QtyFromCode || basket.HasNoSellableVariants(line.ItemID)) {
    return false;
  }
  auto variants = stores.Catalog.ItemVariantsForSale(ctx, *deps.Db, line.ItemID);
  if (!variants) {
    writeBasketToast(w, r, basket.Basket(), l10n::T(locale, "modifiers.variant_unavailable").str(), "error");
    return true;
  }
  bool sellable = std::any_of(variants->begin(), variants->end(),
                              [](const catalog::VariantView& v) { return !v.Barcode.empty() || !v.SKU.empty(); });
  if (!sellable) {
    basket.MarkNoSellableVariants(line.ItemID);
    return false;
  }
  auto groups = stores.Modifiers.ResolveGroupsForItem(ctx, *deps.Db, line.ItemID);
  if (!groups) {
    writeBasketToast(w, r, basket.Basket(), l10n::T(locale, "modifiers.variant_unavailable").str(), "error");
    return true;
  }
  w.header().Set("HX-Retarget", "#modifier-modal");
  w.header().Set("HX-Reswap", "innerHTML");
  w.header().Set("HX-Trigger-After-Swap", "open-modifier-modal");
  renderModifierPicker(w, r, line.ItemID, in.code, line.Name, in.qty, *groups, *variants);
  return true;
}

void customerAnswer(const Deps& deps, const posStores& stores, http::ResponseWriter& w, http::Request& r,
                    std::string_view locale, std::string_view code) {
  pos::Service& basket = *deps.Engine;
  if (auto c = stores.Customers.LookupCustomer(r.context(), *deps.Db, code)) {
    basket.SetCustomer(c->ID, c->Name);
    return writeBasketToast(w, r, basket.Basket(), l10n::Tf(locale, "pos.toast.customer_linked", c->Name), "success");
  }
  writeBasketToast(w, r, basket.Basket(), l10n::T(locale, "pos.toast.customer_not_found").str(), "error");
}

// A live promotion of this code applies its discount; true when answered.
bool promoAnswer(const Deps& deps, const posStores& stores, http::ResponseWriter& w, http::Request& r,
                 std::string_view locale, std::string_view code, std::string_view kind) {
  pos::Service& basket = *deps.Engine;
  auto promo = stores.Promotions.FindActivePromo(r.context(), *deps.Db, basket.CustomerID(), code);
  if (!promo || !(kind.empty() || kind == "promo")) return false;
  if (promo->Type == "percent") {
    basket.SetDiscountPercent(promo->Value).Ignore("only a value below zero is refused, and that changes nothing");
  } else {
    basket.SetDiscount(money::Money::FromMinor(promo->Value))
        .Ignore("only a value below zero is refused, and that changes nothing");
  }
  writeBasketToast(w, r, basket.Basket(), l10n::Tf(locale, "pos.toast.promo_applied", code), "success");
  return true;
}

// A receipt number sends the screen to the sale's refund; true when answered.
bool receiptAnswer(const Deps& deps, const posStores& stores, http::ResponseWriter& w, http::Request& r,
                   std::string_view locale, std::string_view code) {
  auto sale = stores.SaleDetail.GetSaleDetail(r.context(), *deps.Db, code);
  if (!sale || !*sale) return false;
  receiptDestination dest = resolveReceiptScanDestination(r.context(), deps, sale, code);
  if (!dest.url.empty()) {
    w.header().Set("HX-Redirect", dest.url);
    w.WriteHeader(200);
    return true;
  }
  writeBasketToast(w, r, deps.Engine->Basket(), l10n::T(locale, dest.message_key).str(),
                   dest.message_key == "pos.toast.receipt_read_error" ? "error" : "info");
  return true;
}

void serveScan(const Deps& deps, const posStores& stores, http::ResponseWriter& w, http::Request& r,
               const scanRequest& in) {
  std::string locale = l10n::ResolveLocale(w, r);
  if (!deps.Engine) return LocalizedError(w, r, 503, "basket.error.server");
  pos::Service& basket = *deps.Engine;
  const Context& ctx = r.context();

  if (!basket.BeginBasketEdit()) {
    return writeBasketToast(w, r, basket.Basket(), l10n::T(locale, "pos.tender.scan_refused").str(), "error");
  }
  struct ender {
    pos::Service& s;
    ~ender() { s.EndBasketEdit(); }
  } end{basket};

  if (!in.customer_id.empty()) basket.SetCustomerID(in.customer_id);
  const std::string& code = in.code;
  if (code.empty()) return writeBasketToast(w, r, basket.Basket(), l10n::T(locale, "pos.toast.scan_prompt").str(), "info");

  // What the code is: as the screen said, an item for a tile, else what the stores find.
  std::string kind = knownKind(in.kind) ? in.kind : std::string();
  if (kind.empty() && (in.src == "tile" || in.gift_voucher_repost)) kind = "item";
  // A scanner's or a camera's read adds an item by its exact code, never by
  // a name that happens to contain it.
  const bool device = in.src == "scanner" || in.src == "camera";
  std::optional<pos::CodeResolution> resolution;
  std::optional<voucherRecord> carried_voucher;
  if (kind.empty()) {
    scanAnswers answers = resolveScanAnswers(ctx, deps, stores, locale, code, device);
    if (answers.choices.size() >= 2) return offerScanChoices(w, r, basket, in, std::move(answers.choices));
    if (answers.choices.size() == 1) {
      kind = answers.choices.front().Kind;
      carried_voucher = std::move(answers.voucher);
    }
    resolution = std::move(answers.resolution);
  }

  const bool item_kind = kind.empty() || kind == "item";
  if (item_kind && !resolution) resolution = basket.ResolveCode(code, !device);
  const std::optional<pos::BasketLine> line = item_kind ? resolution->Line : std::nullopt;
  const bool may_add = item_kind && (!device || line.has_value());

  if (line && line->IsGiftVoucherItem()) {
    giftVoucherHandOver hand_over{in.src, *line, [&](const pos::Basket& b) { writeBasket(w, r, b); }};
    return handleGiftVoucherScan(w, r, deps, locale, code, hand_over);
  }
  if (line && offerVariantPicker(deps, stores, w, r, locale, *line, in)) return;
  const std::vector<pos::BasketLine> before = linesBeforeAdd(ctx, deps);
  // A weighed item is sold by what it weighs, never by a count: unless its
  // code carries the weight, the cashier is asked for it first.
  if (may_add && line && line->IsWeighed && !line->QtyFromCode) {
    return handleWeighedScan(w, r, basket, locale, code, in.src, *resolution, in.weight,
                             [&](const pos::Basket& b) { writeBasketAfterAdd(deps, w, r, before, b); });
  }
  if (may_add && (basket.HasScanCache(code) || basket.HasLine(code))) {
    return writeBasketAfterAdd(deps, w, r, before, basket.ScanResolvedWithResult(code, in.qty, *resolution).View);
  }
  if ((kind.empty() || kind == "customer") && looksLikeCustomerCode(code)) {
    return customerAnswer(deps, stores, w, r, locale, code);
  }
  if (carried_voucher) return voucherAnswer(w, r, basket, locale, code, carried_voucher);
  // With a requested kind the main till would be asked next; this build follows none.
  if ((kind.empty() || kind == "voucher") && looksLikeVoucherCode(code)) {
    return voucherAnswer(w, r, basket, locale, code, voucherBalance(ctx, deps, code));
  }
  if (may_add) {
    auto added = basket.ScanResolvedWithResult(code, in.qty, *resolution);
    if (added.Found) return writeBasketAfterAdd(deps, w, r, before, std::move(added.View));
  }
  if (kind.empty() || kind == "voucher") {
    if (auto v = voucherBalance(ctx, deps, code)) return voucherAnswer(w, r, basket, locale, code, v);
  }
  if (promoAnswer(deps, stores, w, r, locale, code, kind)) return;
  if ((kind.empty() || kind == "receipt") && receiptAnswer(deps, stores, w, r, locale, code)) return;

  if (in.src == "tile") {
    w.header().Set("HX-Trigger", "buttons-changed");
    return writeBasketToast(w, r, basket.Basket(), l10n::T(locale, "pos.toast.tile_stale_refreshed").str(), "info");
  }
  writeBasketToast(w, r, basket.Basket(), l10n::T(locale, "pos.toast.item_not_found").str(), "error");
}

std::string upperTrimmed(std::string_view code) {
  std::string s(TrimSpace(code));
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

}  // namespace

bool looksLikeCustomerCode(std::string_view code) {
  std::string up = upperTrimmed(code);
  if (up.empty()) return false;
  if (up.size() >= 4 && (up.starts_with("CUST") || up.starts_with("LOY-"))) return true;
  return up.size() >= 4 && up.starts_with("LOY") && up[3] >= '0' && up[3] <= '9';
}

bool looksLikeVoucherCode(std::string_view code) { return upperTrimmed(code).starts_with("GS-"); }

void handleScan(const Deps& deps, const posStores& stores, http::ResponseWriter& w, http::Request& r) {
  scanRequest in = readScanRequest(r);
  if (refuseScanNumber(deps, w, r, in)) return;
  serveScan(deps, stores, w, r, in);
}

void handleIdentifyPick(const Deps& deps, const posStores& stores, http::ResponseWriter& w, http::Request& r) {
  if (r.header().Get("Content-Type").find("application/json") != std::string_view::npos) {
    return http::PlainError(w, "Bad Request", 400);
  }
  r.LimitBody(4096);
  if (!r.ParseForm()) return http::PlainError(w, "Bad Request", 400);
  scanRequest in = readScanRequest(r);
  if (refuseScanNumber(deps, w, r, in)) return;
  in.code = std::string(TrimSpace(r.FormValue("sku")));
  in.kind = "item";
  serveScan(deps, stores, w, r, in);
  // Whatever the scan answered, the till learns from the pick.
  pluginjobs::learnFromIdentifyPick(deps, r, std::string(TrimSpace(r.FormValue("_job"))), in.code);
}

}  // namespace cv::pages::salescreen
