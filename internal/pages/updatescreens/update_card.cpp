// The settings page's software-updates card: the running and installed
// versions, the nightly schedule with this till's own window, and on an
// additional till whether and why it follows its main till.
#include "internal/l10n/numbers.h"
#include "internal/l10n/translate.h"
#include "internal/pages/authz.h"
#include "internal/pages/deps.h"
#include "internal/pages/sale_services.h"
#include "internal/pages/updatescreens/routes.h"
#include "internal/pages/updatescreens/update_logic.h"
#include "internal/selfupdate/selfupdate.h"
#include "platform/http/http.h"
#include "platform/template/template.h"

namespace cv::pages::updatescreens {

namespace {

// Turns the follow code into the card's sentence. The codes tested first win over an unknown
// version, so the manual and failed texts can be filled with an empty version.
std::string followLineText(const followInputs& in, std::string_view locale, const Window& window) {
  std::string code = followLine(in);
  std::string version = normVersion(in.MainTillVersion);
  if (code == "main_off") return l10n::T(locale, "settings.update.follows_main_off").str();
  if (code == "checks_off") return l10n::T(locale, "settings.update.follows_main_checks_off").str();
  if (code == "manual") return l10n::TM(locale, "settings.update.follows_main_manual", {{"version", version}});
  // A failed nightly install names its window only when that window could be worked out; otherwise
  // the code falls through to the general failure text below.
  if (code == "failed_nightly" && window.ok) {
    return l10n::TM(locale, "settings.update.follows_main_failed_nightly",
                    {{"version", version},
                     {"from", l10n::LocalizeDigits(window.from, locale)},
                     {"to", l10n::LocalizeDigits(window.to, locale)}});
  }
  if (code == "failed" || code == "failed_nightly") {
    return l10n::TM(locale, "settings.update.follows_main_failed", {{"version", version}});
  }
  // Any code not handled above ends here, and without a main till version the sentence says so
  // instead of showing a blank.
  if (version.empty()) return l10n::T(locale, "settings.update.follows_main_unknown").str();
  return l10n::TM(locale, "settings.update.follows_main", {{"version", version}});
}

}  // namespace

// Yields an empty value when updates do not come through the app or the request lacks the
// plugin_management permission, so the caller must expect no card.
tmpl::Value updateCardValue(const Deps& deps, http::Request& r, std::string_view locale) {
  if (!updates::InAppChannel() || !canPerform(deps, r, "plugin_management")) return tmpl::Value();
  const Context& ctx = r.context();
  auto get = settingsReader(ctx, deps);
  auto [enabled, hhmm] = autoUpdateSchedule(get);
  // The offset is this till's own, so two tills with the same set time can show different windows.
  Window window = followNightlyWindow(hhmm, defaultAutoUpdateJitter(ctx, deps));
  selfupdate::UpdateStatus st = selfupdate::CurrentStatus();
  // The reader gives "" for an unreadable setting too, so such a till is shown as a main or single
  // one.
  bool replica = !get("sync.primary_url").empty();
  tmpl::Map card{{"Running", tmpl::Value(st.Running)},
                 {"Installed", tmpl::Value(st.Installed)},
                 {"RestartPending", tmpl::Value(st.RestartPending)},
                 {"AutoEnabled", tmpl::Value(enabled)},
                 {"AutoTime", tmpl::Value(hhmm)},
                 {"WindowFrom", tmpl::Value(window.ok ? l10n::LocalizeDigits(window.from, locale) : std::string())},
                 {"WindowTo", tmpl::Value(l10n::LocalizeDigits(window.to, locale))},
                 {"Replica", tmpl::Value(replica)},
                 {"Nightly", tmpl::Value(get("update.fleet_follow") == "nightly")}};
  // The line does not say whether a sale is open: no table session is asked.
  const SaleServices no_sessions;
  // FollowLine is present only on an additional till; elsewhere the key is missing, not empty.
  if (replica) card["FollowLine"] = tmpl::Value(followLineText(followInputsOf(ctx, deps, no_sessions), locale, window));
  return tmpl::Value(std::move(card));
}

}  // namespace cv::pages::updatescreens
