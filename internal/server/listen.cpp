#include "internal/server/listen.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace cv::server {

namespace {

constexpr int kFallbackPorts = 20;

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Result<Bound> listenOn(std::string_view addr) {
  auto l = http::Listener::Listen(addr);
  if (!l) return Fail(l.error());
  std::string bound = l->addr();
  return Bound{std::move(*l), std::move(bound)};
}

}  // namespace

bool splitHostPort(std::string_view addr, std::string& host, std::string& port) {
  if (!addr.empty() && addr.front() == '[') {
    size_t close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') return false;
    std::string_view h = addr.substr(1, close - 1);
    std::string_view p = addr.substr(close + 2);
    if (p.find(':') != std::string_view::npos) return false;
    host = h;
    port = p;
    return true;
  }
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos || addr.find(':') != colon) return false;
  if (addr.find_first_of("[]") != std::string_view::npos) return false;
  host = addr.substr(0, colon);
  port = addr.substr(colon + 1);
  return true;
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

bool isWildcardHost(std::string_view host) {
  if (host.empty()) return true;
  std::string h(host);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return v4.s_addr == 0;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    // "::" and the IPv4-mapped 0.0.0.0 both mean every interface.
    static const unsigned char kMappedZero[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0};
    return IN6_IS_ADDR_UNSPECIFIED(&v6) || std::memcmp(&v6, kMappedZero, 16) == 0;
  }
  return false;
}

std::vector<std::string> fallbackAddrs(std::string_view addr) {
  std::string host, port;
  // Five digits at most: anything longer is not a port and must not overflow.
  if (!splitHostPort(addr, host, port) || !allDigits(port) || port.size() > 5) return {};
  int base = std::stoi(port);
  std::string fallback_host = isWildcardHost(host) ? "127.0.0.1" : host;
  std::vector<std::string> out;
  for (int p = base + 1; p <= base + kFallbackPorts; ++p) out.push_back(joinHostPort(fallback_host, std::to_string(p)));
  out.push_back(joinHostPort(fallback_host, "0"));
  return out;
}

Result<Bound> listenWithFallback(std::string_view addr) {
  auto first = listenOn(addr);
  if (first) return first;
  for (const auto& a : fallbackAddrs(addr)) {
    if (auto b = listenOn(a)) return b;
  }
  return first;
}

Result<Bound> bindListener(std::string_view addr, bool demo) {
  if (!demo) return listenWithFallback(addr);
  auto b = listenOn(addr);
  if (!b) return Fail(Errorw(fmt::format("demo mode binds exactly {}: {}", addr, b.error()), {b.error()}));
  return b;
}

bool movedOffConfiguredAddr(std::string_view configured, std::string_view bound) {
  std::string ch, cp, bh, bp;
  if (!splitHostPort(configured, ch, cp) || !splitHostPort(bound, bh, bp)) return configured != bound;
  if (cp != "0" && cp != bp) return true;
  if (isWildcardHost(ch)) return !isWildcardHost(bh);
  return ch != bh;
}

}  // namespace cv::server
