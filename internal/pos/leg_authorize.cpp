#include "internal/pos/leg_authorize.h"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "internal/base/hex.h"
#include "internal/base/text.h"
#include "internal/db/storage_error.h"
#include "internal/logging/logger.h"
#include "internal/payments/payment_bus.h"
#include "internal/pos/card_reader_legs.h"
#include "internal/pos/payment_reversal.h"
#include "internal/pos/sales.h"
#include "internal/pos/service.h"
#include "internal/pos/tap_gate.h"
#include "internal/pos/tender_errors.h"

namespace cv::pos {

namespace {

using money::Money;

bool upperCurrency(std::string_view c) {
  return c.size() == 3 && std::all_of(c.begin(), c.end(), [](char ch) { return ch >= 'A' && ch <= 'Z'; });
}

bool contains(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

bool isDeviceLeg(const pos::PaymentInput& leg) { return leg.MethodID == "okc"; }

nlohmann::json deviceAuthorizePayloadExtras(const std::vector<pos::PaymentInput>& legs, const pos::SaleInput& in) {
  int64_t total = 0, charges = 0;
  for (const auto& leg : legs) total += leg.Amount.Minor() - leg.ChangeGiven.Minor();
  for (const auto& c : in.Charges) charges += c.Amount.Minor();
  nlohmann::json lines = nlohmann::json::array();
  for (const auto& l : in.Lines) {
    lines.push_back({{"name", l.Name},
                     {"qty", l.Qty},
                     {"unit_price", l.UnitPrice.Minor()},
                     {"tax_rate_bp", l.TaxRateBasisPoints},
                     {"line_discount", l.LineDiscount.Minor()}});
  }
  return {{"currency", in.Currency},      {"total", total},           {"tax_inclusive", in.TaxInclusive},
          {"sale_discount", in.Discount.Minor()}, {"service_charge", charges}, {"lines", std::move(lines)}};
}

std::string authorizeRequestID(std::string_view attempt_id, size_t index, std::string_view payload_json) {
  return fmt::format("{}:{}:{}", attempt_id, index, SHA256Hex(payload_json).substr(0, 16));
}

namespace {

// One run of the payment loop: the legs in order, what each answer does to
// the leg, the money taken so far and the basket's tender lock.
class legLoop {
 public:
  legLoop(const Context& ctx, const PaymentEnv& env, Service& basket, std::vector<PaymentInput>& legs,
          const legAuthInput& in)
      : ctx_(ctx), env_(env), basket_(basket), legs_(legs), in_(in) {}

  legAuthResult Run() {
    // However the loop ends, no leg of it is under way any more: what it
    // leaves open is the lock's.
    struct underWayEnd {
      Service& basket;
      ~underWayEnd() { basket.EndLegUnderWay(); }
    } end{basket_};
    for (size_t i = 0; i < legs_.size(); ++i) {
      if (!authorize(i)) return std::move(res_);
      if (!basket_.TenderAttemptIs(in_.AttemptID)) return abandon();
    }
    if (!basket_.TenderAttemptIs(in_.AttemptID)) return abandon();
    settleRetried();
    return std::move(res_);
  }

 private:
  // The leg's authorisation payload: its method, the amount it takes (a
  // fiscal device's leg less its change), its reference and currency, the
  // sale for the device and the reader it is bound to.
  struct legAsk {
    nlohmann::json payload;
    int64_t amount = 0;
    std::string currency;
    bool device = false;
  };
  legAsk askFor(const PaymentInput& leg) const {
    legAsk a;
    a.device = isDeviceLeg(leg);
    a.amount = leg.Amount.Minor() - (a.device ? leg.ChangeGiven.Minor() : 0);
    a.currency = in_.SaleCurrency.empty() ? leg.Currency : in_.SaleCurrency;
    a.payload = {{"method", leg.MethodID}, {"amount", a.amount}, {"reference", leg.Reference}};
    if (upperCurrency(a.currency)) a.payload["currency"] = a.currency;
    if (a.device && in_.DeviceExtras && in_.DeviceExtras->is_object()) {
      for (const auto& [k, v] : in_.DeviceExtras->items()) a.payload[k] = v;
    }
    if (!leg.ReaderRef.empty()) {
      a.payload["reader_id"] = leg.ReaderRef;
      a.payload["reader_kind"] = leg.ReaderKind;
    }
    return a;
  }

  // One leg through its plug-in; false when the loop ends here.
  bool authorize(size_t i) {
    PaymentInput& leg = legs_[i];
    legAsk ask = askFor(leg);
    std::string body;
    try {
      body = ask.payload.dump();
    } catch (const nlohmann::json::exception& ex) {
      res_.Err = Errorf("marshal authorize payload for idempotency key: {}", ex.what());
      reverse("tender refused (a payment could not be prepared)");
      return false;
    }
    // A retry repeats the key, unless this basket gave back what was
    // authorised under it: that key is spent, and the leg is a new payment.
    std::string key = basket_.UnspentLegKey(authorizeRequestID(in_.AttemptID, i, body));
    res_.RequestIDs.push_back(key);
    // Before a plug-in is asked, the basket keeps the leg as under way: a
    // till stopped before the answer takes the sale up with this leg's key.
    auto note = [&] {
      basket_.NoteLegUnderWay({in_.Tender, res_.Captured, openLeg(leg, ask, key, std::nullopt)});
    };
    auto out = tapAuthorize(ctx_, env_, leg.MethodID, key, ask.amount, ask.payload, ask.currency, note);
    if (out.Err && As<tapStartFailedError>(*out.Err)) return tapNotStarted(*out.Err);
    if (out.Err) return failed(leg, ask, key, *out.Err);
    return taken(leg, ask, key, out);
  }

  bool tapNotStarted(const Error& err) {
    if (!basket_.TenderAttemptIs(in_.AttemptID)) {
      abandoned();
      return false;
    }
    settlePending("tap payment could not start");
    reverse("tender refused (a tap payment could not start)");
    res_.Err = err;
    return false;
  }

  // A refusal is a decline only when nobody may have been charged: an
  // outcome nobody knows locks the basket on the tender instead.
  bool failed(const PaymentInput& leg, const legAsk& ask, const std::string& key, const Error& err) {
    auto pending_reason = PaymentPendingReason(err);
    bool exit = As<payments::HandlerExitError>(err) != nullptr;
    bool unknown = payments::OutcomeUnknown(err) || pending_reason.has_value() ||
                   (basket_.TenderLock() == in_.Tender.Signature && !exit);
    // What the log and the back office's warnings say is what the step is:
    // an outcome nobody knows is no decline.
    if (unknown) {
      logging::L().Warnf("tender: payment outcome unknown for method {} (attempt {}): {}", Quote(leg.MethodID),
                         in_.AttemptID, err);
    } else {
      logging::L().Warnf("tender declined for method {} (attempt {}): {}", Quote(leg.MethodID), in_.AttemptID, err);
    }
    bool current = basket_.TenderAttemptIs(in_.AttemptID);
    if (current && unknown) {
      lockOnUnknown(leg, ask, key, pending_reason, payments::NotRun(err));
      return false;
    }
    if (current) {
      settlePending("tender declined");
      if (const auto* not_run = payments::NotRun(err)) {
        // Nothing reached the plug-in: the cashier hears why, not of a card declined.
        reverse("tender refused (a payment plug-in is not running)");
        res_.Err = newPaymentPluginStoppedError(leg.MethodID, not_run->PluginID, not_run->Why);
        return false;
      }
      if (db::IsNoSpace(err)) {
        // The step's record could not be written, so it was never sent: the
        // disk is full, no card was declined.
        reverse("tender refused (the disk is full)");
        res_.Err = Wrap(err, "payment " + leg.MethodID + " not sent");
        return false;
      }
      reverse("tender refused (a later leg was declined)");
      // The provider answered: the next try is a new payment under a new key.
      basket_.SpendLegKey(key);
      res_.Err = newPaymentDeclinedError(leg.MethodID);
      return false;
    }
    if (unknown) {
      warnUnknownLegs({UnknownLeg{leg.MethodID, ask.currency, key, Money::FromMinor(ask.amount), leg.ReaderRowID}},
                      "tender abandoned during authorize");
    }
    abandoned(unknown);
    return false;
  }

  // The leg as one of open outcome.
  UnknownLeg openLeg(const PaymentInput& leg, const legAsk& ask, const std::string& key,
                     const std::optional<std::string>& pending_reason) const {
    UnknownLeg u;
    u.MethodID = leg.MethodID;
    u.Currency = in_.SaleCurrency.empty() ? leg.Currency : in_.SaleCurrency;
    u.RequestID = key;
    u.Amount = Money::FromMinor(ask.amount);
    u.ReaderRowID = leg.ReaderRowID;
    if (pending_reason) {
      u.Tap = true;
      u.TapReason = *pending_reason;
    } else {
      auto entry = tapEntryErr(ctx_, env_, leg.MethodID);
      u.Tap = entry && entry->IsTap;
    }
    return u;
  }

  // not_run: the leg's plug-in could not be asked this time (the tender
  // pressed again once it was switched off, stopped or gone).
  void lockOnUnknown(const PaymentInput& leg, const legAsk& ask, const std::string& key,
                     const std::optional<std::string>& pending_reason, const payments::HandlerNotRunError* not_run) {
    basket_.LockTender(in_.Tender, res_.Captured, {openLeg(leg, ask, key, pending_reason)});
    logging::L().Warnf(
        "payment outcome UNKNOWN — method {}, amount {}, authorize_request_id {}: the card may have been charged; "
        "the till is locked on this tender until it is retried and settled — check the provider before taking "
        "another payment",
        Quote(leg.MethodID), ask.amount, key);
    res_.Err = not_run ? newPaymentOutcomeUnknownError(leg.MethodID, not_run->PluginID, not_run->Why)
                       : newPaymentOutcomeUnknownError(leg.MethodID);
  }

  // The leg went through: what the plug-in's answer adds to it (a fiscal
  // device's receipt, a tip, the provider's reference) and the capture.
  bool taken(PaymentInput& leg, const legAsk& ask, const std::string& key, const tapAuthResult& out) {
    if (ask.device && !fiscal::ParseDeviceEvidence(out.Answer)) {
      logging::L().Warnf("tender: the fiscal device approved method {} (request {}) with no receipt evidence",
                         Quote(leg.MethodID), key);
      reverse("tender refused (the fiscal device confirmed no receipt)");
      res_.Err = newFiscalDeviceNoReceiptError(leg.MethodID);
      return false;
    }
    res_.DeviceEvidence = fiscal::pickDeviceEvidence(std::move(res_.DeviceEvidence), leg.MethodID, out.Answer);
    const int64_t captured_amount = ask.amount + reportedTip(leg, out.Answer);
    reportedReference(leg, out);
    if (out.Handled) {
      res_.HandledRequestIDs.push_back(key);
      res_.Captured.push_back({leg.MethodID, leg.Currency.empty() ? in_.SaleCurrency : leg.Currency, key,
                               Money::FromMinor(captured_amount), leg.TraceID, leg.TipAmount, leg.ReaderRef});
      captured_ids_.push_back(key);
      if (!leg.ReaderRef.empty()) {
        leg.TerminalID = leg.ReaderRef;
        touchReaderLastUsed(ctx_, env_, leg.ReaderRowID);
      }
    }
    return true;
  }

  // A tip the reader took on top joins the leg; answers what it added.
  int64_t reportedTip(PaymentInput& leg, std::string_view answer) const {
    auto tip = pluginReportedTipAmount(answer);
    if (!tip || *tip <= 0) return 0;
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    const int64_t amount = leg.Amount.Minor() - (leg.MethodID == "okc" ? leg.ChangeGiven.Minor() : 0);
    if (leg.VoucherID.empty() && leg.Amount.Minor() <= kMax - *tip && leg.TipAmount.Minor() <= kMax - *tip &&
        amount <= kMax - *tip) {
      leg.Amount = Money::FromMinor(leg.Amount.Minor() + *tip);
      leg.TipAmount = Money::FromMinor(leg.TipAmount.Minor() + *tip);
      return *tip;
    }
    logging::L().Warnf(
        "tender: ignoring reader-reported tip {} for method {} (attempt {}): a voucher leg or an amount overflow",
        *tip, Quote(leg.MethodID), in_.AttemptID);
    return 0;
  }

  void reportedReference(PaymentInput& leg, const tapAuthResult& out) const {
    if (auto ref = pluginReportedTransactionRef(out.Answer)) {
      if (!leg.TraceID.empty() && leg.TraceID != *ref) {
        logging::L().Infof("tender: plugin transaction_ref replaces trace_id for method {} (attempt {})",
                           Quote(leg.MethodID), in_.AttemptID);
      }
      leg.TraceID = *ref;
    } else if (out.Answer.find("\"transaction_ref\"") != std::string::npos) {
      logging::L().Warnf("tender: ignoring malformed transaction_ref from method {} (attempt {})",
                         Quote(leg.MethodID), in_.AttemptID);
    }
    if (out.Confirmation && !out.Confirmation->PIID.empty()) leg.TraceID = out.Confirmation->PIID;
  }

  void reverse(std::string_view reason) {
    if (res_.Captured.empty()) return;
    reversePaymentLegs(ctx_, env_, res_.Captured, reason);
    basket_.SpendLegKeys(res_.Captured);
  }

  // Takes the basket's earlier legs over: captures of another attempt are
  // given back with this one's, unknown legs of another attempt are logged.
  void settlePending(std::string_view context) {
    PendingTender pending = basket_.SettleTender();
    for (auto& c : pending.Captured) {
      if (!contains(captured_ids_, c.RequestID)) res_.Captured.push_back(std::move(c));
    }
    warnUnknownLegs(unknownOfOthers(pending), context);
  }

  // After the last leg: an earlier capture this tender superseded is given back.
  void settleRetried() {
    PendingTender pending = basket_.SettleTender();
    std::vector<CapturedLeg> superseded;
    for (auto& c : pending.Captured) {
      if (!contains(captured_ids_, c.RequestID)) superseded.push_back(std::move(c));
    }
    if (!superseded.empty()) {
      reversePaymentLegs(ctx_, env_, superseded, "tender retried (an earlier capture was superseded)");
      basket_.SpendLegKeys(superseded);
    }
    warnUnknownLegs(unknownOfOthers(pending), "tender retried");
  }

  std::vector<UnknownLeg> unknownOfOthers(PendingTender& pending) const {
    std::vector<UnknownLeg> left;
    for (auto& u : pending.Unknown) {
      if (!contains(res_.RequestIDs, u.RequestID)) left.push_back(std::move(u));
    }
    return left;
  }

  // The abandon took the basket's legs; what it never saw is given back
  // here. The error says what became of the money; open: a leg of this
  // tender is of open outcome.
  void abandoned(bool open = false) {
    auto left = basket_.NotHandedOff(res_.Captured);
    const int failed = left.empty() ? 0 : reversePaymentLegs(ctx_, env_, left, "tender abandoned during authorize");
    res_.Err = newTenderAbandonedError(open || failed > 0    ? abandonedMoney::kMayStand
                                       : res_.Captured.empty() ? abandonedMoney::kNothingTaken
                                                               : abandonedMoney::kGivenBack);
  }
  legAuthResult abandon() {
    abandoned();
    return std::move(res_);
  }

  const Context& ctx_;
  const PaymentEnv& env_;
  Service& basket_;
  std::vector<PaymentInput>& legs_;
  const legAuthInput& in_;
  legAuthResult res_;
  std::vector<std::string> captured_ids_;
};

}  // namespace

legAuthResult authorizePaymentLegs(const Context& ctx, const PaymentEnv& env, Service& basket,
                                   std::vector<PaymentInput>& legs, const legAuthInput& in) {
  return legLoop(ctx, env, basket, legs, in).Run();
}

}  // namespace cv::pos
