/*
 * Sends real HTTPS requests to the fixture's till, with the network browser replaced by a fake
 * that gives prepared replies. The tests compare status and body for a manager, a cashier or
 * nobody signed in, and look at the fake's recorded queries to tell a refusal from a search
 * without finds. The join notice is fed separately, through the browse function of JoinWatch.
 * SetUp installs the hooks and registers the routes before the server starts; TearDown puts the
 * hooks back.
 */
#include "internal/pages/fleet/discovery_routes.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/discovery/fake_browser_test.h"
#include "internal/discovery/scan.h"
#include "internal/fleet/join_watch.h"
#include "internal/fleet/verification.h"
#include "internal/pages/fleet/fleet_fixture_test.h"
#include "internal/pages/pair_rate_limiter.h"

namespace cv::pages::fleet {
namespace {

using namespace std::chrono_literals;
using testing::Answer;

discovery::MDNSAnswer announced(std::string id, std::string ip, std::string name = "Corner") {
  return {.full_name = id + "._corvane-sync._tcp.local.", .ipv4 = ip, .port = 8080,
          .txt = {"v=1", "name=" + name, "id=" + id, "link=1"}};
}

class DiscoveryRoutesTest : public testing::FleetTest {
 protected:
  void SetUp() override {
    FleetTest::SetUp();
    own_ = cv::fleet::LANTillID(ctx_, fx_->db()).value();
    // IPv6 is reported as unsupported whatever the machine running the test has. The hooks in
    // place before are kept for TearDown.
    saved_ = discovery::SetHooksForTest({.till_browser = browser_, .ipv6_supported = [] { return false; }});
    links_.JoinWatch = std::make_shared<cv::fleet::JoinWatch>(deps_.Settings);
    registerDiscoveryAPI(router_, deps_, limiter_);
    registerJoinNoticeUI(router_, deps_, links_);
    ServeBoth();
  }
  void TearDown() override {
    discovery::SetHooksForTest(saved_);
    FleetTest::TearDown();
  }
  // Call uses TLS by default, so the Origin names the https address of the same server.
  Answer As(const std::string& token, const std::string& method, const std::string& path) {
    return Call(method, path, "", {Cookie(token), "Origin: " + BaseURL(true)});
  }
  std::string own_;
  // The first reply is empty, so the first search finds nothing.
  std::shared_ptr<discovery::FakeBrowser> browser_ = std::make_shared<discovery::FakeBrowser>(
      std::vector<discovery::BrowseReply>{{}, {{announced("ME", "10.0.0.9"), announced("main-1", "10.0.0.2")}}});
  discovery::Hooks saved_;
  // Five requests in 60 s, the number the setup test uses up. Each test has its own fixture
  // object, so no count carries over.
  std::shared_ptr<pairRateLimiter> limiter_ = std::make_shared<pairRateLimiter>(60s, 5);
};

TEST_F(DiscoveryRoutesTest, TheSearchAnswersTheOtherMainTills) {
  EXPECT_EQ(As(cashier_token_, "GET", "/api/sync/discover-primaries").status, 403);
  EXPECT_TRUE(browser_->Queries().empty()) << "refused before any search";
  Answer nothing = As(manager_token_, "GET", "/api/sync/discover-primaries");
  ASSERT_EQ(nothing.status, 200) << nothing.body;
  EXPECT_EQ(nlohmann::json::parse(nothing.body), nlohmann::json::parse(R"({"data":{"primaries":[]},"error":null})"));
  // The second answer holds this till itself beside another main till.
  browser_ = std::make_shared<discovery::FakeBrowser>(std::vector<discovery::BrowseReply>{
      {{announced(own_, "10.0.0.9"), announced("main-1", "10.0.0.2")}}});
  // The returned hooks are dropped on purpose: saved_ still holds those from before SetUp, and
  // TearDown needs exactly these.
  discovery::SetHooksForTest({.till_browser = browser_, .ipv6_supported = [] { return false; }});
  Answer found = As(manager_token_, "GET", "/api/sync/discover-primaries");
  auto list = nlohmann::json::parse(found.body)["data"]["primaries"];
  // Two tills were announced and one is left, since own_ is filtered out. The TXT text "link=1"
  // comes back as the number 1.
  ASSERT_EQ(list.size(), 1u) << found.body;
  EXPECT_EQ(list[0], (nlohmann::json{{"name", "Corner"}, {"till_id", "main-1"}, {"base_url", "http://10.0.0.2:8080"},
                                     {"link", 1}}));
  // The fake was replaced after the first search, so this counts the second one alone.
  ASSERT_EQ(browser_->Queries().size(), 1u);
  EXPECT_EQ(browser_->Queries()[0].timeout, 4s);

  // The bridge answers although the fake browser is still installed. It is not one of the hooks
  // TearDown puts back, so restore has to take it out.
  auto restore = discovery::SetNativeBridge(discovery::NativeBridge{
      .Browse = [](std::string_view, int64_t) { return std::string(R"({"error":"local_network_denied"})"); }});
  Answer denied = As(manager_token_, "GET", "/api/sync/discover-primaries");
  restore();
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(nlohmann::json::parse(denied.body)["error"]["code"], "local_network_denied");
}

// The fixture's till has staff, so the first-run gate redirects to the login. The client does not
// follow redirects, which leaves the 303 visible. Five refusals still fill the limiter, and the
// sixth request gets 429 without reaching the gate.
TEST_F(DiscoveryRoutesTest, TheSetupSearchIsForTheFirstRunOnly) {
  for (int i = 0; i < 5; ++i) {
    Answer a = Call("GET", "/api/setup/discover-primaries", "", {});
    EXPECT_EQ(a.status, 303) << "staff have PINs already";
    EXPECT_NE(a.headers.find("Location: /login"), std::string::npos);
  }
  Answer sixth = Call("GET", "/api/setup/discover-primaries", "", {});
  EXPECT_EQ(sixth.status, 429);
  EXPECT_EQ(nlohmann::json::parse(sixth.body)["error"], "too many requests");
  EXPECT_TRUE(browser_->Queries().empty());
}

TEST_F(DiscoveryRoutesTest, TheJoinNoticeOffersTheMainTillFound) {
  auto notice = [&] { return As(manager_token_, "GET", "/ui/join-notice"); };
  EXPECT_EQ(notice().body, "") << "nothing found yet";
  // Replaces the watch's network search; Tick then runs it at once instead of on the timer. The
  // name mixes markup and two scripts to show that it is escaped inside its own element.
  links_.JoinWatch->browse = [](const Context&, std::chrono::nanoseconds) -> Result<std::vector<cv::fleet::Candidate>> {
    return std::vector<cv::fleet::Candidate>{{.Name = "<i>Köşe</i> دكان", .TillID = "main-1", .BaseURL = "http://10.0.0.2:8080"}};
  };
  links_.JoinWatch->Tick(ctx_);
  Answer shown = notice();
  ASSERT_EQ(shown.status, 200);
  EXPECT_NE(shown.body.find("<bdi class=\"join-notice-name\">&lt;i&gt;Köşe&lt;/i&gt; دكان</bdi>"), std::string::npos)
      << shown.body;
  EXPECT_NE(shown.body.find("name=\"base_url\" value=\"http://10.0.0.2:8080\""), std::string::npos) << shown.body;
  EXPECT_EQ(shown.body.find("replace_local_data"), std::string::npos) << "no sales here";
  EXPECT_EQ(As(cashier_token_, "GET", "/ui/join-notice").body, "") << "only for who may manage the fleet";

  // One sale is enough to bring up the warning and the required consent to replace local data.
  ASSERT_TRUE(fx_->db().Exec(ctx_, "INSERT INTO sales (id, receipt_no, subtotal, total, created_at) VALUES "
                                   "('s1', 'A-1', 100, 100, '2026-03-14T10:00:00Z')"));
  Answer with_sales = notice();
  EXPECT_NE(with_sales.body.find("data-testid=\"join-notice-warning\""), std::string::npos);
  EXPECT_NE(with_sales.body.find("name=\"replace_local_data\" value=\"1\" required"), std::string::npos)
      << with_sales.body;

  ASSERT_TRUE(fx_->db().Exec(ctx_, "INSERT INTO tills (id, name) VALUES ('t1', 'Bar')"));
  EXPECT_EQ(notice().body, "") << "a main till with followers joins nobody";
  // The till has to go again, or the last check would find an empty notice because of it and not
  // because of the dismissal.
  ASSERT_TRUE(fx_->db().Exec(ctx_, "DELETE FROM tills"));
  EXPECT_EQ(As(cashier_token_, "POST", "/ui/join-notice/dismiss").status, 403);
  Answer dismissed = As(manager_token_, "POST", "/ui/join-notice/dismiss");
  EXPECT_EQ(dismissed.status, 200);
  EXPECT_EQ(dismissed.body, "");
  EXPECT_EQ(deps_.Settings->Get(ctx_, "sync.join_banner_dismissed").value().value_or(""), "1");
  EXPECT_EQ(notice().body, "") << "dismissed for good";
}

}  // namespace
}  // namespace cv::pages::fleet
