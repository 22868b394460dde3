#include "internal/pages/orderstatus/stream_bridge.h"

#include <nlohmann/json.hpp>

#include <utility>

#include "internal/base/context.h"
#include "internal/lantls/peer_transport.h"
#include "internal/logging/logger.h"
#include "internal/pages/deps.h"
#include "internal/pages/sale_services.h"
#include "internal/pages/orderstatus/order_changes.h"
#include "internal/pos/order_status.h"
#include "internal/tasks/group.h"
#include "platform/http/http.h"

namespace cv::pages::orderstatus {

namespace {

constexpr size_t kMaxLine = 64 * 1024;
constexpr auto kFirstBackoff = std::chrono::seconds(2);
constexpr auto kMaxBackoff = std::chrono::seconds(30);
constexpr auto kLookEvery = std::chrono::seconds(30);

// One connection; whether the main till took the stream and why it ended.
std::pair<bool, Error> runOnce(const Context& ctx, const SaleServices& services,
                               const Deps::SyncPeer& peer) {
  const Context& stream_ctx = ctx;
  bool connected = false, following = false;
  orderStatusFrames frames(
      [&services](std::string_view receipt, std::string_view status, std::string_view actor, std::string_view at) {
        services.OrderStatus->Publish(receipt, status, actor, at);
      });
  netaccess::Request req{.url = peer.url + "/api/sync/orders/stream",
                         .headers = {{"Authorization", "Bearer " + peer.bearer},
                                     {"Accept", "text/event-stream"},
                                     {"Cache-Control", "no-cache"}},
                         // A stream silent this long (no change, no ping) is dropped then, not at its next byte.
                         .read_idle = orderStreamSilenceLimit()};
  req.on_head = [&](int, const std::vector<netaccess::Header>&) -> Result<void> {
    connected = true;
    return {};
  };
  req.body_sink = [&](std::string_view chunk) -> Result<void> {
    // The first bytes (a change or a ping) show the stream is open.
    if (!std::exchange(following, true)) logging::L().Debugf("orders stream bridge: following the main till's changes");
    connected = true;
    // The transport's read does not see the context: a stop ends the
    // stream at the next bytes (a ping at the latest).
    if (stream_ctx.Done()) return Fail(Error("stream stopped"));
    if (auto st = frames.Feed(chunk); !st) return Fail(st.error());
    return {};
  };
  // A day: the peer transport takes no open-ended exchange; the stream is
  // opened again after it, as after any drop.
  auto resp = lantls::NewPeerClient(std::chrono::hours(24)).Do(stream_ctx, req);
  if (!resp) return {connected, connected ? resp.error() : Wrap(resp.error(), "primary unreachable")};
  if (resp->status != 200) {
    return {false, Error(fmt::format("primary answered {} {}", resp->status, http::StatusText(resp->status)))};
  }
  frames.Finish();
  return {true, Error("primary closed the stream")};
}

}  // namespace

std::chrono::milliseconds& orderStreamSilenceLimit() {
  static std::chrono::milliseconds limit = std::chrono::seconds(60);
  return limit;
}

std::chrono::milliseconds& keptOrderStatusRetryEvery() {
  static std::chrono::milliseconds every = std::chrono::seconds(30);
  return every;
}

Status orderStatusFrames::Feed(std::string_view chunk) {
  while (!chunk.empty()) {
    size_t nl = chunk.find('\n');
    if (nl == std::string_view::npos) {
      partial_.append(chunk);
      if (partial_.size() > kMaxLine) return Fail(Error("order status stream: line too long"));
      return Ok();
    }
    partial_.append(chunk.substr(0, nl));
    chunk.remove_prefix(nl + 1);
    if (partial_.size() > kMaxLine) return Fail(Error("order status stream: line too long"));
    std::string l = std::move(partial_);
    partial_.clear();
    while (!l.empty() && l.back() == '\r') l.pop_back();
    line(l);
  }
  return Ok();
}

void orderStatusFrames::Finish() {
  if (!partial_.empty()) {
    std::string l = std::move(partial_);
    partial_.clear();
    while (!l.empty() && l.back() == '\r') l.pop_back();
    line(l);
  }
  dispatch();
}

void orderStatusFrames::line(std::string_view l) {
  if (l.empty()) return dispatch();
  if (l.front() == ':') return;
  size_t colon = l.find(':');
  std::string_view field = l.substr(0, colon);
  std::string_view value = colon == std::string_view::npos ? std::string_view() : l.substr(colon + 1);
  if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  if (field == "data") {
    if (has_data_) data_ += '\n';
    data_.append(value);
    has_data_ = true;
  } else if (field == "event") {
    event_ = std::string(value);
  }
}

void orderStatusFrames::dispatch() {
  if (has_data_ && !data_.empty() && (event_.empty() || event_ == "order-status")) {
    auto j = nlohmann::json::parse(data_, nullptr, false);
    auto str = [&](const char* k) {
      auto it = j.find(k);
      return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    if (j.is_object()) handler_(str("receipt_no"), str("status"), str("actor_id"), str("at"));
  }
  event_.clear();
  data_.clear();
  has_data_ = false;
}

void StartOrderStatusStreamBridge(const Context& ctx, const Deps& deps, const SaleServices& services,
                                  tasks::Group& wg) {
  if (!services.OrderStatus) return;
  wg.Go("pages.orderStatusStreamBridge", [ctx, &deps, &services] {
    auto backoff = std::chrono::duration_cast<std::chrono::seconds>(kFirstBackoff);
    while (!ctx.Done()) {
      auto peer = deps.SyncTarget(ctx);
      if (!peer) {
        if (!ctx.SleepFor(kLookEvery)) return;
        continue;
      }
      // What changed here while the main till was away goes first; what is
      // still kept goes at the sender's next beat.
      (void)sendQueuedOrderStatus(ctx, deps);
      auto [connected, why] = runOnce(ctx, services, *peer);
      if (ctx.Done()) return;
      if (connected) backoff = kFirstBackoff;
      logging::L().Debugf("orders stream bridge: {} — retrying in {}s", why, backoff.count());
      if (!ctx.SleepFor(backoff)) return;
      if (!connected) backoff = std::min<std::chrono::seconds>(backoff * 2, kMaxBackoff);
    }
  });
  // The stream can stay open for hours: a change kept while it is open (the
  // main till took it but its answer was lost, or it was away a moment) is
  // sent on this beat rather than at the stream's next drop.
  wg.Go("pages.keptOrderStatusSender", [ctx, &deps] {
    // What is still kept goes at the next beat; how many that is does not change it.
    while (ctx.SleepFor(keptOrderStatusRetryEvery())) (void)sendQueuedOrderStatus(ctx, deps);
  });
}

}  // namespace cv::pages::orderstatus
