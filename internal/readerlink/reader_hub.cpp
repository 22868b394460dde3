/*
 * Keeps one current link per reader, decodes what phones send and passes their results to a sink.
 * ServeReader upgrades the request and hands the connection to ServeReaderConn, which registers a
 * peer, runs it on the calling thread until it ends and then removes it if it is still the
 * registered one. mu_ guards the maps, the sink, closed_ and serving_, and is released before a
 * peer is run or shut down and before the sink is called.
 */
#include "internal/readerlink/reader_hub.h"

#include <regex>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "internal/tilllink/hub.h"
#include "internal/tilllink/ws.h"
#include "platform/http/request.h"
#include "platform/http/response.h"

namespace cv::readerlink {

namespace {

const std::regex& keyPattern() {
  static const std::regex re("^[A-Za-z0-9_.:\\-]{1,128}$");
  return re;
}
const std::regex& codePattern() {
  static const std::regex re("^[a-z0-9_]{1,64}$");
  return re;
}
bool matches(const std::string& s, const std::regex& re) { return std::regex_match(s, re); }

// Exactly one JSON object of string members among keys; anything after it
// but white space is "trailing data".
Result<std::map<std::string, std::string>> strictObject(std::string_view payload,
                                                        const std::set<std::string_view>& keys) {
  // Reading from a stream stops after the first value, which lets {} x be told apart as "trailing
  // data"; an empty payload is "malformed JSON".
  std::istringstream in{std::string(payload)};
  nlohmann::json j;
  try {
    in >> j;
  } catch (const nlohmann::json::exception&) {
    return Fail(Error("malformed JSON"));
  }
  std::string rest((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (rest.find_first_not_of(" \t\r\n") != std::string::npos) return Fail(Error("trailing data"));
  if (!j.is_object()) return Fail(Error("not an object"));
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : j.items()) {
    if (!keys.contains(k)) return Fail(Errorf("unknown key {}", k));
    if (!v.is_string()) return Fail(Errorf("{} is not a string", k));
    out[k] = v.get<std::string>();
  }
  return out;
}

bool oneOf(const std::string& s, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

}  // namespace

Result<ReaderResult> DecodeReaderResult(std::string_view payload) {
  auto o = strictObject(payload, {"idempotency_key", "status", "decline_code", "reason"});
  if (!o) return Fail(o.error());
  // A key that was not sent reads as "" here. The checks below then refuse a missing idempotency
  // key or status but accept a missing decline code or reason.
  ReaderResult r{(*o)["idempotency_key"], (*o)["status"], (*o)["decline_code"], (*o)["reason"]};
  if (!matches(r.IdempotencyKey, keyPattern())) return Fail(Error("bad idempotency key"));
  if (!oneOf(r.Status, {"pending", "approved", "declined", "cancelled"})) return Fail(Error("unknown status"));
  if (!r.DeclineCode.empty() && !matches(r.DeclineCode, codePattern())) return Fail(Error("bad decline code"));
  if (!r.Reason.empty() && !matches(r.Reason, codePattern())) return Fail(Error("bad reason"));
  return r;
}

Result<ReaderStatus> DecodeReaderStatus(std::string_view payload) {
  auto o = strictObject(payload, {"state", "reason"});
  if (!o) return Fail(o.error());
  ReaderStatus s{(*o)["state"], (*o)["reason"]};
  if (!oneOf(s.State, {"ready", "busy", "needs_setup", "unavailable"})) return Fail(Error("unknown state"));
  // An unknown reason is dropped, not refused, so the state that came with it still counts.
  if (!oneOf(s.Reason, {"reader_busy", "reader_unreachable", "reader_needs_setup"})) s.Reason.clear();
  return s;
}

// Ignores the other members, so a result refused for an unknown key can still be matched to its
// collection: {"idempotency_key":"k1","extra":1} gives "k1". Malformed JSON or trailing data
// parses to a discarded value, which is no object, and gives "".
std::string readerResultKey(std::string_view payload) {
  auto j = nlohmann::json::parse(payload, nullptr, false);
  if (!j.is_object() || !j.contains("idempotency_key") || !j["idempotency_key"].is_string()) return "";
  std::string key = j["idempotency_key"].get<std::string>();
  return matches(key, keyPattern()) ? key : "";
}

ReaderHub::ReaderHub(std::shared_ptr<tilllink::Hub> tills, ReaderHubOptions opts)
    : tills_(std::move(tills)), opts_(std::move(opts)) {}

// Peers hold a plain pointer to this hub, so it has to outlast the links being served; Close waits
// for them.
ReaderHub::~ReaderHub() { Close(); }

bool ReaderHub::admit(std::string_view reader_id) const {
  if (closed_) return false;
  // A linked reader passes even at the limit, as its new link takes the old one's place. With
  // MaxConns 10, 8 tills and 2 readers, a third reader is refused while either of the two may link
  // again.
  if (readers_.contains(reader_id)) return true;
  return tills_->Len() + static_cast<int64_t>(readers_.size()) < tills_->cfg().MaxConns;
}

// Compares the object, not just the id, because a replaced link has the same id as its successor.
bool ReaderHub::isLive(const tilllink::Peer& p) const {
  auto it = readers_.find(p.ID());
  return it != readers_.end() && it->second.get() == &p;
}

void ReaderHub::ServeReader(http::ResponseWriter& w, http::Request& r, std::string_view reader_id) {
  {
    std::lock_guard lock(mu_);
    // Checked before the upgrade, while a plain HTTP 503 can still be sent. ServeReaderConn checks
    // again, since mu_ is free during the upgrade and others may link meanwhile.
    if (!admit(reader_id)) {
      w.header().Set("Retry-After", std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                                       tills_->cfg().RetryAfter)
                                                       .count()));
      http::PlainError(w, "too many links", 503);
      return;
    }
  }
  auto c = tilllink::AcceptWebSocket(w, r, tills_->cfg().ReadLimit);
  if (!c) return;
  ServeReaderConn(reader_id, std::move(*c));
}

void ReaderHub::ServeReaderConn(std::string_view reader_id, std::unique_ptr<tilllink::Conn> c) {
  std::shared_ptr<tilllink::Peer> old, p;
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      c->Close(tilllink::close::kGoingAway, "shutting down");
      return;
    }
    auto it = readers_.find(reader_id);
    if (it != readers_.end()) old = it->second;
    if (!old && !admit(reader_id)) {
      c->Close(tilllink::close::kTryLater, "too many links");
      return;
    }
    p = std::make_shared<tilllink::Peer>(this, 'r', std::string(reader_id), std::move(c), tills_->cfg());
    readers_[std::string(reader_id)] = p;
    // The older link's report must not pass for the new link's state.
    status_.erase(std::string(reader_id));
    // Raised under the same lock that saw closed_ unset, so Close either counts this link or the
    // link is turned away.
    ++serving_;
  }
  // The new peer is already in the map, so the old link's thread finds another peer there when its
  // run ends and leaves the entry alone.
  if (old) old->shutdown(tilllink::close::kReplaced, "replaced by a newer link", "");
  p->run();
  std::lock_guard lock(mu_);
  if (auto it = readers_.find(reader_id); it != readers_.end() && it->second == p) {
    readers_.erase(it);
    status_.erase(std::string(reader_id));
  }
  --serving_;
  // Notified with mu_ held, so Close cannot return, and the hub cannot go away, before this call
  // is done.
  wg_cv_.notify_all();
}

void ReaderHub::HandleReader(std::string_view type, tilllink::RequestHandler h) {
  std::lock_guard lock(mu_);
  handlers_[std::string(type)] = std::move(h);
}

// Hands out a copy, so a handler runs without mu_ and may call the hub; an unregistered type gives
// an empty one.
tilllink::RequestHandler ReaderHub::handler(std::string_view type) {
  std::lock_guard lock(mu_);
  auto it = handlers_.find(type);
  return it == handlers_.end() ? tilllink::RequestHandler() : it->second;
}

void ReaderHub::SetReaderSink(std::shared_ptr<ReaderSink> sink) {
  std::lock_guard lock(mu_);
  sink_ = std::move(sink);
}

std::optional<std::string> ReaderHub::helloFor(const Context&, std::string_view reader_id) {
  nlohmann::ordered_json h = {{"role", "main"}, {"reader_protocol", 1}};
  if (!reader_id.empty()) h["reader_id"] = reader_id;
  if (opts_.NextPin) {
    if (std::string pin = opts_.NextPin(); !pin.empty()) h["next_pin"] = pin;
  }
  return h.dump();
}

void ReaderHub::gotMessage(tilllink::Peer& p, const tilllink::Envelope& e) {
  std::string payload = e.payload.value_or("");
  if (e.type == "reader.result") {
    std::shared_ptr<ReaderSink> sink;
    {
      std::lock_guard lock(mu_);
      // The copy keeps the sink alive if SetReaderSink replaces it during Deliver, and lets
      // Deliver call back into the hub, whose mutex is not recursive.
      sink = sink_;
    }
    if (!sink) return;
    auto r = DecodeReaderResult(payload);
    if (r) return sink->Deliver(p, *r, true);
    // A result that does not decode is still delivered, with ok false, so that the sink learns of
    // it.
    return sink->Deliver(p, ReaderResult{.IdempotencyKey = readerResultKey(payload)}, false);
  }
  if (e.type == "reader.status") {
    auto s = DecodeReaderStatus(payload);
    if (!s) return;
    std::lock_guard lock(mu_);
    // A late frame from a replaced or revoked link must not overwrite the state of the current
    // one.
    if (isLive(p)) status_[p.ID()] = *s;
  }
}

void ReaderHub::DisconnectReader(std::string_view reader_id) {
  std::shared_ptr<tilllink::Peer> p;
  {
    std::lock_guard lock(mu_);
    auto it = readers_.find(reader_id);
    if (it == readers_.end()) return;
    p = it->second;
    // Removed before the shutdown, so ReaderPeer and ReaderState stop answering for it at once.
    // serving_ is left to the link's own thread, which lowers it when its run ends.
    readers_.erase(it);
    status_.erase(std::string(reader_id));
  }
  p->shutdown(tilllink::close::kRevoked, "reader revoked", "");
}

std::shared_ptr<tilllink::Peer> ReaderHub::ReaderPeer(std::string_view reader_id) const {
  std::lock_guard lock(mu_);
  auto it = readers_.find(reader_id);
  return it == readers_.end() ? nullptr : it->second;
}

std::optional<ReaderStatus> ReaderHub::ReaderState(std::string_view reader_id) const {
  std::lock_guard lock(mu_);
  if (!readers_.contains(reader_id)) return std::nullopt;
  auto it = status_.find(reader_id);
  return it == status_.end() ? ReaderStatus{} : it->second;
}

int ReaderHub::ReaderCount() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(readers_.size());
}

void ReaderHub::Close() {
  std::vector<std::shared_ptr<tilllink::Peer>> links;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // Copied so that the shutdowns run without mu_, which the ending links need in order to leave
    // the map.
    for (auto& [id, p] : readers_) links.push_back(p);
  }
  for (auto& p : links) p->shutdown(tilllink::close::kGoingAway, "shutting down", "shutdown");
  std::unique_lock lock(mu_);
  // Waits on serving_, not on readers_, because replaced and revoked links have left the map but
  // may still be running. A thread that is serving a link must not call this: its own count would
  // keep it waiting.
  wg_cv_.wait(lock, [&] { return serving_ == 0; });
}

}  // namespace cv::readerlink
