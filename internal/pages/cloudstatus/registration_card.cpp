/*
 * Renders the registration card as an HTML fragment and decides whether the merchant terms must be
 * accepted before a lazy registration. A card request passes the check of the "settings" right,
 * records that the notice was shown, then collects state, notices, facts and terms into one map
 * for the template. The blocked notice and the facts are null when there is nothing to show.
 * Nothing is kept here between requests: the values are read again from settings, enrolment status
 * and key store for each render. The card's terms line and the gate both rest on the acceptance
 * stored in the database.
 */
#include "internal/pages/cloudstatus/registration_card.h"

#include "internal/auth/router.h"
#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/clock/clock.h"
#include "internal/cloud/enrol/approval_key.h"
#include "internal/cloud/enrol/enrol.h"
#include "internal/cloud/enrol/reporting_policy.h"
#include "internal/cloud/enrol/terms.h"
#include "internal/l10n/dateformat.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/pages/authz.h"
#include "internal/pages/cloudstatus/cloud_auth_chip.h"
#include "internal/pages/deps.h"
#include "internal/render/render.h"
#include "internal/settings/store.h"
#include "platform/http/http.h"
#include "platform/template/template.h"
#include "platform/template/value.h"

namespace cv::pages::cloudstatus {

namespace {

// The escaped text with its first "%s" replaced by the local time in <bdi>.
std::string withTime(std::string_view locale, std::string_view key, Time t) {
  // Text and time are escaped separately, before they are joined, so the bdi element stays markup
  // while the translation and the date cannot add any. A translation without "%s" is returned
  // without the time.
  std::string text = tmpl::HTMLEscapeString(l10n::T(locale, key).str());
  const std::string when =
      "<bdi>" + tmpl::HTMLEscapeString(l10n::FormatDateTime(l10n::ZonedTime::Local(t), locale)) + "</bdi>";
  if (auto at = text.find("%s"); at != std::string::npos) text.replace(at, 2, when);
  return text;
}

// A block with an end time takes precedence over a refused key, so at most one notice appears.
// With neither, null leaves the notice out.
tmpl::Value registerBlockedView(http::Request& r, const Deps& deps, std::string_view locale) {
  auto help = tmpl::Value(l10n::T(locale, "settings.till_registration.blocked_help").str());
  if (auto until = registerBlocked(r.context(), deps)) {
    // Marked as HTML because withTime has already escaped it; the template would otherwise escape
    // the bdi element too. Only escaped text may go in this way.
    return tmpl::Value(tmpl::Map{
        {"notice", tmpl::Value::String(withTime(locale, "settings.till_registration.blocked_until", *until),
                                       tmpl::Content::kHTML)},
        {"help", help}});
  }
  if (registerKeyRefused(r.context(), deps)) {
    return tmpl::Value(
        tmpl::Map{{"notice", tmpl::Value(l10n::T(locale, "settings.till_registration.key_refused").str())}, {"help", help}});
  }
  return tmpl::Value(nullptr);
}

tmpl::Value registerFactsView(const enroll::EnrolmentStatus& st, std::string_view locale) {
  if (st.RedeemPending) return tmpl::Value(nullptr);
  tmpl::Map m{{"deviceID", tmpl::Value(st.DeviceID)}};
  auto store = enroll::approvalkey::Store::Shared();
  // A missing shared store, a failed read and an empty fingerprint all end in the same
  // "unavailable" text, so a key problem never keeps the card from rendering.
  auto fp = store ? store->Fingerprint() : Result<std::string>(std::string());
  if (fp && !fp->empty()) {
    m["fingerprint"] = tmpl::Value(enroll::approvalkey::FingerprintGroups(*fp));
  } else {
    m["fingerprintUnavailable"] = tmpl::Value(l10n::T(locale, "settings.till_registration.fingerprint_unavailable").str());
  }
  return tmpl::Value(std::move(m));
}

tmpl::Value termsView(const Context& ctx, const Deps& deps, std::string_view locale) {
  // deps.Db is dereferenced without a check; card() has already returned when it is null.
  enroll::DBSettings s(*deps.Db);
  auto sent = s.Get(ctx, "marketplace.terms_sent_version");
  // The label shows the version with non-breaking hyphens so that it stays on one line, while
  // "version" carries the exact constant. A failed or absent "sent" setting counts as not sent.
  tmpl::Map m{{"url", tmpl::Value(termsLinkURL(locale))},
              {"label", tmpl::Value(l10n::Tf(locale, "settings.enrol.terms.label", enroll::UnbrokenTermsVersion(enroll::kTermsVersion)))},
              {"version", tmpl::Value(std::string(enroll::kTermsVersion))},
              {"sent", tmpl::Value(sent && *sent && **sent == enroll::kTermsVersion)}};
  enroll::TermsAcceptance a = enroll::AcceptedTerms(ctx, s);
  if (a.accepted) {
    auto at = ParseRFC3339(TrimSpace(a.accepted_at));
    // The first 10 characters of the RFC 3339 text are the YYYY-MM-DD part, so the day shown is
    // the UTC one. A stored value that does not parse is shown as it is.
    const std::string day = at ? FormatRFC3339UTC(at->time).substr(0, 10) : a.accepted_at;
    m["accepted"] = tmpl::Value(true);
    m["line"] = tmpl::Value(l10n::Tf(locale, "settings.enrol.terms.accepted", enroll::UnbrokenTermsVersion(a.version), day));
  }
  return tmpl::Value(std::move(m));
}

void card(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  w.header().Set("Cache-Control", "no-store");
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  // A viewer without the right gets 200 with an empty body, which leaves the card's place on the
  // page blank instead of showing an error.
  if (!deps.Db || !deps.Settings || !canPerform(deps, r, "settings")) return w.WriteHeader(200);
  const Context& ctx = r.context();
  const std::string locale = l10n::RequestLocale(r);
  enroll::DBSettings s(*deps.Db);
  // Failing to store this is only logged; the card matters more to the viewer than the record.
  if (auto st = enroll::MarkNoticeShown(ctx, s, clock::Now()); !st) {
    logging::L().Warnf("settings: remember that the registration notice was shown: {}", st.error());
  }
  // The state's name also completes the translation key below, so a new state needs its own
  // "state_" text.
  auto [state, last] = enroll::CurrentCardStatus(ctx, s);
  tmpl::Map data{{"state", tmpl::Value(state)},
                 {"stateText", tmpl::Value(l10n::T(locale, "settings.till_registration.state_" + state).str())},
                 {"paused", tmpl::Value(state == "paused")},
                 {"registerBlocked", registerBlockedView(r, deps, locale)},
                 {"registerFacts", registerFactsView(CurrentEnrolment(), locale)},
                 {"terms", termsView(ctx, deps, locale)}};
  // A till locked out of an ownerless shop can reconnect or start anew from here.
  if (tillLockedOutAnonymous(ctx, deps)) {
    data["reconnectPanel"] = tmpl::Value(tmpl::Map{{"keyRefused", tmpl::Value(enroll::KeyRefusedAt(ctx, s) != Time{})}});
  }
  // Time{} stands for no check-in yet, and both fields are then left out. Otherwise the template
  // gets UTC for machines and local time for the reader.
  if (last != Time{}) {
    data["lastCheckin"] = tmpl::Value(FormatRFC3339UTC(last));
    data["lastCheckinText"] = tmpl::Value(l10n::FormatDateTime(l10n::ZonedTime::Local(last), locale));
  }
  auto breakdown = deps.Settings->Get(ctx, "reports.cloud_staff_breakdown");
  data["staffBreakdown"] = tmpl::Value(breakdown && *breakdown && TrimSpace(**breakdown) == "true");
  render::RenderPartial("ui/partials/registration_card.html", tmpl::Value(std::move(data)))(w, r);
}

}  // namespace

std::string termsLinkURL(std::string_view locale) {
  const std::string channel = buildinfo::CurrentChannel();
  return enroll::termsURL(locale, channel == "sideload" || channel == "direct" ? "" : "app/");
}

// The stored version must equal the current one exactly, so acceptance of an older version does
// not count.
bool termsAlreadyAccepted(const Context& ctx, const Deps& deps) {
  if (!deps.Db) return false;
  enroll::DBSettings s(*deps.Db);
  return enroll::AcceptedTerms(ctx, s).version == enroll::kTermsVersion;
}

// True tells the caller to ask for acceptance first. A registered till or one with the current
// terms gets false and nothing is written. Otherwise accept decides: unset gives true, set stores
// the acceptance and gives false, and a failed write comes back as an error, so no registration
// goes ahead on an unrecorded acceptance.
Result<bool> termsGateLazyRegistration(const Context& ctx, const Deps& deps, bool accept, std::string_view locale) {
  if (!deps.Db) return false;
  if (CurrentEnrolment().Registered || termsAlreadyAccepted(ctx, deps)) return false;
  if (!accept) return true;
  enroll::DBSettings s(*deps.Db);
  if (auto st = enroll::RecordTermsAcceptance(ctx, s, locale); !st) return Fail(st.error());
  return false;
}

// The handler keeps a reference to deps, which must therefore outlive the router.
void registerRegistrationCard(auth::Router& router, const Deps& deps) {
  router.Handle(
      "GET /ui/registration-card", [&deps](http::ResponseWriter& w, http::Request& r) { card(w, r, deps); },
      {.background = true});
}

}  // namespace cv::pages::cloudstatus
