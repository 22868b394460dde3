/*
 * Retries payment records still owed to the storage, both from a background task and when the
 * payments needing attention are read. On either path the kept steps go before the start's sweep.
 * When the storage still refuses, the reader lays what is owed over the attempts it listed.
 */
#include "internal/pages/checkout/unrecorded_steps.h"

#include <chrono>

#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/pages/deps.h"
#include "internal/pages/sale_services.h"
#include "internal/pos/start_sweep.h"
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

bool sweepLastRun(const Context& ctx, const Deps& deps, const SaleServices& sale) {
  if (!sale.StartSweep || !deps.Db) return true;
  if (!sale.StartSweep->Owed()) return true;
  writeUnrecordedSteps(ctx, deps, sale);
  return sale.StartSweep->Run(ctx, *deps.Db, deps.Engine.get(), sale.UnrecordedSteps.get());
}

Result<std::vector<payments::PaymentAttempt>> paymentsNeedingAttention(const Context& ctx, const Deps& deps,
                                                                       const SaleServices& sale, int limit) {
  writeUnrecordedSteps(ctx, deps, sale);
  const bool swept = sweepLastRun(ctx, deps, sale);
  auto list = payments::PaymentAttemptRepo().ListNeedingAttention(ctx, *deps.Db, clock::Now(), "", limit);
  if (!list) return list;
  std::vector<payments::PaymentAttempt> out = std::move(*list);
  if (sale.UnrecordedSteps) out = sale.UnrecordedSteps->Overlay(std::move(out));
  // swept is false only with a StartSweep set, since sweepLastRun answers true without one; hence
  // no null check here.
  if (!swept) out = sale.StartSweep->Overlay(ctx, *deps.Db, deps.Engine.get(), std::move(out));
  // The overlays may change the list, so the limit is applied again after them; 0 or less cuts
  // nothing here.
  if (limit > 0 && out.size() > static_cast<size_t>(limit)) out.resize(static_cast<size_t>(limit));
  return out;
}

void StartUnrecordedStepsWriter(const Context& ctx, const Deps& deps, const SaleServices& sale, tasks::Group& wg) {
  if ((!sale.UnrecordedSteps && !sale.StartSweep) || !deps.Db) return;
  // ctx is copied but deps and sale are held by reference, so both must outlive this task.
  wg.Go("pages.unrecordedPaymentSteps", [ctx, &deps, &sale] {
    while (!ctx.Done()) {
      writeUnrecordedSteps(ctx, deps, sale);
      sweepLastRun(ctx, deps, sale);
      if (!ctx.SleepFor(kRound)) break;
    }
    // The last round writes the kept steps alone and does not run the sweep.
    auto [last, cancel] = WithTimeout(Context::Background(), kLastRound);
    writeUnrecordedSteps(last, deps, sale);
    cancel();
  });
}

}  // namespace cv::pages::checkout
