#pragma once
// Who may change which staff account. Pure decisions over the user store:
// which roles may be given, which actor may create an account or set another
// account's PIN, active flag or role, and which changes would leave the shop
// without an administrator who can sign in. Nothing here writes.
//
// "system" (the system actor) is never changed by a person; "kiosk" (the
// self-order account) may get a PIN or be switched on and off, but keeps its
// role.

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/identity/auth_repo.h"

namespace cv {
class Context;
}

namespace cv::pages::staff {

inline constexpr std::string_view kSystemAccountID = "system";
inline constexpr std::string_view kKioskAccountID = "kiosk";

// "admin" or "super_admin".
bool isPrivilegedRole(std::string_view role);
bool isBuiltinRole(std::string_view role);

// The four built-in roles, and a role the cloud made (origin "cloud") while
// it exists. A store error comes back as the error.
Result<bool> isAssignableUserRole(const Context& ctx, const identity::AuthRepo& repo, std::string_view role);

// Whether an actor of this role may set the target's PIN, active flag or
// role, as far as the target goes: never "system"; admins and super admins
// any other account; everyone else cashiers only.
bool mayManageTarget(std::string_view actor_role, const identity::UserRow& target);

// A staff change forwarded from another till, decided on the actor's record
// as this till holds it. op is "create" (target empty), "set_pin",
// "set_role" or "set_active"; new_role is set for "create" and "set_role".
Result<bool> authorizeUserChange(const Context& ctx, const identity::AuthRepo& repo, std::string_view op,
                                 std::string_view new_role, const identity::UserRow& actor,
                                 const identity::UserRow& target);

// The message key that refuses a change leaving no other active admin (or
// super admin) with a PIN; "" when the change may go ahead. resulting_role
// and stays_active describe the target after the change. A store error
// refuses like a count of zero.
std::string lastPrivilegedUserGuard(const Context& ctx, const identity::AuthRepo& repo, std::string_view resulting_role,
                                    bool stays_active, const identity::UserRow& target);

// While no active super admin can sign in, an active admin may make an
// account super admin, or nobody could ever reach the permission matrix.
Result<bool> firstSuperAdminOpen(const Context& ctx, const identity::AuthRepo& repo, std::string_view actor_role);

}  // namespace cv::pages::staff
