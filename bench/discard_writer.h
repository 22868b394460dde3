#pragma once
// A response writer for benchmarks that call handlers in-process: it keeps
// the status and counts the body bytes a client would receive, without a
// socket.

#include <memory>
#include <string>
#include <string_view>

#include "platform/http/http.h"

namespace cv::benchsupport {

class DiscardWriter final : public http::ResponseWriter {
 public:
  // keep, when given, receives the body as well.
  explicit DiscardWriter(std::string* keep = nullptr) : keep_(keep) {}
  http::Header& header() override { return header_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  Status Write(std::string_view data) override {
    WriteHeader(200);
    bytes_ += data.size();
    if (keep_) keep_->append(data);
    return Ok();
  }
  Status Flush() override { return Ok(); }
  Status WriteFile(int, int64_t, int64_t count) override {
    bytes_ += static_cast<size_t>(count);
    return Ok();
  }
  Result<std::unique_ptr<http::Conn>> Hijack() override { return Fail(Error("no connection")); }
  int status() const override { return status_; }
  size_t bytes() const { return bytes_; }

 private:
  std::string* keep_;
  http::Header header_;
  int status_ = 0;
  size_t bytes_ = 0;
};

}  // namespace cv::benchsupport
