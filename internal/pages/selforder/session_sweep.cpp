/*
 * Drops table sessions that have been idle too long, one pass per call, and repeats the pass from
 * a background task until its context ends.
 */
#include "internal/pages/selforder/session_sweep.h"

#include "internal/base/text.h"
#include "internal/clock/clock.h"
#include "internal/logging/logger.h"
#include "internal/pages/sale_services.h"
#include "internal/pos/session_manager.h"
#include "internal/tasks/group.h"

namespace cv::pages::selforder {

int selfOrderSessionSweepTick(const SaleServices& sale, Time now) {
  if (!sale.SelfOrderSessions) return 0;
  int dropped = sale.SelfOrderSessions->Sweep(kSessionIdleLimit, now);
  if (dropped > 0) {
    logging::L().Infof("self-order: evicted {} table session(s) idle for more than {}, {} still live", dropped,
                       FormatDuration(kSessionIdleLimit), sale.SelfOrderSessions->Len());
  }
  return dropped;
}

void StartSelfOrderSessionSweep(const Context& ctx, const SaleServices& sale, tasks::Group& wg) {
  if (!sale.SelfOrderSessions) return;
  // The context is copied but sale is only referenced, and a false answer from SleepFor ends the
  // loop without a last pass.
  wg.Go("pages.selfOrderSessionSweep", [ctx, &sale] {
    while (ctx.SleepFor(kSessionSweepPeriod)) selfOrderSessionSweepTick(sale, clock::Now());
  });
}

}  // namespace cv::pages::selforder
