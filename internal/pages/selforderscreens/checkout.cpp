// The self-order checkout. A basket at a table, any basket while the kiosk
// takes payment at the counter, and a basket the kiosk cannot take payment
// for (no method it takes unattended, or an item that needs an ID check) is
// placed as a counter order: nothing is charged, staff take the money when
// they resume it. Otherwise the guest
// pays on the device with a method that really takes money unattended (a
// payment plug-in authorises it, or a managed reader set for unattended use
// serves it) and the basket goes through the till's tender as a sale of the
// kiosk. A failed checkout leaves no counter order, no held sale and no
// charge, and the basket as it was.

#include <algorithm>
#include <chrono>

#include "internal/auth/router.h"
#include "internal/base/text.h"
#include "internal/db/db.h"
#include "internal/db/storage_error.h"
#include "internal/l10n/locale.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/money/money.h"
#include "internal/pages/basket_view.h"
#include "internal/pages/checkout/card_reader_legs.h"
#include "internal/pages/checkout/till_tender.h"
#include "internal/pages/checkout/tender_errors.h"
#include "internal/pages/deps.h"
#include "internal/pages/errors.h"
#include "internal/pages/sale_services.h"
#include "internal/pages/papers/receipt_tracking.h"
#include "internal/pages/partial_render.h"
#include "internal/pages/selforder/counter_order.h"
#include "internal/pages/selforderscreens/routes_internal.h"
#include "internal/pages/signing/fiscal_gate.h"
#include "internal/pages/till_role.h"
#include "internal/payments/event_dispatch.h"
#include "internal/payments/payment_bus.h"
#include "internal/pos/charges.h"
#include "internal/pos/service.h"
#include "internal/pos/tax.h"
#include "internal/pos/till_register.h"
#include "internal/sales/payment_methods_repo.h"
#include "internal/sales/sale_detail_repo.h"
#include "internal/sales/sales_repo.h"
#include "internal/tills/registers_repo.h"
#include "platform/http/http.h"
#include "platform/template/value.h"

namespace cv::pages::selforderscreens {

inline void TemplateFields(tmpl::Fields<guestMethod>& f) { f("ID", &guestMethod::ID)("Name", &guestMethod::Name); }

namespace {

constexpr std::string_view kMethodsFailed = "failed to load payment methods";
constexpr std::string_view kPrepareFailed = "failed to prepare sale";

void bare(http::ResponseWriter& w, int status) {
  w.header().Set("HX-Reswap", "none");
  w.WriteHeader(status);
}

void writePartial(http::ResponseWriter& w, http::Request& r, int status, const std::string& file, std::string_view name,
                  tmpl::Map data) {
  auto html = renderPartialText(w, r, file, name, tmpl::Value(std::move(data)));
  if (!html) return http::PlainError(w, html.error().message(), 500);
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(status);
  w.Write(*html).Ignore("the client hung up; there is no one left to answer");
}

// The picker of the methods, with a refusal's message key or none; blocked
// shows the reason alone.
void writePicker(http::ResponseWriter& w, http::Request& r, int status, money::Money total,
                 const std::vector<guestMethod>& methods, std::string_view err_key, bool blocked = false) {
  std::string locale = l10n::ResolveLocale(w, r);
  std::vector<guestMethod> shown;
  for (const auto& m : methods) {
    auto text = l10n::TExact(locale, m.Name);
    shown.push_back({m.ID, text ? text->str() : m.Name});
  }
  writePartial(w, r, status, "ui/partials/self_order_payment_picker.html", "self_order_payment_picker",
               {{"Total", tmpl::Value(total)},
                {"Methods", tmpl::Value(std::move(shown))},
                {"ErrKey", tmpl::Value(std::string(err_key))},
                {"Blocked", tmpl::Value(blocked)}});
}

// Whether any line needs an ID check, which no one at a kiosk can do; a
// failed read counts as needing one.
bool kioskBasketAgeRestricted(const Context& ctx, const Deps& deps, const std::vector<pos::BasketLine>& lines) {
  std::vector<std::string> ids;
  for (const auto& l : lines) ids.push_back(l.ItemID);
  auto hits = sales::SalesRepo().AgeRestrictedItemIDs(ctx, *deps.Db, ids);
  if (!hits) {
    logging::L().Errorf("self-order checkout: read age-restricted items: {}", hits.error());
    return true;
  }
  return !hits->empty();
}

std::string guestLocale(const http::Request& r) {
  return l10n::SelfOrderLocale(r.path(), r.Cookie(l10n::kSelfOrderLocaleCookie)).value_or("");
}

struct refusal {
  int status;
  std::string_view key;
};

// What a guest reads when the till's storage refuses the order: the staff's
// storage text would send the guest to check their own phone's space.
constexpr std::string_view kGuestStorageErrorKey = "selforder.checkout.storage";

refusal tenderRefusal(const Error& err) {
  // Before any other reading: a card step whose record the full disk
  // refused was never sent, and is no decline of the guest's card.
  if (db::IsNoSpace(err)) return {507, kGuestStorageErrorKey};
  if (As<checkout::cardReaderError>(err)) return {409, "card_reader.kiosk_none"};
  if (As<checkout::paymentDeclinedError>(err)) return {402, "selforder.checkout.declined"};
  if (As<checkout::paymentPluginStoppedError>(err)) return {409, "selforder.checkout.card_unavailable"};
  if (As<checkout::paymentOutcomeUnknownError>(err) || As<checkout::tenderAbandonedError>(err)) {
    return {409, "selforder.checkout.outcome_unknown"};
  }
  if (As<checkout::fiscalDeviceNoReceiptError>(err) || As<checkout::fiscalDeviceRequiredError>(err)) {
    return {409, "selforder.checkout.fiscal_device_no_receipt"};
  }
  if (Is(err, signing::fiscalNeverConfiguredError) || Is(err, signing::fiscalTSEFailingError)) {
    return {409, "selforder.checkout.fiscal_blocked"};
  }
  if (As<checkout::fiscalCannotSignError>(err)) return {409, "selforder.checkout.fiscal_cannot_sign"};
  return {400, "selforder.checkout.failed"};
}

void writeConfirmation(http::ResponseWriter& w, http::Request& r, std::string_view receipt_no,
                       std::string_view display_no, const papers::orderTrackingQR& qr, bool counter, bool pay_first) {
  writePartial(w, r, 200, "ui/partials/self_order_confirmation.html", "self_order_confirmation",
               {{"ReceiptNo", tmpl::Value(std::string(receipt_no))},
                {"DisplayNo", tmpl::Value(std::string(display_no))},
                {"TrackingQR", tmpl::Value(tmpl::URL{qr.DataURI})},
                {"HasTrackingQR", tmpl::Value(!qr.DataURI.empty())},
                {"TrackingURL", tmpl::Value(qr.URL)},
                {"CounterMode", tmpl::Value(counter)},
                {"PayFirst", tmpl::Value(pay_first)}});
}

}  // namespace

Result<std::vector<guestMethod>> unattendedPaymentMethods(const Context& ctx, const Deps& deps,
                                                          const SaleServices& sale) {
  auto methods = sales::PaymentMethodsRepo().ListActiveNonCashPaymentMethods(ctx, *deps.Db);
  if (!methods) return Fail(methods.error());
  std::shared_ptr<payments::PaymentBus> bus = sale.PaymentBus ? sale.PaymentBus : payments::NoSubscribersBus();
  std::vector<guestMethod> out;
  for (const auto& m : *methods) {
    auto route = payments::RoutePaymentAction(ctx, *deps.Db, *bus, m.ID, "authorize");
    if (!route) return Fail(route.error());
    // A switched-off or removed plug-in's tender is no way for a guest to pay.
    bool offered = !route->PluginID.empty() && route->Absent.empty();
    if (!offered) {
      auto readers = checkout::managedReaders(ctx, deps, sale, m.ID);
      if (!readers) return Fail(readers.error());
      offered = readers->Managed && std::any_of(readers->Readers.begin(), readers->Readers.end(), [](const auto& rd) {
                  return rd.UnattendedDefault && checkout::readerEligible("kiosk", rd);
                });
    }
    if (offered) out.push_back({m.ID, m.Name});
  }
  return out;
}

bool kioskTakesPayment(const Context& ctx, const Deps& deps, const SaleServices& sale,
                       const std::vector<pos::BasketLine>& lines) {
  auto methods = unattendedPaymentMethods(ctx, deps, sale);
  if (!methods) return true;
  return !methods->empty() && (lines.empty() || !kioskBasketAgeRestricted(ctx, deps, lines));
}

kioskSale kioskSaleLinesAndTotal(const Deps& deps, const pos::Service& basket, const std::vector<pos::BasketLine>& lines,
                                 std::string_view location_id) {
  kioskSale out;
  for (const auto& l : lines) {
    pos::LineTaxRate rate = basket.EffectiveLineTaxRateBP(l);
    if (rate.Broken) {
      out.TaxUnavailable = true;
      return out;
    }
    out.Lines.push_back(pos::SaleLineOf(l, rate.RateBP, location_id));
  }
  const RuntimeState state = deps.CurrentState();
  pos::SaleInput priced;
  priced.TaxInclusive = state.TaxInclusive;
  priced.Lines = out.Lines;
  out.Charges = pos::SaleCharges(priced, {.ServiceChargeRateBP = state.ServiceChargeRateBasisPoints,
                                          .Forbidden = ServiceChargeForbidden(state.Country),
                                          .Policy = basket.ChargePolicy()});
  priced.Charges = out.Charges;
  auto totals = pos::PriceSale(priced);
  if (!totals) logging::L().Warnf("self-order checkout: the basket cannot be priced: {}", totals.error());
  out.TotalMinor = totals ? totals->Total.Minor() : 0;
  return out;
}

checkoutRoutes::checkoutRoutes(const Deps& deps, const SaleServices& sale)
    : deps_(deps),
      sale_(sale),
      limiter_(std::make_shared<pairRateLimiter>(std::chrono::minutes(1), kAttemptsPerMinute)) {}

void checkoutRoutes::open(http::ResponseWriter& w, http::Request& r) {
  selfOrderBasket b = selfOrderSession(deps_, sale_, r);
  if (!b.Basket) return refuseBasket(w, r, b.Refusal);
  pos::Service& basket = *b.Basket;
  pos::Basket view = basket.Basket();
  if (view.Lines.empty()) return http::PlainError(w, "basket is empty", 400);
  auto counterConfirm = [&](std::string_view reason_key) {
    writePartial(w, r, 200, "ui/partials/self_order_counter_confirm.html", "self_order_counter_confirm",
                 {{"Total", tmpl::Value(view.Total)}, {"ReasonKey", tmpl::Value(std::string(reason_key))}});
  };
  if (selfOrderForcesCounterCheckout(deps_, basket)) return counterConfirm("");
  // What the kiosk cannot take payment for is placed to be paid at the
  // counter, never left without a way to order.
  if (kioskBasketAgeRestricted(r.context(), deps_, view.Lines)) return counterConfirm("selforder.counter.id_check");
  auto methods = unattendedPaymentMethods(r.context(), deps_, sale_);
  if (!methods) {
    logging::L().Errorf("self-order checkout: payment methods: {}", methods.error());
    return http::PlainError(w, kMethodsFailed, 500);
  }
  if (methods->empty()) return counterConfirm("selforder.counter.no_device_payment");
  writePicker(w, r, 200, view.Total, *methods, "");
}

void checkoutRoutes::place(http::ResponseWriter& w, http::Request& r) {
  if (!limiter_->allow(sourceOf(r))) return bare(w, 429);
  r.ParseForm().Ignore("a body that does not parse reads as an empty form, which the checks below treat as missing");
  selfOrderBasket b = selfOrderSession(deps_, sale_, r);
  if (!b.Basket) return refuseBasket(w, r, b.Refusal);
  pos::Service& basket = *b.Basket;
  if (!basket.TryBeginTender()) return bare(w, 409);
  struct ender {
    pos::Service& s;
    ~ender() { s.EndTender(); }
  } end{basket};
  if (selfOrderForcesCounterCheckout(deps_, basket)) return counter(w, r, basket, b.Token);
  // An order placed without a method is one the kiosk cannot take payment
  // for (no method it can take unattended, or an item that needs an ID
  // check): it goes to the counter as the confirmation offered.
  if (TrimSpace(r.FormValue("method")).empty()) {
    auto methods = unattendedPaymentMethods(r.context(), deps_, sale_);
    if (!methods) {
      logging::L().Errorf("self-order checkout: payment methods: {}", methods.error());
      return http::PlainError(w, kMethodsFailed, 500);
    }
    if (methods->empty() || kioskBasketAgeRestricted(r.context(), deps_, basket.Lines())) {
      return counter(w, r, basket, b.Token);
    }
  }
  onDevice(w, r, basket, b.Token);
}

void checkoutRoutes::counter(http::ResponseWriter& w, http::Request& r, pos::Service& basket, std::string_view token) {
  pos::BasketSnapshot snap = basket.Snapshot();
  if (snap.Lines.empty()) return http::PlainError(w, "basket is empty", 400);
  snap.CustomerLocale = guestLocale(r);
  // The guest's word that the device is offline is not taken: the signer's
  // own reachability decides.
  auto placed = selforder::placeCounterOrder(
      r.context(), deps_, sale_,
      {.Snapshot = std::move(snap), .OrderType = basket.Basket().OrderType, .Offline = false});
  if (!placed) {
    // The guest reads why in the dialog, with the order offered again.
    if (db::IsNoSpace(placed.error())) {
      logging::L().Errorf("self-order checkout: counter order: {}", placed.error());
      return writePartial(w, r, 507, "ui/partials/self_order_counter_confirm.html", "self_order_counter_confirm",
                          {{"Total", tmpl::Value(basket.Basket().Total)},
                           {"ErrKey", tmpl::Value(std::string(kGuestStorageErrorKey))}});
    }
    return http::PlainError(w, "failed to place order", 500);
  }
  if (!token.empty()) {
    releaseSelfOrderSession(w, sale_, token);
  } else {
    basket.ResetBecause(std::string(kClearedReason));
  }
  std::string locale = l10n::ResolveLocale(w, r);
  papers::orderTrackingQR qr;
  if (!placed->Snapshot.TrackingToken.empty()) qr = papers::orderTrackingQRForToken(placed->Snapshot.TrackingToken, locale);
  writeConfirmation(w, r, placed->Order.ID, placed->Order.DisplayNo, qr, true, !placed->TicketPrinted);
}

void checkoutRoutes::onDevice(http::ResponseWriter& w, http::Request& r, pos::Service& basket, std::string_view token) {
  const Context& ctx = r.context();
  std::string method = ToLowerASCII(TrimSpace(r.FormValue("method")));
  std::vector<pos::BasketLine> lines = basket.Lines();
  if (lines.empty()) return http::PlainError(w, "basket is empty", 400);
  pos::Basket view = basket.Basket();
  auto methods = unattendedPaymentMethods(ctx, deps_, sale_);
  if (!methods) {
    logging::L().Errorf("self-order checkout: payment methods: {}", methods.error());
    return http::PlainError(w, kMethodsFailed, 500);
  }
  if (std::none_of(methods->begin(), methods->end(), [&](const guestMethod& m) { return m.ID == method; })) {
    return writePicker(w, r, 400, view.Total, *methods, "selforder.checkout.invalid_method");
  }
  if (kioskBasketAgeRestricted(ctx, deps_, lines)) {
    return writePicker(w, r, 409, view.Total, *methods, "age_check.kiosk_blocked");
  }
  std::string register_id = tillRegisterIDBestEffort(ctx, deps_);
  auto location = pos::ResolveStockLocationID(ctx, *deps_.Db, register_id);
  if (!location) {
    logging::L().Errorf("self-order checkout: stock location: {}", location.error());
    return http::PlainError(w, kPrepareFailed, 500);
  }
  kioskSale sale = kioskSaleLinesAndTotal(deps_, basket, lines, *location);
  if (sale.TaxUnavailable) return writePicker(w, r, 409, view.Total, *methods, "selforder.checkout.tax_unavailable");
  if (sale.TotalMinor < 1) return writePicker(w, r, 400, view.Total, *methods, "selforder.checkout.invalid_method");
  if (register_id.empty()) {
    auto ensured = tills::RegistersRepo().EnsureRegister(ctx, *deps_.Db);
    if (!ensured) {
      logging::L().Errorf("self-order checkout: register: {}", ensured.error());
      return http::PlainError(w, kPrepareFailed, 500);
    }
    register_id = *ensured;
  }
  const RuntimeState state = deps_.CurrentState();
  pos::SaleInput in;
  in.SaleType = "sale";
  in.CashierID = "kiosk";
  in.ActorID = "kiosk";
  in.RegisterID = register_id;
  in.CustomerID = basket.CustomerID();
  in.Currency = state.Currency;
  in.TaxInclusive = state.TaxInclusive;
  in.Charges = std::move(sale.Charges);
  in.Lines = std::move(sale.Lines);
  in.OrderType = view.OrderType;
  in.AllowNegativeInventory = state.AllowNegativeInventory || !deps_.SyncPrimaryURL(ctx).empty();
  in.Offline = false;
  std::vector<pos::PaymentInput> legs{
      {.MethodID = method, .Amount = money::Money::FromMinor(sale.TotalMinor), .Currency = state.Currency}};
  basket.SetCustomerLocale(guestLocale(r));
  checkout::TillTender till(deps_, sale_);
  auto sale_id = till.CompleteTender(ctx, basket, legs, {.In = &in, .Actor = "kiosk"});
  if (!sale_id) {
    refusal why = tenderRefusal(sale_id.error());
    logging::L().Warnf("self-order checkout: tender refused ({}): {}", why.key, sale_id.error());
    return writePicker(w, r, why.status, view.Total, *methods, why.key);
  }
  releaseSelfOrderSession(w, sale_, token);
  std::string receipt_no = *sale_id, display_no = *sale_id;
  if (auto detail = sales::SaleDetailRepo().GetSaleDetailByID(ctx, *deps_.Db, *sale_id); detail && *detail &&
                                                                                         !(*detail)->ReceiptNo.empty()) {
    receipt_no = (*detail)->ReceiptNo;
    display_no = (*detail)->DisplayNo.empty() ? receipt_no : (*detail)->DisplayNo;
  }
  std::string locale = l10n::ResolveLocale(w, r);
  writeConfirmation(w, r, receipt_no, display_no, papers::orderTrackingQRView(ctx, *deps_.Db, receipt_no, locale),
                    false, false);
}

}  // namespace cv::pages::selforderscreens
