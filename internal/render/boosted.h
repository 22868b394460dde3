#pragma once
// Boosted navigation: inside the page shell a navigation replaces only the
// page container "#cv-page"; the head, the scripts and their state stay
// loaded. Handlers keep answering shell navigations with ordinary full pages;
// this middleware re-targets every HTML answer to such a request onto the
// container. Everything else passes through untouched.

#include <memory>

#include "platform/http/response.h"

namespace cv::render {

http::Handler BoostedNavigation(http::Handler next);

// The writer of one shell navigation: holds a status back until the content
// type is known, then commits it with the re-targeting headers when the answer
// is HTML. Used by its one request only.
class boostedWriter final : public http::ResponseWriter {
 public:
  explicit boostedWriter(http::ResponseWriter& w) : w_(w) {}

  http::Header& header() override { return w_.header(); }
  void WriteHeader(int status) override;
  Status Write(std::string_view data) override;
  Status Flush() override;
  Status WriteFile(int fd, int64_t offset, int64_t count) override;
  Result<std::unique_ptr<http::Conn>> Hijack() override { return w_.Hijack(); }
  int status() const override { return w_.status(); }
  http::ResponseWriter* Unwrap() override { return &w_; }

  // After the handler: a status set without a body goes out now.
  void finish();

 private:
  void commit(int status);
  int pendingOr(int fallback) const { return pending_ != 0 ? pending_ : fallback; }

  http::ResponseWriter& w_;
  bool wrote_ = false;
  int pending_ = 0;
};

}  // namespace cv::render
