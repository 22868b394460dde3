#pragma once
// The identity and access store: staff accounts (users), their sign-in
// sessions, roles, permission actions and grants, and the roles the cloud
// defines. It never sees a PIN or a session token: callers hand it the PIN
// hash and the token's hash. The user and session operations validate
// nothing (name rules, allowed roles, PIN format and uniqueness are the
// callers' checks); they only guard the shop's last usable admin and super
// admin, and end a user's sessions when the account is switched off, its PIN
// set or its role changed, in the same transaction as the change.
//
// Every operation runs on the querier it is given (the pool, or the caller's
// transaction); the writers that change more than one row run in a
// transaction of their own when given the pool. An AuthRepo holds the handle
// of the database whose permission answers it caches (one bitmask per
// admin-state generation). It is safe to use from any number of threads;
// several over one handle may exist side by side, each with its own cache.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/db/db.h"
#include "internal/identity/roles.h"

namespace cv::identity {

struct permBitmask;
class permSnapshot;

struct UserRow {
  std::string ID;
  std::string Username;
  std::string DisplayName;
  std::string Role;
  std::string PinHash;  // "" when the user has no PIN
  bool IsActive = false;
  bool operator==(const UserRow&) const = default;
};

// A live session joined to its user.
struct SessionRow {
  std::string SessionID;
  std::string UserID;
  std::string Username;
  std::string DisplayName;
  std::string Role;
  Time ExpiresAt{};
  // The last touch, or the creation while never touched; the zero time when
  // neither could be read.
  Time LastSeenAt{};
};

struct RoleInfo {
  std::string Role;
  std::string Label;   // the shop's name for a cloud role; "" for the built-in ones
  std::string Origin;  // "builtin" or "cloud"
  bool operator==(const RoleInfo&) const = default;
};

struct PermissionGrant {
  std::string Role;
  std::string Action;
  bool Granted = false;
  bool operator==(const PermissionGrant&) const = default;
};

struct RoleReportRow {
  std::string Role;
  std::string Label;
  std::string Origin;
  std::vector<std::string> Grants;  // ascending; empty, never absent
};

struct RolesReportResult {
  std::vector<RoleReportRow> Rows;   // by role key
  std::vector<std::string> Actions;  // every action, by name
};

// One entry of the staff list that plug-ins may read: no username, role or
// PIN hash.
struct UserViewRow {
  std::string ID;
  std::string DisplayName;
  bool Active = false;
  bool operator==(const UserViewRow&) const = default;
};
// {"id", "display_name", "active"}.
void to_json(nlohmann::json& j, const UserViewRow& row);

class AuthRepo {
 public:
  explicit AuthRepo(db::DB& db);
  ~AuthRepo();
  AuthRepo(const AuthRepo&) = delete;
  AuthRepo& operator=(const AuthRepo&) = delete;

  // --- Users -----------------------------------------------------------------

  // Every user, the seeded ones included, by stored username (byte order).
  Result<std::vector<UserRow>> ListUsers(const Context& ctx, db::Querier& q) const;
  // The users who can sign in: active, with a PIN hash. No order.
  Result<std::vector<UserRow>> ListActiveUsersWithPIN(const Context& ctx, db::Querier& q) const;
  // Whether anyone can sign in, without reading their rows.
  Result<bool> AnyActiveUserWithPIN(const Context& ctx, db::Querier& q) const;
  // Nothing (and no error) for an unknown id.
  Result<std::optional<UserRow>> GetUser(const Context& ctx, db::Querier& q, std::string_view id) const;
  // An active user without a PIN under a new random id, which is returned.
  Result<std::string> CreateUser(const Context& ctx, db::Querier& q, std::string_view username,
                                 std::string_view display_name, std::string_view role) const;
  Status CreateUserWithID(const Context& ctx, db::Querier& q, std::string_view id, std::string_view username,
                          std::string_view display_name, std::string_view role) const;
  // Whether any user, active or not, has exactly this username (case matters).
  Result<bool> UsernameTaken(const Context& ctx, db::Querier& q, std::string_view username) const;
  Result<bool> UsernameTakenByOther(const Context& ctx, db::Querier& q, std::string_view username,
                                    std::string_view id) const;
  // Sets what is given; with neither, only tests that the user exists.
  Status UpdateUserProfile(const Context& ctx, db::Querier& q, std::string_view id,
                           std::optional<std::string_view> username,
                           std::optional<std::string_view> display_name) const;
  // Stores a user as the main till accepted it: inserts, or overwrites the
  // username, display name, role and active flag of the same id. The PIN hash
  // is replaced only by a non-empty one. Ends the user's sessions when the
  // mirrored change switches the account off, changes its role or sets
  // another PIN.
  Status MirrorUser(const Context& ctx, db::Querier& q, const UserRow& user) const;
  // Store the hash and end every open session of the user.
  Status SetUserPIN(const Context& ctx, db::Querier& q, std::string_view id, std::string_view pin_hash) const;
  // Without guard. Switching off ends the user's open sessions.
  Status SetUserActive(const Context& ctx, db::Querier& q, std::string_view id, bool active) const;
  // Without guard. A role that differs from the stored one ends the user's
  // open sessions.
  Status SetUserRole(const Context& ctx, db::Querier& q, std::string_view id, std::string_view role) const;
  // The guarded forms, in one transaction with the test: when the
  // change would leave no other active user with a PIN in "admin" or
  // "super_admin", that role's name comes back, nothing is written and there
  // is no error. "" when the change was made.
  Result<std::string> SetUserActiveGuarded(const Context& ctx, db::Querier& q, std::string_view id, bool active) const;
  Result<std::string> SetUserRoleGuarded(const Context& ctx, db::Querier& q, std::string_view id,
                                         std::string_view role) const;
  Result<int64_t> CountUsersByRole(const Context& ctx, db::Querier& q, std::string_view role) const;
  // Active users other than exclude_id, of the role, with a PIN hash.
  Result<int64_t> CountOtherActiveAdminsWithPIN(const Context& ctx, db::Querier& q, std::string_view exclude_id) const;
  Result<int64_t> CountOtherActiveSuperAdminsWithPIN(const Context& ctx, db::Querier& q,
                                                     std::string_view exclude_id) const;
  // Every user but "system", by display name (ASCII case ignored), then id.
  Result<std::vector<UserViewRow>> ListUserViewRows(const Context& ctx, db::Querier& q) const;
  // A user to record against at start-up: the active user with the smallest
  // id; else a new "cashier-default".
  Result<std::string> EnsureUser(const Context& ctx, db::Querier& q) const;
  // Nothing for an unknown id.
  Result<std::optional<std::string>> LookupUserRole(const Context& ctx, db::Querier& q, std::string_view user_id) const;

  // --- Sessions --------------------------------------------------------------

  // A session under a new random id, returned; the expiry is kept to the
  // whole second (cut down).
  Result<std::string> InsertSession(const Context& ctx, db::Querier& q, std::string_view token_hash,
                                    std::string_view user_id, Time expires_at) const;
  // The live session of this hash: not revoked, not past its expiry, its user
  // active. Nothing (and no error) otherwise.
  Result<std::optional<SessionRow>> LookupSession(const Context& ctx, db::Querier& q,
                                                  std::string_view token_hash) const;
  // Stamps the last-seen time (now) unless the session is revoked.
  Status TouchSession(const Context& ctx, db::Querier& q, std::string_view token_hash) const;
  // Revocation keeps its first time.
  Status RevokeSession(const Context& ctx, db::Querier& q, std::string_view token_hash) const;
  // Also ends the user's person proofs.
  Status RevokeUserSessions(const Context& ctx, db::Querier& q, std::string_view user_id) const;
  // Every open session (and person proof) of a user holding the role.
  Status RevokeRoleSessions(const Context& ctx, db::Querier& q, std::string_view role) const;
  // Deletes every revoked session and every one (and every person proof)
  // that expired before cutoff.
  Status PurgeDeadSessions(const Context& ctx, db::Querier& q, Time cutoff) const;

  // --- Person proofs -----------------------------------------------------------

  // On the main till: that the person signed in with their PIN on the till
  // till_id, under the hash of a token handed to that till. Proofs that have
  // expired are dropped on the way.
  Status InsertPersonProof(const Context& ctx, db::Querier& q, std::string_view token_hash, std::string_view user_id,
                           std::string_view till_id, Time expires_at) const;
  // Whether the proof of this hash names that active user and that till and
  // has not expired.
  Result<bool> PersonProofHolds(const Context& ctx, db::Querier& q, std::string_view token_hash,
                                std::string_view user_id, std::string_view till_id) const;

  // --- Roles, actions and grants ---------------------------------------------

  // Whether the role holds the action. With a request's snapshot that already
  // holds a bitmask, answers from it without reading the database; otherwise
  // from this store's cached bitmask of the current generation (rebuilt when
  // the generation moved), which it then pins in the snapshot. When the
  // generation cannot be read, the cache is dropped and the grant row answers.
  Result<bool> HasPermission(const Context& ctx, db::Querier& q, std::string_view role, std::string_view action,
                             permSnapshot* snapshot = nullptr) const;
  Result<bool> RoleExists(const Context& ctx, db::Querier& q, std::string_view role) const;
  Result<bool> ActionExists(const Context& ctx, db::Querier& q, std::string_view action) const;
  // Every role x action pair, by role, then action.
  Result<std::vector<PermissionGrant>> ListRolePermissionMatrix(const Context& ctx, db::Querier& q) const;
  // Writes the pair even when unchanged (the generation moves). Forgets the
  // request's snapshot first, so its next question reads afresh.
  Status SetRolePermission(const Context& ctx, db::Querier& q, std::string_view role, std::string_view action,
                           bool granted, permSnapshot* snapshot = nullptr) const;
  Result<std::optional<RoleInfo>> GetRole(const Context& ctx, db::Querier& q, std::string_view role) const;
  Result<std::vector<RoleInfo>> ListRoles(const Context& ctx, db::Querier& q) const;
  Result<std::vector<std::string>> ListActions(const Context& ctx, db::Querier& q) const;
  Result<std::vector<std::string>> RoleGrants(const Context& ctx, db::Querier& q, std::string_view role) const;
  // Reads from one state: in the caller's transaction, or in one of its own
  // that it rolls back.
  Result<RolesReportResult> RolesReport(const Context& ctx, db::Querier& q) const;

  // --- Cloud roles -------------------------------------------------------------
  // The writers forget the request's snapshot first.

  // Creates a cloud role or relabels it; refuses a built-in key.
  Status UpsertCloudRole(const Context& ctx, db::Querier& q, std::string_view role, std::string_view label,
                         permSnapshot* snapshot = nullptr) const;
  // The given actions become the role's whole set: one row for every known
  // action, granted or not. Only rows whose value changes are written. An
  // unknown action refuses the call before anything is written.
  Status ReplaceRoleGrants(const Context& ctx, db::Querier& q, std::string_view role,
                           std::span<const std::string> actions, permSnapshot* snapshot = nullptr) const;
  Result<int64_t> CountUsersWithRole(const Context& ctx, db::Querier& q, std::string_view role) const;
  // Deletes a cloud role with its grants; a built-in or unknown key is left
  // alone without error. Users holding the role are not looked at.
  Status DeleteCloudRole(const Context& ctx, db::Querier& q, std::string_view role,
                         permSnapshot* snapshot = nullptr) const;
  // By label (ASCII case ignored), then key.
  Result<std::vector<RoleInfo>> ListCustomRoles(const Context& ctx, db::Querier& q) const;
  // Nothing (and no error) for an unknown key.
  Result<std::optional<std::string>> RoleOrigin(const Context& ctx, db::Querier& q, std::string_view role) const;
  Result<int64_t> CountRoleGrantRows(const Context& ctx, db::Querier& q, std::string_view role) const;

  db::DB& handle() const { return *db_; }

 private:
  // Rows of (role, label, origin); every failure wrapped in context.
  Result<std::vector<RoleInfo>> listRoles(const Context& ctx, db::Querier& q, std::string_view sql,
                                          std::string_view context) const;
  Result<std::shared_ptr<const permBitmask>> currentPermBitmask(const Context& ctx, db::Querier& q, int64_t gen) const;
  // guardedChange in one transaction.
  Result<std::string> guarded(const Context& ctx, db::Querier& q, std::string_view id, std::string_view op,
                              std::optional<bool> active, std::optional<std::string_view> role) const;
  Result<std::string> guardedChange(const Context& ctx, db::Querier& q, std::string_view id, std::string_view op,
                                    std::optional<bool> active, std::optional<std::string_view> role) const;

  db::DB* db_;
  mutable std::mutex permMu_;
  mutable std::shared_ptr<const permBitmask> perm_;  // guarded by permMu_
};

}  // namespace cv::identity
