// The cloud identity is read on every cloud request and every page that shows
// the cloud state (target: Effective and CurrentStatus under 2 µs a call from
// 8 threads); sealing a mark reads the largest sequence through its index, so
// it costs the same with 50,000 marks as with 100 (target: at most 2×); a page
// of the stock upload comes from one query (target: 500 due rows out of
// 100,000 marks under 50 ms).
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "internal/cloud/enrol/enrol.h"
#include "internal/cloud/outbox_repo.h"
#include "internal/cloud/stock_upload_repo.h"
#include "internal/clock/clock.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/tasks/group.h"

namespace {

using cv::Context;

void BM_Effective(benchmark::State& state) {
  static cv::config::Config cfg = [] {
    cv::config::Config c;
    c.Marketplace.EndpointURL = "https://cloud.example/api";
    c.Marketplace.StoreID = "My Store";
    return c;
  }();
  if (state.thread_index() == 0) {
    static auto fx = cv::dbtest::FreshDB::MustMake();
    static cv::enroll::DBSettings settings(fx->db());
    static cv::tasks::Group wg;
    cv::config::Config started = cfg;
    cv::enroll::Init(Context(), started, settings, wg);
  }
  for (auto _ : state) {
    auto eff = cv::enroll::Effective(cfg);
    benchmark::DoNotOptimize(eff.Marketplace.DeviceID.size());
  }
}
BENCHMARK(BM_Effective)->Threads(8)->UseRealTime();

void BM_CurrentStatus(benchmark::State& state) {
  for (auto _ : state) {
    auto st = cv::enroll::CurrentStatus();
    benchmark::DoNotOptimize(st.DeviceID.size());
  }
}
BENCHMARK(BM_CurrentStatus)->Threads(8)->UseRealTime();

void BM_SealWithMarks(benchmark::State& state) {
  auto fx = cv::dbtest::FreshDB::MustMake();
  Context ctx;
  auto& db = fx->db();
  int64_t marks = state.range(0);
  if (!db.Exec(ctx, fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
                                "INSERT INTO cloud_outbox (entity, local_id, created_at, sealed_at, seal_seq) "
                                "SELECT 'item', 'sealed-' || i, 'x', 'x', i FROM n",
                                marks))) {
    state.SkipWithError("fill");
    return;
  }
  cv::cloud::CloudOutboxRepo outbox;
  int64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string id = "open-" + std::to_string(n++);
    (void)outbox.EnsureOpenMark(ctx, db, "item", id, "x");
    auto mark = outbox.OpenMarkFor(ctx, db, "item", id);
    state.ResumeTiming();
    auto sealed = outbox.Seal(ctx, db, mark->value.ID, "c", "{}", "x");
    benchmark::DoNotOptimize(sealed);
  }
}
BENCHMARK(BM_SealWithMarks)->Arg(100)->Arg(50000);

void BM_StockUploadPending(benchmark::State& state) {
  auto fx = cv::dbtest::FreshDB::MustMake();
  Context ctx;
  auto& db = fx->db();
  // 100,000 stock rows and their marks; one item in 200 has a cloud link.
  bool ok = db.Exec(ctx, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
                         "INSERT INTO items (id, name, base_price) SELECT 'it-' || i, 'Item ' || i, 1 FROM n") &&
            db.Exec(ctx, "INSERT INTO inventory (id, item_id, location_id, quantity) "
                         "SELECT 'inv-' || id, id, 'loc_main', 3 FROM items") &&
            db.Exec(ctx, "INSERT INTO cloud_links (entity, cloud_id, local_id, version, updated_at) "
                         "SELECT 'item', 'c-' || id, id, 1, 'x' FROM items WHERE rowid % 200 = 0");
  if (!ok) {
    state.SkipWithError("fill");
    return;
  }
  cv::cloud::StockUploadRepo repo(db);
  cv::Time now = cv::clock::Now();
  for (auto _ : state) {
    auto rows = repo.Pending(ctx, 0, now, 500);
    if (!rows || rows->size() != 500) state.SkipWithError("pending");
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_StockUploadPending)->Unit(benchmark::kMillisecond);

}  // namespace
