// The wizard's update step against a releases service on loopback. No case
// here offers an install that could run: that would replace the test program.
#include <stdlib.h>

#include "internal/pages/settingscreens/setup.h"
#include "internal/pages/settings_fixture_test.h"
#include "internal/updates/fake_releases_test.h"
#include "internal/updates/updates.h"

namespace cv::pages::settingscreens {
namespace {

using testing::ShownText;

// Drives the check and apply routes through the served router, with environment variables pointing
// the release lookup at a fake service the fixture owns. SetUp first makes the till look fresh,
// then registers the wizard's routes and starts serving. updates::ResetForTest runs before and
// after a test, so what the updates code remembers does not leak into the next one.
class SetupUpdateTest : public testing::SettingsTest {
 protected:
  void SetUp() override {
    SettingsTest::SetUp();
    setenv("CV_UPDATE_RELEASES_URL", fake_.Base().c_str(), 1);
    setenv("CV_UPDATE_RELEASE_KEYS", fake_.KeyHex().c_str(), 1);
    updates::ResetForTest();
    auto& repo = deps_.AuthSvc->Repo();
    // The till counts as fresh while these users are inactive; the sign-in test below turns it
    // into a set-up till by activating the admin alone.
    for (const auto& id : {cashier_, manager_, admin_}) ASSERT_TRUE(repo.SetUserActive(ctx_, repo.handle(), id, false));
    registerSetup(router_, deps_, plugins_, sale_services_, *deps_.AuthSvc);
    Serve();
  }
  void TearDown() override {
    unsetenv("CV_UPDATE_RELEASES_URL");
    unsetenv("CV_UPDATE_RELEASE_KEYS");
    // Only one test sets this variable; clearing it here keeps the switch from reaching later
    // tests even when that test fails halfway.
    unsetenv("CV_UPDATE_CHECK");
    updates::ResetForTest();
    SettingsTest::TearDown();
  }
  updates::testing::FakeReleases fake_;
};

TEST_F(SetupUpdateTest, OffersANewerReleaseAndNeverBlocksTheSetup) {
  auto check = [&] { return PostForm("/api/setup/update-check", "", {}); };
  auto unreachable = check();
  EXPECT_EQ(unreachable.status, 200);
  EXPECT_EQ(unreachable.body, "") << "no answer from the release service shows nothing";

  // The version carries markup on purpose: it must reach the page as "&lt;b&gt;", which shows the
  // banner escapes it.
  fake_.SetRelease("0.37.0-<b>", nlohmann::json::array());
  auto offer = check();
  EXPECT_EQ(offer.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(ShownText(offer.body), "A newer version of Corvane is available. Update before you set up the till? "
                                   "(v0.37.0-&lt;b&gt;) Update now");
  EXPECT_NE(offer.body.find(R"(hx-post="/api/setup/update-apply" hx-target="#setup-update-check")"), std::string::npos);

  setenv("CV_UPDATE_CHECK", "false", 1);
  EXPECT_EQ(check().body, "") << "checks switched off show nothing";
  // Pressed after the release was withdrawn: up to date, and nothing installed.
  fake_.SetRelease("0.36.3", nlohmann::json::array());
  // Checks are still switched off here, yet apply answers, because that handler does not ask
  // updates::Enabled.
  auto apply = PostForm("/api/setup/update-apply", "", {});
  EXPECT_EQ(apply.status, 200);
  EXPECT_EQ(ShownText(apply.body), "✓ Up to date (v0.36.3)");
}

TEST_F(SetupUpdateTest, ASetUpTillIsSentToSignIn) {
  auto& repo = deps_.AuthSvc->Repo();
  ASSERT_TRUE(repo.SetUserActive(ctx_, repo.handle(), admin_, true));
  for (std::string path : {"/api/setup/update-check", "/api/setup/update-apply"}) {
    auto res = PostForm(path, "", {});
    EXPECT_EQ(res.status, 303) << path;
    EXPECT_EQ(res.Header("Location"), "/login") << path;
  }
  // No hits shows that the redirect comes before the release lookup on both routes.
  EXPECT_EQ(fake_.Hits("/releases/latest"), 0);
}

}  // namespace
}  // namespace cv::pages::settingscreens
