#pragma once
// The one channel between the till and its plug-ins. Business events fan out
// to every subscribed plug-in through its queue without holding the
// publisher up; payment steps are blocking publishes answered in the
// caller's task; asks call plug-ins one after another until one answers.
// Every delivery is checked against the plug-in's "events:receive" and
// audited. One bus per process (SharedBus); thread-safe.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/eventbus/event.h"
#include "internal/eventbus/payloads.h"

namespace cv::db {
class DB;
class Querier;
}

namespace cv::payments {
class HeldDeliveries;
class PaymentBus;
}

namespace cv::eventbus {

// The plug-in was not allowed to see the event (an AI agent without the
// data-class grants): not a fault, the next plug-in is asked.
extern const Error ErrEventWithheldFromAI;
// The plug-in gave no answer in time: its call ran out its time limit, or
// the plug-in is held back after a call that did. A caller with a deadline
// of its own counts it as its own time-out.
extern const Error ErrAnswerTimedOut;

enum EventDispatchMode { DispatchAsync = 0, DispatchBlocking = 1 };

using EventHandler = std::function<Result<std::string>(const Context&, const Event&)>;

struct EventSubscriber {
  std::string PluginID;
  std::vector<std::string> EventTypes;
  std::shared_ptr<EventQueue> Channel;
  EventHandler Handler;  // may be empty: skipped by asks, fails blocking publishes
};

struct AskAnswer {
  std::string Answer;
  std::string PluginID;  // who answered (or failed)
  bool Answered = false;
};

// A payment step ("payment.K.authorize", ".refund", ".readers") that may
// only reach the plug-in owning payment entry K; K is returned.
std::optional<std::string> PaymentStepEntry(std::string_view event_type);

class EventBus {
 public:
  using Clock = std::function<Time()>;
  explicit EventBus(std::shared_ptr<db::DB> db);

  void SetDB(std::shared_ptr<db::DB> db);
  // Time source of the published-event throttles (tests).
  void SetClock(Clock now);

  // Needs an active hook row for every type; nothing is subscribed otherwise.
  Result<std::shared_ptr<EventQueue>> SubscribeWithHandler(const Context& ctx, const std::string& plugin,
                                                           const std::vector<std::string>& types,
                                                           EventHandler handler);
  void SetEventMode(const std::string& type, EventDispatchMode mode);
  EventDispatchMode Mode(const std::string& type) const;
  // Closes every queue once and drops every subscription.
  void ResetSubscribers();
  uint64_t Generation() const;
  void BumpGeneration();
  bool HasSubscribers(std::string_view type) const;
  std::vector<std::string> SubscriberIDs(std::string_view type) const;

  // Returns the new event id; answers are dropped.
  Result<std::string> Publish(const Context& ctx, const std::string& type, const std::string& payload_json);
  // The same for a queued event, its audit rows written through q (the
  // caller's transaction, which the bus neither commits nor ends); a blocking
  // event is refused. With held, the subscribers' queues are reached when
  // the caller delivers held after its commit; the rows say what was
  // delivered, and a queue found full by then records its drop on its own.
  Result<std::string> PublishRecordedIn(const Context& ctx, db::Querier& q, const std::string& type,
                                        const std::string& payload_json, payments::HeldDeliveries* held = nullptr);
  // The same with the payload's text made by payload only when the event
  // has a subscriber to hear it.
  Result<std::string> PublishRecordedInOnDemand(const Context& ctx, db::Querier& q, const std::string& type,
                                                const std::function<std::string()>& payload,
                                                payments::HeldDeliveries* held = nullptr);
  // The answer of the blocking subscribers (the last one's wins).
  Result<std::string> PublishAuthorize(const Context& ctx, const std::string& type, const std::string& payload_json);
  Result<std::string> PublishAuthorizeWithID(const Context& ctx, const std::string& id, const std::string& type,
                                             const std::string& payload_json);

  Result<AskAnswer> AskFrom(const Context& ctx, const std::string& type, const std::string& payload_json);
  Result<AskAnswer> Ask(const Context& ctx, const std::string& type, const std::string& payload_json) {
    return AskFrom(ctx, type, payload_json);
  }
  Result<AskAnswer> AskPlugin(const Context& ctx, const std::string& plugin, const std::string& type,
                              const std::string& payload_json);

  // An event a plug-in raised while handling one: always through the queues.
  void EnqueuePublished(const Context& ctx, const std::string& publisher, Event e);

  // The typed publishers of the till's business events.
  Result<std::string> PublishSaleCompleted(const Context& ctx, const SaleCompletedEvent& e);
  Result<std::string> PublishStockAdjusted(const Context& ctx, const StockAdjustedEvent& e);
  Result<std::string> PublishTillDrawerNoSale(const Context& ctx, const TillDrawerNoSalePayload& p);
  Result<std::string> PublishShiftOpened(const Context& ctx, const ShiftOpenedPayload& p);
  Result<std::string> PublishShiftClosed(const Context& ctx, const ShiftClosedPayload& p);
  Result<std::string> PublishCustomerErased(const Context& ctx, const std::string& customer_id);

  // When the last sale was published; the zero time when none since start.
  Time LastSaleCompletedAt() const;

 private:
  struct Throttle {
    std::map<std::string, Time> at;
    std::map<std::string, int64_t> n;
    // Lets the first occurrence through, then one per window; returns
    // whether to let this one through and the count swallowed since.
    std::pair<bool, int64_t> allow(const std::string& key, Time now, std::chrono::nanoseconds window);
  };

  // rec, when given, is where the publish reads and writes; the pool
  // otherwise. held keeps the queued deliveries for the caller's commit.
  // payload makes the event's text, asked only once a subscriber is found.
  Result<std::string> publish(const Context& ctx, const std::string& id, const std::string& type,
                              const std::string& payload_json, bool want_answer, db::Querier* rec = nullptr,
                              payments::HeldDeliveries* held = nullptr);
  Result<std::string> publishMade(const Context& ctx, const std::string& id, const std::string& type,
                                  const std::function<std::string()>& payload, bool want_answer, db::Querier* rec,
                                  payments::HeldDeliveries* held);
  Result<AskAnswer> ask(const Context& ctx, const std::string* only, const std::string& type,
                        const std::string& payload_json);
  bool enqueue(const Context& ctx, db::Querier& db, EventSubscriber& s, const Event& e, bool audit_enqueued);
  void dispatchRow(const Context& ctx, db::Querier& db, const std::string& type, const std::string& plugin,
                   std::string_view status, std::string_view err);
  Time now() const;

  mutable std::shared_mutex mu_;
  std::shared_ptr<db::DB> db_;
  std::map<std::string, std::vector<std::shared_ptr<EventSubscriber>>, std::less<>> subscribers_;
  std::map<std::string, EventDispatchMode, std::less<>> modes_;
  uint64_t generation_ = 0;

  std::mutex drop_warn_mu_;
  Throttle drop_warned_;
  std::mutex pub_audit_mu_;
  Throttle published_, denied_;
  Clock now_;
  std::atomic<int64_t> last_sale_completed_{0};
};

// The process-wide bus, made on the first call; a later call with a handle
// attaches it.
EventBus& SharedBus(std::shared_ptr<db::DB> db = nullptr);

// The payment layer's view of a bus: blocking payment steps answer their
// handler's output, other events are fanned out and answer nothing.
std::shared_ptr<payments::PaymentBus> PaymentBusOver(EventBus& bus);

}  // namespace cv::eventbus
