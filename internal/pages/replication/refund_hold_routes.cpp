// The main till's refund and void holds: another till holds here what a
// refund of a sale takes back before its money goes out, or the void of a
// sale before it voids it, and gives the hold up when the refund or the void
// did not happen. The main till's books count every till's returns and
// holds, so no goods and no money of one sale go back twice. A till gives up
// only its own holds.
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
#include "internal/pos/sale_status.h"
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
  auto held = pos::HoldReturn(ctx, *deps.Db, ask->Return, ask->Total, till->ID, ask->Tax);
  if (!held) {
    const Error& err = held.error();
    logging::L().Infof("refund hold {} of sale {} from till {} refused: {}", ask->Return.SaleID,
                       ask->Return.OriginalSaleID, till->ID, err);
    if (Is(err, pos::ErrReturnExceedsSale)) return writeSyncError(w, 409, "refund_exceeds_sale", err.message());
    if (Is(err, pos::ErrReturnExceedsMethod)) return writeSyncError(w, 409, "refund_exceeds_method", err.message());
    if (Is(err, pos::ErrReturnOfUncompletedSale)) return writeSyncError(w, 409, "sale_not_completed", err.message());
    if (Is(err, pos::ErrReturnChangedMeanwhile)) return writeSyncError(w, 409, "refund_changed", err.message());
    if (Is(err, pos::ErrHoldOfAnotherTill)) return writeSyncError(w, 409, "refund_hold_taken", err.message());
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
  auto gone = pos::ReleaseReturnHold(r.context(), *deps.Db, id, till->ID);
  if (!gone) {
    logging::L().Errorf("refund hold release {} from till {}: {}", id, till->ID, gone.error());
    return writeSyncError(w, 500, "server_error", "server error");
  }
  if (*gone) logging::L().Infof("refund hold {} released by till {}", id, till->ID);
  writeJSON(w, 200, json{{"data", {{"released", *gone}}}, {"error", nullptr}});
}

// The sale id of a void hold's body, or nothing with the refusal written.
std::optional<std::string> voidSale(http::ResponseWriter& w, http::Request& r) {
  auto body = readBody(w, r);
  if (!body) return std::nullopt;
  const json doc = json::parse(*body, nullptr, false);
  const std::string id = doc.is_object() && doc.value("sale_id", json()).is_string()
                             ? std::string(TrimSpace(doc["sale_id"].get<std::string>()))
                             : "";
  if (id.empty() || id.size() > 64) {
    writeSyncError(w, 400, "invalid_body", "sale_id required");
    return std::nullopt;
  }
  return id;
}

void holdVoid(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  auto till = acceptApplyTill(w, r, deps, false);
  if (!till) return;
  auto sale = voidSale(w, r);
  if (!sale) return;
  auto st = pos::HoldVoid(r.context(), *deps.Db, *sale, till->ID);
  if (!st) {
    const Error& err = st.error();
    logging::L().Infof("void hold of sale {} from till {} refused: {}", *sale, till->ID, err);
    if (Is(err, pos::ErrSaleHasRefunds)) return writeSyncError(w, 409, "sale_has_refunds", err.message());
    if (Is(err, pos::ErrSaleStatusTransition)) return writeSyncError(w, 409, "sale_status_transition", err.message());
    logging::L().Errorf("void hold of sale {} from till {}: {}", *sale, till->ID, err);
    return writeSyncError(w, 500, "server_error", "server error");
  }
  logging::L().Infof("void of sale {} held for till {}", *sale, till->ID);
  writeJSON(w, 200, json{{"data", {{"held", true}}}, {"error", nullptr}});
}

void releaseVoid(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  auto till = acceptApplyTill(w, r, deps, false);
  if (!till) return;
  auto sale = voidSale(w, r);
  if (!sale) return;
  auto gone = pos::ReleaseVoidHold(r.context(), *deps.Db, *sale, till->ID);
  if (!gone) {
    logging::L().Errorf("void hold release of sale {} from till {}: {}", *sale, till->ID, gone.error());
    return writeSyncError(w, 500, "server_error", "server error");
  }
  if (*gone) logging::L().Infof("void hold of sale {} released by till {}", *sale, till->ID);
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
  router.Handle(
      "POST /api/sync/voids/hold", [d = &deps](http::ResponseWriter& w, http::Request& r) { holdVoid(w, r, *d); },
      policy);
  router.Handle(
      "POST /api/sync/voids/release",
      [d = &deps](http::ResponseWriter& w, http::Request& r) { releaseVoid(w, r, *d); }, policy);
}

}  // namespace cv::pages::replication
