/*
 * Reads and writes the installed plug-ins in the plugins table and adds plug-in entries to the
 * audit log. Writes that can change the installed version first read the old row, then write, then
 * report the change through record, all on the querier that inTx provides. System plug-ins are
 * written like others but reported to nobody. Single-value reads share lookupText, and the JSON
 * audit methods end in insertAudit. Updates don't check whether a row matched, so an unknown id
 * counts as success.
 */
#include "internal/pluginreg/plugin_repo.h"

#include <nlohmann/json.hpp>
#include <optional>

#include "internal/audit/audit_repo.h"
#include "internal/db/errors.h"
#include "internal/db/sql_reads.h"
#include "internal/pluginreg/pluginreg_internal.h"

namespace cv::pluginreg {

namespace {

// What has to be known from before a write: the old version for the change event, and the trust
// level that decides whether there is one.
struct StoredRow {
  std::string version;
  std::string trust;
};

// The version and trust level a write is about to change; a failed read
// counts as no row, so the write itself decides the outcome.
std::optional<StoredRow> pluginRowOf(const Context& ctx, db::Querier& q, std::string_view id) {
  StoredRow r;
  std::optional<std::string> trust;
  if (!q.QueryRow(ctx, "SELECT version, trust_level FROM plugins WHERE id = ?", id).Scan(r.version, trust)) {
    return std::nullopt;
  }
  r.trust = trust.value_or("");
  return r;
}

// Used where the message should name the plug-in or action concerned, such as "update trust p";
// opError is used where the operation alone is enough.
Error detailed(const Error& e, std::string_view detail) { return Wrap(e, detail); }

// Keeps three outcomes apart: no row gives found false, a NULL value gives found true with an
// empty text, and any other failure is an error naming op. The SQL must select one column and take
// the id as its one parameter.
Result<TextLookup> lookupText(const Context& ctx, db::Querier& q, std::string_view sql, std::string_view id,
                              std::string_view op) {
  std::optional<std::string> v;
  auto st = q.QueryRow(ctx, sql, id).Scan(v);
  if (!st) {
    if (Is(st.error(), db::ErrNoRows)) return TextLookup{};
    return Fail(opError(st.error(), op));
  }
  return TextLookup{v.value_or(""), true};
}

}  // namespace

// Without a recorder this does nothing. The recorder gets the same querier as the write, so what
// it stores through it belongs to the same transaction. No result comes back, so the methods here
// can't react to a failure in it.
void PluginRepo::record(const Context& ctx, db::Querier& q, std::string_view action, std::string_view id,
                        std::string from, std::string to) const {
  if (!recorder_) return;
  recorder_(ctx, q, ChangeEvent{"plugin", std::string(id), std::string(action), std::move(from), std::move(to)});
}

// Installs a plug-in or overwrites the stored one. A conflict replaces the listed columns and
// switches the plug-in on again even if it was off, but installed_at isn't among them, so the time
// of the first install stays.
Status PluginRepo::UpsertPluginManifest(const Context& ctx, db::Querier& outer, const PluginRecord& rec) const {
  return inTx(ctx, outer, "upsert_manifest", [&](db::Querier& q) -> Status {
    // Has to come before the upsert, which overwrites the version the event needs as its starting
    // point.
    auto prev = pluginRowOf(ctx, q, rec.ID);
    auto r = q.Exec(ctx,
                    "INSERT INTO plugins (id, name, version, install_state, description, author, website, entrypoint, "
                    "runtime, installed_from_url, installed_sha256, trust_level, installed_at, updated_at, is_active) "
                    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1) "
                    "ON CONFLICT (id) DO UPDATE SET name = excluded.name, version = excluded.version, "
                    "install_state = excluded.install_state, description = excluded.description, "
                    "author = excluded.author, website = excluded.website, entrypoint = excluded.entrypoint, "
                    "runtime = excluded.runtime, installed_from_url = excluded.installed_from_url, "
                    "installed_sha256 = excluded.installed_sha256, trust_level = excluded.trust_level, "
                    "updated_at = excluded.updated_at, is_active = 1",
                    rec.ID, rec.Name, rec.Version, rec.InstallState, rec.Description, rec.Author, rec.Website,
                    rec.Entrypoint, rec.Runtime, rec.InstalledFromURL, rec.InstalledSHA256, rec.TrustLevel,
                    FormatRFC3339UTC(rec.InstalledAt), FormatRFC3339UTC(rec.UpdatedAt));
    if (!r) return Fail(detailed(r.error(), fmt::format("upsert plugin {}", rec.ID)));
    // Looks at the new trust level, not the stored one. The row is already written at this point;
    // just the event is skipped.
    if (rec.TrustLevel == kTrustSystem) return Ok();
    // No earlier row means an install with an empty starting version. A stored 1.0 replaced by 1.2
    // is an update from 1.0 to 1.2, and writing 1.0 over 1.0 reports nothing.
    if (!prev) {
      record(ctx, q, "install", rec.ID, "", rec.Version);
    } else if (prev->version != rec.Version) {
      record(ctx, q, "update", rec.ID, prev->version, rec.Version);
    }
    return Ok();
  });
}

Status PluginRepo::DeletePlugin(const Context& ctx, db::Querier& outer, std::string_view plugin_id) const {
  return inTx(ctx, outer, "delete_plugin", [&](db::Querier& q) -> Status {
    // Read before the delete, since afterwards neither the version nor the trust level can be
    // found.
    auto prev = pluginRowOf(ctx, q, plugin_id);
    auto r = q.Exec(ctx, "DELETE FROM plugins WHERE id = ?", plugin_id);
    if (!r) return Fail(opError(r.error(), "delete_plugin"));
    // An id that isn't installed deletes nothing and reports nothing, yet the call succeeds. The
    // removal event carries the old version and an empty new one.
    if (prev && prev->trust != kTrustSystem) record(ctx, q, "remove", plugin_id, prev->version, "");
    return Ok();
  });
}

// A change of trust isn't reported through record; later deletes and version updates judge the
// plug-in by the level stored here.
Status PluginRepo::UpdatePluginTrust(const Context& ctx, db::Querier& q, std::string_view plugin_id,
                                     std::string_view trust_level) const {
  auto r =
      q.Exec(ctx, "UPDATE plugins SET trust_level = ?, updated_at = ? WHERE id = ?", trust_level, nowText(), plugin_id);
  if (!r) return Fail(detailed(r.error(), fmt::format("update trust {}", plugin_id)));
  return Ok();
}

// Entry point, state and time are written even if the version stays the same, but an event is
// reported just for a changed version of an existing plug-in that isn't a system one.
Status PluginRepo::UpdatePluginVersion(const Context& ctx, db::Querier& outer, std::string_view plugin_id,
                                       std::string_view version, std::string_view entrypoint,
                                       std::string_view install_state) const {
  return inTx(ctx, outer, "update_version", [&](db::Querier& q) -> Status {
    auto prev = pluginRowOf(ctx, q, plugin_id);
    auto r =
        q.Exec(ctx, "UPDATE plugins SET version = ?, entrypoint = ?, updated_at = ?, install_state = ? WHERE id = ?",
               version, entrypoint, nowText(), install_state, plugin_id);
    if (!r) return Fail(detailed(r.error(), fmt::format("update version {}", plugin_id)));
    if (prev && prev->trust != kTrustSystem && prev->version != version) {
      record(ctx, q, "update", plugin_id, prev->version, std::string(version));
    }
    return Ok();
  });
}

// Touches the active flag alone. The install state stays, so a broken plug-in that is switched on
// is still broken.
Status PluginRepo::SetPluginActive(const Context& ctx, db::Querier& q, std::string_view plugin_id, bool active) const {
  auto r = q.Exec(ctx, "UPDATE plugins SET is_active = ?, updated_at = ? WHERE id = ?", active, nowText(), plugin_id);
  if (!r) return Fail(detailed(r.error(), fmt::format("set active {}", plugin_id)));
  return Ok();
}

// The counterpart of SetPluginActive: the active flag stays as it is.
Status PluginRepo::UpdatePluginInstallState(const Context& ctx, db::Querier& q, std::string_view plugin_id,
                                            std::string_view state) const {
  auto r =
      q.Exec(ctx, "UPDATE plugins SET install_state = ?, updated_at = ? WHERE id = ?", state, nowText(), plugin_id);
  if (!r) return Fail(detailed(r.error(), fmt::format("update install state {}", plugin_id)));
  return Ok();
}

// Sets flag and state in one statement, and just while the given version is still the stored one.
// A late call for 1.0 changes nothing once 2.0 is in place, and it returns success all the same.
Status PluginRepo::SetPluginState(const Context& ctx, db::Querier& q, std::string_view plugin_id,
                                  std::string_view version, std::string_view state, bool active) const {
  auto r =
      q.Exec(ctx, "UPDATE plugins SET is_active = ?, install_state = ?, updated_at = ? WHERE id = ? AND version = ?",
             active, state, nowText(), plugin_id, version);
  if (!r) return Fail(detailed(r.error(), fmt::format("set state {}", plugin_id)));
  return Ok();
}

// The constant o ranks the sources: 0 for the installed plug-in, 1 for the catalogue, so the
// installed name wins when both exist. The highest rowid picks one release among several. Empty
// names are filtered out on both sides, so a plug-in without a usable name is not found rather
// than found empty. Writing ?1 twice lets the one bound id serve both parts.
Result<TextLookup> PluginRepo::PluginName(const Context& ctx, db::Querier& q, std::string_view plugin_id) const {
  // The catalogue keeps every release this till met, also once uninstalled.
  return lookupText(ctx, q,
                    "SELECT name FROM (SELECT name, 0 AS o FROM plugins WHERE id = ?1 AND name <> '' "
                    "UNION ALL SELECT name, 1 FROM (SELECT name FROM plugin_catalog WHERE id = ?1 AND name <> '' "
                    "ORDER BY rowid DESC LIMIT 1)) ORDER BY o LIMIT 1",
                    plugin_id, "plugin_name");
}

Result<TextLookup> PluginRepo::PluginTrustLevel(const Context& ctx, db::Querier& q, std::string_view plugin_id) const {
  return lookupText(ctx, q, "SELECT trust_level FROM plugins WHERE id = ?", plugin_id, "plugin_trust_level");
}

// An empty version accepts whichever is stored; otherwise the row must match it. With 2.0 stored,
// asking for an empty version or 2.0 finds the plug-in and asking for 1.0 doesn't. The version is
// bound twice, once for each placeholder.
Result<PluginLookup> PluginRepo::GetPlugin(const Context& ctx, db::Querier& q, std::string_view plugin_id,
                                           std::string_view version) const {
  std::optional<std::string> ver, entry, runtime, state;
  int64_t active = 0;
  auto st = q.QueryRow(ctx,
                       "SELECT version, entrypoint, runtime, install_state, is_active FROM plugins "
                       "WHERE id = ? AND (? = '' OR version = ?)",
                       plugin_id, version, version)
                .Scan(ver, entry, runtime, state, active);
  if (!st) {
    if (Is(st.error(), db::ErrNoRows)) return PluginLookup{};
    return Fail(opError(st.error(), "get_plugin"));
  }
  // The id is taken from the argument, as the query doesn't select it. NULL columns become empty
  // texts.
  return PluginLookup{{std::string(plugin_id), ver.value_or(""), entry.value_or(""), runtime.value_or(""),
                       state.value_or(""), active == 1},
                      true};
}

// A plug-in that is switched off is not found here; GetInstalledPluginVersion finds it whatever
// its flag or state.
Result<TextLookup> PluginRepo::GetActivePluginVersion(const Context& ctx, db::Querier& q,
                                                      std::string_view plugin_id) const {
  return lookupText(ctx, q, "SELECT version FROM plugins WHERE id = ? AND is_active = 1", plugin_id,
                    "get_active_version");
}

Result<TextLookup> PluginRepo::GetInstalledPluginVersion(const Context& ctx, db::Querier& q,
                                                         std::string_view plugin_id) const {
  return lookupText(ctx, q, "SELECT version FROM plugins WHERE id = ?", plugin_id, "get_installed_version");
}

// A missing plug-in and an inactive one both give false. The install state isn't looked at, so
// true doesn't mean that the plug-in would be started automatically.
Result<bool> PluginRepo::PluginActive(const Context& ctx, db::Querier& q, std::string_view plugin_id) const {
  auto r = db::rowExists(ctx, q, "SELECT 1 FROM plugins WHERE id = ? AND is_active = 1", plugin_id);
  if (!r) return Fail(opError(r.error(), "plugin_active"));
  return *r;
}

// Both conditions must hold: an active plug-in in the state broken is left out, and so is an
// installed one that is switched off. Ordering by id keeps the start order stable.
Result<std::vector<AutoStartRow>> PluginRepo::ListAutoStartPlugins(const Context& ctx, db::Querier& q) const {
  auto rows = q.Query(ctx,
                      "SELECT id, entrypoint, runtime FROM plugins WHERE is_active = 1 AND install_state = 'installed' "
                      "ORDER BY id");
  if (!rows) return Fail(opError(rows.error(), "list_autostart"));
  std::vector<AutoStartRow> out;
  while (rows->Next()) {
    AutoStartRow r;
    if (auto st = rows->Scan(r.ID, r.Entrypoint, r.Runtime); !st) return Fail(opError(st.error(), "list_autostart"));
    out.push_back(std::move(r));
  }
  // A read that broke off must not pass for a short list, or plug-ins would silently stay
  // unstarted.
  if (auto st = rows->Err(); !st) return Fail(opError(st.error(), "list_autostart"));
  return out;
}

// Fixes the entity type to plugin and names no actor; InsertAuditBy is the variant that takes one.
Status PluginRepo::InsertAudit(const Context& ctx, db::Querier& q, std::string_view action, std::string_view plugin_id,
                               const nlohmann::json& data, Time at) const {
  return InsertAuditRaw(ctx, q, action, "plugin", plugin_id, data, at);
}

Status PluginRepo::InsertAuditRaw(const Context& ctx, db::Querier& q, std::string_view action,
                                  std::string_view entity_type, std::string_view entity_id, const nlohmann::json& data,
                                  Time at) const {
  return insertAudit(ctx, q, action, entity_type, entity_id, "", data, at);
}

// Takes ready text instead of JSON, so it calls the audit repository's text method directly and
// bypasses insertAudit. The record built here names no actor.
Status PluginRepo::InsertAuditText(const Context& ctx, db::Querier& q, std::string_view action,
                                   std::string_view entity_type, std::string_view entity_id, std::string_view text,
                                   Time at) const {
  // Held in a local so that the text lives until the insert is done, even if the record merely
  // refers to it.
  const std::string created = FormatRFC3339UTC(at);
  audit::AuditRecord rec{.EntityType = entity_type, .EntityID = entity_id, .Action = action, .CreatedAt = created};
  if (auto st = audit::AuditRepo{}.InsertAuditText(ctx, q, rec, text); !st) {
    return Fail(detailed(st.error(), fmt::format("audit {}", action)));
  }
  return Ok();
}

Status PluginRepo::InsertAuditBy(const Context& ctx, db::Querier& q, std::string_view action,
                                 std::string_view plugin_id, std::string_view actor, const nlohmann::json& data,
                                 Time at) const {
  return insertAudit(ctx, q, action, "plugin", plugin_id, actor, data, at);
}

// The common end of the JSON variants: it formats the time as UTC text, fills the record and adds
// the action to a failure, as in "audit install". It runs on the caller's querier, so an entry
// written inside a transaction shares that transaction's fate.
Status PluginRepo::insertAudit(const Context& ctx, db::Querier& q, std::string_view action,
                               std::string_view entity_type, std::string_view entity_id, std::string_view actor,
                               const nlohmann::json& data, Time at) const {
  std::string created = FormatRFC3339UTC(at);
  audit::AuditRecord rec{.ActorID = actor,
                         .EntityType = entity_type,
                         .EntityID = entity_id,
                         .Action = action,
                         .CreatedAt = created,
                         .ID = ""};
  if (auto st = audit::AuditRepo{}.InsertAudit(ctx, q, rec, data); !st) {
    return Fail(detailed(st.error(), fmt::format("audit {}", action)));
  }
  return Ok();
}

}  // namespace cv::pluginreg
