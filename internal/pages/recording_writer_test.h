#pragma once
// Test support: a response writer that keeps the status, headers and body a
// handler answers, for handlers called without a socket.

#include <memory>
#include <string>
#include <string_view>

#include "platform/http/http.h"

namespace cv::pages::testing {

class RecordingWriter final : public http::ResponseWriter {
 public:
  http::Header& header() override { return header_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  Status Write(std::string_view data) override {
    WriteHeader(200);
    body_ += data;
    return Ok();
  }
  Status Flush() override { return Ok(); }
  Status WriteFile(int, int64_t, int64_t) override { return Ok(); }
  Result<std::unique_ptr<http::Conn>> Hijack() override { return Fail(Error("no connection")); }
  int status() const override { return status_; }
  const std::string& body() const { return body_; }

 private:
  http::Header header_;
  int status_ = 0;
  std::string body_;
};

}  // namespace cv::pages::testing
