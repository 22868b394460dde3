// Staff accounts: reads, writes, the mirror of the main till's accounts and
// the guard of the last usable admin and super admin.
#include "internal/identity/auth_repo.h"

#include <nlohmann/json.hpp>

#include "internal/db/db.h"
#include "internal/db/retired_name.h"
#include "internal/db/uuid.h"
#include "internal/identity/user_scan.h"

namespace cv::identity {

namespace {

// The shared start of the user queries; callers append WHERE or ORDER BY with a leading space. The
// column order must match what scanUserRow reads, because columns are scanned by position.
const std::string kUserColumns = fmt::format("SELECT {} FROM users", kUserColumnList);

// The message already contains the operation, so callers return this error without wrapping it
// again.
Error userNotFound(std::string_view op, std::string_view id) { return Errorf("{}: user {} not found", op, id); }

Status scanUser(db::Rows& rows, UserRow& u) { return scanUserRow(rows, u); }

// The index row of the user's PIN (pin_index_repo.h), when the PIN changes or
// the account is switched off.
Status dropPINIndexRow(const Context& ctx, db::Querier& q, std::string_view id) {
  if (auto r = q.Exec(ctx, "DELETE FROM pin_index WHERE user_id = ?", id); !r) return Fail(r.error());
  return Ok();
}

// Runs a query without parameters that begins with kUserColumns and collects its rows.
// query_context only prefixes a failure to start the query.
Result<std::vector<UserRow>> listUsers(const Context& ctx, db::Querier& q, std::string_view sql,
                                       std::string_view query_context) {
  auto rows = q.Query(ctx, sql);
  if (!rows) return Fail(Wrap(rows.error(), query_context));
  std::vector<UserRow> out;
  while (rows->Next()) {
    UserRow u;
    if (auto st = scanUser(*rows, u); !st) return Fail(Wrap(st.error(), "scan user"));
    out.push_back(std::move(u));
  }
  // A loop that ended because of an error looks like one that ran out of rows, so a shortened list
  // must not be returned as complete.
  if (auto st = rows->Err(); !st) return Fail(st.error());
  return out;
}

Result<std::optional<UserRow>> getUser(const Context& ctx, db::Querier& q, std::string_view id) {
  auto rows = q.Query(ctx, std::string(kUserColumns) + " WHERE id = ?", id);
  if (!rows) return Fail(Wrap(rows.error(), "get user"));
  // No row can mean an unknown id or a failed step; only the first may become an empty result.
  if (!rows->Next()) {
    if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "get user"));
    return std::nullopt;
  }
  UserRow u;
  if (auto st = scanUser(*rows, u); !st) return Fail(Wrap(st.error(), "get user"));
  return std::optional<UserRow>(std::move(u));
}

// Counts users of exactly this role, apart from exclude_id, who are active and have a PIN. Both
// NULL and the empty string count as no PIN: CreateUser stores NULL, and SetUserPIN stores
// whatever text it is given.
Result<int64_t> countOtherActiveWithPIN(const Context& ctx, db::Querier& q, std::string_view role,
                                        std::string_view exclude_id) {
  return q
      .QueryRow(ctx,
                "SELECT COUNT(*) FROM users WHERE role = ? AND id <> ? AND is_active = 1 "
                "AND pin_hash IS NOT NULL AND pin_hash <> ''",
                role, exclude_id)
      .Get<int64_t>();
}

// The stored role; nothing for an unknown id.
Result<std::optional<std::string>> userRoleTx(const Context& ctx, db::Querier& q, std::string_view id) {
  // Errors go back unwrapped so that each caller can add its own operation.
  std::string role;
  if (auto st = q.QueryRow(ctx, "SELECT role FROM users WHERE id = ?", id).Scan(role); !st) {
    if (Is(st.error(), db::ErrNoRows)) return std::nullopt;
    return Fail(st.error());
  }
  return std::optional<std::string>(std::move(role));
}

}  // namespace

// Found by nlohmann::json through argument-dependent lookup, so it must stay in the namespace of
// UserViewRow. Its keys are what readers of the JSON depend on.
void to_json(nlohmann::json& j, const UserViewRow& row) {
  j = nlohmann::json{{"id", row.ID}, {"display_name", row.DisplayName}, {"active", row.Active}};
}

// Keeps only a pointer, so the database must outlive the repository.
AuthRepo::AuthRepo(db::DB& db) : db_(&db) {}
AuthRepo::~AuthRepo() = default;

Result<std::vector<UserRow>> AuthRepo::ListUsers(const Context& ctx, db::Querier& q) const {
  return listUsers(ctx, q, std::string(kUserColumns) + " ORDER BY username", "list users");
}

// The same conditions as AnyActiveUserWithPIN below; a change to one belongs in the other, or the
// list and the yes-or-no answer will disagree.
Result<std::vector<UserRow>> AuthRepo::ListActiveUsersWithPIN(const Context& ctx, db::Querier& q) const {
  return listUsers(ctx, q,
                   std::string(kUserColumns) + " WHERE is_active = 1 AND pin_hash IS NOT NULL AND pin_hash <> ''",
                   "list login users");
}

Result<bool> AuthRepo::AnyActiveUserWithPIN(const Context& ctx, db::Querier& q) const {
  auto r = q.QueryRow(ctx,
                      "SELECT EXISTS (SELECT 1 FROM users WHERE is_active = 1 AND pin_hash IS NOT NULL AND pin_hash <> '')")
               .Get<bool>();
  if (!r) return Fail(Wrap(r.error(), "any login user"));
  return *r;
}

Result<std::optional<UserRow>> AuthRepo::GetUser(const Context& ctx, db::Querier& q, std::string_view id) const {
  return getUser(ctx, q, id);
}

// The new account is active but has no PIN, so ListActiveUsersWithPIN leaves it out until
// SetUserPIN has stored a hash. Returns the generated id.
Result<std::string> AuthRepo::CreateUser(const Context& ctx, db::Querier& q, std::string_view username,
                                         std::string_view display_name, std::string_view role) const {
  auto id = db::NewUUID();
  if (!id) return Fail(Wrap(id.error(), "create user"));
  if (auto r = q.Exec(ctx,
                      "INSERT INTO users (id, username, display_name, role, pin_hash, is_active) "
                      "VALUES (?, ?, ?, ?, NULL, 1)",
                      *id, username, display_name, role);
      !r) {
    return Fail(Wrap(r.error(), "create user"));
  }
  return *id;
}

// Like CreateUser, but the caller chooses the id. There is no conflict clause, so an id already in
// use is an error and the existing account stays as it was.
Status AuthRepo::CreateUserWithID(const Context& ctx, db::Querier& q, std::string_view id, std::string_view username,
                                  std::string_view display_name, std::string_view role) const {
  if (auto r = q.Exec(ctx,
                      "INSERT INTO users (id, username, display_name, role, pin_hash, is_active) "
                      "VALUES (?, ?, ?, ?, NULL, 1)",
                      id, username, display_name, role);
      !r) {
    return Fail(Wrap(r.error(), fmt::format("create user {}", id)));
  }
  return Ok();
}

// Looks at inactive accounts as well, so a switched-off user still holds the name stored in the
// row.
Result<bool> AuthRepo::UsernameTaken(const Context& ctx, db::Querier& q, std::string_view username) const {
  auto r = q.QueryRow(ctx, "SELECT EXISTS (SELECT 1 FROM users WHERE username = ?)", username).Get<bool>();
  if (!r) return Fail(Wrap(r.error(), "username taken"));
  return *r;
}

// Leaving out the user's own row lets a profile be saved with its username unchanged.
Result<bool> AuthRepo::UsernameTakenByOther(const Context& ctx, db::Querier& q, std::string_view username,
                                            std::string_view id) const {
  auto r =
      q.QueryRow(ctx, "SELECT EXISTS (SELECT 1 FROM users WHERE username = ? AND id <> ?)", username, id).Get<bool>();
  if (!r) return Fail(Wrap(r.error(), "username taken"));
  return *r;
}

// An absent argument is bound as NULL, and COALESCE then keeps the stored value. An empty string
// is not NULL and does replace it. For example, nullopt with "Ana" changes the display name alone.
Status AuthRepo::UpdateUserProfile(const Context& ctx, db::Querier& q, std::string_view id,
                                   std::optional<std::string_view> username,
                                   std::optional<std::string_view> display_name) const {
  auto r = q.Exec(ctx,
                  "UPDATE users SET username = COALESCE(?, username), display_name = COALESCE(?, display_name) "
                  "WHERE id = ?",
                  username, display_name, id);
  if (!r) return Fail(Wrap(r.error(), fmt::format("update user profile {}", id)));
  // The count covers rows matched, not values that differ, so saving identical values still gives
  // 1 and zero means the id is unknown.
  if (r->rows_affected == 0) return Fail(userNotFound("update user profile", id));
  return Ok();
}

// Inserts or updates one account by id and ends its sessions where the change calls for it, all in
// one transaction. An empty PinHash means that no hash was supplied, not that the PIN is to be
// removed.
Status AuthRepo::MirrorUser(const Context& ctx, db::Querier& q, const UserRow& u) const {
  auto st = db::InTx(ctx, q, [&](db::Querier& tx) -> Status {
    // The main till ended these sessions on its side; a till that follows it
    // must not keep them alive.
    auto before = getUser(ctx, tx, u.ID);
    if (!before) return Fail(before.error());
    // Must run before the upsert, which overwrites the role and hash compared here. A new account
    // has no sessions to end, and a change of name alone leaves them running. With "h1" stored, an
    // incoming "h2" ends the sessions, while an incoming empty hash does not.
    if (*before &&
        (!u.IsActive || (*before)->Role != u.Role || (!u.PinHash.empty() && (*before)->PinHash != u.PinHash))) {
      if (auto r = RevokeUserSessions(ctx, tx, u.ID); !r) return r;
    }
    // NULLIF turns an empty hash into NULL, and COALESCE then falls back to the stored one: "h1"
    // stays when "" arrives and gives way when "h2" does. Only a clash on id becomes an update;
    // any other broken constraint fails the call.
    if (auto r = tx.Exec(ctx,
                         "INSERT INTO users (id, username, display_name, role, pin_hash, is_active) "
                         "VALUES (?, ?, ?, ?, NULLIF(?, ''), ?) "
                         "ON CONFLICT (id) DO UPDATE SET username = excluded.username, "
                         "display_name = excluded.display_name, role = excluded.role, "
                         "pin_hash = COALESCE(excluded.pin_hash, users.pin_hash), is_active = excluded.is_active",
                         u.ID, u.Username, u.DisplayName, u.Role, u.PinHash, u.IsActive);
        !r) {
      return Fail(r.error());
    }
    return Ok();
  });
  if (!st) return Fail(Wrap(st.error(), fmt::format("mirror user {}", u.ID)));
  return Ok();
}

Status AuthRepo::SetUserPIN(const Context& ctx, db::Querier& q, std::string_view id, std::string_view pin_hash) const {
  // Carries "no such user" out of the transaction. Returned as an error from inside, it would pass
  // through the Wrap below and name the operation twice.
  bool found = true;
  auto st = db::InTx(ctx, q, [&](db::Querier& t) -> Status {
    auto r = t.Exec(ctx, "UPDATE users SET pin_hash = ? WHERE id = ?", pin_hash, id);
    if (!r) return Fail(r.error());
    if (r->rows_affected == 0) {
      found = false;
      return Ok();
    }
    // The index row names the old PIN; the caller who knows the new one
    // writes the next.
    if (auto st = dropPINIndexRow(ctx, t, id); !st) return st;
    // A session opened with the old PIN must not outlive it.
    return RevokeUserSessions(ctx, t, id);
  });
  if (!st) return Fail(Wrap(st.error(), "set pin"));
  if (!found) return Fail(userNotFound("set pin", id));
  return Ok();
}

// Sets the flag without asking whether another administrator remains; SetUserActiveGuarded makes
// that check. Setting the same value again succeeds, and repeating "off" runs the cleanup again.
Status AuthRepo::SetUserActive(const Context& ctx, db::Querier& q, std::string_view id, bool active) const {
  bool found = true;
  auto st = db::InTx(ctx, q, [&](db::Querier& t) -> Status {
    auto r = t.Exec(ctx, "UPDATE users SET is_active = ? WHERE id = ?", active, id);
    if (!r) return Fail(r.error());
    if (r->rows_affected == 0) {
      found = false;
      return Ok();
    }
    // Switching on changes nothing but the flag: revoked sessions stay revoked, and the index row
    // is not rebuilt here.
    if (active) return Ok();
    // Switched off, the account's sessions end for good: switching it on
    // again must not bring them back. Nor does its PIN's index row stay
    // behind; a later sign-in after switching it on writes it again.
    if (auto st = dropPINIndexRow(ctx, t, id); !st) return st;
    return RevokeUserSessions(ctx, t, id);
  });
  if (!st) return Fail(Wrap(st.error(), "set active"));
  if (!found) return Fail(userNotFound("set active", id));
  return Ok();
}

Status AuthRepo::SetUserRole(const Context& ctx, db::Querier& q, std::string_view id, std::string_view role) const {
  bool found = true;
  auto st = db::InTx(ctx, q, [&](db::Querier& t) -> Status {
    // The old role has to be read before the update, since the comparison at the end decides
    // whether sessions end.
    auto current = userRoleTx(ctx, t, id);
    if (!current) return Fail(current.error());
    if (!*current) {
      found = false;
      return Ok();
    }
    if (auto r = t.Exec(ctx, "UPDATE users SET role = ? WHERE id = ?", role, id); !r) return Fail(r.error());
    // Sessions carry the role they were opened with; a changed role ends them.
    return role == **current ? Ok() : RevokeUserSessions(ctx, t, id);
  });
  if (!st) return Fail(Wrap(st.error(), "set user role"));
  if (!found) return Fail(userNotFound("set user role", id));
  return Ok();
}

// Changes either the active flag or the role, and must run inside a transaction. Exactly one of
// the two has to be given: without active, role is dereferenced unchecked. An empty string means
// the change was made; a role name means it was refused because no other usable holder of that
// role remains, and nothing was written.
Result<std::string> AuthRepo::guardedChange(const Context& ctx, db::Querier& tx, std::string_view id,
                                            std::string_view op, std::optional<bool> active,
                                            std::optional<std::string_view> role) const {
  auto stored = userRoleTx(ctx, tx, id);
  if (!stored) return Fail(Wrap(Wrap(stored.error(), "read user role"), op));
  if (!*stored) return Fail(Wrap(Errorf("user {} not found", id), op));
  const std::string& current = **stored;
  // Only the other users count: one who cannot sign in (the seeded system
  // admin has no PIN) cannot keep the shop administrable.
  bool leaves = active ? !*active : *role != current;
  // Switching on, or setting the role already held, takes nobody out of a role, so neither is ever
  // refused.
  if (leaves) {
    // Each privileged role is counted by itself, so a super admin does not stand in for the last
    // admin. With no other active admin who has a PIN, n is 0 and even a move from admin to super
    // admin is refused; with one other, n is 1 and it goes ahead. A cashier matches neither role
    // and is not counted.
    for (std::string_view privileged : {kRoleAdmin, kRoleSuperAdmin}) {
      if (current != privileged) continue;
      auto n = countOtherActiveWithPIN(ctx, tx, privileged, id);
      if (!n) return Fail(Wrap(n.error(), fmt::format("count other active {}", privileged)));
      if (*n == 0) return std::string(privileged);
    }
  }
  Status st = Ok();
  if (active) {
    // No check of the affected rows is needed, as the role was read from this same row earlier in
    // the transaction.
    auto r = tx.Exec(ctx, "UPDATE users SET is_active = ? WHERE id = ?", *active, id);
    if (!r) {
      st = Fail(r.error());
    } else if (!*active) {
      st = dropPINIndexRow(ctx, tx, id);
      // Sessions are revoked only if the index row was dropped; otherwise the first error stays in
      // st and makes the transaction fail.
      if (st) st = RevokeUserSessions(ctx, tx, id);
    }
  } else {
    auto r = tx.Exec(ctx, "UPDATE users SET role = ? WHERE id = ?", *role, id);
    if (!r) {
      st = Fail(r.error());
    } else if (*role != current) {
      st = RevokeUserSessions(ctx, tx, id);
    }
  }
  if (!st) return Fail(Wrap(st.error(), op));
  return std::string();
}

Result<std::string> AuthRepo::guarded(const Context& ctx, db::Querier& q, std::string_view id, std::string_view op,
                                      std::optional<bool> active, std::optional<std::string_view> role) const {
  // The count of the other admins and the change it allows share one
  // transaction, so two concurrent changes cannot both pass the guard.
  std::string refused;
  auto st = db::InTx(ctx, q, [&](db::Querier& tx) -> Status {
    auto r = guardedChange(ctx, tx, id, op, active, role);
    if (!r) return Fail(r.error());
    // A refusal is a normal result, not an error: the transaction ends successfully with nothing
    // written, and the role name goes to the caller.
    refused = std::move(*r);
    return Ok();
  });
  if (!st) return Fail(st.error());
  return refused;
}

// Callers have two things to check: an error means the change failed, and a non-empty string means
// it was refused.
Result<std::string> AuthRepo::SetUserActiveGuarded(const Context& ctx, db::Querier& q, std::string_view id,
                                                   bool active) const {
  return guarded(ctx, q, id, "set active", active, std::nullopt);
}

Result<std::string> AuthRepo::SetUserRoleGuarded(const Context& ctx, db::Querier& q, std::string_view id,
                                                 std::string_view role) const {
  return guarded(ctx, q, id, "set user role", std::nullopt, role);
}

// Includes inactive accounts and those without a PIN, so it does not tell whether anyone with the
// role can sign in; the two counts below do.
Result<int64_t> AuthRepo::CountUsersByRole(const Context& ctx, db::Querier& q, std::string_view role) const {
  auto n = q.QueryRow(ctx, "SELECT COUNT(*) FROM users WHERE role = ?", role).Get<int64_t>();
  if (!n) return Fail(Wrap(n.error(), "count users by role"));
  return *n;
}

Result<int64_t> AuthRepo::CountOtherActiveAdminsWithPIN(const Context& ctx, db::Querier& q,
                                                        std::string_view exclude_id) const {
  auto n = countOtherActiveWithPIN(ctx, q, kRoleAdmin, exclude_id);
  if (!n) return Fail(Wrap(n.error(), "count admins"));
  return *n;
}

Result<int64_t> AuthRepo::CountOtherActiveSuperAdminsWithPIN(const Context& ctx, db::Querier& q,
                                                             std::string_view exclude_id) const {
  auto n = countOtherActiveWithPIN(ctx, q, kRoleSuperAdmin, exclude_id);
  if (!n) return Fail(Wrap(n.error(), "count super_admins"));
  return *n;
}

// Returns the id of some active user, creating a default cashier without a PIN when there is none.
// Ordering by id makes repeated calls pick the same user as long as the active accounts do not
// change.
Result<std::string> AuthRepo::EnsureUser(const Context& ctx, db::Querier& q) const {
  std::string id;
  auto st = q.QueryRow(ctx, "SELECT id FROM users WHERE is_active = 1 ORDER BY id LIMIT 1").Scan(id);
  if (st) return id;
  // Only an empty result may lead to the insert; any other failure is returned, so a failed read
  // does not create an account.
  if (!Is(st.error(), db::ErrNoRows)) return Fail(st.error());
  if (auto r = q.Exec(ctx,
                      "INSERT INTO users (id, username, display_name, role, pin_hash, is_active) "
                      "VALUES ('cashier-default', 'cashier', 'Default Cashier', 'cashier', NULL, 1)");
      !r) {
    return Fail(r.error());
  }
  return std::string("cashier-default");
}

Result<std::optional<std::string>> AuthRepo::LookupUserRole(const Context& ctx, db::Querier& q,
                                                            std::string_view user_id) const {
  std::string role;
  auto st = q.QueryRow(ctx, "SELECT role FROM users WHERE id = ?", user_id).Scan(role);
  // Has to come before the general error check, which would otherwise report an unknown user as a
  // failure.
  if (!st && Is(st.error(), db::ErrNoRows)) return std::optional<std::string>();
  if (!st) return Fail(Wrap(st.error(), "lookup user role"));
  return std::optional<std::string>(std::move(role));
}

// Lists inactive accounts too, with their flag, but not the "system" account. NOCASE folds only
// ASCII letters, so accented capitals sort apart from their small forms; the id settles equal
// names and keeps the order stable.
Result<std::vector<UserViewRow>> AuthRepo::ListUserViewRows(const Context& ctx, db::Querier& q) const {
  auto rows = q.Query(ctx,
                      "SELECT id, display_name, is_active FROM users WHERE id <> 'system' "
                      "ORDER BY display_name COLLATE NOCASE, id");
  if (!rows) return Fail(Wrap(rows.error(), "list user view rows"));
  std::vector<UserViewRow> out;
  while (rows->Next()) {
    UserViewRow v;
    if (auto st = rows->Scan(v.ID, v.DisplayName, v.Active); !st) return Fail(Wrap(st.error(), "scan user view row"));
    out.push_back(std::move(v));
  }
  if (auto st = rows->Err(); !st) return Fail(st.error());
  return out;
}

}  // namespace cv::identity
