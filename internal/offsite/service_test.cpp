/*
 * Drives the off-site service from outside: the gate's answer, the scheduler's loop, timed uploads
 * to a fake cloud, the record made at a start after a restore, the sweep of leftovers and the
 * sharing of one service per handle. The scheduler tests put a Rounds object in place of the real
 * round and run the loop on a thread through Running. The loop calls back into Rounds, so Running
 * is declared after it: it goes first, and its thread has ended before the objects it uses are
 * gone.
 */
#include "internal/offsite/service.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/clock/clock.h"
#include "internal/config/config.h"
#include "internal/db/backups.h"
#include "internal/db/restore.h"
#include "internal/offsite/upload_fixture_test.h"
#include "tests/support/log_capture.h"

namespace cv::offsite {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Eventually;

config::Config ConfigOf(std::string endpoint, std::string store, std::string token) {
  config::Config c;
  c.Marketplace.EndpointURL = std::move(endpoint);
  c.Marketplace.StoreID = std::move(store);
  c.Marketplace.MerchantToken = std::move(token);
  return c;
}

// Checks the order of the gate's questions as well as its answers: the first case has no token and
// also follows a main till, and must still come out as not enrolled. A store id of one space and
// an address of three spaces must count as unset.
TEST(OffsiteGate, OnlyAnEnrolledMainTillMakesOffsiteBackups) {
  auto fx = dbtest::FreshDB::MustMake();
  DBStore settings(fx->db());
  struct Case {
    std::string name;
    config::Config cfg;
    std::string primary_url;  // "" leaves it unset
    GateState want;
  };
  const Case cases[] = {
      {"no token, even on a follower", ConfigOf("https://c.example", "s-1", ""), "https://main:8080",
       GateState::GateNotEnrolled},
      {"no endpoint", ConfigOf("", "s-1", "t"), "", GateState::GateNotEnrolled},
      {"no store", ConfigOf("https://c.example", " ", "t"), "", GateState::GateNotEnrolled},
      {"a till that follows a main till", ConfigOf("https://c.example", "s-1", "t"), "https://main:8080",
       GateState::GateNotMainTill},
      {"a blank main-till address", ConfigOf("https://c.example", "s-1", "t"), "   ", GateState::GateOpen},
      {"an enrolled main till", ConfigOf("https://c.example", "s-1", "t"), "", GateState::GateOpen},
  };
  Context ctx;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one settings table, so an address set by an earlier case has to go first;
    // otherwise the last case would see three spaces instead of no setting.
    ASSERT_TRUE(settings.Delete(ctx, "sync.primary_url"));
    if (!c.primary_url.empty()) {
      ASSERT_TRUE(settings.Set(ctx, "sync.primary_url", c.primary_url));
    }
    EXPECT_EQ(CheckGate(ctx, c.cfg, settings, clock::Now()), c.want);
  }
}

// A scheduler whose rounds the test sees (forced or timed) and may hold.
class Rounds {
 public:
  explicit Rounds(Scheduler& s) {
    s.RoundFn = [this](const Context&, bool forced) -> Status {
      std::unique_lock lock(mu_);
      forced_.push_back(forced);
      const int n = static_cast<int>(forced_.size());
      cv_.notify_all();
      cv_.wait(lock, [&] { return !hold_ || released_ >= n; });
      // The body runs without the lock: it may throw or take its time while the test reads Forced
      // or waits in Started.
      lock.unlock();
      return body_ ? body_(n) : Ok();
    };
  }
  // Waits until n rounds have started.
  bool Started(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, testsupport::kHangLimit, [&] { return forced_.size() >= n; });
  }
  std::vector<bool> Forced() {
    std::lock_guard lock(mu_);
    return forced_;
  }
  // From now on each round waits until released.
  void Hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
    // Rounds already begun count as released: with 2 begun, round 3 waits until one ReleaseOne
    // makes the count 3.
    released_ = static_cast<int>(forced_.size());
  }
  void ReleaseOne() {
    std::lock_guard lock(mu_);
    ++released_;
    cv_.notify_all();
  }
  void Release() {
    std::lock_guard lock(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  // Gets the round's number, from 1; empty means success. It is read without the lock, so set it
  // before the loop starts.
  std::function<Status(int round)> body_;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<bool> forced_;
  bool hold_ = false;
  int released_ = 0;
};

// Runs a scheduler's loop on a thread for the life of the object. The context is declared before
// the thread, which uses it at once. The destructor cancels and then joins, so a round still held
// by Rounds must be released first or the join never returns.
struct Running {
  Scheduler& s;
  std::pair<Context, CancelFunc> ctx = WithCancel(Context());
  std::thread t{[this] { s.Run(ctx.first); }};
  ~Running() {
    ctx.second();
    t.join();
  }
};

TEST(OffsiteScheduler, AWakeMakesAForcedRoundAndNoRoundStopsTheLoop) {
  Scheduler s;
  s.First = 1h;
  s.Interval = 1h;
  Rounds rounds(s);
  // Round 1 throws and round 2 returns an error; that round 3 begins at all shows that the loop
  // outlived both.
  rounds.body_ = [](int n) -> Status {
    if (n == 1) throw std::runtime_error("boom");
    if (n == 2) return Fail(Error("the cloud is away"));
    return Ok();
  };
  s.Wake();  // before the loop: it counts
  std::string logged = testsupport::Logged([&] {
    // Running ends with the lambda, so the thread has been joined, and its log lines written,
    // before the captured log is looked at.
    Running run{s};
    ASSERT_TRUE(rounds.Started(1));
    s.Wake();
    ASSERT_TRUE(rounds.Started(2));
    s.Wake();
    ASSERT_TRUE(rounds.Started(3));
  });
  EXPECT_EQ(rounds.Forced(), (std::vector<bool>{true, true, true}));
  EXPECT_NE(logged.find("offsitebackup.round"), std::string::npos) << logged;
  EXPECT_NE(logged.find("offsitebackup: round: the cloud is away"), std::string::npos) << logged;

  // Without a wake the first round comes by the timer, not forced.
  Scheduler timed;
  timed.First = 1ms;
  timed.Interval = 1h;
  Rounds timed_rounds(timed);
  Running run{timed};
  ASSERT_TRUE(timed_rounds.Started(1));
  EXPECT_EQ(timed_rounds.Forced(), std::vector<bool>{false});
}

TEST(OffsiteScheduler, WakesDuringARoundMakeExactlyOneMoreRound) {
  Scheduler s;
  s.First = 1h;
  s.Interval = 1h;
  Rounds rounds(s);
  rounds.Hold();
  Running run{s};
  s.Wake();
  ASSERT_TRUE(rounds.Started(1));
  for (int i = 0; i < 3; ++i) s.Wake();
  rounds.ReleaseOne();
  ASSERT_TRUE(rounds.Started(2));
  // The second round took the one waiting request: a wake now is the only
  // way to a third, and the third comes only from it.
  rounds.ReleaseOne();
  s.Wake();
  ASSERT_TRUE(rounds.Started(3));
  // Round 3 is still held, as the two releases cover rounds 1 and 2; without this the join at the
  // end would hang.
  rounds.Release();
  EXPECT_EQ(rounds.Forced(), (std::vector<bool>{true, true, true}));
}

class OffsiteService : public testing::UploadFixture {};

// Rounds come about every millisecond, so the 20 h spacing in Uploader::Round, not the timer, has
// to limit the uploads.
TEST_F(OffsiteService, TimedRoundsUploadOncePerWindow) {
  std::mutex cm;
  Time pinned = now;
  up->Now = [&] {
    std::lock_guard l(cm);
    return pinned;
  };
  Scheduler s;
  s.U = up.get();
  s.First = 1ms;
  s.Interval = 1ms;
  std::atomic<int> n{0};
  s.RoundFn = [&](const Context& c, bool forced) {
    auto st = up->Round(c, forced);
    ++n;
    return st;
  };
  auto complete = [&] {
    int k = 0;
    for (const auto& [id, b] : fake.Backups()) k += b.status == "complete";
    return k;
  };
  Running run{s};
  ASSERT_TRUE(Eventually([&] { return n >= 10; }));
  EXPECT_EQ(complete(), 1);
  NewLocalBackup();
  // Read after the new backup exists: of the next ten rounds to end, at most the first can have
  // begun before it.
  int seen = n;
  ASSERT_TRUE(Eventually([&] { return n >= seen + 10; }));
  EXPECT_EQ(complete(), 1) << "a newer backup waits for the next window";
  {
    std::lock_guard l(cm);
    pinned += 21h;
  }
  ASSERT_TRUE(Eventually([&] { return complete() == 2; }));
}

TEST_F(OffsiteService, AStartRecordsARestoreOnlyOnceTheBootAppliedIt) {
  struct Case {
    std::string name;
    std::string note;  // "" for a proper one
    bool staged = false, applied = false, refused = false;
    bool row = false, note_stays = false;
    bool stopped_at_once = false;  // the till stopped as its service began
  };
  const Case cases[] = {
      {"applied at this start", "", true, true, false, true},
      {"applied, and the till stopped at once", "", true, true, false, true, false, true},
      {"still staged", "", true, false, false, false, true},
      {"stopped between the note and the staging", "", false, false, false, false},
      {"refused at start", "", false, false, true, false},
      {"a note that is not JSON", "{not json", true, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts on a fresh database and backup, so rows and notes of the case before cannot
    // count.
    TearDown();
    SetUp();
    config::Config cfg;
    cfg.DBPath = fx->path();
    cfg.DataDir = fx->dir();
    auto staged_at = clock::Now() - 2s;
    ASSERT_TRUE(writeNote(fx->path(), "0000-b", "2026-05-01T09:30:00Z", staged_at));
    if (!c.note.empty()) std::ofstream(notePath(fx->path()), std::ios::trunc) << c.note;
    if (c.staged) {
      ASSERT_TRUE(db::StageRestore(fx->path(), snapshot));
    }
    if (c.refused) std::ofstream(fs::path(fx->dir()) / "restore-refused") << "x\n";
    if (c.applied) {
      fx->Close();
      ASSERT_TRUE(db::ApplyPendingRestore(fx->path()).value_or(false));
      ASSERT_TRUE(fx->Reopen());
    }
    Service svc(cfg, fx->db());
    if (c.stopped_at_once) {
      // The context has ended before Run starts: the row must be there even though the scheduler
      // gets no time to work.
      auto [stopped, cancel] = WithCancel(Context());
      cancel();
      svc.Run(stopped);
    } else {
      svc.recordAppliedRestore();
    }
    std::string rows;
    // group_concat would join a second row with ';', so one comparison also catches a row written
    // twice; without rows it gives NULL, which COALESCE turns into the empty text.
    ASSERT_TRUE(fx->db()
                    .QueryRow(ctx,
                              "SELECT COALESCE(group_concat(COALESCE(actor_id, '-') || ' ' || entity_type || ' ' || "
                              "entity_id || ' ' || data_json, ';'), '') FROM audit_log WHERE action = "
                              "'cloud_restore_applied'")
                    .Scan(rows));
    EXPECT_EQ(rows, c.row ? R"(- backup - {"backup_id":"0000-b","taken_at":"2026-05-01T09:30:00Z"})" : "");
    EXPECT_EQ(fs::exists(notePath(fx->path())), c.note_stays);
  }
}

TEST_F(OffsiteService, LeftoversOfAStoppedProcessGoAndAPendingUploadStays) {
  const std::string keep[] = {"offsite-00000000-0000-4000-8000-000000000001.cvbk", snapshot};
  const std::string gone[] = {"restore-00000000-0000-4000-8000-000000000001.cvbk.part", "offsite-k2j4.part",
                              "offsite-k2j4.part-journal"};
  for (const auto& n : gone) std::ofstream(fs::path(backups) / n) << "x";
  std::ofstream(fs::path(backups) / keep[0]) << "x";
  sweepLeftovers(fx->path());
  for (const auto& n : gone) EXPECT_FALSE(fs::exists(fs::path(backups) / n)) << n;
  for (const auto& n : keep) EXPECT_TRUE(fs::exists(fs::path(backups) / n)) << n;
}

TEST_F(OffsiteService, OneServicePerDatabaseHandle) {
  config::Config cfg;
  cfg.DBPath = fx->path();
  auto other = dbtest::FreshDB::MustMake();
  // The empty deleter leaves the database with the fixture. Two such handles can hold the same
  // address and still differ in their shared ownership, which is what the reopened case below
  // relies on.
  auto handle = std::shared_ptr<db::DB>(&fx->db(), [](db::DB*) {});
  auto a = Shared(cfg, handle);
  EXPECT_EQ(Shared(cfg, handle), a);
  auto b = Shared(cfg, std::shared_ptr<db::DB>(&other->db(), [](db::DB*) {}));
  EXPECT_NE(b, a);
  // The same handle reopened (at the same address, even) gets a new one.
  handle.reset();
  auto again = std::shared_ptr<db::DB>(&fx->db(), [](db::DB*) {});
  auto c = Shared(cfg, again);
  EXPECT_NE(c, b);
  EXPECT_EQ(Shared(cfg, again), c);
  // The shared service refers to cfg and to a database that end with this test, so it has to be
  // forgotten before they go.
  resetSharedForTest();
}

}  // namespace
}  // namespace cv::offsite
