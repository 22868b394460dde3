#pragma once
// The outermost gate of the middleware chain. A handler that fails
// unexpectedly (throws) is logged with a stack trace and answered 500 with
// the shop's message in the request's language: the JSON envelope under
// "/api/", plain text elsewhere. When the answer had already started, the
// connection is dropped instead, so no error text lands inside a page.

#include <memory>

#include "platform/http/response.h"

namespace cv::pages {

http::Handler recoverMiddleware(http::Handler next);

// The response writer the handlers behind the gate write to: it notes
// whether the answer has started.
class recoveryResponseWriter final : public http::ResponseWriter {
 public:
  explicit recoveryResponseWriter(http::ResponseWriter& w) : w_(w) {}

  http::Header& header() override { return w_.header(); }
  void WriteHeader(int status) override;
  Status Write(std::string_view data) override;
  // Flushing sends the status line, so it starts the answer too.
  Status Flush() override;
  Status WriteFile(int fd, int64_t offset, int64_t count) override;
  Result<std::unique_ptr<http::Conn>> Hijack() override;
  int status() const override { return w_.status(); }
  ResponseWriter* Unwrap() override { return &w_; }

  bool wroteHeader() const { return wrote_header_; }

 private:
  http::ResponseWriter& w_;
  bool wrote_header_ = false;
};

}  // namespace cv::pages
