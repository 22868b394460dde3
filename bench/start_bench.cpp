// How long the real program takes from its start to its first "/healthz"
// answer: on a fresh data folder (the schema image written) and on a reopen of
// a folder it made before, beside the bare open of that folder's database,
// the part of a reopen no start can save. Each iteration starts the program,
// asks until it answers and stops it with SIGTERM; only the wait counts.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "bench/healthz.h"
#include "internal/db/db.h"
#include "tests/e2e/support/process.h"

namespace cv {
namespace {

using Clock = std::chrono::steady_clock;

// The seconds from the program's start to its first healthy answer; a
// negative figure when it gave none within a minute.
double startOnce(const std::string& data) {
  std::filesystem::create_directories(data);
  const int port = e2e::FreeLoopbackPort();
  const auto t0 = Clock::now();
  e2e::Process p(e2e::PosBinary(), {.env = {{"CV_DATA_DIR", data},
                                            {"CV_LISTEN_ADDR", "127.0.0.1:" + std::to_string(port)},
                                            {"CV_OPEN_BROWSER", "0"}},
                                    .cwd = data});
  double took = -1;
  while (Clock::now() - t0 < std::chrono::minutes(1)) {
    if (benchsupport::Healthy(port)) {
      took = std::chrono::duration<double>(Clock::now() - t0).count();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  p.Signal(SIGTERM);
  (void)p.Wait(std::chrono::minutes(1));
  return took;
}

void run(benchmark::State& state, bool fresh) {
  const std::string dir = e2e::TempDir("start-bench");
  int n = 0;
  if (!fresh && startOnce(dir + "/data") < 0) return state.SkipWithError("the program did not start");
  for (auto _ : state) {
    const std::string data = fresh ? dir + "/fresh-" + std::to_string(n++) : dir + "/data";
    double took = startOnce(data);
    if (took < 0) return state.SkipWithError("the program did not start");
    state.SetIterationTime(took);
  }
  std::filesystem::remove_all(dir);
}

void BM_FreshStartToFirstHealthz(benchmark::State& state) { run(state, true); }
BENCHMARK(BM_FreshStartToFirstHealthz)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ReopenToFirstHealthz(benchmark::State& state) { run(state, false); }
BENCHMARK(BM_ReopenToFirstHealthz)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// The reference: the same folder's database opened and closed, its applied
// migrations proved, as the program's own open does.
void BM_ReopenTheDatabaseAlone(benchmark::State& state) {
  const std::string dir = e2e::TempDir("start-bench");
  if (startOnce(dir + "/data") < 0) return state.SkipWithError("the program did not start");
  for (auto _ : state) {
    auto d = db::Open(dir + "/data/corvane-pos.db");
    if (!d) return state.SkipWithError(d.error().message().c_str());
    (*d)->Close();
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ReopenTheDatabaseAlone)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace cv
