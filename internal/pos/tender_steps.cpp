// The tender's way from checked legs to a stored sale, step by step, and the
// one place that gives card money back when the sale cannot be stored.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <optional>

#include "internal/audit/audit_repo.h"
#include "internal/base/test_switches.h"
#include "internal/base/text.h"
#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/db/uuid.h"
#include "internal/heldsales/held_sales_repo.h"
#include "internal/heldsales/kept_basket_repo.h"
#include "internal/logging/logger.h"
#include "internal/payments/payment_attempts_repo.h"
#include "internal/payments/payment_bus.h"
#include "internal/pluginreg/entry_views_repo.h"
#include "internal/pos/card_reader_legs.h"
#include "internal/pos/leg_authorize.h"
#include "internal/pos/payment_reversal.h"
#include "internal/pos/sale_events.h"
#include "internal/pos/service.h"
#include "internal/pos/tap_gate.h"
#include "internal/pos/tender.h"
#include "internal/pos/tender_errors.h"
#include "internal/pos/unanswered_card.h"
#include "internal/sales/order_tracking_repo.h"
#include "internal/sales/sale_detail_repo.h"
#include "internal/stock/stock_repo.h"

namespace cv::pos {

namespace {

constexpr std::string_view kReasonNotCompleted = "tender refused (the sale could not be completed)";
constexpr std::string_view kReasonAbandoned = "tender refused (the basket was abandoned during authorize)";
constexpr std::string_view kReasonCannotSign = "tender refused (fiscal signer answered cannot-sign)";

// What one call of CompleteTender works with and learns on its way.
struct tenderRun {
  const Context& ctx;  // the request's
  const TenderEnv& env;
  Service& basket;
  std::vector<PaymentInput>& legs;
  SaleInput& in;
  const CheckedSale& sale;
  // Once money is taken the work goes on however the request ends: a closed
  // browser must neither strand a capture nor stop the sale being stored.
  const Context detached = Context::Background();

  HeldOrigin origin;
  std::string basket_locale;
  std::string tracking_token;
  FiscalSigning::Pass gate;
  std::string attempt;
  TenderRecord tender;  // the legs with what the ask carried: what an open outcome locks the basket on
  legAuthResult auth;
  std::unique_ptr<FiscalSigning::Signature> signing;
  // What the plug-ins hear of the stored sale, delivered once it committed.
  payments::HeldDeliveries told;

  db::DB& db() const { return *env.Payments.Db; }
  // After the first capture every step runs on the detached context.
  const Context& work() const { return auth.Captured.empty() ? ctx : detached; }
};

// Gives the claimed card readers back on every way out.
struct readerRelease {
  std::function<void()> fn;
  ~readerRelease() {
    if (fn) fn();
  }
};

// From the last leg until the commit every capture of this attempt is given
// back on the way out, except what an abandon already took over.
struct armedReversal {
  tenderRun& run;
  bool armed = true;
  std::string reason{kReasonNotCompleted};
  // Gives the captures back now, once; answers how many did not go back.
  int fire() {
    if (!armed) return 0;
    armed = false;
    if (run.auth.Captured.empty()) return 0;
    auto left = run.basket.NotHandedOff(run.auth.Captured);
    const int failed = left.empty() ? 0 : reversePaymentLegs(run.detached, run.env.Payments, left, reason);
    run.basket.RotateTenderAttemptIDIf(run.attempt);
    return failed;
  }
  ~armedReversal() { fire(); }
};

// A voucher's value counts on the main till: each voucher leg is reserved
// there before the sale is stored, and given back unless the sale is.
struct voucherHolds {
  tenderRun& run;
  std::vector<std::string> ids;
  bool kept = false;
  ~voucherHolds() {
    if (kept) return;
    for (const auto& v : ids) run.env.Main->ReleaseVoucher(run.detached, v, run.in.SaleID, run.in.ActorID);
  }
};

// The basket's commit mark, ended once.
struct commitMark {
  Service& basket;
  bool open = false;
  void end() {
    if (open) basket.EndTenderCommit();
    open = false;
  }
  ~commitMark() { end(); }
};

// 1. What the basket carries into the sale.
void fillFromBasket(tenderRun& run) {
  SaleInput& in = run.in;
  if (in.DisplayNo.empty()) in.DisplayNo = run.basket.OrderDisplayNo();
  run.origin = run.basket.HeldOrigin();
  if (in.HeldSaleID.empty()) in.HeldSaleID = run.origin.ID;
  if (run.env.Shop.FollowsMainTill) in.ForceVoucherTopUps = true;
  run.basket_locale = run.basket.CustomerLocale();
  run.tracking_token = run.basket.OrderTrackingToken();
}

// 2. The fiscal gate, and the fiscal payment device's leg where the shop
// records its receipt with every sale.
Status passFiscalGate(tenderRun& run) {
  auto gate = run.env.Fiscal->Gate(run.ctx);
  if (!gate) return Fail(gate.error());
  run.gate = *gate;
  if (run.gate.DeviceLegRequired &&
      std::none_of(run.legs.begin(), run.legs.end(), [](const PaymentInput& l) { return l.MethodID == "okc"; })) {
    logging::L().Warnf("tender refused: the shop records a fiscal device receipt per sale and no leg pays by it");
    return Fail(newFiscalDeviceRequiredError());
  }
  return Ok();
}

// 3. Nothing is taken for a sale CompleteSale would refuse for its money.
Status checkCoverage(tenderRun& run) {
  run.in.Payments = run.legs;
  return CheckPaymentCoverage(run.in);
}

// 5. Money nothing reports on is booked only on the cashier's word.
Status confirmUnansweredCards(tenderRun& run) {
  if (run.sale.CardConfirmed) return Ok();
  auto unanswered = unansweredCardLegs(run.ctx, run.env.Payments, run.legs);
  if (!unanswered) return Fail(unanswered.error());
  if (unanswered->empty()) return Ok();
  int64_t amount = 0;
  for (size_t i : *unanswered) amount += run.legs[i].Amount.Minor();
  return Fail(newCardUnconfirmedError(run.legs[unanswered->front()].MethodID, amount));
}

// 6. A basket locked on an unknown payment takes only the same tender again;
// two legs never pay with one voucher.
Status checkTenderLock(tenderRun& run) {
  run.attempt = run.basket.TenderAttemptID();
  run.tender = recordTender(run.sale.Asked, run.legs);
  if (std::string lock = run.basket.TenderLock(); !lock.empty() && lock != run.tender.Signature) {
    return Fail(newPaymentOutcomeUnknownError(""));
  }
  return DuplicateVoucherPaymentError(run.legs);
}

// 7. Every leg through its plug-in, card reader or tap-to-pay gate.
Status authorizeLegs(tenderRun& run) {
  // The sale as the fiscal device is told it, made only for a tender with a leg through it.
  const bool device = std::any_of(run.legs.begin(), run.legs.end(), isDeviceLeg);
  const nlohmann::json device_extras = device ? deviceAuthorizePayloadExtras(run.legs, run.in) : nlohmann::json();
  run.auth = authorizePaymentLegs(run.detached, run.env.Payments, run.basket, run.legs,
                                  {run.in.Currency, run.attempt, run.tender, device ? &device_extras : nullptr});
  if (run.auth.Err) return Fail(*run.auth.Err);
  return Ok();
}

// 8. Tips go to whom the shop's charge policy says; the sale takes the
// amended legs.
void settleTipRecipients(tenderRun& run) {
  auto policy = run.basket.ChargePolicy();
  const std::string recipient = policy && policy->TipDefaultRecipient == "business" ? "business" : "employee";
  for (auto& leg : run.legs) {
    if (leg.TipRecipient.empty()) leg.TipRecipient = recipient;
  }
  run.in.Payments = run.legs;
}

// 9. The signer's word on the sale; a refusal gives every capture back.
Status signSale(tenderRun& run, armedReversal& reversal) {
  run.signing = run.env.Fiscal->Sign(run.work(), run.in);
  if (!run.signing->CannotSign()) return Ok();
  reversal.reason = kReasonCannotSign;
  run.basket.RotateTenderAttemptIDIf(run.attempt);
  logging::L().Warnf("tender refused: the fiscal signer cannot sign this sale; {} captured leg(s) given back",
                     run.auth.Captured.size());
  return Fail(newFiscalCannotSignError());
}

// 10. Each voucher leg reserved on the main till under the sale's id.
Status reserveVouchers(tenderRun& run, voucherHolds& holds) {
  if (run.in.SaleID.empty()) {
    // Time-ordered, as CompleteSale draws it: the sale's rows and every index
    // keyed by its id take it at their end, not on a random page.
    auto id = db::NewOrderedUUID();
    if (!id) return Fail(id.error());
    run.in.SaleID = std::move(*id);
  }
  for (auto& leg : run.legs) {
    if (leg.VoucherID.empty()) continue;
    auto held =
        run.env.Main->ReserveVoucher(run.work(), leg.VoucherID, leg.Amount.Minor(), run.in.SaleID, run.in.ActorID);
    if (!held) return Fail(held.error());
    if (!held->Handled) continue;
    leg.VoucherPreauthorized = true;
    holds.ids.push_back(leg.VoucherID);
  }
  if (!holds.ids.empty()) FaultPoint("tender.after_voucher_reserve");
  run.in.Payments = run.legs;
  return Ok();
}

// The payment events of the legs whose method a plug-in's entry owns.
void publishPaymentEvents(tenderRun& run, db::Querier& q, std::string_view sale_id) {
  if (!run.env.Payments.Bus) return;
  auto entries = pluginreg::PluginEntryViewsRepo().ListPaymentEntries(run.detached, q);
  if (!entries) {
    logging::L().Warnf("tender: payment events of sale {} skipped: {}", sale_id, entries.error());
    return;
  }
  const legAuthResult& auth = run.auth;
  for (size_t i = 0; i < run.legs.size(); ++i) {
    const auto& leg = run.legs[i];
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
      if (auto st = run.env.Payments.Bus->PublishRecordedIn(run.detached, q, e.TriggerEvent, payload.dump(), &run.told);
          !st) {
        logging::L().Warnf("tender: payment event {} of sale {}: {}", e.TriggerEvent, sale_id, st.error());
      }
      break;
    }
  }
}

// A warning for every line of the sale whose stock the sale took below zero,
// so a shop that sells beyond its stock hears of it.
void warnIfStockNegative(const tenderRun& run, std::string_view what) {
  std::vector<stock::StockKey> keys;
  for (const auto& l : run.in.Lines) {
    if (l.ItemID.empty() && l.VariantID.empty()) continue;
    keys.push_back({.LocationID = l.LocationID, .ItemID = l.VariantID.empty() ? l.ItemID : std::string(),
                    .VariantID = l.VariantID});
  }
  if (keys.empty()) return;
  auto qty = stock::StockRepo().BelowZeroBatch(run.detached, run.db(), keys);
  if (!qty) {
    logging::L().Warnf("stock: {}: balances after the sale could not be read: {}", what, qty.error());
    return;
  }
  for (const auto& [key, on_hand] : *qty) {
    logging::L().Warnf("stock: {} took {} {} at location {} below zero (now {})", what,
                       key.VariantID.empty() ? "item" : "variant", key.VariantID.empty() ? key.ItemID : key.VariantID,
                       key.LocationID, on_hand);
  }
}

// The order's tracking token goes with the sale: the one the basket already
// showed the customer, or a new one where the shop's receipts offer
// tracking, so no receipt has to write it while it is drawn.
void recordTrackingToken(const tenderRun& run, db::Tx& tx, std::string_view receipt_no, std::string_view sale_id) {
  const Context& bg = run.detached;
  if (!run.tracking_token.empty()) {
    if (auto adopted = sales::OrderTrackingRepo().AdoptOrderTrackingToken(bg, tx, receipt_no, run.tracking_token);
        !adopted) {
      logging::L().Warnf("order tracking: sale {} could not adopt its order's tracking token: {}", sale_id,
                         adopted.error());
    }
    return;
  }
  if (!run.env.Shop.TracksOrders || run.in.SaleType == "return") return;
  if (auto token = sales::OrderTrackingRepo().EnsureOrderTrackingToken(bg, tx, receipt_no); !token) {
    logging::L().Warnf("order tracking: sale {} got no tracking token: {}", sale_id, token.error());
  }
}

// The sale's events where nothing after the commit needs the stored sale:
// it is read back only if a plug-in subscribes to hear it, else only its
// receipt number is.
void publishUnreadSale(tenderRun& run, db::Tx& tx, const std::string& sale_id, SaleAftermath::StoredSale& stored) {
  const Context& bg = run.detached;
  if (auto head = sales::SaleDetailRepo().SaleTotals(bg, tx, sale_id); !head) {
    logging::L().Warnf("tender: receipt number of sale {} could not be read: {}", sale_id, head.error());
  } else if (!head->ReceiptNo.empty()) {
    stored.ReceiptNo = head->ReceiptNo;
  }
  if (!run.env.Payments.Bus) return;
  std::optional<sales::SaleDetail> read;
  auto detail = [&]() -> const sales::SaleDetail* {
    if (!read) {
      auto got = sales::SaleDetailRepo().GetSaleDetailByID(bg, tx, sale_id);
      if (!got || !*got) {
        logging::L().Warnf("tender: sale {} could not be read for its events: {}", sale_id,
                           got ? std::string("not found") : got.error().message());
        return nullptr;
      }
      read = std::move(**got);
    }
    return &*read;
  };
  PublishSaleEventsIn(bg, *run.env.Payments.Bus, tx, sale_id, detail, run.in, run.told);
}

// 11. What the tender records of the sale, written in the sale's own
// transaction so that the sale and all of it reach the disk in one commit:
// an override of the fiscal gate, the payment events of plug-in legs, the
// sale's events, the main till's note of an order sold apart, the order's
// tracking token and the kept basket settled. A failure of one of them is only logged: the sale
// never fails for its records (a transaction SQLite itself ended fails the
// commit instead).
Status recordWithSale(tenderRun& run, db::Tx& tx, const std::string& sale_id, SaleAftermath::StoredSale& stored) {
  const Context& bg = run.detached;
  if (run.gate.Override) {
    nlohmann::json details = {{"override_actor", run.gate.OverrideActor},
                              {"override_reason", run.gate.OverrideReason},
                              {"override_until", FormatRFC3339UTC(run.gate.OverrideUntil)}};
    std::string now = FormatRFC3339UTC(clock::Now());
    auto st = audit::AuditRepo().InsertAudit(bg, tx,
                                             {.ActorID = run.sale.Actor, .EntityType = "sale", .EntityID = sale_id,
                                              .Action = "unsigned_override", .CreatedAt = now},
                                             details);
    if (!st) logging::L().Warnf("fiscal gate: unsigned_override audit marker for sale {} failed: {}", sale_id, st.error());
  }
  // A write tried again tells everything again; what the undone one held goes.
  run.told.Drop();
  stored.SaleID = sale_id;
  stored.ReceiptNo = sale_id;
  stored.Detail.reset();
  publishPaymentEvents(run, tx, sale_id);
  if (run.env.After->WantsStoredDetail()) {
    auto detail = sales::SaleDetailRepo().GetSaleDetailByID(bg, tx, sale_id);
    if (!detail) logging::L().Warnf("tender: sale {} could not be read for its events: {}", sale_id, detail.error());
    if (detail && *detail) {
      stored.Detail = std::make_shared<const sales::SaleDetail>(std::move(**detail));
      if (!stored.Detail->ReceiptNo.empty()) stored.ReceiptNo = stored.Detail->ReceiptNo;
      if (run.env.Payments.Bus) PublishSaleEventsIn(bg, *run.env.Payments.Bus, tx, *stored.Detail, run.in, run.told);
    }
  } else {
    publishUnreadSale(run, tx, sale_id, stored);
  }
  // An order resumed from this till's copy while the main till was away is
  // still on the main till's list, at the table it may still hold for this
  // till: the push takes it off there and lets go of the table.
  if (run.env.Shop.FollowsMainTill && !run.origin.ID.empty() && !run.origin.Claimed) {
    if (auto st = heldsales::HeldSalesRepo().NoteSoldApart(bg, tx, run.origin.ID, run.basket.TableID()); !st) {
      logging::L().Warnf("tender: sale {}: {}", sale_id, st.error());
    }
  }
  recordTrackingToken(run, tx, stored.ReceiptNo, sale_id);
  // The card money the legs took stands for this sale: in its own commit, so
  // that no start after it finds the charge without its sale.
  if (auto st = payments::PaymentAttemptRepo().NoteSold(bg, tx, run.auth.HandledRequestIDs, sale_id); !st) {
    logging::L().Warnf("tender: sale {}: {}", sale_id, st.error());
  }
  // The basket kept on disk goes with the sale: a till stopped right after
  // this commit, before the cleared basket is written, never finds the sold
  // basket again as a sale still open.
  if (run.basket.Keeper()) {
    if (auto st = heldsales::KeptBasketRepo().Settle(bg, tx, static_cast<int64_t>(run.basket.KeptSeq())); !st) {
      logging::L().Warnf("tender: sale {}: {}", sale_id, st.error());
    }
  }
  return Ok();
}

// 12. The sale stands: what the signer said, and what the rest of the till
// hears. Nothing here undoes the sale; each failure is only logged.
void afterCommit(tenderRun& run, SaleAftermath::StoredSale& stored, commitMark& commit) {
  const Context& bg = run.detached;
  run.told.Deliver();
  run.signing->Record(bg, stored.SaleID, run.sale.Actor, run.auth.DeviceEvidence);

  const std::string table = run.basket.TableID();
  // What the kitchen has not had yet of this basket, taken before it is cleared.
  stored.BasketLines = run.basket.Lines();
  stored.Actor = run.sale.Actor;
  stored.CustomerLocale = run.basket_locale;
  run.basket.ResetBecause(std::string(kAbandonCleared));
  commit.end();
  run.env.Main->ReleaseTable(bg, table);

  if (!run.env.Shop.FollowsMainTill) warnIfStockNegative(run, "sale " + stored.ReceiptNo);
  run.env.After->SaleStored(bg, stored);
}

}  // namespace

Result<std::string> CompleteTender(const Context& ctx, const TenderEnv& env, Service& basket,
                                   std::vector<PaymentInput>& legs, const CheckedSale& sale) {
  tenderRun run{.ctx = ctx, .env = env, .basket = basket, .legs = legs, .in = *sale.In, .sale = sale};

  // Before any money moves: a refusal takes nothing.
  fillFromBasket(run);
  if (auto st = passFiscalGate(run); !st) return Fail(st.error());
  if (auto st = checkCoverage(run); !st) return Fail(st.error());
  if (auto st = tapAttentionGate(ctx, env.Payments, basket, legs); !st) return Fail(st.error());
  auto release = resolveReaderLegs(ctx, env.Payments, legs, sale.Actor == "kiosk" ? "kiosk" : "pos");
  if (!release) return Fail(release.error());
  readerRelease readers{std::move(*release)};
  if (auto st = confirmUnansweredCards(run); !st) return Fail(st.error());
  env.Fiscal->Announce(ctx, run.in);
  if (auto st = checkTenderLock(run); !st) return Fail(st.error());

  // The money. The legs' own refusals give back what they took; from the
  // last leg until the commit every capture is given back on the way out.
  if (auto st = authorizeLegs(run); !st) return Fail(st.error());
  armedReversal reversal{run};
  settleTipRecipients(run);
  if (auto st = signSale(run, reversal); !st) return Fail(st.error());
  voucherHolds holds{run};
  if (auto st = reserveVouchers(run, holds); !st) return Fail(st.error());

  // The commit: refused when the basket was abandoned meanwhile.
  auto abandoned = [&]() -> Result<std::string> {
    reversal.reason = kReasonAbandoned;
    const int failed = reversal.fire();
    return Fail(newTenderAbandonedError(failed > 0                 ? abandonedMoney::kMayStand
                                        : run.auth.Captured.empty() ? abandonedMoney::kNothingTaken
                                                                    : abandonedMoney::kGivenBack));
  };
  if (!basket.TenderAttemptIs(run.attempt)) return abandoned();
  commitMark commit{basket};
  if (!basket.BeginTenderCommit(run.attempt)) return abandoned();
  commit.open = true;
  SaleAftermath::StoredSale stored;
  // Where the fleet's and the restart tests stop the till: the cards are
  // charged, and nothing of the sale is stored yet.
  if (!run.auth.Captured.empty()) FaultPoint("tender.before_sale_commit");
  auto sale_id = CompleteSale(run.work(), run.db(), run.in, [&](db::Tx& tx, const std::string& id) {
    return recordWithSale(run, tx, id, stored);
  });
  if (!sale_id) return Fail(sale_id.error());
  reversal.armed = false;
  holds.kept = true;
  if (!holds.ids.empty()) env.Main->KeepVoucherReservations(run.detached, *sale_id);

  afterCommit(run, stored, commit);
  return *sale_id;
}

}  // namespace cv::pos
