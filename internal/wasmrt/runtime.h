#pragma once
// The till's host for WebAssembly plug-ins. It keeps one compiled module per
// installed, active plug-in, subscribes each on the event bus to the hook
// events the registry lists for it (Sync), and runs the plug-in in a fresh
// instance for every event (HandleEvent): the event document on standard
// input, the answer on standard output, within a time limit and a call
// slot. No instance outlives its call. Thread-safe; one per process.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/eventbus/event.h"
#include "internal/wasmrt/call_gate.h"
#include "internal/wasmrt/data_classes.h"
#include "internal/pluginreg/stalls_repo.h"
#include "internal/wasmrt/host_module.h"
#include "internal/wasmrt/overruns.h"
#include "internal/wasmrt/publish_rules.h"

namespace cv::coreviews {
struct CoreViewSources;
}
namespace cv::db {
class DB;
class Querier;
}
namespace cv::plugins::manifest {
struct Manifest;
}
namespace cv::eventbus {
class EventBus;
}
namespace cv::wasm {
class Module;
}
namespace cv::pluginreg {
struct InstalledPluginRow;
struct PluginScheduleRow;
}

namespace cv::wasmrt {

// A call refused at once because the plug-in is stopped (its calls ran past
// their time limit again and again), or because one such call holds its
// sale-path asks back for a while (overruns.h). Tested with cv::Is.
extern const Error ErrPluginStopped;   // "plugin stopped"
extern const Error ErrPluginHeldBack;  // "plugin held back"

// Stdout of every call is capped: a plug-in's answer never grows without bound.
inline constexpr size_t kMaxAnswerBytes = 1048576;
// Stderr is kept to this much; the rest is counted.
inline constexpr size_t kMaxStderrBytes = 64 * 1024;

class WasmRuntime {
 public:
  // Plug-in files live in base_dir/<id>/<version>/; bus null: SharedBus.
  explicit WasmRuntime(std::string base_dir, eventbus::EventBus* bus = nullptr);
  ~WasmRuntime();
  WasmRuntime(const WasmRuntime&) = delete;
  WasmRuntime& operator=(const WasmRuntime&) = delete;

  // Compiles and keeps one module; the same version again does nothing.
  Status Load(const std::string& id, const std::string& version, const std::string& path);

  // Runs the plug-in once for the event; queue_wait 0 for calls in the
  // caller's task, the queue's wait for queued events.
  Result<std::string> HandleEvent(const Context& ctx, const std::string& id, std::chrono::nanoseconds queue_wait,
                                  const eventbus::Event& e);

  std::chrono::nanoseconds TimeoutForEvent(const std::string& id, const eventbus::Event& e) const;
  std::chrono::nanoseconds TimeoutFor(const std::string& id, const std::string& type) const;
  bool IsTapGateEvent(const std::string& id, const std::string& type) const;

  // Brings modules and subscriptions in line with the registry; logs its
  // failures and marks plug-ins broken or healed.
  void Sync(const Context& ctx, std::shared_ptr<db::DB> db);
  // Ends event handling (queue workers) within ctx; the runtime stays usable.
  void Close(const Context& ctx);

  void SetDB(std::shared_ptr<db::DB> db);
  // What plug-ins' view queries read beyond the core views' own stores;
  // the start hands it over once, before the first call.
  void SetCoreViewSources(coreviews::CoreViewSources sources);
  // For tests: the base limits of a call and of a networked plug-in's call.
  void SetBaseTimeouts(std::chrono::nanoseconds base, std::chrono::nanoseconds net);
  void SetQueueWait(std::chrono::nanoseconds wait);
  // For tests: the warm-up's compiles at once (0: one per processor) and
  // the file it reads the available memory from.
  void SetCompileWorkers(int n);
  void SetMeminfoPath(std::string path);

  // The operations the schedule loops run on; a test replaces them (a pinned
  // clock, scripted waits, a recorder of ticks). Absent ones keep their
  // defaults: the till's clock, real waits, a uniform random jitter, the
  // "schedule" grant in the registry, and the plug-in run.
  struct ScheduleDeps {
    std::function<Time()> now;
    // Waits d or until ctx ends: true when d passed and ctx is still live.
    std::function<bool(const Context&, std::chrono::nanoseconds)> sleep;
    std::function<std::chrono::nanoseconds(std::chrono::nanoseconds)> jitter;
    std::function<Result<bool>(const Context&, const std::string& id)> granted;
    std::function<void(const Context&, const std::string& id, const eventbus::Event&)> fire;
  };
  void SetScheduleDeps(ScheduleDeps deps);
  bool Loaded(const std::string& id) const;
  // The plug-ins stopped for running past their time limit, by id.
  std::map<std::string, pluginreg::PluginStall> Stopped() const;
  CallGate& Gate() { return calls_; }
  RateLimiter& PublishRate() { return publish_rate_; }

 private:
  friend Result<std::string> DryAskWasm(const Context& ctx, const std::string& id, const std::string& version,
                                        const std::string& path, const std::string& type,
                                        const std::string& payload_json, std::chrono::nanoseconds call_limit);
  Result<std::string> handle(const Context& ctx, const std::string& id, std::chrono::nanoseconds queue_wait,
                             const eventbus::Event& e, bool dry);
  std::pair<std::chrono::nanoseconds, bool> baseTimeout(const std::string& id) const;
  Status checkEventDataClasses(const Context& ctx, const std::string& id, const eventbus::Event& e);
  void auditEventDenial(db::DB& db, const std::string& id, const std::string& type, const std::string& perm,
                        const std::string& reason);
  void flushPublished(HostState& st);
  void refreshTapEntries(const Context& ctx, db::DB& db);
  void unload(const std::string& id);
  // Stops the plug-in after its kStallAfter-th call over its limit (within
  // the window, or of one event in a row): the
  // registry keeps it stopped, the bus's generation moves.
  void stall(const std::string& id, const std::string& type, std::chrono::nanoseconds limit, const OverrunVerdict& why);
  Status refuseHeldOrStopped(const std::string& id, const eventbus::Event& e, bool sale_path);
  // Compiles the modules the load step is about to compile, side by side.
  void warmCompile(const std::vector<pluginreg::InstalledPluginRow>& rows);
  // Schedules: one loop per schedule row of a loaded plug-in holding
  // "schedule", for the generation gen, under loops.
  void startSchedules(const Context& ctx, const Context& loops, uint64_t gen, db::DB& db,
                      const std::vector<std::string>& loaded);
  void runSchedule(const Context& loops, uint64_t gen, const pluginreg::PluginScheduleRow& row, const ScheduleDeps& deps);
  bool waitOutSaleBurst(const Context& ctx, const ScheduleDeps& deps);
  Time lastSaleCommit();
  ScheduleDeps scheduleDeps();
  // A background task counted until it ends (Close waits for them all).
  void spawn(std::string name, std::function<void()> body);
  eventbus::EventBus& bus(const std::shared_ptr<db::DB>& db);

  mutable std::mutex mu_;
  std::string base_dir_;
  eventbus::EventBus* bus_;
  std::map<std::string, std::shared_ptr<const wasm::Module>> modules_;
  std::map<std::string, std::string> versions_;
  // Modules the warm-up compiled ahead of their load, until it takes them.
  struct warmedModule {
    std::string version, hash;
    std::shared_ptr<const wasm::Module> module;
  };
  std::map<std::string, warmedModule> warmed_;
  int compile_workers_ = 0;
  std::string meminfo_ = "/proc/meminfo";
  std::map<std::string, bool> has_net_, has_tcp_;
  std::map<std::string, std::set<std::string>> tap_entries_;
  std::map<std::string, EventGate> event_gates_;
  std::map<std::string, pluginreg::PluginStall> stalled_;
  OverrunLog overruns_;
  std::shared_ptr<db::DB> db_;
  std::shared_ptr<const coreviews::CoreViewSources> views_;
  uint64_t unsub_gen_ = 0;
  std::chrono::nanoseconds timeout_ = std::chrono::seconds(2);
  std::chrono::nanoseconds net_timeout_ = std::chrono::seconds(10);
  std::chrono::nanoseconds queue_wait_ = std::chrono::seconds(300);

  // Queue workers of the current event handling; stopped by Close and by
  // the next Sync's reset of the bus.
  std::pair<Context, CancelFunc> drain_;
  struct worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<worker> workers_;  // guarded by mu_; finished ones are joined at each Sync
  std::mutex wg_mu_;
  std::condition_variable_any wg_cv_;
  int running_ = 0;
  void startWorker(const std::string& id, uint64_t gen, std::shared_ptr<eventbus::EventQueue> queue, Context drain);

  ScheduleDeps sched_;
  CancelFunc sched_stop_;  // ends the loops of the current generation
  std::mutex busy_mu_;
  std::set<std::string> sched_busy_;  // plug-in id, NUL, event: a tick running

  CallGate calls_{4, 16};
  RateLimiter publish_rate_ = NewPublishRateLimiter();
  LogLimiter log_rate_;
  DenialThrottle ev_denials_;
};

// The module file of an installed row, or an error when a part of the path
// could leave the plug-ins folder.
Result<std::string> ModulePath(const std::string& base, const pluginreg::InstalledPluginRow& row);

// The runtime of the till's plug-in manager. Compiled modules would be kept
// in cache_dir, but the engine can write its compiled code and not read it
// back: modules are compiled at every load, the cache stays off and the log
// says why, and a cache folder an earlier build left is removed.
std::unique_ptr<WasmRuntime> NewWasmRuntimeWithCacheFor(std::string plugins_dir, std::string cache_dir,
                                                        std::string_view os);

// Replaces a plug-in's schedule rows with those of its manifest, in the
// manifest's order, inside the caller's transaction q.
Status PersistSchedules(const Context& ctx, db::Querier& q, const std::string& plugin_id,
                        const plugins::manifest::Manifest& m);

// A uniformly random wait from 0 to max inclusive, in nanosecond steps.
std::chrono::nanoseconds DefaultScheduleJitter(std::chrono::nanoseconds max);

// Runs one ask against a module that is not installed, in a private
// runtime that acts as nobody: no database reaches the guest and every host
// function but log_write is refused. At most 15 s in all; the ask itself,
// once the module is loaded, at most call_limit.
Result<std::string> DryAskWasm(const Context& ctx, const std::string& id, const std::string& version,
                               const std::string& path, const std::string& type, const std::string& payload_json,
                               std::chrono::nanoseconds call_limit = std::chrono::seconds(15));

}  // namespace cv::wasmrt
