// "/api/pos/tender": reads the tender asked for, has the sale engine complete
// the register basket, and answers.

#include "internal/pages/tender/tender.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/auth/middleware.h"
#include "internal/auth/router.h"
#include "internal/base/text.h"
#include "internal/l10n/amount_refusal.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/currency.h"
#include "internal/l10n/translate.h"
#include "internal/pages/authz.h"
#include "internal/pages/deps.h"
#include "internal/pages/checkout/basket_park.h"
#include "internal/pages/checkout/till_tender.h"
#include "internal/pages/sale_services.h"
#include "internal/heldsales/held_sales_repo.h"
#include "internal/pages/checkout/tender_errors.h"
#include "internal/pages/papers/receipt_builder.h"
#include "internal/pages/tender/tender_internal.h"
#include "internal/pos/service.h"
#include "internal/pages/basket_view.h"
#include "internal/money/amount_bound.h"
#include "platform/http/http.h"
#include "platform/http/json.h"

namespace cv::pages::tender {

void handleSaleStatus(const Deps& deps, http::ResponseWriter& w, http::Request& r);

namespace {

constexpr int64_t kTenderBodyBytes = 256 << 10;

// A refusal as the caller reads answers: the JSON envelope for a JSON
// caller, else plain text.
void refuse(http::ResponseWriter& w, http::Request& r, int status, std::string_view code, std::string_view text) {
  if (wantsJSON(r)) return writeTenderJSONError(w, status, code, text);
  http::PlainError(w, std::string(text), status);
}

// An amount the till does not take: the cashier reads the bound in the
// shop's words and language; a program reads the field and the rule beside
// them ("field", "detail").
void refuseAmount(http::ResponseWriter& w, http::Request& r, std::string_view locale, const Error& e) {
  const std::string text = l10n::AmountRefusalText(locale, e).value_or(e.message());
  if (wantsJSON(r)) {
    nlohmann::json extra = {{"detail", e.message()}};
    if (const auto* range = As<money::AmountOutOfRange>(e)) extra["field"] = range->Field;
    return writeTenderJSONError(w, 400, "amount_out_of_range", text, &extra);
  }
  http::PlainError(w, text, 400);
}

void tenderFailed(http::ResponseWriter& w, http::Request& r, std::string_view locale, int status = 500) {
  refuse(w, r, status, "tender_failed", l10n::T(locale, "pos.toast.tender_failed").str());
}

template <typename T>
bool readTenderField(const nlohmann::json& obj, std::string_view key, T& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return false;
    out = it->get<std::string>();
  } else if constexpr (std::is_same_v<T, std::optional<bool>>) {
    if (!it->is_boolean()) return false;
    out = it->get<bool>();
  }
  return true;
}

// An amount of the body, named as the request names it: absent is 0 (a
// leg's: what is left to pay); anything but a whole number of minor units
// within the bound is refused, never read as some other amount.
Status readTenderAmount(const nlohmann::json& obj, std::string_view key, std::string_view field, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  auto v = money::AmountFromJSON(field, *it);
  if (!v) return Fail(v.error());
  out = *v;
  return Ok();
}

// The form's amount: empty is what is due; an amount that cannot be read or
// lies beyond the bound is refused.
Result<int64_t> formAmount(std::string_view text) {
  if (TrimSpace(text).empty()) return int64_t{0};
  return money::ParseAmountMinor("amount", text);
}

// What the signed-in user of the request may do, asked of the request's session.
class requestRights final : public pos::TenderRights {
 public:
  requestRights(const Deps& deps, http::Request& r) : deps_(deps), r_(r) {}
  bool May(std::string_view action) const override { return canPerform(deps_, r_, action); }

 private:
  const Deps& deps_;
  http::Request& r_;
};

// The tender as the engine takes it, from a JSON body or a form post; an
// error for a form amount that cannot be taken.
Result<pos::TenderAsk> tenderAsked(http::Request& r, const tenderBody& body, bool form_ok,
                                   const requestRights& rights) {
  pos::TenderAsk t;
  for (const auto& p : body.Payments) {
    t.Legs.push_back({.Amount = p.Amount, .Method = p.Method, .Currency = p.Currency, .Reference = p.Reference,
                      .Change = p.Change, .Tip = p.Tip, .VoucherID = p.VoucherID, .Reader = p.Reader});
  }
  if (form_ok) {
    auto amount = formAmount(r.FormValue("amount"));
    if (!amount) return Fail(amount.error());
    t.Form = checkout::FormLegAsked{.Method = r.FormValue("method"),
                                    .Amount = *amount,
                                    .VoucherID = r.FormValue("voucher_id"),
                                    .Reader = r.FormValue("reader")};
  }
  t.CardConfirmed = body.CardConfirmed;
  t.VoucherIssues = body.VoucherIssues;
  t.Discount = body.Discount;
  t.RegisterID = body.RegisterID;
  t.CashierID = body.CashierID;
  t.CustomerID = body.CustomerID;
  t.AllowNegativeInventory = body.AllowNegativeInventory;
  if (form_ok) {
    // The sale screen's second try after a refusal: sell beyond stock, and
    // the card the cashier saw paid.
    if (std::string v = r.FormValue("allow_negative_inventory"); !TrimSpace(v).empty()) {
      t.AllowNegativeInventory = checkout::formFlagTruthy(v);
    }
    t.CardConfirmed = checkout::formFlagTruthy(r.FormValue("card_confirmed"));
  }
  t.Note = body.Note;
  if (body.Offline) {
    t.Offline = *body.Offline;
  } else if (form_ok) {
    t.Offline = checkout::formFlagTruthy(r.FormValue("offline_override")) || checkout::formFlagTruthy(r.FormValue("offline"));
  }
  t.ActorID = auth::UserID(r);
  t.Rights = &rights;
  return t;
}

// Goods short of stock: each with its level, and the way on for the person
// at the till.
void writeStockShort(const Deps& deps, http::ResponseWriter& w, http::Request& r, std::string_view locale,
                     const checkout::TenderRefusal& why) {
  if (wantsJSON(r)) {
    nlohmann::json items = nlohmann::json::array();
    for (const auto& i : why.Short) {
      items.push_back({{"name", i.Name}, {"itemId", i.ItemID}, {"variantId", i.VariantID}, {"inStock", i.InStock},
                       {"inSale", i.InSale}});
    }
    nlohmann::json extra = {{"items", std::move(items)}, {"maySellAnyway", why.MaySellAnyway}, {"whoCan", why.WhoCan}};
    return writeTenderJSONError(w, 409, why.Code, l10n::T(locale, why.Key).str(), &extra);
  }
  pos::StockShortPanel panel{.MaySellAnyway = why.MaySellAnyway};
  // A panel's button asked a kept tender: selling anyway asks it again, for
  // the pay dialog holds nothing of it to repeat.
  if (checkout::formFlagTruthy(r.FormValue("again"))) {
    panel.AskAgain = "again";
  } else if (checkout::formFlagTruthy(r.FormValue("retry"))) {
    panel.AskAgain = "retry";
  }
  for (const auto& i : why.Short) panel.Lines.push_back({.Name = i.Name, .InStock = i.InStock, .InSale = i.InSale});
  const std::string separator = l10n::T(locale, "permissions.unlocks_separator").str();
  for (const auto& name : why.WhoCan) panel.WhoCan += (panel.WhoCan.empty() ? "" : separator) + name;
  pos::Basket b = deps.Engine->Basket();
  b.StockShort = std::move(panel);
  w.header().Set("Content-Type", "text/html");
  writeBasket(w, r, b);
}

// Nothing to sell: a pay dialog still open on a sale the till no longer
// holds, mostly one a restart parked. Said in the dialog, in the screen's
// language, with where that sale went; the basket behind it and the parked
// orders are drawn again as the till holds them.
void refuseEmptyBasket(const Deps& deps, const SaleServices& sale, http::ResponseWriter& w, http::Request& r,
                       std::string_view locale) {
  std::string text = l10n::T(locale, "pos.tender.basket_empty").str();
  if (auto parked = sale.Stopped ? sale.Stopped->Get() : std::nullopt; parked && deps.Db) {
    auto held = heldsales::HeldSalesRepo().Get(r.context(), *deps.Db, parked->ID);
    if (held && held->Found) {
      text = l10n::Tf(locale, "pos.tender.parked_at_stop", "\u2068" + checkout::heldLabelIn(parked->Label, locale) + "\u2069");
    }
  }
  if (wantsJSON(r)) return writeTenderJSONError(w, 409, "basket_empty", text);
  w.header().Set("HX-Trigger", R"({"basket-refresh":{},"held-changed":{}})");
  http::PlainError(w, text, 409);
}

// The answer to a tender refused before any money moved.
void writeTenderRefusal(const Deps& deps, const SaleServices& sale, http::ResponseWriter& w, http::Request& r,
                        std::string_view locale, const checkout::TenderRefusal& why) {
  using Kind = checkout::TenderRefusal::Kind;
  switch (why.kind) {
    case Kind::kEmptyBasket:
      return refuseEmptyBasket(deps, sale, w, r, locale);
    case Kind::kBadRequest:
      if (!why.Key.empty()) {
        // In the cashier's words: the method as the pay panel names it, the
        // amount in the shop's money.
        return refuse(w, r, 400, why.Code.empty() ? "bad_request" : why.Code,
                      l10n::TM(locale, why.Key,
                               {{"method", "\u2068" + papers::receiptMethodLabel(locale, why.Method) + "\u2069"},
                                {"amount", "\u2068" + l10n::FormatMoneyDisplay(why.Amount, locale) + "\u2069"}}));
      }
      return refuse(w, r, 400, "bad_request", why.Text);
    case Kind::kDiscountNotPermitted:
      return http::WriteJSONError(w, 403, "forbidden", l10n::T(locale, "pos.error.discount_not_permitted").str());
    case Kind::kBasket: {
      std::string message = why.Arg.empty() ? l10n::T(locale, why.Key).str() : l10n::Tf(locale, why.Key, why.Arg);
      if (wantsJSON(r)) return writeTenderJSONError(w, 409, why.Code, message);
      pos::Basket b = deps.Engine->Basket();
      if (!why.AgeCheckLineKey.empty()) b.AgeCheckOpenKey = why.AgeCheckLineKey;
      w.header().Set("Content-Type", "text/html");
      return writeBasketToast(w, r, std::move(b), std::move(message), "error");
    }
    case Kind::kStockShort:
      return writeStockShort(deps, w, r, locale, why);
    case Kind::kUnavailable:
      return tenderFailed(w, r, locale);
  }
}

void handleTender(const Deps& deps, const SaleServices& sale_services, http::ResponseWriter& w, http::Request& r) {
  std::string locale = l10n::ResolveLocale(w, r);
  if (!deps.Engine) return tenderFailed(w, r, locale, 503);
  pos::Service& basket = *deps.Engine;

  if (!basket.TryBeginTender()) return writeTenderInFlight(w, r);
  struct ender {
    pos::Service& s;
    ~ender() { s.EndTender(); }
  } end{basket};

  tenderBody body;
  bool form_ok = false;
  if (r.header().Get("Content-Type").find("application/json") != std::string::npos) {
    auto text = http::ReadAll(r.body(), kTenderBodyBytes);
    if (!text) return refuse(w, r, 400, "bad_request", "invalid JSON body");
    auto parsed = parseTenderJSON(*text);
    if (!parsed && Is(parsed.error(), money::ErrAmountOutOfRange)) return refuseAmount(w, r, locale, parsed.error());
    if (!parsed) return refuse(w, r, 400, "bad_request", "invalid JSON body");
    body = std::move(*parsed);
  } else {
    form_ok = static_cast<bool>(r.ParseForm());
  }

  const requestRights rights(deps, r);
  auto asked = tenderAsked(r, body, form_ok, rights);
  if (!asked) return refuseAmount(w, r, locale, asked.error());
  // A panel's own buttons ask a tender the till keeps, never one rebuilt
  // from what the page carries: "again" the one the basket is locked on
  // ("Ask the card again", a tap's "Continue"), "retry" the one last asked
  // of the sale as it stands (a tap's "Try again"), each as its first press
  // asked it, by whoever presses it.
  const bool again = form_ok && checkout::formFlagTruthy(r.FormValue("again"));
  const bool retry = form_ok && !again && checkout::formFlagTruthy(r.FormValue("retry"));
  if (again || retry) {
    pos::TenderAsk before = pos::TenderAskAgain(again ? basket.LockedTender() : basket.TenderAsked());
    if (!before.Legs.empty()) {
      before.ActorID = asked->ActorID;
      before.Rights = asked->Rights;
      // "Sell anyway" on the stock refusal of such a press: the same tender
      // beyond stock, for a person who may.
      if (asked->AllowNegativeInventory.value_or(false)) before.AllowNegativeInventory = true;
      *asked = std::move(before);
    } else if (again) {
      // Settled meanwhile: there is nothing to ask.
      w.header().Set("Content-Type", "text/html");
      return writeBasket(w, r, basket.Basket());
    }
    // A retry of a sale changed since its tender was asked is a fresh
    // tender with the panel's method.
  }
  checkout::TillTender till(deps, sale_services);
  auto sale = till.TenderBasket(r.context(), basket, *asked);
  if (!sale) {
    if (const auto* why = As<checkout::TenderRefusal>(sale.error())) {
      return writeTenderRefusal(deps, sale_services, w, r, locale, *why);
    }
    return writeTenderFailure(deps, w, r, sale.error());
  }
  writeTenderSuccess(deps, sale_services, w, r, *sale,
                     {.Printer = till.Printer() ? &till.Printer()->config : nullptr,
                      .Design = till.Design() ? &*till.Design() : nullptr});
}

}  // namespace

Result<tenderBody> parseTenderJSON(std::string_view text) {
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_object()) return Fail(Error("tender body is not a JSON object"));
  tenderBody b;
  if (auto st = readTenderAmount(doc, "discount", "discount", b.Discount); !st) return Fail(st.error());
  bool ok = readTenderField(doc, "registerId", b.RegisterID) &&
            readTenderField(doc, "cashierId", b.CashierID) && readTenderField(doc, "customerId", b.CustomerID) &&
            readTenderField(doc, "allowNegativeInventory", b.AllowNegativeInventory) &&
            readTenderField(doc, "note", b.Note) && readTenderField(doc, "offline", b.Offline);
  std::optional<bool> card_confirmed;
  ok = ok && readTenderField(doc, "cardConfirmed", card_confirmed);
  b.CardConfirmed = card_confirmed.value_or(false);
  if (!ok) return Fail(Error("tender body field of the wrong type"));
  if (auto it = doc.find("payments"); it != doc.end() && !it->is_null()) {
    if (!it->is_array()) return Fail(Error("tender payments are not a list"));
    for (size_t i = 0; i < it->size(); ++i) {
      const auto& p = (*it)[i];
      if (!p.is_object()) return Fail(Error("tender payment is not an object"));
      tenderBodyPayment leg;
      for (auto [key, out] : {std::pair{"amount", &leg.Amount}, {"change", &leg.Change}, {"tip", &leg.Tip}}) {
        if (auto st = readTenderAmount(p, key, fmt::format("payments[{}].{}", i, key), *out); !st) {
          return Fail(st.error());
        }
      }
      bool leg_ok = readTenderField(p, "method", leg.Method) && readTenderField(p, "currency", leg.Currency) &&
                    readTenderField(p, "reference", leg.Reference) &&
                    readTenderField(p, "voucher_id", leg.VoucherID) && readTenderField(p, "reader", leg.Reader);
      if (!leg_ok) return Fail(Error("tender payment field of the wrong type"));
      b.Payments.push_back(std::move(leg));
    }
  }
  if (auto it = doc.find("issue_vouchers"); it != doc.end() && !it->is_null()) {
    if (!it->is_array()) return Fail(Error("tender voucher issues are not a list"));
    b.VoucherIssues = it->size();
  }
  return b;
}

void registerTender(auth::Router& router, const Deps& deps, const SaleServices& sale) {
  // Both change the books: POST only, so the same-origin rule applies.
  router.Handle(
      "POST /api/pos/tender",
      [&deps, &sale](http::ResponseWriter& w, http::Request& r) { handleTender(deps, sale, w, r); },
      auth::kSignedInRoute);
  router.Handle(
      "POST /api/pos/sale/status", [&deps](http::ResponseWriter& w, http::Request& r) { handleSaleStatus(deps, w, r); },
      auth::kSignedInRoute);
}

}  // namespace cv::pages::tender
