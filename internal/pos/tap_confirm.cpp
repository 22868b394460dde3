/*
 * Settles a tap payment by asking the payment broker and writing the finding to the stored
 * attempt. ConfirmTap drives it: it reads the attempt through TapAttempts, gets the broker's view
 * from TapBrokerStatus, compares key, payment id, amount and currency, then marks the attempt
 * approved or, through leaveOpen, unknown. Broker questions go through CurrentPaymentBroker, a
 * process-wide slot guarded by one mutex. An open outcome travels as an Error with a
 * PaymentPendingError detail, which PaymentPendingReason reads back.
 */
#include "internal/pos/tap_confirm.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/logging/logger.h"

namespace cv::pos {

namespace {

class cloudBroker final : public PaymentBroker {
 public:
  Result<std::string> Call(const Context& ctx, int caller, std::string_view provider, std::string_view op,
                           const std::string& body) override {
    return paybroker::Call(ctx, caller, provider, op, body);
  }
  // BindDispatch already holds the binding for this thread.
  std::shared_ptr<void> Bind(const BrokerBinding&) override { return nullptr; }
};

// The dispatch binding's handle: the thread's binding and the broker's own.
struct dispatchBinding {
  // Members are destroyed in reverse order, so the broker's handle is released before the thread's
  // binding, the reverse of how BindDispatch took them.
  std::shared_ptr<void> thread;
  std::shared_ptr<void> broker;
};

std::mutex& brokerMu() {
  static std::mutex mu;
  return mu;
}

// Hold brokerMu while using the returned reference: it is the shared slot itself, and null means
// nothing is installed.
std::shared_ptr<PaymentBroker>& installedBroker() {
  static std::shared_ptr<PaymentBroker> broker;
  return broker;
}

bool brandChar(char c) { return (c >= 'a' && c <= 'z') || IsDigit(c) || c == '_' || c == ' ' || c == '-'; }

// The leave-open step: the attempt stays listed for a manager with the reason
// the outcome is open; an attempt settled meanwhile is left as it is.
Error leaveOpen(const Context&, TapAttempts& attempts, std::string_view key, std::string reason) {
  payments::AttemptUpdate up;
  up.Reason = reason;
  // A fresh context lets the mark be written even when the caller's is cancelled. A failed write
  // is only logged; the caller gets the pending error either way.
  if (auto st = attempts.Mark(Context::Background(), key, payments::kAttemptUnknown, up);
      !st && !Is(st.error(), payments::ErrAttemptAlreadySettled)) {
    logging::L().Warnf("tap confirm: mark attempt unknown: {}", st.error());
  }
  return NewPaymentPendingError(std::move(reason));
}

}  // namespace

std::shared_ptr<PaymentBroker> CurrentPaymentBroker() {
  // The shared_ptr is copied under the lock, so a broker in use stays alive when another thread
  // swaps it out.
  std::lock_guard lk(brokerMu());
  if (installedBroker()) return installedBroker();
  static const auto fallback = std::make_shared<cloudBroker>();
  return fallback;
}

std::shared_ptr<PaymentBroker> SetPaymentBroker(std::shared_ptr<PaymentBroker> broker) {
  std::lock_guard lk(brokerMu());
  return std::exchange(installedBroker(), std::move(broker));
}

std::shared_ptr<void> BindDispatch(const BrokerBinding& binding) {
  auto h = std::make_shared<dispatchBinding>();
  h->thread = paybroker::WithBinding(binding);
  h->broker = CurrentPaymentBroker()->Bind(binding);
  return h;
}

std::optional<BrokerBinding> DispatchBinding() { return paybroker::BindingFrom(); }

std::string BrokerErrorCode(const Error& err) { return std::string(err.code()); }

Result<std::optional<payments::PaymentAttempt>> RepoTapAttempts::Get(const Context& ctx, std::string_view key) {
  return payments::PaymentAttemptRepo().Get(ctx, q_, key);
}

Status RepoTapAttempts::Mark(const Context& ctx, std::string_view key, std::string_view state,
                             const payments::AttemptUpdate& update) {
  return payments::PaymentAttemptRepo().Mark(ctx, q_, key, state, update);
}

Error NewPaymentPendingError(std::string reason) {
  // The reason goes in twice: in the message for people and as a detail, so PaymentPendingReason
  // need not parse text.
  return Error("payment outcome not confirmed: " + reason).WithDetail(PaymentPendingError{reason});
}

std::optional<std::string> PaymentPendingReason(const Error& err) {
  if (const auto* p = As<PaymentPendingError>(err)) return p->Reason;
  return std::nullopt;
}

std::pair<std::string, std::string> SafeCardFacts(std::string_view brand, std::string_view last4) {
  std::string b = ToLowerASCII(TrimSpace(brand));
  bool brand_ok = !b.empty() && b.size() <= 32;
  for (char c : b) brand_ok = brand_ok && brandChar(c);
  // last4 is not trimmed, unlike the brand: " 4242" is five characters and comes back empty, while
  // "  VISA " becomes "visa".
  bool last4_ok = last4.size() == 4;
  for (char c : last4) last4_ok = last4_ok && IsDigit(c);
  return {brand_ok ? b : std::string(), last4_ok ? std::string(last4) : std::string()};
}

Result<std::string> brokerRef(const payments::PaymentAttempt& a) {
  nlohmann::json body = {{"idempotency_key", a.Key}};
  if (!a.PIID.empty()) body["payment_intent_id"] = a.PIID;
  try {
    return body.dump();
  } catch (const nlohmann::json::exception& ex) {
    // dump throws on text that is not valid UTF-8; turned into an ordinary error, it stops both
    // callers before the broker is asked.
    return Fail(Errorf("tap broker reference: {}", ex.what()));
  }
}

Result<TapStatus> TapBrokerStatus(const Context& ctx, const payments::PaymentAttempt& a) {
  auto body = brokerRef(a);
  if (!body) return Fail(body.error());
  auto answer = CurrentPaymentBroker()->Call(ctx, kCallerTill, a.Provider, "session_status", *body);
  if (!answer) return Fail(answer.error());
  const Error unreadable("tap status: unreadable broker answer");
  // Neutral makes "{}" of anything that is not an object; that is no answer
  // about this payment, so it is refused here rather than read as empty.
  if (!nlohmann::json::parse(*answer, nullptr, false).is_object()) return Fail(unreadable);
  auto doc = nlohmann::json::parse(paybroker::Neutral(*answer), nullptr, false);
  if (!doc.is_object()) return Fail(unreadable);
  TapStatus s;
  // A missing or null key leaves the field at its default and counts as fine; a present value of
  // another type makes the whole answer unreadable.
  auto text = [&](const char* k, std::string& into) {
    auto it = doc.find(k);
    if (it == doc.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    into = it->get<std::string>();
    return true;
  };
  bool ok = text("id", s.PaymentIntentID) && text("idempotency_key", s.IdempotencyKey) && text("status", s.Status) &&
            text("currency", s.Currency) && text("card_brand", s.CardBrand) && text("last4", s.Last4);
  if (auto it = doc.find("amount_received_minor"); ok && it != doc.end() && !it->is_null()) {
    // Only a JSON integer is taken: 1000 passes, 1000.0 and "1000" do not. A missing amount stays
    // 0, which ConfirmTap then compares with the attempt's amount.
    if (it->is_number_integer()) {
      s.AmountReceivedMinor = it->get<int64_t>();
    } else {
      ok = false;
    }
  }
  if (!ok) return Fail(unreadable);
  return s;
}

Status TapBrokerCancel(const Context& ctx, const payments::PaymentAttempt& a) {
  auto body = brokerRef(a);
  if (!body) return Fail(body.error());
  auto answer = CurrentPaymentBroker()->Call(ctx, kCallerTill, a.Provider, "session_cancel", *body);
  if (!answer) return Fail(answer.error());
  return Ok();
}

Result<TapConfirmation> ConfirmTap(const Context& ctx, TapAttempts& attempts, std::string_view key) {
  // The store work does not follow the caller's cancellation: a caller that
  // gave up is exactly the case whose attempt must still be read and held open,
  // and a payment the broker confirmed is recorded however the request ended.
  auto got = attempts.Get(Context::Background(), key);
  if (!got) {
    logging::L().Warnf("tap confirm: read attempt: {}", got.error());
    return Fail(NewPaymentPendingError("lookup_failed"));
  }
  // There is no attempt to mark here, so the pending error is returned without leaveOpen.
  if (!*got) return Fail(NewPaymentPendingError("not_confirmed"));
  const payments::PaymentAttempt& a = **got;
  // An approved attempt is turned away before any mark, so asking twice does not try to write it
  // back to unknown.
  if (a.State == payments::kAttemptApproved) return Fail(NewPaymentPendingError("already_settled"));
  if (ctx.Done()) return Fail(leaveOpen(ctx, attempts, key, "context_cancelled"));
  auto st = TapBrokerStatus(ctx, a);
  if (!st) {
    // Checked again because the caller may have left during the broker call; the recorded reason
    // then names that and not a failed lookup.
    if (ctx.Done()) return Fail(leaveOpen(ctx, attempts, key, "context_cancelled"));
    logging::L().Warnf("tap confirm: session_status: {}", st.error());
    return Fail(leaveOpen(ctx, attempts, key, "lookup_failed"));
  }
  // An echoed key that differs means the answer is about another payment. An answer without a key
  // goes on to the checks below.
  if (!st->IdempotencyKey.empty() && st->IdempotencyKey != a.Key) {
    return Fail(leaveOpen(ctx, attempts, key, "not_confirmed"));
  }
  if (!a.PIID.empty() && !st->PaymentIntentID.empty() && st->PaymentIntentID != a.PIID) {
    return Fail(leaveOpen(ctx, attempts, key, "not_confirmed"));
  }
  if (st->Status == "processing" || st->Status == "unknown") return Fail(leaveOpen(ctx, attempts, key, "processing"));
  if (st->Status == "requires_capture") return Fail(leaveOpen(ctx, attempts, key, "requires_capture"));
  if (st->Status != "succeeded") return Fail(leaveOpen(ctx, attempts, key, "not_confirmed"));
  if (st->PaymentIntentID.empty() && a.PIID.empty()) return Fail(leaveOpen(ctx, attempts, key, "not_confirmed"));
  // Minor units must match exactly, currency without regard to case: 1000 GBP settles an attempt
  // of 1000 gbp, while 999 GBP or 1000 EUR leaves it open.
  if (st->AmountReceivedMinor != a.AmountMinor || !EqualFoldASCII(st->Currency, a.Currency)) {
    return Fail(leaveOpen(ctx, attempts, key, "amount_mismatch"));
  }
  TapConfirmation c;
  c.PIID = st->PaymentIntentID.empty() ? a.PIID : st->PaymentIntentID;
  std::tie(c.CardBrand, c.Last4) = SafeCardFacts(st->CardBrand, st->Last4);
  // Charged for a sale still to be stored (PaymentAttemptRepo::NoteSold).
  payments::AttemptUpdate up{c.PIID, c.CardBrand, c.Last4, std::string(payments::kReasonCharged)};
  // The approval is written before the confirmation is returned, so a caller gets no confirmation
  // that the store did not take.
  if (auto mark = attempts.Mark(Context::Background(), key, payments::kAttemptApproved, up); !mark) {
    // The attempt was settled between the read above and this write.
    if (Is(mark.error(), payments::ErrAttemptAlreadySettled)) return Fail(NewPaymentPendingError("already_settled"));
    Error pending = NewPaymentPendingError("lookup_failed");
    // The store's own failure rides along, so a full disk is named as such.
    return Fail(Errorw("tap confirm: " + pending.message(), {pending, mark.error()}));
  }
  return c;
}

}  // namespace cv::pos
