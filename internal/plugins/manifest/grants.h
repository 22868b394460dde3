#pragma once
// What a plug-in's granted network permissions let it reach, read afresh
// from the registry on every call (grants and settings change at any time).
// Only a failure of the registry store is an error; a missing or malformed
// setting simply reaches nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/querier.h"

namespace cv::plugins::manifest {

struct GrantMatch {
  bool matched = false;
  // A wildcard grant was met before any match; read it only when nothing matched.
  bool wildcard = false;
};

// The host name of an absolute URL (no port, no brackets); "" when it has
// no scheme or no host.
std::string URLHostName(std::string_view url);

// The granted permission names, in the store's order.
Result<std::vector<std::string>> grantedPermissions(const Context& ctx, db::Querier& q, std::string_view plugin);
// The stored setting as trimmed text (a JSON string decoded); nullopt when absent or empty.
std::optional<std::string> pluginSettingString(const Context& ctx, db::Querier& q, std::string_view plugin,
                                               std::string_view key);
std::optional<std::string> settingBoundNetHost(const Context& ctx, db::Querier& q, std::string_view plugin,
                                               std::string_view urlKey);
struct TCPAddr {
  std::string host;
  int64_t port = 0;
};
std::optional<TCPAddr> settingBoundTCPAddr(const Context& ctx, db::Querier& q, std::string_view plugin,
                                           std::string_view hostKey, std::string_view portKey);
// Where a setting-bound permission reaches now: a host, or host:port.
std::optional<std::string> SettingBoundTarget(const Context& ctx, db::Querier& q, std::string_view plugin,
                                              std::string_view perm);

Result<GrantMatch> netGrantMatch(const Context& ctx, db::Querier& q, std::string_view plugin, std::string_view host);
Result<GrantMatch> tcpGrantMatch(const Context& ctx, db::Querier& q, std::string_view plugin, std::string_view addr);
Result<bool> validationGrantMatch(const Context& ctx, db::Querier& q, std::string_view plugin,
                                  std::string_view host);

struct NetworkNeeds {
  bool needsNetwork = false;
  std::vector<std::string> probeableHosts;  // normalised, each once, in order first met
  bool unprobeable = false;                 // some target cannot be probed
};
Result<NetworkNeeds> PluginNetworkNeeds(const Context& ctx, db::Querier& q, std::string_view plugin);

}  // namespace cv::plugins::manifest
