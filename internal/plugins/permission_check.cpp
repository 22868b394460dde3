#include "internal/plugins/permission_check.h"

#include <mutex>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/clock/clock.h"
#include "internal/logging/logger.h"
#include "internal/pluginreg/permissions_repo.h"
#include "internal/pluginreg/plugin_repo.h"

namespace cv::plugins {

Status AuditPermissionDenial(const Context& ctx, db::Querier& q, std::string_view plugin,
                             std::string_view permission, std::string_view reason) {
  nlohmann::json data = {{"permission", permission}, {"reason", reason}};
  return pluginreg::PluginRepo().InsertAudit(ctx, q, "permission_denied", plugin, data, clock::Now());
}

Result<bool> CheckPermissionGranted(const Context& ctx, db::Querier& q, std::string_view plugin,
                                    std::string_view permission) {
  auto check = pluginreg::PluginPermissionsRepo().CheckPermission(ctx, q, plugin, permission);
  if (!check) return Fail(check.error());
  if (check->found && check->granted) return true;
  std::string_view why = check->found ? "not granted" : "not declared";
  if (auto st = AuditPermissionDenial(ctx, q, plugin, permission, fmt::format("permission {}", why)); !st) {
    logging::L().Warnf("failed to audit permission denial: {}", st.error());
  }
  return false;
}

Status CheckPermission(const Context& ctx, db::Querier& q, std::string_view plugin, std::string_view permission) {
  auto check = pluginreg::PluginPermissionsRepo().CheckPermission(ctx, q, plugin, permission);
  if (!check) return Fail(check.error());
  if (check->found && check->granted) return Ok();
  std::string_view why = check->found ? "not granted" : "not declared";
  if (auto st = AuditPermissionDenial(ctx, q, plugin, permission, fmt::format("permission {}", why)); !st) {
    logging::L().Warnf("failed to audit permission denial: {}", st.error());
  }
  return Fail(Errorf("permission denied: {} {} for plugin {}", permission, why, plugin));
}

Result<OnceCheck> CheckPermissionAuditOnce(const Context& ctx, db::Querier& q, std::string_view plugin,
                                           std::string_view permission) {
  static std::mutex mu;
  static std::set<std::string, std::less<>> refused;  // plug-in id, NUL, permission
  auto check = pluginreg::PluginPermissionsRepo().CheckPermission(ctx, q, plugin, permission);
  if (!check) return Fail(check.error());
  std::string key = std::string(plugin) + '\0' + std::string(permission);
  if (check->found && check->granted) {
    std::lock_guard lock(mu);
    refused.erase(key);
    return OnceCheck{.granted = true};
  }
  {
    std::lock_guard lock(mu);
    if (!refused.insert(key).second) return OnceCheck{};
  }
  std::string_view why = check->found ? "not granted" : "not declared";
  if (auto st = AuditPermissionDenial(ctx, q, plugin, permission, fmt::format("permission {}", why)); !st) {
    logging::L().Warnf("failed to audit permission denial: {}", st.error());
  }
  return OnceCheck{.first_refusal = true};
}

}  // namespace cv::plugins
