#include "internal/print/transport.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "internal/base/oserror.h"
#include "internal/base/text.h"
#include "internal/logging/logger.h"
#include "internal/netaccess/http.h"
#include "internal/paths/paths.h"
#include "internal/print/dest_slots.h"
#include "internal/print/print_dial.h"

namespace cv::print {

namespace {

using namespace std::chrono_literals;

constexpr auto kWriteTimeout = 10s;

Error wrapf(std::string_view what, std::string_view where, const Error& cause) {
  return Errorw(fmt::format("{} {}: {}", what, where, cause.message()), {cause});
}

// Every byte to the socket before the deadline; a short send is continued.
Status sendAll(const Context& ctx, int fd, std::string_view data, Context::Clock::time_point deadline,
               bool deadline_is_ctx) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Fail(OSError("write", "", errno));
    for (;;) {
      if (auto done = ctx.Err()) return Fail(*done);
      auto left = deadline - Context::Clock::now();
      if (left <= Context::Clock::duration::zero()) {
        if (deadline_is_ctx) return Fail(ErrDeadlineExceeded);
        return Fail(Errorw("i/o timeout", {netaccess::ErrTimeout}));
      }
      int slice = static_cast<int>(
          std::min<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1, 100));
      pollfd p{fd, POLLOUT, 0};
      int rc = ::poll(&p, 1, slice);
      if (rc < 0 && errno != EINTR) return Fail(OSError("poll", "", errno));
      if (rc > 0) break;
    }
  }
  return Ok();
}

// Every byte to the file; a short write is continued.
Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(OSError("write", "", errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

std::string realPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return {};
  return buf;
}

// Whether the open file lies in the data folder, by the real paths of both.
bool inDataFolder(int fd) {
  std::string data = realPath(paths::DataDir());
  if (data.empty()) return false;
  char buf[PATH_MAX];
  ssize_t n = ::readlink(fmt::format("/proc/self/fd/{}", fd).c_str(), buf, sizeof buf - 1);
  if (n <= 0) return true;  // cannot tell: refuse rather than risk the till's own files
  std::string_view file(buf, static_cast<size_t>(n));
  return file == data || (file.starts_with(data) && file.size() > data.size() && file[data.size()] == '/');
}

// The device opened for writing: never created, never a symlink, never a
// controlling terminal, and only a character device outside the data folder.
Result<int> openDevice(const std::string& path) {
  // Non-blocking only for the open itself: a serial line without carrier or a
  // FIFO without a reader must not hang the job here.
  int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail(wrapf("printer open", path, OSError("open", path, errno)));
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || inDataFolder(fd)) {
    ::close(fd);
    return Fail(Errorf("printer open {}: not a character device", path));
  }
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// The device write's result, handed from its task to the caller that waits.
struct writeResult {
  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<Status> status;
};

bool validPort(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  int v = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  return v >= 1 && v <= 65535;
}

// host:port and [v6]:port must name a port; a bare IPv6 literal (more than one
// colon, no brackets) has none to check and is dialled as it is.
bool portOK(std::string_view addr) {
  if (addr.starts_with('[')) {
    size_t close = addr.find("]:");
    return close != std::string_view::npos && validPort(addr.substr(close + 2));
  }
  size_t colon = addr.find(':');
  if (colon == std::string_view::npos) return false;
  if (addr.find(':', colon + 1) != std::string_view::npos) return true;
  return validPort(addr.substr(colon + 1));
}

}  // namespace

Status networkTransport::Print(const Context& ctx, std::string_view data) const {
  auto lease = acquireDest(ctx, "network:" + addr_);
  if (!lease) return Fail(wrapf("printer busy", addr_, lease.error()));
  auto conn = dialWithRetry(ctx, addr_);
  if (!conn) return Fail(wrapf("printer connect", addr_, conn.error()));
  auto ctx_deadline = ctx.Deadline();
  auto deadline = ctx_deadline.value_or(Context::Clock::now() + kWriteTimeout);
  Status sent = sendAll(ctx, conn->fd(), data, deadline, ctx_deadline.has_value());
  *conn = netaccess::Socket();  // closed before the next job may dial
  lease->Release();
  if (!sent) return Fail(wrapf("printer write", addr_, sent.error()));
  return Ok();
}

Status deviceTransport::Print(const Context& ctx, std::string_view data) const {
  auto lease = acquireDest(ctx, "device:" + path_);
  if (!lease) return Fail(wrapf("printer busy", path_, lease.error()));
  auto fd = openDevice(path_);
  if (!fd) return Fail(fd.error());

  auto result = std::make_shared<writeResult>();
  try {
    std::thread([result, fd = *fd, bytes = std::string(data), lease = std::move(*lease)]() mutable {
      std::optional<Status> st;
      logging::RecoverAndLog("print.deviceWrite", [&] { st = writeAll(fd, bytes); });
      if (!st) st = Fail(Error("device write failed"));
      {
        std::lock_guard lock(result->mu);
        result->status = std::move(st);
      }
      result->cv.notify_all();
      ::close(fd);
      // Released only now: until the write returned, the device is busy.
      lease.Release();
    }).detach();
  } catch (const std::system_error& e) {
    ::close(*fd);
    return Fail(wrapf("printer write", path_, Error(e.what())));
  }

  std::unique_lock lock(result->mu);
  if (!WaitUntil(ctx, result->cv, lock, [&] { return result->status.has_value(); })) {
    return Fail(wrapf("printer write", path_, ctx.Err().value_or(ErrCanceled)));
  }
  if (!*result->status) return Fail(wrapf("printer write", path_, result->status->error()));
  return Ok();
}

Result<std::unique_ptr<Transport>> NewTransport(const Config& cfg) {
  if (cfg.Mode.empty() || cfg.Mode == "off") return std::unique_ptr<Transport>();
  if (cfg.Mode == "device") {
    std::string_view path = TrimUnicodeSpace(cfg.Device);
    if (path.empty()) return Fail(Error("printer device path required for device mode"));
    return std::unique_ptr<Transport>(std::make_unique<deviceTransport>(std::string(path)));
  }
  if (cfg.Mode == "network") {
    std::string addr(TrimUnicodeSpace(cfg.Address));
    if (addr.empty()) return Fail(Error("printer address required for network mode"));
    if (addr.find(':') == std::string::npos) addr += ":9100";
    if (!portOK(addr)) return Fail(Errorf("printer address {}: invalid port", Quote(TrimUnicodeSpace(cfg.Address))));
    return std::unique_ptr<Transport>(std::make_unique<networkTransport>(std::move(addr)));
  }
  return Fail(Errorf("unknown printer mode {}", Quote(cfg.Mode)));
}

Result<std::unique_ptr<Transport>> TransportForAddress(std::string_view address) {
  std::string_view addr = TrimUnicodeSpace(address);
  if (addr.empty()) return std::unique_ptr<Transport>();
  Config cfg;
  if (addr.starts_with('/')) {
    cfg.Mode = "device";
    cfg.Device = addr;
  } else {
    cfg.Mode = "network";
    cfg.Address = addr;
  }
  return NewTransport(cfg);
}

}  // namespace cv::print
