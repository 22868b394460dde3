// Remote diagnostics batches against the fake cloud: the order they go in, a
// session the cloud no longer knows, a malformed batch, a cloud that is down.
#include <filesystem>
#include <fstream>

#include "internal/cloud/agent/pushes_fixture_test.h"

namespace cv::cloudsync {
namespace {

namespace fs = std::filesystem;
using pushestest::PushesTest;

// Writes batch files straight into a pending directory under the fixture's own, scripts the fake
// cloud's answer for each session and sequence number, runs uploadPendingDiagnostics(), then
// checks what was sent and which files are left. Diagnostics state is global, so it is reset
// before and after each test.
class DiagnosticsBatchesTest : public PushesTest {
 protected:
  void SetUp() override {
    PushesTest::SetUp();
    diagnostics::ResetForTest();
    // The directory is set after the reset, and after the base SetUp() because it needs fx_.
    diagnostics::SetPendingDir(fx_->dir() + "/pending");
  }
  void TearDown() override {
    diagnostics::ResetForTest();
    PushesTest::TearDown();
  }
  // A batch file as the queue writes it.
  void Batch(const std::string& session, int64_t seq) {
    std::string dir = fx_->dir() + "/pending/" + session;
    fs::create_directories(dir);
    json doc = {{"session_id", session}, {"seq", seq}, {"created_at", "2026-06-10T10:00:00Z"},
                {"events", json::array({json{{"type", "plugin_ask"}, {"n", seq}}})}};
    // The number is padded to 12 digits, so sequence 1 is 000000000001.json and sorting by name
    // also sorts by number.
    std::ofstream(dir + "/" + fmt::format("{:012d}.json", seq)) << doc.dump();
  }
  bool Waiting(const std::string& session, int64_t seq) {
    return fs::exists(fx_->dir() + "/pending/" + session + "/" + fmt::format("{:012d}.json", seq));
  }
  // Each session's answer by sequence number; 200 when none is set.
  void Answer(std::map<std::string, std::map<int64_t, int>> statuses) {
    // The map is captured by copy because the handler runs after Answer() has returned.
    cloud_.OnPush([statuses](const FakeCloud::Seen& s) -> std::optional<FakeCloud::Reply> {
      json b = json::parse(s.body);
      auto sess = statuses.find(b["session_id"]);
      if (sess == statuses.end()) return FakeCloud::Reply{200, "{}"};
      auto it = sess->second.find(b["seq"]);
      if (it == sess->second.end() || it->second == 200) return FakeCloud::Reply{200, "{}"};
      // Every refusal other than 400 carries session_gone, even a 503, so the tests also show that
      // the status decides and not the code.
      return FakeCloud::Refusal(it->second, it->second == 400 ? "bad_events" : "session_gone");
    });
  }
  // Lists the uploads in arrival order as session/sequence, for example b-kept/2.
  std::vector<std::string> Sent() {
    std::vector<std::string> out;
    for (const auto& b : Bodies("/v1/stores/diagnostics/batch")) {
      out.push_back(b["session_id"].get<std::string>() + "/" + std::to_string(b["seq"].get<int64_t>()));
    }
    return out;
  }
};

TEST_F(DiagnosticsBatchesTest, TheQueueGoesInOrderAndOnlyWhatTheCloudRefusesForGoodIsDropped) {
  for (int64_t seq : {1, 2}) Batch("a-gone", seq);
  for (int64_t seq : {1, 2, 3, 4}) Batch("b-kept", seq);
  // a-gone/1 gets 409, so a-gone/2 is never sent. b-kept/1 gets 400 and is dropped, 2 gets the
  // default 200, and 3 gets 503, which ends the run before 4.
  Answer({{"a-gone", {{1, 409}}}, {"b-kept", {{1, 400}, {3, 503}}}});
  dbtest::LogCapture log;
  uploadPendingDiagnostics(ctx_, cfg_, DB());
  EXPECT_EQ(Sent(), (std::vector<std::string>{"a-gone/1", "b-kept/1", "b-kept/2", "b-kept/3"}))
      << "a session the cloud no longer knows sends nothing more; a cloud that is down ends the run";
  EXPECT_FALSE(fs::exists(fx_->dir() + "/pending/a-gone")) << "its whole queue is dropped";
  EXPECT_FALSE(Waiting("b-kept", 1)) << "a malformed batch is not retried";
  EXPECT_FALSE(Waiting("b-kept", 2));
  EXPECT_TRUE(Waiting("b-kept", 3));
  EXPECT_TRUE(Waiting("b-kept", 4));
  EXPECT_EQ(log.Matching("diagnostic session a-gone is no longer valid on the cloud (409 session_gone)").size(), 1u);
  EXPECT_EQ(log.Matching("diagnostic batch b-kept/1 rejected as invalid (bad_events)").size(), 1u);
  EXPECT_EQ(log.Matching("diagnostic batch b-kept/3 not uploaded (will retry)").size(), 1u);
  ojson first = Bodies("/v1/stores/diagnostics/batch")[0];
  // Checks the order of the keys as well as their names.
  EXPECT_EQ(KeysOf(first), (std::vector<std::string>{"events", "seq", "session_id", "store_id"}));
  EXPECT_EQ(first["events"], (ojson::parse(R"([{"n":1,"type":"plugin_ask"}])")));
  EXPECT_EQ(first["store_id"], "store-1");

  // With no answers set every batch gets 200, so the second run sends the two that were kept and
  // clears them.
  Answer({});
  uploadPendingDiagnostics(ctx_, cfg_, DB());
  EXPECT_FALSE(Waiting("b-kept", 3));
  EXPECT_FALSE(Waiting("b-kept", 4));
}

TEST_F(DiagnosticsBatchesTest, TheActiveSessionAnswered404EndsAndAnotherSessionStillGoes) {
  KVOver kv(settings_);
  // Makes b-live the active session, so its 404 goes through diagnostics::Stop() and not the plain
  // emptying of a directory.
  ASSERT_TRUE(diagnostics::Activate(ctx_, kv, "b-live", clock::Now()));
  for (int64_t seq : {1, 2}) Batch("b-live", seq);
  Batch("c-other", 1);
  Answer({{"b-live", {{1, 404}}}});
  uploadPendingDiagnostics(ctx_, cfg_, DB());
  // b-live/2 is skipped after the 404, while c-other still goes in the same run.
  EXPECT_EQ(Sent(), (std::vector<std::string>{"b-live/1", "c-other/1"}));
  EXPECT_FALSE(diagnostics::IsActive());
  EXPECT_EQ(diagnostics::EndedInfo(ctx_, kv).first, "rejected");
  EXPECT_FALSE(Waiting("b-live", 2));
  EXPECT_FALSE(Waiting("c-other", 1));
}

TEST_F(DiagnosticsBatchesTest, AnUnenrolledTillKeepsItsBatches) {
  Batch("a-kept", 1);
  // Without an endpoint the upload returns before its loop, so nothing is sent and nothing is
  // discarded.
  cfg_.Marketplace.EndpointURL.clear();
  uploadPendingDiagnostics(ctx_, cfg_, DB());
  EXPECT_TRUE(Sent().empty());
  EXPECT_TRUE(Waiting("a-kept", 1));
}

}  // namespace
}  // namespace cv::cloudsync
