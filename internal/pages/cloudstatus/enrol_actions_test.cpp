// The registration card's actions against the fake cloud: the claim code
// behind the manager's PIN, the terms sent once ticked, the shop's tills,
// pairing by code with its confirmation, and the texts of enrolment's failures.
#include "internal/pages/cloudstatus/enrol_actions.h"

#include "internal/cloud/enrol/devices.h"
#include "internal/cloud/enrol/pairing.h"
#include "internal/pages/cloudstatus/enrolled_fixture_test.h"

#include <nlohmann/json.hpp>

namespace cv::pages::cloudstatus {
namespace {

// The base SetUp runs first because it fills deps_ and enrols the till as store-1, the state the
// routes registered here act on; Serve() follows once they are in the router.
class EnrolActionsTest : public EnrolledTest {
 protected:
  void SetUp() override {
    EnrolledTest::SetUp();
    registerEnrolActions(router_, deps_);
    Serve();
  }
  // A missing key, a failed read and a stored empty text all come back as "", so an expectation of
  // "" shows that no value is there, not why.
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
  // The row names the manager whose PIN was given, not the cashier whose session sent the form.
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
  // The till still holds tok-1, so giving the fake shop another token makes the cloud turn the
  // call down while the till's own settings stay as they were.
  cloud_.SetShop("store-1", "another-token");
  // No accept_terms goes along. An answer about the cloud instead of "Tick the box" shows that the
  // stored acceptance took the place of the tick.
  auto failed = PostForm("/api/enrol/terms", manager_token_, {});
  EXPECT_NE(failed.body.find("did not reach the cloud"), std::string::npos) << failed.body;
  EXPECT_EQ(Stored("marketplace.terms_accepted_at"), "2026-03-01T10:00:00Z");
}

// An acceptance the full disk cannot record says so in the storage text,
// where it said "Could not save", and nothing reaches the cloud.
TEST_F(EnrolActionsTest, TermsTheFullDiskCannotRecordNameTheStorage) {
  FillTheDiskFor("settings");
  auto full = PostForm("/api/enrol/terms", manager_token_, {{"accept_terms", "on"}});
  EXPECT_NE(full.body.find(tmpl::HTMLEscapeString(l10n::T("en", "common.error.storage").str())), std::string::npos)
      << full.body;
  FreeTheDisk();
  // Neither the sent version nor an audit row exists: a failure to record the acceptance ends the
  // action before either is written.
  EXPECT_EQ(Stored("marketplace.terms_sent_version"), "");
  EXPECT_TRUE(AuditRows("terms_accepted").empty());
}

// Unlike the POST actions, the list offers a cashier no PIN prompt but answers 403 outright. An
// empty list and a failed call must give different texts, or a cloud that turns the till away
// would read as a shop without tills.
TEST_F(EnrolActionsTest, TheShopsTillsForAManager) {
  auto refused = Get("/api/enrol/devices", cashier_token_);
  EXPECT_EQ(refused.status, 403);
  EXPECT_NE(refused.body.find("Only a manager or admin"), std::string::npos);
  EXPECT_NE(Get("/api/enrol/devices", manager_token_).body.find("knows no tills of this shop yet"), std::string::npos);
  cloud_.SetShop("store-1", "another-token");
  EXPECT_NE(Get("/api/enrol/devices", manager_token_).body.find("can&#39;t be listed"), std::string::npos);
}

// Both routes share their conditions: the till is locked out with token_retired, the shop is not
// claimed and the till is the main one. The four cases each miss one of these and are refused;
// then the state is made to fit, and the PIN and the confirmation are tested.
TEST_F(EnrolActionsTest, ReconnectAndANewShopOnlyForATillLockedOutOfAnOwnerlessShop) {
  auto t = [](std::string_view key) { return tmpl::HTMLEscapeString(l10n::T("en", key).str()); };
  // Replaces the sign-in state the pages read until TearDown clears it. The pointer is captured by
  // value because the source is called after this lambda has returned; it points at a literal,
  // which lasts.
  auto locked = [](const char* code) {
    setCloudAuthSourcesForTest({.status = {}, .lockout = [code] { return std::pair(true, std::string(code)); }});
  };
  // Each refusal says why this till cannot, and asks for no PIN.
  struct Case {
    const char* label;
    // The cases run in this order on one till, and what one sets stays for the next: the first
    // needs a till not locked out yet, and the last relies on claimed being "false" from the
    // third.
    std::function<void()> arrange;
    const char* key;
  } cases[] = {
      {"the cloud still accepts the till", [] {}, "settings.till_registration.reconnect_not_needed"},
      {"a shop with an owner", [&] {
         locked("token_retired");
         ASSERT_TRUE(deps_.Settings->Set(ctx_, "entitlement.claimed", "true"));
       }, "settings.till_registration.reconnect_pair"},
      {"a till removed from its shop", [&] {
         // The shop has no owner here, so the lockout code alone decides: device_revoked sends the
         // till to pairing.
         locked("device_revoked");
         ASSERT_TRUE(deps_.Settings->Set(ctx_, "entitlement.claimed", "false"));
       }, "settings.till_registration.reconnect_pair"},
      {"an additional till", [&] {
         locked("token_retired");
         ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.primary_url", "https://192.168.1.10:8443"));
       }, "settings.till_registration.reconnect_unavailable"},
  };
  for (const auto& c : cases) {
    c.arrange();
    for (const char* route : {"/api/enrol/reconnect", "/api/enrol/new-shop"}) {
      // Confirmation and PIN both go along, so a refusal can't be put down to either missing.
      auto res = PostForm(route, manager_token_, {{"confirm_new_shop", "1"}, {"override_pin", "2222"}});
      EXPECT_NE(res.body.find(t(c.key)), std::string::npos) << c.label << " " << route << res.body;
      EXPECT_EQ(res.Header("X-CV-Response"), "") << c.label << ": no PIN asked";
    }
  }
  // Emptying the address makes this the main till again; with claimed still "false" and the
  // token_retired lockout, the conditions now hold.
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.primary_url", ""));
  locked("token_retired");
  // The right comes first: a cashier meets the manager's PIN, whose approval
  // confirms the change; a manager is asked to confirm it.
  for (const testing::Fields& sent : {testing::Fields{}, testing::Fields{{"confirm_new_shop", "1"}}}) {
    auto pin = PostForm("/api/enrol/new-shop", cashier_token_, sent);
    EXPECT_EQ(pin.Header("X-CV-Response"), "elevation-prompt") << pin.body;
    EXPECT_EQ(pin.body.find(t("settings.till_registration.new_shop_confirm")), std::string::npos)
        << "no confirmation before the right";
    EXPECT_NE(pin.body.find("name=\"confirm_new_shop\" value=\"1\""), std::string::npos)
        << "the approved retry is the confirmation";
  }
  auto confirm = PostForm("/api/enrol/new-shop", manager_token_, {});
  EXPECT_EQ(confirm.Header("X-CV-Response"), "confirm-prompt") << confirm.body;
  EXPECT_NE(confirm.body.find(t("settings.till_registration.new_shop_confirm")), std::string::npos);
  EXPECT_TRUE(AuditRows("new_shop").empty());
}

const std::string kMoveID = "6f1c2a7e-5b4d-4c3a-9e8f-0a1b2c3d4e5f";

// A till connected to its shop: pairing would drop that connection, so the
// manager is asked first, and the single-use code goes out only after the PIN.
TEST_F(EnrolActionsTest, PairingAsksBeforeReplacingAWorkingConnection) {
  auto t = [](std::string_view key) { return tmpl::HTMLEscapeString(l10n::T("en", key).str()); };
  auto pair = [&](const std::string& token, testing::Fields f) { return PostForm("/api/enrol/pair", token, f); };
  // An empty code and one of 129 characters are turned down although confirmation and PIN are
  // there, with no prompt in between.
  for (const std::string& bad : {std::string(), std::string(129, 'C')}) {
    auto res = pair(manager_token_, {{"code", bad}, {"confirm_replace", "1"}, {"override_pin", "2222"}});
    EXPECT_NE(res.body.find(t("settings.enrol.pair_failed")), std::string::npos) << bad.size() << res.body;
    EXPECT_EQ(res.Header("X-CV-Response"), "");
  }
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "store.name", "Old \u202eCorner"));
  // The blanks around the code are trimmed. The cashier meets the confirmation before the PIN
  // here, the other way round than for a new shop.
  auto confirm = pair(cashier_token_, {{"code", " AB-12 "}});
  EXPECT_EQ(confirm.Header("X-CV-Response"), "confirm-prompt") << confirm.body;
  EXPECT_NE(confirm.body.find(t("settings.move.confirm_title")), std::string::npos) << "the cloud offers it as a move";
  EXPECT_NE(confirm.body.find("\u2068Old Corner\u2069"), std::string::npos) << "no direction control of the name";
  EXPECT_NE(confirm.body.find("\u2068AB-\u206012\u2069"), std::string::npos) << "the code never breaks";
  EXPECT_NE(confirm.body.find(R"(name="confirm_replace" value="1")"), std::string::npos);

  auto pin = pair(cashier_token_, {{"code", "AB-12"}, {"confirm_replace", "1"}});
  EXPECT_EQ(pin.Header("X-CV-Response"), "elevation-prompt");
  // The prompt has to carry both fields: without the code the retry would have nothing to pair
  // with, and without confirm_replace it would land at the confirmation again.
  EXPECT_NE(pin.body.find(R"(name="code" value="AB-12")"), std::string::npos);
  EXPECT_NE(pin.body.find(R"(name="confirm_replace" value="1")"), std::string::npos) << "the retry stays confirmed";

  cloud_.SetPairMove(testsupport::FakeCloud::Refused(409, "move_currency_mismatch"));
  auto refused = pair(manager_token_, {{"code", "AB-12"}, {"confirm_replace", "1"}});
  EXPECT_NE(refused.body.find(t("settings.move.refused_currency")), std::string::npos) << refused.body;
  EXPECT_TRUE(AuditRows("move_requested").empty());

  const nlohmann::json record = {{"move_id", kMoveID},        {"source_store", "store-1"}, {"target_store", "store-2"},
                                 {"target_name", "Harbour"}, {"nonce", "n-1"},           {"expires_at", "2099-01-01T00:00:00Z"}};
  // A 202 with pending_approval means that the move waits for a decision, so the till is led to
  // the approval page instead of being paired at once.
  cloud_.SetPairMove({202, nlohmann::json{{"data", {{"status", "pending_approval"}, {"approval", record}}}}.dump()});
  auto moving = pair(manager_token_, {{"code", "AB-12"}, {"confirm_replace", "1"}});
  EXPECT_EQ(moving.Header("HX-Redirect"), "/settings/cloud/move/" + kMoveID) << moving.body;
  EXPECT_NE(moving.body.find(t("settings.move.pending_msg")), std::string::npos);
  auto audits = AuditRows("move_requested");
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0].EntityID, kMoveID);
  EXPECT_EQ(Stored("marketplace.store_id"), "store-1") << "the till stays in its shop until the move is approved";
}

// A till whose sign-in the cloud no longer takes has nothing to lose: it pairs
// on the PIN alone, and a code of another shop than its main till's is refused.
TEST_F(EnrolActionsTest, ATillWithoutAWorkingConnectionPairsOnThePIN) {
  // The till is still registered as store-1, but the lockout makes pairReplacesWorkingConnection
  // false, so no confirmation is due.
  setCloudAuthSourcesForTest({.status = {}, .lockout = [] { return std::pair(true, std::string("token_retired")); }});
  cloud_.AddPairCode("NEW-7", {.store_id = "store-7", .token = "tok-7-0123456789"});
  auto pin = PostForm("/api/enrol/pair", cashier_token_, {{"code", "NEW-7"}});
  EXPECT_EQ(pin.Header("X-CV-Response"), "elevation-prompt") << "no confirmation: " << pin.body;
  EXPECT_EQ(pin.body.find("confirm_replace"), std::string::npos);
  auto paired = PostForm("/api/enrol/pair", cashier_token_, {{"code", "NEW-7"}, {"override_pin", "2222"}});
  EXPECT_NE(paired.body.find("<code>store-7</code>"), std::string::npos) << paired.body;
  auto audits = AuditRows("paired");
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0].ActorID, manager_) << "the manager who gave the PIN";
  EXPECT_EQ(Stored("marketplace.store_id"), "store-7");

  struct Case {
    Error err;
    std::string key;
  } cases[] = {
      {Wrap(enroll::ErrPairOtherShop, "pair"), "settings.enrol.pair_store_mismatch"},
      {enroll::ErrIdentityFromEnvironment, "settings.enrol.pair_identity_pinned"},
      {enroll::ErrReplicaWithoutShop, "settings.enrol.pair_replica_no_store"},
      {enroll::ErrHistoryLeftBehind, "settings.move.source_lost"},
      {enroll::ErrAttemptNotStarted, "settings.enrol.busy"},
      {Error("pair: something else"), "settings.enrol.pair_failed"},
  };
  // The first error is wrapped, so the key has to be found through the chain and not by comparing
  // the outermost error; an error that matches nothing ends in the general pair_failed.
  for (const auto& c : cases) EXPECT_EQ(pairErrorKey(c.err), c.key) << c.err;
  EXPECT_EQ(pairErrorKey(Error("move refused: 409 move_other_owner")
                             .WithDetail(enroll::MoveRefusedError{.Status = 409, .Code = "move_other_owner"})),
            "settings.move.refused_other_owner");
  // A code with a text of its own, then an unknown one, which falls back to the general refusal,
  // so a code the cloud adds later still gets an answer.
  EXPECT_EQ(moveRefusalKey("move_rate_limited"), "settings.move.refused_rate_limited");
  EXPECT_EQ(moveRefusalKey("something_new"), "settings.move.refused");
}

// The HTTP failures are told apart by their code, the others by the error itself, wrapped or not.
// A 500 with an unknown code gives "", which leaves the wording to the caller.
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
  // Both sides of the limit: 16 bytes stay whole, 17 become the first 16 and the ellipsis.
  EXPECT_EQ(shortDeviceID(std::string(16, 'd')), std::string(16, 'd'));
  EXPECT_EQ(shortDeviceID(std::string(17, 'd')), std::string(16, 'd') + "…");
}

}  // namespace
}  // namespace cv::pages::cloudstatus
