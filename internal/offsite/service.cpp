/*
 * Joins uploader, restorer and scheduler into one service and runs it: clean up, settle what an
 * earlier restore left behind, then do backup rounds until the context is cancelled. Two small
 * JSON notes beside the database carry a restore across a restart. One lets the next start write
 * an audit row for a restore that was applied; the other keeps a result until the cloud has
 * accepted it. Shared hands out a single service per live database, guarded by a mutex, and the
 * hook for a till leaving its shop looks up that same service.
 */
#include "internal/offsite/service.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "internal/audit/audit_repo.h"
#include "internal/base/oserror.h"
#include "internal/base/read_file.h"
#include "internal/base/text.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/clock/clock.h"
#include "internal/cloud/enrol/enrol.h"
#include "internal/config/config.h"
#include "internal/db/backups.h"
#include "internal/db/db.h"
#include "internal/db/restore.h"
#include "internal/logging/logger.h"
#include "internal/paths/paths.h"

namespace cv::offsite {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kNoteName = "cloud-restore-note.json";
constexpr std::string_view kUnreportedName = "cloud-restore-unreported.json";
// Bounds one report to the cloud. At start that call runs before the scheduler, so it also delays
// the first round.
constexpr auto kResultDeadline = 20s;

// A small file beside the database written whole (owner-only) or not at all.
Status writeBeside(std::string_view db_path, const std::string& target, const std::string& body) {
  // The temp file is in the target's own directory because rename replaces a file atomically only
  // within one filesystem. mkstemp writes the real name into tmp, which the later calls rely on.
  std::string tmp = paths::Join({paths::Dir(db_path), "cv-note-XXXXXX"});
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return Fail(OSError("create", tmp, errno));
  // Synced before the rename, so that a crash cannot leave the target name on a file whose bytes
  // never reached the disk. The chain stops at the first step that fails.
  bool ok = ::fchmod(fd, 0600) == 0 && fdSink(fd)(body) && ::fsync(fd) == 0;
  // Saved at once, because close may change errno.
  int err = errno;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), target.c_str()) != 0) {
    // With ok true it was the rename that failed, so its errno is the one to report. Otherwise
    // rename was not tried and err still holds the earlier cause.
    if (ok) err = errno;
    (void)::unlink(tmp.c_str());  // best effort: a stale temp is only disk
    return Fail(OSError("write", target, err));
  }
  return Ok();
}


// Whether the boot set the live database aside for a restore at or after t:
// the swap leaves the previous data as "pre-restore-<stamp>.db".
bool swappedSince(std::string_view db_path, Time t) {
  auto dir = db::BackupDir(db_path);
  if (!dir) return false;
  DIR* d = ::opendir(dir->c_str());
  if (!d) return false;
  // Rounded down so that a swap in the same second counts: a stamp of 12:00:05 is accepted for a t
  // of 12:00:05.7.
  const Time floor = std::chrono::floor<std::chrono::seconds>(t);
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (!n.starts_with("pre-restore-") || !n.ends_with(".db")) continue;
    n.remove_prefix(std::string_view("pre-restore-").size());
    n.remove_suffix(3);
    Time stamp{};
    if (db::parseBackupStamp(n, stamp) && stamp >= floor) found = true;
  }
  ::closedir(d);
  return found;
}

// A failed read, a missing value and a blank one all come back as an empty string.
std::string settingOr(Store& s, std::string_view key) {
  auto v = s.Get(Context(), key);
  return v && *v ? TrimmedCopy(**v) : std::string();
}

// Everything here is guarded by mu. The database is held weakly, so this state does not keep it
// open, and Shared can tell when it has gone or been replaced.
struct sharedState {
  std::mutex mu;
  std::shared_ptr<Service> svc;
  std::weak_ptr<db::DB> db;
  bool hooked = false;
};
sharedState& shared() {
  static sharedState s;
  return s;
}

// A till that leaves its cloud shop keeps no key of it, unless that is the
// key's only copy: the shared service's uploader forgets them.
class sharedStoreLeaving final : public enroll::StoreLeaving {
 public:
  void StoreLeft(std::string_view old_store) const override {
    // The pointer is copied under the lock and used after it is released. The copy keeps the
    // service alive, and Shared is not blocked while the uploader works.
    std::shared_ptr<Service> svc;
    {
      std::lock_guard lock(shared().mu);
      svc = shared().svc;
    }
    if (svc) svc->Uploader.StoreLeft(Context(), old_store);
  }
};

}  // namespace

// ---- the gate ----

GateState CheckGate(const Context& ctx, const config::Config& cfg, Store& settings, Time) {
  const auto m = enroll::Effective(cfg).Marketplace;
  // Enrolment needs all three values; one that is blank or only spaces counts as missing. This is
  // tested first, so a till that is not enrolled does not read the settings at all.
  if (TrimSpace(m.EndpointURL).empty() || TrimSpace(m.StoreID).empty() || TrimSpace(m.MerchantToken).empty()) {
    return GateState::GateNotEnrolled;
  }
  auto primary = settings.Get(ctx, "sync.primary_url");
  // A till that cannot tell whether it follows a main till makes no backup of the shop.
  if (!primary) {
    // A read that failed because the context was cancelled is not worth a warning.
    if (!ctx.Done()) logging::L().Warnf("offsitebackup: gate: read sync.primary_url: {}", primary.error());
    return GateState::GateNotMainTill;
  }
  // A stored but blank address means the same as none, so such a till is still treated as the main
  // one.
  if (*primary && !TrimSpace(**primary).empty()) return GateState::GateNotMainTill;
  return GateState::GateOpen;
}

// ---- the scheduler ----

void Scheduler::Wake() {
  std::lock_guard lock(mu_);
  // The flag outlives the notification: a wake that arrives during a round is seen by the next
  // wait, which then returns at once. Several wakes before that wait make one round.
  pending_ = true;
  cv_.notify_all();
}

void Scheduler::round(const Context& ctx, bool forced) {
  logging::RecoverAndLog("offsitebackup.round", [&] {
    // RoundFn, when set, takes the place of the uploader. An error is only logged, so the loop
    // goes on to the next interval.
    Status st = RoundFn ? RoundFn(ctx, forced) : U->Round(ctx, forced);
    if (!st && !ctx.Done()) logging::L().Warnf("offsitebackup: round: {}", st.error());
  });
}

void Scheduler::Run(const Context& ctx) {
  // Zero or negative settings fall back to 5 minutes for the first round and 1 hour between
  // rounds.
  const auto first = First > 0ns ? First : std::chrono::nanoseconds(5min);
  const auto every = Interval > 0ns ? Interval : std::chrono::nanoseconds(1h);
  auto next = std::chrono::steady_clock::now() + first;
  for (;;) {
    bool forced = false;
    {
      std::unique_lock lock(mu_);
      // Returns the predicate's value: true after a Wake, false when the time has come. Cancelling
      // the context's token ends the wait too, hence the check right after it.
      forced = cv_.wait_until(lock, ctx.Token(), next, [&] { return pending_; });
      if (ctx.Done()) return;
      pending_ = false;
    }
    // Runs without the lock, so Wake does not have to wait for a round to end.
    round(ctx, forced);
    // Counted from the end of the round, forced or not: with the 1 hour default, a round of 20
    // minutes puts the next start 80 minutes after the last.
    next = std::chrono::steady_clock::now() + every;
  }
}

// ---- the service ----

Service::Service(const config::Config& cfg, db::DB& db) : cfg_(cfg), db_(&db) {
  // The parts are tied together by raw pointers and by lambdas that hold this, so the service must
  // stay at one address. Settings and Cloud come first because the parts below point into them.
  // db_ does not keep the database alive.
  Settings = std::make_unique<DBStore>(db);
  Cloud = std::make_unique<HTTPCloud>(ConnFromConfig(cfg), NewCloudHTTP());
  auto store_id = StoreIDFromConfig(cfg);
  Uploader.DBPath = cfg.DBPath;
  Uploader.Settings = Settings.get();
  Uploader.Cloud = Cloud.get();
  Uploader.AppVersion = std::string(buildinfo::Version());
  Uploader.StoreID = store_id;
  Uploader.Gate = [this](const Context& ctx, Time t) { return CheckGate(ctx, cfg_, *Settings, t); };
  Scheduler.U = &Uploader;
  Restorer.DBPath = cfg.DBPath;
  Restorer.Cloud = Cloud.get();
  Restorer.StoreID = store_id;
  Restorer.LiveStoreID = store_id;
  // Read afresh on each call, so a changed setting is seen without building a new service.
  Restorer.Choice = [this] { return settingOr(*Settings, keys::kKeyInCloud); };
  Restorer.OnLinked = [this] {
    // Resume comes before the wake, so that the forced round finds the uploader already resumed.
    Uploader.resume(Context());
    Scheduler.Wake();
  };
  Restorer.BeforeStage = [this](const Context&) -> Status {
    auto snap = db::SnapshotWithAssets(*db_, cfg_.DBPath, paths::Join({cfg_.DataDir, "public", "assets"}));
    // The path decides: without a written snapshot the error stops the restore, so live data is
    // not replaced with no copy to go back to.
    if (snap.path.empty()) return Fail(snap.err ? *snap.err : Error("no safety backup was written"));
    return Ok();
  };
}

bool Service::HasKey() const { return static_cast<bool>(Uploader.Keys.Load(TrimmedCopy(Uploader.StoreID()))); }

GateState Service::Gate(const Context& ctx) { return CheckGate(ctx, cfg_, *Settings, clock::Now()); }

void Service::Run(const Context& ctx) {
  sweepLeftovers(cfg_.DBPath);
  // Must come before recordAppliedRestore, which may delete the note that this step reads to tell
  // whether the restore was staged.
  reportUnfinishedRestore();
  recordAppliedRestore();
  Scheduler.Run(ctx);
  Restorer.Cancel();
  // A restore still running after 5 s is let go: its context was cancelled above.
  (void)Restorer.WaitTimeout(5s);
}

void Service::recordAppliedRestore() {
  const std::string path = notePath(cfg_.DBPath);
  auto text = ReadFile(path);
  if (!text) return;
  // The staged copy is still waiting to be swapped in, so the note is kept for a later start.
  if (db::PendingRestore(cfg_.DBPath)) return;
  // From here on each return deletes the note through this destructor. A refused restore,
  // unreadable JSON or a failed insert is therefore not tried again. It refers to path, which is
  // declared earlier and so outlives it.
  struct Remove {
    const std::string& p;
    ~Remove() { (void)::unlink(p.c_str()); }  // a missing note is what was wanted
  } remove{path};
  if (db::RestoreRefused(cfg_.DBPath)) return;
  auto j = nlohmann::json::parse(*text, nullptr, false);
  // The parser is told not to throw; broken JSON gives a discarded value, which is not an object
  // and ends here.
  if (!j.is_object()) return;
  auto str = [&](const char* k) { return j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : std::string(); };
  auto staged = ParseRFC3339(str("staged_at"));
  // A note whose copy was never staged (the till stopped in between) records nothing.
  if (!staged || !swappedSince(cfg_.DBPath, staged->time)) return;
  const std::string at = FormatRFC3339UTC(clock::Now());
  nlohmann::json details = {{"backup_id", str("backup_id")}, {"taken_at", str("taken_at")}};
  // One row, written even when the till is stopped just after its start:
  // the note goes either way, and with it the only trace of the restore.
  auto st = audit::AuditRepo().InsertAudit(
      Context(), *db_, {.EntityType = "backup", .EntityID = "-", .Action = "cloud_restore_applied", .CreatedAt = at}, details);
  if (!st) logging::L().Warnf("offsitebackup: record the applied restore: {}", st.error());
}

void Service::reportUnfinishedRestore() {
  auto u = readUnreported(cfg_.DBPath);
  if (!u) return;
  // An empty outcome means the process stopped before a result was noted. One that is filled in is
  // a known result that the cloud has not accepted yet, and goes straight to the report below.
  if (u->outcome.empty()) {
    // The restore was on its way when the till stopped: its note (written
    // just before the staging) and the staged or swapped file tell whether
    // it got as far as the staging.
    bool staged = false;
    if (auto text = ReadFile(notePath(cfg_.DBPath))) {
      auto j = nlohmann::json::parse(*text, nullptr, false);
      auto str = [&](const char* k) { return j.is_object() && j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : std::string(); };
      auto at = ParseRFC3339(str("staged_at"));
      // The note may belong to an earlier restore, so its backup id must match, ignoring case and
      // outer spaces. Staged then means either a copy still waiting for the swap or a swap made
      // since staged_at.
      staged = ToLowerASCII(TrimmedCopy(str("backup_id"))) == ToLowerASCII(TrimmedCopy(u->backup_id)) && at &&
               (db::PendingRestore(cfg_.DBPath) || swappedSince(cfg_.DBPath, at->time));
    }
    u->outcome = staged ? "staged" : "failed";
    u->code = staged ? "" : "interrupted";
    logging::L().Warnf("offsitebackup: the cloud restore of backup {} stopped before it finished; telling the cloud "
                       "it {}",
                       u->backup_id, staged ? "was staged" : "did not finish");
    // Saved before the report is tried: the evidence used above can be gone by the next start, and
    // a failed report is then repeated from this file.
    if (auto st = writeUnreported(cfg_.DBPath, *u); !st) {
      logging::L().Warnf("offsitebackup: could not note the restore result: {}", st.error());
    }
  }
  // The file is removed only after the cloud has accepted the result; otherwise the next start
  // reports it again.
  if (reportUnreported(*Cloud, *u)) removeUnreported(cfg_.DBPath);
}

std::shared_ptr<Service> Shared(const config::Config& cfg, const std::shared_ptr<db::DB>& db) {
  if (!db) return nullptr;
  auto& s = shared();
  std::lock_guard lock(s.mu);
  // The same live database gets the existing service, and cfg is then not used. Another database,
  // or a service that was reset, leads to a new one.
  if (!s.svc || s.db.lock() != db) {
    auto svc = std::make_shared<Service>(cfg, *db);
    // Set here because the constructor has no shared_ptr to the service yet.
    svc->Restorer.Owner = svc;
    s.svc = std::move(svc);
    s.db = db;
  }
  // Registered once per process. The hook finds the current service on each call, so replacing svc
  // needs no second registration.
  if (!s.hooked) {
    s.hooked = true;
    enroll::UseStoreLeaving(std::make_shared<sharedStoreLeaving>());
  }
  return s.svc;
}

void resetSharedForTest() {
  // Declared outside the locked block, so that if this is the last reference the service is
  // destroyed after the mutex is released.
  std::shared_ptr<Service> old;
  {
    std::lock_guard lock(shared().mu);
    old = std::move(shared().svc);
    shared().db.reset();
  }
}

// ---- files ----

std::string notePath(std::string_view db_path) { return paths::Join({paths::Dir(db_path), kNoteName}); }

// staged_at is cut to whole seconds, 10:00:05.9 becoming 10:00:05. It is the time the next start
// compares with the stamps of files set aside.
Status writeNote(std::string_view db_path, std::string_view backup_id, std::string_view taken_at, Time staged_at) {
  nlohmann::ordered_json j = {{"backup_id", backup_id},
                              {"taken_at", taken_at},
                              {"staged_at", FormatRFC3339UTC(std::chrono::floor<std::chrono::seconds>(staged_at))}};
  return writeBeside(db_path, notePath(db_path), j.dump());
}

std::string unreportedPath(std::string_view db_path) { return paths::Join({paths::Dir(db_path), kUnreportedName}); }

Status writeUnreported(std::string_view db_path, const Unreported& u) {
  nlohmann::ordered_json j = {
      {"request_id", u.request_id}, {"backup_id", u.backup_id}, {"outcome", u.outcome}, {"code", u.code}};
  return writeBeside(db_path, unreportedPath(db_path), j.dump());
}

std::optional<Unreported> readUnreported(std::string_view db_path) {
  auto text = ReadFile(unreportedPath(db_path));
  if (!text) return std::nullopt;
  auto j = nlohmann::json::parse(*text, nullptr, false);
  auto str = [&](const char* k) { return j.is_object() && j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : std::string(); };
  Unreported u{.request_id = str("request_id"), .backup_id = str("backup_id"), .outcome = str("outcome"), .code = str("code")};
  // Broken JSON ends here as well, since each field that cannot be read becomes an empty string.
  // The file is deleted so that it is not looked at again on each start.
  if (TrimSpace(u.request_id).empty()) {
    // Nothing to tell the cloud about: a note that names no request.
    removeUnreported(db_path);
    return std::nullopt;
  }
  return u;
}

void removeUnreported(std::string_view db_path) {
  (void)::unlink(unreportedPath(db_path).c_str());  // a missing note is what was wanted
}

bool reportUnreported(Cloud& cloud, const Unreported& u) {
  auto [ctx, cancel] = WithTimeout(Context(), kResultDeadline);
  auto st = cloud.Result(ctx, u.request_id, u.outcome, u.code);
  cancel();
  if (!st) logging::L().Warnf("offsitebackup: could not report the restore result: {}", st.error());
  return static_cast<bool>(st);
}

// Deletes by name alone and does not ask whether a file is in use, which is why Run calls it
// before the scheduler starts.
void sweepLeftovers(std::string_view db_path) {
  auto dir = db::BackupDir(db_path);
  if (!dir) return;
  DIR* d = ::opendir(dir->c_str());
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    // The name must begin with "restore-", so the "pre-restore-" databases that swappedSince looks
    // for in this directory are left alone.
    bool restore = n.starts_with("restore-") && n.ends_with(".cvbk.part");
    bool copy = n.starts_with("offsite-") && (n.ends_with(".part") || n.ends_with(".part-journal"));
    if (restore || copy) (void)::unlink(paths::Join({*dir, n}).c_str());  // one that stays goes next start
  }
  ::closedir(d);
}

}  // namespace cv::offsite
