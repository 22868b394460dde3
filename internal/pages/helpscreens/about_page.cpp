/*
 * Serves the about screen and the licence text it links to, both inside the shared shell. Each
 * handler resolves the locale, fills a template map with the translated title, the theme and the
 * menu, and hands it to renderShellPage. The licences address is written twice, as a route and as
 * the "licencesPath" value of the about screen, and the two must change together.
 */
#include "internal/pages/helpscreens/about_page.h"

#include "internal/assets/assets.h"
#include "internal/auth/router.h"
#include "internal/render/render.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/pages/deps.h"
#include "internal/pages/release_notes.h"
#include "internal/pages/settings_kv.h"
#include "internal/pages/shell_page.h"
#include "platform/http/http.h"

namespace cv::pages::helpscreens {

namespace {

// The vendor's pages, fixed in the build.
constexpr std::string_view kPrivacyURL = "https://corvane.com/privacy";
constexpr std::string_view kTermsURL = "https://corvane.com/terms";

}  // namespace

// Both handlers hold deps by reference, so it must outlive the router.
void registerAbout(auth::Router& router, const Deps& deps) {
  router.Handle(
      "GET /about",
      [&deps](http::ResponseWriter& w, http::Request& r) {
        std::string locale = l10n::ResolveLocale(w, r);
        // The "about" key is added further down and is missing when there is no settings store, so
        // the template has to cope without it.
        tmpl::Map data{{"title", tmpl::Value(l10n::T(locale, "about.title").str())},
                       {"privacyURL", tmpl::Value(std::string(kPrivacyURL))},
                       {"termsURL", tmpl::Value(std::string(kTermsURL))},
                       {"licencesPath", tmpl::Value(std::string("/about/licences"))},
                       {"theme", tmpl::Value(deps.ResolvedTheme(r))},
                       {"menuItems", menuItemsValue(deps)}};
        // With the shop's settings, the five newest notes up to this version.
        if (deps.Settings) data["about"] = aboutView(r.context(), storeKV(*deps.Settings), locale);
        renderShellPage(w, r, "ui/pages/about.html", tmpl::Value(std::move(data)));
      },
      auth::kSignedInRoute);
  router.Handle(
      "GET /about/licences",
      [&deps](http::ResponseWriter& w, http::Request& r) {
        // Looked up on each request; a missing asset ends in a 500 before any of the page is
        // rendered.
        auto text = assets::Read("public/licenses.txt");
        if (!text) return render::RenderError(w, r, 500, "sync.error.server", Error("public/licenses.txt is missing"));
        std::string locale = l10n::ResolveLocale(w, r);
        tmpl::Map data{{"title", tmpl::Value(l10n::T(locale, "about.licences_link").str())},
                       {"licencesText", tmpl::Value(std::string(*text))},
                       {"theme", tmpl::Value(deps.ResolvedTheme(r))},
                       {"menuItems", menuItemsValue(deps)}};
        renderShellPage(w, r, "ui/pages/about_licences.html", tmpl::Value(std::move(data)));
      },
      auth::kSignedInRoute);
}

}  // namespace cv::pages::helpscreens
