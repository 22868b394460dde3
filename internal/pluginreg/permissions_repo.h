#pragma once
// The permissions a plug-in's manifest declares (plugin_permissions), each
// with its granted flag. Declaring never grants: a row starts not granted and
// an update of the manifest keeps earlier grants.
//
// PluginPermissionsRepo holds nothing; failures come back as
// "plugin.<op>: ...", never logged.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/querier.h"

namespace cv::pluginreg {

struct PermissionRow {
  std::string Permission;
  bool Granted = false;
  bool operator==(const PermissionRow&) const = default;
};

struct PermissionCheck {
  bool granted = false;
  bool found = false;
  bool operator==(const PermissionCheck&) const = default;
};

class PluginPermissionsRepo {
 public:
  // Empty names are skipped; a stored row stays as it is.
  Status InsertPluginPermissions(const Context& ctx, db::Querier& q, std::string_view plugin_id,
                                 std::span<const std::string> names) const;
  // Deletes the rows whose name is not among the (non-empty) names.
  Status PrunePluginPermissions(const Context& ctx, db::Querier& q, std::string_view plugin_id,
                                std::span<const std::string> names) const;
  Result<PermissionCheck> CheckPermission(const Context& ctx, db::Querier& q, std::string_view plugin_id,
                                          std::string_view name) const;
  // "permission <name> not found for plugin <id>" when the manifest never
  // declared it; no row is made.
  Status SetPermission(const Context& ctx, db::Querier& q, std::string_view plugin_id, std::string_view name,
                       bool granted) const;
  // In byte order of the name.
  Result<std::vector<PermissionRow>> ListPermissions(const Context& ctx, db::Querier& q,
                                                     std::string_view plugin_id) const;
};

}  // namespace cv::pluginreg
