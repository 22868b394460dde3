/*
 * Decides where a plug-in may connect, first by name and then by address. AdmitHTTPHop compares
 * scheme and host with the plug-in's grants in the database and returns a refusal or flags such as
 * exact, lanOnly and httpLAN. EgressDialer::Admitted takes conditions of the same kind, resolves
 * the host and puts each address through check. Both steps matter, because a granted name can
 * resolve to the till itself or to a machine on the local network. The till's port is one atomic
 * for the whole process, and EgressGrants keeps per-host flags under its mutex.
 */
#include "internal/wasmrt/egress.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>

#include "internal/base/oserror.h"
#include "internal/base/text.h"
#include "internal/db/db.h"
#include "internal/logging/logger.h"
#include "internal/pluginreg/permissions_repo.h"
#include "internal/plugins/manifest/grants.h"
#include "internal/plugins/manifest/installed.h"
#include "internal/plugins/manifest/manifest.h"
#include "internal/plugins/permission_check.h"
#include "internal/wasmrt/host_module.h"

namespace cv::wasmrt {

const Error ErrEgressDenied("plugin egress denied");

namespace {

// 0 means the port is not known, and check then skips the rule about the till's own port.
std::atomic<int> till_listen_port{0};

struct Prefix {
  IPAddr net;
  int bits;
};

// Expects well-formed text with a slash and a literal address; the callers here pass constants.
Prefix prefix(std::string_view cidr) {
  auto slash = cidr.find('/');
  Prefix p{*IPAddr::Parse(cidr.substr(0, slash)), 0};
  std::string_view bits = cidr.substr(slash + 1);
  std::from_chars(bits.data(), bits.data() + bits.size(), p.bits);
  return p;
}

bool contains(const Prefix& p, const IPAddr& a) {
  if (p.net.len != a.len) return false;
  int bits = p.bits;
  for (int i = 0; i < a.len && bits > 0; ++i, bits -= 8) {
    uint8_t mask = bits >= 8 ? 0xFF : static_cast<uint8_t>(0xFF << (8 - bits));
    if ((a.bytes[i] & mask) != (p.net.bytes[i] & mask)) return false;
  }
  return true;
}

// The ranges IsPublicIP turns down, parsed once on first use. IPv4-mapped, NAT64 and 6to4 ranges
// are not listed, because carried() has already replaced such an address by the IPv4 address
// inside it.
const std::vector<Prefix>& nonPublicPrefixes() {
  static const std::vector<Prefix> all = [] {
    std::vector<Prefix> v;
    for (const char* c :
         {"0.0.0.0/8",      "10.0.0.0/8",      "100.64.0.0/10",   "127.0.0.0/8",    "169.254.0.0/16",
          "172.16.0.0/12",  "192.0.0.0/24",    "192.0.2.0/24",    "192.88.99.0/24", "192.168.0.0/16",
          "198.18.0.0/15",  "198.51.100.0/24", "203.0.113.0/24",  "224.0.0.0/4",    "240.0.0.0/4",
          "::/128",         "::1/128",         "::/96",           "100::/64",       "2001::/23",
          "2001:db8::/32",  "fc00::/7",        "fe80::/10",       "fec0::/10",      "ff00::/8"}) {
      v.push_back(prefix(c));
    }
    return v;
  }();
  return all;
}

IPAddr v4(const uint8_t* b) {
  IPAddr a;
  a.len = 4;
  std::memcpy(a.bytes.data(), b, 4);
  return a;
}

// An IPv4-mapped address as its IPv4 address.
IPAddr unmap(const IPAddr& a) {
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (a.len == 16 && std::memcmp(a.bytes.data(), kMapped, 12) == 0) return v4(a.bytes.data() + 12);
  return a;
}

// After unmapping, the IPv4 address carried by a NAT64 or 6to4 address.
IPAddr carried(const IPAddr& in) {
  IPAddr a = unmap(in);
  // NAT64 holds the IPv4 address in its last four bytes, 6to4 in bytes 2 to 5: both 64:ff9b::a00:1
  // and 2002:a00:1:: become 10.0.0.1. Without this a local address in either form would count as
  // public.
  static const Prefix kNAT64 = prefix("64:ff9b::/96"), k6to4 = prefix("2002::/16");
  if (contains(kNAT64, a)) return v4(a.bytes.data() + 12);
  if (contains(k6to4, a)) return v4(a.bytes.data() + 2);
  return a;
}

bool isUnspecified(const IPAddr& in) {
  IPAddr a = unmap(in);
  return (a.len == 4 || a.len == 16) &&
         std::all_of(a.bytes.begin(), a.bytes.begin() + a.len, [](uint8_t b) { return b == 0; });
}

Status refuse(std::string_view host, const IPAddr& a, std::string reason, std::string missing = {}) {
  return Fail(EgressDeniedError({std::string(host), a.String(), std::move(reason), std::move(missing)}));
}

Result<std::vector<IPAddr>> systemLookup(const Context&, std::string_view host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string h(host);
  if (int rc = ::getaddrinfo(h.c_str(), nullptr, &hints, &res); rc != 0) {
    return Fail(Errorf("lookup {}: {}", h, gai_strerror(rc)));
  }
  std::vector<IPAddr> out;
  for (addrinfo* p = res; p; p = p->ai_next) {
    IPAddr a;
    if (p->ai_family == AF_INET) {
      a = v4(reinterpret_cast<const uint8_t*>(&reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr));
    } else if (p->ai_family == AF_INET6) {
      a.len = 16;
      std::memcpy(a.bytes.data(), &reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr, 16);
    } else {
      continue;
    }
    // Drops repeats but keeps the resolver's order, which Admitted preserves in turn.
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  ::freeaddrinfo(res);
  return out;
}

std::vector<IPAddr> interfaceIPs() {
  std::vector<IPAddr> out;
  auto all = InterfaceAddrs();
  if (!all) return out;  // none: the till-port rule then knows only loopback
  for (const auto& a : *all) {
    if (a.hasMask) out.push_back(a.ip);
  }
  return out;
}

bool hasString(const std::set<std::string>& s, std::string_view host) {
  // EgressGrants::record stores names through the same normGrantHost; if the two sides differed,
  // lookups would miss.
  return s.contains(plugins::manifest::normGrantHost(host));
}

}  // namespace

Result<std::vector<InterfaceAddr>> InterfaceAddrs() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Fail(OSError("interface addresses", "", errno));
  std::vector<InterfaceAddr> out;
  for (ifaddrs* p = list; p; p = p->ifa_next) {
    // getifaddrs may list an interface without an address, so the pointer is tested before its
    // family is read.
    if (!p->ifa_addr) continue;
    IPAddr a;
    if (p->ifa_addr->sa_family == AF_INET) {
      a = v4(reinterpret_cast<const uint8_t*>(&reinterpret_cast<sockaddr_in*>(p->ifa_addr)->sin_addr));
    } else if (p->ifa_addr->sa_family == AF_INET6) {
      a.len = 16;
      std::memcpy(a.bytes.data(), &reinterpret_cast<sockaddr_in6*>(p->ifa_addr)->sin6_addr, 16);
    } else {
      continue;
    }
    out.push_back({a, p->ifa_netmask != nullptr});
  }
  ::freeifaddrs(list);
  return out;
}

IPAddr Unmap(const IPAddr& a) { return unmap(a); }

std::string EgressDenied::Text() const {
  if (!ip.empty()) return fmt::format("plugin egress denied: host {} ({}): {}", host, ip, reason);
  return fmt::format("plugin egress denied: host {}: {}", host, reason);
}

Error EgressDeniedError(EgressDenied d) {
  // The text has to be made before d is moved into the error's detail.
  std::string text = d.Text();
  return Errorw(std::move(text), {ErrEgressDenied}).WithDetail(std::move(d));
}

// Takes the port from a listen address: ":8080" and "[::1]:8080" both give 8080. Text without a
// usable port leaves the stored value as it was.
void SetTillListenAddr(std::string_view addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return;
  std::string_view host = addr.substr(0, colon), port = addr.substr(colon + 1);
  // A bare v6 address has colons of its own; only a bracketed one splits.
  if (host.find(':') != std::string_view::npos && !(host.starts_with("[") && host.ends_with("]"))) return;
  int p = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  // The end test refuses trailing characters such as "80x", and port 0 is refused because a stored
  // 0 stands for unknown.
  if (ec != std::errc() || end != port.data() + port.size() || port.empty() || p < 1 || p > 65535) return;
  till_listen_port.store(p);
}

int TillListenPort() { return till_listen_port.load(); }

// Accepts an address with or without the brackets used in URLs. Admitted relies on nullopt to tell
// a name from a literal; a short form that inet_pton rejects, such as 127.1, is therefore looked
// up like a name, and whatever it resolves to is still checked.
std::optional<IPAddr> IPAddr::Parse(std::string_view text) {
  if (text.size() > 1 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  std::string s(text);
  IPAddr a;
  if (::inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) {
    a.len = 4;
    return a;
  }
  if (::inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) {
    a.len = 16;
    return a;
  }
  return std::nullopt;
}

// An address with no length gives an empty string, and EgressDenied::Text then leaves out the part
// in parentheses.
std::string IPAddr::String() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (len == 4) ::inet_ntop(AF_INET, bytes.data(), buf, sizeof buf);
  if (len == 16) ::inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf);
  return buf;
}

bool IsPublicIP(const IPAddr& in) {
  if (in.len != 4 && in.len != 16) return false;
  IPAddr a = carried(in);
  for (const auto& p : nonPublicPrefixes()) {
    if (contains(p, a)) return false;
  }
  return true;
}

// Both addresses also lie in non-public ranges, but an exact grant can open those, so check needs
// this separate test to refuse them regardless.
bool IsCloudMetadataIP(const IPAddr& in) {
  if (in.len != 4 && in.len != 16) return false;
  static const IPAddr kV4 = *IPAddr::Parse("169.254.169.254"), kV6 = *IPAddr::Parse("fd00:ec2::254");
  IPAddr a = carried(in);
  return a == kV4 || a == kV6;
}

bool IsLoopbackIP(const IPAddr& in) {
  IPAddr a = unmap(in);
  static const Prefix k4 = prefix("127.0.0.0/8"), k6 = prefix("::1/128");
  return contains(k4, a) || contains(k6, a);
}

// True for localhost in any case, with or without a final dot, and for any loopback literal such
// as 127.0.0.5. Other names are not resolved here, even if they would lead to loopback.
bool IsLoopbackHostName(std::string_view host) {
  if (host.ends_with(".")) host.remove_suffix(1);
  if (ToLowerASCII(host) == "localhost") return true;
  auto a = IPAddr::Parse(host);
  return a && IsLoopbackIP(*a);
}

bool EgressGrants::has(std::string_view host) const {
  std::lock_guard lk(mu_);
  return hasString(exact_, host);
}
bool EgressGrants::isValidation(std::string_view host) const {
  std::lock_guard lk(mu_);
  return hasString(validation_, host);
}
bool EgressGrants::isLANOnly(std::string_view host) const {
  std::lock_guard lk(mu_);
  return hasString(lan_only_, host);
}
bool EgressGrants::hasHTTPLAN(std::string_view host) const {
  std::lock_guard lk(mu_);
  return hasString(http_lan_, host);
}

// The exact and validation marks stay once set, since a later hop passing false does not remove
// them; the two LAN marks follow the latest hop.
void EgressGrants::record(std::string_view host, bool exact, bool validation, bool lanOnly, bool httpLAN) {
  std::string n = plugins::manifest::normGrantHost(host);
  std::lock_guard lk(mu_);
  if (exact) exact_.insert(n);
  if (validation) validation_.insert(n);
  // A later hop to the same host says afresh whether it is LAN-only.
  if (lanOnly) lan_only_.insert(n); else lan_only_.erase(n);
  if (httpLAN) http_lan_.insert(n); else http_lan_.erase(n);
}

bool EgressDialer::isTillAddress(const IPAddr& addr) const {
  if (IsLoopbackIP(addr)) return true;
  IPAddr a = unmap(addr);
  for (const auto& local : localIPs()) {
    if (unmap(local) == a) return true;
  }
  return false;
}

Status EgressDialer::check(std::string_view host, const IPAddr& addr, int port, bool exact, bool lanOnly,
                           bool noHTTPLAN) const {
  // The refusals down to the till's port come before any grant is considered, so no grant lifts
  // them.
  if (isUnspecified(addr)) return refuse(host, addr, "unspecified address");
  if (IsCloudMetadataIP(addr)) return refuse(host, addr, "cloud metadata address");
  // The port is compared first, so the interfaces are listed only for a connection that could
  // reach the till's own server.
  if (int till = tillPort(); till != 0 && port == till && isTillAddress(addr)) {
    return refuse(host, addr, "the till's own listen port");
  }
  if (IsPublicIP(addr)) {
    if (lanOnly) return refuse(host, addr, "plain http under http:lan is LAN-only");
    return Ok();
  }
  if (!exact) return refuse(host, addr, fmt::format("non-public address needs the exact permission for {}", host));
  if (noHTTPLAN) {
    if (IsLoopbackIP(addr) && IsLoopbackHostName(host)) return Ok();
    return refuse(host, addr, "non-public address needs the http:lan permission", "http:lan");
  }
  return Ok();
}

// Returns the addresses that pass and leaves out the rest, so under a wildcard grant a host with
// one public and one local address yields just the public one. Connections must use the returned
// addresses: a second lookup could give others that were never checked.
Result<std::vector<IPAddr>> EgressDialer::Admitted(const Context& ctx, std::string_view host, int port, bool exact,
                                                   bool lanOnly, bool noHTTPLAN) const {
  std::vector<IPAddr> addrs;
  if (auto lit = IPAddr::Parse(host)) {
    addrs.push_back(*lit);
  } else {
    auto got = lookup(ctx, host);
    if (!got) return Fail(got.error());
    if (got->empty()) return Fail(Errorf("no addresses for host {}", host));
    addrs = std::move(*got);
  }
  std::vector<IPAddr> ok;
  std::optional<Error> first;
  for (const auto& a : addrs) {
    if (auto c = check(host, a, port, exact, lanOnly, noHTTPLAN); !c) {
      if (!first) first = c.error();
      continue;
    }
    ok.push_back(a);
  }
  // The list was not empty and nothing passed, so first is set; it carries the refusal of the
  // first address.
  if (ok.empty()) return Fail(*first);
  return ok;
}

const EgressDialer& DefaultEgressDialer() {
  // TillListenPort is passed as a function, so a port set after this object is built still counts.
  static const EgressDialer d{systemLookup, interfaceIPs, TillListenPort};
  return d;
}

// Records a denial only for a permission the plug-in has a row for; when that lookup fails,
// nothing is recorded.
void AuditDeclaredDenial(const Context& ctx, HostState& st, std::string_view permission) {
  auto declared = pluginreg::PluginPermissionsRepo().CheckPermission(ctx, *st.db, st.pluginID, permission);
  if (!declared || !declared->found) return;
  plugins::CheckPermission(ctx, *st.db, st.pluginID, permission).Ignore("audits the denial; the answer is known");
}

// Tries the grants from the most specific to the widest: validation, then a named host, an
// endpoint setting, and net:*. A failed read of the validation, net or granted permissions refuses
// the hop rather than letting it through.
HopAdmission AdmitHTTPHop(const Context& ctx, HostState& st, std::string_view scheme, std::string_view host) {
  namespace pm = plugins::manifest;
  auto lookupFailed = [&] {
    return HopAdmission{.code = kRefused, .err = EgressDeniedError({std::string(host), "", "permission lookup failed", ""})};
  };
  const bool web = scheme == "http" || scheme == "https";
  auto validation = pm::validationGrantMatch(ctx, *st.db, st.pluginID, host);
  if (!validation) return lookupFailed();
  if (*validation) {
    if (!web) return HopAdmission{.code = kBadArgument};
    return HopAdmission{.validation = true};
  }
  if (!web) return HopAdmission{.code = kBadArgument};
  // Plain HTTP that leaves this machine; any loopback address is this machine
  // as 127.0.0.1 is, and the dial check judges it the same way.
  const bool plain = scheme == "http" && !IsLoopbackHostName(host);
  auto match = pm::netGrantMatch(ctx, *st.db, st.pluginID, host);
  auto granted = pm::grantedPermissions(ctx, *st.db, st.pluginID);
  if (!match || !granted) return lookupFailed();
  const bool named = match->matched, wildcard = match->wildcard;
  const bool lan = std::find(granted->begin(), granted->end(), "http:lan") != granted->end();
  bool endpoint = false;
  // Endpoint settings count only together with http:lan, and are read only if no grant names the
  // host. If they cannot be read, the hop loses just this route and may still pass by net:*.
  if (lan && !named) {
    auto e = pm::endpointSettingHostMatch(ctx, *st.db, st.pluginID, host);
    if (!e) {
      logging::L().Warnf("[wasm:{}] endpoint settings unreadable: {}", st.pluginID, e.error());
    } else {
      endpoint = *e;
    }
  }
  if (!plain) {
    if (named) return HopAdmission{.exact = true, .httpLAN = lan};
    // Without net:* an endpoint host is limited to the LAN, so check refuses it when it resolves
    // to a public address; with net:* it may be either.
    if (endpoint) return HopAdmission{.exact = true, .lanOnly = !wildcard, .httpLAN = true};
    // No exact flag is set here, which is what makes check turn down local addresses under net:*
    // alone.
    if (wildcard) return HopAdmission{};
    plugins::CheckPermission(ctx, *st.db, st.pluginID, fmt::format("net:{}", host))
        .Ignore("asked only for the audit row of the denial; the answer is known");
    return HopAdmission{
        .code = kRefused,
        .err = EgressDeniedError(
            {std::string(host), "", fmt::format("no net:{}, matching net:@setting or net:* permission", host), ""})};
  }
  if (!lan) {
    AuditDeclaredDenial(ctx, st, "http:lan");
    return HopAdmission{.code = kBadArgument};
  }
  // For plain HTTP beyond this machine net:* is not enough, even with http:lan: the host must be
  // named or set as an endpoint. lanOnly then keeps unencrypted traffic away from public
  // addresses.
  if (named || endpoint) return HopAdmission{.exact = true, .lanOnly = true, .httpLAN = true};
  return HopAdmission{.code = kBadArgument};
}

}  // namespace cv::wasmrt
