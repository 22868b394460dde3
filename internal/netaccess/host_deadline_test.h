#pragma once
// A transport for tests whose case is a deadline on one server among several:
// requests to the named host get a short deadline of their own, every other
// request only the caller's, so that a busy machine makes none of the others
// run into the short one. Safe for concurrent use.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/netaccess/http.h"

namespace cv::netaccess::testing {

class HostDeadline final : public Transport {
 public:
  HostDeadline(std::shared_ptr<Transport> base, std::chrono::nanoseconds limit)
      : base_(std::move(base)), limit_(limit) {}
  // The host whose requests get the short deadline; "" for none.
  void Set(std::string host) {
    std::lock_guard lock(mu_);
    host_ = std::move(host);
  }
  Result<Response> RoundTrip(const Context& ctx, Request& req) override {
    if (!isTheHost(req.url)) return base_->RoundTrip(ctx, req);
    auto [limited, cancel] = WithTimeout(ctx, std::chrono::duration_cast<Context::Clock::duration>(limit_));
    auto res = base_->RoundTrip(limited, req);
    cancel();
    return res;
  }
  void CloseIdleConnections() override { base_->CloseIdleConnections(); }

 private:
  bool isTheHost(std::string_view url) {
    std::lock_guard lock(mu_);
    if (host_.empty()) return false;
    size_t start = url.find("://");
    start = start == std::string_view::npos ? 0 : start + 3;
    std::string_view rest = url.substr(start);
    return rest.substr(0, rest.find_first_of(":/?#")) == host_;
  }

  std::shared_ptr<Transport> base_;
  const std::chrono::nanoseconds limit_;
  std::mutex mu_;
  std::string host_;
};

}  // namespace cv::netaccess::testing
