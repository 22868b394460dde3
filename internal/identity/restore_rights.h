#pragma once
// Who may restore a backup, by what it would do to the till's staff and
// rights: a restore never leaves anyone with more rights than the person who
// approved it could grant. A backup whose staff (accounts, roles, PINs,
// accounts on or off) or role grants differ from the live ones, or that this
// till did not make itself, needs an administrator; one that makes someone a
// super admin who holds no such role now, or grants a role the permission
// matrix, needs someone who manages permissions (switching such an account
// on again, or a PIN of another day, an administrator may grant). Pure
// reads of two databases; writes nothing.

#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/identity/auth_repo.h"

namespace cv::identity {

enum class RestoreApprover {
  kDataManager,        // same staff and rights, made here: the backup right's own step-up
  kAdministrator,      // "admin" or "super_admin"
  kPermissionManager,  // a role that holds "permission_management"
};

struct RestoreRights {
  RestoreApprover Needed = RestoreApprover::kDataManager;
  // What differs, for the audit row: "made_elsewhere", "staff", "role_grants".
  std::vector<std::string> Reasons;
};

// Compares the backup's users, roles and role grants with the live ones.
// made_here is false for a backup that came from outside (an upload).
// Only the columns every schema since the first holds are read, so an own
// backup of an older build compares as well.
Result<RestoreRights> RightsAfterRestore(const Context& ctx, db::Querier& live, db::Querier& backup, bool made_here);

// Whether the approver may approve a restore that needs that approver.
Result<bool> MayApproveRestore(const Context& ctx, const AuthRepo& repo, db::Querier& q, const UserRow& approver,
                               RestoreApprover needed);

}  // namespace cv::identity
