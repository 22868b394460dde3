#pragma once
// The address another device on the shop network should use for this till.

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace cv::http {
class Request;
}

namespace cv::pages {

struct Deps;

// From the "host:port" the browser reached the till by. listen_addr is the
// address the till's server binds ("host:port"; an empty host, 0.0.0.0 or ::
// for every address) and local_addr this end of the browser's connection
// ("ip:port", IPv6 in brackets; empty when not known).
//
// A till bound to one address is reached there only, so it offers that
// address: local_addr, or the bound host with the browser's port. A till that
// listens on every address offers what the browser used, except that a
// loopback host or "localhost" becomes this till's LAN IPv4 address (IPv6 in
// brackets).
Result<std::string> advertisableHost(std::string_view host_port, std::string_view listen_addr,
                                     std::string_view local_addr);

// The same for the request that asks, at the address the till was told to
// listen on.
Result<std::string> advertisableHost(const http::Request& r, const Deps& deps);

}  // namespace cv::pages
