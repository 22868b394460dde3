#pragma once
// The plug-in records of the registry (table plugins): the row written from a
// verified manifest, its version, trust, activation and install state, the
// look-ups of one plug-in and the auto-start list, and the audit rows the
// plug-in system writes.
//
// Installing, updating and removing a plug-in records a change event, except
// for the built-in plug-ins (trust "system"). Events go to the recorder the
// repo was built with, in the same querier as the write; without one they are
// dropped. PluginRepo holds only that recorder and is safe from any thread as
// far as the recorder is. Failures come back as "plugin.<op>: ..." or with the
// operation's detail ("upsert plugin p: ..."), never logged.

#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/db/querier.h"

namespace cv::pluginreg {

// A change of what is installed, for the shop's change history.
struct ChangeEvent {
  std::string Kind;    // "plugin"
  std::string ID;      // the plug-in id
  std::string Action;  // "install", "update" or "remove"
  std::string From;    // the version before ("" on install)
  std::string To;      // the version after ("" on remove)
  bool operator==(const ChangeEvent&) const = default;
};

// Keeps change events; runs on the querier of the write it belongs to.
// Recording never fails the write: the recorder handles its own failures.
using ChangeRecorder = std::function<void(const Context&, db::Querier&, const ChangeEvent&)>;

struct PluginRecord {
  std::string ID;
  std::string Name;
  std::string Version;
  std::string InstallState;
  std::string Description;
  std::string Author;
  std::string Website;
  std::string Entrypoint;
  std::string Runtime;
  std::string InstalledFromURL;
  std::string InstalledSHA256;
  std::string TrustLevel;
  Time InstalledAt{};
  Time UpdatedAt{};
};

struct PluginInfoRow {
  std::string ID;
  std::string Version;
  std::string Entrypoint;
  std::string Runtime;
  std::string InstallState;
  bool IsActive = false;
  bool operator==(const PluginInfoRow&) const = default;
};

struct AutoStartRow {
  std::string ID;
  std::string Entrypoint;
  std::string Runtime;
  bool operator==(const AutoStartRow&) const = default;
};

// A text answer and whether a row gave it.
struct TextLookup {
  std::string value;
  bool found = false;
  bool operator==(const TextLookup&) const = default;
};

struct PluginLookup {
  PluginInfoRow row;
  bool found = false;
};

inline constexpr std::string_view kTrustSystem = "system";

class PluginRepo {
 public:
  explicit PluginRepo(ChangeRecorder recorder = {}) : recorder_(std::move(recorder)) {}

  // The release's plugin_catalog row must exist first. A re-install keeps
  // installed_at and makes the plug-in active again.
  Status UpsertPluginManifest(const Context& ctx, db::Querier& q, const PluginRecord& rec) const;
  // With its entries, hooks, permissions, settings, capabilities, markets and
  // schedules; its storage stays. A missing id is no error.
  Status DeletePlugin(const Context& ctx, db::Querier& q, std::string_view plugin_id) const;
  Status UpdatePluginTrust(const Context& ctx, db::Querier& q, std::string_view plugin_id,
                           std::string_view trust_level) const;
  // For rollback: moves the row to another version of its release.
  Status UpdatePluginVersion(const Context& ctx, db::Querier& q, std::string_view plugin_id, std::string_view version,
                             std::string_view entrypoint, std::string_view install_state) const;
  Status SetPluginActive(const Context& ctx, db::Querier& q, std::string_view plugin_id, bool active) const;
  // "installed" or "broken", as the runtime finds the plug-in.
  Status UpdatePluginInstallState(const Context& ctx, db::Querier& q, std::string_view plugin_id,
                                  std::string_view state) const;
  // Only while the row still has that version: a plug-in that moved on is
  // left alone.
  Status SetPluginState(const Context& ctx, db::Querier& q, std::string_view plugin_id, std::string_view version,
                        std::string_view state, bool active) const;

  // The name the plug-in goes by, whether it is on or off; once it is
  // uninstalled, the name of its release this till recorded last.
  Result<TextLookup> PluginName(const Context& ctx, db::Querier& q, std::string_view plugin_id) const;
  Result<TextLookup> PluginTrustLevel(const Context& ctx, db::Querier& q, std::string_view plugin_id) const;
  // An empty version matches the id alone.
  Result<PluginLookup> GetPlugin(const Context& ctx, db::Querier& q, std::string_view plugin_id,
                                 std::string_view version) const;
  Result<TextLookup> GetActivePluginVersion(const Context& ctx, db::Querier& q, std::string_view plugin_id) const;
  Result<TextLookup> GetInstalledPluginVersion(const Context& ctx, db::Querier& q, std::string_view plugin_id) const;
  Result<bool> PluginActive(const Context& ctx, db::Querier& q, std::string_view plugin_id) const;
  // Active and "installed", by id.
  Result<std::vector<AutoStartRow>> ListAutoStartPlugins(const Context& ctx, db::Querier& q) const;

  // An audit row of entity type "plugin" without a human actor.
  Status InsertAudit(const Context& ctx, db::Querier& q, std::string_view action, std::string_view plugin_id,
                     const nlohmann::json& data, Time at) const;
  // The same with the person (or "system:<name>") who acted.
  Status InsertAuditBy(const Context& ctx, db::Querier& q, std::string_view action, std::string_view plugin_id,
                       std::string_view actor, const nlohmann::json& data, Time at) const;
  Status InsertAuditRaw(const Context& ctx, db::Querier& q, std::string_view action, std::string_view entity_type,
                        std::string_view entity_id, const nlohmann::json& data, Time at) const;
  // InsertAuditRaw of details that are one text.
  Status InsertAuditText(const Context& ctx, db::Querier& q, std::string_view action, std::string_view entity_type,
                         std::string_view entity_id, std::string_view text, Time at) const;

 private:
  Status insertAudit(const Context& ctx, db::Querier& q, std::string_view action, std::string_view entity_type,
                     std::string_view entity_id, std::string_view actor, const nlohmann::json& data, Time at) const;
  void record(const Context& ctx, db::Querier& q, std::string_view action, std::string_view id, std::string from,
              std::string to) const;
  ChangeRecorder recorder_;
};

}  // namespace cv::pluginreg
