#pragma once
// The pinned client of pairing, joining and proofs: TLS 1.3 to one till,
// trusted by the pin of its key alone, one connection per request, redirects
// returned as they came. An empty pin trusts the key it meets and records its
// pin (first contact). Thread-safe.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/netaccess/http.h"

namespace cv::lantls {

class PinnedClient {
 public:
  // A zero or negative time-out means 10 s.
  PinnedClient(std::chrono::nanoseconds timeout, std::string pin);

  struct Answer {
    netaccess::Response resp;
    bool went_plain = false;  // the answer came over plain HTTP
  };
  // Sends the request over TLS (an "http" address goes to the same host and
  // port as "https"). On failure, plain_retry (when given) tells whether the
  // peer took the connection and failed the handshake before the request was
  // written, for a reason other than the pin. With allow_plain, no pin held
  // and an address that is not "https", such a request is sent once more over
  // plain HTTP; the answer says so and a WARN line names the host. With a pin
  // held a broken handshake is always an error.
  Result<Answer> Exchange(const Context& ctx, netaccess::Request& req, bool allow_plain = false,
                          bool* plain_retry = nullptr);
  // The pin of the key the last successful handshake presented.
  std::string Pin() const;

 private:
  std::chrono::nanoseconds timeout_;
  const std::string configured_;
  mutable std::mutex mu_;
  std::string pin_;
};

// The TLS form of a main till's plain base address: "http" becomes "https",
// host, port and path stay, one trailing "/" goes. None for an address that
// does not parse, has no host or is not "http".
std::optional<std::string> HTTPSBase(std::string_view base);

}  // namespace cv::lantls
