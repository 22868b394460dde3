// The tender's way from checked legs to a stored sale, and the one place
// that gives card money back when the sale cannot be stored.

#include <nlohmann/json.hpp>

#include "internal/audit/audit_repo.h"
#include "internal/base/test_switches.h"
#include "internal/base/text.h"
#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/db/uuid.h"
#include "internal/fiscal/market_rules.h"
#include "internal/heldsales/held_sales_repo.h"
#include "internal/logging/logger.h"
#include "internal/pages/checkout/card_reader_legs.h"
#include "internal/pages/deps.h"
#include "internal/pages/voucher_lookup.h"
#include "internal/pages/signing/fiscal_gate.h"
#include "internal/pages/signing/fiscal_sign.h"
#include "internal/pages/checkout/leg_authorize.h"
#include "internal/pages/papers/kitchen_print.h"
#include "internal/pages/papers/receipt_print.h"
#include "internal/pages/checkout/sale_events.h"
#include "internal/pages/checkout/table_claims.h"
#include "internal/pages/checkout/tap_gate.h"
#include "internal/pages/checkout/complete_tender.h"

#include "internal/pages/checkout/tender_abandon.h"
#include "internal/pages/checkout/tender_errors.h"
#include "internal/pages/checkout/unanswered_card.h"
#include "internal/payments/payment_bus.h"
#include "internal/pluginreg/entry_views_repo.h"
#include "internal/pos/sales.h"
#include "internal/pos/service.h"
#include "internal/sales/order_tracking_repo.h"
#include "internal/replication/push.h"
#include "internal/sales/sale_detail_repo.h"
#include "internal/stock/stock_repo.h"
#include "internal/settings/settings_repo.h"

namespace cv::pages::checkout {

namespace {

constexpr std::string_view kReasonNotCompleted = "tender refused (the sale could not be completed)";
constexpr std::string_view kReasonAbandoned = "tender refused (the basket was abandoned during authorize)";
constexpr std::string_view kReasonCannotSign = "tender refused (fiscal signer answered cannot-sign)";

// Whether the shop must record a fiscal device's receipt with every sale.
Result<bool> deviceLegRequired(const Context& ctx, const Deps& deps, signing::GateDecision decision) {
  if (!fiscal::RequiresPerSaleDeviceReceipt(deps.CurrentState().Country) ||
      decision != signing::GateDecision::kOpen) {
    return false;
  }
  return fiscal::IsSystemOfRecord(ctx, *signing::fiscalRulesReader(deps));
}

// The payment events of the legs whose method a plug-in's entry owns.
void publishPaymentEvents(const Context& ctx, const Deps& deps, db::Querier& q, std::string_view sale_id,
                          const std::vector<pos::PaymentInput>& legs, const legAuthResult& auth) {
  if (!deps.PaymentBus) return;
  auto entries = pluginreg::PluginEntryViewsRepo().ListPaymentEntries(ctx, q);
  if (!entries) {
    logging::L().Warnf("tender: payment events of sale {} skipped: {}", sale_id, entries.error());
    return;
  }
  for (size_t i = 0; i < legs.size(); ++i) {
    const auto& leg = legs[i];
    for (const auto& e : *entries) {
      if (e.EntryKey != leg.MethodID || e.TriggerEvent.empty()) continue;
      nlohmann::json payload = {{"sale_id", sale_id},
                                {"method", leg.MethodID},
                                {"amount", leg.Amount.Minor()},
                                {"reference", leg.Reference},
                                {"plugin_id", e.PluginID}};
      if (i < auth.RequestIDs.size() &&
          std::find(auth.HandledRequestIDs.begin(), auth.HandledRequestIDs.end(), auth.RequestIDs[i]) !=
              auth.HandledRequestIDs.end()) {
        payload["authorize_request_id"] = auth.RequestIDs[i];
      }
      if (!leg.TraceID.empty()) payload["transaction_ref"] = leg.TraceID;
      if (!leg.ReaderRef.empty()) payload["reader_id"] = leg.ReaderRef;
      if (auto st = deps.PaymentBus->PublishRecordedIn(ctx, q, e.TriggerEvent, payload.dump()); !st) {
        logging::L().Warnf("tender: payment event {} of sale {}: {}", e.TriggerEvent, sale_id, st.error());
      }
      break;
    }
  }
}

// A warning for every line of the sale whose stock the sale took below zero,
// so a shop that sells beyond its stock hears of it.
void warnIfStockNegative(const Context& ctx, const Deps& deps, std::string_view what, const pos::SaleInput& in) {
  std::vector<stock::StockKey> keys;
  for (const auto& l : in.Lines) {
    if (l.ItemID.empty() && l.VariantID.empty()) continue;
    keys.push_back({.LocationID = l.LocationID, .ItemID = l.VariantID.empty() ? l.ItemID : std::string(),
                    .VariantID = l.VariantID});
  }
  if (keys.empty()) return;
  auto qty = stock::StockRepo().CurrentQtyBatch(ctx, *deps.Db, keys);
  if (!qty) {
    logging::L().Warnf("stock: {}: balances after the sale could not be read: {}", what, qty.error());
    return;
  }
  for (const auto& [key, on_hand] : *qty) {
    if (on_hand >= 0) continue;
    logging::L().Warnf("stock: {} took {} {} at location {} below zero (now {})", what,
                       key.VariantID.empty() ? "item" : "variant", key.VariantID.empty() ? key.ItemID : key.VariantID,
                       key.LocationID, on_hand);
  }
}

}  // namespace

Result<std::string> completeTender(const Context& ctx, const Deps& deps, pos::Service& basket,
                                   std::vector<pos::PaymentInput>& legs, const tenderSale& sale) {
  pos::SaleInput& in = *sale.In;
  if (in.DisplayNo.empty()) in.DisplayNo = basket.OrderDisplayNo();
  const pos::HeldOrigin origin = basket.HeldOrigin();
  if (in.HeldSaleID.empty()) in.HeldSaleID = origin.ID;
  const bool follows_main = !deps.SyncPrimaryURL(ctx).empty();
  if (follows_main) in.ForceVoucherTopUps = true;
  const std::string basket_locale = basket.CustomerLocale();
  const std::string tracking_token = basket.OrderTrackingToken();

  auto gate = signing::enforceFiscalGate(ctx, deps);
  if (!gate) return Fail(gate.error());
  auto device_required = deviceLegRequired(ctx, deps, gate->Decision);
  if (!device_required) return Fail(device_required.error());
  if (*device_required &&
      std::none_of(legs.begin(), legs.end(), [](const pos::PaymentInput& l) { return l.MethodID == "okc"; })) {
    logging::L().Warnf("tender refused: the shop records a fiscal device receipt per sale and no leg pays by it");
    return Fail(newFiscalDeviceRequiredError());
  }

  in.Payments = legs;
  if (auto st = pos::CheckPaymentCoverage(in); !st) return Fail(st.error());
  if (auto st = tapAttentionGate(ctx, deps, basket, legs); !st) return Fail(st.error());

  auto release = resolveReaderLegs(ctx, deps, legs, sale.Actor == "kiosk" ? "kiosk" : "pos");
  if (!release) return Fail(release.error());
  struct releaser {
    std::function<void()> fn;
    ~releaser() {
      if (fn) fn();
    }
  } readers{std::move(*release)};

  // Money nothing reports on is booked only on the cashier's word.
  if (!sale.CardConfirmed) {
    auto unanswered = unansweredCardLegs(ctx, deps, legs);
    if (!unanswered) return Fail(unanswered.error());
    if (!unanswered->empty()) {
      int64_t amount = 0;
      for (size_t i : *unanswered) amount += legs[i].Amount.Minor();
      return Fail(newCardUnconfirmedError(legs[unanswered->front()].MethodID, amount));
    }
  }

  signing::dispatchFiscalSignStart(ctx, deps, in);

  const std::string attempt = basket.TenderAttemptID();
  const std::string signature = tenderSignature(legs);
  if (std::string lock = basket.TenderLock(); !lock.empty() && lock != signature) {
    return Fail(newPaymentOutcomeUnknownError(""));
  }
  if (auto st = pos::DuplicateVoucherPaymentError(legs); !st) return Fail(st.error());

  // Once money is taken the work goes on however the request ends: a closed
  // browser must neither strand a capture nor stop the sale being stored.
  const Context detached = Context::Background();
  const nlohmann::json device_extras = deviceAuthorizePayloadExtras(legs, in);
  legAuthResult auth =
      authorizePaymentLegs(detached, deps, basket, legs, {in.Currency, attempt, signature, &device_extras});
  if (auth.Err) return Fail(*auth.Err);

  // From here until the commit every capture of this attempt is given back
  // on the way out, except what an abandon already took over.
  struct armedReversal {
    const Deps& deps;
    pos::Service& basket;
    const std::vector<pos::CapturedLeg>& captured;
    const std::string& attempt;
    const Context& ctx;
    bool armed = true;
    std::string reason{kReasonNotCompleted};
    ~armedReversal() {
      if (!armed || captured.empty()) return;
      auto left = basket.NotHandedOff(captured);
      if (!left.empty()) reversePaymentLegs(ctx, deps, left, reason);
      basket.RotateTenderAttemptIDIf(attempt);
    }
  } reversal{deps, basket, auth.Captured, attempt, detached};

  const Context& work = auth.Captured.empty() ? ctx : detached;
  auto policy = basket.ChargePolicy();
  std::string tip_recipient = policy && policy->TipDefaultRecipient == "business" ? "business" : "employee";
  for (auto& leg : legs) {
    if (leg.TipRecipient.empty()) leg.TipRecipient = tip_recipient;
  }
  in.Payments = legs;

  signing::fiscalSignResult signing = signing::dispatchFiscalSignAsk(work, deps, in);
  if (signing.Outcome == signing::fiscalSignOutcome::kCannotSign) {
    reversal.reason = kReasonCannotSign;
    basket.RotateTenderAttemptIDIf(attempt);
    logging::L().Warnf("tender refused: the fiscal signer cannot sign this sale; {} captured leg(s) given back",
                       auth.Captured.size());
    return Fail(newFiscalCannotSignError());
  }

  if (in.SaleID.empty()) {
    auto id = db::NewUUID();
    if (!id) return Fail(id.error());
    in.SaleID = std::move(*id);
  }
  // A voucher's value counts on the main till: each voucher leg is reserved
  // there before the sale is stored, and given back unless the sale is.
  struct voucherHolds {
    const Context& ctx;
    const Deps& deps;
    const std::string& sale;
    std::vector<std::string> ids;
    bool kept = false;
    ~voucherHolds() {
      if (kept) return;
      for (const auto& v : ids) releaseVoucherOnPrimary(ctx, deps, v, sale);
    }
  } holds{detached, deps, in.SaleID};
  for (auto& leg : legs) {
    if (leg.VoucherID.empty()) continue;
    auto held = voucherRedeemWriteThrough(work, deps, leg.VoucherID, leg.Amount.Minor(), in.SaleID);
    if (!held) return Fail(held.error());
    if (!held->Handled) continue;
    leg.VoucherPreauthorized = true;
    holds.ids.push_back(leg.VoucherID);
  }
  if (!holds.ids.empty()) FaultPoint("tender.after_voucher_reserve");
  in.Payments = legs;
  auto abandoned = [&]() -> Result<std::string> {
    reversal.reason = kReasonAbandoned;
    return Fail(newTenderAbandonedError());
  };
  if (!basket.TenderAttemptIs(attempt)) return abandoned();
  if (!basket.BeginTenderCommit(attempt)) return abandoned();
  struct commitEnder {
    pos::Service& basket;
    bool open = true;
    void end() {
      if (open) basket.EndTenderCommit();
      open = false;
    }
    ~commitEnder() { end(); }
  } commit{basket};

  auto sale_id = pos::CompleteSale(work, *deps.Db, in);
  if (!sale_id) return Fail(sale_id.error());
  reversal.armed = false;
  holds.kept = true;
  if (!holds.ids.empty()) keepVoucherReservations(detached, deps, *sale_id);

  // The sale stands: nothing below undoes it, and each failure is only logged.
  signing::recordFiscalDeviceEvidence(detached, deps, *sale_id, sale.Actor, auth.DeviceEvidence);
  if (gate->Decision == signing::GateDecision::kOverride) {
    nlohmann::json details = {{"override_actor", gate->OverrideActor},
                              {"override_reason", gate->OverrideReason},
                              {"override_until", FormatRFC3339UTC(gate->OverrideUntil)}};
    std::string now = FormatRFC3339UTC(clock::Now());
    auto st = audit::AuditRepo().InsertAudit(
        detached, *deps.Db,
        {.ActorID = sale.Actor, .EntityType = "sale", .EntityID = *sale_id, .Action = "unsigned_override",
         .CreatedAt = now},
        details);
    if (!st) logging::L().Warnf("fiscal gate: unsigned_override audit marker for sale {} failed: {}", *sale_id, st.error());
  }

  signing::recordFiscalSignOutcome(detached, deps, *sale_id, sale.Actor, signing);

  std::string table = basket.TableID();
  // What the kitchen has not had yet of this basket, taken before it is cleared.
  papers::kitchenLineFilter kitchen_lines = papers::kitchenDeltaFilter(basket.Lines());
  basket.ResetBecause(std::string(pos::kAbandonCleared));
  commit.end();
  releaseTableClaimWriteThrough(detached, deps, table);

  // What the sale tells and the rows that record it reach the disk in one
  // transaction: one sync for the sale's events, not one for each of them.
  std::string receipt_no = *sale_id;
  auto told = db::WithTx(detached, *deps.Db, [&](db::Tx& tx) -> Status {
    publishPaymentEvents(detached, deps, tx, *sale_id, legs, auth);
    publishSaleCompleted(detached, deps, *sale_id, &tx);
    publishStockAdjustedForSale(detached, deps, in, &tx);
    // An order resumed from this till's copy while the main till was away is
    // still on the main till's list, at the table it may still hold for this
    // till: the push takes it off there and lets go of the table.
    if (follows_main && !origin.ID.empty() && !origin.Claimed) {
      if (auto st = heldsales::HeldSalesRepo().NoteSoldApart(detached, tx, origin.ID, table); !st) {
        logging::L().Warnf("tender: sale {}: {}", *sale_id, st.error());
      }
    }
    if (auto head = sales::SaleDetailRepo().SaleTotals(detached, tx, *sale_id); head && !head->ReceiptNo.empty()) {
      receipt_no = head->ReceiptNo;
    }
    if (!tracking_token.empty()) {
      if (auto adopted = sales::OrderTrackingRepo().AdoptOrderTrackingToken(detached, tx, receipt_no, tracking_token);
          !adopted) {
        logging::L().Warnf("order tracking: sale {} could not adopt its order's tracking token: {}", *sale_id,
                           adopted.error());
      }
    }
    return Ok();
  });
  if (!told) logging::L().Warnf("tender: the event records of sale {} were not written: {}", *sale_id, told.error());
  if (!follows_main) warnIfStockNegative(detached, deps, "sale " + receipt_no, in);
  static const std::vector<std::string> kChanged{"stock", "orders"};
  deps.NudgeLink(kChanged);
  if (follows_main) replication::WakePush();
  papers::printReceiptAsync(deps, receipt_no, sale.Actor, basket_locale);
  papers::printKitchenAsync(deps, receipt_no, sale.Actor, std::move(kitchen_lines));
  return *sale_id;
}

}  // namespace cv::pages::checkout
