// Replication between tills. The replay of a pushed batch of 100 sales of 10
// lines each through the main till's journal apply, beside CompleteSale of
// the same baskets on the till itself (the aim: at most 1.5 times it); and
// the stock bundle's dump and fingerprint of 50,000 stock levels beside a
// plain SELECT of the same rows (the aim: at most 3 times it).
// On one loaded core (taskset, medians of 3): the replay 0.8 to 0.85 times
// the local sales; the dump and fingerprint 37 ms beside 15 ms, 2.5 times
// (grouped in SQL along the index it was 3.6 times, written through a JSON
// library 5.6 times).
//
// The admin bundle's dump and fingerprint of a shop of 50,000 items, 100,000
// barcodes and 20,000 customers beside a plain SELECT of the same rows (the
// aim: at most 3 times it). Over loopback LAN TLS, as an additional till asks
// its main till through the peer transport: an unchanged admin poll beside
// "/healthz" (the aim: at most 2 times it), and a small request over a kept
// pinned connection beside one that makes a fresh handshake (the aim: at
// most half of it), alternating in one run.
// On a loaded machine (medians of 3): the admin dump and fingerprint (38 MB)
// 174 ms beside 104 ms, 1.7 times (building the rows as JSON values before
// writing them it was 8.6 times); the unchanged poll 1.2 to 1.4 times
// "/healthz"; the kept connection 0.03 to 0.05 times the fresh handshake.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "bench/books_reference.h"
#include "internal/auth/middleware.h"
#include "internal/auth/router.h"
#include "internal/auth/service.h"
#include "internal/db/db.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/lantls/peer_transport.h"
#include "internal/pages/deps.h"
#include "internal/pages/health.h"
#include "internal/pages/replication/journal_routes.h"
#include "internal/pages/sync_auth.h"
#include "internal/pos/sales.h"
#include "internal/replication/journal.h"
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

// The reference: the batch's baskets sold on this till.
void BM_CompleteSaleBatch(benchmark::State& state) {
  auto fx = benchref::StockedBooks(state, kLines);
  if (!fx) return;
  Context ctx;
  const pos::SaleInput base = basket();
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      pos::SaleInput in = base;
      if (auto id = pos::CompleteSale(ctx, fx->db(), in); !id) return state.SkipWithError(id.error().message().c_str());
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_CompleteSaleBatch)->Unit(benchmark::kMillisecond);

// The same baskets pushed by another till: records made once, new ids and
// receipt numbers for each round (outside the timing).
void BM_ReplayJournalBatch(benchmark::State& state) {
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
        .Ignore("only the time it takes is measured");
    auto rec = replication::buildJournal(ctx, till->db(), receipt);
    if (!rec || !*rec) return state.SkipWithError("no journal record");
    records.push_back(nlohmann::json::parse((*rec)->dump()));
  }
  int64_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++round;
    for (int i = 0; i < kBatch; ++i) {
      records[i]["sale"]["id"] = "r" + std::to_string(round) + "-" + std::to_string(i);
      records[i]["sale"]["receipt_no"] = "B-" + std::to_string(round) + "-" + std::to_string(i);
    }
    state.ResumeTiming();
    for (const auto& rec : records) {
      auto out = replication::applyJournal(ctx, main->db(), "till-b", "GBP", rec);
      if (out.err || !out.applied) return state.SkipWithError(out.err ? out.err->message().c_str() : out.reason.c_str());
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_ReplayJournalBatch)->Unit(benchmark::kMillisecond);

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

void BM_StockBundleDumpAndFingerprint(benchmark::State& state) {
  auto fx = stockedLevels(state);
  Context ctx;
  for (auto _ : state) {
    auto rows = syncstore::dumpStock(ctx, fx->db());
    if (!rows) return state.SkipWithError(rows.error().message().c_str());
    benchmark::DoNotOptimize(syncstore::StockFingerprint(*rows));
  }
}
BENCHMARK(BM_StockBundleDumpAndFingerprint)->Unit(benchmark::kMillisecond);

void BM_StockBundleDumpOnly(benchmark::State& state) {
  auto fx = stockedLevels(state);
  Context ctx;
  for (auto _ : state) benchmark::DoNotOptimize(syncstore::dumpStock(ctx, fx->db()));
}
BENCHMARK(BM_StockBundleDumpOnly)->Unit(benchmark::kMillisecond);

// The reference: the same rows read plainly.
void BM_StockPlainSelect(benchmark::State& state) {
  auto fx = stockedLevels(state);
  Context ctx;
  for (auto _ : state) {
    auto rows = fx->db().Query(ctx, "SELECT item_id, variant_id, quantity FROM inventory");
    if (!rows) return state.SkipWithError(rows.error().message().c_str());
    int64_t n = 0;
    while (rows->Next()) {
      std::optional<std::string> item, variant;
      double q = 0;
      rows->Scan(item, variant, q).Ignore("only the time it takes is measured");
      ++n;
    }
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_StockPlainSelect)->Unit(benchmark::kMillisecond);

// A shop's catalogue and customers, as the admin bundle carries them.
std::unique_ptr<dbtest::FreshDB> shop(benchmark::State& state) {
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
      break;
    }
  }
  return fx;
}

// A fresh repository each round: nothing comes from the cache.
void BM_AdminBundleDumpAndFingerprint(benchmark::State& state) {
  auto fx = shop(state);
  Context ctx;
  size_t bytes = 0;
  for (auto _ : state) {
    syncstore::SyncAdminRepo repo(fx->db());
    auto dump = repo.DumpAdmin(ctx);
    if (!dump) return state.SkipWithError(dump.error().message().c_str());
    bytes = (*dump)->tables_json.size();
    benchmark::DoNotOptimize((*dump)->fingerprint);
  }
  state.counters["MB"] = static_cast<double>(bytes) / (1 << 20);
}
BENCHMARK(BM_AdminBundleDumpAndFingerprint)->Unit(benchmark::kMillisecond);

// The reference: every column of the same rows read plainly.
void BM_AdminPlainSelect(benchmark::State& state) {
  auto fx = shop(state);
  Context ctx;
  for (auto _ : state) {
    int64_t n = 0;
    for (const char* sql : {"SELECT * FROM items ORDER BY id", "SELECT * FROM item_barcodes ORDER BY barcode",
                            "SELECT * FROM customers ORDER BY id"}) {
      auto rows = fx->db().Query(ctx, sql);
      if (!rows) return state.SkipWithError(rows.error().message().c_str());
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
  }
}
BENCHMARK(BM_AdminPlainSelect)->Unit(benchmark::kMillisecond);

// The main till of that shop serving "/healthz" and the admin bundle behind
// the sign-in middleware, plain HTTP and LAN TLS on one loopback port, with
// one additional till enrolled; this process's peer transport pinned to it.
class MainTill {
 public:
  explicit MainTill(benchmark::State& state) : fx_(shop(state)) {
    deps_.Db = std::shared_ptr<db::DB>(&fx_->db(), [](db::DB*) {});
    deps_.Settings = std::make_shared<settings::Store>(fx_->db());
    deps_.AuthSvc = auth::NewService(fx_->db());
    auto r = fx_->db().Exec(Context::Background(),
                            "INSERT INTO tills (id, name, bearer_hash, role) VALUES ('till-b', 'Bar', ?, 'additional')",
                            pages::hashBearer("bar-secret"));
    if (!r) state.SkipWithError(r.error().message().c_str());
    pages::registerHealth(router_);
    pages::replication::registerSyncAdminBundle(router_, deps_);
    till_ = std::make_unique<testsupport::LoopbackTill>(dir_.path(),
                                                        auth::Middleware(deps_.AuthSvc, router_, router_.AsHandler()));
    restore_ = lantls::SetPeerSource([this](const Context&) -> Result<lantls::PeerTarget> {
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
  std::unique_ptr<dbtest::FreshDB> fx_;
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
  MainTill main(state);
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
BENCHMARK(BM_UnchangedAdminPollOverHealth)->Unit(benchmark::kMicrosecond);

// The fresh handshake: the kept connections closed before the request.
void BM_PooledOverFreshHandshake(benchmark::State& state) {
  MainTill main(state);
  Clock::duration pooled{}, fresh{};
  for (auto _ : state) {
    main.get("/healthz").Ignore("only the time it takes is measured");  // leaves a kept connection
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
BENCHMARK(BM_PooledOverFreshHandshake)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace cv
