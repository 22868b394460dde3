#pragma once
// One housekeeping sweep over the kinds of files the till prunes itself, and
// the cap on the disk share of local backups. Keeps no state and logs nothing:
// every outcome comes back as a Result for the caller to log. Safe from any
// thread (the backup prunes serialise on the backups' own lock).

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace cv::housekeeping {

// The outcome of pruning one kind.
struct Result {
  std::string Kind;
  int Removed = 0;
  int64_t Freed = 0;  // bytes
  std::optional<Error> Err;
};

// A zero count or age switches that limit off.
struct Limits {
  int BackupKeep = 0;
  std::chrono::nanoseconds BackupMaxAge{0};
  int PreRestoreKeep = 0;
  std::chrono::nanoseconds PreRestoreKeepAge{0};
  std::chrono::nanoseconds IssueReportMaxAge{0};
  std::chrono::nanoseconds UpdateDownloadMaxAge{0};
};

// The prune of a kind that another store owns: everything older than the cutoff.
struct Pruned {
  int Removed = 0;
  int64_t Freed = 0;
  std::optional<Error> Err;
};
using PruneFunc = std::function<Pruned(Time cutoff)>;

// The stores that own the unsent issue reports, the update downloads and the
// staged uploads; an empty one, or one whose maximum age is zero, removes nothing.
struct Pruners {
  PruneFunc IssueReports;
  PruneFunc UpdateDownloads;
  PruneFunc StagedUploads;
};

// Staged uploads left behind by a crash go after this long, whatever the mode.
inline constexpr auto kStagedUploadMaxAge = std::chrono::hours(24);

// Five results, in the order "backups", "pre_restore_copies",
// "unsent_bug_reports", "update_downloads", "staged_uploads"; a failing kind
// does not stop the others. statutory_floor protects pre-restore copies
// younger than it, whatever the limits say.
std::vector<Result> RunWith(std::string_view db_path, Time now, std::chrono::nanoseconds statutory_floor,
                            const Limits& limits, const Pruners& pruners = {});

// Keeps the newest backups while their summed size stays within a quarter of
// (free bytes + the backups' own size), never fewer than three; deletes the rest.
Result CapBackups(std::string_view db_path, uint64_t free_bytes);

}  // namespace cv::housekeeping
