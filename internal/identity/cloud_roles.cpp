// Staff roles the cloud defines: created, relabelled, given their grants and
// deleted inside the caller's transaction, so that a directive's role, grants
// and audit row commit together. The built-in four are never touched here.
#include "internal/identity/auth_repo.h"

#include <set>

#include "internal/db/db.h"
#include "internal/identity/permission_snapshot.h"

namespace cv::identity {

namespace {

// Bound into the statements that insert, relabel and delete roles, so a role of another origin
// never matches them. ListCustomRoles spells the same value out in its SQL, so the two must change
// together.
constexpr std::string_view kOriginCloud = "cloud";

}  // namespace

// Reads the role's row first and lets it decide: no row means insert, another origin is refused,
// an equal label returns without a write, and a different one is updated. No grants are written
// here; ReplaceRoleGrants does that and needs the role's row to exist first.
Status AuthRepo::UpsertCloudRole(const Context& ctx, db::Querier& q, std::string_view role, std::string_view label,
                                 permSnapshot* snapshot) const {
  // Done before anything can fail, so every way out of the call leaves the request reading afresh
  // at its next question.
  forgetPermissionSnapshot(snapshot);
  auto current = GetRole(ctx, q, role);
  if (!current) return Fail(current.error());
  // The Result held a value, but the optional inside it is empty: a missing role is an answer
  // here, not an error.
  if (!*current) {
    if (auto r = q.Exec(ctx, "INSERT INTO roles (role, label, origin) VALUES (?, ?, ?)", role, label, kOriginCloud);
        !r) {
      return Fail(Wrap(r.error(), fmt::format("create cloud role {}", role)));
    }
    return Ok();
  }
  if ((*current)->Origin != kOriginCloud) {
    return Fail(Errorf("upsert cloud role: {} is a {} role", role, (*current)->Origin));
  }
  // An unchanged label writes nothing, so the generation stays where it is.
  if ((*current)->Label == label) return Ok();
  // The origin is tested again in the statement itself, so the write cannot reach a role of
  // another origin.
  if (auto r = q.Exec(ctx, "UPDATE roles SET label = ? WHERE role = ? AND origin = ?", label, role, kOriginCloud); !r) {
    return Fail(Wrap(r.error(), fmt::format("relabel cloud role {}", role)));
  }
  return Ok();
}

// Makes actions the role's whole set of grants by writing a value for every known action: with
// {"void"}, void becomes granted and all the others not granted. An empty list therefore revokes
// everything. The role must already exist, or the first insert fails on the foreign key.
Status AuthRepo::ReplaceRoleGrants(const Context& ctx, db::Querier& q, std::string_view role,
                                   std::span<const std::string> actions, permSnapshot* snapshot) const {
  forgetPermissionSnapshot(snapshot);
  // Folds duplicates, so {"refund", "void", "refund"} counts as two actions.
  std::set<std::string, std::less<>> wanted(actions.begin(), actions.end());
  auto known = ListActions(ctx, q);
  if (!known) return Fail(Wrap(known.error(), "replace role grants"));
  // Holds views into the strings of *known, which must stay alive and unchanged while this set is
  // used.
  std::set<std::string_view> known_set(known->begin(), known->end());
  // Every action is checked before the first write: a refused call leaves
  // the caller's transaction as it was.
  for (const std::string& a : actions) {
    if (!known_set.contains(a)) return Fail(Errorf("replace role grants: unknown action {}", a));
  }
  // Walks the known actions and not the wanted ones, because a grant missing from the list has to
  // be written as not granted. If a write fails midway, the earlier ones are undone only by the
  // caller's rollback.
  for (const std::string& a : *known) {
    // Only a value that changes is written: unchanged grants fire no trigger.
    if (auto r = q.Exec(ctx,
                        "INSERT INTO role_permissions (role, action, granted) VALUES (?, ?, ?) "
                        "ON CONFLICT (role, action) DO UPDATE SET granted = excluded.granted "
                        "WHERE role_permissions.granted IS NOT excluded.granted",
                        role, a, wanted.contains(a));
        !r) {
      return Fail(Wrap(r.error(), fmt::format("replace role grants {}/{}", role, a)));
    }
  }
  return Ok();
}

Result<int64_t> AuthRepo::CountUsersWithRole(const Context& ctx, db::Querier& q, std::string_view role) const {
  auto n = q.QueryRow(ctx, "SELECT COUNT(*) FROM users WHERE role = ?", role).Get<int64_t>();
  if (!n) return Fail(Wrap(n.error(), "count users with role"));
  return *n;
}

// Both statements test the origin, so a built-in or unknown key matches no row and the call still
// returns Ok. Users are not looked at; CountUsersWithRole tells how many are still on the key.
Status AuthRepo::DeleteCloudRole(const Context& ctx, db::Querier& q, std::string_view role,
                                 permSnapshot* snapshot) const {
  forgetPermissionSnapshot(snapshot);
  // The grants go first: they refer to the role's row, and the EXISTS test can only find the
  // origin while that row is still there.
  if (auto r = q.Exec(ctx,
                      "DELETE FROM role_permissions WHERE role = ? "
                      "AND EXISTS (SELECT 1 FROM roles WHERE role = ? AND origin = ?)",
                      role, role, kOriginCloud);
      !r) {
    return Fail(Wrap(r.error(), fmt::format("delete cloud role grants {}", role)));
  }
  if (auto r = q.Exec(ctx, "DELETE FROM roles WHERE role = ? AND origin = ?", role, kOriginCloud); !r) {
    return Fail(Wrap(r.error(), fmt::format("delete cloud role {}", role)));
  }
  return Ok();
}

Result<std::vector<RoleInfo>> AuthRepo::ListCustomRoles(const Context& ctx, db::Querier& q) const {
  return listRoles(ctx, q,
                   "SELECT role, label, origin FROM roles WHERE origin = 'cloud' ORDER BY label COLLATE NOCASE, role",
                   "list custom roles");
}

// No row gives an empty optional in a successful Result, so a caller can tell a missing role from
// a failed read.
Result<std::optional<std::string>> AuthRepo::RoleOrigin(const Context& ctx, db::Querier& q,
                                                        std::string_view role) const {
  std::string origin;
  if (auto st = q.QueryRow(ctx, "SELECT origin FROM roles WHERE role = ?", role).Scan(origin); !st) {
    if (Is(st.error(), db::ErrNoRows)) return std::nullopt;
    return Fail(Wrap(st.error(), "role origin"));
  }
  return std::optional<std::string>(std::move(origin));
}

// Counts rows whatever their granted value, so revoked actions count too.
Result<int64_t> AuthRepo::CountRoleGrantRows(const Context& ctx, db::Querier& q, std::string_view role) const {
  auto n = q.QueryRow(ctx, "SELECT COUNT(*) FROM role_permissions WHERE role = ?", role).Get<int64_t>();
  if (!n) return Fail(Wrap(n.error(), "count role grant rows"));
  return *n;
}

}  // namespace cv::identity
