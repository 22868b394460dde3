#pragma once
// Outbound connections to another till: TCP, then TLS 1.3 checked by pin (no
// chain, expiry or name), or ordinary verified TLS for other hosts, and one
// HTTP/1.1 exchange over such a connection. The pinned client, the peer
// transport and the till link's dial all open their connections here.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/netaccess/http.h"
#include "platform/http/response.h"

namespace cv::lantls {

// "lantls: certificate does not match the pinned main till"; callers test for it with Is.
extern const Error ErrPinMismatch;
// "lantls: server sent no certificate"
extern const Error ErrNoCertificate;

enum class TLSMode { kNone, kPinned, kVerified };

// The pins a pinned connection accepts: pin, or next when not empty. An empty
// pin accepts any key (first contact) and records its pin.
struct PinSet {
  std::string pin;
  std::string next;
  bool operator==(const PinSet&) const = default;
};

// What happened on the way: the TCP connection was made; the request was
// written; a first byte of the answer arrived.
struct DialTrace {
  bool connected = false;
  bool written = false;
  bool answered = false;
};

struct Dialed {
  std::unique_ptr<http::Conn> conn;
  std::string pin;  // of the presented key; empty without TLS
  int fd = -1;      // the socket under conn, owned by it; for readiness checks only
};

// Connects to host:port before the deadline. In demo mode fails with
// netaccess::ErrOutboundDisabled before touching the network.
Result<Dialed> DialConn(const Context& ctx, std::string_view host, std::string_view port, TLSMode tls,
                        const PinSet& pins, std::chrono::steady_clock::time_point deadline, DialTrace* trace);

// The parts of an address that a connection needs.
struct URLParts {
  std::string scheme;  // lower case
  std::string host;    // without brackets
  std::string port;    // the explicit port, or the scheme's default
  std::string target;  // path and query, "/" at least
  std::string authority;  // host[:port] as written, for the Host header
};
Result<URLParts> splitURL(std::string_view url);
// "443" for https and wss, else "80".
std::string_view defaultPort(std::string_view scheme);

// The request's body read to its end (and closed); empty without one.
Result<std::string> drainBody(netaccess::Request& req);

// Writes one request over the connection and reads its answer. Bodies are
// kept up to req.max_response_body bytes; the rest is not read. A 101 answer
// ends after its header; what the server sent past it comes back in leftover.
// With a sink, a 2xx body goes to it piece by piece instead (see
// netaccess::Request::body_sink).
// With read_idle above zero, each read of the answer waits at most that long.
// Without keep_alive the request asks the server to close the connection;
// with it, reusable says whether the connection may carry another request
// (an HTTP/1.1 answer read exactly to its end, without "Connection: close").
struct Exchanged {
  netaccess::Response resp;
  std::string leftover;
  bool reusable = false;
};
Result<Exchanged> exchangeOver(http::Conn& c, std::string_view method, const URLParts& u,
                               const std::vector<netaccess::Header>& headers, std::string_view body,
                               size_t max_body, std::chrono::steady_clock::time_point deadline, DialTrace* trace,
                               bool keep_alive = false,
                               const std::function<Result<void>(std::string_view)>* sink = nullptr,
                               std::chrono::milliseconds read_idle = {});

// Constant-time comparison of two pins.
bool pinsEqual(std::string_view a, std::string_view b);

}  // namespace cv::lantls
