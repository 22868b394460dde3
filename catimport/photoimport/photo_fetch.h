#pragma once
// Photos from the web: "https" on port 443 only, every network address a
// download connects to (each address of a name, and each of at most two
// redirects) tested against the block list of private, local and
// special-purpose ranges before the connection is made, no proxy, no
// connection reuse, response headers capped at 64 KiB, and refused in demo
// mode. libcurl stays inside the source file. A Fetcher may be shared
// between threads.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace cv::photoimport {

// Whether a network address (IPv4 or IPv6 text) is refused; an invalid one is.
bool BlockedIP(std::string_view address);
// Whether an address may be fetched before it is connected to: https, a host,
// no user information, no port but 443, and an IP literal host not blocked.
// ErrAddressNotAllowed otherwise.
Status checkURL(std::string_view url);

// What the transport trusts and where it connects: the system's anchors and
// name resolution unless a test gives its own (ConnectTo entries are curl's
// "host:port:connect-host:connect-port", so that a loopback server stands in
// for a name on port 443; the address test still sees every address).
struct FetchTLS {
  std::string CAFile;
  std::vector<std::string> ConnectTo;
};

// The interface the photo run fetches through.
class URLFetcher {
 public:
  virtual ~URLFetcher() = default;
  // ErrAddressNotAllowed, ErrDownloadFailed or ErrFileTooBig on failure.
  virtual Result<std::string> Fetch(const Context& ctx, std::string_view url, int64_t max) const = 0;
};

class Fetcher final : public URLFetcher {
 public:
  Result<std::string> Fetch(const Context& ctx, std::string_view url, int64_t max) const override;

 private:
  friend Fetcher newFetcher(std::function<bool(std::string_view)> blocked, FetchTLS tls);
  Fetcher(std::function<bool(std::string_view)> blocked, FetchTLS tls)
      : blocked_(std::move(blocked)), tls_(std::move(tls)) {}
  std::function<bool(std::string_view)> blocked_;
  FetchTLS tls_;
};

// The screen's is newFetcher(BlockedIP, {}).
Fetcher newFetcher(std::function<bool(std::string_view)> blocked, FetchTLS tls = {});

}  // namespace cv::photoimport
