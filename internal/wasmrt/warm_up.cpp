/*
 * Compiles the modules of active wasm plug-ins on several threads and leaves the results in
 * warmed_, keyed by plug-in id. Candidates are picked under mu_, files are read, checked, hashed
 * and compiled with the lock released, and mu_ is taken again to publish. The number of threads is
 * the smallest of what the jobs, the setting or processors, and the free memory allow. The work is
 * dropped whenever fewer than two compiles would run side by side, and a failed compile is only
 * logged.
 */
#include "internal/wasmrt/warm_up.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/base/hex.h"
#include "internal/base/read_file.h"
#include "internal/base/text.h"
#include "internal/logging/logger.h"
#include "internal/pluginreg/entry_views_repo.h"
#include "internal/plugins/manifest/manifest.h"
#include "internal/plugins/verify/code_gate.h"
#include "internal/wasmrt/runtime.h"
#include "platform/wasm/engine.h"

namespace cv::wasmrt {

namespace {

// The affinity mask comes first, so a process pinned to 2 of 16 processors counts 2. The fallback
// may report 0 when the number is unknown, hence the floor of 1.
int processors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

std::string ms(std::chrono::steady_clock::duration d) {
  return FormatDuration(std::chrono::round<std::chrono::milliseconds>(d));
}

}  // namespace

// With 3 jobs and a setting of 8 this gives 3; a setting of 0 or below means one per processor.
int CompileWarmWorkers(int jobs, int configured) {
  int n = configured >= 1 ? configured : processors();
  return std::max(1, std::min(jobs, n));
}

// Largest first makes the count hold for whichever modules happen to run together, since no other
// choice of that many needs more. With 1000 MiB available and modules of 10, 4 and 3 MiB, the
// estimates are 320, 128 and 96: the first two make 448 of 500, the third no longer fits, and the
// result is 2.
int MemoryBoundWorkers(int workers, std::vector<uint64_t> module_sizes, uint64_t available) {
  std::sort(module_sizes.begin(), module_sizes.end(), std::greater<>());
  const uint64_t half = available / 2;
  uint64_t sum = 0;
  int taken = 0;
  for (uint64_t size : module_sizes) {
    if (taken >= workers) break;
    uint64_t estimate = size > UINT64_MAX / 32 ? UINT64_MAX : size * 32;
    // Compares with what is left of half instead of adding first, because sum + estimate could
    // wrap when the estimate is capped at UINT64_MAX.
    if (estimate > half - std::min(sum, half)) break;
    sum += estimate;
    ++taken;
  }
  return std::max(1, taken);
}

std::optional<uint64_t> MemAvailable(const std::string& meminfo_path) {
  std::ifstream in(meminfo_path);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("MemAvailable:")) continue;
    // 13 is the length of "MemAvailable:". The number is taken as KiB and must be all digits, so
    // "2048 kB" gives 2097152; the unit itself is not read.
    std::istringstream fields(line.substr(13));
    std::string kib;
    fields >> kib;
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(kib.data(), kib.data() + kib.size(), n);
    if (kib.empty() || ec != std::errc() || end != kib.data() + kib.size() || n > UINT64_MAX / 1024) return std::nullopt;
    return n * 1024;
  }
  return std::nullopt;
}

void WasmRuntime::warmCompile(const std::vector<pluginreg::InstalledPluginRow>& rows) {
  struct candidate {
    std::string id, version, path;
  };
  std::vector<candidate> candidates;
  {
    std::lock_guard lk(mu_);
    for (const auto& r : rows) {
      if (r.Runtime != "wasm" || !r.IsActive) continue;
      auto v = versions_.find(r.ID);
      // A plug-in already loaded at the same version needs no compile; one whose version changed
      // does.
      if (modules_.contains(r.ID) && v != versions_.end() && v->second == r.Version) continue;
      if (auto path = ModulePath(base_dir_, r)) candidates.push_back({r.ID, r.Version, *path});
    }
  }
  if (candidates.size() < 2) return;
  // One job per distinct module: byte-identical modules compile once.
  struct job {
    std::string hash, raw;
    std::vector<std::pair<std::string, std::string>> targets;  // id, version
    std::shared_ptr<const wasm::Module> module;
    std::string error;
    std::chrono::steady_clock::duration took{};
  };
  std::vector<job> jobs;
  size_t readable = 0;
  for (const auto& c : candidates) {
    auto bytes = ReadFile(c.path);
    if (!bytes) continue;  // the load step reports it
    std::span<const uint8_t> raw(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size());
    if (!plugins::verify::codeLoadAllowed(c.id, c.version, c.path, raw)) continue;  // the load step refuses it
    ++readable;
    // The hash is taken while bytes is still whole; the insertion below moves the contents into
    // the job.
    std::string hash = SHA256Hex(*bytes);
    auto it = std::find_if(jobs.begin(), jobs.end(), [&](const job& j) { return j.hash == hash; });
    if (it == jobs.end()) it = jobs.insert(jobs.end(), job{hash, std::move(*bytes), {}, nullptr, "", {}});
    it->targets.emplace_back(c.id, c.version);
  }
  // Three plug-ins with identical bytes make a single job and end here, as nothing would run in
  // parallel.
  if (readable < 2 || jobs.size() < 2) return;
  int workers;
  std::string meminfo;
  {
    std::lock_guard lk(mu_);
    workers = CompileWarmWorkers(static_cast<int>(jobs.size()), compile_workers_);
    meminfo = meminfo_;
  }
  // Without a reading the worker count stays as it is, unbounded by memory.
  if (auto available = MemAvailable(meminfo)) {
    std::vector<uint64_t> sizes;
    for (const auto& j : jobs) sizes.push_back(j.raw.size());
    int bound = MemoryBoundWorkers(workers, sizes, *available);
    if (bound < workers) {
      logging::L().Infof("wasm compile: {} modules to compile, {} at a time for memory ({} MiB available)",
                         jobs.size(), bound, *available / 1048576);
      workers = bound;
    }
  }
  if (workers < 2) return;

  const auto start = std::chrono::steady_clock::now();
  // Each index is handed out once, so a job is written by one thread only and needs no lock; jobs
  // must not be resized until the threads are joined.
  std::atomic<size_t> next{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w) {
    threads.emplace_back([&] {
      for (size_t i; (i = next++) < jobs.size();) {
        job& j = jobs[i];
        logging::RecoverAndLog("plugins.wasmCompileWarm", [&] {
          auto t0 = std::chrono::steady_clock::now();
          auto c = wasm::Compile(reinterpret_cast<const uint8_t*>(j.raw.data()), j.raw.size());
          j.took = std::chrono::steady_clock::now() - t0;
          j.module = std::move(c.module);
          j.error = j.module ? "" : "compile module: " + c.error;
        });
        // Reached with both fields unset when the guarded call ended early; the text gives the
        // failure log below a reason.
        if (!j.module && j.error.empty()) j.error = "compile did not finish";
      }
    });
  }
  // The threads use locals of this function by reference, and their results may be read only after
  // the join.
  for (auto& t : threads) t.join();

  size_t moved = 0;
  {
    std::lock_guard lk(mu_);
    for (const auto& j : jobs) {
      if (!j.module) continue;
      // Plug-ins with identical bytes share one module. The version and hash are stored beside it,
      // and an earlier entry for the id is replaced.
      for (const auto& [id, version] : j.targets) warmed_[id] = warmedModule{version, j.hash, j.module};
      ++moved;
    }
  }
  for (const auto& j : jobs) {
    for (const auto& [id, version] : j.targets) {
      if (j.module) {
        logging::L().Infof("wasm compile {}@{}: compiled in {}", id, version, ms(j.took));
      } else {
        logging::L().Infof("wasm compile {}@{}: parallel compile failed after {} ({}); it loads serially", id, version,
                           ms(j.took), j.error);
      }
    }
  }
  logging::L().Infof("wasm compile: {} of {} modules compiled in parallel ({} at a time) in {}", moved, jobs.size(),
                     workers, ms(std::chrono::steady_clock::now() - start));
}

}  // namespace cv::wasmrt
