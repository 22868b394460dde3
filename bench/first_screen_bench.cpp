// The first sale screen after a start of the real program, on a shop of
// 20,000 and of 100,000 items (two barcodes each, a photo for one in four),
// against the reference in the same run: the same screen asked again on that
// till once its tile grid is there ("warm": ten more "/" on the connection the
// first screen opened, right after it and its grid, the median of the ten;
// by then the session, the thread that serves the connection and the
// connection itself are in use, which the first screen after a start cannot
// have). Each
// iteration starts the program on the folder, waits for its first "/healthz",
// asks "/" with a signed-in session at once, then "/ui/buttons" (the grid,
// waiting for it when the start is still making it) and the warm screens, and
// stops the program. Target: the first screen with its grid at most three
// times a warm one ("first_over_warm": the first "/", and when it did not
// carry the grid, the "/ui/buttons" it then fetches); "grid_ms" is how long
// after the first healthy answer the grid was there, "first_inline" whether
// the first screen carried it. The shop's grid is the default one, category
// tiles. For the record, "warm_new_connection_ms": the warm screen on a
// connection of its own (the first screen has to open one; the warm ones
// reuse the client's); and what the client and the kernel alone pay for a
// new connection, which the server cannot cut: the same client asking a plain
// file server (bench/plain_file_server.h) that holds the first screen's bytes,
// on a new connection ("plain_new_connection_ms") and again on it
// ("plain_kept_ms"). And what a pause alone costs, everything else warm:
// the warm screen asked again on its kept connection after 2, 20 and 200 ms
// with nothing asked ("kept_after_<n>ms_pause", the median of three), and
// the plain file server on a kept connection of its own after the same
// pauses ("plain_kept_after_<n>ms_pause"): the first screen comes after the
// start's pause, where the warm ones come back to back. And the warm screen
// after a pause of 300 ms that ends 40 ms past the turn of a second,
// against the same pause ending within one
// ("kept_after_300ms_pause_new_second", "..._same_second"): a till's screens
// come seconds apart, and what the server reads afresh each second is read
// by the first screen of that second unless the server read it already.
// And the plain file server taken as the till is, last in each iteration:
// started afresh with the first screen's bytes, asked for "/healthz" every
// millisecond for as long as the till took to answer it, then its first
// screen at once on the same client and ten more on that connection
// ("plain_first_after_start_ms", "plain_warm_after_start_ms" and
// "plain_first_over_warm"): what the first screen after a start costs
// against a warm one when the server does no work at all.
// The target at 1,000,000 items (the first screen and its grid under 1 s) is
// taken with ->Arg(1000000), not in the default run: its folder takes about
// half a minute to fill.
//
// Beside it, the reopen of the 20,000-item folder to its first "/healthz"
// (target at most 100 ms), and the reference of that reopen: the folder's
// database opened and closed alone. And the reopen of a till whose books hold
// 10,000 and 100,000 real sales (bench/real_sales.h: each with its lines,
// payment, stock movements and the 22 audit rows of a ten-line sale), against
// the same folder's database opened alone: within 100 ms at 100,000 sales,
// and no slower with 100,000 than with 10,000 (BM_ReopenWithSalesInterleaved
// takes both sizes in turn, so that neither always starts second).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/catalogue.h"
#include "bench/healthz.h"
#include "bench/plain_file_server.h"
#include "bench/real_sales.h"
#include "internal/db/db.h"
#include "platform/http/testserver_test.h"
#include "tests/e2e/support/process.h"
#include "tests/reliability/harness.h"

namespace cv {
namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// A data folder of items items and the session of its first administrator,
// made by one start of the program; removed with the object.
struct shopFolder {
  shopFolder(benchmark::State& state, int items) : dir(e2e::TempDir("first-screen-bench")), data(dir + "/data") {
    std::filesystem::create_directories(data + "/public");
    {
      auto database = db::Open(data + "/corvane-pos.db");
      if (!database) {
        state.SkipWithError(database.error().message().c_str());
        return;
      }
      if (auto st = benchsupport::FillCatalogue(**database, items); !st) {
        state.SkipWithError(st.error().message().c_str());
        return;
      }
      (*database)->Close();
    }
    reliability::Till till(data);
    if (till.base().empty()) {
      state.SkipWithError("the program did not start");
      return;
    }
    session = reliability::SignUp(client, till.base());
    if (session.empty()) state.SkipWithError("the first-run form refused");
    // The program's start was what was wanted of it; how it stopped is not measured.
    (void)till.stop();
  }
  ~shopFolder() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  http::testing::CurlClient client;
  std::string dir, data, session;
};

// A start of the program on the folder, on a port of its own, until it
// answers "/healthz"; ms is the wait, negative when it gave none in a minute.
struct started {
  explicit started(const std::string& data) : port(e2e::FreeLoopbackPort()) {
    const auto t0 = Clock::now();
    p.emplace(e2e::PosBinary(), e2e::ProcessOptions{.env = {{"CV_DATA_DIR", data},
                                                            {"CV_LISTEN_ADDR", "127.0.0.1:" + std::to_string(port)},
                                                            {"CV_OPEN_BROWSER", "0"},
                                                            {"CV_CURRENCY", "GBP"}},
                                                    .cwd = data});
    while (Clock::now() - t0 < std::chrono::minutes(1)) {
      if (benchsupport::Healthy(port)) {
        ms = msSince(t0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~started() {
    p->Signal(SIGTERM);
    (void)p->Wait(std::chrono::minutes(1));  // the stop is not what is measured
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
  int port;
  double ms = -1;
  std::optional<e2e::Process> p;
};

void firstScreen(benchmark::State& state) {
  shopFolder shop(state, static_cast<int>(state.range(0)));
  if (shop.session.empty()) return;
  const std::string cookie = "Cookie: cv_session=" + shop.session;
  std::vector<double> first, warm, fresh, grid, plain_new, plain_kept, plain_first, plain_warm;
  std::unique_ptr<benchsupport::PlainFileServer> plain;
  int inline_first = 0;
  constexpr int kPausesMs[] = {2, 20, 200};
  // By pause; the plain file server's under the pause negated.
  std::map<int, std::vector<double>> paused;
  std::vector<double> in_new_second, in_same_second;
  // The median of three of ask, each after pause_ms with nothing asked.
  auto afterPauses = [](int pause_ms, const std::function<void()>& ask) {
    std::vector<double> took;
    for (int i = 0; i < 3; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
      const auto t0 = Clock::now();
      ask();
      took.push_back(msSince(t0));
    }
    std::nth_element(took.begin(), took.begin() + 1, took.end());
    return took[1];
  };
  for (auto _ : state) {
    started till(shop.data);
    if (till.ms < 0) return state.SkipWithError("the program did not start");
    const auto ready = Clock::now();
    auto t0 = Clock::now();
    auto page = shop.client.Do("GET", till.base() + "/", "", {cookie});
    double screen = msSince(t0);
    if (page.status != 200) return state.SkipWithError("the first sale screen failed");
    const bool carried = page.body.find("products-loading") == std::string::npos;
    if (carried) ++inline_first;
    t0 = Clock::now();
    auto tiles = shop.client.Do("GET", till.base() + "/ui/buttons", "", {cookie});
    if (tiles.status != 200) return state.SkipWithError("the grid failed");
    grid.push_back(msSince(ready));
    first.push_back(carried ? screen : screen + msSince(t0));
    std::vector<double> again;
    for (int i = 0; i < 10; ++i) {
      t0 = Clock::now();
      auto warm_page = shop.client.Do("GET", till.base() + "/", "", {cookie});
      again.push_back(msSince(t0));
      if (warm_page.status != 200) return state.SkipWithError("a warm sale screen failed");
    }
    std::nth_element(again.begin(), again.begin() + 5, again.end());
    warm.push_back(again[5]);
    // The same warm screen on a connection of its own, as the first had to
    // open one: for the record, what a new connection adds.
    std::vector<double> fresh_again;
    for (int i = 0; i < 3; ++i) {
      http::testing::CurlClient own;
      t0 = Clock::now();
      auto fresh_page = own.Do("GET", till.base() + "/", "", {cookie});
      fresh_again.push_back(msSince(t0));
      if (fresh_page.status != 200) return state.SkipWithError("a warm sale screen failed");
    }
    std::nth_element(fresh_again.begin(), fresh_again.begin() + 1, fresh_again.end());
    fresh.push_back(fresh_again[1]);
    // The client's and the kernel's share: the same bytes from a server that
    // does nothing else, on a new connection and then on the kept one.
    if (!plain) plain = std::make_unique<benchsupport::PlainFileServer>(page.body, 4);
    if (plain->port() == 0) return state.SkipWithError("the plain file server could not listen");
    const std::string plain_url = "http://127.0.0.1:" + std::to_string(plain->port()) + "/";
    for (int i = 0; i < 3; ++i) {
      http::testing::CurlClient own;
      t0 = Clock::now();
      auto opened = own.Do("GET", plain_url, "", {cookie});
      plain_new.push_back(msSince(t0));
      t0 = Clock::now();
      auto again_on_it = own.Do("GET", plain_url, "", {cookie});
      plain_kept.push_back(msSince(t0));
      if (opened.status != 200 || again_on_it.status != 200) return state.SkipWithError("the plain file server failed");
    }
    // Last, so that the records above are taken as before: the warm screen
    // again, then after each pause.
    bool paused_ok = shop.client.Do("GET", till.base() + "/", "", {cookie}).status == 200;
    for (int pause_ms : kPausesMs) {
      paused[pause_ms].push_back(afterPauses(pause_ms, [&] {
        paused_ok = paused_ok && shop.client.Do("GET", till.base() + "/", "", {cookie}).status == 200;
      }));
    }
    // The same pause of 300 ms, ending 40 ms past the turn of a second of
    // the monotonic clock (the server's asset versions are read per second
    // of it) or within the second: three of each, in turn.
    std::vector<double> new_second, same_second;
    auto askAt = [&](double fraction) {
      timespec ts{};
      ::clock_gettime(CLOCK_MONOTONIC, &ts);
      const double now = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
      double at = std::floor(now) + fraction;
      if (at <= now) at += 1;
      std::this_thread::sleep_for(std::chrono::duration<double>(at - now));
      const auto t0 = Clock::now();
      paused_ok = paused_ok && shop.client.Do("GET", till.base() + "/", "", {cookie}).status == 200;
      return msSince(t0);
    };
    for (int i = 0; i < 3; ++i) {
      // Warm-up questions before the measured ones; their answers are not measured.
      (void)askAt(0.74);
      new_second.push_back(askAt(0.04));
      same_second.push_back(askAt(0.34));
    }
    if (!paused_ok) return state.SkipWithError("a sale screen after a pause failed");
    std::nth_element(new_second.begin(), new_second.begin() + 1, new_second.end());
    std::nth_element(same_second.begin(), same_second.begin() + 1, same_second.end());
    in_new_second.push_back(new_second[1]);
    in_same_second.push_back(same_second[1]);
    http::testing::CurlClient kept_plain;
    if (kept_plain.Do("GET", plain_url, "", {cookie}).status != 200) {
      return state.SkipWithError("the plain file server failed");
    }
    for (int pause_ms : kPausesMs) {
      paused[-pause_ms].push_back(afterPauses(pause_ms, [&] {
        paused_ok = paused_ok && kept_plain.Do("GET", plain_url, "", {cookie}).status == 200;
      }));
    }
    if (!paused_ok) return state.SkipWithError("the plain file server failed after a pause");
    // Last, the plain file server taken as the till is: started afresh,
    // asked for "/healthz" every millisecond for as long as the till took to
    // answer it, then the first screen's bytes at once on the same client,
    // and ten more back to back on that connection.
    {
      benchsupport::PlainFileServer started_plain(page.body, 4);
      if (started_plain.port() == 0) return state.SkipWithError("the plain file server could not listen");
      const std::string url = "http://127.0.0.1:" + std::to_string(started_plain.port()) + "/";
      const auto polled = Clock::now();
      bool answered = false;
      do {
        answered = benchsupport::Healthy(started_plain.port()) || answered;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      } while (msSince(polled) < till.ms);
      if (!answered) return state.SkipWithError("the plain file server did not answer");
      t0 = Clock::now();
      const bool first_ok = shop.client.Do("GET", url, "", {cookie}).status == 200;
      plain_first.push_back(msSince(t0));
      std::vector<double> plain_again;
      for (int i = 0; i < 10 && first_ok; ++i) {
        t0 = Clock::now();
        if (shop.client.Do("GET", url, "", {cookie}).status != 200) break;
        plain_again.push_back(msSince(t0));
      }
      if (plain_again.size() != 10) return state.SkipWithError("the plain file server failed after its start");
      std::nth_element(plain_again.begin(), plain_again.begin() + 5, plain_again.end());
      plain_warm.push_back(plain_again[5]);
    }
    state.SetIterationTime(first.back() / 1000);
  }
  auto median = [](std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
  };
  const double f = median(first), w = median(warm);
  state.counters["first_ms"] = f;
  state.counters["warm_ms"] = w;
  state.counters["first_over_warm"] = w > 0 ? f / w : 0;
  state.counters["warm_new_connection_ms"] = median(fresh);
  state.counters["plain_new_connection_ms"] = median(plain_new);
  state.counters["plain_kept_ms"] = median(plain_kept);
  const double pf = median(plain_first), pw = median(plain_warm);
  state.counters["plain_first_after_start_ms"] = pf;
  state.counters["plain_warm_after_start_ms"] = pw;
  state.counters["plain_first_over_warm"] = pw > 0 ? pf / pw : 0;
  state.counters["grid_ms"] = median(grid);
  state.counters["kept_after_300ms_pause_new_second"] = median(in_new_second);
  state.counters["kept_after_300ms_pause_same_second"] = median(in_same_second);
  for (const auto& [ms, v] : paused) {
    state.counters[(ms < 0 ? "plain_kept_after_" : "kept_after_") + std::to_string(std::abs(ms)) + "ms_pause"] =
        median(v);
  }
  state.counters["first_inline"] = static_cast<double>(inline_first) / static_cast<double>(first.size());
}
BENCHMARK(firstScreen)
    ->Name("BM_FirstSaleScreenAfterAStart")
    ->Arg(20000)
    ->Arg(100000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

void BM_ReopenOf20000ItemsToFirstHealthz(benchmark::State& state) {
  shopFolder shop(state, 20000);
  if (shop.session.empty()) return;
  for (auto _ : state) {
    started till(shop.data);
    if (till.ms < 0) return state.SkipWithError("the program did not start");
    state.SetIterationTime(till.ms / 1000);
  }
}
BENCHMARK(BM_ReopenOf20000ItemsToFirstHealthz)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// The reference: the same folder's database opened and closed alone.
void BM_ReopenOf20000ItemsTheDatabaseAlone(benchmark::State& state) {
  shopFolder shop(state, 20000);
  if (shop.session.empty()) return;
  for (auto _ : state) {
    auto d = db::Open(shop.data + "/corvane-pos.db");
    if (!d) return state.SkipWithError(d.error().message().c_str());
    (*d)->Close();
  }
}
BENCHMARK(BM_ReopenOf20000ItemsTheDatabaseAlone)->Unit(benchmark::kMillisecond);

// The books' folders are made once per size and kept for the run.
benchsupport::TillWithSales& booksOf(int sales) {
  static http::testing::CurlClient client;
  static std::map<int, std::unique_ptr<benchsupport::TillWithSales>> made;
  auto& t = made[sales];
  if (!t) t = std::make_unique<benchsupport::TillWithSales>(client, "reopen-books-bench", sales);
  return *t;
}

void BM_ReopenWithSalesToFirstHealthz(benchmark::State& state) {
  auto& books = booksOf(static_cast<int>(state.range(0)));
  if (!books.error.empty()) return state.SkipWithError(books.error.c_str());
  for (auto _ : state) {
    started till(books.till.data);
    if (till.ms < 0) return state.SkipWithError("the program did not start");
    state.SetIterationTime(till.ms / 1000);
  }
}
BENCHMARK(BM_ReopenWithSalesToFirstHealthz)
    ->Arg(10000)
    ->Arg(100000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

// The reference: the same folder's database opened and closed alone.
void BM_ReopenWithSalesTheDatabaseAlone(benchmark::State& state) {
  auto& books = booksOf(static_cast<int>(state.range(0)));
  if (!books.error.empty()) return state.SkipWithError(books.error.c_str());
  for (auto _ : state) {
    auto d = db::Open(books.till.data + "/corvane-pos.db");
    if (!d) return state.SkipWithError(d.error().message().c_str());
    (*d)->Close();
  }
}
BENCHMARK(BM_ReopenWithSalesTheDatabaseAlone)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// Both books' reopens in one run, the order turned every round (10,000 then
// 100,000, then 100,000 then 10,000, ...), each start followed by its own
// reference, the same folder's database opened alone (the median of three):
// neither size always starts second, after the other's start, while the
// machine's load moves. "sales_<n>_ms" and "alone_<n>_ms" are the medians
// per size, "100000_over_10000" the ratio of the two medians and
// "paired_100000_over_10000" the median of each round's own ratio (its two
// starts a few hundred milliseconds apart, so a load that comes and goes
// weighs on both alike): about 1 when the reopen is flat. The iteration time
// is the two starts together.
void BM_ReopenWithSalesInterleaved(benchmark::State& state) {
  constexpr int kSizes[] = {10000, 100000};
  benchsupport::TillWithSales* books[] = {&booksOf(kSizes[0]), &booksOf(kSizes[1])};
  for (auto* b : books) {
    if (!b->error.empty()) return state.SkipWithError(b->error.c_str());
  }
  std::vector<double> reopen[2], alone[2], paired;
  int round = 0;
  for (auto _ : state) {
    double both = 0;
    for (int turn = 0; turn < 2; ++turn) {
      const int k = (turn + round) % 2;
      {
        started till(books[k]->till.data);
        if (till.ms < 0) return state.SkipWithError("the program did not start");
        reopen[k].push_back(till.ms);
        both += till.ms;
      }
      std::vector<double> opens;
      for (int i = 0; i < 3; ++i) {
        const auto t0 = Clock::now();
        auto d = db::Open(books[k]->till.data + "/corvane-pos.db");
        if (!d) return state.SkipWithError(d.error().message().c_str());
        (*d)->Close();
        opens.push_back(msSince(t0));
      }
      std::nth_element(opens.begin(), opens.begin() + 1, opens.end());
      alone[k].push_back(opens[1]);
    }
    ++round;
    paired.push_back(reopen[1].back() / reopen[0].back());
    state.SetIterationTime(both / 1000);
  }
  auto median = [](std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
  };
  for (int k = 0; k < 2; ++k) {
    state.counters["sales_" + std::to_string(kSizes[k]) + "_ms"] = median(reopen[k]);
    state.counters["alone_" + std::to_string(kSizes[k]) + "_ms"] = median(alone[k]);
  }
  state.counters["100000_over_10000"] = median(reopen[1]) / median(reopen[0]);
  state.counters["paired_100000_over_10000"] = median(paired);
}
BENCHMARK(BM_ReopenWithSalesInterleaved)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// What a pause alone costs the machine, with no server at all: a walk of
// 256 KiB in a random order of its 64-byte lines (each line names the next),
// back to back and after a sleep of 2, 20 and 200 ms, the median of fifteen
// each. The warm screens above come back to back; the first screen after a
// start comes on a processor that sat idle, and on a machine whose idle
// processors come back with nothing of the walk cached, every line the
// screen touches costs what a line of this walk does after the pause
// ("ns_per_line_after_20ms_pause").
void BM_RandomWalkAfterAPause(benchmark::State& state) {
  constexpr size_t kLines = 256 * 1024 / 64, kStride = 64 / sizeof(size_t);
  std::vector<size_t> order(kLines);
  for (size_t i = 0; i < kLines; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(1));
  std::vector<size_t> next(kLines * kStride);
  for (size_t i = 0; i < kLines; ++i) next[order[i] * kStride] = order[(i + 1) % kLines] * kStride;
  auto walk = [&] {
    size_t at = 0;
    for (size_t i = 0; i < kLines; ++i) at = next[at];
    benchmark::DoNotOptimize(at);
  };
  std::map<int, double> took;
  for (auto _ : state) {
    for (int pause_ms : {0, 2, 20, 200}) {
      std::vector<double> us;
      for (int i = 0; i < 15; ++i) {
        walk();
        if (pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
        const auto t0 = Clock::now();
        walk();
        us.push_back(msSince(t0) * 1000);
      }
      std::nth_element(us.begin(), us.begin() + 7, us.end());
      took[pause_ms] = us[7];
    }
  }
  state.counters["walk_us_back_to_back"] = took[0];
  for (int pause_ms : {2, 20, 200}) {
    state.counters["walk_us_after_" + std::to_string(pause_ms) + "ms_pause"] = took[pause_ms];
  }
  state.counters["ns_per_line_back_to_back"] = took[0] * 1000 / kLines;
  state.counters["ns_per_line_after_20ms_pause"] = took[20] * 1000 / kLines;
}
BENCHMARK(BM_RandomWalkAfterAPause)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace cv
