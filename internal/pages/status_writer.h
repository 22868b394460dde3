#pragma once
// A response writer that sends a page or block rendering as 200 with another
// status (a refused form's 422); other statuses, such as a failed render's
// 500, pass unchanged.

#include "platform/http/response.h"

namespace cv::pages {

class statusWriter final : public http::ResponseWriter {
 public:
  statusWriter(http::ResponseWriter& w, int status) : w_(w), status_(status) {}
  http::Header& header() override { return w_.header(); }
  void WriteHeader(int status) override { w_.WriteHeader(status == 200 ? status_ : status); }
  Status Write(std::string_view data) override {
    if (w_.status() == 0) w_.WriteHeader(status_);
    return w_.Write(data);
  }
  Status Flush() override { return w_.Flush(); }
  Status WriteFile(int fd, int64_t offset, int64_t count) override { return w_.WriteFile(fd, offset, count); }
  Result<std::unique_ptr<http::Conn>> Hijack() override { return w_.Hijack(); }
  int status() const override { return w_.status(); }
  http::ResponseWriter* Unwrap() override { return &w_; }

 private:
  http::ResponseWriter& w_;
  int status_;
};

}  // namespace cv::pages
