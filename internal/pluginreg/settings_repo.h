#pragma once
// Plug-in settings (plugin_settings): the values a plug-in's manifest
// declares, one row per key and scope. Scopes are "global", "register" (the
// value of one register, scope_id naming it) and "user" (of one user). A row
// of scope "register" or "user" without scope_id is a default of that scope:
// read only where the register or user has no row of its own.
//
// Secret values are sealed at rest ("sealed:v1:..." under the till's sealing
// key): those the manifest declares secret and those whose key names a secret
// (a key ending "_key", holding "token", ...), whatever the caller declares.
// A sealed value that does not open reads as not configured; the answer says
// so (Unreadable) for the caller to log, the store logs nothing.
//
// The writers that run in a transaction of their own (given the pool) call
// the settings-changed callback once after a commit that changed something;
// inside a caller's transaction they call none, and the caller refreshes
// after its own commit. A repo value with a callback belongs to its owner;
// without one it holds nothing and is safe from any thread.

#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/db/querier.h"

namespace cv::pluginreg {

inline constexpr std::string_view kScopeGlobal = "global";
inline constexpr std::string_view kScopeRegister = "register";
inline constexpr std::string_view kScopeUser = "user";

// A stored value, or (for ReconcilePluginSettings) a declared setting: then
// ValueJSON is its default, Scope its declared scope ("global" when the
// manifest names none) and UpdatedAt the time of the install.
struct PluginSettingRow {
  std::string ID;
  std::string PluginID;
  std::string Key;
  std::string ValueJSON;
  std::string Scope;
  std::optional<std::string> ScopeID;
  Time UpdatedAt{};
  bool DeclaredSecret = false;
  bool Unreadable = false;  // sealed and cannot be opened; ValueJSON is then empty
  bool operator==(const PluginSettingRow&) const = default;
};

struct PluginSettingWrite {
  std::string Key;
  std::string Scope;
  std::string ScopeID;  // the register or user id; ignored for "global"
  std::string ValueJSON;
  bool DeclaredSecret = false;
};

// Whose value is asked for: the till's register and the signed-in user.
struct SettingReader {
  std::string RegisterID;
  std::string UserID;
};

struct SettingLookup {
  std::string value;
  bool found = false;
  // The row that answers is sealed and does not open: not configured. Worth
  // an error in the log (plug-in id and key, never the value).
  bool unreadable = false;
  std::string open_error;
};

class PluginSettingsRepo {
 public:
  void OnSettingsChanged(std::function<void()> callback) { changed_ = std::move(callback); }

  // Brings the stored rows in line with a newly stored manifest: undeclared
  // keys go; each declared key keeps one value (one that differs from the
  // default wins over one that equals it, else the newer), moved to the
  // declared scope; plain secret values are sealed; new keys get their
  // default. Under a "register" or "user" declaration each register's or
  // user's own row stays beside it. Runs in the caller's transaction.
  Status ReconcilePluginSettings(const Context& ctx, db::Querier& q, std::string_view plugin_id,
                                 std::span<const PluginSettingRow> declared) const;
  // Rows of scope "global" and "register", by key; sealed values opened.
  Result<std::vector<PluginSettingRow>> ListPluginSettings(const Context& ctx, db::Querier& q,
                                                           std::string_view plugin_id) const;
  // The rows one reader edits, by key: the global ones, and for scopes
  // "register" and "user" the reader's own row, else that scope's default,
  // carrying the reader's register or user id (a save writes the reader's
  // own row); rows of other registers and users are left out.
  Result<std::vector<PluginSettingRow>> ListPluginSettingsFor(const Context& ctx, db::Querier& q,
                                                              std::string_view plugin_id,
                                                              const SettingReader& reader) const;
  // The reader's register's value, else the register default, else the
  // user's value, else the user default, else the global one. A chosen row
  // that does not open answers not found; lower rows are not consulted.
  Result<SettingLookup> GetPluginSetting(const Context& ctx, db::Querier& q, std::string_view plugin_id,
                                         std::string_view key, const SettingReader& reader) const;
  // A value of scope "register" or "user" needs its register or user id.
  Status UpsertPluginSettingScoped(const Context& ctx, db::Querier& q, std::string_view plugin_id,
                                   const PluginSettingWrite& write) const;
  // All or nothing; the keys whose stored value changed, once each, in byte
  // order. A secret value counts as changed on every write (fresh nonce).
  Result<std::vector<std::string>> SavePluginSettingsBatch(const Context& ctx, db::Querier& q,
                                                           std::string_view plugin_id,
                                                           std::span<const PluginSettingWrite> writes) const;
  // Adds to the global map value of key the members it does not hold yet;
  // existing members keep their values. The number added.
  Result<int> MergeAdditiveJSONMapSetting(const Context& ctx, db::Querier& q, std::string_view plugin_id,
                                          std::string_view key, const std::map<std::string, int64_t>& additions) const;

 private:
  void notify(bool own, bool changed) const;
  std::function<void()> changed_;
};

// A map value as stored: its JSON text (members in key order) as a JSON string.
Result<std::string> EncodeMapSettingValue(const nlohmann::json& value);
// The content of a stored JSON string; any other text unchanged.
std::string DecodeMapSettingValue(std::string_view text);

}  // namespace cv::pluginreg
