// What a channel order revision costs when it changes nothing: Apply of a
// newer revision of a 50-line order whose lines are all as stored (each line
// bound to a stock-tracked item, so every one is read, bound and compared),
// against the second delivery of that same revision, which Apply refuses as
// Duplicate after one look-up. Both alternate in one run on a catalogue of
// 2,000 items. apply_over_duplicate says what the full apply costs against
// the duplicate check in wall-clock time (target: at most 40), and
// apply_over_duplicate_cpu the same in processor time.

#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "internal/channelorders/channel_orders_repo.h"
#include "internal/db/db.h"
#include "internal/dbtest/fresh_db.h"

namespace {

constexpr int kItems = 2000;
constexpr int kLines = 50;

struct channelShop {
  std::unique_ptr<cv::dbtest::FreshDB> fx = cv::dbtest::FreshDB::MustMake();
  cv::channelorders::ChannelOrderInput order;
};

channelShop& Shop() {
  static channelShop* s = [] {
    auto* out = new channelShop;
    cv::Context ctx;
    auto& db = out->fx->db();
    db.Exec(ctx,
            "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
            "INSERT INTO items (id, sku, name, base_price) "
            "SELECT printf('item-%04d', i), printf('SKU-%04d', i), printf('Item %d', i), 100 FROM n",
            kItems - 1)
        .Ignore("the bench's own set-up; a failure shows in its figures");
    db.Exec(ctx,
            "INSERT INTO inventory (id, item_id, location_id, quantity) "
            "SELECT 'inv-' || id, id, 'loc_main', 1000 FROM items")
        .Ignore("the bench's own set-up; a failure shows in its figures");
    auto& in = out->order;
    in.DirectiveID = "dir-1";
    in.ConnectionID = "conn-1";
    in.PluginKey = "webshop";
    in.ExternalOrderID = "ext-1";
    in.Revision = 1;
    in.OrderNumber = "1001";
    in.PlacedAt = "2026-05-04T08:00:00Z";
    in.Currency = "EUR";
    in.Status = "accepted";
    in.LocationID = "loc_main";
    for (int i = 0; i < kLines; ++i) {
      cv::channelorders::ChannelOrderLineInput l;
      l.LineID = fmt::format("line-{}", i);
      l.SKU = fmt::format("SKU-{:04}", i * 37 % kItems);
      l.Name = fmt::format("Item {}", i * 37 % kItems);
      l.Qty = 1 + i % 3;
      l.UnitPrice = 1250;
      in.Lines.push_back(std::move(l));
    }
    cv::channelorders::ChannelOrdersRepo repo;
    if (auto r = repo.Apply(ctx, db, in); !r || r->Moves.size() != kLines) std::abort();
    return out;
  }();
  return *s;
}

double threadCPUMicros() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

void BM_ApplyOverDuplicate(benchmark::State& state) {
  channelShop& s = Shop();
  auto& db = s.fx->db();
  cv::channelorders::ChannelOrdersRepo repo;
  cv::Context ctx;
  using Clock = std::chrono::steady_clock;
  Clock::duration apply{}, duplicate{};
  double apply_cpu_us = 0, duplicate_cpu_us = 0;
  for (auto _ : state) {
    ++s.order.Revision;
    const double c0 = threadCPUMicros();
    auto t0 = Clock::now();
    auto full = repo.Apply(ctx, db, s.order);
    auto t1 = Clock::now();
    apply_cpu_us += threadCPUMicros() - c0;
    if (!full || full->Duplicate || !full->Moves.empty()) state.SkipWithError("apply failed");
    const double c2 = threadCPUMicros();
    auto t2 = Clock::now();
    auto again = repo.Apply(ctx, db, s.order);
    auto t3 = Clock::now();
    duplicate_cpu_us += threadCPUMicros() - c2;
    if (!again || !again->Duplicate) state.SkipWithError("duplicate not refused");
    apply += t1 - t0;
    duplicate += t3 - t2;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["apply_over_duplicate"] =
      std::chrono::duration<double>(apply).count() / std::chrono::duration<double>(duplicate).count();
  // The same on this thread's processor time: the wall-clock figure of the
  // full apply includes its commit's wait for the disk (the duplicate writes
  // nothing and syncs nothing), which the store's code cannot shorten.
  state.counters["apply_over_duplicate_cpu"] = apply_cpu_us / duplicate_cpu_us;
  state.counters["apply_us"] = std::chrono::duration<double, std::micro>(apply).count() / n;
  state.counters["duplicate_us"] = std::chrono::duration<double, std::micro>(duplicate).count() / n;
}
BENCHMARK(BM_ApplyOverDuplicate)->Unit(benchmark::kMicrosecond);

}  // namespace
