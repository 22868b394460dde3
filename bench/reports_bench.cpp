// The report screens' heavy answers, each through its real route in process.
//
// BM_ReportsPage14Days: the reports page ("/reports") for a 14-day window over
// a database of 200,000 sales spread over two years (target: under 300 ms):
// its headline queries, the year-ago comparison, the running-out count and the
// render. A fresh migrated database file with the till's pragmas; the books
// are generated in SQL so that setting up takes seconds.
//
// BM_AuditExport10k: the audit trail's CSV export of 10,000 matching rows
// (the ceiling) out of a log of 30,000, with its audit row written after the
// file (target: under 200 ms).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <memory>

#include "bench/discard_writer.h"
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
#include "internal/pages/reportscreens/reports_page.h"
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

shop* Shop(benchmark::State& state) {
  static shop* s = nullptr;
  if (s) return s;
  auto cat = config::NewI18nFS(*config::EmbeddedFS("locales"), "en");
  if (cat) l10n::InitI18n(*cat, "en");
  s = new shop;
  Context ctx;
  db::DB& d = s->fx->db();
  auto setup = [&](const std::string& sql) {
    if (auto r = d.Exec(ctx, sql); !r) state.SkipWithError(fmt::format("setup: {}", r.error()).c_str());
  };
  s->deps.Db = std::shared_ptr<db::DB>(&d, [](db::DB*) {});
  s->deps.AuthSvc = auth::NewService(d);
  auto id = s->deps.AuthSvc->Repo().CreateUser(ctx, d, "max", "Max", "manager");
  s->manager = {.ID = id ? *id : "", .Username = "max", .Role = "manager"};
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

void BM_ReportsPage14Days(benchmark::State& state) {
  clock::ScopedPin pin(ParseRFC3339(kNow)->time);
  shop* s = Shop(state);
  size_t bytes = 0;
  for (auto _ : state) {
    auto req = *http::Request::New("GET", "/reports?days=14");
    auth::WithUser(*req, s->manager);
    benchsupport::DiscardWriter w;
    s->router.ServeHTTP(w, *req);
    if (w.status() != 200) {
      state.SkipWithError("reports page failed");
      break;
    }
    bytes = w.bytes();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ReportsPage14Days)->Unit(benchmark::kMillisecond);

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
