// The main till's refund and void holds: another till holds here what a
// refund of a sale takes back before its money goes out, or the void of a
// sale before it voids it, and gives the hold up when the refund or the void
// did not happen. The main till's books count every till's returns and
// holds, so no goods and no money of one sale go back twice. A till holds
// only its own sales (its bearer alone could otherwise keep any sale from
// its refund) and gives up only its own holds. Each request carries the
// till's number for it: a release is remembered up to its number, so a hold
// that arrives after its own release is refused, not held for ever.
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
#include "internal/pos/void_sale.h"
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

// The request's number ("ask"): 0 when absent (a till that sends none),
// none with the refusal written when it is no number in range.
std::optional<int64_t> askOf(http::ResponseWriter& w, const json& doc) {
  auto it = doc.is_object() ? doc.find("ask") : doc.end();
  if (!doc.is_object() || it == doc.end()) return int64_t{0};
  const bool in_range = it->is_number_integer() &&
                        (it->is_number_unsigned() ? it->get<uint64_t>() <= uint64_t(pos::kMaxHoldAsk)
                                                  : it->get<int64_t>() >= 0 && it->get<int64_t>() <= pos::kMaxHoldAsk);
  if (!in_range) {
    writeSyncError(w, 400, "invalid_body", "invalid ask");
    return std::nullopt;
  }
  return it->get<int64_t>();
}

// A number beyond any the till reached gives up and holds nothing.
bool refuseAskOutOfReach(http::ResponseWriter& w, const Error& err) {
  if (!Is(err, pos::ErrHoldAskOutOfReach)) return false;
  writeSyncError(w, 400, "ask_out_of_reach", "invalid ask: beyond any number this till reached");
  return true;
}

// The refusals a hold of another till's sale, or one given up, meets.
bool refuseHold(http::ResponseWriter& w, const Error& err) {
  if (Is(err, pos::ErrHoldOfAnotherTillsSale)) {
    writeSyncError(w, 403, "not_own_sale",
                   "this till refunds and voids only its own sales; the sale's own till or the main till does");
    return true;
  }
  if (Is(err, pos::ErrHoldGivenUp)) {
    // The number it was given up (or is held) at: the till asks again above it.
    const pos::HoldGivenUpAt* at = As<pos::HoldGivenUpAt>(err);
    writeJSON(w, 409,
              json{{"data", nullptr},
                   {"error", {{"code", "hold_given_up"}, {"message", err.message()}, {"ask", at ? at->Ask : 0}}}});
    return true;
  }
  if (Is(err, pos::ErrWaitingForTill)) {
    // The asking till's records, or those of the sale's till, are still on
    // their way here (this till was put back from a backup or promoted).
    writeSyncError(w, 409, "waiting_for_till", err.message());
    return true;
  }
  return refuseAskOutOfReach(w, err);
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
  auto held = pos::HoldReturn(ctx, *deps.Db, ask->Return, ask->Total, till->ID, ask->Tax, nullptr, ask->Ask);
  if (!held) {
    const Error& err = held.error();
    logging::L().Infof("refund hold {} of sale {} from till {} refused: {}", ask->Return.SaleID,
                       ask->Return.OriginalSaleID, till->ID, err);
    if (refuseHold(w, err)) return;
    if (Is(err, pos::ErrReturnExceedsSale)) return writeSyncError(w, 409, "refund_exceeds_sale", err.message());
    if (Is(err, pos::ErrReturnExceedsMethod)) return writeSyncError(w, 409, "refund_exceeds_method", err.message());
    if (Is(err, pos::ErrSaleBeingVoided)) return writeSyncError(w, 409, "sale_being_voided", err.message());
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
  auto ask = askOf(w, doc);
  if (!ask) return;
  auto gone = pos::ReleaseReturnHold(r.context(), *deps.Db, id, till->ID, *ask);
  if (!gone) {
    if (refuseAskOutOfReach(w, gone.error())) {
      logging::L().Warnf("refund hold release {} from till {} refused: {}", id, till->ID, gone.error());
      return;
    }
    logging::L().Errorf("refund hold release {} from till {}: {}", id, till->ID, gone.error());
    return writeSyncError(w, 500, "server_error", "server error");
  }
  if (*gone) logging::L().Infof("refund hold {} released by till {}", id, till->ID);
  writeJSON(w, 200, json{{"data", {{"released", *gone}}}, {"error", nullptr}});
}

// The sale id and request number of a void hold's body, or nothing with the
// refusal written.
struct voidAsk {
  std::string sale;
  int64_t ask = 0;
};
std::optional<voidAsk> voidSale(http::ResponseWriter& w, http::Request& r) {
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
  auto ask = askOf(w, doc);
  if (!ask) return std::nullopt;
  return voidAsk{id, *ask};
}

void holdVoid(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  auto till = acceptApplyTill(w, r, deps, false);
  if (!till) return;
  auto asked = voidSale(w, r);
  if (!asked) return;
  const std::string* sale = &asked->sale;
  auto st = pos::HoldVoid(r.context(), *deps.Db, *sale, till->ID, asked->ask);
  if (!st) {
    const Error& err = st.error();
    logging::L().Infof("void hold of sale {} from till {} refused: {}", *sale, till->ID, err);
    if (refuseHold(w, err)) return;
    if (Is(err, pos::ErrSaleHasRefunds)) return writeSyncError(w, 409, "sale_has_refunds", err.message());
    if (Is(err, pos::ErrSaleBeingVoided)) return writeSyncError(w, 409, "sale_being_voided", err.message());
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
  auto asked = voidSale(w, r);
  if (!asked) return;
  const std::string* sale = &asked->sale;
  auto gone = pos::ReleaseVoidHold(r.context(), *deps.Db, *sale, till->ID, asked->ask);
  if (!gone) {
    if (refuseAskOutOfReach(w, gone.error())) {
      logging::L().Warnf("void hold release of sale {} from till {} refused: {}", *sale, till->ID, gone.error());
      return;
    }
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
