/*
 * Refuses a tender while one of its tap providers has an unsettled attempt from outside the
 * basket's own locked tender. The request ids being retried are collected first, then the legs are
 * checked in order, and the first problem refuses the whole tender.
 */
#include "internal/pages/tap_attention.h"

#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/logging/logger.h"
#include "internal/pages/deps.h"
#include "internal/pages/tap_gate.h"
#include "internal/pages/tender_errors.h"
#include "internal/payments/payment_attempts_repo.h"
#include "internal/pos/sales.h"
#include "internal/pos/service.h"

namespace cv::pages {

std::set<std::string> liveLockedKeys(const pos::Service& basket) {
  std::set<std::string> keys;
  if (basket.TenderLock().empty()) return keys;
  for (const auto& u : basket.PendingTender().Unknown) keys.insert(u.RequestID);
  return keys;
}

Status tapAttentionGate(const Context& ctx, const Deps& deps, const pos::Service& basket,
                        const std::vector<pos::PaymentInput>& legs) {
  const std::set<std::string> live = liveLockedKeys(basket);
  std::set<std::string> looked;
  for (const auto& leg : legs) {
    auto entry = tapEntryErr(ctx, deps, leg.MethodID);
    if (!entry) {
      logging::L().Errorf("tap gate: {}", entry.error());
      return Fail(newPaymentDeclinedError(leg.MethodID));
    }
    // The insert reports false for a provider already checked, so two tap legs with one provider
    // cost a single query.
    if (!entry->IsTap || entry->Provider.empty() || !looked.insert(entry->Provider).second) continue;
    auto open = payments::PaymentAttemptRepo().ListNeedingAttention(ctx, *deps.Db, clock::Now(), entry->Provider, 0);
    // An unreadable store counts as an attempt needing attention, so a failed read cannot let a
    // second charge start.
    if (!open) {
      logging::L().Errorf("tap gate: {}", open.error());
      return Fail(newTapStartFailedError({.Method = leg.MethodID, .NeedsAttention = true}));
    }
    for (const auto& a : *open) {
      if (!live.contains(a.Key)) return Fail(newTapStartFailedError({.Method = leg.MethodID, .NeedsAttention = true}));
    }
  }
  return Ok();
}

}  // namespace cv::pages
