#include "internal/languard/languard.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "internal/base/text.h"
#include "internal/logging/logger.h"
#include "platform/http/http.h"

namespace cv::languard {

namespace {

constexpr int kNarrowestAllowedBits = 8;

constexpr std::string_view kLANExact[] = {"/healthz", "/self-order"};
// The static files first: every page a LAN device opens asks for a few dozen.
constexpr std::string_view kLANPrefixes[] = {"/public/",     "/themes/",     "/api/sync/",     "/self-order/",
                                             "/api/self-order/", "/o/", "/plugin-icons/", "/plugin-fonts/"};

Error notAnIPOrCIDR(std::string_view entry) {
  return Errorf("CV_UI_ALLOW_CIDRS: {} is not an IP or CIDR", Quote(entry));
}

// Decimal digits without a sign or a leading zero, within max.
std::optional<int> prefixBits(std::string_view s, int max) {
  if (s.empty() || s.size() > 3 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  int n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n > max) return std::nullopt;
  return n;
}

Result<Network> parseEntry(std::string_view entry) {
  size_t slash = entry.find('/');
  if (slash == std::string_view::npos) {
    auto ip = IP::Parse(entry);
    if (!ip) return Fail(notAnIPOrCIDR(entry));
    return Network{*ip, ip->BitLen()};
  }
  std::string_view addr = entry.substr(0, slash);
  if (addr.find('%') != std::string_view::npos) return Fail(notAnIPOrCIDR(entry));  // no zones in a block
  auto ip = IP::Parse(addr);
  bool written_v6 = addr.find(':') != std::string_view::npos;
  auto bits = ip ? prefixBits(entry.substr(slash + 1), written_v6 ? 128 : 32) : std::nullopt;
  if (!ip || !bits) return Fail(notAnIPOrCIDR(entry));
  int n = *bits;
  if (written_v6 && ip->v4) {
    if (n >= 96) {
      n -= 96;  // an IPv4 block written in mapped form
    } else {
      // Wider than the mapped range: an IPv6 block, which no IPv4 client is in.
      std::array<uint8_t, 16> mapped{};
      mapped[10] = mapped[11] = 0xff;
      std::copy(ip->bytes.begin(), ip->bytes.begin() + 4, mapped.begin() + 12);
      ip->bytes = mapped;
      ip->v4 = false;
    }
  }
  // The width is that of the block clients are matched in: a mapped range
  // stands for its IPv4 block, so ::ffff:0.0.0.0/96 is every IPv4 device.
  if (n < kNarrowestAllowedBits) {
    return Fail(Errorf("CV_UI_ALLOW_CIDRS: {} is wider than /{}", Quote(entry), kNarrowestAllowedBits));
  }
  Network net{*ip, n};
  for (int i = 0; i < 16; ++i) {
    int keep = std::clamp(n - i * 8, 0, 8);
    net.addr.bytes[i] &= static_cast<uint8_t>(keep == 0 ? 0 : 0xff << (8 - keep));
  }
  return net;
}

std::string_view hostOnly(std::string_view value) {
  value = TrimSpace(value);
  if (auto hp = SplitHostPort(value)) return hp->first;
  if (value.starts_with('[')) value.remove_prefix(1);
  if (value.ends_with(']')) value.remove_suffix(1);
  return value;
}

bool insideAny(const IP& ip, const Networks& networks) {
  for (const Network& n : networks) {
    if (n.Contains(ip)) return true;
  }
  return false;
}

// A name under ".local", the mDNS domain of the shop's network.
bool localName(std::string_view host) {
  std::string name = ToLowerASCII(host);
  if (name.ends_with('.')) name.pop_back();
  if (!name.ends_with(".local") || name.size() == 6) return false;
  char prev = '.';
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!ok || (c == '.' && prev == '.')) return false;
    prev = c;
  }
  return true;
}

// Whether host is served for a reason that holds as long as the networks do:
// "localhost", a loopback address, an allowed network, a ".local" name (not
// one of the machine's own addresses, which come and go).
bool servedForGood(std::string_view host, const Networks& networks) {
  std::string_view h = hostOnly(host);
  if (EqualFoldASCII(h, "localhost")) return true;
  if (auto ip = IP::Parse(h)) return ip->IsLoopback() || insideAny(*ip, networks);
  return localName(h);
}

std::atomic<uint64_t> lastGuardID{0};

http::Middleware guard(Networks networks, AddrSource own_source) {
  auto nets = std::make_shared<const Networks>(std::move(networks));
  return [nets, own_source](http::Handler next) -> http::Handler {
    auto own = std::make_shared<ownAddrCache>(own_source);
    const uint64_t id = ++lastGuardID;
    return [nets, own, id, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      // Nearly every request names the same host: each thread remembers the
      // last one this guard served for good and lets it pass with a compare.
      thread_local uint64_t remembered_guard = 0;
      thread_local std::string remembered_host;
      bool served = remembered_guard == id && r.host() == remembered_host;
      if (!served && servedForGood(r.host(), *nets)) {
        remembered_guard = id;
        remembered_host = r.host();
        served = true;
      }
      if (!served && !hostServed(r.host(), *nets, *own)) {
        logging::L().Infof("languard: request for host {} from {} refused", Quote(r.host()), r.remote_addr());
        http::PlainError(w, http::StatusText(421), 421);
        return;
      }
      if (lanPath(r.path()) || local(r.remote_addr(), *nets, *own)) {
        next(w, r);
        return;
      }
      http::PlainError(w, http::StatusText(403), 403);
    };
  };
}

}  // namespace

Result<Networks> ParseCIDRs(std::span<const std::string> entries) {
  Networks out;
  for (const std::string& raw : entries) {
    std::string_view entry = TrimSpace(raw);
    if (entry.empty()) continue;
    auto net = parseEntry(entry);
    if (!net) return Fail(net.error());
    out.push_back(*net);
  }
  return out;
}

Networks NetworksFromConfig(std::string_view value) {
  std::vector<std::string> entries;
  for (size_t start = 0;;) {
    size_t comma = value.find(',', start);
    entries.emplace_back(value.substr(start, comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  auto nets = ParseCIDRs(entries);
  if (!nets) {
    logging::L().Errorf("{} — ignoring CV_UI_ALLOW_CIDRS; only this machine can open the till", nets.error());
    return {};
  }
  return *nets;
}

http::Middleware New(Networks networks) { return guard(std::move(networks), nullptr); }

http::Middleware newWithOwn(Networks networks, AddrSource own) { return guard(std::move(networks), std::move(own)); }

std::string cleanPath(std::string_view path) {
  std::vector<std::string_view> parts;
  for (size_t start = 0; start <= path.size();) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view el = path.substr(start, slash - start);
    if (el == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!el.empty() && el != ".") {
      parts.push_back(el);
    }
    start = slash + 1;
  }
  std::string out;
  for (std::string_view el : parts) {
    out += '/';
    out += el;
  }
  return out.empty() ? "/" : out;
}

namespace {

// Whether cleanPath would leave a rooted path as it is, without building the
// cleaned copy: every request passes here.
bool inCleanForm(std::string_view path) {
  if (path == "/") return true;
  if (!path.starts_with('/') || path.ends_with('/')) return false;
  // One pass over the characters: no element may be empty, "." or "..".
  size_t len = 0, dots = 0;  // of the element so far
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') {
      ++len;
      dots += path[i] == '.';
      continue;
    }
    if (len == 0 || (dots == len && len <= 2)) return false;
    len = dots = 0;
  }
  return true;
}

}  // namespace

bool lanPath(std::string_view path) {
  // The names first, the walk over the whole path only for one of them.
  bool named = false;
  for (std::string_view p : kLANPrefixes) {
    if (path.starts_with(p)) {
      named = true;
      break;
    }
  }
  for (std::string_view p : kLANExact) named = named || path == p;
  return named && inCleanForm(path);
}

bool local(std::string_view client_addr, const Networks& networks, ownAddrCache& own) {
  auto hp = SplitHostPort(client_addr);
  if (!hp) return false;
  auto ip = IP::Parse(hp->first);
  if (!ip) return false;
  if (ip->IsLoopback() || insideAny(*ip, networks)) return true;
  return own.Contains(*ip);
}

bool hostAllowed(std::string_view host, const Networks& networks, ownAddrCache& own) {
  std::string_view h = hostOnly(host);
  if (EqualFoldASCII(h, "localhost")) return true;
  auto ip = IP::Parse(h);
  if (!ip) return false;
  if (ip->IsLoopback() || insideAny(*ip, networks)) return true;
  return own.Contains(*ip);
}

bool HostAllowed(std::string_view host, const Networks& networks) {
  static ownAddrCache own;
  return hostAllowed(host, networks, own);
}

bool hostServed(std::string_view host, const Networks& networks, ownAddrCache& own) {
  return hostAllowed(host, networks, own) || localName(hostOnly(host));
}

}  // namespace cv::languard
