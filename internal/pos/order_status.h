#pragma once
// Where an order stands once its sale is paid: the status names and their
// ranks, which change the order screens accept, how long the customer's
// tracking page keeps showing an order, and the in-process fan-out that
// carries each applied change to every live listener (the order screens'
// event stream, changes bridged from other tills).
//
// The functions are pure. OrderStatusQueue and OrderStatusBroadcaster are
// thread-safe; the page layer owns one broadcaster per process and closes it
// when the process context ends.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/time.h"

namespace cv::pos {

inline constexpr std::string_view kOrderStatusNew = "new", kOrderStatusPreparing = "preparing",
                                  kOrderStatusReady = "ready", kOrderStatusCollected = "collected",
                                  kOrderStatusCancelled = "cancelled";

// "new" 1, "preparing" 2, "ready" 3, "collected" 4; anything else 0 (the
// empty status of an order never changed, "cancelled", unknown texts).
int OrderStatusRank(std::string_view status);
// "cancelled" or a ranked status.
bool ValidOrderStatus(std::string_view status);
// Whether an order at current may move to target: only to a valid status,
// forward through the ranks, to "cancelled" from anything but "collected",
// and never away from "cancelled".
bool OrderStatusAllowed(std::string_view current, std::string_view target);
// "collected" and "cancelled": nothing follows them.
bool IsTerminalOrderStatus(std::string_view status);

// RFC 3339, or "YYYY-MM-DD HH:MM:SS" read as UTC; nullopt otherwise.
std::optional<Time> parseOrderTrackingTime(std::string_view text);

// Whether the tracking page still shows the order at now: a collected or
// cancelled order for 2 hours after its status time (RFC 3339; unreadable
// hides it), an order with any other status always, an order without status
// for 12 hours after its creation time. Times in the future count as visible.
bool OrderTrackingVisible(std::string_view status, std::string_view status_at, std::string_view created_at, Time now);

// One applied status change.
struct OrderStatusChanged {
  std::string ReceiptNo, Status, ActorID, At;
};

// Compact JSON, keys in this order, all four always:
// {"receipt_no":..,"status":..,"actor_id":..,"at":..}. Invalid UTF-8 comes
// out as U+FFFD.
std::string OrderStatusChangedJSON(const OrderStatusChanged& c);

// One listener's queue of changes, with room for 16. Offers never wait;
// closing tells the listener to stop once it has taken what the queue holds.
// Thread-safe.
class OrderStatusQueue {
 public:
  static constexpr size_t kCapacity = 16;

  // False when full or closed: the change is not taken. Never waits.
  bool TryPush(OrderStatusChanged c);
  // Waits until a change is there, the queue is closed, `until` passes or
  // ctx ends. A change -> it; otherwise nullopt (Closed() tells closed apart
  // from a timeout / ctx end).
  std::optional<OrderStatusChanged> PopUntil(const Context& ctx, std::chrono::steady_clock::time_point until);
  // Closed (drained or not).
  bool Closed() const;
  void Close();

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<OrderStatusChanged> q_;
  bool closed_ = false;
};

// Carries every published change to every subscriber's queue. A subscriber
// whose queue is full misses that change; the publisher never waits.
// Subscribing, unsubscribing, publishing and closing all hold one lock, so a
// queue is never offered a change after it was closed. Thread-safe; an
// unsubscribe function may outlive the broadcaster.
class OrderStatusBroadcaster {
 public:
  struct Subscription {
    std::shared_ptr<OrderStatusQueue> Queue;
    // Removes the subscriber and closes its queue; again, or after Close,
    // it does nothing.
    std::function<void()> Unsubscribe;
  };

  OrderStatusBroadcaster();
  OrderStatusBroadcaster(const OrderStatusBroadcaster&) = delete;
  OrderStatusBroadcaster& operator=(const OrderStatusBroadcaster&) = delete;

  // After Close: a queue already closed and an unsubscribe that does nothing.
  Subscription Subscribe();
  // One offer per subscriber, in no particular order.
  void Publish(std::string_view receipt_no, std::string_view status, std::string_view actor_id, std::string_view at);
  // Removes every subscriber and closes its queue; later publishes reach
  // nobody. Calling it again does nothing.
  void Close();
  size_t Subscribers() const;

 private:
  struct State {
    mutable std::mutex mu;
    uint64_t next = 0;
    std::map<uint64_t, std::shared_ptr<OrderStatusQueue>> subs;
    bool closed = false;
  };
  // Shared with the unsubscribe functions, which hold it weakly.
  std::shared_ptr<State> state_;
};

}  // namespace cv::pos
