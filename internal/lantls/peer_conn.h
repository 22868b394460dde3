#pragma once
// Raw outbound connections to another till: TCP, then TLS 1.3 checked by pin
// (no chain, expiry or name), or ordinary verified TLS for other hosts, for
// the till link's WebSocket; requests go through libcurl (pinned_client.h,
// peer_transport.h). The address parts and the request body those share.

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

// What happened on the way: the TCP connection was made.
struct DialTrace {
  bool connected = false;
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

// Constant-time comparison of two pins.
bool pinsEqual(std::string_view a, std::string_view b);

}  // namespace cv::lantls
