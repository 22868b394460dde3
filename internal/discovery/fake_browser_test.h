#pragma once
// Test support: mDNS browsers that answer from a script, and hooks that put a
// discovery on the loopback shop network of FakeLan.

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/discovery/fake_lan_test.h"
#include "internal/discovery/hooks.h"
#include "internal/discovery/mdns_browser.h"
#include "tests/support/eventually.h"

namespace cv::discovery {

// One query's answers and its error.
struct BrowseReply {
  std::vector<MDNSAnswer> answers;
  std::optional<Error> err;
};

// Answers the n-th query with replies[n] (the last one again after the end).
class FakeBrowser final : public MDNSBrowser {
 public:
  explicit FakeBrowser(std::vector<BrowseReply> replies = {{}}) : replies_(std::move(replies)) {}

  Status Browse(const Context&, const MDNSQuery& query, const std::function<void(MDNSAnswer)>& deliver) override {
    BrowseReply reply;
    {
      std::lock_guard lock(mu_);
      queries_.push_back(query);
      reply = replies_[std::min(queries_.size(), replies_.size()) - 1];
    }
    for (auto& a : reply.answers) deliver(a);
    if (reply.err) return Fail(*reply.err);
    return Ok();
  }

  std::vector<MDNSQuery> Queries() {
    std::lock_guard lock(mu_);
    return queries_;
  }

 private:
  std::mutex mu_;
  std::vector<BrowseReply> replies_;
  std::vector<MDNSQuery> queries_;
};

// Tells when a query began, then answers nothing until released, as a
// library that does not look at the context would.
class GatedBrowser final : public MDNSBrowser {
 public:
  Status Browse(const Context&, const MDNSQuery&, const std::function<void(MDNSAnswer)>&) override {
    std::unique_lock lock(mu_);
    ++started_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
    return Ok();
  }
  bool WaitStarted() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, testsupport::kHangLimit, [&] { return started_ > 0; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int started_ = 0;
  bool released_ = false;
};

inline MDNSAnswer Announced(std::string instance, std::string ipv4, int port, std::vector<std::string> txt = {}) {
  return MDNSAnswer{.full_name = instance + "._pdl-datastream._tcp.local.",
                    .host_name = instance + ".local.",
                    .ipv4 = std::move(ipv4),
                    .port = port,
                    .txt = std::move(txt)};
}

// Probe limits that nothing on a busy machine reaches: a case is decided by
// what the devices answer, never by how fast.
inline constexpr ProbeLimits kPatientLimits{std::chrono::hours(1), std::chrono::hours(1), std::chrono::hours(1),
                                            std::chrono::hours(1)};

// The till on 127.0.0.1/29 of a non-loopback interface, so the sweep covers
// .2 to .6; the raw port is lan.port(0), the IPP port lan.port(1).
inline Hooks LanHooks(const FakeLan& lan, std::shared_ptr<MDNSBrowser> browser) {
  Hooks h;
  h.interfaces = [] {
    return Result<std::vector<NetInterface>>(std::vector<NetInterface>{
        {.name = "shop0", .up = true, .loopback = false, .addrs = {{"127.0.0.1", "255.255.255.248"}}}});
  };
  h.browser = std::move(browser);
  h.ipv6_supported = [] { return false; };
  h.raw_port = lan.port(0);
  h.ipp_port = lan.port(1);
  h.limits = kPatientLimits;
  return h;
}

}  // namespace cv::discovery
