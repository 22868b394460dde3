/*
 * Serves the staff page and the posts that create an account, set its PIN, switch it on or off,
 * change its role or promote it to super admin. Most posts check the input, let stepUp decide
 * whether a PIN must be typed, settle who is acting, and test that person's role. The write then
 * goes through the main till when this till follows one, otherwise into the local database, and an
 * audit row follows. Promotion skips the PIN step and goes by the signed-in user's own right.
 */
#include "internal/pages/staff/users.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "catimport/catalogrules/catalogrules.h"
#include "internal/auth/middleware.h"
#include "internal/auth/pin.h"
#include "internal/auth/router.h"
#include "internal/auth/service.h"
#include "internal/base/text.h"
#include "internal/db/storage_error.h"
#include "internal/db/db.h"
#include "internal/render/render.h"
#include "internal/l10n/request_locale.h"
#include "internal/render/shell.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/pages/audit_row.h"
#include "internal/pages/authz.h"
#include "internal/pages/deps.h"
#include "internal/pages/elevation.h"
#include "internal/pages/errors.h"
#include "internal/pages/first_boot.h"
#include "internal/pages/permission_names.h"
#include "internal/pages/route_bind.h"
#include "internal/pages/shell_page.h"
#include "internal/pages/staff/staff_rules.h"
#include "internal/pages/staff/user_sync.h"
#include "internal/pages/typed_pin.h"
#include "platform/http/http.h"
#include "platform/template/template.h"

namespace cv::pages::staff {

namespace {

// Who a change is made by: the approver when a manager's PIN allowed it, as
// the store holds them now, else the signed-in user.
struct actingUser {
  std::string ID;
  std::string Role;
};

// kAllowed, where the signed-in user's own right was enough, does not count as approved. The
// difference decides who is named as the actor, whether the signed-in user is recorded beside
// them, and which message is shown.
bool approved(const elevationCheck& c) { return c.Outcome == elevationOutcome::kApproved; }

// The signed-in user when a PIN approved the change; "" otherwise.
std::string blockedActor(const elevationCheck& c) { return approved(c) ? c.ActorID : std::string(); }

std::string_view savedKey(const elevationCheck& c) { return approved(c) ? "elevation.approved" : "users.saved"; }

// A staff name under the single-line rule: the cleaned name, or the message
// key that refuses it.
struct checkedName {
  // Filled only when errKey is empty. Callers test errKey first and store this cleaned form, not
  // the text that was posted.
  std::string name;
  std::string errKey;
};

// Emptiness is tested after cleaning, so a name of which nothing remains is reported as a required
// field and not stored as an empty string.
checkedName checkStaffName(std::string_view sent) {
  auto clean = catalogrules::CheckSingleLineName(sent);
  if (!clean) return {{}, "common.error.name_invalid_characters"};
  if (clean->empty()) return {{}, "users.error.required"};
  return {std::move(*clean), {}};
}

tmpl::Value roleOption(std::string value, std::string label) {
  return tmpl::Map{{"Value", tmpl::Value(std::move(value))}, {"Label", tmpl::Value(std::move(label))}};
}

// The roles the signed-in user may hand out on this page.
tmpl::List roleOptions(std::string_view locale, bool is_admin, bool can_edit_permissions,
                       std::span<const identity::RoleInfo> custom) {
  // Builds the choices in steps: cashier for everyone, then manager, admin and the shop's own
  // roles for an admin, then super admin for whoever may edit permissions. This shapes only what
  // the page offers; create and setRole test the posted role again. A custom role without a label
  // is listed under its role name.
  tmpl::List out;
  out.push_back(roleOption("cashier", userRoleLabel(locale, "cashier", custom)));
  if (is_admin) {
    out.push_back(roleOption("manager", userRoleLabel(locale, "manager", custom)));
    out.push_back(roleOption("admin", userRoleLabel(locale, "admin", custom)));
    for (const auto& c : custom) out.push_back(roleOption(c.Role, c.Label.empty() ? c.Role : c.Label));
  }
  if (can_edit_permissions) out.push_back(roleOption("super_admin", userRoleLabel(locale, "super_admin", custom)));
  return out;
}

class usersRoutes {
 public:
  usersRoutes(const Deps& deps, auth::Service& svc) : deps_(deps), svc_(svc) {}

  void page(http::ResponseWriter& w, http::Request& r) {
    // When this returns false the answer has already been written, so the handler has to stop
    // here.
    if (!requirePage(deps_, w, r, kUserManagement)) return;
    const Context& ctx = r.context();
    std::string err_key = l10n::queryBannerKey(r, "err");
    auto users = repo().ListUsers(ctx, db());
    if (!users) return render::RenderError(w, r, 500, "common.error.server", users.error());
    auto custom = repo().ListCustomRoles(ctx, db());
    if (!custom) return render::RenderError(w, r, 500, "common.error.server", custom.error());

    // Dereferenced without a test: the route is registered as a signed-in route, and requirePage
    // has let the request through.
    auth::User me = *auth::FromContext(r);
    std::string locale = l10n::ResolveLocale(w, r);
    bool is_admin = isPrivilegedRole(me.Role);
    bool can_edit_permissions = canPerform(deps_, r, kPermissionManagement);
    // Open to whoever may edit permissions and, while firstSuperAdmin says so, to a user without
    // that permission. Otherwise a shop with no super admin would have nobody who could make the
    // first one.
    bool can_promote = can_edit_permissions || firstSuperAdmin(ctx, me.Role);

    tmpl::List listed;
    for (const auto& u : *users) {
      // The system account is left out of the list altogether. The kiosk account is listed, but
      // below it gets neither a promotion nor a choice of role.
      if (u.ID == kSystemAccountID) continue;
      bool is_super = u.Role == identity::kRoleSuperAdmin;
      // A super admin's row takes two rights: managing that account, and editing permissions. An
      // admin without the second sees the row but cannot edit it.
      bool can_edit = mayManageTarget(me.Role, u) && (!is_super || can_edit_permissions);
      bool is_kiosk = u.ID == kKioskAccountID;
      // The Can... flags decide what the template shows and protect nothing by themselves, as the
      // posts repeat their checks. Of the PIN, only whether a hash exists goes to the page, not
      // the hash.
      tmpl::Map row{
          {"ID", tmpl::Value(u.ID)},
          {"Username", tmpl::Value(u.Username)},
          {"DisplayName", tmpl::Value(u.DisplayName)},
          {"Role", tmpl::Value(u.Role)},
          {"RoleLabel", tmpl::Value(userRoleLabel(locale, u.Role, *custom))},
          {"IsActive", tmpl::Value(u.IsActive)},
          {"HasPIN", tmpl::Value(!u.PinHash.empty())},
          {"CanEdit", tmpl::Value(can_edit)},
          {"CanPromote", tmpl::Value(can_promote && !is_super && !is_kiosk)},
          {"CanPickRole",
           tmpl::Value(can_edit && !is_kiosk && (can_edit_permissions || (is_admin && !is_super)))},
      };
      listed.emplace_back(std::move(row));
    }
    // What a promotion just did, said once; only the two texts it sends.
    std::string done(r.query().Get("done"));
    if (done != "users.promoted" && done != "users.promoted_self") done.clear();
    tmpl::Map data{
        {"title", tmpl::Value(l10n::T(locale, "page.title.users").str())},
        {"theme", tmpl::Value(render::CurrentTheme())},
        {"doneKey", tmpl::Value(done)},
        // The way to Permissions while the shop has no super admin yet.
        {"firstSuperAdminOpen", tmpl::Value(!can_edit_permissions && can_promote)},
        {"users", tmpl::Value(std::move(listed))},
        {"roleOptions", tmpl::Value(roleOptions(locale, is_admin, can_edit_permissions, *custom))},
        {"isAdmin", tmpl::Value(is_admin)},
        {"canEditPermissions", tmpl::Value(can_edit_permissions)},
        {"errKey", tmpl::Value(err_key)},
    };
    renderShellPage(w, r, "ui/pages/users.html", tmpl::Value(std::move(data)));
  }

  // Checks run from the cheapest refusal to the write: the role, the two names, the right to do
  // it, the limits of the acting user's role. A PIN prompt ends the request, and the prompt's own
  // post starts again from the top, so nothing is carried over on trust from the first round.
  void create(http::ResponseWriter& w, http::Request& r) {
    const Context& ctx = r.context();
    std::string username = r.PostFormValue("username");
    std::string display = r.PostFormValue("display_name");
    std::string role = r.PostFormValue("role");
    auto assignable = isAssignableUserRole(ctx, repo(), role);
    if (!assignable) logging::L().Errorf("create user: role check: {}", assignable.error());
    // A failed lookup is refused just like a role that cannot be handed out, so a database error
    // does not let an unchecked role through.
    if (!assignable || !*assignable) return usersRespondError(w, r, "users.error.role");
    if (username.empty() || display.empty()) return usersRespondError(w, r, "users.error.required");
    checkedName clean_username = checkStaffName(username);
    if (!clean_username.errKey.empty()) return usersRespondError(w, r, clean_username.errKey);
    checkedName clean_display = checkStaffName(display);
    if (!clean_display.errKey.empty()) return usersRespondError(w, r, clean_display.errKey);

    // Creating an admin counts as privileged. On a till that follows a main till this asks even an
    // admin for a PIN; creating a cashier there goes on without one when the signed-in user has
    // the right.
    elevationCheck check = stepUp(r, isPrivilegedRole(role));
    if (check.Outcome == elevationOutcome::kRefused) {
      std::string locale = l10n::ResolveLocale(w, r);
      std::string roles[] = {role};
      auto custom = customRolesForLabels(ctx, repo(), roles);
      // The prompt sends the whole form again with the PIN added, so each posted field has to be
      // listed here. The names go in as typed and are cleaned again on the next round.
      elevationHiddenField hidden[] = {{"username", username}, {"display_name", display}, {"role", role}};
      return renderElevationPrompt(
          w, r, "/api/users", "#new-user-msg",
          l10n::Tf(locale, "elevation.summary.user_create", display, userRoleLabel(locale, role, custom)), hidden,
          check);
    }
    auto acting = actingUserOf(r, check);
    if (role == identity::kRoleSuperAdmin) {
      // Tested for the signed-in user through the request, not for the approver: somebody else's
      // PIN does not open the way to creating a super admin.
      if (!canPerform(deps_, r, kPermissionManagement)) return render::RefuseText(w, "super_admin required", 403);
      if (!acting) return failedActingUser(w, acting.error());
    } else {
      if (!acting) return failedActingUser(w, acting.error());
      // The role that counts is the acting user's, so an approver's when a PIN was given. A
      // manager may create a cashier but gets 403 for another manager; an admin passes.
      if (!isPrivilegedRole(acting->Role) && role != identity::kRoleCashier) {
        return render::RefuseText(w, "only admins create managers or admins", 403);
      }
    }

    std::string id;
    // One of two ways to the new id: the main till's, which the local copy takes over, or one from
    // the local create. The audit row below needs it either way.
    if (followsMainTill(ctx)) {
      auto row = userWriteThrough(ctx, deps_, repo(),
                                  {.Op = "create",
                                   .Username = clean_username.name,
                                   .DisplayName = clean_display.name,
                                   .Role = role,
                                   .ActorID = acting->ID,
                                   .ActorPIN = approverPIN(r, check),
                                   // Usernames are never freed, so a second create of one is a retry.
                                   .IdempotencyKey = "user-create:" + clean_username.name});
      if (!row) return respondUserSyncError(w, r, row.error());
      id = row->ID;
    } else {
      auto created = repo().CreateUser(ctx, db(), clean_username.name, clean_display.name, role);
      if (!created) {
        logging::L().Errorf("create user {}: {}", Quote(clean_username.name), created.error());
        // True means that the answer is already written, so no second one may follow.
        if (answerIfNoSpace(w, r, created.error(), "users")) return;
        return usersRespondError(w, r, writeErrorKey(created.error(), "users.error.create"));
      }
      id = *created;
    }
    // Written after the account exists and outside a transaction: when it fails, a warning is
    // logged and the account stays.
    if (auto st = writeAudit(ctx, db(), acting->ID, blockedActor(check), "user", id, "user_create", nullptr); !st)
      logging::L().Warnf("audit user_create: {}", st.error());
    usersRespondOK(w, r, savedKey(check));
  }

  // The PIN is checked for its form and against its repeat, then the right to change this account,
  // then whether the PIN is free, and only then is it hashed and stored. Keeping the right ahead
  // of the question whether it is free matters: otherwise someone who may not manage the account
  // could use this form to find out which PINs are in use.
  void setPIN(http::ResponseWriter& w, http::Request& r) {
    const Context& ctx = r.context();
    auto target = manageableTarget(w, r, "failed to set pin");
    if (!target) return;
    const identity::UserRow& t = *target;
    std::string pin = postedPIN(r, "pin");
    if (!auth::ValidPIN(pin)) return usersRespondError(w, r, "auth.error.pin_format");
    // A PIN typed once may hold a slip nobody sees behind the dots; the
    // repeat must say the same before anything is stored.
    if (postedPIN(r, "pin_confirm") != pin) return usersRespondError(w, r, "users.error.pin_mismatch");

    // It is the target's role that counts here: a new PIN for an admin's account touches an admin,
    // whoever sets it.
    elevationCheck check = stepUp(r, isPrivilegedRole(t.Role));
    if (check.Outcome == elevationOutcome::kRefused) {
      std::string locale = l10n::ResolveLocale(w, r);
      // Both fields carry the same PIN, since they were just found equal. Without the second one
      // the prompt's post would fail the comparison above.
      elevationHiddenField hidden[] = {{"pin", pin}, {"pin_confirm", pin}};
      return renderElevationPrompt(w, r, r.path(), "#user-msg-" + t.ID,
                                   l10n::Tf(locale, "elevation.summary.user_pin_set", t.DisplayName), hidden, check);
    }
    auto acting = actingUserOf(r, check);
    if (refusedTarget(w, r, acting, t)) return;
    // Telling whether a PIN is taken tells whose it could be: the question
    // runs under the sign-in lock-out and a refusal counts as a wrong PIN.
    if (auto free = svc_.CheckPINFree(ctx, acting->ID, t.ID, pin); !free) {
      // A taken PIN and a locked-out actor get their own messages; other failures of the check
      // stop the change with a 500, so a PIN that could not be checked is not stored.
      if (Is(free.error(), auth::ErrPINInUse)) return usersRespondError(w, r, "users.error.pin_taken");
      if (Is(free.error(), auth::ErrTooManyAttempts)) return usersRespondError(w, r, "auth.error.locked");
      logging::L().Errorf("set pin for user {}: pin check: {}", t.ID, free.error());
      return render::RefuseText(w, "pin check failed", 500);
    }
    auto hash = auth::HashPIN(pin);
    if (!hash) return usersRespondError(w, r, "auth.error.pin_format");

    // The main till receives the hash, not the new PIN itself. The only plain PIN that may go
    // along is the one typed to approve the change.
    if (followsMainTill(ctx)) {
      auto row = userWriteThrough(ctx, deps_, repo(),
                                  {.Op = "set_pin",
                                   .UserID = t.ID,
                                   .PinHash = *hash,
                                   .ActorID = acting->ID,
                                   .ActorPIN = approverPIN(r, check)});
      if (!row) return respondUserSyncError(w, r, row.error());
    } else if (auto st = repo().SetUserPIN(ctx, db(), t.ID, *hash); !st) {
      logging::L().Errorf("set pin for user {}: {}", t.ID, st.error());
      if (answerIfNoSpace(w, r, st.error(), "users")) return;
      if (db::IsStorageError(st.error())) return usersRespondError(w, r, kStorageErrorKey);
      return render::RefuseText(w, "failed to set pin", 500);
    }
    // Runs after both ways of storing, as the index belongs to this till. The PIN is already
    // stored by then, so a failure is logged as a warning and the change still counts as saved.
    if (auto st = svc_.IndexPIN(ctx, db(), t.ID, pin, *hash); !st) {
      logging::L().Warnf("set pin for user {}: PIN index: {}", t.ID, st.error());
    }
    if (auto st = writeAudit(ctx, db(), acting->ID, blockedActor(check), "user", t.ID, "user_pin_set", nullptr); !st)
      logging::L().Warnf("audit user_pin_set: {}", st.error());
    usersRespondOK(w, r, savedKey(check));
  }

  void setActive(http::ResponseWriter& w, http::Request& r) {
    const Context& ctx = r.context();
    auto target = manageableTarget(w, r, "failed to update user");
    if (!target) return;
    const identity::UserRow& t = *target;
    std::string sent = r.PostFormValue("active");
    // Only "1" switches the account on. An absent field or another value means off, which then has
    // to pass the guard for the last admin.
    bool on = sent == "1";

    // Passing false means that a user who has the right is not asked for a PIN, even when the
    // account is an admin's. On a till that follows a main till the change then goes with the
    // actor's stored proof, if there is one.
    elevationCheck check = stepUp(r, false);
    if (check.Outcome == elevationOutcome::kRefused) {
      std::string locale = l10n::ResolveLocale(w, r);
      // The posted text is repeated as it came, so the second round reads the same on or off from
      // it.
      elevationHiddenField hidden[] = {{"active", sent}};
      std::string_view key = on ? "elevation.summary.user_activate" : "elevation.summary.user_deactivate";
      return renderElevationPrompt(w, r, r.path(), "#user-msg-" + t.ID, l10n::Tf(locale, key, t.DisplayName), hidden,
                                   check);
    }
    auto acting = actingUserOf(r, check);
    if (refusedTarget(w, r, acting, t)) return;
    if (!on) {
      // The arguments describe the account as it would be afterwards: its role unchanged, and
      // inactive. For the only active admin this gives a message key and stops here, before the
      // main till or the database is asked to write.
      if (std::string key = lastPrivilegedUserGuard(ctx, repo(), t.Role, false, t); !key.empty()) {
        return usersRespondError(w, r, key);
      }
    }

    if (followsMainTill(ctx)) {
      auto row = userWriteThrough(ctx, deps_, repo(),
                                  {.Op = "set_active",
                                   .UserID = t.ID,
                                   .Active = on,
                                   .ActorID = acting->ID,
                                   .ActorPIN = approverPIN(r, check)});
      if (!row) return respondUserSyncError(w, r, row.error());
    } else if (on) {
      // Switching on needs no guard, as one more active account cannot leave the shop without an
      // admin.
      if (auto st = repo().SetUserActive(ctx, db(), t.ID, true); !st) {
        logging::L().Errorf("activate user {}: {}", t.ID, st.error());
        if (answerIfNoSpace(w, r, st.error(), "users")) return;
        if (db::IsStorageError(st.error())) return usersRespondError(w, r, kStorageErrorKey);
        return render::RefuseText(w, "failed to update user", 500);
      }
    } else {
      // The guard again, in the write's own transaction: two switches at once
      // must not both pass a count taken before either was written.
      std::string refused;
      // A refusal by the guard is no failure: the lambda returns Ok and passes the role out
      // through refused. Two results therefore have to be read afterwards: st for a write that
      // went wrong, and refused for a rule that stopped it.
      auto st = db::WithTx(ctx, db(), [&](db::Tx& tx) -> Status {
        auto guarded = repo().SetUserActiveGuarded(ctx, tx, t.ID, false);
        if (!guarded) return Fail(guarded.error());
        refused = *guarded;
        return Ok();
      });
      if (!st) {
        logging::L().Errorf("deactivate user {}: {}", t.ID, st.error());
        if (answerIfNoSpace(w, r, st.error(), "users")) return;
        if (db::IsStorageError(st.error())) return usersRespondError(w, r, kStorageErrorKey);
        return render::RefuseText(w, "failed to update user", 500);
      }
      // Not empty means that the account was the last of that role and is still active, so the
      // handler must leave before the audit row is written.
      if (!refused.empty()) return usersRespondError(w, r, lastKeyFor(refused));
    }
    if (auto st = writeAudit(ctx, db(), acting->ID, blockedActor(check), "user", t.ID,
                             on ? "user_activate" : "user_deactivate", nullptr);
        !st)
      logging::L().Warnf("audit {}: {}", on ? "user_activate" : "user_deactivate", st.error());
    usersRespondOK(w, r, savedKey(check));
  }

  // Looks the account up with targetOf instead of manageableTarget, so an unknown user gets 404
  // here and a failed lookup comes back as a message in the page. The local write puts the role
  // and its audit row into one transaction, which setPIN and setActive do not do.
  void setRole(http::ResponseWriter& w, http::Request& r) {
    const Context& ctx = r.context();
    auto target = targetOf(r);
    if (!target) {
      logging::L().Errorf("role change for user {}: look up: {}", r.PathValue("id"), target.error());
      return usersRespondError(w, r, "users.error.role_change");
    }
    if (!*target) return render::RefuseText(w, "user not found", 404);
    const identity::UserRow& t = **target;
    if (t.ID == kKioskAccountID) return render::RefuseText(w, "cannot change this user's role", 403);
    std::string role = r.PostFormValue("role");
    auto assignable = isAssignableUserRole(ctx, repo(), role);
    if (!assignable) logging::L().Errorf("role change for user {}: role check: {}", t.ID, assignable.error());
    if (!assignable || !*assignable) return usersRespondError(w, r, "users.error.role");
    // Saving the role an account already has is answered as saved, before a PIN is asked for and
    // without an audit row. The main till answers the same case with 200 too.
    if (role == t.Role) return usersRespondOK(w, r, "users.saved");

    // Either end of the change makes it privileged: cashier to admin makes an admin, admin to
    // cashier takes one away, and both need the PIN on a till that follows a main till.
    elevationCheck check = stepUp(r, isPrivilegedRole(role) || isPrivilegedRole(t.Role));
    if (check.Outcome == elevationOutcome::kRefused) {
      std::string locale = l10n::ResolveLocale(w, r);
      // The summary names the old role and the new one, and either may be a custom role whose
      // label has to be looked up.
      std::string roles[] = {t.Role, role};
      auto custom = customRolesForLabels(ctx, repo(), roles);
      elevationHiddenField hidden[] = {{"role", role}};
      return renderElevationPrompt(w, r, r.path(), "#user-msg-" + t.ID,
                                   l10n::Tf(locale, "elevation.summary.user_role_change", t.DisplayName,
                                             userRoleLabel(locale, t.Role, custom), userRoleLabel(locale, role, custom)),
                                   hidden, check);
    }
    auto acting = actingUserOf(r, check);
    // An acting user who cannot be resolved gets the same 403 as one who may not manage the
    // account, so a failed lookup does not let the change through.
    if (!acting || !mayManageTarget(acting->Role, t)) return render::RefuseText(w, "cannot manage this user", 403);
    // Making or unmaking a super admin goes by the signed-in user's own permission, and an
    // approver's PIN does not replace it. For other changes the acting user has to be privileged:
    // a manager is refused even for a change from cashier to manager.
    if (role == identity::kRoleSuperAdmin || t.Role == identity::kRoleSuperAdmin) {
      if (!canPerform(deps_, r, kPermissionManagement)) return render::RefuseText(w, "super_admin required", 403);
    } else if (!isPrivilegedRole(acting->Role)) {
      return render::RefuseText(w, "only admins change managers or admins", 403);
    }
    // Here the account stays active and gets the new role. Turning the only admin into a cashier
    // is stopped at this point; turning a cashier into a manager takes no admin away.
    if (std::string key = lastPrivilegedUserGuard(ctx, repo(), role, true, t); !key.empty()) {
      return usersRespondError(w, r, key);
    }

    // Shared by both ways below, so the audit row has the same shape whether the main till or this
    // till made the change.
    nlohmann::json details = {{"from", t.Role}, {"to", role}, {"via", "in-app"}};
    if (followsMainTill(ctx)) {
      auto row = userWriteThrough(ctx, deps_, repo(),
                                  {.Op = "set_role",
                                   .UserID = t.ID,
                                   .Role = role,
                                   .ActorID = acting->ID,
                                   .ActorPIN = approverPIN(r, check)});
      if (!row) return respondUserSyncError(w, r, row.error());
      // The main till already has the new role, and this till cannot take it back. A failed audit
      // row is therefore logged as an error and the change is still reported as saved.
      if (auto st = writeAudit(ctx, db(), acting->ID, blockedActor(check), "user", t.ID, "user_role_changed", details);
          !st) {
        logging::L().Errorf("role change {}->{} for user {}: local audit write after main-till write-through: {}",
                            t.Role, role, t.ID, st.error());
      }
      return usersRespondOK(w, r, savedKey(check));
    }

    // Logs which step failed and sends the one answer for it. Callers return right after it, so a
    // failed step does not reach the commit.
    auto fail = [&](std::string_view step, const Error& err) {
      logging::L().Errorf("role change {}->{} for user {}: {}: {}", t.Role, role, t.ID, step, err);
      if (answerIfNoSpace(w, r, err, "users")) return;
      usersRespondError(w, r, writeErrorKey(err, "users.error.role_change"));
    };
    // From here on the role and its audit row belong together: a local role change without a
    // record of who made it is not committed.
    auto tx = db().Begin(ctx);
    if (!tx) return fail("begin tx", tx.error());
    // Asks the guard again inside the transaction. The check further up was made before it began,
    // and another request may have changed the number of admins since then.
    auto refused = repo().SetUserRoleGuarded(ctx, *tx, t.ID, role);
    if (!refused) return fail("set role", refused.error());
    if (!refused->empty()) {
      tx->Rollback().Ignore("a rollback that fails leaves its connection marked broken, so it is not used again");
      return usersRespondError(w, r, lastKeyFor(*refused));
    }
    if (auto st = writeAudit(ctx, *tx, acting->ID, blockedActor(check), "user", t.ID, "user_role_changed", details);
        !st) {
      // Unlike in create, setPIN and setActive, a failed audit row stops the change: the handler
      // returns before Commit.
      return fail("audit write", st.error());
    }
    if (auto st = tx->Commit(); !st) return fail("commit", st.error());
    usersRespondOK(w, r, savedKey(check));
  }

  // Answers with redirects where the other posts send fragments, because the page's form lands
  // back on the staff page. The outcome travels in the query as "done" or "err", and page() shows
  // it.
  void promote(http::ResponseWriter& w, http::Request& r) {
    const Context& ctx = r.context();
    auto signed_in = auth::FromContext(r);
    if (!signed_in) return http::Redirect(w, r, "/login", 303);
    const auth::User& me = *signed_in;
    // Either the permission or the opening for the first super admin lets the request in. No PIN
    // is asked for, so the actor is the signed-in user throughout, and the audit rows name no
    // blocked user.
    if (!canPerform(deps_, r, kPermissionManagement) && !firstSuperAdmin(ctx, me.Role)) {
      return render::RefuseText(w, "super_admin required", 403);
    }
    auto target = targetOf(r);
    if (!target) {
      logging::L().Errorf("promote user {}: look up: {}", r.PathValue("id"), target.error());
      return http::Redirect(w, r, "/users?err=users.error.promote", 303);
    }
    if (!*target) return render::RefuseText(w, "user not found", 404);
    const identity::UserRow& t = **target;
    if (t.ID == kSystemAccountID || t.ID == kKioskAccountID) return render::RefuseText(w, "cannot promote this user", 403);
    // Already a super admin: back to the page without a "done" text, since nothing changed and no
    // session was ended.
    if (t.Role == identity::kRoleSuperAdmin) return http::Redirect(w, r, "/users", 303);

    std::string super_admin(identity::kRoleSuperAdmin);
    nlohmann::json details = {{"from", t.Role}, {"to", super_admin}, {"via", "in-app"}};
    if (followsMainTill(ctx)) {
      // No PIN is passed, so applyUserOnMain falls back to the signed-in user's stored proof.
      // Without one the main till may answer "proof_required", which reaches the page through the
      // redirect below.
      auto row = userWriteThrough(ctx, deps_, repo(),
                                  {.Op = "set_role", .UserID = t.ID, .Role = super_admin, .ActorID = me.ID});
      if (!row) {
        if (const errUserSync* e = As<errUserSync>(row.error()); e && e->Code == "forbidden") {
          return http::PlainError(w, "forbidden by the main till", 403);
        }
        // userSyncErrorKey returns one of its own fixed keys and no text from the main till, which
        // is why it can go into the address without escaping.
        return http::Redirect(w, r, "/users?err=" + userSyncErrorKey(row.error()), 303);
      }
      if (auto st = writeAudit(ctx, db(), me.ID, "", "user", t.ID, "user_role_changed", details); !st) {
        logging::L().Errorf("promote user {}: local audit write after main-till write-through: {}", t.ID, st.error());
      }
      return promoted(w, r, me, t);
    }
    // Role and audit row are written in one transaction, and the lambda returns the first failure,
    // so neither is kept without the other.
    auto st = db::WithTx(ctx, db(), [&](db::Tx& tx) -> Status {
      if (auto set = repo().SetUserRole(ctx, tx, t.ID, super_admin); !set) return set;
      return writeAudit(ctx, tx, me.ID, "", "user", t.ID, "user_role_changed", details);
    });
    if (!st) {
      // The page's form comes back to the staff page with the storage text
      // as its banner; a caller asking for JSON is told by the status.
      if (jsonCaller(r) && answerIfNoSpace(w, r, st.error(), "users")) return;
      logging::L().Errorf("promote user {}: {}", t.ID, st.error());
      return http::Redirect(w, r, "/users?err=" + std::string(writeErrorKey(st.error(), "users.error.promote")), 303);
    }
    promoted(w, r, me, t);
  }

 private:
  // A role change ends the target's sign-ins, and the staff page says so.
  // Whoever made themself super admin stays signed in on this browser with
  // a new session (the role change ended the one the request came on), so
  // that the next step, Permissions, opens at once.
  void promoted(http::ResponseWriter& w, http::Request& r, const auth::User& me, const identity::UserRow& t) {
    if (t.ID != me.ID) return http::Redirect(w, r, "/users?done=users.promoted", 303);
    // Has to come after the role is written: a session created before it would be ended by the
    // change along with the old one.
    auto token = svc_.CreateSession(r.context(), me.ID);
    if (!token) {
      logging::L().Errorf("promote user {}: sign in again after the promotion: {}", t.ID, token.error());
      // The promotion stands even when no new session could be made; the user only has to sign in
      // again.
      return http::Redirect(w, r, "/login", 303);
    }
    setSessionCookie(w, *token);
    http::Redirect(w, r, "/users?done=users.promoted_self", 303);
  }

  identity::AuthRepo& repo() { return svc_.Repo(); }
  db::DB& db() { return repo().handle(); }

  bool followsMainTill(const Context& ctx) const { return !deps_.SyncPrimaryURL(ctx).empty(); }

  // The approving manager's PIN goes to the main till, which checks it itself.
  static std::string approverPIN(http::Request& r, const elevationCheck& check) {
    // An empty result makes applyUserOnMain send the stored proof instead. Since the PIN is passed
    // on only with an approver, and the approver is then the acting user, the PIN and the actor_id
    // sent with it belong to the same person.
    return check.ApproverID.empty() ? std::string() : postedPIN(r, kOverridePINField);
  }

  // privileged: the change makes or touches an admin. Where a main till
  // decides, it takes such a change only with the PIN of the one who makes
  // it, so an admin's own right is not enough here: the PIN is asked for.
  elevationCheck stepUp(http::Request& r, bool privileged) {
    // The ordinary check comes first, and its refusal or approval stands. Only an outright
    // kAllowed is tightened, and only for a privileged change on a till that follows a main till.
    // An admin who creates an admin there gets the prompt on the first post and an approval on the
    // second; on a till of its own the first post goes through.
    std::string pin = postedPIN(r, kOverridePINField);
    elevationCheck check = checkOrElevate(deps_, r, kUserManagement, pin);
    if (check.Outcome == elevationOutcome::kAllowed && privileged && followsMainTill(r.context())) {
      return checkStepUp(deps_, r, kUserManagement, pin);
    }
    return check;
  }

  // Three outcomes to tell apart: an error when the lookup failed, an empty optional when there is
  // no such user, or the row.
  Result<std::optional<identity::UserRow>> targetOf(http::Request& r) {
    return repo().GetUser(r.context(), db(), r.PathValue("id"));
  }

  // The account of the path for a PIN or a switch; nothing once a refusal
  // (403, or failure_text with 500 when it cannot be read) has answered.
  std::optional<identity::UserRow> manageableTarget(http::ResponseWriter& w, http::Request& r,
                                                    std::string_view failure_text) {
    auto target = targetOf(r);
    if (!target) {
      logging::L().Errorf("{}: look up user {}: {}", failure_text, r.PathValue("id"), target.error());
      render::RefuseText(w, failure_text, 500);
      return std::nullopt;
    }
    // An unknown user is answered here, and the empty optional is then returned as it is, so the
    // caller sees the same "already answered" result as after a failed lookup.
    if (!*target) render::RefuseText(w, "cannot manage this user", 403);
    return std::move(*target);
  }

  // Whether the acting user may not set this account's PIN or switch it,
  // once the refusal has answered. A super admin's are the signed-in user's
  // to change only when they could change its role too.
  bool refusedTarget(http::ResponseWriter& w, http::Request& r, const Result<actingUser>& acting,
                     const identity::UserRow& target) {
    // The acting result is tested for failure first, as its Role may be read only when there is
    // one. Callers rely on that too: once this returns false they use acting->ID without another
    // test.
    if (!acting || !mayManageTarget(acting->Role, target)) {
      render::RefuseText(w, "cannot manage this user", 403);
      return true;
    }
    if (target.Role == identity::kRoleSuperAdmin && !canPerform(deps_, r, kPermissionManagement)) {
      render::RefuseText(w, "super_admin required", 403);
      return true;
    }
    return false;
  }

  // An approver is read from the database, so the role is the one held now; the signed-in user
  // comes from the request. An approver who no longer exists is an error, not a fall back to the
  // signed-in user.
  Result<actingUser> actingUserOf(http::Request& r, const elevationCheck& check) {
    if (approved(check)) {
      auto row = repo().GetUser(r.context(), db(), check.ApproverID);
      if (!row) return Fail(row.error());
      if (!*row) return Fail(Errorf("approver {} not found", check.ApproverID));
      return actingUser{(*row)->ID, (*row)->Role};
    }
    auto me = auth::FromContext(r);
    if (!me) return Fail(Error("no signed-in user"));
    return actingUser{me->ID, me->Role};
  }

  static void failedActingUser(http::ResponseWriter& w, const Error& err) {
    logging::L().Errorf("users: resolve acting user: {}", err);
    render::RefuseText(w, "failed to resolve acting user", 500);
  }

  // A failed count reads as closed, so a database error does not open the promotion to users
  // without the permission.
  bool firstSuperAdmin(const Context& ctx, std::string_view role) {
    auto open = firstSuperAdminOpen(ctx, repo(), role);
    if (!open) logging::L().Errorf("users: count super admins: {}", open.error());
    return open && *open;
  }

  static std::string_view lastKeyFor(std::string_view role) {
    return role == identity::kRoleSuperAdmin ? "users.error.last_super_admin" : "users.error.last_admin";
  }

  // Both are held by reference while the router keeps the routes, so they have to live at least as
  // long as the router serves requests.
  const Deps& deps_;
  auth::Service& svc_;
};

void respondFragment(http::ResponseWriter& w, [[maybe_unused]] http::Request& r, std::string_view kind,
                     std::string_view body, int status = 200) {
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  // Marks the fragment as "ok" or "refused", so a caller can tell the outcome without reading the
  // HTML or the translated text.
  w.header().Set("X-CV-Response", std::string(kind));
  w.WriteHeader(status);
  w.Write(body).Ignore("the client hung up; there is no one left to answer");
}

}  // namespace

// The text is escaped although it comes from the translations, since it is placed straight into
// markup.
void usersRespondOK(http::ResponseWriter& w, http::Request& r, std::string_view message_key) {
  std::string text = tmpl::HTMLEscapeString(l10n::T(l10n::ResolveLocale(w, r), message_key));
  respondFragment(w, r, "ok", fmt::format("<span>✓ {}</span>", text));
}

void usersRespondError(http::ResponseWriter& w, http::Request& r, std::string_view message_key, int status) {
  std::string text = tmpl::HTMLEscapeString(l10n::T(l10n::ResolveLocale(w, r), message_key));
  respondFragment(w, r, "refused", fmt::format("<span class=\"login-error\" role=\"alert\">{}</span>", text),
                  status);
}

std::string userRoleLabel(std::string_view locale, std::string_view role, std::span<const identity::RoleInfo> custom) {
  // Built-in roles are translated, custom ones use the shop's label. A custom role with an empty
  // label, or one that is not in the list, is shown under its raw name, so the result says
  // something even when the list could not be read.
  if (isBuiltinRole(role)) return l10n::T(locale, fmt::format("users.role.{}", role)).str();
  for (const auto& c : custom) {
    if (c.Role == role && !c.Label.empty()) return c.Label;
  }
  return std::string(role);
}

std::vector<identity::RoleInfo> customRolesForLabels(const Context& ctx, const identity::AuthRepo& repo,
                                                     std::span<const std::string> roles) {
  bool any_custom = false;
  // With built-in roles only, the labels come from the translations and the query is skipped:
  // admin to cashier reads nothing, while one custom name among the roles loads the list.
  for (const auto& role : roles) any_custom = any_custom || !isBuiltinRole(role);
  if (!any_custom) return {};
  auto custom = repo.ListCustomRoles(ctx, repo.handle());
  // The list is needed for a label and not for a decision, so a failure is logged and an empty
  // list returned, which makes userRoleLabel show the raw role name.
  if (!custom) {
    logging::L().Warnf("users: list custom roles for a label: {}", custom.error());
    return {};
  }
  return std::move(*custom);
}

void registerUsers(auth::Router& router, const Deps& deps, auth::Service& svc) {
  // One object serves all the routes, and the shared pointer given to each binding keeps it alive
  // after this function returns.
  auto routes = std::make_shared<usersRoutes>(deps, svc);
  router.Handle("GET /users", bindRoute(routes, &usersRoutes::page), auth::kSignedInRoute);
  router.Handle("POST /api/users", bindRoute(routes, &usersRoutes::create), auth::kSignedInRoute);
  router.Handle("POST /api/users/{id}/pin", bindRoute(routes, &usersRoutes::setPIN), auth::kSignedInRoute);
  router.Handle("POST /api/users/{id}/active", bindRoute(routes, &usersRoutes::setActive), auth::kSignedInRoute);
  router.Handle("POST /api/users/{id}/role", bindRoute(routes, &usersRoutes::setRole), auth::kSignedInRoute);
  router.Handle("POST /api/users/{id}/promote-super-admin", bindRoute(routes, &usersRoutes::promote),
                auth::kSignedInRoute);
}

}  // namespace cv::pages::staff
