#include "internal/lantls/peer_transport.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/base/text.h"
#include "internal/clock/clock.h"
#include "internal/logging/logger.h"
#include "internal/netaccess/curl.h"
#include "internal/tasks/thread_set.h"

namespace cv::lantls {

namespace {

using Steady = std::chrono::steady_clock;

struct Hooks {
  // The program's main-till peer (UseMainTillPeer), read by every request.
  std::atomic<std::shared_ptr<const MainTillPeer>> peer;
  // The rotation trigger.
  std::atomic<bool> running{false};
  std::atomic<bool> pending{false};
  std::atomic<int64_t> last{0};  // nanoseconds since 1970, 0 for never
  std::mutex mu;
  std::condition_variable cv;
  int runs = 0;
  tasks::ThreadSet threads;
};

Hooks& hooks() {
  static Hooks* h = new Hooks();  // lives for the process: rotation runs may outlast main
  return *h;
}

constexpr std::string_view kRotatePath = "/api/sync/bearer/rotate";
constexpr auto kRotateEvery = std::chrono::seconds(60);
constexpr auto kRotateRun = std::chrono::seconds(20);

Result<PeerTarget> peerTarget(const Context& ctx) {
  auto peer = hooks().peer.load();
  if (!peer) return PeerTarget{};
  auto t = peer->Target(ctx);
  if (!t) return Fail(t.error());
  PeerTarget out{std::string(TrimSpace(t->PrimaryURL)), std::string(TrimSpace(t->Pin)),
                 std::string(TrimSpace(t->NextPin))};
  if (out.Pin.empty() || out.NextPin == out.Pin) out.NextPin.clear();
  return out;
}

bool samePeerHost(const URLParts& req, std::string_view primary) {
  auto p = splitURL(TrimSpace(primary));
  if (!p || p->host.empty()) return false;
  return EqualFoldASCII(req.host, p->host) && req.port == p->port;
}

std::optional<std::string> bearerOf(const std::vector<netaccess::Header>& headers) {
  for (const auto& h : headers) {
    if (!EqualFoldASCII(h.name, "Authorization")) continue;
    if (!h.value.starts_with("Bearer ") || h.value.size() == 7) return std::nullopt;
    return h.value.substr(7);
  }
  return std::nullopt;
}

// The kept connections to the main till, all checked against one pin set: a
// change of the pins (a new key adopted, a next key announced or dropped)
// closes them. A few are kept, for less than the server's own idle limit of
// 120 s.
class pinnedConnections {
 public:
  std::shared_ptr<netaccess::Transport> For(const PinSet& pins) {
    std::shared_ptr<netaccess::Transport> gone;
    std::lock_guard lock(mu_);
    if (t_ && pins == pins_) return t_;
    gone = std::move(t_);  // its kept connections close with the last request still on it
    auto peer = std::make_shared<netaccess::PinnedPeer>();
    peer->Pins = {pins.pin};
    if (!pins.next.empty()) peer->Pins.push_back(pins.next);
    t_ = netaccess::NewCurlTransport({.Pinned = std::move(peer), .KeepIdle = kMaxIdle});
    pins_ = pins;
    return t_;
  }
  void CloseIdle() {
    std::shared_ptr<netaccess::Transport> t;
    {
      std::lock_guard lock(mu_);
      t = t_;
    }
    if (t) t->CloseIdleConnections();
  }

 private:
  static constexpr auto kMaxIdle = std::chrono::seconds(60);
  std::mutex mu_;
  PinSet pins_;
  std::shared_ptr<netaccess::Transport> t_;
};

pinnedConnections& pool() {
  static pinnedConnections* p = new pinnedConnections();  // lives for the process, as the hooks do
  return *p;
}

class peerTransport final : public netaccess::Transport {
 public:
  Result<netaccess::Response> RoundTrip(const Context& ctx, netaccess::Request& req) override {
    auto target = peerTarget(ctx);
    if (!target) {
      if (req.body) req.body->Close();
      return Fail(Errorw(fmt::format("lantls: cannot read the main till's address or pin: {}", target.error()),
                         {target.error()}));
    }
    // Held whole, so a retry can send the same body again.
    auto body = drainBody(req);
    if (!body) return Fail(body.error());
    auto u = splitURL(req.url);
    if (!u) return Fail(u.error());
    const bool to_main = samePeerHost(*u, target->PrimaryURL);
    auto resp = route(ctx, req, *u, req.headers, *body, *target);
    if (resp && resp->status == 401) resp = prevBearerRetry(ctx, req, *u, *body, *target, std::move(*resp));
    if (resp && !resp->Get("X-CV-Sync-Bearer-Rotate").empty() && to_main && pathOf(*u) != kRotatePath) {
      fireBearerRotate(false);
    }
    return resp;
  }

  void CloseIdleConnections() override {
    pool().CloseIdle();
    netaccess::DefaultTransport()->CloseIdleConnections();
  }

 private:
  static std::string pathOf(const URLParts& u) { return u.target.substr(0, u.target.find('?')); }

  // Over TLS pinned to the main till's key, on a kept connection where one is
  // open; a streamed answer (an event stream) goes to the caller's sink as it arrives.
  static Result<netaccess::Response> pinned(const Context& ctx, const netaccess::Request& req,
                                           const std::vector<netaccess::Header>& headers, const std::string& body,
                                           const PinSet& pins) {
    const bool has_body = req.body || !body.empty();
    netaccess::Request r{.method = req.method,
                         .url = req.url,
                         .headers = headers,
                         .body = has_body ? netaccess::StringBody(body) : nullptr,
                         .content_length = has_body ? static_cast<int64_t>(body.size()) : -1,
                         .max_response_body = req.max_response_body,
                         .body_sink = req.body_sink,
                         .on_head = req.on_head,
                         .read_idle = req.read_idle,
                         .before_send = req.before_send};
    auto resp = pool().For(pins)->RoundTrip(ctx, r);
    if (!resp && Is(resp.error(), netaccess::ErrKeyNotPinned)) return Fail(ErrPinMismatch);
    return resp;
  }

  static Result<netaccess::Response> route(const Context& ctx, const netaccess::Request& req, const URLParts& u,
                                          const std::vector<netaccess::Header>& headers, const std::string& body,
                                          const PeerTarget& target) {
    if (!target.Pin.empty() && samePeerHost(u, target.PrimaryURL)) {
      auto resp = pinned(ctx, req, headers, body, {target.Pin, target.NextPin});
      if (!resp && Is(resp.error(), ErrPinMismatch)) {
        auto again = reproofTarget(ctx, u, target.PrimaryURL, target.Pin);
        if (!again) return Fail(resp.error());
        return pinned(ctx, req, headers, body, {again->Pin, again->NextPin});
      }
      return resp;
    }
    netaccess::Request plain{.method = req.method,
                             .url = req.url,
                             .headers = headers,
                             .body = req.body || !body.empty() ? netaccess::StringBody(body) : nullptr,
                             .content_length = req.body || !body.empty() ? static_cast<int64_t>(body.size()) : -1,
                             .max_response_body = req.max_response_body,
                             .before_send = req.before_send};
    return netaccess::DefaultTransport()->RoundTrip(ctx, plain);
  }

  // After a pin mismatch: the re-proof, then the target it left, when that
  // names a new pin for the address the request goes to.
  static std::optional<PeerTarget> reproofTarget(const Context& ctx, const URLParts& u, const std::string& primary,
                                                 const std::string& old_pin) {
    auto peer = hooks().peer.load();
    if (!peer) return std::nullopt;
    if (auto st = peer->Reproof(ctx, primary, old_pin); !st) return std::nullopt;
    auto t = peerTarget(ctx);
    if (!t || t->Pin.empty() || t->Pin == old_pin || !samePeerHost(u, t->PrimaryURL)) return std::nullopt;
    return *t;
  }

  static Result<netaccess::Response> prevBearerRetry(const Context& ctx, const netaccess::Request& req,
                                                     const URLParts& u, const std::string& body,
                                                     const PeerTarget& target, netaccess::Response refused) {
    auto peer = hooks().peer.load();
    auto presented = bearerOf(req.headers);
    if (!peer || pathOf(u) == kRotatePath || !samePeerHost(u, target.PrimaryURL) || !presented) return refused;
    BearerOffer offer = peer->PreviousBearer(ctx, *presented);
    if (!offer.ok || offer.prev.empty() || offer.prev == *presented) return refused;
    std::vector<netaccess::Header> headers;
    for (const auto& h : req.headers) {
      if (!EqualFoldASCII(h.name, "Authorization")) headers.push_back(h);
    }
    headers.push_back({"Authorization", "Bearer " + offer.prev});
    auto again = route(ctx, req, u, headers, body, target);
    if (!again) return refused;
    if (again->status == 401) return again;
    if (offer.adopt && offer.adopt()) fireBearerRotate(true);
    return again;
  }
};

}  // namespace

std::function<void()> UseMainTillPeer(std::shared_ptr<const MainTillPeer> peer) {
  auto prev = hooks().peer.exchange(std::move(peer));
  hooks().last.store(0);
  return [prev] {
    hooks().peer.store(prev);
    waitBearerRotations();
  };
}

void waitBearerRotations() {
  Hooks& h = hooks();
  std::unique_lock lock(h.mu);
  h.cv.wait(lock, [&] { return h.runs == 0; });
  lock.unlock();
  h.threads.JoinAll();
}

void fireBearerRotate(bool forced) {
  Hooks& h = hooks();
  if (auto peer = h.peer.load(); !peer || !peer->RotatesBearer()) return;
  if (h.running.exchange(true)) {
    if (forced) h.pending.store(true);
    return;
  }
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(clock::Now().time_since_epoch()).count();
  const int64_t last = h.last.load();
  if (!forced && last != 0 && now - last < std::chrono::nanoseconds(kRotateEvery).count()) {
    h.running.store(false);
    return;
  }
  h.last.store(now);
  std::shared_ptr<const MainTillPeer> f;
  {
    std::lock_guard lock(h.mu);
    f = h.peer.load();
    if (!f || !f->RotatesBearer()) {
      h.running.store(false);
      return;
    }
    ++h.runs;
  }
  h.threads.Start([f, &h] {
    logging::RecoverAndLog("lantls.bearer_rotate", [&] {
      auto [ctx, cancel] = WithTimeout(Context::Background(), kRotateRun);
      f->RotateBearer(ctx);
      cancel();
    });
    h.running.store(false);
    if (h.pending.exchange(false)) fireBearerRotate(true);
    std::lock_guard lock(h.mu);
    if (--h.runs == 0) h.cv.notify_all();
  });
}

std::shared_ptr<netaccess::Transport> PeerTransport() {
  static auto t = std::make_shared<peerTransport>();
  return t;
}

netaccess::Client NewPeerClient(std::chrono::nanoseconds timeout) {
  return netaccess::Client(std::make_shared<netaccess::guardTransport>(PeerTransport()), timeout);
}

bool PeerPinned(const Context& ctx) {
  auto t = peerTarget(ctx);
  return t && !t->PrimaryURL.empty() && !t->Pin.empty();
}

Result<Dialed> DialPeer(const Context& ctx, std::string_view url, Steady::time_point deadline) {
  auto target = peerTarget(ctx);
  if (!target) {
    return Fail(Errorw(fmt::format("lantls: cannot read the main till's address or pin: {}", target.error()),
                       {target.error()}));
  }
  auto u = splitURL(url);
  if (!u) return Fail(u.error());
  if (!target->Pin.empty() && samePeerHost(*u, target->PrimaryURL)) {
    auto d = DialConn(ctx, u->host, u->port, TLSMode::kPinned, {target->Pin, target->NextPin}, deadline, nullptr);
    if (d || !Is(d.error(), ErrPinMismatch)) return d;
    auto peer = hooks().peer.load();
    if (!peer || !peer->Reproof(ctx, target->PrimaryURL, target->Pin)) return d;
    auto again = peerTarget(ctx);
    if (!again || again->Pin.empty() || again->Pin == target->Pin || !samePeerHost(*u, again->PrimaryURL)) return d;
    return DialConn(ctx, u->host, u->port, TLSMode::kPinned, {again->Pin, again->NextPin}, deadline, nullptr);
  }
  bool secure = u->scheme == "https" || u->scheme == "wss";
  return DialConn(ctx, u->host, u->port, secure ? TLSMode::kVerified : TLSMode::kNone, {}, deadline, nullptr);
}

}  // namespace cv::lantls
