// The refund routes. A refund reads what earlier returns of the sale took
// back, pays money out through the method's payment plug-in and records a
// return; all of it under the sale's refund lock, so two refunds of one sale
// never both see the same amounts left.
#include "internal/pages/refunds/refund.h"
#include "internal/pages/refunds/other_till_sale.h"

#include <openssl/evp.h>

#include <fmt/format.h>

#include <cmath>
#include <set>
#include <nlohmann/json.hpp>

#include "internal/audit/audit_repo.h"
#include "internal/auth/middleware.h"
#include "internal/auth/router.h"
#include "internal/auth/service.h"
#include "internal/base/hex.h"
#include "internal/base/test_switches.h"
#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/db/db.h"
#include "internal/db/uuid.h"
#include "internal/l10n/currency.h"
#include "internal/render/render.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/fiscal/device_evidence.h"
#include "internal/logging/logger.h"
#include "internal/logging/redact.h"
#include "internal/netreach/netreach.h"
#include "internal/pages/audit_row.h"
#include "internal/pages/cloud_link.h"
#include "internal/pages/authz.h"
#include "internal/pages/deps.h"
#include "internal/pages/device_services.h"
#include "internal/pages/sale_services.h"
#include "internal/pages/elevation.h"
#include "internal/pages/errors.h"
#include "internal/pages/refund_hold.h"
#include "internal/pages/signing/fiscal_gate.h"
#include "internal/pages/signing/fiscal_sign.h"
#include "internal/pages/refunds/invoices.h"
#include "internal/pages/checkout/payment_dispatch.h"
#include "internal/pages/papers/receipt_builder.h"
#include "internal/pages/papers/receipt_print.h"
#include "internal/pages/refunds/open_refunds.h"
#include "internal/pages/refunds/refund_form.h"
#include "internal/pos/refund_legs.h"
#include "internal/pos/return_guard.h"
#include "internal/pos/void_sale.h"
#include "internal/pos/return_lines.h"
#include "internal/pages/checkout/journal_wake.h"
#include "internal/pages/checkout/main_till_link.h"
#include "internal/pages/refunds/refund_lock.h"
#include "internal/pages/checkout/sale_events.h"
#include "internal/pages/shell_page.h"
#include "internal/pages/checkout/stopped_payments.h"
#include "internal/pages/checkout/tap_gate.h"
#include "internal/pages/checkout/tender_errors.h"
#include "internal/payments/payment_bus.h"
#include "internal/pluginreg/entry_views_repo.h"
#include "internal/payments/payment_attempts_repo.h"
#include "internal/pos/recorded_step.h"
#include "internal/pos/tap_confirm.h"
#include "internal/pos/unfinished_holds.h"
#include "internal/pos/sales.h"
#include "internal/pos/till_register.h"
#include "internal/sales/payment_methods_repo.h"
#include "internal/sales/refund_legs_repo.h"
#include "internal/sales/refunds_repo.h"
#include "internal/sales/sale_detail_repo.h"
#include "internal/sales/sales_repo.h"
#include "internal/tills/registers_repo.h"
#include "internal/pages/till_role.h"
#include "platform/http/http.h"

namespace cv::pages::refunds {

namespace {

using legPlan = pos::RefundLegPlan;

constexpr std::string_view kTag = "refund";
constexpr std::string_view kServerKey = "refund.error.server";

using methodSet = std::set<std::string, std::less<>>;

// The methods of type "voucher": a payment that spent a voucher gives
// nothing back to it, so such a method is never offered for a refund.
Result<methodSet> voucherMethods(const Context& ctx, const Deps& deps) {
  auto methods = sales::PaymentMethodsRepo().ListActivePaymentMethods(ctx, *deps.Db);
  if (!methods) return Fail(methods.error());
  methodSet out;
  for (const auto& m : *methods) {
    if (m.Type == "voucher") out.insert(m.ID);
  }
  return out;
}

// "cash", then the sale's own other methods in payment order, each once.
std::vector<std::string> refundMethods(const sales::SaleDetail& sale, const methodSet& vouchers) {
  std::vector<std::string> out{"cash"};
  for (const auto& p : sale.Payments) {
    if (!p.VoucherID.empty() || vouchers.contains(p.Method)) continue;
    if (std::find(out.begin(), out.end(), p.Method) == out.end()) out.push_back(p.Method);
  }
  return out;
}

// Looks the sale up by receipt; nothing when it is missing, unreadable or no
// sale of kind "sale".
std::optional<sales::SaleDetail> refundableSale(const Context& ctx, const Deps& deps, std::string_view receipt) {
  auto sale = sales::SaleDetailRepo().GetSaleDetail(ctx, *deps.Db, receipt);
  if (!sale || !*sale || (*sale)->SaleType != "sale") return std::nullopt;
  return std::move(**sale);
}

// A quantity as JSON: whole numbers without a fraction, as other tills write them.
nlohmann::json quantityJSON(double q) {
  if (std::isfinite(q) && q == std::trunc(q) && std::fabs(q) < 9007199254740992.0) {
    return static_cast<int64_t>(q);
  }
  return q;
}

// --- The screen ----------------------------------------------------------------

void handleRefundPage(const Deps& deps, const SaleServices& sale_services, http::ResponseWriter& w, http::Request& r) {
  const Context& ctx = r.context();
  std::string locale = l10n::ResolveLocale(w, r);
  std::string receipt(r.PathValue("receipt"));
  auto found = sales::SaleDetailRepo().GetSaleDetail(ctx, *deps.Db, receipt);
  if (found && !*found) {
    // This till's own sale that only the main till holds: its receipt page says where it is refunded.
    if (ownSaleOnMainTill(ctx, deps, receipt)) return http::Redirect(w, r, "/journal/" + http::PathEscape(receipt), 303);
    if (answerSaleOnAnotherTill(deps, w, r, receipt)) return;
  }
  if (!found || !*found) return http::Redirect(w, r, "/journal", 303);
  const sales::SaleDetail& sale = **found;
  const std::string receipt_page = "/journal/" + http::PathEscape(receipt);
  if (sale.SaleType != "sale" || sale.Status != "completed") return http::Redirect(w, r, receipt_page, 303);

  // Every return the shop's books here hold counts: this till's, the other
  // tills' in its copy of their sales, and the refunds being made now.
  auto gs = pos::loadRefundGuardState(ctx, *deps.Db, sale.ID);
  if (!gs) return render::RenderError(w, r, 500, kServerKey, gs.error());

  const std::optional<std::string> override_end = signing::activeOverrideEnd(ctx, deps, sale_services);
  const bool override_active = override_end.has_value();
  const std::string override_until = override_end.value_or("");
  const bool mixed = sale.OrderType == "mixed";
  tmpl::List lines;
  bool any_left = false;
  // A line nothing is left of only while a refund being made holds it says
  // so: that refund may yet give nothing back.
  std::map<std::string, double> unheld = gs->ReturnedQty;
  for (const auto& [key, qty] : gs->HeldQty) unheld[key] -= qty;
  const auto without_holds = pos::refundableLines(unheld, gs->ReturnedQtyByLine, sale);
  for (const auto& l : pos::refundableLines(gs->ReturnedQty, gs->ReturnedQtyByLine, sale)) {
    any_left = any_left || l.Remaining > 0;
    const bool held = l.Remaining <= 0 && static_cast<size_t>(l.Index) < without_holds.size() &&
                      without_holds[l.Index].Remaining > 0;
    std::string order_type;
    if (mixed) order_type = l.OrderType == "takeaway" ? "basket.order_type.takeaway" : "basket.order_type.dine_in";
    lines.push_back(tmpl::Map{{"Index", l.Index},
                              {"Name", l.Name},
                              {"SKU", l.SKU},
                              {"UnitPrice", l.UnitPrice},
                              {"Sold", l.Sold},
                              {"Remaining", l.Remaining},
                              {"RemainingValue", quantityJSON(l.Remaining).dump()},
                              {"HasRemaining", l.Remaining > 0},
                              {"Held", held},
                              {"OrderTypeKey", order_type}});
  }
  // Methods no payment plug-in pays back ask the operator to confirm a
  // payout made on the card terminal.
  std::set<std::string> plugged;
  if (auto entries = pluginreg::PluginEntryViewsRepo().ListPaymentEntries(ctx, *deps.Db)) {
    for (const auto& e : *entries) {
      if (!e.TriggerEvent.empty()) plugged.insert(e.EntryKey);
    }
  }
  auto vouchers = voucherMethods(ctx, deps);
  if (!vouchers) return render::RenderError(w, r, 500, kServerKey, vouchers.error());
  // A method whose plug-in the till stopped pays back by hand too.
  const auto stopped = checkout::stoppedPaymentMethods(ctx, deps, locale);
  tmpl::List methods;
  for (const auto& m : refundMethods(sale, *vouchers)) {
    methods.push_back(tmpl::Map{{"ID", m},
                                {"Label", papers::receiptMethodLabel(locale, m)},
                                {"Manual", m != "cash" && (!plugged.contains(m) || stopped.contains(m))}});
  }
  // Refunds whose outcome nobody knows are settled here before any other.
  auto open = payments::PaymentAttemptRepo().OpenRefundsOfSale(ctx, *deps.Db, sale.ID);
  if (!open) return render::RenderError(w, r, 500, kServerKey, open.error());
  tmpl::List open_refunds;
  for (const auto& a : *open) open_refunds.push_back(openRefundView(a, locale));
  auto attempt = db::NewUUID();
  if (!attempt) return render::RenderError(w, r, 500, kServerKey, attempt.error());
  // Vouchers the sale sold are not refunded (their value stays on them): the
  // screen says so, rather than an empty list and a button that never wakes.
  tmpl::List vouchers_sold;
  std::set<std::string> voucher_shown;
  for (const auto& v : sale.VoucherIssues) {
    if (!voucher_shown.insert(v.VoucherID).second) continue;
    vouchers_sold.push_back(tmpl::Map{{"ID", v.VoucherID}, {"Href", "/vouchers/" + http::PathEscape(v.VoucherID)}});
  }
  const bool vouchers_only = sale.Lines.empty() && !vouchers_sold.empty();
  tmpl::Map data{{"title", l10n::T(locale, "page.title.refund").str()},
                 {"theme", deps.ResolvedTheme(r)},
                 {"menuItems", menuItemsValue(deps)},
                 {"ReceiptNo", sale.ReceiptNo},
                 {"ReceiptHref", receipt_page},
                 {"Lines", std::move(lines)},
                 {"AnyLeft", any_left},
                 {"Methods", std::move(methods)},
                 {"NeedsManagerPIN", !canPerform(deps, r, "refund")},
                 {"fiscalOverrideActive", override_active},
                 {"fiscalOverrideUntil", override_until},
                 {"RefundAttemptID", *attempt},
                 {"OpenRefunds", std::move(open_refunds)},
                 {"VouchersSold", std::move(vouchers_sold)},
                 {"VouchersOnly", vouchers_only}};
  renderShellPage(w, r, "ui/pages/refund.html", tmpl::Value(std::move(data)));
}

// --- The live total ------------------------------------------------------------

void handleRefundPreview(const Deps& deps, http::ResponseWriter& w, http::Request& r) {
  r.ParseForm().Ignore(
      "a body that does not parse reads as an empty form, which the checks below treat as missing");  // a body that
                                                                                                      // does not parse
                                                                                                      // leaves its
                                                                                                      // fields empty
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  const std::string locale = l10n::RequestLocale(r);
  auto answer = [&](std::string_view text) {
    w.WriteHeader(200);
    w.Write(text).Ignore("the client hung up; there is no one left to answer");
  };
  const Context& ctx = r.context();
  auto sale = refundableSale(ctx, deps, TrimSpace(r.form().Get("receipt")));
  if (!sale) return answer("—");
  auto gs = pos::loadRefundGuardState(ctx, *deps.Db, sale->ID);
  if (!gs) return answer("—");
  const bool inclusive = pos::saleTaxInclusive(*sale);
  // The engine prices the lines as they will leave the shelf: at a location,
  // which the live total needs only to be a return CompleteSale would take.
  auto location = pos::ResolveStockLocationID(ctx, *deps.Db, tillRegisterIDBestEffort(ctx, deps));
  if (!location) return answer("—");
  auto built = refundLinesFromForm(*gs, *location, inclusive, *sale, r.form());
  if (!built) return answer("—");
  if (built->Lines.empty()) return answer(l10n::FormatMoneyDisplay(0, locale));
  auto priced = pos::priceRefund(ctx, *deps.Db, *sale, *built, inclusive);
  if (!priced) return answer("—");
  answer(l10n::FormatMoneyDisplay(priced->Total.Minor(), locale));
}

// --- The refund ----------------------------------------------------------------

// The register the return is recorded on: the till's, else the first active
// one, else a new default register ("" when even that fails).
std::string returnRegister(const Context& ctx, const Deps& deps, std::string register_id) {
  if (!register_id.empty()) return register_id;
  tills::RegistersRepo regs;
  if (auto list = regs.ListRegisters(ctx, *deps.Db); list && !list->empty()) return list->front().ID;
  auto made = regs.EnsureRegister(ctx, *deps.Db);
  return made ? *made : std::string();
}

// The id the return of this refund attempt is stored and held under: the
// same for the same question asked again, in the form of a UUID.
std::string returnIDFor(std::string_view sale_id, std::string_view event_id) {
  std::string h = SHA256Hex(fmt::format("return:{}:{}", sale_id, event_id));
  h[12] = '5';
  h[16] = "89ab"[h[16] % 4];
  return fmt::format("{}-{}-{}-{}-{}", h.substr(0, 8), h.substr(8, 4), h.substr(12, 4), h.substr(16, 4),
                     h.substr(20, 12));
}

// What earlier returns took back per line of the sale, as the event id reads it.
nlohmann::json returnedByLineJSON(const pos::refundGuardState& gs) {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [line, qty] : gs.ReturnedQtyByLine) j[line] = quantityJSON(qty);
  return j;
}

// The screen's attempt id; an over-long one or a "reversal:" one is dropped.
std::string refundAttemptID(const http::Values& form) {
  std::string attempt(TrimSpace(form.Get("refund_attempt_id")));
  if (attempt.size() > 128 || attempt.starts_with("reversal:")) attempt.clear();
  return attempt;
}

// The payload's "original_payments": the legs the plan pays back, each with
// its own share when the refund is split over them.
nlohmann::json originalPayments(const legPlan& plan) {
  nlohmann::json originals = nlohmann::json::array();
  for (const auto& s : plan.Shares) {
    nlohmann::json o = {{"transaction_ref", s.Leg->TraceID},
                        {"amount", s.Leg->Amount},
                        {"tip_amount", s.Leg->TipAmount}};
    if (!s.Leg->TerminalID.empty()) o["reader_id"] = s.Leg->TerminalID;
    if (plan.Split) o["refund_amount"] = s.Amount;
    originals.push_back(std::move(o));
  }
  return originals;
}

class refundRequest {
 public:
  refundRequest(const Deps& deps, const DeviceServices& devices, const SaleServices& sale_services,
                http::ResponseWriter& w, http::Request& r)
      : deps_(deps),
        main_(deps),
        devices_(devices),
        sale_services_(sale_services),
        w_(w),
        r_(r),
        ctx_(r.context()),
        locale_(l10n::ResolveLocale(w, r)) {}

  void Run();

 private:
  // How the money went back.
  struct payout {
    bool handled = false;  // a payment plug-in took the refund
    bool manual = false;   // the operator confirmed a payout made on the card terminal
    std::string attempt;   // the refund's payment attempt, settled once the return stands
  };
  // A return stored, with what the signer said of it.
  struct storedReturn {
    std::string id;
    std::string receipt_no;  // its id when the number could not be read
    signing::fiscalSignResult sign;
    payments::HeldDeliveries told;  // its events, for the plug-ins once it stands
  };

  // A refusal by message key, translated for the request.
  void refuse(int status, std::string_view key, const Error& err) {
    LogAndLocalizedError(w_, r_, status, key, kTag, err);
  }
  // A refund whose payment plug-in was not run: why, in the plug-in's words.
  // key: "refund.error.plugin_stopped" and its kin, filled with the method
  // and the plug-in's name.
  void refuseStopped(int status, std::string_view key, const pos::RecordedStepResult& rec) {
    const std::string text = l10n::TM(
        locale_, key,
        {{"method", "\u2068" + papers::receiptMethodLabel(locale_, method_) + "\u2069"},
         {"plugin", "\u2068" + checkout::paymentPluginName(ctx_, deps_, rec.PluginID) + "\u2069"}});
    logging::L().Infof("[{}] refund to {} of sale {}: {}", kTag, Quote(method_), sale_.ID,
                       rec.Out.Err ? rec.Out.Err->message() : std::string(key));
    http::PlainError(w_, text, status);
  }
  // A refusal whose text is sent as it stands.
  void refuseText(int status, const std::string& text) {
    logging::L().Infof("[{}] {}", kTag, text);
    http::PlainError(w_, text, status);
  }
  // Money went back through a plug-in but no return will be recorded: the
  // books must still show it before the refusal is answered.
  void recordUnrecorded(const std::string& why);

  // The steps of Run, in its order. A step that stops the refund has
  // answered the request when it returns false or nothing.

  // 2: who acts.
  [[nodiscard]] bool settleActor(const http::Values& form);
  // 3: may a sale be recorded now at all.
  [[nodiscard]] bool passFiscalGate();
  // 5: what earlier refunds took, read under the lock at once (read_); a
  // sale voided or reopened meanwhile gives nothing back.
  [[nodiscard]] bool readEarlierRefunds();
  // 7: the lines.
  std::optional<pos::refundLines> linesToRefund(const http::Values& form, pos::refundGuardState& gs,
                                                std::string_view location, bool inclusive);
  // 8: only cash or a method the customer paid with; nothing typed becomes a
  // payment method.
  [[nodiscard]] bool chooseMethod(const http::Values& form);
  // What the plug-in is asked to pay back, before the legs it goes to.
  nlohmann::json refundPayload() const;
  // 11-13: how the total spreads over the method's legs.
  std::optional<legPlan> planRefundLegs();
  // Under the lock, before the sale is read: the refunds of it whose
  // outcome nobody knows, and which of them this press repeats.
  [[nodiscard]] bool readOpenRefunds(const http::Values& form);
  // A refund of the sale whose outcome is open comes first: only that
  // refund may be pressed again or settled until a person settles it.
  [[nodiscard]] bool openRefundFirst(const http::Values& form);
  // Before the payout: the return held against every till's refunds of the sale.
  [[nodiscard]] bool holdReturn(const pos::SaleInput& in);
  // After a payout that did not go through: whether its attempt is still of
  // open outcome (the money may have gone back), so its hold must stay.
  bool payoutOpen() const;
  // A payout made by hand whose return cannot be stored: kept as a refund of
  // open outcome, so its hold stays until a person records or settles it.
  void keepManualPayoutOpen(const http::Values& form, std::string_view return_id);
  // 15-16: the payout. From here a closed browser must not stop the work.
  std::optional<payout> payOut(const http::Values& form, const legPlan& plan, nlohmann::json& payload,
                               std::string_view return_id);
  // A one-leg refund under an event id runs under the broker binding of its
  // tap payment, held until the payout returns; none otherwise.
  std::shared_ptr<void> bindTapRefund(const legPlan& plan);
  // 17: the fiscal payment device must show its receipt.
  [[nodiscard]] bool checkDeviceReceipt(bool handled);
  // 18-19: the return as the sale writer takes it.
  void fillReturn(pos::SaleInput& in, const Context& work, const pos::refundLines& built, const legPlan& plan,
                  const std::string& till_register, bool inclusive);
  // 20-21: the signer's word on the return, then the return stored with
  // what is written of it (recordWithReturn).
  std::optional<storedReturn> signAndStoreReturn(pos::SaleInput& in, const Context& work, const payout& paid,
                                                 const http::Values& form, bool page_offline);
  // What is written of the return in its own transaction, so that all of it
  // reaches the disk in the one commit that stores the return: the fiscal
  // override's marker, the records of its stock events (delivered once the
  // return stands), and its receipt-numbered "refund" audit row, without
  // which no return is stored. Run again when the write is tried again.
  Status recordWithReturn(db::Tx& tx, const std::string& return_id, const pos::SaleInput& in, bool page_offline,
                          bool manual, storedReturn& stored);
  // 22: the return stands; what follows is only logged when it fails.
  void finishReturn(storedReturn& stored);
  // The unsigned_override marker of a return recorded under the fiscal gate's override.
  void auditUnsignedOverride(db::Querier& q, const std::string& return_id);
  // The return's own "refund" row, elevated when a manager approved it.
  Status auditRefund(db::Querier& q, const std::string& receipt_no, bool page_offline, bool manual);

  const Deps& deps_;
  checkout::MainTillLink main_;  // where the return is held before its money goes out
  const DeviceServices& devices_;
  const SaleServices& sale_services_;  // the fiscal gate, the signer and the payment plug-ins
  http::ResponseWriter& w_;
  http::Request& r_;
  const Context& ctx_;
  const std::string locale_;
  const Context detached_ = Context::Background();  // from the payout on

  sales::SaleDetail sale_;
  pos::refundReading read_;  // the sale's returns, read under the lock
  std::string method_;
  std::string event_id_;
  int64_t total_ = 0;
  int64_t tax_ = 0;  // of total_, as the return is stored
  std::string answer_;
  std::string actor_;
  std::string blocked_;  // the user a manager's PIN acted for; "" without one
  signing::FiscalGateAnswer gate_;  // what the fiscal gate said before the lock
  // The refunds of the sale whose outcome is open, read under the lock.
  std::vector<payments::PaymentAttempt> open_;
  // The open refund this press repeats (the same screen, the same method,
  // the same quantities): it is asked under its own id, and the sale is read
  // as it was before its hold, whatever other tills refunded of the sale's
  // other lines meanwhile.
  struct pressedAgain {
    std::string key;
    std::string event_id;
    int64_t amount = 0;
  };
  std::optional<pressedAgain> again_;
  std::string held_again_;  // the hold it keeps
  std::string key_;    // the refund's payment attempt
  bool mine_ = false;  // that attempt is one of open_
};

void refundRequest::recordUnrecorded(const std::string& why) {
  const Context detached = Context::Background();
  nlohmann::json details = {{"event_id", event_id_},   {"amount", total_},       {"method", method_},
                            {"original", sale_.ReceiptNo}, {"answer", withoutCardData(answer_)},
                            {"reason", why}};
  auto st = audit::AuditRepo().InsertAudit(detached, *deps_.Db,
                                           {.ActorID = actor_, .EntityType = "sale", .EntityID = sale_.ID,
                                            .Action = "refund_unrecorded", .CreatedAt = auditTimeNow()},
                                           details);
  if (!st) logging::L().Errorf("[{}] refund_unrecorded audit row for sale {} failed: {}", kTag, sale_.ID, st.error());
  logging::L().WarnProblemf(fmt::format("refund.unrecorded:{}", event_id_.empty() ? sale_.ID : event_id_),
                            "refund of {} {} to {} for receipt {} was paid out by the payment plug-in but not "
                            "recorded: {}; settle it at the provider",
                            total_, sale_.Currency, Quote(method_), sale_.ReceiptNo, why);
}

void refundRequest::Run() {
  r_.ParseForm().Ignore("a body that does not parse reads as an empty form, which the checks below treat as missing");
  const http::Values& form = r_.form();
  auto found = refundableSale(ctx_, deps_, TrimSpace(form.Get("receipt")));
  if (!found) return refuseText(404, "sale not found");
  sale_ = std::move(*found);
  if (!settleActor(form) || !passFiscalGate()) return;

  // 4: one refund of this sale at a time, until this handler returns.
  auto unlock = refundLocks().lock(ctx_, sale_.ID);
  if (!unlock) return refuse(503, kServerKey, unlock.error());
  struct unlocker {
    keyedLocks::Unlock fn;
    ~unlocker() { fn(); }
  } held{std::move(*unlock)};

  if (!readOpenRefunds(form) || !readEarlierRefunds()) return;
  const nlohmann::json returned_by_line = returnedByLineJSON(read_.Guard);

  // 6: where the stock goes back.
  const std::string till_register = tillRegisterIDBestEffort(ctx_, deps_);
  auto location = pos::ResolveStockLocationID(ctx_, *deps_.Db, till_register);
  if (!location) return refuse(500, kServerKey, location.error());

  const bool inclusive = pos::saleTaxInclusive(sale_);
  auto built = linesToRefund(form, read_.Guard, *location, inclusive);
  if (!built || !chooseMethod(form)) return;

  // 9: the total, as the books will store it.
  auto priced = pos::priceRefund(sale_, *built, inclusive, read_, held_again_);
  if (!priced) return refuse(500, kServerKey, priced.error());
  total_ = priced->Total.Minor();
  tax_ = priced->TaxTotal.Minor();
  const bool page_offline = checkout::formFlagTruthy(form.Get("offline"));

  // 11-13: the legs the total goes back to.
  const std::string attempt = refundAttemptID(form);
  nlohmann::json payload = refundPayload();
  auto plan = planRefundLegs();
  if (!plan) return;
  if (!plan->Shares.empty()) payload["original_payments"] = originalPayments(*plan);

  // 14: the same screen asks the same question under the same id, and its
  // return keeps the same id, so a refund asked again holds what it held.
  event_id_ = refundEventID(attempt, payload, returned_by_line);
  if (again_) {
    // Other tills' refunds of the sale's other lines may change the
    // question's text, never its id; but a refund that now pays another
    // amount is not the one whose outcome is open.
    if (total_ != again_->amount) {
      return refuse(409, "refund.error.refunded_elsewhere",
                    Errorf("open refund {} paid out {}, its lines now price at {}", again_->key, again_->amount,
                           total_));
    }
    event_id_ = again_->event_id;
  }
  pos::SaleInput in;
  in.SaleType = "return";
  in.Offline = page_offline;
  if (!event_id_.empty()) in.SaleID = held_again_.empty() ? returnIDFor(sale_.ID, event_id_) : held_again_;
  // 10: the signer hears of the return before any money moves.
  signing::dispatchFiscalSignStart(ctx_, deps_, sale_services_, in);
  if (in.SaleID.empty()) {
    auto id = db::NewOrderedUUID();
    if (!id) return refuse(500, kServerKey, id.error());
    in.SaleID = std::move(*id);
  }

  // The return as it will be stored, held where every till's refunds of the
  // sale count before any money goes out.
  fillReturn(in, ctx_, *built, *plan, till_register, inclusive);
  key_ = refundAttemptKey(sale_.ID, method_, event_id_);
  if (!openRefundFirst(form) || !holdReturn(in)) return;
  // A till stopped here leaves its hold, which its next start settles.
  FaultPoint("refund.after_hold");
  struct heldUntilStored {
    pos::MainTill& main;
    std::string id;
    bool keep = false;  // the return is stored, or money may have gone out: the hold stands
    ~heldUntilStored() {
      if (!keep) main.ReleaseRefund(Context::Background(), id);
    }
  } hold{main_, in.SaleID};

  // A payout of open outcome keeps its hold, here and on the main till: the
  // money may have gone back, so no till refunds or voids what it holds
  // until a person settles it ("not paid back" gives the hold up, "paid
  // back" stores this return under the hold's id). Pressed again on the
  // same screen, the refund reads the sale as it was before its own hold
  // and holds again under the same id.
  auto paid = payOut(form, *plan, payload, in.SaleID);
  if (!paid) {
    hold.keep = payoutOpen();
    return;
  }
  hold.keep = paid->handled || paid->manual;
  if (!checkDeviceReceipt(paid->handled)) return;

  // 18-21: the return.
  const Context& work = paid->handled ? detached_ : ctx_;
  auto stored = signAndStoreReturn(in, work, *paid, form, page_offline);
  if (!stored) return;
  hold.keep = true;

  if (!paid->attempt.empty()) {
    pos::SettleStep(checkout::paymentEnvOf(deps_, sale_services_), paid->attempt, payments::kAttemptApproved,
                    paid->manual ? "confirmed_on_terminal" : "answered");
  }
  finishReturn(*stored);
  w_.header().Set("HX-Redirect", "/journal/" + http::PathEscape(stored->receipt_no));
  w_.WriteHeader(200);
}

bool refundRequest::settleActor(const http::Values& form) {
  actor_ = auth::UserID(r_);
  elevationCheck check = checkOrElevate(deps_, r_, "refund", TrimSpace(form.Get("manager_pin")));
  if (check.Outcome == elevationOutcome::kRefused) {
    const bool locked_out = check.Err && Is(*check.Err, auth::ErrTooManyAttempts);
    // A PIN that was typed and refused says why, as the approval prompt
    // does; none typed at all asks for one.
    if (check.Err) {
      logging::L().Infof("[{}] manager PIN refused: {}", kTag, *check.Err);
      refuseText(locked_out ? 429 : 403, elevationErrorText(l10n::RequestLocale(r_), check));
    } else {
      refuseText(403, "manager PIN required");
    }
    return false;
  }
  if (check.Outcome == elevationOutcome::kApproved) {
    blocked_ = actor_;
    actor_ = check.ApproverID;
  }
  return true;
}

bool refundRequest::passFiscalGate() {
  auto gate = signing::enforceFiscalGate(ctx_, deps_, sale_services_);
  if (gate) {
    gate_ = std::move(*gate);
    return true;
  }
  if (Is(gate.error(), signing::fiscalNeverConfiguredError)) {
    refuse(409, "refund.error.fiscal_never_configured", gate.error());
  } else if (Is(gate.error(), signing::fiscalTSEFailingError)) {
    refuse(409, "refund.error.fiscal_tse_failing", gate.error());
  } else {
    refuse(500, kServerKey, gate.error());
  }
  return false;
}

bool refundRequest::readEarlierRefunds() {
  auto read = pos::readRefund(ctx_, *deps_.Db, sale_.ID, held_again_);
  if (!read) {
    refuse(500, kServerKey, read.error());
    return false;
  }
  if (read->Status != "completed") {
    refuseText(409, "sale is not completed");
    return false;
  }
  read_ = std::move(*read);
  return true;
}

std::optional<pos::refundLines> refundRequest::linesToRefund(const http::Values& form, pos::refundGuardState& gs,
                                                             std::string_view location, bool inclusive) {
  auto built = refundLinesFromForm(gs, location, inclusive, sale_, form);
  if (!built) {
    if (As<pos::refundInvalidQuantityError>(built.error())) {
      refuseText(400, built.error().message());
    } else if (const auto* units = As<pos::refundWholeUnitsError>(built.error())) {
      logging::L().Infof("[{}] {}", kTag, built.error());
      http::PlainError(w_, l10n::TM(locale_, "refund.error.whole_units", {{"name", "\u2068" + units->lineName + "\u2069"}}),
                       400);
    } else if (const auto* little = As<pos::refundTooLittleError>(built.error())) {
      logging::L().Infof("[{}] {}", kTag, built.error());
      http::PlainError(w_, l10n::TM(locale_, "refund.error.too_little", {{"name", "\u2068" + little->lineName + "\u2069"}}),
                       400);
    } else if (As<pos::refundQuantityExceedsRemainingError>(built.error())) {
      refuseText(409, built.error().message());
    } else {
      refuse(500, kServerKey, built.error());
    }
    return std::nullopt;
  }
  if (built->Lines.empty()) {
    refuseText(400, "select at least one item to refund");
    return std::nullopt;
  }
  return std::move(*built);
}

bool refundRequest::chooseMethod(const http::Values& form) {
  method_ = ToLowerASCII(TrimSpace(form.Get("method")));
  if (method_.empty()) method_ = "cash";
  auto vouchers = voucherMethods(ctx_, deps_);
  if (!vouchers) {
    refuse(500, kServerKey, vouchers.error());
    return false;
  }
  auto offered = refundMethods(sale_, *vouchers);
  if (std::find(offered.begin(), offered.end(), method_) == offered.end()) {
    refuseText(400, "refund method not offered");
    return false;
  }
  if (method_ == "cash") {
    if (auto st = sales::PaymentMethodsRepo().EnsurePaymentMethod(ctx_, *deps_.Db, "cash"); !st) {
      refuse(500, kServerKey, st.error());
      return false;
    }
  }
  return true;
}

nlohmann::json refundRequest::refundPayload() const {
  return nlohmann::json{{"method", method_},
                        {"amount", total_},
                        {"currency", sale_.Currency},
                        {"original_sale_id", sale_.ID},
                        {"original_receipt", sale_.ReceiptNo}};
}

std::optional<legPlan> refundRequest::planRefundLegs() {
  auto plan = pos::PlanRefundLegs(sale_, method_, total_, read_.RefundedByLeg, read_.Counted.Of(held_again_));
  if (plan) return std::move(*plan);
  if (const auto* left = As<pos::refundMethodExhaustedError>(plan.error()); left && left->left > 0) {
    // The operator is told what the method can still take, in the shop's money.
    logging::L().Infof("[{}] {}", kTag, plan.error());
    http::PlainError(w_,
                     l10n::TM(locale_, "refund.error.method_left",
                              {{"left", "\u2068" + l10n::FormatMoneyDisplay(left->left, locale_) + "\u2069"},
                               {"method", "\u2068" + papers::receiptMethodLabel(locale_, method_) + "\u2069"}}),
                     409);
  } else if (Is(plan.error(), pos::ErrRefundMethodExhausted)) {
    refuse(409, "refund.error.method_exhausted", plan.error());
  } else {
    refuse(500, kServerKey, plan.error());
  }
  return std::nullopt;
}

bool refundRequest::holdReturn(const pos::SaleInput& in) {
  auto st = main_.HoldRefund(ctx_, in, total_, tax_);
  if (st) return true;
  const Error& err = st.error();
  if (std::string waits = catchUpRefusalText(locale_, err); !waits.empty()) {
    logging::L().Infof("[{}] {}", kTag, err);
    http::PlainError(w_, waits, 409);
  } else if (Is(err, pos::ErrRefundUnconfirmed)) {
    refuse(503, "refund.error.main_till_unreachable", err);
  } else if (Is(err, pos::ErrMainTillRefusesTill)) {
    refuse(409, "refund.error.main_till_refuses_till", err);
  } else if (Is(err, pos::ErrMainTillTakesTillForSatellite)) {
    refuse(409, "refund.error.main_till_takes_satellite", err);
  } else if (Is(err, pos::ErrMainTillRefusedHold)) {
    refuse(409, "refund.error.main_till_refused", err);
  } else if (Is(err, pos::ErrHoldOfAnotherTillsSale)) {
    refuse(403, "refund.error.not_own_sale", err);
  } else if (Is(err, pos::ErrReturnExceedsSale) || Is(err, pos::ErrReturnChangedMeanwhile)) {
    refuse(409, "refund.error.refunded_elsewhere", err);
  } else if (Is(err, pos::ErrReturnExceedsMethod)) {
    refuse(409, "refund.error.method_exhausted", err);
  } else if (Is(err, pos::ErrSaleBeingVoided)) {
    refuse(409, "refund.error.being_voided", err);
  } else if (Is(err, pos::ErrReturnOfUncompletedSale)) {
    refuseText(409, "sale is not completed");
  } else {
    refuse(500, kServerKey, err);
  }
  return false;
}

bool refundRequest::readOpenRefunds(const http::Values& form) {
  auto open = payments::PaymentAttemptRepo().OpenRefundsOfSale(ctx_, *deps_.Db, sale_.ID);
  if (!open) {
    refuse(500, kServerKey, open.error());
    return false;
  }
  open_ = std::move(*open);
  const std::string attempt = refundAttemptID(form);
  std::string method = ToLowerASCII(TrimSpace(form.Get("method")));
  if (method.empty()) method = "cash";
  if (attempt.empty()) return true;
  const nlohmann::json qty = refundQtyFields(form);
  for (const auto& a : open_) {
    auto detail = nlohmann::json::parse(a.Detail, nullptr, false);
    if (a.Method != method || !detail.is_object() || detail.value("attempt_id", nlohmann::json()) != attempt ||
        detail.value("qty", nlohmann::json()) != qty) {
      continue;
    }
    // Its key is the method's refund key of the sale and the event id.
    const std::string keyed = fmt::format("refund:{}:{}:", sale_.ID, method);
    if (!a.Key.starts_with(keyed) || a.Key.size() == keyed.size()) continue;
    again_ = pressedAgain{.key = a.Key, .event_id = a.Key.substr(keyed.size()), .amount = a.AmountMinor};
    held_again_ = pos::RefundHoldOf(a);
    break;
  }
  return true;
}

bool refundRequest::openRefundFirst(const http::Values& form) {
  mine_ = total_ > 0 && std::any_of(open_.begin(), open_.end(), [&](const auto& a) { return a.Key == key_; });
  // A person's word that an open refund was paid back records that refund,
  // once: pressed again once it is settled, it is no new refund.
  if (TrimSpace(form.Get("confirmed_paid_back")) == "1" && !mine_) {
    refuse(409, "tap.attention.gone", Errorf("refund {} of sale {} is not open", key_, sale_.ID));
    return false;
  }
  // Until a person settles it, or the plug-in itself answers it when asked
  // again under its own id, no other refund of the sale may pay the money
  // back a second time.
  if (total_ <= 0 || open_.empty() || mine_) return true;
  refuse(409, "refund.error.open_elsewhere",
         Errorf("sale {} has a refund of open outcome ({}); it is settled first", sale_.ID, open_.front().Key));
  return false;
}

bool refundRequest::payoutOpen() const {
  if (total_ <= 0) return false;
  auto a = payments::PaymentAttemptRepo().Get(detached_, *deps_.Db, key_);
  // Unreadable, it may be open: the hold stays, and the next start settles it.
  if (!a) return true;
  return *a && ((*a)->State == payments::kAttemptPending || (*a)->State == payments::kAttemptUnknown);
}

void refundRequest::keepManualPayoutOpen(const http::Values& form, std::string_view return_id) {
  payments::PaymentAttemptRepo repo;
  payments::PaymentAttempt a;
  a.Key = key_;
  a.Provider = method_;
  a.AmountMinor = total_;
  a.Currency = ToLowerASCII(sale_.Currency);
  a.Kind = std::string(payments::kKindRefund);
  a.Method = method_;
  a.SaleID = sale_.ID;
  a.Detail = refundAttemptDetail(sale_.ReceiptNo, refundAttemptID(form), method_, form, return_id);
  auto begun = repo.Begin(detached_, *deps_.Db, a);
  Status st = begun ? repo.Mark(detached_, *deps_.Db, key_, payments::kAttemptUnknown, {.Reason = "paid_not_recorded"})
                    : Status(Fail(begun.error()));
  if (!st && !Is(st.error(), payments::ErrAttemptAlreadySettled)) {
    logging::L().Errorf("[{}] refund of {} paid out by hand but not recorded, and not kept for a person: {}", kTag,
                        sale_.ReceiptNo, st.error());
  }
}

std::optional<refundRequest::payout> refundRequest::payOut(const http::Values& form, const legPlan& plan,
                                                           nlohmann::json& payload, std::string_view return_id) {
  payout paid;
  if (total_ > 0) {
    const std::string& key = key_;
    if (mine_ && TrimSpace(form.Get("confirmed_paid_back")) == "1") {
      // A person saw on the card terminal that the refund was paid back.
      paid.manual = true;
      paid.attempt = key;
      return paid;
    }
    std::shared_ptr<void> bound = bindTapRefund(plan);
    pos::RecordedStep step{.Kind = payments::kKindRefund,
                           .Key = key,
                           .EventID = event_id_,
                           .Method = method_,
                           .Action = "refund",
                           .AmountMinor = total_,
                           .Currency = sale_.Currency,
                           .SaleID = sale_.ID,
                           .Detail = refundAttemptDetail(sale_.ReceiptNo, refundAttemptID(form), method_, form,
                                                         return_id),
                           .SettleOnAnswer = false};
    auto rec = pos::DispatchRecordedStep(detached_, checkout::paymentEnvOf(deps_, sale_services_), step, payload);
    bound.reset();
    switch (rec.Outcome) {
      case pos::StepOutcome::kUnknown:
        // Asked again of a plug-in that cannot run: still nobody knows.
        if (!rec.NotRunWhy.empty()) {
          refuseStopped(402,
                        rec.NotRunWhy == "uninstalled" ? "refund.error.still_unconfirmed_uninstalled"
                                                       : "refund.error.still_unconfirmed",
                        rec);
          return std::nullopt;
        }
        if (!rec.Out.Err) rec.Out.Err = Error("refund outcome open: the plug-in gave no answer");
        refuse(402, payments::DeclineCode(*rec.Out.Err) == "refund_partial" ? "refund.error.partial"
                                                                            : "refund.error.outcome_unknown",
               *rec.Out.Err);
        return std::nullopt;
      case pos::StepOutcome::kNotRun:
        // Nothing was sent: the money can go back another way.
        if (TrimSpace(form.Get("paid_out_manually")) == "1") {
          paid.manual = true;
          return paid;
        }
        refuseStopped(409,
                      rec.NotRunWhy == "stopped"       ? "refund.error.plugin_stopped"
                      : rec.NotRunWhy == "uninstalled" ? "refund.error.plugin_uninstalled"
                                                       : "refund.error.plugin_not_running",
                      rec);
        return std::nullopt;
      case pos::StepOutcome::kDeclined:
        refuse(402, refundDeclineKey(*rec.Out.Err), *rec.Out.Err);
        return std::nullopt;
      case pos::StepOutcome::kAnswered:
        paid.handled = true;
        paid.attempt = key;
        answer_ = rec.Out.Answer;
        return paid;
      case pos::StepOutcome::kUnhandled:
        break;
    }
  }
  if (!paid.handled && method_ != "cash" && total_ > 0) {
    if (TrimSpace(form.Get("paid_out_manually")) != "1") {
      refuse(409, "refund.error.provider_declined",
             Errorf("no payment plug-in pays back {}; the operator did not confirm a manual payout", Quote(method_)));
      return std::nullopt;
    }
    paid.manual = true;
  }
  return paid;
}

std::shared_ptr<void> refundRequest::bindTapRefund(const legPlan& plan) {
  if (plan.Shares.size() != 1 || plan.Split || event_id_.empty()) return nullptr;
  const std::string key = fmt::format("refund:{}:{}:{}", sale_.ID, method_, event_id_);
  auto binding = checkout::tapRefundBinding(detached_, deps_, sale_services_, method_, plan.Shares.front().Leg->TraceID,
                                            plan.SingleLeft, sale_.Currency, key);
  if (!binding) return nullptr;
  return pos::BindDispatch(*binding);
}

bool refundRequest::checkDeviceReceipt(bool handled) {
  if (method_ != "okc" || fiscal::ParseDeviceEvidence(answer_)) return true;
  logging::L().Warnf("refund rejected: fiscal device {} approved refund with no receipt evidence", Quote(method_));
  if (handled) recordUnrecorded("the fiscal device confirmed no receipt");
  refuse(402, "refund.error.fiscal_device_no_receipt", Error("fiscal device answered without a receipt"));
  return false;
}

void refundRequest::fillReturn(pos::SaleInput& in, const Context& work, const pos::refundLines& built,
                               const legPlan& plan, const std::string& till_register, bool inclusive) {
  const pos::SaleInput priced = pos::refundReturnInput(sale_, built, inclusive);
  in.RegisterID = returnRegister(work, deps_, till_register);
  in.CashierID = actor_;
  in.ActorID = actor_;
  in.Currency = priced.Currency;
  in.TaxInclusive = priced.TaxInclusive;
  in.Discount = priced.Discount;
  in.Charges = priced.Charges;
  in.Lines = priced.Lines;
  if (total_ != 0) in.Payments.push_back({.MethodID = method_, .Amount = money::Money::FromMinor(total_),
                                          .Currency = sale_.Currency});
  in.OriginalSaleID = sale_.ID;
  in.Note = "refund of " + sale_.ReceiptNo;
  in.AllowNegativeInventory = true;
  // Per-leg amounts only where a refund is split over legs: with one leg of
  // the method, what the method's returns took is what that leg gave back.
  if (plan.Split) {
    for (const auto& s : plan.Shares) in.RefundLegs.push_back({s.Leg->ID, s.Amount});
  }
}

std::optional<refundRequest::storedReturn> refundRequest::signAndStoreReturn(pos::SaleInput& in, const Context& work,
                                                                             const payout& paid,
                                                                             const http::Values& form,
                                                                             bool page_offline) {
  // 20: the signer is asked with the operator's own word on being offline;
  // the stored flag follows the till's view of the cloud.
  signing::fiscalSignResult signing = signing::dispatchFiscalSignAsk(work, deps_, sale_services_, in);
  in.Offline = devices_.NetReach && devices_.NetReach->Status() == netreach::State::kDown;
  if (signing.Outcome == signing::fiscalSignOutcome::kCannotSign && !paid.handled && !paid.manual) {
    refuse(409, "refund.error.fiscal_cannot_sign", Error(signing.Reason));
    return std::nullopt;
  }
  storedReturn stored;
  auto return_id = pos::CompleteSale(work, *deps_.Db, in, [&](db::Tx& tx, const std::string& id) {
    return recordWithReturn(tx, id, in, page_offline, paid.manual, stored);
  });
  if (!return_id) {
    if (paid.handled) recordUnrecorded(return_id.error().message());
    // Paid back but not recorded: the attempt stays open for a person.
    if (paid.handled) {
      pos::SettleStep(checkout::paymentEnvOf(deps_, sale_services_), paid.attempt, payments::kAttemptUnknown,
                      "paid_not_recorded");
    }
    // Paid out by hand: the same, on the operator's word.
    if (paid.manual && paid.attempt.empty() && total_ > 0) keepManualPayoutOpen(form, in.SaleID);
    if (std::string waits = catchUpRefusalText(locale_, return_id.error()); !waits.empty()) {
      logging::L().Infof("[{}] {}", kTag, return_id.error());
      http::PlainError(w_, waits, 409);
    } else if (Is(return_id.error(), pos::ErrReturnExceedsSale) ||
               Is(return_id.error(), pos::ErrReturnChangedMeanwhile) || Is(return_id.error(), pos::ErrReturnExceedsMethod)) {
      refuse(409, "refund.error.refunded_elsewhere", return_id.error());
    } else if (Is(return_id.error(), pos::ErrSaleBeingVoided)) {
      refuse(409, "refund.error.being_voided", return_id.error());
    } else if (Is(return_id.error(), pos::ErrReturnOfUncompletedSale)) {
      refuseText(409, "sale is not completed");
    } else {
      refuse(400, checkout::classifyTenderError(return_id.error()), return_id.error());
    }
    return std::nullopt;
  }
  stored.id = std::move(*return_id);
  stored.sign = std::move(signing);
  return stored;
}

Status refundRequest::recordWithReturn(db::Tx& tx, const std::string& return_id, const pos::SaleInput& in,
                                       bool page_offline, bool manual, storedReturn& stored) {
  // A write tried again records everything again; what the undone one held goes.
  stored.told.Drop();
  if (gate_.Decision == signing::GateDecision::kOverride) auditUnsignedOverride(tx, return_id);
  checkout::publishStockAdjustedForSale(detached_, sale_services_, in, &tx, &stored.told);
  stored.receipt_no = return_id;
  if (auto head = sales::SaleDetailRepo().SaleTotals(detached_, tx, return_id); !head) {
    logging::L().Warnf("[{}] receipt number of return {} could not be read: {}", kTag, return_id, head.error());
  } else if (!head->ReceiptNo.empty()) {
    stored.receipt_no = head->ReceiptNo;
  }
  return auditRefund(tx, stored.receipt_no, page_offline, manual);
}

void refundRequest::finishReturn(storedReturn& stored) {
  stored.told.Deliver();
  signing::recordFiscalSignOutcome(detached_, deps_, stored.id, actor_, stored.sign);
  signing::recordFiscalDeviceEvidence(detached_, deps_, stored.id, actor_,
                                      fiscal::pickDeviceEvidence(std::nullopt, method_, answer_));
  static const std::vector<std::string> kChanged{"stock", "orders"};
  deps_.NudgeLink(kChanged);
  // The return leaves for the main till at once, as a sale does: until it
  // arrives there the main till may give the same goods back again.
  if (deps_.FollowsMainTill(detached_)) checkout::wakeJournalPush();
  if (deps_.CloudLink) {
    if (auto sale = sales::SaleDetailRepo().GetSaleDetailByID(detached_, *deps_.Db, stored.id); sale && *sale) {
      publishCloudLinkSale(deps_, "", **sale);
    }
  }
  papers::printReceiptAsync(deps_, stored.receipt_no, actor_, "");
  maybeIssueCreditNote(detached_, deps_, stored.receipt_no, sale_.ID, actor_);
}

void refundRequest::auditUnsignedOverride(db::Querier& q, const std::string& return_id) {
  nlohmann::json details = {{"override_actor", gate_.OverrideActor},
                            {"override_reason", gate_.OverrideReason},
                            {"override_until", FormatRFC3339UTC(gate_.OverrideUntil)}};
  auto st = audit::AuditRepo().InsertAudit(detached_, q,
                                           {.ActorID = actor_, .EntityType = "sale", .EntityID = return_id,
                                            .Action = "unsigned_override", .CreatedAt = auditTimeNow()},
                                           details);
  if (!st) {
    logging::L().Warnf("fiscal gate: unsigned_override audit marker for refund {} failed: {}", return_id, st.error());
  }
}

Status refundRequest::auditRefund(db::Querier& q, const std::string& receipt_no, bool page_offline, bool manual) {
  nlohmann::json details = {{"original", sale_.ReceiptNo}, {"amount", total_}, {"method", method_},
                            {"page_offline", page_offline}};
  if (manual) details["manual"] = true;
  const std::string now = auditTimeNow();
  const audit::AuditRecord rec{.ActorID = actor_, .EntityType = "sale", .EntityID = receipt_no,
                               .Action = "refund", .CreatedAt = now};
  auto st = blocked_.empty() ? audit::AuditRepo().InsertAudit(detached_, q, rec, details)
                             : audit::AuditRepo().InsertAuditElevated(detached_, q, rec, blocked_, details);
  if (!st) return Fail(Wrap(st.error(), fmt::format("audit row of refund {}", receipt_no)));
  return Ok();
}

void handleRefund(const Deps& deps, const DeviceServices& devices, const SaleServices& sale, http::ResponseWriter& w,
                  http::Request& r) {
  refundRequest(deps, devices, sale, w, r).Run();
}

// Keys whose values are card data, wherever they sit in an answer.
bool cardField(std::string_view key) {
  static constexpr std::string_view kFields[] = {"masked_pan", "pan",  "card_number", "auth_code",
                                                 "terminal_id", "trace_id", "track", "track2", "cvv", "expiry"};
  return std::find(std::begin(kFields), std::end(kFields), key) != std::end(kFields);
}

void dropCardFields(nlohmann::json& j) {
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end();) {
      if (cardField(it.key())) {
        it = j.erase(it);
      } else {
        dropCardFields(*it);
        ++it;
      }
    }
  } else if (j.is_array()) {
    for (auto& v : j) dropCardFields(v);
  }
}

}  // namespace

std::string refundDeclineKey(const Error& err) {
  const std::string code = payments::DeclineCode(err);
  if (code == "refund_partial") return "refund.error.partial";
  if (payments::OutcomeUnknown(err) || code == "refund_outcome_unknown") return "refund.error.outcome_unknown";
  return "refund.error.provider_declined";
}

std::string refundEventID(std::string_view attempt_id, const nlohmann::json& payload,
                          const nlohmann::json& returned_qty_by_line) {
  if (attempt_id.empty()) return {};
  // nlohmann::json keeps object keys sorted, so the text is canonical.
  const std::string text = nlohmann::json{{"payload", payload}, {"returned_qty_by_line", returned_qty_by_line}}.dump();
  return fmt::format("{}:{}", attempt_id, SHA256Hex(text).substr(0, 16));
}

std::string withoutCardData(std::string_view answer) {
  auto doc = nlohmann::json::parse(answer, nullptr, false);
  if (doc.is_discarded()) return logging::Redact(answer);
  dropCardFields(doc);
  return logging::Redact(doc.dump());
}

void registerRefund(auth::Router& router, const Deps& deps, const DeviceServices& devices, const SaleServices& sale) {
  router.Handle(
      "GET /refund/{receipt}",
      [&deps, &sale](http::ResponseWriter& w, http::Request& r) { handleRefundPage(deps, sale, w, r); },
      auth::kSignedInRoute);
  router.Handle(
      "POST /api/refund/preview",
      [&deps](http::ResponseWriter& w, http::Request& r) { handleRefundPreview(deps, w, r); }, auth::kSignedInRoute);
  router.Handle(
      "POST /api/refund",
      [&deps, &devices, &sale](http::ResponseWriter& w, http::Request& r) { handleRefund(deps, devices, sale, w, r); },
      auth::kSignedInRoute);
}

}  // namespace cv::pages::refunds
