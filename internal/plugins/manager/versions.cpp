#include "internal/plugins/manager/versions.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "internal/clock/clock.h"
#include "internal/db/uuid.h"
#include "internal/logging/logger.h"
#include "internal/pluginreg/entries_repo.h"
#include "internal/pluginreg/permissions_repo.h"
#include "internal/pluginreg/plugin_repo.h"
#include "internal/plugins/manager/persist.h"
#include "internal/plugins/permission_check.h"
#include "internal/plugins/manifest/entry_rules.h"
#include "internal/plugins/manifest/owners.h"
#include "internal/plugins/supervisor.h"
#include "internal/plugins/verify/code_gate.h"
#include "internal/plugins/verify/run_hosts.h"

namespace cv::plugins::manager {

const Error ErrVersionSourceMissing("plugin rollback: version source directory missing");

namespace {

namespace fs = std::filesystem;

Error wrapped(std::string text, const Error& cause) { return Errorw(text + ": " + cause.message(), {cause}); }
Error fsError(std::string_view what, const std::error_code& ec) { return Errorf("{}: {}", what, ec.message()); }

std::string tempName(const std::string& parent, std::string_view prefix) {
  auto r = db::RandomHex(8);
  return parent + "/" + std::string(prefix) + (r ? *r : std::to_string(clock::Now().time_since_epoch().count()));
}

// Copies a version tree: folders 0755, files with their own permission bits.
Status copyVersionFiles(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec) return Fail(fsError("create " + to, ec));
  for (fs::recursive_directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
    fs::path dest = fs::path(to) / fs::relative(it->path(), from);
    if (it->is_directory()) {
      fs::create_directories(dest, ec);
      if (ec) return Fail(fsError("create " + dest.string(), ec));
      fs::permissions(dest, fs::perms(0755), ec);
    } else {
      fs::copy_file(it->path(), dest, fs::copy_options::overwrite_existing, ec);
      if (ec) return Fail(fsError("copy " + it->path().string(), ec));
      fs::permissions(dest, fs::status(it->path()).permissions(), ec);
    }
    if (ec) return Fail(fsError("copy " + it->path().string(), ec));
  }
  if (ec) return Fail(fsError("walk " + from, ec));
  return Ok();
}

Status restoreLiveDirFromSnapshot(const std::string& snapshot, const std::string& live) {
  std::error_code ec;
  std::string parent = fs::path(live).parent_path().string();
  fs::create_directories(parent, ec);
  if (ec) return Fail(Errorf("failed to create plugin directory: {}", ec.message()));
  std::string tmp = tempName(parent, ".restore-");
  if (!fs::create_directory(tmp, ec) || ec) return Fail(Errorf("failed to create temp restore directory: {}", ec.message()));
  if (auto st = copyVersionFiles(snapshot, tmp); !st) {
    fs::remove_all(tmp, ec);
    return Fail(wrapped("failed to copy snapshot files", st.error()));
  }
  fs::rename(tmp, live, ec);
  if (ec) {
    fs::remove_all(tmp, ec);
    return Fail(Errorf("failed to move restored files into place: {}", ec.message()));
  }
  return Ok();
}

Time modTime(const fs::path& p) {
  struct stat st {};
  if (stat(p.c_str(), &st) != 0) return Time{};
  return Time{} + std::chrono::seconds(st.st_mtim.tv_sec) +
         std::chrono::duration_cast<Time::duration>(std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

Status checkIDAndVersion(std::string_view id, std::string_view version) {
  if (auto st = manifest::ValidatePluginID(id); !st) return st;
  return manifest::ValidatePluginVersion(version);
}

}  // namespace

std::function<void()> lockPluginTree(const std::string& base, std::string_view id) {
  static std::mutex table_mu;
  static std::map<std::string, std::unique_ptr<std::mutex>> table;
  std::string key = fs::path(base).lexically_normal().string() + '\0' + std::string(id);
  std::mutex* m;
  {
    std::lock_guard lock(table_mu);
    auto& slot = table[key];
    if (!slot) slot = std::make_unique<std::mutex>();
    m = slot.get();
  }
  m->lock();
  return [m] { m->unlock(); };
}

void sweepStaleTempDirs(const std::string& dir, std::string_view prefix, std::chrono::seconds max_age) {
  std::error_code ec;
  Time cutoff = clock::Now() - max_age;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->path().filename().string().starts_with(prefix) || !it->is_directory()) continue;
    Time t = modTime(it->path());
    if (t != Time{} && t <= cutoff) {
      std::error_code rm;
      fs::remove_all(it->path(), rm);
    }
  }
}

Result<std::vector<VersionInfo>> RollbackManager::GetVersionHistory(const Context& ctx, std::string_view id) const {
  if (auto st = manifest::ValidatePluginID(id); !st) return Fail(st.error());
  std::vector<VersionInfo> out;
  std::string versions = dir(id) + "/versions";
  std::error_code ec;
  if (!fs::exists(versions, ec)) return out;
  std::vector<fs::path> names;
  for (fs::directory_iterator it(versions, ec), end; !ec && it != end; it.increment(ec)) names.push_back(it->path());
  if (ec) return Fail(Errorf("failed to read plugin versions: {}", ec.message()));
  auto active = pluginreg::PluginRepo().GetActivePluginVersion(ctx, db_, id);
  if (!active) return Fail(wrapped("failed to get current version", active.error()));
  std::sort(names.begin(), names.end());
  for (const auto& p : names) {
    std::string name = p.filename().string();
    if (name.starts_with('.') || !fs::is_directory(p, ec)) continue;
    Time t = modTime(p);
    if (t == Time{}) continue;
    out.push_back({.Version = name, .InstalledAt = t, .Path = p.string(),
                   .IsActive = active->found && active->value == name});
  }
  return out;
}

bool RollbackManager::HasVersion(std::string_view id, std::string_view version) const {
  if (!checkIDAndVersion(id, version)) return false;
  std::error_code ec;
  return fs::is_regular_file(dir(id) + "/versions/" + std::string(version) + "/manifest.json", ec);
}

Status RollbackManager::StoreVersion(std::string_view id, std::string_view version, const std::string& source) const {
  if (auto st = manifest::ValidatePluginID(id); !st) return st;
  auto unlock = lockPluginTree(base_, id);
  auto st = storeVersion(id, version, source, {});
  unlock();
  return st;
}

Status RollbackManager::storeVersion(std::string_view id, std::string_view version, const std::string& source,
                                     const std::set<std::string>& protect) const {
  if (auto st = checkIDAndVersion(id, version); !st) return st;
  std::string versions = dir(id) + "/versions";
  std::string dest = versions + "/" + std::string(version);
  std::error_code ec;
  if (!source.empty() && fs::path(source).lexically_normal() != fs::path(dest).lexically_normal()) {
    auto status = fs::status(source, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return Fail(Errorf("plugin {} version {}: failed to check source {}: {}", id, version, source, ec.message()));
    }
    if (!fs::is_directory(status)) {
      return Fail(Errorw(fmt::format("plugin {} version {}: source {}: {}", id, version, source,
                                     ErrVersionSourceMissing.message()),
                         {ErrVersionSourceMissing}));
    }
    fs::create_directories(versions, ec);
    if (ec) return Fail(Errorf("failed to create versions directory: {}", ec.message()));
    std::string tmp = tempName(versions, ".store-");
    if (!fs::create_directory(tmp, ec) || ec) {
      return Fail(Errorf("failed to create temp version directory: {}", ec.message()));
    }
    std::error_code ignore;
    if (auto st = copyVersionFiles(source, tmp); !st) {
      fs::remove_all(tmp, ignore);
      return Fail(wrapped("failed to copy plugin files from " + source, st.error()));
    }
    fs::remove_all(dest, ec);
    if (ec) {
      fs::remove_all(tmp, ignore);
      return Fail(Errorf("failed to clear stale version directory: {}", ec.message()));
    }
    fs::rename(tmp, dest, ec);
    if (ec) {
      fs::remove_all(tmp, ignore);
      return Fail(Errorf("failed to move new version directory into place: {}", ec.message()));
    }
  } else {
    fs::create_directories(dest, ec);
    if (ec) return Fail(Errorf("failed to create version directory: {}", ec.message()));
  }
  logging::L().Infof("[Rollback] Stored version {} for plugin {}", version, id);
  if (auto st = cleanupOldVersions(id, protect); !st) {
    logging::L().Warnf("[Rollback] Failed to cleanup old versions: {}", st.error());
  }
  return Ok();
}

Status RollbackManager::cleanupOldVersions(std::string_view id, const std::set<std::string>& protect_in) const {
  auto installed = pluginreg::PluginRepo().GetInstalledPluginVersion(Context{}, db_, id);
  if (!installed) {
    return Fail(wrapped(fmt::format("installed version of {} unknown, keeping every snapshot", id), installed.error()));
  }
  std::set<std::string> protect = protect_in;
  if (installed->found) protect.insert(installed->value);
  std::string versions = dir(id) + "/versions";
  sweepStaleTempDirs(versions, ".store-", std::chrono::hours(1));
  sweepStaleTempDirs(dir(id), ".restore-", std::chrono::hours(1));
  std::error_code ec;
  std::vector<std::pair<std::string, Time>> candidates;
  size_t snapshots = 0;
  for (fs::directory_iterator it(versions, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.starts_with('.') || !it->is_directory()) continue;
    ++snapshots;
    if (protect.contains(name)) continue;
    if (Time t = modTime(it->path()); t != Time{}) candidates.emplace_back(name, t);
  }
  if (ec) return Fail(Errorf("read {}: {}", versions, ec.message()));
  if (snapshots <= max_versions_) return Ok();
  std::stable_sort(candidates.begin(), candidates.end(), [](auto& a, auto& b) { return a.second < b.second; });
  size_t excess = snapshots - max_versions_;
  for (size_t i = 0; i < std::min(excess, candidates.size()); ++i) {
    fs::remove_all(versions + "/" + candidates[i].first, ec);
    if (ec) return Fail(Errorf("failed to remove old version {}: {}", candidates[i].first, ec.message()));
  }
  return Ok();
}

Status RollbackManager::Rollback(const Context& ctx, std::string_view id, std::string_view target,
                                 std::string_view actor) const {
  return rollback(ctx, id, target, true, actor);
}

Status RollbackManager::rollback(const Context& ctx, std::string_view id, std::string_view target, bool snapshot,
                                 std::string_view actor) const {
  if (auto st = checkIDAndVersion(id, target); !st) return st;
  auto unlock = lockPluginTree(base_, id);
  struct Unlock {
    std::function<void()> f;
    ~Unlock() { f(); }
  } guard{unlock};
  std::string snap = dir(id) + "/versions/" + std::string(target);
  std::string live = dir(id) + "/" + std::string(target);
  std::error_code ec;
  if (!fs::is_directory(snap, ec)) return Fail(Errorf("target version {} not found for plugin {}", target, id));
  bool live_exists = fs::exists(live, ec);
  if (ec) return Fail(Errorf("failed to check live install dir for {}: {}", target, ec.message()));
  auto active = pluginreg::PluginRepo().GetActivePluginVersion(ctx, db_, id);
  if (!active) return Fail(wrapped("failed to get current version", active.error()));
  if (!active->found) return Fail(Errorf("plugin {} has no active version", id));
  const std::string from = active->value;
  if (from == target) return Fail(Errorf("plugin is already at version {}", target));
  std::ifstream in(snap + "/manifest.json", std::ios::binary);
  if (!in) return Fail(Errorf("failed to open manifest: open {}/manifest.json: {}", snap, std::strerror(errno)));
  auto parsed = manifest::ParseManifest(in);
  if (!parsed) return Fail(wrapped("failed to parse manifest", parsed.error()));
  const manifest::Manifest& m = *parsed;
  if (auto st = verify::RefuseOnTill(m); !st) return st;
  if (auto st = verify::RefuseCodeRuntime(m.Runtime); !st) return st;

  auto tx = db_.Begin(ctx);
  if (!tx) return Fail(wrapped("failed to begin transaction", tx.error()));
  namespace mf = manifest;
  for (const auto& st : {mf::validatePaymentEntryKeys(ctx, *tx, id, m.Entries),
                         mf::validatePageEntryKeys(ctx, *tx, id, m.Entries),
                         mf::validatePageEntryRoutes(ctx, *tx, id, m.Entries), mf::validatePageEntryIcon(m.Entries),
                         mf::validateImportEntrySource(m.Entries), mf::validatePageEntryUploads(m.Entries),
                         mf::validateButtonOpensView(m.Entries), mf::validateButtonEvents(id, m.Entries),
                         mf::validateLayoutPresetExclusivity(ctx, *tx, id, m.Entries),
                         mf::validateFiscalProvidesExclusivity(ctx, *tx, id, m.Provides),
                         mf::validateLayoutEntries(ctx, *tx, id, m.Entries),
                         verify::CheckNotRevoked(ctx, *tx, id, target)}) {
    if (!st) return Fail(wrapped(fmt::format("rollback to {} rejected", target), st.error()));
  }
  pluginreg::PluginRepo repo;
  if (auto st = repo.UpdatePluginVersion(ctx, *tx, id, target, m.Entrypoint, "installed"); !st) return st;
  if (IsProcessRuntime(m.Runtime)) {
    std::string digest = ProgramDigest(m, live_exists ? live : snap);
    if (auto st = tx->Exec(ctx, "UPDATE plugins SET installed_sha256 = ? WHERE id = ?", digest, id); !st) {
      return Fail(st.error());
    }
  }
  auto rows = entryRows(m);
  if (!rows) return Fail(rows.error());
  pluginreg::PluginEntriesRepo entries;
  if (auto st = entries.ReplacePluginEntries(ctx, *tx, id, *rows); !st) return st;
  if (auto st = mf::persistProvidesAndMarkets(ctx, *tx, id, m); !st) return st;
  if (auto st = persistSchedules(ctx, *tx, m); !st) return st;
  // Hooks and permissions are those of the version rolled back to: a hook or
  // grant of the newer version must not outlive it. Settings stay.
  auto hooks = hookRows(m);
  if (auto st = entries.InsertPluginHooks(ctx, *tx, hooks); !st) return st;
  if (auto st = entries.PrunePluginHooks(ctx, *tx, id, hooks); !st) return st;
  pluginreg::PluginPermissionsRepo perms;
  if (auto st = perms.InsertPluginPermissions(ctx, *tx, id, m.Permissions); !st) return st;
  if (auto st = perms.PrunePluginPermissions(ctx, *tx, id, m.Permissions); !st) return st;
  nlohmann::json data = {{"plugin_id", id}, {"from_version", from}, {"to_version", target},
                         {"rollback_reason", "user_requested"}};
  if (auto st = repo.InsertAuditBy(ctx, *tx, "plugin_rollback", id, actor, data, clock::Now()); !st) return st;
  bool restored = false;
  if (!live_exists) {
    if (auto st = restoreLiveDirFromSnapshot(snap, live); !st) {
      return Fail(wrapped(fmt::format("failed to restore live install dir for {} from snapshot", target), st.error()));
    }
    restored = true;
  }
  Status committed = beforeCommit ? beforeCommit() : Status{};
  if (committed) committed = tx->Commit();
  if (!committed) {
    if (restored) fs::remove_all(live, ec);
    return Fail(wrapped("failed to commit transaction", committed.error()));
  }
  std::string from_live = dir(id) + "/" + from;
  if (!snapshot) {
    logging::L().Infof("[Rollback] Not snapshotting {} of plugin {}: the caller discards it", from, id);
  } else if (fs::is_directory(from_live, ec)) {
    if (auto st = storeVersion(id, from, from_live, {std::string(target)}); !st) {
      logging::L().Warnf("[Rollback] Failed to store version {} for plugin {} after rolling back to {}: {}", from, id,
                         target, st.error());
    }
  }
  ForgetDenials(id);
  logging::L().Infof("[Rollback] Plugin {} rolled back from {} to {}", id, from, target);
  return Ok();
}

Status ReplaceVersionDir(const std::string& live, const std::function<Status(const std::string&)>& fill,
                         const std::function<Status()>& commit) {
  std::error_code ec;
  std::string parent = fs::path(live).parent_path().string();
  std::string aside;
  if (fs::exists(live, ec)) {
    aside = tempName(parent, ".old-");
    fs::rename(live, aside, ec);
    if (ec) return Fail(Errorf("set aside {}: {}", live, ec.message()));
  }
  auto put_back = [&] {
    std::error_code e;
    fs::remove_all(live, e);
    if (!aside.empty()) fs::rename(aside, live, e);
  };
  Status st = fill(live);
  if (st) st = commit();
  if (!st) {
    put_back();
    // The plug-in's own folder, when this refused first install of it left
    // it empty: a refused install leaves nothing behind.
    std::error_code e;
    fs::remove(parent, e);
    return st;
  }
  if (!aside.empty()) fs::remove_all(aside, ec);
  return Ok();
}

}  // namespace cv::plugins::manager
