/*
 * Stores and queries what plugins register: entries, hooks, capabilities and markets. The methods
 * that change several rows do so inside one inTx call on the caller's querier, while each lookup
 * sends a single statement and hands its result to scanStrings, owner or exists. Those helpers
 * pass errors through opError with the name of the operation, so a caller can tell which step
 * failed. The methods keep nothing between calls; all state is in the database.
 */
#include "internal/pluginreg/entries_repo.h"

#include <optional>

#include "internal/base/text.h"
#include "internal/db/errors.h"
#include "internal/db/sql_reads.h"
#include "internal/db/uuid.h"
#include "internal/pluginreg/pluginreg_internal.h"

namespace cv::pluginreg {

namespace {

// Collects a one-column result in query order. It takes the query's Result unopened, so callers
// can pass Query's return value straight in and a failed query is reported here.
Result<std::vector<std::string>> scanStrings(Result<db::Rows> rows, std::string_view op) {
  if (!rows) return Fail(opError(rows.error(), op));
  std::vector<std::string> out;
  while (rows->Next()) {
    std::string v;
    if (auto st = rows->Scan(v); !st) return Fail(opError(st.error(), op));
    out.push_back(std::move(v));
  }
  // Next also returns false when reading breaks off, so without this check a partial list would
  // pass for a complete one.
  if (auto st = rows->Err(); !st) return Fail(opError(st.error(), op));
  return out;
}

// Expects a row of id and name. Finding no row is a normal answer, returned as a default
// OwnerAnswer, and not an error; found is set only when a row was read.
Result<OwnerAnswer> owner(db::Row row, std::string_view op) {
  OwnerAnswer a;
  std::optional<std::string> name;
  auto st = row.Scan(a.ID, name);
  if (!st) {
    if (Is(st.error(), db::ErrNoRows)) return OwnerAnswer{};
    return Fail(opError(st.error(), op));
  }
  // A NULL name falls back to the id, so there is something to show. An empty but non-NULL name is
  // kept as it is.
  a.Name = name.value_or(a.ID);
  a.found = true;
  return a;
}

// Leaves the answer alone and only gives a failure the operation's name.
Result<bool> exists(Result<bool> r, std::string_view op) {
  if (!r) return Fail(opError(r.error(), op));
  return *r;
}

// Keeps an id the caller chose. Making a new one can fail, which is why callers check the result
// before they insert.
Result<std::string> idOrNew(const std::string& id) {
  if (!id.empty()) return id;
  return db::NewUUID();
}

// Replaces a plugin's whole list in a two-column table. del_sql must take the plugin id alone,
// ins_sql the plugin id and then the value, in that order. An empty list just removes the old
// rows.
Status replacePluginValues(const Context& ctx, db::Querier& outer, std::string_view op, std::string_view del_sql,
                           std::string_view ins_sql, std::string_view plugin_id, std::span<const std::string> values) {
  return inTx(ctx, outer, op, [&](db::Querier& q) -> Status {
    if (auto r = q.Exec(ctx, del_sql, plugin_id); !r) return Fail(opError(r.error(), op));
    for (const auto& v : values) {
      if (auto r = q.Exec(ctx, ins_sql, plugin_id, v); !r) return Fail(opError(r.error(), op));
    }
    return Ok();
  });
}

// A layout entry claiming the role: valid JSON whose top-level "role" is that
// text. The CASE keeps the JSON functions off invalid text, where they fail.
constexpr std::string_view kLayoutRole =
    "e.type = 'layout' AND e.is_active = 1 AND (CASE WHEN json_valid(e.config_json) THEN "
    "json_type(e.config_json, '$.role') = 'text' AND json_extract(e.config_json, '$.role') = ? ELSE 0 END)";

}  // namespace

// The given entries become the plugin's full set: old rows go first, then each entry is inserted
// as active. An entry that was switched off before is therefore active again if it is in the new
// set. Rows given without an id get a new one on each call.
Status PluginEntriesRepo::ReplacePluginEntries(const Context& ctx, db::Querier& outer, std::string_view plugin_id,
                                               std::span<const PluginEntryRow> entries) const {
  return inTx(ctx, outer, "delete_entries", [&](db::Querier& q) -> Status {
    if (auto r = q.Exec(ctx, "DELETE FROM plugin_entries WHERE plugin_id = ?", plugin_id); !r) {
      return Fail(opError(r.error(), "delete_entries"));
    }
    // With nothing to insert, the delete alone is the complete result.
    if (entries.empty()) return Ok();
    // One statement text for every row: the connection's statement cache
    // prepares it once.
    std::string now = nowText();
    // All rows of one call share the same time, used for both created_at and updated_at.
    for (const auto& e : entries) {
      auto id = idOrNew(e.ID);
      if (!id) return Fail(opError(id.error(), "insert_entry"));
      auto r = q.Exec(ctx,
                      "INSERT INTO plugin_entries (id, plugin_id, type, key, label, icon_path, sort_order, is_active, "
                      "parent_page_key, menu_group, route, target_action, trigger_event, config_json, created_at, "
                      "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, 1, ?, ?, ?, ?, ?, ?, ?, ?)",
                      *id, plugin_id, e.Type, e.Key, e.Label, e.IconPath, e.SortOrder, e.ParentPageKey, e.MenuGroup,
                      e.Route, e.TargetAction, e.TriggerEvent, e.ConfigJSON, now, now);
      if (!r) return Fail(opError(r.error(), "insert_entry"));
    }
    return Ok();
  });
}

// Adds hooks or updates those already there, and removes none; PrunePluginHooks does the removing.
// Each row names its own plugin, so one call may cover several.
Status PluginEntriesRepo::InsertPluginHooks(const Context& ctx, db::Querier& outer,
                                            std::span<const PluginHookRow> hooks) const {
  // Returns before inTx, so an empty list does not touch the database.
  if (hooks.empty()) return Ok();
  return inTx(ctx, outer, "insert_hook", [&](db::Querier& q) -> Status {
    for (const auto& h : hooks) {
      auto id = idOrNew(h.ID);
      if (!id) return Fail(opError(id.error(), "insert_hook"));
      // A hook is identified by plugin, event and action, and the conflict clause needs a unique
      // index on these three. On a repeat only priority and config_json change: the stored row
      // keeps its id and its is_active, so a hook that was switched off stays off even if the new
      // row says active.
      auto r = q.Exec(ctx,
                      "INSERT INTO plugin_hooks (id, plugin_id, event, action, priority, is_active, config_json) "
                      "VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT (plugin_id, event, action) DO UPDATE SET "
                      "priority = excluded.priority, config_json = excluded.config_json",
                      *id, h.PluginID, h.Event, h.Action, h.Priority, h.IsActive, h.ConfigJSON);
      if (!r) return Fail(opError(r.error(), "insert_hook"));
    }
    return Ok();
  });
}

// Deletes the plugin's hooks whose event and action pair is not in keep. With (a, x) and (a, y)
// stored and only (a, x) kept, (a, y) goes. An empty keep removes all of the plugin's hooks.
Status PluginEntriesRepo::PrunePluginHooks(const Context& ctx, db::Querier& outer, std::string_view plugin_id,
                                           std::span<const PluginHookRow> keep) const {
  return inTx(ctx, outer, "prune_hooks", [&](db::Querier& q) -> Status {
    auto rows = q.Query(ctx, "SELECT event, action FROM plugin_hooks WHERE plugin_id = ?", plugin_id);
    if (!rows) return Fail(opError(rows.error(), "prune_hooks"));
    // Collected first and deleted afterwards, so that the table is not changed while the query is
    // still stepping through it.
    std::vector<std::pair<std::string, std::string>> gone;
    while (rows->Next()) {
      std::string event, action;
      if (auto st = rows->Scan(event, action); !st) return Fail(opError(st.error(), "prune_hooks"));
      bool kept = false;
      // Both parts must match. The plugin id of a keep row is not compared, so callers should pass
      // only rows of this plugin.
      for (const auto& h : keep) kept = kept || (h.Event == event && h.Action == action);
      if (!kept) gone.emplace_back(std::move(event), std::move(action));
    }
    // Checked before the first delete, so a read that broke off removes nothing.
    if (auto st = rows->Err(); !st) return Fail(opError(st.error(), "prune_hooks"));
    for (const auto& [event, action] : gone) {
      auto r = q.Exec(ctx, "DELETE FROM plugin_hooks WHERE plugin_id = ? AND event = ? AND action = ?", plugin_id,
                      event, action);
      if (!r) return Fail(opError(r.error(), "prune_hooks"));
    }
    return Ok();
  });
}

// The list given is the complete new one; a capability left out of it is gone afterwards.
Status PluginEntriesRepo::ReplacePluginProvides(const Context& ctx, db::Querier& q, std::string_view plugin_id,
                                                std::span<const std::string> capabilities) const {
  return replacePluginValues(ctx, q, "replace_provides", "DELETE FROM plugin_provides WHERE plugin_id = ?",
                             "INSERT INTO plugin_provides (plugin_id, capability) VALUES (?, ?)", plugin_id,
                             capabilities);
}

// Having no market rows means every market to HasActiveEntryTypeForMarket, so an empty list widens
// a plugin's reach instead of ending it. The texts are stored exactly as given, with no trimming
// or change of case.
Status PluginEntriesRepo::ReplacePluginMarkets(const Context& ctx, db::Querier& q, std::string_view plugin_id,
                                               std::span<const std::string> markets) const {
  return replacePluginValues(ctx, q, "replace_markets", "DELETE FROM plugin_markets WHERE plugin_id = ?",
                             "INSERT INTO plugin_markets (plugin_id, market) VALUES (?, ?)", plugin_id, markets);
}

// active_only is bound as a number: false makes "? = 0" true for each row and lets inactive
// plugins through, true leaves the decision to p.is_active.
Result<std::vector<std::string>> PluginEntriesRepo::PluginsProviding(const Context& ctx, db::Querier& q,
                                                                     std::string_view capability,
                                                                     bool active_only) const {
  return scanStrings(q.Query(ctx,
                             "SELECT pp.plugin_id FROM plugin_provides pp JOIN plugins p ON p.id = pp.plugin_id "
                             "WHERE pp.capability = ? AND (? = 0 OR p.is_active = 1) ORDER BY pp.plugin_id",
                             capability, active_only),
                     "plugins_providing");
}

Result<std::vector<std::string>> PluginEntriesRepo::ListPluginProvides(const Context& ctx, db::Querier& q,
                                                                       std::string_view plugin_id) const {
  return scanStrings(
      q.Query(ctx, "SELECT capability FROM plugin_provides WHERE plugin_id = ? ORDER BY capability", plugin_id),
      "list_provides");
}

// Names one other plugin that provides the capability, active or not. Leaving out exclude_id keeps
// a plugin from being reported as its own rival, and the order by id makes the choice stable when
// there are several.
Result<OwnerAnswer> PluginEntriesRepo::CapabilityProviderOwner(const Context& ctx, db::Querier& q,
                                                               std::string_view capability,
                                                               std::string_view exclude_id) const {
  return owner(q.QueryRow(ctx,
                          "SELECT p.id, p.name FROM plugin_provides pp JOIN plugins p ON p.id = pp.plugin_id "
                          "WHERE pp.capability = ? AND p.id <> ? ORDER BY p.id LIMIT 1",
                          capability, exclude_id),
               "capability_provider_owner");
}

// Both the entry and its plugin must be active. The plugin must also either list the market or
// list none at all.
Result<bool> PluginEntriesRepo::HasActiveEntryTypeForMarket(const Context& ctx, db::Querier& q,
                                                            std::string_view entry_type,
                                                            std::string_view market) const {
  std::string m;
  // Only ASCII letters are raised, so " de " is looked up as "DE" and other characters stay as
  // they are. The stored market is compared without such treatment.
  for (char c : TrimUnicodeSpace(market)) m += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  return exists(db::rowExists(ctx, q,
                              "SELECT 1 FROM plugin_entries e JOIN plugins p ON p.id = e.plugin_id "
                              "WHERE e.type = ? AND e.is_active = 1 AND p.is_active = 1 AND ("
                              "NOT EXISTS (SELECT 1 FROM plugin_markets m WHERE m.plugin_id = p.id) OR "
                              "EXISTS (SELECT 1 FROM plugin_markets m WHERE m.plugin_id = p.id AND m.market = ?)) "
                              "LIMIT 1",
                              entry_type, m),
                "has_active_entry_type_for_market");
}

// Counts a plugin as broken by its install state or by a stall recorded for the version it has
// now. A stall at 1.2 no longer counts once the plugin is at 1.3.
Result<bool> PluginEntriesRepo::HasBrokenActivePluginForEvent(const Context& ctx, db::Querier& q,
                                                              std::string_view event) const {
  return exists(db::rowExists(ctx, q,
                              "SELECT 1 FROM plugin_hooks h JOIN plugins p ON p.id = h.plugin_id "
                              "WHERE h.event = ? AND h.is_active = 1 AND p.is_active = 1 AND "
                              "(p.install_state = 'broken' OR EXISTS (SELECT 1 FROM plugin_stalls s WHERE "
                              "s.plugin_id = p.id AND s.version = p.version)) LIMIT 1",
                              event),
                "has_broken_for_event");
}

// Unlike CapabilityProviderOwner, this passes over inactive plugins, and hooks that are switched
// off as well.
Result<OwnerAnswer> PluginEntriesRepo::ActiveHookOwner(const Context& ctx, db::Querier& q, std::string_view event,
                                                       std::string_view exclude_id) const {
  return owner(q.QueryRow(ctx,
                          "SELECT p.id, p.name FROM plugin_hooks h JOIN plugins p ON p.id = h.plugin_id "
                          "WHERE h.event = ? AND h.is_active = 1 AND p.is_active = 1 AND p.id <> ? "
                          "ORDER BY p.id LIMIT 1",
                          event, exclude_id),
               "active_hook_owner");
}

// Looks at the entry's active flag but not at the plugin's, so a plugin that is itself inactive
// can still get true.
Result<bool> PluginEntriesRepo::HasActiveLayoutRole(const Context& ctx, db::Querier& q, std::string_view plugin_id,
                                                    std::string_view role) const {
  return exists(
      db::rowExists(ctx, q,
                    fmt::format("SELECT 1 FROM plugin_entries e WHERE e.plugin_id = ? AND {} LIMIT 1", kLayoutRole),
                    plugin_id, role),
      "has_active_layout_role");
}

// Here the plugin must be active too, since only then does it compete for the role.
Result<OwnerAnswer> PluginEntriesRepo::ActiveLayoutRoleOwner(const Context& ctx, db::Querier& q, std::string_view role,
                                                             std::string_view exclude_id) const {
  return owner(q.QueryRow(ctx,
                          fmt::format("SELECT p.id, p.name FROM plugin_entries e JOIN plugins p ON p.id = e.plugin_id "
                                      "WHERE p.is_active = 1 AND p.id <> ? AND {} ORDER BY p.id LIMIT 1",
                                      kLayoutRole),
                          exclude_id, role),
               "active_layout_role_owner");
}

// As with HasActiveLayoutRole, the plugin's own active flag plays no part; only the hook's does.
Result<bool> PluginEntriesRepo::HasActiveHook(const Context& ctx, db::Querier& q, std::string_view plugin_id,
                                              std::string_view event) const {
  return exists(
      db::rowExists(ctx, q, "SELECT 1 FROM plugin_hooks WHERE plugin_id = ? AND event = ? AND is_active = 1 LIMIT 1",
                    plugin_id, event),
      "has_active_hook");
}

}  // namespace cv::pluginreg
