// The plug-in engine's costs: a fresh instance per event (an empty command,
// a 150 KB and a 2 MB C module), decoding a module (what a compile cache
// would save), an ask under 16 concurrent callers, and guest code against
// native code on the same work (SHA-256 of 1 MiB).
#include <benchmark/benchmark.h>
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "internal/clock/clock.h"
#include "internal/eventbus/event.h"
#include "internal/wasmrt/runtime.h"
#include "platform/wasm/engine.h"
#include "platform/wasm/wasm_testing.h"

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

const char* kSHA256C = R"(
#include <stdint.h>
#include <stdio.h>
#include <string.h>
static const uint32_t K[64] = {
0x428a2f98,0x71374491,0xb5c0fbcf,0xe9b5dba5,0x3956c25b,0x59f111f1,0x923f82a4,0xab1c5ed5,0xd807aa98,0x12835b01,
0x243185be,0x550c7dc3,0x72be5d74,0x80deb1fe,0x9bdc06a7,0xc19bf174,0xe49b69c1,0xefbe4786,0x0fc19dc6,0x240ca1cc,
0x2de92c6f,0x4a7484aa,0x5cb0a9dc,0x76f988da,0x983e5152,0xa831c66d,0xb00327c8,0xbf597fc7,0xc6e00bf3,0xd5a79147,
0x06ca6351,0x14292967,0x27b70a85,0x2e1b2138,0x4d2c6dfc,0x53380d13,0x650a7354,0x766a0abb,0x81c2c92e,0x92722c85,
0xa2bfe8a1,0xa81a664b,0xc24b8b70,0xc76c51a3,0xd192e819,0xd6990624,0xf40e3585,0x106aa070,0x19a4c116,0x1e376c08,
0x2748774c,0x34b0bcb5,0x391c0cb3,0x4ed8aa4a,0x5b9cca4f,0x682e6ff3,0x748f82ee,0x78a5636f,0x84c87814,0x8cc70208,
0x90befffa,0xa4506ceb,0xbef9a3f7,0xc67178f2};
#define R(x,n) (((x)>>(n))|((x)<<(32-(n))))
static void block(uint32_t h[8], const unsigned char *p) {
  uint32_t w[64];
  for (int i = 0; i < 16; ++i) w[i] = (uint32_t)p[4*i]<<24 | (uint32_t)p[4*i+1]<<16 | (uint32_t)p[4*i+2]<<8 | p[4*i+3];
  for (int i = 16; i < 64; ++i) {
    uint32_t s0 = R(w[i-15],7)^R(w[i-15],18)^(w[i-15]>>3), s1 = R(w[i-2],17)^R(w[i-2],19)^(w[i-2]>>10);
    w[i] = w[i-16] + s0 + w[i-7] + s1;
  }
  uint32_t a=h[0],b=h[1],c=h[2],d=h[3],e=h[4],f=h[5],g=h[6],k=h[7];
  for (int i = 0; i < 64; ++i) {
    uint32_t t1 = k + (R(e,6)^R(e,11)^R(e,25)) + ((e&f)^(~e&g)) + K[i] + w[i];
    uint32_t t2 = (R(a,2)^R(a,13)^R(a,22)) + ((a&b)^(a&c)^(b&c));
    k=g; g=f; f=e; e=d+t1; d=c; c=b; b=a; a=t1+t2;
  }
  h[0]+=a; h[1]+=b; h[2]+=c; h[3]+=d; h[4]+=e; h[5]+=f; h[6]+=g; h[7]+=k;
}
static unsigned char data[1 << 20];
int main(void) {
  for (int i = 0; i < (int)sizeof data; ++i) data[i] = (unsigned char)i;
  uint32_t h[8] = {0x6a09e667,0xbb67ae85,0x3c6ef372,0xa54ff53a,0x510e527f,0x9b05688c,0x1f83d9ab,0x5be0cd19};
  for (size_t off = 0; off < sizeof data; off += 64) block(h, data + off);
  printf("%08x", h[0]);
  return 0;
}
)";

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
  if (std::string(which) == "sha") bin = wt::WasiC(kSHA256C, &err);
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

// Decoding and validating: all that a cache entry of an interpreter could
// stand in for.
void BM_Decode2MB(benchmark::State& state) {
  const std::string& bin = module("big");
  for (auto _ : state) benchmark::DoNotOptimize(compile(bin));
  state.counters["module_bytes"] = static_cast<double>(bin.size());
}
BENCHMARK(BM_Decode2MB)->Unit(benchmark::kMillisecond);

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

// The same SHA-256 of 1 MiB in the guest and natively, in one run.
void BM_GuestVersusNativeSHA256(benchmark::State& state) {
  auto m = compile(module("sha"));
  if (!m) {
    state.SkipWithError("module did not compile");
    return;
  }
  std::vector<unsigned char> data(1 << 20);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i);
  double guest = 0, native = 0;
  int64_t n = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    std::string out;
    runOnce(*m, &out);
    auto t1 = std::chrono::steady_clock::now();
    unsigned char md[32];
    for (int i = 0; i < 10; ++i) SHA256(data.data(), data.size(), md);
    auto t2 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(md);
    guest += std::chrono::duration<double>(t1 - t0).count();
    native += std::chrono::duration<double>(t2 - t1).count() / 10;
    ++n;
  }
  state.counters["guest_ms"] = guest / n * 1000;
  state.counters["native_ms"] = native / n * 1000;
  state.counters["ratio"] = guest / native;
}
BENCHMARK(BM_GuestVersusNativeSHA256)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
