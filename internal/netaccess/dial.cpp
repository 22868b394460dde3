/*
 * Opens outbound TCP connections and hands them back as sockets that close themselves. TCPDialer
 * returns a closure that checks the network name, splits the address, looks up the host and gives
 * its addresses to ConnectOne one after another until one connects. A single deadline, the earlier
 * of the connect timeout and the context's own, covers the whole list. Failures leave through
 * DialError, which puts the system's error beside one of the network errors so that callers can
 * test for either. DialContext wraps a dialer so that demo mode is checked before it runs.
 */
#include "internal/netaccess/dial.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "internal/base/oserror.h"
#include "internal/netaccess/http.h"
#include "internal/netaccess/netaccess.h"

namespace cv::netaccess {

Socket& Socket::operator=(Socket&& o) noexcept {
  // Without this check a self-move would close the descriptor and then keep its number.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

Socket::~Socket() {
  // -1 means no descriptor, so a socket that was moved from or released closes nothing.
  if (fd_ >= 0) ::close(fd_);
}

namespace {

std::optional<Error> KindOfErrno(int err) {
  switch (err) {
    case ECONNREFUSED: return ErrConnectionRefused;
    case ENETUNREACH: return ErrNetworkUnreachable;
    case EHOSTUNREACH: return ErrHostUnreachable;
    case ETIMEDOUT: return ErrTimeout;
    default: return std::nullopt;
  }
}

Error DialError(std::string_view network, std::string_view address, const Error& cause,
                std::optional<Error> kind = std::nullopt) {
  // Both errors are wrapped: a refused connection answers to its errno error and to
  // ErrConnectionRefused.
  std::vector<Error> causes{cause};
  if (kind) causes.push_back(*kind);
  return Errorw(fmt::format("dial {} {}: {}", network, address, cause), causes);
}

// Connects one address, waiting in slices so that a cancelled context is seen.
Result<Socket> ConnectOne(const Context& ctx, const addrinfo* ai, Context::Clock::time_point until) {
  // Non-blocking, so that connect returns EINPROGRESS at once and the loop below does the waiting.
  Socket s(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
  if (s.fd() < 0) return Fail(OSError("socket", "", errno));
  if (::connect(s.fd(), ai->ai_addr, ai->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return Fail(OSError("connect", "", errno));
    for (;;) {
      if (auto err = ctx.Err()) return Fail(*err);
      auto left = until - Context::Clock::now();
      if (left <= Context::Clock::duration::zero()) return Fail(OSError("connect", "", ETIMEDOUT));
      // The cast drops fractions, so 0.4 ms left would become a poll of 0 ms and the loop would
      // spin; adding 1 makes it wait. With 250 ms left the slice is min(251, 100) = 100 ms, after
      // which the context is looked at again.
      int slice = static_cast<int>(std::min<int64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1, 100));
      pollfd p{s.fd(), POLLOUT, 0};
      int rc = ::poll(&p, 1, slice);
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) return Fail(OSError("poll", "", errno));
      if (rc == 0) continue;
      // Writable only means that the attempt is over; SO_ERROR tells whether it succeeded.
      int soerr = 0;
      socklen_t len = sizeof soerr;
      ::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &soerr, &len);
      if (soerr != 0) return Fail(OSError("connect", "", soerr));
      break;
    }
  }
  // The caller decides how it reads and writes: hand the socket over blocking.
  int flags = ::fcntl(s.fd(), F_GETFL);
  ::fcntl(s.fd(), F_SETFL, flags & ~O_NONBLOCK);
  return s;
}

}  // namespace

DialFunc TCPDialer(std::chrono::nanoseconds connect_timeout) {
  return [connect_timeout](const Context& ctx, std::string_view network, std::string_view address) -> Result<Socket> {
    int family = network == "tcp4" ? AF_INET : network == "tcp6" ? AF_INET6 : AF_UNSPEC;
    if (network != "tcp" && network != "tcp4" && network != "tcp6") {
      return Fail(DialError(network, address, Error("unknown network"), ErrBadRequest));
    }
    // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:9100"
    // gives "[::1]" and "9100", and the brackets come off below.
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) {
      return Fail(DialError(network, address, Error("missing port in address"), ErrBadRequest));
    }
    std::string host(address.substr(0, colon));
    std::string port(address.substr(colon + 1));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

    // Fixed before the lookup, so time spent resolving the name counts against it.
    auto until = Context::Clock::time_point::max();
    if (connect_timeout > std::chrono::nanoseconds::zero()) {
      until = Context::Clock::now() + std::chrono::duration_cast<Context::Clock::duration>(connect_timeout);
    }
    if (auto d = ctx.Deadline(); d && *d < until) until = *d;

    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &list); rc != 0) {
      return Fail(DialError(network, address, Error(fmt::format("lookup {}: {}", host, gai_strerror(rc))), ErrDNS));
    }
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(list, freeaddrinfo);
    std::optional<Error> last;
    for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
      auto s = ConnectOne(ctx, ai, until);
      if (s) return s;
      last = s.error();
      // With the context over, the remaining addresses could only fail the same way.
      if (ctx.Done()) break;
    }
    Error cause = last.value_or(Error("no address"));
    std::optional<Error> kind = KindOfErrno(ErrnoOf(cause));
    // A deadline that passed in the context carries no errno from connect, so it is matched by its
    // error instead.
    if (!kind && Is(cause, ErrDeadlineExceeded)) kind = ErrTimeout;
    return Fail(DialError(network, address, cause, kind));
  };
}

DialFunc DialContext(DialFunc dialer) {
  return [dialer = std::move(dialer)](const Context& ctx, std::string_view network,
                                      std::string_view address) -> Result<Socket> {
    // Read at each dial, not when wrapping, so a dialer made earlier follows later changes of the
    // flag.
    if (Demo()) return Fail(ErrOutboundDisabled);
    return dialer(ctx, network, address);
  };
}

}  // namespace cv::netaccess
