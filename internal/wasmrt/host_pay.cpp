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

// The broker's answer reduced to what a plug-in may read.
std::string neutralAnswer(std::string_view answer) {
  auto doc = Json::parse(answer, nullptr, false);
  if (!doc.is_object()) return "{}";
  Json out = Json::object();
  for (const char* k : {"id", "status", "amount_minor", "amount_received_minor", "currency", "idempotency_key",
                        "card_brand", "last4", "refunded_minor", "last_error_code", "refund_id", "onboarded",
                        "charges_enabled", "ready", "retry_after_s"}) {
    if (auto it = doc.find(k); it != doc.end()) out[k] = *it;
  }
  if (!out.contains("id")) {
    if (auto it = doc.find("payment_intent_id"); it != doc.end()) out["id"] = *it;
  }
  if (auto card = doc.find("card"); card != doc.end() && card->is_object()) {
    for (auto [from, to] : {std::pair{"brand", "card_brand"}, std::pair{"last4", "last4"}}) {
      auto v = card->find(from);
      if (v != card->end() && v->is_string() && !v->get<std::string>().empty()) out[to] = *v;
    }
  }
  return out.dump();
}

}  // namespace

BrokerRequest PluginBrokerRequest(const pos::BrokerBinding* b, std::string_view provider, std::string_view op,
                                  std::string_view guest_body) {
  BrokerRequest out;
  const bool allowed = op == "onboarding_status" || op == "session_status" || op == "session_cancel" || op == "refund";
  if (provider != "stripe" || !allowed) {
    out.refusal = "op_not_allowed";
    return out;
  }
  if (op == "onboarding_status") {
    out.body = "{}";
    return out;
  }
  if (!b || b->Kind == 0 || b->Provider != provider) {
    out.refusal = "no_dispatch";
    return out;
  }
  Json guest = guest_body.empty() ? Json::object() : Json::parse(guest_body, nullptr, false);
  if (!guest.is_object()) {
    out.error = "failed";
    return out;
  }
  // The guest may name the bound payment, nothing else.
  const std::string& key = b->Kind == pos::kBindRefund ? b->RefundKey : b->AttemptKey;
  for (auto [field, bound] : {std::pair{"payment_intent_id", &b->PI}, std::pair{"id", &b->PI},
                              std::pair{"idempotency_key", &key}}) {
    auto it = guest.find(field);
    if (it == guest.end() || it->is_null()) continue;
    if (!it->is_string() || it->get<std::string>() != *bound) {
      out.error = "foreign_payment";
      return out;
    }
  }
  Json body = Json::object();
  if (op == "session_status") {
    if (b->Kind == pos::kBindAuthorize) body["idempotency_key"] = b->AttemptKey;
    if (!b->PI.empty()) body["payment_intent_id"] = b->PI;
    if (body.empty()) {
      out.refusal = "no_dispatch";
      return out;
    }
  } else if (op == "session_cancel") {
    if (b->Kind != pos::kBindAuthorize || b->PI.empty()) {
      out.refusal = "no_dispatch";
      return out;
    }
    body = {{"payment_intent_id", b->PI}, {"idempotency_key", b->AttemptKey}};
  } else {  // refund
    if (b->Kind != pos::kBindRefund || b->PI.empty() || b->RefundKey.empty()) {
      out.refusal = "no_dispatch";
      return out;
    }
    int64_t amount = b->MaxRefundMinor;
    if (auto it = guest.find("amount_minor"); it != guest.end()) {
      amount = it->is_number_integer() ? it->get<int64_t>() : 0;
    }
    if (amount < 1 || amount > b->MaxRefundMinor) {
      out.error = "invalid_amount";
      return out;
    }
    body = {{"payment_intent_id", b->PI},
            {"amount_minor", amount},
            {"currency", ToLowerASCII(b->Currency)},
            {"idempotency_key", b->RefundKey}};
  }
  out.body = body.dump();
  return out;
}

void PaymentProviderCall(wasm::HostCall& hc, const uint64_t* a, uint64_t* r) {
  HostState* st = stateOf(hc);
  if (int32_t g = guard(st)) return answer(r, g);
  if (int32_t allowed = brokerAllowed(*st, "payment_provider_call", "net:payment_broker")) return answer(r, allowed);
  if (u32(a, 5) > kMaxBrokerBody) return answer(r, kBadArgument);
  auto provider = readGuest(hc, u32(a, 0), u32(a, 1));
  auto op = readGuest(hc, u32(a, 2), u32(a, 3));
  auto body = readGuest(hc, u32(a, 4), u32(a, 5));
  if (!provider || !op || !body) return answer(r, kBadArgument);
  const pos::BrokerBinding* bound = st->bound ? st->binding.get() : nullptr;
  BrokerRequest req = PluginBrokerRequest(bound, *provider, *op, *body);
  std::string reply;
  if (req.refusal.empty() && req.error.empty()) {
    auto got = pos::CurrentPaymentBroker()->Call(st->ctx, pos::kCallerPlugin, *provider, *op, req.body);
    if (got) {
      reply = neutralAnswer(*got);
    } else {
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
  for (auto [k, v] : {std::pair{"provider_txn_id", &got->ProviderTxnID}, std::pair{"charge_id", &got->ChargeID},
                      std::pair{"card_brand", &got->CardBrand}, std::pair{"last4", &got->Last4},
                      std::pair{"decline_code", &got->DeclineCode}, std::pair{"reason", &got->Reason}}) {
    if (!v->empty()) out[k] = *v;
  }
  answer(r, WriteGuest(hc.memory(), u32(a, 2), u32(a, 3), out.dump()));
}

}  // namespace host

Result<pos::TapCollectResult> CollectTap(const Context& ctx, db::Querier& q, const pos::BrokerBinding& b) {
  auto deadline = Context::Clock::now() + kTapCollectLimit;
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  payments::PaymentAttempt attempt;
  attempt.Key = b.AttemptKey;
  attempt.Provider = b.Provider;
  attempt.AmountMinor = b.AmountMinor;
  attempt.Currency = b.Currency;
  attempt.Deadline = clock::Now() + std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Context::Clock::now());
  auto begun = payments::PaymentAttemptRepo().Begin(ctx, q, attempt);
  if (!begun) {
    const Error& e = begun.error();
    if (Is(e, payments::ErrAttemptInvalid) || Is(e, payments::ErrAttemptKeyElsewhere) ||
        Is(e, payments::ErrAttemptAlreadySettled)) {
      return Fail(ErrTapRefused);
    }
    return Fail(Errorw(fmt::format("attempt row: {}", e), {e}));
  }
  auto [limited, cancel] = WithDeadline(ctx, deadline);
  pos::TapCollectRequest req{b.Provider, b.AmountMinor, ToLowerASCII(b.Currency), b.AttemptKey, "", b.ReaderRef};
  auto result = pos::CollectTapPayment(limited, req);
  cancel();
  return result;
}

}  // namespace cv::wasmrt
