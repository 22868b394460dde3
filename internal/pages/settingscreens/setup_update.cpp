// The wizard's update step: on its first step a fresh till asks in the
// background whether a newer release exists and offers it; the operator can
// always go on with the version it runs.
#include "internal/auth/router.h"
#include "internal/auth/service.h"
#include "internal/base/html_escape.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/pages/deps.h"
#include "internal/pages/settingscreens/setup.h"
#include "internal/pages/update_answers.h"
#include "internal/selfupdate/selfupdate.h"
#include "internal/updates/updates.h"
#include "platform/http/http.h"

namespace cv::pages::settingscreens {

namespace {

// Builds the HTML fragments and the two POST routes behind the wizard's update prompt. Each
// handler first passes refusedHere, then asks updates::CheckNow for the release state and answers
// with one fragment, or with an empty body when the check has nothing to offer. The banner's
// button posts to the apply route and swaps that answer into #setup-update-check. Nothing is kept
// between the two requests, so apply looks the release up again instead of relying on what the
// banner showed.
std::string t(std::string_view locale, std::string_view key) { return EscapeHTML(l10n::T(locale, key).str()); }

// Failures go out as 200 too, because htmx by default does not swap the body of an error status
// into the page. The header has to be set before WriteHeader sends it.
void html(http::ResponseWriter& w, const std::string& body) {
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  w.Write(body).Ignore("the client hung up; there is no one left to answer");
}

// Both routes serve a till that is still fresh only; a set-up till goes to sign-in.
bool refusedHere(http::ResponseWriter& w, http::Request& r, auth::Service& svc) {
  if (refuseInAppUpdate(w, r)) return true;
  // A failed lookup counts as not fresh: only a result that is present and true lets the request
  // on, so an error here ends in the redirect.
  auto fresh = svc.NeedsFirstBoot(r.context());
  if (fresh && *fresh) return false;
  w.header().Set("Location", "/login");
  // 303 makes the browser fetch /login with GET although the request was a POST.
  w.WriteHeader(303);
  return true;
}

}  // namespace

// The version sits in a bdi element so that its digits keep their own direction in a right-to-left
// locale. One escaped label serves as both the button text and the dialog's confirm text.
std::string setupUpdateBannerHTML(std::string_view locale, std::string_view version) {
  std::string now = t(locale, "status.update_now");
  return "<div class=\"setup-update-banner\" data-testid=\"setup-update-banner\"><p>" + t(locale, "setup.update.prompt") +
         " <bdi>(v" + EscapeHTML(version) +
         ")</bdi></p><button type=\"button\" class=\"btn btn-primary\" hx-post=\"/api/setup/update-apply\" "
         "hx-target=\"#setup-update-check\" hx-swap=\"innerHTML\" hx-confirm=\"" +
         t(locale, "settings.update.apply_confirm") + "\" data-confirm-ok=\"" + now + "\" data-confirm-cancel=\"" +
         t(locale, "common.cancel") + "\" data-confirm-tone=\"neutral\" data-testid=\"setup-update-apply\">" + now +
         "</button></div>";
}

std::string setupUpdateAlreadyCurrentHTML(std::string_view locale) {
  return "<span data-testid=\"setup-update-current\">✓ " + t(locale, "settings.update.up_to_date") + " <bdi>(v" +
         EscapeHTML(updates::Running()) + ")</bdi></span>";
}

// The page's update script polls "/healthz" from here until the till is back.
std::string setupUpdateRestartingHTML(std::string_view locale) {
  return "<span id=\"setup-update-restart-msg\" data-setup-update-restart data-timeout=\"" +
         t(locale, "setup.update.restart_timeout") + "\" data-testid=\"setup-update-restarting\">" +
         t(locale, "setup.update.restarting") + "</span>";
}

std::string setupUpdateApplyFailedHTML(std::string_view locale) {
  return "<span data-testid=\"setup-update-failed\">" + t(locale, "setup.update.apply_failed") + "</span>";
}

// Both handlers hold a reference to svc, so it must outlive the router. The routes are public,
// which leaves refusedHere as the gate that closes them once the till is set up.
void registerSetupUpdate(auth::Router& router, auth::Service& svc) {
  router.Handle(
      "POST /api/setup/update-check",
      [&svc](http::ResponseWriter& w, http::Request& r) {
        if (refusedHere(w, r, svc)) return;
        // With checks switched off the handler answers before CheckNow, so no release lookup is
        // started.
        if (!updates::Enabled()) return html(w, "");
        std::string locale = l10n::ResolveLocale(w, r);
        updates::Status st = updates::CheckNow(r.context());
        // Without a version name the banner would read "(v)", so an empty Latest counts as nothing
        // to offer.
        if (st.Latest.empty() || !st.Available) return html(w, "");
        if (selfupdate::Supported()) return html(w, setupUpdateBannerHTML(locale, st.Latest));
        html(w, setupUnavailableHTML(locale, st.Latest, serverOS()));
      },
      auth::kPublicRoute);
  router.Handle(
      "POST /api/setup/update-apply",
      [&svc](http::ResponseWriter& w, http::Request& r) {
        if (refusedHere(w, r, svc)) return;
        std::string locale = l10n::ResolveLocale(w, r);
        updates::Status st = updates::CheckNow(r.context());
        if (!st.Available) return html(w, setupUpdateAlreadyCurrentHTML(locale));
        if (!selfupdate::Supported()) return html(w, setupUnavailableHTML(locale, st.Latest, serverOS()));
        if (auto done = selfupdate::Apply(r.context()); !done) {
          logging::L().Warnf("setup wizard: update apply failed: {}", done.error());
          // This error means the till already runs the release, so the operator sees "up to date"
          // and not a failure. The warning above is logged in both cases.
          if (updateApplyAlreadyCurrent(done.error())) return html(w, setupUpdateAlreadyCurrentHTML(locale));
          return html(w, setupUpdateApplyFailedHTML(locale));
        }
        html(w, setupUpdateRestartingHTML(locale));
      },
      auth::kPublicRoute);
}

}  // namespace cv::pages::settingscreens
