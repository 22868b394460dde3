#pragma once
// The platform's transport (http.h's DefaultTransport) trusting other anchors
// or reaching names elsewhere, for a service whose peers the till is told
// about, and for loopback fakes that stand in for outside services; and the
// same transport for the till's own peers on the shop's network: TLS pinned
// to a till's key, connections kept between requests, or connections made by
// a dialer of the caller's.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/netaccess/dial.h"
#include "internal/netaccess/http.h"

namespace cv::netaccess {

// "tls: the server's key is not one of the pinned keys"; beside ErrTLS.
extern const Error ErrKeyNotPinned;

// TLS to another till: TLS 1.3 with HTTP/1.1 as the only application
// protocol, the server trusted by the pin of its key (64 lower-case hex digits
// of the SHA-256 of its SubjectPublicKeyInfo), never by a chain or a name.
struct PinnedPeer {
  // The keys accepted (a till's pin, and its next one); none: any key (first
  // contact), which OnPin then names.
  std::vector<std::string> Pins;
  // Called with the pin of the key a connection's server presented.
  std::function<void(std::string_view pin)> OnPin;
};

struct CurlOptions {
  std::string CAFile;                // PEM anchors in place of the system's; empty: the system's
  std::vector<std::string> Resolve;  // "host:port:address" entries that bypass name resolution
  bool NoProxy = false;              // never a proxy, whatever the environment says
  // Fails a request whose response headers have not begun within this time
  // ("no response headers within 30s", a timeout); zero: no such bound.
  std::chrono::milliseconds HeaderWait{0};
  // Opens each connection to the URL's "host:port" through this dialer
  // instead of libcurl's own connect, so that the caller's guard and hooks
  // stand in front of it (the context is the request's).
  DialFunc Dial;
  // Every request over pinned TLS: an "http" URL goes to the same host and
  // port as "https" would. Never through a proxy.
  std::shared_ptr<const PinnedPeer> Pinned;
  // A connection is kept after its answer for the next request to the same
  // host and port, up to this long idle (a few per transport); zero: one
  // connection per request. A kept connection that died is replaced by a
  // fresh one, and a request that had gone out on it is sent again only when
  // its method is one a server may see twice; a request that went out is
  // never failed as one not sent (refused, unreachable, TLS), whatever the
  // fresh connection met.
  std::chrono::seconds KeepIdle{0};
};
std::shared_ptr<Transport> NewCurlTransport(CurlOptions opts);

}  // namespace cv::netaccess
