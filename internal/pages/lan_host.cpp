/*
 * Picks the host, with its port where known, by which another device can reach this till. The
 * listen address is tested first, because a server bound to one address settles the answer
 * whatever the browser used. The LAN address is looked up last, and a failure there is the one
 * error a caller can get.
 */
#include "internal/pages/lan_host.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/base/text.h"
#include "internal/config/config.h"
#include "internal/languard/ip.h"
#include "internal/pages/deps.h"
#include "internal/tilllink/lanip.h"
#include "platform/http/http.h"

namespace cv::pages {

namespace {

// "host" or "host:port", IPv6 in brackets.
std::string joinHostPort(std::string_view host, std::string_view port, bool has_port) {
  // Once the port is split off, a colon left in the host marks IPv6, which needs brackets to keep
  // its last group apart from the port: "fe80::1" and "8080" give "[fe80::1]:8080".
  const bool v6 = host.find(':') != std::string_view::npos;
  if (!has_port) return std::string(host);
  return v6 ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
}

// The bound host when the server binds one address; empty when it listens on
// every address.
std::string boundHost(std::string_view listen_addr) {
  std::string_view host = listen_addr;
  if (auto hp = languard::SplitHostPort(listen_addr)) host = hp->first;
  if (host.empty()) return "";
  if (auto ip = languard::IP::Parse(host)) {
    const auto end = ip->bytes.begin() + (ip->v4 ? 4 : 16);
    if (std::all_of(ip->bytes.begin(), end, [](uint8_t b) { return b == 0; })) return "";
  }
  return std::string(host);
}

}  // namespace

Result<std::string> advertisableHost(std::string_view host_port, std::string_view listen_addr,
                                     std::string_view local_addr) {
  std::string_view host = host_port, port;
  bool has_port = false;
  if (auto hp = languard::SplitHostPort(host_port)) {
    host = hp->first;
    port = hp->second;
    has_port = true;
  }
  if (std::string bound = boundHost(listen_addr); !bound.empty()) {
    // local_addr already carries a port, so it is returned whole and the browser's port is not
    // added.
    if (!local_addr.empty()) return std::string(local_addr);
    return joinHostPort(bound, port, has_port);
  }
  auto ip = languard::IP::Parse(host);
  bool local = (ip && ip->IsLoopback()) || EqualFoldASCII(host, "localhost");
  if (!local) return std::string(host_port);
  auto lan = tilllink::IPv4();
  if (!lan) return Fail(lan.error());
  return joinHostPort(*lan, port, has_port);
}

Result<std::string> advertisableHost(const http::Request& r, const Deps& deps) {
  // Without a config the listen address is empty, which counts as listening on every address.
  return advertisableHost(r.host(), deps.Cfg ? std::string_view(deps.Cfg->ListenAddr) : std::string_view(),
                          r.local_addr());
}

}  // namespace cv::pages
