// The real program's resident memory over a long day: 50,000 cash sales of
// three lines rung through the sale screen's routes, with a render of the
// sale screen after every tenth. Reported: the resident size idle after the
// start (the reference), the highest and lowest over the last half of the
// sales, and the size once the program has been quiet for a while after them;
// each also as its anonymous part alone.
// CV_BENCH_SALES rings a shorter day.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/reliability/harness.h"

namespace cv::reliability {
namespace {

// The program's resident size now, in MiB: all of it (VmRSS), and its
// anonymous part (RssAnon), the heap, stacks and caches without the pages of
// the program's and its libraries' files.
struct Resident {
  double all = 0, anon = 0;
};
Resident resident(pid_t pid) {
  Resident r;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) r.all = std::stod(line.substr(6)) / 1024.0;
    if (line.starts_with("RssAnon:")) r.anon = std::stod(line.substr(8)) / 1024.0;
  }
  return r;
}

// The resident size after a quiet spell long enough for the program to give
// back what it can (it looks every half minute and sheds after a quiet one).
Resident idle(pid_t pid) {
  std::this_thread::sleep_for(std::chrono::seconds(75));
  return resident(pid);
}

void BM_ResidentOverALongDay(benchmark::State& state) {
  const int sales = EnvInt("CV_BENCH_SALES", 50000);
  http::testing::CurlClient client;
  SignedInTill shop(client, "memory-bench");
  if (!shop.error.empty()) return state.SkipWithError(shop.error.c_str());
  const std::string& session = shop.session;
  Till* till = shop.till.get();
  Register reg(client, till->base(), session);
  std::mt19937 rng(7);
  Resident start, after, low{1e9, 1e9}, high;
  for (auto _ : state) {
    start = idle(till->pid());
    for (int n = 1; n <= sales; ++n) {
      if (!reg.Scan(3, rng) || reg.Tender().status != 200) return state.SkipWithError("a sale failed");
      if (n % 10 == 0 && reg.Get("/").status != 200) return state.SkipWithError("the sale screen failed");
      if (n > sales / 2 && n % 500 == 0) {
        const Resident now = resident(till->pid());
        low = {std::min(low.all, now.all), std::min(low.anon, now.anon)};
        high = {std::max(high.all, now.all), std::max(high.anon, now.anon)};
      }
    }
    after = idle(till->pid());
  }
  state.counters["idle_start_MiB"] = start.all;
  state.counters["last_half_low_MiB"] = low.all;
  state.counters["last_half_high_MiB"] = high.all;
  state.counters["last_half_over_idle_MiB"] = high.all - start.all;
  state.counters["idle_after_MiB"] = after.all;
  state.counters["anon_idle_start_MiB"] = start.anon;
  state.counters["anon_last_half_high_MiB"] = high.anon;
  state.counters["anon_idle_after_MiB"] = after.anon;
}
BENCHMARK(BM_ResidentOverALongDay)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace cv::reliability
