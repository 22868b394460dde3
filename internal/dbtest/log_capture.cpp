/*
 * Swaps the process logger's output for a writer that keeps each write as one string in memory,
 * until destruction restores the previous output.
 */
#include "internal/dbtest/log_capture.h"

#include <mutex>

#include "internal/logging/logger.h"
#include "internal/logging/writer.h"

namespace cv::dbtest {

struct LogCapture::Impl final : logging::Writer {
  void Write(std::string_view bytes) override {
    std::lock_guard lock(mu);
    lines.emplace_back(bytes);
  }
  mutable std::mutex mu;
  std::vector<std::string> lines;
};

LogCapture::LogCapture() : impl_(std::make_shared<Impl>()) {
  // Nested captures must end in reverse order, or an ended one's writer becomes the output again.
  previous_ = logging::L().Output();
  logging::L().SetOutput(impl_);
}

LogCapture::~LogCapture() { logging::L().SetOutput(previous_); }

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard lock(impl_->mu);
  return impl_->lines;
}

std::vector<std::string> LogCapture::Matching(std::string_view text) const {
  std::vector<std::string> out;
  // Searches a copy, so the lock is not held meanwhile and later writes are missed.
  for (auto& l : Lines()) {
    if (l.find(text) != std::string::npos) out.push_back(l);
  }
  return out;
}

std::shared_ptr<logging::Writer> LogCapture::writer() const { return impl_; }

}  // namespace cv::dbtest
