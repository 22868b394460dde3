// The journal's list fragment searched by a receipt-number ending over 50,000
// sales (the ending matches no index, so every sale is read): its target is
// under 100 ms. Beside it the same list without a search, which reads only
// the newest rows.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "bench/discard_writer.h"
#include "internal/auth/middleware.h"
#include "internal/auth/router.h"
#include "internal/auth/service.h"
#include "internal/config/i18n.h"
#include "internal/db/db.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/l10n/translate.h"
#include "internal/pages/deps.h"
#include "internal/pages/sale_services.h"
#include "internal/pages/refunds/journal.h"
#include "internal/sales/sales_repo.h"
#include "internal/sales/sales_testing.h"
#include "platform/http/http.h"

namespace {

// Times the journal's list route in process: Shop() fills a fresh database with kSales sales once
// and keeps it for both benchmarks, and Journal() sends a GET through the router in each
// iteration. The set-up runs before the timed loop, so its inserts do not count. The two
// benchmarks differ only in the query string they pass.
constexpr int kSales = 50000;

struct shop {
  std::unique_ptr<cv::dbtest::FreshDB> fx = cv::dbtest::FreshDB::MustMake();
  cv::pages::Deps deps;
  cv::pages::SaleServices sale;  // no card readers: a receipt names none
  cv::auth::Router router;
  cv::auth::User cashier;
};

shop& Shop() {
  // The lambda runs once, on the first call, however often the benchmark functions are entered.
  // The shop is never deleted, so its database lasts for the whole process.
  static shop* s = [] {
    auto cat = cv::config::NewI18nFS(*cv::config::EmbeddedFS("locales"), "en");
    if (cat) cv::l10n::InitI18n(*cat, "en");
    auto* out = new shop;
    cv::Context ctx;
    auto& db = out->fx->db();
    // The deleter does nothing because fx owns the database.
    out->deps.Db = std::shared_ptr<cv::db::DB>(&db, [](cv::db::DB*) {});
    out->deps.AuthSvc = cv::auth::NewService(db);
    auto id = out->deps.AuthSvc->Repo().CreateUser(ctx, db, "ana", "Ana", "cashier");
    out->cashier = {.ID = id ? *id : "", .Username = "ana", .Role = "cashier"};
    cv::sales::SalesRepo repo;
    // One transaction around all the inserts, so the database commits once instead of 50,000
    // times.
    db.Exec(ctx, "BEGIN").Ignore("the bench's own set-up; a failure shows in its figures");
    for (int i = 0; i < kSales; ++i) {
      auto p = cv::sales::salestest::Sale(fmt::format("s{:06}", i), fmt::format("A-{:06}", i), 100 + i % 900);
      // The time rises with i, and the day stays within 1 to 27, valid in every month. i = 4321
      // gives month 2, day 1, hour 0, minute 1 and second 14: 2026-02-01T00:01:14Z.
      p.CreatedAt = fmt::format("2026-{:02}-{:02}T{:02}:{:02}:{:02}Z", 1 + i / 4320 % 12, 1 + i / 160 % 27,
                                i / 60 % 24, i % 60, i % 59);
      repo.InsertSale(ctx, db, p).Ignore("the bench's own set-up; a failure shows in its figures");
    }
    db.Exec(ctx, "COMMIT").Ignore("the bench's own set-up; a failure shows in its figures");
    cv::pages::refunds::registerJournal(out->router, out->deps, out->sale);
    return out;
  }();
  return *s;
}

void Journal(benchmark::State& state, const char* path) {
  shop& s = Shop();
  size_t bytes = 0;
  for (auto _ : state) {
    auto req = *cv::http::Request::New("GET", path);
    // Puts the cashier on the request directly, so it needs no session cookie.
    cv::auth::WithUser(*req, s.cashier);
    cv::benchsupport::DiscardWriter w;
    s.router.ServeHTTP(w, *req);
    if (w.status() != 200) state.SkipWithError("journal fragment failed");
    bytes = w.bytes();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

// "017" ends 50 receipt numbers of the 50,000.
void BM_JournalSearchBySuffix(benchmark::State& state) { Journal(state, "/ui/journal?limit=full&q=017"); }
BENCHMARK(BM_JournalSearchBySuffix)->Unit(benchmark::kMillisecond);

void BM_JournalNewest(benchmark::State& state) { Journal(state, "/ui/journal?limit=full"); }
BENCHMARK(BM_JournalNewest)->Unit(benchmark::kMillisecond);

}  // namespace
