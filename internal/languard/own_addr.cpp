/*
 * Reads the addresses of the machine's interfaces from the system and answers lookups from a
 * cached copy. Both public lookups take the lock and go through currentLocked, which decides
 * whether the stored list is still fresh enough or the source must be asked again.
 */
#include "internal/languard/own_addr.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>


namespace cv::languard {

Result<std::vector<IP>> SystemAddrs() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return Fail(Errorf("list interface addresses: {}", std::strerror(errno)));
  std::vector<IP> out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // getifaddrs may list an interface without an address, so the pointer is checked before the
    // family is read.
    if (!i->ifa_addr) continue;
    IP ip;
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      ip.v4 = true;
      std::memcpy(ip.bytes.data(), &a->sin_addr, 4);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* a = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      std::memcpy(ip.bytes.data(), a->sin6_addr.s6_addr, 16);
      if (auto parsed = IP::Parse(ip.String())) ip = *parsed;  // unmaps a mapped address
    } else {
      continue;  // link-layer and other families
    }
    out.push_back(ip);
  }
  freeifaddrs(list);
  return out;
}

ownAddrCache::ownAddrCache(AddrSource addr, Clock now)
    : addr_(addr ? std::move(addr) : AddrSource(SystemAddrs)),
      now_(now ? std::move(now) : Clock([] { return std::chrono::steady_clock::now(); })) {}

const std::vector<IP>& ownAddrCache::currentLocked() {
  auto now = now_();
  // asked_ marks the first call, when at_ holds no real time yet. At an age of exactly 30 seconds
  // the list is refreshed.
  if (asked_ && now - at_ < kOwnAddrRefresh) return ips_;
  // Stamped before asking, so a failing system is asked again only after the
  // refresh period too.
  asked_ = true;
  at_ = now;
  if (auto fresh = addr_()) ips_ = std::move(*fresh);
  return ips_;
}

// Returns a copy made under the lock, so a later refresh cannot change the caller's list.
std::vector<IP> ownAddrCache::get() {
  std::lock_guard lock(mu_);
  return currentLocked();
}

bool ownAddrCache::Contains(const IP& ip) {
  // The lock must outlast the search, because currentLocked returns a reference to the shared
  // list.
  std::lock_guard lock(mu_);
  const auto& ips = currentLocked();
  return std::find(ips.begin(), ips.end(), ip) != ips.end();
}

}  // namespace cv::languard
