#pragma once
// How many days local backups are kept ("backup.retention_days"), read by the
// daily backup, the housekeeping sweep and the backup screens. Safe from any
// thread.

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace cv::db {
class DB;
}

namespace cv::settings {

inline constexpr int kDefaultBackupRetentionDays = 7;

// 7 when unset (or without a database), the stored whole number capped at
// 365, or an error for a stored value that is not a positive whole number:
// callers then skip pruning instead of guessing.
Result<int> BackupRetentionDaysChecked(const Context& ctx, db::DB* db);
// The same, with 7 whenever that read fails; for screens that only show it.
int BackupRetentionDays(const Context& ctx, db::DB* db);

}  // namespace cv::settings
