#pragma once
// The LAN guard. The till's web interface is meant for the machine it runs on:
// other devices on the shop's network may reach only the routes meant for
// them (the peer API between tills, the public self-order and tracking pages,
// the static files those load, the health probe). Every other route answers
// 403 to a client that is neither this machine nor inside a network the shop
// allowed with "CV_UI_ALLOW_CIDRS". The client is the connection's direct
// peer; no forwarding header is looked at. Routes let through still pass
// sign-in and their own checks.
//
// Before that, the guard answers 421 to a request whose Host names neither
// loopback, nor one of the till's own addresses, nor an allowed network, nor a
// ".local" name: a web page opened on the till cannot rebind a name of its own
// to the till and reach it as if it were local.
//
// The allowed networks are fixed when the guard is made. Safe from any thread.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/languard/ip.h"
#include "internal/languard/own_addr.h"
#include "platform/http/response.h"

namespace cv::languard {

using Networks = std::vector<Network>;

// The entries of "CV_UI_ALLOW_CIDRS" (the value split at every comma), in
// order: blank ones skipped, a bare address a network of its own, a block in
// prefix notation with its host bits cleared. The first bad entry fails the
// whole list: "CV_UI_ALLOW_CIDRS: %q is not an IP or CIDR", or "... is wider
// than /8".
Result<Networks> ParseCIDRs(std::span<const std::string> entries);
// The configuration value parsed. When it cannot be, the error is logged with
// "— ignoring CV_UI_ALLOW_CIDRS; only this machine can open the till" and no
// network is allowed.
Networks NetworksFromConfig(std::string_view value);

// The guard over the system's own addresses, with a cache of its own.
http::Middleware New(Networks networks);
http::Middleware newWithOwn(Networks networks, AddrSource own);

// The paths every device of the network may reach; only in canonical form.
bool lanPath(std::string_view path);
// Whether the client address ("ip:port", "[v6]:port") is this machine or
// inside an allowed network.
bool local(std::string_view client_addr, const Networks& networks, ownAddrCache& own);

// Whether a Host header names this machine or an allowed address:
// "localhost", loopback, an allowed network, one of the own addresses.
bool HostAllowed(std::string_view host, const Networks& networks);
bool hostAllowed(std::string_view host, const Networks& networks, ownAddrCache& own);
// What the guard answers to: HostAllowed, or a name under ".local" (how
// other tills and kiosks find the till by mDNS).
bool hostServed(std::string_view host, const Networks& networks, ownAddrCache& own);

// Go's path.Clean of a rooted path: no repeated slashes, "." or ".."
// elements, or trailing slash.
std::string cleanPath(std::string_view path);

}  // namespace cv::languard
