#include <gtest/gtest.h>

#include <condition_variable>
#include <nlohmann/json.hpp>

#include "internal/dbtest/log_capture.h"
#include "internal/plugins/manifest/manifest.h"
#include "internal/wasmrt/runtime_fixture_test.h"
#include "tests/support/eventually.h"

namespace cv::wasmrt {
namespace {

using std::chrono::nanoseconds;
using Json = nlohmann::json;

// Time as the schedule loops see it: a pinned clock that moves only when the
// test lets one of their waits end.
class ScriptedTime {
 public:
  explicit ScriptedTime(Time start) : pin_(start) {}

  bool Sleep(const Context& ctx, nanoseconds d) {
    std::unique_lock lk(mu_);
    waits_.push_back({d, clock::Now(), ctx});
    size_t mine = waits_.size() - 1;
    cv_.notify_all();
    bool released = cv_.wait(lk, ctx.Token(), [&] { return waits_[mine].released; });
    waits_[mine].gone = !released;
    cv_.notify_all();
    return released && !ctx.Done();
  }
  // The length of the n-th wait asked for (from 1), once it is.
  nanoseconds Asked(size_t n) {
    std::unique_lock lk(mu_);
    EXPECT_TRUE(cv_.wait_for(lk, testsupport::kHangLimit, [&] { return waits_.size() >= n; })) << "wait " << n;
    return waits_.size() >= n ? waits_[n - 1].d : nanoseconds::zero();
  }
  size_t Count() {
    std::lock_guard lk(mu_);
    return waits_.size();
  }
  // Ends the oldest wait still running (of a loop still live), the clock
  // moving to its end.
  Time Release() {
    std::unique_lock lk(mu_);
    auto pending = [&] {
      for (auto& w : waits_) {
        if (!w.released && !w.gone && !w.ctx.Done()) return &w;
      }
      return static_cast<wait*>(nullptr);
    };
    EXPECT_TRUE(cv_.wait_for(lk, testsupport::kHangLimit, [&] { return pending() != nullptr; }));
    wait* w = pending();
    if (!w) return clock::Now();
    pin_.Set(w->at + w->d);
    w->released = true;
    cv_.notify_all();
    return w->at + w->d;
  }
  void Set(Time t) { pin_.Set(t); }

 private:
  struct wait {
    nanoseconds d;
    Time at;
    Context ctx;
    bool released = false, gone = false;
  };
  clock::ScopedPin pin_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<wait> waits_;
};

// The ticks fired, in order; a tick can be held until the test lets it end.
class Ticks {
 public:
  void Fire(const std::string& id, const eventbus::Event& e) {
    std::unique_lock lk(mu_);
    got_.push_back({id, e});
    max_running_ = std::max(max_running_, ++running_);
    cv_.notify_all();
    cv_.wait(lk, [&] { return !hold_; });
    --running_;
  }
  int MaxRunning() {
    std::lock_guard lk(mu_);
    return max_running_;
  }
  std::vector<std::pair<std::string, eventbus::Event>> WaitFor(size_t n) {
    std::unique_lock lk(mu_);
    EXPECT_TRUE(cv_.wait_for(lk, testsupport::kHangLimit, [&] { return got_.size() >= n; })) << "tick " << n;
    return got_;
  }
  size_t Count() {
    std::lock_guard lk(mu_);
    return got_.size();
  }
  void Hold(bool on) {
    std::lock_guard lk(mu_);
    hold_ = on;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, eventbus::Event>> got_;
  bool hold_ = false;
  int running_ = 0, max_running_ = 0;
};

const Time kStart = Time(std::chrono::seconds(1'800'000'000));

class PluginSchedules : public RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    time_ = std::make_unique<ScriptedTime>(kStart);
  }
  void TearDown() override {
    ticks_.Hold(false);
    rt_->Close(ctx_);
    RuntimeTest::TearDown();
    time_.reset();
  }
  // A plug-in with one schedule and, unless told otherwise, "schedule" granted.
  void Scheduled(int every_s, int jitter_s, bool granted = true) {
    Install("acme", *plugin_, {}, {"events:receive"});
    Grant("acme", "schedule", granted);
    Exec(fmt::format("INSERT INTO plugin_schedules (plugin_id, event, every_s, jitter_s) VALUES "
                     "('acme', 'acme.tick', {}, {})",
                     every_s, jitter_s));
  }
  // The scripted clock and waits, and (unless real) the recorder of ticks.
  void Script(bool real_fire = false, std::function<nanoseconds(nanoseconds)> jitter = nullptr) {
    WasmRuntime::ScheduleDeps d;
    d.sleep = [this](const Context& c, nanoseconds t) { return time_->Sleep(c, t); };
    d.jitter = jitter ? jitter : [](nanoseconds) { return nanoseconds::zero(); };
    if (!real_fire) d.fire = [this](const Context&, const std::string& id, const eventbus::Event& e) { ticks_.Fire(id, e); };
    rt_->SetScheduleDeps(std::move(d));
  }
  // Ends waits until one of them fires the next tick, and gives the time it
  // fell due. A due time that finds the previous tick still ending is
  // skipped (logged before the next wait), so a round without a new skip is
  // the one that fired.
  Time ReleaseUntilTick() {
    const std::string skip = "wasm acme schedule acme.tick: previous tick still running — tick skipped";
    const auto limit = std::chrono::steady_clock::now() + testsupport::kHangLimit;
    while (std::chrono::steady_clock::now() < limit) {
      size_t skipped = logs_.Matching(skip).size(), waits = time_->Count();
      Time at = time_->Release();
      time_->Asked(waits + 1);
      if (logs_.Matching(skip).size() == skipped) return at;
      // The last tick's task has not ended yet: give it a moment to.
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "no tick fired";
    return Time{};
  }
  static std::string ScheduledAt(const eventbus::Event& e) {
    return Json::parse(e.Payload).value("scheduled_at", "");
  }

  dbtest::LogCapture logs_;
  std::unique_ptr<ScriptedTime> time_;
  Ticks ticks_;
};

TEST_F(PluginSchedules, NoTickAtStartThenOneAfterEveryWait) {
  Scheduled(30, 10);
  std::vector<nanoseconds> jitter_max;
  Script(false, [&](nanoseconds max) {
    jitter_max.push_back(max);
    return 7s;
  });
  rt_->Sync(ctx_, db_);
  EXPECT_EQ(time_->Asked(1), 37s);
  EXPECT_EQ(ticks_.Count(), 0u);
  Time due = ReleaseUntilTick();
  EXPECT_EQ(due, kStart + 37s);
  auto got = ticks_.WaitFor(1);
  EXPECT_EQ(got[0].first, "acme");
  EXPECT_EQ(got[0].second.Type, "acme.tick");
  EXPECT_TRUE(got[0].second.Scheduled);
  EXPECT_EQ(got[0].second.Hop, 0);
  EXPECT_EQ(ScheduledAt(got[0].second), FormatRFC3339UTC(due));
  EXPECT_EQ(got[0].second.Timestamp, due);
  // The next wait starts at once, its jitter drawn anew each time.
  EXPECT_EQ(time_->Asked(2), 37s);
  due = ReleaseUntilTick();
  got = ticks_.WaitFor(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(ScheduledAt(got[1].second), FormatRFC3339UTC(due));
  EXPECT_EQ((due - kStart) % 37s, 0s);
  EXPECT_NE(got[0].second.ID, got[1].second.ID);
  EXPECT_GE(jitter_max.size(), 2u);
  EXPECT_EQ(jitter_max[0], 10s);
}

TEST_F(PluginSchedules, SalesHoldATickBackUntilThreeSecondsAfterTheLast) {
  Scheduled(30, 0);
  Script();
  rt_->Sync(ctx_, db_);
  EXPECT_EQ(time_->Asked(1), 30s);
  time_->Set(kStart + 29s);
  ASSERT_TRUE(bus_->PublishSaleCompleted(ctx_, {}));
  time_->Release();  // due at +30 s, a second after the sale
  EXPECT_EQ(time_->Asked(2), 2s);
  time_->Set(kStart + 31s);
  ASSERT_TRUE(bus_->PublishSaleCompleted(ctx_, {}));  // another sale while it waits
  time_->Set(kStart + 30s);
  time_->Release();
  EXPECT_EQ(time_->Asked(3), 2s);
  EXPECT_EQ(ticks_.Count(), 0u);
  time_->Release();  // +34 s: three seconds after the last sale
  auto got = ticks_.WaitFor(1);
  EXPECT_EQ(ScheduledAt(got[0].second), FormatRFC3339UTC(kStart + 30s));  // when it fell due
  EXPECT_EQ(got[0].second.Timestamp, kStart + 34s);                       // when it fired
}

TEST_F(PluginSchedules, ASlowTickIsNotOverlappedByTheNext) {
  const std::string skip = "wasm acme schedule acme.tick: previous tick still running — tick skipped";
  Scheduled(30, 0);
  Script();
  ticks_.Hold(true);
  rt_->Sync(ctx_, db_);
  time_->Release();
  ticks_.WaitFor(1);  // running, and held
  time_->Release();   // the next falls due while it runs: skipped, the loop goes on
  EXPECT_EQ(time_->Asked(3), 30s);
  EXPECT_EQ(logs_.Matching(skip).size(), 1u);
  // Once the first has ended, a due time fires again.
  ticks_.Hold(false);
  ReleaseUntilTick();
  EXPECT_EQ(ticks_.WaitFor(2).size(), 2u);
  EXPECT_EQ(ticks_.MaxRunning(), 1);
}

TEST_F(PluginSchedules, LoopsEndWithTheGrantAndWithTheirGeneration) {
  auto& logs = logs_;
  Scheduled(30, 0);
  Script();
  rt_->Sync(ctx_, db_);
  EXPECT_EQ(time_->Asked(1), 30s);
  Exec("UPDATE plugin_permissions SET granted = 0 WHERE permission = 'schedule'");
  time_->Release();
  EXPECT_TRUE(testsupport::Eventually([&] {
    return logs.Matching("wasm acme schedule acme.tick: \"schedule\" permission no longer granted — ticker stopped")
               .size() == 1;
  }));
  EXPECT_EQ(ticks_.Count(), 0u);

  // Granted again, it ticks from the next synchronisation on; a later
  // synchronisation ends the sleeping loop of the one before.
  Exec("UPDATE plugin_permissions SET granted = 1 WHERE permission = 'schedule'");
  rt_->Sync(ctx_, db_);
  EXPECT_EQ(time_->Asked(2), 30s);
  rt_->Sync(ctx_, db_);
  EXPECT_EQ(time_->Asked(3), 30s);
  time_->Release();  // the second's wait ended by the third synchronisation: this is the third's
  EXPECT_EQ(ticks_.WaitFor(1).size(), 1u);
  EXPECT_EQ(time_->Asked(4), 30s);
  EXPECT_EQ(time_->Count(), 4u);
}

TEST_F(PluginSchedules, NothingTicksWithoutTheGrant) {
  auto& logs = logs_;
  Scheduled(30, 0, /*granted=*/false);
  Script();
  rt_->Sync(ctx_, db_);
  EXPECT_EQ(logs.Matching("wasm sync: acme declares schedules but the \"schedule\" permission is not granted — they do "
                          "not tick")
                .size(),
            1u);
  rt_->Close(ctx_);  // waits for every loop: none has asked for a wait
  EXPECT_EQ(time_->Count(), 0u);
}

// A tick goes straight to the plug-in that declared it, never through the bus.
TEST_F(PluginSchedules, ATickRunsThePlugInWithItsEvent) {
  auto& logs = logs_;
  Scheduled(30, 0);
  Script(/*real_fire=*/true);
  rt_->Sync(ctx_, db_);
  EXPECT_FALSE(bus_->HasSubscribers("acme.tick"));
  time_->Release();
  EXPECT_TRUE(testsupport::Eventually([&] { return !logs.Matching("[wasm:acme] result").empty(); }));
  auto line = logs.Matching("[wasm:acme] result")[0];
  EXPECT_NE(line.find("acme.tick"), std::string::npos) << line;
  EXPECT_NE(line.find("scheduled_at"), std::string::npos) << line;
}

TEST(ScheduleJitter, UniformWithinItsBound) {
  EXPECT_EQ(DefaultScheduleJitter(0s), 0s);
  EXPECT_EQ(DefaultScheduleJitter(-5s), 0s);
  std::set<int64_t> seen;
  for (int i = 0; i < 200; ++i) {
    auto j = DefaultScheduleJitter(10s);
    EXPECT_GE(j, 0s);
    EXPECT_LE(j, 10s);
    seen.insert(j.count());
  }
  EXPECT_GT(seen.size(), 100u);
}

TEST_F(PluginSchedules, TheManifestsSchedulesAreStoredInItsOrder) {
  Install("acme", *plugin_, {});
  plugins::manifest::Manifest m;
  m.Schedules = {{"acme.sync", 60, 0}, {"acme.tick", 30, 10}};
  ASSERT_TRUE(PersistSchedules(ctx_, DB(), "acme", m));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM plugin_schedules WHERE plugin_id = 'acme'"), 2);
  EXPECT_EQ(Text("SELECT group_concat(event || ':' || every_s || ':' || jitter_s) FROM "
                 "(SELECT * FROM plugin_schedules ORDER BY rowid)"),
            "acme.sync:60:0,acme.tick:30:10");
  m.Schedules = {{"acme.fast", 10, 0}};
  auto bad = PersistSchedules(ctx_, DB(), "acme", m);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("persist plugin schedules: ", 0), 0u);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM plugin_schedules WHERE plugin_id = 'acme'"), 2);
}

}  // namespace
}  // namespace cv::wasmrt
