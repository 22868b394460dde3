/*
 * Serves "/items" as a rail of sections with one section's page already inside the panel. The base
 * sections are merged with the amendments and checked against the router, which leaves the address
 * of an unserved section empty. The first section that still has an address is fetched through the
 * same router by an in-process request, and its HTML goes into the shell page beside the rail.
 * That request carries the X-CV-Items-Embed header, by which the rail writer knows to stay silent,
 * so the embedded page brings no second rail.
 */
#include "internal/pages/items_page.h"

#include "internal/auth/middleware.h"
#include "internal/auth/router.h"
#include "internal/l10n/locale.h"
#include "internal/render/render.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/pages/authz.h"
#include "internal/pages/deps.h"
#include "internal/pages/partial_render.h"
#include "internal/pages/shell_page.h"
#include "internal/tilegrid/sell_screen_cache.h"
#include "platform/http/http.h"
#include "platform/template/template.h"

namespace cv::pages {

namespace {

const std::string kRailFile = "ui/partials/items_rail.html";

// The vector is built on the first call and never freed, so the returned reference stays valid
// until the process ends.
const std::vector<uislot::Entry>& baseSections() {
  static const auto* entries = new std::vector<uislot::Entry>{
      {.Key = "/catalog", .Href = "/catalog", .LabelKey = "nav.catalog", .Order = 100, .SubtitleKey = "items.library.subtitle"},
      {.Key = "/categories", .Href = "/categories", .LabelKey = "items.categories.name", .Order = 200,
       .SubtitleKey = "items.categories.subtitle"},
      {.Key = "/inventory", .Href = "/inventory", .LabelKey = "items.inventory.name", .Order = 300,
       .SubtitleKey = "items.inventory.subtitle"},
      {.Key = "/modifiers", .Href = "/modifiers", .LabelKey = "items.modifiers.name", .Order = 400,
       .SubtitleKey = "items.modifiers.subtitle"},
      {.Key = "/catalog/option-sets", .Href = "/catalog/option-sets", .LabelKey = "items.option_sets.name",
       .Order = 500, .SubtitleKey = "items.option_sets.subtitle"},
  };
  return *entries;
}

// The full page and the out-of-band rail both build their rows here, so the two copies show the
// same fields. An empty Href is passed on as it is and marks a disabled row.
tmpl::Value sectionsValue(const std::vector<itemsnav::Section>& sections) {
  tmpl::List out;
  for (const auto& s : sections) {
    out.push_back(tmpl::Map{{"NameKey", tmpl::Value(s.NameKey)}, {"SubtitleKey", tmpl::Value(s.SubtitleKey)},
                            {"Href", tmpl::Value(s.Href)}});
  }
  return out;
}

void itemsPage(auth::Router& router, http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (!requirePage(deps, w, r, "catalog_management")) return;
  std::string locale = l10n::RequestLocale(r);
  auto sections = itemsnav::Sections(router, deps, locale);
  if (sections.empty()) return render::RenderError(w, r, 500, "common.error.server");
  // The first section the till serves opens in the panel.
  auto open = std::find_if(sections.begin(), sections.end(), [](const auto& s) { return !s.Href.empty(); });
  // Rows exist but the router serves none of them, so there is nothing to embed. If only
  // "/catalog" were unserved, its row would stay disabled and "/categories" would open instead.
  if (open == sections.end()) return render::RenderError(w, r, 500, "common.error.server");
  const std::string first = open->Href;
  std::string panel = embedItemsSection(router, r, first, locale);
  tmpl::Map data{{"title", tmpl::Value(l10n::T(locale, "page.title.items").str())},
                 {"theme", tmpl::Value(deps.ResolvedTheme(r))},
                 {"menuItems", menuItemsValue(deps)},
                 {"Sections", sectionsValue(sections)},
                 {"CurrentHref", tmpl::Value(first)},
                 {"PanelHTML", tmpl::Value(tmpl::HTML{std::move(panel)})}};
  renderShellPage(w, r, "ui/pages/items.html", tmpl::Value(std::move(data)));
}

}  // namespace

namespace itemsnav {

// NameKey normally holds the entry's label key. It takes the fallback only when there is one and
// the locale lacks an exact translation of the key; an untranslated key without a fallback stays.
std::vector<Section> Resolve(std::string_view locale, const std::vector<uislot::Amendment>& amendments) {
  std::vector<Section> out;
  for (const auto& e : uislot::Resolve(baseSections(), amendments)) {
    std::string name = e.LabelKey;
    if (!e.LabelFallback.empty() && !l10n::TExact(locale, e.LabelKey)) name = e.LabelFallback;
    out.push_back({.NameKey = std::move(name), .SubtitleKey = e.SubtitleKey, .Href = e.Href});
  }
  return out;
}

std::vector<Section> Sections(const auth::Router& router, const Deps& deps, std::string_view locale) {
  auto amendments = deps.ItemsAmendmentsSnapshot();
  auto out = Resolve(locale, amendments ? *amendments : std::vector<uislot::Amendment>{});
  for (auto& s : out) {
    if (s.Href.empty()) continue;
    // A catch-all such as the sale screen's "/" does not count as serving the section.
    auto route = router.Lookup("GET", s.Href);
    // The matched pattern must name this very path, with or without a method: "GET /catalog" ends
    // with " /catalog" and counts, while "/" does not. The space in front keeps a longer path such
    // as "GET /old/catalog" from passing for "/catalog".
    bool own = route.status != 404 && (route.pattern == s.Href || route.pattern.ends_with(" " + s.Href));
    if (!own) s.Href.clear();
  }
  return out;
}

void WriteRailOOB(http::ResponseWriter& w, http::Request& r, std::string_view current,
                  const std::vector<Section>& sections) {
  // embedItemsSection sets this header on its own request. The page around the panel already draws
  // the rail, so a copy here would end up inside the panel.
  if (!r.header().Get("X-CV-Items-Embed").empty()) return;
  tmpl::Map data{{"Sections", sectionsValue(sections)},
                 {"CurrentHref", tmpl::Value(std::string(current))},
                 {"OOB", tmpl::Value(true)}};
  auto text = renderPartialText(w, r, kRailFile, "items_rail", tmpl::Value(std::move(data)));
  if (text) w.Write(*text).Ignore("the client hung up; there is no one left to answer");
}

}  // namespace itemsnav

std::string embedItemsSection(auth::Router& router, http::Request& r, std::string_view address,
                              std::string_view locale) {
  auto req = http::Request::New("GET", address);
  tilegrid::bufferedResponse rec;
  // Status starts as a failure, so an address that gives no valid request ends in the same log
  // line and error card as a section that answers badly.
  int status = 500;
  std::string body;
  if (req) {
    (*req)->SetContext(r.context());
    (*req)->header().Set("HX-Request", "true");
    (*req)->header().Set("X-CV-Items-Embed", "1");
    // The cookies are copied except cv_lang, which is added last with the page's own locale, so
    // the section cannot come out in another language than the page around it. "sid=a; cv_lang=x"
    // becomes "sid=a; cv_lang=" plus the override value for locale.
    std::string cookies;
    for (const auto& c : r.Cookies()) {
      if (c.name == "cv_lang") continue;
      cookies += c.name + "=" + c.value + "; ";
    }
    cookies += "cv_lang=" + l10n::LocaleOverrideValue(locale);
    (*req)->header().Set("Cookie", cookies);
    // The request goes straight to the router and not through the sign-in middleware around it, so
    // the user has to be carried over by hand.
    if (auto user = auth::FromContext(r)) auth::WithUser(**req, *user);
    router.ServeHTTP(rec, **req);
    auto done = rec.Finish();
    status = done.Status;
    body = done.Body ? *done.Body : std::string();
  }
  // A redirect counts as a failure too: only a 200 body is fit for the panel.
  if (status == 200) return body;
  logging::L().Errorf("items panel: embedding {} failed (code {}): {}", address, status, body);
  return "<div class=\"card\" style=\"color: var(--danger)\">" +
         tmpl::HTMLEscapeString(l10n::T(locale, "common.error.server").str()) + "</div>";
}

// The handler keeps references, so router and deps must outlive it. Sections are looked up on each
// request, so routes registered after this one count as served too.
void registerItemsPage(auth::Router& router, const Deps& deps) {
  router.Handle("/items", [&router, &deps](http::ResponseWriter& w, http::Request& r) { itemsPage(router, w, r, deps); },
                auth::kSignedInRoute);
}

}  // namespace cv::pages
