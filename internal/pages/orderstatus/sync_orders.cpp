// Order status between tills. On the main till: the open orders, the live
// stream of changes and the change itself for the other tills. On a till
// that follows it: the calls the boards make to it first.

#include <nlohmann/json.hpp>

#include "internal/auth/router.h"
#include "internal/auth/service.h"
#include "internal/base/text.h"
#include "internal/db/db.h"
#include "internal/db/storage_error.h"
#include "internal/logging/logger.h"
#include "internal/pages/deps.h"
#include "internal/pages/person_proof.h"
#include "internal/pages/sale_services.h"
#include "internal/pages/orderstatus/order_changes.h"
#include "internal/pages/sync_apply.h"
#include "platform/http/http.h"

namespace cv::pages::orderstatus {

namespace {

using nlohmann::json;

// The routes carry this as their body cap, and orderStatus sets it again as the limit before it
// reads the form.
constexpr int64_t kFormCap = 64 * 1024;
// askMain gives up after this and returns nothing, so a main till that does not answer holds a
// board's refresh up for less than a second.
constexpr std::chrono::milliseconds kMainWait{800};
// A tap waits longer than a board's refresh: its answer is the change.
constexpr std::chrono::seconds kChangeWait{3};

// The keys written here are read back by name in the Fetch call below, so a renamed key must
// change in both places or the field arrives empty there.
void ordersList(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (!acceptApplyTill(w, r, deps, true)) return;
  // One more than a board shows, so the till that asks knows whether its
  // board shows them all.
  auto rows = sales::OrderStatusRepo().ListRecentOrders(r.context(), *deps.Db, 51);
  if (!rows) {
    logging::L().Errorf("sync orders list: {}", rows.error());
    return writeSyncRefusal(w, 500, "server error");
  }
  json out = json::array();
  for (const auto& o : *rows) {
    json row{{"receipt_no", o.ReceiptNo},          {"order_type", o.OrderType},
             {"status", o.Status},                 {"status_updated_at", o.StatusUpdatedAt},
             {"created_at", o.CreatedAt},          {"kitchen_print_failed_at", o.KitchenPrintFailedAt},
             {"receipt_print_failed_at", o.ReceiptPrintFailedAt}};
    // An order without a display number goes out under its receipt number; with neither, the key
    // is left out and the reader's str turns the gap into an empty string.
    std::string shown = o.DisplayNo.empty() ? o.ReceiptNo : o.DisplayNo;
    if (!shown.empty()) row["display_no"] = shown;
    out.push_back(std::move(row));
  }
  writeSyncData(w, out);
}

void ordersStream(http::ResponseWriter& w, http::Request& r, const Deps& deps, const SaleServices& services) {
  if (!acceptApplyTill(w, r, deps, true)) return;
  streamOrderStatus(w, r, services);
}

// Who is recorded, by example: from a till named Bar with no actor, who and source are Bar and the
// audit actor is system; with an actor proven as u7, who and the audit actor are u7 and source
// stays Bar.
void orderStatus(http::ResponseWriter& w, http::Request& r, const Deps& deps, const SaleServices& services) {
  auto till = acceptApplyTill(w, r, deps, true);
  if (!till) return;
  r.LimitBody(kFormCap);
  r.ParseForm().Ignore("a body that does not parse reads as an empty form, which the checks below treat as missing");
  const Context& ctx = r.context();
  std::string receipt(TrimSpace(r.PathValue("receipt_no")));
  std::string status(TrimSpace(r.FormValue("status"))), actor_id(TrimSpace(r.FormValue("actor_id")));
  // The till that sent the change is always recorded; the person only when
  // proven by the proof this till handed it at their sign-in there (a board
  // with nobody signed in moves orders on the till's word, as the till).
  std::string source = till->Name.empty() ? till->ID : till->Name;
  std::string who = source, audit_actor = "system";
  if (!actor_id.empty()) {
    auto p = provePerson(ctx, deps, *till, actor_id, "", TrimSpace(r.FormValue("actor_proof")));
    if (p.Person) who = audit_actor = p.Person->ID;
    // An error in the proof check is only logged: the change goes on, under the till's name unless
    // a person came back.
    if (p.Err) logging::L().Warnf("sync order status {} from {}: proof check: {}", receipt, till->Name, *p.Err);
  }
  auto out = applyOrderStatusCore(ctx, deps, services, receipt, status, who, audit_actor, source);
  if (!out) {
    logging::L().Errorf("sync order status {} from {}: {}", receipt, till->Name, out.error());
    return writeSyncStoreError(w, out.error());
  }
  // An invalid status is answered before a missing order. Apply below reads 404 as kUnknown, so
  // that code must keep meaning an order this till does not have.
  if (out->Invalid) return writeSyncRefusal(w, 400, "invalid status");
  if (!out->Found) return writeSyncRefusal(w, 404, "not found");
  writeSyncData(w, json{{"applied", out->Applied}, {"tracked", out->Tracked}, {"status", out->Status},
                        {"who", out->Who}, {"when", out->When}});
}

// A missing key, a null or a value of another type gives an empty string: {"status":5} reads as
// "". Without the type test, get would throw on such a value.
std::string str(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The "data" of the main till's 200 answer; nothing without one.
std::optional<json> askMain(const Context& ctx, const Deps& deps, std::string_view method, const std::string& path,
                            std::string form) {
  if (!deps.SyncTarget(ctx)) return std::nullopt;
  auto resp = callMainTill(ctx, deps, method, path, std::move(form), kMainWait, "application/x-www-form-urlencoded");
  if (!resp || resp->status != 200) {
    logging::L().Debugf("order status proxy: no usable main-till answer on {} ({}) — using local", path,
                        resp ? std::to_string(resp->status) : resp.error().message());
    return std::nullopt;
  }
  // With exceptions off, a body that does not parse gives a discarded value, which fails the
  // object test on the next line.
  json env = json::parse(resp->body, nullptr, false);
  if (!env.is_object() || !env.contains("data")) return std::nullopt;
  return env["data"];
}

}  // namespace

// The handlers keep pointers to deps and services, so both must outlive the router. The two
// helpers differ only in the handler signature they take; access and body cap are the same.
void registerSyncOrders(auth::Router& router, const Deps& deps, const SaleServices& services) {
  auto route = [&](std::string_view pattern, void (*h)(http::ResponseWriter&, http::Request&, const Deps&)) {
    router.Handle(pattern, [d = &deps, h](http::ResponseWriter& w, http::Request& r) { h(w, r, *d); },
                  auth::RoutePolicy{.access = auth::Access::kPeer, .body_cap = kFormCap});
  };
  auto routeWith = [&](std::string_view pattern,
                       void (*h)(http::ResponseWriter&, http::Request&, const Deps&, const SaleServices&)) {
    router.Handle(
        pattern, [d = &deps, s = &services, h](http::ResponseWriter& w, http::Request& r) { h(w, r, *d, *s); },
        auth::RoutePolicy{.access = auth::Access::kPeer, .body_cap = kFormCap});
  };
  route("GET /api/sync/orders", ordersList);
  routeWith("GET /api/sync/orders/stream", ordersStream);
  routeWith("POST /api/sync/orders/{receipt_no}/status", orderStatus);
}

void useMainTillForOrders() {
  mainTillOrders& calls = mainTillOrderCalls();
  calls.Fetch = [](const Context& ctx, const Deps& deps) -> std::optional<std::vector<sales::OrderListEntry>> {
    auto data = askMain(ctx, deps, "GET", "/api/sync/orders", "");
    // An empty array is a real answer, a main till with no open orders, and gives an empty list;
    // nullopt means there was no usable answer.
    if (!data || !data->is_array()) return std::nullopt;
    std::vector<sales::OrderListEntry> out;
    for (const json& o : *data) {
      // One entry that is not an object drops the whole list, rather than passing on part of the
      // orders as if it were all.
      if (!o.is_object()) return std::nullopt;
      // Filled by position: the order must match the fields of OrderListEntry, and since the
      // values are all strings the compiler would not notice a swap.
      out.push_back({str(o, "receipt_no"), str(o, "display_no"), str(o, "order_type"), str(o, "status"),
                     str(o, "status_updated_at"), str(o, "created_at"), str(o, "kitchen_print_failed_at"),
                     str(o, "receipt_print_failed_at")});
    }
    return out;
  };
  calls.Apply = [](const Context& ctx, const Deps& deps, std::string_view receipt, std::string_view status,
                   std::string_view actor_id) -> mainTillStatusOutcome {
    if (!deps.SyncTarget(ctx)) return {};
    http::Values form;
    form.Add("status", std::string(status));
    if (!actor_id.empty()) {
      form.Add("actor_id", std::string(actor_id));
      // The proof is sent only when this till holds one; without it the actor's id still goes.
      if (std::string proof = personProofOf(deps, actor_id); !proof.empty()) form.Add("actor_proof", proof);
    }
    // Escaped so that a receipt number with a slash or blank stays one path segment and still
    // matches {receipt_no} in the route.
    const std::string path = "/api/sync/orders/" + http::PathEscape(receipt) + "/status";
    auto resp = callMainTill(ctx, deps, "POST", path, form.Encode(), kChangeWait, "application/x-www-form-urlencoded");
    if (!resp) {
      // A call can fail after the main till has made the change, for instance when the answer
      // takes longer than kChangeWait. Only an error that shows the request did not arrive gives
      // kNotTaken; the rest stay kUnconfirmed.
      const bool never = mainTillNeverGotIt(resp.error());
      logging::L().Debugf("order status proxy: no main-till answer on {} ({}){}", path, resp.error(),
                          never ? " — using local" : " — it may have taken it");
      return {.Reply = never ? mainTillReply::kNotTaken : mainTillReply::kUnconfirmed};
    }
    if (resp->status == 404) return {.Reply = mainTillReply::kUnknown};
    json env = json::parse(resp->body, nullptr, false);
    // A 200 without a data object, such as {"data":null}, is treated like a refusal and gives the
    // default outcome.
    if (resp->status != 200 || !env.is_object() || !env.value("data", json()).is_object()) {
      logging::L().Debugf("order status proxy: main till answered {} on {} — using local", resp->status, path);
      return {};
    }
    const json& data = env["data"];
    return {.Reply = mainTillReply::kTaken, .Answer = {str(data, "status"), str(data, "who"), str(data, "when")}};
  };
}

}  // namespace cv::pages::orderstatus
