// A card-payment plug-in never talks to its provider itself: it asks the
// till, which calls the payment broker with the till's own credentials or
// collects a tap on a device. Apart from the onboarding question, both act
// only for the payment the till dispatched the call for, and the broker body
// is rebuilt from that payment: a plug-in can name nothing else.
#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/logging/logger.h"
#include "internal/paybroker/paybroker.h"
#include "internal/payments/payment_attempts_repo.h"
#include "internal/plugins/permission_check.h"
#include "internal/pos/tap_collect.h"
#include "internal/pos/tap_confirm.h"
#include "internal/wasmrt/host_call.h"
#include "internal/wasmrt/host_pay.h"

namespace cv::wasmrt {

const Error ErrTapRefused("tap payment refused");

namespace host {

namespace {

using Json = nlohmann::json;

constexpr uint32_t kMaxBrokerBody = 65536;

// Gives 0 when the call may go on. A missing grant is kRefused, while a lookup that failed is
// logged and becomes kHostFailure, so a database error never passes as a grant. Callers hand a
// non-zero result straight to the guest.
int32_t brokerAllowed(HostState& st, std::string_view fn, std::string_view perm) {
  auto ok = plugins::CheckPermissionGranted(st.ctx, *st.db, st.pluginID, perm);
  if (!ok) {
    logging::L().Errorf("[wasm:{}] {}: permission lookup failed ({})", st.pluginID, fn, ok.error());
    return kHostFailure;
  }
  return *ok ? 0 : kRefused;
}

std::string errorAnswer(std::string_view code) {
  return Json{{"error", {{"code", code.empty() ? std::string_view("failed") : code}}}}.dump();
}

}  // namespace

// The op is checked first, so a closed one never gets as far as hostBody. Of hostBody's codes only
// op_not_allowed and no_dispatch become a refusal; others, such as foreign_payment, go to error
// and reach the guest as JSON.
BrokerRequest PluginBrokerRequest(const pos::BrokerBinding* b, std::string_view provider, std::string_view op,
                                  std::string_view guest_body) {
  BrokerRequest out;
  if (!paybroker::Allowed(paybroker::CallerPlugin, provider, op)) {
    out.refusal = "op_not_allowed";
    return out;
  }
  auto body = paybroker::hostBody(b, provider, op, guest_body);
  if (body) {
    out.body = std::move(*body);
  } else if (std::string code = paybroker::ErrorCode(body.error()); code == "op_not_allowed" || code == "no_dispatch") {
    out.refusal = std::move(code);
  } else {
    // code was declared in the else-if above and is still in scope in this last branch.
    out.error = std::move(code);
  }
  return out;
}

// The guest passes address and length pairs: provider in a[0] and a[1], op in a[2] and a[3], body
// in a[4] and a[5], then the reply buffer and its capacity in a[6] and a[7].
void PaymentProviderCall(wasm::HostCall& hc, const uint64_t* a, uint64_t* r) {
  HostState* st = stateOf(hc);
  if (int32_t g = guard(st)) return answer(r, g);
  if (int32_t allowed = brokerAllowed(*st, "payment_provider_call", "net:payment_broker")) return answer(r, allowed);
  // Checked before guest memory is read: 65,536 bytes pass, 65,537 are a bad argument.
  if (u32(a, 5) > kMaxBrokerBody) return answer(r, kBadArgument);
  auto provider = readGuest(hc, u32(a, 0), u32(a, 1));
  auto op = readGuest(hc, u32(a, 2), u32(a, 3));
  auto body = readGuest(hc, u32(a, 4), u32(a, 5));
  if (!provider || !op || !body) return answer(r, kBadArgument);
  // The binding counts only while bound is set; a pointer left in st with bound false is treated
  // as none.
  const pos::BrokerBinding* bound = st->bound ? st->binding.get() : nullptr;
  BrokerRequest req = PluginBrokerRequest(bound, *provider, *op, *body);
  std::string reply;
  if (req.refusal.empty() && req.error.empty()) {
    // The broker checks the call against the binding of this plug-in call,
    // not whatever the thread is bound to: none outside a payment dispatch.
    auto scope = paybroker::WithBinding(bound ? *bound : paybroker::Binding{});
    auto got = pos::CurrentPaymentBroker()->Call(st->ctx, pos::kCallerPlugin, *provider, *op, req.body);
    if (got) {
      reply = paybroker::FilterForWASM(*got);
    } else {
      // The broker can still refuse what passed here. Its codes are sorted as in
      // PluginBrokerRequest, so the guest gets the same answer whichever side refused.
      std::string code = pos::BrokerErrorCode(got.error());
      if (code == "op_not_allowed" || code == "no_dispatch") {
        req.refusal = code;
      } else {
        req.error = code;
      }
    }
  }
  if (!req.refusal.empty()) {
    logging::L().Warnf("[wasm:{}] payment_provider_call {}/{} refused: {}", st->pluginID, *provider, *op, req.refusal);
    return answer(r, kRefused);
  }
  if (!req.error.empty()) reply = errorAnswer(req.error);
  answer(r, WriteGuest(hc.memory(), u32(a, 6), u32(a, 7), reply));
}

void TapToPayRequest(wasm::HostCall& hc, const uint64_t* a, uint64_t* r) {
  HostState* st = stateOf(hc);
  if (int32_t g = guard(st)) return answer(r, g);
  if (int32_t allowed = brokerAllowed(*st, "tap_to_pay_request", "device:tap_to_pay")) return answer(r, allowed);
  const pos::BrokerBinding* b = st->bound ? st->binding.get() : nullptr;
  // A refund binding, or one without a key, a provider or a positive amount, is turned away before
  // an attempt row is begun.
  if (!b || b->Kind != pos::kBindAuthorize || b->AttemptKey.empty() || b->Provider.empty() || b->AmountMinor <= 0) {
    return answer(r, kRefused);
  }
  auto got = CollectTap(st->ctx, *st->db, *b);
  if (!got) {
    if (Is(got.error(), ErrTapRefused)) return answer(r, kRefused);
    logging::L().Errorf("[wasm:{}] tap_to_pay_request: {}", st->pluginID, got.error());
    return answer(r, kHostFailure);
  }
  Json out = {{"status", got->Status}};
  // status is there in each reply, the rest only when filled: an approved tap has no decline_code
  // key instead of an empty one.
  for (auto [k, v] : {std::pair{"provider_txn_id", &got->ProviderTxnID}, std::pair{"charge_id", &got->ChargeID},
                      std::pair{"card_brand", &got->CardBrand}, std::pair{"last4", &got->Last4},
                      std::pair{"decline_code", &got->DeclineCode}, std::pair{"reason", &got->Reason}}) {
    if (!v->empty()) out[k] = *v;
  }
  answer(r, WriteGuest(hc.memory(), u32(a, 2), u32(a, 3), out.dump()));
}

}  // namespace host

Result<pos::TapCollectResult> CollectTap(const Context& ctx, db::Querier& q, const pos::BrokerBinding& b) {
  // The earlier end wins: with 30 s left on ctx the tap gets 30 s, with no deadline on ctx it gets
  // 120 s.
  auto deadline = Context::Clock::now() + kTapCollectLimit;
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  payments::PaymentAttempt attempt;
  attempt.Key = b.AttemptKey;
  attempt.Provider = b.Provider;
  attempt.AmountMinor = b.AmountMinor;
  attempt.Currency = b.Currency;
  // The row's deadline is on another clock than the context's, so the time left is carried over as
  // a duration and added to clock::Now().
  attempt.Deadline = clock::Now() + std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Context::Clock::now());
  auto begun = payments::PaymentAttemptRepo().Begin(ctx, q, attempt);
  if (!begun) {
    const Error& e = begun.error();
    // These three concern the payment itself and become ErrTapRefused, which the guest sees as a
    // refusal; other errors keep their cause and end as a host failure.
    if (Is(e, payments::ErrAttemptInvalid) || Is(e, payments::ErrAttemptKeyElsewhere) ||
        Is(e, payments::ErrAttemptAlreadySettled)) {
      return Fail(ErrTapRefused);
    }
    return Fail(Errorw(fmt::format("attempt row: {}", e), {e}));
  }
  auto [limited, cancel] = WithDeadline(ctx, deadline);
  // Only the device gets the currency in lower case, "eur" for "EUR"; the attempt row above keeps
  // the binding's spelling.
  pos::TapCollectRequest req{b.Provider, b.AmountMinor, ToLowerASCII(b.Currency), b.AttemptKey, "", b.ReaderRef};
  auto result = pos::CollectTapPayment(limited, req);
  cancel();
  return result;
}

}  // namespace cv::wasmrt
