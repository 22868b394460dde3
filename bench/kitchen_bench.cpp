// Which kitchen stations the items of a large order go to: ResolveKitchenStations
// for 200 distinct items against a plain primary-key read of the same 200
// items in one statement, alternating in one run, on a catalogue of 2,000
// items in 40 categories routed to 8 stations (two of them off), a fifth of
// the items with a rule of their own. resolve_over_read says what the two
// statements of the resolution cost against reading the items at all
// (target: at most 3).

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/db/db.h"
#include "internal/db/sql_lists.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/kitchen/station_repo.h"

namespace {

constexpr int kItems = 2000;
constexpr int kCategories = 40;
constexpr int kStations = 8;
constexpr int kResolved = 200;

struct kitchenShop {
  std::unique_ptr<cv::dbtest::FreshDB> fx = cv::dbtest::FreshDB::MustMake();
  std::vector<std::string> order;  // the 200 item ids of the order
};

kitchenShop& Shop() {
  static kitchenShop* s = [] {
    auto* out = new kitchenShop;
    cv::Context ctx;
    auto& db = out->fx->db();
    cv::kitchen::StationRepo repo;
    std::vector<std::string> stations;
    for (int i = 0; i < kStations; ++i) {
      auto id = repo.CreateKitchenStation(ctx, db, fmt::format("Station {}", i), i % 3 == 0 ? "both" : "printer",
                                          fmt::format("10.0.0.{}:9100", i + 10));
      stations.push_back(id.value());
      if (i % 4 == 3)
        repo.SetKitchenStationEnabled(ctx, db, stations.back(), false)
            .Ignore("the bench's own set-up; a failure shows in its figures");
    }
    for (int c = 0; c < kCategories; ++c) {
      std::string cat = fmt::format("cat-{}", c);
      db.Exec(ctx, "INSERT INTO categories (id, name) VALUES (?, ?)", cat, cat)
          .Ignore("the bench's own set-up; a failure shows in its figures");
      repo.SetCategoryStationRoutes(ctx, db, cat,
                                    std::vector<std::string>{stations[c % kStations], stations[(c + 3) % kStations]})
          .Ignore("the bench's own set-up; a failure shows in its figures");
    }
    for (int i = 0; i < kItems; ++i) {
      std::string item = fmt::format("item-{:04}", i);
      db.Exec(ctx, "INSERT INTO items (id, name, base_price, category_id) VALUES (?, ?, 100, ?)", item,
              fmt::format("Item {}", i), fmt::format("cat-{}", i % kCategories))
          .Ignore("the bench's own set-up; a failure shows in its figures");
      if (i % 5 == 0) {
        repo.SetItemStationRoutes(ctx, db, item, std::vector<std::string>{stations[i % kStations]})
            .Ignore("the bench's own set-up; a failure shows in its figures");
      }
    }
    // Every seventh item, so the order spreads over the whole catalogue.
    for (int i = 0; static_cast<int>(out->order.size()) < kResolved; i += 7) {
      out->order.push_back(fmt::format("item-{:04}", i % kItems));
    }
    return out;
  }();
  return *s;
}

bool readItems(cv::db::DB& db, const std::vector<std::string>& ids) {
  cv::Context ctx;
  cv::db::Placeholders p = cv::db::inPlaceholders(ids);
  auto rows = db.Query(ctx, "SELECT id, name, category_id FROM items WHERE id IN (" + p.text + ")", p.args);
  if (!rows) return false;
  int n = 0;
  while (rows->Next()) {
    std::string id, name, category;
    if (!rows->Scan(id, name, category)) return false;
    benchmark::DoNotOptimize(name);
    ++n;
  }
  return rows->Err() && n == kResolved;
}

void BM_ResolveOverRead(benchmark::State& state) {
  kitchenShop& s = Shop();
  auto& db = s.fx->db();
  cv::kitchen::StationRepo repo;
  cv::Context ctx;
  using Clock = std::chrono::steady_clock;
  Clock::duration resolve{}, read{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto got = repo.ResolveKitchenStations(ctx, db, s.order);
    auto t1 = Clock::now();
    if (!got || got->empty()) state.SkipWithError("resolve failed");
    benchmark::DoNotOptimize(got);
    auto t2 = Clock::now();
    if (!readItems(db, s.order)) state.SkipWithError("read failed");
    auto t3 = Clock::now();
    resolve += t1 - t0;
    read += t3 - t2;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["resolve_over_read"] =
      std::chrono::duration<double>(resolve).count() / std::chrono::duration<double>(read).count();
  state.counters["resolve_us"] = std::chrono::duration<double, std::micro>(resolve).count() / n;
  state.counters["read_us"] = std::chrono::duration<double, std::micro>(read).count() / n;
}
BENCHMARK(BM_ResolveOverRead)->Unit(benchmark::kMicrosecond);

}  // namespace
