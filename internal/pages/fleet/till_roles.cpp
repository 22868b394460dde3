/*
 * Two POST routes change a till's fleet role, and both end in changeTillRole, which stores the
 * role and audits a real change. They differ in how the till is chosen: the screen handler checks
 * the sync_management permission and takes the till from the path, while the peer handler
 * authenticates the calling till and uses the ID found there, so a body can't name another till.
 * Both handlers check the role word before they write.
 */
#include "internal/pages/fleet/till_roles.h"

#include <nlohmann/json.hpp>

#include "internal/audit/audit_repo.h"
#include "internal/auth/body_limit.h"
#include "internal/auth/router.h"
#include "internal/base/text.h"
#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/fleet/tills_repo.h"
#include "internal/logging/logger.h"
#include "internal/pages/authz.h"
#include "internal/pages/deps.h"
#include "internal/pages/errors.h"
#include "internal/pages/sync_auth.h"
#include "internal/pages/json_text.h"
#include "internal/pages/page_response.h"
#include "platform/http/http.h"

namespace cv::pages::fleet {

namespace {

constexpr std::string_view kRoleComponent = "till_role";
// Used in the route policy and again in the handler's own read, so both limits on the peer request
// stay equal.
constexpr int64_t kRoleBodyCap = 1024;

// An exact, case-sensitive match, which is why both handlers trim the text first.
bool validRole(std::string_view role) { return role == "additional" || role == "satellite"; }

void auditRoleChange(const Context& ctx, db::Querier& q, std::string_view actor_id, std::string_view till_id,
                     std::string_view from, std::string_view to) {
  std::string now = FormatRFC3339UTC(clock::Now());
  auto st = audit::AuditRepo().InsertAudit(
      ctx, q, {.ActorID = actor_id, .EntityType = "till", .EntityID = till_id, .Action = "role_changed", .CreatedAt = now},
      {{"from", from}, {"to", to}});
  if (!st) logging::L().Errorf("till role: audit role_changed for {} failed: {}", till_id, st.error());
}

void roleFromScreen(const Deps& deps, http::ResponseWriter& w, http::Request& r) {
  if (!canPerform(deps, r, "sync_management")) return LocalizedError(w, r, 403, "common.error.manager_or_admin_required");
  // A non-empty primary URL means this till is itself joined to a main till, so the change is
  // refused before the form is read.
  if (!deps.SyncPrimaryURL(r.context()).empty()) return http::PlainError(w, "change a till's role on the main till", 409);
  std::string role(TrimSpace(r.PostFormValue("role")));
  if (!validRole(role)) return http::PlainError(w, kBadRoleText, 400);
  std::string actor = signedInID(r);
  auto changed = changeTillRole(r.context(), *deps.Db, actor.empty() ? "system" : actor, r.PathValue("id"), role);
  if (!changed) return LogAndLocalizedError(w, r, 500, "sync.error.server", kRoleComponent, changed.error());
  if (!changed->found) return http::PlainError(w, "till not found", 404);
  // A 204 makes htmx swap nothing, so this event is what tells the page to draw its tills again.
  w.header().Set("HX-Trigger", "tills-changed");
  w.WriteHeader(204);
}

void roleFromTill(const Deps& deps, http::ResponseWriter& w, http::Request& r) {
  syncAuth who = syncTill(w, r, TillsRepo(), *deps.Db);
  if (!who.ok()) return refuseSync(w, who);
  auto body = http::ReadAll(r.body(), kRoleBodyCap);
  if (!body) {
    if (Is(body.error(), http::ErrBodyTooLarge)) return auth::writeBodyTooLarge(w, r);
    return http::PlainError(w, "invalid request body", 400);
  }
  // With exceptions off, malformed JSON gives a discarded value that is not an object. So broken
  // text, [] and {"role": 3} all end in the same 400.
  auto j = nlohmann::json::parse(*body, nullptr, false);
  auto it = j.is_object() ? j.find("role") : j.end();
  if (!j.is_object() || it == j.end() || !it->is_string()) return http::PlainError(w, "invalid request body", 400);
  std::string role(TrimSpace(it->get<std::string>()));
  if (!validRole(role)) return http::PlainError(w, kBadRoleText, 400);
  if (role != "satellite") {
    return http::PlainError(w, "a till may only report itself a satellite; a manager raises it on the main till", 403);
  }
  auto changed = changeTillRole(r.context(), *deps.Db, "system", who.till.ID, role);
  if (!changed) return LogAndLocalizedError(w, r, 500, "sync.error.server", kRoleComponent, changed.error());
  writeJSON(w, 200, {{"data", {{"role", role}}}, {"error", nullptr}});
}

}  // namespace

Result<roleChange> changeTillRole(const Context& ctx, db::Querier& q, std::string_view actor_id,
                                  std::string_view till_id, std::string_view role) {
  // SetRole hands back the role held before the write. Going from "additional" to "satellite"
  // returns "additional" and is audited; sending "satellite" again returns "satellite" and leaves
  // no record.
  auto set = cv::fleet::TillsRepo().SetRole(ctx, q, till_id, role);
  if (!set) return Fail(set.error());
  if (set->found && set->role != role) auditRoleChange(ctx, q, actor_id, till_id, set->role, role);
  return roleChange{set->role, set->found};
}

// The handlers keep deps by reference, so it must outlive the router.
void registerTillRole(auth::Router& router, const Deps& deps) {
  router.Handle(
      "POST /api/tills/{id}/role", [&deps](http::ResponseWriter& w, http::Request& r) { roleFromScreen(deps, w, r); },
      auth::kSignedInRoute);
  router.Handle(
      "POST /api/sync/till-role", [&deps](http::ResponseWriter& w, http::Request& r) { roleFromTill(deps, w, r); },
      auth::RoutePolicy{.access = auth::Access::kPeer, .body_cap = kRoleBodyCap});
}

}  // namespace cv::pages::fleet
