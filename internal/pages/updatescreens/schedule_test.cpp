// The nightly window, the busy test and the ticks of a main or single till.
#include "internal/pages/update_answers.h"
#include "internal/pages/updatescreens/updates_fixture_test.h"
#include "internal/pos/service.h"
#include "tests/support/log_capture.h"

namespace cv::pages::updatescreens {
namespace {

using namespace std::chrono_literals;
using testing::At;
using testing::UpdatesTest;

// Puts one line in the basket, which is enough for autoUpdateBusy to see an open sale.
void SellOne(pos::Service& engine) {
  pos::BasketLine line;
  line.Name = "Tea";
  line.ItemID = "tea";
  line.Qty = 1;
  // The basket is what the test reads back; this step's own answer is not under test.
  (void)engine.AddLineWithModifiers({}, 1, std::move(line));
}

// Stands in for settingsReader: the lambda keeps its own copy of the map, and a missing key reads
// as an empty string, just as an unset setting does.
SettingReader Reader(std::map<std::string, std::string> values) {
  return [values](std::string_view k) {
    auto it = values.find(std::string(k));
    return it == values.end() ? std::string() : it->second;
  };
}

TEST(AutoUpdateWindow, OpensForHalfAnHourAtTheTillsOwnMinute) {
  // The window is worked out in local time, so the zone is pinned; otherwise the dates and hours
  // below would depend on the machine.
  setenv("TZ", "UTC", 1);
  tzset();
  // The date names the day the window opened, not the day of the tick. With "23:45" a tick at
  // 00:05 is 20 minutes in, so the date is still the 10th. With "23:50" and an offset of 20 the
  // window opens at 00:10, so it belongs to the 11th.
  struct Case {
    std::string label;
    TimePoint now;
    std::string time;
    int offset;
    bool inside;
    std::string date;
  } cases[] = {
      {"the first second", At(2027, 1, 10, 3, 0, 59), "03:00", 0, true, "2027-01-10"},
      {"the last second", At(2027, 1, 10, 3, 29, 59), "03:00", 0, true, "2027-01-10"},
      {"closed at half past", At(2027, 1, 10, 3, 30, 0), "03:00", 0, false, ""},
      {"before it opens", At(2027, 1, 10, 2, 59, 59), "03:00", 0, false, ""},
      {"moved by the offset", At(2027, 1, 10, 3, 17), "03:00", 17, true, "2027-01-10"},
      {"offset past midnight", At(2027, 1, 11, 0, 10), "23:50", 20, true, "2027-01-11"},
      {"still the opening day", At(2027, 1, 11, 0, 5), "23:45", 0, true, "2027-01-10"},
      {"a one-digit hour", At(2027, 1, 10, 3, 5), "3:00", 0, true, "2027-01-10"},
      {"not a time", At(2027, 1, 10, 3, 5), "03:0", 0, false, ""},
      {"hour 24", At(2027, 1, 10, 0, 5), "24:00", 0, false, ""},
  };
  for (const auto& c : cases) {
    Slot s = autoUpdateSlot(c.now, c.time, std::chrono::minutes(c.offset));
    EXPECT_EQ(s.inside, c.inside) << c.label;
    EXPECT_EQ(s.date, c.date) << c.label;
  }
  EXPECT_TRUE(autoUpdateDue(At(2027, 1, 10, 3, 5), true, "03:00", 0min, "2027-01-09"));
  EXPECT_FALSE(autoUpdateDue(At(2027, 1, 10, 3, 5), true, "03:00", 0min, "2027-01-10")) << "a restart inside the window";
  EXPECT_FALSE(autoUpdateDue(At(2027, 1, 10, 3, 5), false, "03:00", 0min, ""));
  // autoUpdateSlot takes "3:00", as a case above shows, but autoUpdateDue asks validHHMM first,
  // which wants five characters.
  EXPECT_FALSE(autoUpdateDue(At(2027, 1, 10, 3, 5), true, "3:00", 0min, "")) << "a main till needs HH:MM";

  // 23:50 is minute 1430; with 20 added it wraps from 1450 to minute 10, hence 00:10, and the end
  // lies 30 minutes later.
  Window w = followNightlyWindow("23:50", 20min);
  EXPECT_TRUE(w.ok);
  EXPECT_EQ(w.from + "-" + w.to, "00:10-00:40");
  EXPECT_EQ(followNightlyWindow("23:45", 29min).to, "00:44");
  EXPECT_FALSE(followNightlyWindow("25:00", 0min).ok);

  // Pins the offsets computed from a till's identity. A change to the hash or to the key's form
  // would move the nightly minute of tills already in use.
  struct Jitter {
    std::string key;
    int minutes;
  } jitters[] = {{"sync.till_id=abc", 0}, {"marketplace.device_id=dev-1", 26}, {"host=till-7", 27}, {"", 1}};
  for (const auto& j : jitters) EXPECT_EQ(autoUpdateJitterFor(j.key).count(), j.minutes) << j.key;
}

// Without update.auto_enabled the schedule is on for a main or single till and off for one with a
// primary address. A value other than "true", such as "yes", turns it off.
TEST(AutoUpdateWindow, ScheduleDefaultsByTheTillsPlace) {
  struct Case {
    std::map<std::string, std::string> settings;
    bool enabled;
    std::string time;
  } cases[] = {
      {{}, true, "03:00"},
      {{{"sync.primary_url", "https://main:8080"}}, false, "03:00"},
      {{{"sync.primary_url", "https://main:8080"}, {"update.auto_enabled", "true"}}, true, "03:00"},
      {{{"update.auto_enabled", "false"}, {"update.auto_time", "01:30"}}, false, "01:30"},
      {{{"update.auto_enabled", "yes"}}, false, "03:00"},
  };
  for (const auto& c : cases) {
    auto [enabled, time] = autoUpdateSchedule(Reader(c.settings));
    EXPECT_EQ(enabled, c.enabled);
    EXPECT_EQ(time, c.time);
  }
}

TEST_F(UpdatesTest, BusyWhileASaleIsOpenOrAShiftIsClosing) {
  EXPECT_FALSE(autoUpdateBusy(deps_, sale_services_));
  // This counter is shared by the whole process, so it has to be taken back before the baskets are
  // tested.
  shiftClosesInProgress.fetch_add(1);
  EXPECT_TRUE(autoUpdateBusy(deps_, sale_services_)) << "a shift close with empty baskets";
  shiftClosesInProgress.fetch_sub(1);
  // Goes through both engines by pointer to member. Each is removed after its pass, so the next
  // busy answer can come only from the other one.
  for (auto slot : {&Deps::Engine, &Deps::KioskEngine}) {
    deps_.*slot = pos::NewServiceWithResolver(pos::Config{}, nullptr);
    EXPECT_FALSE(autoUpdateBusy(deps_, sale_services_));
    SellOne(*(deps_.*slot));
    EXPECT_TRUE(autoUpdateBusy(deps_, sale_services_));
    deps_.*slot = nullptr;
  }
}

// One main till over three nights. The stored date decides whether a window is spent, so the
// checks on update.auto_last_attempt show which early returns leave the night open.
TEST_F(UpdatesTest, AMainTillInstallsOnceInItsWindowAndNeverWhileBusy) {
  Offer("0.36.4");
  TimePoint before = At(2027, 1, 10, 2, 59), in = At(2027, 1, 10, 3, 10), later = At(2027, 1, 10, 3, 20);
  autoUpdateTick(ctx_, deps_, sale_services_, before);
  EXPECT_TRUE(Installs().empty());

  deps_.Engine = pos::NewServiceWithResolver(pos::Config{}, nullptr);
  SellOne(*deps_.Engine);
  autoUpdateTick(ctx_, deps_, sale_services_, in);
  EXPECT_TRUE(Installs().empty());
  EXPECT_EQ(Stored("update.auto_last_attempt"), "<absent>") << "a busy window is not spent";
  deps_.Engine->ResetBecause("test");

  autoUpdateTick(ctx_, deps_, sale_services_, in);
  // A main till passes an empty version to the install, where a following till names the exact
  // one.
  EXPECT_EQ(Installs(), std::vector<std::string>{""});
  EXPECT_EQ(Stored("update.auto_last_attempt"), "2027-01-10");
  // idle_ is the callback that came with the install; it is called here to see that it answers
  // true with an empty basket.
  ASSERT_TRUE(idle_);
  EXPECT_TRUE(idle_()) << "the install waits for the same idle test";
  FailInstallsWith(Fail(Error("download: boom")));
  autoUpdateTick(ctx_, deps_, sale_services_, later);
  EXPECT_EQ(Installs().size(), 1u) << "one attempt per window, whatever became of it";

  Store("update.auto_enabled", "false");
  autoUpdateTick(ctx_, deps_, sale_services_, At(2027, 1, 11, 3, 10));
  EXPECT_EQ(Installs().size(), 1u);
  // An empty value brings back the default, which is on for a till without a primary address.
  Store("update.auto_enabled", "");
  supported_ = false;
  autoUpdateTick(ctx_, deps_, sale_services_, At(2027, 1, 12, 3, 10));
  EXPECT_EQ(Installs().size(), 1u);
  EXPECT_EQ(Stored("update.auto_last_attempt"), "2027-01-10") << "an install that cannot run records nothing";
  // Support is restored first, so that the "dev" version is the one thing left to stop the tick in
  // the still unspent window of the 12th.
  supported_ = true;
  SetRunning("dev");
  autoUpdateTick(ctx_, deps_, sale_services_, At(2027, 1, 12, 3, 10));
  EXPECT_EQ(Installs().size(), 1u);
}

// An installed update waiting for its restart: the nightly window of a main
// till and a follow of an additional till wait, spending neither the window
// nor the attempt, and install once the restart is no longer pending.
TEST_F(UpdatesTest, TheNightlyWindowAndAFollowWaitForAnInstallsRestart) {
  struct Case {
    std::string label;
    std::map<std::string, std::string> settings;
    std::string installs;
    std::vector<std::string> unspent;
  } cases[] = {
      {"the nightly window", {}, "", {"update.auto_last_attempt"}},
      {"a follow",
       {{"sync.primary_url", "https://main.local:8080"}, {"sync.main_version", "0.37.0"}},
       "0.37.0",
       {"update.follow_attempted", "update.follow_error"}},
  };
  Offer("0.36.4");
  const TimePoint in = At(2027, 1, 10, 3, 10);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Settings stay in place for later cases. The follow case has to come last, because its
    // primary address makes the till an additional one.
    for (const auto& [k, v] : c.settings) Store(k, v);
    install_pending_ = true;
    autoUpdateTick(ctx_, deps_, sale_services_, in);
    EXPECT_TRUE(Installs().empty());
    for (const auto& k : c.unspent) EXPECT_EQ(Stored(k), "<absent>") << k;
    install_pending_ = false;
    autoUpdateTick(ctx_, deps_, sale_services_, in);
    EXPECT_EQ(Installs(), std::vector<std::string>{c.installs});
    // The list is emptied under its mutex so the next case starts from no installs; the lock ends
    // with this pass of the loop.
    std::lock_guard lock(mu_);
    installs_.clear();
  }
}

TEST_F(UpdatesTest, TheStuckFlagNamesAnInstallThatCannotBeWritten) {
  Offer("0.36.4");
  unwritable_ = true;
  TimePoint t = At(2027, 1, 10, 12, 0);
  autoUpdateTick(ctx_, deps_, sale_services_, t);
  EXPECT_TRUE(updates::AutoUpdateStuck());
  unwritable_ = false;
  autoUpdateTick(ctx_, deps_, sale_services_, t + 5min);
  EXPECT_TRUE(updates::AutoUpdateStuck()) << "the folder test is kept for ten minutes";
  // Eleven minutes after the first test its kept answer has expired, so the folder is tested again
  // and the flag clears.
  autoUpdateTick(ctx_, deps_, sale_services_, t + 11min);
  EXPECT_FALSE(updates::AutoUpdateStuck());
  unwritable_ = true;
  // At t + 30min the kept answer is stale and the folder unwritable, so the false can come only
  // from the primary address.
  Store("sync.primary_url", "https://main:8080");
  EXPECT_FALSE(autoUpdateStuckWith(settingsReader(ctx_, deps_), t + 30min)) << "an additional till follows instead";
}

}  // namespace
}  // namespace cv::pages::updatescreens
