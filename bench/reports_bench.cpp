// The report screens' heavy answers, each through its real route in process.
//
// BM_ReportsPage14Days: the reports page ("/reports") for a 14-day window over
// a database of 200,000 sales spread over two years (target: under 300 ms):
// its headline queries, the year-ago comparison, the running-out count and the
// render. A fresh migrated database file with the till's pragmas; the books
// are generated in SQL so that setting up takes seconds.
//
// BM_ReportsDense: the page ("/reports?days=14") and each figure tab over
// 100,000 sales inside the 14 days (two lines, one payment each; every
// twentieth a return, every tenth with a discount), and as its reference in
// the same run BM_ReportsDenseSQL: plain GROUP BY queries of the same figures
// over the same rows on the indexed business-day column (target: each at
// most 2x its reference). The 28-day running-out forecast and the dead stock
// are kept between requests, so these time the kept copies' reads.
//
// BM_ReportsDenseAfterSale: the page and the items tab with a sale rung
// before each timing (outside it), so no answer of the request before stands
// in, alternating with their reference, which runs after a sale of its own
// the plain SQL of the figures each screen computes per request: all of
// BM_ReportsDenseSQL's but the forecast's and the dead stock's, which are
// kept (target: screen_over_sql at most 1.2). The items tab's SQL reads the
// returns' lines beside the sales' in the same grouped walk, by name, as the
// tab nets what came back off what sold before it lists the best and the slow
// sellers, and takes each line's cost as the tab does (the variant's cost
// price, else the item's, and whether any is unknown): a reference of the
// sales' lines alone did less work than the tab and made it look 1.27-1.34x.
//
// BM_AuditExport10k: the audit trail's CSV export of 10,000 matching rows
// (the ceiling) out of a log of 30,000, with its audit row written after the
// file (target: under 200 ms).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/discard_writer.h"
#include "bench/paired_timing.h"
#include "internal/auth/middleware.h"
#include "internal/auth/router.h"
#include "internal/auth/service.h"
#include "internal/clock/clock.h"
#include "internal/config/i18n.h"
#include "internal/db/db.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/l10n/translate.h"
#include "internal/pages/reportscreens/audit_page.h"
#include "internal/pages/deps.h"
#include "internal/pages/reportscreens/eod_close.h"
#include "internal/pages/reportscreens/reports_page.h"
#include "internal/reports/reports_repo.h"
#include "platform/http/http.h"

namespace cv {
namespace {

constexpr const char* kNow = "2026-03-14T12:00:00Z";
constexpr int kSales = 200000;
// Two years of sales: one every 315 seconds.
constexpr int kSpacing = 315;

struct shop {
  std::unique_ptr<dbtest::FreshDB> fx = dbtest::FreshDB::MustMake();
  pages::Deps deps;
  auth::Router router;
  auth::User manager;
};

// A migrated database with its manager, the catalogue of texts loaded.
shop* newShop() {
  auto cat = config::NewI18nFS(*config::EmbeddedFS("locales"), "en");
  if (cat) l10n::InitI18n(*cat, "en");
  auto* s = new shop;
  db::DB& d = s->fx->db();
  s->deps.Db = std::shared_ptr<db::DB>(&d, [](db::DB*) {});
  s->deps.AuthSvc = auth::NewService(d);
  auto id = s->deps.AuthSvc->Repo().CreateUser(Context(), d, "max", "Max", "manager");
  s->manager = {.ID = id ? *id : "", .Username = "max", .Role = "manager"};
  return s;
}

shop* Shop(benchmark::State& state) {
  static shop* s = nullptr;
  if (s) return s;
  s = newShop();
  Context ctx;
  db::DB& d = s->fx->db();
  auto setup = [&](const std::string& sql) {
    if (auto r = d.Exec(ctx, sql); !r) state.SkipWithError(fmt::format("setup: {}", r.error()).c_str());
  };
  setup(
      "WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i + 1 < 500) "
      "INSERT INTO items (id, name, sku, base_price, reorder_level) "
      "SELECT 'it' || i, 'Item ' || i, 'SKU-' || i, 100 + i, 5 FROM k");
  setup(
      "WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i + 1 < 500) "
      "INSERT INTO inventory (id, item_id, location_id, quantity) SELECT 'inv' || i, 'it' || i, 'loc_main', i % 40 "
      "FROM k");
  // Every twentieth sale is a return, every tenth carries tax and a discount.
  setup(fmt::format(
      "WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i + 1 < {0}) "
      "INSERT INTO sales (id, receipt_no, sale_type, subtotal, tax_total, total, created_at, local_date) "
      "SELECT 's' || i, 'R-' || i, CASE WHEN i % 20 = 0 THEN 'return' ELSE 'sale' END, 1000, "
      "CASE WHEN i % 10 = 0 THEN 167 ELSE 0 END, 1000, "
      "strftime('%Y-%m-%dT%H:%M:%SZ', '{1}', '-' || (i * {2}) || ' seconds'), "
      "date('{1}', '-' || (i * {2}) || ' seconds', 'localtime') FROM k",
      kSales, kNow, kSpacing));
  setup(fmt::format(
      "WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i + 1 < {0}) "
      "INSERT INTO sale_lines (id, sale_id, line_no, item_id, name_snapshot, quantity, unit_price, tax_rate_bp, "
      "tax_amount, total_before_tax, total_after_tax) "
      "SELECT 'l' || i, 's' || i, 0, 'it' || (i % 500), 'Item ' || (i % 500), 1 + i % 3, 1000, 2000, 167, 833, 1000 "
      "FROM k",
      kSales));
  setup(fmt::format(
      "WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 10 FROM k WHERE i + 10 < {0}) "
      "INSERT INTO sale_discounts (id, sale_id, type, value, amount) SELECT 'd' || i, 's' || i, 'amount', 50, 50 "
      "FROM k",
      kSales));
  setup("ANALYZE");
  pages::reportscreens::registerReportsPage(s->router, s->deps);
  return s;
}

// GETs target once as the manager; the bytes answered, nothing on a failure.
std::optional<size_t> getOnce(benchmark::State& state, shop* s, const char* target) {
  auto req = *http::Request::New("GET", target);
  auth::WithUser(*req, s->manager);
  benchsupport::DiscardWriter w;
  s->router.ServeHTTP(w, *req);
  if (w.status() != 200) {
    state.SkipWithError(fmt::format("{} failed", target).c_str());
    return std::nullopt;
  }
  return w.bytes();
}

// GETs target as the manager until the state ends, after one untimed GET
// that computes what the screen keeps between requests.
void serve(benchmark::State& state, shop* s, const char* target) {
  size_t bytes = 0;
  if (!getOnce(state, s, target)) return;
  for (auto _ : state) {
    auto got = getOnce(state, s, target);
    if (!got) break;
    bytes = *got;
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_ReportsPage14Days(benchmark::State& state) {
  clock::ScopedPin pin(ParseRFC3339(kNow)->time);
  serve(state, Shop(state), "/reports?days=14");
}
BENCHMARK(BM_ReportsPage14Days)->Unit(benchmark::kMillisecond);

// 100,000 sales in the 14 days before kNow, one every 12 seconds.
constexpr int kDenseSales = 100000;
constexpr int kDenseSpacing = 12;

shop* Dense(benchmark::State& state) {
  static shop* s = nullptr;
  if (s) return s;
  s = newShop();
  Context ctx;
  db::DB& d = s->fx->db();
  auto setup = [&](const std::string& sql) {
    if (auto r = d.Exec(ctx, sql); !r) state.SkipWithError(fmt::format("setup: {}", r.error()).c_str());
  };
  setup("INSERT INTO categories (id, name, parent_id) VALUES ('c0', 'Drinks', NULL), ('c1', 'Coffee', 'c0'), "
        "('c2', 'Food', NULL), ('c3', 'Cakes', 'c2')");
  setup(
      "WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i + 1 < 500) "
      "INSERT INTO items (id, name, sku, base_price, cost_price, reorder_level, category_id) "
      "SELECT 'it' || i, 'Item ' || i, 'SKU-' || i, 100 + i, 40 + i % 50, 5, 'c' || (i % 4) FROM k");
  setup(
      "WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i + 1 < 500) "
      "INSERT INTO inventory (id, item_id, location_id, quantity) SELECT 'inv' || i, 'it' || i, 'loc_main', i % 40 "
      "FROM k");
  setup(fmt::format(
      "WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i + 1 < {0}) "
      "INSERT INTO sales (id, receipt_no, sale_type, subtotal, tax_total, total, cashier_id, created_at, local_date) "
      "SELECT 's' || i, 'R-' || i, CASE WHEN i % 20 = 0 THEN 'return' ELSE 'sale' END, 1617, 383, 2000, '{3}', "
      "strftime('%Y-%m-%dT%H:%M:%SZ', '{1}', '-' || (60 + i * {2}) || ' seconds'), "
      "date('{1}', '-' || (60 + i * {2}) || ' seconds', 'localtime') FROM k",
      kDenseSales, kNow, kDenseSpacing, s->manager.ID));
  // Two lines at two tax rates.
  setup(fmt::format(
      "WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i + 1 < {0}) "
      "INSERT INTO sale_lines (id, sale_id, line_no, item_id, name_snapshot, quantity, unit_price, tax_rate_bp, "
      "tax_amount, total_before_tax, total_after_tax, order_type) "
      "SELECT 'l' || i || '-' || n, 's' || i, n, 'it' || ((i + n * 7) % 500), 'Item ' || ((i + n * 7) % 500), "
      "1 + i % 3, 1000, CASE n WHEN 0 THEN 2000 ELSE 500 END, CASE n WHEN 0 THEN 335 ELSE 48 END, "
      "CASE n WHEN 0 THEN 865 ELSE 952 END, 1000, CASE WHEN i % 4 = 0 THEN 'takeaway' ELSE '' END "
      "FROM k, (SELECT 0 AS n UNION ALL SELECT 1)",
      kDenseSales));
  setup(fmt::format(
      "WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i + 1 < {0}) "
      "INSERT INTO payments (id, sale_id, method_id, amount) "
      "SELECT 'p' || i, 's' || i, CASE WHEN i % 3 = 0 THEN 'cash' ELSE 'card' END, 2000 FROM k",
      kDenseSales));
  setup(fmt::format(
      "WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 10 FROM k WHERE i + 10 < {0}) "
      "INSERT INTO sale_discounts (id, sale_id, type, value, amount) SELECT 'd' || i, 's' || i, 'amount', 50, 50 "
      "FROM k",
      kDenseSales));
  setup("ANALYZE");
  pages::reportscreens::registerReportsPage(s->router, s->deps);
  return s;
}

const char* const kDenseTargets[] = {"/reports?days=14", "/ui/reports/tab/sales-trend?days=14",
                                     "/ui/reports/tab/items?days=14", "/ui/reports/tab/tax?days=14",
                                     "/ui/reports/tab/payments?days=14"};

void BM_ReportsDense(benchmark::State& state) {
  clock::ScopedPin pin(ParseRFC3339(kNow)->time);
  state.SetLabel(kDenseTargets[state.range(0)]);
  serve(state, Dense(state), kDenseTargets[state.range(0)]);
}
BENCHMARK(BM_ReportsDense)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

// The same figures as plain grouped SQL over the business-day column: what
// the database alone needs to answer each screen.
const std::vector<std::vector<std::string>> kDenseSQL = {
    // The page: sales and returns by day with their discounts (and the sales
    // that sold vouchers alone, which the average leaves out), the year-ago total.
    {"SELECT s.local_date, s.sale_type, COUNT(*), SUM(s.total - s.voucher_issue_total), SUM(s.tax_total), "
     "SUM(s.sale_type = 'sale' AND s.voucher_issue_total > 0 AND s.total = s.voucher_issue_total) "
     "FROM sales s WHERE s.status = 'completed' AND s.local_date BETWEEN ?1 AND ?2 GROUP BY 1, 2",
     "SELECT SUM(d.amount) FROM sale_discounts d JOIN sales s ON s.id = d.sale_id WHERE s.status = 'completed' "
     "AND s.sale_type = 'sale' AND s.local_date BETWEEN ?1 AND ?2",
     "SELECT COUNT(*), SUM(s.total) FROM sales s WHERE s.status = 'completed' AND "
     "s.local_date BETWEEN date(?1, '-1 year') AND date(?2, '-1 year')",
     // The vouchers sold, the voided sales, cleared baskets and drawer opens.
     "SELECT COUNT(*), SUM(t.amount) FROM voucher_transactions t WHERE t.type = 'issue' AND "
     "date(t.created_at) BETWEEN ?1 AND ?2",
     "SELECT COUNT(*), SUM(s.total) FROM sales s WHERE s.status = 'voided' AND s.voided_local_date BETWEEN ?1 AND ?2",
     "SELECT COUNT(*), SUM(total_minor) FROM cleared_baskets WHERE local_date BETWEEN ?1 AND ?2",
     "SELECT COUNT(*) FROM no_sale_events WHERE local_date BETWEEN ?1 AND ?2",
     // What sold over the 28 days, for the items running out.
     "SELECT l.item_id, l.variant_id, SUM(l.quantity) FROM sales s JOIN sale_lines l ON l.sale_id = s.id "
     "WHERE s.status = 'completed' AND s.local_date BETWEEN date(?2, '-28 days') AND ?2 GROUP BY 1, 2"},
    // Sales trend: by day and hour.
    {"SELECT s.local_date, strftime('%H', s.created_at, 'localtime'), COUNT(*), SUM(s.total), SUM(s.tax_total) "
     "FROM sales s WHERE s.status = 'completed' AND s.sale_type = 'sale' AND s.local_date BETWEEN ?1 AND ?2 "
     "GROUP BY 1, 2"},
    // Items: by name what the sales sold, what the returns took back (the
    // best and slow sellers are the one less the other), and the sales' cost
    // at the variant's cost price or the item's, with a count of the lines
    // whose cost is unknown (their name has no margin).
    {"SELECT l.name_snapshot, SUM(CASE WHEN s.sale_type = 'sale' THEN l.quantity END), "
     "SUM(CASE WHEN s.sale_type = 'sale' THEN l.total_after_tax END), "
     "SUM(CASE WHEN s.sale_type = 'return' THEN l.quantity END), "
     "SUM(CASE WHEN s.sale_type = 'return' THEN l.total_after_tax END), "
     "SUM(CASE WHEN s.sale_type = 'sale' THEN l.quantity * COALESCE(v.cost_price, i.cost_price) END), "
     "SUM(s.sale_type = 'sale' AND COALESCE(v.cost_price, i.cost_price) IS NULL) "
     "FROM sales s JOIN sale_lines l ON l.sale_id = s.id LEFT JOIN item_variants v ON v.id = l.variant_id "
     "LEFT JOIN items i ON i.id = COALESCE(l.item_id, v.item_id) WHERE s.status = 'completed' "
     "AND s.sale_type IN ('sale', 'return') AND s.local_date BETWEEN ?1 AND ?2 GROUP BY 1",
     // Stock that did not sell.
     "SELECT i.name, SUM(inv.quantity) FROM inventory inv JOIN items i ON i.id = inv.item_id WHERE inv.quantity > 0 "
     "AND i.id NOT IN (SELECT l.item_id FROM sales s JOIN sale_lines l ON l.sale_id = s.id WHERE s.status = "
     "'completed' AND s.sale_type = 'sale' AND s.local_date BETWEEN ?1 AND ?2 AND l.item_id IS NOT NULL) GROUP BY i.id"},
    // Tax: by rate.
    {"SELECT l.tax_rate_bp, SUM(l.total_before_tax), SUM(l.tax_amount) FROM sales s "
     "JOIN sale_lines l ON l.sale_id = s.id WHERE s.status = 'completed' AND s.local_date BETWEEN ?1 AND ?2 "
     "GROUP BY 1"},
    // Payments: by method, by category, order type and operator, by till.
    {"SELECT p.method_id, COUNT(*), SUM(p.amount - p.change_given) FROM sales s JOIN payments p ON p.sale_id = s.id "
     "WHERE s.status = 'completed' AND s.sale_type = 'sale' AND s.local_date BETWEEN ?1 AND ?2 GROUP BY 1",
     "SELECT i.category_id, l.order_type, s.cashier_id, SUM(l.quantity), SUM(l.total_after_tax) FROM sales s "
     "JOIN sale_lines l ON l.sale_id = s.id LEFT JOIN items i ON i.id = l.item_id WHERE s.status = 'completed' "
     "AND s.sale_type = 'sale' AND s.local_date BETWEEN ?1 AND ?2 GROUP BY 1, 2, 3",
     "SELECT s.till_id, COUNT(*), SUM(s.total) FROM sales s WHERE s.status = 'completed' AND s.sale_type = 'sale' "
     "AND s.local_date BETWEEN ?1 AND ?2 GROUP BY 1"},
};

// The figures the page and the items tab compute per request: kDenseSQL's
// without the ones kept between requests.
const std::vector<std::vector<std::string>> kDenseOthersSQL = {
    {kDenseSQL[0].begin(), kDenseSQL[0].end() - 1},
    {kDenseSQL[2][0]},
};
const char* const kAfterSaleTargets[] = {kDenseTargets[0], kDenseTargets[2]};

// Runs each query over the window of the 14 days, reading every row.
bool runAll(benchmark::State& state, shop* s, const std::vector<std::string>& queries) {
  for (const auto& sql : queries) {
    auto rows = s->fx->db().Query(Context(), sql, "2026-02-28", "2026-03-14");
    if (!rows) {
      state.SkipWithError(rows.error().message().c_str());
      return false;
    }
    int64_t n = 0;
    while (rows->Next()) ++n;
    benchmark::DoNotOptimize(n);
  }
  return true;
}

void BM_ReportsDenseSQL(benchmark::State& state) {
  shop* s = Dense(state);
  const auto& queries = kDenseSQL[state.range(0)];
  state.SetLabel(kDenseTargets[state.range(0)]);
  for (auto _ : state) {
    if (!runAll(state, s, queries)) return;
  }
}
BENCHMARK(BM_ReportsDenseSQL)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

// Rings one more sale of two lines paid by card, a minute before kNow, outside
// the timing.
bool ringSale(benchmark::State& state, shop* s) {
  static int n = 0;
  state.PauseTiming();
  ++n;
  auto r = s->fx->db().Exec(
      Context(),
      fmt::format("INSERT INTO sales (id, receipt_no, sale_type, subtotal, tax_total, total, cashier_id, created_at, "
                  "local_date) VALUES ('rung{0}', 'R-rung{0}', 'sale', 1617, 383, 2000, '{1}', "
                  "strftime('%Y-%m-%dT%H:%M:%SZ', '{2}', '-60 seconds'), date('{2}', '-60 seconds', 'localtime'))",
                  n, s->manager.ID, kNow));
  if (r) {
    r = s->fx->db().Exec(
        Context(),
        fmt::format("INSERT INTO sale_lines (id, sale_id, line_no, item_id, name_snapshot, quantity, unit_price, "
                    "tax_rate_bp, tax_amount, total_before_tax, total_after_tax, order_type) VALUES "
                    "('rung{0}-0', 'rung{0}', 0, 'it{1}', 'Item {1}', 1, 1000, 2000, 335, 865, 1000, ''), "
                    "('rung{0}-1', 'rung{0}', 1, 'it{2}', 'Item {2}', 1, 1000, 500, 48, 952, 1000, '')",
                    n, n % 500, (n + 7) % 500));
  }
  if (r) {
    r = s->fx->db().Exec(
        Context(), fmt::format("INSERT INTO payments (id, sale_id, method_id, amount) VALUES "
                               "('prung{0}', 'rung{0}', 'card', 2000)",
                               n));
  }
  state.ResumeTiming();
  if (!r) state.SkipWithError(r.error().message().c_str());
  return bool(r);
}

// Each iteration rings a sale and times the screen, then rings another and
// times the reference, so both sides see the same books and the same
// machine.
void BM_ReportsDenseAfterSale(benchmark::State& state) {
  clock::ScopedPin pin(ParseRFC3339(kNow)->time);
  shop* s = Dense(state);
  const char* target = kAfterSaleTargets[state.range(0)];
  state.SetLabel(target);
  if (!getOnce(state, s, target)) return;
  benchsupport::PairedTiming timing;
  for (auto _ : state) {
    if (!ringSale(state, s) || !timing.Measured([&] { return getOnce(state, s, target).has_value(); })) return;
    if (!ringSale(state, s) ||
        !timing.Reference([&] { return runAll(state, s, kDenseOthersSQL[state.range(0)]); })) {
      return;
    }
  }
  timing.Report(state, "screen", "sql", "screen_over_sql");
}
BENCHMARK(BM_ReportsDenseAfterSale)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);

// The day X report of the 14 days as its route reads it (figures, tax bands
// by rate and by method) and encodes it, against the plain grouped SQL of
// its figures: sales and returns, payments by method, lines by rate, by
// category, order type and operator.
void BM_DayXDense(benchmark::State& state) {
  clock::ScopedPin pin(ParseRFC3339(kNow)->time);
  shop* s = Dense(state);
  const Time to = ParseRFC3339(kNow)->time, from = to - std::chrono::hours(24 * 14);
  size_t bytes = 0;
  for (auto _ : state) {
    auto r = pages::reportscreens::readEODWindow(Context(), s->fx->db(), reports::ReportsRepo(), from, to,
                                                 reports::WindowBooks::kAll);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
    bytes = reports::EncodeEODReport(*r).size();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_DayXDense)->Unit(benchmark::kMillisecond);

void BM_DayXDenseSQL(benchmark::State& state) {
  shop* s = Dense(state);
  std::vector<std::string> queries{kDenseSQL[0][0], kDenseSQL[3][0]};
  for (const auto& q : kDenseSQL[4]) queries.push_back(q);
  for (auto _ : state) {
    if (!runAll(state, s, queries)) return;
  }
}
BENCHMARK(BM_DayXDenseSQL)->Unit(benchmark::kMillisecond);

struct auditLog {
  std::unique_ptr<dbtest::FreshDB> fx = dbtest::FreshDB::MustMake();
  pages::Deps deps;
  auth::Router router;
  auth::User manager;
};

// 30,000 rows over two months, a third of them sales, each with details as
// the till writes them and its manager as actor.
auditLog* AuditLog(benchmark::State& state) {
  static auditLog* s = nullptr;
  if (s) return s;
  auto cat = config::NewI18nFS(*config::EmbeddedFS("locales"), "en");
  if (cat) l10n::InitI18n(*cat, "en");
  s = new auditLog;
  Context ctx;
  db::DB& d = s->fx->db();
  s->deps.Db = std::shared_ptr<db::DB>(&d, [](db::DB*) {});
  s->deps.AuthSvc = auth::NewService(d);
  auto id = s->deps.AuthSvc->Repo().CreateUser(ctx, d, "max", "Max Manager", "manager");
  s->manager = {.ID = id ? *id : "", .Username = "max", .Role = "manager"};
  auto r = d.Exec(ctx,
                  "WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i + 1 < 30000) "
                  "INSERT INTO audit_log (id, actor_id, entity_type, entity_id, action, data_json, created_at) "
                  "SELECT 'a' || i, ?, CASE i % 3 WHEN 0 THEN 'sale' WHEN 1 THEN 'shift' ELSE 'user' END, "
                  "'e-' || i, CASE i % 3 WHEN 0 THEN 'complete' WHEN 1 THEN 'open' ELSE 'login' END, "
                  "'{\"total\":' || (i * 7 % 10000) || ',\"register_id\":\"r1\",\"note\":\"a, b\"}', "
                  "strftime('%Y-%m-%dT%H:%M:%SZ', '2026-01-01T00:00:00Z', '+' || (i * 173) || ' seconds') FROM k",
                  s->manager.ID);
  if (!r) state.SkipWithError(fmt::format("setup: {}", r.error()).c_str());
  pages::reportscreens::registerAuditPage(s->router, s->deps);
  return s;
}

void BM_AuditExport10k(benchmark::State& state) {
  auditLog* s = AuditLog(state);
  size_t bytes = 0;
  for (auto _ : state) {
    auto req = *http::Request::New("GET", "/api/audit/export?entity_type=sale");
    auth::WithUser(*req, s->manager);
    benchsupport::DiscardWriter w;
    s->router.ServeHTTP(w, *req);
    if (w.status() != 200) {
      state.SkipWithError("audit export failed");
      break;
    }
    bytes = w.bytes();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_AuditExport10k)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace cv
