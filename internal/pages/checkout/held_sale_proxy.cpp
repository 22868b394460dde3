/*
 * Exchanges about held orders go through ask, which turns a missing target, no answer, a status
 * other than 200 and a body without data into one empty result, so callers treat them all as the
 * main till being away. A park posts the order and then writes the local copy, a resume claims it
 * and falls back to that copy, and the display reconciles and merges both lists. The PrimarySynced
 * mark on local rows ties these paths together: it decides whether a copy the main till does not
 * know may still be resumed here.
 */
#include "internal/pages/checkout/held_sale_proxy.h"

#include <algorithm>
#include <atomic>
#include <set>

#include <nlohmann/json.hpp>

#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/logging/logger.h"
#include "internal/pages/deps.h"
#include "internal/pages/checkout/table_claims.h"
#include "internal/pages/sync_apply.h"
#include "internal/pos/service.h"
#include "platform/http/http.h"

namespace cv::pages::checkout {

namespace {

using nlohmann::json;
namespace hs = ::cv::heldsales;

// Zero means not set, so the built-in waits apply. Atomic because request threads read them while
// another thread may set them.
std::atomic<int64_t> request_ms{0}, hot_ms{0};

std::chrono::milliseconds requestWait() { return std::chrono::milliseconds(request_ms.load() ? request_ms.load() : 800); }
std::chrono::milliseconds hotWait() { return std::chrono::milliseconds(hot_ms.load() ? hot_ms.load() : 300); }

// A missing key and a value of another type both read as an empty string, so a field from the main
// till never throws here.
std::string str(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A row without an id is refused, since the store finds orders by it. Other missing texts become
// empty and missing or non-integer numbers become 0.
std::optional<hs::HeldSale> rowOf(const json& j) {
  if (!j.is_object() || str(j, "id").empty()) return std::nullopt;
  hs::HeldSale h{.ID = str(j, "id"), .Label = str(j, "label"), .Payload = str(j, "payload"),
                 .TableID = str(j, "table_id"), .CreatedAt = str(j, "created_at"), .UpdatedAt = str(j, "updated_at")};
  auto num = [&](const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_number_integer() ? it->get<int64_t>() : int64_t{0};
  };
  h.LineCount = num("line_count");
  h.TotalMinor = num("total_minor");
  return h;
}

// The "data" of a 200 answer; nothing when unreached (logged at DEBUG).
std::optional<json> ask(const Context& ctx, const Deps& deps, std::string_view method, std::string_view op,
                        const json& body, std::chrono::milliseconds wait) {
  if (!deps.SyncTarget(ctx)) return std::nullopt;
  std::string path = op == "list" ? "/api/sync/held-sales" : "/api/sync/held-sales/" + std::string(op);
  // A GET carries no body; other methods send the JSON as text.
  auto resp = callMainTill(ctx, deps, method, path, method == "GET" ? "" : body.dump(), wait);
  if (!resp) {
    logging::L().Debugf("held sale proxy: primary unreachable on {} ({}) — using local", op, resp.error());
    return std::nullopt;
  }
  if (resp->status != 200) {
    logging::L().Debugf("held sale proxy: primary answered {} {} on {} — using local", resp->status,
                        http::StatusText(resp->status), op);
    return std::nullopt;
  }
  // Parsing with exceptions off yields a discarded value on bad JSON, which is not an object and
  // so fails the next check.
  json env = json::parse(resp->body, nullptr, false);
  if (!env.is_object() || !env.contains("data")) {
    logging::L().Debugf("held sale proxy: malformed primary response on {} — using local", op);
    return std::nullopt;
  }
  return env["data"];
}

std::optional<std::vector<hs::HeldSale>> fetchHeldSalesFromPrimary(const Context& ctx, const Deps& deps) {
  auto data = ask(ctx, deps, "GET", "list", json(), requestWait());
  if (!data || !data->is_array()) return std::nullopt;
  std::vector<hs::HeldSale> out;
  for (const json& j : *data) {
    auto h = rowOf(j);
    // One unusable row discards the whole list. A shortened list would make heldSalesForDisplay
    // reconcile against it and drop the mirror of an order that is still open.
    if (!h) return std::nullopt;
    out.push_back(std::move(*h));
  }
  return out;
}

// Marks the row as known to the main till before storing it. A failed write is only logged,
// because the main till already holds the order.
void mirrorHeldSaleFromPrimary(const Context& ctx, const Deps& deps, const hs::HeldSalesRepo& store, hs::HeldSale h) {
  h.PrimarySynced = true;
  // The result has three states: an error, true for written, and false when the local row counted
  // as newer. Only false leads to the unconditional Upsert below.
  auto wrote = store.UpsertIfNewer(ctx, *deps.Db, h);
  Status st = wrote ? Ok() : Status(Fail(wrote.error()));
  // This till's clock may run ahead of the main till's: the main till's version still wins.
  if (wrote && !*wrote) st = store.Upsert(ctx, *deps.Db, h);
  if (!st) logging::L().Debugf("held sale proxy: local mirror of primary row {} failed: {}", h.ID, st.error());
}

void dropResolved(const Context& ctx, const Deps& deps, const hs::HeldSalesRepo& store, std::string_view id) {
  logging::L().Infof(
      "held sale proxy: {} is no longer open on the primary — resolved on another till; dropping this till's mirror "
      "and refusing the resume",
      id);
  if (auto st = store.Delete(ctx, *deps.Db, id); !st) {
    logging::L().Debugf("held sale proxy: dropping resolved mirror {} failed: {}", id, st.error());
  }
}

// Whether a held order of this till, or its basket, sits at the table.
bool tableKeptHere(const Context& ctx, const Deps& deps, const hs::HeldSalesRepo& store, std::string_view table) {
  if (deps.Engine && deps.Engine->TableID() == table) return true;
  bool kept = false;
  auto st = store.Each(ctx, *deps.Db, [&](const hs::HeldSale& h) { kept = kept || h.TableID == table; });
  // A store that cannot be read counts as kept, so the table is not released on a guess.
  return !st || kept;
}

}  // namespace

void SetHeldSaleTimeoutsForTest(std::chrono::milliseconds request, std::chrono::milliseconds hot) {
  request_ms = request.count();
  hot_ms = hot.count();
}

// There are three outcomes. Applied mirrors the main till's version here, any other object answer
// counts as a refusal and keeps this copy locally, and no usable answer stores it locally in the
// way local_only_fallback selects.
Result<heldWrite> heldSaleWriteThrough(const Context& ctx, const Deps& deps, const hs::HeldSalesRepo& store,
                                       bool local_only_fallback, const hs::HeldSale& h) {
  json row{{"id", h.ID},           {"label", h.Label},          {"table_id", h.TableID},
           {"payload", h.Payload}, {"line_count", h.LineCount}, {"total_minor", h.TotalMinor},
           {"created_at", h.CreatedAt}, {"updated_at", h.UpdatedAt}};
  auto data = ask(ctx, deps, "POST", "upsert", row, requestWait());
  Result<heldWrite> out = heldWrite::kLocalOnly;
  if (data && data->is_object() && data->value("applied", false) == true) {
    hs::HeldSale mirrored = h;
    // The main till's times replace this till's when given, so that both copies carry the same
    // times; an empty one leaves the sent value.
    if (std::string v = str(*data, "created_at"); !v.empty()) mirrored.CreatedAt = v;
    if (std::string v = str(*data, "updated_at"); !v.empty()) mirrored.UpdatedAt = v;
    mirrorHeldSaleFromPrimary(ctx, deps, store, std::move(mirrored));
    out = heldWrite::kOnMain;
  } else if (data && data->is_object()) {
    logging::L().Infof(
        "held sale proxy: primary refused upsert of {} — a newer write from another till already holds it; keeping "
        "this till's copy locally only",
        h.ID);
    hs::HeldSale kept = h;
    // The main till knows this order, so the copy must not pass for a local-only one. If the main
    // till later answers a claim with neither claimed nor known, heldSaleClaimForResume drops a
    // marked copy instead of restoring it.
    kept.PrimarySynced = true;
    if (auto st = store.Upsert(ctx, *deps.Db, kept); !st) out = Fail(st.error());
    else out = heldWrite::kNewerOnMain;
  } else if (auto st = local_only_fallback ? store.UpsertLocalOnly(ctx, *deps.Db, h) : store.Upsert(ctx, *deps.Db, h);
             !st) {
    out = Fail(st.error());
  }
  return out;
}

// Without a main till the local store claims the order and leaves a tombstone in one call.
// Otherwise the main till decides, and the local copy serves only when it gave no usable answer or
// has never seen the order. A result with ok false and no error means the order is not to be had
// here.
heldClaim heldSaleClaimForResume(const Context& ctx, const Deps& deps, const hs::HeldSalesRepo& store,
                                 std::string_view id) {
  heldClaim out;
  if (!deps.SyncTarget(ctx)) {
    auto c = store.ClaimAndTombstone(ctx, *deps.Db, id, "");
    if (!c) {
      out.error = c.error();
    } else if (c->Claimed) {
      out = {c->Sale, true, true};
    }
    return out;
  }
  // Taken here before (its resume recorded it) and not parked here again
  // since: the main till's kept copy answers a claim whose answer got lost,
  // never a second sale of the order on this till.
  if (auto taken = store.HasTombstone(ctx, *deps.Db, id); taken && *taken) {
    // Both conditions are needed: a tombstone with a local copy means the order was parked here
    // again, so the claim goes on. If either read fails, the main till is asked as usual.
    if (auto local = store.Get(ctx, *deps.Db, id); local && !local->Found) return out;
  }
  auto data = ask(ctx, deps, "POST", "claim", json{{"id", id}}, hotWait());
  bool reached = data && data->is_object();
  std::optional<hs::HeldSale> row = reached && data->value("claimed", false) == true && data->contains("row")
                                        ? rowOf((*data)["row"])
                                        : std::nullopt;
  if (row) {
    out = {*row, true, true};
  } else if (reached && data->value("claimed", false) == true) {
    reached = false;  // claimed without a row is no usable answer
  }
  // Known but not claimed means another till resolved the order, so the local copy goes whatever
  // its mark says.
  if (!out.ok && reached && data->value("known", false) == true) {
    logging::L().Infof(
        "held sale proxy: {} was already resolved on another till — dropping this till's copy and refusing the resume",
        id);
    if (auto st = store.Delete(ctx, *deps.Db, id); !st) {
      logging::L().Debugf("held sale proxy: dropping resolved copy {} failed: {}", id, st.error());
    }
  } else if (!out.ok) {
    auto local = store.Get(ctx, *deps.Db, id);
    if (!local) out.error = local.error();
    if (local && local->Found) {
      // With the main till away any local copy may be restored, flagged maybe_elsewhere. When it
      // answered but does not know the order, only a copy it never saw may be; a marked copy was
      // once on its list and is now gone from it. Example: parked while the main till was away,
      // then claimed once it is back, gives ok true, claimed false, maybe_elsewhere false.
      if (!reached || !local->Sale.PrimarySynced) {
        out = {local->Sale, true, false, !reached};
      } else {
        dropResolved(ctx, deps, store, id);
      }
    }
  }
  return out;
}

void heldSaleGiveBack(const Context& ctx, const Deps& deps, const hs::HeldSalesRepo& store, const hs::HeldSale& h) {
  hs::HeldSale back = h;
  // The order goes back as a fresh write: without the old update time, and unmarked, so that if
  // the main till is away it is stored as a local-only copy that can still be resumed.
  back.UpdatedAt.clear();
  back.PrimarySynced = false;
  if (auto st = heldSaleWriteThrough(ctx, deps, store, true, back); !st) {
    logging::L().Errorf("held sale proxy: giving back claimed order {} after a failed resume: {}", h.ID, st.error());
  }
}

// Works through the recorded orders one at a time. Each record is forgotten last, after the claim
// and the table release, so a round that stops halfway takes the same order up again next time.
void heldSaleSettleSoldApart(const Context& ctx, const Deps& deps, const hs::HeldSalesRepo& store) {
  if (!deps.SyncTarget(ctx)) return;
  auto sold = store.SoldApart(ctx, *deps.Db);
  if (!sold) {
    logging::L().Errorf("held sale proxy: read the orders sold while the main till was away: {}", sold.error());
    return;
  }
  for (const auto& order : *sold) {
    auto data = ask(ctx, deps, "POST", "claim", json{{"id", order.ID}}, requestWait());
    // One unanswered call ends the round, so the remaining orders do not each wait out the
    // timeout.
    if (!data || !data->is_object()) return;
    if (data->value("claimed", false) == true) {
      logging::L().Infof("held sale proxy: {} was sold here while the main till was away; taken off its list now",
                         order.ID);
    } else if (data->value("known", false) == true) {
      logging::L().Warnf(
          "held sale proxy: {} was sold here while the main till was away, and another till took it meanwhile",
          order.ID);
    }
    // The sale let go of the table here only; an order or basket of this
    // till that sits there again keeps it.
    if (!order.TableID.empty() && !tableKeptHere(ctx, deps, store, order.TableID) &&
        !releaseTableClaimWriteThrough(ctx, deps, order.TableID)) {
      return;
    }
    if (auto st = store.ForgetSoldApart(ctx, *deps.Db, order.ID); !st) {
      logging::L().Errorf("held sale proxy: {}", st.error());
    }
  }
}

// For an id in both lists the main till's row wins. Example: main till A and B, local B and C,
// gives A, the main till's B, and C, then sorted by creation time.
std::vector<hs::HeldSale> mergeHeldSales(const std::vector<hs::HeldSale>& local,
                                         const std::vector<hs::HeldSale>& primary) {
  std::vector<hs::HeldSale> out = primary;
  std::set<std::string, std::less<>> listed;
  for (const auto& h : primary) listed.insert(h.ID);
  for (const auto& h : local) {
    if (!listed.contains(h.ID)) out.push_back(h);
  }
  // Times are compared as text. Stable sorting keeps the main till's rows ahead of local ones
  // created at the same time.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.CreatedAt < b.CreatedAt; });
  return out;
}

Result<std::vector<hs::HeldSale>> heldSalesForDisplay(const Context& ctx, const Deps& deps,
                                                      const hs::HeldSalesRepo& store) {
  // Taken before the fetch, so that reconciling can tell copies written while the list was under
  // way from those the list should already contain.
  Time cutoff = clock::Now();
  auto primary = fetchHeldSalesFromPrimary(ctx, deps);
  if (primary) {
    std::vector<std::string> ids;
    for (const auto& h : *primary) ids.push_back(h.ID);
    auto dropped = store.ReconcileWithPrimary(ctx, *deps.Db, ids, cutoff);
    if (!dropped) {
      logging::L().Debugf("held sale proxy: reconcile against primary list failed: {}", dropped.error());
    } else if (*dropped > 0) {
      logging::L().Infof(
          "held sale proxy: dropped {} local mirror(s) the primary no longer lists — resolved on another till",
          *dropped);
    }
  }
  // Read after reconciling, so mirrors just dropped do not come back through the merge. A failure
  // here fails the call even when the main till's list arrived.
  auto local = store.List(ctx, *deps.Db);
  if (!local) return Fail(local.error());
  if (!primary) return std::move(*local);
  return mergeHeldSales(*local, *primary);
}

}  // namespace cv::pages::checkout
