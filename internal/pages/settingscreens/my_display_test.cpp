/*
 * Posts choices to the two save routes and then reads the stored rows straight from the database,
 * so a refusal is checked both by its answer and by what it left behind. The other tests cover a
 * full disk, who may choose and on which till, and what the page shows for saved choices. The
 * manager is the one with the right to choose, the cashier the one without it.
 */
#include "internal/pages/settingscreens/my_display.h"

#include <gtest/gtest.h>

#include "internal/identity/user_display_repo.h"
#include "internal/pages/pages_fixture_test.h"
#include "internal/settings/store.h"

namespace cv::pages::settingscreens {
namespace {

class MyDisplayTest : public testing::PagesTest {
 protected:
  void SetUp() override {
    PagesTest::SetUp();
    deps_.Settings = std::make_shared<settings::Store>(fx_->db());
    registerMyDisplayPage(router_, deps_);
    Serve();
  }
  // nullopt means that there is no row, so the operator follows the till. A failed read also gives
  // nullopt, but it fails the test first.
  std::optional<std::string> Stored(const std::string& user, std::string_view key) {
    auto v = identity::UserDisplayRepo().Get(ctx_, fx_->db(), user, key);
    EXPECT_TRUE(v);
    return v ? *v : std::nullopt;
  }
  // The body a refusal should have: the English text followed by a line break.
  std::string Text(std::string_view key) { return l10n::T("en", key).str() + "\n"; }
};

// The cases share one database and run in order, so the stored column depends on the rows above
// it: after "strip_overflow" is saved, the two refused values must leave it there until the empty
// one deletes it. The run of 129 letters is one byte over the limit, and the theme of two spaces
// counts as empty once trimmed.
TEST_F(MyDisplayTest, SavesAreCheckedAndAnEmptyChoiceFollowsTheTill) {
  struct Case {
    std::string route, field, value;
    int status;
    std::string key;                    // refusal text, empty on success
    std::optional<std::string> stored;  // the row afterwards
  } cases[] = {
      {"/api/my-display/browsing-mode", "mode", " strip_overflow ", 204, "", "strip_overflow"},
      {"/api/my-display/browsing-mode", "mode", "grid", 400, "settings.my_display.error.unknown_mode", "strip_overflow"},
      {"/api/my-display/browsing-mode", "mode", std::string(129, 'a'), 400, "settings.my_display.error.invalid",
       "strip_overflow"},
      {"/api/my-display/browsing-mode", "mode", "", 204, "", std::nullopt},
      {"/api/my-display/theme", "theme", "dark", 204, "", "dark"},
      {"/api/my-display/theme", "theme", "no-such-theme", 400, "settings.my_display.error.unknown_theme", "dark"},
      {"/api/my-display/theme", "theme", "  ", 204, "", std::nullopt},
  };
  for (const auto& tc : cases) {
    // Cuts the 129-letter value down to keep the trace readable.
    SCOPED_TRACE(tc.route + " " + tc.value.substr(0, 20));
    auto res = PostForm(tc.route, manager_token_, {{tc.field, tc.value}});
    EXPECT_EQ(res.status, tc.status);
    if (tc.key.empty()) {
      EXPECT_EQ(res.body, "");
    } else {
      EXPECT_EQ(res.body, Text(tc.key));
      EXPECT_EQ(res.Header("X-CV-Response"), "refused");
    }
    // The form field and the stored key have different names for the mode but the same one for the
    // theme.
    EXPECT_EQ(Stored(manager_, tc.field == "mode" ? "sale.browsing_mode" : "theme"), tc.stored);
  }
  // The theme is a valid one and the padding alone takes the body past 4096 bytes, so the 400 can
  // come only from the size.
  auto big = PostForm("/api/my-display/theme", manager_token_, {{"theme", "dark"}, {"pad", std::string(5000, 'x')}});
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(Stored(manager_, "theme"), std::nullopt) << "a body over 4 KiB saves nothing";
}

// A choice the full disk cannot store is refused 507 with the storage text,
// where it said "Something went wrong".
TEST_F(MyDisplayTest, AFullDiskIsNamedAsTheStorageFailing) {
  FillTheDiskFor("user_display_settings");
  EXPECT_TRUE(RefusedForTheDisk(PostForm("/api/my-display/theme", manager_token_, {{"theme", "dark"}}), false));
  EXPECT_EQ(Stored(manager_, "theme"), std::nullopt);
}

// Checks the right first, then turns the same till into one that follows another and repeats the
// saves as the manager.
TEST_F(MyDisplayTest, WhoMayChooseAndWhere) {
  auto page = Get("/my-display", cashier_token_);
  EXPECT_EQ(page.status, 403);
  auto save = PostForm("/api/my-display/theme", cashier_token_, {{"theme", "dark"}});
  EXPECT_EQ(save.status, 403);
  EXPECT_EQ(save.body, Text("common.error.manager_or_admin_required"));
  EXPECT_EQ(Stored(cashier_, "theme"), std::nullopt);

  // From here on the till has a primary address, which is what makes the saves answer 409.
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.primary_url", "https://main.local:8443"));
  for (auto [route, field] : {std::pair{"/api/my-display/theme", "theme"}, {"/api/my-display/browsing-mode", "mode"}}) {
    // field is a plain character pointer, so it is compared through a std::string to match the
    // text and not the address.
    auto res = PostForm(route, manager_token_, {{field, field == std::string("mode") ? "strip_overflow" : "dark"}});
    EXPECT_EQ(res.status, 409) << route;
    EXPECT_EQ(res.body, Text("settings.my_display.error.replica_use_primary"));
  }
  // The page still opens on such a till, but its choices are switched off.
  auto replica = Get("/my-display", manager_token_);
  ASSERT_EQ(replica.status, 200);
  EXPECT_NE(replica.body.find("my-display-replica"), std::string::npos);
  EXPECT_NE(replica.body.find("<select name=\"theme\" disabled>"), std::string::npos);
}

TEST_F(MyDisplayTest, PageShowsTheSavedChoicesAndAThemeThatWentAway) {
  // Written through the repository, because the save route would refuse a theme that is not
  // available.
  ASSERT_TRUE(identity::UserDisplayRepo().Set(ctx_, fx_->db(), manager_, "theme", "gone-theme"));
  ASSERT_TRUE(identity::UserDisplayRepo().Set(ctx_, fx_->db(), manager_, "sale.browsing_mode", "all_filter_chips"));
  auto page = Get("/my-display", manager_token_);
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("gone-theme is no longer installed"), std::string::npos);
  EXPECT_NE(page.body.find("<option value=\"all_filter_chips\" selected>"), std::string::npos);
  EXPECT_NE(page.body.find("data-mode-hint=\"all_filter_chips\">"), std::string::npos) << "its hint shows";
  // The page holds the hints of the modes that are not chosen as well, marked hidden.
  EXPECT_NE(page.body.find("data-mode-hint=\"category_tabs\" hidden>"), std::string::npos);
}

}  // namespace
}  // namespace cv::pages::settingscreens
