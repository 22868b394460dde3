/*
 * Plays the marketplace for tests: setters store programmed answers under mu_, and serve, run by
 * the test server for a request, records it and then picks an answer by path. Health, catalogue,
 * token and acknowledgement paths come first, then bundles, then answers tied to a text in the
 * body, then plain ones; a path that matches nothing gives 404. Bundle replies can be resumed,
 * padded or cut short to exercise a downloader.
 */
#include <condition_variable>
#include <cstdlib>

#include "internal/plugins/market/fake_market_test.h"
#include <fmt/format.h>

#include "platform/http/request.h"

namespace cv::plugins::testmarket {

FakeMarket::FakeMarket() {
  server_ = std::make_unique<http::testing::TestServer>([this](http::ResponseWriter& w, http::Request& r) { serve(w, r); });
}

FakeMarket::~FakeMarket() {
  // Handlers held in serve are woken first, since nothing else would release them while the server
  // stops.
  HoldCatalog(false);
  server_->Stop().Ignore("a destructor has no one to tell; what it holds is let go with it");
}

std::string FakeMarket::Base() const { return server_->url("/api"); }

void FakeMarket::SetPage(const std::string& token, Answer a) {
  std::lock_guard l(mu_);
  pages_[token] = std::move(a);
}
void FakeMarket::SetToken(Answer a) {
  std::lock_guard l(mu_);
  token_ = std::move(a);
}

void FakeMarket::QueueToken(Answer a) {
  std::lock_guard l(mu_);
  queued_tokens_.push_back(std::move(a));
}
void FakeMarket::SetAck(int status) {
  std::lock_guard l(mu_);
  ack_ = status;
}
void FakeMarket::SetHealth(int status) {
  std::lock_guard l(mu_);
  health_ = status;
}
void FakeMarket::HoldCatalog(bool hold) {
  std::lock_guard l(mu_);
  hold_ = hold;
  cv_.notify_all();
}

// Tests give the path below the endpoint, and the key gets the prefix that serve sees: "/v1/x" is
// kept as "/api/v1/x".
void FakeMarket::SetAnswer(const std::string& path, Answer a) {
  std::lock_guard l(mu_);
  answers_["/api" + path] = std::move(a);
}
void FakeMarket::SetAnswerWhen(const std::string& path, const std::string& body_has, Answer a) {
  std::lock_guard l(mu_);
  answers_when_["/api" + path] = {body_has, std::move(a)};
}
void FakeMarket::SetBundle(const std::string& path, std::string bytes) {
  std::lock_guard l(mu_);
  bundles_["/api" + path] = std::move(bytes);
}

void FakeMarket::SetBundleMode(const std::string& path, BundleMode m) {
  std::lock_guard l(mu_);
  modes_["/api" + path] = m;
}

std::vector<Seen> FakeMarket::Requests() const {
  std::lock_guard l(mu_);
  return seen_;
}

int FakeMarket::CatalogRequests() const {
  std::lock_guard l(mu_);
  int n = 0;
  // Requests are recorded before the hold in serve, so held ones are counted too and a test can
  // wait for them to arrive.
  for (const auto& s : seen_) n += s.path == "/api/v1/catalog/plugins";
  return n;
}

void FakeMarket::serve(http::ResponseWriter& w, http::Request& r) {
  // Read before mu_ is taken, so a slow sender does not block the setters. A failed read is
  // recorded as an empty body.
  auto body = http::ReadAll(r.body(), 1 << 20);
  std::unique_lock l(mu_);
  seen_.push_back({r.method(), r.path(), r.raw_query(), std::string(r.header().Get("Authorization")),
                   body ? *body : std::string(), std::string(r.header().Get("Range")),
                   r.raw_path(), std::string(r.header().Get("Content-Type"))});
  Answer a{404, "{}"};
  if (r.path() == "/healthz" || r.path() == "/api/healthz") {
    a = {health_, "ok"};
  } else if (r.path() == "/api/v1/catalog/plugins") {
    // The wait gives mu_ up, so tests can still set pages and read requests. The page is looked up
    // afterwards and may be set during the hold.
    cv_.wait(l, [&] { return !hold_; });
    auto it = pages_.find(std::string(r.query().Get("page_token")));
    if (it != pages_.end()) a = it->second;
  } else if (r.path() == "/api/v1/downloads/tokens") {
    if (queued_tokens_.empty()) {
      a = token_;
    } else {
      a = std::move(queued_tokens_.front());
      queued_tokens_.pop_front();
    }
  } else if (r.path() == "/api/v1/download/ack") {
    a = {ack_, ""};
  } else if (auto b = bundles_.find(r.path()); b != bundles_.end()) {
    std::string bytes = b->second;
    // A bundle without a mode gets a default one here: whole, unpadded and with ranges honoured.
    BundleMode& mode = modes_[r.path()];
    bytes.append(mode.pad, 'x');
    bool cut = mode.cuts > 0;
    if (cut) --mode.cuts;
    // Copied while the lock is held, because mode refers into the map and the answer is sent
    // unlocked.
    const size_t cut_after = mode.cut_after;
    const bool ignore = mode.ignore_range;
    l.unlock();
    std::string_view range = r.header().Get("Range");
    size_t from = 0;
    // strtoull stops at the dash, so "bytes=300-" gives 300.
    if (range.starts_with("bytes=") && !ignore) from = std::strtoull(std::string(range.substr(6)).c_str(), nullptr, 10);
    if (cut && from <= bytes.size()) {
      // Promises the whole rest, sends part of it and hangs up.
      auto conn = w.Hijack();
      if (!conn) return;
      std::string rest = bytes.substr(from);
      // For 1000 bytes, a start at 300 and cut_after 200, the head promises 700 and 200 follow, so
      // a client that held 300 ends up with 500.
      std::string head = fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\nConnection: close\r\n", from ? 206 : 200,
                                     rest.size());
      if (from) head += fmt::format("Content-Range: bytes {}-{}/{}\r\n", from, bytes.size() - 1, bytes.size());
      (*conn)
          ->Write(head + "\r\n" + rest.substr(0, std::min(cut_after, rest.size())))
          .Ignore("the fake cuts its answer short on purpose; what the client makes of it is the test");
      (*conn)->Close();
      return;
    }
    w.header().Set("Content-Type", "application/gzip");
    w.header().Set("Accept-Ranges", "bytes");
    // A start past the end must stop here, as substr below would throw.
    if (from > bytes.size()) {
      w.WriteHeader(416);
      return;
    }
    if (from > 0) {
      w.header().Set("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(bytes.size() - 1) + "/" +
                                          std::to_string(bytes.size()));
    }
    w.WriteHeader(from > 0 ? 206 : 200);
    w.Write(std::string_view(bytes).substr(from)).Ignore("the client hung up; there is no one left to answer");
    return;
  } else if (auto when = answers_when_.find(r.path());
             when != answers_when_.end() && body && body->find(when->second.first) != std::string::npos) {
    a = when->second.second;
  } else if (auto it = answers_.find(r.path()); it != answers_.end()) {
    a = it->second;
  }
  l.unlock();
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(a.status);
  w.Write(a.body).Ignore("the client hung up; there is no one left to answer");
}

}  // namespace cv::plugins::testmarket
