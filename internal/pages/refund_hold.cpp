#include "internal/pages/refund_hold.h"

#include <chrono>
#include <mutex>

#include <nlohmann/json.hpp>

#include "internal/base/test_switches.h"
#include "internal/base/time.h"
#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/logging/logger.h"
#include "internal/pages/deps.h"
#include "internal/pages/sync_apply.h"
#include "internal/pos/return_guard.h"
#include "internal/pos/return_hold_wire.h"
#include "internal/pos/sale_status.h"
#include "internal/pos/unfinished_holds.h"
#include "internal/sales/refund_holds_repo.h"
#include "internal/sales/sales_repo.h"
#include "internal/syncstore/sent_mark.h"
#include "internal/tasks/group.h"

namespace cv::pages {

namespace {

using nlohmann::json;

constexpr std::chrono::seconds kHoldWait{3};
// How soon owed releases go again in the background: soon while some are
// owed, else once a minute.
constexpr std::chrono::seconds kRetrySoon{5};
constexpr std::chrono::minutes kRetryRound{1};

// The owed releases are sent, and a hold is asked for, one at a time: a
// refund pressed again on its screen holds under the id whose release may
// still be owed, and a release sent after that hold would give it up.
std::mutex& holdsMu() {
  static std::mutex mu;
  return mu;
}

json envelopeOf(const mainTillAnswer& a) { return json::parse(a.body, nullptr, false); }

// True when the main till confirmed the release, or holds no hold of that id
// for this till. An owed release of a void hold is kept under the sale's
// VoidHoldReleaseID.
bool releaseNow(const Context& ctx, const Deps& deps, std::string_view id) {
  const bool of_void = id.starts_with(pos::kVoidHoldReleasePrefix);
  auto a = of_void ? postToMainTill(ctx, deps, "/api/sync/voids/release",
                                    json{{"sale_id", id.substr(pos::kVoidHoldReleasePrefix.size())}}.dump(), kHoldWait)
                   : postToMainTill(ctx, deps, "/api/sync/refunds/release", json{{"id", id}}.dump(), kHoldWait);
  if (!a) {
    if (Is(a.error(), ErrNoSyncTarget)) return true;
    logging::L().Warnf("refund hold {}: the release did not reach the main till ({}); it is sent again later", id,
                       a.error());
    return false;
  }
  if (a->status != 200) {
    logging::L().Warnf("refund hold {}: the main till answered the release with {} ({}); it is sent again later", id,
                       a->status, mainTillRefusalCode(a->status, envelopeOf(*a)));
    return false;
  }
  return true;
}

// The release owed, recorded to be sent again.
void oweRelease(const Deps& deps, std::string_view id) {
  const Context detached = Context::Background();
  if (auto st = sales::RefundHoldsRepo().OweRelease(detached, *deps.Db, id, FormatRFC3339UTC(clock::Now())); !st) {
    logging::L().Errorf("refund hold {}: the owed release was not recorded: {}", id, st.error());
  }
}

// Sends the owed releases in turn, with holdsMu held; how many are still
// owed (a failed one stops the round: the main till is likely away).
size_t sendOwedReleases(const Context& ctx, const Deps& deps) {
  sales::RefundHoldsRepo repo;
  auto owed = repo.OwedReleases(ctx, *deps.Db);
  if (!owed) {
    logging::L().Errorf("refund hold releases: {}", owed.error());
    return 1;
  }
  for (size_t i = 0; i < owed->size(); ++i) {
    const std::string& id = (*owed)[i];
    if (!releaseNow(ctx, deps, id)) return owed->size() - i;
    if (auto st = repo.Released(ctx, *deps.Db, id); !st) logging::L().Errorf("refund hold {}: {}", id, st.error());
  }
  return 0;
}

// This till's own hold of the return, in its own books.
void releaseLocalRefundHold(const Deps& deps, std::string_view id) {
  if (auto gone = pos::ReleaseReturnHold(Context::Background(), *deps.Db, id, ""); !gone) {
    logging::L().Errorf("refund hold {}: release: {}", id, gone.error());
  }
}

void releaseLocalVoidHold(const Deps& deps, std::string_view sale_id) {
  if (auto gone = pos::ReleaseVoidHold(Context::Background(), *deps.Db, sale_id, ""); !gone) {
    logging::L().Errorf("void hold of sale {}: release: {}", sale_id, gone.error());
  }
}

}  // namespace

const Error ErrRefundHoldUnconfirmed("the main till could not confirm what is left to refund");

Status holdRefund(const Context& ctx, const Deps& deps, const pos::SaleInput& in, int64_t total, int64_t tax) {
  // Held here first, where this till follows a main till too: the till's own
  // books count it, and a till stopped before its refund ended finds at its
  // next start what it asked the main till to hold (settleOwnHoldsAtStart).
  // A sale no push of this till carried is known to no other till: this
  // hold is the only one needed. The proof is read in the hold's own
  // transaction, and a push goes only with the holds its sales stand with.
  bool never_sent = false;
  auto held = pos::HoldReturn(ctx, *deps.Db, in, total, "", tax, [&](db::Querier& q) -> Status {
    auto never = syncstore::SaleNeverSent(ctx, q, in.OriginalSaleID);
    if (!never) return Fail(never.error());
    never_sent = *never;
    return Ok();
  });
  if (!held) return Fail(held.error());
  if (never_sent || !deps.SyncTarget(ctx)) return Ok();
  std::unique_lock lock(holdsMu());
  (void)sendOwedReleases(ctx, deps);  // one still owed waits for its next round; it holds nothing of this refund
  auto a = postToMainTill(ctx, deps, "/api/sync/refunds/hold", pos::ReturnHoldBody(in, total, tax), kHoldWait);
  lock.unlock();
  if (!a) {
    if (Is(a.error(), ErrNoSyncTarget)) return Ok();
    // It may have arrived: whatever was held is given up.
    releaseRefundHold(deps, in.SaleID);
    return Fail(Wrap(ErrRefundHoldUnconfirmed, fmt::format("refund hold {}: {}", in.SaleID, a.error().message())));
  }
  const json env = envelopeOf(*a);
  if (a->status == 200) return Ok();
  const std::string code = mainTillRefusalCode(a->status, env);
  const std::string said = env.is_object() && env.value("error", json()).is_object()
                               ? env["error"].value("message", std::string())
                               : std::string();
  const Error* cause = code == "refund_exceeds_sale"     ? &pos::ErrReturnExceedsSale
                       : code == "refund_exceeds_method" ? &pos::ErrReturnExceedsMethod
                       : code == "sale_not_completed"    ? &pos::ErrReturnOfUncompletedSale
                       : code == "refund_changed"        ? &pos::ErrReturnChangedMeanwhile
                                                         : nullptr;
  if (cause) {
    // The main till holds nothing of it: only this till's own hold goes.
    releaseLocalRefundHold(deps, in.SaleID);
    return Fail(Wrap(*cause, fmt::format("the main till: {}", said)));
  }
  releaseRefundHold(deps, in.SaleID);
  return Fail(Wrap(ErrRefundHoldUnconfirmed, fmt::format("refund hold {}: the main till answered {} ({})", in.SaleID,
                                                         a->status, code)));
}

void releaseRefundHold(const Deps& deps, std::string_view id) {
  const Context detached = Context::Background();
  // A return stored under the hold's id ends the hold wherever it goes; a
  // release sent ahead of it would leave the main till counting nothing.
  if (auto stored = sales::SalesRepo().SaleExists(detached, *deps.Db, id); !stored || *stored) {
    if (!stored) logging::L().Errorf("refund hold {}: release: {}", id, stored.error());
    return;
  }
  releaseLocalRefundHold(deps, id);
  if (!deps.SyncTarget(detached)) return;
  if (releaseNow(detached, deps, id)) return;
  oweRelease(deps, id);
}

void releaseHoldOfRefund(const Deps& deps, const payments::PaymentAttempt& refund) {
  const std::string id = pos::RefundHoldOf(refund);
  if (!id.empty()) releaseRefundHold(deps, id);
}

void retryRefundHoldReleases(const Context& ctx, const Deps& deps) {
  std::lock_guard lock(holdsMu());
  (void)sendOwedReleases(ctx, deps);  // what is still owed goes again later; nothing to answer here
}

void StartRefundHoldReleaseRetry(const Context& ctx, const Deps& deps, tasks::Group& wg) {
  if (!deps.Db) return;
  wg.Go("pages.refundHoldReleaseRetry", [ctx, &deps] {
    // A hold whose refund or void did not happen keeps the sale's goods and
    // money from every till until its release arrives: it goes soon after
    // the main till answers again, not at this till's next refund.
    size_t left = 0;
    while (!ctx.Done()) {
      if (deps.SyncTarget(ctx)) {
        std::lock_guard lock(holdsMu());
        left = sendOwedReleases(ctx, deps);
      }
      if (!ctx.SleepFor(SyncInterval(left > 0 ? std::chrono::nanoseconds(kRetrySoon) : kRetryRound))) return;
    }
  });
}

const Error ErrVoidHoldUnconfirmed("the main till could not confirm that nothing of the sale was refunded");

Status holdVoid(const Context& ctx, const Deps& deps, std::string_view sale_id) {
  if (!deps.SyncTarget(ctx)) return Ok();
  // Held in this till's own books first, as a refund's hold is.
  if (auto held = pos::HoldVoid(ctx, *deps.Db, sale_id, ""); !held) return held;
  std::unique_lock lock(holdsMu());
  (void)sendOwedReleases(ctx, deps);  // one still owed waits for its next round; it holds nothing of this void
  auto a = postToMainTill(ctx, deps, "/api/sync/voids/hold", json{{"sale_id", sale_id}}.dump(), kHoldWait);
  lock.unlock();
  if (!a) {
    if (Is(a.error(), ErrNoSyncTarget)) return Ok();
    // It may have arrived: whatever was held is given up.
    releaseVoidHold(deps, sale_id);
    return Fail(Wrap(ErrVoidHoldUnconfirmed, fmt::format("void hold {}: {}", sale_id, a.error().message())));
  }
  if (a->status == 200) return Ok();
  const json env = envelopeOf(*a);
  const std::string code = mainTillRefusalCode(a->status, env);
  const std::string said = env.is_object() && env.value("error", json()).is_object()
                               ? env["error"].value("message", std::string())
                               : std::string();
  const Error* cause = code == "sale_has_refunds"         ? &pos::ErrSaleHasRefunds
                       : code == "sale_status_transition" ? &pos::ErrSaleStatusTransition
                                                          : nullptr;
  if (cause) {
    releaseLocalVoidHold(deps, sale_id);
    return Fail(Wrap(*cause, fmt::format("the main till: {}", said)));
  }
  releaseVoidHold(deps, sale_id);
  return Fail(Wrap(ErrVoidHoldUnconfirmed,
                   fmt::format("void hold {}: the main till answered {} ({})", sale_id, a->status, code)));
}

void releaseVoidHold(const Deps& deps, std::string_view sale_id) {
  const Context detached = Context::Background();
  if (!deps.SyncTarget(detached)) return;
  releaseLocalVoidHold(deps, sale_id);
  const std::string id = pos::VoidHoldReleaseID(sale_id);
  if (releaseNow(detached, deps, id)) return;
  oweRelease(deps, id);
}

void settleOwnHoldsAtStart(const Context& ctx, const Deps& deps) {
  if (!deps.Db) return;
  auto settled = pos::SettleOwnHolds(ctx, *deps.Db, deps.SyncTarget(ctx).has_value());
  if (!settled) {
    logging::L().Errorf("refund and void holds left by the last run: {}; they are settled at the next start",
                        settled.error());
    return;
  }
  if (!settled->Released.empty() || !settled->VoidsReleased.empty()) {
    logging::L().Infof("refund and void holds left by the last run given up: {} refund(s), {} void(s)",
                       settled->Released.size(), settled->VoidsReleased.size());
  }
  for (const auto& id : settled->Kept) {
    logging::L().Warnf("refund hold {} stays: its payout may have paid the money back; a manager settles it on the "
                       "payments needing attention",
                       id);
  }
}

}  // namespace cv::pages
