// "/api/pos/tender": the checks that refuse a sale before any money moves,
// the legs and the sale built from the register basket, then completeTender.

#include "internal/pages/tender/tender.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/auth/middleware.h"
#include "internal/auth/router.h"
#include "internal/base/text.h"
#include "internal/customers/customers_repo.h"
#include "internal/db/db.h"
#include "internal/httpx/request_locale.h"
#include "internal/httpx/translate.h"
#include "internal/identity/auth_repo.h"
#include "internal/logging/logger.h"
#include "internal/pages/authz.h"
#include "internal/pages/deps.h"
#include "internal/pos/gift_voucher_split.h"
#include "internal/pages/checkout/tender_errors.h"
#include "internal/pages/tender/tender_internal.h"
#include "internal/pos/service.h"
#include "internal/pos/tax.h"
#include "internal/pos/till_register.h"
#include "internal/pos/voucher_ledger.h"
#include "internal/sales/payment_methods_repo.h"
#include "internal/settings/settings_repo.h"
#include "internal/tills/registers_repo.h"
#include "internal/pages/checkout/complete_tender.h"
#include "internal/pages/till_role.h"
#include "internal/pos/age_restricted.h"
#include "internal/pages/basket_view.h"
#include "internal/pages/form_values.h"
#include "platform/http/http.h"
#include "platform/http/json.h"

namespace cv::pages::tender {

void handleSaleStatus(const Deps& deps, http::ResponseWriter& w, http::Request& r);

namespace {

using money::Money;

constexpr size_t kMaxVoucherIDBytes = 64;
constexpr int64_t kTenderBodyBytes = 256 << 10;

void tenderFailed(http::ResponseWriter& w, std::string_view locale, int status = 500) {
  http::PlainError(w, httpx::T(locale, "pos.toast.tender_failed").str(), status);
}

template <typename T>
bool readTenderField(const nlohmann::json& obj, std::string_view key, T& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if constexpr (std::is_same_v<T, int64_t>) {
    if (!it->is_number_integer()) return false;
    out = it->get<int64_t>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return false;
    out = it->get<std::string>();
  } else if constexpr (std::is_same_v<T, std::optional<bool>>) {
    if (!it->is_boolean()) return false;
    out = it->get<bool>();
  }
  return true;
}

// Below 1 and unreadable count as no amount.
int64_t formAmount(std::string_view text) {
  auto v = parseInt(TrimSpace(text));
  return v && *v >= 1 ? *v : 0;
}

// Gross of a line: unit price times quantity, halves away from zero.
Money lineGross(const pos::SaleLineInput& l) { return l.UnitPrice.MulQty(l.Qty); }

Result<bool> activeRegister(const Context& ctx, const Deps& deps, std::string_view id) {
  auto regs = tills::RegistersRepo().ListRegisters(ctx, *deps.Db);
  if (!regs) return Fail(regs.error());
  return std::any_of(regs->begin(), regs->end(), [&](const tills::Register& g) { return g.ID == id; });
}

Result<bool> activeUser(const Context& ctx, const Deps& deps, std::string_view id) {
  auto& repo = deps.AuthSvc->Repo();
  auto user = repo.GetUser(ctx, repo.handle(), id);
  if (!user) return Fail(user.error());
  return user->has_value() && (*user)->IsActive;
}

void tenderToast(http::ResponseWriter& w, http::Request& r, pos::Basket b, std::string message) {
  w.header().Set("Content-Type", "text/html");
  writeBasketToast(w, r, std::move(b), std::move(message), "error");
}

void handleTender(const Deps& deps, http::ResponseWriter& w, http::Request& r) {
  std::string locale = httpx::ResolveLocale(w, r);
  if (!deps.Engine) return tenderFailed(w, locale, 503);
  pos::Service& basket = *deps.Engine;
  const Context& ctx = r.context();

  if (!basket.TryBeginTender()) return writeTenderInFlight(w, r);
  struct ender {
    pos::Service& s;
    ~ender() { s.EndTender(); }
  } end{basket};

  // The body.
  tenderBody body;
  bool form_ok = false;
  if (r.header().Get("Content-Type").find("application/json") != std::string::npos) {
    auto text = http::ReadAll(r.body(), kTenderBodyBytes);
    if (!text) return http::PlainError(w, "invalid JSON body", 400);
    auto parsed = parseTenderJSON(*text);
    if (!parsed) return http::PlainError(w, "invalid JSON body", 400);
    body = std::move(*parsed);
  } else {
    form_ok = static_cast<bool>(r.ParseForm());
  }

  if (body.Discount < 0) return http::PlainError(w, "invalid discount", 400);
  const int64_t discount_before = basket.SaleDiscount().Minor();
  if (body.Discount > discount_before && !canPerform(deps, r, "price_override")) {
    return http::WriteJSONError(w, 403, "forbidden", httpx::T(locale, "pos.error.discount_not_permitted").str());
  }
  // The receipt shows the discount as the cashier gave it; the basket is
  // reset by the time the receipt is drawn.
  pos::Basket before = basket.Basket();

  bool offline = false;
  if (body.Offline) {
    offline = *body.Offline;
  } else if (form_ok) {
    offline = checkout::formFlagTruthy(r.FormValue("offline_override")) || checkout::formFlagTruthy(r.FormValue("offline"));
  }

  std::vector<pos::BasketLine> lines = basket.Lines();
  if (lines.empty() && body.VoucherIssues == 0) return http::PlainError(w, "no items in basket", 400);

  // Age checks.
  auto restricted = pos::MarkAgeRestrictedFromDB(ctx, *deps.Db, basket);
  if (!restricted) {
    logging::L().Errorf("tender: age-restricted items: {}", restricted.error());
    return tenderFailed(w, locale);
  }
  std::vector<pos::AgeCheck> checks = basket.AgeChecks();
  std::set<std::string> accepted;
  for (const auto& c : checks) {
    if (c.Outcome == pos::kAgeCheckAccepted) accepted.insert(c.ItemID);
  }
  for (const auto& l : lines) {
    bool is_restricted = l.AgeRestricted || (!l.ItemID.empty() && restricted->contains(l.ItemID));
    if (is_restricted && (l.ItemID.empty() || !accepted.contains(l.ItemID))) {
      pos::Basket b = basket.Basket();
      b.AgeCheckOpenKey = l.LineKey;
      return tenderToast(w, r, std::move(b), httpx::Tf(locale, "age_check.tender_blocked", l.Name));
    }
  }

  // The vouchers the basket sells are issued by the sale, not sold as goods.
  // Without a voucher store nothing they sell would be recorded: the
  // customer would pay for a voucher that does not exist.
  // Vouchers are sold through the basket's lines only: issues named in the
  // body would go unchecked by the popup's limits.
  pos::GiftVoucherSplit split = pos::SplitGiftVoucherLines(lines, basket);
  if (body.VoucherIssues > 0 || ((!split.Issues.empty() || !split.Untaxed.empty()) && !pos::VoucherLedgerInstalled())) {
    return http::PlainError(w, "invalid voucher issue", 400);
  }
  if (!split.Untaxed.empty()) {
    logging::L().Warnf("tender rejected: single-purpose voucher {} has no tax rate", Quote(split.Untaxed[0].GiftVoucher->Code));
    return tenderToast(w, r, basket.Basket(), httpx::Tf(locale, "pos.toast.tax_unavailable", split.Untaxed[0].Name));
  }
  lines = std::move(split.Others);

  // Register and stock location.
  std::string register_id = body.RegisterID;
  if (!register_id.empty()) {
    auto ok = activeRegister(ctx, deps, register_id);
    if (!ok) {
      logging::L().Errorf("tender rejected: read registers: {}", ok.error());
      return tenderFailed(w, locale);
    }
    if (!*ok) return http::PlainError(w, "invalid register", 400);
  } else {
    register_id = tillRegisterIDBestEffort(ctx, deps);
  }
  auto location = pos::ResolveStockLocationID(ctx, *deps.Db, register_id);
  if (!location) {
    logging::L().Errorf("tender rejected: ensure stock location: {}", location.error());
    return tenderFailed(w, locale);
  }

  // Sale lines with their tax rates.
  std::vector<pos::SaleLineInput> sale_lines;
  std::vector<bool> weighed;
  std::vector<const pos::BasketLine*> untaxed;
  for (const auto& l : lines) {
    pos::LineTaxRate rate = basket.EffectiveLineTaxRateBP(l);
    if (rate.Broken) {
      untaxed.push_back(&l);
      continue;
    }
    pos::SaleLineInput s;
    s.ItemID = l.ItemID;
    s.VariantID = l.VariantID;
    s.SKU = l.SKU;
    s.Barcode = l.SKU;
    s.Name = l.Name;
    s.Qty = l.Qty;
    s.UnitPrice = l.PriceCents;
    s.TaxRateBasisPoints = rate.RateBP;
    s.LineDiscount = l.LineDiscount;
    s.LocationID = *location;
    s.Modifiers = l.Modifiers;
    s.OrderType = l.OrderType;
    sale_lines.push_back(std::move(s));
    weighed.push_back(l.IsWeighed);
  }
  if (!untaxed.empty()) {
    logging::L().Warnf("tender rejected: {} of {} lines have no tax rate (first {}, tax code {})", untaxed.size(),
                       lines.size(), Quote(untaxed[0]->Name), Quote(untaxed[0]->TaxCodeID));
    pos::Basket b = basket.Basket();
    if (untaxed.size() == 1) return tenderToast(w, r, std::move(b), httpx::Tf(locale, "pos.toast.tax_unavailable", untaxed[0]->Name));
    return tenderToast(w, r, std::move(b), httpx::T(locale, "pos.toast.tax_unavailable_all").str());
  }
  for (const auto& s : sale_lines) {
    if (pos::LineDiscountExceeds(s.UnitPrice, s.LineDiscount, s.Qty)) {
      logging::L().Warnf("tender rejected: line discount {} on {} exceeds the line", s.LineDiscount.Minor(),
                         Quote(s.Name));
      return tenderToast(w, r, basket.Basket(), httpx::Tf(locale, "pos.toast.line_discount_too_large", s.Name));
    }
  }

  // Payment legs.
  const RuntimeState state = deps.CurrentState();
  sales::PaymentMethodsRepo methods;
  auto ensure = [&](const std::string& method) {
    if (auto st = methods.EnsurePaymentMethod(ctx, *deps.Db, method); !st) {
      logging::L().Errorf("tender rejected: ensure payment method {}: {}", Quote(method), st.error());
      return false;
    }
    return true;
  };
  std::vector<pos::PaymentInput> legs;
  for (const auto& p : body.Payments) {
    std::string method = ToLowerASCII(TrimSpace(p.Method));
    if (method.empty() || p.Amount < 1) continue;
    if (p.Change < 0 || p.Change > p.Amount) return http::PlainError(w, "invalid change amount", 400);
    if (p.Tip < 0 || p.Tip > p.Amount - p.Change) return http::PlainError(w, "invalid tip amount", 400);
    if (!ensure(method)) return tenderFailed(w, locale);
    std::string voucher(TrimSpace(p.VoucherID));
    if (voucher.size() > kMaxVoucherIDBytes) return http::PlainError(w, "invalid voucher id", 400);
    pos::PaymentInput leg;
    leg.MethodID = method;
    leg.Amount = Money::FromMinor(p.Amount);
    leg.Currency = p.Currency;
    leg.Reference = p.Reference;
    leg.ChangeGiven = Money::FromMinor(p.Change);
    leg.TipAmount = Money::FromMinor(p.Tip);
    leg.VoucherID = std::move(voucher);
    leg.ReaderRowID = std::string(TrimSpace(p.Reader));
    legs.push_back(std::move(leg));
  }
  bool form_leg = false;
  if (legs.empty() && form_ok) {
    std::string method = ToLowerASCII(TrimSpace(r.FormValue("method")));
    int64_t amount = formAmount(r.FormValue("amount"));
    std::string voucher(TrimSpace(r.FormValue("voucher_id")));
    if (voucher.size() > kMaxVoucherIDBytes) return http::PlainError(w, "invalid voucher id", 400);
    if (!method.empty()) {
      if (!ensure(method)) return tenderFailed(w, locale);
      pos::PaymentInput leg;
      leg.MethodID = method;
      leg.Amount = Money::FromMinor(amount);
      leg.Currency = state.Currency;
      leg.VoucherID = std::move(voucher);
      leg.ReaderRowID = std::string(TrimSpace(r.FormValue("reader")));
      legs.push_back(std::move(leg));
      form_leg = true;
    }
  }

  // The amount due, for legs that name none.
  const bool inclusive = state.TaxInclusive;
  Money net_sum, tax_sum;
  for (const auto& s : sale_lines) {
    Money net = lineGross(s).Sub(s.LineDiscount);
    net_sum = net_sum.Add(net);
    tax_sum = tax_sum.Add(pos::ComputeTaxBasisPoints(net, s.TaxRateBasisPoints, inclusive).Tax);
  }
  Money discount = body.Discount != 0 ? Money::FromMinor(body.Discount) : Money::FromMinor(discount_before);
  const bool forbidden = ServiceChargeForbidden(state.Country);
  int64_t service_rate = forbidden ? 0 : state.ServiceChargeRateBasisPoints;
  auto policy = basket.ChargePolicy();
  std::vector<pos::ChargeInput> charges =
      pos::BuildCharges(net_sum.Sub(discount), service_rate, forbidden, policy.has_value(), policy.value_or(pos::ChargePolicy{}));
  Money charge_sum;
  for (const auto& c : charges) charge_sum = charge_sum.Add(c.Amount);
  std::vector<pos::ChargeTaxLine> tax_lines = pos::ChargeTaxLinesFromSale(sale_lines);
  Money goods_due = charge_sum.Add(net_sum).Sub(discount);
  if (!inclusive) goods_due = goods_due.Add(tax_sum).Add(pos::ChargesTax(charges, tax_lines, inclusive));
  for (const auto& v : split.Issues) {
    goods_due = goods_due.Add(v.Amount);
    if (!inclusive && v.Purpose == pos::kSinglePurpose) {
      goods_due = goods_due.Add(pos::ComputeTaxBasisPoints(v.Amount, v.VATRateBasisPoints, false).Tax);
    }
  }
  const Money due = goods_due.IsNegative() ? Money() : goods_due;

  if (legs.empty()) {
    pos::PaymentInput cash;
    cash.MethodID = "cash";
    cash.Amount = due;
    cash.Currency = state.Currency;
    legs.push_back(std::move(cash));
  }
  for (auto& leg : legs) {
    if (leg.Amount.Minor() < 1) leg.Amount = due;
  }
  // A form carries no change: what a cash leg holds above the amount due
  // stayed in the drawer as change, so the books show what was kept.
  if (form_leg && legs[0].Amount > due) {
    if (legs[0].MethodID != "cash") return http::PlainError(w, "invalid change amount", 400);
    legs[0].ChangeGiven = legs[0].Amount.Sub(due);
  }

  if (register_id.empty()) {
    auto ensured = tills::RegistersRepo().EnsureRegister(ctx, *deps.Db);
    if (ensured) register_id = *ensured;
  }
  const bool follows_main = !deps.SyncPrimaryURL(ctx).empty();
  bool allow_negative = state.AllowNegativeInventory;
  if (body.AllowNegativeInventory && canPerform(deps, r, "stock_management")) allow_negative = *body.AllowNegativeInventory;
  if (follows_main) allow_negative = true;

  const std::string actor = auth::UserID(r);
  std::string cashier = body.CashierID.empty() ? actor : body.CashierID;
  if (cashier != actor) {
    auto ok = activeUser(ctx, deps, cashier);
    if (!ok) {
      logging::L().Errorf("tender rejected: read cashier: {}", ok.error());
      return tenderFailed(w, locale);
    }
    if (!*ok || !canPerform(deps, r, pos::kSellForOtherCashierAction))
      return http::PlainError(w, "invalid cashier", 400);
  }
  std::string customer = basket.CustomerID();
  if (!body.CustomerID.empty()) {
    auto ok = customers::liveCustomerExists(ctx, *deps.Db, body.CustomerID);
    if (!ok) {
      logging::L().Errorf("tender rejected: read customer: {}", ok.error());
      return tenderFailed(w, locale);
    }
    if (!*ok) return http::PlainError(w, "invalid customer", 400);
    customer = body.CustomerID;
  }

  std::string order_type;
  if (!lines.empty()) {
    size_t takeaway = std::count_if(lines.begin(), lines.end(), [](const auto& l) { return l.OrderType == pos::kTakeaway; });
    order_type = takeaway == lines.size() ? "takeaway" : takeaway > 0 ? "mixed" : "";
  } else if (basket.OrderType() == pos::kTakeaway) {
    order_type = "takeaway";
  }
  std::set<std::string> in_basket;
  for (const auto& l : lines) in_basket.insert(l.ItemID);
  std::vector<pos::AgeCheck> stored_checks;
  for (const auto& c : checks) {
    if (c.Outcome == pos::kAgeCheckRefused || in_basket.contains(c.ItemID)) stored_checks.push_back(c);
  }

  pos::SaleInput in;
  in.SaleType = "sale";
  in.Currency = state.Currency;
  in.TaxInclusive = inclusive;
  in.Discount = discount;
  in.Charges = std::move(charges);
  in.OrderType = order_type;
  in.TableID = basket.TableID();
  in.Lines = std::move(sale_lines);
  in.Note = body.Note;
  in.RegisterID = register_id;
  in.CashierID = cashier;
  in.ActorID = actor;
  in.CustomerID = customer;
  in.AllowNegativeInventory = allow_negative;
  in.Offline = offline;
  in.AgeChecks = std::move(stored_checks);
  in.VoucherIssues = std::move(split.Issues);

  tenderOutcome outcome{.Body = &body,
                        .In = &in,
                        .Legs = &legs,
                        .DiscountBefore = discount_before,
                        .DiscountType = before.DiscountType,
                        .DiscountRaw = before.DiscountRaw,
                        .TableLabel = basket.TableLabel(),
                        .CustomerLocale = basket.CustomerLocale(),
                        .Weighed = std::move(weighed)};
  auto sale_id = checkout::completeTender(ctx, deps, basket, legs, {.In = &in, .Actor = actor});
  if (!sale_id) return writeTenderFailure(deps, w, r, sale_id.error());
  writeTenderSuccess(deps, w, r, outcome, *sale_id);
}

}  // namespace

Result<tenderBody> parseTenderJSON(std::string_view text) {
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_object()) return Fail(Error("tender body is not a JSON object"));
  tenderBody b;
  bool ok = readTenderField(doc, "discount", b.Discount) && readTenderField(doc, "registerId", b.RegisterID) &&
            readTenderField(doc, "cashierId", b.CashierID) && readTenderField(doc, "customerId", b.CustomerID) &&
            readTenderField(doc, "allowNegativeInventory", b.AllowNegativeInventory) &&
            readTenderField(doc, "note", b.Note) && readTenderField(doc, "offline", b.Offline);
  if (!ok) return Fail(Error("tender body field of the wrong type"));
  if (auto it = doc.find("payments"); it != doc.end() && !it->is_null()) {
    if (!it->is_array()) return Fail(Error("tender payments are not a list"));
    for (const auto& p : *it) {
      if (!p.is_object()) return Fail(Error("tender payment is not an object"));
      tenderBodyPayment leg;
      bool leg_ok = readTenderField(p, "amount", leg.Amount) && readTenderField(p, "method", leg.Method) &&
                    readTenderField(p, "currency", leg.Currency) && readTenderField(p, "reference", leg.Reference) &&
                    readTenderField(p, "change", leg.Change) && readTenderField(p, "tip", leg.Tip) &&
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

void registerTender(auth::Router& router, const Deps& deps) {
  // Both change the books: POST only, so the same-origin rule applies.
  router.Handle(
      "POST /api/pos/tender", [&deps](http::ResponseWriter& w, http::Request& r) { handleTender(deps, w, r); },
      auth::kSignedInRoute);
  router.Handle(
      "POST /api/pos/sale/status", [&deps](http::ResponseWriter& w, http::Request& r) { handleSaleStatus(deps, w, r); },
      auth::kSignedInRoute);
}

}  // namespace cv::pages::tender
