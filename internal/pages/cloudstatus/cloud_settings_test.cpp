// The cloud switches on the real server: what each accepts, who may, the
// manager's PIN, the audit rows, and that a page of another site changes
// nothing.
#include "internal/pages/cloudstatus/cloud_settings.h"

#include <nlohmann/json.hpp>

#include "internal/pages/next_steps.h"
#include "internal/pages/pages_fixture_test.h"
#include "internal/settings/store.h"

namespace cv::pages::cloudstatus {
namespace {

// Registers all three switches on one server, plus a route of its own that makes the state of the
// next-steps card readable.
class CloudSettingsTest : public testing::PagesTest {
 protected:
  void SetUp() override {
    PagesTest::SetUp();
    deps_.Settings = std::make_shared<settings::Store>(fx_->db());
    registerRegistrationStop(router_, deps_);
    registerCloudStaffBreakdownSetting(router_, deps_);
    registerNextStepsUI(router_, deps_);
    // Reduces the card to one word: "none" without a card, "products" when its TillMaster is set,
    // and "card" otherwise. The view is built from a real request, so the signed-in user counts.
    router_.Handle(
        "GET /test/next-steps",
        [this](http::ResponseWriter& w, http::Request& r) {
          auto card = nextStepsView(r, deps_);
          // A failed write shows in what the test's client reads.
          (void)w.Write(!card ? "none" : card->TillMaster ? "products" : "card");
        },
        auth::kSignedInRoute);
    Serve();
  }
  // Gives "<absent>" for a missing key and also for a failed read, so neither can be mistaken for
  // a stored empty value.
  std::string Stored(std::string_view key) {
    auto v = deps_.Settings->Get(ctx_, key);
    return v && *v ? **v : "<absent>";
  }
};

TEST_F(CloudSettingsTest, RegistrationStopTakesZeroOrOneFromAManagerOrWithAPIN) {
  // The field is matched as exact text, so "01" fails although it equals 1 as a number, and "true"
  // fails although that is the very word that gets stored.
  for (std::string bad : {"true", "2", "", "01"}) {
    auto res = PostForm("/api/settings/registration-stop", manager_token_, {{"stop", bad}});
    EXPECT_EQ(res.status, 400) << bad;
  }
  EXPECT_EQ(Stored("registration.stopped"), "<absent>");

  // Without a PIN the cashier's post changes nothing. The prompt must carry stop=1 along, or the
  // approved post would arrive without the choice.
  auto prompt = PostForm("/api/settings/registration-stop", cashier_token_, {{"stop", "1"}});
  EXPECT_EQ(prompt.Header("X-CV-Response"), "elevation-prompt");
  EXPECT_NE(prompt.body.find("Stop this till sending usage facts to the cloud."), std::string::npos);
  EXPECT_NE(prompt.body.find("name=\"stop\" value=\"1\""), std::string::npos) << prompt.body;
  EXPECT_EQ(Stored("registration.stopped"), "<absent>");

  // The same post with the manager's PIN goes through while the cashier stays signed in. The audit
  // row therefore names two people: the approver as actor and the cashier as the one who was
  // blocked.
  auto approved = PostForm("/api/settings/registration-stop", cashier_token_, {{"stop", "1"}, {"override_pin", "2222"}});
  EXPECT_EQ(approved.status, 200);
  EXPECT_EQ(approved.Header("X-CV-Response"), "ok");
  EXPECT_EQ(Stored("registration.stopped"), "true");
  auto stopped = AuditRows("registration_stopped");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].ActorID, manager_) << "the approver acts";
  EXPECT_EQ(stopped[0].BlockedActorID, cashier_);
  EXPECT_EQ(nlohmann::json::parse(stopped[0].DataJSON)["stopped"], true);

  // A manager needs no PIN. Resuming writes "false" over the stored "true", and its audit row has
  // an action of its own.
  auto resumed = PostForm("/api/settings/registration-stop", manager_token_, {{"stop", "0"}});
  EXPECT_LT(resumed.status, 300);
  EXPECT_EQ(Stored("registration.stopped"), "false");
  ASSERT_EQ(AuditRows("registration_resumed").size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(AuditRows("registration_resumed")[0].DataJSON)["stopped"], false);
}

TEST_F(CloudSettingsTest, StaffBreakdownReadsOnlyTheWordsOfASwitch) {
  struct Case {
    std::string value;
    int status;
    std::string stored;
  };
  // Spelling and case must match: "on" is taken and "ON" is not. A direct save answers 204,
  // whereas the save approved by PIN in the test above answers 200.
  const Case cases[] = {{"1", 204, "true"},   {"on", 204, "true"},  {"true", 204, "true"}, {"0", 204, "false"},
                        {"off", 204, "false"}, {"false", 204, "false"}, {"ON", 400, "<absent>"}, {"yes", 400, "<absent>"},
                        {"", 400, "<absent>"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // The row is deleted before each case; otherwise a refused value such as "yes" would find the
    // "false" of an earlier case and not "<absent>".
    ASSERT_TRUE(fx_->db().Exec(ctx_, "DELETE FROM settings WHERE key = 'reports.cloud_staff_breakdown'"));
    auto res = PostForm("/api/settings/cloud-staff-breakdown", manager_token_, {{"enabled", c.value}});
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(Stored("reports.cloud_staff_breakdown"), c.stored);
  }
  auto rows = AuditRows("cloud_staff_breakdown_changed");
  // Six of the nine values are accepted and each leaves one row, so the three refused ones left
  // none.
  ASSERT_EQ(rows.size(), 6u);
  // Of the six rows, those for "1", "on" and "true" count here. The comparison is with the text
  // "true", so a JSON boolean would not match.
  int on = 0;
  for (const auto& row : rows) on += nlohmann::json::parse(row.DataJSON)["enabled"] == "true";
  EXPECT_EQ(on, 3) << "the value as text";
  // There is no prompt for a PIN on this switch: a cashier is refused outright.
  EXPECT_EQ(PostForm("/api/settings/cloud-staff-breakdown", cashier_token_, {{"enabled", "1"}}).status, 403);
}

TEST_F(CloudSettingsTest, OnlyAManagerDismissesTheNextStepsCard) {
  // Starts from a pending card, so the cashier's refused attempt can be seen to leave the value as
  // it was.
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "cloudsync.next_steps", "pending:till"));
  EXPECT_EQ(PostForm("/ui/next-steps/dismiss", cashier_token_, {}).status, 403);
  EXPECT_EQ(Stored("cloudsync.next_steps"), "pending:till");
  auto res = PostForm("/ui/next-steps/dismiss", manager_token_, {});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "");
  EXPECT_EQ(Stored("cloudsync.next_steps"), "done");
}

// Walks one stored value through its states. The part before the colon says whether the card waits
// or shows, and the part after it names the catalogue's master, which the entitlement setting can
// override.
TEST_F(CloudSettingsTest, TheNextStepsCardAsksForProductsOnlyWhereTheTillKeepsTheCatalogue) {
  auto card = [&](const std::string& token = "") { return Get("/test/next-steps", token.empty() ? manager_token_ : token).body; };
  EXPECT_EQ(card(), "none");
  deferNextSteps(ctx_, deps_, "till");
  EXPECT_EQ(Stored("cloudsync.next_steps"), "deferred:till");
  EXPECT_EQ(card(), "none") << "deferred until a later pairing";
  promoteDeferredNextSteps(ctx_, deps_);
  EXPECT_EQ(Stored("cloudsync.next_steps"), "pending:till");
  EXPECT_EQ(card(), "products");
  // The state is unchanged since the manager's "products", so the role alone hides the card from a
  // cashier.
  EXPECT_EQ(card(cashier_token_), "none");
  markNextSteps(ctx_, deps_, "Cloud");
  EXPECT_EQ(Stored("cloudsync.next_steps"), "pending:") << "a master in another case is none";
  EXPECT_EQ(card(), "card");
  // The stored value is still "pending:" without a master, so the "products" that follows comes
  // from the entitlement alone.
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "entitlement.catalog_master", "till"));
  EXPECT_EQ(card(), "products") << "the relayed master decides";
  markNextSteps(ctx_, deps_, "till");
  // The reverse case: the card's own value says "till", but an entitlement other than "till" takes
  // the products away.
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "entitlement.catalog_master", "adopting"));
  EXPECT_EQ(card(), "card");
  promoteDeferredNextSteps(ctx_, deps_);
  EXPECT_EQ(Stored("cloudsync.next_steps"), "pending:till") << "only a deferred card moves";
}

TEST_F(CloudSettingsTest, APageOfAnotherSiteChangesNothing) {
  // Sent as extra headers with a manager's token and otherwise valid forms, so the 403s can only
  // come from the origin of the request.
  const std::vector<std::string> cross = {"Origin: https://evil.example", "Sec-Fetch-Site: cross-site"};
  // Seeded with a value that a dismissal would turn into "done", so a write that slipped through
  // would show.
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "cloudsync.next_steps", "pending:"));
  EXPECT_EQ(PostForm("/api/settings/registration-stop", manager_token_, {{"stop", "1"}}, cross).status, 403);
  EXPECT_EQ(PostForm("/api/settings/cloud-staff-breakdown", manager_token_, {{"enabled", "1"}}, cross).status, 403);
  EXPECT_EQ(PostForm("/ui/next-steps/dismiss", manager_token_, {}, cross).status, 403);
  EXPECT_EQ(Stored("registration.stopped"), "<absent>");
  EXPECT_EQ(Stored("reports.cloud_staff_breakdown"), "<absent>");
  EXPECT_EQ(Stored("cloudsync.next_steps"), "pending:");
}

}  // namespace
}  // namespace cv::pages::cloudstatus
