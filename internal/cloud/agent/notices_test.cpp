// Cloud notices over the sync exchange against the fake cloud: the request's
// block, the answer's list checked and capped into the till's set, the
// acknowledgements marked, and an unchanged answer that keeps the set.
#include "internal/cloud/notice_repo.h"
#include "internal/cloud/agent/pushes_fixture_test.h"

namespace cv::cloudsync {
namespace {

using pushestest::At;
using pushestest::PushesTest;

// Runs notice exchanges through Tick and compares the block sent with the set the till then holds.
// Item makes a notice valid from 10 to 20 June 2026 with en-gb and fr texts; a key in extra
// replaces the whole top-level value, so a new "texts" loses both languages. Exchange queues the
// answer before it ticks, LastBlock reads what that tick sent and Held lists the stored notices as
// id/language, with "+link" when a link was kept. Exchanges within a test build on each other, as
// each request reports what the last answer left.
json Item(std::string id, std::string severity, std::string created, json extra = json::object()) {
  json it = {{"id", id}, {"rev", 1}, {"sender", {{"kind", "platform"}, {"name", "Corvane"}}}, {"severity", severity},
             {"texts", {{"en-gb", {{"title", "Hello " + id}, {"body", "Body"}}}, {"fr", {{"title", "Salut"}, {"body", ""}}}}},
             {"starts_at", "2026-06-10T00:00:00Z"}, {"expires_at", "2026-06-20T00:00:00Z"}, {"created_at", created}};
  it.update(extra);
  return it;
}

class NoticesTest : public PushesTest {
 protected:
  void SetUp() override {
    PushesTest::SetUp();
    Put("notices.enabled", "true");
    auto till = std::make_shared<fakes::FakeTill>();
    // The till's form of the language; the wire form expected below is "fr-ca".
    till->lang = "fr_CA";
    services_.Till = till;
  }
  void Exchange(json block) {
    cloud_.QueueSync(FakeCloud::SyncAnswer(json{{"directives", json::array()}, {"notices", block}}.dump()));
    resetCheckinStateForTest();
    // A failed ASSERT here returns from this helper only, not from the test that called it.
    ASSERT_FALSE(Tick().err);
  }
  json LastBlock() { return json::parse(Posts("/v1/stores/sync").back().body)["notices"]; }
  std::vector<std::string> Held() {
    std::vector<std::string> out;
    auto list = cloud::CloudNoticeRepo(DB()).List(ctx_, clock::Now(), false);
    for (const auto& n : list.value()) {
      out.push_back(n.ID + "/" + n.Lang + (n.LinkJSON.empty() ? "" : "+link"));
    }
    return out;
  }
};

TEST_F(NoticesTest, TheListIsCheckedCappedAndMirroredAndTheCursorKept) {
  // Inside the validity dates that Item sets, so no notice is left out for its dates.
  clock::ScopedPin pin(At("2026-06-12T10:00:00Z"));
  json items = json::array({
      Item("crit", "critical", "2026-06-01T00:00:00Z"),
      Item("html", "important", "2026-06-09T00:00:00Z", {{"texts", {{"en-gb", {{"title", "<b>x</b>"}, {"body", ""}}}}}}),
      Item("far-link", "info", "2026-06-08T00:00:00Z", {{"link", {{"kind", "https"}, {"target", "https://example.org/"}}}}),
  });
  // 22 + 3 = 25 notices. The cap keeps the three above and info-00 to info-16, so info-17 is the
  // first one cut.
  for (int i = 0; i < 22; ++i) items.push_back(Item(fmt::format("info-{:02d}", i), "info", "2026-06-01T00:00:00Z"));
  dbtest::LogCapture log;
  Exchange({{"rev", "r-1"}, {"items", items}});
  EXPECT_EQ(LastBlock(), (json{{"lang", "fr-ca"}, {"have", ""}, {"rev", ""}})) << "nothing held yet";
  auto held = Held();
  ASSERT_EQ(held.size(), 19u) << "20 by the cap, less the one that breaks a rule";
  EXPECT_EQ(held[0], "crit/fr") << "the base language's text";
  EXPECT_NE(std::find(held.begin(), held.end(), "far-link/fr"), held.end()) << "kept without its link";
  EXPECT_EQ(std::find(held.begin(), held.end(), "info-17/fr"), held.end()) << "beyond the cap";
  EXPECT_EQ(log.Matching("dropped notice html:1: html not allowed").size(), 1u);
  EXPECT_EQ(log.Matching("dropped the link of notice far-link:1").size(), 1u);
  EXPECT_EQ(log.Matching("cloud listed more notices than the cap (25 received, more=false)").size(), 1u);
  EXPECT_EQ(Setting("notices.rev"), "r-1");
  EXPECT_EQ(Setting("notices.lang"), "fr-ca");

  ASSERT_TRUE(cloud::CloudNoticeRepo(DB()).Acknowledge(ctx_, "crit", clock::Now()));
  // The request for this exchange is built after the acknowledgement, so it carries both the
  // deliveries and the one "acked_at".
  Exchange({{"unchanged", true}, {"rev", "r-1"}});
  json sent = LastBlock();
  EXPECT_EQ(sent["rev"], "r-1");
  // Checks the length of the digest, not its value.
  EXPECT_EQ(sent["have"].get<std::string>().size(), 64u);
  ASSERT_EQ(sent["acks"].size(), 19u) << "each delivery is reported";
  size_t acked = 0;
  for (const auto& a : sent["acks"]) acked += a.contains("acked_at") && a["id"] == "crit";
  EXPECT_EQ(acked, 1u);
  EXPECT_EQ(Held().size(), 19u) << "an unchanged answer keeps the set";
  EXPECT_TRUE(cloud::CloudNoticeRepo(DB()).PendingAcks(ctx_, 50).value().empty()) << "the ack was reported";

  // A list of one replaces the 19 held.
  Exchange({{"rev", "r-2"}, {"items", json::array({Item("crit", "critical", "2026-06-01T00:00:00Z")})}});
  EXPECT_EQ(Held(), (std::vector<std::string>{"crit/fr"})) << "withdrawn notices go";
  dbtest::LogCapture bad;
  // A JSON string in place of an object: the block is refused and the one held notice stays.
  Exchange("not a block");
  EXPECT_EQ(bad.Matching("ignoring malformed notices block").size(), 1u);
  EXPECT_EQ(Held().size(), 1u);
}

TEST_F(NoticesTest, OffMeansNoBlockAndNothingStored) {
  Put("notices.enabled", "false");
  // The cloud answers with a notice all the same, which must not be stored when the request asked
  // for none.
  Exchange({{"rev", "r-1"}, {"items", json::array({Item("crit", "critical", "2026-06-01T00:00:00Z")})}});
  EXPECT_FALSE(json::parse(Posts("/v1/stores/sync").back().body).contains("notices"));
  EXPECT_TRUE(Held().empty());
}

}  // namespace
}  // namespace cv::cloudsync
