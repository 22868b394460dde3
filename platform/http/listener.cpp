/*
 * Opens listening TCP sockets, or takes over a descriptor that is already open, and wraps
 * connection descriptors in a Transport that doesn't block. Listen and FromFd both end in Adopt,
 * which asks the kernel which address the socket really has. A Listener owns its descriptor and
 * closes it on destruction; -1 marks one that owns nothing, after a move or Release. Transport
 * calls report bytes moved, end of stream, readiness to wait for, or an errno value.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/http/server.h"
#include "platform/http/sockaddr.h"

namespace cv::http {

// An IPv6 host is put in brackets to keep its colons apart from the port's, as in "[::1]:8080".
// Families other than IPv4 and IPv6 give "unknown".
std::string SockaddrText(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], host, sizeof host);
      return fmt::format("{}:{}", host, ntohs(in6->sin6_port));
    }
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(in6->sin6_port));
  }
  return "unknown";
}

int SockaddrPort(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(sa)->sin_port);
  if (sa->sa_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_port);
  return 0;
}

// Adopt constructs its Listener through this type.
struct ListenerAccess {
  static Listener Make(int fd, std::string a, int p) { return Listener(fd, std::move(a), p); }
};

namespace {

Error SysError(std::string_view what, int err) { return Errorf("{}: {}", what, std::strerror(err)); }

Result<Listener> Adopt(int fd);

}  // namespace

Result<Listener> Listener::Listen(std::string_view addr) {
  // The last colon splits host from port: "[::1]:80" gives "[::1]" and "80".
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return Fail(Errorf("listen tcp {}: missing port in address", addr));
  std::string host(addr.substr(0, colon));
  std::string port(addr.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    // getaddrinfo takes an IPv6 address without its brackets.
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    // Without brackets, "::1:80" could be an address alone or an address and a port, so it is
    // refused.
    return Fail(Errorf("listen tcp {}: too many colons in address", addr));
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  hints.ai_family = AF_UNSPEC;
  bool wildcard = host.empty();
  // An empty host, as in ":8080", asks for the IPv6 wildcard first; IPv4 is tried when that
  // look-up fails.
  if (wildcard) hints.ai_family = AF_INET6;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(wildcard ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0 && wildcard) {
    hints.ai_family = AF_INET;
    rc = getaddrinfo(nullptr, port.c_str(), &hints, &res);
  }
  if (rc != 0) return Fail(Errorf("listen tcp {}: {}", addr, gai_strerror(rc)));
  std::optional<Error> last;
  // The first address that binds and listens wins. Errors of earlier ones are then dropped; if
  // none works, the last error is returned.
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = SysError(fmt::format("listen tcp {}: socket", addr), errno);
      continue;
    }
    int one = 1, zero = 0;
    // Lets a restarted server bind while connections of the previous one are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // ":port" serves IPv4 and IPv6 alike, as one socket.
    if (wildcard && ai->ai_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
      last = SysError(fmt::format("listen tcp {}: bind", addr), errno);
      ::close(fd);
      continue;
    }
    freeaddrinfo(res);
    return Adopt(fd);
  }
  freeaddrinfo(res);
  return Fail(last.value_or(Errorf("listen tcp {}: no address", addr)));
}

// Takes ownership of fd at once: it is closed even when this fails.
Result<Listener> Listener::FromFd(int fd) { return Adopt(fd); }

namespace {
Result<Listener> Adopt(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    // Saved first, since close may overwrite errno.
    int err = errno;
    ::close(fd);
    return Fail(SysError("listener address", err));
  }
  const auto* sa = reinterpret_cast<const sockaddr*>(&ss);
  // For a socket bound to port 0, this is the port the kernel picked.
  return ListenerAccess::Make(fd, SockaddrText(sa), SockaddrPort(sa));
}
}  // namespace

Listener::Listener(Listener&& o) noexcept : fd_(o.fd_), addr_(std::move(o.addr_)), port_(o.port_) { o.fd_ = -1; }

Listener& Listener::operator=(Listener&& o) noexcept {
  // Without this check a self-move would close the descriptor and then mark it as gone.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    addr_ = std::move(o.addr_);
    port_ = o.port_;
    o.fd_ = -1;
  }
  return *this;
}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

// The caller must now close the descriptor; the address and port stay readable here.
int Listener::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

namespace {

class TCPTransport : public Transport {
 public:
  explicit TCPTransport(int fd) : fd_(fd) {}
  ~TCPTransport() override { ::close(fd_); }
  int fd() const override { return fd_; }
  // len must be above zero: recv returns 0 for an empty buffer too, which would be taken for end
  // of stream.
  Io ReadSome(char* buf, size_t len) override {
    for (;;) {
      ssize_t n = ::recv(fd_, buf, len, MSG_DONTWAIT);
      if (n > 0) return {.n = static_cast<size_t>(n)};
      if (n == 0) return {.eof = true};
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return {.want = Want::kRead};
      return {.err = errno};
    }
  }
  Io WriteSome(const char* buf, size_t len) override {
    for (;;) {
      // MSG_NOSIGNAL makes a write to a closed connection fail with EPIPE instead of raising
      // SIGPIPE. Fewer than len bytes may be taken, so the caller sends the rest.
      ssize_t n = ::send(fd_, buf, len, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) return {.n = static_cast<size_t>(n)};
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return {.want = Want::kWrite};
      return {.err = errno};
    }
  }
  bool CanSendFile() const override { return true; }

 private:
  int fd_;
};

}  // namespace

std::unique_ptr<Transport> NewTCPTransport(int fd) {
  int flags = fcntl(fd, F_GETFL);
  // recv and send above ask not to block on each call; calls without such a flag, sendfile among
  // them, depend on the descriptor's own mode.
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int one = 1;
  // Turns off Nagle's algorithm, so a small write isn't held back until earlier data is
  // acknowledged.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return std::make_unique<TCPTransport>(fd);
}

}  // namespace cv::http
