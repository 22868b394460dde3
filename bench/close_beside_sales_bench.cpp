// The day's close on a till whose books were never closed, beside a cashier
// ringing 2-line cash sales back to back, on books of 100,000 and 1,000,000
// sales (bench/grown_books.h). Each round, on the real server over loopback:
// the cashier scans two goods through "/api/pos/scan" (the register basket
// kept on disk by its keeper, as the till runs it) and tenders them in cash
// through "/api/pos/tender", one sale after another; a second client
// refunds one unit of a sale through "/api/refund" every 100 ms; after 3 s
// the day is closed ("POST /api/reports/eod/run"), and 2 s after the close
// has answered both stop.
//
// Reference, in the same round on the same books: "the close as it was",
// the same window's figures read through the pool while a transaction of
// its own holds the write lock (as the close read them before its figures
// came from a snapshot), beside the same cashier and refunds. And the
// close's mark alone on the same books (TxScope::BeginSnapshot, the write
// lock taken, the snapshot begun, the lock let go): "mark_hold_us", the
// lock's time, beside the close's own as it logs it ("hold_us"). Between
// rounds the close's archive is taken away again, so every round closes the
// whole books.
//
// Aims: the close's hold of the write lock does not grow with the sales it
// counts ("hold_us" flat from 100,000 to 1,000,000); no tender, scan,
// refund or kept-basket write fails because a close runs ("failed"); a
// tender beside the close of 1,000,000 unclosed sales has a p99 under
// 100 ms ("beside_p99_ms", the tenders begun while the close ran; "alone_*"
// those of the 3 s before it). The reference's figures ("ref_*") show what
// the close cost before.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <string>
#include <thread>
#include <vector>

#include "bench/grown_books.h"
#include "bench/waits.h"
#include "internal/db/db.h"
#include "internal/dbtest/log_capture.h"
#include "internal/pages/reportscreens/eod_close.h"
#include "internal/reports/reports_repo.h"

namespace cv {
namespace {

using namespace benchgrown;
using benchsupport::Longest;
using benchsupport::Mean;
using benchsupport::Quantile;
using Clock = std::chrono::steady_clock;
constexpr auto ms = benchsupport::Millis;

// What the cashier, the refunds and the basket's keeper met over one round.
struct round {
  double close_ms = 0;
  std::vector<double> alone, beside;  // tenders begun before the close, and while it ran
  int failed = 0, refunds = 0;
  std::string first_failure;
};

// The cashier and the refunds, from 3 s before close until 2 s after it has
// returned.
template <class Close>
round beside(till& t, const dbtest::LogCapture& log, Close&& close) {
  round r;
  std::mutex mu;
  std::vector<std::pair<Clock::time_point, double>> tenders;  // when begun, ms taken
  auto failed = [&](const std::string& why) {
    std::lock_guard lock(mu);
    ++r.failed;
    if (r.first_failure.empty()) r.first_failure = why;
  };
  const size_t keeper_failed = log.Matching("basket keeper:").size();
  std::atomic<bool> stop{false};
  std::thread cashier([&] {
    http::testing::CurlClient c;
    while (!stop.load()) {
      bool scanned = true;
      for (const char* code : {"SKU-0", "SKU-1"}) {
        if (scanned && !t.scan(c, code)) {
          failed(t.last_error);
          scanned = false;
        }
      }
      if (scanned) {
        const auto t0 = Clock::now();
        auto res = t.post(c, "/api/pos/tender", "method=cash&amount=0");
        const double took = ms(Clock::now() - t0);
        if (res.status == 200) {
          std::lock_guard lock(mu);
          tenders.emplace_back(t0, took);
          continue;
        }
        failed(fmt::format("tender answered {}: {}", res.status, res.body.substr(0, 200)));
      }
      t.deps.Engine->ResetBecause(std::string(pos::kAbandonCleared));
    }
  });
  std::thread refunding([&] {
    http::testing::CurlClient c;
    while (!stop.load()) {
      if (t.refund(c, t.next.fetch_add(1))) {
        std::lock_guard lock(mu);
        ++r.refunds;
      } else {
        failed(t.last_error);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const auto c0 = Clock::now();
  close();
  const auto c1 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  stop.store(true);
  cashier.join();
  refunding.join();
  r.close_ms = ms(c1 - c0);
  for (const auto& [at, took] : tenders) {
    if (at < c0) r.alone.push_back(took);
    if (at >= c0 && at < c1) r.beside.push_back(took);
  }
  r.failed += static_cast<int>(log.Matching("basket keeper:").size() - keeper_failed);
  return r;
}

// The close's hold of the write lock as it logs it ("eod: write lock held
// 42µs", "3ms", "1.25s"), in microseconds; the last close's, -1 when none.
double loggedHoldMicros(const dbtest::LogCapture& log) {
  auto lines = log.Matching("eod: write lock held ");
  if (lines.empty()) return -1;
  std::string_view held = lines.back();
  held.remove_prefix(held.find("held ") + 5);
  const double n = std::strtod(std::string(held).c_str(), nullptr);
  if (held.find("µs") != std::string_view::npos) return n;
  if (held.find("ms") != std::string_view::npos) return n * 1000;
  return n * 1e6;
}

void BM_CloseBesideSales(benchmark::State& state) {
  dbtest::LogCapture log;  // the server's lines, and the keeper's failures among them
  till* t = tillOf(state, static_cast<int>(state.range(0)));
  if (!t) return;
  t->keepBasket();
  Context ctx;
  auto neverClosed = [&] { return static_cast<bool>(t->books->Exec(ctx, "DELETE FROM report_archive WHERE kind = 'eod'")); };
  if (!neverClosed()) return state.SkipWithError("reset the archive");
  http::testing::CurlClient office;
  std::vector<double> close_ms, hold_us, ref_ms, mark_us, alone, during, ref_during;
  int failed = 0, ref_failed = 0, refunds = 0;
  std::string failure, ref_failure;
  for (auto _ : state) {
    bool closed = true;
    round r = beside(*t, log, [&] { closed = t->closeDay(office); });
    if (!closed) return state.SkipWithError(t->last_error.c_str());
    close_ms.push_back(r.close_ms);
    hold_us.push_back(loggedHoldMicros(log));
    alone.insert(alone.end(), r.alone.begin(), r.alone.end());
    during.insert(during.end(), r.beside.begin(), r.beside.end());
    failed += r.failed;
    refunds += r.refunds;
    if (failure.empty()) failure = r.first_failure;
    if (!neverClosed()) return state.SkipWithError("reset the archive");

    bool read = true;
    round ref = beside(*t, log, [&] {
      const Time bound = pages::reportscreens::zCloseBound(clock::Now());
      auto lock = t->books->Begin(ctx);
      auto figures = lock ? pages::reportscreens::readEODWindow(ctx, *t->books, reports::ReportsRepo(), Time{}, bound,
                                                                 reports::WindowBooks::kAll)
                          : Result<reports::EODReport>(Fail(lock.error()));
      read = figures && lock->Rollback();
    });
    if (!read) return state.SkipWithError("the reference's figures");
    ref_ms.push_back(ref.close_ms);
    ref_during.insert(ref_during.end(), ref.beside.begin(), ref.beside.end());
    ref_failed += ref.failed;
    if (ref_failure.empty()) ref_failure = ref.first_failure;

    std::chrono::nanoseconds held{};
    auto mark = db::TxScope::BeginSnapshot(ctx, *t->books, &held);
    if (!mark) return state.SkipWithError(mark.error().message().c_str());
    mark_us.push_back(std::chrono::duration<double, std::micro>(held).count());
  }
  state.counters["sales"] = static_cast<double>(t->held);
  state.counters["close_ms"] = Mean(close_ms);
  state.counters["hold_us"] = Mean(hold_us);
  state.counters["hold_max_us"] = Longest(hold_us);
  state.counters["mark_hold_us"] = Mean(mark_us);
  state.counters["mark_hold_max_us"] = Longest(mark_us);
  state.counters["alone_p50_ms"] = Quantile(alone, 0.5);
  state.counters["alone_p99_ms"] = Quantile(alone, 0.99);
  state.counters["beside_n"] = static_cast<double>(during.size());
  state.counters["beside_p50_ms"] = Quantile(during, 0.5);
  state.counters["beside_p99_ms"] = Quantile(during, 0.99);
  state.counters["beside_max_ms"] = Longest(during);
  state.counters["failed"] = failed;
  state.counters["refunds"] = refunds;
  state.counters["ref_close_ms"] = Mean(ref_ms);
  state.counters["ref_beside_n"] = static_cast<double>(ref_during.size());
  state.counters["ref_beside_p99_ms"] = Quantile(ref_during, 0.99);
  state.counters["ref_beside_max_ms"] = Longest(ref_during);
  state.counters["ref_failed"] = ref_failed;
  std::string label;
  if (!failure.empty()) label += "first failure: " + failure;
  if (!ref_failure.empty()) label += (label.empty() ? "" : "; ") + std::string("reference's first: ") + ref_failure;
  state.SetLabel(label);
  (void)t->deps.AsyncWork.WaitFor(std::chrono::minutes(1));
}
BENCHMARK(BM_CloseBesideSales)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace cv
