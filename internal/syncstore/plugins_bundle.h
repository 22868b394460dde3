#pragma once
// The plug-in set the main till shares with the tills that follow it: its
// marketplace plug-ins whose install went through (on or off), then the
// built-in plug-ins it runs, with the set's fingerprint; and the look-up of
// the version of a plug-in installed here.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/querier.h"

namespace cv::syncstore {

struct PluginSyncRow {
  std::string ListingID;  // "" for a built-in plug-in
  std::string PluginID;
  std::string PluginName;
  std::string Version;
  std::optional<bool> Enabled;  // none for a built-in plug-in
  bool operator==(const PluginSyncRow&) const = default;
};

class SyncPluginsRepo {
 public:
  // Install status "active" with a listing and a plug-in id, in listing order.
  Result<std::vector<PluginSyncRow>> DumpActivePlugins(const Context& ctx, db::Querier& q) const;
  // The same, then each of system_ids in its order that is installed, on and
  // of trust level "system".
  Result<std::vector<PluginSyncRow>> DumpActivePluginsWithSystem(const Context& ctx, db::Querier& q,
                                                                 std::span<const std::string> system_ids) const;
  struct Installed {
    std::string Version, State;
    bool Found = false;
  };
  Result<Installed> InstalledPluginVersion(const Context& ctx, db::Querier& q, std::string_view plugin_id) const;
};

// [{"listing_id","plugin_id","plugin_name","version","enabled"?}...] compact.
std::string PluginRowsJSON(const std::vector<PluginSyncRow>& rows);
// The rows of a plug-in set as PluginRowsJSON writes them; a row that is no
// object, or holds a field of the wrong type, refuses the whole list.
Result<std::vector<PluginSyncRow>> ParsePluginRows(std::string_view json_text);
// 32 lower-case hex digits of the SHA-256 of PluginRowsJSON.
std::string PluginsFingerprint(const std::vector<PluginSyncRow>& rows);
// The fingerprint of any compact JSON text, as every bundle takes it.
std::string BundleFingerprint(std::string_view compact_json);

}  // namespace cv::syncstore
