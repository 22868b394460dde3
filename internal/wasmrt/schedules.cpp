// The periodic events plug-ins ask for: one loop per schedule of a loaded
// plug-in that holds "schedule", raising the plug-in's own event straight at
// it (never through the bus). A tick gives way to sales, never overlaps the
// previous tick of its schedule, and the loops end with their generation.
#include <nlohmann/json.hpp>

#include <random>

#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/db/uuid.h"
#include "internal/eventbus/bus.h"
#include "internal/logging/logger.h"
#include "internal/pluginreg/permissions_repo.h"
#include "internal/pluginreg/schedules_repo.h"
#include "internal/plugins/manifest/manifest.h"
#include "internal/plugins/permission_check.h"
#include "internal/wasmrt/runtime.h"

namespace cv::wasmrt {

namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// A tick that falls due within this long after a sale waits until then.
constexpr nanoseconds kSaleQuiet = seconds(3);

}  // namespace

// Copies the manifest's schedules in their declared order and hands them over in one replace call.
// That call is made even when the manifest declares none, so an empty list is written through like
// any other.
Status PersistSchedules(const Context& ctx, db::Querier& q, const std::string& plugin_id,
                        const plugins::manifest::Manifest& m) {
  std::vector<pluginreg::PluginScheduleRow> rows;
  for (const auto& s : m.Schedules) rows.push_back({plugin_id, s.Event, s.EveryS, s.JitterS});
  if (auto st = pluginreg::PluginSchedulesRepo().ReplacePluginSchedules(ctx, q, plugin_id, rows); !st) {
    return Fail(Errorw(fmt::format("persist plugin schedules: {}", st.error()), {st.error()}));
  }
  return Ok();
}

// Draws from the closed range 0 to max, so both ends can come up. A zero or negative max returns
// zero before the distribution is built, because its lower bound must not exceed its upper one.
nanoseconds DefaultScheduleJitter(nanoseconds max) {
  if (max <= nanoseconds::zero()) return nanoseconds::zero();
  // Every schedule loop shares this one generator, and drawing changes its state, hence the lock
  // around each draw.
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard lk(mu);
  return nanoseconds(std::uniform_int_distribution<int64_t>(0, max.count())(rng));
}

void WasmRuntime::SetScheduleDeps(ScheduleDeps deps) {
  std::lock_guard lk(mu_);
  sched_ = std::move(deps);
}

// Copies the injected hooks under the lock and fills each unset one with its real counterpart, so
// a caller may replace just some of them. The defaults that need mu_ take it when they run, not
// here.
WasmRuntime::ScheduleDeps WasmRuntime::scheduleDeps() {
  ScheduleDeps d;
  {
    std::lock_guard lk(mu_);
    d = sched_;
  }
  if (!d.now) d.now = [] { return clock::Now(); };
  if (!d.sleep) d.sleep = [](const Context& c, nanoseconds t) { return c.SleepFor(t) && !c.Done(); };
  if (!d.jitter) d.jitter = DefaultScheduleJitter;
  if (!d.granted) {
    d.granted = [this](const Context& c, const std::string& id) -> Result<bool> {
      std::shared_ptr<db::DB> db;
      {
        std::lock_guard lk(mu_);
        db = db_;
      }
      if (!db) return Fail(Error("no database"));
      return plugins::CheckPermissionGranted(c, *db, id, "schedule");
    };
  }
  if (!d.fire) {
    d.fire = [this](const Context& c, const std::string& id, const eventbus::Event& e) {
      nanoseconds wait;
      {
        std::lock_guard lk(mu_);
        wait = queue_wait_;
      }
      auto out = HandleEvent(c, id, wait, e);
      if (out) return;
      // A reload or shutdown can surface as some other error, so the context is checked as well;
      // either way it is logged as information, not as a failure.
      if (Is(out.error(), ErrCanceled) || c.Done()) {
        logging::L().Infof("wasm {} schedule {}: stopped before it ran (plugins reloaded or till shutting down)", id,
                           e.Type);
      } else if (Is(out.error(), eventbus::ErrEventWithheldFromAI)) {
        logging::L().Debugf("wasm {} schedule {}: {}", id, e.Type, out.error());
      } else {
        logging::L().Errorf("wasm {} schedule {}: {}", id, e.Type, out.error());
      }
    };
  }
  return d;
}

// Called at the end of Sync. ctx serves only the reads made here, while loops is the context the
// spawned loops live under.
void WasmRuntime::startSchedules(const Context& ctx, const Context& loops, uint64_t gen, db::DB& db,
                                 const std::vector<std::string>& loaded) {
  if (loaded.empty()) return;
  auto rows = pluginreg::PluginSchedulesRepo().ListPluginSchedules(ctx, db);
  if (!rows) {
    logging::L().Errorf("wasm sync: list plugin schedules: {} — no schedule ticks this generation", rows.error());
    return;
  }
  std::set<std::string> ids(loaded.begin(), loaded.end());
  // One permission lookup per plug-in: with three schedules, the first row asks and logs, and the
  // other two reuse the answer.
  std::map<std::string, bool> granted;
  ScheduleDeps deps = scheduleDeps();
  for (const auto& row : *rows) {
    if (!ids.contains(row.PluginID)) continue;
    auto g = granted.find(row.PluginID);
    if (g == granted.end()) {
      bool ok = false;
      auto perm = pluginreg::PluginPermissionsRepo().CheckPermission(ctx, db, row.PluginID, "schedule");
      if (!perm) {
        logging::L().Errorf("wasm sync: {} schedule permission check: {} — its schedules do not tick", row.PluginID,
                            perm.error());
      } else if (!perm->found || !perm->granted) {
        logging::L().Infof(
            "wasm sync: {} declares schedules but the \"schedule\" permission is not granted — they do not tick",
            row.PluginID);
      } else {
        ok = true;
      }
      g = granted.emplace(row.PluginID, ok).first;
    }
    if (!g->second) continue;
    // row and deps are captured by value because the loop outlives this call and its locals. Hooks
    // set later therefore reach only the loops of a later synchronisation.
    spawn("plugins.wasmSchedule", [this, loops, gen, row, deps] { runSchedule(loops, gen, row, deps); });
  }
}

// A zero Time stands for "nothing to wait for", and is also the answer while no database is set.
Time WasmRuntime::lastSaleCommit() {
  std::shared_ptr<db::DB> db;
  {
    std::lock_guard lk(mu_);
    db = db_;
  }
  if (!db) return Time{};
  return bus(db).LastSaleCompletedAt();
}

// Returns false only when a sleep was cut short, which ends the calling loop. The last sale is
// read again after each sleep, so a sale made meanwhile extends the wait.
bool WasmRuntime::waitOutSaleBurst(const Context& ctx, const ScheduleDeps& deps) {
  for (;;) {
    Time last = lastSaleCommit();
    if (last == Time{}) return true;
    nanoseconds left = std::chrono::duration_cast<nanoseconds>(last + kSaleQuiet - deps.now());
    // With a sale at +29 s and now at +30 s, left is 2 s. A value above 3 s means the sale lies in
    // the future, as after the clock is set back, and waiting on it could hold the tick for long.
    if (left <= nanoseconds::zero() || left > kSaleQuiet) return true;
    if (!deps.sleep(ctx, left)) return false;
  }
}

void WasmRuntime::runSchedule(const Context& loops, uint64_t gen, const pluginreg::PluginScheduleRow& row,
                              const ScheduleDeps& deps) {
  const std::string& id = row.PluginID;
  // The NUL keeps the two parts apart, so "ab" with "c" and "a" with "bc" give different keys. The
  // key carries no generation, so a tick still running from before a reload also blocks the new
  // loop's tick.
  const std::string key = id + std::string(1, '\0') + row.Event;
  for (;;) {
    // Never at start: the first tick comes one full wait after the loop begins.
    if (!deps.sleep(loops, seconds(row.EveryS) + deps.jitter(seconds(row.JitterS)))) return;
    // Taken before the wait for sales, so scheduled_at tells when the tick fell due and Timestamp
    // when it fired: +30 s and +34 s if sales held it back by four.
    Time due = deps.now();
    if (!waitOutSaleBurst(loops, deps)) return;
    {
      std::lock_guard lk(mu_);
      // The waits above can end just as a new synchronisation begins; this stops the old loop from
      // firing beside its successor.
      if (unsub_gen_ != gen) return;
    }
    if (loops.Done()) return;
    auto granted = deps.granted(loops, id);
    if (!granted) {
      logging::L().Errorf("wasm {} schedule {}: permission check: {} — tick skipped", id, row.Event, granted.error());
      // A failed check costs this tick only, and the loop tries again after a full wait. A clear
      // refusal below ends the loop until a later synchronisation starts one.
      continue;
    }
    if (!*granted) {
      logging::L().Infof("wasm {} schedule {}: \"schedule\" permission no longer granted — ticker stopped", id,
                         row.Event);
      return;
    }
    {
      std::lock_guard lk(busy_mu_);
      if (!sched_busy_.insert(key).second) {
        logging::L().Warnf("wasm {} schedule {}: previous tick still running — tick skipped", id, row.Event);
        continue;
      }
    }
    eventbus::Event e;
    e.ID = db::NewUUID().value_or("");
    e.Type = row.Event;
    e.Timestamp = deps.now();
    e.Payload = nlohmann::json{{"scheduled_at", FormatRFC3339UTC(std::chrono::floor<seconds>(due))}}.dump();
    e.Scheduled = true;
    // The tick runs as its own task, so a slow plug-in does not delay the loop's next wait. The
    // captured context still lets a reload or shutdown cancel it.
    spawn("plugins.wasmScheduleTick", [this, loops, id, key, e, deps] {
      struct done {
        WasmRuntime* rt;
        const std::string& key;
        // Clearing the mark in a destructor frees the schedule even if fire throws; a mark left
        // behind would make every later tick be skipped.
        ~done() {
          std::lock_guard lk(rt->busy_mu_);
          rt->sched_busy_.erase(key);
        }
      } release{this, key};
      deps.fire(loops, id, e);
    });
  }
}

}  // namespace cv::wasmrt
