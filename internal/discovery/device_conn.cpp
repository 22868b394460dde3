/*
 * Polls before each transfer: WriteAll and ReadSome both go through Wait, which looks at the
 * context first, then the deadline, then the socket. SetDeadline fixes one point in time that all
 * later calls share, so it bounds a whole exchange and not each transfer. Before it is called, the
 * deadline lies at the clock's maximum and does not end a wait.
 */
#include "internal/discovery/device_conn.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "internal/base/oserror.h"

namespace cv::discovery {

const Error ErrIOTimeout("i/o timeout");

DeviceConn::DeviceConn(const Context& ctx, netaccess::Socket socket)
    : ctx_(ctx), socket_(std::move(socket)), deadline_(Context::Clock::time_point::max()) {}

void DeviceConn::SetDeadline(Context::Clock::duration limit) {
  deadline_ = Context::Clock::now() + limit;
  if (auto d = ctx_.Deadline(); d && *d < deadline_) deadline_ = *d;
}

Status DeviceConn::Wait(short events) {
  for (;;) {
    if (auto err = ctx_.Err()) return Fail(*err);
    // Rounded up, so a remaining 0.4 ms still polls for 1 ms and does not count as expired.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Context::Clock::now()).count();
    if (left <= 0) return Fail(ErrIOTimeout);
    // In slices, so that a cancelled context is seen while the device is quiet.
    pollfd p{socket_.fd(), events, 0};
    int rc = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 100)));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return Fail(OSError("poll", "", errno));
    if (rc > 0) return Ok();
  }
}

Status DeviceConn::WriteAll(std::string_view data) {
  while (!data.empty()) {
    if (auto st = Wait(POLLOUT); !st) return st;
    // Readiness promises room for some bytes only. With MSG_DONTWAIT send takes what fits, and the
    // rest goes back through Wait, under the same deadline.
    ssize_t n = ::send(socket_.fd(), data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (n < 0) return Fail(OSError("write", "", errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Result<size_t> DeviceConn::ReadSome(char* buf, size_t n) {
  for (;;) {
    if (auto st = Wait(POLLIN); !st) return Fail(st.error());
    ssize_t got = ::recv(socket_.fd(), buf, n, MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (got < 0) return Fail(OSError("read", "", errno));
    return static_cast<size_t>(got);
  }
}

}  // namespace cv::discovery
