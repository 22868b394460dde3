// The shop naming gate on the real server: which requests of whom it sends
// to "/name-shop", where the page continues, what it refuses, and the
// reminder strip.
#include "internal/pages/settingscreens/name_shop.h"

#include "internal/pages/pages_fixture_test.h"
#include "internal/pages/settingscreens/settings_display.h"
#include "internal/settings/store.h"

namespace cv::pages::settingscreens {
namespace {

// Drives the gate over HTTP, with the real settings store behind it, so a test changes a stored
// name and then looks at what the next request gets. Store and Stored go straight to that settings
// store and bypass the routes, which lets a test set up a state the form would refuse, such as a
// placeholder shop name.
class NameShopTest : public testing::PagesTest {
 protected:
  // The settings store has to be in deps_ before the routes and the gate are built from it. Naming
  // the till last means each test starts with only the shop name in question; a test that needs a
  // nameless till deletes the row itself.
  void SetUp() override {
    PagesTest::SetUp();
    deps_.Settings = std::make_shared<settings::Store>(fx_->db());
    registerNameShop(router_, deps_);
    registerShopNameNoticeUI(router_, deps_);
    // The catch-all answers "passed" for GET paths no other route takes, so that body proves a
    // request got through the gate. It handles GET alone, which is why a POST to "/reports" ends
    // in 405.
    router_.Handle(
        // A failed write shows in what the test's client reads.
        "GET /{rest...}", [](http::ResponseWriter& w, http::Request&) { (void)w.Write("passed"); },
        auth::kSignedInRoute);
    ASSERT_TRUE(router_.Err());
    // Sign-in wraps the gate and the gate wraps the router, so the gate runs after the user is
    // known and before a page handler does. Putting the gate outside sign-in would leave it unable
    // to tell a manager from a cashier.
    server_ = std::make_unique<http::testing::TestServer>(
        recoverMiddleware(auth::Middleware(deps_.AuthSvc, router_, nameShopGate(router_.AsHandler(), deps_))));
    Store("till.name", "Front");
  }
  void Store(std::string_view key, std::string_view value) { ASSERT_TRUE(deps_.Settings->Set(ctx_, key, value)); }
  // A missing row and a failed read both give "<absent>", which keeps them apart from a row that
  // holds an empty string.
  std::string Stored(std::string_view key) {
    auto v = deps_.Settings->Get(ctx_, key);
    return v && *v ? **v : "<absent>";
  }
};

TEST_F(NameShopTest, TheGateSendsOnlyAManagersPageNavigations) {
  // The lower case and the trailing space are deliberate: the first case below still expects a
  // redirect, so placeholders are matched regardless of case and outer spaces.
  Store("store.name", "my store ");
  const std::string doc = "Accept: text/html,application/xhtml+xml";
  struct Case {
    std::string name;
    bool manager;
    std::string path;
    std::vector<std::string> headers;
    int status;
    std::string redirect;  // Location or HX-Redirect; "" when the request passes
  };
  // A document load is answered with 303 and Location. A shell navigation gets 200 with
  // HX-Redirect and an empty body, because a browser follows a 303 inside a scripted request by
  // itself and htmx would never see it. The query of the guarded path is percent-encoded, "?" as
  // %3F and "=" as %3D, so it stays inside next.
  const Case cases[] = {
      {"a manager's document load", true, "/reports", {doc}, 303, "/name-shop?next=%2Freports"},
      {"a kept query", true, "/reports?tab=day", {doc}, 303, "/name-shop?next=%2Freports%3Ftab%3Dday"},
      {"a shell navigation", true, "/reports", {"HX-Request: true", "HX-Boosted: TRUE", "CV-Shell-Nav: 1"}, 200,
       "/name-shop?next=%2Freports"},
      {"an htmx fragment", true, "/reports", {doc, "HX-Request: true"}, 200, ""},
      {"boosted without the shell header", true, "/reports", {doc, "HX-Request: true", "HX-Boosted: true"}, 200, ""},
      {"an image", true, "/reports", {doc, "Sec-Fetch-Dest: image"}, 200, ""},
      {"no text/html accepted", true, "/reports", {"Accept: */*"}, 200, ""},
      {"the sale screen", true, "/", {doc}, 200, ""},
      {"an exempt path", true, "/report-issue", {doc}, 200, ""},
      {"help", true, "/help", {doc}, 200, ""},
      {"a help topic", true, "/help/sign-in", {doc}, 200, ""},
      {"under /api/", true, "/api/things", {doc}, 200, ""},
      {"under /ui/", true, "/ui/chip", {doc}, 200, ""},
      {"the shop-move approval", true, "/settings/cloud/move/abc", {doc}, 200, ""},
      {"a cashier", false, "/reports", {doc}, 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = Get(c.path, c.manager ? manager_token_ : cashier_token_, c.headers);
    EXPECT_EQ(res.status, c.status) << res.body;
    if (c.redirect.empty()) {
      EXPECT_EQ(res.body, "passed");
    } else if (c.status == 303) {
      EXPECT_EQ(res.Header("Location"), c.redirect);
    } else {
      EXPECT_EQ(res.Header("HX-Redirect"), c.redirect);
      EXPECT_EQ(res.body, "");
    }
  }
  // A POST is never sent anywhere.
  EXPECT_EQ(PostForm("/reports", manager_token_, {}, {"Origin: " + Origin(), doc}).status, 405);

  // A till without a store.name row is not asked for a shop name; a till without a name is.
  ASSERT_TRUE(fx_->db().Exec(ctx_, "DELETE FROM settings WHERE key = 'store.name'"));
  EXPECT_EQ(Get("/reports", manager_token_, {doc}).body, "passed");
  // With the shop row already gone, only the till's name is missing now, and that alone is enough
  // for a redirect.
  ASSERT_TRUE(fx_->db().Exec(ctx_, "DELETE FROM settings WHERE key = 'till.name'"));
  EXPECT_EQ(Get("/reports", manager_token_, {doc}).status, 303);
  // A till that follows a main till is never asked.
  Store("sync.primary_url", "https://192.0.2.1:8080");
  // The till's name is still absent here, so it is the main till's address that lets the request
  // pass.
  EXPECT_EQ(Get("/reports", manager_token_, {doc}).body, "passed");
}

TEST_F(NameShopTest, TheContinuationStaysOnThisTill) {
  // Browsers read "/\" like "//", which would lead to another host. A line feed could split the
  // Location header, and U+0085 is a line-breaking control character outside ASCII. The page's own
  // path is refused with or without a query, since continuing there would lead back to the form.
  const std::pair<std::string, std::string> cases[] = {
      {"/reports?tab=day", "/reports?tab=day"},
      {"", "/settings"},
      {"https://evil.example/x", "/settings"},
      {"//evil.example/x", "/settings"},
      {"/\\evil.example", "/settings"},
      {"/reports\nSet-Cookie: x", "/settings"},
      {"/reports\u0085", "/settings"},
      {"/name-shop", "/settings"},
      {"/name-shop?next=/x", "/settings"},
      {"reports", "/settings"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(safeNameShopNext(in), want) << in;
}

TEST_F(NameShopTest, ThePageAsksForWhatIsMissingAndContinues) {
  Store("store.name", "My Store");
  ASSERT_TRUE(fx_->db().Exec(ctx_, "DELETE FROM settings WHERE key = 'till.name'"));
  // The gate lets cashiers by, so the page has to refuse them itself.
  EXPECT_EQ(Get("/name-shop", cashier_token_).status, 403);
  auto page = Get("/name-shop?next=%2Freports%3Ftab%3Dday", manager_token_);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Name your shop and this till"), std::string::npos);
  EXPECT_NE(page.body.find("value=\"/reports?tab=day\""), std::string::npos);

  std::vector<std::string> origin = {"Origin: " + Origin()};
  // Both fields are wrong at once: the shop name is still the placeholder and the till name is 61
  // characters, one over the limit. Both messages must appear in the same answer, and neither
  // value may be stored.
  auto bad = PostForm("/name-shop", manager_token_,
                      {{"next", "/reports?tab=day"}, {"store_name", "My Store"}, {"till_name", std::string(61, 't')}},
                      origin);
  EXPECT_EQ(bad.status, 422);
  EXPECT_NE(bad.body.find("Enter your shop’s name"), std::string::npos);
  EXPECT_NE(bad.body.find("up to 60 characters"), std::string::npos);
  EXPECT_NE(bad.body.find("aria-invalid=\"true\""), std::string::npos);
  EXPECT_EQ(Stored("store.name"), "My Store");
  EXPECT_EQ(Stored("till.name"), "<absent>");

  // The spaces around both names check that they are trimmed before they are stored.
  auto ok = PostForm("/name-shop", manager_token_,
                     {{"next", "/reports?tab=day"}, {"store_name", " Rosa's Bakery "}, {"till_name", " Front "}}, origin);
  EXPECT_EQ(ok.status, 303);
  EXPECT_EQ(ok.Header("Location"), "/reports?tab=day");
  EXPECT_EQ(Stored("store.name"), "Rosa's Bakery");
  EXPECT_EQ(Stored("till.name"), "Front");
  // Exactly one row for each name also shows that the refused attempt above was not audited as a
  // change.
  EXPECT_EQ(AuditRows("store_name_changed").size(), 1u);
  EXPECT_EQ(AuditRows("till_name_changed").size(), 1u);

  // With nothing left to ask, the page does not draw the form and goes straight to next.
  auto again = Get("/name-shop?next=%2Freports", manager_token_);
  EXPECT_EQ(again.status, 303);
  EXPECT_EQ(again.Header("Location"), "/reports");
}

TEST_F(NameShopTest, TheReminderShowsOnlyToManagersAwayFromSelling) {
  Store("store.name", "Corvane Store");
  auto shown = Get("/ui/shop-name-notice", manager_token_, {"HX-Current-URL: http://127.0.0.1/reports"});
  EXPECT_EQ(shown.status, 200);
  EXPECT_NE(shown.body.find("role=\"status\""), std::string::npos);
  EXPECT_NE(shown.body.find("dismiss-shop-name-notice"), std::string::npos);
  EXPECT_EQ(Get("/ui/shop-name-notice", cashier_token_).body, "");
  EXPECT_EQ(Get("/ui/shop-name-notice", manager_token_, {"HX-Current-URL: http://127.0.0.1/"}).body, "");
  // Without HX-Current-URL the Referer decides, and its query must not keep it from matching
  // "/name-shop".
  EXPECT_EQ(Get("/ui/shop-name-notice", manager_token_, {"Referer: http://127.0.0.1/name-shop?next=%2F"}).body, "");
  Store("store.name", "Rosa's Bakery");
  EXPECT_EQ(Get("/ui/shop-name-notice", manager_token_).body, "");
}

}  // namespace
}  // namespace cv::pages::settingscreens
