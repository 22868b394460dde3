/*
 * Authorizes a tender's legs one after another and undoes the earlier ones when a later leg fails.
 * Each leg gets a request id derived from its attempt, position and payload, by which new captures
 * are matched with those the basket still holds from before. The basket is the shared state: it
 * says whether this attempt is still the current one, takes over the legs when an outcome is
 * unknown, and hands back its pending legs once the tender is settled. The attempt is checked
 * again after each authorize call, since the tender can be abandoned while that call waits.
 */
#include "internal/pages/checkout/leg_authorize.h"

#include <openssl/evp.h>

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "internal/base/hex.h"
#include "internal/base/text.h"
#include "internal/logging/logger.h"
#include "internal/pages/checkout/card_reader_legs.h"
#include "internal/pages/deps.h"
#include "internal/pages/checkout/tap_gate.h"
#include "internal/pages/checkout/tender_abandon.h"
#include "internal/pages/checkout/tender_errors.h"
#include "internal/payments/payment_bus.h"
#include "internal/pos/sales.h"
#include "internal/pos/service.h"

namespace cv::pages::checkout {

namespace {

using money::Money;

// Accepts exactly three capital ASCII letters, so "EUR" passes and "eur" does not. A currency that
// fails is left out of the payload.
bool upperCurrency(std::string_view c) {
  return c.size() == 3 && std::all_of(c.begin(), c.end(), [](char ch) { return ch >= 'A' && ch <= 'Z'; });
}

bool contains(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

// Sums what the legs really collect: 1000 with 200 change plus 500 gives a total of 1300. Amounts
// are in minor units and charges are added up into one figure.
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

// Equal input gives an equal id, so a repeat of the same leg in the same attempt is recognisable,
// while a changed amount or reference gives a new one. The second leg of attempt "a1" gets "a1:1:"
// and 16 hex digits.
std::string authorizeRequestID(std::string_view attempt_id, size_t index, std::string_view payload_json) {
  return fmt::format("{}:{}:{}", attempt_id, index, SHA256Hex(payload_json).substr(0, 16));
}

legAuthResult authorizePaymentLegs(const Context& ctx, const Deps& deps, pos::Service& basket,
                                   std::vector<pos::PaymentInput>& legs, const legAuthInput& in) {
  legAuthResult res;
  std::vector<std::string> captured_ids;

  auto reverse = [&](std::string_view reason) {
    if (!res.Captured.empty()) reversePaymentLegs(ctx, deps, res.Captured, reason);
  };
  // Takes the basket's earlier legs over: captures of another attempt are
  // given back with this one's, unknown legs of another attempt are logged.
  auto settlePending = [&](std::string_view context) {
    pos::PendingTender pending = basket.SettleTender();
    for (auto& c : pending.Captured) {
      if (!contains(captured_ids, c.RequestID)) res.Captured.push_back(std::move(c));
    }
    std::vector<pos::UnknownLeg> left;
    for (auto& u : pending.Unknown) {
      if (!contains(res.RequestIDs, u.RequestID)) left.push_back(std::move(u));
    }
    warnUnknownLegs(left, context);
  };
  // The abandon took the basket's legs; what it never saw is given back here.
  auto abandoned = [&]() {
    auto left = basket.NotHandedOff(res.Captured);
    if (!left.empty()) reversePaymentLegs(ctx, deps, left, "tender abandoned during authorize");
    res.Err = newTenderAbandonedError();
    return res;
  };

  for (size_t i = 0; i < legs.size(); ++i) {
    pos::PaymentInput& leg = legs[i];
    bool okc = leg.MethodID == "okc";
    // Change is taken off only for okc, which gets the net amount: 1000 with 200 change is sent as
    // 800. Other methods get the full leg amount.
    int64_t amount = leg.Amount.Minor() - (okc ? leg.ChangeGiven.Minor() : 0);
    std::string currency = in.SaleCurrency.empty() ? leg.Currency : in.SaleCurrency;
    nlohmann::json payload = {{"method", leg.MethodID}, {"amount", amount}, {"reference", leg.Reference}};
    if (upperCurrency(currency)) payload["currency"] = currency;
    if (okc && in.DeviceExtras && in.DeviceExtras->is_object()) {
      // Extras overwrite payload keys of the same name, such as currency. They go in before the
      // dump so that the request id covers them too.
      for (const auto& [k, v] : in.DeviceExtras->items()) payload[k] = v;
    }
    if (!leg.ReaderRef.empty()) {
      payload["reader_id"] = leg.ReaderRef;
      payload["reader_kind"] = leg.ReaderKind;
    }
    std::string body;
    // dump throws on text that is not valid UTF-8. This leg has not been sent yet, so only earlier
    // captures need giving back.
    try {
      body = payload.dump();
    } catch (const nlohmann::json::exception& ex) {
      res.Err = Errorf("marshal authorize payload for idempotency key: {}", ex.what());
      reverse("tender refused (a payment could not be prepared)");
      return res;
    }
    std::string key = authorizeRequestID(in.AttemptID, i, body);
    // Recorded before the call, so that an unknown leg the basket holds under the same id is taken
    // as answered by this attempt and not logged as left over.
    res.RequestIDs.push_back(key);

    auto out = tapAuthorize(ctx, deps, leg.MethodID, key, amount, payload, currency);

    if (out.Err && As<tapStartFailedError>(*out.Err)) {
      if (!basket.TenderAttemptIs(in.AttemptID)) return abandoned();
      // settlePending must come before reverse: it adds the basket's earlier captures to
      // res.Captured, and reverse then gives back the whole list.
      settlePending("tap payment could not start");
      reverse("tender refused (a tap payment could not start)");
      res.Err = *out.Err;
      return res;
    }
    if (out.Err) {
      const Error& err = *out.Err;
      logging::L().Warnf("tender declined for method {} (attempt {}): {}", Quote(leg.MethodID), in.AttemptID, err);
      auto pending_reason = pos::PaymentPendingReason(err);
      bool exit = As<payments::HandlerExitError>(err) != nullptr;
      // An error leaves the outcome open when the bus says so, when the payment is reported
      // pending, or when the basket is already locked on this same tender. In the last case a
      // plain decline on the retry does not prove that the earlier try took nothing; only a
      // handler exit error is let through as a decline.
      bool unknown = payments::OutcomeUnknown(err) || pending_reason.has_value() ||
                     (basket.TenderLock() == in.Signature && !exit);
      bool current = basket.TenderAttemptIs(in.AttemptID);
      if (current && unknown) {
        pos::UnknownLeg u;
        u.MethodID = leg.MethodID;
        u.Currency = in.SaleCurrency.empty() ? leg.Currency : in.SaleCurrency;
        u.RequestID = key;
        u.Amount = Money::FromMinor(amount);
        u.ReaderRowID = leg.ReaderRowID;
        if (pending_reason) {
          u.Tap = true;
          u.TapReason = *pending_reason;
        } else {
          auto entry = tapEntryErr(ctx, deps, leg.MethodID);
          u.Tap = entry && entry->IsTap;
        }
        // Nothing is reversed here. The captures move to the basket with the unknown leg, so a
        // retry of the same tender can settle them together.
        basket.LockTender(in.Signature, res.Captured, {u});
        logging::L().Warnf(
            "payment outcome UNKNOWN — method {}, amount {}, authorize_request_id {}: the card may have been charged; "
            "the till is locked on this tender until it is retried and settled — check the provider before taking "
            "another payment",
            Quote(leg.MethodID), amount, key);
        res.Err = newPaymentOutcomeUnknownError(leg.MethodID);
        return res;
      }
      if (current) {
        settlePending("tender declined");
        reverse("tender refused (a later leg was declined)");
        res.Err = newPaymentDeclinedError(leg.MethodID);
        return res;
      }
      // The tender is gone, so there is no basket left to lock for this attempt; the log keeps the
      // request id for checking the payment later.
      if (unknown) {
        warnUnknownLegs({pos::UnknownLeg{leg.MethodID, currency, key, Money::FromMinor(amount), leg.ReaderRowID}},
                        "tender abandoned during authorize");
      }
      return abandoned();
    }

    if (okc && !fiscal::ParseDeviceEvidence(out.Answer)) {
      logging::L().Warnf("tender: the fiscal device approved method {} (request {}) with no receipt evidence",
                         Quote(leg.MethodID), key);
      reverse("tender refused (the fiscal device confirmed no receipt)");
      res.Err = newFiscalDeviceNoReceiptError(leg.MethodID);
      return res;
    }
    res.DeviceEvidence = fiscal::pickDeviceEvidence(std::move(res.DeviceEvidence), leg.MethodID, out.Answer);

    int64_t captured_amount = amount;
    if (auto tip = pluginReportedTipAmount(out.Answer); tip && *tip > 0) {
      constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
      // The limits are tested by subtracting the tip from the maximum, because adding first could
      // itself overflow. An okc leg of 1000 with 200 change and a tip of 100 becomes 1100 with 100
      // more tip, and 900 captured.
      if (leg.VoucherID.empty() && leg.Amount.Minor() <= kMax - *tip && leg.TipAmount.Minor() <= kMax - *tip &&
          captured_amount <= kMax - *tip) {
        leg.Amount = Money::FromMinor(leg.Amount.Minor() + *tip);
        leg.TipAmount = Money::FromMinor(leg.TipAmount.Minor() + *tip);
        captured_amount += *tip;
      } else {
        logging::L().Warnf(
            "tender: ignoring reader-reported tip {} for method {} (attempt {}): a voucher leg or an amount overflow",
            *tip, Quote(leg.MethodID), in.AttemptID);
      }
    }
    if (auto ref = pluginReportedTransactionRef(out.Answer)) {
      if (!leg.TraceID.empty() && leg.TraceID != *ref) {
        logging::L().Infof("tender: plugin transaction_ref replaces trace_id for method {} (attempt {})",
                           Quote(leg.MethodID), in.AttemptID);
      }
      leg.TraceID = *ref;
    } else if (out.Answer.find("\"transaction_ref\"") != std::string::npos) {
      logging::L().Warnf("tender: ignoring malformed transaction_ref from method {} (attempt {})",
                         Quote(leg.MethodID), in.AttemptID);
    }
    // The confirmation's id is applied last and so wins over both the plugin's reference and the
    // trace id the leg came with.
    if (out.Confirmation && !out.Confirmation->PIID.empty()) leg.TraceID = out.Confirmation->PIID;

    // Only legs a handler took are listed for reversal. This runs after the tip and reference
    // steps, so the entry carries the tip and the final reference.
    if (out.Handled) {
      res.HandledRequestIDs.push_back(key);
      res.Captured.push_back({leg.MethodID, leg.Currency.empty() ? in.SaleCurrency : leg.Currency, key,
                              Money::FromMinor(captured_amount), leg.TraceID, leg.TipAmount, leg.ReaderRef});
      captured_ids.push_back(key);
      if (!leg.ReaderRef.empty()) {
        leg.TerminalID = leg.ReaderRef;
        touchReaderLastUsed(ctx, deps, leg.ReaderRowID);
      }
    }
    // Checked after the capture is recorded, so that abandoned also gives back the leg just taken.
    if (!basket.TenderAttemptIs(in.AttemptID)) return abandoned();
  }

  // Also covers a tender without legs, for which the loop never ran.
  if (!basket.TenderAttemptIs(in.AttemptID)) return abandoned();
  pos::PendingTender pending = basket.SettleTender();
  std::vector<pos::CapturedLeg> superseded;
  for (auto& c : pending.Captured) {
    // A capture with an id from this attempt is the same payment and must stay; one with another
    // id was replaced by this attempt and is given back.
    if (!contains(captured_ids, c.RequestID)) superseded.push_back(std::move(c));
  }
  if (!superseded.empty()) reversePaymentLegs(ctx, deps, superseded, "tender retried (an earlier capture was superseded)");
  std::vector<pos::UnknownLeg> left;
  for (auto& u : pending.Unknown) {
    if (!contains(res.RequestIDs, u.RequestID)) left.push_back(std::move(u));
  }
  warnUnknownLegs(left, "tender retried");
  return res;
}

}  // namespace cv::pages::checkout
