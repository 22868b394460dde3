/*
 * Prunes files kind by kind and reports what went as Results. Backups are listed, pruned and
 * listed again, in that order, because their count and bytes come from comparing the two listings.
 * Kinds owned by other stores are handed a cutoff time and report their own figures. An error
 * stays in the Result of its kind, so RunWith goes on to the next. CapBackups is a separate entry
 * point that cuts by total size instead of age or count.
 */
#include "internal/housekeeping/sweep.h"

#include <algorithm>
#include <unordered_set>

#include "internal/db/backups.h"

namespace cv::housekeeping {

namespace {

constexpr int kCapPercent = 25;
constexpr size_t kAlwaysKept = 3;

// Counts what the second listing no longer holds of the first, so a prune that
// reports nothing itself is still measured (and a file that vanished for
// another reason counts too).
Result difference(std::string_view db_path, const std::vector<db::BackupInfo>& before) {
  Result r{.Kind = "backups"};
  auto after = db::ListBackups(db_path);
  if (!after) {
    r.Err = after.error();
    return r;
  }
  // Files are matched by name alone, so a backup that first appears in the second listing has no
  // effect on the figures.
  std::unordered_set<std::string> left;
  for (const auto& b : *after) left.insert(b.Name);
  for (const auto& b : before) {
    if (left.count(b.Name)) continue;
    ++r.Removed;
    r.Freed += std::max<int64_t>(b.Size, 0);
  }
  return r;
}

// With both limits at zero nothing is pruned, but the folder is still listed, so a listing error
// is reported even then.
Result sweepBackups(std::string_view db_path, Time now, int keep, std::chrono::nanoseconds max_age) {
  auto before = db::ListBackups(db_path);
  if (!before) return {.Kind = "backups", .Err = before.error()};
  if (max_age > std::chrono::nanoseconds::zero()) {
    // The prune takes whole days: 36 hours round down to 1, while 12 hours would give 0 and are
    // raised to 1.
    int days = static_cast<int>(std::max<int64_t>(1, std::chrono::floor<std::chrono::days>(max_age).count()));
    if (auto n = db::PruneBackupsOlderThan(db_path, days, now, {}); !n) {
      return {.Kind = "backups", .Err = n.error()};
    }
  }
  if (keep > 0) {
    if (auto st = db::PruneBackups(db_path, keep); !st) return {.Kind = "backups", .Err = st.error()};
  }
  return difference(db_path, *before);
}

Result external(std::string kind, const PruneFunc& prune, Time now, std::chrono::nanoseconds max_age) {
  Result r{.Kind = std::move(kind)};
  // Calling an empty std::function throws, so a missing pruner is skipped here. A zero age is
  // skipped too, since its cutoff would be now itself and cover everything older.
  if (!prune || max_age <= std::chrono::nanoseconds::zero()) return r;
  Pruned p = prune(now - max_age);
  r.Removed = p.Removed;
  r.Freed = p.Freed;
  r.Err = std::move(p.Err);
  return r;
}

}  // namespace

std::vector<Result> RunWith(std::string_view db_path, Time now, std::chrono::nanoseconds statutory_floor,
                            const Limits& limits, const Pruners& pruners) {
  std::vector<Result> out;
  out.push_back(sweepBackups(db_path, now, limits.BackupKeep, limits.BackupMaxAge));

  Result pre{.Kind = "pre_restore_copies"};
  if (auto p = db::PrunePreRestore(db_path, limits.PreRestoreKeep, limits.PreRestoreKeepAge, now, statutory_floor);
      !p) {
    pre.Err = p.error();
  } else {
    pre.Removed = p->Removed;
    pre.Freed = p->Freed;
  }
  out.push_back(std::move(pre));

  out.push_back(external("unsent_bug_reports", pruners.IssueReports, now, limits.IssueReportMaxAge));
  out.push_back(external("update_downloads", pruners.UpdateDownloads, now, limits.UpdateDownloadMaxAge));
  out.push_back(external("staged_uploads", pruners.StagedUploads, now, kStagedUploadMaxAge));
  return out;
}

Result CapBackups(std::string_view db_path, uint64_t free_bytes) {
  auto list = db::ListBackups(db_path);
  if (!list) return {.Kind = "backups", .Err = list.error()};
  // In 128 bits: a probe may report any 64-bit figure.
  unsigned __int128 total = 0;
  for (const auto& b : *list) total += static_cast<uint64_t>(std::max<int64_t>(b.Size, 0));
  // Deleting backups gives back their own bytes, so these count as space to share. With ten of 1
  // GB and 20 GB free the cap is 30 / 100 * 25 = 7.5 GB; the sum passes it at index 7, so seven
  // stay.
  unsigned __int128 cap = (static_cast<unsigned __int128>(free_bytes) + total) / 100 * kCapPercent;
  unsigned __int128 sum = 0;
  size_t kept = list->size();
  for (size_t i = 0; i < list->size(); ++i) {
    sum += static_cast<uint64_t>(std::max<int64_t>((*list)[i].Size, 0));
    // The sum has to run from the newest to the oldest, so this relies on the order of the
    // listing. The first three pass whatever their size, which means a cut leaves kept at 3 or
    // more.
    if (i >= kAlwaysKept && sum > cap) {
      kept = i;
      break;
    }
  }
  if (kept == list->size()) return {.Kind = "backups"};
  if (auto st = db::PruneBackups(db_path, static_cast<int>(kept)); !st) return {.Kind = "backups", .Err = st.error()};
  return difference(db_path, *list);
}

}  // namespace cv::housekeeping
