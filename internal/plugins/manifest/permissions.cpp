// The permission grammar, the setting-bound and validation forms and the
// normal form hosts are compared in.

#include <arpa/inet.h>
#include <re2/re2.h>
#include <unicode/uidna.h>

#include <array>
#include <charconv>
#include <nlohmann/json.hpp>
#include <set>

#include "internal/base/text.h"
#include "internal/plugins/manifest/manifest.h"
#include "internal/secrets/secret_key.h"

namespace cv::plugins::manifest {
namespace {

// Covers the six ASCII spaces only. ParseValidationPermission uses it to find a space anywhere in
// a host, and leaves Unicode spaces at the ends to TrimUnicodeSpace.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The canonical text of an IP address, or "" when text is not one.
std::string canonicalIP(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string s(text);
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    char buf[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &v4, buf, sizeof buf);
  }
  std::string zone;
  // inet_pton does not accept a zone, so it is cut off here and put back at the end. A bare "%"
  // with nothing after it makes the text no address.
  if (auto pct = s.find('%'); pct != std::string::npos) {
    zone = s.substr(pct);
    s.resize(pct);
    if (zone.size() == 1) return "";
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) != 1) return "";
  if (zone.empty() && IN6_IS_ADDR_V4MAPPED(&v6)) {
    char buf[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &v6.s6_addr[12], buf, sizeof buf);
  }
  char buf[INET6_ADDRSTRLEN];
  // inet_ntop gives one spelling for many: 2001:0db8:0:0:0:0:0:1 becomes 2001:db8::1.
  return std::string(inet_ntop(AF_INET6, &v6, buf, sizeof buf)) + zone;
}

// Needed beside canonicalIP, which gives IPv4 text for a mapped address and so cannot tell whether
// the input was written as IPv6.
bool isIPv6(std::string_view text) {
  std::string s(text);
  if (auto pct = s.find('%'); pct != std::string::npos) s.resize(pct);
  in6_addr v6{};
  return inet_pton(AF_INET6, s.c_str(), &v6) == 1;
}

// Converts an international name to its ASCII form, such as bücher.example to
// xn--bcher-kva.example. On failure it returns the name unchanged instead of reporting an error; a
// name that is still not ASCII then fails the pattern in validGrantHost.
std::string toASCII(std::string_view name) {
  UErrorCode status = U_ZERO_ERROR;
  // Opened on the first call and kept for the life of the process. If opening fails, the null
  // pointer stays, and later calls return their input too.
  static UIDNA* idna = uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_USE_STD3_RULES | UIDNA_CHECK_BIDI |
                                           UIDNA_CHECK_CONTEXTJ,
                                       &status);
  if (!idna || U_FAILURE(status) || name.size() > 4096) return std::string(name);
  status = U_ZERO_ERROR;
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  // A result too long for this buffer sets a failure status and so also returns the name
  // unchanged.
  std::string out(name.size() * 4 + 64, '\0');
  int32_t n = uidna_nameToASCII_UTF8(idna, name.data(), static_cast<int32_t>(name.size()), out.data(),
                                     static_cast<int32_t>(out.size()), &info, &status);
  // Length errors are the DNS length check, which grant hosts do not apply.
  constexpr uint32_t kLengthErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;
  // Errors other than length ones discard the conversion. An empty label gets through here but is
  // refused later by the pattern in validGrantHost.
  if (U_FAILURE(status) || (info.errors & ~kLengthErrors) != 0 || n < 0) return std::string(name);
  out.resize(static_cast<size_t>(n));
  return out;
}

// Splits at the last colon and writes the outputs only on success. "[::1]:80" gives ::1 and 80,
// while "::1:80" is refused because an IPv6 host needs brackets. Host and port may come back
// empty, so callers must check them.
bool splitHostPort(std::string_view addr, std::string& host, std::string& port) {
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = addr.substr(0, colon);
  if (!h.empty() && h.front() == '[') {
    if (h.size() < 2 || h.back() != ']') return false;
    h = h.substr(1, h.size() - 2);
  } else if (h.find(':') != std::string_view::npos || h.find('[') != std::string_view::npos ||
             h.find(']') != std::string_view::npos) {
    return false;  // too many colons, or a stray bracket
  }
  host = std::string(h);
  port = std::string(addr.substr(colon + 1));
  return true;
}

// from_chars takes no plus sign, so one is removed first. The whole text must be used up: "80x"
// fails, as does a number too large for 64 bits. "-80" parses, which leaves the range to the
// caller.
bool parseDecimal(std::string_view s, int64_t& out) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Names matched whole, with no pattern. "tcp:*" has to be listed because the tcp: branch of
// isKnownPermission demands a port.
const std::set<std::string_view>& fixedPermissions() {
  static const std::set<std::string_view> names = {
      "storage",        "events:receive",  "payments:reconciliation", "tcp:*",
      "devices:printer", "http:lan",       "http:stream",             "db:own",
      "blob:own",       "schedule",        "cloud:directive",         "secret:write",
      "ui:page",        "net:payment_broker", "device:tap_to_pay",    "device-info",
      "ai.agent",       "ai.tool.provide", "ai.tool.provide.write",   "ui.locale",
      "ui.theme",       "ui.page",         "ai.configure",            "pos.tender"};
  return names;
}

bool oneOf(std::string_view s, std::initializer_list<std::string_view> set) {
  for (auto v : set) {
    if (v == s) return true;
  }
  return false;
}

}  // namespace

std::string normGrantHost(std::string_view host) {
  std::string_view s = TrimUnicodeSpace(host);
  if (s.size() > 1 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  if (std::string ip = canonicalIP(s); !ip.empty()) return ip;
  return ToLowerASCII(toASCII(s));
}

// Judges the normal form, so capitals and a final dot in the input are fine. Labels may hold
// underscores but may not begin or end with a hyphen, and a "*" does not match.
bool validGrantHost(std::string_view host) {
  static const RE2 kName(R"(^[a-z0-9_]([a-z0-9_-]*[a-z0-9_])?(\.[a-z0-9_]([a-z0-9_-]*[a-z0-9_])?)*$)");
  std::string n = normGrantHost(host);
  if (n.empty()) return false;
  return !canonicalIP(n).empty() || RE2::FullMatch(n, kName);
}

// Neither the host's form nor the port's range is checked here; isKnownPermission does both.
bool splitTCPGrantAddr(std::string_view addr, std::string& host, int64_t& port) {
  std::string p;
  return splitHostPort(addr, host, p) && parseDecimal(p, port);
}

// Has three outcomes: an error for a malformed bound form, a result with IsSettingBound set, or an
// empty result for a permission of another kind. Success alone therefore does not mean the
// permission is bound to a setting.
Result<SettingBound> ParseSettingBoundPermission(std::string_view perm) {
  size_t want = 0;
  std::string_view rest;
  if (perm.starts_with("net:@setting:")) {
    want = 1;
    rest = perm.substr(13);
  } else if (perm.starts_with("tcp:@setting:")) {
    want = 2;
    rest = perm.substr(13);
  } else if (perm.starts_with("net:@") || perm.starts_with("tcp:@")) {
    // An unknown "@" form is an error, so a misspelt binding is not passed on as an ordinary
    // permission.
    return Fail(Errorf("permission {}: unknown form (use net:@setting:<urlKey> or tcp:@setting:<hostKey>:<portKey>)",
                       Quote(perm)));
  } else {
    return SettingBound{};
  }
  auto parts = Split(rest, ':');
  // "tcp:@setting:host:port" leaves "host:port", which gives the two keys wanted; the same text
  // after net: would be one too many.
  if (parts.size() != want) return Fail(Errorf("permission {}: expected {} setting key(s)", Quote(perm), want));
  SettingBound out{.IsSettingBound = true};
  for (auto k : parts) {
    if (TrimUnicodeSpace(k).empty() || TrimUnicodeSpace(k) != k) {
      return Fail(Errorf("permission {}: empty or padded setting key", Quote(perm)));
    }
    out.Keys.emplace_back(k);
  }
  return out;
}

// Each bound key must name a declared setting, and neither the manifest nor the key's own name may
// mark that setting as secret. Permissions of other kinds parse to no keys and pass through.
Status validateSettingBoundPermissions(const Manifest& m) {
  std::set<std::string_view> declared;
  for (const auto& s : m.Settings) declared.insert(s.Key);
  for (const auto& perm : m.Permissions) {
    auto sb = ParseSettingBoundPermission(perm);
    if (!sb) return Fail(Errorw("manifest " + sb.error().message(), {sb.error()}));
    for (const auto& key : sb->Keys) {
      if (!declared.contains(key)) {
        return Fail(Errorf("manifest permission {} names setting {}, which the manifest does not declare",
                           Quote(perm), Quote(key)));
      }
      // A bound grant follows the setting's value: a setting the manager
      // cannot see would let the plug-in aim its own grant anywhere.
      if (m.SettingDeclaredSecret(key) || secrets::IsSecretSettingKey(key)) {
        return Fail(Errorf("manifest permission {} names secret setting {}; a bound setting must be visible to the "
                           "manager",
                           Quote(perm), Quote(key)));
      }
    }
  }
  return Ok();
}

// Follows the same three-way result as ParseSettingBoundPermission, with IsValidation telling a
// match from another kind of permission. The host is returned in normal form.
Result<ValidationHost> ParseValidationPermission(std::string_view perm) {
  if (!perm.starts_with("net:validation:")) return ValidationHost{};
  std::string_view h = perm.substr(15);
  auto fail = [&](std::string_view reason) -> Result<ValidationHost> {
    return Fail(Errorf("permission {}: {} (use net:validation:<host>, one exact host)", Quote(perm), reason));
  };
  // Must come first: the bracket tests below read front() and back(), which need a non-empty host.
  if (h.empty()) return fail("no host");
  for (char c : h) {
    if (isSpace(c)) return fail("padded or contains whitespace");
  }
  // Catches Unicode spaces at the ends, which the loop above does not know.
  if (TrimUnicodeSpace(h) != h) return fail("padded or contains whitespace");
  if (h.back() == ']' && h.front() != '[') return fail("unbalanced brackets");
  if (h.front() == '[' && h.back() != ']') return fail("unbalanced brackets");
  if (h.find('*') != std::string_view::npos) return fail("wildcards are not allowed");
  if (h.find_first_of("/@?#") != std::string_view::npos) {
    return fail("a host only — no scheme, path, query or setting reference");
  }
  if (h.front() == '[') {
    std::string_view inner = h.substr(1, h.size() - 2);
    if (inner.find('.') != std::string_view::npos && !isIPv6(inner)) return fail("brackets must wrap an IPv6 address");
    if (!isIPv6(inner)) return fail("brackets must wrap an IPv6 address");
  } else if (h.find(':') != std::string_view::npos && canonicalIP(h).empty()) {
    // A bare IPv6 address has colons too and is let through; "example.com:443" ends up here.
    return fail("a host only — no port");
  }
  std::string n = normGrantHost(h);
  // A host of "." gets this far and is empty once its final dot is removed.
  if (n.empty()) return fail("no host");
  return ValidationHost{.Host = n, .IsValidation = true};
}

Status validateValidationPermissions(const Manifest& m) {
  for (const auto& perm : m.Permissions) {
    if (auto v = ParseValidationPermission(perm); !v) return Fail(Errorw("manifest " + v.error().message(), {v.error()}));
  }
  return Ok();
}

// The narrow net: and tcp: forms are tested before the general ones, and each prefix branch
// returns its own verdict. The entity pattern at the end therefore never sees, for example,
// "view:read".
bool isKnownPermission(std::string_view p) {
  if (p.starts_with("net:@") || p.starts_with("tcp:@")) return ParseSettingBoundPermission(p).has_value();
  if (p.starts_with("net:validation:")) return ParseValidationPermission(p).has_value();
  if (fixedPermissions().contains(p)) return true;
  if (p.starts_with("net:")) {
    auto rest = p.substr(4);
    // The star stands for every host only when alone; "*.example.com" is not a valid grant host.
    return rest == "*" || validGrantHost(rest);
  }
  if (p.starts_with("tcp:")) {
    std::string host;
    int64_t port = 0;
    return splitTCPGrantAddr(p.substr(4), host, port) && port >= 1 && port <= 65535 && validGrantHost(host);
  }
  if (p.starts_with("view:")) {
    static const RE2 kView(R"(^view:[a-z][a-z0-9_]*$)");
    return RE2::FullMatch(p, kView);
  }
  if (p.starts_with("ai.send.")) {
    return oneOf(p.substr(8), {"sales", "catalog", "stock", "customers", "staff", "till_health"});
  }
  if (p.starts_with("ai.tools.write:")) return oneOf(p.substr(15), {"catalog", "stock", "settings", "plugins"});
  if (p.starts_with("ui:slot:")) {
    for (auto s : ContentSlots()) {
      if (s == p.substr(8)) return true;
    }
    return false;
  }
  // These take the shapes "orders:read" and "storage.local.50MB". The size is checked for form
  // only, not for amount.
  static const RE2 kEntity(R"(^[a-z][a-z0-9_]*:(read|write)$)");
  static const RE2 kLocal(R"(^storage\.local\.[0-9]+[KMG]B$)");
  return RE2::FullMatch(p, kEntity) || RE2::FullMatch(p, kLocal);
}

// The rules form a chain: a true tap needs a payment entry and the device:tap_to_pay permission,
// and that permission needs a plug-in whose canonical_type is payment.
Status validateTapFields(const Manifest& m) {
  auto declares = [&](std::string_view perm) {
    for (const auto& p : m.Permissions) {
      if (p == perm) return true;
    }
    return false;
  };
  for (std::string_view perm : {"net:payment_broker", "device:tap_to_pay"}) {
    if (declares(perm) && m.CanonicalType != "payment") {
      return Fail(Errorf("manifest permission {} is only allowed on a plugin of canonical_type {}", Quote(perm),
                         Quote("payment")));
    }
  }
  for (const auto& e : m.Entries) {
    if (e.Config.empty()) continue;
    auto cfg = nlohmann::json::parse(e.Config, nullptr, false);
    // A config that is not a JSON object is passed over, not refused. The contains test also keeps
    // the [] access below from adding a null member.
    if (!cfg.is_object() || !cfg.contains("tap")) continue;
    const auto& tap = cfg["tap"];
    // A tap of "true" or 1 is refused, not read as false, so a wrong type is reported to the
    // installer.
    if (!tap.is_boolean()) {
      return Fail(Errorf("manifest entry {}: config tap must be the boolean true or false", Quote(e.Key)));
    }
    // An explicit false is allowed on an entry of any type.
    if (!tap.get<bool>()) continue;
    if (e.Type != "payment") return Fail(Errorf("manifest entry {}: tap is only allowed on a payment entry", Quote(e.Key)));
    if (!declares("device:tap_to_pay")) {
      return Fail(Errorf("manifest entry {} declares tap but the plugin lacks the {} permission", Quote(e.Key),
                         "device:tap_to_pay"));
    }
  }
  return Ok();
}

Status validatePermissions(const Manifest& m) {
  // Runs first so that a tap problem is reported before an unrecognized permission.
  if (auto st = validateTapFields(m); !st) return st;
  for (const auto& p : m.Permissions) {
    // This literal text is accepted for channel plug-ins only. Elsewhere it fails, because braces
    // are not allowed in a host name.
    if (p == "net:{account}" && m.CanonicalType == "channel") continue;
    if (!isKnownPermission(p)) {
      return Fail(Errorf("manifest permission {} is not a recognized permission shape", Quote(p)));
    }
  }
  return Ok();
}

// Reads the same member as validateTapFields but cannot report an error: bad JSON, a missing tap
// and a non-boolean tap all give false.
bool IsTapEntryConfig(std::string_view configJSON) {
  if (configJSON.empty()) return false;
  auto cfg = nlohmann::json::parse(configJSON, nullptr, false);
  if (!cfg.is_object()) return false;
  auto it = cfg.find("tap");
  return it != cfg.end() && it->is_boolean() && it->get<bool>();
}

// Accepts dotted names only, with no port, path or user part, and turns down endings used for
// local networks. The endings are compared as lower-case text without a final dot, which is the
// form normGrantHost returns.
bool probeableHost(std::string_view h) {
  if (h.find('.') == std::string_view::npos || h.find_first_of(":/@ ") != std::string_view::npos) return false;
  for (std::string_view suffix : {".local", ".localhost", ".invalid", ".lan", ".home.arpa", ".internal",
                                  ".localdomain", ".box", ".home", ".corp"}) {
    if (h.ends_with(suffix)) return false;
  }
  return canonicalIP(h).empty();
}

}  // namespace cv::plugins::manifest
