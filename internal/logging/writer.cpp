/*
 * Builds writers that can be chained: a tee hands a line to several destinations, a redacting one
 * passes it through Redact first, and a descriptor one ends the chain with write(2). Each runs on
 * the caller's thread and holds no lock of its own.
 */
#include "internal/logging/writer.h"

#include <unistd.h>

#include <cerrno>

#include "internal/logging/redact.h"

namespace cv::logging {

namespace {

class Fd final : public Writer {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  void Write(std::string_view bytes) override {
    // write(2) may take only part of the bytes, so the rest is sent again; a signal repeats the
    // call, and another error drops what is left.
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
};

class Redacting final : public Writer {
 public:
  explicit Redacting(std::shared_ptr<Writer> next) : next_(std::move(next)) {}
  void Write(std::string_view bytes) override { next_->Write(Redact(bytes)); }

 private:
  std::shared_ptr<Writer> next_;
};

class Tee final : public Writer {
 public:
  explicit Tee(std::vector<std::shared_ptr<Writer>> w) : writers_(std::move(w)) {}
  void Write(std::string_view bytes) override {
    // A writer that blocks holds up those after it, and a null entry would crash here.
    for (auto& w : writers_) w->Write(bytes);
  }

 private:
  std::vector<std::shared_ptr<Writer>> writers_;
};

}  // namespace

std::shared_ptr<Writer> FdWriter(int fd) { return std::make_shared<Fd>(fd); }
std::shared_ptr<Writer> RedactingWriter(std::shared_ptr<Writer> next) {
  return std::make_shared<Redacting>(std::move(next));
}
std::shared_ptr<Writer> TeeWriter(std::vector<std::shared_ptr<Writer>> writers) {
  return std::make_shared<Tee>(std::move(writers));
}

}  // namespace cv::logging
