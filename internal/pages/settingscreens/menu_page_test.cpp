/*
 * Drives the menu and the hidden tiles page over HTTP as a cashier and as an administrator, and
 * reads the results from the returned HTML and the settings store. SetUp registers a small route
 * for nearly all core destinations, because the menu leaves out what the router does not serve.
 * Tests then change the amendments or the settings and fetch the pages again.
 */
#include "internal/pages/settingscreens/menu_page.h"

#include <gtest/gtest.h>

#include <regex>

#include "internal/render/icons.h"
#include "internal/pages/fake_plugins_test.h"
#include "internal/pages/pages_fixture_test.h"
#include "internal/settings/store.h"

namespace cv::pages::settingscreens {
namespace {

class MenuPageTest : public ::cv::pages::testing::PagesTest {
 protected:
  // The order matters: the store, the fake plug-ins and the base items are set before the menus
  // are built, and the routes are registered before Serve.
  void SetUp() override {
    PagesTest::SetUp();
    deps_.Settings = std::make_shared<settings::Store>(fx_->db());
    deps_.Pm = pm_;
    deps_.BaseMenuItems = BaseMenu();
    deps_.buildMenus(ctx_);
    // The destinations stand in for their screens: the menu lists what the till serves.
    for (const auto& e : uislot::CoreMenu()) {
      // This destination gets no route, so the setup holds one core entry that the router's check
      // keeps off the menu.
      if (e.Href == "/report-issue") continue;
      // A failed write shows in what the test's client reads.
      router_.Handle("GET " + e.Href, [](http::ResponseWriter& w, http::Request&) { (void)w.Write("x"); },
                     auth::kSignedInRoute);
    }
    registerMenu(router_, deps_);
    registerMenuLayoutSettings(router_, deps_);
    Serve();
  }
  // Returns the tile addresses in page order. The pattern needs data-href right after data-testid,
  // so moving attributes in the template empties this list. A wrong status is reported but does
  // not stop the test.
  std::vector<std::string> Tiles(const std::string& token) {
    auto page = Get("/menu", token);
    EXPECT_EQ(page.status, 200);
    std::vector<std::string> out;
    std::regex tile("data-testid=\"menu-tile\" data-href=\"([^\"]+)\"");
    for (std::sregex_iterator it(page.body.begin(), page.body.end(), tile), end; it != end; ++it) out.push_back((*it)[1]);
    return out;
  }
  // Gives the raw stored text. A failed read and a setting that was never written both come back
  // as an empty string, while an emptied set reads "[]".
  std::string Restored() {
    auto v = deps_.Settings->Get(ctx_, "menu.restored_keys");
    return v && *v ? **v : "";
  }
  // Shared with deps_.Pm, so a test can change the installed plug-ins and amendments through it
  // after SetUp. The initializer runs before SetUp, which hands it over.
  std::shared_ptr<::cv::pages::testing::FakePlugins> pm_ = std::make_shared<::cv::pages::testing::FakePlugins>();
};

// The cashier's tiles are compared as a whole list, order included; for the administrator only the
// presence or absence of single tiles is checked.
TEST_F(MenuPageTest, TilesFollowTheOperatorsRights) {
  EXPECT_EQ(Tiles(cashier_token_), (std::vector<std::string>{"/shifts", "/journal", "/orders", "/open-orders", "/help"}))
      << "no administration tile while none of its destinations is visible";
  auto admin = Tiles(admin_token_);
  EXPECT_NE(std::find(admin.begin(), admin.end(), "/admin"), admin.end());
  EXPECT_NE(std::find(admin.begin(), admin.end(), "/items"), admin.end());
  EXPECT_EQ(std::find(admin.begin(), admin.end(), "/country-settings"), admin.end())
      << "administration destinations open from the administration panel";
  EXPECT_EQ(std::find(admin.begin(), admin.end(), "/fiscal-register"), admin.end());
}

// Sets the amendments on deps_ directly, without a plug-in or a reload. Of the cashier's five
// tiles, the first two move into "nav.orders" and the fourth into "nav.help", so the page should
// show two headings and not one per tile.
TEST_F(MenuPageTest, AmendedTilesKeepTheirCoreLabelIconAndGroups) {
  deps_.MenuAmendments = std::make_shared<const std::vector<uislot::Amendment>>(std::vector<uislot::Amendment>{
      {.PluginID = "p", .Slot = "menu", .Key = "/help", .LabelKey = "no.such.key", .Icon = "no-such-icon"},
      {.PluginID = "p", .Slot = "menu", .Key = "/shifts", .Group = "nav.orders"},
      {.PluginID = "p", .Slot = "menu", .Key = "/journal", .Group = "nav.orders"},
      {.PluginID = "p", .Slot = "menu", .Key = "/open-orders", .Group = "nav.help"},
  });
  auto page = Get("/menu", cashier_token_);
  ASSERT_EQ(page.status, 200);
  // The expected text joins the address, the icon and the label, so it fails if either fallback is
  // not used.
  EXPECT_NE(page.body.find("data-href=\"/help\">" + render::iconHTML("help") + "<span>Help</span>"), std::string::npos)
      << "an untranslated label and an unknown icon fall back to the core ones";
  std::regex heading("<h2 class=\"menu-group-heading\">([^<]+)</h2>");
  std::vector<std::string> headings;
  for (std::sregex_iterator it(page.body.begin(), page.body.end(), heading), end; it != end; ++it) headings.push_back((*it)[1]);
  EXPECT_EQ(headings, (std::vector<std::string>{"Orders", "Help"})) << "one heading per run of a group";
}

// Walks one tile through hide, restore and hide again, with each step building on the state the
// last one left.
TEST_F(MenuPageTest, RestoreAndHideAgainEditTheRestoredKeys) {
  pm_->installed = {{.ID = "layout.cafe", .Name = "Cafe layout", .IsActive = true}};
  // The three amendments cover a hidden menu tile, a menu tile that is only reordered, and a hide
  // in another slot that must not reach the menu's page.
  pm_->amendments = {{.PluginID = "layout.cafe", .Slot = "menu", .Key = "/journal", .Hide = true},
                     {.PluginID = "layout.cafe", .Slot = "menu", .Key = "/help", .Order = 5},
                     {.PluginID = "layout.cafe", .Slot = "rail", .Key = "/orders", .Hide = true}};
  // The fake's amendments changed after SetUp, so they have to be loaded again to take effect.
  deps_.ReloadMenuAmendments(ctx_);
  auto hidden = Tiles(admin_token_);
  EXPECT_EQ(std::find(hidden.begin(), hidden.end(), "/journal"), hidden.end());

  auto page = Get("/settings/menu", admin_token_);
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("data-key=\"/journal\""), std::string::npos);
  EXPECT_NE(page.body.find("Cafe layout"), std::string::npos);
  EXPECT_EQ(page.body.find("data-key=\"/orders\""), std::string::npos) << "a rail amendment is not a menu tile's";
  EXPECT_NE(page.body.find("menu-layout-amended"), std::string::npos);

  // The spaces around the key check that it is trimmed, and the second round that a repeated
  // restore is accepted and changes nothing.
  for (int i = 0; i < 2; ++i) {
    auto res = PostForm("/api/settings/menu/restore", admin_token_, {{"key", " /journal "}});
    EXPECT_EQ(res.status, 303);
    EXPECT_EQ(res.Header("Location"), "/settings/menu");
  }
  EXPECT_EQ(Restored(), "[\"/journal\"]") << "restoring twice keeps one entry";
  auto back = Tiles(admin_token_);
  EXPECT_NE(std::find(back.begin(), back.end(), "/journal"), back.end()) << "the restored tile shows at once";

  // "/help" is amended but not hidden, so there is nothing to restore and the request is sent back
  // with an error code.
  auto unknown = PostForm("/api/settings/menu/restore", admin_token_, {{"key", "/help"}});
  EXPECT_EQ(unknown.status, 303);
  EXPECT_EQ(unknown.Header("Location"), "/settings/menu?err=menulayout.error.unknown_key");

  EXPECT_EQ(PostForm("/api/settings/menu/rehide", admin_token_, {{"key", "/journal"}}).status, 303);
  EXPECT_EQ(Restored(), "[]");
  // The routes let a signed-in cashier through, so these refusals come from the check inside the
  // handlers.
  EXPECT_EQ(PostForm("/api/settings/menu/restore", cashier_token_, {{"key", "/journal"}}).status, 403);
  EXPECT_EQ(Get("/settings/menu", cashier_token_).status, 403);
}

// The setting is changed between requests on one running server, which works because the menu
// reads it anew for each page. The first case lists "en" before "ar" yet expects "ar" first: the
// buttons do not follow the order of the setting.
TEST_F(MenuPageTest, LanguageButtonsNameEachLanguageInItself) {
  struct langCase {
    const char* staff;
    std::vector<std::string> want;  // "code name" per button, in order
  };
  const langCase cases[] = {
      {"en,ar,fa,tr", {"ar العربية", "en English", "fa فارسی", "tr Türkçe"}},
      {"en,tr", {"en English", "tr Türkçe"}},
      {"en", {}},  // one language leaves nothing to switch to
  };
  // The back-reference makes the lang attribute repeat the code in the link, so a button whose two
  // codes differ is not counted.
  std::regex button("href=\"/menu\\?lang=([a-z]+)\" lang=\"\\1\"[^>]*data-testid=\"menu-lang\">([^<]+)</a>");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.staff);
    ASSERT_TRUE(deps_.Settings->Set(ctx_, "store.staff_locales", c.staff));
    auto page = Get("/menu", cashier_token_);
    ASSERT_EQ(page.status, 200);
    std::vector<std::string> got;
    for (std::sregex_iterator it(page.body.begin(), page.body.end(), button), end; it != end; ++it) {
      got.push_back((*it)[1].str() + " " + (*it)[2].str());
    }
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace cv::pages::settingscreens
