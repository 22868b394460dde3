// The main till's refund holds: another till holds here what a refund of a
// sale takes back before its money goes out, and gives the hold up when the
// refund did not happen. The main till's books count every till's returns
// and holds, so no goods and no money of one sale go back twice.
#include <nlohmann/json.hpp>

#include "internal/auth/router.h"
#include "internal/base/text.h"
#include "internal/logging/logger.h"
#include "internal/pages/deps.h"
#include "internal/pages/page_response.h"
#include "internal/pages/replication/journal_routes.h"
#include "internal/pages/sync_apply.h"
#include "internal/pos/return_guard.h"
#include "internal/pos/return_hold_wire.h"
#include "internal/pos/till_register.h"
#include "platform/http/http.h"

namespace cv::pages::replication {

namespace {

using nlohmann::json;

constexpr int64_t kHoldBodyCap = 256 * 1024;

std::optional<std::string> readBody(http::ResponseWriter& w, http::Request& r) {
  auto body = http::ReadAll(r.body(), kHoldBodyCap);
  if (!body) {
    writeSyncError(w, 400, "invalid_body", "invalid body");
    return std::nullopt;
  }
  return std::move(*body);
}

void hold(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  auto till = acceptApplyTill(w, r, deps, false);
  if (!till) return;
  auto body = readBody(w, r);
  if (!body) return;
  auto ask = pos::ParseReturnHoldBody(*body);
  if (!ask) {
    logging::L().Infof("refund hold from till {}: {}", till->ID, ask.error());
    return writeSyncError(w, 400, "invalid_body", ask.error().message());
  }
  const Context& ctx = r.context();
  // Priced as a return stored here would be: at a location of these books.
  auto location = pos::ResolveStockLocationID(ctx, *deps.Db, "");
  if (!location) {
    logging::L().Errorf("refund hold {} from till {}: {}", ask->Return.SaleID, till->ID, location.error());
    return writeSyncError(w, 500, "server_error", "server error");
  }
  for (auto& l : ask->Return.Lines) l.LocationID = *location;
  auto held = pos::HoldReturn(ctx, *deps.Db, ask->Return, ask->Total, till->ID);
  if (!held) {
    const Error& err = held.error();
    logging::L().Infof("refund hold {} of sale {} from till {} refused: {}", ask->Return.SaleID,
                       ask->Return.OriginalSaleID, till->ID, err);
    if (Is(err, pos::ErrReturnExceedsSale)) return writeSyncError(w, 409, "refund_exceeds_sale", err.message());
    if (Is(err, pos::ErrReturnExceedsMethod)) return writeSyncError(w, 409, "refund_exceeds_method", err.message());
    if (Is(err, pos::ErrReturnOfUncompletedSale)) return writeSyncError(w, 409, "sale_not_completed", err.message());
    if (Is(err, pos::ErrReturnChangedMeanwhile)) return writeSyncError(w, 409, "refund_changed", err.message());
    logging::L().Errorf("refund hold {} from till {}: {}", ask->Return.SaleID, till->ID, err);
    return writeSyncError(w, 500, "server_error", "server error");
  }
  writeJSON(w, 200, json{{"data", {{"held", true}, {"total", held->Total}}}, {"error", nullptr}});
}

void release(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  auto till = acceptApplyTill(w, r, deps, false);
  if (!till) return;
  auto body = readBody(w, r);
  if (!body) return;
  const json doc = json::parse(*body, nullptr, false);
  const std::string id =
      doc.is_object() && doc.value("id", json()).is_string() ? std::string(TrimSpace(doc["id"].get<std::string>())) : "";
  if (id.empty() || id.size() > 64) return writeSyncError(w, 400, "invalid_body", "id required");
  auto gone = pos::ReleaseReturnHold(r.context(), *deps.Db, id);
  if (!gone) {
    logging::L().Errorf("refund hold release {} from till {}: {}", id, till->ID, gone.error());
    return writeSyncError(w, 500, "server_error", "server error");
  }
  if (*gone) logging::L().Infof("refund hold {} released by till {}", id, till->ID);
  writeJSON(w, 200, json{{"data", {{"released", *gone}}}, {"error", nullptr}});
}

}  // namespace

void registerSyncRefundHolds(auth::Router& router, const Deps& deps) {
  const auth::RoutePolicy policy{.access = auth::Access::kPeer, .body_cap = kHoldBodyCap};
  router.Handle(
      "POST /api/sync/refunds/hold", [d = &deps](http::ResponseWriter& w, http::Request& r) { hold(w, r, *d); },
      policy);
  router.Handle(
      "POST /api/sync/refunds/release", [d = &deps](http::ResponseWriter& w, http::Request& r) { release(w, r, *d); },
      policy);
}

}  // namespace cv::pages::replication
