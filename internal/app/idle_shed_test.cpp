#include "internal/app/idle_shed.h"

#include <gtest/gtest.h>

namespace cv::app {
namespace {

using std::chrono::seconds;

// Looks every 30 s; fewer than 100 uses in a spell is quiet.
TEST(IdleShed, ShedsOncePerQuietSpellNeverWhileBusy) {
  struct Look {
    int at_s;
    uint64_t uses;
    bool shed;
  };
  struct Case {
    const char* name;
    std::vector<Look> looks;
  } cases[] = {
      {"a quiet till sheds once and then stays as it is",
       {{30, 30, true}, {60, 60, false}, {90, 90, false}, {120, 120, false}}},
      {"a busy till never sheds", {{30, 5000, false}, {60, 9000, false}, {90, 15000, false}}},
      {"a busy spell starts over: the next quiet one sheds again",
       {{30, 10, true}, {60, 20, false}, {90, 2000, false}, {120, 2030, true}, {150, 2060, false}}},
      {"the first spell after a busy start sheds", {{30, 900, false}, {60, 930, true}}},
      {"99 uses are quiet, 100 are not", {{30, 100, false}, {60, 199, true}}},
      {"an early look measures no spell and keeps the count for the whole one",
       {{10, 90, false}, {20, 95, false}, {30, 140, false}, {60, 150, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const IdleShed::Time t0{};
    IdleShed idle(seconds(30), 100, 0, t0);
    for (const auto& l : c.looks) {
      EXPECT_EQ(idle.Look(l.uses, t0 + seconds(l.at_s)), l.shed) << "at " << l.at_s << " s with " << l.uses;
    }
  }
}

}  // namespace
}  // namespace cv::app
