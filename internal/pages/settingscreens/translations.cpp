/*
 * Lets a manager search the text catalogue of one language, page through it, and override or reset
 * single texts. The page handler delivers the frame, and the table handler fills it by filtering
 * the catalogue entries and cutting out one page after a given key. Setting or clearing an
 * override writes to the database, reloads the shop overrides into the catalogue, records an audit
 * row and answers with the edited row alone. That order matters, because the row is read back from
 * the catalogue and not from the form. The filter, paging and limit functions hold no state and
 * depend only on their arguments.
 */
#include "internal/pages/settingscreens/translations.h"

#include <algorithm>
#include <charconv>
#include <mutex>

#include <nlohmann/json.hpp>

#include "internal/auth/router.h"
#include "internal/base/html_escape.h"
#include "internal/base/text.h"
#include "internal/db/db.h"
#include "internal/db/querier.h"
#include "internal/render/render.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/pages/admin_panel.h"
#include "internal/pages/audit_row.h"
#include "internal/pages/authz.h"
#include "internal/pages/deps.h"
#include "internal/pages/errors.h"
#include "internal/pages/route_bind.h"
#include "internal/pages/settings_common.h"
#include "internal/pages/shell_page.h"
#include "internal/pages/translate_mode.h"
#include "internal/settings/translation_repo.h"
#include "internal/pages/shop_texts.h"
#include "platform/http/http.h"
#include "platform/http/values.h"

namespace cv::pages::settingscreens {

namespace {

constexpr std::string_view kTranslationsTemplate = "ui/pages/translations.html";
constexpr std::string_view kTable = "ui/partials/translations_table.html";
constexpr std::string_view kRefusal = "common.error.manager_or_admin_required";

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// bytes of UTF-8 text can be where char is signed.
std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The one place where an entry becomes template data, so rows from the table and rows from an edit
// carry the same fields. The key is passed twice, plain and as markup with break points.
tmpl::Value translationRowValue(const config::TranslationEntry& e) {
  return tmpl::Map{{"Key", tmpl::Value(e.Key)},
                   {"KeyHTML", tmpl::Value(tmpl::HTML{keyBreakHTML(e.Key)})},
                   {"Value", tmpl::Value(e.Value)},
                   {"Source", tmpl::Value(e.Source)},
                   {"Reference", tmpl::Value(e.Reference)}};
}

// Without a loaded catalogue this yields an empty list, so the table shows no rows instead of
// failing.
std::vector<config::TranslationEntry> entriesFor(std::string_view locale) {
  auto cat = l10n::Catalogue();
  return cat ? cat->Entries(locale) : std::vector<config::TranslationEntry>{};
}

// Holds the four handlers and only a reference to deps, which must therefore outlive the routes.
class translationRoutes {
 public:
  explicit translationRoutes(const Deps& deps) : deps_(deps) {}

  void page(http::ResponseWriter& w, http::Request& r) {
    if (!requirePage(deps_, w, r, "settings")) return;
    std::string locale = l10n::ResolveLocale(w, r);
    std::string edit(TrimSpace(r.query().Get("edit_locale")));
    // The language being edited is separate from the language of the page; it falls back to the
    // page's own when the query names none.
    if (edit.empty()) edit = locale;
    tmpl::List locales;
    if (auto cat = l10n::Catalogue()) {
      for (auto& l : cat->Available()) locales.push_back(tmpl::Value(std::move(l)));
    }
    tmpl::Map data{{"title", tmpl::Value(l10n::T(locale, "page.title.translations").str())},
                   {"theme", tmpl::Value(deps_.ResolvedTheme(r))},
                   {"menuItems", menuItemsValue(deps_)},
                   {"editLocale", tmpl::Value(edit)},
                   {"locales", tmpl::Value(std::move(locales))},
                   {"translateModeAvailable", tmpl::Value(translateModeOffered(deps_, r))},
                   {"translateModeOn", tmpl::Value(translateModeActive(deps_, r))}};
    renderAdminDestination(w, r, deps_, std::string(kTranslationsTemplate), tmpl::Value(std::move(data)),
                           "/translations");
  }

  // Answers one page of rows. The continuation is a key and not a page number, so rows added or
  // removed between two requests do not shift the next page.
  void table(http::ResponseWriter& w, http::Request& r) {
    if (!canPerform(deps_, r, "settings")) return LocalizedError(w, r, 403, kRefusal);
    std::string locale(TrimSpace(r.query().Get("edit_locale")));
    std::string q(TrimSpace(r.query().Get("q")));
    std::string after(r.query().Get("after"));
    int limit = translationsLimit(r.query().Get("limit"));
    // The filter runs before the paging, so limit and hasMore count matching rows only. The search
    // text must therefore stay the same from one page to the next, which is why q is handed back
    // to the template.
    auto rows = filterTranslationRows(entriesFor(locale), q);
    translationsPage p = pageTranslationRows(rows, after, limit);
    tmpl::List shown;
    for (size_t i = p.Start; i < p.End; ++i) shown.push_back(translationRowValue(rows[i]));
    tmpl::Map data{{"editLocale", tmpl::Value(locale)},
                   {"editLocaleEscaped", tmpl::Value(http::QueryEscape(locale))},
                   {"q", tmpl::Value(q)},
                   {"qEscaped", tmpl::Value(http::QueryEscape(q))},
                   {"rows", tmpl::Value(std::move(shown))},
                   {"isAppend", tmpl::Value(!after.empty())},
                   {"hasMore", tmpl::Value(p.HasMore)},
                   {"nextAfter", tmpl::Value(p.NextAfter)},
                   {"nextAfterEscaped", tmpl::Value(http::QueryEscape(p.NextAfter))},
                   {"limit", tmpl::Value(int64_t{limit})}};
    answer(w, r, std::move(data));
  }

  void set(http::ResponseWriter& w, http::Request& r) {
    if (!canPerform(deps_, r, "settings")) return LocalizedError(w, r, 403, kRefusal);
    r.ParseForm().Ignore("a body that does not parse reads as an empty form, which the checks below treat as missing");
    std::string locale(TrimSpace(r.PostFormValue("edit_locale")));
    std::string key(TrimSpace(r.PostFormValue("key")));
    // The value is kept as typed, with its leading and trailing spaces, since they can matter
    // where texts are joined. Trimming is used only to refuse a value that is nothing but blanks.
    std::string value = r.PostFormValue("value");
    if (locale.empty() || key.empty() || TrimSpace(value).empty()) {
      return render::RefuseText(w, "edit_locale, key and value required", 400);
    }
    // A catalogue text reaches the formatters: one whose placeholders differ
    // from its English text would fill the wrong values or none.
    if (auto cat = l10n::Catalogue()) {
      std::string reference = placeholderReference(*cat, key);
      // A key without a reference text has nothing to compare with and is accepted as it is. The
      // check stands before the write, so a refused text never reaches the database.
      if (!reference.empty() && !config::SamePlaceholders(value, reference)) {
        return LocalizedError(w, r, 400, "translations.error.placeholders");
      }
    }
    std::string user = settingsActorID(r);
    if (auto st = settings::TranslationRepo().SetOverride(r.context(), *deps_.Db, locale, key, value, user,
                                                          auditTimeNow());
        !st) {
      return LogAndLocalizedError(w, r, 500, "common.error.server", "translations", st.error());
    }
    // Must follow the write and precede rowAnswer, which reads the catalogue; otherwise the answer
    // would still show the old text.
    reloadShopOverrides(r.context(), *deps_.Db);
    // The override is already stored at this point, so a failed audit row is logged as a warning
    // and the user still gets the success answer.
    if (auto st = writeAudit(r.context(), *deps_.Db, user, "", "translation", locale + "/" + key,
                             "translation_override_set", {{"locale", locale}, {"key", key}});
        !st)
      logging::L().Warnf("audit translation_override_set: {}", st.error());
    rowAnswer(w, r, locale, key);
  }

  // Takes the same path as set without a value: remove the override, reload, audit, answer. The
  // row sent back then shows whatever the catalogue holds without the override.
  void clear(http::ResponseWriter& w, http::Request& r) {
    if (!canPerform(deps_, r, "settings")) return LocalizedError(w, r, 403, kRefusal);
    r.ParseForm().Ignore("a body that does not parse reads as an empty form, which the checks below treat as missing");
    std::string locale(TrimSpace(r.PostFormValue("edit_locale")));
    std::string key(TrimSpace(r.PostFormValue("key")));
    if (locale.empty() || key.empty()) return render::RefuseText(w, "edit_locale and key required", 400);
    if (auto st = settings::TranslationRepo().ClearOverride(r.context(), *deps_.Db, locale, key); !st) {
      return LogAndLocalizedError(w, r, 500, "common.error.server", "translations", st.error());
    }
    reloadShopOverrides(r.context(), *deps_.Db);
    if (auto st = writeAudit(r.context(), *deps_.Db, settingsActorID(r), "", "translation", locale + "/" + key,
                             "translation_override_cleared", {{"locale", locale}, {"key", key}});
        !st)
      logging::L().Warnf("audit translation_override_cleared: {}", st.error());
    rowAnswer(w, r, locale, key);
  }

 private:
  void answer(http::ResponseWriter& w, http::Request& r, tmpl::Map data) {
    // The rows change with each edit, so a cached copy could bring back a text that has since been
    // replaced.
    w.header().Set("Cache-Control", "no-store");
    render::RenderPartial(std::string(kTable), tmpl::Value(std::move(data)))(w, r);
  }

  // The edited row alone, as the catalogue now gives it.
  void rowAnswer(http::ResponseWriter& w, http::Request& r, const std::string& locale, const std::string& key) {
    tmpl::List rows;
    for (const auto& e : entriesFor(locale)) {
      // If the catalogue has no entry for the key in this language, the list stays empty and the
      // answer carries no row.
      if (e.Key == key) rows.push_back(translationRowValue(e));
    }
    std::string q(TrimSpace(r.PostFormValue("q")));
    answer(w, r,
           {{"editLocale", tmpl::Value(locale)},
            {"editLocaleEscaped", tmpl::Value(http::QueryEscape(locale))},
            {"q", tmpl::Value(q)},
            {"qEscaped", tmpl::Value(http::QueryEscape(q))},
            {"rows", tmpl::Value(std::move(rows))},
            {"isAppend", tmpl::Value(true)},
            {"hasMore", tmpl::Value(false)},
            {"rowOnly", tmpl::Value(true)}});
  }

  const Deps& deps_;
};

}  // namespace

// Keeps rows whose key, value or reference contains the search text, ignoring case; the source is
// not searched. The order of the remaining rows is unchanged, which pageTranslationRows relies on.
std::vector<config::TranslationEntry> filterTranslationRows(std::vector<config::TranslationEntry> rows,
                                                            std::string_view q) {
  if (q.empty()) return rows;
  std::string needle = lowerASCII(q);
  std::erase_if(rows, [&](const config::TranslationEntry& e) {
    return lowerASCII(e.Key).find(needle) == std::string::npos &&
           lowerASCII(e.Value).find(needle) == std::string::npos &&
           lowerASCII(e.Reference).find(needle) == std::string::npos;
  });
  return rows;
}

// Cuts one page out of rows, which must be sorted by key in ascending byte order because the start
// is found by binary search. With keys a, b, c, d, e, after "b" and limit 2, Start is 2 and End is
// 4, so c and d are shown, HasMore is true and NextAfter is "d".
translationsPage pageTranslationRows(const std::vector<config::TranslationEntry>& rows, std::string_view after,
                                     int limit) {
  translationsPage p;
  if (!after.empty()) {
    // Finds the first key greater than after, so the last row shown is not repeated, and paging
    // goes on correctly even if that key no longer exists.
    p.Start = std::upper_bound(rows.begin(), rows.end(), after,
                               [](std::string_view a, const config::TranslationEntry& e) { return a < e.Key; }) -
              rows.begin();
  }
  // A limit below one is raised to one, so a page moves forward whenever rows are left.
  p.End = std::min(rows.size(), p.Start + static_cast<size_t>(std::max(limit, 1)));
  p.HasMore = p.End < rows.size();
  // On an empty page NextAfter stays empty and rows is not indexed, which would otherwise read
  // before the start.
  if (p.End > p.Start) p.NextAfter = rows[p.End - 1].Key;
  return p;
}

// Reads the page size from the query and always returns 1 to 500: "25" gives 25, "900" gives 500,
// and "", "0", "-3" and "12x" give 100.
int translationsLimit(std::string_view text) {
  text = TrimSpace(text);
  long long n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // A number too large for long long is still a request for many rows and gets the maximum; a
  // negative one of that size falls through to the default.
  if (ec == std::errc::result_out_of_range && !text.empty() && text[0] != '-') return 500;
  if (ec != std::errc() || end != text.data() + text.size() || n < 1) return 100;
  return n > 500 ? 500 : static_cast<int>(n);
}

// Both reading and writing routes ask only for a signed-in user here; each handler checks the
// settings permission itself. One shared object serves all four routes.
void registerTranslations(auth::Router& router, const Deps& deps) {
  auto routes = std::make_shared<translationRoutes>(deps);
  router.Handle("GET /translations", bindRoute(routes, &translationRoutes::page), auth::kSignedInRoute);
  router.Handle("GET /ui/translations-table", bindRoute(routes, &translationRoutes::table), auth::kSignedInRoute);
  router.Handle("POST /api/translations/set", bindRoute(routes, &translationRoutes::set), auth::kSignedInRoute);
  router.Handle("POST /api/translations/clear", bindRoute(routes, &translationRoutes::clear), auth::kSignedInRoute);
  registerTranslateMode(router, deps);
}

}  // namespace cv::pages::settingscreens
