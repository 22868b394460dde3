/*
 * Does the till's recurring maintenance. Each run first takes the daily backup or checks the fresh
 * one, then probes the disk, sweeps old files when a sweep is due or space is low, caps the
 * backups and reports what is still low. The disk is judged last so that a warning describes the
 * state after clean-up. Failures are logged or raised as keyed problems instead of being returned,
 * so one failed step does not end the task. The sweep schedule and the last photo-check error live
 * in the Upkeep object, so one object must serve all runs of a task.
 */
#include "internal/server/upkeep.h"

#include <algorithm>
#include <cstdlib>
#include <map>

#include "internal/base/text.h"
#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/history/history_repo.h"
#include "internal/housekeeping/retention.h"
#include "internal/logging/logger.h"
#include "internal/paths/paths.h"
#include "internal/settings/backup_retention.h"
#include "internal/stagedupload/stagedupload.h"
#include "internal/tasks/group.h"

namespace cv::server {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kDailyFailed = "backup.daily_failed";
constexpr std::string_view kNoPhotos = "backup.daily_no_photos";
constexpr std::string_view kDiskLow = "disk.low";

constexpr auto kBackupEvery = 24h;
constexpr int kDefaultArchiveDays = static_cast<int>(history::kDefaultArchiveMinDays);
// The longest duration a signed 64-bit count of nanoseconds holds, in days.
constexpr int kMaxFloorDays = 106751;
// Used for the log text alone: CapBackups is not passed it and works out its own limit, so the two
// have to agree.
constexpr int kCapPercent = 25;

constexpr auto kFirstRun = 2min;
constexpr auto kUpkeepEvery = 1h;

// Whole megabytes, rounded down: 1 GiB gives 1024, anything under 1048576 bytes gives 0.
uint64_t MB(uint64_t bytes) { return bytes / 1048576; }

std::string baseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Backups go by count here: the newest three stay whatever their age, and the zero age switches
// the age rule off.
housekeeping::Limits lowDiskLimits() {
  return {.BackupKeep = 3,
          .BackupMaxAge = 0ns,
          .PreRestoreKeep = 1,
          .PreRestoreKeepAge = 24h,
          .IssueReportMaxAge = 24h,
          .UpdateDownloadMaxAge = 24h};
}

// Backups go by age alone here. A zero count sets no count rule, and a zero backup_max_age means
// no age pruning, which is what an unreadable setting leads to.
housekeeping::Limits normalLimits(std::chrono::nanoseconds backup_max_age) {
  return {.BackupKeep = 0,
          .BackupMaxAge = backup_max_age,
          .PreRestoreKeep = 3,
          .PreRestoreKeepAge = 24h * 30,
          .IssueReportMaxAge = 24h * 7,
          .UpdateDownloadMaxAge = 24h * 7};
}

}  // namespace

housekeeping::Pruned pruneStagedUploads(Time cutoff) {
  stagedupload::PruneResult r = stagedupload::PruneOlderThan(cutoff);
  return {.Removed = r.Removed, .Freed = r.Freed, .Err = std::move(r.Err)};
}

void raiseOnce(std::string_view key, std::string_view message) {
  if (logging::HasOpenProblem(key)) return;
  logging::L().WarnProblemf(key, "{}", message);
}

bool docsShotsNoDailyBackup(std::string_view value) { return IsTrueForm(TrimSpace(value)); }

cv::Result<int> resolveArchiveMinDays(const Context& ctx, db::DB* db) {
  if (!db) return kDefaultArchiveDays;
  auto days = history::resolveArchiveMinDays(ctx, *db);
  if (!days) return Fail(days.error());
  // Clamped as 64-bit before the cast, so a huge value cannot wrap in the int. 106751 days are
  // about 9.22329e18 ns, just under the signed 64-bit limit of about 9.22337e18; a negative value
  // becomes 0.
  return static_cast<int>(std::clamp<int64_t>(*days, 0, kMaxFloorDays));
}

Upkeep::Upkeep(UpkeepDeps deps) : deps_(std::move(deps)) {
  // Filled in here so that the sweep can call it without testing for an empty function.
  if (!deps_.archive_min_days) deps_.archive_min_days = resolveArchiveMinDays;
}

void Upkeep::Run(Time now) {
  // Read on every run, and unset counts as empty, so as off. Housekeeping follows either way, and
  // a backup written just before it is already on disk when space is measured.
  const char* docs = std::getenv("CV_DOCS_SHOTS_NO_DAILY_BACKUP");
  if (deps_.db && !docsShotsNoDailyBackup(docs ? docs : "")) runDailyBackupAt(now);
  runHousekeeping(now);
}

void Upkeep::runDailyBackupAt(Time now) {
  auto list = db::ListBackupsAt(deps_.db_path, now);
  if (list) {
    // Takes the first backup that was not uploaded as the newest own one, so it relies on the list
    // being ordered newest first. With 24 hours as the limit, one 23 hours old is only checked and
    // one 25 hours old leads to a new snapshot. A failed listing or an unknown age also leads to a
    // snapshot.
    auto own = std::find_if(list->begin(), list->end(),
                            [](const db::BackupInfo& b) { return !db::IsUploadedBackupName(b.Name); });
    if (own != list->end() && own->AgeKnown && now - own->EffectiveTime < kBackupEvery) {
      checkFreshBackup(own->Name);
      return;
    }
  }
  auto snap = deps_.snapshot(*deps_.db, deps_.db_path, deps_.photo_dir);
  // An empty path means nothing was written; a path together with an error means a backup without
  // its pictures. Returning here also skips the pruning below, so a failed backup costs no older
  // one.
  if (snap.path.empty()) {
    Error err = snap.err.value_or(Error("no backup written"));
    logging::Printf("[Backup] snapshot failed: {}", err);
    raiseOnce(kDailyFailed, fmt::format("[Backup] daily backup failed: {}", err));
    return;
  }
  logging::ResolveProblems(kDailyFailed);
  // Closed before the check below so that a new warning names the backup just written, not an
  // earlier one.
  logging::ResolveProblems(kNoPhotos);
  if (snap.err) {
    logging::L().WarnProblemf(kNoPhotos, "[Backup] daily backup has no photos ({}): {}", *snap.err,
                              baseName(snap.path));
  }
  logging::Printf("[Backup] daily snapshot: {}", snap.path);
  Context bg;
  auto days = settings::BackupRetentionDaysChecked(bg, deps_.db.get());
  if (!days) {
    logging::Printf("[Backup] not pruning old backups, retention setting unreadable: {}", days.error());
    return;
  }
  if (auto st = db::PruneBackupsOlderThan(deps_.db_path, *days, now, {}); !st)
    logging::L().Warnf("[Backup] pruning old backups: {}", st.error());
}

// A fresh backup proves that the daily one works, so its problem closes first. Of the three
// outcomes, missing photos raise the problem once, a check that failed leaves it as it stands, and
// a good check resolves it.
void Upkeep::checkFreshBackup(const std::string& name) {
  logging::ResolveProblems(kDailyFailed);
  db::PhotoCheck check;
  if (auto dir = db::BackupDir(deps_.db_path); !dir) {
    check.err = dir.error();
  } else {
    check = db::BackupLacksPhotos(*dir + "/" + name, deps_.photo_dir);
  }
  if (check.lacks) {
    raiseOnce(kNoPhotos, check.err ? fmt::format("[Backup] daily backup has no photos ({}): {}", *check.err, name)
                                   : fmt::format("[Backup] daily backup has no photos: {}", name));
    photo_check_failure_.clear();
    return;
  }
  if (check.err) {
    // Compared by text: the same error an hour later is silent, a different one is logged. The
    // other two outcomes clear the memory, so an error that comes back after them is logged again.
    if (check.err->message() == photo_check_failure_) return;
    photo_check_failure_ = check.err->message();
    logging::Printf("[Backup] check newest backup for photos: {}", *check.err);
    return;
  }
  logging::ResolveProblems(kNoPhotos);
  photo_check_failure_.clear();
}

void Upkeep::runHousekeeping(Time now) {
  std::string dir = paths::Dir(deps_.db_path);
  auto usage = deps_.probe(dir);
  // ErrNoProbe is passed over in silence; other probe errors are logged on each run.
  if (!usage && !Is(usage.error(), diskspace::ErrNoProbe)) {
    logging::Printf("[Housekeeping] free-space probe: {}", usage.error());
  }
  bool low = usage && diskspace::Low(usage->Free, usage->Total);
  if (schedule_.Due(now) || low) {
    sweepHousekeeping(now, low, usage ? usage->Free : 0, usage ? usage->Total : 0);
  }
  // A disk that cannot be probed never counts as low.
  if (!usage) {
    logging::ResolveProblems(kDiskLow);
    return;
  }
  // Measured again because the sweep may have freed space. If this probe fails, the cap is skipped
  // and an open disk.low stays as it is.
  auto again = deps_.probe(dir);
  if (!again) return;
  uint64_t free = again->Free, total = again->Total;
  housekeeping::Result cap = housekeeping::CapBackups(deps_.db_path, free);
  if (cap.Err) {
    logging::Printf("[Housekeeping] backup cap: {}", *cap.Err);
  } else if (cap.Removed > 0) {
    logging::Printf("[Housekeeping] backups over {}% of free space: removed {}, freed {} bytes", kCapPercent,
                    cap.Removed, cap.Freed);
    // Should this third probe fail, the report uses the figures from before the cap.
    if (auto after = deps_.probe(dir)) {
      free = after->Free;
      total = after->Total;
    }
  }
  reportDiskLow(free, total, now);
}

void Upkeep::reportDiskLow(uint64_t free, uint64_t total, Time) {
  // On a 100 GiB disk the floor is 5120 MB: 8 GiB free resolves the problem, 1 GiB raises it.
  // Exactly the floor counts as enough.
  uint64_t floor = diskspace::Floor(total);
  if (free >= floor) {
    logging::ResolveProblems(kDiskLow);
    return;
  }
  if (logging::HasOpenProblem(kDiskLow)) return;
  logging::L().WarnProblemf(kDiskLow, "[Housekeeping] disk almost full after clean-up: {} MB free of {} MB (floor {} MB)",
                            MB(free), MB(total), MB(floor));
}

void Upkeep::sweepHousekeeping(Time now, bool low, uint64_t free, uint64_t total) {
  // Counted before anything can fail: the next full sweep is a day away.
  schedule_.Ran(now);
  Context bg;
  // Stays at the default when there is no database or the lookup fails, so an error cannot shorten
  // how long pre-restore copies are kept.
  int floor_days = kDefaultArchiveDays;
  if (deps_.db) {
    if (auto days = deps_.archive_min_days(bg, deps_.db.get())) {
      floor_days = *days;
    } else {
      logging::Printf("[Housekeeping] resolve archive retention: {} (keeping pre-restore copies for {} days)",
                      days.error(), kDefaultArchiveDays);
    }
  }
  std::map<std::string, std::string> policy;
  for (auto& r : housekeeping::Retention()) policy.emplace(r.Kind, r.Policy);

  housekeeping::Limits limits;
  if (low) {
    limits = lowDiskLimits();
  } else {
    std::chrono::nanoseconds max_age{0};
    if (auto days = settings::BackupRetentionDaysChecked(bg, deps_.db.get())) {
      max_age = 24h * *days;
    } else {
      logging::Printf("[Housekeeping] backups: retention setting unreadable, no age pruning this run: {}", days.error());
    }
    limits = normalLimits(max_age);
  }
  // Written while disk.low is not open yet. reportDiskLow opens it later in the same run if space
  // is still short, which keeps the next hourly sweeps from repeating this line.
  if (low && !logging::HasOpenProblem(kDiskLow)) {
    logging::Printf("[Housekeeping] low disk: {} MB free of {} MB (floor {} MB) — pruning each kind to its minimum",
                    MB(free), MB(total), MB(diskspace::Floor(total)));
  }
  // Bounded again because a replaced archive_min_days does not go through the clamp in
  // resolveArchiveMinDays.
  auto floor = 24h * std::min(floor_days, kMaxFloorDays);
  for (const auto& r : housekeeping::RunWith(deps_.db_path, now, floor, limits, deps_.pruners)) {
    if (r.Err) {
      logging::Printf("[Housekeeping] {}: {}", r.Kind, *r.Err);
    } else if (r.Removed > 0) {
      logging::Printf("[Housekeeping] {}: removed {}, freed {} bytes (policy: {})", r.Kind, r.Removed, r.Freed,
                      policy[r.Kind]);
    }
  }
}

void startHousekeeping(const Context& ctx, tasks::Group& wg, UpkeepDeps deps) {
  // The lambda is mutable so that deps can be moved on into the one Upkeep, which lives as long as
  // the task and carries its state from run to run.
  wg.Go("server.housekeeping", [ctx, deps = std::move(deps)]() mutable {
    auto start = std::chrono::steady_clock::now();
    Upkeep upkeep(std::move(deps));
    if (!ctx.SleepFor(kFirstRun)) return;
    upkeep.Run(clock::Now());
    // The hourly ticks count from the task's start; a run that overran one
    // skips it, as a ticker drops the ticks nobody took.
    auto next = start + kUpkeepEvery;
    for (;;) {
      // With ticks at 1h, 2h and 3h after the start, a run that ends at 2h10 finds next at 1h or
      // 2h and moves it to 3h, so missed ticks are not made up in a burst.
      auto now = std::chrono::steady_clock::now();
      while (next <= now) next += kUpkeepEvery;
      if (!ctx.SleepFor(next - now)) return;
      upkeep.Run(clock::Now());
    }
  });
}

}  // namespace cv::server
