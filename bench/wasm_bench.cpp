// The plug-in engine's costs: a fresh instance per event (an empty command,
// a 150 KB and a 2 MB C module), compiling a module (what a compile cache
// would save), an ask under 16 concurrent callers, and guest code against
// the same code compiled natively (SHA-256 of 1 MiB).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "internal/clock/clock.h"
#include "internal/eventbus/event.h"
#include "internal/wasmrt/runtime.h"
#include "platform/wasm/engine.h"
#include "platform/wasm/wasm_testing.h"

#include "bench/sha256_block.h"

namespace {

using namespace std::chrono_literals;
namespace wt = cv::wasm::testing;

const char* kSmallC = R"(
#include <stdio.h>
#include <string.h>
static char in[4096];
int main(int argc, char **argv) {
  size_t n = fread(in, 1, sizeof in - 1, stdin);
  if (argc > 1 && !strcmp(argv[1], "tax.rate.ask")) printf("{\"rate_bp\":%d}", (int)(n % 7) * 100 + 700);
  return 0;
}
)";

// About 2 MB: the same command with a large table in its data.
std::string bigC() {
  std::string src = "static const unsigned char table[1900000] = {1,2,3,4,5,6,7,8};\n";
  src += "int pick(int i) { return table[i % sizeof table]; }\n";
  src += kSmallC;
  return src;
}

// The guest: the benchmark's SHA-256 code with a main that hashes 1 MiB.
std::string sha256GuestC() {
  std::ifstream in(CV_SHA256_BLOCK_FILE);
  std::string src((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  src += R"(
#include <stdio.h>
static unsigned char data[1 << 20];
int main(void) {
  for (int i = 0; i < (int)sizeof data; ++i) data[i] = (unsigned char)i;
  printf("%08x", sha256Blocks(data, sizeof data));
  return 0;
}
)";
  return src;
}

std::shared_ptr<const cv::wasm::Module> compile(const std::string& bin) {
  auto c = cv::wasm::Compile(reinterpret_cast<const uint8_t*>(bin.data()), bin.size());
  return c.module;
}

const std::string& module(const char* which) {
  static std::map<std::string, std::string> built;
  auto it = built.find(which);
  if (it != built.end()) return it->second;
  std::string err, bin;
  if (std::string(which) == "empty") bin = wt::Wat(R"((module (memory 1) (func (export "_start"))))", &err);
  if (std::string(which) == "small") bin = wt::WasiC(kSmallC, &err);
  // Exported, so that the linker keeps the table.
  if (std::string(which) == "big") bin = wt::WasiC(bigC(), &err, "-O2 -Wl,--export=pick");
  if (std::string(which) == "sha") bin = wt::WasiC(sha256GuestC(), &err);
  if (!err.empty()) fprintf(stderr, "building %s: %s\n", which, err.c_str());
  return built[which] = bin;
}

cv::wasm::RunOutcome runOnce(const cv::wasm::Module& m, std::string* out = nullptr) {
  cv::wasm::RunOptions o;
  o.wasi.args = {"plugin.wasm", "tax.rate.ask"};
  o.wasi.stdin_data = R"({"id":"e","type":"tax.rate.ask","timestamp":"2026-01-01T00:00:00Z","payload":{}})";
  o.wasi.stdout_write = [out](const char* p, size_t n) {
    if (out) out->append(p, n);
    return true;
  };
  o.deadline = std::chrono::steady_clock::now() + 30s;
  return cv::wasm::Run(m, o);
}

void instantiateAndRun(benchmark::State& state, const char* which) {
  const std::string& bin = module(which);
  auto m = compile(bin);
  if (!m) {
    state.SkipWithError("module did not compile");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(runOnce(*m));
  state.counters["module_bytes"] = static_cast<double>(bin.size());
}

void BM_InstantiateEmptyStart(benchmark::State& s) { instantiateAndRun(s, "empty"); }
void BM_Instantiate150KB(benchmark::State& s) { instantiateAndRun(s, "small"); }
void BM_Instantiate2MB(benchmark::State& s) { instantiateAndRun(s, "big"); }
BENCHMARK(BM_InstantiateEmptyStart)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Instantiate150KB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Instantiate2MB)->Unit(benchmark::kMillisecond);

// Decoding, validating and compiling: what a compiled-code cache would stand
// in for.
void BM_Compile2MB(benchmark::State& state) {
  const std::string& bin = module("big");
  for (auto _ : state) benchmark::DoNotOptimize(compile(bin));
  state.counters["module_bytes"] = static_cast<double>(bin.size());
}
BENCHMARK(BM_Compile2MB)->Unit(benchmark::kMillisecond);

// 16 callers asking at once, through the runtime's call gate: p99 latency.
void BM_TaxRateAsk16Callers(benchmark::State& state) {
  auto dir = wt::TempDir() / "bench-plugins";
  std::filesystem::create_directories(dir);
  auto path = dir / "plugin.wasm";
  std::ofstream(path, std::ios::binary) << module("small");
  cv::wasmrt::WasmRuntime rt(dir.string());
  if (!rt.Load("taxes", "1.0.0", path.string())) {
    state.SkipWithError("load failed");
    return;
  }
  std::vector<double> all;
  for (auto _ : state) {
    std::vector<std::vector<double>> per(16);
    std::vector<std::thread> ts;
    for (int t = 0; t < 16; ++t) {
      ts.emplace_back([&, t] {
        for (int i = 0; i < 10; ++i) {
          cv::eventbus::Event e{.ID = "e", .Type = "tax.rate.ask", .Timestamp = cv::clock::Now(), .Payload = "{}"};
          auto t0 = std::chrono::steady_clock::now();
          auto out = rt.HandleEvent(cv::Context(), "taxes", std::chrono::nanoseconds::zero(), e);
          per[t].push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
          benchmark::DoNotOptimize(out);
        }
      });
    }
    for (auto& th : ts) th.join();
    for (auto& p : per) all.insert(all.end(), p.begin(), p.end());
  }
  std::sort(all.begin(), all.end());
  state.counters["p50_ms"] = all[all.size() / 2];
  state.counters["p99_ms"] = all[std::min(all.size() - 1, all.size() * 99 / 100)];
}
BENCHMARK(BM_TaxRateAsk16Callers)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The same SHA-256 of 1 MiB in the guest and natively, in one run: "ratio"
// compares the guest with the same C code compiled natively (what the
// engine costs), "ratio_openssl" with OpenSSL's SHA-256, which uses the
// processor's SHA instructions where it has them. Each run is a fresh
// instance, as every plug-in event is.
void BM_GuestVersusNativeSHA256(benchmark::State& state) {
  auto m = compile(module("sha"));
  if (!m) {
    state.SkipWithError("module did not compile");
    return;
  }
  std::vector<unsigned char> data(1 << 20);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i);
  double guest = 0, native = 0, openssl = 0;
  int64_t n = 0;
  std::string want = fmt::format("{:08x}", sha256Blocks(data.data(), data.size()));
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    std::string out;
    runOnce(*m, &out);
    auto t1 = std::chrono::steady_clock::now();
    uint32_t word = 0;
    for (int i = 0; i < 10; ++i) {
      benchmark::DoNotOptimize(data.data());
      word ^= sha256Blocks(data.data(), data.size());
    }
    auto t2 = std::chrono::steady_clock::now();
    unsigned char md[32];
    for (int i = 0; i < 10; ++i) SHA256(data.data(), data.size(), md);
    auto t3 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(word);
    benchmark::DoNotOptimize(md);
    if (out != want) {
      state.SkipWithError(("the guest hashed to " + out + ", natively " + want).c_str());
      return;
    }
    guest += std::chrono::duration<double>(t1 - t0).count();
    native += std::chrono::duration<double>(t2 - t1).count() / 10;
    openssl += std::chrono::duration<double>(t3 - t2).count() / 10;
    ++n;
  }
  state.counters["guest_ms"] = guest / n * 1000;
  state.counters["native_ms"] = native / n * 1000;
  state.counters["openssl_ms"] = openssl / n * 1000;
  state.counters["ratio"] = guest / native;
  state.counters["ratio_openssl"] = guest / openssl;
}
BENCHMARK(BM_GuestVersusNativeSHA256)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
