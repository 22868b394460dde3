// The settings page's registration card on the real server: the blocked and
// key-refused notices, the facts support asks for, the paused state, the
// terms line, and the terms gate of a lazy registration.
#include "internal/pages/cloudstatus/registration_card.h"

#include "internal/cloud/enrol/enrol.h"
#include "internal/pages/cloudstatus/cloud_auth_chip.h"
#include "internal/pages/pages_fixture_test.h"
#include "internal/paths/paths.h"
#include "internal/settings/store.h"
#include "tests/support/files.h"

namespace cv::pages::cloudstatus {
namespace {

// Runs the card on a real settings store and real routes, but with made-up enrolment and lockout
// sources, so a test can change the till's state between two requests without a cloud.
class RegistrationCardTest : public testing::PagesTest {
 protected:
  void SetUp() override {
    PagesTest::SetUp();
    deps_.Settings = std::make_shared<settings::Store>(fx_->db());
    paths::SetDataDir(fx_->dir());
    registerRegistrationCard(router_, deps_);
    Serve();
    Enrolled(false);
  }
  // The sources and the data directory are process-wide. Left in place, they would carry this
  // test's state into the next one.
  void TearDown() override {
    setCloudAuthSourcesForTest({});
    paths::SetDataDir("");
    PagesTest::TearDown();
  }
  // The lambdas copy their flags because they are called later, during requests, when the
  // parameters are gone.
  void Enrolled(bool registered, bool locked = false) {
    setCloudAuthSourcesForTest(
        {.status = [registered] { return enroll::EnrolmentStatus{.Registered = registered, .DeviceID = "dev-1"}; },
         .lockout = [locked] { return std::pair(locked, std::string(locked ? "unauthorized" : "")); }});
  }
  // The ASSERT ends only this helper, not the test that called it.
  void Put(std::string_view key, std::string_view value) { ASSERT_TRUE(deps_.Settings->Set(ctx_, key, value)); }
  std::string Card() { return Get("/ui/registration-card", manager_token_).body; }
  static bool Has(const std::string& body, std::string_view part) { return body.find(part) != std::string::npos; }
};

TEST_F(RegistrationCardTest, NoticesFollowTheCloudsRefusalsWhileTheTillHoldsNoCredential) {
  struct Case {
    std::string name;
    bool registered, locked;
    std::string blocked_until, key_refused;
    std::string shows;  // a part of the notice; "" for none
  };
  // A notice needs two things: a refusal that still holds and a till that cannot sign in. That is
  // why the same future block shows for an unregistered or locked-out till but not for a
  // registered one that signs in.
  const Case cases[] = {
      {"blocked until later", false, false, "2099-01-01T00:00:00Z", "", "can reconnect to the cloud from <bdi>"},
      {"a block that passed", false, false, "2001-01-01T00:00:00Z", "", ""},
      {"a registered till that signs in", true, false, "2099-01-01T00:00:00Z", "", ""},
      {"a registered till locked out", true, true, "2099-01-01T00:00:00Z", "", "can reconnect to the cloud from <bdi>"},
      {"the key refused", false, false, "", "2026-03-01T10:00:00Z", "knows a different key for this till"},
      {"a key refusal once registered again", true, false, "", "2026-03-01T10:00:00Z", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Enrolled(c.registered, c.locked);
    // Both settings are written for each case, the unused one as an empty text, so nothing is left
    // over from the case before.
    Put("marketplace.device_register_blocked_until", c.blocked_until);
    Put("marketplace.device_register_key_refused", c.key_refused);
    const std::string body = Card();
    EXPECT_EQ(Has(body, "data-testid=\"registration-blocked\""), !c.shows.empty()) << body;
    if (!c.shows.empty()) {
      EXPECT_TRUE(Has(body, c.shows)) << body;
    }
  }
}

// The steps build on each other: the settings written earlier still hold for the later cards.
TEST_F(RegistrationCardTest, StateFactsAndTermsLine) {
  Enrolled(true);
  Put("registration.stopped", "true");
  Put("registration.last_checkin_at", "2026-03-01T10:00:00Z");
  std::string body = Card();
  EXPECT_TRUE(Has(body, "data-state=\"paused\"")) << "paused wins over registered";
  EXPECT_TRUE(Has(body, "\"stop\": \"0\"")) << "the button resumes";
  EXPECT_TRUE(Has(body, "datetime=\"2026-03-01T10:00:00Z\""));
  EXPECT_TRUE(Has(body, ">dev-1<"));
  const std::string fp = Between(body, "data-testid=\"registration-fingerprint\">", "<");
  // Seven groups of four hex digits with a space, then a last group: 32 digits in 39 characters.
  EXPECT_TRUE(std::regex_match(fp, std::regex(R"(.*>([0-9a-f]{4} ){7}[0-9a-f]{4})"))) << fp;
  // The key file is overwritten after a good card was rendered, so this also shows that an earlier
  // fingerprint is not reused.
  testsupport::WriteTextFile(fx_->dir() + "/secrets/approval-ed25519.key", "not a key");
  EXPECT_TRUE(Has(Card(), "Key fingerprint unavailable")) << "an unusable key file";
  // Checks the first card, rendered before any terms were stored. The version appears with U+2011,
  // the non-breaking hyphen, where the setting has a plain one.
  EXPECT_TRUE(Has(body, "I accept the Corvane Merchant Terms (version merchant\u2011terms\u2011v1.0).")) << "not yet accepted";

  Put("marketplace.terms_version", "merchant-terms-v1.0");
  Put("marketplace.terms_accepted_at", "2026-03-01T10:00:00Z");
  EXPECT_TRUE(Has(Card(), "Terms accepted: version merchant\u2011terms\u2011v1.0, 2026-03-01"));
  Put("marketplace.terms_accepted_at", "yesterday");
  EXPECT_TRUE(Has(Card(), "Terms accepted: version merchant\u2011terms\u2011v1.0, yesterday")) << "shown as stored";
  // Acceptance and delivery to the cloud are separate settings: the hint stays until the sent
  // version equals the accepted one.
  EXPECT_TRUE(Has(Card(), "not yet sent to the cloud"));
  Put("marketplace.terms_sent_version", "merchant-terms-v1.0");
  EXPECT_FALSE(Has(Card(), "not yet sent to the cloud"));

  // The route answers a viewer without the right with nothing at all, not with a reduced card.
  EXPECT_EQ(Get("/ui/registration-card", cashier_token_).body, "");
}

TEST_F(RegistrationCardTest, TheTermsGateAsksUntilTheCurrentVersionIsRecorded) {
  Put("marketplace.terms_version", "merchant-terms-v0.9");
  EXPECT_EQ(termsGateLazyRegistration(ctx_, deps_, false, "tr-TR"), true) << "an older version counts as none";
  // This call passes and also records the current version, which the following checks rely on.
  EXPECT_EQ(termsGateLazyRegistration(ctx_, deps_, true, "tr-TR"), false);
  EXPECT_TRUE(termsAlreadyAccepted(ctx_, deps_));
  auto lang = deps_.Settings->Get(ctx_, "marketplace.terms_locale");
  // Only the language part of "tr-TR" is stored with the acceptance.
  EXPECT_EQ(lang.value().value_or(""), "tr");
  // Acceptance counts for the version, whatever the language: recorded in Turkish, it also
  // satisfies an English request.
  EXPECT_EQ(termsGateLazyRegistration(ctx_, deps_, false, "en"), false);
  // Clearing the version takes the acceptance away again, so the false below can only come from
  // the till being registered.
  Put("marketplace.terms_version", "");
  Enrolled(true);
  EXPECT_EQ(termsGateLazyRegistration(ctx_, deps_, false, "en"), false) << "a registered till is not asked";
  // The locale appears in lower case in the path, and Arabic falls back to the British English
  // page.
  EXPECT_NE(termsLinkURL("tr-TR").find("/tr-tr/"), std::string::npos);
  EXPECT_NE(termsLinkURL("ar").find("/en-gb/"), std::string::npos);
}

}  // namespace
}  // namespace cv::pages::cloudstatus
