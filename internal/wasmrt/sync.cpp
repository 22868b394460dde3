// Keeping the runtime in step with the plug-in registry, and the queue
// workers that run each plug-in's queued events.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>

#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/db/db.h"
#include "internal/eventbus/bus.h"
#include "internal/logging/logger.h"
#include "internal/pluginreg/entry_views_repo.h"
#include "internal/pluginreg/install_status_repo.h"
#include "internal/pluginreg/permissions_repo.h"
#include "internal/pluginreg/plugin_repo.h"
#include "internal/pluginreg/stalls_repo.h"
#include "internal/plugins/manifest/installed.h"
#include "internal/plugins/manifest/manifest.h"
#include "internal/wasmrt/runtime.h"
#include "internal/wasmrt/tcp_conns.h"
#include "internal/wasmrt/uploads.h"

namespace cv::wasmrt {

namespace {

using pluginreg::InstalledPluginRow;
using std::chrono::nanoseconds;

// Picks the hooks whose events Sync switches to blocking dispatch. The ".readers" ending counts
// only under "payment.", so "payment.card.readers" matches and "stock.readers" does not.
bool blockingHook(std::string_view e) {
  return e.ends_with(".authorize") || e.ends_with(".ask") || e.ends_with(".refund") ||
         (e.starts_with("payment.") && e.ends_with(".readers"));
}

std::string listText(const std::vector<std::string>& v) { return "[" + fmt::format("{}", fmt::join(v, " ")) + "]"; }

// An event withheld from AI is an expected outcome, so it is logged at debug level and does not
// fill the error log.
void logEventErr(const std::string& id, const std::string& type, const Error& err) {
  if (Is(err, eventbus::ErrEventWithheldFromAI)) {
    logging::L().Debugf("wasm {} handling {}: {}", id, type, err);
  } else {
    logging::L().Errorf("wasm {} handling {}: {}", id, type, err);
  }
}

// Returns true only when the stored state really changed. A row already broken, or a failed write,
// gives false, so Sync does not bump the bus generation for it.
bool markBroken(const Context& ctx, db::DB& db, const InstalledPluginRow& row) {
  if (row.InstallState == "broken") return false;
  if (auto st = pluginreg::PluginRepo().UpdatePluginInstallState(ctx, db, row.ID, "broken"); !st) {
    logging::L().Errorf("wasm sync: mark {} broken: {}", row.ID, st.error());
    return false;
  }
  return true;
}

// Does not look at the current state itself; Sync calls it only for rows listed as "broken".
bool markHealed(const Context& ctx, db::DB& db, const InstalledPluginRow& row) {
  if (auto st = pluginreg::PluginRepo().UpdatePluginInstallState(ctx, db, row.ID, "installed"); !st) {
    logging::L().Errorf("wasm sync: heal {}: {}", row.ID, st.error());
    return false;
  }
  logging::L().Infof("wasm sync: {} recovered — its module loaded again, install_state flipped back to 'installed'",
                     row.ID);
  return true;
}

// Marketplace installs (named by an install-status record) come back by
// themselves; plug-ins imported from a file need the file again.
std::pair<std::vector<std::string>, std::vector<std::string>> partitionBrokenByRecovery(
    const Context& ctx, db::DB& db, const std::vector<std::string>& failed) {
  auto records = pluginreg::InstallStatusRepo().List(ctx, db);
  if (!records) {
    logging::L().Errorf("wasm sync: list install-status records: {}", records.error());
    // With the records unreadable, every failed plug-in is reported as one that comes back by
    // itself. The result only shapes the log text in Sync.
    return {failed, {}};
  }
  std::set<std::string> listed;
  for (const auto& r : *records) {
    if (!r.PluginID.empty()) listed.insert(r.PluginID);
  }
  std::pair<std::vector<std::string>, std::vector<std::string>> out;
  // The first list holds those that come back by themselves, the second those that need their
  // file; both keep the order of failed.
  for (const auto& id : failed) (listed.contains(id) ? out.first : out.second).push_back(id);
  return out;
}

// The stopped plug-ins whose stall names the version installed now; the
// stall of a version since replaced goes. An unreadable list stops nobody.
std::map<std::string, pluginreg::PluginStall> stoppedVersions(const Context& ctx, db::DB& db,
                                                              const std::vector<InstalledPluginRow>& rows) {
  std::map<std::string, pluginreg::PluginStall> out;
  auto stalls = pluginreg::PluginStallsRepo().List(ctx, db);
  if (!stalls) {
    logging::L().Errorf("wasm sync: list stopped plugins: {}", stalls.error());
    return out;
  }
  for (auto& s : *stalls) {
    auto row = std::find_if(rows.begin(), rows.end(), [&](const InstalledPluginRow& r) { return r.ID == s.PluginID; });
    if (row != rows.end() && row->Version == s.Version) {
      // The key is copied before the stall is moved from, since a pair builds its first member
      // before its second.
      out.emplace(s.PluginID, std::move(s));
      continue;
    }
    // A stall whose plug-in is not among the rows is left stored. The rows arrive without the
    // cloud-hosted plug-ins, so absence here does not prove removal.
    if (row == rows.end()) continue;
    logging::L().Infof("wasm sync: {} was stopped as version {}; version {} starts afresh", s.PluginID, s.Version,
                       row->Version);
    // If clearing fails, the plug-in still starts this time, as it is not in the result; the old
    // record is met again at the next synchronisation.
    if (auto st = pluginreg::PluginStallsRepo().Clear(ctx, db, s.PluginID); !st) {
      logging::L().Errorf("wasm sync: clear the stop of {}: {}", s.PluginID, st.error());
    }
  }
  return out;
}

// The plug-ins whose manifest names hosts without "till" run in the cloud:
// the till lists them but does not run them.
std::vector<InstalledPluginRow> withoutCloudHosted(const Context& ctx, db::DB& db, std::vector<InstalledPluginRow> rows) {
  std::vector<InstalledPluginRow> out;
  for (auto& r : rows) {
    if (r.Runtime == "wasm") {
      auto m = plugins::manifest::InstalledManifest(ctx, db, r.ID);
      // Stays null when the manifest cannot be read, is absent or names no hosts, and such a
      // plug-in is kept. Hosts [cloud] drops the row, while [cloud till] keeps it.
      const auto* hosts = m && *m && (*m)->Hosts ? &*(*m)->Hosts : nullptr;
      if (hosts && !hosts->empty() && std::find(hosts->begin(), hosts->end(), "till") == hosts->end()) {
        logging::L().Infof("wasm sync: {} runs in the cloud (hosts {}), not on this till", r.ID, listText(*hosts));
        continue;
      }
    }
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

// The module file of an installed row, or an error when a part of the path
// could leave the plug-ins folder.
Result<std::string> ModulePath(const std::string& base, const InstalledPluginRow& row) {
  // One leading "./" is dropped before the check, so "./main.wasm" of acme 1.2.0 becomes
  // base/acme/1.2.0/main.wasm. The id and version become folder names too, so they are validated
  // along with the entry point.
  std::string entry = row.Entrypoint;
  if (entry.starts_with("./")) entry.erase(0, 2);
  if (!plugins::manifest::ValidatePluginID(row.ID) || !plugins::manifest::ValidatePluginVersion(row.Version) ||
      !plugins::manifest::RelativePathInside(entry)) {
    return Fail(Errorf("read module: entry point {} of {}@{} is not a file inside the plugin folder", entry, row.ID,
                       row.Version));
  }
  return (std::filesystem::path(base) / row.ID / row.Version / entry).string();
}

// Sync calls this with mu_ held, and it takes no lock on mu_ itself. The id must not refer to a
// key inside these maps, as the first erase would destroy it while it is still needed.
void WasmRuntime::unload(const std::string& id) {
  TCPConns().CloseAll(id);
  Uploads().CloseAll(id);
  modules_.erase(id);
  versions_.erase(id);
  warmed_.erase(id);
  has_net_.erase(id);
  has_tcp_.erase(id);
  event_gates_.erase(id);
  publish_rate_.Forget(id);
  log_rate_.Forget(id);
}

// The new table is built without the lock and swapped in whole, so readers under mu_ see either
// the old or the new one. If the list cannot be read, the old table stays.
void WasmRuntime::refreshTapEntries(const Context& ctx, db::DB& db) {
  auto entries = pluginreg::PluginEntryViewsRepo().ListPaymentEntries(ctx, db);
  if (!entries) {
    logging::L().Warnf("wasm: tap entries: {}", entries.error());
    return;
  }
  std::map<std::string, std::set<std::string>> table;
  for (const auto& e : *entries) {
    if (plugins::manifest::IsTapEntryConfig(e.ConfigJSON)) table[e.PluginID].insert(e.EntryKey);
  }
  std::lock_guard lk(mu_);
  tap_entries_ = std::move(table);
}

// Runs body on a thread of its own and counts it in running_, which Close waits on. It locks mu_
// to file the thread, so callers leave their own mu_ blocks before calling it.
void WasmRuntime::spawn(std::string name, std::function<void()> body) {
  {
    std::lock_guard lk(wg_mu_);
    // Counted before the thread exists; counting inside it would let Close see zero while a task
    // was about to start.
    ++running_;
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread t([this, name = std::move(name), body = std::move(body), done] {
    logging::RecoverAndLog(name, body);
    {
      std::lock_guard lk(wg_mu_);
      --running_;
    }
    wg_cv_.notify_all();
    // Must stay the thread's last act: the flag tells a later spawn that joining takes no real
    // time.
    done->store(true);
  });
  std::lock_guard lk(mu_);
  // Tasks that have ended are joined here, so ticks never pile up.
  for (auto it = workers_.begin(); it != workers_.end();) {
    // The join happens under mu_, so only flagged threads qualify. Joining one whose body still
    // wanted mu_ would deadlock.
    if (it->done->load()) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
  workers_.push_back({std::move(t), std::move(done)});
}

// One worker per subscribed plug-in takes its queue in order, one event at a time, until Pop
// returns nothing.
void WasmRuntime::startWorker(const std::string& id, uint64_t gen, std::shared_ptr<eventbus::EventQueue> queue,
                              Context drain) {
  spawn("plugins.wasmEventQueue", [this, id, gen, queue, drain] {
    while (auto e = queue->Pop()) {
      // Goes on popping instead of leaving, so the queue is emptied until Pop itself ends the
      // loop.
      if (drain.Done()) continue;  // shutting down: what is still queued is dropped
      nanoseconds wait;
      {
        std::lock_guard lk(mu_);
        if (unsub_gen_ != gen) continue;  // an older synchronisation's event
        wait = queue_wait_;
      }
      auto out = HandleEvent(drain, id, wait, *e);
      if (!out) logEventErr(id, e->Type, out.error());
    }
  });
}

// Brings modules, subscriptions and schedule loops in line with the registry. A null database or
// an unreadable plug-in list returns before anything is touched, so the running generation carries
// on.
void WasmRuntime::Sync(const Context& ctx, std::shared_ptr<db::DB> db) {
  if (!db) return;
  auto listed = pluginreg::PluginEntryViewsRepo().ListInstalledPlugins(ctx, *db);
  if (!listed) {
    logging::L().Errorf("wasm sync: list plugins: {}", listed.error());
    return;
  }
  std::vector<InstalledPluginRow> rows = withoutCloudHosted(ctx, *db, std::move(*listed));
  std::map<std::string, pluginreg::PluginStall> stopped = stoppedVersions(ctx, *db, rows);

  uint64_t gen;
  Context drain, loops;
  {
    std::lock_guard lk(mu_);
    // Workers, direct handlers and schedule loops each hold the number they were started with.
    // Once this moves from 4 to 5, those holding 4 drop what reaches them.
    gen = ++unsub_gen_;
    drain = drain_.first;
    // The previous generation's schedule loops end; this one's start below.
    sched_stop_();
    // As a child of drain, this context ends with Close, while the next synchronisation can end
    // the loops alone and leave drain running.
    auto fresh = WithCancel(drain);
    loops = fresh.first;
    sched_stop_ = fresh.second;
    db_ = db;
    // The ids that may stay loaded: wasm, active and not stopped. A plug-in dropped as
    // cloud-hosted is missing too, so a module it had loaded earlier is unloaded below.
    std::set<std::string> keep;
    for (const auto& r : rows) {
      if (r.Runtime == "wasm" && r.IsActive && !stopped.contains(r.ID)) keep.insert(r.ID);
    }
    // A plug-in retried, updated or removed since it was stopped starts
    // with no overruns against it.
    for (const auto& [id, stall] : stalled_) {
      if (!stopped.contains(id)) overruns_.Forget(id);
    }
    stalled_ = stopped;
    for (auto it = modules_.begin(); it != modules_.end();) {
      // The id is copied and the iterator moved on first, because unload erases this very entry.
      std::string id = (it++)->first;
      if (!keep.contains(id)) unload(id);
    }
    for (const auto& id : keep) {
      // Both flags stay false if the permissions cannot be read. Granted "net:payment_broker" and
      // one "tcp:" permission give net false and tcp true, since the broker alone does not count
      // as network access.
      bool net = false, tcp = false;
      if (auto perms = pluginreg::PluginPermissionsRepo().ListPermissions(ctx, *db, id)) {
        for (const auto& p : *perms) {
          if (!p.Granted) continue;
          if (p.Permission.starts_with("net:") && p.Permission != "net:payment_broker") net = true;
          if (p.Permission.starts_with("tcp:")) tcp = true;
        }
      }
      has_net_[id] = net;
      has_tcp_[id] = tcp;
    }
  }
  refreshTapEntries(ctx, *db);
  auto& b = bus(db);
  // Clears the previous generation's subscriptions before the loop below adds new ones; otherwise
  // a hook would be subscribed twice.
  b.ResetSubscribers();

  warmCompile(rows);
  std::vector<std::string> loaded, failed;
  bool changed = false;
  auto fail = [&](const InstalledPluginRow& row) {
    failed.push_back(row.ID);
    // markBroken stands left of the "||" so that it runs for every failure; the other way round,
    // the first change would skip all later writes.
    changed = markBroken(ctx, *db, row) || changed;
  };
  for (const auto& row : rows) {
    if (row.Runtime != "wasm" || !row.IsActive) continue;
    // A stopped plug-in joins neither loaded nor failed, so its install state is left as it is and
    // no schedule of its own starts.
    if (auto it = stopped.find(row.ID); it != stopped.end()) {
      logging::L().Warnf(
          "wasm sync: {} stays stopped: {} of its calls ran past their time limit within {} (the last, {}, at {}); a "
          "manager can retry it on the plug-ins page",
          row.ID, it->second.Overruns, FormatDuration(std::chrono::seconds(it->second.WindowS)), it->second.EventType,
          FormatRFC3339UTC(it->second.StalledAt));
      continue;
    }
    auto gate = InstalledEventGate(ctx, *db, row.ID);
    {
      std::lock_guard lk(mu_);
      // Set before Load, and set even when the manifest could not be read, so the previous
      // synchronisation's gate is not left standing.
      event_gates_[row.ID] = gate ? *gate : EventGate::kUnreadable;
    }
    if (!gate) {
      logging::L().Errorf("wasm load {}: read installed manifest: {}", row.ID, gate.error());
      fail(row);
      continue;
    }
    auto path = ModulePath(base_dir_, row);
    // A refused path never reaches Load; its error takes the same route as a failed load.
    Status st = path ? Load(row.ID, row.Version, *path) : Status(Fail(path.error()));
    if (!st) {
      logging::L().Errorf("wasm load {}: {}", row.ID, st.error());
      fail(row);
      continue;
    }
    auto hooks = pluginreg::PluginEntryViewsRepo().ListPluginHookEvents(ctx, *db, row.ID);
    if (!hooks) {
      logging::L().Errorf("wasm load {}: list hook events: {}", row.ID, hooks.error());
      fail(row);
      continue;
    }
    // A plug-in without hooks gets no queue or worker, yet still counts as loaded and can have
    // schedules.
    if (!hooks->empty()) {
      for (const auto& h : *hooks) {
        if (blockingHook(h)) b.SetEventMode(h, eventbus::DispatchBlocking);
      }
      const std::string id = row.ID;
      // The handler serves calls made directly through the bus and passes a zero wait, whereas the
      // queue worker passes queue_wait_. Its error is logged here and also returned to the caller.
      auto queue = b.SubscribeWithHandler(ctx, id, *hooks,
                                          [this, id, gen](const Context& c, const eventbus::Event& e) -> Result<std::string> {
                                            {
                                              std::lock_guard lk(mu_);
                                              // A call that reaches a replaced subscription
                                              // succeeds with an empty result and does not run the
                                              // plug-in.
                                              if (unsub_gen_ != gen) return std::string();
                                            }
                                            auto out = HandleEvent(c, id, nanoseconds::zero(), e);
                                            if (!out) logEventErr(id, e.Type, out.error());
                                            return out;
                                          });
      if (!queue) {
        logging::L().Errorf("wasm subscribe {}: {}", id, queue.error());
        fail(row);
        continue;
      }
      startWorker(id, gen, *queue, drain);
      logging::L().Infof("wasm plugin {} loaded, handling {}", id, listText(*hooks));
    }
    // Reached only after manifest, module, hook list and subscription have all succeeded, so a
    // broken plug-in is healed only once it works from end to end.
    loaded.push_back(row.ID);
    if (row.InstallState == "broken") changed = markHealed(ctx, *db, row) || changed;
  }
  // One bump covers all state changes of this pass; a pass that changed no install state causes
  // none here.
  if (changed) b.BumpGeneration();
  startSchedules(ctx, loops, gen, *db, loaded);

  if (!failed.empty()) {
    auto [refetch, imported] = partitionBrokenByRecovery(ctx, *db, failed);
    std::string suffix;
    if (!refetch.empty()) {
      suffix += fmt::format("; {} will be re-fetched from the marketplace automatically by the sync loop",
                            listText(refetch));
    }
    if (!imported.empty()) {
      suffix += fmt::format(
          "; {}: no marketplace listing to re-fetch from (file import) — re-import the plugin file on this till to "
          "recover",
          listText(imported));
    }
    logging::L().Errorf(
        "wasm sync: {} plugins loaded, {} failed {} — failed plugins are marked 'broken' until their files are "
        "restored{}",
        loaded.size(), failed.size(), listText(failed), suffix);
  } else if (!loaded.empty()) {
    logging::L().Infof("wasm sync: {} plugins loaded (0 failed)", loaded.size());
  }
}

// Cancels queued work and schedule loops, then waits for the running tasks until ctx ends. It does
// not wait beyond that deadline.
void WasmRuntime::Close(const Context& ctx) {
  std::shared_ptr<db::DB> db;
  {
    std::lock_guard lk(mu_);
    drain_.second();
    // A fresh pair replaces the cancelled one, so a later Sync hands out a live context.
    drain_ = WithCancel(Context::Background());
    db = db_;
  }
  if (db) bus(db).ResetSubscribers();
  std::unique_lock lk(wg_mu_);
  // The wait returns the condition's value even when ctx ends it, so tasks that finish right at
  // the deadline do not log an error.
  if (!wg_cv_.wait(lk, ctx.Token(), [&] { return running_ == 0; })) {
    logging::L().Errorf(
        "wasm: plugin event drainers were still running when the shutdown deadline passed; shutdown continues");
  }
}

}  // namespace cv::wasmrt
