/*
 * Checks how TXT records become candidates, how a till's ids are chosen, what a browse asks and
 * drops, and when JoinWatch looks for another till. The fixtures build on one another:
 * TillDiscoveryStoreTest opens the settings, and JoinWatchTest adds a watch whose clock and browse
 * are driven by members that tests change between ticks. The browse test works through shared
 * discovery hooks instead, which it puts back at its end so that other tests don't meet the fake.
 */
#include "internal/fleet/till_discovery.h"

#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "internal/dbtest/store_test.h"
#include "internal/discovery/fake_browser_test.h"
#include "internal/discovery/lan_switch.h"
#include "internal/discovery/scan.h"
#include "internal/fleet/join_watch.h"
#include "internal/settings/store.h"
#include "tests/support/log_capture.h"

namespace cv::fleet {
namespace {

using namespace std::chrono_literals;
using discovery::MDNSAnswer;

const std::string kFull = "t-1._corvane-sync._tcp.local.";

TEST(TillDiscovery, CandidatesFromAnswers) {
  struct Case {
    std::string what;
    MDNSAnswer answer;
    std::optional<Candidate> want;
  } cases[] = {
      {"a main till", {.full_name = kFull, .ipv4 = "192.168.1.5", .port = 8080, .txt = {"v=1", "name=Corner", "id=t-1", "link=1"}},
       Candidate{.Name = "Corner", .TillID = "t-1", .BaseURL = "http://192.168.1.5:8080", .Link = 1}},
      {"IPv4 before IPv6; a later key wins", {.full_name = kFull, .ipv4 = "10.0.0.2", .ipv6 = "fe80::2", .port = 9000, .txt = {"id=x", "id=t-1", "link=2"}},
       Candidate{.Name = "this shop", .TillID = "t-1", .BaseURL = "http://10.0.0.2:9000", .Link = 2}},
      {"IPv6 alone, in brackets; a link that is no number", {.full_name = kFull, .ipv6 = "fd00::7", .port = 8080, .txt = {"id=t-1", "link=yes", "name="}},
       Candidate{.Name = "this shop", .TillID = "t-1", .BaseURL = "http://[fd00::7]:8080", .Link = 0}},
      {"link 0 and negative", {.full_name = kFull, .ipv4 = "10.0.0.2", .port = 1, .txt = {"id=t-1", "link=-3"}},
       Candidate{.Name = "this shop", .TillID = "t-1", .BaseURL = "http://10.0.0.2:1", .Link = 0}},
      {"an empty id", {.full_name = kFull, .ipv4 = "10.0.0.2", .port = 8080, .txt = {"id="}}, std::nullopt},
      {"no TXT at all", {.full_name = kFull, .ipv4 = "10.0.0.2", .port = 8080}, std::nullopt},
      {"port 0", {.full_name = kFull, .ipv4 = "10.0.0.2", .port = 0, .txt = {"id=t-1"}}, std::nullopt},
      {"no address", {.full_name = kFull, .port = 8080, .txt = {"id=t-1"}}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(candidateFromEntry(c.answer), c.want) << c.what;
  // nlohmann::json sorts object keys, so base_url comes first although to_json sets name first.
  EXPECT_EQ(nlohmann::json(Candidate{.Name = "A", .TillID = "t", .BaseURL = "http://h:1", .Link = 1}).dump(),
            R"({"base_url":"http://h:1","link":1,"name":"A","till_id":"t"})");
}

class TillDiscoveryStoreTest : public dbtest::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    settings_ = std::make_shared<settings::Store>(DB());
  }
  void Set(std::string_view key, std::string_view value) { ASSERT_TRUE(settings_->Set(ctx_, key, value)); }
  std::shared_ptr<settings::Store> settings_;
};

TEST_F(TillDiscoveryStoreTest, TheTillIDIsMadeOnceAndTheReportedIDPrefersTheFleetOnes) {
  std::string a, b;
  // Both threads start without a stored id, so both may find none and make their own; equal
  // results show that the later one takes the id already stored. Two failures would also compare
  // equal as "error", which the length check of 36 rules out.
  std::thread t1([&] { a = TillID(ctx_, *settings_).value_or("error"); });
  std::thread t2([&] { b = TillID(ctx_, *settings_).value_or("error"); });
  t1.join();
  t2.join();
  EXPECT_EQ(a, b) << "two first callers get the one id stored";
  EXPECT_EQ(a.size(), 36u);
  struct Case {
    std::string till_id, cloud_id, want;
  } cases[] = {{" t-2 ", "c-1", "t-2"}, {"  ", " c-1 ", "c-1"}, {"", "", a}};
  // The first row shows sync.till_id winning and being trimmed, the second a till_id of blanks
  // falling through to the cloud id, and the third, with both empty, the id made by the threads
  // above.
  for (const Case& c : cases) {
    Set("sync.till_id", c.till_id);
    Set("till_identity.cloud_id", c.cloud_id);
    EXPECT_EQ(ReportedTillID(ctx_, *settings_).value_or("error"), c.want);
  }
}

TEST(TillDiscovery, TheBrowseAsksTheTillsOwnQuerierAndNothingWhileDiscoveryIsOff) {
  auto fake = std::make_shared<discovery::FakeBrowser>(std::vector<discovery::BrowseReply>{
      {{{.full_name = kFull, .ipv4 = "10.0.0.2", .port = 8080, .txt = {"id=t-1"}},
        {.full_name = "p._pdl-datastream._tcp.local.", .ipv4 = "10.0.0.3", .port = 9100, .txt = {"id=p"}},
        {.full_name = "t-3._corvane-sync._tcp.local.", .ipv4 = "10.0.0.4", .port = 8080}}}});
  // The fake is set as till_browser only, so the query it records shows that Browse uses that one
  // for its scan.
  auto saved = discovery::SetHooksForTest({.till_browser = fake, .ipv6_supported = [] { return false; }});
  auto found = Browse(Context::Background(), 1s);
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_EQ(found->size(), 1u) << "another service and an answer without an id are dropped";
  EXPECT_EQ((*found)[0].BaseURL, "http://10.0.0.2:8080");
  ASSERT_EQ(fake->Queries().size(), 1u);
  EXPECT_EQ(fake->Queries()[0].service, "_corvane-sync._tcp");

  // Being switched off is no failure: the browse succeeds with an empty list. The switch goes back
  // before the result is checked.
  discovery::SetLANDisabled(true);
  auto off = Browse(Context::Background(), 1s);
  discovery::SetLANDisabled(false);
  EXPECT_TRUE(off && off->empty());
  EXPECT_EQ(fake->Queries().size(), 1u) << "no query while discovery is off";

  // The fake is still installed, so this error also shows that a native bridge is asked in its
  // place, and that its error text arrives as ErrLocalNetworkDenied.
  auto restore = discovery::SetNativeBridge(discovery::NativeBridge{
      .Browse = [](std::string_view, int64_t) { return std::string(R"({"entries":[],"error":"local_network_denied"})"); }});
  auto denied = Browse(Context::Background(), 1s);
  restore();
  ASSERT_FALSE(denied);
  EXPECT_TRUE(Is(denied.error(), discovery::ErrLocalNetworkDenied));
  discovery::SetHooksForTest(saved);
}

class JoinWatchTest : public TillDiscoveryStoreTest {
 protected:
  void SetUp() override {
    // The base set-up creates settings_, which the watch is given when it is built.
    TillDiscoveryStoreTest::SetUp();
    // A fixed id in place of a random UUID lets a test put this till itself among the found ones.
    Set("lan_discovery.till_id", "me");
    watch_ = std::make_unique<JoinWatch>(settings_);
    // This and the browse below read the members when called, so changes to now_, found_ or fail_
    // take effect at the next Tick.
    watch_->now = [this] { return now_; };
    watch_->browse = [this](const Context&, std::chrono::nanoseconds) -> Result<std::vector<Candidate>> {
      // Counted before the failure is returned, so failed browses count as well.
      ++browses_;
      if (fail_) return Fail(Error("no network"));
      return found_;
    };
  }
  std::unique_ptr<JoinWatch> watch_;
  Time now_ = ParseRFC3339("2026-06-01T12:00:00Z")->time;
  std::vector<Candidate> found_;
  bool fail_ = false;
  int browses_ = 0;
};

TEST_F(JoinWatchTest, FindsAnotherTillAtMostEveryFiveMinutes) {
  const Candidate main{.Name = "Corner", .TillID = "main-1", .BaseURL = "http://10.0.0.2:8080", .Link = 1};
  found_ = {{.TillID = "me", .BaseURL = "http://10.0.0.9:8080"}, {.TillID = "x"}, main};
  watch_->Tick(ctx_);
  EXPECT_EQ(watch_->Found(), std::make_pair(main, true)) << "itself and a till without an address are passed over";
  now_ += 60s;
  // Emptied so that a browse made too early would lose the candidate and be noticed.
  found_ = {};
  watch_->Tick(ctx_);
  EXPECT_EQ(browses_, 1);
  EXPECT_TRUE(watch_->Found().second) << "the held candidate stays between browses";
  // 60 s + 240 s is exactly five minutes since the first browse, and that already counts as due.
  now_ += 240s;
  fail_ = true;
  std::string logged = testsupport::Logged([&] { watch_->Tick(ctx_); });
  EXPECT_EQ(browses_, 2);
  EXPECT_FALSE(watch_->Found().second) << "a failed browse clears it";
  EXPECT_NE(logged.find("will look again in 5m0s"), std::string::npos) << logged;
}

TEST_F(JoinWatchTest, OffersNothingToAJoinedDismissedOrCloudPairedTill) {
  found_ = {{.TillID = "main-1", .BaseURL = "http://10.0.0.2:8080"}};
  watch_->Tick(ctx_);
  ASSERT_TRUE(watch_->Found().second);
  // The clock has not moved, so the candidate must go without a new browse being due.
  Set("sync.join_banner_dismissed", "1");
  watch_->Tick(ctx_);
  EXPECT_FALSE(watch_->Found().second) << "dismissed: cleared at once";
  Set("sync.join_banner_dismissed", "");
  Set("marketplace.paired_at", "2026-01-01T00:00:00Z");
  Set("marketplace.store_id", "s-1");
  Set("marketplace.token", "tok");
  // More than five minutes have passed, so only the cloud pairing can hold the browse back.
  now_ += 301s;
  watch_->Tick(ctx_);
  EXPECT_EQ(browses_, 1) << "a till paired with a cloud shop never browses";
  // The clock stands still here, so the browse that follows also shows that the tick held back
  // before it did not restart the five minutes.
  Set("marketplace.token", " ");
  watch_->Tick(ctx_);
  EXPECT_EQ(browses_, 2) << "with one of the three blank it does";
  // found_ still lists main-1, so finding nothing comes from the till having a main till and not
  // from an empty network.
  Set("sync.primary_url", "http://10.0.0.2:8080");
  watch_->Tick(ctx_);
  EXPECT_FALSE(watch_->Found().second);
}

}  // namespace
}  // namespace cv::fleet
