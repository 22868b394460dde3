#pragma once
// What a plug-in may reach on the network. Every URL it asks for (first hop
// and each redirect) is admitted against its granted network permissions,
// which gives the request's grants; every address a connection would go to
// is then classified and refused unless those grants cover it: unspecified
// and cloud metadata addresses always, the till's own listen port always,
// non-public addresses unless granted by exact name. The host name is
// resolved once, here, and the connection goes only to an address that
// passed. Thread-safe: the grants of one request carry their own lock.

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace cv::wasmrt {

struct HostState;

// "plugin egress denied": every refusal wraps it, so callers tell a refusal
// from a network failure with Is.
extern const Error ErrEgressDenied;

// One refused connection or hop; attached to its error as a detail.
struct EgressDenied {
  std::string host;         // as the plug-in gave it, without port
  std::string ip;           // empty when refused before any address was known
  std::string reason;
  std::string missingPerm;  // only ever "http:lan"
  std::string Text() const;
};
Error EgressDeniedError(EgressDenied d);

// The port of the till's own HTTP server, from a "host:port" listen address;
// anything else leaves it as it was. 0 until recorded.
void SetTillListenAddr(std::string_view addr);
int TillListenPort();

// A 4-byte or 16-byte address.
struct IPAddr {
  std::array<uint8_t, 16> bytes{};
  int len = 0;
  static std::optional<IPAddr> Parse(std::string_view text);  // brackets allowed around v6
  std::string String() const;
  bool operator==(const IPAddr&) const = default;
};

// An IPv4-mapped IPv6 address as its IPv4 address; others as they are.
IPAddr Unmap(const IPAddr& a);

struct InterfaceAddr {
  IPAddr ip;
  bool hasMask = false;  // an interface network, not a bare address
};
// The addresses of this machine's network interfaces.
Result<std::vector<InterfaceAddr>> InterfaceAddrs();

bool IsPublicIP(const IPAddr& a);
bool IsCloudMetadataIP(const IPAddr& a);
bool IsLoopbackIP(const IPAddr& a);
bool IsLoopbackHostName(std::string_view host);

// What one plug-in HTTP request may reach, per host in its grant form. Lives
// as long as the request and its redirects.
class EgressGrants {
 public:
  bool has(std::string_view host) const;
  bool isValidation(std::string_view host) const;
  bool isLANOnly(std::string_view host) const;
  bool hasHTTPLAN(std::string_view host) const;
  void record(std::string_view host, bool exact, bool validation, bool lanOnly, bool httpLAN);

 private:
  mutable std::mutex mu_;
  std::set<std::string> exact_, validation_, lan_only_, http_lan_;
};

// The guarded resolver and the address rules.
struct EgressDialer {
  std::function<Result<std::vector<IPAddr>>(const Context&, std::string_view host)> lookup;
  std::function<std::vector<IPAddr>()> localIPs;
  std::function<int()> tillPort;

  // Ok, or an error wrapping ErrEgressDenied with its EgressDenied detail.
  Status check(std::string_view host, const IPAddr& addr, int port, bool exact, bool lanOnly, bool noHTTPLAN) const;
  bool isTillAddress(const IPAddr& addr) const;
  // The host's addresses that pass check, in the resolver's order (an IP
  // literal is its own one address); none passing gives the first refusal.
  Result<std::vector<IPAddr>> Admitted(const Context& ctx, std::string_view host, int port, bool exact, bool lanOnly,
                                       bool noHTTPLAN) const;
};
// The system resolver (both families), this machine's interface addresses
// and the recorded till port.
const EgressDialer& DefaultEgressDialer();

// The outcome of admitting one URL of an HTTP request.
struct HopAdmission {
  bool exact = false, validation = false, lanOnly = false, httpLAN = false;
  int32_t code = 0;            // 0 admitted, -2 refused (err set), -4 a scheme that may not be used
  std::optional<Error> err;
};
// scheme and host are the URL's, the host without port or brackets.
HopAdmission AdmitHTTPHop(const Context& ctx, HostState& st, std::string_view scheme, std::string_view host);

// Audits the denial of a permission only when the plug-in declared it.
void AuditDeclaredDenial(const Context& ctx, HostState& st, std::string_view permission);

}  // namespace cv::wasmrt
