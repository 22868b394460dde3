// Roles, permission actions and grants, and the permission question with its
// cached bitmask.
#include "internal/identity/auth_repo.h"

#include <map>

#include "internal/db/db.h"
#include "internal/identity/permission_snapshot.h"

namespace cv::identity {

namespace {

// The one column of every row; errors come back as the database gave them.
template <class... A>
Result<std::vector<std::string>> queryStringsTx(const Context& ctx, db::Querier& q, std::string_view sql,
                                                const A&... args) {
  auto rows = q.Query(ctx, sql, args...);
  if (!rows) return Fail(rows.error());
  std::vector<std::string> out;
  while (rows->Next()) {
    std::string v;
    if (auto st = rows->Scan(v); !st) return Fail(st.error());
    out.push_back(std::move(v));
  }
  // Next() also returns false when reading breaks off, so Err() is asked before the list is taken
  // as complete.
  if (auto st = rows->Err(); !st) return Fail(st.error());
  return out;
}

// The statement passed in must be a SELECT EXISTS: it yields one row in every case, so a missing
// key reads as false and not as ErrNoRows.
Result<bool> exists(const Context& ctx, db::Querier& q, std::string_view sql, std::string_view arg,
                    std::string_view context) {
  auto r = q.QueryRow(ctx, sql, arg).Get<bool>();
  if (!r) return Fail(Wrap(r.error(), context));
  return *r;
}

// Every answer of generation gen. The counter was read before the tables: a
// change committed in between shows up under the older number, and the next
// question, seeing a newer one, builds again.
Result<std::shared_ptr<const permBitmask>> loadPermBitmask(const Context& ctx, db::Querier& d, int64_t gen) {
  auto fail = [](const Error& e) { return Fail(Wrap(e, "permission bitmask")); };
  auto b = std::make_shared<permBitmask>();
  b->gen = gen;
  auto actions = queryStringsTx(ctx, d, "SELECT action FROM permission_actions ORDER BY action");
  if (!actions) return fail(actions.error());
  int n = 0;
  // The query's order gives the numbers, starting at 0, and n ends as the count of actions.
  for (auto& a : *actions) b->bit.emplace(std::move(a), n++);
  // Rounds up to whole 64-bit words: 24 actions give 87 / 64 = 1 word, 64 still give 1, and 65
  // give 128 / 64 = 2.
  const size_t words = (static_cast<size_t>(n) + 63) / 64;
  auto rows = d.Query(ctx, "SELECT role, action FROM role_permissions WHERE granted <> 0");
  if (!rows) return fail(rows.error());
  while (rows->Next()) {
    std::string role, action;
    if (auto st = rows->Scan(role, action); !st) return fail(st.error());
    auto bit = b->bit.find(action);
    // An action that was not in the list read above has no bit. Skipping its grant makes the
    // answer false, as Has gives for any unknown action.
    if (bit == b->bit.end()) continue;
    // The entry is created at the role's first grant, so a role without grants has none and Has
    // answers false for it.
    auto& mask = b->masks[role];
    if (mask.empty()) mask.assign(words, 0);
    // Action 70 sets bit 6 of word 1. The shifted 1 has to be 64 bits wide, or the higher bits of
    // a word could not be reached.
    mask[static_cast<size_t>(bit->second) / 64] |= uint64_t{1} << (bit->second % 64);
  }
  if (auto st = rows->Err(); !st) return fail(st.error());
  return std::shared_ptr<const permBitmask>(std::move(b));
}

}  // namespace

// Returns the cached bitmask when its number equals gen and otherwise builds a new one. Any
// difference counts, not just a higher number. Callers share ownership, so replacing perm_ later
// does not free a bitmask that a request still uses.
Result<std::shared_ptr<const permBitmask>> AuthRepo::currentPermBitmask(const Context& ctx, db::Querier& q,
                                                                        int64_t gen) const {
  // Held across the build: checks that find the cache stale wait for this
  // one build instead of each running their own.
  std::lock_guard lock(permMu_);
  if (!perm_ || perm_->gen != gen) {
    auto b = loadPermBitmask(ctx, q, gen);
    // perm_ is left as it was, still empty or of another generation, so the next call for gen
    // tries the build again.
    if (!b) return Fail(b.error());
    perm_ = std::move(*b);
  }
  return perm_;
}

// Takes one of three paths. A pinned bitmask answers without the database; otherwise the current
// generation selects the shared bitmask, which is then pinned; and if the generation cannot be
// read, the grant row answers directly. An unknown role or action gives false on each path, not an
// error.
Result<bool> AuthRepo::HasPermission(const Context& ctx, db::Querier& q, std::string_view role, std::string_view action,
                                     permSnapshot* snapshot) const {
  if (snapshot) {
    // The generation is not compared here, so a request keeps to one state even when others change
    // grants, until a writer given this same snapshot forgets the pin.
    if (const permBitmask* pinned = snapshot->Load()) return pinned->Has(role, action);
  }
  auto gen = q.QueryRow(ctx, "SELECT generation FROM sync_admin_version WHERE id = 1").Get<int64_t>();
  if (!gen) {
    // Without a generation no cached answer can be trusted: answer from the
    // grant row itself, slower but right.
    {
      // The lock covers only the reset and is released before the query below, so checks on this
      // path do not wait for each other's reads.
      std::lock_guard lock(permMu_);
      perm_.reset();
    }
    // Nothing is pinned on this path, so the request's next question tries the generation again.
    bool granted = false;
    auto st = q.QueryRow(ctx, "SELECT granted <> 0 FROM role_permissions WHERE role = ? AND action = ?", role, action)
                  .Scan(granted);
    if (!st) {
      // No grant row means the same as a row with granted 0.
      if (Is(st.error(), db::ErrNoRows)) return false;
      return Fail(Wrap(st.error(), "has permission"));
    }
    return granted;
  }
  auto b = currentPermBitmask(ctx, q, *gen);
  if (!b) return Fail(b.error());
  // The snapshot gets its own share of the bitmask, which keeps it alive after perm_ has moved on
  // to a newer generation.
  if (snapshot) snapshot->Pin(*b);
  return (*b)->Has(role, action);
}

Result<bool> AuthRepo::RoleExists(const Context& ctx, db::Querier& q, std::string_view role) const {
  return exists(ctx, q, "SELECT EXISTS (SELECT 1 FROM roles WHERE role = ?)", role, "role exists");
}

Result<bool> AuthRepo::ActionExists(const Context& ctx, db::Querier& q, std::string_view action) const {
  return exists(ctx, q, "SELECT EXISTS (SELECT 1 FROM permission_actions WHERE action = ?)", action, "action exists");
}

// The cross join yields a row for every pair of role and action, and COALESCE turns a missing
// grant row into false. With 5 roles and 24 actions the result has 120 entries.
Result<std::vector<PermissionGrant>> AuthRepo::ListRolePermissionMatrix(const Context& ctx, db::Querier& q) const {
  auto rows = q.Query(ctx,
                      "SELECT r.role, a.action, COALESCE(rp.granted, 0) <> 0 "
                      "FROM roles r CROSS JOIN permission_actions a "
                      "LEFT JOIN role_permissions rp ON rp.role = r.role AND rp.action = a.action "
                      "ORDER BY r.role, a.action");
  if (!rows) return Fail(Wrap(rows.error(), "list role permission matrix"));
  std::vector<PermissionGrant> out;
  while (rows->Next()) {
    PermissionGrant g;
    if (auto st = rows->Scan(g.Role, g.Action, g.Granted); !st) return Fail(Wrap(st.error(), "scan permission grant"));
    out.push_back(std::move(g));
  }
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "list role permission matrix"));
  return out;
}

// Sets one pair and leaves the role's other grants alone, where ReplaceRoleGrants sets them all. A
// revoke keeps the row with granted 0, which the readers here treat like no row.
Status AuthRepo::SetRolePermission(const Context& ctx, db::Querier& q, std::string_view role, std::string_view action,
                                   bool granted, permSnapshot* snapshot) const {
  forgetPermissionSnapshot(snapshot);
  if (auto r = q.Exec(ctx,
                      "INSERT INTO role_permissions (role, action, granted) VALUES (?, ?, ?) "
                      "ON CONFLICT (role, action) DO UPDATE SET granted = excluded.granted",
                      role, action, granted);
      !r) {
    return Fail(Wrap(r.error(), "set role permission"));
  }
  return Ok();
}

// Keeps a missing role apart from a failed read. UpsertCloudRole depends on this: an empty
// optional makes it create the role, an error makes it stop.
Result<std::optional<RoleInfo>> AuthRepo::GetRole(const Context& ctx, db::Querier& q, std::string_view role) const {
  RoleInfo info;
  auto st = q.QueryRow(ctx, "SELECT role, label, origin FROM roles WHERE role = ?", role)
                .Scan(info.Role, info.Label, info.Origin);
  if (!st) {
    if (Is(st.error(), db::ErrNoRows)) return std::nullopt;
    return Fail(Wrap(st.error(), "get role"));
  }
  return std::optional<RoleInfo>(std::move(info));
}

// Shared by ListRoles and ListCustomRoles. The statement must select role, label and origin in
// that order, because Scan fills the fields by position; sorting is left to the statement.
Result<std::vector<RoleInfo>> AuthRepo::listRoles(const Context& ctx, db::Querier& q, std::string_view sql,
                                                  std::string_view context) const {
  auto rows = q.Query(ctx, sql);
  if (!rows) return Fail(Wrap(rows.error(), context));
  std::vector<RoleInfo> out;
  while (rows->Next()) {
    RoleInfo info;
    if (auto st = rows->Scan(info.Role, info.Label, info.Origin); !st) return Fail(Wrap(st.error(), context));
    out.push_back(std::move(info));
  }
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), context));
  return out;
}

Result<std::vector<RoleInfo>> AuthRepo::ListRoles(const Context& ctx, db::Querier& q) const {
  return listRoles(ctx, q, "SELECT role, label, origin FROM roles ORDER BY role", "list roles");
}

// Errors come back without context, so callers add their own. ReplaceRoleGrants writes in the
// order given here.
Result<std::vector<std::string>> AuthRepo::ListActions(const Context& ctx, db::Querier& q) const {
  return queryStringsTx(ctx, q, "SELECT action FROM permission_actions ORDER BY action");
}

// The join leaves out grants of actions that are not in permission_actions, in line with the
// bitmask. An unknown role gives an empty list, not an error.
Result<std::vector<std::string>> AuthRepo::RoleGrants(const Context& ctx, db::Querier& q, std::string_view role) const {
  return queryStringsTx(ctx, q,
                        "SELECT rp.action FROM role_permissions rp "
                        "JOIN permission_actions a ON a.action = rp.action "
                        "WHERE rp.role = ? AND rp.granted <> 0 ORDER BY rp.action",
                        role);
}

Result<RolesReportResult> AuthRepo::RolesReport(const Context& ctx, db::Querier& q) const {
  // One transaction, so roles, actions and grants are read from one state;
  // its own only reads and is rolled back when it goes.
  auto tx = db::TxScope::Begin(ctx, q);
  if (!tx) return Fail(Wrap(tx.error(), "roles report"));
  // The lists are read through *tx and not q, so that they show the same state as the grants read
  // below.
  auto roles = ListRoles(ctx, *tx);
  if (!roles) return Fail(Wrap(roles.error(), "roles report"));
  RolesReportResult out;
  auto actions = ListActions(ctx, *tx);
  if (!actions) return Fail(Wrap(actions.error(), "roles report: actions"));
  out.Actions = std::move(*actions);
  // Collects the grants of all roles in one pass, so the report needs no query per role.
  std::map<std::string, std::vector<std::string>, std::less<>> grants;
  auto rows = tx->Query(ctx, "SELECT role, action FROM role_permissions WHERE granted = 1 ORDER BY role, action");
  if (!rows) return Fail(Wrap(rows.error(), "roles report: grants"));
  while (rows->Next()) {
    std::string role, action;
    if (auto st = rows->Scan(role, action); !st) return Fail(Wrap(st.error(), "roles report: grants"));
    grants[role].push_back(std::move(action));
  }
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "roles report: grants"));
  // The rows keep the order of ListRoles, and a role without grants still gets its row, with an
  // empty list.
  for (auto& r : *roles) {
    RoleReportRow row{std::move(r.Role), std::move(r.Label), std::move(r.Origin), {}};
    // The lookup uses row.Role because r.Role has just been moved from. The list can be moved out
    // of the map, as each role is met once.
    if (auto it = grants.find(row.Role); it != grants.end()) row.Grants = std::move(it->second);
    out.Rows.push_back(std::move(row));
  }
  return out;
}

}  // namespace cv::identity
