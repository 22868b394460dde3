#pragma once
// The sweep of idle self-order table sessions: a guest who walked away from
// a table leaves a session behind; after 2 hours without a request it is
// dropped, and payment legs still pending on its basket go to the
// abandoned-tender handler ("the table order session expired").

#include <chrono>

#include "internal/base/context.h"
#include "internal/base/time.h"

namespace cv::tasks {
class Group;
}

namespace cv::pages {
struct SaleServices;
}  // namespace cv::pages

namespace cv::pages::selforder {

inline constexpr std::chrono::minutes kSessionSweepPeriod{10};
inline constexpr std::chrono::hours kSessionIdleLimit{2};

// Starts the sweep task in wg: a pass every kSessionSweepPeriod (the first
// one period after start) until ctx ends. Nothing without a session manager;
// sale outlives the task.
void StartSelfOrderSessionSweep(const Context& ctx, const SaleServices& sale, tasks::Group& wg);

// One pass: drops the sessions last seen before now - kSessionIdleLimit and
// logs how many when any. Answers the number dropped.
int selfOrderSessionSweepTick(const SaleServices& sale, Time now);

}  // namespace cv::pages::selforder
