// The real program's resident memory, quiet and at work, each figure taken
// once the till has been quiet long enough to give back what it can (its idle
// shed, here every second through CV_TEST_IDLE_SHED_SECONDS instead of every
// 30 s, so that the whole run takes under a minute):
//
// - idle after the start, on a folder of twenty items: the reference every
//   other figure is weighed against. Target: at most 40 MiB resident
//   ("idle_start_MiB"; the goal beyond is 30).
// - idle after the first administrator's sign-up and a first sale screen.
// - right after 1,000 renders of the sale screen with a 20-line basket (a
//   page of about 74 KB), and idle after them. Target: the renders give back
//   what they took, idle within 2 MiB of the signed-in figure
//   ("renders_kept_MiB").
// - a day of CV_BENCH_SALES cash sales of three lines (1,000 unless told)
//   with a sale screen after every tenth, and idle after it: what a working
//   till keeps ("day_kept_MiB", reported without a target: the allocator's
//   pages that the request and task threads' live allocations pin, a few
//   MiB over the first thousand sales and about half that over the next).
//
// - idle after ten refused uploads of 300 MiB (form bodies to the backup
//   upload and the category form, which refuse them), against idle before
//   them in the same run. Target: what they took goes back, idle within
//   5 MiB of the figure before ("uploads_kept_MiB"; measured at 170 to 200
//   MiB before the allocator's threshold was fixed).
//
// And a shop-sized till: a folder of 20,000 items (two barcodes each, a
// photo for one in four, a price in force; bench/catalogue.h), 2 s after its
// start ("shop_start_2s_MiB") and idle after its first administrator's sign-up
// and a first sale screen, once its idle shed ran. Target: at most 45 MB
// ("shop_idle_MB", megabytes as the kernel counts kB, and in MiB beside it).
//
// Each figure is VmRSS, and its anonymous part (RssAnon: heap, stacks and
// caches, without the pages of the program's and its libraries' files).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "bench/catalogue.h"
#include "tests/reliability/harness.h"

namespace cv::reliability {
namespace {

constexpr int kIdleShedSeconds = 1;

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

// Quiet for four periods of the shed: the first quiet look sheds, the later
// ones give back what the till's own background work freed since.
Resident idle(pid_t pid) {
  std::this_thread::sleep_for(std::chrono::seconds(4 * kIdleShedSeconds + 1));
  return resident(pid);
}

void BM_ResidentQuietAndAtWork(benchmark::State& state) {
  const int sales = EnvInt("CV_BENCH_SALES", 1000);
  http::testing::CurlClient client;
  const std::string dir = e2e::TempDir("memory-bench"), data = dir + "/data";
  std::filesystem::create_directories(data + "/public");
  Seed(data);
  Resident start, signed_in, renders_peak, renders_idle, day_idle;
  {
    Till till(data, {{"CV_TEST_IDLE_SHED_SECONDS", std::to_string(kIdleShedSeconds)}});
    if (till.base().empty()) return state.SkipWithError("the program did not start");
    for (auto _ : state) {
      start = idle(till.pid());
      const std::string session = SignUp(client, till.base());
      if (session.empty()) return state.SkipWithError("the first-run form refused");
      Register reg(client, till.base(), session);
      if (reg.Get("/").status != 200) return state.SkipWithError("the sale screen failed");
      signed_in = idle(till.pid());
      std::mt19937 rng(7);
      if (!reg.Scan(kItems, rng)) return state.SkipWithError("a scan failed");
      for (int i = 0; i < 1000; ++i) {
        if (reg.Get("/").status != 200) return state.SkipWithError("the sale screen failed");
      }
      renders_peak = resident(till.pid());
      renders_idle = idle(till.pid());
      if (reg.Tender().status != 200) return state.SkipWithError("the rendered basket's sale failed");
      for (int n = 1; n <= sales; ++n) {
        if (!reg.Scan(3, rng) || reg.Tender().status != 200) return state.SkipWithError("a sale failed");
        if (n % 10 == 0 && reg.Get("/").status != 200) return state.SkipWithError("the sale screen failed");
      }
      day_idle = idle(till.pid());
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  state.counters["idle_start_MiB"] = start.all;
  state.counters["signed_in_MiB"] = signed_in.all;
  state.counters["renders_peak_MiB"] = renders_peak.all;
  state.counters["renders_idle_MiB"] = renders_idle.all;
  state.counters["renders_kept_MiB"] = renders_idle.all - signed_in.all;
  state.counters["day_idle_MiB"] = day_idle.all;
  state.counters["day_kept_MiB"] = day_idle.all - renders_idle.all;

  state.counters["anon_idle_start_MiB"] = start.anon;
  state.counters["anon_signed_in_MiB"] = signed_in.anon;
  state.counters["anon_renders_idle_MiB"] = renders_idle.anon;
  state.counters["anon_day_idle_MiB"] = day_idle.anon;

  state.counters["sales_a_day"] = sales;
}
BENCHMARK(BM_ResidentQuietAndAtWork)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_ResidentAfterRefusedUploads(benchmark::State& state) {
  http::testing::CurlClient client;
  const std::string dir = e2e::TempDir("memory-bench-uploads"), data = dir + "/data";
  std::filesystem::create_directories(data + "/public");
  Seed(data);
  Resident before, after;
  {
    Till till(data, {{"CV_TEST_IDLE_SHED_SECONDS", std::to_string(kIdleShedSeconds)}});
    if (till.base().empty()) return state.SkipWithError("the program did not start");
    for (auto _ : state) {
      const std::string session = SignUp(client, till.base());
      if (session.empty()) return state.SkipWithError("the first-run form refused");
      before = idle(till.pid());
      const std::string body(300 << 20, 'x');
      for (int i = 0; i < 10; ++i) {
        const char* path = i % 2 == 0 ? "/api/backup/upload" : "/api/categories";
        // Refused with the body unread: the answer, or the connection closed under the rest.
        (void)client.Do("POST", till.base() + path, body,
                        {"Cookie: cv_session=" + session, "Content-Type: application/x-www-form-urlencoded"});
      }
      after = idle(till.pid());
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  state.counters["before_uploads_MiB"] = before.all;
  state.counters["after_uploads_MiB"] = after.all;
  state.counters["uploads_kept_MiB"] = after.all - before.all;
  state.counters["anon_after_uploads_MiB"] = after.anon;
}
BENCHMARK(BM_ResidentAfterRefusedUploads)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_ResidentOfAShopSizedTill(benchmark::State& state) {
  constexpr int kShopItems = 20000;
  http::testing::CurlClient client;
  const std::string dir = e2e::TempDir("memory-shop-bench"), data = dir + "/data";
  std::filesystem::create_directories(data + "/public");
  {
    auto database = db::Open(data + "/corvane-pos.db");
    if (!database) return state.SkipWithError(database.error().message().c_str());
    if (auto st = benchsupport::FillCatalogue(**database, kShopItems); !st) {
      return state.SkipWithError(st.error().message().c_str());
    }
    (*database)->Close();
  }
  Resident at_start, shop_idle;
  {
    Till till(data, {{"CV_TEST_IDLE_SHED_SECONDS", std::to_string(kIdleShedSeconds)}});
    if (till.base().empty()) return state.SkipWithError("the program did not start");
    for (auto _ : state) {
      std::this_thread::sleep_for(std::chrono::seconds(2));
      at_start = resident(till.pid());
      const std::string session = SignUp(client, till.base());
      if (session.empty()) return state.SkipWithError("the first-run form refused");
      Register reg(client, till.base(), session);
      if (reg.Get("/").status != 200) return state.SkipWithError("the sale screen failed");
      if (reg.Get("/ui/buttons").status != 200) return state.SkipWithError("the grid failed");
      shop_idle = idle(till.pid());
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  state.counters["shop_start_2s_MiB"] = at_start.all;
  state.counters["shop_idle_MiB"] = shop_idle.all;
  state.counters["shop_idle_MB"] = shop_idle.all * 1024 * 1024 / 1e6;
  state.counters["anon_shop_idle_MiB"] = shop_idle.anon;
  state.counters["items"] = kShopItems;
}
BENCHMARK(BM_ResidentOfAShopSizedTill)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace cv::reliability
