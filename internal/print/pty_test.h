#pragma once
// Test support: a pseudo-terminal standing in for a printer on a device path.
// The slave side is the device (raw, so bytes pass unchanged); the master side
// is what the printer receives, read on demand or never (a hung printer).

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tests/support/eventually.h"

namespace cv::print {

class Pty {
 public:
  Pty() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) throw std::runtime_error("pty");
    path_ = ::ptsname(master_);
    // Held open by the test, so that the master reads no hang-up between jobs.
    slave_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios t{};
    ::tcgetattr(slave_, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(slave_, TCSANOW, &t);
  }
  ~Pty() {
    CloseMaster();
    if (slave_ >= 0) ::close(slave_);
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  const std::string& path() const { return path_; }

  // What arrived, waiting until want bytes came or the limit passed.
  std::string Read(size_t want, std::chrono::milliseconds limit = testsupport::kHangLimit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (got_.size() < want && std::chrono::steady_clock::now() < until) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[65536];
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) break;
      got_.append(buf, static_cast<size_t>(n));
    }
    return got_;
  }

  // What arrived, waiting until it ends with suffix or the limit passed.
  std::string ReadUntil(std::string_view suffix, std::chrono::milliseconds limit = testsupport::kHangLimit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!std::string_view(got_).ends_with(suffix) && std::chrono::steady_clock::now() < until) {
      Read(got_.size() + 1, std::chrono::milliseconds(50));
    }
    return got_;
  }

  // The printer is gone: a write still blocked on the device fails.
  void CloseMaster() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
  std::string got_;
};

}  // namespace cv::print
