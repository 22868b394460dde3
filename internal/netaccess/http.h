#pragma once
// Outbound HTTP(S): requests, responses, the transport that carries them, and
// the client that bounds them in time. Every outbound HTTP client of the till
// sends through a guardTransport, so that demo mode stops all of them in one
// place. libcurl stays inside the default transport's source file.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace cv::netaccess {

// Failures of the network itself, as transports report them (wrapped, with the
// platform's text beside them). Callers test them with Is.
extern const Error ErrDNS;                  // "name resolution failed"
extern const Error ErrTimeout;              // "timeout"
extern const Error ErrNetworkUnreachable;   // "network is unreachable"
extern const Error ErrHostUnreachable;      // "host is unreachable"
extern const Error ErrConnectionRefused;    // "connection refused"
extern const Error ErrTLS;                  // "tls handshake failed"
extern const Error ErrBadRequest;           // "request cannot be sent": malformed URL or unsupported scheme

// A request body that is read once and closed after the request, sent or not.
class Body {
 public:
  virtual ~Body() = default;
  // Up to n bytes into buf; 0 at the end.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  virtual void Close() = 0;
};
std::shared_ptr<Body> StringBody(std::string data);

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::shared_ptr<Body> body;  // none for a request without one
  int64_t content_length = -1;  // of the body; -1 when unknown
  // At most this many bytes of the response body are kept; the rest is not read.
  size_t max_response_body = std::numeric_limits<size_t>::max();
  // When set, the pinned LAN client hands a 2xx answer's body to it piece by
  // piece instead of keeping it (max_response_body still bounds it); a
  // failure it answers ends the exchange with that failure. So does the curl
  // transport, after on_head.
  std::function<Result<void>(std::string_view)> body_sink;
  // The curl transport with a body_sink: a 2xx answer's status and headers,
  // once, before the first byte of its body; a failure ends the exchange.
  std::function<Result<void>(int status, const std::vector<Header>& headers)> on_head;
  // Above zero: the pinned LAN client fails the exchange when the answer
  // leaves it waiting this long for its next bytes (a stream gone silent).
  std::chrono::milliseconds read_idle{0};
  // When set, the curl transports (and the peer and pinned clients over
  // them) call it each time the request is about to go out on a connection,
  // made or kept, before its first byte is written: what must be on record
  // before the other side can have the request. A failure ends the exchange
  // with that failure, the request unsent. A request that never reached a
  // connection (refused, unreachable, never answered while connecting) never
  // calls it.
  std::function<Result<void>()> before_send;
};

struct Response {
  int status = 0;
  std::vector<Header> headers;
  std::string body;
  // The first header of that name (any letter case); empty when none.
  std::string_view Get(std::string_view name) const;
};

// A POST of a JSON text with its "Content-Type" and length.
Request JSONPost(std::string url, std::string json);

// Carries one request to its server. Implementations are safe for concurrent use.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual Result<Response> RoundTrip(const Context& ctx, Request& req) = 0;
  virtual void CloseIdleConnections() {}
};

// The platform's transport: libcurl, one connection per request, redirects not
// followed, system proxy settings and trust store.
std::shared_ptr<Transport> DefaultTransport();

// The outbound guard: in demo mode it closes the request's body and fails with
// ErrOutboundDisabled before any network activity; otherwise the base
// transport (the default one when none) carries the request unchanged.
class guardTransport final : public Transport {
 public:
  explicit guardTransport(std::shared_ptr<Transport> base = nullptr) : base_(std::move(base)) {}
  Result<Response> RoundTrip(const Context& ctx, Request& req) override;
  void CloseIdleConnections() override;

 private:
  std::shared_ptr<Transport> base_;
};

// A transport and an overall time limit for each request (none when zero).
// Copyable; copies share the transport.
class Client {
 public:
  explicit Client(std::shared_ptr<Transport> transport, std::chrono::nanoseconds timeout = {})
      : transport_(std::move(transport)), timeout_(timeout) {}
  Result<Response> Do(const Context& ctx, Request& req) const;
  const std::shared_ptr<Transport>& transport() const { return transport_; }

 private:
  std::shared_ptr<Transport> transport_;
  std::chrono::nanoseconds timeout_;
};

// A client over the guard around the default transport, with that time limit.
Client NewClient(std::chrono::nanoseconds timeout);

}  // namespace cv::netaccess
