#include "internal/pages/refund_hold.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "internal/base/time.h"
#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/logging/logger.h"
#include "internal/pages/deps.h"
#include "internal/pages/sync_apply.h"
#include "internal/pos/return_guard.h"
#include "internal/pos/return_hold_wire.h"
#include "internal/sales/refund_holds_repo.h"

namespace cv::pages {

namespace {

using nlohmann::json;

constexpr std::chrono::seconds kHoldWait{3};

json envelopeOf(const mainTillAnswer& a) { return json::parse(a.body, nullptr, false); }

// True when the main till confirmed the release, or holds no hold of that id.
bool releaseNow(const Context& ctx, const Deps& deps, std::string_view id) {
  auto a = postToMainTill(ctx, deps, "/api/sync/refunds/release", json{{"id", id}}.dump(), kHoldWait);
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

}  // namespace

const Error ErrRefundHoldUnconfirmed("the main till could not confirm what is left to refund");

Status holdRefund(const Context& ctx, const Deps& deps, const pos::SaleInput& in, int64_t total) {
  if (!deps.SyncTarget(ctx)) {
    auto held = pos::HoldReturn(ctx, *deps.Db, in, total, "");
    if (!held) return Fail(held.error());
    return Ok();
  }
  retryRefundHoldReleases(ctx, deps);
  auto a = postToMainTill(ctx, deps, "/api/sync/refunds/hold", pos::ReturnHoldBody(in, total), kHoldWait);
  if (!a) {
    if (Is(a.error(), ErrNoSyncTarget)) {
      auto held = pos::HoldReturn(ctx, *deps.Db, in, total, "");
      if (!held) return Fail(held.error());
      return Ok();
    }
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
  if (cause) return Fail(Wrap(*cause, fmt::format("the main till: {}", said)));
  releaseRefundHold(deps, in.SaleID);
  return Fail(Wrap(ErrRefundHoldUnconfirmed, fmt::format("refund hold {}: the main till answered {} ({})", in.SaleID,
                                                         a->status, code)));
}

void releaseRefundHold(const Deps& deps, std::string_view id) {
  const Context detached = Context::Background();
  if (!deps.SyncTarget(detached)) {
    if (auto gone = pos::ReleaseReturnHold(detached, *deps.Db, id); !gone) {
      logging::L().Errorf("refund hold {}: release: {}", id, gone.error());
    }
    return;
  }
  if (releaseNow(detached, deps, id)) return;
  if (auto st = sales::RefundHoldsRepo().OweRelease(detached, *deps.Db, id, FormatRFC3339UTC(clock::Now())); !st) {
    logging::L().Errorf("refund hold {}: the owed release was not recorded: {}", id, st.error());
  }
}

void retryRefundHoldReleases(const Context& ctx, const Deps& deps) {
  sales::RefundHoldsRepo repo;
  auto owed = repo.OwedReleases(ctx, *deps.Db);
  if (!owed) {
    logging::L().Errorf("refund hold releases: {}", owed.error());
    return;
  }
  for (const auto& id : *owed) {
    if (!releaseNow(ctx, deps, id)) return;
    if (auto st = repo.Released(ctx, *deps.Db, id); !st) logging::L().Errorf("refund hold {}: {}", id, st.error());
  }
}

}  // namespace cv::pages
