// The administration panel: how destinations fall into the tree's clusters,
// and on the real server the page with its first destination embedded, the
// tree that a destination's fragment answer carries, and a destination that
// refuses inside the pane.
#include "internal/pages/fake_deps_parts_test.h"
#include "internal/pages/admin_panel.h"

#include "internal/dbtest/log_capture.h"
#include "internal/pages/settingscreens/country_settings_page.h"
#include "internal/pages/pages_fixture_test.h"
#include "internal/pages/settingscreens/registers_page.h"
#include "internal/pages/settingscreens/translations.h"
#include "internal/settings/store.h"

namespace cv::pages::settingscreens {
namespace {

// Key and Href share one text, so the tables below can name a destination by its path alone; the
// label is not compared.
uislot::Entry entry(std::string key) { return {.Key = key, .Href = key, .LabelKey = "x"}; }

// Runs the grouping on bare entries, without a server.
TEST(AdminTree, DestinationsFallIntoTheirClustersInTheirOrder) {
  struct Case {
    std::string name;
    std::vector<std::string> given;
    // Each group as its heading followed by its links; a "*" after a link marks it fragment-capable.
    std::vector<std::vector<std::string>> groups;
    // What firstFragmentCapableHref gives for the groups; it is empty when no link is
    // fragment-capable, as with "/plugin-tax" alone or with no entries.
    std::string first;
  };
  // The given order differs from the expected one on purpose. "/country-settings" comes in before
  // "/translations" and still lands behind it, so a cluster's own order wins; "/zeta" stays ahead
  // of "/alpha", because the others keep the order given. A cluster without entries leaves no
  // heading.
  const Case cases[] = {
      {"translations and country settings",
       {"/country-settings", "/translations"},
       {{"admin.group.localization", "/translations*", "/country-settings*"}},
       "/translations"},
      {"registers without locations", {"/registers"}, {{"admin.group.locations", "/registers*"}}, "/registers"},
      {"a destination of no cluster alone", {"/plugin-tax"}, {{"admin.group.other", "/plugin-tax"}}, ""},
      {"every cluster, then the others in the order given",
       {"/zeta", "/registers", "/country-settings", "/fiscal-device", "/alpha", "/locations", "/fiscal-register"},
       {{"admin.group.fiscal", "/fiscal-register*", "/fiscal-device*"},
        {"admin.group.locations", "/locations*", "/registers*"},
        {"admin.group.localization", "/country-settings*"},
        {"admin.group.other", "/zeta", "/alpha"}},
       "/fiscal-register"},
      {"nothing", {}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uislot::Entry> entries;
    for (const auto& k : c.given) entries.push_back(entry(k));
    auto groups = adminGroupsFor(entries);
    // Flattened to plain strings, a single comparison covers the headings, the links, their marks
    // and the order of all of them.
    std::vector<std::vector<std::string>> got;
    for (const auto& g : groups) {
      std::vector<std::string> row{g.HeadingKey};
      for (const auto& e : g.Entries) row.push_back(e.Entry.Href + (e.FragmentCapable ? "*" : ""));
      got.push_back(std::move(row));
    }
    EXPECT_EQ(got, c.groups);
    EXPECT_EQ(firstFragmentCapableHref(groups), c.first);
  }
}

class AdminPanelTest : public testing::PagesTest {
 protected:
  // The base set-up comes first, as the store is built on the fixture's database.
  void SetUp() override {
    PagesTest::SetUp();
    deps_.Settings = std::make_shared<settings::Store>(fx_->db());
  }
  // Steps on by one character after a hit, so overlapping matches count too: "aa" is found twice
  // in "aaa".
  static size_t Count(const std::string& text, std::string_view what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
};

TEST_F(AdminPanelTest, TheFirstDestinationOpensBesideTheTreeAndTheTreeFollowsTheClicks) {
  // The lookup asks the router when it is called, so the destinations registered further down are
  // seen as well.
  deps_.Routes = ::cv::pages::testing::RoutesServing([this](std::string_view href) { return router_.Serves(href); });
  registerAdmin(router_, deps_);
  registerRegisters(router_, deps_);
  registerCountrySettings(router_, deps_);
  registerTranslations(router_, deps_);
  Serve();

  EXPECT_EQ(Get("/admin", cashier_token_).status, 403) << "no destination a cashier may open";

  auto page = Get("/admin", manager_token_);
  ASSERT_EQ(page.status, 200) << page.body.substr(0, 400);
  const std::string& html = page.body;
  // Locations before localisation; the registers row is the current one and
  // its page fills the pane, without a second tree.
  size_t locations = html.find("Locations</h2>"), localization = html.find("Localization</h2>");
  ASSERT_NE(locations, std::string::npos);
  ASSERT_NE(localization, std::string::npos);
  EXPECT_LT(locations, localization);
  // The class, the link and aria-current have to stand side by side in this order, which ties the
  // current mark to the registers row and not to another one.
  EXPECT_NE(html.find("class=\"admin-tree-row current\" href=\"/registers\" aria-current=\"page\" hx-get=\"/registers\""),
            std::string::npos);
  // With hx-get directly behind href there is no room for aria-current, so this also shows that
  // the row is not the current one.
  EXPECT_NE(html.find("href=\"/country-settings\" hx-get=\"/country-settings\""), std::string::npos);
  size_t panel = html.find("id=\"admin-panel\"");
  ASSERT_NE(panel, std::string::npos);
  // Searched from the pane onwards, so markup ahead of it cannot satisfy the check.
  EXPECT_NE(html.find("data-testid=\"registers-page\"", panel), std::string::npos);
  EXPECT_EQ(Count(html, "<nav id=\"admin-tree\""), 1u);
  EXPECT_EQ(html.find("hx-swap-oob"), std::string::npos);
  EXPECT_NE(html.find("href=\"/translations\" hx-get=\"/translations\""), std::string::npos);
  EXPECT_EQ(html.find("href=\"/locations\""), std::string::npos) << "a destination not served is not offered";

  struct Case {
    std::string name, path;
    std::vector<std::string> headers;
    bool tree;  // the answer carries the tree for an out-of-band swap
  };
  // Only an HX-Request without one of the two X-CV-Admin headers gets the tree. The whole page
  // counts 0 as well, since the text looked for includes the hx-swap-oob attribute.
  const Case cases[] = {
      {"a tree row's click on registers", "/registers", {"HX-Request: true"}, true},
      {"a tree row's click on country settings", "/country-settings", {"HX-Request: true"}, true},
      {"a swap inside the destination", "/country-settings?all=1", {"HX-Request: true", "X-CV-Admin-Inline-Swap: 1"}, false},
      {"the panel's own embedding", "/registers", {"HX-Request: true", "X-CV-Admin-Embed: 1"}, false},
      {"the whole page", "/registers", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = Get(c.path, manager_token_, c.headers);
    ASSERT_EQ(res.status, 200);
    EXPECT_EQ(Count(res.body, "<nav id=\"admin-tree\" class=\"admin-tree\" aria-label=\"Administration\" hx-swap-oob=\"true\""),
              c.tree ? 1u : 0u);
    if (!c.tree) continue;
    // The tree links to paths without a query, so "/x?all=1" would be looked up as "/x"; without a
    // "?" find gives npos and the path stays whole.
    std::string bare = c.path.substr(0, c.path.find('?'));
    EXPECT_NE(res.body.find("class=\"admin-tree-row current\" href=\"" + bare + "\" aria-current=\"page\""),
              std::string::npos);
    EXPECT_EQ(Count(res.body, "aria-current=\"page\""), 1u);
    // The hyphen keeps aria-current="page" from matching. If the content is missing, the left side
    // is npos, the largest value, and the check fails.
    EXPECT_LT(res.body.find("-page\""), res.body.find("<nav id=\"admin-tree\"")) << "the content first, then the tree";
  }

  // The panel in Arabic: the tree and the embedded page both.
  auto ar = Get("/admin?lang=ar", manager_token_);
  ASSERT_EQ(ar.status, 200);
  EXPECT_NE(ar.body.find("<h2 class=\"admin-tree-heading\">المواقع</h2>"), std::string::npos);
  size_t panel_ar = ar.body.find("id=\"admin-panel\"");
  // Starting at the pane leaves out the markup before it, where a tree row could carry the same
  // word.
  EXPECT_NE(ar.body.find("الصناديق", panel_ar), std::string::npos) << "the registers page speaks the panel's language";
}

TEST_F(AdminPanelTest, ADestinationThatRefusesLeavesAnErrorCardAndALogLine) {
  deps_.Routes = ::cv::pages::testing::RoutesServing([this](std::string_view href) { return router_.Serves(href); });
  registerAdmin(router_, deps_);
  // Takes the place of the real registers page. Any signed-in user passes the route's own check,
  // so the 403 comes from the handler, once the panel already offers the destination.
  router_.Handle(
      "GET /registers",
      [](http::ResponseWriter& w, http::Request&) { http::PlainError(w, "lost the permission", 403); },
      auth::kSignedInRoute);
  Serve();
  dbtest::LogCapture log;
  auto page = Get("/admin", manager_token_);
  // The refusal stays inside the pane: the panel itself still answers 200.
  ASSERT_EQ(page.status, 200);
  size_t panel = page.body.find("id=\"admin-panel\"");
  ASSERT_NE(panel, std::string::npos);
  EXPECT_NE(page.body.find("data-testid=\"admin-panel-error\"", panel), std::string::npos);
  EXPECT_EQ(page.body.find("lost the permission"), std::string::npos) << "the destination's own text stays in the log";
  EXPECT_NE(page.body.find("data-testid=\"admin-tree\""), std::string::npos) << "the tree still shows";
  // Exactly one line, with the path, the code and the destination's text, since the page shows
  // none of that text.
  EXPECT_EQ(log.Matching("admin panel: embedding /registers failed (code 403): lost the permission").size(), 1u);
}

}  // namespace
}  // namespace cv::pages::settingscreens
