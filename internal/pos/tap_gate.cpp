/*
 * Takes card payments through tap entries and decides what each result means. tapAuthorize finds
 * the entry, binds the broker to the payment, dispatches to the plug-in and then relies on
 * ConfirmTap, not on the plug-in's answer. A failed dispatch goes to tapVerifyFailure, which
 * weighs the stored attempt and the broker's view through tapAssess and tapCancelThenAssess.
 * tapAttentionGate turns away new tap payments while a provider has open attempts outside the
 * current basket. The stored attempt, found by the payment key, is the record these steps share.
 */
#include "internal/pos/tap_gate.h"

#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/logging/logger.h"
#include "internal/payments/payment_bus.h"
#include "internal/pluginreg/entry_views_repo.h"
#include "internal/pos/recorded_step.h"
#include "internal/pos/sales.h"
#include "internal/pos/service.h"
#include "internal/pos/tender_errors.h"

namespace cv::pos {

namespace {

// Takes 1 to 32 characters, a letter first: acme_2 passes, 2acme and Acme do not. The empty check
// must come first because p[0] is read after it.
bool validProvider(std::string_view p) {
  if (p.empty() || p.size() > 32 || p[0] < 'a' || p[0] > 'z') return false;
  for (char c : p) {
    if (!((c >= 'a' && c <= 'z') || IsDigit(c) || c == '_')) return false;
  }
  return true;
}

Result<std::optional<payments::PaymentAttempt>> readAttempt(const Context& ctx, const PaymentEnv& env,
                                                            std::string_view key) {
  // Has to be an error and not an empty result, since tapAssess reads an empty result as not
  // charged.
  if (!env.Db) return Fail(Error("payment attempts: no database"));
  return payments::PaymentAttemptRepo().Get(ctx, *env.Db, key);
}

tapAuthResult pending(std::string reason, std::string answer, bool handled) {
  return {std::move(answer), handled, std::nullopt, pos::NewPaymentPendingError(std::move(reason))};
}

bool chargedNoSale(const payments::PaymentAttempt& a) {
  return a.State == payments::kAttemptApproved && a.Reason == "charged_no_sale";
}

}  // namespace

std::string tapBrokerView(const tapAssessment& a) {
  // A mismatch also shows as succeeded: the broker did report the payment as paid, only with
  // another amount or currency.
  if (a.BrokerKnown && (a.Outcome == outcomeCharged || a.Outcome == outcomeMismatch)) return "succeeded";
  // A not-charged finding drawn from the store alone has no BrokerKnown and so shows as unknown.
  if (a.BrokerKnown && a.Outcome == outcomeNotCharged) return "not_paid";
  return "unknown";
}

tapAssessment tapAssess(const Context& ctx, const PaymentEnv& env, const pos::UnknownLeg& leg) {
  tapAssessment out;
  out.Leg = leg;
  auto got = readAttempt(ctx, env, leg.RequestID);
  if (!got) {
    // Found is set neither here nor for a missing attempt; the Code is what lets tapVerifyFailure
    // tell the two apart.
    out.Code = "attempt_unreadable";
    out.Reason = "lookup_failed";
    return out;
  }
  if (!*got) {
    out.Outcome = outcomeNotCharged;
    return out;
  }
  out.Attempt = **got;
  out.Found = true;
  const auto& a = out.Attempt;
  if (a.State == payments::kAttemptApproved) {
    out.Outcome = outcomeCharged;
    // An approved attempt counts as known without asking the broker again, and Status is rebuilt
    // from the stored fields.
    out.BrokerKnown = true;
    out.Status = {a.PIID, "", "succeeded", a.AmountMinor, a.Currency, a.CardBrand, a.Last4};
    return out;
  }
  if (a.State == payments::kAttemptDeclined || a.State == payments::kAttemptCancelled ||
      a.State == payments::kAttemptResolvedNotCharged) {
    // The store already holds a final unpaid state, so the broker is not asked; with BrokerKnown
    // not set, no cancel follows either.
    out.Outcome = outcomeNotCharged;
    return out;
  }
  auto st = pos::TapBrokerStatus(ctx, a);
  if (!st) {
    out.Code = pos::BrokerErrorCode(st.error());
    // This code is an answer and not a failed lookup: the broker has no such payment. Any other
    // failure says nothing about the money and gives lookup_failed.
    if (out.Code == "payment_not_found") {
      out.Outcome = outcomeNotCharged;
      out.BrokerKnown = true;
    } else {
      out.Reason = "lookup_failed";
    }
    return out;
  }
  out.Status = *st;
  out.BrokerKnown = true;
  const std::string& s = st->Status;
  if (s == "succeeded") {
    // For a stored 1000 gbp, an answer of 1000 GBP is charged, while 900 GBP is a mismatch: money
    // was taken, but not the sum asked for.
    if (st->AmountReceivedMinor == a.AmountMinor && EqualFoldASCII(st->Currency, a.Currency)) {
      out.Outcome = outcomeCharged;
    } else {
      out.Outcome = outcomeMismatch;
      out.Reason = "amount_mismatch";
    }
  } else if (s == "canceled" || s == "requires_payment_method") {
    // Nothing has been paid in either status, but a session at requires_payment_method can still
    // be completed, so tapCancelThenAssess tries to close it.
    out.Outcome = outcomeNotCharged;
  } else if (s == "processing" || s == "unknown") {
    out.Reason = "processing";
  } else if (s == "requires_capture") {
    out.Reason = "requires_capture";
  } else {
    // A status not listed above is not read as unpaid; it keeps the outcome unconfirmed.
    out.Reason = "not_confirmed";
  }
  return out;
}

tapAssessment tapCancelThenAssess(const Context& ctx, const PaymentEnv& env, const tapAssessment& a) {
  // Only a not-charged finding that came from the broker leads to a cancel. Charged, open and
  // mismatched payments, and those settled in the store, are returned as they are.
  if (!(a.Outcome == outcomeNotCharged && a.Found && a.BrokerKnown && a.Attempt.State != payments::kAttemptCancelled)) {
    return a;
  }
  auto cancelled = pos::TapBrokerCancel(ctx, a.Attempt);
  if (cancelled) return a;
  logging::L().Warnf("tap: session_cancel: {}", pos::BrokerErrorCode(cancelled.error()));
  // The cancel may have failed because the payment moved on since the first look, so it is
  // assessed afresh and can come back as charged.
  tapAssessment b = tapAssess(ctx, env, a.Leg);
  // Not charged stands only if the session is canceled or the broker has none. One still at
  // requires_payment_method goes on to be held open.
  if (b.Outcome == outcomeNotCharged && (b.Status.Status == "canceled" || b.Code == "payment_not_found")) return b;
  if (b.Outcome == outcomeNotCharged) {
    // Not cancelled at the provider, so the payment may still complete there.
    b.Outcome = outcomeOpen;
    b.Reason = "not_confirmed";
  }
  return b;
}

Error newTapStartFailedError(tapStartFailedError e) {
  // Built first, because e is moved into the detail on the next line.
  std::string msg = "tap payment could not start: " + e.Method;
  return Error(std::move(msg)).WithDetail(std::move(e));
}

bool IsTapEntryConfig(std::string_view config_json) {
  // With exceptions turned off, bad JSON gives a discarded value, which is not an object, so a
  // broken config counts as not tap.
  auto doc = nlohmann::json::parse(config_json, nullptr, false);
  if (!doc.is_object()) return false;
  auto it = doc.find("tap");
  // Only the JSON value true counts; 1 and "true" do not.
  return it != doc.end() && it->is_boolean() && it->get<bool>();
}

Result<tapEntry> tapEntryErr(const Context& ctx, const PaymentEnv& env, std::string_view method) {
  if (!env.Db) return Fail(Error("payment gate: no database"));
  auto entries = pluginreg::PluginEntryViewsRepo().ListPaymentEntries(ctx, *env.Db);
  if (!entries) return Fail(entries.error());
  for (const auto& e : *entries) {
    if (e.EntryKey != method || !IsTapEntryConfig(e.ConfigJSON)) continue;
    tapEntry out{.IsTap = true};
    auto doc = nlohmann::json::parse(e.ConfigJSON, nullptr, false);
    // A missing or invalid provider leaves Provider empty while IsTap stays true, so tapAuthorize
    // can refuse the entry and not run it as an ordinary card leg.
    if (auto it = doc.find("provider"); it != doc.end() && it->is_string() && validProvider(it->get<std::string>())) {
      out.Provider = it->get<std::string>();
    }
    return out;
  }
  return tapEntry{};
}

Status trySettleAttempt(const Context& ctx, pos::TapAttempts& attempts, std::string_view key, std::string_view state,
                        std::string_view reason) {
  payments::AttemptUpdate up;
  up.Reason = std::string(reason);
  auto st = attempts.Mark(ctx, key, state, up);
  // A missing or already settled attempt needs no write, so both count as done and the earlier
  // settlement stands.
  if (st || Is(st.error(), payments::ErrAttemptNotFound) || Is(st.error(), payments::ErrAttemptAlreadySettled)) {
    return Ok();
  }
  logging::L().Warnf("tap: settle attempt as {}: {}", state, st.error());
  return st;
}

void settleAttempt(const Context& ctx, pos::TapAttempts& attempts, std::string_view key, std::string_view state,
                   std::string_view reason) {
  trySettleAttempt(ctx, attempts, key, state, reason)
      .Ignore("logged there; an attempt left open stays for a person to settle");
}

tapAuthResult tapVerifyFailure(const Context& ctx, const PaymentEnv& env, pos::TapAttempts& attempts, std::string_view key,
                               std::string answer, bool handled, const Error& failure, std::string_view method) {
  std::string code = payments::DeclineCode(failure);
  bool start_failed = As<payments::HandlerExitError>(failure) && code == "start_failed";
  Error reported = failure;
  // The caller gets this typed error in place of the plug-in's own, with whether the reader was
  // busy for this key.
  if (start_failed) {
    bool busy = env.ReaderPay && env.ReaderPay->WasBusy(key);
    reported = newTapStartFailedError({std::string(method), busy, false});
  }
  // Such a failure does not say whether money moved, so the attempt is held open and no cancel is
  // sent to the broker.
  if (payments::OutcomeUnknown(failure)) {
    settleAttempt(ctx, attempts, key, payments::kAttemptUnknown, "not_confirmed");
    return {std::move(answer), handled, std::nullopt, failure};
  }
  pos::UnknownLeg leg;
  leg.RequestID = std::string(key);
  tapAssessment first = tapAssess(ctx, env, leg);
  // A missing attempt has no Code, an unreadable one has attempt_unreadable. Only the missing one
  // ends here, with nothing to check or mark.
  if (!first.Found && first.Code.empty()) return {std::move(answer), handled, std::nullopt, reported};
  tapAssessment r = tapCancelThenAssess(ctx, env, first);
  if (r.Outcome == outcomeCharged) {
    // The assessment writes nothing, so ConfirmTap asks once more and records the approval. If
    // that works, the plug-in's failure is overruled and the payment counts as handled.
    auto c = pos::ConfirmTap(ctx, attempts, key);
    if (c) return {"", true, *c, std::nullopt};
    if (pos::PaymentPendingReason(c.error()) != "already_settled") {
      return {std::move(answer), handled, std::nullopt, c.error()};
    }
    // The attempt was settled before ConfirmTap could do it, so it is read again: its current
    // reason decides whether this payment may be used.
    auto again = attempts.Get(ctx, key);
    if (!again || !*again) return pending("lookup_failed", std::move(answer), handled);
    if (chargedNoSale(**again)) {
      return {"", false, std::nullopt, newTapStartFailedError({std::string(method), false, true})};
    }
    return {"", true, pos::TapConfirmation{r.Attempt.PIID, r.Attempt.CardBrand, r.Attempt.Last4}, std::nullopt};
  }
  if (r.Outcome == outcomeOpen || r.Outcome == outcomeMismatch) {
    std::string reason = r.Reason.empty() ? "not_confirmed" : r.Reason;
    // An attempt that could not be read is not marked; the caller still learns that the outcome is
    // open.
    if (r.Found) settleAttempt(ctx, attempts, key, payments::kAttemptUnknown, reason);
    return pending(std::move(reason), std::move(answer), handled);
  }
  // What is left was not charged. A payment that never started is closed as cancelled, any other
  // as declined, and the failure itself is still reported.
  if (start_failed) {
    settleAttempt(ctx, attempts, key, payments::kAttemptCancelled, "start_failed");
  } else {
    settleAttempt(ctx, attempts, key, payments::kAttemptDeclined, "declined");
  }
  return {std::move(answer), handled, std::nullopt, reported};
}

tapAuthResult tapAuthorize(const Context& ctx, const PaymentEnv& env, std::string_view method, std::string_view key,
                           int64_t amount_minor, nlohmann::json& payload, std::string_view currency,
                           const std::function<void()>& before_send) {
  auto entry = tapEntryErr(ctx, env, method);
  if (!entry || !entry->IsTap) {
    // A card leg a plug-in takes is kept as an attempt from before it is
    // asked, so an outcome nobody learns is left for a person to settle.
    RecordedStep step{.Kind = payments::kKindCard,
                      .Key = std::string(key),
                      .EventID = std::string(key),
                      .Method = std::string(method),
                      .Action = "authorize",
                      .AmountMinor = amount_minor,
                      .Currency = std::string(currency),
                      .BeforeSend = before_send};
    auto out = DispatchRecordedStep(ctx, env, step, payload).Out;
    return {std::move(out.Answer), out.Handled, std::nullopt, std::move(out.Err)};
  }
  // Refused before anything is sent: the provider is needed for the broker binding.
  if (entry->Provider.empty()) {
    return {"", false, std::nullopt, Errorf("payment gate: tap entry {} declares no valid provider", Quote(method))};
  }
  // env.Db is set here, because tapEntryErr fails without a database and such a result does not
  // get this far.
  pos::RepoTapAttempts attempts(*env.Db);
  if (auto stored = attempts.Get(ctx, key); stored && *stored) {
    const auto& a = **stored;
    // Must come before the approved check below, since such an attempt is approved too and would
    // otherwise be handed out as paid.
    if (chargedNoSale(a)) {
      return {"", false, std::nullopt, newTapStartFailedError({std::string(method), false, true})};
    }
    // A repeat under the same key with the same amount and currency returns the stored
    // confirmation, so the customer is not asked to tap again.
    if (a.State == payments::kAttemptApproved && a.AmountMinor == amount_minor &&
        EqualFoldASCII(a.Currency, currency)) {
      return {"", true, pos::TapConfirmation{a.PIID, a.CardBrand, a.Last4}, std::nullopt};
    }
  }
  pos::BrokerBinding binding;
  binding.Kind = pos::kBindAuthorize;
  binding.AmountMinor = amount_minor;
  binding.Provider = entry->Provider;
  binding.AttemptKey = std::string(key);
  binding.Currency = std::string(currency);
  auto kind = payload.find("reader_kind");
  auto reader = payload.find("reader_id");
  // Both must hold: the kind is "phone" and the id is a non-empty string. Only then is the binding
  // tied to a reader and the lost-contact check below made.
  bool phone = kind != payload.end() && kind->is_string() && kind->get<std::string>() == "phone" &&
               reader != payload.end() && reader->is_string() && !reader->get<std::string>().empty();
  if (phone) binding.ReaderRef = reader->get<std::string>();
  payments::DispatchOutcome out;
  // Runs after the early returns above, so it is not called for a payment that is refused or
  // already confirmed.
  if (before_send) before_send();
  {
    // The plug-in's own broker calls are held to this payment while it works.
    auto bound = pos::BindDispatch(binding);
    out = DispatchPayment(ctx, env, method, "authorize", key, payload);
  }
  if (out.Err) return tapVerifyFailure(ctx, env, attempts, key, std::move(out.Answer), out.Handled, *out.Err, method);
  if (!out.Handled) {
    return {"", false, std::nullopt, Errorf("payment gate: tap entry {} has no authorize subscriber", Quote(method))};
  }
  // Even a plug-in that reports success is not believed until the broker's answer matches the
  // attempt.
  auto c = pos::ConfirmTap(ctx, attempts, key);
  if (c) return {std::move(out.Answer), true, *c, std::nullopt};
  Error err = c.error();
  if (env.ReaderPay && phone && pos::PaymentPendingReason(err) && env.ReaderPay->LostContact(key)) {
    // ConfirmTap has normally marked the attempt unknown with its own reason; this second mark
    // replaces that with the more exact one.
    settleAttempt(ctx, attempts, key, payments::kAttemptUnknown, "reader_lost");
    err = pos::NewPaymentPendingError("reader_lost");
  }
  return {std::move(out.Answer), true, std::nullopt, err};
}

std::optional<pos::BrokerBinding> tapRefundBinding(const Context& ctx, const PaymentEnv& env, std::string_view method,
                                                   std::string_view pi, int64_t max_refund_minor,
                                                   std::string_view currency, std::string_view refund_key) {
  auto entry = tapEntryErr(ctx, env, method);
  // Without a payment id, a positive limit and a refund key there is nothing to hold the plug-in
  // to, so no binding is made.
  if (!entry || !entry->IsTap || pi.empty() || max_refund_minor <= 0 || refund_key.empty()) return std::nullopt;
  pos::BrokerBinding b;
  b.Kind = pos::kBindRefund;
  b.Provider = entry->Provider;
  b.PI = std::string(pi);
  b.MaxRefundMinor = max_refund_minor;
  b.Currency = std::string(currency);
  b.RefundKey = std::string(refund_key);
  return b;
}

std::set<std::string, std::less<>> liveLockedKeys(const pos::Service& basket) {
  std::set<std::string, std::less<>> keys;
  // Without a tender lock the basket has no live payment, so no open attempt is excused in
  // tapAttentionGate.
  if (basket.TenderLock().empty()) return keys;
  for (const auto& l : basket.PendingTender().Unknown) keys.insert(l.RequestID);
  return keys;
}

Status tapAttentionGate(const Context& ctx, const PaymentEnv& env, const pos::Service& basket,
                        std::span<const pos::PaymentInput> legs) {
  auto live = liveLockedKeys(basket);
  std::set<std::string, std::less<>> seen;
  for (const auto& leg : legs) {
    auto entry = tapEntryErr(ctx, env, leg.MethodID);
    if (!entry) {
      logging::L().Errorf("tap gate: {}", entry.error());
      // If the entry cannot be read, the leg is declined, because it is not known whether it is a
      // tap payment.
      return Fail(newPaymentDeclinedError(leg.MethodID));
    }
    // Each provider is looked up once: two legs with the same provider cause one query, and the
    // first of them is named if it is refused.
    if (!entry->IsTap || entry->Provider.empty() || !seen.insert(entry->Provider).second) continue;
    auto open = payments::PaymentAttemptRepo().ListNeedingAttention(ctx, *env.Db, clock::Now(), entry->Provider, 0);
    if (!open) logging::L().Errorf("tap gate: {}", open.error());
    // A list that could not be read refuses the payment as well, since open attempts cannot be
    // ruled out.
    bool refused = !open;
    for (const auto& a : open ? *open : std::vector<payments::PaymentAttempt>{}) {
      // Attempts of the basket's own locked tender do not block it. With k1 live, a list of k1
      // alone passes, while k1 and k2 is refused.
      refused = refused || !live.contains(a.Key);
    }
    if (refused) return Fail(newTapStartFailedError({leg.MethodID, false, true}));
  }
  return Ok();
}

}  // namespace cv::pos
