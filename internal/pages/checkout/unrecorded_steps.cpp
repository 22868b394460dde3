#include "internal/pages/checkout/unrecorded_steps.h"

#include <chrono>

#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/pages/deps.h"
#include "internal/pages/sale_services.h"
#include "internal/pos/unrecorded_steps.h"
#include "internal/tasks/group.h"

namespace cv::pages::checkout {

namespace {

constexpr auto kRound = std::chrono::seconds(5);
// The last round as the till stops: the service context is gone by then.
constexpr auto kLastRound = std::chrono::seconds(2);

}  // namespace

size_t writeUnrecordedSteps(const Context& ctx, const Deps& deps, const SaleServices& sale) {
  if (!sale.UnrecordedSteps || !deps.Db || sale.UnrecordedSteps->Empty()) return 0;
  return sale.UnrecordedSteps->WriteDown(ctx, *deps.Db);
}

Result<std::vector<payments::PaymentAttempt>> paymentsNeedingAttention(const Context& ctx, const Deps& deps,
                                                                       const SaleServices& sale, int limit) {
  writeUnrecordedSteps(ctx, deps, sale);
  auto list = payments::PaymentAttemptRepo().ListNeedingAttention(ctx, *deps.Db, clock::Now(), "", limit);
  if (!list || !sale.UnrecordedSteps) return list;
  auto out = sale.UnrecordedSteps->Overlay(std::move(*list));
  if (limit > 0 && out.size() > static_cast<size_t>(limit)) out.resize(static_cast<size_t>(limit));
  return out;
}

void StartUnrecordedStepsWriter(const Context& ctx, const Deps& deps, const SaleServices& sale, tasks::Group& wg) {
  if (!sale.UnrecordedSteps || !deps.Db) return;
  wg.Go("pages.unrecordedPaymentSteps", [ctx, &deps, &sale] {
    while (!ctx.Done()) {
      writeUnrecordedSteps(ctx, deps, sale);
      if (!ctx.SleepFor(kRound)) break;
    }
    auto [last, cancel] = WithTimeout(Context::Background(), kLastRound);
    writeUnrecordedSteps(last, deps, sale);
    cancel();
  });
}

}  // namespace cv::pages::checkout
