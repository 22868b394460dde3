#pragma once
// The link's WebSocket: Boost.Beast's stream over one connection that a
// reader and a writer share (each waits on the network without holding up
// the other), the accepting side's upgrade on the till's one port, and the
// dialling side's upgrade through the peer transport's routing.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/netaccess/http.h"
#include "internal/tilllink/peer.h"

namespace cv::http {
class Conn;
class Request;
class ResponseWriter;
}  // namespace cv::http

namespace cv::tilllink {

// A refused link upgrade: "fleetlink: link refused: HTTP <status>".
struct DialError {
  int Status = 0;
  nanoseconds RetryAfter{};  // a positive whole number of seconds, at most 3600
  std::string Code;          // {"error":{"code":…}} of the refusal's first 4096 bytes
};

// Accepts the upgrade of r (an "Origin" naming another host is refused with
// 403); a refused or failed upgrade has been answered and comes back as the error.
Result<std::unique_ptr<Conn>> AcceptWebSocket(http::ResponseWriter& w, http::Request& r, int64_t read_limit);

// Dials the link address (ws:// or wss://) with the bearer in "Authorization".
Result<std::unique_ptr<Conn>> dial(const Context& ctx, std::string_view url, std::string_view bearer,
                                   int64_t read_limit);

// Dials a link address over TLS pinned to pin (none: the key met first) with
// the given headers: a device's waiting pairing link.
Result<std::unique_ptr<Conn>> dialPinned(const Context& ctx, std::string_view url, std::string_view pin,
                                         std::vector<netaccess::Header> headers, int64_t read_limit);

// The accepting side's half of the upgrade on a connection the server handed
// over, for the request's Sec-WebSocket-Key (AcceptWebSocket checked the
// request before): the answer is written within 10 s.
Result<std::unique_ptr<Conn>> acceptOn(std::unique_ptr<http::Conn> c, std::string_view key, int64_t read_limit);

// The dialling side's half over a connection made to the url's host (pin: of
// the key its TLS presented, empty without TLS): the upgrade with these fields
// added and its answer, before the deadline. A refusal is a DialError.
Result<std::unique_ptr<Conn>> upgradeOn(std::unique_ptr<http::Conn> c, std::string_view url, std::string pin,
                                        std::vector<netaccess::Header> headers, int64_t read_limit,
                                        std::chrono::steady_clock::time_point deadline);

// The code of a refusal body, empty when it holds none.
std::string refusalCode(std::string_view body);
// The "Retry-After" of a refusal.
nanoseconds retryAfterOf(std::string_view value);

}  // namespace cv::tilllink
