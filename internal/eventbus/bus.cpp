/*
 * Delivers events to subscribed plug-ins and records in the audit log how dispatches ended. Events
 * raised by the program pass through publishMade, which checks permissions, limits who may hear
 * what, and then runs a handler on the caller's thread or puts the event in a queue. ask calls
 * handlers until one gives an answer, and EnqueuePublished queues events that plug-ins publish,
 * with rate-limited audit rows. mu_ guards the database handle, subscribers, modes and generation;
 * two further mutexes guard the throttles. Publishing, asking and subscribing need a database to
 * be set first.
 */
#include "internal/eventbus/bus.h"

#include <nlohmann/json.hpp>

#include <set>

#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/db/uuid.h"
#include "internal/logging/logger.h"
#include "internal/payments/event_dispatch.h"
#include "internal/payments/payment_bus.h"
#include "internal/pluginreg/entries_repo.h"
#include "internal/pluginreg/entry_views_repo.h"
#include "internal/pluginreg/permissions_repo.h"
#include "internal/pluginreg/plugin_repo.h"
#include "internal/plugins/permission_check.h"

namespace cv::eventbus {

const Error ErrEventWithheldFromAI("event withheld from ai.agent plugin");
const Error ErrAnswerTimedOut("plugin answer timed out");

namespace {

using namespace std::chrono_literals;

// The audit and log texts for drops spell this window out as 1s, so change them together.
constexpr auto kDropWindow = 1s;
// Applies to denials and to publishes by plug-ins; the row texts spell it out as 1m0s.
constexpr auto kAuditWindow = 60s;

bool endsWith(std::string_view s, std::string_view end) { return s.ends_with(end); }

}  // namespace

// Takes the entry name out of a payment step's type: "payment.card.refund" gives "card", and
// "payment.a.b.refund" gives "a.b". "payment.authorize" passes both checks on the ends, since they
// share its one dot, but has no entry between them and gives nullopt.
std::optional<std::string> PaymentStepEntry(std::string_view type) {
  if (!type.starts_with("payment.")) return std::nullopt;
  if (!endsWith(type, ".authorize") && !endsWith(type, ".refund") && !endsWith(type, ".readers")) return std::nullopt;
  std::string_view rest = type.substr(std::string_view("payment.").size());
  auto dot = rest.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return std::string(rest.substr(0, dot));
}

// Lets one call per key through in each window and counts those refused. The window starts at the
// last call let through, not at the last attempt. With 60 s and calls at 0, 10, 50 and 60 s, the
// first returns {true, 0}, the next two {false, 0}, and the last {true, 2}, after which the count
// starts again. It takes no lock; callers hold the mutex of the throttle they use.
std::pair<bool, int64_t> EventBus::Throttle::allow(const std::string& key, Time now, std::chrono::nanoseconds window) {
  auto it = at.find(key);
  if (it != at.end() && now - it->second < window) {
    ++n[key];
    return {false, 0};
  }
  at[key] = now;
  int64_t swallowed = n[key];
  n[key] = 0;
  return {true, swallowed};
}

EventBus::EventBus(std::shared_ptr<db::DB> db) : db_(std::move(db)) {
  for (const char* t : {"sale.completed", "stock.adjusted", "customer.erased", "till.drawer.no_sale", "shift.opened",
                        "shift.closed"}) {
    // Mode() gives the same answer for a type with no entry.
    modes_[t] = DispatchAsync;
  }
}

void EventBus::SetDB(std::shared_ptr<db::DB> db) {
  std::unique_lock lk(mu_);
  // Calls already under way hold their own shared_ptr, so the previous database lives until they
  // finish.
  db_ = std::move(db);
}

void EventBus::SetClock(Clock now) {
  // The same mutex under which EnqueuePublished calls now().
  std::lock_guard lk(pub_audit_mu_);
  now_ = std::move(now);
}

// Takes no lock itself: the caller must hold pub_audit_mu_, or SetClock could replace the function
// during the call.
Time EventBus::now() const { return now_ ? now_() : clock::Now(); }

// Registers one subscriber for several event types, but only if the plug-in has an active hook for
// each of them; one missing hook leaves nothing registered. The types share a single queue, which
// is returned for the caller to drain. The handler is what blocking events and ask() call.
Result<std::shared_ptr<EventQueue>> EventBus::SubscribeWithHandler(const Context& ctx, const std::string& plugin,
                                                                   const std::vector<std::string>& types,
                                                                   EventHandler handler) {
  std::shared_ptr<db::DB> db;
  {
    // Held just long enough to copy the handle, so the hook queries below don't keep publishers or
    // other subscribers waiting.
    std::shared_lock lk(mu_);
    db = db_;
  }
  if (!db) return Fail(Error("check hooks: no database"));
  for (const auto& t : types) {
    auto has = pluginreg::PluginEntriesRepo().HasActiveHook(ctx, *db, plugin, t);
    if (!has) return Fail(Errorw(fmt::format("check hooks: {}", has.error()), {has.error()}));
    if (!*has) return Fail(Errorf("no active hook for event {}", t));
  }
  auto sub = std::make_shared<EventSubscriber>();
  sub->PluginID = plugin;
  sub->EventTypes = types;
  sub->Channel = std::make_shared<EventQueue>();
  sub->Handler = std::move(handler);
  std::unique_lock lk(mu_);
  // A type listed twice puts the subscriber in that list twice.
  for (const auto& t : types) subscribers_[t].push_back(sub);
  ++generation_;
  return sub->Channel;
}

void EventBus::SetEventMode(const std::string& type, EventDispatchMode mode) {
  std::unique_lock lk(mu_);
  modes_[type] = mode;
}

EventDispatchMode EventBus::Mode(const std::string& type) const {
  std::shared_lock lk(mu_);
  auto it = modes_.find(type);
  return it == modes_.end() ? DispatchAsync : it->second;
}

// Closes the queues and forgets the subscribers. The modes, the database and the throttles stay as
// they are.
void EventBus::ResetSubscribers() {
  std::unique_lock lk(mu_);
  // One subscriber stands under each of its types, so queues are tracked by address and closed
  // once.
  std::set<EventQueue*> closed;
  for (auto& [type, subs] : subscribers_) {
    for (auto& s : subs) {
      if (closed.insert(s->Channel.get()).second) s->Channel->Close();
    }
  }
  subscribers_.clear();
  ++generation_;
}

// Rises with each subscription, reset or explicit bump, so a caller can compare it with an earlier
// value to see whether something it derived from the subscribers is out of date.
uint64_t EventBus::Generation() const {
  std::shared_lock lk(mu_);
  return generation_;
}

void EventBus::BumpGeneration() {
  std::unique_lock lk(mu_);
  ++generation_;
}

bool EventBus::HasSubscribers(std::string_view type) const {
  std::shared_lock lk(mu_);
  auto it = subscribers_.find(type);
  return it != subscribers_.end() && !it->second.empty();
}

std::vector<std::string> EventBus::SubscriberIDs(std::string_view type) const {
  std::shared_lock lk(mu_);
  std::vector<std::string> out;
  auto it = subscribers_.find(type);
  if (it == subscribers_.end()) return out;
  for (const auto& s : it->second) {
    // A plug-in that subscribed more than once is listed once, at its first position.
    if (std::find(out.begin(), out.end(), s->PluginID) == out.end()) out.push_back(s->PluginID);
  }
  return out;
}

// Writes the audit row for one subscriber's part in an event. Given a transaction's Querier, the
// row commits or rolls back with that transaction. A failed insert is only logged, so it never
// changes the result of the dispatch.
void EventBus::dispatchRow(const Context&, db::Querier& db, const std::string& type, const std::string& plugin,
                           std::string_view status, std::string_view err) {
  std::string text = fmt::format("event_type={}, plugin_id={}, status={}", type, plugin, status);
  if (!err.empty()) text += fmt::format(", error={}", err);
  // The row says how the dispatch ended, often that its time ran out: it is
  // written on a time of its own, not on the dispatch's, which may be spent.
  auto [row_ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
  auto st = pluginreg::PluginRepo().InsertAuditRaw(row_ctx, db, "event_dispatch", "plugin", plugin, text, clock::Now());
  cancel();
  if (!st) logging::L().Warnf("failed to audit dispatch: {}", st.error());
}

// Puts the event in the subscriber's queue and returns whether it was accepted. A refused event is
// dropped, not retried. Pass audit_enqueued as false where the "enqueued" row already exists or
// isn't wanted; drops are recorded either way.
bool EventBus::enqueue(const Context& ctx, db::Querier& db, EventSubscriber& s, const Event& e, bool audit_enqueued) {
  if (s.Channel->TryPush(e)) {
    if (audit_enqueued) dispatchRow(ctx, db, e.Type, s.PluginID, "enqueued", "");
    return true;
  }
  bool report;
  {
    std::lock_guard lk(drop_warn_mu_);
    // Keyed by plug-in alone, so drops of different event types share one window. The lock ends
    // with this block and isn't held during the audit write.
    report = drop_warned_.allow(s.PluginID, ToTime(std::chrono::system_clock::now()), kDropWindow).first;
  }
  if (report) {
    dispatchRow(ctx, db, e.Type, s.PluginID, "dropped", "channel full (further drops within 1s coalesced into this entry)");
    logging::L().Warnf("event channel full for plugin {} (further drops within 1s suppressed)", s.PluginID);
  }
  return false;
}

Result<std::string> EventBus::publish(const Context& ctx, const std::string& id, const std::string& type,
                                      const std::string& payload_json, bool want_answer, db::Querier* rec,
                                      payments::HeldDeliveries* held) {
  return publishMade(ctx, id, type, [&payload_json] { return payload_json; }, want_answer, rec, held);
}

// Does the work for the Publish variants. With `rec` set, reads and writes go through the caller's
// transaction; with `held` set, queueing waits until that transaction has committed. want_answer
// chooses only what is returned, the last handler's answer or the event id: it doesn't make the
// event blocking. A type not set to DispatchBlocking is queued, and its answer is empty.
Result<std::string> EventBus::publishMade(const Context& ctx, const std::string& id, const std::string& type,
                                          const std::function<std::string()>& payload, bool want_answer,
                                          db::Querier* rec, payments::HeldDeliveries* held) {
  Event e{.ID = id, .Type = type, .Timestamp = clock::Now()};

  // Held shared to the end except while a handler runs. payload() is called under it too, so that
  // function must not call anything on this bus that takes mu_ exclusively, such as SetEventMode.
  std::shared_lock lk(mu_);
  std::shared_ptr<db::DB> pool = db_;
  if (!pool) return Fail(Errorf("publish {}: no database", type));
  // Inside the caller's transaction every read and write goes through it: a
  // second connection would wait for the write lock that transaction holds.
  db::Querier* db = rec ? rec : pool.get();
  // A copy, because the lock is released around handlers and the list may change meanwhile.
  std::vector<std::shared_ptr<EventSubscriber>> subs;
  if (auto it = subscribers_.find(type); it != subscribers_.end()) subs = it->second;
  const bool blocking = [&] {
    auto it = modes_.find(type);
    return it != modes_.end() && it->second == DispatchBlocking;
  }();
  // The summary row for the event as a whole. The early failure returns in the loop below skip it,
  // leaving only the per-plugin rows.
  auto publishRow = [&](int deliveries) {
    auto st = pluginreg::PluginRepo().InsertAuditText(ctx, *db, "event_published", "event", id,
                                                      fmt::format("event_type={}, subscribers={}", type, deliveries),
                                                      clock::Now());
    return st;
  };
  // Without subscribers the payload is never built, which is the point of passing it as a
  // function.
  if (subs.empty()) {
    if (auto st = publishRow(0); !st) logging::L().Warnf("failed to audit event: {}", st.error());
    return want_answer ? std::string() : id;
  }
  e.Payload = payload();
  const std::string& payload_json = e.Payload;
  // What a subscriber without the reconciliation grant is given instead,
  // worked out only where someone hears the sale.
  std::optional<std::string> redacted;
  if (type == "sale.completed") redacted = RedactSaleCompleted(payload_json);

  // A payment step may reach only the plug-in whose payment entry it
  // belongs to: any other subscriber could charge or refund the card a
  // second time.
  std::optional<std::string> entry = PaymentStepEntry(type);
  std::set<std::string> owners;
  if (entry) {
    auto entries = pluginreg::PluginEntryViewsRepo().ListPaymentEntries(ctx, *db);
    if (!entries) return Fail(Errorw(fmt::format("publish {}: payment entries: {}", type, entries.error()), {entries.error()}));
    // For "payment.card.refund" the action is "refund".
    std::string action = type.substr(type.rfind('.') + 1);
    for (const auto& pe : *entries) {
      // Ownership goes by the entry's trigger event combined with the action, not by the name
      // PaymentStepEntry cut out, which serves only as a flag and in messages.
      if (!pe.TriggerEvent.empty() && payments::ActionEventName(pe.TriggerEvent, action) == type) {
        owners.insert(pe.PluginID);
      }
    }
  }

  int deliveries = 0;
  std::string answer;
  for (const auto& s : subs) {
    if (auto st = plugins::CheckPermission(ctx, *db, s->PluginID, "events:receive"); !st) {
      dispatchRow(ctx, *db, type, s->PluginID, "denied", st.error().message());
      // A blocking event fails as a whole on the first denial and later subscribers aren't called;
      // a queued event just passes over this plug-in.
      if (blocking) {
        return Fail(Errorw(fmt::format("event {} denied for plugin {}: {}", type, s->PluginID, st.error()),
                           {st.error()}));
      }
      continue;
    }
    if (entry && !owners.contains(s->PluginID)) {
      // Not an error even for a blocking event: the owner may come later in the list. The check
      // after the loop catches the case where nobody qualified.
      dispatchRow(ctx, *db, type, s->PluginID, "denied", fmt::format("not the owner of payment entry {}", *entry));
      continue;
    }
    // A copy for each subscriber, so a redacted payload for one leaves the others' untouched.
    Event delivered = e;
    if (redacted) {
      auto grant = pluginreg::PluginPermissionsRepo().CheckPermission(ctx, *db, s->PluginID, "payments:reconciliation");
      if (!grant) {
        logging::L().Warnf("payments:reconciliation check failed for plugin {}: {}", s->PluginID, grant.error());
      }
      // A failed lookup counts as no grant: in doubt the plug-in gets the redacted payload.
      if (!grant || !grant->found || !grant->granted) delivered.Payload = *redacted;
    }
    if (blocking) {
      if (!s->Handler) {
        dispatchRow(ctx, *db, type, s->PluginID, "error", "blocking event requires handler");
        return Fail(Errorf("blocking event {} failed for plugin {}: blocking event requires handler", type, s->PluginID));
      }
      // The handler may run long or call back into the bus. Keeping the shared lock would block
      // subscribers and SetDB for that time, and deadlock a handler that needs the lock
      // exclusively.
      lk.unlock();
      auto out = s->Handler(ctx, delivered);
      lk.lock();
      if (!out) {
        // An event withheld from an AI plug-in is recorded as a denial rather than an error,
        // though the publish fails in both cases.
        bool withheld = Is(out.error(), ErrEventWithheldFromAI);
        dispatchRow(ctx, *db, type, s->PluginID, withheld ? "denied" : "error", out.error().message());
        return Fail(Errorw(fmt::format("blocking event {} failed for plugin {}: {}", type, s->PluginID, out.error()),
                           {out.error()}));
      }
      dispatchRow(ctx, *db, type, s->PluginID, "success", "");
      ++deliveries;
      // With several handlers, the last one's answer is returned.
      answer = std::move(*out);
    } else if (held) {
      // Heard once the caller's transaction committed: a plug-in never learns
      // of a sale that was rolled back, nor reads for one not yet stored. The
      // row of the delivery goes with the transaction; a queue found full by
      // then records its drop on its own.
      dispatchRow(ctx, *db, type, s->PluginID, "enqueued", "");
      // Counted now, although the queue may still turn out to be full after the commit.
      ++deliveries;
      // Captures the pool and not `db`, since the transaction is over when this runs. The shared
      // pointers keep the database and subscriber alive until then; the bus is captured as a plain
      // pointer and must outlive the held deliveries.
      held->Hold([this, pool, s, delivered = std::move(delivered)] {
        // A full channel is audited as a drop and logged inside.
        (void)enqueue(Context::Background(), *pool, *s, delivered, false);
      });
    } else if (enqueue(ctx, *db, *s, delivered, true)) {
      ++deliveries;
    }
  }
  if (auto st = publishRow(deliveries); !st) logging::L().Warnf("failed to audit event: {}", st.error());
  if (entry && blocking && deliveries == 0) {
    // Nobody entitled took the step: never report it as done.
    return Fail(Errorf("blocking event {}: no subscriber owns payment entry {}", type, *entry));
  }
  return want_answer ? answer : id;
}

// Returns the event's id, not an answer. The delivery follows the type's mode, so a blocking type
// runs its handlers before this returns.
Result<std::string> EventBus::Publish(const Context& ctx, const std::string& type, const std::string& payload_json) {
  auto id = db::NewUUID();
  if (!id) return Fail(id.error());
  return publish(ctx, *id, type, payload_json, false);
}

namespace {

// The id of an event recorded in its publisher's transaction, time-ordered:
// its row's entry in the audit log's entity index lands at the end of the
// index, so a sale's dozen events touch one page of it, not a dozen.
Result<std::string> recordedEventID() { return db::NewOrderedUUID(); }

}  // namespace

Result<std::string> EventBus::PublishRecordedIn(const Context& ctx, db::Querier& q, const std::string& type,
                                                const std::string& payload_json, payments::HeldDeliveries* held) {
  // A blocking handler would run while the caller's transaction holds the write lock, and a write
  // of its own on another connection would wait for that lock. Both the mode set on this bus and
  // the payments rule for the type are asked.
  if (Mode(type) == DispatchBlocking || payments::IsBlockingEvent(type)) {
    return Fail(Errorf("publish {}: a blocking event inside a transaction", type));
  }
  auto id = recordedEventID();
  if (!id) return Fail(id.error());
  return publish(ctx, *id, type, payload_json, false, &q, held);
}

// Like PublishRecordedIn, but the payload is built only if the type has a subscriber. The function
// is called during this call or not at all, and isn't kept, so it may refer to the caller's
// locals.
Result<std::string> EventBus::PublishRecordedInOnDemand(const Context& ctx, db::Querier& q, const std::string& type,
                                                        const std::function<std::string()>& payload,
                                                        payments::HeldDeliveries* held) {
  if (Mode(type) == DispatchBlocking || payments::IsBlockingEvent(type)) {
    return Fail(Errorf("publish {}: a blocking event inside a transaction", type));
  }
  auto id = recordedEventID();
  if (!id) return Fail(id.error());
  return publishMade(ctx, *id, type, payload, false, &q, held);
}

// Returns the handler's answer in place of the event id. It is empty if the type has no
// subscribers or isn't set to DispatchBlocking.
Result<std::string> EventBus::PublishAuthorize(const Context& ctx, const std::string& type,
                                               const std::string& payload_json) {
  auto id = db::NewUUID();
  if (!id) return Fail(id.error());
  return publish(ctx, *id, type, payload_json, true);
}

// The caller's id becomes the event's id and appears in the audit row, so a step can be matched to
// something the caller already recorded.
Result<std::string> EventBus::PublishAuthorizeWithID(const Context& ctx, const std::string& id,
                                                     const std::string& type, const std::string& payload_json) {
  return publish(ctx, id, type, payload_json, true);
}

// Calls handlers in subscription order on the caller's thread and returns the first non-empty
// answer with the plug-in that gave it. The type's mode plays no part. With `only` set, other
// plug-ins are passed over; null asks them all. An empty AskAnswer means nobody had one.
Result<AskAnswer> EventBus::ask(const Context& ctx, const std::string* only, const std::string& type,
                                const std::string& payload_json) {
  auto id = db::NewUUID();
  if (!id) return Fail(id.error());
  Event e{.ID = *id, .Type = type, .Timestamp = clock::Now(), .Payload = payload_json};
  std::shared_ptr<db::DB> db;
  std::vector<std::shared_ptr<EventSubscriber>> subs;
  {
    // Copies what is needed and lets go of the lock before the first handler runs, so handlers may
    // use the bus freely.
    std::shared_lock lk(mu_);
    db = db_;
    if (auto it = subscribers_.find(type); it != subscribers_.end()) subs = it->second;
  }
  if (!db) return Fail(Errorf("ask {}: no database", type));
  for (const auto& s : subs) {
    if (only && s->PluginID != *only) continue;
    // Subscribers that only drain a queue can't answer; they are skipped without an audit row.
    if (!s->Handler) continue;
    if (auto st = plugins::CheckPermission(ctx, *db, s->PluginID, "events:receive"); !st) {
      dispatchRow(ctx, *db, type, s->PluginID, "denied", st.error().message());
      continue;
    }
    auto out = s->Handler(ctx, e);
    if (!out) {
      // Being withheld moves on to the next plug-in, while another error ends the whole question,
      // even if a later plug-in could have answered.
      if (Is(out.error(), ErrEventWithheldFromAI)) {
        dispatchRow(ctx, *db, type, s->PluginID, "denied", out.error().message());
        continue;
      }
      dispatchRow(ctx, *db, type, s->PluginID, "error", out.error().message());
      return Fail(Errorw(fmt::format("ask {} failed for plugin {}: {}", type, s->PluginID, out.error()), {out.error()}));
    }
    dispatchRow(ctx, *db, type, s->PluginID, "success", "");
    // An empty answer is recorded as a success, and the search continues.
    if (!out->empty()) return AskAnswer{std::move(*out), s->PluginID, true};
  }
  return AskAnswer{};
}

Result<AskAnswer> EventBus::AskFrom(const Context& ctx, const std::string& type, const std::string& payload_json) {
  return ask(ctx, nullptr, type, payload_json);
}

Result<AskAnswer> EventBus::AskPlugin(const Context& ctx, const std::string& plugin, const std::string& type,
                                      const std::string& payload_json) {
  return ask(ctx, &plugin, type, payload_json);
}

// Queues an event that a plug-in published. Nothing is returned: without a database it is silently
// discarded, and denials or full queues show only in the audit log. The throttles keep a plug-in
// that publishes in a loop from flooding that log.
void EventBus::EnqueuePublished(const Context& ctx, const std::string& publisher, Event e) {
  // Overwrites whatever publisher the event came with, so subscribers see the one the caller
  // vouches for.
  e.Publisher = publisher;
  std::shared_lock lk(mu_);
  std::shared_ptr<db::DB> db = db_;
  if (!db) return;
  std::vector<std::shared_ptr<EventSubscriber>> subs;
  if (auto it = subscribers_.find(e.Type); it != subscribers_.end()) subs = it->second;
  int deliveries = 0;
  for (const auto& s : subs) {
    if (auto st = plugins::CheckPermission(ctx, *db, s->PluginID, "events:receive"); !st) {
      std::pair<bool, int64_t> let;
      {
        std::lock_guard g(pub_audit_mu_);
        // The zero byte keeps plug-in and type apart: without it "a" with "bc" and "ab" with "c"
        // would share a key. It is built with a length because a "\0" literal would append
        // nothing.
        let = denied_.allow(s->PluginID + std::string(1, '\0') + e.Type, now(), kAuditWindow);
      }
      if (let.first) {
        dispatchRow(ctx, *db, e.Type, s->PluginID, "denied",
                    fmt::format("{} (coalesced={} earlier denials; further denials within 1m0s are coalesced into "
                                "the next entry)",
                                st.error().message(), let.second));
      }
      continue;
    }
    // No row for each accepted event; a drop still gets one, at most once a second per plug-in.
    if (enqueue(ctx, *db, *s, e, false)) ++deliveries;
  }
  std::pair<bool, int64_t> let;
  Time at;
  {
    std::lock_guard g(pub_audit_mu_);
    // One reading serves both the throttle and the row's time.
    at = now();
    // Keyed by publisher across its event types. Publishes at 0, 20, 40 and 60 s give rows at 0 s
    // with coalesced=0 and at 60 s with coalesced=2.
    let = published_.allow(publisher, at, kAuditWindow);
  }
  if (!let.first) return;
  std::string text = fmt::format(
      "event_type={}, subscribers={}, plugin_id={}, coalesced={} (publishes of any type by this plugin since its "
      "previous entry; further publishes within 1m0s are coalesced into the next entry)",
      e.Type, deliveries, publisher, let.second);
  if (auto st = pluginreg::PluginRepo().InsertAuditText(ctx, *db, "event_published", "event", e.ID, text, at); !st) {
    logging::L().Warnf("failed to audit event: {}", st.error());
  }
}

Result<std::string> EventBus::PublishSaleCompleted(const Context& ctx, const SaleCompletedEvent& e) {
  // Stored before publishing, so the time moves on even if the publish then fails.
  last_sale_completed_.store(clock::Now().time_since_epoch().count());
  return Publish(ctx, "sale.completed", EncodeSaleCompleted(e));
}

// This and the wrappers below pair each event type with its encoder, so callers can't send a
// payload under the wrong name.
Result<std::string> EventBus::PublishStockAdjusted(const Context& ctx, const StockAdjustedEvent& e) {
  return Publish(ctx, "stock.adjusted", EncodeStockAdjusted(e));
}

Result<std::string> EventBus::PublishTillDrawerNoSale(const Context& ctx, const TillDrawerNoSalePayload& p) {
  return Publish(ctx, "till.drawer.no_sale", EncodeTillDrawerNoSale(p));
}

Result<std::string> EventBus::PublishShiftOpened(const Context& ctx, const ShiftOpenedPayload& p) {
  return Publish(ctx, "shift.opened", EncodeShiftOpened(p));
}

Result<std::string> EventBus::PublishShiftClosed(const Context& ctx, const ShiftClosedPayload& p) {
  return Publish(ctx, "shift.closed", EncodeShiftClosed(p));
}

Result<std::string> EventBus::PublishCustomerErased(const Context& ctx, const std::string& customer_id) {
  return Publish(ctx, "customer.erased", EncodeCustomerErased(customer_id));
}

// Zero stands for no sale published through PublishSaleCompleted since the bus was created, and
// comes back as a default Time.
Time EventBus::LastSaleCompletedAt() const {
  int64_t ns = last_sale_completed_.load();
  if (ns == 0) return Time{};
  return Time(std::chrono::nanoseconds(ns));
}

// The first call creates the bus. A later call with a database replaces the one in use, and a null
// leaves it alone. If no call has passed one yet, publishing fails with "no database".
EventBus& SharedBus(std::shared_ptr<db::DB> db) {
  // Never destroyed: queue workers may still reach it while the process ends.
  static EventBus* bus = new EventBus(db);
  if (db) bus->SetDB(std::move(db));
  return *bus;
}

namespace {

// Presents the bus through the payments interface. A returned string here is always a handler's
// answer: for events that are only queued it is empty, and the event id is dropped so that it
// can't be taken for an answer.
class paymentBus final : public payments::PaymentBus {
 public:
  explicit paymentBus(EventBus& bus) : bus_(bus) {}
  bool HasSubscribers(std::string_view event) const override { return bus_.HasSubscribers(event); }
  Result<std::string> Publish(const Context& ctx, std::string_view event, const std::string& payload) override {
    std::string type(event);
    if (payments::IsBlockingEvent(event)) return bus_.PublishAuthorize(ctx, type, payload);
    auto id = bus_.Publish(ctx, type, payload);
    if (!id) return Fail(id.error());
    return std::string();
  }
  Result<std::string> PublishWithID(const Context& ctx, std::string_view event, std::string_view id,
                                    const std::string& payload) override {
    // Only a blocking step carries the caller's id; another event goes through Publish and gets a
    // new one.
    if (payments::IsBlockingEvent(event)) {
      return bus_.PublishAuthorizeWithID(ctx, std::string(id), std::string(event), payload);
    }
    return Publish(ctx, event, payload);
  }
  Result<std::string> PublishRecordedIn(const Context& ctx, db::Querier& q, std::string_view event,
                                        const std::string& payload, payments::HeldDeliveries* held) override {
    auto id = bus_.PublishRecordedIn(ctx, q, std::string(event), payload, held);
    if (!id) return Fail(id.error());
    return std::string();
  }
  Result<std::string> PublishRecordedInOnDemand(const Context& ctx, db::Querier& q, std::string_view event,
                                                const std::function<std::string()>& payload,
                                                payments::HeldDeliveries* held) override {
    auto id = bus_.PublishRecordedInOnDemand(ctx, q, std::string(event), payload, held);
    if (!id) return Fail(id.error());
    return std::string();
  }

 private:
  // Not owned: the bus must outlive this adapter.
  EventBus& bus_;
};

}  // namespace

std::shared_ptr<payments::PaymentBus> PaymentBusOver(EventBus& bus) { return std::make_shared<paymentBus>(bus); }

}  // namespace cv::eventbus
