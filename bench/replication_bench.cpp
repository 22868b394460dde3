// Replication between tills, each figure against its reference in the same
// loop, alternating (bench/paired_timing.h):
// - the replay of a pushed batch of 100 sales of 10 lines each through the
//   main till's journal apply, against CompleteSale of the same baskets on
//   the till that made them (the aim: at most 1.5 times it): the reference
//   is the work the other till already did for these sales, on a database of
//   the same size;
// - the stock bundle's dump and fingerprint of 50,000 stock levels, against a
//   plain SELECT stepping through the same rows (the aim: at most 3 times it);
// - the admin bundle's dump and fingerprint of a shop of 50,000 items, 100,000
//   barcodes and 20,000 customers, against every column of the same rows read
//   plainly (the aim: at most 3 times it);
// - over loopback LAN TLS, as an additional till asks its main till through
//   the peer transport: an unchanged admin poll against "/healthz" (the aim:
//   at most 2 times it), and a small request over a kept pinned connection
//   against one that makes a fresh handshake (the aim: at most half of it).
// The shop is built once for the run and each benchmark runs a fixed count
// once, so the whole program takes about 25 s rather than building its
// databases again for every trial count (111 s on a full disk).
// On 2026-12-31, a shared machine at a load of 19 to 25, three runs: the
// replay 0.72 to 0.75 times the local sales; the stock dump and fingerprint
// 2.52 to 2.59 times its SELECT (the dump alone 27 to 29 ms); the admin dump
// and fingerprint (38 MB) 1.86 to 1.90 times; the unchanged poll 1.32 to 1.39
// times "/healthz"; the kept connection 0.016 to 0.018 times the fresh
// handshake (102 to 127 µs beside 6.4 to 7.0 ms). Earlier: grouped in SQL along the index the stock dump was 3.6
// times, written through a JSON library 5.6 times; building the admin rows as
// JSON values before writing them 8.6 times.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "bench/books_reference.h"
#include "bench/paired_timing.h"
#include "internal/auth/middleware.h"
#include "internal/auth/router.h"
#include "internal/auth/service.h"
#include "internal/db/db.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/lantls/fake_main_till_peer_test.h"
#include "internal/lantls/peer_transport.h"
#include "internal/pages/deps.h"
#include "internal/pages/health.h"
#include "internal/pages/replication/journal_routes.h"
#include "internal/pages/sync_auth.h"
#include "internal/pos/sales.h"
#include "internal/replication/journal.h"
#include "internal/tilljournal/records.h"
#include "internal/settings/store.h"
#include "internal/syncstore/admin_bundle.h"
#include "internal/syncstore/stock_bundle.h"
#include "tests/support/files.h"
#include "tests/support/loopback_till.h"

namespace cv {
namespace {

constexpr int kLines = 10;
constexpr int kBatch = 100;

pos::SaleInput basket() {
  pos::SaleInput in;
  in.CashierID = in.ActorID = "system";
  in.TaxInclusive = true;
  in.AllowNegativeInventory = true;
  for (int i = 0; i < kLines; ++i) {
    pos::SaleLineInput l;
    l.ItemID = "item-" + std::to_string(i);
    l.Name = "Item " + std::to_string(i);
    l.Qty = 1;
    l.UnitPrice = money::Money::FromMinor(300);
    l.TaxRateBasisPoints = 2000;
    l.LocationID = "loc_main";
    in.Lines.push_back(std::move(l));
  }
  pos::PaymentInput cash;
  cash.MethodID = "cash";
  cash.Amount = money::Money::FromMinor(300 * kLines);
  in.Payments = {cash};
  return in;
}

// The same baskets pushed by another till and replayed on the main till,
// beside the reference: that other till selling them itself with
// CompleteSale, alternating in one loop. Both databases start alike and grow
// alike (100 sales a round each), so neither side works on a larger file.
// The records are made once; each round gives them new ids and receipt
// numbers outside the timing.
void BM_ReplayJournalBatchOverCompleteSale(benchmark::State& state) {
  auto till = benchref::StockedBooks(state, kLines);
  auto main = benchref::StockedBooks(state, kLines);
  if (!till || !main) return;
  Context ctx;
  std::vector<nlohmann::json> records;
  for (int i = 0; i < kBatch; ++i) {
    pos::SaleInput in = basket();
    auto id = pos::CompleteSale(ctx, till->db(), in);
    if (!id) return state.SkipWithError(id.error().message().c_str());
    std::string receipt;
    till->db()
        .QueryRow(ctx, "SELECT receipt_no FROM sales WHERE id = ?", *id)
        .Scan(receipt)
        .Ignore("the bench's own set-up; a failure shows in its figures");
    auto rec = tilljournal::SaleRecord(ctx, till->db(), receipt);
    if (!rec || !*rec) return state.SkipWithError("no journal record");
    records.push_back(nlohmann::json::parse((*rec)->dump()));
  }
  const pos::SaleInput base = basket();
  benchsupport::PairedTiming timing;
  int64_t round = 0;
  for (auto _ : state) {
    ++round;
    for (int i = 0; i < kBatch; ++i) {
      records[i]["sale"]["id"] = "r" + std::to_string(round) + "-" + std::to_string(i);
      records[i]["sale"]["receipt_no"] = "B-" + std::to_string(round) + "-" + std::to_string(i);
    }
    const char* failed = timing.Reference([&]() -> const char* {
      for (int i = 0; i < kBatch; ++i) {
        pos::SaleInput in = base;
        if (auto id = pos::CompleteSale(ctx, till->db(), in); !id) return "complete sale failed";
      }
      return nullptr;
    });
    if (!failed) {
      failed = timing.Measured([&]() -> const char* {
        for (const auto& rec : records) {
          auto out = replication::applyJournal(ctx, main->db(), "till-b", "GBP", rec);
          if (out.err || !out.applied) return "replay failed";
        }
        return nullptr;
      });
    }
    if (failed) return state.SkipWithError(failed);
  }
  // Per batch of 100 sales.
  timing.Report(state, "replay_batch", "complete_sale_batch", "replay_over_complete_sale");
}
// Each call of a benchmark builds its databases afresh: a fixed count runs it once.
BENCHMARK(BM_ReplayJournalBatchOverCompleteSale)->Iterations(8)->Unit(benchmark::kMillisecond);

constexpr int kStockRows = 50000;

std::unique_ptr<dbtest::FreshDB> stockedLevels(benchmark::State& state) {
  auto fx = dbtest::FreshDB::MustMake();
  Context ctx;
  auto r = fx->db().Exec(ctx,
                         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
                         "INSERT INTO items (id, name, base_price) SELECT printf('item-%06d', i), 'Item', 100 FROM n",
                         kStockRows);
  auto s = r ? fx->db().Exec(ctx,
                             "INSERT INTO inventory (id, item_id, location_id, quantity) SELECT 'inv-' || id, id, "
                             "'loc_main', 7 FROM items")
             : r;
  if (!s) state.SkipWithError(s.error().message().c_str());
  return fx;
}

// The stock bundle's dump and fingerprint beside the reference, a plain
// SELECT of the same rows stepped through, alternating on one database.
void BM_StockBundleDumpAndFingerprintOverSelect(benchmark::State& state) {
  auto fx = stockedLevels(state);
  Context ctx;
  benchsupport::PairedTiming timing;
  for (auto _ : state) {
    const char* failed = timing.Measured([&]() -> const char* {
      auto rows = syncstore::dumpStock(ctx, fx->db());
      if (!rows) return "dump failed";
      benchmark::DoNotOptimize(syncstore::StockFingerprint(*rows));
      return nullptr;
    });
    if (!failed) {
      failed = timing.Reference([&]() -> const char* {
        auto rows = fx->db().Query(ctx, "SELECT item_id, variant_id, quantity FROM inventory");
        if (!rows) return "select failed";
        int64_t n = 0;
        while (rows->Next()) {
          std::optional<std::string> item, variant;
          double q = 0;
          rows->Scan(item, variant, q).Ignore("only the time it takes is measured");
          ++n;
        }
        benchmark::DoNotOptimize(n);
        return nullptr;
      });
    }
    if (failed) return state.SkipWithError(failed);
  }
  timing.Report(state, "dump_and_fingerprint", "select", "dump_over_select");
}
BENCHMARK(BM_StockBundleDumpAndFingerprintOverSelect)->Iterations(30)->Unit(benchmark::kMillisecond);

// The dump alone, to tell its cost from the fingerprint's.
void BM_StockBundleDumpOnly(benchmark::State& state) {
  auto fx = stockedLevels(state);
  Context ctx;
  for (auto _ : state) benchmark::DoNotOptimize(syncstore::dumpStock(ctx, fx->db()));
}
BENCHMARK(BM_StockBundleDumpOnly)->Iterations(30)->Unit(benchmark::kMillisecond);

// A shop's catalogue and customers, as the admin bundle carries them, with
// one additional till enrolled. Built once for the whole run (it takes
// seconds) and only read by the benchmarks that share it.
dbtest::FreshDB* shop(benchmark::State& state) {
  static std::unique_ptr<dbtest::FreshDB> built;
  if (built) return built.get();
  auto fx = dbtest::FreshDB::MustMake();
  Context ctx;
  for (const char* sql : {
           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50000) "
           "INSERT INTO items (id, name, sku, base_price) "
           "SELECT printf('item-%06d', i), 'Item ' || i, printf('SKU%06d', i), 100 + i % 900 FROM n",
           "INSERT INTO item_barcodes (barcode, item_id, is_primary) SELECT printf('50%011d', rowid * 2), id, 1 "
           "FROM items",
           "INSERT INTO item_barcodes (barcode, item_id) SELECT printf('50%011d', rowid * 2 + 1), id FROM items",
           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
           "INSERT INTO customers (id, name, phone, email, loyalty_no) SELECT printf('cust-%06d', i), "
           "'Customer ' || i, printf('+4479%08d', i), printf('c%d@example.com', i), printf('L%07d', i) FROM n",
       }) {
    if (auto r = fx->db().Exec(ctx, sql); !r) {
      state.SkipWithError(r.error().message().c_str());
      return nullptr;
    }
  }
  auto r = fx->db().Exec(ctx, "INSERT INTO tills (id, name, bearer_hash, role) VALUES ('till-b', 'Bar', ?, 'additional')",
                         pages::hashBearer("bar-secret"));
  if (!r) {
    state.SkipWithError(r.error().message().c_str());
    return nullptr;
  }
  built = std::move(fx);
  return built.get();
}

// The admin bundle's dump and fingerprint, from a fresh repository each round
// so that nothing comes from its cache, beside the reference: every column
// of the same rows read plainly, alternating.
void BM_AdminBundleDumpAndFingerprintOverSelect(benchmark::State& state) {
  auto* fx = shop(state);
  if (!fx) return;
  Context ctx;
  size_t bytes = 0;
  benchsupport::PairedTiming timing;
  for (auto _ : state) {
    const char* failed = timing.Measured([&]() -> const char* {
      syncstore::SyncAdminRepo repo(fx->db());
      auto dump = repo.DumpAdmin(ctx);
      if (!dump) return "dump failed";
      bytes = (*dump)->tables_json.size();
      benchmark::DoNotOptimize((*dump)->fingerprint);
      return nullptr;
    });
    if (!failed) {
      failed = timing.Reference([&]() -> const char* {
        int64_t n = 0;
        for (const char* sql : {"SELECT * FROM items ORDER BY id", "SELECT * FROM item_barcodes ORDER BY barcode",
                                "SELECT * FROM customers ORDER BY id"}) {
          auto rows = fx->db().Query(ctx, sql);
          if (!rows) return "select failed";
          while (rows->Next()) {
            const db::Stmt& st = rows->stmt();
            for (int i = 0; i < st.ColumnCount(); ++i) {
              switch (st.ColumnKind(i)) {
                case db::Value::Kind::kNull: break;
                case db::Value::Kind::kInteger: n += st.Int64(i); break;
                case db::Value::Kind::kReal: n += static_cast<int64_t>(st.Double(i)); break;
                default: n += static_cast<int64_t>(st.Text(i).size());
              }
            }
          }
        }
        benchmark::DoNotOptimize(n);
        return nullptr;
      });
    }
    if (failed) return state.SkipWithError(failed);
  }
  timing.Report(state, "dump_and_fingerprint", "select", "dump_over_select");
  state.counters["MB"] = static_cast<double>(bytes) / (1 << 20);
}
BENCHMARK(BM_AdminBundleDumpAndFingerprintOverSelect)->Iterations(5)->Unit(benchmark::kMillisecond);

// The main till of that shop serving "/healthz" and the admin bundle behind
// the sign-in middleware, plain HTTP and LAN TLS on one loopback port; this
// process's peer transport pinned to it.
class MainTill {
 public:
  // fx: the shop, not null.
  explicit MainTill(dbtest::FreshDB* fx) : fx_(fx) {
    deps_.Db = std::shared_ptr<db::DB>(&fx_->db(), [](db::DB*) {});
    deps_.Settings = std::make_shared<settings::Store>(fx_->db());
    deps_.AuthSvc = auth::NewService(fx_->db());
    pages::registerHealth(router_);
    pages::replication::registerSyncAdminBundle(router_, deps_);
    till_ = std::make_unique<testsupport::LoopbackTill>(dir_.path(),
                                                        auth::Middleware(deps_.AuthSvc, router_, router_.AsHandler()));
    restore_ = lantls::testing::UseMainTillAt([this](const Context&) -> Result<lantls::PeerTarget> {
      return lantls::PeerTarget{till_->Base(), till_->Pin(), ""};
    });
  }
  ~MainTill() {
    restore_();
    lantls::PeerTransport()->CloseIdleConnections();
  }
  // The answer's status and body, as the additional till's client gets it.
  std::pair<int, std::string> get(const std::string& path) const {
    netaccess::Request req{.url = till_->Base() + path, .headers = {{"Authorization", "Bearer bar-secret"}}};
    auto resp = client_.Do(Context::Background(), req);
    if (!resp) return {0, resp.error().message()};
    return {resp->status, std::move(resp->body)};
  }

 private:
  testsupport::TempDir dir_{"bench-replication"};
  dbtest::FreshDB* fx_;
  pages::Deps deps_;
  auth::Router router_;
  std::unique_ptr<testsupport::LoopbackTill> till_;
  std::function<void()> restore_;
  netaccess::Client client_ = lantls::NewPeerClient({});
};

using Clock = std::chrono::steady_clock;
double ratio(Clock::duration a, Clock::duration b) {
  return std::chrono::duration<double>(a).count() / std::chrono::duration<double>(b).count();
}

void BM_UnchangedAdminPollOverHealth(benchmark::State& state) {
  auto* fx = shop(state);
  if (!fx) return;
  MainTill main(fx);
  auto [status, body] = main.get("/api/sync/admin");
  if (status != 200) return state.SkipWithError(body.c_str());
  const std::string poll = "/api/sync/admin?have=" + nlohmann::json::parse(body)["data"]["version"].get<std::string>();
  Clock::duration polled{}, health{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto a = main.get(poll);
    auto t1 = Clock::now();
    auto b = main.get("/healthz");
    auto t2 = Clock::now();
    if (a.first != 200 || b.first != 200 || a.second.find(R"("unchanged":true)") == std::string::npos) {
      return state.SkipWithError("a request failed");
    }
    polled += t1 - t0;
    health += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["poll_over_health"] = ratio(polled, health);
  state.counters["poll_us"] = std::chrono::duration<double, std::micro>(polled).count() / n;
  state.counters["health_us"] = std::chrono::duration<double, std::micro>(health).count() / n;
}
BENCHMARK(BM_UnchangedAdminPollOverHealth)->Iterations(3000)->Unit(benchmark::kMicrosecond);

// The fresh handshake: the kept connections closed before the request.
void BM_PooledOverFreshHandshake(benchmark::State& state) {
  auto* fx = shop(state);
  if (!fx) return;
  MainTill main(fx);
  Clock::duration pooled{}, fresh{};
  for (auto _ : state) {
    // Leaves a kept connection.
    if (main.get("/healthz").first != 200) return state.SkipWithError("a request failed");
    auto t0 = Clock::now();
    auto a = main.get("/healthz");
    auto t1 = Clock::now();
    lantls::PeerTransport()->CloseIdleConnections();
    auto t2 = Clock::now();
    auto b = main.get("/healthz");
    auto t3 = Clock::now();
    if (a.first != 200 || b.first != 200) return state.SkipWithError("a request failed");
    pooled += t1 - t0;
    fresh += t3 - t2;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["pooled_over_fresh"] = ratio(pooled, fresh);
  state.counters["pooled_us"] = std::chrono::duration<double, std::micro>(pooled).count() / n;
  state.counters["fresh_us"] = std::chrono::duration<double, std::micro>(fresh).count() / n;
}
BENCHMARK(BM_PooledOverFreshHandshake)->Iterations(100)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace cv
