/*
 * Tests bearer rotation from both ends. The first fixture serves the real routes and calls them as
 * a joined till would, following one till's bearers through a lost answer, first use and the end
 * of the grace. The second runs the joined till's hooks against a local server whose status and
 * body each case sets, then checks the stored bearer, its predecessor and the log.
 */
#include "internal/pages/fleet/bearer_rotate.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/clock/clock.h"
#include "internal/pages/fleet/fleet_fixture_test.h"
#include "internal/pages/fleet/sync_api.h"
#include "internal/pages/sync_auth.h"
#include "internal/settings/sync_bearer_file.h"
#include "tests/support/log_capture.h"

namespace cv::pages::fleet {
namespace {

using namespace std::chrono_literals;
using testing::Answer;

// Plays the main till, with one joined till, t1, whose bearer is stored as a hash just as the
// handler compares it.
class BearerRotateTest : public testing::FleetTest {
 protected:
  void SetUp() override {
    FleetTest::SetUp();
    registerSyncBearerRotate(router_, deps_);
    // The routes hold the tokens they need; the test needs none back.
    (void)registerSyncAPI(router_, deps_, links_);
    ServeBoth();
    ASSERT_TRUE(fx_->db().Exec(ctx_, "INSERT INTO tills (id, name, bearer_hash, bearer_issued_at) VALUES "
                                     "('t1', 'Bar', ?, '2026-12-18T09:00:00Z')",
                               hashBearer("old-bearer")));
  }
  Answer Rotate(const std::string& bearer) {
    return Call("POST", "/api/sync/bearer/rotate", "", {"Authorization: Bearer " + bearer});
  }
  // More than a probe: a ping that succeeds with a new bearer counts as its first use, which moves
  // the rotation on. The order of pings in the test therefore matters.
  long Ping(const std::string& bearer) {
    return Call("GET", "/api/sync/ping", "", {"Authorization: Bearer " + bearer}).status;
  }
  // An answer that is not a JSON object gives an empty string instead of an exception.
  static std::string BearerIn(const Answer& a) {
    auto j = nlohmann::json::parse(a.body, nullptr, false);
    return j.is_object() ? j["data"].value("bearer", "") : "";
  }
};

TEST_F(BearerRotateTest, ANewBearerReplacesTheOldOneOnlyOnceUsed) {
  // The pinned clock moves only when the test advances it, so the grace does not depend on how
  // fast the test runs.
  clock::ScopedPin pin(ParseRFC3339("2026-12-18T10:00:00Z")->time);
  Answer none = Rotate("");
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(nlohmann::json::parse(none.body), (nlohmann::json{{"data", nullptr}, {"error", "unauthorized"}}));

  Answer first = Rotate("old-bearer");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.Header("Cache-Control"), "no-store");
  const std::string lost = BearerIn(first);
  EXPECT_EQ(lost.size(), 64u);
  EXPECT_EQ(lost.find_first_not_of("0123456789abcdef"), std::string::npos);

  // The answer was lost: the old bearer asks again and the unused one is gone.
  Answer again = Rotate("old-bearer");
  ASSERT_EQ(again.status, 200) << again.body;
  const std::string fresh = BearerIn(again);
  EXPECT_NE(fresh, lost);
  EXPECT_EQ(Ping(lost), 401) << "the never-used bearer stops working at once";
  EXPECT_EQ(Ping(fresh), 200);
  // The new bearer has been used by now, so the old one can still authenticate but can no longer
  // rotate. Before that use, the same request was answered with 200.
  Answer stale = Rotate("old-bearer");
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(nlohmann::json::parse(stale.body)["error"], "this bearer was already replaced");
  EXPECT_EQ(Ping("old-bearer"), 200) << "within the grace after the new one's first use";
  // The old bearer was accepted a moment ago; 601 seconds later it is past its grace, while the
  // new one goes on working.
  pin.Advance(601s);
  // Its use is what starts the old bearer's grace.
  (void)Ping(fresh);
  EXPECT_EQ(Ping("old-bearer"), 401) << "after the grace";

  // With a main till set, this till is itself a joined one, and the handler refuses before it
  // looks at the bearer, even a valid one.
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.primary_url", "http://10.0.0.1:8080"));
  Answer joined = Rotate(fresh);
  EXPECT_EQ(joined.status, 409);
  EXPECT_EQ(nlohmann::json::parse(joined.body)["error"], "this till follows a main till and has no tills to rotate");
}

// The joined till's side against a stand-in main till that answers what the test sets.
class RotatorTest : public testing::FleetTest {
 protected:
  // The bearer is moved to a file in the temporary directory before it is set, so the rotations
  // here work on the file and not on a database row.
  void SetUp() override {
    FleetTest::SetUp();
    ASSERT_TRUE(settings::KeepSyncBearerOutOfDB(ctx_, fx_->db(), dir_.path() + "/secrets/sync-bearer"));
    ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.primary_url", main_.Base()));
    ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.bearer", "current"));
  }
  std::string Bearer() { return deps_.Settings->Get(ctx_, "sync.bearer").value().value_or(""); }
  // A failed read gives the word error, so it cannot pass for an empty previous bearer.
  std::string Prev() { return deps_.Settings->SyncBearerPrev(ctx_).value_or("error"); }

  // The server's handler reads status_ and answer_ on each request, so a test changes them between
  // calls. They and dir_ are declared before main_ because members are built in order and
  // destroyed in reverse: the server starts after them and goes first.
  int status_ = 200;
  std::string answer_;
  testsupport::TempDir dir_{"rotator"};
  testing::LoopbackTill main_{dir_.path(), [this](http::ResponseWriter& w, http::Request& r) {
                       if (r.path() != "/api/sync/bearer/rotate") return w.WriteHeader(404);
                       // The header has to be set before WriteHeader sends the status. The target
                       // is an address the rotator must not follow.
                       if (status_ == 302) w.header().Set("Location", "http://10.9.9.9/");
                       w.WriteHeader(status_);
                       // A failed write shows in what the test's client reads.
                       (void)w.Write(answer_);
                     }};
};

TEST_F(RotatorTest, TheTillKeepsItsBearerUntilItHoldsTheNewOne) {
  auto rotate = SyncBearerRotator(deps_);
  // Each case gives the main till's answer and the reason expected at the end of the warning. The
  // first two are well-formed JSON with status 200, so only the check of the bearer itself can
  // refuse them: one is a digit short, the other has the right length but the wrong letters.
  struct Case {
    std::string what;
    int status;
    std::string answer, logged;
  } refusals[] = {
      {"a 63-character bearer", 200, R"({"data":{"bearer":")" + std::string(63, 'a') + R"("}})",
       "main till sent a malformed bearer"},
      {"a bearer that is no hex", 200, R"({"data":{"bearer":")" + std::string(64, 'z') + R"("}})",
       "main till sent a malformed bearer"},
      {"a redirect is not followed", 302, "", "main till answered 302 Found"},
      {"the stale bearer's refusal", 409, R"({"data":null,"error":"this bearer was already replaced"})",
       "main till answered 409 Conflict"},
  };
  for (const Case& c : refusals) {
    status_ = c.status;
    answer_ = c.answer;
    std::string logged = testsupport::Logged([&] { rotate(ctx_); });
    EXPECT_NE(logged.find("could not rotate this till's sync credential (it keeps the old one and tries again): " +
                          c.logged),
              std::string::npos)
        << c.what << ": " << logged;
    // Checked after every refusal, so a case that replaced the bearer is named by its own text.
    EXPECT_EQ(Bearer(), "current") << c.what;
  }
  // 64 hex digits, the shortest change from the refused answers that makes a valid bearer.
  const std::string next(64, 'b');
  status_ = 200;
  answer_ = R"({"data":{"bearer":")" + next + R"("},"error":null})";
  std::string logged = testsupport::Logged([&] { rotate(ctx_); });
  EXPECT_NE(logged.find("this till's sync credential was rotated"), std::string::npos) << logged;
  EXPECT_EQ(Bearer(), next);
  EXPECT_EQ(Prev(), "current") << "the old one is kept as the till's own fallback";
  EXPECT_EQ(logged.find(next), std::string::npos) << "a bearer is never logged";
}

TEST_F(RotatorTest, TheFallbackOffersOnlyTheCurrentBearersPredecessor) {
  auto fallback = SyncBearerFallback(deps_);
  EXPECT_FALSE(fallback(ctx_, "current").ok) << "no previous bearer yet";
  // Now newer is the current bearer and current its predecessor, so the same call as before is
  // refused for a different reason.
  ASSERT_TRUE(deps_.Settings->RotateSyncBearer(ctx_, "current", "newer").value());
  EXPECT_FALSE(fallback(ctx_, "current").ok) << "a refused bearer that is not the current one";
  auto offer = fallback(ctx_, "newer");
  ASSERT_TRUE(offer.ok);
  EXPECT_EQ(offer.prev, "current");
  // Adopting swaps the two: current is in use again and newer becomes the previous one, so neither
  // is lost if the main till turns out to know the other.
  EXPECT_TRUE(offer.adopt());
  EXPECT_EQ(Bearer(), "current") << "the main till restored from a backup knows only that one";
  EXPECT_EQ(Prev(), "newer");
}

}  // namespace
}  // namespace cv::pages::fleet
