/*
 * Decides whether a request may go ahead on the user's own role, on an approver's PIN, or not at
 * all, and renders the prompt for a refusal. The role checks come first and end in
 * verifyElevationPIN when a PIN is needed; checkStepUp asks for one even when the role is enough,
 * unless the request carries a matching till approval. A refusal is a returned value: without an
 * error it means that no PIN was typed yet, and with one the error picks the message. Nothing here
 * carries out the action, so the caller must act on Outcome.
 */
#include "internal/pages/elevation.h"

#include <chrono>

#include "internal/auth/middleware.h"
#include "internal/auth/service.h"
#include "internal/clock/clock.h"
#include "internal/l10n/dateformat.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/render/render.h"
#include "internal/identity/permission_snapshot.h"
#include "internal/pages/authz.h"
#include "internal/pages/deps.h"
#include "platform/http/http.h"

namespace cv::pages {

// elevationErrorKey matches these with Is and turns them into message keys, so their English text
// does not reach the prompt.
const Error ErrElevationUnavailable("auth service unavailable for elevation");
const Error ErrStepUpNotSameOrigin("step-up request is not same-origin");
const Error ErrStepUpNotPermitted("session cannot perform step-up for this action");
const Error ErrApproverNotPermitted("approver cannot perform this action");

namespace {

// Leaves the approver, the PIN and the lock-out time empty, so a refusal never names an approver.
elevationCheck refused(std::string actor, std::optional<Error> err) {
  return elevationCheck{elevationOutcome::kRefused, std::move(actor), {}, std::move(err)};
}

}  // namespace

elevationCheck verifyElevationPIN(const Deps& deps, http::Request& r, std::string_view actor_id,
                                  std::string_view pin, std::span<const std::string_view> actions) {
  std::string actor(actor_id);
  // An empty PIN returns before the auth service is touched, so showing the first prompt does not
  // count as a failed attempt.
  if (pin.empty()) return refused(actor, std::nullopt);
  if (!deps.AuthSvc) return refused(actor, ErrElevationUnavailable);
  auto approver = deps.AuthSvc->AuthorizeManager(r.context(), pin);
  if (!approver) {
    elevationCheck out = refused(actor, approver.error());
    // The end time is asked for only under a lock-out; any other refusal leaves it empty.
    if (Is(approver.error(), auth::ErrTooManyAttempts)) out.LockedUntil = deps.AuthSvc->LockedUntil();
    return out;
  }
  // One missing action, or one failed lookup, refuses the whole list: an approver who holds
  // "reports" but not "fiscal_tse_override" approves neither.
  for (std::string_view action : actions) {
    auto granted = deps.AuthSvc->Repo().HasPermission(r.context(), deps.AuthSvc->Repo().handle(), approver->Role,
                                                      action, &identity::WithPermissionSnapshot(r));
    if (!granted) return refused(actor, granted.error());
    if (!*granted) return refused(actor, ErrApproverNotPermitted);
  }
  return elevationCheck{elevationOutcome::kApproved, std::move(actor), approver->ID, std::nullopt, std::string(pin)};
}

elevationCheck checkOrElevate(const Deps& deps, http::Request& r, std::string_view action, std::string_view pin) {
  std::string_view one[] = {action};
  return checkOrElevateAll(deps, r, pin, one);
}

// The first action the user lacks hands the whole list to the PIN check. With an empty list
// nothing is lacking and the result is kAllowed, so a caller must name what it guards.
elevationCheck checkOrElevateAll(const Deps& deps, http::Request& r, std::string_view pin,
                                 std::span<const std::string_view> actions) {
  std::string actor = auth::UserID(r);
  for (std::string_view action : actions) {
    // The approver must hold the whole list, the actions the user holds included.
    if (!canPerform(deps, r, action)) return verifyElevationPIN(deps, r, actor, pin, actions);
  }
  return elevationCheck{elevationOutcome::kAllowed, std::move(actor), {}, std::nullopt};
}

// The origin is checked first, so a cross-site request never reaches the PIN check and cannot use
// up attempts.
elevationCheck checkStepUp(const Deps& deps, http::Request& r, std::string_view action, std::string_view pin) {
  std::string actor = auth::UserID(r);
  if (!sameOriginRequest(r)) return refused(actor, ErrStepUpNotSameOrigin);
  if (!deps.AuthSvc) return refused(actor, ErrElevationUnavailable);
  // Unlike checkOrElevate, a manager's PIN does not make up for a missing role here: the signed-in
  // user must hold the action.
  if (!auth::FromContext(r) || !canPerform(deps, r, action)) return refused(actor, ErrStepUpNotPermitted);
  // A replay passes without a PIN, and ActorID becomes the operator who asked, not the replay's
  // user. ApproverPIN stays empty on this path. An empty ApproverID never matches.
  if (const tillApproval* a = r.Value<tillApproval>(); a && !a->ApproverID.empty() && a->ApproverID == actor) {
    return elevationCheck{elevationOutcome::kApproved, a->ActorID, a->ApproverID, std::nullopt};
  }
  std::string_view one[] = {action};
  return verifyElevationPIN(deps, r, actor, pin, one);
}

void withTillApproval(http::Request& r, tillApproval a) { r.SetValue(std::move(a)); }

// Is also finds a wrapped error. An error not named here, such as a failed database read, gets the
// insufficient-role key.
std::string elevationErrorKey(const std::optional<Error>& err) {
  if (!err) return {};
  if (Is(*err, auth::ErrTooManyAttempts)) return "elevation.error_locked_out";
  if (Is(*err, auth::ErrInvalidPIN)) return "elevation.error_invalid_pin";
  if (Is(*err, ErrElevationUnavailable) || Is(*err, ErrStepUpNotSameOrigin)) return "elevation.error_unavailable";
  if (Is(*err, ErrStepUpNotPermitted)) return "common.error.manager_or_admin_required";
  return "elevation.error_insufficient_role";
}

std::string elevationErrorText(std::string_view locale, const elevationCheck& check) {
  std::string key = elevationErrorKey(check.Err);
  if (key.empty()) return {};
  // Err is set here, since an empty one gave an empty key above. A lock-out that ends at 14:05:39
  // is shown as 14:06; without an end time the general lock-out text is used.
  if (check.LockedUntil && Is(*check.Err, auth::ErrTooManyAttempts)) {
    // Up to the next whole minute, so the time said is never before the end.
    const Time minute = std::chrono::ceil<std::chrono::minutes>(*check.LockedUntil);
    return l10n::Tf(locale, "elevation.error_locked_until",
                    l10n::FormatShortDateTime(l10n::ZonedTime::Local(minute), clock::Now(), locale));
  }
  return l10n::T(locale, key).str();
}

void renderElevationPrompt(http::ResponseWriter& w, http::Request& r, std::string_view action_url,
                           std::string_view hx_target, std::string_view summary,
                           std::span<const elevationHiddenField> hidden, const elevationCheck& check) {
  tmpl::List fields;
  for (const auto& f : hidden) fields.emplace_back(tmpl::Map{{"Name", tmpl::Value(f.Name)}, {"Value", tmpl::Value(f.Value)}});
  tmpl::Map data{
      {"Action", tmpl::Value(std::string(action_url))},
      {"HxTarget", tmpl::Value(std::string(hx_target))},
      {"Hidden", tmpl::Value(std::move(fields))},
      {"Summary", tmpl::Value(std::string(summary))},
      {"ErrText", tmpl::Value(elevationErrorText(l10n::RequestLocale(r), check))},
  };
  // The headers must be set before the partial writes the body. X-CV-Response is what tells the
  // prompt from a success, as both answer 200.
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.header().Set("X-CV-Response", "elevation-prompt");
  render::RenderPartial("ui/partials/elevation_prompt.html", tmpl::Value(std::move(data)))(w, r);
}

}  // namespace cv::pages
