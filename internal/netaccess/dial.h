#pragma once
// Raw outbound connections (network printers, plug-in egress): a dial function
// of context, network and address, and the guard every such dialer is wrapped in.

#include <chrono>
#include <functional>
#include <string_view>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace cv::netaccess {

// An open socket, closed when the object goes.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Socket& operator=(Socket&& o) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();

  int fd() const { return fd_; }
  // Hands the descriptor over; the Socket no longer closes it.
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// network is "tcp", "tcp4" or "tcp6"; address is "host:port" ("[v6]:port").
using DialFunc = std::function<Result<Socket>(const Context& ctx, std::string_view network, std::string_view address)>;

// A TCP dialer that gives up on a connection after connect_timeout (no limit
// when zero), or when the context ends. Failures wrap the network errors of http.h.
DialFunc TCPDialer(std::chrono::nanoseconds connect_timeout);

// The dialer behind the guard: in demo mode every dial fails at once with
// ErrOutboundDisabled and no connection is attempted.
DialFunc DialContext(DialFunc dialer);

}  // namespace cv::netaccess
