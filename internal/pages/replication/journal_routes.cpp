// The main till's journal routes: another till's sales, no-sale openings and
// cleared baskets, taken once each. Only a till of this shop may push, and
// only over pinned TLS, so the books never cross the shop's network in clear.

#include <charconv>
#include <optional>

#include <nlohmann/json.hpp>

#include "internal/audit/audit_repo.h"
#include "internal/auth/router.h"
#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/clock/clock.h"
#include "internal/logging/logger.h"
#include "internal/pages/cloud_link.h"
#include "internal/pages/deps.h"
#include "internal/pages/fleet_services.h"
#include "internal/pages/errors.h"
#include "internal/pages/page_response.h"
#include "internal/pages/replaced_till.h"
#include "internal/pages/replication/journal_held.h"
#include "internal/pages/replication/journal_routes.h"
#include "internal/pages/sync_auth.h"
#include "internal/replication/journal.h"
#include "internal/sales/sale_detail_repo.h"
#include "internal/syncstore/catch_up.h"
#include "internal/syncstore/outbox.h"
#include "platform/http/http.h"

namespace cv::pages::replication {

namespace {

using nlohmann::json;
namespace rp = ::cv::replication;

constexpr int64_t kSalesBodyCap = 64LL * 1024 * 1024;
constexpr int64_t kEventsBodyCap = 256 * 1024;

void answer(http::ResponseWriter& w, const json& data) { writeJSON(w, 200, json{{"data", data}, {"error", nullptr}}); }

void audit(const Context& ctx, const Deps& deps, std::string_view till, std::string_view action, const json& data) {
  if (auto st = audit::AuditRepo().InsertAudit(ctx, *deps.Db,
                                               {.ActorID = "system",
                                                .EntityType = "till",
                                                .EntityID = till,
                                                .Action = action,
                                                .CreatedAt = FormatRFC3339UTC(clock::Now())},
                                               data);
      !st)
    logging::L().Warnf("journal: audit {} for till {}: {}", action, till, st.error());
}

// The caller is a till of this fleet, over pinned TLS, on a till not
// replaced, with a JSON array of at most 100 records; else the refusal is
// written and nothing comes back.
std::optional<std::pair<TillRow, json>> acceptBatch(http::ResponseWriter& w, http::Request& r, const Deps& deps,
                                                    int64_t cap) {
  if (!r.tls()) {
    writeJSON(w, 403, json{{"data", nullptr}, {"error", "tls_required"}});
    return std::nullopt;
  }
  syncAuth who = syncTill(w, r, TillsRepo(), *deps.Db);
  if (!who.ok()) {
    refuseSync(w, who);
    return std::nullopt;
  }
  if (who.till.Role != "additional" && who.till.Role != "satellite") {
    writeJSON(w, 401, json{{"data", nullptr}, {"error", "unauthorized"}});
    return std::nullopt;
  }
  if (refuseIfReplaced(w, r, deps)) return std::nullopt;
  auto body = http::ReadAll(r.body(), cap);
  json batch = body ? json::parse(*body, nullptr, false) : json();
  if (!batch.is_array() || batch.size() > rp::kMaxJournalBatch) {
    LocalizedError(w, r, 400, "sync.error.bad_batch");
    return std::nullopt;
  }
  return std::pair{who.till, std::move(batch)};
}

// The span a batch names; none when either header is missing or they make
// no span (a re-join's replay names none).
std::optional<std::pair<int64_t, int64_t>> journalSpan(http::Request& r) {
  auto num = [&](std::string_view name) -> std::optional<int64_t> {
    std::string_view v = TrimSpace(r.header().Get(name));
    int64_t n = -1;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (v.empty() || ec != std::errc() || end != v.data() + v.size() || n < 0) return std::nullopt;
    return n;
  };
  auto after = num("X-CV-Journal-After"), through = num("X-CV-Journal-Through");
  if (!after || !through || *through < *after) return std::nullopt;
  return std::pair{*after, *through};
}

// The newest entry of the sending till's outbox, as the batch names it.
std::optional<int64_t> journalHead(http::Request& r) {
  std::string_view v = TrimSpace(r.header().Get("X-CV-Journal-Head"));
  int64_t n = -1;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size() || n < 0) return std::nullopt;
  return n;
}

// A batch of sales taken whole that brings these books up to the sending
// till's newest entry (or ends its re-join's replay, which names its head
// and no span): this till no longer waits for it, nor for the ids it had.
void endWaitsIfCaughtUp(const Context& ctx, http::Request& r, const Deps& deps, const TillRow& till,
                        std::optional<int64_t> held) {
  auto head = journalHead(r);
  if (!head || (journalSpan(r) && (!held || *held < *head))) return;
  auto ended = syncstore::EndWaitsOf(ctx, *deps.Db, till.ID);
  if (!ended) return logging::L().Warnf("sync: end the wait for till {}: {}", till.ID, ended.error());
  for (const auto& w : *ended) {
    logging::L().Infof("sync: till {} has sent this till what it made since the {} of {}; its sales are refunded, "
                       "voided and held here again",
                       w.Name.empty() ? w.TillID : w.Name, w.Cause, w.Since);
    audit(ctx, deps, till.ID, "till_caught_up",
          json{{"till_id", w.TillID}, {"name", w.Name}, {"cause", w.Cause}, {"since", w.Since}});
  }
}

}  // namespace

// Named in the answer to a batch taken whole, so a till whose cursor passed
// what this till holds (its folder put back from an older copy) sends again
// from there.
std::optional<int64_t> journalHeld(const Context& ctx, http::Request& r, db::DB& db, std::string_view till_id,
                                   std::string_view kind) {
  auto span = journalSpan(r);
  if (!span) return std::nullopt;
  auto held = syncstore::AdvanceJournalHeld(ctx, db, till_id, kind, span->first, span->second);
  if (!held) {
    logging::L().Warnf("sync: store how far till {} was taken: {}", till_id, held.error());
    return std::nullopt;
  }
  return *held;
}

namespace {

// A fresh sale of another till reaches the cloud's live view as stored here.
void publishJournaledSale(const Context& ctx, const Deps& deps, std::string_view till_id, const json& rec) {
  if (!deps.CloudLink || !rec.is_object() || !rec.contains("sale") || !rec["sale"].is_object()) return;
  const json& sale = rec["sale"];
  auto text = [&](const char* key) { return sale.contains(key) && sale[key].is_string() ? sale[key].get<std::string>() : ""; };
  if (!cloudLinkSaleFresh(text("created_at"), clock::Now())) return;
  auto stored = sales::SaleDetailRepo().GetSaleDetailByID(ctx, *deps.Db, text("id"));
  if (stored && *stored) publishCloudLinkSale(deps, till_id, **stored);
}

// Whether the record sells, tops up or takes a voucher.
bool touchesVouchers(const json& rec) {
  if (!rec.is_object() || !rec.contains("sale") || !rec["sale"].is_object()) return false;
  const json& sale = rec["sale"];
  if (auto it = sale.find("voucher_issues"); it != sale.end() && it->is_array() && !it->empty()) return true;
  auto pays = sale.find("payments");
  if (pays == sale.end() || !pays->is_array()) return false;
  for (const json& p : *pays) {
    if (p.is_object() && p.value("voucher_id", json()).is_string() && !p["voucher_id"].get<std::string>().empty()) {
      return true;
    }
  }
  return false;
}

void syncSales(http::ResponseWriter& w, http::Request& r, const Deps& deps, const FleetServices& links) {
  auto in = acceptBatch(w, r, deps, kSalesBodyCap);
  if (!in) return;
  const auto& [till, batch] = *in;
  const Context& ctx = r.context();
  const std::string currency = deps.CurrentState().Currency;
  int64_t applied = 0, skipped = 0, quarantined = 0;
  bool vouchers = false;
  std::optional<Error> failed;
  for (const json& rec : batch) {
    rp::applyOutcome out = rp::applyJournal(ctx, *deps.Db, till.ID, currency, rec);
    if (out.err) {
      logging::L().Errorf("sync apply {} from {}: {}", out.receipt, till.Name, *out.err);
      failed = *out.err;
      break;
    }
    if (!out.reason.empty()) {
      ++quarantined;
    } else if (out.applied) {
      ++applied;
      vouchers = vouchers || touchesVouchers(rec);
      publishJournaledSale(ctx, deps, till.ID, rec);
    } else {
      ++skipped;
    }
  }
  // What applied before a failure stays; the other till sends it again and
  // it is skipped then.
  if (applied > 0) {
    static const std::vector<std::string> kChanged{"stock", "orders"}, kWithVouchers{"stock", "orders", "vouchers"};
    deps.NudgeLink(vouchers ? kWithVouchers : kChanged);
    if (links.SalesMirrorNudgeNow) (void)links.SalesMirrorNudgeNow->TrySend();  // false when a wake is pending already
  }
  json counts{{"applied", applied}, {"skipped", skipped}, {"quarantined", quarantined}};
  if (failed) {
    // A full disk is no fault of the sale: 507 tells the sending till so.
    if (answerIfNoSpace(w, r, *failed, "sync apply")) return;
    return LocalizedError(w, r, 422, "sync.error.apply_failed");
  }
  if (applied > 0 || quarantined > 0) audit(ctx, deps, till.ID, "sales_synced", counts);
  auto held = journalHeld(ctx, r, *deps.Db, till.ID, syncstore::kOutboxSale);
  if (held) counts["held_through"] = *held;
  endWaitsIfCaughtUp(ctx, r, deps, till, held);
  answer(w, counts);
}

// No-sale openings and cleared baskets: a bad record is refused alone.
template <class Invalid, class Apply>
void syncEvents(http::ResponseWriter& w, http::Request& r, const Deps& deps, std::string_view noun,
                std::string_view kind, std::string_view action, const Invalid& invalid, const Apply& apply) {
  auto in = acceptBatch(w, r, deps, kEventsBodyCap);
  if (!in) return;
  const auto& [till, batch] = *in;
  const Context& ctx = r.context();
  int64_t applied = 0, skipped = 0, rejected = 0;
  for (const json& rec : batch) {
    const std::string id = rec.is_object() ? rec.value("id", json()).is_string() ? rec["id"].get<std::string>() : ""
                                           : "";
    if (std::string bad = invalid(rec); !bad.empty()) {
      logging::L().Warnf("{} journal entry {} from till {} ({}) rejected: invalid {} — skipping", noun, Quote(id),
                         till.Name, till.ID, bad);
      ++rejected;
      continue;
    }
    auto stored = apply(ctx, *deps.Db, till.ID, rec);
    if (!stored) {
      logging::L().Errorf("sync {} apply {} from {}: {}", noun, id, till.Name, stored.error());
      if (answerIfNoSpace(w, r, stored.error(), "sync apply")) return;
      return LocalizedError(w, r, 422, "sync.error.apply_failed");
    }
    ++(*stored ? applied : skipped);
  }
  json counts{{"applied", applied}, {"skipped", skipped}, {"rejected", rejected}};
  if (applied > 0 || rejected > 0) audit(ctx, deps, till.ID, action, counts);
  if (auto held = journalHeld(ctx, r, *deps.Db, till.ID, kind)) counts["held_through"] = *held;
  answer(w, counts);
}

}  // namespace

void registerSyncSales(auth::Router& router, const Deps& deps, const FleetServices& links) {
  router.Handle(
      "POST /api/sync/sales",
      [d = &deps, &links](http::ResponseWriter& w, http::Request& r) { syncSales(w, r, *d, links); },
      auth::RoutePolicy{.access = auth::Access::kPeer, .body_cap = kSalesBodyCap});
  // A refund's hold travels beside the journal its return will arrive by.
  registerSyncRefundHolds(router, deps);
}

void registerSyncNoSales(auth::Router& router, const Deps& deps) {
  router.Handle(
      "POST /api/sync/no-sales",
      [d = &deps](http::ResponseWriter& w, http::Request& r) {
        syncEvents(w, r, *d, "no-sale", syncstore::kOutboxNoSale, "no_sales_synced", rp::invalidJournalNoSale,
                   rp::applyJournalNoSale);
      },
      auth::RoutePolicy{.access = auth::Access::kPeer, .body_cap = kEventsBodyCap});
}

void registerSyncClearedBaskets(auth::Router& router, const Deps& deps) {
  router.Handle(
      "POST /api/sync/cleared-baskets",
      [d = &deps](http::ResponseWriter& w, http::Request& r) {
        syncEvents(w, r, *d, "cleared-basket", syncstore::kOutboxClearedBasket, "cleared_baskets_synced",
                   rp::invalidJournalClearedBasket, rp::applyJournalClearedBasket);
      },
      auth::RoutePolicy{.access = auth::Access::kPeer, .body_cap = kEventsBodyCap});
}

}  // namespace cv::pages::replication
