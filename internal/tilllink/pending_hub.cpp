/*
 * Keeps one WebSocket open per id until its outcome is known, sends that outcome as a "pairing"
 * message and closes. ServeConn registers the link and then blocks its caller, which becomes the
 * reading thread, until the link has ended; a second thread does the writing. The reader, Resolve
 * and Close never write to the connection themselves: they leave a pong, a status or a stop in the
 * Link under its mutex and wake the writer. The hub's own mutex guards the map and the running
 * count, and is released before a link's mutex is taken.
 */
#include "internal/tilllink/pending_hub.h"

#include <atomic>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/logging/logger.h"
#include "internal/tilllink/ws.h"
#include "platform/http/http.h"

namespace cv::tilllink {

namespace {

using PLSteady = std::chrono::steady_clock;
using PLWall = std::chrono::system_clock;

int64_t pendingLinkNow() { return PLSteady::now().time_since_epoch().count(); }

}  // namespace

// Shared by the reading and the writing thread. The plain fields above mu are set before either
// starts; status through stop_bye need the lock. last_in starts at creation, so a peer that never
// sends a frame still times out.
struct PendingHub::Link {
  std::string id;
  std::unique_ptr<Conn> conn;
  PLWall::time_point expires;
  PendingRecheck recheck;
  Config cfg;
  Context ctx;
  CancelFunc cancel;
  std::atomic<int64_t> last_in{pendingLinkNow()};
  std::atomic<uint64_t> seq{0};

  std::mutex mu;
  std::condition_variable cv;
  std::string status;                   // the outcome; set once
  std::optional<std::string> pong_for;  // the peer's ping still to answer
  bool wake = false;
  bool stopping = false;
  int stop_code = 0;
  std::string stop_reason, stop_bye;

  // The first outcome wins, so a Resolve racing the expiry cannot change what is sent. An empty
  // one means undecided and wakes nobody.
  void setStatus(std::string_view s) {
    if (s.empty()) return;
    std::lock_guard lock(mu);
    if (!status.empty()) return;
    status = std::string(s);
    wake = true;
    cv.notify_all();
  }
  // The first stop is kept: after a peer's bye, the "link ended" that runLink adds has no effect.
  void stopWith(int code, std::string_view reason, std::string_view bye) {
    std::lock_guard lock(mu);
    if (stopping) return;
    stopping = true;
    stop_code = code;
    stop_reason = std::string(reason);
    stop_bye = std::string(bye);
    cv.notify_all();
  }

  // One message with the next id; a failed write closes the link.
  bool send(std::string_view type, std::string_view reply_to, std::optional<std::string> payload,
            std::chrono::nanoseconds limit) {
    auto e = newMessage("pl" + std::to_string(++seq), std::string(type), std::string(reply_to), std::move(payload));
    if (!e) return false;
    auto frame = Encode(*e);
    if (!frame) return false;
    auto [wctx, done] = WithTimeout(ctx, limit);
    auto st = conn->Write(wctx, *frame);
    done();
    if (!st) {
      conn->Close(close::kWriteTimeout, "write timeout");
      return false;
    }
    return true;
  }

  void writeLoop() {
    const auto ping_every = cfg.PingInterval;
    auto next_ping = PLSteady::now() + ping_every;
    // A zero expires means no expiry. Otherwise the wall-clock deadline is converted to the steady
    // clock once, so later clock changes do not move it; one already past is clamped to now.
    bool expiry_armed = expires != PLWall::time_point{};
    PLSteady::time_point expiry_at{};
    if (expiry_armed) {
      auto left = expires - PLWall::now();
      expiry_at = PLSteady::now() + std::max<PLWall::duration>(left, PLWall::duration::zero());
    }
    for (;;) {
      std::unique_lock lock(mu);
      auto until = expiry_armed ? std::min(next_ping, expiry_at) : next_ping;
      cv.wait_until(lock, until, [&] { return stopping || wake; });
      // Tested before wake, so a pong or outcome still unsent when the link is stopped is dropped.
      if (stopping) {
        int code = stop_code;
        std::string reason = stop_reason, bye = stop_bye;
        lock.unlock();
        if (!bye.empty()) {
          // Best effort: a peer that misses the bye sees the link close.
          (void)send("bye", "", EncodeBye(bye), std::min<std::chrono::nanoseconds>(cfg.WriteTimeout, std::chrono::seconds(1)));
        }
        conn->Close(code, reason);
        return;
      }
      if (wake) {
        wake = false;
        // Taken under the lock but sent without it, so a slow write does not hold up setStatus or
        // stopWith. Only the latest ping's id is kept: pings that arrive during one write share a
        // pong.
        std::optional<std::string> pong = std::move(pong_for);
        pong_for.reset();
        std::string outcome = status;
        lock.unlock();
        if (pong && !send("pong", *pong, std::nullopt, cfg.WriteTimeout)) return;
        if (!outcome.empty()) {
          nlohmann::json p{{"status", outcome}};
          if (send("pairing", "", p.dump(), cfg.WriteTimeout)) conn->Close(close::kNormal, "resolved");
          return;
        }
        continue;
      }
      lock.unlock();
      auto now = PLSteady::now();
      // Runs unlocked because setStatus takes mu itself. That call leaves wake set, so the next
      // pass sends the outcome.
      if (expiry_armed && now >= expiry_at) {
        expiry_armed = false;
        std::string outcome = recheck ? recheck() : std::string();
        setStatus(outcome.empty() ? std::string_view("expired") : std::string_view(outcome));
        continue;
      }
      if (now >= next_ping) {
        next_ping = now + ping_every;
        // Silence is noticed only on a ping tick: with pings every 20 s and a time-out of 50 s, a
        // peer silent from the start passes at 20 and 40 s and is closed at 60 s.
        if (std::chrono::nanoseconds(pendingLinkNow() - last_in.load()) > cfg.PeerTimeout) {
          conn->Close(close::kNoFrame, "no frame within timeout");
          return;
        }
        if (!send("ping", "", std::nullopt, cfg.WriteTimeout)) return;
      }
    }
  }

  void readLoop() {
    for (;;) {
      auto msg = conn->Read(ctx);
      if (!msg) {
        if (Is(msg.error(), ErrNonText)) stopWith(close::kProtocol, "text frames only", "");
        return;
      }
      Decoded d = Decode(*msg);
      if (d.err) {
        stopWith(close::kProtocol, "bad frame", "");
        return;
      }
      last_in.store(pendingLinkNow());
      const Envelope& e = d.env;
      if (e.type == "bye") {
        stopWith(close::kBye, "bye", "");
        return;
      }
      if (e.type == "ping") {
        // The id is echoed in the pong, hence the bound.
        if (e.id.size() > 64) {
          stopWith(close::kProtocol, "bad frame", "");
          return;
        }
        std::lock_guard lock(mu);
        pong_for = e.id;
        wake = true;
        cv.notify_all();
        continue;
      }
      if (e.type == "pong") continue;
      stopWith(close::kProtocol, "unexpected frame", "");
      return;
    }
  }
};

PendingHub::PendingHub(Config cfg) : cfg_(withDefaults(cfg)) {}

PendingHub::~PendingHub() { Close(); }

void PendingHub::Serve(http::ResponseWriter& w, http::Request& r, std::string_view id, PLWall::time_point expires,
                       PendingRecheck recheck) {
  {
    std::lock_guard lock(mu_);
    // A known id is admitted even at the limit, since it replaces its old link. Refusing before
    // the upgrade still allows a plain 503.
    bool admit = !closed_ && (links_.contains(id) || links_.size() < kMaxLinks);
    if (!admit) {
      w.header().Set("Retry-After",
                     std::to_string(std::chrono::duration_cast<std::chrono::seconds>(cfg_.RetryAfter).count()));
      http::PlainError(w, "too many pending links", 503);
      return;
    }
  }
  auto c = AcceptWebSocket(w, r, kReadLimit);
  if (!c) return;
  ServeConn(id, std::move(*c), expires, std::move(recheck));
}

void PendingHub::ServeConn(std::string_view id, std::unique_ptr<Conn> c, PLWall::time_point expires,
                           PendingRecheck recheck) {
  auto l = std::make_shared<Link>();
  std::shared_ptr<Link> old;
  {
    // Checked again because the lock was free during the handshake.
    std::lock_guard lock(mu_);
    if (closed_) {
      c->Close(close::kGoingAway, "shutting down");
      return;
    }
    auto it = links_.find(id);
    if (it != links_.end()) old = it->second;
    if (!old && links_.size() >= kMaxLinks) {
      c->Close(close::kTryLater, "too many pending links");
      return;
    }
    l->id = std::string(id);
    l->conn = std::move(c);
    l->expires = expires;
    l->recheck = std::move(recheck);
    l->cfg = cfg_;
    std::tie(l->ctx, l->cancel) = WithCancel(Context::Background());
    links_[l->id] = l;
    // Counts replaced links too, which have left the map but still run.
    ++running_;
  }
  if (old) old->stopWith(close::kReplaced, "replaced by a newer link", "");
  runLink(l);
  std::lock_guard lock(mu_);
  // A newer link may hold this id by now; its entry must stay.
  if (auto it = links_.find(id); it != links_.end() && it->second == l) links_.erase(it);
  --running_;
  ended_.notify_all();
}

// The link is in the map before recheck runs, so a decision made around that time is caught by
// recheck or by Resolve.
void PendingHub::runLink(const std::shared_ptr<Link>& l) {
  std::thread writer([l] {
    logging::RecoverAndLog("fleetlink.pendingWriteLoop", [&] { l->writeLoop(); });
    // Ends a Read still waiting once the writer is gone.
    l->cancel();
  });
  // An approval or denial made before the socket opened.
  if (l->recheck) l->setStatus(l->recheck());
  l->readLoop();
  // Without this the writer could sleep on until its next tick and delay the join.
  l->stopWith(close::kNormal, "link ended", "");
  writer.join();
}

void PendingHub::Resolve(std::string_view id, std::string_view outcome) {
  std::shared_ptr<Link> l;
  {
    std::lock_guard lock(mu_);
    if (auto it = links_.find(id); it != links_.end()) l = it->second;
  }
  if (l) l->setStatus(outcome);
}

void PendingHub::Close() {
  std::vector<std::shared_ptr<Link>> all;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (auto& [id, l] : links_) all.push_back(l);
  }
  for (auto& l : all) l->stopWith(close::kGoingAway, "shutting down", "shutdown");
  std::unique_lock lock(mu_);
  // Must not be reached from a recheck, whose own link would keep running_ above zero.
  ended_.wait(lock, [&] { return running_ == 0; });
}

size_t PendingHub::Len() const {
  std::lock_guard lock(mu_);
  return links_.size();
}

}  // namespace cv::tilllink
