/*
 * Answers whether a plug-in holds a permission by reading the registry, and leaves an audit row
 * when the answer is no. The checks share that lookup and row but differ in how they report a
 * refusal: as a failed status, as a plain false, or as a first refusal that is not written again
 * while it is remembered. That memory is a set shared by all threads under its own mutex. Grants
 * and revokes both pass through setGrant, which changes the flag, clears the plug-in's part of the
 * memory and then records who acted.
 */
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
namespace {

// Refusals already audited by CheckPermissionAuditOnce: plug-in id, NUL, permission.
std::mutex refused_mu;
std::set<std::string, std::less<>> refused;

Status setGrant(const Context& ctx, db::Querier& q, std::string_view plugin, std::string_view permission,
                std::string_view actor, bool granted) {
  // The flag comes first: when the store fails here, the remembered refusals stay and no row
  // claims a change that did not happen.
  if (auto st = pluginreg::PluginPermissionsRepo().SetPermission(ctx, q, plugin, permission, granted); !st) return st;
  // A revoke needs this too. The next refusal is then audited afresh, even if no check ran while
  // the permission was granted.
  ForgetDenials(plugin);
  std::string_view action = granted ? "permission_granted" : "permission_revoked";
  nlohmann::json data = {{"permission", permission}};
  if (auto st = pluginreg::PluginRepo().InsertAuditBy(ctx, q, action, plugin, actor, data, clock::Now()); !st) {
    logging::L().Warnf("failed to audit permission {}: {}", granted ? "grant" : "revoke", st.error());
  }
  return Ok();
}

}  // namespace

Status GrantPermission(const Context& ctx, db::Querier& q, std::string_view plugin, std::string_view permission,
                       std::string_view actor) {
  return setGrant(ctx, q, plugin, permission, actor, true);
}

Status RevokePermission(const Context& ctx, db::Querier& q, std::string_view plugin, std::string_view permission,
                        std::string_view actor) {
  return setGrant(ctx, q, plugin, permission, actor, false);
}

void ForgetDenials(std::string_view plugin) {
  // The NUL closes the id, so forgetting "ab" leaves the entries of "abc" alone.
  std::string prefix = std::string(plugin) + '\0';
  std::lock_guard lock(refused_mu);
  // The set is sorted, so the keys with this prefix lie side by side from lower_bound on; erase
  // hands back the next one, which keeps the loop's iterator valid.
  for (auto it = refused.lower_bound(prefix); it != refused.end() && it->starts_with(prefix);) it = refused.erase(it);
}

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
  auto check = pluginreg::PluginPermissionsRepo().CheckPermission(ctx, q, plugin, permission);
  if (!check) return Fail(check.error());
  std::string key = std::string(plugin) + '\0' + std::string(permission);
  if (check->found && check->granted) {
    std::lock_guard lock(refused_mu);
    // Erasing on a granted answer makes the next refusal a first one again, even when the flag was
    // changed by some way other than setGrant.
    refused.erase(key);
    return OnceCheck{.granted = true};
  }
  {
    std::lock_guard lock(refused_mu);
    // Test and insert are one step under the lock, so of several threads refused at once only one
    // goes on to write the row.
    if (!refused.insert(key).second) return OnceCheck{};
  }
  std::string_view why = check->found ? "not granted" : "not declared";
  if (auto st = AuditPermissionDenial(ctx, q, plugin, permission, fmt::format("permission {}", why)); !st) {
    logging::L().Warnf("failed to audit permission denial: {}", st.error());
  }
  return OnceCheck{.first_refusal = true};
}

}  // namespace cv::plugins
