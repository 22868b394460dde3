// The sales rollups: one body per business day and till over the last 14
// local days, rebuilt only when its inputs changed and posted only when its
// SHA-256 differs from what the cloud last accepted; at most one run per 10
// minutes.
#include <cmath>

#include "internal/base/hex.h"
#include "internal/base/text.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/clock/clock.h"
#include "internal/cloud/enrol/enrol.h"
#include "internal/cloud/agent/pushes.h"
#include "internal/db/db.h"
#include "internal/fleet/tills_repo.h"
#include "internal/logging/logger.h"
#include "internal/pos/eod_tax_bands.h"
#include "internal/reports/reports_repo.h"

namespace cv::cloudsync {

namespace {

using namespace std::chrono_literals;
using reports::SalesAggregateKey;

// The local date of t, days later (or earlier).
std::string localDate(Time t, int days = 0) {
  CivilTime c = Civil(t, LocalOffsetSeconds(t));
  auto d = std::chrono::sys_days(std::chrono::year(c.year) / c.month / c.day) + std::chrono::days(days);
  std::chrono::year_month_day ymd(d);
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

int64_t roundHalfAway(double v) { return static_cast<int64_t>(std::round(v)); }

}  // namespace

std::string salesAggregateFingerprint(std::string_view store_id, std::string_view self, bool staff,
                                      std::string_view run_date, std::string_view data_fingerprint) {
  std::string text;
  for (std::string_view part : {buildinfo::Version(), store_id, self, std::string_view(staff ? "true" : "false"),
                                run_date, data_fingerprint}) {
    text += fmt::format("{}:{}|", part.size(), part);
  }
  return SHA256Hex(text);
}

Result<std::string> salesAggregateSelfTill(const Context& ctx, const config::Config& cfg, enroll::Settings& s) {
  if (std::string id(TrimSpace(enroll::Effective(cfg).Marketplace.DeviceID)); !id.empty()) return id;
  return lanDiscoveryTillID(ctx, s);
}

Result<reports::OwnTill> salesAggregateOwnTill(const Context& ctx, const config::Config& cfg, enroll::Settings& s) {
  auto self = salesAggregateSelfTill(ctx, cfg, s);
  if (!self) return Fail(self.error());
  // A till that followed a main till and stands alone now: that main till
  // posted this till's own sales under the id it gave it, which the till
  // kept. Posted again under a register or device id they would count twice.
  auto filed = s.Get(ctx, "till_identity.cloud_id");
  if (!filed) return Fail(Wrap(filed.error(), "read till_identity.cloud_id"));
  return reports::OwnTill(*self, TrimSpace(filed->value_or("")));
}

Result<std::string> buildSalesAggregate(const Context& ctx, db::DB& db, std::string_view store_id,
                                        std::string_view date, std::string_view till, const reports::OwnTill& own,
                                        bool staff) {
  reports::ReportsRepo repo;
  auto a = repo.SalesAggregateForTill(ctx, db, date, till, own, staff);
  if (!a) return Fail(a.error());
  auto sales = repo.SalesForTaxBandsForTill(ctx, db, date, till, own);
  if (!sales) return Fail(sales.error());
  ojson hourly = ojson::array(), cashiers = ojson::array(), items = ojson::array(), payments = ojson::array(),
        rates = ojson::array();
  for (const auto& h : a->Hourly) hourly.push_back({{"hour", h.Hour}, {"net_sales_minor", h.Net}, {"sales_count", h.Count}});
  for (const auto& c : a->Cashiers) {
    int64_t avg = c.Count ? (c.Net + c.Count / 2) / c.Count : 0;
    double per = c.Count ? static_cast<double>(roundHalfAway(c.ItemQty / static_cast<double>(c.Count) * 100)) / 100 : 0;
    cashiers.push_back({{"staff_id", c.StaffID}, {"net_sales_minor", c.Net}, {"sales_count", c.Count},
                        {"avg_sale_minor", avg}, {"items_per_sale", per}, {"refunds", c.Refunds},
                        {"voids", c.Voids}, {"no_sale_opens", c.NoSaleOpens}, {"discounts", c.Discounts},
                        {"hours_on_till", 0}});
  }
  double total = 0;
  for (const auto& i : a->Items) total += i.Qty;
  for (const auto& i : a->Items) {
    items.push_back({{"item_or_category_id", i.ItemID}, {"qty", roundHalfAway(i.Qty)},
                     {"share_basis_points", total > 0 ? roundHalfAway(i.Qty / total * 10000) : 0},
                     {"top_modifier_id", i.TopModifierID}});
  }
  for (const auto& p : a->Payments) {
    payments.push_back({{"method", p.Method}, {"amount_minor", p.Amount}, {"tips_minor", p.Tips},
                        {"expected_cash_minor", p.ExpectedCash}});
  }
  for (const auto& b : pos::EODTaxBandsFromSales(*sales)) {
    rates.push_back({{"rate_basis_points", b.RateBP}, {"net_minor", b.Net}, {"vat_minor", b.Tax}});
  }
  ojson body = {{"store_id", store_id},
                {"business_date", date},
                {"till_id", till},
                {"hourly", std::move(hourly)},
                {"by_cashier", std::move(cashiers)},
                {"by_item_category", std::move(items)},
                {"by_payment_method", std::move(payments)},
                {"by_vat_rate", std::move(rates)},
                {"refund_count", a->RefundCount},
                {"void_count", a->VoidCount},
                {"no_sale_count", a->NoSaleCount},
                {"cleared_basket_count", a->ClearedBasketCount},
                {"cleared_basket_total_minor", a->ClearedBasketTotal},
                {"discount_count", a->DiscountCount}};
  return dumpJSON(body);
}

void pushSalesAggregates(const Context& ctx, const config::Config& cfg, db::DB& db) {
  if (!passThrottle(aggregates_last_run)) return;
  auto& log = logging::L();
  enroll::DBSettings settings(db);
  std::string store_id = enroll::Effective(cfg).Marketplace.StoreID;
  auto own = salesAggregateOwnTill(ctx, cfg, settings);
  if (!own) {
    log.Warnf("cloudsync: sales aggregates: till identity: {}", own.error());
    return;
  }
  // Another till's sales go under the one id the cloud knows that till by,
  // whichever of the ids it had here they carry.
  auto renamed = fleet::TillsRepo().CloudTillIDs(ctx, db);
  if (!renamed) {
    log.Warnf("cloudsync: sales aggregates: till ids: {}", renamed.error());
    return;
  }
  own->CloudIDs = std::move(*renamed);
  auto flag = settings.Get(ctx, "reports.cloud_staff_breakdown");
  bool staff = flag && TrimSpace(flag->value_or("")) == "true";
  Time now = clock::Now();
  std::string today = localDate(now), first = localDate(now, -13);
  reports::ReportsRepo repo;
  if (auto pruned = repo.PruneSalesAggregateUploads(ctx, db, first); !pruned) {
    log.Warnf("cloudsync: sales aggregates: prune: {}", pruned.error());
  }
  auto prints = repo.SalesAggregateFingerprints(ctx, db, first, today, *own);
  if (!prints) {
    log.Warnf("cloudsync: sales aggregates: list days: {}", prints.error());
    return;
  }
  auto ledger = repo.SalesAggregateUploads(ctx, db, first, today);
  if (!ledger) {
    log.Warnf("cloudsync: sales aggregates: read ledger: {}", ledger.error());
    return;
  }
  // A day sent before that has lost its figures is sent once more, empty.
  std::map<SalesAggregateKey, std::string> keys;
  for (auto& p : *prints) keys[p.Key] = std::move(p.Fingerprint);
  for (const auto& [k, row] : *ledger) keys.try_emplace(k, "");
  // Where the till's own rows are filed is part of what a rollup was built from.
  const std::string own_text = own->Filed.empty() ? own->Self : own->Self + "/" + own->Filed;
  // The days a till's rows left go first: a till's rows that moved to the
  // id the cloud knows it by are never counted under both ids at once.
  std::vector<const std::pair<const SalesAggregateKey, std::string>*> order;
  order.reserve(keys.size());
  for (const auto& k : keys) {
    if (k.second.empty()) order.push_back(&k);
  }
  for (const auto& k : keys) {
    if (!k.second.empty()) order.push_back(&k);
  }
  int posted = 0;
  for (const auto* entry : order) {
    const auto& [key, data] = *entry;
    std::string fp = salesAggregateFingerprint(store_id, own_text, staff, today, data);
    auto row = ledger->find(key);
    if (row != ledger->end() && key.BusinessDate != today && row->second.Fingerprint == fp) continue;
    auto body = buildSalesAggregate(ctx, db, store_id, key.BusinessDate, key.TillID, *own, staff);
    if (!body) {
      log.Warnf("cloudsync: sales aggregates: build {}/{}: {}", key.BusinessDate, key.TillID, body.error());
      return;
    }
    std::string hash = SHA256Hex(*body);
    if (row != ledger->end() && row->second.Hash == hash) {
      if (row->second.Fingerprint != fp) {
        if (auto st = repo.SetSalesAggregateFingerprint(ctx, db, key.BusinessDate, key.TillID, fp); !st) {
          log.Warnf("cloudsync: sales aggregates: record fingerprint: {}", st.error());
        }
      }
      continue;
    }
    if (auto r = postBody(ctx, cfg, "/v1/stores/sales-aggregates", *body); !r) {
      if (int c = rejectionStatus(r.error())) {
        log.Warnf("cloudsync: sales aggregate {}/{} rejected ({}), skipping: {}", key.BusinessDate, key.TillID, c,
                  r.error());
        continue;
      }
      log.Warnf("cloudsync: sales aggregate {}/{} upload failed (will retry): {}", key.BusinessDate, key.TillID,
                r.error());
      return;
    }
    ++posted;
    if (auto st = repo.RecordSalesAggregateUpload(ctx, db, key.BusinessDate, key.TillID, hash, fp, clock::Now()); !st) {
      log.Warnf("cloudsync: sales aggregates: record upload: {}", st.error());
      return;
    }
  }
  if (posted > 0) log.Infof("cloudsync: sales aggregates pushed ({} day/till rollups)", posted);
}

}  // namespace cv::cloudsync
