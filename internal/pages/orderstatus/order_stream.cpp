// The boards' live stream: one "order-status" event per applied change,
// flushed at once, and a ": ping" comment while nothing happens so that a
// reader can tell a quiet stream from a dead one.
#include "internal/pages/orderstatus/order_changes.h"

#include <atomic>

#include "internal/base/error.h"
#include "internal/base/test_switches.h"
#include "internal/pages/deps.h"
#include "internal/pages/sale_services.h"
#include "internal/pages/errors.h"
#include "internal/pages/page_response.h"
#include "internal/pos/order_status.h"
#include "platform/http/http.h"

namespace cv::pages::orderstatus {

namespace {

std::atomic<int> open_streams{0};

// One place of the bounded number of streams, given back on every way out.
class streamPlace {
 public:
  streamPlace() : held_(open_streams.fetch_add(1) < kMaxOrderStreams) {
    if (!held_) open_streams.fetch_sub(1);
  }
  ~streamPlace() {
    if (held_) open_streams.fetch_sub(1);
  }
  streamPlace(const streamPlace&) = delete;
  streamPlace& operator=(const streamPlace&) = delete;
  bool held() const { return held_; }

 private:
  bool held_;
};


}  // namespace

std::chrono::milliseconds& orderStreamPingEvery() {
  static std::chrono::milliseconds every = std::chrono::seconds(20);
  return every;
}

void streamOrderStatus(http::ResponseWriter& w, http::Request& r, const SaleServices& services) {
  if (!services.OrderStatus) {
    return LogAndLocalizedError(w, r, 500, "orders.err.server", "orders",
                                Error("order status stream: no broadcaster wired"));
  }
  streamPlace place;
  if (!place.held()) return LocalizedError(w, r, 503, "orders.err.server");
  auto sub = services.OrderStatus->Subscribe();
  struct unsubscribe {
    std::function<void()>& fn;
    ~unsubscribe() {
      if (fn) fn();
    }
  } leave{sub.Unsubscribe};

  if (!startEventStream(w)) return;

  const Context& ctx = r.context();
  const auto every = std::chrono::duration_cast<std::chrono::milliseconds>(SyncInterval(orderStreamPingEvery()));
  auto next_ping = std::chrono::steady_clock::now() + every;
  for (;;) {
    auto change = sub.Queue->PopUntil(ctx, next_ping);
    if (ctx.Done()) return;
    if (change) {
      if (!writeStreamFrame(w, "event: order-status\ndata: " + pos::OrderStatusChangedJSON(*change) + "\n\n")) return;
      continue;
    }
    if (sub.Queue->Closed()) return;
    // The ticker keeps its beat whatever the events did.
    auto now = std::chrono::steady_clock::now();
    if (now < next_ping) continue;
    if (!writeStreamFrame(w, ": ping\n\n")) return;
    while (next_ping <= now) next_ping += every;
  }
}

}  // namespace cv::pages::orderstatus
