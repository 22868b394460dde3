/*
 * Answers three form posts that change cloud settings of the till. Two of them save a shop-wide
 * key through saveAudited, which writes the audit row after a successful save and answers the
 * request itself when the save fails. Stopping or resuming registration can be approved with a
 * manager's PIN, while the other two posts answer 403 to a user without the "settings" right.
 * Dismissing the next-steps card writes straight to the settings store and adds no audit row.
 */
#include "internal/pages/cloudstatus/cloud_settings.h"

#include <nlohmann/json.hpp>

#include "internal/auth/router.h"
#include "internal/cloud/enrol/reporting_policy.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/pages/authz.h"
#include "internal/pages/deps.h"
#include "internal/pages/elevation.h"
#include "internal/pages/errors.h"
#include "internal/pages/settings_common.h"
#include "internal/settings/store.h"
#include "platform/http/http.h"

namespace cv::pages::cloudstatus {

namespace {

// Saves one shop-wide key and writes its audit row; false after an error answer.
bool saveAudited(http::ResponseWriter& w, http::Request& r, const Deps& deps, const elevationCheck& check,
                 const std::string& key, const std::string& value, std::string_view action,
                 const nlohmann::json& details, std::string_view component) {
  // Saved before it is audited, so a failed save leaves no row that claims a change.
  Status st = saveShopSettings(r.context(), deps, {{key, value}}, check);
  if (!st) {
    // respondSettingsSyncError returns true when it has answered the error itself. The general 500
    // is written only otherwise, so that the request gets one answer.
    if (!respondSettingsSyncError(w, r, st.error())) {
      LogAndLocalizedError(w, r, 500, "settings.error.save_failed", component, st.error());
    }
    return false;
  }
  settingsAudit(r, deps, check, "settings", key, action, details);
  return true;
}

void registrationStop(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  const std::string stop = formField(r, "stop");
  // Checked before the right, so the prompt below can only carry "0" or "1" in its hidden field.
  if (stop != "0" && stop != "1") {
    return LogAndLocalizedError(w, r, 400, "settings.error.save_failed", "settings_registration_stop",
                                Error("stop must be 0 or 1"));
  }
  elevationCheck check = checkOrElevate(deps, r, "settings", formField(r, kOverridePINField));
  if (check.Outcome == elevationOutcome::kRefused) {
    const std::string locale = l10n::RequestLocale(r);
    // The prompt posts to this same route again, now with the PIN, so the choice has to travel
    // with it.
    const elevationHiddenField hidden[] = {{"stop", stop}};
    return renderElevationPrompt(w, r, "/api/settings/registration-stop", "#registration-msg",
                                 l10n::T(locale, stop == "1" ? "elevation.summary.registration_stop"
                                                             : "elevation.summary.registration_resume")
                                     .str(),
                                 hidden, check);
  }
  const bool stopped = stop == "1";
  // A stop of "1" stores "true" under the action "registration_stopped"; "0" stores "false" and
  // does not remove the key. The audit detail is a JSON boolean, unlike the text used for the
  // staff breakdown.
  if (!saveAudited(w, r, deps, check, "registration.stopped", stopped ? "true" : "false",
                   stopped ? "registration_stopped" : "registration_resumed", {{"stopped", stopped}},
                   "settings_registration_stop")) {
    return;
  }
  // Comes after the save, so that the attempt it starts finds the stop already lifted.
  if (!stopped) enroll::KickAutoRegister();
  // Has to be set before the answer below is written, since headers go out with the status.
  w.header().Set("HX-Trigger", "registration-changed");  // the card reloads with its new state
  settingsRespondSaved(w, r, check);
}

void cloudStaffBreakdown(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (!canPerform(deps, r, "settings")) {
    return LocalizedError(w, r, 403, "common.error.manager_or_admin_required");
  }
  const std::string v = formField(r, "enabled");
  const bool on = v == "1" || v == "on" || v == "true";
  // Only the words of a switch are read; anything else is a broken form, not "off".
  if (!on && v != "0" && v != "off" && v != "false") {
    return LogAndLocalizedError(w, r, 400, "settings.error.save_failed", "settings_cloud_staff",
                                Error("enabled must be 1, on, true, 0, off or false"));
  }
  // No elevation took place here, so the check is built by hand with the signed-in user as the one
  // who acts, in the form that saveAudited and settingsRespondSaved take.
  const elevationCheck check{.Outcome = elevationOutcome::kAllowed, .ActorID = settingsActorID(r)};
  const std::string value = on ? "true" : "false";
  if (!saveAudited(w, r, deps, check, "reports.cloud_staff_breakdown", value, "cloud_staff_breakdown_changed",
                   {{"enabled", value}}, "settings_cloud_staff")) {
    return;
  }
  settingsRespondSaved(w, r, check);
}

void dismissNextSteps(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (!canPerform(deps, r, "settings")) {
    return LocalizedError(w, r, 403, "common.error.manager_or_admin_required");
  }
  // A missing store becomes an error like a failed write, so both end in the 500 below.
  Status st = deps.Settings ? deps.Settings->Set(r.context(), "cloudsync.next_steps", "done")
                            : Status(Fail(Error("no settings store")));
  if (!st) return LogAndLocalizedError(w, r, 500, "common.error.server", "next steps: dismiss", st.error());
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  // An empty 200 and not a 204: htmx swaps an empty body in, which clears the target, but swaps
  // nothing on a 204.
  w.WriteHeader(200);
}

}  // namespace

// The handler keeps a reference to deps, so deps must outlive the router. The route asks only for
// a signed-in user; the right itself is checked in the handler.
void registerRegistrationStop(auth::Router& router, const Deps& deps) {
  router.Handle(
      "POST /api/settings/registration-stop",
      [&deps](http::ResponseWriter& w, http::Request& r) { registrationStop(w, r, deps); }, auth::kSignedInRoute);
}

void registerCloudStaffBreakdownSetting(auth::Router& router, const Deps& deps) {
  router.Handle(
      "POST /api/settings/cloud-staff-breakdown",
      [&deps](http::ResponseWriter& w, http::Request& r) { cloudStaffBreakdown(w, r, deps); }, auth::kSignedInRoute);
}

void registerNextStepsUI(auth::Router& router, const Deps& deps) {
  router.Handle(
      "POST /ui/next-steps/dismiss",
      [&deps](http::ResponseWriter& w, http::Request& r) { dismissNextSteps(w, r, deps); }, auth::kSignedInRoute);
}

}  // namespace cv::pages::cloudstatus
