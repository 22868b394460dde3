// Moving this till into another shop on the real server, against the fake
// cloud: the typed name, a fresh PIN every time, three wrong PINs locking the
// move (also across a restart), approve and decline with their audit rows,
// and the notice, chip and page around them.
#include "internal/pages/cloudstatus/move_approval.h"

#include <nlohmann/json.hpp>

#include "internal/cloud/enrol/enrol.h"
#include "internal/cloud/enrol/enrol_internal.h"
#include "internal/cloud/enrol/moves.h"
#include "internal/cloud/enrol/pairing.h"
#include "internal/pages/cloudstatus/enrolled_fixture_test.h"
#include "internal/pages/pages_fixture_test.h"
#include "internal/paths/paths.h"
#include "internal/secrets/keystore.h"
#include "internal/settings/store.h"
#include "platform/template/template.h"
#include "tests/support/fake_cloud.h"

namespace cv::pages::cloudstatus {
namespace {

using json = nlohmann::json;
// The move routes answer 400 to an id that is not a UUID, so the fixture's id has the full
// 8-4-4-4-12 form.
const std::string kMove = "6f1c2a7e-5b4d-4c3a-9e8f-0a1b2c3d4e5f";
const std::string kShop = "مقهى الميناء";  // the target shop's name, in Arabic script

// Every test starts with one undecided move from store-1 to store-2. It sits both in the fake
// cloud and, through Pair, among the till's pending moves, so a test can go straight to notice,
// page or decision.
class MoveApprovalTest : public EnrolledTest {
 protected:
  void SetUp() override {
    EnrolledTest::SetUp();
    registerMoveApproval(router_, deps_, devices_);
    Serve();
    // A pairing code of the other shop became a move that waits for this till.
    const json record = {{"move_id", kMove},     {"source_store", "store-1"}, {"target_store", "store-2"},
                         {"target_name", kShop}, {"nonce", "n-1"},           {"expires_at", "2099-01-01T00:00:00Z"}};
    // The cloud answers the pairing with 202 and "pending_approval" instead of a finished pairing.
    // The record under "approval" is what the till learns of the move.
    cloud_.SetPairMove({202, json{{"data", {{"status", "pending_approval"}, {"approval", record}}}}.dump()});
    // Id, shops, nonce and expiry repeat the record above, so that till and cloud mean the same
    // move when a decision is sent.
    cloud_.AddMove({.move_id = kMove, .source = "store-1", .target = "store-2", .target_name = kShop, .nonce = "n-1",
                    .expires_at = "2099-01-01T00:00:00Z"});
    // The wanted outcome here is an error: Pair reports the waiting move as a MovePendingError.
    // The check that err is set comes first because it is dereferenced next, and a failed ASSERT
    // in SetUp keeps the test body from running.
    auto paired = enroll::Pair(ctx_, cfg_, settings_, "MOVE-CODE");
    ASSERT_TRUE(paired.err && As<enroll::MovePendingError>(*paired.err));
  }
  // The token is only the session. The PIN travels as the field "override_pin", so a post without
  // that field shows whether the server asks for one.
  http::testing::CurlResult Decide(const std::string& token, testing::Fields f) {
    return PostForm("/api/cloud/move/" + kMove, token, f);
  }
  std::string Shown(const http::testing::CurlResult& res) { return testing::ShownText(res.body); }
  // The text as the fragment carries it, escaped.
  std::string L(std::string_view key) { return tmpl::HTMLEscapeString(l10n::T("en", key).str()); }
};

// One move serves the whole test, so the order of posts matters: the refused ones must leave it
// undecided, the approval then uses it up, and the last post finds nothing pending.
TEST_F(MoveApprovalTest, TheNameIsCheckedBeforeAnyPINAndEveryDecisionAsksAFreshOne) {
  // No PIN is sent along with the wrong name. Getting the mismatch text and not the PIN prompt
  // proves that the name is compared first.
  auto wrong_name = Decide(manager_token_, {{"decision", "approve"}, {"target_name", "Another Shop"}});
  EXPECT_EQ(Shown(wrong_name), "❌ " + L("settings.move.name_mismatch"));
  EXPECT_EQ(wrong_name.Header("X-CV-Response"), "") << "no PIN asked";
  // Each entry breaks one input rule: the decision word is case-sensitive, a control character in
  // the name is refused, and 201 characters are too long.
  for (const testing::Fields& bad : {testing::Fields{{"decision", "Approve"}, {"target_name", kShop}},
                                     testing::Fields{{"decision", "approve"}, {"target_name", "a\x01" + kShop}},
                                     testing::Fields{{"decision", "approve"}, {"target_name", std::string(201, 'x')}}}) {
    EXPECT_EQ(Decide(manager_token_, bad).status, 400);
  }
  EXPECT_EQ(PostForm("/api/cloud/move/not-a-uuid", manager_token_, {{"decision", "decline"}}).status, 400);
  EXPECT_EQ(Decide(cashier_token_, {{"decision", "decline"}}).status, 403);

  // The manager's own session is not enough: the first post of a decision asks for the PIN.
  auto prompt = Decide(manager_token_, {{"decision", "approve"}, {"target_name", "  " + kShop + " "}});
  EXPECT_EQ(prompt.Header("X-CV-Response"), "elevation-prompt");
  EXPECT_TRUE(cloud_.Decisions().empty());

  // The post that carries the PIN repeats decision and name.
  auto done = Decide(manager_token_, {{"decision", "approve"}, {"target_name", kShop}, {"override_pin", "2222"}});
  // substr counts bytes: the check mark takes 3 in UTF-8, the space and the "M" one each, which
  // makes 5.
  EXPECT_EQ(Shown(done).substr(0, 5), "✅ M") << done.body;
  // U+2068 and U+2069 are Unicode's first-strong isolate and its end. They keep the right-to-left
  // shop name from reordering the English text around it.
  EXPECT_NE(done.body.find("\u2068" + kShop + "\u2069"), std::string::npos) << "the name isolated";
  // Besides the result text, the answer replaces the page's "move-actions" element out of band
  // with a hidden one, so the forms disappear once the decision is made.
  EXPECT_NE(done.body.find("id=\"move-actions\" hx-swap-oob=\"true\" hidden"), std::string::npos);
  ASSERT_EQ(cloud_.Decisions().size(), 1u);
  EXPECT_EQ(cloud_.Decisions()[0].decision, "approve");
  auto rows = AuditRows("move_approved");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].EntityID, kMove);
  EXPECT_EQ(json::parse(rows[0].DataJSON), (json{{"target_store", "store-2"}, {"from_store", "store-1"}}));
  EXPECT_EQ(rows[0].ActorID, manager_);

  // Even with the right PIN a second decision is refused, and the approval cannot be turned into a
  // decline.
  auto again = Decide(manager_token_, {{"decision", "decline"}, {"override_pin", "2222"}});
  EXPECT_EQ(again.status, 200);
  EXPECT_NE(Shown(again).find(L("settings.move.gone")), std::string::npos) << "no longer pending";
}

TEST_F(MoveApprovalTest, ADeclineIsAuditedAndThePageExplainsIt) {
  // A decline needs no typed name; only the approval asks for it.
  auto declined = Decide(manager_token_, {{"decision", "decline"}, {"override_pin", "2222"}});
  EXPECT_EQ(Shown(declined), "✅ " + L("settings.move.declined"));
  ASSERT_EQ(cloud_.Decisions().size(), 1u);
  EXPECT_EQ(cloud_.Decisions()[0].decision, "decline");
  auto rows = AuditRows("move_declined");
  ASSERT_EQ(rows.size(), 1u);
  // The decline's audit data names the target shop alone, while an approval also records
  // "from_store".
  EXPECT_EQ(json::parse(rows[0].DataJSON), (json{{"target_store", "store-2"}}));
  EXPECT_EQ(rows[0].ActorID, manager_) << "the PIN's manager decided";
  // The decided move still has a page: it tells the outcome and not just that the move is gone.
  auto page = Get("/settings/cloud/move/" + kMove, manager_token_);
  EXPECT_NE(page.body.find(L("settings.move.declined")), std::string::npos) << "the page explains the outcome";
}

// Two wrong PINs come before the simulated restart and one after it. Had the count begun again,
// the last post would be the first wrong one and get another prompt, not the lock.
TEST_F(MoveApprovalTest, TheThirdWrongPINLocksTheMoveEvenAcrossARestart) {
  const testing::Fields wrong = {{"decision", "decline"}, {"override_pin", "9999"}};
  EXPECT_EQ(Decide(manager_token_, wrong).Header("X-CV-Response"), "elevation-prompt");
  EXPECT_EQ(Decide(manager_token_, wrong).Header("X-CV-Response"), "elevation-prompt");
  // A restart forgets enrolment's own count, not the till's.
  enroll::resetMoveState();
  // With enrolment's state reset, the same move is handed in again as sync data, so that the third
  // post finds it pending.
  enroll::ApplySyncMoves(ctx_, settings_,
                         json::array({{{"move_id", kMove}, {"source_store", "store-1"}, {"target_store", "store-2"},
                                       {"target_name", kShop}, {"nonce", "n-1"},
                                       {"expires_at", "2099-01-01T00:00:00Z"}}})
                             .dump(),
                         "null");
  auto locked = Decide(manager_token_, wrong);
  EXPECT_EQ(Shown(locked), "❌ " + L("settings.move.locked"));
  ASSERT_EQ(AuditRows("move_locked").size(), 1u);
  // A wrong PIN identifies nobody, so the lock is booked on the manager whose session sent it.
  EXPECT_EQ(AuditRows("move_locked")[0].ActorID, manager_);
  ASSERT_EQ(cloud_.Decisions().size(), 1u) << "locking declines it in the cloud";
  EXPECT_EQ(cloud_.Decisions()[0].decision, "decline");
  EXPECT_TRUE(enroll::PendingMoves(cfg_).empty());
  // The notice outlives the pending move here: the list is already empty, yet the banner tells why
  // the move ended. Its fingerprint starts with "locked:" before the move id.
  auto notice = Get("/ui/move-approval-notice", manager_token_);
  EXPECT_NE(notice.body.find("after too many wrong PINs"), std::string::npos) << notice.body;
  EXPECT_NE(notice.body.find("data-move-fingerprint=\"locked:" + kMove), std::string::npos);
}

TEST_F(MoveApprovalTest, NoticeChipAndPageOnAMainTillOnly) {
  auto notice = Get("/ui/move-approval-notice", manager_token_);
  EXPECT_NE(notice.body.find("/settings/cloud/move/" + kMove), std::string::npos) << notice.body;
  EXPECT_NE(notice.body.find("\u2068" + kShop + "\u2069"), std::string::npos);
  // htmx sends HX-Current-URL with the address of the page that asks. The path "/" is the sale
  // screen and gets an empty body.
  EXPECT_EQ(Get("/ui/move-approval-notice", manager_token_, {"HX-Current-URL: http://127.0.0.1/"}).body, "")
      << "never on the sale screen";
  EXPECT_EQ(Get("/ui/move-approval-notice", cashier_token_).body, "");

  // A cashier sees the chip as plain text, since the page it would link to answers 403 for that
  // session.
  auto cashier_chip = Get("/ui/move-pending-chip", cashier_token_);
  EXPECT_NE(cashier_chip.body.find(L("status.move_pending")), std::string::npos);
  EXPECT_EQ(cashier_chip.body.find("href="), std::string::npos) << "no link without the right";
  EXPECT_NE(Get("/ui/move-pending-chip", manager_token_).body.find("href=\"/settings/cloud/move/" + kMove),
            std::string::npos);

  auto page = Get("/settings/cloud/move/" + kMove, manager_token_);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("data-testid=\"move-approve-form\""), std::string::npos);
  EXPECT_NE(page.body.find("Old Corner"), std::string::npos) << "from this shop";
  EXPECT_EQ(Get("/settings/cloud/move/" + kMove, cashier_token_).status, 403);

  // A primary's URL in the settings means this till is no longer a main one. The move itself is
  // untouched, but notice and chip turn empty, the page says it is gone, and a decline with a
  // valid PIN sends no decision.
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.primary_url", "https://10.0.0.2:8443"));
  EXPECT_EQ(Get("/ui/move-approval-notice", manager_token_).body, "");
  EXPECT_EQ(Get("/ui/move-pending-chip", manager_token_).body, "");
  EXPECT_NE(Get("/settings/cloud/move/" + kMove, manager_token_).body.find(L("settings.move.gone")),
            std::string::npos);
  auto post = Decide(manager_token_, {{"decision", "decline"}, {"override_pin", "2222"}});
  EXPECT_NE(post.body.find("hx-swap-oob"), std::string::npos) << "the finishing gone";
  EXPECT_TRUE(cloud_.Decisions().empty());
}

TEST(MoveDecisionErrorKey, RefusalsMapToTheirTextsAndWhetherTheyFinish) {
  struct Case {
    Error err;
    std::string key;
    bool finishing;
  };
  // The status is 409 throughout, so differences between the refusals come only from the code and
  // the time from which the key is usable.
  auto refused = [](std::string code, std::string from = "") {
    return Error("move refused").WithDetail(enroll::MoveRefusedError{.Status = 409, .Code = code, .UsableFrom = from});
  };
  // The flag is true where this move can no longer be decided, and false where the forms stay for
  // another try. The first case is wrapped to show that the cause is found inside. A quarantined
  // key without a time gets the general key text, and an unknown code the general error.
  const Case cases[] = {
      {Wrap(enroll::ErrCloudUnreachable, "decide"), "settings.move.offline", false},
      {enroll::ErrNoPendingMove, "settings.move.gone", true},
      {enroll::ErrMoveMismatch, "settings.move.gone", true},
      {enroll::ErrNoApprovalKey, "settings.move.result_key", false},
      {enroll::ErrAttemptNotStarted, "settings.enrol.busy", false},
      {refused("move_declined"), "settings.move.declined", true},
      {refused("move_unavailable"), "settings.move.result_failed", true},
      {refused("move_unauthorized"), "settings.move.result_invalid", false},
      {refused("move_key_quarantined", "2026-05-01T10:00:00Z"), "settings.move.result_quarantined", false},
      {refused("move_key_quarantined"), "settings.move.result_key", false},
      {refused("something_new"), "settings.move.result_error", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(moveDecisionErrorKey(c.err), std::pair(c.key, c.finishing)) << c.err;
  }
}

}  // namespace
}  // namespace cv::pages::cloudstatus
