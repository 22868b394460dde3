/*
 * Drives the diagnostics queue through its public functions: a test starts a session, emits
 * numbered events, flushes them, then reads the batch files back through Pending or from disk.
 * Settings live in an in-memory map whose writes are counted and can be made to fail. The session
 * and its buffer are process-wide state, so the fixture resets them around each test and points
 * the pending folder at its own temporary one. The clock is pinned, which makes ages and
 * timestamps exact. Emitted events reach no file until Flush runs, so the order of Emit, Advance
 * and Flush matters.
 */
#include "internal/diagnostics/session.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "internal/clock/clock.h"
#include "tests/support/files.h"

namespace cv::diagnostics {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Settings in memory; a key named in fail_on refuses to be written.
class MemKV final : public KV {
 public:
  Result<std::optional<std::string>> Get(const Context&, std::string_view key) const override {
    auto it = values.find(std::string(key));
    if (it == values.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  // A refused key returns before the map or the counter changes, so writes counts successful
  // writes only. The members it changes are mutable because KV declares Set const.
  Status Set(const Context&, std::string_view key, std::string_view value) const override {
    if (fail_on.contains(std::string(key))) return Fail(Error("disk full"));
    values[std::string(key)] = std::string(value);
    ++writes;
    return Ok();
  }
  // The "<unset>" text keeps a missing key apart from one that was written as empty text.
  std::string at(const std::string& key) const { return values.contains(key) ? values.at(key) : "<unset>"; }
  mutable std::map<std::string, std::string> values;
  std::set<std::string> fail_on;
  mutable int writes = 0;
};

// The number goes into the plugin id, so a test can tell events apart by searching the raw JSON
// for a quoted id such as "p5", which does not match "p50".
Event Ask(int i) {
  return PluginAsk{.Event = "tax.rate.ask", .PluginID = "p" + std::to_string(i), .Outcome = "answer"};
}

class DiagnosticsQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetForTest();
    SetPendingDir(tmp_.path() + "/pending");
  }
  void TearDown() override { ResetForTest(); }

  // A failed ASSERT here leaves only this helper; the calling test carries on without a session.
  void Start(std::string_view id = "s1") { ASSERT_TRUE(Activate(ctx_, kv_, id, clock::Now())); }

  // On an error the failure is recorded and an empty list returned, so callers never dereference a
  // failed result.
  std::vector<Batch> Listed() {
    auto p = Pending();
    EXPECT_TRUE(p) << p.error().message();
    return p ? *p : std::vector<Batch>{};
  }
  // Gives -1 for an ordinary event, so a missing gap cannot be confused with a gap's count.
  static int64_t GapOf(const std::string& raw) {
    auto j = nlohmann::json::parse(raw);
    return j["type"] == "diagnostic_gap" ? j["dropped_count"].get<int64_t>() : -1;
  }
  // A batch file written the way the queue writes them.
  void WriteBatchFile(const std::string& session, int64_t seq, int events) {
    std::string dir = tmp_.path() + "/pending/" + session;
    fs::create_directories(dir);
    nlohmann::json ev = nlohmann::json::array();
    for (int i = 0; i < events; ++i) ev.push_back({{"type", "plugin_ask"}});
    nlohmann::json doc = {{"session_id", session}, {"seq", seq}, {"created_at", "x"}, {"events", ev}};
    // The temporary stream is closed at the end of this statement, so the contents are on disk
    // before the queue looks. Padding to 12 digits makes name order equal number order.
    std::ofstream(dir + "/" + fmt::format("{:012d}.json", seq)) << doc.dump();
  }

  testsupport::TempDir tmp_{"diagnostics"};
  clock::ScopedPin pin_{Time(std::chrono::seconds(1'700'000'000))};
  Context ctx_;
  MemKV kv_;
};

TEST_F(DiagnosticsQueue, NothingIsRecordedWithoutASession) {
  Emit(Ask(1));
  ASSERT_TRUE(Flush(ctx_, kv_));
  EXPECT_TRUE(Listed().empty());
  EXPECT_EQ(kv_.writes, 0);
  EXPECT_EQ(PendingSummary(), (std::pair<int64_t, int64_t>{0, 0}));
}

TEST_F(DiagnosticsQueue, AFullBufferKeepsTheNewestAndReportsTheGap) {
  Start();
  // 2005 events overflow the buffer by five, so p0 to p4 go. The gap event plus 2000 events make
  // 2001 entries: four batches of 500 and a fifth holding p2004 alone. The gap takes a place in
  // the first batch, which therefore ends at p503.
  for (int i = 0; i < 2005; ++i) Emit(Ask(i));
  ASSERT_TRUE(Flush(ctx_, kv_));
  auto batches = Listed();
  ASSERT_EQ(batches.size(), 5u);  // the gap and 2000 events
  EXPECT_EQ(GapOf(batches[0].Events[0]), 5);
  EXPECT_EQ(batches[0].Events.size(), 500u);
  EXPECT_NE(batches[0].Events[1].find("\"p5\""), std::string::npos);  // p0..p4 were dropped
  EXPECT_EQ(batches[4].Events.size(), 1u);
  EXPECT_EQ(kv_.at("diagnostics.next_seq"), "5");
}

TEST_F(DiagnosticsQueue, EventsOlderThanFifteenMinutesAreDroppedAndCounted) {
  Start();
  Emit(Ask(1));  // 15 min 1 s old at the flush
  pin_.Advance(1s);
  Emit(Ask(2));  // exactly 15 min old
  // The flush now comes 901 s after p1 and 900 s after p2. Only p1 is dropped, which fixes the
  // limit as inclusive: an event of exactly 15 minutes is still written.
  pin_.Advance(15min);
  ASSERT_TRUE(Flush(ctx_, kv_));
  auto batches = Listed();
  ASSERT_EQ(batches.size(), 1u);
  ASSERT_EQ(batches[0].Events.size(), 2u);
  EXPECT_EQ(GapOf(batches[0].Events[0]), 1);
  EXPECT_NE(batches[0].Events[1].find("\"p2\""), std::string::npos);
}

TEST_F(DiagnosticsQueue, BatchesOfFiveHundredNumberedFromZero) {
  Start();
  for (int i = 0; i < 1200; ++i) Emit(Ask(i));
  ASSERT_TRUE(Flush(ctx_, kv_));
  auto batches = Listed();
  ASSERT_EQ(batches.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(batches[i].Seq, static_cast<int64_t>(i));
    EXPECT_EQ(fs::path(batches[i].Path).filename().string(), fmt::format("{:012d}.json", i));
  }
  EXPECT_EQ(batches[0].Events.size(), 500u);
  EXPECT_EQ(batches[1].Events.size(), 500u);
  EXPECT_EQ(batches[2].Events.size(), 200u);
  // Nothing was lost, so the first entry is an ordinary event and no gap takes up a place.
  EXPECT_EQ(GapOf(batches[0].Events[0]), -1);
  // The file holds its fields in order and the events as recorded.
  std::string file = testsupport::ReadFile(batches[2].Path);
  EXPECT_TRUE(file.starts_with(R"({"session_id":"s1","seq":2,"created_at":"2023-11-14T22:13:20Z","events":[{"at":)"))
      << file.substr(0, 120);
  // The flush emptied the buffer, so the 1200 events are counted once, from the files.
  EXPECT_EQ(PendingSummary(), (std::pair<int64_t, int64_t>{3, 1200}));
}

TEST_F(DiagnosticsQueue, ByteLimitCutsABatch) {
  Start();
  // Events of about 650 bytes: a batch of 204,800 bytes holds about 315 of them.
  std::string long_id(128, 'x');
  for (int i = 0; i < 1100; ++i) {
    Emit(PluginAsk{.Event = long_id, .PluginID = std::to_string(i), .PluginVersion = long_id,
                   .CorrelationID = long_id, .Outcome = "answer"});
  }
  ASSERT_TRUE(Flush(ctx_, kv_));
  auto batches = Listed();
  ASSERT_GE(batches.size(), 3u);
  size_t total = 0;
  for (const auto& b : batches) {
    size_t bytes = 0;
    // The extra byte stands for the comma between events in the file.
    for (const auto& e : b.Events) bytes += e.size() + 1;
    EXPECT_LE(bytes, 204800u);
    // This is the check that proves the byte limit: the count limit alone would also give three
    // batches, of 500, 500 and 100.
    EXPECT_LT(b.Events.size(), 500u);
    total += b.Events.size();
  }
  // The exact total shows that cutting by size neither loses nor repeats an event, and adds no
  // gap.
  EXPECT_EQ(total, 1100u);
}

TEST_F(DiagnosticsQueue, AnUnreadableNextNumberStartsAtZero) {
  Start();
  // Set after Start, because activation writes this key itself and would replace the text.
  kv_.values["diagnostics.next_seq"] = "abc";
  Emit(Ask(1));
  ASSERT_TRUE(Flush(ctx_, kv_));
  auto batches = Listed();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].Seq, 0);
  EXPECT_EQ(kv_.at("diagnostics.next_seq"), "1");
}

TEST_F(DiagnosticsQueue, TheQueueOnDiskIsCappedAtTwoHundredFiles) {
  for (int i = 0; i < 202; ++i) WriteBatchFile("a-old", i, 2);
  Start("s1");
  Emit(Ask(1));
  ASSERT_TRUE(Flush(ctx_, kv_));  // 203 files: the three oldest go
  auto batches = Listed();
  ASSERT_EQ(batches.size(), 200u);
  EXPECT_EQ(batches[0].SessionID, "a-old");
  EXPECT_EQ(batches[0].Seq, 3);
  Emit(Ask(2));
  ASSERT_TRUE(Flush(ctx_, kv_));
  batches = Listed();
  // The first flush evicted files 0, 1 and 2 with two events each, hence 6. Eviction follows the
  // writing, so its loss shows in the next flush's batch; the file evicted by this second flush is
  // not in the count. "a-old" sorts before "s1", so the newest batch is last.
  EXPECT_EQ(GapOf(batches.back().Events[0]), 6);  // the evicted files' events
}

TEST_F(DiagnosticsQueue, IdsThatAreNotOneFolderAreRefusedEverywhere) {
  WriteBatchFile("keep", 0, 1);
  std::string outside = tmp_.path() + "/outside";
  fs::create_directories(outside);
  for (const char* id : {"..", ".", "", "a/b", "../outside", "a\\b"}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(Activate(ctx_, kv_, id, clock::Now()));
    EXPECT_FALSE(IsActive());
    EXPECT_EQ(drainSessionDir(id), (std::pair<int64_t, int64_t>{0, 0}));
    EXPECT_FALSE(Revoke(ctx_, kv_, id));
    // The path names a folder that exists, so a Discard that went by the path alone would show up
    // in the check on it after the loop.
    EXPECT_FALSE(Discard(Batch{.SessionID = id, .Seq = 0, .Path = outside}));
    // Assigned straight to the map, so the write counter stays at zero. A stored id that is
    // refused is not a boot error: loading succeeds and leaves no session.
    kv_.values = {{"diagnostics.active", "true"}, {"diagnostics.session_id", id}};
    ASSERT_TRUE(LoadSession(ctx_, kv_));
    EXPECT_FALSE(IsActive());
  }
  EXPECT_EQ(kv_.writes, 0);
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_EQ(Listed().size(), 1u);
  // A listed batch is discarded only at its own path.
  Batch b = Listed()[0];
  Batch moved = b;
  // This spelling leads to the same file, yet is refused: the path must match as text, not merely
  // resolve to the right place.
  moved.Path = tmp_.path() + "/pending/keep/../keep/000000000000.json";
  EXPECT_FALSE(Discard(moved));
  ASSERT_TRUE(Discard(b));
  EXPECT_FALSE(fs::exists(tmp_.path() + "/pending/keep"));
}

TEST_F(DiagnosticsQueue, StopAndRevoke) {
  Stopped none = Stop(ctx_, kv_, "stopped");
  EXPECT_EQ(none.ID, "");
  EXPECT_EQ(kv_.writes, 0);

  Start("s1");
  for (int i = 0; i < 3; ++i) Emit(Ask(i));
  ASSERT_TRUE(Flush(ctx_, kv_));
  // Left unflushed on purpose: Stop must count three events from the one file and this one from
  // the buffer, four in total.
  Emit(Ask(9));
  Stopped s = Stop(ctx_, kv_, "stopped");
  EXPECT_EQ(s.ID, "s1");
  EXPECT_EQ(s.Batches, 1);
  EXPECT_EQ(s.Events, 4);
  EXPECT_TRUE(s.Err);
  EXPECT_FALSE(IsActive());
  EXPECT_FALSE(fs::exists(tmp_.path() + "/pending/s1"));
  EXPECT_EQ(kv_.at("diagnostics.active"), "false");
  auto report = StopReport(ctx_, kv_);
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)[0], (std::pair<std::string, std::string>{"session_id", "s1"}));
  EXPECT_EQ((*report)[1].second, "stopped");
  EXPECT_EQ((*report)[2].second, "2023-11-14T22:13:20Z");

  Start("s2");
  auto text = Revoke(ctx_, kv_, "s2");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "diagnostic session s2 revoked; discarded 0 pending batches");
  EXPECT_EQ(kv_.at("diagnostics.stop_report"), "");  // cleared by the activation, left by the revocation
  EXPECT_EQ(EndedInfo(ctx_, kv_).first, "revoked");

  // A folder left by a session that is not active can still be revoked. Repeating the revocation
  // succeeds too, with a text that says nothing was left.
  WriteBatchFile("old", 0, 1);
  EXPECT_EQ(*Revoke(ctx_, kv_, "old"), "diagnostic session old was not active locally; discarded 1 leftover batches");
  EXPECT_EQ(*Revoke(ctx_, kv_, "old"), "diagnostic session old was not active locally (already stopped)");
  EXPECT_FALSE(Revoke(ctx_, kv_, "  "));
}

TEST_F(DiagnosticsQueue, AFailedActivationLeavesTheTillOff) {
  kv_.fail_on = {"diagnostics.next_seq"};
  auto st = Activate(ctx_, kv_, "s1", clock::Now());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("diagnostics: persist diagnostics.next_seq"), std::string::npos);
  // Had activation not written this key, at() would give "<unset>"; a stored "false" means a
  // restart will not bring back the half-started session.
  EXPECT_EQ(kv_.at("diagnostics.active"), "false");
  EXPECT_FALSE(IsActive());
}

TEST_F(DiagnosticsQueue, RestoredAtBoot) {
  // The id is stored with spaces around it and must come back trimmed; the unreadable time falls
  // back to the current one instead of failing the load.
  kv_.values = {{"diagnostics.active", "true"}, {"diagnostics.session_id", " s9 "}, {"diagnostics.activated_at", "x"}};
  ASSERT_TRUE(LoadSession(ctx_, kv_));
  auto s = CurrentSession();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->ID, "s9");
  EXPECT_EQ(s->ActivatedAt, clock::Now());
  kv_.values = {{"diagnostics.active", "true"}, {"diagnostics.session_id", ""}};
  ASSERT_TRUE(LoadSession(ctx_, kv_));
  EXPECT_FALSE(IsActive());
}

TEST_F(DiagnosticsQueue, IssueReportsGetTheNewestTwoHundred) {
  Start();
  for (int i = 0; i < 150; ++i) Emit(Ask(i));
  ASSERT_TRUE(Flush(ctx_, kv_));
  for (int i = 1000; i < 1100; ++i) Emit(Ask(i));
  // Of 250 events, 150 are on disk and 100 in the buffer. The newest 200 are p50 to p149 from the
  // file, then p1000 to p1099 from the buffer, oldest first.
  auto [id, events] = RecentForIssueReport();
  EXPECT_EQ(id, "s1");
  ASSERT_EQ(events.size(), 200u);
  EXPECT_NE(events.front().find("\"p50\""), std::string::npos);
  EXPECT_NE(events.back().find("\"p1099\""), std::string::npos);
}

}  // namespace
}  // namespace cv::diagnostics
