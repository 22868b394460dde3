/*
 * Keeps the permissions a plug-in declares, with a granted flag on each, in plugin_permissions. On
 * a manifest change the caller inserts the declared names and prunes the rest; neither step alters
 * the flag of a row that stays. Granting is a separate step through SetPermission, which works
 * just on declared names, and CheckPermission answers from the same rows. The two methods that may
 * write several rows run inside inTx, so their statements must go through the querier it passes
 * in.
 */
#include "internal/pluginreg/permissions_repo.h"

#include <set>

#include "internal/db/errors.h"
#include "internal/db/uuid.h"
#include "internal/pluginreg/pluginreg_internal.h"

namespace cv::pluginreg {

Status PluginPermissionsRepo::InsertPluginPermissions(const Context& ctx, db::Querier& outer,
                                                      std::string_view plugin_id,
                                                      std::span<const std::string> names) const {
  // Returns before any transaction is opened when there is nothing to declare.
  if (names.empty()) return Ok();
  return inTx(ctx, outer, "insert_permission", [&](db::Querier& q) -> Status {
    for (const auto& name : names) {
      if (name.empty()) continue;
      auto id = db::NewUUID();
      if (!id) return Fail(opError(id.error(), "insert_permission"));
      // New rows start with granted 0. On a conflict the stored row stays as it is, including its
      // grant, and the fresh id goes unused; a name given twice is absorbed in the same way.
      auto r = q.Exec(ctx,
                      "INSERT INTO plugin_permissions (id, plugin_id, permission, granted) VALUES (?, ?, ?, 0) "
                      "ON CONFLICT (plugin_id, permission) DO NOTHING",
                      *id, plugin_id, name);
      if (!r) return Fail(opError(r.error(), "insert_permission"));
    }
    return Ok();
  });
}

// With A and B stored, the names C and A drop B alone; C isn't added here. An empty list, or one
// of empty names, removes all rows of the plug-in.
Status PluginPermissionsRepo::PrunePluginPermissions(const Context& ctx, db::Querier& outer, std::string_view plugin_id,
                                                     std::span<const std::string> names) const {
  return inTx(ctx, outer, "prune_permissions", [&](db::Querier& q) -> Status {
    std::set<std::string, std::less<>> keep;
    for (const auto& n : names) {
      if (!n.empty()) keep.insert(n);
    }
    // Ids are collected first and deleted afterwards. The inner block ends the result set before
    // the first DELETE, so the table isn't changed while it is still being read.
    std::vector<std::string> drop;
    {
      auto rows = q.Query(ctx, "SELECT id, permission FROM plugin_permissions WHERE plugin_id = ?", plugin_id);
      if (!rows) return Fail(opError(rows.error(), "prune_permissions"));
      while (rows->Next()) {
        std::string id, perm;
        if (auto st = rows->Scan(id, perm); !st) return Fail(opError(st.error(), "prune_permissions"));
        if (!keep.contains(perm)) drop.push_back(std::move(id));
      }
      if (auto st = rows->Err(); !st) return Fail(opError(st.error(), "prune_permissions"));
    }
    for (const auto& id : drop) {
      if (auto r = q.Exec(ctx, "DELETE FROM plugin_permissions WHERE id = ?", id); !r) {
        return Fail(opError(r.error(), "prune_permissions"));
      }
    }
    return Ok();
  });
}

Result<PermissionCheck> PluginPermissionsRepo::CheckPermission(const Context& ctx, db::Querier& q,
                                                               std::string_view plugin_id,
                                                               std::string_view name) const {
  int64_t granted = 0;
  auto st =
      q.QueryRow(ctx, "SELECT granted FROM plugin_permissions WHERE plugin_id = ? AND permission = ?", plugin_id, name)
          .Scan(granted);
  if (!st) {
    // A name that was never declared is an answer, not a failure. The found flag tells it apart
    // from one that is declared but not granted, which gives false and true.
    if (Is(st.error(), db::ErrNoRows)) return PermissionCheck{};
    return Fail(opError(st.error(), "check_permission"));
  }
  return PermissionCheck{granted == 1, true};
}

Status PluginPermissionsRepo::SetPermission(const Context& ctx, db::Querier& q, std::string_view plugin_id,
                                            std::string_view name, bool granted) const {
  auto r = q.Exec(ctx, "UPDATE plugin_permissions SET granted = ? WHERE plugin_id = ? AND permission = ?", granted,
                  plugin_id, name);
  if (!r) return Fail(opError(r.error(), "set_permission"));
  // SQLite counts the rows an UPDATE matches, even when the value stays the same. Granting twice
  // therefore succeeds, and zero means that the name isn't declared for this plug-in.
  if (r->rows_affected == 0) return Fail(Errorf("permission {} not found for plugin {}", name, plugin_id));
  return Ok();
}

// An unknown plug-in gives an empty list, not an error.
Result<std::vector<PermissionRow>> PluginPermissionsRepo::ListPermissions(const Context& ctx, db::Querier& q,
                                                                          std::string_view plugin_id) const {
  auto rows = q.Query(ctx, "SELECT permission, granted FROM plugin_permissions WHERE plugin_id = ? ORDER BY permission",
                      plugin_id);
  if (!rows) return Fail(opError(rows.error(), "list_permissions"));
  std::vector<PermissionRow> out;
  while (rows->Next()) {
    PermissionRow p;
    int64_t g = 0;
    if (auto st = rows->Scan(p.Permission, g); !st) return Fail(opError(st.error(), "list_permissions"));
    p.Granted = g == 1;
    out.push_back(std::move(p));
  }
  if (auto st = rows->Err(); !st) return Fail(opError(st.error(), "list_permissions"));
  return out;
}

}  // namespace cv::pluginreg
