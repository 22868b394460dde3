/*
 * Turns the machine's network interfaces into the list of addresses to sweep. realLocalSubnetHosts
 * takes the interfaces from the hooks, so tests can supply their own, keeps the IPv4 networks of
 * an allowed size and expands each through hostsIn. Addresses and masks travel as text and are
 * parsed again here.
 */
#include "internal/discovery/local_subnets.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <unordered_set>

#include "internal/base/oserror.h"

namespace cv::discovery {

namespace {

// Both bounds are included: a /30 has 2 hosts, a /24 has 254.
constexpr int kNarrowestPrefix = 30;
constexpr int kWidestPrefix = 24;

// The caller must pass an IPv4 or IPv6 address: whatever is not AF_INET is read as IPv6.
std::string addrText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  } else {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

uint32_t toUint(const languard::IP& ip) {
  return (uint32_t{ip.bytes[0]} << 24) | (uint32_t{ip.bytes[1]} << 16) | (uint32_t{ip.bytes[2]} << 8) |
         uint32_t{ip.bytes[3]};
}

// The prefix length of a 32-bit mask written as IPv4 text, when its ones are
// one unbroken run from the top.
std::optional<int> plainPrefix(const std::string& mask) {
  in_addr m{};
  if (inet_pton(AF_INET, mask.c_str(), &m) != 1) return std::nullopt;
  uint32_t bits = ntohl(m.s_addr);
  int ones = 0;
  while (ones < 32 && (bits & (0x80000000u >> ones))) ++ones;
  uint32_t plain = ones == 0 ? 0 : ~uint32_t{0} << (32 - ones);
  if (bits != plain) return std::nullopt;
  return ones;
}

}  // namespace

Result<std::vector<NetInterface>> systemInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Fail(OSError("getifaddrs", "", errno));
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owned(list, freeifaddrs);
  std::vector<NetInterface> out;
  for (const ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
    // getifaddrs gives one entry per address, so entries of the same name are gathered into one
    // interface.
    auto it = std::find_if(out.begin(), out.end(), [&](const NetInterface& n) { return n.name == ifa->ifa_name; });
    if (it == out.end()) {
      out.push_back(NetInterface{.name = ifa->ifa_name,
                                 .up = (ifa->ifa_flags & IFF_UP) != 0,
                                 .loopback = (ifa->ifa_flags & IFF_LOOPBACK) != 0});
      it = out.end() - 1;
    }
    // Checked after the interface is recorded, so one without an address is still listed.
    if (!ifa->ifa_addr || !ifa->ifa_netmask) continue;
    int family = ifa->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    it->addrs.push_back(IfAddr{.ip = addrText(ifa->ifa_addr), .mask = addrText(ifa->ifa_netmask)});
  }
  return out;
}

std::vector<std::string> hostsIn(const languard::Network& network) {
  std::vector<std::string> out;
  // Keeps the shift below 32 and size - 2 above zero.
  if (!network.addr.v4 || network.bits < 1 || network.bits > 30) return out;
  uint32_t size = uint32_t{1} << (32 - network.bits);
  uint32_t first = toUint(network.addr) & ~(size - 1);
  out.reserve(size - 2);
  for (uint32_t h = first + 1; h < first + size - 1; ++h) {
    in_addr a{htonl(h)};
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    out.emplace_back(buf);
  }
  return out;
}

Result<std::vector<std::string>> realLocalSubnetHosts(const Hooks& hooks) {
  auto interfaces = hooks.interfaces();
  if (!interfaces) return Fail(interfaces.error());
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& nic : *interfaces) {
    if (!nic.up || nic.loopback) continue;
    for (const auto& a : nic.addrs) {
      auto ip = languard::IP::Parse(a.ip);
      if (!ip || !ip->v4) continue;
      auto prefix = plainPrefix(a.mask);
      if (!prefix || *prefix < kWidestPrefix || *prefix > kNarrowestPrefix) continue;
      std::string own = ip->String();
      for (auto& host : hostsIn(languard::Network{.addr = *ip, .bits = *prefix})) {
        if (host == own || seen.contains(host)) continue;
        // Copied into the set before the move below empties it.
        seen.insert(host);
        out.push_back(std::move(host));
      }
    }
  }
  return out;
}

}  // namespace cv::discovery
