#pragma once
// Test support: the lines of both log streams (the levelled logger and the
// plain lines) while the object lives, with a wait for a line to appear.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/logging/logger.h"
#include "internal/logging/writer.h"
#include "tests/support/eventually.h"

namespace cv::server {

class Captured {
 public:
  Captured() : sink_(std::make_shared<Sink>()) {
    level_ = logging::L().Output();
    plain_ = logging::StdOutput();
    logging::L().SetOutput(sink_);
    logging::SetStdOutput(sink_);
  }
  ~Captured() {
    logging::L().SetOutput(level_);
    logging::SetStdOutput(plain_);
  }
  Captured(const Captured&) = delete;
  Captured& operator=(const Captured&) = delete;

  // The lines holding text.
  std::vector<std::string> Matching(std::string_view text) const {
    std::lock_guard lock(sink_->mu);
    std::vector<std::string> out;
    for (const auto& l : sink_->lines) {
      if (l.find(text) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  int Count(std::string_view text) const { return static_cast<int>(Matching(text).size()); }
  std::string All() const {
    std::lock_guard lock(sink_->mu);
    std::string out;
    for (const auto& l : sink_->lines) out += l;
    return out;
  }
  // The first line holding text, waiting at most the limit (a bound against a
  // hang, never a condition); empty when none came.
  std::string WaitFor(std::string_view text, std::chrono::milliseconds limit = testsupport::kHangLimit) const {
    std::unique_lock lock(sink_->mu);
    std::string found;
    sink_->cv.wait_for(lock, limit, [&] {
      for (const auto& l : sink_->lines) {
        if (l.find(text) != std::string::npos) {
          found = l;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  struct Sink final : logging::Writer {
    void Write(std::string_view bytes) override {
      {
        std::lock_guard lock(mu);
        lines.emplace_back(bytes);
      }
      cv.notify_all();
    }
    mutable std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<logging::Writer> level_, plain_;
};

}  // namespace cv::server
