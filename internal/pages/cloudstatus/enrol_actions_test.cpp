// The registration card's actions against the fake cloud: the claim code
// behind the manager's PIN, the terms sent once ticked, the shop's tills, and
// the texts of enrolment's failures.
#include "internal/pages/cloudstatus/enrol_actions.h"

#include "internal/cloud/enrol/devices.h"
#include "internal/pages/cloudstatus/enrolled_fixture_test.h"

namespace cv::pages::cloudstatus {
namespace {

class EnrolActionsTest : public EnrolledTest {
 protected:
  void SetUp() override {
    EnrolledTest::SetUp();
    registerEnrolActions(router_, deps_);
    Serve();
  }
  std::string Stored(std::string_view key) {
    auto v = deps_.Settings->Get(ctx_, key);
    return v && *v ? **v : "";
  }
};

TEST_F(EnrolActionsTest, AClaimCodeNeedsAManagerAndShowsItsPage) {
  auto prompt = PostForm("/api/enrol/claim-code", cashier_token_, {});
  EXPECT_EQ(prompt.Header("X-CV-Response"), "elevation-prompt");
  EXPECT_TRUE(AuditRows("claim_code_generated").empty());
  auto box = PostForm("/api/enrol/claim-code", cashier_token_, {{"override_pin", "2222"}});
  EXPECT_NE(box.body.find("<div class=\"claim-code\">CLAIM-1</div>"), std::string::npos) << box.body;
  EXPECT_NE(box.body.find("data:image/png;base64,"), std::string::npos) << "the QR code of the claim page";
  EXPECT_NE(box.body.find("target=\"_blank\" rel=\"noopener\""), std::string::npos);
  ASSERT_EQ(AuditRows("claim_code_generated").size(), 1u);
  EXPECT_EQ(AuditRows("claim_code_generated")[0].ActorID, manager_);

  auto again = PostForm("/api/enrol/claim-code", manager_token_, {});
  EXPECT_NE(again.body.find(">CLAIM-1<"), std::string::npos) << "the code issued minutes ago";
}

TEST_F(EnrolActionsTest, TermsAreSentOnceTickedAndRecordedOnce) {
  auto unticked = PostForm("/api/enrol/terms", manager_token_, {});
  EXPECT_NE(unticked.body.find("Tick the box"), std::string::npos) << unticked.body;
  EXPECT_EQ(Stored("marketplace.terms_version"), "");
  auto sent = PostForm("/api/enrol/terms", manager_token_, {{"accept_terms", "on"}});
  EXPECT_NE(sent.body.find("✅ Terms accepted: version merchant-terms-v1.0"), std::string::npos) << sent.body;
  EXPECT_NE(sent.body.find("id=\"terms-block\" hx-swap-oob=\"true\" hidden"), std::string::npos);
  EXPECT_EQ(Stored("marketplace.terms_sent_version"), "merchant-terms-v1.0");
  ASSERT_EQ(AuditRows("terms_accepted").size(), 1u);
  EXPECT_EQ(AuditRows("terms_accepted")[0].EntityID, "store-1");

  // Accepted already: the button sends again without a tick, and stores no new acceptance.
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "marketplace.terms_accepted_at", "2026-03-01T10:00:00Z"));
  cloud_.SetShop("store-1", "another-token");
  auto failed = PostForm("/api/enrol/terms", manager_token_, {});
  EXPECT_NE(failed.body.find("did not reach the cloud"), std::string::npos) << failed.body;
  EXPECT_EQ(Stored("marketplace.terms_accepted_at"), "2026-03-01T10:00:00Z");
}

TEST_F(EnrolActionsTest, TheShopsTillsForAManager) {
  EXPECT_NE(Get("/api/enrol/devices", cashier_token_).body.find("Only a manager or admin"), std::string::npos);
  EXPECT_NE(Get("/api/enrol/devices", manager_token_).body.find("knows no tills of this shop yet"), std::string::npos);
  cloud_.SetShop("store-1", "another-token");
  EXPECT_NE(Get("/api/enrol/devices", manager_token_).body.find("can&#39;t be listed"), std::string::npos);
}

TEST_F(EnrolActionsTest, ReconnectAndANewShopOnlyForATillLockedOutOfAnOwnerlessShop) {
  for (const char* route : {"/api/enrol/reconnect", "/api/enrol/new-shop"}) {
    auto res = PostForm(route, manager_token_, {{"confirm_new_shop", "1"}, {"override_pin", "2222"}});
    EXPECT_NE(res.body.find("cannot be reconnected from here"), std::string::npos) << route << res.body;
    EXPECT_EQ(res.Header("X-CV-Response"), "") << "no PIN asked";
  }
  setCloudAuthSourcesForTest({.status = {}, .lockout = [] { return std::pair(true, std::string("token_retired")); }});
  auto confirm = PostForm("/api/enrol/new-shop", cashier_token_, {});
  EXPECT_EQ(confirm.Header("X-CV-Response"), "confirm-prompt") << "asked before anything, of anybody";
  auto pin = PostForm("/api/enrol/new-shop", cashier_token_, {{"confirm_new_shop", "1"}});
  EXPECT_EQ(pin.Header("X-CV-Response"), "elevation-prompt");
  EXPECT_NE(pin.body.find("name=\"confirm_new_shop\" value=\"1\""), std::string::npos) << "the retry stays confirmed";
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "entitlement.claimed", "true"));
  auto owned = PostForm("/api/enrol/reconnect", manager_token_, {});
  EXPECT_NE(owned.body.find("cannot be reconnected from here"), std::string::npos) << "an owned shop pairs again";
  EXPECT_TRUE(AuditRows("new_shop").empty());
}

TEST(EnrolFailureKey, EachKnownFailureItsText) {
  const std::pair<Error, std::string> cases[] = {
      {enroll::RegisterHTTPError{.Status = 403, .Code = "service_unavailable"}.AsError(), "settings.enrol.service_unavailable"},
      {Wrap(enroll::ErrEndpointNotConfigured, "register"), "settings.enrol.not_configured"},
      {enroll::ErrAttemptNotStarted, "settings.enrol.busy"},
      {enroll::ErrShopNotNamed, "settings.enrol.name_required"},
      {enroll::RegisterHTTPError{.Status = 409, .Code = "replace_code_main_till_only"}.AsError(),
       "setup.cloud.error.replace_main_till_only"},
      {enroll::RegisterHTTPError{.Status = 500, .Code = "oops"}.AsError(), ""},
  };
  for (const auto& [err, key] : cases) EXPECT_EQ(enrolFailureKey(err), key) << err;
  EXPECT_EQ(shortDeviceID(std::string(16, 'd')), std::string(16, 'd'));
  EXPECT_EQ(shortDeviceID(std::string(17, 'd')), std::string(16, 'd') + "…");
}

}  // namespace
}  // namespace cv::pages::cloudstatus
