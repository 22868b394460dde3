/*
 * Takes card payments through a registered native bridge or, when the calling thread has chosen
 * one, a remote phone reader, and lets a manager report how a payment ended. Collect checks the
 * request, sends it to the bridge as JSON on a separate thread, and turns the answer into a Result
 * with parseResult. Requests refused before sending are mostly "declined"; once the bridge has
 * been called, an unclear ending is "pending", because the card may have been charged. Registered
 * objects sit behind one shared lock, and callers copy the pointer out before using it.
 */
#include "internal/devicepay/devicepay.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/logging/logger.h"

namespace cv::devicepay {

namespace {

using Json = nlohmann::json;

// Each pointer may be null, meaning nothing is registered. Users hold their own shared_ptr copy,
// so replacing an entry does not destroy an object in the middle of a call.
struct slots {
  std::shared_mutex mu;
  std::shared_ptr<Bridge> bridge;
  std::shared_ptr<Resolver> resolver;
  std::shared_ptr<RemoteCollector> remote;
};
// Built on first use, so registering from another file's static initialiser works.
slots& state() {
  static slots s;
  return s;
}

// Points into the innermost live readerScope of this thread. Other threads do not see it,
// including those started by runUntil.
thread_local const std::string* t_reader = nullptr;

// Nested scopes form a chain through previous, so they must be released in reverse order, on the
// thread that made them.
struct readerScope {
  std::string ref;
  const std::string* previous = nullptr;
  std::thread::id thread = std::this_thread::get_id();
  ~readerScope() {
    if (thread == std::this_thread::get_id() && t_reader == &ref) t_reader = previous;
  }
};

// The phone reader this thread's collections go to, or "".
std::string readerFrom() { return t_reader ? *t_reader : std::string(); }

Result verdict(std::string status, std::string reason) { return {.Status = std::move(status), .Reason = std::move(reason)}; }

// Only a passed deadline gives "timeout"; any other ending counts as cancelled.
std::string endReason(const Context& ctx) {
  auto err = ctx.Err();
  return err && Is(*err, ErrDeadlineExceeded) ? "timeout" : "context_cancelled";
}

// Checks form only: "gbp" and "GBP" pass, "GB1" and "£" fail, and an unassigned code such as "zzz"
// passes.
bool validCurrency(std::string_view c) {
  if (c.size() != 3) return false;
  for (char ch : c) {
    if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'))) return false;
  }
  return true;
}

// One answer from a call on its own thread, or none when ctx ends first; a
// crash of the call is logged under name. The call is never waited for past
// ctx: its thread finishes alone and its answer is dropped.
template <class F>
std::optional<std::string> runUntil(const Context& ctx, const char* name, F call) {
  // Shared by the waiter and the thread, so an answer arriving after the waiter has left still has
  // somewhere to land.
  struct box {
    std::mutex mu;
    std::condition_variable_any cv;
    std::optional<std::string> answer;
  };
  auto b = std::make_shared<box>();
  std::thread([b, name, call = std::move(call)]() mutable {
    std::string out;
    // An exception leaving a detached thread would end the process. After a crash out stays empty,
    // so the waiter gets an empty answer, which later fails to parse, and not nullopt.
    try {
      out = call();
    } catch (const std::exception& ex) {
      logging::L().Errorf("{}: crashed: {}", name, ex.what());
    } catch (...) {
      logging::L().Errorf("{}: crashed", name);
    }
    std::lock_guard lk(b->mu);
    b->answer = std::move(out);
    b->cv.notify_all();
  }).detach();
  std::unique_lock lk(b->mu);
  if (!WaitUntil(ctx, b->cv, lk, [&] { return b->answer.has_value(); })) return std::nullopt;
  return b->answer;
}

// 65536 bytes; an answer of exactly that size is still accepted.
constexpr size_t kMaxAnswer = 64 << 10;

// Same order as fields in parseResult, which pairs them by index: "charge_id" at 2 fills
// r.ChargeID. Change both together.
const char* kResultKeys[] = {"status", "provider_txn_id", "charge_id", "card_brand", "last4", "decline_code", "reason"};

}  // namespace

// Passing null unregisters; Collect without a reader then answers "not_foreground".
void RegisterBridge(std::shared_ptr<Bridge> bridge) {
  std::unique_lock lk(state().mu);
  state().bridge = std::move(bridge);
}
std::shared_ptr<Bridge> RegisteredBridge() {
  std::shared_lock lk(state().mu);
  return state().bridge;
}
void RegisterResolver(std::shared_ptr<Resolver> resolver) {
  std::unique_lock lk(state().mu);
  state().resolver = std::move(resolver);
}
void SetRemote(std::shared_ptr<RemoteCollector> collector) {
  std::unique_lock lk(state().mu);
  state().remote = std::move(collector);
}

// The reader applies until the returned handle is released, so the caller must keep it. An empty
// ref inside an outer scope switches back to the local bridge.
std::shared_ptr<void> WithReader(std::string ref) {
  auto s = std::make_shared<readerScope>();
  s->ref = std::move(ref);
  s->previous = t_reader;
  t_reader = &s->ref;
  return s;
}

// Strict on purpose of certainty: one unknown key or non-text value makes the whole answer
// "pending", even beside a clear status. {"status":"declined","last4":4242} is pending because
// last4 is a number.
Result parseResult(std::string_view text) {
  Json doc = Json::parse(text, nullptr, false);  // trailing data fails the parse
  std::string why;
  if (!doc.is_object()) why = doc.is_discarded() ? "not one JSON value, or trailing data after the result" : "not an object";
  Result r;
  std::string* fields[] = {&r.Status, &r.ProviderTxnID, &r.ChargeID, &r.CardBrand, &r.Last4, &r.DeclineCode, &r.Reason};
  if (why.empty()) {
    for (const auto& [k, v] : doc.items()) {
      auto at = std::find(std::begin(kResultKeys), std::end(kResultKeys), k);
      if (at == std::end(kResultKeys)) {
        why = "unknown key " + k;
        break;
      }
      if (!v.is_string()) {
        why = "key " + k + " is not a text";
        break;
      }
      *fields[at - std::begin(kResultKeys)] = v.get<std::string>();
    }
  }
  if (!why.empty()) {
    logging::L().Warnf("devicepay: unreadable native result ({}); outcome pending", why);
    return verdict("pending", "bad_native_result");
  }
  if (r.Status == "pending" || r.Status == "declined" || r.Status == "cancelled") return r;
  // An approval without the provider's transaction id falls through to pending.
  if (r.Status == "approved" && !r.ProviderTxnID.empty()) return r;
  logging::L().Warnf("devicepay: native result with status \"{}\" is not a verdict; outcome pending", r.Status);
  return verdict("pending", "bad_native_result");
}

Result Collect(const Context& ctx, std::string_view provider, int64_t amount_minor, std::string_view currency,
               std::string_view idempotency_key, std::string_view description, int64_t) {
  Request req{std::string(provider), amount_minor, std::string(currency), std::string(idempotency_key),
              std::string(description), 0};
  const std::string reader = readerFrom();
  auto bridge = RegisteredBridge();
  if (!bridge && reader.empty()) return verdict("declined", "not_foreground");
  auto deadline = ctx.Deadline();
  // A deadline is required, since it bounds the wait and is passed on to the device.
  if (!deadline) return verdict("declined", "bad_request");
  if (req.Provider != "stripe" || req.AmountMinor <= 0 || !validCurrency(req.Currency) || req.IdempotencyKey.empty()) {
    return verdict("declined", "bad_request");
  }
  if (ctx.Done()) return verdict("pending", endReason(ctx));
  // The context's clock need not be wall time, so the time left is added to the system clock: 30 s
  // left gives now + 30000 ms.
  auto left = *deadline - Context::Clock::now();
  req.DeadlineUnixMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                           (std::chrono::system_clock::now() + left).time_since_epoch())
                           .count();
  // A chosen reader wins even when a local bridge is registered.
  if (!reader.empty()) {
    std::shared_ptr<RemoteCollector> remote;
    {
      std::shared_lock lk(state().mu);
      remote = state().remote;
    }
    if (!remote) return verdict("declined", "reader_unreachable");
    return remote->CollectRemote(ctx, reader, req);
  }
  Json j = {{"provider", req.Provider},       {"amount_minor", req.AmountMinor},
            {"currency", req.Currency},       {"idempotency_key", req.IdempotencyKey},
            {"deadline_unix_ms", req.DeadlineUnixMs}};
  if (!req.Description.empty()) j["description"] = req.Description;
  std::string text;
  try {
    // dump throws on text that is not valid UTF-8. Nothing has been sent yet, so "declined" is
    // accurate.
    text = j.dump();
  } catch (const Json::exception&) {
    return verdict("declined", "bad_request");
  }
  // bridge and text are captured by value because the thread may outlive this call.
  auto answer = runUntil(ctx, "devicepay collect", [bridge, text] { return bridge->Collect(text); });
  if (answer) {
    if (answer->size() > kMaxAnswer) {
      logging::L().Warnf("devicepay: native result over {} bytes; outcome pending", kMaxAnswer);
      return verdict("pending", "bad_native_result");
    }
    return parseResult(*answer);
  }
  const std::string reason = endReason(ctx);
  try {
    // Asks the device to stop, but the result stays pending whatever Cancel does, as the charge
    // may already have gone through.
    bridge->Cancel(req.IdempotencyKey);
  } catch (...) {
    logging::L().Errorf("devicepay cancel: crashed");
  }
  logging::L().Warnf("devicepay: {} collect ended by its context ({}); outcome pending", req.Provider, reason);
  return verdict("pending", reason);
}

// Permission is checked first, so a null actor or a non-manager gets "forbidden" whatever the
// other arguments are.
std::pair<bool, std::string> Resolve(const Context& ctx, const Actor* actor, std::string_view provider,
                                     std::string_view idempotency_key, std::string_view outcome) {
  if (!actor || !actor->IsManager()) return {false, "forbidden"};
  std::shared_ptr<Resolver> resolver;
  {
    std::shared_lock lk(state().mu);
    resolver = state().resolver;
  }
  if (!resolver) return {false, "not_foreground"};
  if (provider != "stripe" || idempotency_key.empty() || (outcome != "charged" && outcome != "not_charged")) {
    return {false, "bad_request"};
  }
  auto answer = runUntil(ctx, "devicepay resolve",
                         [resolver, key = std::string(idempotency_key), out = std::string(outcome)] {
                           return resolver->Resolve(key, out);
                         });
  if (!answer) return {false, "timeout"};
  // An oversized answer becomes a JSON null and fails the object check below, as does the empty
  // answer of a crash.
  Json doc = answer->size() > kMaxAnswer ? Json() : Json::parse(*answer, nullptr, false);
  if (!doc.is_object()) return {false, "bad_native_result"};
  bool ok_shape = true;
  bool ok = false;
  std::string reason;
  for (const auto& [k, v] : doc.items()) {
    if (k == "ok" && v.is_boolean()) {
      ok = v.get<bool>();
    } else if (k == "reason" && v.is_string()) {
      reason = v.get<std::string>();
    } else {
      // One unexpected key or wrong type rejects the whole answer, even with "ok" true.
      ok_shape = false;
    }
  }
  if (!ok_shape || !doc.contains("ok")) return {false, "bad_native_result"};
  if (!reason.empty() && reason != "not_foreground") {
    logging::L().Warnf("tap resolve: native resolver answered \"{}\"", reason);
  }
  return {ok, reason};
}

}  // namespace cv::devicepay
