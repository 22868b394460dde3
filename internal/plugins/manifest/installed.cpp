/*
 * Finds the manifest of the plug-in version recorded in the registry and answers questions from
 * it. InstalledManifest and StoredManifest differ only in the registry lookup they hand to
 * versionManifest, which builds the folder path, checks it and parses the file. A missing version
 * or file gives nullopt, while a failed lookup, open or parse gives an error.
 * endpointSettingHostMatch starts from InstalledManifest, so a plug-in without an active version
 * matches no host.
 */
#include "internal/plugins/manifest/installed.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "internal/paths/paths.h"
#include "internal/plugins/manifest/grants.h"
#include "internal/pluginreg/plugin_repo.h"

namespace cv::plugins::manifest {

namespace {

Result<std::optional<Manifest>> versionManifest(std::string_view plugin, const Result<pluginreg::TextLookup>& version) {
  if (!version) return Fail(version.error());
  if (!version->found) return std::optional<Manifest>{};
  // The prefix test adds a slash to this root, so that a sibling folder whose name merely begins
  // with the root's name doesn't count as inside.
  const std::string root = paths::Plugins();
  const std::string dir = paths::Plugins({plugin, version->value});
  // The id and version come from the registry, not from a check made here:
  // a folder that cleans to somewhere else is refused.
  if (dir == root || !dir.starts_with(root + "/")) {
    return Fail(Errorf("plugin {} v{} resolves outside the plugin dir", plugin, version->value));
  }
  const std::string file = dir + "/manifest.json";
  std::error_code ec;
  // Only a definite "not there" means no manifest. If the check itself fails, ec is set and the
  // open below reports the error.
  if (!std::filesystem::exists(file, ec) && !ec) return std::optional<Manifest>{};
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    return Fail(Errorf("open manifest for {} v{}: {}", plugin, version->value, std::strerror(errno)));
  }
  auto m = ParseManifest(in);
  if (!m) {
    return Fail(Errorw(fmt::format("parse manifest for {} v{}: {}", plugin, version->value, m.error().message()),
                       {m.error()}));
  }
  return std::optional<Manifest>(std::move(*m));
}

}  // namespace

Result<std::optional<Manifest>> InstalledManifest(const Context& ctx, db::Querier& q, std::string_view plugin) {
  return versionManifest(plugin, pluginreg::PluginRepo{}.GetActivePluginVersion(ctx, q, plugin));
}

Result<std::optional<Manifest>> StoredManifest(const Context& ctx, db::Querier& q, std::string_view plugin) {
  return versionManifest(plugin, pluginreg::PluginRepo{}.GetInstalledPluginVersion(ctx, q, plugin));
}

Result<bool> endpointSettingHostMatch(const Context& ctx, db::Querier& q, std::string_view plugin,
                                      std::string_view host) {
  std::string want = normGrantHost(host);
  // An empty host is turned away before the loop, where it could otherwise equal a setting whose
  // host also normalizes to nothing.
  if (want.empty()) return false;
  auto m = InstalledManifest(ctx, q, plugin);
  if (!m) return Fail(m.error());
  if (!*m) return false;
  for (const auto& s : (*m)->Settings) {
    if (s.Type != "endpoint") continue;
    auto value = pluginSettingString(ctx, q, plugin, s.Key);
    // An unreadable or invalid value is skipped and not reported, so that it can't hide a match in
    // a later setting.
    if (!value || !ValidEndpointURL(*value)) continue;
    if (normGrantHost(URLHostName(*value)) == want) return true;
  }
  return false;
}

}  // namespace cv::plugins::manifest
