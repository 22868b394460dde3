// A whole cloud catalogue pulled into an empty till: 200 categories, 5,000
// items and 10,000 barcodes from an in-memory feed (target: at most 2× the
// same records saved directly through ItemSaveRepo::SaveItem, one item with
// its barcodes a transaction, in the same run). A second connection watches
// the database every 200 µs through the pull: the longest time between two
// of the pull's commits bounds its longest single write-lock hold (target:
// under 250 ms); it also tries the lock and reports the longest time it was
// kept out, which spans back-to-back transactions of the pull.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "internal/catalog/item_save.h"
#include "internal/cloud/catalogsync/catalogpull_internal.h"
#include "internal/dbtest/fresh_db.h"

namespace {

using cv::Context;
using cv::catalogpull::json;
using cv::catalogpull::Row;

// Measures a full catalogue pull and the same records saved one by one. feed() builds the rows
// once, pageOf() serves them to catalogpull::Run in pages, and LockProbe polls the database from
// its own thread and connection while the pull runs. BM_DirectSaves writes matching records
// through the save repos, using the same id() and code() helpers. Both benchmarks take a fresh
// database for each iteration and stop the timer while it is made and removed.
constexpr int kCategories = 200, kItems = 5000, kCodesPerItem = 2;

// The kind keeps the three id ranges apart: 1 for categories, 2 for items, 3 for barcodes. Item 7
// is 00000002-0000-4000-8000-000000000007.
std::string id(int kind, int n) { return fmt::format("{:08d}-0000-4000-8000-{:012d}", kind, n); }
std::string code(int item, int k) { return fmt::format("CODE{}-{}", item, k); }

// Versions rise by one from 1 without gaps: categories take 1 to 200, items 201 to 5200, barcodes
// 5201 to 15200. A row thus comes after the row it refers to, and pageOf() can search by version.
const std::vector<Row>& feed() {
  static const std::vector<Row> rows = [] {
    std::vector<Row> out;
    int64_t v = 0;
    for (int c = 0; c < kCategories; ++c) {
      out.push_back({"category", id(1, c), ++v, false, json{{"name", fmt::format("Category {}", c)}}.dump()});
    }
    for (int i = 0; i < kItems; ++i) {
      json data = {{"name", fmt::format("Item {}", i)}, {"price_minor", 100 + i}, {"sku", fmt::format("SKU-{}", i)},
                   {"category_cloud_id", id(1, i % kCategories)}, {"active", true}};
      out.push_back({"item", id(2, i), ++v, false, data.dump()});
    }
    for (int i = 0; i < kItems; ++i) {
      for (int k = 0; k < kCodesPerItem; ++k) {
        json data = {{"barcode", code(i, k)}, {"item_cloud_id", id(2, i)}, {"is_primary", k == 0}};
        // Numbers the codes across all items: code 1 of item 7 is 7 * 2 + 1 = 15.
        out.push_back({"item_barcode", id(3, i * kCodesPerItem + k), ++v, false, data.dump()});
      }
    }
    return out;
  }();
  return rows;
}

cv::catalogpull::Page pageOf(int64_t since, int limit) {
  const auto& rows = feed();
  cv::catalogpull::Page p;
  p.HighWater = rows.back().Version;
  // Finds the first row with a version above since, so a caller passing back Next gets no row
  // twice. This relies on the feed being sorted by version.
  auto it = std::upper_bound(rows.begin(), rows.end(), since, [](int64_t s, const Row& r) { return s < r.Version; });
  for (; it != rows.end() && static_cast<int>(p.Rows.size()) < limit; ++it) p.Rows.push_back(*it);
  // With since 0 and limit 500 the page holds versions 1 to 500 and Next is 500. From 15000 it
  // holds the last 200 rows and Next is the high water, 15200. An empty page at the end takes the
  // same branch and never touches Rows.back(); elsewhere limit must be at least 1 for that call to
  // be valid.
  p.Next = it == rows.end() ? p.HighWater : p.Rows.back().Version;
  return p;
}

// Every 200 µs: whether another connection committed (the data version),
// and whether this one can take the write lock.
class LockProbe {
 public:
  explicit LockProbe(const std::string& path) {
    sqlite3_open_v2(path.c_str(), &conn_, SQLITE_OPEN_READWRITE, nullptr);
    // With no busy wait, a held lock refuses BEGIN IMMEDIATE at once. Waiting would hide the
    // refusals that run() times.
    sqlite3_busy_timeout(conn_, 0);
    // Started in the constructor's body, when the connection is set up and all members are
    // initialised, including stop_ and the figures declared after the thread.
    thread_ = std::thread([this] { run(); });
  }
  ~LockProbe() {
    stop_ = true;
    // The join comes before the close because run() uses the connection up to its last step, where
    // it finalises its statement.
    thread_.join();
    sqlite3_close(conn_);
  }
  double keptOutMs() const { return longest_.load(); }
  double betweenCommitsMs() const { return between_.load(); }

 private:
  void run() {
    using clock = std::chrono::steady_clock;
    std::optional<clock::time_point> refused_since, last_commit;
    int64_t version = -1;
    sqlite3_stmt* dv = nullptr;
    // SQLite changes this value when another connection commits, not for commits on this one, so
    // the probe's own transactions below are not counted.
    sqlite3_prepare_v2(conn_, "PRAGMA data_version", -1, &dv, nullptr);
    while (!stop_) {
      if (sqlite3_step(dv) == SQLITE_ROW) {
        int64_t v = sqlite3_column_int64(dv, 0);
        auto at = clock::now();
        // The first reading only sets a baseline and the first change only sets last_commit, so
        // gaps count from the second change on. Commits seen at 10, 14 and 30 ms give a longest
        // gap of 16 ms. Several commits between two polls show as one change.
        if (version >= 0 && v != version) {
          if (last_commit) {
            double ms = std::chrono::duration<double, std::milli>(at - *last_commit).count();
            if (ms > between_) between_ = ms;
          }
          last_commit = at;
        }
        version = v;
      }
      sqlite3_reset(dv);
      bool got = sqlite3_exec(conn_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
      auto now = clock::now();
      if (got) {
        // Gives the lock back immediately, so that the probe delays the pull as little as
        // possible.
        sqlite3_exec(conn_, "COMMIT", nullptr, nullptr, nullptr);
        if (refused_since) {
          double ms = std::chrono::duration<double, std::milli>(now - *refused_since).count();
          if (ms > longest_) longest_ = ms;
          refused_since.reset();
        }
      } else if (!refused_since) {
        refused_since = now;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    sqlite3_finalize(dv);
  }
  sqlite3* conn_ = nullptr;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  // Written by the probe's thread alone and read from the benchmark's, so a plain compare and
  // store is enough to keep a maximum.
  std::atomic<double> longest_{0}, between_{0};
};

void BM_PullWholeCatalogue(benchmark::State& state) {
  // Builds the static rows now, so the first timed pull doesn't pay for it.
  feed();
  double kept_out = 0, between = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto fx = cv::dbtest::FreshDB::MustMake();
    fx->db()
        .Exec(Context(), "INSERT INTO settings (key, value) VALUES ('entitlement.catalog_master', 'cloud')")
        .Ignore("the bench's own set-up; a failure shows in its figures");
    auto probe = std::make_unique<LockProbe>(fx->path());
    state.ResumeTiming();
    cv::catalogpull::PullResult res;
    auto fetch = [](const Context&, int64_t since, int limit) -> cv::Result<cv::catalogpull::Page> {
      return pageOf(since, limit);
    };
    cv::Status st = cv::catalogpull::Run(Context(), fx->db(), fetch, {}, res);
    state.PauseTiming();
    // The figures must be read before probe.reset() destroys them. They are the worst over all
    // iterations, not an average.
    kept_out = std::max(kept_out, probe->keptOutMs());
    between = std::max(between, probe->betweenCommitsMs());
    probe.reset();
    // A pull that stopped early or refused rows would look fast, so the iteration counts only if
    // all 15,200 rows were applied and the pull reports that it caught up.
    if (!st || res.Applied != static_cast<int64_t>(feed().size()) || !res.CaughtUp) {
      state.SkipWithError(st ? fmt::format("applied {} refused {}", res.Applied, res.Refused).c_str()
                             : st.error().message().c_str());
      return;
    }
    // The probe is gone by now, so its connection is closed before the database is removed.
    fx.reset();
    // The library stops the timer itself after the last iteration, so each one must end with it
    // running.
    state.ResumeTiming();
  }
  state.counters["longest_between_commits_ms"] = between;
  state.counters["longest_kept_out_ms"] = kept_out;
  state.counters["rows"] = static_cast<double>(feed().size());
}
// Three iterations are fixed because each needs a new database. Real time includes waits on the
// disk, which CPU time would miss.
BENCHMARK(BM_PullWholeCatalogue)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_DirectSaves(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto fx = cv::dbtest::FreshDB::MustMake();
    Context ctx;
    cv::catalog::CategorySaveRepo cats;
    cv::catalog::ItemSaveRepo items(fx->db());
    state.ResumeTiming();
    // Categories go first, as each item names one by id: item 205 belongs to category 205 % 200 =
    // 5, the same as in the feed.
    for (int c = 0; c < kCategories; ++c) {
      auto r = cats.SaveCategory(ctx, fx->db(), {.ID = id(1, c), .Create = true, .Name = fmt::format("Category {}", c)});
      if (!r) return state.SkipWithError(r.error().message().c_str());
    }
    for (int i = 0; i < kItems; ++i) {
      cv::catalog::ItemSavePatch p{.ID = id(2, i), .Create = true};
      p.Name = fmt::format("Item {}", i);
      p.PriceMinor = 100 + i;
      p.SKU = fmt::format("SKU-{}", i);
      p.CategoryID = id(1, i % kCategories);
      p.Active = true;
      p.Barcodes = std::vector<std::string>{code(i, 0), code(i, 1)};
      auto r = items.SaveItem(ctx, fx->db(), p);
      if (!r) return state.SkipWithError(r.error().message().c_str());
    }
    state.PauseTiming();
    fx.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_DirectSaves)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
