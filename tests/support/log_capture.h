#pragma once
// A log output that keeps everything written to it, for tests that check what
// was logged.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/logging/logger.h"
#include "internal/logging/writer.h"

namespace cv::testsupport {

class LogCapture final : public logging::Writer {
 public:
  void Write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    text_.append(bytes);
  }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// What the process logger wrote while f ran; its output is restored afterwards.
template <class F>
std::string Logged(F&& f) {
  auto capture = std::make_shared<LogCapture>();
  auto saved = logging::L().Output();
  logging::L().SetOutput(capture);
  f();
  logging::L().SetOutput(saved);
  return capture->text();
}

}  // namespace cv::testsupport
