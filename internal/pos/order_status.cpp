/*
 * Status rules reduce to a position in one ranked array, and tracking visibility to the distance
 * between a stored time and now. A published change is copied into each subscriber's queue under
 * the broadcaster's lock, and the listener takes it out under the queue's own lock. The locks nest
 * in that order only, broadcaster then queue; no queue method calls back into the broadcaster.
 * Closing a queue sets a flag and wakes its waiters but leaves its contents to be taken.
 */
#include "internal/pos/order_status.h"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

namespace cv::pos {

namespace {

// Position is rank minus one, so reordering or inserting a name changes which moves are allowed.
// "cancelled" stays out because it can follow several ranks.
constexpr std::array<std::string_view, 4> kRankedOrderStatuses{kOrderStatusNew, kOrderStatusPreparing,
                                                               kOrderStatusReady, kOrderStatusCollected};

constexpr auto kTerminalVisibleFor = std::chrono::hours(2);
constexpr auto kUnstartedVisibleFor = std::chrono::hours(12);

// Whether t lies no more than window before now; a time after now counts.
bool orderTimeWithin(Time t, Time now, std::chrono::nanoseconds window) { return now - t <= window; }

}  // namespace

int OrderStatusRank(std::string_view status) {
  for (size_t i = 0; i < kRankedOrderStatuses.size(); ++i) {
    if (kRankedOrderStatuses[i] == status) return static_cast<int>(i) + 1;
  }
  return 0;
}

bool ValidOrderStatus(std::string_view status) {
  return status == kOrderStatusCancelled || OrderStatusRank(status) > 0;
}

// Steps may be skipped ("new" to "collected" is 4 > 1), but repeating a status is refused (2 > 2).
// An unknown current status ranks 0, so it may move to any valid target.
bool OrderStatusAllowed(std::string_view current, std::string_view target) {
  if (!ValidOrderStatus(target) || current == kOrderStatusCancelled) return false;
  // Must come before the rank comparison: "cancelled" ranks 0 and would be refused there.
  if (target == kOrderStatusCancelled) return current != kOrderStatusCollected;
  return OrderStatusRank(target) > OrderStatusRank(current);
}

bool IsTerminalOrderStatus(std::string_view status) {
  return status == kOrderStatusCollected || status == kOrderStatusCancelled;
}

std::optional<Time> parseOrderTrackingTime(std::string_view text) {
  if (auto p = ParseRFC3339(text)) return p->time;
  // The database's own datetime('now') form, which is UTC.
  if (text.size() != 19 || text[10] != ' ') return std::nullopt;
  // "2025-01-31 08:00:00" becomes "2025-01-31T08:00:00Z"; the second parse still rejects bad
  // digits or dates.
  std::string rfc(text);
  rfc[10] = 'T';
  rfc += 'Z';
  auto p = ParseRFC3339(rfc);
  if (!p) return std::nullopt;
  return p->time;
}

bool OrderTrackingVisible(std::string_view status, std::string_view status_at, std::string_view created_at,
                          Time now) {
  if (IsTerminalOrderStatus(status)) {
    // Only RFC 3339 is read here, so a status time in the database form hides the order.
    auto at = ParseRFC3339(status_at);
    return at && orderTimeWithin(at->time, now, kTerminalVisibleFor);
  }
  if (!status.empty()) return true;
  auto created = parseOrderTrackingTime(created_at);
  return created && orderTimeWithin(*created, now, kUnstartedVisibleFor);
}

std::string OrderStatusChangedJSON(const OrderStatusChanged& c) {
  nlohmann::ordered_json j;
  j["receipt_no"] = c.ReceiptNo;
  j["status"] = c.Status;
  j["actor_id"] = c.ActorID;
  j["at"] = c.At;
  // The default error handler would throw on invalid UTF-8.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// --- OrderStatusQueue ---------------------------------------------------------

bool OrderStatusQueue::TryPush(OrderStatusChanged c) {
  {
    std::lock_guard lk(mu_);
    if (closed_ || q_.size() >= kCapacity) return false;
    q_.push_back(std::move(c));
  }
  cv_.notify_one();
  return true;
}

std::optional<OrderStatusChanged> OrderStatusQueue::PopUntil(const Context& ctx,
                                                            std::chrono::steady_clock::time_point until) {
  std::unique_lock lk(mu_);
  // The condition is tested before any wait, so a queued change is returned even when the time has
  // passed, ctx has ended or the queue is closed.
  cv_.wait_until(lk, ctx.Token(), until, [&] { return closed_ || !q_.empty(); });
  if (q_.empty()) return std::nullopt;
  OrderStatusChanged c = std::move(q_.front());
  q_.pop_front();
  return c;
}

bool OrderStatusQueue::Closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

void OrderStatusQueue::Close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

// --- OrderStatusBroadcaster ---------------------------------------------------

OrderStatusBroadcaster::OrderStatusBroadcaster() : state_(std::make_shared<State>()) {}

OrderStatusBroadcaster::Subscription OrderStatusBroadcaster::Subscribe() {
  auto queue = std::make_shared<OrderStatusQueue>();
  std::lock_guard lk(state_->mu);
  // Checked under the same lock as the insertion, so Close cannot run in between and leave an open
  // queue behind.
  if (state_->closed) {
    queue->Close();
    return {std::move(queue), [] {}};
  }
  const uint64_t id = state_->next++;
  state_->subs.emplace(id, queue);
  std::weak_ptr<State> weak = state_;
  return {std::move(queue), [weak, id] {
            // Declared before the guard, so the mutex is unlocked before this reference, possibly
            // the last, is dropped.
            auto s = weak.lock();
            if (!s) return;
            std::lock_guard lk(s->mu);
            // Ids count up and are not reused, so a repeated call cannot remove a later
            // subscriber.
            auto it = s->subs.find(id);
            if (it == s->subs.end()) return;
            it->second->Close();
            s->subs.erase(it);
          }};
}

void OrderStatusBroadcaster::Publish(std::string_view receipt_no, std::string_view status,
                                     std::string_view actor_id, std::string_view at) {
  const OrderStatusChanged c{std::string(receipt_no), std::string(status), std::string(actor_id), std::string(at)};
  std::lock_guard lk(state_->mu);
  // A full queue misses this change: its listener is behind, and the change
  // that publishes must not wait for it.
  for (auto& [id, queue] : state_->subs) (void)queue->TryPush(c);
}

void OrderStatusBroadcaster::Close() {
  std::lock_guard lk(state_->mu);
  state_->closed = true;
  for (auto& [id, queue] : state_->subs) queue->Close();
  state_->subs.clear();
}

size_t OrderStatusBroadcaster::Subscribers() const {
  std::lock_guard lk(state_->mu);
  return state_->subs.size();
}

}  // namespace cv::pos
