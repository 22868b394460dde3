/*
 * Serves the manual from one library that is built on first use and shared by the handlers. A page
 * request resolves the locale, turns the section tree and perhaps one topic into template values,
 * and renders either the whole page or the block an htmx swap needs. Search renders a partial of
 * its own, and screenshots come straight from the embedded assets. The handlers that need the
 * manual test Library() for null first and answer 500 without it.
 */
#include "internal/pages/helpscreens/help_page.h"

#include <mutex>

#include "internal/assets/assets.h"
#include "internal/assets/tree.h"
#include "internal/auth/router.h"
#include "internal/help/manual.h"
#include "internal/render/render.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/pages/deps.h"
#include "internal/pages/shell_page.h"
#include "platform/http/http.h"

namespace cv::pages::helpscreens {

namespace {

constexpr std::string_view kHelpPage = "ui/pages/help.html";

void NotFound(http::ResponseWriter& w) { http::PlainError(w, "404 page not found", 404); }

// The body is wrapped in tmpl::HTML to mark it as finished markup, so its tags reach the page as
// tags. Nothing but rendered HTML belongs in that wrapper.
tmpl::Value TopicValue(const help::Topic& t) {
  return tmpl::Map{{"ID", tmpl::Value(t.ID)},
                   {"Title", tmpl::Value(t.Title)},
                   {"Summary", tmpl::Value(t.Summary)},
                   {"Translated", tmpl::Value(t.Translated)},
                   {"Locale", tmpl::Value(t.Locale)},
                   {"HTML", tmpl::Value(tmpl::HTML{t.HTML})}};
}

// Carries just the ids and titles the tree shows; the text of a topic is added by TopicValue for
// the one being read.
tmpl::Value SectionsValue(const help::Library& lib, std::string_view locale) {
  tmpl::List sections;
  for (const auto& s : lib.Tree(locale)) {
    tmpl::List topics;
    for (const auto& t : s.Topics) topics.push_back(tmpl::Map{{"ID", tmpl::Value(t->ID)}, {"Title", tmpl::Value(t->Title)}});
    sections.push_back(tmpl::Map{{"Title", tmpl::Value(s.Title)}, {"Topics", tmpl::Value(std::move(topics))}});
  }
  return sections;
}

void search(http::ResponseWriter& w, http::Request& r) {
  const help::Library* lib = Library();
  if (!lib) return http::PlainError(w, "manual unavailable", 500);
  std::string locale = l10n::ResolveLocale(w, r);
  // An absent "q" reads as empty text and takes the same path as an empty search, which finds
  // nothing.
  std::string q(r.query().Get("q"));
  tmpl::List results;
  for (const auto& hit : lib->SearchFor(locale, q)) {
    results.push_back(tmpl::Map{{"ID", tmpl::Value(hit.Topic->ID)},
                                {"Title", tmpl::Value(hit.Topic->Title)},
                                {"Snippet", tmpl::Value(hit.Snippet)}});
  }
  w.header().Set("Cache-Control", "no-store");
  render::RenderPartial("ui/partials/help_results.html",
                       tmpl::Map{{"results", tmpl::Value(std::move(results))}, {"query", tmpl::Value(q)}})(w, r);
}

void image(http::ResponseWriter& w, http::Request& r) {
  std::string_view locale = r.PathValue("locale"), file = r.PathValue("file");
  // Both parts are joined into an asset path below, so a separator or ".." in either is refused
  // first. The test is on the text alone: "..png" is refused too, though it names no parent
  // folder.
  for (std::string_view part : {locale, file}) {
    if (part.empty() || part.find_first_of("/\\") != std::string_view::npos || part.find("..") != std::string_view::npos) {
      return NotFound(w);
    }
  }
  // Keeps other embedded files, such as a topic's source text, from being sent out labelled as an
  // image.
  if (!file.ends_with(".png")) return NotFound(w);
  auto data = assets::Read("help/img/" + std::string(locale) + "/" + std::string(file));
  if (!data) return NotFound(w);
  w.header().Set("Content-Type", "image/png");
  w.header().Set("Cache-Control", "public, max-age=3600");
  w.WriteHeader(200);
  w.Write(*data).Ignore("the client hung up; there is no one left to answer");
}

}  // namespace

const help::Library* Library() {
  static std::once_flag once;
  static const help::Library* lib = nullptr;
  // Concurrent first requests wait here until one of them has built the manual. A failed load
  // returns normally and so uses up the flag as well: lib stays null and later calls neither retry
  // nor log again until the process restarts.
  std::call_once(once, [] {
    auto built = help::Load(assets::Embedded(), "help");
    if (!built) {
      logging::L().Errorf("help: loading manual: {}", built.error());
      return;
    }
    // Never deleted, so the pointer handed out stays valid for the life of the process.
    lib = new help::Library(std::move(*built));
  });
  return lib;
}

void renderHelpPage(http::ResponseWriter& w, http::Request& r, const Deps& deps, std::string_view topic_id) {
  const help::Library* lib = Library();
  if (!lib) return http::PlainError(w, "manual unavailable", 500);
  std::string locale = l10n::ResolveLocale(w, r);
  tmpl::Map data{{"title", tmpl::Value(l10n::T(locale, "page.title.help").str())},
                 {"theme", tmpl::Value(deps.ResolvedTheme(r))},
                 {"menuItems", menuItemsValue(deps)},
                 {"sections", SectionsValue(*lib, locale)}};
  // An empty id is the landing view: it keeps the general title and has no "topic" or "currentID".
  // An unknown id leaves with a 404 before anything is rendered.
  if (!topic_id.empty()) {
    auto topic = lib->Topic(locale, topic_id);
    if (!topic) return NotFound(w);
    data["title"] = tmpl::Value((*topic)->Title);
    data["topic"] = TopicValue(**topic);
    // Lets the tree mark the entry being read; the tests look for its "is-current" class.
    data["currentID"] = tmpl::Value(std::string(topic_id));
  }
  // The support partner's link needs the till's enrolment, which this build
  // does not have: the topic shows its text alone.
  w.header().Set("Cache-Control", "no-store");
  // One address answers with a fragment or a whole page depending on the request, so a stored copy
  // of one must not be served for the other; no-store above prevents that.
  if (render::IsFragmentSwap(w, r)) {
    // Makes the tree carry hx-swap-oob, which htmx needs to replace it outside the panel that was
    // clicked. A whole page must not have it.
    data["OOB"] = tmpl::Value(true);
    render::RenderBlock(std::string(kHelpPage), "help_swap", tmpl::Value(std::move(data)))(w, r);
    return;
  }
  render::Render(std::string(kHelpPage), tmpl::Value(std::move(data)))(w, r);
}

void registerHelp(auth::Router& router, const Deps& deps) {
  router.Handle(
      "/help", [&deps](http::ResponseWriter& w, http::Request& r) { renderHelpPage(w, r, deps, ""); },
      auth::kSignedInRoute);
  router.Handle(
      "GET /help/{topic}",
      [&deps](http::ResponseWriter& w, http::Request& r) { renderHelpPage(w, r, deps, r.PathValue("topic")); },
      auth::kSignedInRoute);
  // The fixed word takes precedence over "{topic}" in the route above, so a topic with the id
  // "search" could not be opened by its address.
  router.Handle("GET /help/search", search, auth::kSignedInRoute);
  router.Handle("GET /help/img/{locale}/{file}", image, auth::kSignedInRoute);
}

}  // namespace cv::pages::helpscreens
