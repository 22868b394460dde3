/*
 * Answers the two form posts that change the shop's name and the languages staff may switch to.
 * Each handler checks its input, then asks checkOrElevate, then saves through saveShopSettings and
 * ends with settingsRespondSaved. A refused elevation sends back a PIN prompt with the checked
 * values as hidden fields, so the repeated post runs through the same checks again. The name's
 * save and audit row sit in applyStoreName, apart from the handler, for callers that already hold
 * a checked name.
 */
#include "internal/pages/settingscreens/settings_shop.h"

#include <set>

#include <nlohmann/json.hpp>

#include "internal/auth/router.h"
#include "internal/base/text.h"
#include "internal/config/config.h"
#include "internal/l10n/locale.h"
#include "internal/render/render.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/pages/deps.h"
#include "internal/pages/elevation.h"
#include "internal/pages/errors.h"
#include "internal/pages/settings_common.h"
#include "internal/settings/store.h"
#include "platform/http/http.h"
#include "platform/template/template.h"

namespace cv::pages::settingscreens {

namespace {

// The separator goes in only once something has been written: "de" and "en" with "," give "de,en",
// and an empty list gives "".
std::string joinTexts(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

void storeName(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  r.ParseForm().Ignore("a body that does not parse reads as an empty form, which the checks below treat as missing");
  std::string locale = l10n::RequestLocale(r);
  auto checked = config::CheckStoreName(r.form().Get("store_name"));
  // Refused before the elevation check, so a name that cannot be saved never leads to a PIN
  // prompt.
  if (!checked) {
    w.header().Set("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(400);
    w.Write("<span class=\"error\">✗ " + tmpl::HTMLEscapeString(l10n::T(locale, storeNameErrorKey(checked.error()))) +
            "</span>")
        .Ignore("the client hung up; there is no one left to answer");
    return;
  }
  elevationCheck check = checkOrElevate(deps, r, "settings", r.form().Get(kOverridePINField));
  if (check.Outcome == elevationOutcome::kRefused) {
    // The prompt carries the checked name, not the typed one; CheckStoreName sees it once more
    // when the form comes back with the PIN.
    elevationHiddenField hidden[] = {{"store_name", *checked}};
    return renderElevationPrompt(w, r, "/api/settings/store-name", "#store-name-msg",
                                 l10n::Tf(locale, "elevation.summary.store_name", *checked), hidden, check);
  }
  if (auto st = applyStoreName(r, deps, *checked, check); !st) {
    if (respondSettingsSyncError(w, r, st.error())) return;
    return CouldNotSave(w, r, "store.name", st.error());
  }
  settingsRespondSaved(w, r, check);
}

void staffLanguages(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  r.ParseForm().Ignore("a body that does not parse reads as an empty form, which the checks below treat as missing");
  std::string locale = l10n::RequestLocale(r);
  std::vector<std::string> installed = l10n::AvailableLocales();
  std::set<std::string, std::less<>> chosen;
  if (const auto* values = r.form().All("staff_locales")) {
    for (const auto& v : *values) {
      // One value without an installed match refuses the whole form, and nothing is saved.
      std::string tag = l10n::MatchLocale(TrimSpace(v), installed);
      if (tag.empty()) {
        return render::RefuseText(w, l10n::T(locale, "settings.staff_languages.error_unknown"), 400);
      }
      // Values that match the same installed language count once.
      chosen.insert(std::move(tag));
    }
  }
  if (chosen.empty()) return render::RefuseText(w, l10n::T(locale, "settings.staff_languages.error_empty"), 400);
  std::string def = l10n::DefaultStaffLocale();
  // The default staff language must stay among the chosen ones: with "de" as default, a form that
  // ticks "en" alone is refused. Without a default the check is skipped.
  if (!def.empty() && !chosen.contains(def)) {
    return render::RefuseText(w, l10n::T(locale, "settings.staff_languages.error_default"), 400);
  }
  std::vector<std::string> list;
  // Walking the installed list, not the form, fixes the order: installed "de", "en", "tr" and
  // chosen "tr", "de" are stored as "de,tr".
  for (const auto& tag : installed) {
    if (chosen.contains(tag)) list.push_back(tag);
  }
  std::string joined = joinTexts(list, ",");

  elevationCheck check = checkOrElevate(deps, r, "settings", r.form().Get(kOverridePINField));
  if (check.Outcome == elevationOutcome::kRefused) {
    std::vector<std::string> names;
    std::vector<elevationHiddenField> hidden;
    for (const auto& tag : list) {
      std::string name = l10n::NativeLanguageName(tag);
      names.push_back(name.empty() ? tag : name);
      // One hidden field per language under the same name, because the handler reads them back
      // with All("staff_locales").
      hidden.push_back({"staff_locales", tag});
    }
    return renderElevationPrompt(w, r, "/api/settings/staff-languages", "#staff-languages-msg",
                                 l10n::Tf(locale, "elevation.summary.staff_languages", joinTexts(names, ", ")), hidden,
                                 check);
  }
  if (auto st = saveShopSettings(r.context(), deps, {{"store.staff_locales", joined}}, check); !st) {
    if (respondSettingsSyncError(w, r, st.error())) return;
    return CouldNotSave(w, r, "store.staff_locales", st.error());
  }
  // Follows the successful save, so a failed one leaves no row.
  settingsAudit(r, deps, check, "settings", "store.staff_locales", "staff_languages_changed",
                {{"staff_locales", joined}});
  settingsRespondSaved(w, r, check);
}

}  // namespace

std::string storeNameForCard(std::string_view name) {
  if (config::IsPlaceholderStoreName(name)) return {};
  return std::string(TrimSpace(name));
}

std::string_view storeNameErrorKey(const Error& err) {
  if (Is(err, config::ErrStoreNameTooLong)) return "settings.store_name.error_too_long";
  if (Is(err, config::ErrStoreNameInvalid)) return "settings.store_name.error_invalid_chars";
  // Also the answer for an error that is neither of the two above.
  return "settings.store_name.error_required";
}

Status applyStoreName(http::Request& r, const Deps& deps, std::string_view name, const elevationCheck& check) {
  if (!deps.Settings) return Fail(Error("no settings store"));
  // The old name serves both the comparison and the audit row; if it cannot be read, nothing is
  // written.
  auto stored = deps.Settings->Get(r.context(), "store.name");
  if (!stored) return Fail(Wrap(stored.error(), "read store.name"));
  // A name never stored counts as "", which is also what the audit row then gives as the old one.
  std::string old = stored->value_or("");
  bool follows = !deps.SyncPrimaryURL(r.context()).empty();
  // An additional till still sends an unchanged name: the main till may hold another.
  if (TrimSpace(old) == name && !follows) return Ok();
  if (auto st = saveShopSettings(r.context(), deps, {{"store.name", std::string(name)}}, check); !st) return st;
  settingsAudit(r, deps, check, "settings", "store.name", "store_name_changed", {{"old", old}, {"new", name}});
  return Ok();
}

// The handlers hold deps by reference, so it must live as long as the router.
void registerShopSettings(auth::Router& router, const Deps& deps) {
  router.Handle(
      "POST /api/settings/store-name",
      [&deps](http::ResponseWriter& w, http::Request& r) { storeName(w, r, deps); }, auth::kSignedInRoute);
  router.Handle(
      "POST /api/settings/staff-languages",
      [&deps](http::ResponseWriter& w, http::Request& r) { staffLanguages(w, r, deps); }, auth::kSignedInRoute);
}

}  // namespace cv::pages::settingscreens
