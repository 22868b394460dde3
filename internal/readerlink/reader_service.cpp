/*
 * Takes a card payment on a paired phone. CollectRemote checks the reader and the attempt and
 * claims the reader; run then makes a session at the broker, sends the phone the request and
 * waits. The phone's result comes in on another thread through Deliver, which stores it in the
 * shared collect record and wakes run, and settle weighs it against the broker's status.
 * CancelActive sets a flag in the same record, which leads run to stop. One mutex, mu_, guards the
 * maps, the lists and the record's changing fields; broker calls are made without it, so results
 * and cancels get through meanwhile.
 */
#include "internal/readerlink/reader_service.h"

#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/logging/logger.h"
#include "internal/tilllink/envelope.h"

namespace cv::readerlink {

namespace {

// How many keys lost_ and busy_ hold each: the 65th push drops the oldest, so LostContact and
// WasBusy forget old payments.
constexpr size_t kRemembered = 64;
constexpr auto kBrokerLimit = std::chrono::seconds(10);

// Gives an empty string for a missing field, a field of another type or a body that did not parse,
// so callers test for empty alone. The contains check must come first, as operator[] on a const
// object needs the key to exist.
std::string text(const nlohmann::json& j, const char* k) {
  return j.is_object() && j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : "";
}
// Takes the reason before the decline code, the other way round from the fields of DeviceResult.
DeviceResult outcome(std::string status, std::string reason = "", std::string decline = "") {
  return {std::move(status), "", std::move(decline), std::move(reason)};
}
// The payment's own key, or a tender attempt whose legs' keys begin with it.
bool ofPayment(std::string_view key, std::string_view asked) {
  // Asked for att-1, the keys att-1 and att-1:2 match, but att-12 does not, since a 2 and not a
  // colon follows the prefix. An empty asked matches nothing.
  return !asked.empty() && (key == asked || (key.starts_with(asked) && key.size() > asked.size() && key[asked.size()] == ':'));
}
bool contains(const std::deque<std::string>& list, std::string_view key) {
  return std::find(list.begin(), list.end(), key) != list.end();
}

}  // namespace

// One collection in flight, shared by the thread waiting in run and those calling Deliver or
// CancelActive. Key, name, peer and deadline are set before it enters the maps; phase, sent,
// cancelled and result change under mu_, the mutex that cv waits with.
struct Service::collect {
  std::string key, reader_id, name;
  std::shared_ptr<tilllink::Peer> peer;
  Time deadline{};
  std::string phase = "sent";
  bool sent = false, cancelled = false;
  std::optional<std::pair<ReaderResult, bool>> result;
  std::condition_variable_any cv;
};

Service::Service(ServiceConfig cfg) : cfg_(std::move(cfg)) {
  if (!cfg_.Now) cfg_.Now = [] { return ToTime(std::chrono::system_clock::now()); };
}

void Service::remember(std::deque<std::string>& list, std::string key) {
  list.push_back(std::move(key));
  while (list.size() > kRemembered) list.pop_front();
}

bool Service::cancelIntent(const Attempt& a, const std::string& intent) {
  // A fresh context, since this is also called when the collection's own is already done.
  auto [ctx, cancel] = WithTimeout(Context::Background(), kBrokerLimit);
  return bool(cfg_.Book->Broker(ctx, a.Provider, "session_cancel",
                          nlohmann::json{{"idempotency_key", a.Key}, {"payment_intent_id", intent}}.dump()));
}

std::string Service::brokerStatus(const Attempt& a, const std::string& intent) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), kBrokerLimit);
  auto got = cfg_.Book->Broker(ctx, a.Provider, "session_status",
                         nlohmann::json{{"idempotency_key", a.Key}, {"payment_intent_id", intent}}.dump());
  // Empty means the status is unknown; settle and stop then answer pending.
  if (!got) return "";
  return text(nlohmann::json::parse(*got, nullptr, false), "status");
}

DeviceResult Service::CollectRemote(const Context& ctx, std::string_view ref, const DeviceRequest& req) {
  if (ctx.Done()) return outcome("pending", "timeout");
  auto rd = cfg_.Book->ByRef(ctx, ref);
  if (!rd || !rd->Active) return outcome("declined", "reader_unreachable");
  auto link = cfg_.Link.lock();
  auto peer = link ? link->ReaderPeer(rd->ID) : nullptr;
  auto state = link ? link->ReaderState(rd->ID) : std::nullopt;
  // An empty state is a phone that has linked but not reported yet.
  if (!peer || !state || state->State.empty()) return outcome("declined", "reader_unreachable");
  if (state->State == "busy") return outcome("declined", "reader_busy");
  if (state->State != "ready") return outcome("declined", "reader_unreachable");
  auto got = cfg_.Book->AttemptOf(ctx, req.IdempotencyKey);
  if (!got || !*got) return outcome("declined", "bad_request");
  const Attempt& a = **got;
  // The request must agree with the stored attempt, or it is turned away before any session is
  // made. Currency is compared without case, so EUR matches eur.
  if (a.State != "pending" || a.Provider != req.Provider || a.AmountMinor != req.AmountMinor || a.AmountMinor <= 0 ||
      !EqualFoldASCII(a.Currency, req.Currency)) {
    return outcome("declined", "bad_request");
  }
  auto c = std::make_shared<collect>();
  c->key = a.Key;
  c->reader_id = rd->ID;
  c->name = rd->Name;
  c->peer = peer;
  // A context without a deadline gives the collection 120 s.
  auto left = ctx.Remaining();
  c->deadline = cfg_.Now() + (left ? std::chrono::duration_cast<std::chrono::nanoseconds>(*left)
                                   : std::chrono::nanoseconds(std::chrono::seconds(120)));
  {
    std::lock_guard lk(mu_);
    // Check and claim happen under one lock, or two callers could both find the reader free.
    if (inflight_.contains(rd->ID)) return outcome("declined", "reader_busy");
    inflight_[rd->ID] = c;
    by_key_[c->key] = c;
  }
  DeviceResult res = run(ctx, c, *rd, a, ref);
  std::lock_guard lk(mu_);
  // Each entry is removed only if it is still this collection's: Deliver may have erased the key
  // already, or a later collection with the same key may have replaced it.
  if (auto it = inflight_.find(rd->ID); it != inflight_.end() && it->second == c) inflight_.erase(it);
  if (auto it = by_key_.find(c->key); it != by_key_.end() && it->second == c) by_key_.erase(it);
  return res;
}

DeviceResult Service::run(const Context& ctx, const std::shared_ptr<collect>& c, const Reader& rd, const Attempt& a,
                          std::string_view ref) {
  auto made = cfg_.Book->Broker(ctx, a.Provider, "session_create",
                          nlohmann::json{{"idempotency_key", a.Key}, {"amount_minor", a.AmountMinor},
                                         {"currency", a.Currency}}
                              .dump());
  if (!made) {
    std::string code(made.error().code());
    logging::L().Warnf("readerlink: session_create for {}: {}", rd.ID, code);
    return outcome("declined", code, "start_failed");
  }
  auto j = nlohmann::json::parse(*made, nullptr, false);
  std::string intent = text(j, "payment_intent_id");
  if (intent.empty()) intent = text(j, "id");
  std::string secret = text(j, "client_secret");
  if (intent.empty() || secret.empty()) return outcome("declined", "unreadable_answer", "start_failed");
  // The phone gets the time left less Margin: with 60 s left and 5 s kept back, at most 55000 ms.
  // When nothing remains, the phone is not asked and the session is cancelled.
  auto phone_time = c->deadline - cfg_.Now() - cfg_.Margin;
  if (phone_time <= std::chrono::nanoseconds::zero() || ctx.Done()) {
    cancelIntent(a, intent);
    return outcome("pending", "timeout");
  }
  nlohmann::ordered_json collect_req = {
      {"reader_id", ref},       {"provider", a.Provider},
      {"amount_minor", a.AmountMinor}, {"currency", a.Currency},
      {"idempotency_key", a.Key},
      {"timeout_ms", std::chrono::duration_cast<std::chrono::milliseconds>(phone_time).count()},
      {"client_secret", secret}};
  if (std::string loc = text(j, "location_id"); !loc.empty()) collect_req["location_id"] = loc;
  {
    std::lock_guard lk(mu_);
    // Set before the request goes out: the phone's result may come in before its acknowledgement
    // has been handled, and Deliver drops results for a collection not marked as sent.
    c->sent = true;
  }
  auto [ack_ctx, ack_cancel] =
      WithTimeout(ctx, std::chrono::duration_cast<Context::Clock::duration>(cfg_.AckTimeout));
  auto ack = c->peer->Request(ack_ctx, "reader.collect", collect_req.dump());
  ack_cancel();
  if (!ack) {
    // An error sent back by the phone, like ErrBusy, declines the payment and cancels the session.
    // With no answer the phone may have the request and be taking the card, so the session is left
    // alone and the outcome is pending.
    const auto* remote = As<tilllink::RemoteError>(ack.error());
    if (remote && remote->Code == "busy") {
      cancelIntent(a, intent);
      std::lock_guard lk(mu_);
      remember(busy_, a.Key);
      return outcome("declined", "reader_busy", "start_failed");
    }
    if (remote || Is(ack.error(), tilllink::ErrBusy)) {
      cancelIntent(a, intent);
      return outcome("declined", "reader_unreachable", "start_failed");
    }
    {
      std::lock_guard lk(mu_);
      remember(lost_, a.Key);
    }
    c->peer->Notify("reader.cancel", nlohmann::json{{"idempotency_key", a.Key}}.dump())
        .Ignore("the link is lost; the attempt is answered as pending either way");
    return outcome("pending", "link_lost");
  }
  // An acknowledgement without a payload, or one that is not JSON, counts as a refusal, just like
  // accepted false.
  auto accepted = nlohmann::json::parse(ack->value_or(""), nullptr, false);
  if (!accepted.is_object() || !accepted.contains("accepted") || accepted["accepted"] != true) {
    cancelIntent(a, intent);
    std::lock_guard lk(mu_);
    remember(busy_, a.Key);
    return outcome("declined", "reader_busy", "start_failed");
  }
  std::unique_lock lk(mu_);
  c->phase = "on_phone";
  // The order of the checks settles ties: a result that has come in beats a timeout or a cancel,
  // and these beat a lost link.
  for (;;) {
    // A link ends without a signal of its own: it is looked at between waits.
    c->cv.wait_for(lk, ctx.Token(), std::chrono::milliseconds(50),
                   [&] { return c->result.has_value() || c->cancelled || c->peer->Stopped(); });
    if (c->result) {
      // Copied out before the unlock, because settle asks the broker and holding mu_ that long
      // would block other collections and cancels.
      auto [r, ok] = *c->result;
      lk.unlock();
      return settle(a, intent, r, ok);
    }
    if (ctx.Done() || c->cancelled) {
      c->phase = "cancelling";
      lk.unlock();
      return stop(c, a, intent, ctx.Done() ? "timeout" : "cancelled");
    }
    if (c->peer->Stopped()) {
      remember(lost_, a.Key);
      return outcome("pending", "link_lost");
    }
  }
}

DeviceResult Service::stop(const std::shared_ptr<collect>& c, const Attempt& a, const std::string& intent,
                           std::string reason) {
  c->peer->Notify("reader.cancel", nlohmann::json{{"idempotency_key", a.Key}}.dump())
      .Ignore("the attempt ends here either way; the cancel only spares the reader its wait");
  if (cancelIntent(a, intent)) return outcome("cancelled", reason);
  // A session that could not be cancelled may have been paid just before, so its status decides:
  // succeeded is reported as approved despite the cancel.
  std::string st = brokerStatus(a, intent);
  if (st == "succeeded") return {"approved", intent, "", ""};
  if (st == "canceled" || st == "requires_payment_method") return outcome("cancelled", reason);
  return outcome("pending", reason);
}

// The phone's "approved" is not taken on its word: only the broker's
// "succeeded" makes it paid; anything else leaves the outcome open.
DeviceResult Service::settle(const Attempt& a, const std::string& intent, const ReaderResult& r, bool ok) {
  if (!ok) return outcome("pending", "bad_native_result");
  if (r.Status == "pending") return outcome("pending", r.Reason.empty() ? "phone_pending" : r.Reason);
  // The broker is asked about declines too: a declined result whose session succeeded comes back
  // as approved, and one whose status cannot be read stays pending.
  std::string st = brokerStatus(a, intent);
  if (st == "succeeded") return {"approved", intent, "", ""};
  if (r.Status == "approved") return outcome("pending", "unconfirmed");
  if (st == "canceled" || st == "requires_payment_method") {
    if (r.Status == "cancelled") {
      cancelIntent(a, intent);
      return outcome("cancelled");
    }
    return outcome("declined", r.Reason, r.DeclineCode);
  }
  return outcome("pending", "unconfirmed");
}

void Service::Deliver(tilllink::Peer& link, const ReaderResult& result, bool ok) {
  std::lock_guard lk(mu_);
  auto it = by_key_.find(result.IdempotencyKey);
  // A result counts if it comes over the link the request went to, after it was sent, and as the
  // first. Others are counted and dropped, for example one that arrives over a newer link of the
  // same phone.
  if (it == by_key_.end() || it->second->peer.get() != &link || !it->second->sent || it->second->result) {
    ++dropped_;
    return;
  }
  auto c = it->second;
  // With the key erased a repeated result finds nothing, while inflight_ keeps the reader taken
  // until the first one is settled.
  by_key_.erase(it);
  c->result = std::make_pair(result, ok);
  c->cv.notify_all();
}

bool Service::CancelActive(std::string_view key) {
  std::lock_guard lk(mu_);
  for (auto& [id, c] : inflight_) {
    if (!ofPayment(c->key, key)) continue;
    // Only notes the wish to stop: run looks at the flag once the phone has acknowledged, and the
    // payment may still turn out approved. The result of CollectRemote tells how it ended.
    c->cancelled = true;
    c->cv.notify_all();
    return true;
  }
  return false;
}

std::optional<Progress> Service::CurrentProgress(std::string_view key) const {
  std::lock_guard lk(mu_);
  // Searches inflight_ and not by_key_, so progress is still found while a delivered result is
  // being settled.
  for (const auto& [id, c] : inflight_) {
    if (ofPayment(c->key, key)) return Progress{c->phase, c->name, c->deadline};
  }
  return std::nullopt;
}

bool Service::LostContact(std::string_view key) const {
  std::lock_guard lk(mu_);
  return contains(lost_, key);
}

bool Service::WasBusy(std::string_view key) const {
  std::lock_guard lk(mu_);
  return contains(busy_, key);
}

int64_t Service::Dropped() const {
  std::lock_guard lk(mu_);
  return dropped_;
}

Result<tilllink::Reply> Service::TokenHandler(const Context& ctx, std::string_view reader_id,
                                              const std::optional<std::string>&) {
  auto refuse = [](std::string code) { return Fail(tilllink::RemoteError{.Code = std::move(code)}.AsError()); };
  auto rd = cfg_.Book->ByID(ctx, reader_id);
  auto link = cfg_.Link.lock();
  auto state = link ? link->ReaderState(reader_id) : std::nullopt;
  // Checked before tokens_ is touched, so a reader without a link gets no entry there.
  if (!rd || !rd->Active || !state || (state->State != "ready" && state->State != "busy")) return refuse("not_ready");
  {
    std::lock_guard lk(mu_);
    Time now = cfg_.Now();
    // A sliding window: with a limit of 5, five tokens at 0 s refuse a sixth at 59 s, and at 60 s
    // they drop out.
    auto& times = tokens_[std::string(reader_id)];
    while (!times.empty() && now - times.front() >= std::chrono::seconds(60)) times.pop_front();
    if (static_cast<int>(times.size()) >= cfg_.TokensPerMinute) return refuse("rate_limited");
    // Counted before the broker is asked, so a failed call uses up the allowance too, while a
    // rate-limited one does not.
    times.push_back(now);
  }
  auto got = cfg_.Book->Broker(ctx, rd->Provider, "connection_token", "{}");
  if (!got) return refuse("token_failed");
  auto j = nlohmann::json::parse(*got, nullptr, false);
  std::string secret = text(j, "secret");
  if (secret.empty()) return refuse("token_failed");
  nlohmann::ordered_json reply = {{"secret", secret}};
  if (std::string loc = text(j, "location_id"); !loc.empty()) reply["location_id"] = loc;
  return tilllink::Reply{.Payload = reply.dump()};
}

}  // namespace cv::readerlink
