// "/api/pos/scan": whatever the cashier types or scans, every quick-button
// tap, suggestion chip, scan-choice row and identify pick. The route reads
// the request, answers the look-ups the sale engine's scan rules ask for
// (pos::AnswerScan decides what the code is and acts on the register
// basket) and shows their answer: the basket with a toast in it, but for the
// choices, the pickers, the weight prompt and the receipt redirect.

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/l10n/currency.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/pages/checkout/stock_short.h"
#include "internal/pages/deps.h"
#include "internal/pages/errors.h"
#include "internal/pages/json_text.h"
#include "internal/pages/orderstatus/order_changes.h"
#include "internal/pages/pluginjobs/identify_slot.h"
#include "internal/pages/salescreen/gift_voucher_sale.h"
#include "internal/pages/salescreen/pos_api.h"
#include "internal/pages/salescreen/pos_internal.h"
#include "internal/pages/salescreen/pos_stores.h"
#include "internal/pages/salescreen/weight_prompt.h"
#include "internal/pages/voucher_lookup.h"
#include "internal/pos/scan_rules.h"
#include "internal/pos/service.h"
#include "internal/render/render.h"
#include "internal/sales/quantities.h"
#include "platform/http/http.h"
#include "platform/http/json.h"
#include "platform/http/values.h"

namespace cv::pages::salescreen {

namespace {

struct scanRequest {
  pos::ScanRequest scan;
  // A number the scan cannot take ("qty_out_of_range", "qty_too_fine",
  // "number_out_of_range"):
  // the request is refused whole, with nothing added.
  std::string refused;
};

std::string_view scanQtyRefusalCode(pos::ScanQtyRefusal why) {
  switch (why) {
    case pos::ScanQtyRefusal::kNotAQuantity: return "qty_invalid";
    case pos::ScanQtyRefusal::kTooFine: return "qty_too_fine";
    case pos::ScanQtyRefusal::kTooLarge: return "qty_out_of_range";
  }
  return "qty_invalid";
}

scanRequest readScanRequest(http::Request& r) {
  scanRequest read;
  pos::ScanRequest& in = read.scan;
  std::optional<std::string> weight;  // the weight prompt's post, as typed
  std::expected<double, std::string_view> qty = 1.0;
  if (r.header().Get("Content-Type").find("application/json") != std::string_view::npos) {
    // A body that does not decode leaves every field at its default; one
    // whose number no double holds is refused.
    auto body = http::ReadJSON(r, 64 << 10);
    if (!body && Is(body.error(), http::ErrJSONNumberOutOfRange)) read.refused = "number_out_of_range";
    if (body && body->is_object()) {
      in.Code = jsonText(*body, "code");
      in.CustomerID = jsonText(*body, "customerId");
      in.Src = jsonText(*body, "src");
      in.Kind = jsonText(*body, "kind");
      if (body->contains(std::string(kWeightField))) weight = jsonText(*body, kWeightField);
      if (auto it = body->find("qty"); it != body->end() && !it->is_null()) {
        if (it->is_number()) {
          auto q = pos::ScanQty(it->get<double>());
          qty = q ? std::expected<double, std::string_view>(*q) : std::unexpected(scanQtyRefusalCode(q.error()));
        } else if (it->is_string()) {
          qty = askedScanQty(it->get<std::string>());
        } else {
          qty = std::unexpected(std::string_view("qty_invalid"));
        }
      }
    }
  } else {
    r.ParseForm().Ignore("a body that does not parse reads as an empty form, which the checks below treat as missing");
    in.Code = r.FormValue("code");
    qty = askedScanQty(r.FormValue("qty"));
    in.CustomerID = r.FormValue("customerId");
    in.Src = r.FormValue("src");
    in.Kind = r.FormValue("kind");
    in.GiftVoucherRepost = r.FormValue("gv") == "1";
    if (r.form().Has(kWeightField)) weight = r.FormValue(kWeightField);
  }
  if (qty) {
    in.Qty = *qty;
  } else if (read.refused.empty()) {
    read.refused = std::string(qty.error());
  }
  in.Code = std::string(TrimSpace(in.Code));
  in.CustomerID = std::string(TrimSpace(in.CustomerID));
  if (weight) in.Weight = readTypedWeight(*weight);
  return read;
}

// A number the scan cannot take is refused before the basket is touched:
// on the sale screen as the basket with the refusal as its toast, as every
// scan that adds nothing; to any other caller 400 with what was wrong, as
// the JSON envelope to a JSON caller.
bool refuseScanNumber(const Deps& deps, http::ResponseWriter& w, http::Request& r, const scanRequest& in) {
  if (in.refused.empty()) return false;
  const std::string locale = l10n::ResolveLocale(w, r);
  const std::string text = l10n::T(locale, in.refused == "number_out_of_range" ? "common.error.number_out_of_range"
                                                                                : scanQtyRefusalKey(in.refused))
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

// A voucher as the main till has it, where this till follows one: its
// balance counts, and a voucher sold on another till is known there. When
// the main till does not answer, this till's own copy is only the balance it
// last knew, and is shown as that; a store that cannot be read finds none.
std::optional<pos::ScannedVoucher> voucherBalance(const Context& ctx, const Deps& deps, std::string_view code) {
  auto shown = voucherAsShown(ctx, deps, TrimSpace(code));
  if (!shown || !shown->Voucher) return std::nullopt;
  const auto& v = *shown->Voucher;
  return pos::ScannedVoucher{v.ID, v.Purpose, v.Status, v.Currency, v.BalanceMinor, shown->Confirmed};
}

// The scan's look-ups, from the till's stores.
class scanLookups final : public pos::ScanLookups {
 public:
  scanLookups(const Deps& deps, const posStores& stores, const Context& ctx) : deps_(deps), stores_(stores), ctx_(ctx) {}

  catalog::ScanKinds CodeKinds(std::string_view code, std::string_view customer_id) override {
    auto kinds = stores_.Codes.ScanCodeKinds(ctx_, *deps_.Db, code, customer_id);
    return kinds ? *kinds : catalog::ScanKinds{};
  }
  std::optional<pos::ScannedVoucher> Voucher(std::string_view code) override { return voucherBalance(ctx_, deps_, code); }
  std::optional<pos::ScannedCustomer> Customer(std::string_view code) override {
    auto c = stores_.Customers.LookupCustomer(ctx_, *deps_.Db, code);
    if (!c) return std::nullopt;
    return pos::ScannedCustomer{c->ID, c->Name};
  }
  std::optional<pos::ScanPromotion> Promotion(std::string_view code, std::string_view customer_id) override {
    auto promo = stores_.Promotions.FindActivePromo(ctx_, *deps_.Db, customer_id, code);
    if (!promo) return std::nullopt;
    return pos::ScanPromotion{promo->Type == "percent", promo->Value};
  }
  std::optional<pos::ScannedReceipt> Receipt(std::string_view code) override {
    auto sale = stores_.SaleDetail.GetSaleDetail(ctx_, *deps_.Db, code);
    if (!sale || !*sale) return std::nullopt;
    return pos::ScannedReceipt{(*sale)->SaleType, (*sale)->Status};
  }
  std::optional<std::string> OrderStatus(std::string_view receipt_no) override {
    return orderstatus::latestOrderStatusForReceipt(ctx_, deps_, *deps_.Db, receipt_no);
  }
  Result<std::vector<catalog::VariantView>> VariantsForSale(std::string_view item_id) override {
    return stores_.Catalog.ItemVariantsForSale(ctx_, *deps_.Db, item_id);
  }
  bool ChecksStockOfAdds() override { return checkout::shopRefusesNegativeStock(ctx_, deps_); }

 private:
  const Deps& deps_;
  const posStores& stores_;
  const Context& ctx_;
};

// The choices between what the code may be, in the screen's words.
std::vector<pos::ScanChoice> choicesShown(std::string_view locale, std::string_view code, const pos::ScanAnswer& a) {
  std::vector<pos::ScanChoice> out;
  for (pos::ScanKind kind : a.Choices) {
    std::string detail(code);
    if (kind == pos::ScanKind::kItem && a.Line) {
      detail = a.Line->Name;
      if (a.Line->PriceCents.Minor() != 0) detail += " · " + l10n::FormatMoneyDisplay(a.Line->PriceCents.Minor(), locale);
    } else if (kind == pos::ScanKind::kVoucher && a.Voucher) {
      const auto& v = *a.Voucher;
      std::string bal = v.Currency.empty() ? l10n::FormatMoneyDisplay(v.Balance, locale)
                                           : l10n::FormatMoneyIn(v.Balance, v.Currency, locale);
      detail = v.Confirmed ? v.ID + " · " + bal : l10n::Tf(locale, "pos.scan_choice.voucher_last_known", v.ID, bal);
    } else if (kind == pos::ScanKind::kCustomer && a.Customer) {
      detail = a.Customer->Name;
    }
    const std::string_view name = pos::ScanKindName(kind);
    out.push_back({std::string(name), l10n::T(locale, fmt::format("pos.scan_choice.{}", name)).str(), std::move(detail)});
  }
  return out;
}

// The notice of a scan's answer: its text and its level.
std::pair<std::string, std::string_view> noticeShown(std::string_view locale, std::string_view code,
                                                     const pos::ScanAnswer& a) {
  using N = pos::ScanNotice;
  const auto money = [&](int64_t minor) { return l10n::FormatMoneyDisplay(minor, locale); };
  switch (a.Notice) {
    case N::kNone: return {};
    case N::kPrompt: return {l10n::T(locale, "pos.toast.scan_prompt").str(), "info"};
    case N::kVariantsUnavailable: return {l10n::T(locale, "modifiers.variant_unavailable").str(), "error"};
    case N::kCustomerLinked: return {l10n::Tf(locale, "pos.toast.customer_linked", a.Customer->Name), "success"};
    case N::kCustomerNotFound: return {l10n::T(locale, "pos.toast.customer_not_found").str(), "error"};
    case N::kVoucherNotFound: return {l10n::Tf(locale, "pos.toast.voucher_scan_not_found", code), "error"};
    case N::kVoucherSinglePurpose: return {l10n::T(locale, "pos.toast.voucher_single_purpose_tender").str(), "error"};
    case N::kVoucherLastKnown:
      return {l10n::Tf(locale, "pos.toast.voucher_scan_last_known", a.Voucher->ID, money(a.Voucher->Balance)), "warn"};
    case N::kVoucherFound:
      return {l10n::Tf(locale, "pos.toast.voucher_scan_found", a.Voucher->ID, money(a.Voucher->Balance)), "success"};
    case N::kVoucherUnusable: return {l10n::Tf(locale, "pos.toast.voucher_scan_unusable", a.Voucher->ID), "error"};
    case N::kPromoApplied: return {l10n::Tf(locale, "pos.toast.promo_applied", code), "success"};
    case N::kReceiptNotCompleted: return {l10n::T(locale, "pos.toast.receipt_not_completed").str(), "info"};
    case N::kReceiptOrderCancelled: return {l10n::T(locale, "pos.toast.receipt_order_cancelled").str(), "info"};
    case N::kTileStale: return {l10n::T(locale, "pos.toast.tile_stale_refreshed").str(), "info"};
    case N::kItemNotFound: return {l10n::T(locale, "pos.toast.item_not_found").str(), "error"};
    case N::kWeightInvalid: return {l10n::T(locale, "pos.weight.invalid").str(), "error"};
  }
  return {};
}

// The variant picker of an item sold by its variants, with its modifiers.
void offerVariantPicker(const Deps& deps, const posStores& stores, http::ResponseWriter& w, http::Request& r,
                        std::string_view locale, const pos::ScanAnswer& a, const pos::ScanRequest& in) {
  const pos::BasketLine& line = *a.Line;
  auto groups = stores.Modifiers.ResolveGroupsForItem(r.context(), *deps.Db, line.ItemID);
  if (!groups) {
    return writeBasketToast(w, r, deps.Engine->Basket(), l10n::T(locale, "modifiers.variant_unavailable").str(),
                            "error");
  }
  w.header().Set("HX-Retarget", "#modifier-modal");
  w.header().Set("HX-Reswap", "innerHTML");
  w.header().Set("HX-Trigger-After-Swap", "open-modifier-modal");
  renderModifierPicker(w, r, line.ItemID, in.Code, line.Name, in.Qty, *groups, a.Variants);
}

// Answers a scan as the rules decided it. A line added is answered with the
// basket alone, whose view finds the request's locale itself; every other
// answer says something in it.
void answerScan(const Deps& deps, const posStores& stores, http::ResponseWriter& w, http::Request& r,
                const pos::ScanRequest& in, pos::ScanAnswer a) {
  using Form = pos::ScanAnswer::Form;
  if (a.form == Form::kBasket && a.Added) {
    if (a.Weighed) w.header().Set("X-CV-Response", "ok");
    return writeBasketAfterAdd(deps, w, r, a.Before, std::move(a.View));
  }
  const std::string locale = l10n::ResolveLocale(w, r);
  switch (a.form) {
    case Form::kGiftVoucher: {
      giftVoucherHandOver hand_over{in.Src, *a.Line, [&](const pos::Basket& b) { writeBasket(w, r, b); }};
      return handleGiftVoucherScan(w, r, deps, locale, in.Code, hand_over);
    }
    case Form::kVariants: return offerVariantPicker(deps, stores, w, r, locale, a, in);
    case Form::kWeight: {
      weightPrompt prompt = weightPromptFor(locale, in.Code, in.Src, *a.Line);
      prompt.Typed = std::move(a.Typed);
      prompt.ErrMsg = noticeShown(locale, in.Code, a).first;
      return renderWeightPrompt(w, r, std::move(prompt));
    }
    case Form::kRedirect:
      w.header().Set("HX-Redirect",
                     (a.Receipt == pos::ReceiptPage::kRefund ? "/refund/" : "/orders/") + http::PathEscape(in.Code));
      w.WriteHeader(200);
      return;
    case Form::kChoices: a.View.ScanChoices = choicesShown(locale, in.Code, a); return writeBasket(w, r, a.View);
    case Form::kBasket: break;
  }
  if (a.Notice == pos::ScanNotice::kTileStale) w.header().Set("HX-Trigger", "buttons-changed");
  auto [text, level] = noticeShown(locale, in.Code, a);
  writeBasketToast(w, r, std::move(a.View), text, level);
}

void serveScan(const Deps& deps, const posStores& stores, http::ResponseWriter& w, http::Request& r,
               const pos::ScanRequest& in) {
  if (!deps.Engine) return LocalizedError(w, r, 503, "basket.error.server");
  pos::ScanEdit edit(*deps.Engine);
  if (!edit) {
    if (deps.Engine->HasPendingTender()) {
      // A blank scan only asks for the basket as it stands.
      if (in.Code.empty()) return writeBasket(w, r, deps.Engine->Basket());
      return writeEditRefused(w, r, *deps.Engine);
    }
    return writeBasketToast(w, r, deps.Engine->Basket(),
                            l10n::T(l10n::ResolveLocale(w, r), "pos.tender.scan_refused").str(), "error");
  }
  scanLookups look(deps, stores, r.context());
  // The answer is written while the scan still holds the basket: a gift
  // voucher's hand-over adds its line there.
  answerScan(deps, stores, w, r, in, pos::AnswerScan(edit, in, look));
}

}  // namespace

std::expected<double, std::string_view> askedScanQty(std::string_view text) {
  if (TrimSpace(text).empty()) return 1.0;
  std::optional<double> read;
  if (auto typed = parseTypedQty(text)) {
    read = *typed;
  } else if (typed.error() == typedQtyError::kUnreadable) {
    read = parseFinite(text);
  }
  if (!read) return std::unexpected(std::string_view("qty_invalid"));
  auto q = pos::ScanQty(*read);
  if (!q) return std::unexpected(scanQtyRefusalCode(q.error()));
  return *q;
}

std::string_view scanQtyRefusalKey(std::string_view code) {
  if (code == "qty_out_of_range") return "pos.error.qty_out_of_range";
  if (code == "qty_too_fine") return "pos.error.qty_too_fine";
  return "pos.error.qty_invalid";
}

void handleScan(const Deps& deps, const posStores& stores, http::ResponseWriter& w, http::Request& r) {
  scanRequest in = readScanRequest(r);
  if (refuseScanNumber(deps, w, r, in)) return;
  serveScan(deps, stores, w, r, in.scan);
}

void handleIdentifyPick(const Deps& deps, const posStores& stores, http::ResponseWriter& w, http::Request& r) {
  if (r.header().Get("Content-Type").find("application/json") != std::string_view::npos) {
    return http::PlainError(w, "Bad Request", 400);
  }
  r.LimitBody(4096);
  if (!r.ParseForm()) return http::PlainError(w, "Bad Request", 400);
  scanRequest in = readScanRequest(r);
  if (refuseScanNumber(deps, w, r, in)) return;
  in.scan.Code = std::string(TrimSpace(r.FormValue("sku")));
  in.scan.Kind = "item";
  serveScan(deps, stores, w, r, in.scan);
  // Whatever the scan answered, the till learns from the pick.
  pluginjobs::learnFromIdentifyPick(deps, r, std::string(TrimSpace(r.FormValue("_job"))), in.scan.Code);
}

}  // namespace cv::pages::salescreen
