/*
 * Sorts the admin entries a user may see into groups, draws them as a tree and fills the pane
 * beside it. For "GET /admin" the pane comes from running the first fragment-capable destination
 * through the router in memory. A destination swapped in later goes through
 * renderAdminDestination, which sends its content and then a fresh tree. Both ways meet in the
 * embedded request, whose X-CV-Admin-Embed header stops the destination from adding a second tree.
 */
#include "internal/pages/admin_panel.h"

#include <map>
#include <set>

#include "internal/auth/middleware.h"
#include "internal/auth/router.h"
#include "internal/base/text.h"
#include "internal/render/funcs.h"
#include "internal/render/render.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/pages/deps.h"
#include "internal/pages/menu_visibility.h"
#include "internal/pages/shell_page.h"
#include "internal/pages/partial_views.h"
#include "platform/http/http.h"
#include "platform/template/template.h"

namespace cv::pages {

namespace {

struct clusterRow {
  std::string_view HeadingKey;
  std::vector<std::string_view> Keys;
};

// This one table decides the clusters, their order and which destinations load into the pane. A
// path added here becomes fragment-capable at once, so its handler must be able to answer a
// fragment swap.
const std::vector<clusterRow>& adminGroupOrder() {
  static const auto* order = new std::vector<clusterRow>{
      {"admin.group.fiscal", {"/fiscal-register", "/fiscal-device"}},
      {"admin.group.locations", {"/locations", "/registers"}},
      {"admin.group.localization", {"/translations", "/country-settings"}},
  };
  return *order;
}

const std::set<std::string, std::less<>>& adminFragmentCapable() {
  static const auto* keys = [] {
    auto* out = new std::set<std::string, std::less<>>;
    for (const auto& c : adminGroupOrder()) out->insert(c.Keys.begin(), c.Keys.end());
    return out;
  }();
  return *keys;
}

// Capability is looked up by Href, while adminGroupsFor places entries by Key. An entry with Key
// "/locations" but another Href would sit in its cluster and not count as loadable into the pane,
// so the two should agree.
adminTreeEntry treeEntry(const uislot::Entry& e) {
  return {.Entry = e, .FragmentCapable = adminFragmentCapable().contains(e.Href)};
}

// The full page and the out-of-band tree both take their groups from here, so a field added for
// one reaches the other.
tmpl::Value adminGroupsValue(const std::vector<adminGroup>& groups) {
  tmpl::List out;
  for (const auto& g : groups) {
    tmpl::List entries;
    for (const auto& e : g.Entries) {
      entries.push_back(tmpl::Map{{"Href", tmpl::Value(e.Entry.Href)},
                                  {"LabelKey", tmpl::Value(e.Entry.LabelKey)},
                                  {"Icon", tmpl::Value(e.Entry.Icon)},
                                  {"FragmentCapable", tmpl::Value(e.FragmentCapable)}});
    }
    out.push_back(tmpl::Map{{"HeadingKey", tmpl::Value(g.HeadingKey)}, {"Entries", tmpl::Value(std::move(entries))}});
  }
  return tmpl::Value(std::move(out));
}

// The answer of an embedded destination, kept in memory.
class recorder final : public http::ResponseWriter {
 public:
  http::Header& header() override { return header_; }
  void WriteHeader(int status) override {
    // The first status wins, and a body written without one fixes it at 200: WriteHeader(404)
    // after a Write changes nothing.
    if (!wrote_) status_ = status;
    wrote_ = true;
  }
  Status Write(std::string_view data) override {
    wrote_ = true;
    body_.append(data);
    return Ok();
  }
  Status Flush() override { return Ok(); }
  Status WriteFile(int, int64_t, int64_t) override { return Fail(Error("admin panel: no files in an embedding")); }
  Result<std::unique_ptr<http::Conn>> Hijack() override {
    return Fail(Error("admin panel: no connection to take over in an embedding"));
  }
  int status() const override { return status_; }
  const std::string& body() const { return body_; }

 private:
  http::Header header_;
  int status_ = 200;
  bool wrote_ = false;
  std::string body_;
};

// The text is escaped here because registerAdmin puts the card into the page as ready-made HTML.
std::string errorCard(std::string_view locale) {
  return fmt::format("<div class=\"card admin-panel-error\" role=\"alert\" data-testid=\"admin-panel-error\">{}</div>",
                     tmpl::HTMLEscapeString(l10n::T(locale, "common.error.server")));
}

}  // namespace

std::vector<adminGroup> adminGroupsFor(const std::vector<uislot::Entry>& entries) {
  // Holds views and pointers into entries, which outlives the map. emplace keeps the first of two
  // equal keys; if that key belongs to a cluster, the second entry shows up nowhere, since placed
  // already holds the key.
  std::map<std::string_view, const uislot::Entry*> by_key;
  for (const auto& e : entries) by_key.emplace(e.Key, &e);
  std::set<std::string_view> placed;
  std::vector<adminGroup> out;
  // Walking the table rather than the entries gives the fixed order: "/registers", "/users",
  // "/locations" become the locations group with "/locations" and "/registers", then the other
  // group with "/users".
  for (const auto& cluster : adminGroupOrder()) {
    adminGroup g{.HeadingKey = std::string(cluster.HeadingKey), .Entries = {}};
    for (std::string_view key : cluster.Keys) {
      auto it = by_key.find(key);
      if (it == by_key.end()) continue;
      g.Entries.push_back(treeEntry(*it->second));
      placed.insert(key);
    }
    if (!g.Entries.empty()) out.push_back(std::move(g));
  }
  adminGroup other{.HeadingKey = "admin.group.other", .Entries = {}};
  for (const auto& e : entries) {
    if (!placed.contains(e.Key)) other.Entries.push_back(treeEntry(e));
  }
  if (!other.Entries.empty()) out.push_back(std::move(other));
  return out;
}

std::vector<adminGroup> withPluginAdminGroup(const Deps&, http::Request&, std::vector<adminGroup> groups) {
  // Plug-in administration pages come through the content slot "admin.pages",
  // which no plug-in can fill before the plug-in runtime exists.
  return groups;
}

std::vector<adminGroup> adminTreeGroups(const Deps& deps, http::Request& r) {
  return withPluginAdminGroup(deps, r, adminGroupsFor(visibleAdminEntries(deps, r)));
}

std::string firstFragmentCapableHref(const std::vector<adminGroup>& groups) {
  for (const auto& g : groups) {
    for (const auto& e : g.Entries) {
      if (e.FragmentCapable) return e.Entry.Href;
    }
  }
  return {};
}

void writeAdminTreeOOB(http::ResponseWriter& w, const http::Request& r, tmpl::FuncMap funcs,
                       std::string_view current, const std::vector<adminGroup>& groups) {
  // Either header is enough. An embedding's caller draws the tree itself, so one more would put it
  // on the page twice.
  if (!r.header().Get("X-CV-Admin-Embed").empty() || !r.header().Get("X-CV-Admin-Inline-Swap").empty()) return;
  auto view = pages::NewAdminTreeView(std::move(funcs));
  if (!view) return;
  auto html = view->Tpl.ExecuteToString("admin_tree", tmpl::Map{{"Groups", adminGroupsValue(groups)},
                                                                {"CurrentHref", tmpl::Value(std::string(current))},
                                                                {"OOB", tmpl::Value(true)}});
  // The tree is rendered to a string first, so a failure halfway leaves no broken markup behind
  // the fragment already written.
  if (!html) return;
  w.Write(*html).Ignore("the client hung up; there is no one left to answer");
}

std::string embedAdminSection(const auth::Router& router, http::Request& r, std::string_view link) {
  std::string locale = l10n::RequestLocale(r);
  std::string target(link);
  // A language chosen in the panel's own address is not in the cookies yet.
  if (std::string lang(r.query().Get("lang")); !lang.empty()) {
    // The language joins the link as its query, encoded because it comes from the address:
    // "/locations" with lang "de" becomes "/locations?lang=de". The question mark is added
    // unconditionally, so link must carry no query of its own.
    http::Values q;
    q.Set("lang", lang);
    target += "?" + q.Encode();
  }
  auto inner = http::Request::New("GET", target);
  if (!inner) {
    logging::L().Errorf("admin panel: embedding {} failed (code {}): {}", link, 0, inner.error());
    return errorCard(locale);
  }
  http::Request& req = **inner;
  req.SetContext(r.context());
  // The header htmx sends with its requests: it makes the destination answer with its content
  // alone instead of a whole page inside the pane.
  req.header().Set("HX-Request", "true");
  req.header().Set("X-CV-Admin-Embed", "1");
  for (const auto& cookie : r.header().Values("Cookie")) req.header().Add("Cookie", cookie);
  // The inner request starts without a user, so the signed-in one is handed over explicitly, next
  // to the cookies.
  if (auto user = auth::FromContext(r)) auth::WithUser(req, std::move(*user));
  recorder rec;
  router.ServeHTTP(rec, req);
  // Exactly 200 counts. A redirect or a 403 from the destination is logged and becomes the error
  // card, while the admin page around it still renders.
  if (rec.status() == 200) return rec.body();
  logging::L().Errorf("admin panel: embedding {} failed (code {}): {}", link, rec.status(), rec.body());
  return errorCard(locale);
}

void renderAdminDestination(http::ResponseWriter& w, http::Request& r, const Deps& deps, std::string page_path,
                            tmpl::Value data, std::string_view href) {
  bool fragment = render::IsFragmentSwap(w, r);
  renderShellPage(w, r, std::move(page_path), std::move(data));
  // A whole page or a failed answer gets no tree appended. The groups are worked out only past
  // this point, so those requests skip the visibility lookup.
  if (!fragment || w.status() != 200) return;
  writeAdminTreeOOB(w, r, render::FuncsFor(l10n::RequestLocale(r)), href, adminTreeGroups(deps, r));
}

// The handler keeps references to deps and router, so both must live as long as the route. The
// router is consulted per request, not here.
void registerAdmin(auth::Router& router, const Deps& deps) {
  router.Handle(
      "GET /admin",
      [&deps, &router](http::ResponseWriter& w, http::Request& r) {
        auto entries = visibleAdminEntries(deps, r);
        // The route policy asks only for a sign-in; having no visible entry is what turns a user
        // away.
        if (entries.empty()) return render::RenderError(w, r, 403, "common.error.manager_or_admin_required");
        auto groups = withPluginAdminGroup(deps, r, adminGroupsFor(entries));
        std::string current = firstFragmentCapableHref(groups);
        std::string locale = l10n::ResolveLocale(w, r);
        tmpl::Map data{{"title", tmpl::Value(l10n::T(locale, "page.title.admin").str())},
                       {"theme", tmpl::Value(deps.ResolvedTheme(r))},
                       {"menuItems", menuItemsValue(deps)},
                       {"Groups", adminGroupsValue(groups)},
                       {"CurrentHref", tmpl::Value(current)}};
        // With no loadable entry PanelHTML stays unset and the page has the tree alone.
        if (!current.empty()) data["PanelHTML"] = tmpl::Value(tmpl::HTML{embedAdminSection(router, r, current)});
        renderShellPage(w, r, "ui/pages/admin.html", tmpl::Value(std::move(data)));
      },
      auth::kSignedInRoute);
}

}  // namespace cv::pages
