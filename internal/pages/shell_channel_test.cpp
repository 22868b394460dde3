// The window-mode channel: revisions, the one adoption after a start, the
// attached window of the shell, and the two waits.
#include "internal/pages/shell_channel.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "internal/clock/clock.h"
#include "tests/support/eventually.h"

namespace cv::pages {
namespace {

using namespace std::chrono_literals;
using testsupport::kHangLimit;

TEST(ShellChannel, ModesAndRevisions) {
  ShellChannel ch("kiosk");
  EXPECT_EQ(ch.Snapshot().mode, "kiosk");
  EXPECT_EQ(ch.Snapshot().rev, 1u);
  ch.SetMode("kiosk");
  EXPECT_EQ(ch.Snapshot().rev, 1u) << "the same mode keeps the revision";
  ch.SetMode("Maximized");
  EXPECT_EQ(ch.Snapshot().mode, "normal") << "anything outside the four modes is normal";
  EXPECT_EQ(ch.Snapshot().rev, 2u);

  EXPECT_FALSE(ch.CompareAndSetMode("kiosk", "fullscreen"));
  EXPECT_EQ(ch.Snapshot().rev, 2u);
  EXPECT_TRUE(ch.CompareAndSetMode("normal", "normal")) << "true also when nothing changes";
  EXPECT_EQ(ch.Snapshot().rev, 2u);
  EXPECT_TRUE(ch.CompareAndSetMode("normal", "fullscreen"));
  EXPECT_EQ(ch.Snapshot().mode, "fullscreen");
  EXPECT_EQ(ch.Snapshot().rev, 3u);

  EXPECT_EQ(ShellChannel("sideways").Snapshot().mode, "normal");
}

TEST(ShellChannel, AdoptsTheShellsModeOnceWhileUntouched) {
  struct Case {
    const char* name;
    const char* stored;
    std::vector<const char*> applied;  // reports in order
    bool touched_first;
    const char* mode;
    uint64_t rev;
    std::vector<bool> answers;
  };
  const Case cases[] = {
      {"maximized is adopted", "normal", {"maximized"}, false, "maximized", 2, {true}},
      {"the stored mode again", "normal", {"normal", "maximized"}, false, "normal", 1, {true, false}},
      {"fullscreen is never adopted", "normal", {"fullscreen", "maximized"}, false, "normal", 1, {false, false}},
      {"kiosk is never adopted", "maximized", {"kiosk"}, false, "maximized", 1, {false}},
      {"an invalid report keeps the chance", "normal", {"", "Kiosk", "maximized"}, false, "maximized", 2,
       {false, false, true}},
      {"a server-side choice wins", "normal", {"maximized"}, true, "normal", 1, {false}},
  };
  for (const Case& c : cases) {
    ShellChannel ch(c.stored);
    if (c.touched_first) ch.SetMode(c.stored);
    std::vector<bool> answers;
    for (const char* a : c.applied) answers.push_back(ch.AdoptIfUntouched(a));
    EXPECT_EQ(answers, c.answers) << c.name;
    EXPECT_EQ(ch.Snapshot().mode, c.mode) << c.name;
    EXPECT_EQ(ch.Snapshot().rev, c.rev) << c.name;
  }
}

TEST(ShellChannel, AttachedForSixtySecondsAfterEachPoll) {
  clock::ScopedPin pin(ToTime(std::chrono::sys_days{std::chrono::year{2026} / 3 / 14}));
  ShellChannel ch("normal");
  EXPECT_FALSE(ch.Attached(60s)) << "never polled";
  ch.NoteSeen("normal");
  pin.Advance(60s);
  EXPECT_TRUE(ch.Attached(60s));
  pin.Advance(1ms);
  EXPECT_FALSE(ch.Attached(60s));
  ch.NoteSeen("");
  EXPECT_TRUE(ch.Attached(60s));
  EXPECT_FALSE(ch.IsExitPath());
  ch.MarkExitPath();
  EXPECT_TRUE(ch.IsExitPath());
}

TEST(ShellChannel, WaitAnswersOnChangeTimeoutOrCancel) {
  ShellChannel ch("normal");
  // A revision the caller does not know (a server restart in between) answers
  // at once, not when its wait is over.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(ch.Wait(Context(), 7, kHangLimit).rev, 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, kHangLimit);

  // Nothing changes: the timer ends the wait with the same pair.
  t0 = std::chrono::steady_clock::now();
  auto same = ch.Wait(Context(), 1, 150ms);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 150ms);
  EXPECT_EQ(same.rev, 1u);

  // A change wakes every waiter with the new pair (a waiter the timer ends
  // gets the old one).
  auto a = std::async(std::launch::async, [&] { return ch.Wait(Context(), 1, kHangLimit); });
  auto b = std::async(std::launch::async, [&] { return ch.Wait(Context(), 1, kHangLimit); });
  std::this_thread::sleep_for(50ms);
  ch.SetMode("fullscreen");
  for (auto* f : {&a, &b}) {
    auto got = f->get();
    EXPECT_EQ(got.mode, "fullscreen");
    EXPECT_EQ(got.rev, 2u);
  }

  // The caller going away ends the wait.
  auto [ctx, cancel] = WithCancel(Context());
  auto gone = std::async(std::launch::async, [&, ctx = ctx] { return ch.Wait(ctx, 2, kHangLimit); });
  std::this_thread::sleep_for(50ms);
  t0 = std::chrono::steady_clock::now();
  cancel();
  EXPECT_EQ(gone.get().rev, 2u);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, kHangLimit) << "ended by the cancel, not the timer";
}

TEST(ShellChannel, WaitAppliedFollowsTheShellsReports) {
  ShellChannel ch("fullscreen");
  ch.NoteSeen("normal");
  EXPECT_TRUE(ch.WaitApplied(Context(), "normal", 10ms)) << "already applied";
  ch.NoteSeen("fullscreen");
  EXPECT_FALSE(ch.WaitApplied(Context(), "normal", 100ms));
  auto later = std::async(std::launch::async, [&] { return ch.WaitApplied(Context(), "normal", kHangLimit); });
  std::this_thread::sleep_for(50ms);
  ch.NoteSeen("fullscreen");  // the same report again wakes nobody with a wrong answer
  ch.NoteSeen("normal");
  EXPECT_TRUE(later.get()) << "woken by the report, not the timer";
}

}  // namespace
}  // namespace cv::pages
