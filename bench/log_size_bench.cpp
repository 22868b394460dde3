// The write-ahead log's largest size under a busy main till's writes: 16
// writers committing one sale-sized transaction after another with no pause
// (a sale row, five line rows and a counter's update, each commit synced),
// beside 4 readers of the last sales, for CV_BENCH_SECONDS (600 unless set),
// and the log's file sampled every 20 ms. Two ways, one after the other in
// the same run, the same work on a file of their own:
// - "pool": the live database's pool (db::Open), its checkpointer and its
//   bound on the log (Checkpointer::kBoundPages) and the file's limit;
// - reference "sqlite": bare SQLite connections in the same mode
//   (write-ahead log, synchronous FULL, busy timeout 5 s) with SQLite's own
//   checkpoints (wal_autocheckpoint 1000, inside the commit past it).
// Each reports the log's largest file ("<way>_log_max_MiB"), the database's
// file at the end ("<way>_db_MiB"), the one over the other
// ("<way>_log_over_db"), the commits a second and the longest and the 99th
// centile of a commit's time from its BEGIN to its COMMIT's return
// ("<way>_commit_max_ms", "<way>_commit_p99_ms", a commit's time counting
// its tries again), and the transactions SQLite's own busy wait gave up on
// after its 5 s, tried again ("<way>_busy_retries").
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/waits.h"
#include "internal/db/db.h"
#include "internal/dbtest/fresh_db.h"

namespace cv {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kWriters = 16;
constexpr int kReaders = 4;
constexpr auto ms = benchsupport::Millis;

const std::vector<std::string> kSchema = {
    "CREATE TABLE bench_sales (id INTEGER PRIMARY KEY, till TEXT, total INTEGER, note TEXT, at TEXT)",
    "CREATE TABLE bench_lines (id INTEGER PRIMARY KEY, sale INTEGER, name TEXT, qty INTEGER, price INTEGER)",
    "CREATE INDEX bench_lines_sale ON bench_lines (sale)",
    "CREATE TABLE bench_counters (till TEXT PRIMARY KEY, n INTEGER)",
};

// One sale's writes, as the statements of one transaction.
std::vector<std::string> saleStatements(int writer, int64_t k) {
  std::vector<std::string> out;
  const std::string till = fmt::format("till-{:02}", writer);
  out.push_back(fmt::format(
      "INSERT INTO bench_sales (till, total, note, at) VALUES ('{}', {}, '{}', strftime('%Y-%m-%dT%H:%M:%fZ','now'))", till,
      k * 7 % 10000, std::string(120, 'n')));
  for (int l = 0; l < 5; ++l) {
    out.push_back(fmt::format(
        "INSERT INTO bench_lines (sale, name, qty, price) VALUES (last_insert_rowid() - {}, 'Item {} of a sale {}', {}, {})", l,
        l, std::string(60, 'x'), 1 + l, 100 + k % 900));
  }
  out.push_back(fmt::format("INSERT INTO bench_counters VALUES ('{}', 1) ON CONFLICT (till) DO UPDATE SET n = n + 1", till));
  return out;
}

const char* kRead = "SELECT COALESCE(SUM(total), 0) FROM (SELECT total FROM bench_sales ORDER BY id DESC LIMIT 50)";

struct Outcome {
  double log_max = 0, db_size = 0, seconds = 0;
  int64_t commits = 0;
  int64_t busy = 0;  // transactions SQLite's busy wait gave up on, tried again
  std::vector<double> commit_ms;
  bool ok = true;
};

double fileSize(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<double>(st.st_size) : 0.0;
}

// Runs write(i, k) on kWriters threads and read() on kReaders for the
// duration, sampling the log beside path.
Outcome runLoad(const std::string& path, std::chrono::seconds duration,
                const std::function<bool(int, int64_t)>& write, const std::function<bool(int)>& read) {
  Outcome o;
  std::atomic<bool> stop{false}, ok{true};
  std::atomic<int64_t> commits{0};
  std::mutex mu;
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&, i] {
      std::vector<double> mine;
      for (int64_t k = 0; !stop.load(); ++k) {
        const auto t0 = Clock::now();
        if (!write(i, k)) {
          ok.store(false);
          break;
        }
        mine.push_back(ms(Clock::now() - t0));
        commits.fetch_add(1);
      }
      std::lock_guard lock(mu);
      o.commit_ms.insert(o.commit_ms.end(), mine.begin(), mine.end());
    });
  }
  for (int i = 0; i < kReaders; ++i) {
    threads.emplace_back([&, i] {
      while (!stop.load()) {
        if (!read(i)) {
          ok.store(false);
          break;
        }
      }
    });
  }
  double log_max = 0;
  while (Clock::now() - start < duration && ok.load()) {
    log_max = std::max(log_max, fileSize(path + "-wal"));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stop.store(true);
  for (auto& t : threads) t.join();
  o.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  o.log_max = std::max(log_max, fileSize(path + "-wal"));
  o.db_size = fileSize(path);
  o.commits = commits.load();
  o.ok = ok.load();
  return o;
}

Outcome poolWay(const std::string& path, std::chrono::seconds duration) {
  auto d = db::Open(path);
  if (!d) return Outcome{.ok = false};
  Context ctx;
  for (const auto& sql : kSchema) {
    if (!(*d)->Exec(ctx, sql)) return Outcome{.ok = false};
  }
  Outcome o = runLoad(
      path, duration,
      [&](int i, int64_t k) {
        auto tx = (*d)->Begin(ctx);
        if (!tx) return false;
        for (const auto& sql : saleStatements(i, k)) {
          if (!tx->Exec(ctx, sql)) return false;
        }
        return static_cast<bool>(tx->Commit());
      },
      [&](int) { return static_cast<bool>((*d)->QueryRow(ctx, kRead).Get<int64_t>()); });
  (*d)->Close();
  return o;
}

bool execAll(sqlite3* h, const std::string& sql) { return sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK; }

Outcome sqliteWay(const std::string& path, std::chrono::seconds duration) {
  std::atomic<int64_t> busy{0};
  auto openOne = [&]() -> sqlite3* {
    sqlite3* h = nullptr;
    if (sqlite3_open_v2(path.c_str(), &h, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK) {
      sqlite3_close(h);
      return nullptr;
    }
    sqlite3_busy_timeout(h, 5000);
    if (!execAll(h, "PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL; PRAGMA wal_autocheckpoint = 1000")) {
      sqlite3_close(h);
      return nullptr;
    }
    return h;
  };
  std::vector<sqlite3*> writers(kWriters, nullptr), readers(kReaders, nullptr);
  bool opened = true;
  for (auto& h : writers) opened = opened && (h = openOne()) != nullptr;
  for (auto& h : readers) opened = opened && (h = openOne()) != nullptr;
  Outcome o{.ok = false};
  for (const auto& sql : kSchema) opened = opened && execAll(writers[0], sql);
  if (opened) {
    o = runLoad(
        path, duration,
        [&](int i, int64_t k) {
          sqlite3* h = writers[i];
          // SQLite's own busy wait gives up after its timeout behind this
          // many writers: the sale is tried again, and the give-ups counted.
          for (;;) {
            if (!execAll(h, "BEGIN IMMEDIATE")) {
              if (sqlite3_errcode(h) != SQLITE_BUSY) return false;
              busy.fetch_add(1);
              continue;
            }
            bool ok = true;
            for (const auto& sql : saleStatements(i, k)) ok = ok && execAll(h, sql);
            if (ok && execAll(h, "COMMIT")) return true;
            const bool gave_up = sqlite3_errcode(h) == SQLITE_BUSY;
            execAll(h, "ROLLBACK");
            if (!gave_up) return false;
            busy.fetch_add(1);
          }
        },
        [&](int i) { return execAll(readers[i], kRead); });
  }
  for (auto* h : writers) sqlite3_close(h);
  for (auto* h : readers) sqlite3_close(h);
  o.busy = busy.load();
  return o;
}

void report(benchmark::State& state, const std::string& way, Outcome& o) {
  if (!o.ok) {
    state.SkipWithError((way + ": the load failed").c_str());
    return;
  }
  const double mib = 1024.0 * 1024.0;
  state.counters[way + "_log_max_MiB"] = o.log_max / mib;
  state.counters[way + "_db_MiB"] = o.db_size / mib;
  state.counters[way + "_log_over_db"] = o.db_size > 0 ? o.log_max / o.db_size : 0;
  state.counters[way + "_commits_per_s"] = o.seconds > 0 ? static_cast<double>(o.commits) / o.seconds : 0;
  state.counters[way + "_commit_max_ms"] = benchsupport::Longest(o.commit_ms);
  state.counters[way + "_commit_p99_ms"] = benchsupport::Quantile(o.commit_ms, 0.99);
  state.counters[way + "_busy_retries"] = static_cast<double>(o.busy);
}

void BM_LogUnderSixteenWriters(benchmark::State& state) {
  const char* env = std::getenv("CV_BENCH_SECONDS");
  const auto duration = std::chrono::seconds(env ? std::max(1, std::atoi(env)) : 600);
  for (auto _ : state) {
    dbtest::TempDir dir("cv-log-size");
    Outcome pool = poolWay(dir.path() + "/pool.db", duration);
    Outcome bare = sqliteWay(dir.path() + "/sqlite.db", duration);
    report(state, "pool", pool);
    report(state, "sqlite", bare);
  }
}
BENCHMARK(BM_LogUnderSixteenWriters)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace cv
