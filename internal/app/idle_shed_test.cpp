/*
 * Walks IdleShed through series of timed looks and checks the action each one answers. Every case
 * gets a fresh IdleShed that starts at time zero with zero uses, so no state passes between cases.
 */
#include "internal/app/idle_shed.h"

#include <gtest/gtest.h>

namespace cv::app {
namespace {

using std::chrono::seconds;

// Looks every 30 s; fewer than 100 uses in a spell is quiet.
TEST(IdleShed, ShedsOncePerQuietSpellTrimsAfterNeverActsWhileBusy) {
  using A = IdleShed::Action;
  const A S = A::kShed, T = A::kTrim, N = A::kNone;
  struct Look {
    int at_s;
    // The running total, not the uses of one spell: IdleShed subtracts the total at the last look
    // that ended a spell. In the last case the look at 30 s measures 140 - 0 = 140, busy, and the
    // one at 60 s measures 150 - 140 = 10, quiet.
    uint64_t uses;
    A act;
  };
  struct Case {
    const char* name;
    std::vector<Look> looks;
  } cases[] = {
      {"a quiet till sheds once, then hands back what its heap freed since",
       {{30, 30, S}, {60, 60, T}, {90, 90, T}, {120, 120, T}}},
      {"a busy till never sheds", {{30, 5000, N}, {60, 9000, N}, {90, 15000, N}}},
      {"a busy spell starts over: the next quiet one sheds again",
       {{30, 10, S}, {60, 20, T}, {90, 2000, N}, {120, 2030, S}, {150, 2060, T}}},
      {"the first spell after a busy start sheds", {{30, 900, N}, {60, 930, S}}},
      {"99 uses are quiet, 100 are not", {{30, 100, N}, {60, 199, S}}},
      {"an early look measures no spell and keeps the count for the whole one",
       {{10, 90, N}, {20, 95, N}, {30, 140, N}, {60, 150, S}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const IdleShed::Time t0{};
    IdleShed idle(seconds(30), 100, 0, t0);
    for (const auto& l : c.looks) {
      EXPECT_EQ(idle.Look(l.uses, t0 + seconds(l.at_s)), l.act) << "at " << l.at_s << " s with " << l.uses;
    }
  }
}

}  // namespace
}  // namespace cv::app
