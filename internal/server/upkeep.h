#pragma once
// The till's hourly upkeep: the daily database backup when the newest one is a
// day old, the check that it carries the shop's pictures, the free-space
// watch, the retention sweep (daily, or hourly while the disk is low) and the
// cap on the space backups take. Outcomes reach staff as remembered problems
// ("backup.daily_failed", "backup.daily_no_photos", "disk.low"), each raised
// once while it stays open and resolved when its condition clears.
//
// One Upkeep per housekeeping task, used by that task only.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/db/backups.h"
#include "internal/diskspace/diskspace.h"
#include "internal/housekeeping/schedule.h"
#include "internal/housekeeping/sweep.h"

namespace cv::db {
class DB;
}
namespace cv::tasks {
class Group;
}

namespace cv::server {

// The sweep's prune of the temporary files that uploads and imports left in
// the system's temporary folder.
housekeeping::Pruned pruneStagedUploads(Time cutoff);

struct UpkeepDeps {
  std::shared_ptr<db::DB> db;  // or none
  std::string db_path;
  std::string photo_dir;  // the data folder's "public/assets"
  // Replaceable for tests: the backup copy, the free-space probe and the
  // shop country's statutory archive minimum in days.
  std::function<db::SnapshotResult(db::DB&, std::string_view, std::string_view)> snapshot = db::SnapshotWithAssets;
  std::function<cv::Result<diskspace::Usage>(std::string_view)> probe = diskspace::Probe;
  std::function<cv::Result<int>(const Context&, db::DB*)> archive_min_days;
  housekeeping::Pruners pruners = {.StagedUploads = pruneStagedUploads};
};

class Upkeep {
 public:
  explicit Upkeep(UpkeepDeps deps);

  // One run: the daily backup (unless "CV_DOCS_SHOTS_NO_DAILY_BACKUP" is on),
  // then the disk watch and the sweeps.
  void Run(Time now);

  void runDailyBackupAt(Time now);
  void checkFreshBackup(const std::string& name);
  void runHousekeeping(Time now);
  void reportDiskLow(uint64_t free, uint64_t total, Time now);
  void sweepHousekeeping(Time now, bool low, uint64_t free, uint64_t total);

 private:
  UpkeepDeps deps_;
  housekeeping::Schedule schedule_;
  // The last error met checking the newest backup for pictures, so an hourly
  // repeat is written once.
  std::string photo_check_failure_;
};

// Logs a warning under the problem key unless one with that key is still open.
void raiseOnce(std::string_view key, std::string_view message);

// Whether the value is a true form ("1", "t", "T", "TRUE", "true", "True"), blanks aside.
bool docsShotsNoDailyBackup(std::string_view value);

// The statutory minimum archive retention of the shop's country in days:
// 3650 when no country is set or the country has no row.
cv::Result<int> resolveArchiveMinDays(const Context& ctx, db::DB* db);

// The housekeeping task: a first run 2 minutes after start, then one an hour
// (counted from the start) until ctx ends. Joins wg.
void startHousekeeping(const Context& ctx, tasks::Group& wg, UpkeepDeps deps);

}  // namespace cv::server
