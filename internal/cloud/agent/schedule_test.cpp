// The loop's waits on a pinned clock: jitter, back-off, the cloud's hints,
// the lock-out after refused credentials and the kicks.
#include <gtest/gtest.h>

#include "internal/base/text.h"
#include "internal/clock/clock.h"
#include "internal/cloud/agent/agent_internal.h"
#include "internal/cloud/agent/fake_services_test.h"
#include "internal/dbtest/fresh_db.h"

namespace cv::cloudsync {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

const Time kNow = Time(std::chrono::sys_days(std::chrono::year(1994) / 11 / 6)) + 8h + 49min + 37s;

Error refused(int status, std::string code = "", nanoseconds retry = 0ns) {
  return statusError({.Path = "/v1/stores/sync", .StatusCode = status, .RetryAfter = retry, .Code = std::move(code)});
}

TEST(CloudSyncSchedule, TheTestTickIsTakenOnlyFromAWholeNumberOfAtLeast200) {
  EXPECT_EQ(tunablesFrom("199").tick_interval, 120s);
  EXPECT_EQ(tunablesFrom("199").first_wait, 15s);
  EXPECT_EQ(tunablesFrom("abc").first_wait, 15s);
  EXPECT_EQ(tunablesFrom("200x").first_wait, 15s);
  EXPECT_EQ(tunablesFrom("200").tick_interval, 200ms);
  EXPECT_EQ(tunablesFrom("200").first_wait, 200ms);
}

TEST(CloudSyncSchedule, RetryAfterIsReadInEveryFormAndCappedAtAnHour) {
  struct Case {
    const char* header;
    nanoseconds want;
  } cases[] = {
      {"", 0ns},
      {" 120 ", 120s},
      {"3600", 3600s},
      {"7200", 3600s},
      {"99999999999999999999999", 3600s},
      {"-5", 0ns},
      {"soon", 0ns},
      {"Sun, 06 Nov 1994 08:50:07 GMT", 30s},           // IMF-fixdate
      {"Sunday, 06-Nov-94 08:51:37 GMT", 120s},          // RFC 850
      {"Sun Nov  6 08:49:47 1994", 10s},                 // asctime
      {"Sun, 06 Nov 1994 10:49:37 GMT", 3600s},          // two hours ahead
      {"Sun, 06 Nov 1994 08:49:00 GMT", 0ns},            // in the past
      {"Sun, 06 Nov 1994 08:50:07 CET", 0ns},
      {"Sun, 06 Foo 1994 08:50:07 GMT", 0ns},
      {"Thu, 31 Nov 1994 08:50:07 GMT", 0ns},            // no such day
  };
  for (const auto& c : cases) EXPECT_EQ(parseRetryAfter(c.header, kNow), c.want) << c.header;
}

TEST(CloudSyncSchedule, BackOffDoublesToItsCapWithFullJitterAndAFloorOfFiveSeconds) {
  struct Case {
    int n;
    double r;
    nanoseconds want;
  } cases[] = {
      {1, 1.0, 240s}, {1, 0.0, 5s},   {1, 0.5, 120s},  {2, 1.0, 480s}, {3, 1.0, 600s},
      {9, 0.5, 300s}, {0, 1.0, 240s}, {99, 1.0, 600s}, {1, 7.0, 240s}, {1, -1.0, 5s},
  };
  for (const auto& c : cases) EXPECT_EQ(backoffWait(120s, 600s, c.n, c.r), c.want) << c.n << " " << c.r;
  EXPECT_EQ(backoffWait(0s, 600s, 1, 1.0), 600s);
  EXPECT_EQ(backoffWait(2s, 600s, 1, 0.0), 4s) << "the floor never lengthens a short wait";
}

TEST(CloudSyncSchedule, WaitsFollowTheTicksTheHintsAndTheRefusals) {
  ClearAuthLockout();
  double r = 1.0;
  scheduler s([&] { return r; });
  EXPECT_EQ(s.firstWait(), 18s);
  r = 0.0;
  EXPECT_EQ(s.firstWait(), 12s);
  EXPECT_EQ(s.next(std::nullopt), 96s);
  r = 1.0;
  EXPECT_EQ(s.next(std::nullopt), 144s);

  // A hint only from 429 and 503, the larger of hint and back-off, an hour at most.
  r = 0.0;
  EXPECT_EQ(s.next(refused(503, "", 30s)), 30s);
  EXPECT_EQ(s.next(refused(503, "", 7200s)), 3600s);
  EXPECT_EQ(s.next(refused(500, "", 30s)), 5s);
  r = 1.0;
  EXPECT_EQ(s.next(refused(429, "", 30s)), 600s);
  EXPECT_EQ(s.next(std::nullopt), 144s) << "a tick without error starts the back-off afresh";

  // Three 401 answers lock out, a network failure between them changes nothing.
  EXPECT_EQ(s.next(refused(401)), 240s);
  EXPECT_EQ(s.next(Error("connection refused")), 480s);
  EXPECT_EQ(s.next(refused(401)), 600s);
  EXPECT_EQ(AuthChipStatus(), std::pair(false, std::string()));
  EXPECT_EQ(s.next(refused(401)), 3600s);
  EXPECT_EQ(AuthChipStatus(), std::pair(true, std::string("unauthorized")));
  EXPECT_EQ(s.next(refused(401, "token_retired")), 3600s);
  EXPECT_EQ(AuthChipStatus(), std::pair(true, std::string("token_retired")));
  EXPECT_EQ(s.next(std::nullopt), 144s);
  EXPECT_EQ(AuthChipStatus(), std::pair(false, std::string()));

  // The chip's state after three refusals is what is checked.
  for (int i = 0; i < 3; ++i) (void)s.next(refused(401, "device_revoked"));
  EXPECT_EQ(AuthChipStatus(), std::pair(true, std::string("device_revoked")));
  ClearAuthLockout();
  EXPECT_EQ(AuthChipStatus(), std::pair(false, std::string()));
}

// The loop with a scripted kick channel and tick: each wait is recorded, and
// the context ends the loop once the script runs out.
struct LoopScript {
  std::vector<bool> kicks;  // what each wait with a limit above zero answers
  std::vector<bool> fails;  // whether each tick fails
  std::vector<std::string> log;
  size_t kick = 0, ticks = 0;
  std::function<void(size_t kick)> before_kick;
};

std::vector<std::string> RunScripted(LoopScript& s) {
  clock::ScopedPin pin(kNow);
  auto fx = dbtest::FreshDB::MustMake();
  auto [ctx, cancel] = WithCancel(Context());
  Services services;
  services.Wake = std::make_shared<fakes::FakeWake>([&, cancel = cancel](nanoseconds limit) {
    if (limit == 0ns) return false;  // nothing pending at a tick's start
    if (s.kick >= s.kicks.size()) {
      cancel();
      return false;
    }
    if (s.before_kick) s.before_kick(s.kick);
    bool k = s.kicks[s.kick++];
    s.log.push_back(fmt::format("{} {}", k ? "kick" : "timer", FormatDuration(limit)));
    return k;
  });
  // What the till hears of each tick goes into the same log.
  struct Till : fakes::FakeTill {
    explicit Till(std::vector<std::string>& log) : log(log) {}
    void AfterTick(const Context&, bool, const std::optional<Error>& err) override {
      log.push_back(err ? "after: " + err->message() : "after: ok");
    }
    std::vector<std::string>& log;
  };
  services.Till = std::make_shared<Till>(s.log);
  config::Config cfg;
  runLoop(
      ctx, cfg, fx->db(), services,
      [&](const Context&, const config::Config&, db::DB&, const Services&) {
        bool fail = s.ticks < s.fails.size() && s.fails[s.ticks];
        ++s.ticks;
        s.log.push_back("tick");
        return fail ? TickResult{false, refused(500)} : TickResult{true, std::nullopt};
      },
      [] { return 1.0; });
  return s.log;
}

TEST(CloudSyncSchedule, AKickWakesTheLoopUnlessTheLastTickFailed) {
  ClearAuthLockout();
  LoopScript s{.kicks = {true, true, false, true, false}, .fails = {true, false, false}};
  std::vector<std::string> want = {
      "kick 18s",  // a kick during the first wait starts the first tick at once
      "tick",
      "after: cloudsync: /v1/stores/sync returned 500",
      "kick 4m0s",   // dropped: the error stands
      "timer 4m0s",  // the back-off timer brings the next tick
      "tick",
      "after: ok",
      "kick 2m24s",  // after a tick without error a kick is served at once
      "tick",
      "after: ok",
      "timer 2m24s",
      "tick",
      "after: ok",
  };
  EXPECT_EQ(RunScripted(s), want);
}

// A new credential after a refusal: the next kick is served at once.
TEST(CloudSyncSchedule, ANewCredentialEndsTheBackOffAtTheNextKick) {
  ClearAuthLockout();
  LoopScript s{.kicks = {true, true}, .fails = {true}, .before_kick = [](size_t k) {
                 if (k == 1) EndAuthLockout();
               }};
  std::vector<std::string> want = {"kick 18s", "tick", "after: cloudsync: /v1/stores/sync returned 500",
                                   "kick 4m0s", "tick", "after: ok"};
  EXPECT_EQ(RunScripted(s), want);
}

}  // namespace
}  // namespace cv::cloudsync
