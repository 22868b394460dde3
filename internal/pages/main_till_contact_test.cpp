// The link view an additional till shows for its main till, the record of
// contacts behind it, and the test the screens lock on, over a real settings
// store and the main-till watch.
#include "internal/pages/main_till_contact.h"

#include <gtest/gtest.h>

#include "internal/clock/clock.h"
#include "internal/fleet/primary_watch.h"
#include "internal/pages/deps.h"
#include "internal/pages/link_status.h"
#include "internal/pages/pages_fixture_test.h"
#include "internal/settings/store.h"
#include "tests/support/log_capture.h"

namespace cv::pages {
namespace {

using namespace std::chrono_literals;
using tilllink::TimePoint;

// The same instant in two types: Time for contacts and the pinned clock, TimePoint for the link
// client's loss and dial times.
const Time kNow(std::chrono::sys_days(std::chrono::year(2026) / 12 / 16) + 10h);
const TimePoint kTen(std::chrono::sys_days(std::chrono::year(2026) / 12 / 16) + 10h);

// Decides each state from hand-built inputs, without store or watch. The views are computed while
// the table is filled; the loop at the end only compares them.
TEST(LinkStatus, TheViewOfTheMainTill) {
  auto joined = [](auto&& f) {
    // Each joined case starts with a link client, version 0.36.3 and a clock at 10:02:00, and f
    // changes only what the case is about. Link times left unset mean that nothing was lost and no
    // dial failed.
    linkInputs in{.joined = true, .hasStatus = true, .ownVersion = "0.36.3", .now = kNow + 2min};
    f(in);
    return deriveLinkView(in);
  };
  struct Case {
    std::string what;
    linkView got, want;
  } cases[] = {
      {"a main or single till shows nothing", deriveLinkView({.ownVersion = "1.0.0", .now = kNow}), {}},
      {"no bearer while the link is up: rejoin", joined([](linkInputs& in) {
         in.unpaired = true;
         // Linked is set to show that a missing pairing wins over a live link.
         in.status.Linked = true;
       }),
       {.State = "rejoin"}},
      {"the main till refused the pairing: rejoin",
       joined([](linkInputs& in) { in.status.Mode = tilllink::LinkRevoked; }), {.State = "rejoin"}},
      {"unreachable, lost at 10:00:00 with no contact since", joined([](linkInputs& in) {
         in.watchUnreachable = true;
         // Ten seconds before the loss, so the time of the loss is shown instead.
         in.watchLastContact = "2026-12-16T09:59:50Z";
         in.status.LostAt = kTen;
       }),
       {.State = "unreachable", .Since = "2026-12-16T10:00:00Z"}},
      {"unreachable, a contact at 10:00:05 after the loss", joined([](linkInputs& in) {
         in.watchUnreachable = true;
         in.watchLastContact = "2026-12-16T10:00:05Z";
         in.status.LostAt = kTen;
       }),
       {.State = "unreachable", .Since = "2026-12-16T10:00:05Z"}},
      {"linked, the main till newer", joined([](linkInputs& in) {
         in.status.Linked = true;
         // 0.37.0 is above 0.36.3 in its second part, and canInstall is false by default, which
         // gives "update_manual".
         in.mainVersion = "v0.37.0";
       }),
       {.State = "linked", .Update = "update_manual", .Target = "0.37.0"}},
      {"linked, and this till would install it", joined([](linkInputs& in) {
         in.status.Linked = true;
         in.mainVersion = "v0.37.0";
         in.canInstall = true;
       }),
       {.State = "linked", .Update = "update_following", .Target = "0.37.0"}},
      {"polling, the main till older", joined([](linkInputs& in) { in.mainVersion = "0.36.0"; }),
       {.State = "polling", .Update = "main_update_waiting", .Target = "0.36.0"}},
      {"a development main till: no note", joined([](linkInputs& in) { in.mainVersion = "dev"; }), {.State = "polling"}},
      {"the link lost, nothing heard since", joined([](linkInputs& in) { in.status.LostAt = kTen; }),
       {.State = "unreachable", .Since = "2026-12-16T10:00:00Z"}},
      {"the link lost, heard from since", joined([](linkInputs& in) {
         in.status.LostAt = kTen;
         // One second after the loss. The contact in memory is used and the blank lastContactText
         // is not looked at.
         in.mainContact = kNow + 1s;
       }),
       {.State = "polling"}},
      {"a failed dial, the last contact 89 s ago", joined([](linkInputs& in) {
         in.status.FailedAt = kTen;
         // The limit is 90 s before 10:02:00, that is 10:00:30. This contact falls at 10:00:31,
         // just after it, and the next case's at 10:00:29, just before. FailedAt only has to be
         // set; its value is not compared.
         in.lastContactText = FormatRFC3339UTC(kNow + 2min - 89s);
       }),
       {.State = "polling"}},
      {"a failed dial, the last contact 91 s ago", joined([](linkInputs& in) {
         in.status.FailedAt = kTen;
         in.lastContactText = FormatRFC3339UTC(kNow + 2min - 91s);
       }),
       {.State = "unreachable", .Since = FormatRFC3339UTC(kNow + 2min - 91s)}},
  };
  // The defaulted == compares every field, so a stray Since, Update or Target fails a case too.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  // Cut to 12:00:00 the instant equals the text, and only a strictly later text counts as after.
  EXPECT_FALSE(contactAfter("2026-12-16T12:00:00Z", ParseRFC3339("2026-12-16T12:00:00.7Z")->time))
      << "the instant is cut to whole seconds";
  // "1" has too few parts and "1.2.3.4.5" too many, while "1.2-rc1" fails at the dash.
  for (auto [v, ok] : {std::pair{"v1.2", true}, {"0.36.3", true}, {"1.2.3.4", true}, {"1", false},
                       {"1.2.3.4.5", false}, {"1.2-rc1", false}, {"dev", false}, {"", false}}) {
    EXPECT_EQ(releaseVersion(v), ok) << v;
  }
}

// A till paired with a main till, over a real settings store and watch. The tests report the
// outcome of exchanges themselves instead of sending any.
class MainTillContactTest : public testing::PagesTest {
 protected:
  void SetUp() override {
    PagesTest::SetUp();
    deps_.Settings = std::make_shared<settings::Store>(fx_->db());
    deps_.PrimaryWatch = std::make_shared<fleet::PrimaryWatch>(deps_.Settings);
    Set("sync.primary_url", "http://127.0.0.1:1");
    Set("sync.bearer", "b-1");
    Set("sync.till_id", "t-2");
  }
  // ASSERT_TRUE leaves only this helper, so a failed write marks the test as failed but does not
  // stop it.
  void Set(std::string_view key, std::string_view value) { ASSERT_TRUE(deps_.Settings->Set(ctx_, key, value)); }
};

TEST_F(MainTillContactTest, TheLocksFollowThePairingAndTheContacts) {
  struct Case {
    const char* what;
    std::string primary, bearer, till_id;
    bool failed;
    bool want;
  } cases[] = {
      {"a main or single till", "", "b-1", "t-2", true, false},
      {"paired, never failed", "http://127.0.0.1:1", "b-1", "t-2", false, false},
      {"paired, the last exchange failed", "http://127.0.0.1:1", "b-1", "t-2", true, true},
      {"no bearer: it must join again", "http://127.0.0.1:1", "", "t-2", false, true},
      {"no till id: it must join again", "http://127.0.0.1:1", "b-1", "  ", false, true},
  };
  for (const Case& c : cases) {
    // A new watch for each case keeps a failure counted in one from carrying over to the next.
    deps_.PrimaryWatch = std::make_shared<fleet::PrimaryWatch>(deps_.Settings);
    Set("sync.primary_url", c.primary);
    Set("sync.bearer", c.bearer);
    // The last case stores two spaces, which are trimmed to blank and so count as no till id.
    Set("sync.till_id", c.till_id);
    // One failure is enough for the watch to call the main till unreachable. In the first case it
    // changes nothing, because a blank primary address ends the decision before the watch is read.
    if (c.failed) primaryContactFailed(ctx_, deps_, "connection refused");
    EXPECT_EQ(mainTillUnreachable(ctx_, deps_), c.want) << c.what;
  }
}

TEST_F(MainTillContactTest, TheOutageIsWarnedOnceAndResolvedByTheNextAnswer) {
  // Open problems are kept for the whole process, so one left by another test could change the
  // count of 1 expected below.
  logging::ResetProblemsForTest();
  std::string logged = testsupport::Logged([&] {
    // The first failure turns the main till unreachable and warns; the second finds it so already
    // and is logged as INFO.
    reportMainExchange(ctx_, deps_, false, "connection refused");
    reportMainExchange(ctx_, deps_, false, "connection refused");
  });
  // "never" stands here because no contact has been stored yet.
  EXPECT_NE(logged.find("sync: main till unreachable (last contact never; connection refused)"), std::string::npos)
      << logged;
  EXPECT_NE(logged.find("sync pull: primary unreachable (connection refused) — will retry"), std::string::npos)
      << "the second failure is only INFO: " << logged;
  EXPECT_TRUE(logging::HasOpenProblem("sync.main_till_contact"));
  EXPECT_EQ(replicaLinkView(ctx_, deps_).State, "unreachable");

  // Pinned before the answer is reported, so that its stamp is exactly kNow and can be compared
  // both as text and as a Time.
  clock::ScopedPin pin(kNow);
  logged = testsupport::Logged([&] { reportMainExchange(ctx_, deps_, true, ""); });
  EXPECT_NE(logged.find("main till reachable again — 1 earlier main-till problem(s) resolved"), std::string::npos)
      << logged;
  EXPECT_FALSE(logging::HasOpenProblem("sync.main_till_contact"));
  auto stored = deps_.Settings->Get(ctx_, "sync.last_contact_at");
  EXPECT_EQ(stored->value_or(""), "2026-12-16T10:00:00Z");
  EXPECT_EQ(deps_.MainContact(), kNow);
  // One answer is enough to unlock: the watch is reset and the pairing settings are still in
  // place.
  EXPECT_FALSE(mainTillUnreachable(ctx_, deps_));
}

TEST_F(MainTillContactTest, ThePullsStampOnlyOnAnAdditionalTill) {
  // Blanks the address set by SetUp, which makes this till no replica.
  Set("sync.primary_url", "");
  auto refused = recordMainContactIfReplica(ctx_, deps_, kNow, "2026-12-16T09:59:00Z");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "this till is not a replica (no sync.primary_url)");
  // The refusal must leave no trace, neither the pull stamp in the store nor a contact in memory.
  EXPECT_FALSE(deps_.Settings->Get(ctx_, "sync.last_pull_ok_at")->has_value());
  EXPECT_EQ(deps_.MainContact(), Time{});
  // With the address back, the same call goes through and stamps both the store and memory.
  Set("sync.primary_url", "http://127.0.0.1:1");
  ASSERT_TRUE(recordMainContactIfReplica(ctx_, deps_, kNow, "2026-12-16T09:59:00Z"));
  EXPECT_EQ(deps_.Settings->Get(ctx_, "sync.last_contact_at")->value_or(""), "2026-12-16T10:00:00Z");
  EXPECT_EQ(deps_.MainContact(), kNow);
}

}  // namespace
}  // namespace cv::pages
