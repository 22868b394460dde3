/*
 * Checks how one run of lpstat becomes a destination state, and how the cache serves that state as
 * it ages. The probe tests start a real shell script placed first on PATH, or replace the search
 * through LookPath. The cache tests collect the refreshes handed to spawn and run them by hand, so
 * the time between the start of a refresh and its end can be examined step by step.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include "internal/print/sysprobe.h"
#include "tests/support/files.h"
#include "tests/support/eventually.h"

namespace cv::print {
namespace {

using namespace std::chrono_literals;

// A fake lpstat as a shell script, found on PATH while the object lives.
class FakeLpstat {
 public:
  // The script's directory goes in front of the old PATH, so this lpstat is found first while
  // sleep and other commands are still found behind it.
  explicit FakeLpstat(const std::string& body) {
    const std::string script = dir_.path() + "/lpstat";
    // The temporary stream closes at the end of this statement; a script still open for writing
    // could not be executed.
    std::ofstream(script) << "#!/bin/sh\n" << body << "\n";
    ::chmod(script.c_str(), 0755);
    const char* path = ::getenv("PATH");
    saved_ = path ? path : "";
    ::setenv("PATH", (dir_.path() + ":" + saved_).c_str(), 1);
  }
  ~FakeLpstat() { ::setenv("PATH", saved_.c_str(), 1); }

 private:
  testsupport::TempDir dir_{"fake-lpstat"};
  std::string saved_;
};

// The failing script even says that there are no destinations, yet the answer must be DestUnknown:
// the exit status counts, not the words. The hanging one would list a destination if it were
// waited for.
TEST(LpstatProbe, AnswersTable) {
  struct {
    const char* name;
    const char* script;  // nullptr: no lpstat at all
    DestState want;
  } cases[] = {
      {"no lpstat on the path", nullptr, DestState::DestNone},
      {"lists nothing", "exit 0", DestState::DestNone},
      {"lists only blanks", "printf '  \\n\\n'", DestState::DestNone},
      {"one destination", "[ \"$1\" = -e ] && echo Front_Desk", DestState::DestAvailable},
      {"fails", "echo 'lpstat: No destinations added.' >&2; exit 1", DestState::DestUnknown},
      {"does not finish in time", "sleep 600; echo late", DestState::DestUnknown},
  };
  for (const auto& c : cases) {
    std::optional<FakeLpstat> fake;
    // Built anew for each case and destroyed at the end of the pass, which restores PATH before
    // the next script is installed.
    if (c.script) fake.emplace(c.script);
    LpstatProber probe;
    if (!c.script) probe.LookPath = [](std::string_view) -> Result<std::string> { return Fail(ErrCommandNotFound); };
    // Only the lpstat that hangs meets a short limit; the others may take what
    // a busy machine needs to start a shell.
    const bool hangs = std::string_view(c.name) == "does not finish in time";
    probe.Timeout = hangs ? std::chrono::nanoseconds(300ms) : std::chrono::nanoseconds(testsupport::kHangLimit);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(probe.Probe(Context::Background()), c.want) << c.name;
    if (hangs) {
      EXPECT_LT(std::chrono::steady_clock::now() - started, testsupport::kHangLimit) << "a hung lpstat is given up";
    }
  }
}

// Only ErrCommandNotFound may be read as "no lpstat here". Another search error says nothing about
// printers.
TEST(LpstatProbe, AFailedSearchIsUnknown) {
  LpstatProber probe;
  probe.LookPath = [](std::string_view) -> Result<std::string> { return Fail(Error("permission denied")); };
  EXPECT_EQ(probe.Probe(Context::Background()), DestState::DestUnknown);
}

class CountingProber final : public DestProber {
 public:
  std::atomic<int> probes{0};
  DestState answer = DestState::DestNone;
  DestState Probe(const Context&) override {
    ++probes;
    return answer;
  }
};

// Time moves only where the test adds to now.
TEST(CachedProbe, AnswersAtOnceAndRefreshesOnceWhenStale) {
  auto inner = std::make_shared<CountingProber>();
  CachedProber::Clock::time_point now{std::chrono::hours(1000)};
  std::mutex mu;
  std::vector<std::function<void()>> spawned;
  CachedProber cache(
      inner, 60s, [&] { return now; },
      [&](std::function<void()> fn) {
        // The 16 threads below may all reach this at once if the cache lets more than one refresh
        // start.
        std::lock_guard lock(mu);
        spawned.push_back(std::move(fn));
      });

  EXPECT_EQ(cache.State(), DestState::DestUnknown) << "before the first probe ended";
  EXPECT_EQ(cache.State(), DestState::DestUnknown);
  ASSERT_EQ(spawned.size(), 1u) << "one refresh while one is under way";
  EXPECT_EQ(inner->probes, 0) << "State never probes itself";
  spawned[0]();
  EXPECT_EQ(cache.State(), DestState::DestNone);

  // The probe ran at 1000 h, so its answer is 59 s old, still under the limit of 60 s.
  now += 59s;
  inner->answer = DestState::DestAvailable;
  EXPECT_EQ(cache.State(), DestState::DestNone);
  EXPECT_EQ(spawned.size(), 1u) << "still fresh";

  now += 2s;  // 61 s after the probe
  std::vector<std::thread> callers;
  std::atomic<int> stale{0};
  for (int i = 0; i < 16; ++i) {
    callers.emplace_back([&] {
      if (cache.State() == DestState::DestNone) ++stale;
    });
  }
  // Joining first lets spawned be read below without the lock.
  for (auto& t : callers) t.join();
  EXPECT_EQ(stale, 16) << "the old answer meanwhile";
  ASSERT_EQ(spawned.size(), 2u) << "exactly one refresh";
  spawned[1]();
  EXPECT_EQ(cache.State(), DestState::DestAvailable);
  EXPECT_EQ(inner->probes, 2);

  // Refresh probes on the calling thread, and its unknown result replaces DestAvailable instead of
  // leaving the old answer in place.
  now += 61s;
  inner->answer = DestState::DestUnknown;
  EXPECT_EQ(cache.Refresh(Context::Background()), DestState::DestUnknown) << "an explicit refresh probes now";
  EXPECT_EQ(cache.State(), DestState::DestUnknown);
}

class ThrowingProber final : public DestProber {
 public:
  DestState Probe(const Context&) override { throw std::runtime_error("print service crashed"); }
};

// The exception passes through the refresh to whoever runs it. If the busy mark outlived it, no
// later State call could start another refresh.
TEST(CachedProbe, AFailedRefreshLetsTheNextOneTry) {
  std::vector<std::function<void()>> spawned;
  CachedProber cache(
      std::make_shared<ThrowingProber>(), 60s, [] { return CachedProber::Clock::now(); },
      [&](std::function<void()> fn) { spawned.push_back(std::move(fn)); });
  EXPECT_EQ(cache.State(), DestState::DestUnknown);
  ASSERT_EQ(spawned.size(), 1u);
  EXPECT_THROW(spawned[0](), std::runtime_error);
  EXPECT_EQ(cache.State(), DestState::DestUnknown);
  EXPECT_EQ(spawned.size(), 2u) << "busy was cleared";
}

}  // namespace
}  // namespace cv::print
