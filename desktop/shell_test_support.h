#pragma once
// Test support of the shell's tests: the process logger's lines while the
// object lives (its previous output comes back afterwards).

#include <memory>
#include <string>
#include <string_view>

#include "internal/logging/logger.h"
#include "tests/support/log_capture.h"

namespace cv::desktop::testing {

class ScopedLog {
 public:
  ScopedLog() : capture_(std::make_shared<testsupport::LogCapture>()), previous_(logging::L().Output()) {
    logging::L().SetOutput(capture_);
  }
  ~ScopedLog() { logging::L().SetOutput(previous_); }
  ScopedLog(const ScopedLog&) = delete;
  ScopedLog& operator=(const ScopedLog&) = delete;

  // How many lines contain text.
  size_t Count(std::string_view text) const {
    std::string all = capture_->text();
    size_t n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size())) ++n;
    return n;
  }
  std::string text() const { return capture_->text(); }

 private:
  std::shared_ptr<testsupport::LogCapture> capture_;
  std::shared_ptr<logging::Writer> previous_;
};

}  // namespace cv::desktop::testing
