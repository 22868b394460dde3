/*
 * Works out what a plug-in's granted permissions reach on the network. The net and tcp matchers
 * normalise the requested host, walk the granted names and return at the first match; failing
 * that, they report whether a wildcard was met and leave the decision to the caller. Setting-bound
 * names are first resolved through stored settings into a host, or a host and port.
 * PluginNetworkNeeds takes no target and instead sorts the grants into hosts that can be probed
 * and the rest.
 */
#include "internal/plugins/manifest/grants.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/plugins/manifest/manifest.h"
#include "internal/pluginreg/permissions_repo.h"
#include "internal/pluginreg/settings_repo.h"

namespace cv::plugins::manifest {
namespace {

// Puts a dummy host in front so that the grant address splitter reads the port: "9100" becomes
// "h:9100". The range is then held to 1 to 65535.
bool validPort(std::string_view s, int64_t& port) {
  std::string host;
  return splitTCPGrantAddr(std::string("h:") + std::string(s), host, port) && port >= 1 && port <= 65535;
}

}  // namespace

std::string URLHostName(std::string_view u) {
  auto colon = u.find(':');
  if (colon == 0 || colon == std::string_view::npos) return "";
  for (char c : u.substr(0, colon)) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) return "";
  }
  std::string_view rest = u.substr(colon + 1);
  // "pay.example:80" gets this far, because the text before its colon passes as a scheme; the
  // missing "//" is what refuses it.
  if (!rest.starts_with("//")) return "";
  rest.remove_prefix(2);
  // The authority must be cut off before looking for '@', or an '@' in the path or query would
  // shift the host.
  std::string_view auth = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = auth.rfind('@'); at != std::string_view::npos) auth = auth.substr(at + 1);
  // An IPv6 address contains colons itself, so the brackets have to be handled before the cut at
  // the port's colon.
  if (auth.starts_with("[")) {
    auto close = auth.find(']');
    if (close == std::string_view::npos) return "";
    return std::string(auth.substr(1, close - 1));
  }
  return std::string(auth.substr(0, auth.find(':')));
}

// Ungranted rows are dropped here, so the callers below need no check of their own.
Result<std::vector<std::string>> grantedPermissions(const Context& ctx, db::Querier& q, std::string_view plugin) {
  auto rows = pluginreg::PluginPermissionsRepo{}.ListPermissions(ctx, q, plugin);
  if (!rows) return Fail(rows.error());
  std::vector<std::string> out;
  for (const auto& r : *rows) {
    if (r.Granted) out.push_back(r.Permission);
  }
  return out;
}

std::optional<std::string> pluginSettingString(const Context& ctx, db::Querier& q, std::string_view plugin,
                                               std::string_view key) {
  auto got = pluginreg::PluginSettingsRepo{}.GetPluginSetting(ctx, q, plugin, key, {});
  if (!got || !got->found || got->unreadable) return std::nullopt;
  std::string text = got->value;
  // Text that is not JSON is kept as it stands, and so is a JSON number. A port stored as 9100 or
  // as "9100" in quotes therefore reads the same.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_string()) text = j.get<std::string>();
  std::string trimmed(TrimUnicodeSpace(text));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// The URL's port and path are dropped, so the binding covers the host on whatever port is asked
// for.
std::optional<std::string> settingBoundNetHost(const Context& ctx, db::Querier& q, std::string_view plugin,
                                               std::string_view urlKey) {
  auto url = pluginSettingString(ctx, q, plugin, urlKey);
  if (!url) return std::nullopt;
  std::string host = URLHostName(*url);
  if (host.empty()) return std::nullopt;
  std::string n = normGrantHost(host);
  // Without this, a requested host that normalises to nothing would equal an empty binding.
  if (n.empty()) return std::nullopt;
  return n;
}

std::optional<TCPAddr> settingBoundTCPAddr(const Context& ctx, db::Querier& q, std::string_view plugin,
                                           std::string_view hostKey, std::string_view portKey) {
  auto host = pluginSettingString(ctx, q, plugin, hostKey);
  auto port = pluginSettingString(ctx, q, plugin, portKey);
  if (!host || !port) return std::nullopt;
  int64_t p = 0;
  if (!validPort(*port, p)) return std::nullopt;
  return TCPAddr{normGrantHost(*host), p};
}

std::optional<std::string> SettingBoundTarget(const Context& ctx, db::Querier& q, std::string_view plugin,
                                              std::string_view perm) {
  auto sb = ParseSettingBoundPermission(perm);
  if (!sb || !sb->IsSettingBound) return std::nullopt;
  // One key names a URL setting; otherwise the two keys name a host and a port.
  if (sb->Keys.size() == 1) return settingBoundNetHost(ctx, q, plugin, sb->Keys[0]);
  auto addr = settingBoundTCPAddr(ctx, q, plugin, sb->Keys[0], sb->Keys[1]);
  if (!addr) return std::nullopt;
  // A colon in the host marks IPv6, which needs brackets to set the port apart, as in
  // "[fe80::1]:9100".
  bool v6 = addr->host.find(':') != std::string::npos;
  return fmt::format("{}{}{}:{}", v6 ? "[" : "", addr->host, v6 ? "]" : "", addr->port);
}

Result<GrantMatch> netGrantMatch(const Context& ctx, db::Querier& q, std::string_view plugin, std::string_view host) {
  auto grants = grantedPermissions(ctx, q, plugin);
  if (!grants) return Fail(grants.error());
  std::string want = normGrantHost(host);
  GrantMatch out;
  for (const auto& g : *grants) {
    if (g == "net:*") {
      // The walk goes on, so an exact grant listed after the wildcard still counts as a match.
      out.wildcard = true;
    } else if (g.starts_with("net:@")) {
      auto sb = ParseSettingBoundPermission(g);
      if (!sb || sb->Keys.size() != 1) continue;
      auto h = settingBoundNetHost(ctx, q, plugin, sb->Keys[0]);
      if (h && *h == want) return GrantMatch{true, out.wildcard};
    } else if (g == "net:payment_broker") {
      // This shares the "net:" prefix but is no host; without the branch, a request for a host
      // named "payment_broker" would match it.
      continue;
    } else if (g.starts_with("net:")) {
      // A "net:validation:" grant also lands here, but its remainder keeps the "validation:" part
      // and so does not equal the plain host.
      if (normGrantHost(std::string_view(g).substr(4)) == want) return GrantMatch{true, out.wildcard};
    }
  }
  return out;
}

Result<GrantMatch> tcpGrantMatch(const Context& ctx, db::Querier& q, std::string_view plugin, std::string_view addr) {
  std::string reqHost;
  int64_t reqPort = 0;
  // An address that does not split returns before the grants are read, so even "tcp:*" is not
  // reported for it.
  if (!splitTCPGrantAddr(addr, reqHost, reqPort)) return GrantMatch{};
  auto grants = grantedPermissions(ctx, q, plugin);
  if (!grants) return Fail(grants.error());
  std::string want = normGrantHost(reqHost);
  GrantMatch out;
  for (const auto& g : *grants) {
    if (g == "tcp:*") {
      out.wildcard = true;
    } else if (g.starts_with("tcp:@")) {
      auto sb = ParseSettingBoundPermission(g);
      if (!sb || sb->Keys.size() != 2) continue;
      auto a = settingBoundTCPAddr(ctx, q, plugin, sb->Keys[0], sb->Keys[1]);
      if (a && a->host == want && a->port == reqPort) return GrantMatch{true, out.wildcard};
    } else if (g.starts_with("tcp:")) {
      std::string h;
      int64_t p = 0;
      if (splitTCPGrantAddr(std::string_view(g).substr(4), h, p) && p == reqPort && normGrantHost(h) == want) {
        return GrantMatch{true, out.wildcard};
      }
    }
  }
  return out;
}

Result<bool> validationGrantMatch(const Context& ctx, db::Querier& q, std::string_view plugin,
                                  std::string_view host) {
  auto grants = grantedPermissions(ctx, q, plugin);
  if (!grants) return Fail(grants.error());
  std::string want = normGrantHost(host);
  if (want.empty()) return false;
  for (const auto& g : *grants) {
    // The parsed Host is compared as it is, so it has to be in the same form as normGrantHost
    // gives: "Tax.Example." must already be "tax.example".
    auto v = ParseValidationPermission(g);
    if (v && v->IsValidation && v->Host == want) return true;
  }
  return false;
}

Result<NetworkNeeds> PluginNetworkNeeds(const Context& ctx, db::Querier& q, std::string_view plugin) {
  auto grants = grantedPermissions(ctx, q, plugin);
  if (!grants) return Fail(grants.error());
  NetworkNeeds out;
  for (const auto& g : *grants) {
    std::string_view p = g;
    // These must be tested before the general "net:" branch, which would treat their remainder as
    // a host.
    if (p.starts_with("tcp:") || p.starts_with("net:validation:") || p.starts_with("net:@")) {
      out.needsNetwork = out.unprobeable = true;
    } else if (p == "http:lan") {
      // Marks a target that cannot be probed without raising needsNetwork.
      out.unprobeable = true;
    } else if (p == "net:payment_broker") {
      continue;
    } else if (p.starts_with("net:")) {
      std::string_view rest = p.substr(4);
      out.needsNetwork = true;
      if (rest == "*" || rest.starts_with("{") || rest.starts_with("@")) {
        out.unprobeable = true;
        continue;
      }
      std::string h = normGrantHost(rest);
      // Duplicates are looked for after normalising, so "api.example.com" and "API.example.com"
      // give one entry.
      if (!probeableHost(h)) {
        out.unprobeable = true;
      } else if (std::find(out.probeableHosts.begin(), out.probeableHosts.end(), h) == out.probeableHosts.end()) {
        out.probeableHosts.push_back(h);
      }
    }
  }
  return out;
}

}  // namespace cv::plugins::manifest
