#pragma once
// The hosts of the till's own IPv4 networks, the only addresses the sweep
// ever dials: networks of interfaces that are up and not loopback, with a
// prefix from /24 to /30. Wider networks, /31, /32 and IPv6 are never swept.

#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/discovery/hooks.h"
#include "internal/languard/ip.h"

namespace cv::discovery {

// The machine's interfaces in the system's order (getifaddrs).
Result<std::vector<NetInterface>> systemInterfaces();

// The host addresses of one IPv4 network: its address plus one up to its
// broadcast address minus one, ascending.
std::vector<std::string> hostsIn(const languard::Network& network);

// The hosts to sweep, in the order met: the interfaces' own addresses and
// repeats left out. An error when the interfaces cannot be listed.
Result<std::vector<std::string>> realLocalSubnetHosts(const Hooks& hooks);

}  // namespace cv::discovery
