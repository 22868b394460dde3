#include "internal/lantls/peer_conn.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <cerrno>
#include <cstring>

#include "internal/base/text.h"
#include "internal/lantls/openssl_util.h"
#include "internal/lantls/tls_transport.h"
#include "internal/netaccess/netaccess.h"

namespace cv::lantls {

const Error ErrPinMismatch("lantls: certificate does not match the pinned main till");
const Error ErrNoCertificate("lantls: server sent no certificate");

namespace {

using Steady = std::chrono::steady_clock;

bool waitFd(int fd, short events, Steady::time_point deadline) {
  pollfd p{.fd = fd, .events = events, .revents = 0};
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Steady::now()).count();
    if (left <= 0) return false;
    int rc = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 1 << 30)));
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return true;
  }
}

Steady::time_point earlier(const Context& ctx, Steady::time_point deadline) {
  auto d = ctx.Deadline();
  return d && *d < deadline ? *d : deadline;
}

Result<int> connectTCP(std::string_view host, std::string_view port, Steady::time_point deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string h(host), p(port);
  if (int rc = ::getaddrinfo(h.c_str(), p.c_str(), &hints, &res); rc != 0) {
    return Fail(Errorw(fmt::format("dial {}:{}: {}: {}", h, p, netaccess::ErrDNS, gai_strerror(rc)), {netaccess::ErrDNS}));
  }
  std::optional<Error> last;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) continue;
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      if (!waitFd(fd, POLLOUT, deadline)) {
        ::close(fd);
        last = Errorw(fmt::format("dial {}:{}: {}", h, p, netaccess::ErrTimeout), {netaccess::ErrTimeout});
        break;
      }
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      rc = err == 0 ? 0 : -1;
      errno = err;
    }
    if (rc == 0) {
      ::freeaddrinfo(res);
      return fd;
    }
    int err = errno;
    ::close(fd);
    const Error& kind = err == ECONNREFUSED   ? netaccess::ErrConnectionRefused
                        : err == ENETUNREACH ? netaccess::ErrNetworkUnreachable
                                             : netaccess::ErrHostUnreachable;
    last = Errorw(fmt::format("dial {}:{}: {}: {}", h, p, kind, std::strerror(err)), {kind});
  }
  ::freeaddrinfo(res);
  return Fail(last ? *last : Error(fmt::format("dial {}:{}: no address", h, p)));
}

Result<SslCtxPtr> clientContext(TLSMode mode) {
  freeThreadStateAtThreadExit();
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return Fail(OpenSSLError("lantls: tls client settings"));
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  if (mode == TLSMode::kPinned) {
    // Tills trust each other's keys by pin: the chain and the name are not examined.
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_alpn_protos(ctx.get(), kALPN, sizeof kALPN);
  } else {
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_default_verify_paths(ctx.get());
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  }
  return ctx;
}

Error tlsError(std::string_view host, std::string_view detail) {
  return Errorw(fmt::format("{}: {} ({})", netaccess::ErrTLS, host, detail), {netaccess::ErrTLS});
}

}  // namespace

bool pinsEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string_view defaultPort(std::string_view scheme) {
  return scheme == "https" || scheme == "wss" ? "443" : "80";
}

Result<URLParts> splitURL(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u || u->host().empty()) return Fail(Errorw(fmt::format("{}: {}", netaccess::ErrBadRequest, url), {netaccess::ErrBadRequest}));
  URLParts p;
  p.scheme = ToLowerASCII(std::string(u->scheme()));
  p.host = u->host_type() == boost::urls::host_type::ipv6 ? std::string(u->encoded_host_address())
                                                          : std::string(u->encoded_host());
  if (!p.host.empty() && p.host.front() == '[') p.host = p.host.substr(1, p.host.size() - 2);
  p.port = u->has_port() ? std::string(u->port()) : std::string(defaultPort(p.scheme));
  p.authority = std::string(u->encoded_host_and_port());
  p.target = std::string(u->encoded_path());
  if (p.target.empty()) p.target = "/";
  if (u->has_query()) p.target += "?" + std::string(u->encoded_query());
  return p;
}

Result<Dialed> DialConn(const Context& ctx, std::string_view host, std::string_view port, TLSMode tls,
                        const PinSet& pins, Steady::time_point deadline, DialTrace* trace) {
  if (netaccess::Demo()) return Fail(netaccess::ErrOutboundDisabled);
  deadline = earlier(ctx, deadline);
  auto fd = connectTCP(host, port, deadline);
  if (!fd) return Fail(fd.error());
  if (trace) trace->connected = true;
  std::string remote = fmt::format("{}:{}", host, port);
  if (tls == TLSMode::kNone) {
    return Dialed{.conn = http::NewStreamConn(http::NewTCPTransport(*fd), "", remote), .pin = "", .fd = *fd};
  }
  auto sctx = clientContext(tls);
  if (!sctx) {
    ::close(*fd);
    return Fail(sctx.error());
  }
  SSL* ssl = SSL_new(sctx->get());
  if (!ssl) {
    ::close(*fd);
    return Fail(OpenSSLError("lantls: tls client"));
  }
  std::string h(host);
  if (tls == TLSMode::kVerified) {
    SSL_set_tlsext_host_name(ssl, h.c_str());
    SSL_set1_host(ssl, h.c_str());
  }
  auto t = newTLSClientTransport(*fd, ssl);  // owns fd and ssl from here on
  if (!t) return Fail(OpenSSLError("lantls: tls client"));
  for (;;) {
    ERR_clear_error();
    int rc = SSL_do_handshake(ssl);
    if (rc == 1) break;
    int code = SSL_get_error(ssl, rc);
    if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
      if (ctx.Done() || !waitFd(t->fd(), code == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) {
        return Fail(Errorw(fmt::format("{}: {} (handshake)", netaccess::ErrTimeout, h), {netaccess::ErrTimeout, netaccess::ErrTLS}));
      }
      continue;
    }
    std::string detail = OpenSSLError("handshake").message();
    return Fail(tlsError(h, detail));
  }
  std::string pin;
  X509* peer = SSL_get0_peer_certificate(ssl);
  if (!peer) return Fail(ErrNoCertificate);
  auto p = pinOfPublicKey(X509_get0_pubkey(peer));
  if (!p) return Fail(p.error());
  pin = *p;
  if (tls == TLSMode::kPinned && !pins.pin.empty() && !pinsEqual(pin, pins.pin) &&
      (pins.next.empty() || !pinsEqual(pin, pins.next))) {
    return Fail(ErrPinMismatch);
  }
  const int sock = t->fd();
  return Dialed{.conn = http::NewStreamConn(std::shared_ptr<http::Transport>(std::move(t)), "", remote),
                .pin = std::move(pin),
                .fd = sock};
}

Result<std::string> drainBody(netaccess::Request& req) {
  if (!req.body) return std::string();
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = req.body->Read(buf, sizeof buf);
    if (!n) {
      req.body->Close();
      return Fail(Wrap(n.error(), "read request body"));
    }
    if (*n == 0) break;
    out.append(buf, *n);
  }
  req.body->Close();
  return out;
}

}  // namespace cv::lantls
