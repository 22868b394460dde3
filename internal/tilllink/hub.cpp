/*
 * Keeps one live peer per till id and runs each link on the thread that called ServeConn until the
 * link ends. mu_ guards the peer, report and handler maps along with closed_ and serving_. Methods
 * that reach many links copy the shared pointers under mu_ and call the peers after releasing it,
 * so a peer may call back into the hub and stays alive even if its entry goes meanwhile. Close
 * stops admission, shuts the links down and waits until each ServeConn has left.
 */
#include "internal/tilllink/hub.h"

#include <algorithm>

#include "internal/tilllink/ws.h"
#include "platform/http/request.h"
#include "platform/http/response.h"

namespace cv::tilllink {

// opts_ is declared before cfg_ and so is filled first; cfg_ has to read opts_.config because the
// parameter has been moved from.
Hub::Hub(HubOptions opts) : opts_(std::move(opts)), cfg_(withDefaults(opts_.config)) { opts_.config = cfg_; }

Hub::~Hub() { Close(); }

// A till that is already linked passes even at the limit, since its new link replaces an entry
// instead of adding one.
bool Hub::admit(std::string_view till_id) const {
  if (closed_) return false;
  return peers_.contains(till_id) || static_cast<int64_t>(peers_.size()) < cfg_.MaxConns;
}

bool Hub::isLive(const Peer& p) const {
  auto it = peers_.find(p.ID());
  // The address is compared, not just the id, because a newer link may hold the same id by now.
  return it != peers_.end() && it->second.get() == &p;
}

void Hub::Serve(http::ResponseWriter& w, http::Request& r, std::string_view till_id) {
  {
    std::lock_guard lock(mu_);
    // Refusing before the upgrade lets the till get a plain 503 with Retry-After. ServeConn
    // repeats the check, as other links can arrive while mu_ is free during the handshake.
    if (!admit(till_id)) {
      w.header().Set("Retry-After",
                     std::to_string(std::chrono::duration_cast<std::chrono::seconds>(cfg_.RetryAfter).count()));
      http::PlainError(w, "too many till links", 503);
      return;
    }
  }
  auto c = AcceptWebSocket(w, r, cfg_.ReadLimit);
  if (!c) return;
  ServeConn(till_id, std::move(*c));
}

void Hub::ServeConn(std::string_view till_id, std::unique_ptr<Conn> c) {
  std::shared_ptr<Peer> old, p;
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      c->Close(close::kGoingAway, "shutting down");
      return;
    }
    auto it = peers_.find(till_id);
    if (it != peers_.end()) old = it->second;
    if (!old && static_cast<int64_t>(peers_.size()) >= cfg_.MaxConns) {
      c->Close(close::kTryLater, "too many till links");
      return;
    }
    p = std::make_shared<Peer>(this, 'm', std::string(till_id), std::move(c), cfg_);
    // The new peer takes the entry before the old one is shut down, so the till does not vanish
    // from the map in between. Counting it in serving_ under the same lock as the closed_ check
    // means Close either sees this link or has already turned it away.
    peers_[std::string(till_id)] = p;
    ++serving_;
  }
  if (old) old->shutdown(close::kReplaced, "replaced by a newer link", "");
  p->run();
  std::lock_guard lock(mu_);
  // A replaced or disconnected link no longer owns the entry and must not erase its successor's.
  if (auto it = peers_.find(till_id); it != peers_.end() && it->second == p) peers_.erase(it);
  --serving_;
  wg_cv_.notify_all();
}

void Hub::Handle(std::string_view type, RequestHandler h) {
  std::lock_guard lock(mu_);
  handlers_[std::string(type)] = std::move(h);
}

RequestHandler Hub::handler(std::string_view type) {
  std::lock_guard lock(mu_);
  auto it = handlers_.find(type);
  // Returns a copy, so the handler can run without mu_ and a later Handle does not affect it; an
  // unknown type gives an empty function.
  return it == handlers_.end() ? RequestHandler() : it->second;
}

tilllink::Hello Hub::baseHello(const Context& ctx, std::string_view till_id) {
  return opts_.Hello ? opts_.Hello(ctx, till_id) : tilllink::Hello{.role = "main"};
}

std::optional<std::string> Hub::helloFor(const Context& ctx, std::string_view till_id) {
  tilllink::Hello h = baseHello(ctx, till_id);
  h.peer_till_id = std::string(till_id);
  return EncodeHello(h);
}

std::pair<std::function<void(std::string_view)>, nanoseconds> Hub::onFrame() {
  nanoseconds every = opts_.OnFrameEvery > nanoseconds::zero() ? opts_.OnFrameEvery : std::chrono::seconds(30);
  return {opts_.OnFrame, every};
}

void Hub::gotMessage(Peer& p, const Envelope& e) {
  if (e.type != "report") return;
  auto r = decodeReport(e.payload.value_or(""));
  if (!r) return;
  bool live;
  {
    std::lock_guard lock(mu_);
    // Checked once before the callback and again before storing. OnReport runs without mu_, and a
    // Disconnect during it would otherwise be followed by a report for a till just removed.
    live = isLive(p);
  }
  if (!live) return;
  if (opts_.OnReport) opts_.OnReport(p.ID(), *r);
  std::lock_guard lock(mu_);
  if (isLive(p)) storeReportLocked(p.ID(), std::move(*r));
}

void Hub::storeReportLocked(const std::string& till_id, Report r) {
  auto now = std::chrono::system_clock::now();
  // Only a till without a stored report can push one out. With MaxReports 2 and reports from 10:00
  // and 10:05, a third till evicts the 10:00 one.
  if (!reports_.contains(till_id) && static_cast<int64_t>(reports_.size()) >= cfg_.MaxReports) {
    auto oldest = reports_.begin();
    for (auto it = reports_.begin(); it != reports_.end(); ++it) {
      if (it->second.ReceivedAt < oldest->second.ReceivedAt) oldest = it;
    }
    reports_.erase(oldest);
  }
  r.ReceivedAt = now;
  reports_[till_id] = std::move(r);
}

void Hub::Nudge(const std::vector<std::string>& topics) {
  uint32_t mask = 0;
  for (const auto& t : topics) {
    // Unknown topics are skipped; "admin" and "stock" give 1 | 4 = 5.
    if (auto bit = scopeBit(t)) mask |= 1u << *bit;
  }
  if (mask == 0) return;
  std::vector<std::shared_ptr<Peer>> links;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, p] : peers_) links.push_back(p);
  }
  for (auto& p : links) p->markDirty(mask);
}

void Hub::RelayCloudCheckin(const std::vector<std::string>& scopes, int64_t link_version) {
  std::vector<std::shared_ptr<Peer>> links;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, p] : peers_) links.push_back(p);
  }
  for (auto& p : links) {
    auto h = p->hello();
    // A link whose hello has not arrived has no known role and is passed over.
    if (h && h->role == "replica") p->markCheckin(scopes, link_version);
  }
}

Status Hub::RequestUpdate(std::string_view till_id, std::string_view target) {
  auto p = PeerOf(till_id);
  // A link counts only once it has greeted and while its last frame is no older than PeerTimeout.
  if (!p || !p->hello() || p->sinceFrame() > cfg_.PeerTimeout) return Fail(ErrNotLinked);
  p->markFleet(target, true);
  return Ok();
}

int Hub::ResendHello(const Context& ctx) {
  std::vector<std::shared_ptr<Peer>> links;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, p] : peers_) links.push_back(p);
  }
  if (links.empty()) return 0;
  // The base hello is built once, with an empty till id, and only peer_till_id changes per link.
  // The result counts messages queued, not delivered.
  tilllink::Hello h = baseHello(ctx, "");
  int n = 0;
  for (auto& p : links) {
    h.peer_till_id = p->ID();
    auto msg = newMessage(p->nextID(), "hello", "", EncodeHello(h));
    if (msg && p->enqueue(*msg)) ++n;
  }
  return n;
}

void Hub::Disconnect(std::string_view till_id) {
  std::shared_ptr<Peer> p;
  {
    std::lock_guard lock(mu_);
    if (auto it = peers_.find(till_id); it != peers_.end()) {
      p = it->second;
      // Erased before the shutdown, so isLive already fails for reports that still arrive on the
      // old link.
      peers_.erase(it);
    }
    if (auto it = reports_.find(till_id); it != reports_.end()) reports_.erase(it);
  }
  if (p) p->shutdown(close::kRevoked, "till revoked", "");
}

std::shared_ptr<Peer> Hub::PeerOf(std::string_view till_id) const {
  std::lock_guard lock(mu_);
  auto it = peers_.find(till_id);
  return it == peers_.end() ? nullptr : it->second;
}

int Hub::Len() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(peers_.size());
}

std::vector<PeerInfo> Hub::Peers() const {
  std::vector<PeerInfo> rows;
  std::vector<std::shared_ptr<Peer>> links;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, p] : peers_) {
      PeerInfo row{.TillID = id};
      if (auto it = reports_.find(id); it != reports_.end()) {
        row.report = it->second;
        row.HasReport = true;
      }
      rows.push_back(std::move(row));
      links.push_back(p);
    }
  }
  // rows and links were filled in step, so index i means the same till in both.
  for (size_t i = 0; i < rows.size(); ++i) {
    if (auto h = links[i]->hello()) {
      rows[i].hello = *h;
      rows[i].HasHello = true;
    }
    rows[i].LastFrame = links[i]->lastFrameAt();
  }
  return rows;  // the map keeps them in ascending byte order of the till id
}

std::optional<Report> Hub::ReportOf(std::string_view till_id) const {
  std::lock_guard lock(mu_);
  auto it = reports_.find(till_id);
  if (it == reports_.end()) return std::nullopt;
  return it->second;
}

void Hub::Close() {
  std::vector<std::shared_ptr<Peer>> links;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (auto& [id, p] : peers_) links.push_back(p);
  }
  for (auto& p : links) p->shutdown(close::kGoingAway, "shutting down", "shutdown");
  std::unique_lock lock(mu_);
  // Must not be called from a thread inside ServeConn: its own link would keep serving_ above zero
  // and the wait would not end.
  wg_cv_.wait(lock, [&] { return serving_ == 0; });
}

}  // namespace cv::tilllink
