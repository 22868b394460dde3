// The report screens' heavy answers, each through its real route in process.
//
// BM_AuditExport10k: the audit trail's CSV export of 10,000 matching rows
// (the ceiling) out of a log of 30,000, with its audit row written after the
// file (target: under 200 ms).
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "bench/discard_writer.h"
#include "internal/auth/middleware.h"
#include "internal/auth/router.h"
#include "internal/auth/service.h"
#include "internal/config/i18n.h"
#include "internal/db/db.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/httpx/translate.h"
#include "internal/pages/audit_page.h"
#include "internal/pages/deps.h"
#include "platform/http/http.h"

namespace {

struct auditLog {
  std::unique_ptr<cv::dbtest::FreshDB> fx = cv::dbtest::FreshDB::MustMake();
  cv::pages::Deps deps;
  cv::auth::Router router;
  cv::auth::User manager;
};

// 30,000 rows over two months, a third of them sales with details as the
// till writes them; every row names its manager as actor.
auditLog& AuditLog() {
  static auditLog* s = [] {
    auto cat = cv::config::NewI18nFS(*cv::config::EmbeddedFS("locales"), "en");
    if (cat) cv::httpx::InitI18n(*cat, "en");
    auto* out = new auditLog;
    cv::Context ctx;
    auto& db = out->fx->db();
    out->deps.Db = std::shared_ptr<cv::db::DB>(&db, [](cv::db::DB*) {});
    out->deps.AuthSvc = cv::auth::NewService(db);
    auto id = out->deps.AuthSvc->Repo().CreateUser(ctx, db, "max", "Max Manager", "manager");
    out->manager = {.ID = id ? *id : "", .Username = "max", .Role = "manager"};
    (void)db.Exec(ctx,
                  "WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i + 1 < 30000) "
                  "INSERT INTO audit_log (id, actor_id, entity_type, entity_id, action, data_json, created_at) "
                  "SELECT 'a' || i, ?, CASE i % 3 WHEN 0 THEN 'sale' WHEN 1 THEN 'shift' ELSE 'user' END, "
                  "'e-' || i, CASE i % 3 WHEN 0 THEN 'complete' WHEN 1 THEN 'open' ELSE 'login' END, "
                  "'{\"total\":' || (i * 7 % 10000) || ',\"register_id\":\"r1\",\"note\":\"a, b\"}', "
                  "strftime('%Y-%m-%dT%H:%M:%SZ', '2026-01-01T00:00:00Z', '+' || (i * 173) || ' seconds') FROM k",
                  out->manager.ID);
    cv::pages::registerAuditPage(out->router, out->deps);
    return out;
  }();
  return *s;
}

void BM_AuditExport10k(benchmark::State& state) {
  auditLog& s = AuditLog();
  size_t bytes = 0;
  for (auto _ : state) {
    auto req = *cv::http::Request::New("GET", "/api/audit/export?entity_type=sale");
    cv::auth::WithUser(*req, s.manager);
    cv::benchsupport::DiscardWriter w;
    s.router.ServeHTTP(w, *req);
    if (w.status() != 200) state.SkipWithError("audit export failed");
    bytes = w.bytes();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_AuditExport10k)->Unit(benchmark::kMillisecond);

}  // namespace
