/*
 * Decides staff changes from role names, account ids and what the user store says about
 * permissions and remaining administrators. authorizeUserChange combines the smaller rules: it
 * looks at the actor first, then at the operation and the target. lastPrivilegedUserGuard and
 * firstSuperAdminOpen are separate questions that authorizeUserChange does not ask, so a caller
 * needing them has to call them itself. Store errors are passed on as errors, except in
 * lastPrivilegedUserGuard, which turns them into a refusal.
 */
#include "internal/pages/staff/staff_rules.h"

#include "internal/identity/roles.h"
#include "internal/pages/permission_names.h"

namespace cv::pages::staff {

namespace {

// An account that is super admin may only be managed by someone who could
// also change its role: its PIN or active flag would otherwise be a way
// around the permission that guards super admins.
Result<bool> mayTouchSuperAdmin(const Context& ctx, const identity::AuthRepo& repo, std::string_view actor_role,
                                const identity::UserRow& target) {
  // Other targets need no store read here.
  if (target.Role != identity::kRoleSuperAdmin) return true;
  return repo.HasPermission(ctx, repo.handle(), actor_role, kPermissionManagement);
}

}  // namespace

bool isPrivilegedRole(std::string_view role) {
  return role == identity::kRoleAdmin || role == identity::kRoleSuperAdmin;
}

bool isBuiltinRole(std::string_view role) {
  return role == identity::kRoleCashier || role == identity::kRoleManager || isPrivilegedRole(role);
}

Result<bool> isAssignableUserRole(const Context& ctx, const identity::AuthRepo& repo, std::string_view role) {
  if (isBuiltinRole(role)) return true;
  if (role.empty()) return false;
  auto origin = repo.RoleOrigin(ctx, repo.handle(), role);
  if (!origin) return Fail(origin.error());
  // A role the store does not know has no origin and is refused like one of another origin.
  return *origin && **origin == "cloud";
}

bool mayManageTarget(std::string_view actor_role, const identity::UserRow& target) {
  if (target.ID == kSystemAccountID) return false;
  if (isPrivilegedRole(actor_role)) return true;
  return target.Role == identity::kRoleCashier;
}

Result<bool> authorizeUserChange(const Context& ctx, const identity::AuthRepo& repo, std::string_view op,
                                 std::string_view new_role, const identity::UserRow& actor,
                                 const identity::UserRow& target) {
  if (!actor.IsActive) return false;
  // Changing one's own PIN needs no user management permission, so this must stay ahead of that
  // check; a cashier would otherwise be refused.
  if (op == "set_pin" && actor.ID == target.ID) return true;
  auto manages = repo.HasPermission(ctx, repo.handle(), actor.Role, kUserManagement);
  if (!manages) return Fail(manages.error());
  if (!*manages) return false;
  bool privileged = isPrivilegedRole(actor.Role);
  if (op == "create") {
    if (new_role == identity::kRoleSuperAdmin)
      return repo.HasPermission(ctx, repo.handle(), actor.Role, kPermissionManagement);
    // A manager with user management may create a cashier, but not another manager.
    return privileged || new_role == identity::kRoleCashier;
  }
  if (op == "set_pin" || op == "set_active") {
    if (!mayManageTarget(actor.Role, target)) return false;
    return mayTouchSuperAdmin(ctx, repo, actor.Role, target);
  }
  if (op == "set_role") {
    if (new_role == identity::kRoleSuperAdmin)
      return repo.HasPermission(ctx, repo.handle(), actor.Role, kPermissionManagement);
    if (target.ID == kSystemAccountID) return false;
    if (!privileged && target.Role != identity::kRoleCashier) return false;
    // Taking the super admin role away needs the same permission as giving it.
    if (target.Role == identity::kRoleSuperAdmin)
      return repo.HasPermission(ctx, repo.handle(), actor.Role, kPermissionManagement);
    return privileged;
  }
  return false;
}

std::string lastPrivilegedUserGuard(const Context& ctx, const identity::AuthRepo& repo, std::string_view resulting_role,
                                    bool stays_active, const identity::UserRow& target) {
  // Runs only when an admin stops being an active admin. Promoting one to super admin counts too,
  // so it also needs another active admin with a PIN.
  if (target.Role == identity::kRoleAdmin && !(stays_active && resulting_role == identity::kRoleAdmin)) {
    auto others = repo.CountOtherActiveAdminsWithPIN(ctx, repo.handle(), target.ID);
    if (!others || *others == 0) return "users.error.last_admin";
  }
  if (target.Role == identity::kRoleSuperAdmin && !(stays_active && resulting_role == identity::kRoleSuperAdmin)) {
    auto others = repo.CountOtherActiveSuperAdminsWithPIN(ctx, repo.handle(), target.ID);
    if (!others || *others == 0) return "users.error.last_super_admin";
  }
  return {};
}

Result<bool> firstSuperAdminOpen(const Context& ctx, const identity::AuthRepo& repo, std::string_view actor_role) {
  // A super admin gets false as well: this exception is for plain admins only.
  if (actor_role != identity::kRoleAdmin) return false;
  auto super_admins = repo.CountOtherActiveSuperAdminsWithPIN(ctx, repo.handle(), "");
  if (!super_admins) return Fail(super_admins.error());
  return *super_admins == 0;
}

}  // namespace cv::pages::staff
