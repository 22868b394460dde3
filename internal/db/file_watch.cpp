/*
 * Records the device and inode of the database file and its lock file once, then compares them
 * with fresh stat results on a timer. NewFileWatch takes the baseline, Check makes one pass and
 * stops at the first failure, and Run repeats Check and decides which failures to tolerate.
 */
#include "internal/db/file_watch.h"

#include <cerrno>

#include <fmt/format.h>

#include "internal/base/oserror.h"
#include "internal/db/datadir_lock.h"

namespace cv::db {

namespace {

// Marks the failures Run may tolerate; Check attaches it only when stat fails with something other
// than ENOENT.
const Error errStatFailed("stat failed");

constexpr auto kDefaultPeriod = std::chrono::seconds(30);
constexpr int kUnreadableTolerance = 3;

}  // namespace

Result<FileWatch> NewFileWatch(std::string_view db_path, FileWatch::StatFunc stat) {
  FileWatch w;
  w.stat_ = stat ? std::move(stat) : [](const std::string& path, struct stat* out) {
    return ::stat(path.c_str(), out) == 0 ? 0 : errno;
  };
  w.paths_ = {std::string(db_path), LockFilePath(db_path)};
  for (const auto& path : w.paths_) {
    struct stat st{};
    if (int err = w.stat_(path, &st); err != 0) {
      Error cause = OSError("stat", path, err);
      return Fail(Errorw(fmt::format("watch {}: {}", path, cause), {cause}));
    }
    // Check pairs infos_[i] with paths_[i], so both must keep the same order and length.
    w.infos_.push_back({st.st_dev, st.st_ino});
  }
  return w;
}

Status FileWatch::Check() const {
  for (size_t i = 0; i < paths_.size(); ++i) {
    const std::string& path = paths_[i];
    struct stat st{};
    int err = stat_(path, &st);
    if (err == ENOENT) {
      return Fail(Errorf(
          "the till's file {} was deleted while the server was running — stopping so it does not serve from a "
          "deleted database (cv-docs#5049)",
          path));
    }
    if (err != 0) {
      Error cause = OSError("stat", path, err);
      return Fail(Errorw(fmt::format("the till's file {} became unreadable while the server was running ({}) — "
                                     "stopping so it does not serve from a deleted database (cv-docs#5049): {}",
                                     path, cause, errStatFailed),
                         {errStatFailed}));
    }
    // A file renamed over the path keeps the name but brings another inode; writing in place
    // changes neither number.
    if (st.st_dev != infos_[i].dev || st.st_ino != infos_[i].ino) {
      return Fail(Errorf(
          "the till's file {} was deleted or replaced while the server was running — stopping so it does not "
          "serve from a deleted database (cv-docs#5049)",
          path));
    }
  }
  return Ok();
}

void FileWatch::Run(const Context& ctx, std::chrono::nanoseconds period,
                    const std::function<void(const Error&)>& on_failure) const {
  if (period <= std::chrono::nanoseconds::zero()) period = kDefaultPeriod;
  // Unreadable checks in a row: counts 1 and 2 stay below the tolerance of 3 and continue, the
  // third is reported. Other errors skip the increment and are reported at once.
  int unreadable = 0;
  while (ctx.SleepFor(std::chrono::duration_cast<Context::Clock::duration>(period))) {
    auto st = Check();
    if (st) {
      unreadable = 0;
      continue;
    }
    // A file that cannot be examined may be a passing hiccup of the file
    // system (a network share reconnecting); a missing or foreign file is not.
    if (Is(st.error(), errStatFailed) && ++unreadable < kUnreadableTolerance) continue;
    if (on_failure) on_failure(st.error());
    return;
  }
}

}  // namespace cv::db
