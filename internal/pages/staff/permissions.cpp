/*
 * Renders the grid of roles against permissions and saves one changed cell per request. For the
 * page, the flat grant list from the repository is pivoted into rows and columns, then sorted into
 * fixed groups with a catch-all at the end. A change is first validated, then authorized by the
 * user's own permission or an approver's PIN, and finally written in one transaction together with
 * its audit row. The map from permissions to menu entries is built once when the routes are
 * registered, and narrowed to what the viewer may see on each render.
 */
#include "internal/pages/staff/permissions.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "internal/auth/middleware.h"
#include "internal/auth/router.h"
#include "internal/auth/service.h"
#include "internal/db/db.h"
#include "internal/render/render.h"
#include "internal/l10n/request_locale.h"
#include "internal/render/shell.h"
#include "internal/l10n/translate.h"
#include "internal/identity/auth_repo.h"
#include "internal/identity/permission_snapshot.h"
#include "internal/identity/roles.h"
#include "internal/logging/logger.h"
#include "internal/pages/audit_row.h"
#include "internal/pages/authz.h"
#include "internal/pages/deps.h"
#include "internal/pages/elevation.h"
#include "internal/pages/errors.h"
#include "internal/pages/menu_visibility.h"
#include "internal/pages/permission_names.h"
#include "internal/pages/route_bind.h"
#include "internal/pages/shell_page.h"
#include "internal/pages/typed_pin.h"
#include "internal/uislot/slot.h"
#include "platform/http/http.h"
#include "platform/template/template.h"

namespace cv::pages::staff {

namespace {

// Both members are views, so the text they point to must outlive the table. The string literals
// used below do.
struct permissionGroup {
  std::string_view Key;
  std::vector<std::string_view> Actions;
};

// The order here is the display order of groups and of the rows inside them. An action missing
// from this table still appears, in the "other" group that page() adds, and an action listed here
// without a row in the matrix is skipped.
const std::vector<permissionGroup>& permissionGroups() {
  // Allocated once on the first call and never destroyed, so the returned reference stays valid
  // until the process ends, even during static destruction.
  static const auto* groups = new std::vector<permissionGroup>{
      {"sales",
       {"void_comp_waste", "price_override", "refund", "cash_adjustment", "worker_allocation", "fiscal_tse_override"}},
      {"catalog", {"catalog_management", "tax_code_management", "import_export"}},
      {"stock", {"stock_management", "stock_location_management"}},
      {"reports", {"reports", "eod_report", "audit"}},
      {"staff", {"user_management", "permission_management"}},
      {"settings", {"settings", "sync_management", "data_management", "personal_display"}},
      {"plugins", {"plugin_management"}},
      {"system", {"issue_reporting", "notices.view"}},
  };
  return *groups;
}

// The whole-sale void: the sale screen has none, so the matrix shows no row for it.
bool neverShown(std::string_view action) { return action == "void"; }

// The translation key is built from the role id: "manager" looks up "users.role.manager". Custom
// roles carry their own label, so page() doesn't send them through here.
std::string roleLabel(std::string_view locale, std::string_view role) {
  return l10n::T(locale, fmt::format("users.role.{}", role)).str();
}

std::string actionLabel(std::string_view locale, std::string_view action) {
  return l10n::T(locale, fmt::format("permissions.action.{}", action)).str();
}

// The refusals of the grant route: a plain-text answer, or a span of class
// "login-error" in the page's message area.
void refuseSpan(http::ResponseWriter& w, http::Request& r, int status, std::string_view message_key) {
  // The translation is escaped because it is placed straight into markup. The content type has to
  // be set before WriteHeader, which sends the headers off.
  std::string text = tmpl::HTMLEscapeString(l10n::T(l10n::ResolveLocale(w, r), message_key));
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(status);
  w.Write(fmt::format("<span class=\"login-error\" role=\"alert\">{}</span>", text))
      .Ignore("the client hung up; there is no one left to answer");
}

// The defaults matter: a role with no matrix row for an action is drawn from an untouched cell,
// neither granted nor locked.
struct gridCell {
  bool Granted = false;
  bool Locked = false;
};

// Cells is sparse and keyed by role. Column order comes from column_roles in page(), not from the
// order of this map.
struct actionRow {
  std::string Action;
  std::map<std::string, gridCell, std::less<>> Cells;
};

// One instance serves both routes. Its members are not modified after construction, so requests
// share them without a lock.
class permissionRoutes {
 public:
  explicit permissionRoutes(const Deps& deps) : deps_(deps), unlocks_(menuUnlocksByAction()) {}

  // Loads everything before rendering, so a failed query gives an error page and not a partial
  // grid.
  void page(http::ResponseWriter& w, http::Request& r) {
    if (!canPerform(deps_, r, kPermissionManagement)) {
      return render::RenderError(w, r, 403, "permissions.error.super_admin_required");
    }
    const Context& ctx = r.context();
    identity::AuthRepo& repo = deps_.AuthSvc->Repo();
    auto grants = repo.ListRolePermissionMatrix(ctx, repo.handle());
    if (!grants) return render::RenderError(w, r, 500, "common.error.server", grants.error());
    auto custom = repo.ListCustomRoles(ctx, repo.handle());
    if (!custom) return render::RenderError(w, r, 500, "common.error.server", custom.error());
    std::string locale = l10n::ResolveLocale(w, r);

    std::vector<std::string> roles;
    std::vector<actionRow> rows;
    for (const auto& g : *grants) {
      // The role is recorded before the neverShown test, so a role whose only matrix row is the
      // hidden action still gets its column.
      if (std::find(roles.begin(), roles.end(), g.Role) == roles.end()) roles.push_back(g.Role);
      if (neverShown(g.Action)) continue;
      // A linear search into a vector keeps actions in the order the query first met them, which
      // later decides the order inside the "other" group. For instance, rows (A, refund), (A,
      // audit), (B, refund) give two action rows, with refund first and holding cells for A and B.
      auto row = std::find_if(rows.begin(), rows.end(), [&](const actionRow& a) { return a.Action == g.Action; });
      if (row == rows.end()) row = rows.insert(rows.end(), actionRow{g.Action, {}});
      // The only locked cell is the super admin's hold on permission management, matching the
      // revoke that change() refuses.
      row->Cells[g.Role] =
          gridCell{g.Granted, g.Role == identity::kRoleSuperAdmin && g.Action == kPermissionManagement};
    }

    // Columns: the built-in roles as met, then the custom ones in their own order.
    tmpl::List columns;
    // Runs parallel to columns: each push to one is paired with a push to the other, and row_view
    // walks this list so that cells line up under their headings.
    std::vector<std::pair<std::string, bool>> column_roles;  // role, cloud
    auto is_custom = [&](std::string_view role) {
      return std::any_of(custom->begin(), custom->end(), [&](const identity::RoleInfo& c) { return c.Role == role; });
    };
    for (const auto& role : roles) {
      if (is_custom(role)) continue;
      columns.emplace_back(tmpl::Map{{"Role", tmpl::Value(role)},
                                     {"Label", tmpl::Value(roleLabel(locale, role))},
                                     {"Cloud", tmpl::Value(false)}});
      column_roles.emplace_back(role, false);
    }
    for (const auto& c : *custom) {
      // A custom role without any matrix row gets no column. One with an empty label is headed by
      // its role id.
      if (std::find(roles.begin(), roles.end(), c.Role) == roles.end()) continue;
      columns.emplace_back(tmpl::Map{{"Role", tmpl::Value(c.Role)},
                                     {"Label", tmpl::Value(c.Label.empty() ? c.Role : c.Label)},
                                     {"Cloud", tmpl::Value(true)}});
      column_roles.emplace_back(c.Role, true);
    }

    // Emits exactly one cell per column, filling gaps with the default cell, so all rows have the
    // same width.
    auto row_view = [&](const actionRow& row) {
      tmpl::List cells;
      for (const auto& [role, cloud] : column_roles) {
        gridCell cell;
        if (auto it = row.Cells.find(role); it != row.Cells.end()) cell = it->second;
        cells.emplace_back(tmpl::Map{{"Role", tmpl::Value(role)},
                                     {"Granted", tmpl::Value(cell.Granted)},
                                     {"Locked", tmpl::Value(cell.Locked)},
                                     {"Cloud", tmpl::Value(cloud)}});
      }
      std::string joined = unlocksText(r, locale, row.Action);
      return tmpl::Value(tmpl::Map{
          {"Action", tmpl::Value(row.Action)},
          {"Cells", tmpl::Value(std::move(cells))},
          {"Unlocks", tmpl::Value(joined)},
          {"UnlocksText",
           tmpl::Value(joined.empty() ? std::string() : l10n::Tf(locale, "permissions.unlocks", joined))},
      });
    };

    tmpl::List groups;
    // Remembers which actions a named group has taken, so that the loop for "other" can pick up
    // the rest. The views refer to the static group table and stay valid.
    std::set<std::string_view> grouped;
    for (const auto& group : permissionGroups()) {
      tmpl::List group_rows;
      for (std::string_view action : group.Actions) {
        auto row = std::find_if(rows.begin(), rows.end(), [&](const actionRow& a) { return a.Action == action; });
        if (row == rows.end()) continue;
        grouped.insert(action);
        group_rows.push_back(row_view(*row));
      }
      // A group with no rows is dropped, so no heading stands above nothing.
      if (group_rows.empty()) continue;
      groups.emplace_back(tmpl::Map{{"Key", tmpl::Value(std::string(group.Key))}, {"Rows", tmpl::Value(std::move(group_rows))}});
    }
    tmpl::List other;
    for (const auto& row : rows) {
      if (!grouped.contains(row.Action)) other.push_back(row_view(row));
    }
    if (!other.empty()) {
      groups.emplace_back(tmpl::Map{{"Key", tmpl::Value(std::string("other"))}, {"Rows", tmpl::Value(std::move(other))}});
    }

    // One more than the number of role columns: three roles give 4.
    int64_t cols = static_cast<int64_t>(column_roles.size()) + 1;
    tmpl::Map data{
        {"title", tmpl::Value(l10n::T(locale, "page.title.permissions").str())},
        {"theme", tmpl::Value(render::CurrentTheme())},
        {"Roles", tmpl::Value(std::move(columns))},
        {"Groups", tmpl::Value(std::move(groups))},
        {"Cols", tmpl::Value(cols)},
    };
    renderShellPage(w, r, "ui/pages/permissions.html", tmpl::Value(std::move(data)));
  }

  // The checks run from cheap to costly, and all of them precede the PIN step, so nobody is asked
  // to approve a change that would be turned down anyway.
  void change(http::ResponseWriter& w, http::Request& r) {
    const Context& ctx = r.context();
    // An installation that has a sync primary refuses the change with a 409 before reading the
    // form, since permissions are edited on the primary.
    if (!deps_.SyncPrimaryURL(ctx).empty()) return refuseSpan(w, r, 409, "users.error.replica_use_primary");
    std::string role = r.FormValue("role");
    std::string action = r.FormValue("action");
    std::string granted_sent = r.FormValue("granted");
    // Exactly "1" grants; other text revokes. The raw text is kept for the elevation prompt to
    // send back.
    bool grant = granted_sent == "1";
    if (role.empty() || action.empty()) return http::PlainError(w, "role and action required", 400);

    identity::AuthRepo& repo = deps_.AuthSvc->Repo();
    // Two layers are unpacked: the outer one fails when the query does (500), the inner one is
    // empty when the role doesn't exist (400). Only then is the origin itself compared.
    auto origin = repo.RoleOrigin(ctx, repo.handle(), role);
    if (!origin) {
      logging::L().Errorf("permission matrix: role exists check: {}", origin.error());
      return http::PlainError(w, "failed to save", 500);
    }
    if (!*origin) return http::PlainError(w, "unknown role", 400);
    if (**origin == "cloud") return refuseSpan(w, r, 409, "permissions.error.cloud_role");
    auto known = repo.ActionExists(ctx, repo.handle(), action);
    if (!known) {
      logging::L().Errorf("permission matrix: action exists check: {}", known.error());
      return http::PlainError(w, "failed to save", 500);
    }
    if (!*known) return http::PlainError(w, "unknown action", 400);
    // Tested before elevation, so an approver's PIN can't get past it either. Granting the same
    // pair passes through normally.
    if (role == identity::kRoleSuperAdmin && action == kPermissionManagement && !grant) {
      return refuseSpan(w, r, 200, "permissions.lockout_error");
    }

    // The PIN comes in the body only: a PIN in an address would end up in
    // histories and logs.
    elevationCheck check = checkOrElevate(deps_, r, kPermissionManagement, postedPIN(r, kOverridePINField));
    if (check.Outcome == elevationOutcome::kRefused) {
      std::string locale = l10n::ResolveLocale(w, r);
      // The prompt carries the three form values back, so the repeated POST with a PIN describes
      // the same change and goes through every check again.
      elevationHiddenField hidden[] = {{"role", role}, {"action", action}, {"granted", granted_sent}};
      return renderElevationPrompt(w, r, "/api/users/permissions", "#perm-msg",
                                   permissionChangeSummary(locale, role, action, grant), hidden, check);
    }
    // With an approval, the audit row names the approver as actor and the signed-in user as the
    // one who was blocked. Without one, the user is the actor and blocked stays empty.
    bool was_approved = check.Outcome == elevationOutcome::kApproved;
    std::string actor = was_approved ? check.ApproverID : check.ActorID;
    std::string blocked = was_approved ? check.ActorID : std::string();

    // answerIfNoSpace returns true once it has written the response itself, so returning there
    // prevents a second answer on the same writer.
    auto fail = [&](std::string_view step, const Error& err) {
      if (answerIfNoSpace(w, r, err, "permission matrix")) return;
      logging::L().Errorf("permission matrix: {}: {}", step, err);
      http::PlainError(w, "failed to save", 500);
    };
    // The grant and its audit row share this transaction, so a permission is not changed without a
    // record of who did it. Each early return below leaves before Commit.
    auto tx = repo.handle().Begin(ctx);
    if (!tx) return fail("begin tx", tx.error());
    if (auto st = repo.SetRolePermission(ctx, *tx, role, action, grant, &identity::WithPermissionSnapshot(r)); !st) {
      return fail("set role permission", st.error());
    }
    nlohmann::json details = {{"role", role}, {"action", action}, {"granted", grant}};
    // The audited target joins both halves: role "manager" and action "refund" give
    // "manager:refund".
    if (auto st = writeAudit(ctx, *tx, actor, blocked, "role_permission", role + ":" + action,
                             grant ? "role_permission_granted" : "role_permission_revoked", details);
        !st) {
      return fail("journal write", st.error());
    }
    // Success is reported only after the commit has gone through, because the 200 can't be taken
    // back once sent.
    if (auto st = tx->Commit(); !st) return fail("commit", st.error());

    std::string text = tmpl::HTMLEscapeString(l10n::T(l10n::ResolveLocale(w, r), "permissions.saved"));
    w.header().Set("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(200);
    w.Write(fmt::format("<span>✓ {}</span>", text)).Ignore("the client hung up; there is no one left to answer");
  }

 private:
  // The labels of the menu entries the action unlocks for this viewer, joined.
  std::string unlocksText(http::Request& r, std::string_view locale, std::string_view action) {
    auto it = unlocks_.find(action);
    if (it == unlocks_.end()) return {};
    std::string separator = l10n::T(locale, "permissions.unlocks_separator").str();
    std::string out;
    // Visibility is worked out for the current request, unlike unlocks_, which is the same for all
    // viewers.
    menuVisibility vis(deps_, r);
    for (const auto& u : it->second) {
      // An entry whose predicate is the action itself is listed even if this viewer lacks that
      // permission, since the row describes what the permission gives. An entry filed under
      // another key needs its own predicate to hold: one for "fiscal_register_de" shows in the
      // "settings" row only where that predicate is visible.
      if (u.Predicate != action && !vis.visible(u.Predicate)) continue;
      if (!out.empty()) out += separator;
      out += l10n::T(locale, u.LabelKey).str();
    }
    return out;
  }

  const Deps& deps_;
  const std::map<std::string, std::vector<menuUnlock>, std::less<>> unlocks_;
};

}  // namespace

std::map<std::string, std::vector<menuUnlock>, std::less<>> menuUnlocksByAction() {
  std::map<std::string, std::vector<menuUnlock>, std::less<>> out;
  std::set<std::pair<std::string, std::string>> taken;
  // The menu is read before the rail, which fixes the order of labels within each permission.
  const std::vector<uislot::Entry>* lists[] = {&uislot::CoreMenu(), &uislot::CoreRail()};
  for (const auto* list : lists) {
    for (const auto& e : *list) {
      // Entries without a condition are unlocked by no permission, and those without a label have
      // nothing to print. "administration" is left out as well.
      if (e.VisibleIf.empty() || e.LabelKey.empty() || e.VisibleIf == "administration") continue;
      std::string permission = e.VisibleIf;
      // These two predicates are filed under "settings", while the stored Predicate keeps the
      // original key for unlocksText to test.
      if (permission == "fiscal_register_de" || permission == "fiscal_device_tr") permission = "settings";
      // An entry found in both lists with the same permission and label is kept once, from its
      // first occurrence.
      if (!taken.emplace(permission, e.LabelKey).second) continue;
      out[permission].push_back(menuUnlock{e.LabelKey, e.VisibleIf});
    }
  }
  return out;
}

std::string permissionChangeSummary(std::string_view locale, std::string_view role, std::string_view action,
                                    bool grant) {
  std::string role_label = roleLabel(locale, role);
  std::string action_label = actionLabel(locale, action);
  // The two messages take their arguments in opposite order: role then action for a grant, action
  // then role for a revoke. Translations depend on these positions.
  if (grant) return l10n::Tf(locale, "elevation.summary.permission_grant", role_label, action_label);
  return l10n::Tf(locale, "elevation.summary.permission_revoke", action_label, role_label);
}

void registerPermissionSettings(auth::Router& router, const Deps& deps) {
  // Both routes ask only for a signed-in user here. The permission itself is enforced inside the
  // handlers, by canPerform in page() and by checkOrElevate in change(), which lets a user without
  // it save with an approver's PIN.
  auto routes = std::make_shared<permissionRoutes>(deps);
  router.Handle("GET /users/permissions", bindRoute(routes, &permissionRoutes::page), auth::kSignedInRoute);
  router.Handle("POST /api/users/permissions", bindRoute(routes, &permissionRoutes::change), auth::kSignedInRoute);
}

}  // namespace cv::pages::staff
