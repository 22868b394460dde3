/*
 * Runs one SELECT for each list and turns its rows into plain structs, with NULL columns mostly
 * read as empty text. Most methods hand the query result and a small scan function to a shared
 * reader, which loops, collects and wraps errors; the menu and payment lists have loops of their
 * own. Queries for live entries share one filter text and join each entry to its plug-in. Where
 * typed fields come from an entry's config, the wanted members are picked out first and then read
 * by type, and a config that does not fit leaves those fields empty without dropping the row.
 */
#include "internal/pluginreg/entry_views_repo.h"

#include <cmath>
#include <initializer_list>
#include <map>
#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/pluginreg/pluginreg_internal.h"

namespace cv::pluginreg {

namespace {

using nlohmann::json;

// The named members of an entry's config, by lower-case name; nothing when
// the config is empty or not a JSON object.
std::optional<std::map<std::string, json>> configMembers(std::string_view cfg,
                                                         std::initializer_list<std::string_view> names) {
  if (cfg.empty()) return std::nullopt;
  // With exceptions switched off, malformed text gives a discarded value instead of throwing, so
  // one bad config cannot break a whole list.
  auto j = json::parse(cfg, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  std::map<std::string, json> out;
  // A JSON null counts as an object without members: the caller gets an empty map, and every
  // member then reads as missing.
  if (j.is_null()) return out;
  if (!j.is_object()) return std::nullopt;
  for (const auto& [k, v] : j.items()) {
    for (auto n : names) {
      // Stored under the name asked for, not as spelled in the config, so the later lookups can be
      // exact. If two spellings are present, the last one visited wins; members are visited in
      // byte order, so for "VIEW" and "view" the lower-case one is kept.
      if (EqualFoldASCII(k, n)) out[std::string(n)] = v;
    }
  }
  return out;
}

// A text member; a missing or null one is empty. False for another type.
bool textOf(const std::map<std::string, json>& m, std::string_view name, std::string& out) {
  auto it = m.find(std::string(name));
  // Leaves out untouched and still reports success, so the caller must pass in an empty string for
  // a missing member to read as empty.
  if (it == m.end() || it->second.is_null()) return true;
  if (!it->second.is_string()) return false;
  out = it->second.get<std::string>();
  return true;
}

// A list of texts, under the same rule for a missing or null member. A null element becomes an
// empty string and so keeps its position, while an element of another type fails the whole list:
// ["a", null] gives "a" and "", but ["a", 3] gives false. The list is built aside, so out does not
// change on failure.
bool textsOf(const std::map<std::string, json>& m, std::string_view name, std::vector<std::string>& out) {
  auto it = m.find(std::string(name));
  if (it == m.end() || it->second.is_null()) return true;
  if (!it->second.is_array()) return false;
  std::vector<std::string> v;
  for (const auto& e : it->second) {
    if (e.is_null()) {
      v.emplace_back();
    } else if (e.is_string()) {
      v.push_back(e.get<std::string>());
    } else {
      return false;
    }
  }
  out = std::move(v);
  return true;
}

// Reads a list whose rows scan with fn(rows, row); query or scan failures are
// wrapped with op.
template <class T, class F>
Result<std::vector<T>> listOf(Result<db::Rows> rows, std::string_view op, F&& fn) {
  // The query result is passed in as it came, failed or not, so callers need no check of their own
  // before calling.
  if (!rows) return Fail(opError(rows.error(), op));
  std::vector<T> out;
  while (rows->Next()) {
    // A new object for each row, so fields that fn does not set keep their defaults and nothing
    // carries over from the row before.
    T r;
    // The first row that fails to scan ends the read, and the rows gathered so far are dropped; a
    // caller never gets a partial list.
    if (auto st = fn(*rows, r); !st) return Fail(opError(st.error(), op));
    out.push_back(std::move(r));
  }
  // The loop also ends when reading breaks off midway, so without this check a cut-off list would
  // pass for a complete one.
  if (auto st = rows->Err(); !st) return Fail(opError(st.error(), op));
  return out;
}

// For columns where callers need not tell NULL from empty text.
std::string orEmpty(std::optional<std::string> v) { return v.value_or(""); }

// Relies on the aliases e for plugin_entries and p for plugins, so each query it is formatted into
// has to use them. It is constant text; values from callers are bound as parameters instead.
constexpr std::string_view kLive = "e.is_active = 1 AND p.is_active = 1";

}  // namespace

// The id breaks ties between names that differ only in letter case or not at all, which keeps the
// order stable between calls. Only the author is read as nullable here.
Result<std::vector<ManagedPluginRow>> PluginEntryViewsRepo::ListManagedPlugins(const Context& ctx,
                                                                               db::Querier& q) const {
  return listOf<ManagedPluginRow>(
      q.Query(ctx,
              "SELECT id, name, version, is_active, trust_level, install_state, author FROM plugins "
              "ORDER BY name COLLATE NOCASE, id"),
      "list_managed", [](db::Rows& rows, ManagedPluginRow& r) -> Status {
        int64_t active = 0;
        std::optional<std::string> author;
        if (auto st = rows.Scan(r.ID, r.Name, r.Version, active, r.TrustLevel, r.InstallState, author); !st) return st;
        // The flag is read as an integer, and only 1 counts as active.
        r.IsActive = active == 1;
        r.Author = orEmpty(author);
        return Ok();
      });
}

Result<std::vector<std::string>> PluginEntryViewsRepo::ListWasmPluginIDs(const Context& ctx, db::Querier& q) const {
  // The row type is the string itself, so the single column is scanned straight into the list
  // element.
  return listOf<std::string>(q.Query(ctx, "SELECT id FROM plugins WHERE runtime = 'wasm' ORDER BY id"), "list_wasm_ids",
                             [](db::Rows& rows, std::string& id) { return rows.Scan(id); });
}

Result<std::vector<InstalledPluginRow>> PluginEntryViewsRepo::ListInstalledPlugins(const Context& ctx,
                                                                                   db::Querier& q) const {
  return listOf<InstalledPluginRow>(
      q.Query(ctx,
              "SELECT id, name, version, author, runtime, entrypoint, is_active, install_state, installed_sha256 "
              "FROM plugins WHERE is_active = 1 ORDER BY id"),
      "list_installed", [](db::Rows& rows, InstalledPluginRow& r) -> Status {
        std::optional<std::string> author, runtime, entry, state, sha;
        int64_t active = 0;
        if (auto st = rows.Scan(r.ID, r.Name, r.Version, author, runtime, entry, active, state, sha); !st) return st;
        r.Author = orEmpty(author);
        // A NULL runtime reads as "go", unlike the other nullable columns, which become empty. An
        // empty text stored there stays empty.
        r.Runtime = runtime.value_or("go");
        r.Entrypoint = orEmpty(entry);
        r.IsActive = active == 1;
        r.InstallState = orEmpty(state);
        r.InstalledSHA256 = orEmpty(sha);
        return Ok();
      });
}

// Reads joined rows and folds them while looping, which the shared reader cannot do because it
// adds one element per row. An entry whose plug-in has three permissions arrives as three rows and
// leaves as one.
Result<std::vector<MenuEntryRow>> PluginEntryViewsRepo::ListMenuEntries(const Context& ctx, db::Querier& q) const {
  // One row per entry and permission of its plug-in, folded back to one row
  // per entry; names and flags keep one order so they pair by position.
  auto rows = q.Query(ctx, fmt::format("SELECT e.id, e.plugin_id, e.key, e.route, e.label, e.menu_group, e.icon_path, "
                                       "e.config_json, pp.permission, pp.granted FROM plugin_entries e "
                                       "JOIN plugins p ON p.id = e.plugin_id "
                                       "LEFT JOIN plugin_permissions pp ON pp.plugin_id = e.plugin_id "
                                       "WHERE e.type = 'page' AND {} "
                                       "ORDER BY e.sort_order, e.label, e.id, pp.permission",
                                       kLive));
  constexpr std::string_view op = "list_menu_entries";
  if (!rows) return Fail(opError(rows.error(), op));
  std::vector<MenuEntryRow> out;
  // The entry id is needed only to notice where the next entry begins; it is not part of the
  // result.
  std::string last_id;
  while (rows->Next()) {
    std::string id;
    MenuEntryRow r;
    std::optional<std::string> route, label, group, icon, cfg, perm;
    std::optional<int64_t> granted;
    if (auto st = rows->Scan(id, r.PluginID, r.Key, route, label, group, icon, cfg, perm, granted); !st) {
      return Fail(opError(st.error(), op));
    }
    // Comparing with the previous id is enough because the query sorts by e.id before the
    // permission, so the rows of one entry are adjacent. Dropping e.id from the ordering could
    // interleave two entries with equal sort order and label and list them more than once.
    if (out.empty() || id != last_id) {
      r.Route = orEmpty(route);
      r.Label = orEmpty(label);
      r.MenuGroup = orEmpty(group);
      r.IconName = orEmpty(icon);
      // Decoded only on an entry's first row, since the config repeats on the others. A slot that
      // is not text leaves the field empty.
      if (auto m = configMembers(orEmpty(cfg), {"content_slot"})) {
        std::string slot;
        if (textOf(*m, "content_slot", slot)) r.Slot = slot;
      }
      out.push_back(std::move(r));
      last_id = id;
    }
    // The LEFT JOIN yields one row with a NULL permission for a plug-in that has none. The entry
    // is already listed by then, and both of its permission fields stay absent.
    if (!perm) continue;
    auto& row = out.back();
    // Tests whether the list exists, not whether it is empty, so the first value creates it
    // without a leading comma.
    auto append = [](std::optional<std::string>& list, std::string_view v) {
      if (list) {
        *list += ',';
        *list += v;
      } else {
        list = std::string(v);
      }
    };
    // Both lists grow in the same step, which keeps them paired by position. A granted "print"
    // followed by an ungranted "scan" gives "print,scan" and "1,0"; a NULL flag counts as not
    // granted.
    append(row.RequiredPermissions, *perm);
    append(row.GrantedFlags, granted.value_or(0) == 1 ? "1" : "0");
  }
  if (auto st = rows->Err(); !st) return Fail(opError(st.error(), op));
  return out;
}

// Delivers the config as raw text, without checking that it is JSON; a NULL one becomes empty.
Result<std::vector<ReceiptTemplateRow>> PluginEntryViewsRepo::ListReceiptTemplates(const Context& ctx,
                                                                                   db::Querier& q) const {
  return listOf<ReceiptTemplateRow>(
      q.Query(ctx, fmt::format("SELECT p.id, p.name, p.version, e.key, e.sort_order, e.config_json "
                               "FROM plugin_entries e JOIN plugins p ON p.id = e.plugin_id "
                               "WHERE e.type = 'receipt_template' AND {} ORDER BY e.sort_order, p.id, e.key",
                               kLive)),
      "list_receipt_templates", [](db::Rows& rows, ReceiptTemplateRow& r) -> Status {
        std::optional<std::string> cfg;
        if (auto st = rows.Scan(r.PluginID, r.PluginName, r.PluginVersion, r.EntryKey, r.SortOrder, cfg); !st) {
          return st;
        }
        r.ConfigJSON = orEmpty(cfg);
        return Ok();
      });
}

// DISTINCT matters because a plug-in can hook one event with several actions, which would
// otherwise repeat the event. Only the hook's own active flag is asked, not the plug-in's.
Result<std::vector<std::string>> PluginEntryViewsRepo::ListPluginHookEvents(const Context& ctx, db::Querier& q,
                                                                            std::string_view plugin_id) const {
  return listOf<std::string>(
      q.Query(ctx, "SELECT DISTINCT event FROM plugin_hooks WHERE plugin_id = ? AND is_active = 1 ORDER BY event",
              plugin_id),
      "list_hook_events", [](db::Rows& rows, std::string& ev) { return rows.Scan(ev); });
}

// Has its own loop because its errors are worded differently: a failed scan gets another prefix
// than a failed query or a broken-off read, and the shared reader uses one prefix for all three.
Result<std::vector<PaymentEntryRow>> PluginEntryViewsRepo::ListPaymentEntries(const Context& ctx,
                                                                              db::Querier& q) const {
  auto rows = q.Query(ctx, fmt::format("SELECT p.id, p.name, e.key, e.label, e.trigger_event, e.config_json "
                                       "FROM plugin_entries e JOIN plugins p ON p.id = e.plugin_id "
                                       "WHERE e.type = 'payment' AND {} ORDER BY e.sort_order, e.label, p.id, e.key",
                                       kLive));
  if (!rows) return Fail(Wrap(rows.error(), "list payment entries"));
  std::vector<PaymentEntryRow> out;
  while (rows->Next()) {
    PaymentEntryRow r;
    std::optional<std::string> trigger, cfg;
    if (auto st = rows->Scan(r.PluginID, r.PluginName, r.EntryKey, r.Label, trigger, cfg); !st) {
      return Fail(Wrap(st.error(), "scan payment entry"));
    }
    r.TriggerEvent = orEmpty(trigger);
    r.ConfigJSON = orEmpty(cfg);
    out.push_back(std::move(r));
  }
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "list payment entries"));
  return out;
}

// Lists each live page with its raw config and the fields derived from it. The raw text is set
// before decoding starts, so it is there even when the decoding gives up.
Result<std::vector<PageEntryRow>> PluginEntryViewsRepo::ListPageEntries(const Context& ctx, db::Querier& q) const {
  return listOf<PageEntryRow>(
      q.Query(ctx, fmt::format("SELECT p.id, p.name, p.version, e.key, e.label, e.route, e.config_json "
                               "FROM plugin_entries e JOIN plugins p ON p.id = e.plugin_id "
                               "WHERE e.type = 'page' AND {} ORDER BY e.sort_order, p.id, e.key",
                               kLive)),
      "list_page_entries", [](db::Rows& rows, PageEntryRow& r) -> Status {
        std::optional<std::string> route, cfg;
        if (auto st = rows.Scan(r.PluginID, r.PluginName, r.PluginVersion, r.EntryKey, r.Label, route, cfg); !st) {
          return st;
        }
        r.Route = orEmpty(route);
        r.ConfigJSON = orEmpty(cfg);
        auto m = configMembers(r.ConfigJSON, {"view", "upload_max_mb", "content_slot"});
        std::string view, slot;
        // Both texts are read into locals and taken over only if both fit. A config with "view" as
        // text but "content_slot" as 3 leaves both empty, and the upload cap is then not looked at
        // either. The row itself still succeeds.
        if (!m || !textOf(*m, "view", view) || !textOf(*m, "content_slot", slot)) return Ok();
        r.View = std::move(view);
        r.Slot = std::move(slot);
        // The upload cap is decoded on its own: a bad cap leaves view and slot set.
        if (auto it = m->find("upload_max_mb"); it != m->end() && it->second.is_number()) {
          // Read as a double so that 8 and 8.0 are both accepted as 8.
          double mb = it->second.get<double>();
          // The range is checked before the cast, since converting a double too large for the
          // integer type is undefined. 8.5, 0 and 33 are all refused and leave the cap at 0.
          if (std::isfinite(mb) && mb == std::floor(mb) && mb >= 1 && mb <= 32)
            r.UploadMaxMB = static_cast<int64_t>(mb);
        }
        return Ok();
      });
}

// The scan targets follow the column order of the SELECT, where the version comes before the name,
// unlike in the page list. Both are text, so swapping them would go unnoticed.
Result<std::vector<ButtonEntryRow>> PluginEntryViewsRepo::ListButtonEntries(const Context& ctx, db::Querier& q) const {
  return listOf<ButtonEntryRow>(
      q.Query(ctx, fmt::format("SELECT p.id, p.version, p.name, e.key, e.label, e.icon_path, e.parent_page_key, "
                               "e.target_action, e.trigger_event, e.sort_order, e.config_json "
                               "FROM plugin_entries e JOIN plugins p ON p.id = e.plugin_id "
                               "WHERE e.type = 'button' AND {} ORDER BY e.sort_order, p.id, e.key",
                               kLive)),
      "list_button_entries", [](db::Rows& rows, ButtonEntryRow& r) -> Status {
        std::optional<std::string> icon, parent, target, trigger, cfg;
        if (auto st = rows.Scan(r.PluginID, r.PluginVersion, r.PluginName, r.EntryKey, r.Label, icon, parent, target,
                                trigger, r.SortOrder, cfg);
            !st) {
          return st;
        }
        r.IconPath = orEmpty(icon);
        r.ParentPageKey = orEmpty(parent);
        r.TargetAction = orEmpty(target);
        r.TriggerEvent = orEmpty(trigger);
        r.ConfigJSON = orEmpty(cfg);
        // The only config member used here; if it is missing or not text, the button is still
        // listed with an empty view.
        if (auto m = configMembers(r.ConfigJSON, {"opens_view"})) {
          std::string v;
          if (textOf(*m, "opens_view", v)) r.OpensView = std::move(v);
        }
        return Ok();
      });
}

// Merges two entry types under one ordering, and the result does not tell which type a row had.
// The config is decoded but not handed on.
Result<std::vector<ExportEntryRow>> PluginEntryViewsRepo::ListExportEntries(const Context& ctx, db::Querier& q) const {
  return listOf<ExportEntryRow>(
      q.Query(ctx, fmt::format("SELECT p.id, e.key, e.label, e.sort_order, e.config_json "
                               "FROM plugin_entries e JOIN plugins p ON p.id = e.plugin_id "
                               "WHERE e.type IN ('export', 'report') AND {} ORDER BY e.sort_order, p.id, e.key",
                               kLive)),
      "list_export_entries", [](db::Rows& rows, ExportEntryRow& r) -> Status {
        std::optional<std::string> cfg;
        if (auto st = rows.Scan(r.PluginID, r.Key, r.Label, r.SortOrder, cfg); !st) return st;
        if (auto m = configMembers(orEmpty(cfg), {"entities"})) {
          std::vector<std::string> v;
          // A single element that is not text or null discards the whole list, so callers see
          // either all the entities or none.
          if (textsOf(*m, "entities", v)) r.Entities = std::move(v);
        }
        return Ok();
      });
}

// The plug-in name is selected last and so is scanned last, and a NULL name is accepted and
// becomes empty.
Result<std::vector<ImportEntryRow>> PluginEntryViewsRepo::ListImportEntries(const Context& ctx, db::Querier& q) const {
  return listOf<ImportEntryRow>(
      q.Query(ctx, fmt::format("SELECT p.id, e.key, e.label, e.sort_order, e.config_json, p.name "
                               "FROM plugin_entries e JOIN plugins p ON p.id = e.plugin_id "
                               "WHERE e.type = 'import' AND {} ORDER BY e.sort_order, p.id, e.key",
                               kLive)),
      "list_import_entries", [](db::Rows& rows, ImportEntryRow& r) -> Status {
        std::optional<std::string> cfg, name;
        if (auto st = rows.Scan(r.PluginID, r.Key, r.Label, r.SortOrder, cfg, name); !st) return st;
        r.PluginName = orEmpty(name);
        auto m = configMembers(orEmpty(cfg), {"entities", "file_formats", "source", "file_headers"});
        // A scratch row collects the four fields, and they are moved over only when all of them
        // fit. With entities ["item"] and a source of 5, the entities were already read when the
        // source fails, but they stay in the scratch row and the result shows neither.
        ImportEntryRow d;
        if (m && textsOf(*m, "entities", d.Entities) && textsOf(*m, "file_formats", d.FileFormats) &&
            textOf(*m, "source", d.Source) && textsOf(*m, "file_headers", d.FileHeaders)) {
          r.Entities = std::move(d.Entities);
          r.FileFormats = std::move(d.FileFormats);
          r.Source = std::move(d.Source);
          r.FileHeaders = std::move(d.FileHeaders);
        }
        return Ok();
      });
}

// The config goes out as raw text, and the plug-in version comes with it.
Result<std::vector<ThemeRow>> PluginEntryViewsRepo::ListThemeEntries(const Context& ctx, db::Querier& q) const {
  return listOf<ThemeRow>(q.Query(ctx, fmt::format("SELECT p.id, p.version, e.key, e.label, e.config_json "
                                                   "FROM plugin_entries e JOIN plugins p ON p.id = e.plugin_id "
                                                   "WHERE e.type = 'theme' AND {} ORDER BY e.sort_order, p.id, e.key",
                                                   kLive)),
                          "list_theme_entries", [](db::Rows& rows, ThemeRow& r) -> Status {
                            std::optional<std::string> cfg;
                            if (auto st = rows.Scan(r.PluginID, r.PluginVersion, r.EntryKey, r.Label, cfg); !st)
                              return st;
                            r.ConfigJSON = orEmpty(cfg);
                            return Ok();
                          });
}

// Unlike the list below, this one joins the plug-in, both for its name and for the live filter.
Result<std::vector<LayoutEntryRow>> PluginEntryViewsRepo::ListLayoutEntries(const Context& ctx, db::Querier& q) const {
  return listOf<LayoutEntryRow>(
      q.Query(ctx, fmt::format("SELECT p.id, p.name, e.key, e.config_json "
                               "FROM plugin_entries e JOIN plugins p ON p.id = e.plugin_id "
                               "WHERE e.type = 'layout' AND {} ORDER BY e.sort_order, p.id, e.key",
                               kLive)),
      "list_layout_entries", [](db::Rows& rows, LayoutEntryRow& r) -> Status {
        std::optional<std::string> cfg;
        if (auto st = rows.Scan(r.PluginID, r.PluginName, r.EntryKey, cfg); !st) return st;
        r.ConfigJSON = orEmpty(cfg);
        return Ok();
      });
}

// Reads plugin_entries alone, without joining the plug-in, so neither active flag can hide a row.
// Leaving out the given plug-in keeps its own stored layouts from appearing among those of the
// others.
Result<std::vector<LayoutEntryRow>> PluginEntryViewsRepo::ListLayoutEntriesExcept(const Context& ctx, db::Querier& q,
                                                                                  std::string_view plugin_id) const {
  return listOf<LayoutEntryRow>(
      q.Query(ctx,
              "SELECT plugin_id, key, config_json FROM plugin_entries WHERE type = 'layout' AND plugin_id <> ? "
              "ORDER BY plugin_id, key",
              plugin_id),
      "list_layout_entries_except", [](db::Rows& rows, LayoutEntryRow& r) -> Status {
        std::optional<std::string> cfg;
        // Three columns only; the name field keeps its empty default.
        if (auto st = rows.Scan(r.PluginID, r.EntryKey, cfg); !st) return st;
        r.ConfigJSON = orEmpty(cfg);
        return Ok();
      });
}

}  // namespace cv::pluginreg
