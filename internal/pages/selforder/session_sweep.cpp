#include "internal/pages/selforder/session_sweep.h"

#include "internal/base/text.h"
#include "internal/clock/clock.h"
#include "internal/logging/logger.h"
#include "internal/pages/deps.h"
#include "internal/pos/session_manager.h"
#include "internal/tasks/group.h"

namespace cv::pages::selforder {

int selfOrderSessionSweepTick(const Deps& deps, Time now) {
  if (!deps.SelfOrderSessions) return 0;
  int dropped = deps.SelfOrderSessions->Sweep(kSessionIdleLimit, now);
  if (dropped > 0) {
    logging::L().Infof("self-order: evicted {} table session(s) idle for more than {}, {} still live", dropped,
                       FormatDuration(kSessionIdleLimit), deps.SelfOrderSessions->Len());
  }
  return dropped;
}

void StartSelfOrderSessionSweep(const Context& ctx, const Deps& deps, tasks::Group& wg) {
  if (!deps.SelfOrderSessions) return;
  wg.Go("pages.selfOrderSessionSweep", [ctx, &deps] {
    while (ctx.SleepFor(kSessionSweepPeriod)) selfOrderSessionSweepTick(deps, clock::Now());
  });
}

}  // namespace cv::pages::selforder
