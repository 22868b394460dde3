#include "internal/identity/restore_rights.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "internal/db/sql_reads.h"

namespace cv::identity {

namespace {

constexpr std::string_view kPermissionManagement = "permission_management";

struct staffRow {
  std::string id, role, pin;
  bool active = false;
  bool operator==(const staffRow&) const = default;
};

using grantSet = std::set<std::pair<std::string, std::string>>;  // (role, action) granted

Result<std::map<std::string, staffRow>> staffOf(const Context& ctx, db::Querier& q) {
  auto rows = db::collectRows<staffRow>(
      ctx, q, "SELECT id, COALESCE(role, ''), COALESCE(pin_hash, ''), COALESCE(is_active, 0) <> 0 FROM users", {},
      "read staff", "read staff", [](db::Rows& r, staffRow& s) { return r.Scan(s.id, s.role, s.pin, s.active); });
  if (!rows) return Fail(rows.error());
  std::map<std::string, staffRow> out;
  for (auto& s : *rows) out[s.id] = std::move(s);
  return out;
}

// The roles, and the grants as (role, action) pairs; a grant row that says
// 0 grants as little as no row.
Result<grantSet> pairsOf(const Context& ctx, db::Querier& q, std::string_view sql, std::string_view what) {
  auto rows = db::collectRows<std::pair<std::string, std::string>>(
      ctx, q, sql, {}, what, what, [](db::Rows& r, auto& p) { return r.Scan(p.first, p.second); });
  if (!rows) return Fail(rows.error());
  return grantSet(rows->begin(), rows->end());
}
Result<grantSet> rolesOf(const Context& ctx, db::Querier& q) {
  return pairsOf(ctx, q, "SELECT role, '' FROM roles", "read roles");
}
Result<grantSet> grantsOf(const Context& ctx, db::Querier& q) {
  return pairsOf(ctx, q, "SELECT role, action FROM role_permissions WHERE granted <> 0", "read role grants");
}

// Whether a role manages permissions under those grants; a super admin
// always counts as one, whatever a file says of its grants.
bool managesPermissions(std::string_view role, const grantSet& grants) {
  return role == kRoleSuperAdmin || grants.contains({std::string(role), std::string(kPermissionManagement)});
}

}  // namespace

Result<RestoreRights> RightsAfterRestore(const Context& ctx, db::Querier& live, db::Querier& backup, bool made_here) {
  auto live_staff = staffOf(ctx, live);
  if (!live_staff) return Fail(live_staff.error());
  auto live_roles = rolesOf(ctx, live);
  if (!live_roles) return Fail(live_roles.error());
  auto live_grants = grantsOf(ctx, live);
  if (!live_grants) return Fail(live_grants.error());
  auto backup_staff = staffOf(ctx, backup);
  if (!backup_staff) return Fail(Wrap(backup_staff.error(), "backup"));
  auto backup_roles = rolesOf(ctx, backup);
  if (!backup_roles) return Fail(Wrap(backup_roles.error(), "backup"));
  auto backup_grants = grantsOf(ctx, backup);
  if (!backup_grants) return Fail(Wrap(backup_grants.error(), "backup"));

  RestoreRights out;
  auto need = [&](RestoreApprover who, std::string reason) {
    out.Needed = std::max(out.Needed, who);
    if (std::find(out.Reasons.begin(), out.Reasons.end(), reason) == out.Reasons.end()) {
      out.Reasons.push_back(std::move(reason));
    }
  };
  if (!made_here) need(RestoreApprover::kAdministrator, "made_elsewhere");
  if (*live_staff != *backup_staff) need(RestoreApprover::kAdministrator, "staff");
  if (*live_roles != *backup_roles || *live_grants != *backup_grants) {
    need(RestoreApprover::kAdministrator, "role_grants");
  }
  // Someone who would manage permissions after the restore and holds no such
  // role now: only one who manages them may grant that. Switching such an
  // account on again, or giving it a PIN, an administrator may do.
  for (const auto& [id, b] : *backup_staff) {
    if (!b.active || !managesPermissions(b.role, *backup_grants)) continue;
    auto now = live_staff->find(id);
    if (now == live_staff->end() || !managesPermissions(now->second.role, *live_grants)) {
      need(RestoreApprover::kPermissionManager, "staff");
    }
  }
  for (const auto& [role, action] : *backup_grants) {
    if (action == kPermissionManagement && !live_grants->contains({role, action})) {
      need(RestoreApprover::kPermissionManager, "role_grants");
    }
  }
  return out;
}

Result<bool> MayApproveRestore(const Context& ctx, const AuthRepo& repo, db::Querier& q, const UserRow& approver,
                               RestoreApprover needed) {
  if (!approver.IsActive) return false;
  switch (needed) {
    case RestoreApprover::kDataManager:
      return true;
    case RestoreApprover::kAdministrator:
      return approver.Role == kRoleAdmin || approver.Role == kRoleSuperAdmin;
    case RestoreApprover::kPermissionManager:
      return repo.HasPermission(ctx, q, approver.Role, kPermissionManagement);
  }
  return false;
}

}  // namespace cv::identity
