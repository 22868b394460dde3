// The wait for the write lock behind N writers: N threads (2, 4, 8, 16)
// writing one after another as fast as they can, each transaction a row
// inserted and committed (its sync included) on one database file, and how
// long each writer waited to begin (from asking until its BEGIN IMMEDIATE
// held the lock). Three ways, in turn in each iteration (the first changing
// every iteration), the same work on the same file:
// - "turns": the pool's writers, DB::Begin, its turns handed in the order
//   asked (WriteTurns);
// - reference "semaphore": the turn as it was before, a semaphore with no
//   order (the same std::counting_semaphore<1> and 10 ms try_acquire_for loop
//   DB::Begin ran), before BEGIN IMMEDIATE on bare SQLite connections;
// - reference "busy": bare SQLite connections and SQLite's own busy wait
//   (busy_timeout 5000: sleeps of 1, 2, 5, 10 ... 100 ms between tries).
// A waiter served in order waits only for those ahead of it: at most N - 1
// transactions. Each reports its longest wait ("<way>_max_ms"), p99 and
// p50, the mean and the longest time a transaction held the lock
// ("<way>_hold_ms", "<way>_hold_max_ms"), the longest wait over N - 1 mean
// holds ("<way>_max_over_line") and over N - 1 of the longest hold
// ("<way>_max_over_bound": a waiter served in order stays under 1 but for
// its hand-overs, whatever a stalled sync made of a hold ahead of it), and
// transactions a second.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "bench/waits.h"
#include "internal/db/db.h"
#include "internal/dbtest/fresh_db.h"

namespace cv {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kPerWriter = 150;

constexpr auto ms = benchsupport::Millis;

// What the writers of one way met.
struct ways {
  std::vector<double> waits, holds;
  double seconds = 0;
  int done = 0;
};

// n writers, each running write(i, k) kPerWriter times, all let go at once;
// write answers how long it waited and held, or false.
template <class Write>
bool runWriters(int n, ways& into, Write&& write) {
  std::mutex mu;
  std::atomic<bool> ok{true};
  std::latch go(n + 1);
  std::vector<std::thread> writers;
  for (int i = 0; i < n; ++i) {
    writers.emplace_back([&, i] {
      std::vector<double> waits, holds;
      go.arrive_and_wait();
      for (int k = 0; k < kPerWriter && ok.load(); ++k) {
        double wait = 0, hold = 0;
        if (!write(i, k, wait, hold)) {
          ok.store(false);
          break;
        }
        waits.push_back(wait);
        holds.push_back(hold);
      }
      std::lock_guard lock(mu);
      into.waits.insert(into.waits.end(), waits.begin(), waits.end());
      into.holds.insert(into.holds.end(), holds.begin(), holds.end());
      into.done += static_cast<int>(waits.size());
    });
  }
  const auto t0 = Clock::now();
  go.arrive_and_wait();
  for (auto& w : writers) w.join();
  into.seconds += std::chrono::duration<double>(Clock::now() - t0).count();
  return ok.load();
}

// A bare SQLite connection with the pool's settings.
struct bare {
  sqlite3* h = nullptr;
  sqlite3_stmt* insert = nullptr;
  explicit bare(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &h, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) return;
    sqlite3_exec(h, "PRAGMA busy_timeout = 5000; PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL", nullptr,
                 nullptr, nullptr);
    sqlite3_prepare_v2(h, "INSERT INTO turns (writer, n) VALUES (?, ?)", -1, &insert, nullptr);
  }
  ~bare() {
    sqlite3_finalize(insert);
    sqlite3_close_v2(h);
  }
  bool exec(const char* sql) { return sqlite3_exec(h, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }
  bool row(int i, int k) {
    sqlite3_bind_int(insert, 1, i);
    sqlite3_bind_int(insert, 2, k);
    const bool ok = sqlite3_step(insert) == SQLITE_DONE;
    sqlite3_reset(insert);
    return ok;
  }
};

// The turn DB::Begin took before this change, as it was.
struct unorderedTurn {
  std::counting_semaphore<1> writer_turn{1};
  bool take() {
    const auto until = Clock::now() + std::chrono::seconds(5);
    while (!writer_turn.try_acquire_for(std::chrono::milliseconds(10))) {
      if (Clock::now() >= until) return false;
    }
    return true;
  }
  void give() { writer_turn.release(); }
};

void BM_WaitBehindWriters(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto fx = dbtest::FreshDB::MustMake();
  db::DB& d = fx->db();
  Context ctx;
  if (!d.Exec(ctx, "CREATE TABLE turns (id INTEGER PRIMARY KEY, writer INTEGER NOT NULL, n INTEGER NOT NULL)")) {
    return state.SkipWithError("table");
  }
  if (!d.OpenAhead(static_cast<size_t>(n))) return state.SkipWithError("connections");
  std::vector<std::unique_ptr<bare>> conns;
  for (int i = 0; i < n; ++i) {
    conns.push_back(std::make_unique<bare>(fx->path()));
    if (!conns.back()->insert) return state.SkipWithError("bare connection");
  }
  unorderedTurn semaphore;
  ways turns, sem, busy;

  auto pooled = [&](int i, int k, double& wait, double& hold) {
    const auto t0 = Clock::now();
    auto tx = d.Begin(ctx);
    const auto t1 = Clock::now();
    if (!tx) return false;
    if (!tx->Exec(ctx, "INSERT INTO turns (writer, n) VALUES (?, ?)", i, k)) return false;
    if (!tx->Commit()) return false;
    wait = ms(t1 - t0);
    hold = ms(Clock::now() - t1);
    return true;
  };
  auto onSemaphore = [&](int i, int k, double& wait, double& hold) {
    bare& c = *conns[static_cast<size_t>(i)];
    const auto t0 = Clock::now();
    if (!semaphore.take()) return false;
    if (!c.exec("BEGIN IMMEDIATE")) {
      semaphore.give();
      return false;
    }
    const auto t1 = Clock::now();
    const bool ok = c.row(i, k) && c.exec("COMMIT");
    semaphore.give();
    wait = ms(t1 - t0);
    hold = ms(Clock::now() - t1);
    return ok;
  };
  auto onBusyWait = [&](int i, int k, double& wait, double& hold) {
    bare& c = *conns[static_cast<size_t>(i)];
    const auto t0 = Clock::now();
    if (!c.exec("BEGIN IMMEDIATE")) return false;
    const auto t1 = Clock::now();
    const bool ok = c.row(i, k) && c.exec("COMMIT");
    wait = ms(t1 - t0);
    hold = ms(Clock::now() - t1);
    return ok;
  };

  int round = 0;
  for (auto _ : state) {
    std::vector<std::function<bool()>> sides = {
        [&] { return runWriters(n, turns, pooled); },
        [&] { return runWriters(n, sem, onSemaphore); },
        [&] { return runWriters(n, busy, onBusyWait); },
    };
    std::rotate(sides.begin(), sides.begin() + (round++ % 3), sides.end());
    for (auto& side : sides) {
      if (!side()) return state.SkipWithError("a write failed (a wait past 5 s is SQLite's \"database is locked\")");
    }
  }
  auto report = [&](const std::string& way, const ways& w) {
    const double hold = benchsupport::Mean(w.holds);
    const double longest = benchsupport::Longest(w.waits);
    state.counters[way + "_max_ms"] = longest;
    state.counters[way + "_p99_ms"] = benchsupport::Quantile(w.waits, 0.99);
    state.counters[way + "_p50_ms"] = benchsupport::Quantile(w.waits, 0.5);
    state.counters[way + "_hold_ms"] = hold;
    state.counters[way + "_max_over_line"] = n > 1 && hold > 0 ? longest / (hold * (n - 1)) : 0;
    const double held_longest = benchsupport::Longest(w.holds);
    state.counters[way + "_hold_max_ms"] = held_longest;
    state.counters[way + "_max_over_bound"] = n > 1 && held_longest > 0 ? longest / (held_longest * (n - 1)) : 0;
    state.counters[way + "_per_s"] = w.seconds > 0 ? w.done / w.seconds : 0;
  };
  report("turns", turns);
  report("semaphore", sem);
  report("busy", busy);
}
BENCHMARK(BM_WaitBehindWriters)->Arg(2)->Arg(4)->Arg(8)->Arg(16)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace cv
