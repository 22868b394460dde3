#pragma once
// Binding the till's port: the configured address, or when it is busy one of
// the next twenty ports, then any free port, on the loopback interface when
// the configuration means all interfaces (so a busy port never moves the till
// onto an address other machines can reach).

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "platform/http/server.h"

namespace cv::server {

struct Bound {
  http::Listener listener;
  std::string addr;  // the listener's own address: "127.0.0.1:8081", "[::]:8080"
};

// In demo mode exactly the address ("demo mode binds exactly <addr>: ..."),
// otherwise through listenWithFallback.
Result<Bound> bindListener(std::string_view addr, bool demo);

// The address, else its fallbacks in order; the first bind error when all fail.
Result<Bound> listenWithFallback(std::string_view addr);

// The addresses tried after the configured one; none when its port is not a number.
std::vector<std::string> fallbackAddrs(std::string_view addr);

// Whether the bound address is not what the configuration asked for.
bool movedOffConfiguredAddr(std::string_view configured, std::string_view bound);

// Empty, or an unspecified IP address (0.0.0.0, ::); a host name never is.
bool isWildcardHost(std::string_view host);

// "host:port", "[v6]:port", ":port" into host and port; false when it is none of them.
bool splitHostPort(std::string_view addr, std::string& host, std::string& port);
// The inverse: a host holding a colon goes in square brackets.
std::string joinHostPort(std::string_view host, std::string_view port);

}  // namespace cv::server
