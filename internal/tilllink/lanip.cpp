/*
 * Finds the IPv4 addresses at which other tills could reach this one. IPv4s asks listInterfaces
 * first and passes each address text through usable; only when nothing survives does it try the
 * probe targets through dialUDP, and then it returns at most one address. IPv4 formats the front
 * of that result or fails with a message. Both hooks are globals read without a lock, so replace
 * them only while no call is running.
 */
#include "internal/tilllink/lanip.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <map>

namespace cv::tilllink {

namespace {

// The mDNS group first; then a globally routed address (nothing is sent to either).
constexpr const char* kProbeTargets[] = {"224.0.0.251:5353", "192.0.2.1:80"};

std::optional<IPv4Addr> usable(std::string text) {
  if (auto slash = text.find('/'); slash != std::string::npos) text.resize(slash);
  IPv4Addr a{};
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    // in_addr holds network byte order, so a[0] is the first octet, as the range checks below and
    // the dotted output expect.
    std::memcpy(a.data(), &v4, 4);
  } else if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(v6.s6_addr, kMapped, 12) != 0) return std::nullopt;
    std::memcpy(a.data(), v6.s6_addr + 12, 4);
  } else {
    return std::nullopt;
  }
  if (a[0] == 127 || (a[0] == 169 && a[1] == 254) || a == IPv4Addr{0, 0, 0, 0}) return std::nullopt;
  return a;
}

std::optional<std::vector<NetInterface>> systemInterfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::vector<NetInterface> out;
  std::map<std::string, size_t> at;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // getifaddrs yields an entry per address, so a name can recur. The map keeps each name's index
    // in out, taken before the push, which preserves first-seen order.
    auto [it, fresh] = at.try_emplace(i->ifa_name, out.size());
    if (fresh) {
      out.push_back({.up = (i->ifa_flags & IFF_UP) != 0,
                     .loopback = (i->ifa_flags & IFF_LOOPBACK) != 0,
                     .addrs = std::vector<std::string>{}});
    }
    // An interface without an address stays listed, with an empty addrs.
    if (!i->ifa_addr) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    if (i->ifa_addr->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, buf, sizeof buf);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, buf, sizeof buf);
    } else {
      continue;
    }
    out[it->second].addrs->push_back(buf);
  }
  freeifaddrs(list);
  return out;
}

std::optional<std::string> systemDialUDP(const std::string& target) {
  auto colon = target.rfind(':');
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(std::stoi(target.substr(colon + 1))));
  if (inet_pton(AF_INET, target.substr(0, colon).c_str(), &to.sin_addr) != 1) return std::nullopt;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  sockaddr_in local{};
  socklen_t len = sizeof local;
  // Connecting a UDP socket sends no packet; it makes the kernel choose a route and local address,
  // which getsockname reads. Without a route out stays empty.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &local.sin_addr, buf, sizeof buf);
    out = buf;
  }
  ::close(fd);
  return out;
}

}  // namespace

std::function<std::optional<std::vector<NetInterface>>()> listInterfaces = systemInterfaces;
std::function<std::optional<std::string>(const std::string&)> dialUDP = systemDialUDP;

std::vector<IPv4Addr> IPv4s() {
  std::vector<IPv4Addr> out;
  if (auto list = listInterfaces()) {
    for (const auto& i : *list) {
      if (!i.up || i.loopback || !i.addrs) continue;
      for (const auto& a : *i.addrs) {
        if (auto v = usable(a)) out.push_back(*v);
      }
    }
  }
  if (!out.empty()) return out;
  for (const char* target : kProbeTargets) {
    if (auto local = dialUDP(target)) {
      // A probed address passes the same filter; if it is refused, the next target is tried.
      if (auto v = usable(*local)) return {*v};
    }
  }
  return {};
}

Result<std::string> IPv4() {
  auto all = IPv4s();
  if (all.empty()) {
    return Fail(Error(
        "this till has no network address other than loopback \u2014 connect it to the shop network before pairing "
        "another till"));
  }
  const auto& a = all.front();
  return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]);
}

}  // namespace cv::tilllink
