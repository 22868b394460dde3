// The register's request times while the till's port is abused, on the real
// program: 1,000 connections trickling a header that never ends and bursts of
// connections from eight threads asking for the health check, all the while a
// register rings up three-line cash sales through the sale screen's routes.
// Each iteration is one sale (three scans and the tender); the counters give
// the median and the 99th percentile of the register's single requests, which
// should stay under 50 ms on a quiet machine. The reliability harness checks
// that nothing is lost under the same abuse; this measures how long it takes.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "tests/reliability/harness.h"
#include "tests/support/loopback_socket.h"

namespace cv::reliability {
namespace {

constexpr int kHeld = 1000;
constexpr int kBurstThreads = 8;

void BM_RegisterWhileThePortIsAbused(benchmark::State& state) {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < 8192) {
    return state.SkipWithError("the descriptor limit is below what the held connections and bursts need");
  }
  lim.rlim_cur = lim.rlim_max == RLIM_INFINITY ? 65536 : lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);

  http::testing::CurlClient client;
  SignedInTill shop(client, "hostile-bench");
  if (!shop.error.empty()) return state.SkipWithError(shop.error.c_str());
  const int port = shop.port();
  const std::string& session = shop.session;
  Till* till = shop.till.get();

  std::vector<int> held;
  for (int i = 0; i < kHeld; ++i) {
    int fd = testsupport::ConnectLoopback(port);
    if (fd < 0) continue;
    // A held connection's partial header: whether the till keeps it is the benchmark's load.
    (void)!::write(fd, "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nX-a: ", 44);
    held.push_back(fd);
  }
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    while (!done) {
      // A held connection's partial header: whether the till keeps it is the benchmark's load.
      for (int fd : held) (void)!::write(fd, "a", 1);
      for (int i = 0; i < 10 && !done; ++i) std::this_thread::sleep_for(100ms);
    }
  });
  // Bursts for as long as the register sells.
  std::atomic<int64_t> burst_answered{0};
  std::vector<std::thread> burst;
  for (int t = 0; t < kBurstThreads; ++t) {
    burst.emplace_back([&] {
      const char req[] = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
      while (!done) {
        int fd = testsupport::ConnectLoopback(port);
        if (fd < 0) continue;
        char buf[512];
        if (::write(fd, req, sizeof req - 1) == static_cast<ssize_t>(sizeof req - 1) && ::read(fd, buf, sizeof buf) > 0) {
          ++burst_answered;
        }
        ::close(fd);
      }
    });
  }

  Register reg(client, till->base(), session);
  std::mt19937 rng(11);
  for (auto _ : state) {
    if (!reg.Scan(3, rng)) {
      state.SkipWithError("the program could not be reached");
      break;
    }
    auto tender = reg.Tender();
    if (tender.code != CURLE_OK || tender.status != 200) {
      state.SkipWithError("a tender failed");
      break;
    }
  }
  done = true;
  for (auto& t : burst) t.join();
  trickle.join();
  for (int fd : held) ::close(fd);

  std::vector<double> ms = reg.Times();
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) {
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  }
  state.counters["held"] = static_cast<double>(held.size());
  state.counters["burst_answered"] = static_cast<double>(burst_answered.load());
}
// 100 sales: 400 register requests, enough for a 99th percentile.
BENCHMARK(BM_RegisterWhileThePortIsAbused)->Iterations(100)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace cv::reliability
