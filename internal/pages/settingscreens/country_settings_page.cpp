/*
 * Serves the table of countries and the two requests that change it, a save and a delete. A change
 * passes the page permission and the additional-till check before it touches the table, then
 * leaves an audit row and sends the browser back to the list. Refusals go through one helper that
 * answers an open dialog in place and a plain form post with a banner on the page. The percent
 * helpers turn rates into basis points and back, so that a rate is stored as a whole number.
 */
#include "internal/pages/settingscreens/country_settings_page.h"

#include <charconv>

#include <nlohmann/json.hpp>

#include "internal/auth/router.h"
#include "internal/base/text.h"
#include "internal/db/db.h"
#include "internal/l10n/locale.h"
#include "internal/render/render.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/pages/admin_panel.h"
#include "internal/pages/audit_row.h"
#include "internal/pages/authz.h"
#include "internal/pages/deps.h"
#include "internal/pages/errors.h"
#include "internal/pages/settings_common.h"
#include "internal/pages/shell_page.h"
#include "internal/settings/country_settings.h"
#include "internal/taxrate/taxrate.h"
#include "platform/http/http.h"
#include "platform/template/template.h"

namespace cv::pages::settingscreens {

namespace {

// Keeps a manager who worked in the full list there after a save, a delete or a refusal.
// "/country-settings" becomes "/country-settings?all=1", and a target that already has "?err=..."
// gets "&all=1" instead.
std::string redirectTarget(http::Request& r, std::string target) {
  if (r.query().Get("all") != "1") return target;
  return target + (target.find('?') == std::string::npos ? "?all=1" : "&all=1");
}

void redirectCountrySettings(http::ResponseWriter& w, http::Request& r, const std::string& target) {
  redirectAfterDialog(w, r, redirectTarget(r, target));
}

// The key serves twice: as the dialog's message and as the "err" parameter of the page a plain
// post returns to. It is put into the address unescaped, so it must consist of characters a query
// can hold.
void countryDialogError(http::ResponseWriter& w, http::Request& r, std::string_view key, int status = 400) {
  dialogRefusal(w, r, key, redirectTarget(r, "/country-settings?err=" + std::string(key)), status);
}

// False means the refusal has already been written, so the caller must return without writing
// anything more.
bool authoriseCountrySettings(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  return requirePage(deps, w, r, "settings");
}

// A till that follows a main till takes this table from it with the shop's
// administrative state, which would undo a change made here.
bool refuseCountryEditOnAdditionalTill(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  // An empty address means that this till follows no other and may edit. True, as the result,
  // means that the 409 is already written.
  if (deps.SyncPrimaryURL(r.context()).empty()) return false;
  countryDialogError(w, r, "countrysettings.error.replica_use_primary", 409);
  return true;
}

void auditCountrySetting(http::Request& r, const Deps& deps, std::string_view code, std::string_view action) {
  // The change is already stored when this runs, so a failed audit row is logged and the request
  // still succeeds; an error here would tell the manager that nothing was saved.
  if (auto st = writeAudit(r.context(), *deps.Db, settingsActorID(r), "", "country_setting", code, action, nullptr);
      !st)
    logging::L().Warnf("audit {}: {}", action, st.error());
}

void countrySettingsPage(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (!authoriseCountrySettings(w, r, deps)) return;
  std::string locale = l10n::ResolveLocale(w, r);
  auto rows = settings::CountrySettingsRepo().List(r.context(), *deps.Db);
  if (!rows) return render::RenderError(w, r, 500, "common.error.server", rows.error());
  std::string country = deps.CurrentState().Country;
  bool show_all = r.query().Get("all") == "1";
  bool unknown = false;
  if (!show_all) {
    auto mine = std::find_if(rows->begin(), rows->end(), [&](const auto& c) { return c.Code == country; });
    // A shop country missing from the table would leave the page empty, so the whole list is shown
    // and "countryUnknown" tells the template why.
    if (mine == rows->end()) {
      show_all = unknown = true;
    } else {
      // The new vector copies the row before the assignment drops the old list, which "mine"
      // points into. Clearing the list first would leave nothing to copy.
      rows = std::vector<settings::CountrySetting>{*mine};
    }
  }
  tmpl::List countries;
  for (const auto& c : *rows) {
    // The built-in rule holds whatever the row says: a stored value can add the ban but not lift
    // it.
    bool forbidden = c.ShadowCustomerDocuments == "forbidden" || settings::BuiltinShadowDocumentsForbidden(c.Code);
    // A country the manager added has no name key and appears under its code. The rate goes out
    // both as text for people, "7.50", and as the number 750.
    countries.push_back(tmpl::Map{{"Code", tmpl::Value(c.Code)},
                                  {"Name", tmpl::Value(c.NameKey.empty() ? c.Code : l10n::T(locale, c.NameKey).str())},
                                  {"Currency", tmpl::Value(c.Currency)},
                                  {"CurrencySymbol", tmpl::Value(c.CurrencySymbol)},
                                  {"TaxRatePct", tmpl::Value(formatBPAsPercent(c.TaxRateBP))},
                                  {"TaxRateBP", tmpl::Value(c.TaxRateBP)},
                                  {"TaxInclusive", tmpl::Value(c.TaxInclusive)},
                                  {"ArchiveMinDays", tmpl::Value(c.ArchiveMinDays)},
                                  {"IsBuiltin", tmpl::Value(c.IsBuiltin)},
                                  {"ShadowDocumentsForbidden", tmpl::Value(forbidden)}});
  }
  tmpl::Map data{{"title", tmpl::Value(l10n::T(locale, "page.title.country_settings").str())},
                 {"theme", tmpl::Value(deps.ResolvedTheme(r))},
                 {"menuItems", menuItemsValue(deps)},
                 {"countries", tmpl::Value(std::move(countries))},
                 {"floorDays", tmpl::Value(settings::kCountryArchiveFloorDays)},
                 {"errKey", tmpl::Value(l10n::queryBannerKey(r, "err"))},
                 {"showAll", tmpl::Value(show_all)},
                 {"countryUnknown", tmpl::Value(unknown)}};
  renderAdminDestination(w, r, deps, "ui/pages/country_settings.html", tmpl::Value(std::move(data)), "/country-settings");
}

void saveCountrySetting(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  r.ParseForm().Ignore("a body that does not parse reads as an empty form, which the checks below treat as missing");
  if (!authoriseCountrySettings(w, r, deps) || refuseCountryEditOnAdditionalTill(w, r, deps)) return;
  const auto& f = r.post_form();
  std::string code(TrimSpace(f.Get("code")));
  if (code.empty()) return countryDialogError(w, r, "countrysettings.error.code_required");
  std::string_view original = TrimSpace(f.Get("original_code"));
  // "original_code" is empty when a country is added. On an edit it must equal the code exactly,
  // as saving under another code would create a second row and leave the first. The comparison
  // comes before normalising, so "de" against "DE" is refused too.
  if (!original.empty() && original != code) return countryDialogError(w, r, "countrysettings.error.code_changed");
  auto tax = parsePercentAsBP(f.Get("tax_rate_pct"));
  if (!tax) return countryDialogError(w, r, "countrysettings.error.tax_invalid");
  std::string_view days_text = TrimSpace(f.Get("archive_min_days"));
  int64_t days = 0;
  auto [end, ec] = std::from_chars(days_text.data(), days_text.data() + days_text.size(), days);
  // from_chars stops at the first character it cannot use: "3650.5" would pass as 3650 if the end
  // were not compared. A number too large for 64 bits is caught by ec. A negative one parses and
  // is left to the repository, which refuses anything below the floor.
  if (days_text.empty() || ec != std::errc() || end != days_text.data() + days_text.size()) {
    return countryDialogError(w, r, "countrysettings.error.retention_invalid");
  }
  settings::CountrySettingsRepo repo;
  settings::CountrySetting rec{.Code = code,
                               .Currency = std::string(TrimSpace(f.Get("currency"))),
                               .CurrencySymbol = std::string(TrimSpace(f.Get("currency_symbol"))),
                               .TaxRateBP = *tax,
                               .TaxInclusive = f.Get("tax_inclusive") == "1",
                               .ArchiveMinDays = days};
  // The form does not carry these two values, and the upsert writes the record as given, so an
  // edit would blank them. The lookup needs the normalised code because the typed one may be in
  // lower case.
  if (auto stored = repo.Get(r.context(), *deps.Db, settings::normaliseCountryCode(code)); stored && *stored) {
    rec.NameKey = (*stored)->NameKey;
    rec.DefaultLocale = (*stored)->DefaultLocale;
  }
  if (auto st = repo.Upsert(r.context(), *deps.Db, rec); !st) {
    // Comes first because a full disk is not the manager's mistake and must not be reported as a
    // bad value.
    if (answerIfNoSpace(w, r, st.error(), "country settings")) return;
    logging::L().Infof("country settings: save {}: {}", Quote(code), st.error());
    // The message is chosen from the number of days and not from the error: a bad code with 10
    // days of retention is answered with the floor message, and only with enough days with the
    // general one.
    return countryDialogError(
        w, r,
        days < settings::kCountryArchiveFloorDays ? "countrysettings.error.below_floor" : "countrysettings.error.save");
  }
  auditCountrySetting(r, deps, code, "country_setting_save");
  redirectCountrySettings(w, r, "/country-settings");
}

// For a shipped country this is a restore: the row comes back with its shipped values. A country
// the manager added is gone afterwards.
void remove(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (!authoriseCountrySettings(w, r, deps) || refuseCountryEditOnAdditionalTill(w, r, deps)) return;
  std::string code(r.PathValue("code"));
  if (auto st = settings::CountrySettingsRepo().Delete(r.context(), *deps.Db, code); !st) {
    if (answerIfNoSpace(w, r, st.error(), "country settings")) return;
    logging::L().Errorf("country settings: delete {}: {}", Quote(code), st.error());
    return countryDialogError(w, r, "countrysettings.error.delete");
  }
  auditCountrySetting(r, deps, code, "country_setting_delete");
  redirectCountrySettings(w, r, "/country-settings");
}

}  // namespace

std::string formatBPAsPercent(int64_t bp) {
  bool negative = bp < 0;
  // Negating as unsigned keeps the lowest int64_t value from overflowing. The sign is printed on
  // its own because -50 has a whole part of 0, which could not carry it: the result is "-0.50".
  uint64_t v = negative ? 0 - static_cast<uint64_t>(bp) : static_cast<uint64_t>(bp);
  std::string s = fmt::format("{}{}.{:02}", negative ? "-" : "", v / 100, v % 100);
  // Only a full ".00" is cut: 2000 gives "20.00" and then "20", while 750 keeps its last zero as
  // "7.50".
  if (s.ends_with(".00")) s.resize(s.size() - 3);
  return s;
}

Result<int64_t> parsePercentAsBP(std::string_view text) {
  std::string_view t = TrimSpace(text);
  // A field left blank means no tax and not a mistake, so it never reaches the parser.
  if (t.empty()) return int64_t{0};
  int64_t bp = 0;
  if (!taxrate::ParsePercent(t, bp)) return Fail(Errorf("invalid percent {}", Quote(t)));
  return bp;
}

bool localeSafeToPreset(std::string_view locale) {
  if (locale.empty()) return false;
  // Left-to-right languages pass even without a catalogue. For the others the region is cut off
  // and the base looked up, "ar-EG" as "ar"; without a "-" the whole text is the base.
  if (!l10n::IsRTL(locale)) return true;
  std::string base = ToLowerASCII(locale.substr(0, locale.find('-')));
  auto installed = l10n::AvailableLocales();
  return std::find(installed.begin(), installed.end(), base) != installed.end();
}

void registerCountrySettings(auth::Router& router, const Deps& deps) {
  // The handlers keep a reference to deps, which must therefore outlive the router; in return they
  // see later changes to it. The route asks for a signed-in user, and the right to the settings
  // page is checked inside each handler.
  router.Handle(
      "GET /country-settings", [&deps](http::ResponseWriter& w, http::Request& r) { countrySettingsPage(w, r, deps); },
      auth::kSignedInRoute);
  router.Handle(
      "POST /api/country-settings",
      [&deps](http::ResponseWriter& w, http::Request& r) { saveCountrySetting(w, r, deps); }, auth::kSignedInRoute);
  router.Handle(
      "POST /api/country-settings/{code}/delete",
      [&deps](http::ResponseWriter& w, http::Request& r) { remove(w, r, deps); }, auth::kSignedInRoute);
}

}  // namespace cv::pages::settingscreens
