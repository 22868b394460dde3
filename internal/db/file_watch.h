#pragma once
// The data-folder watchdog: the database file and its lock file, examined every
// period, must still be the very files that were there when the server started.
// A deleted or replaced file trips it at once; a file that cannot be examined
// trips it on the third check in a row. Changes of size, time or content of the
// same file are fine. One task runs it; Check only reads file status.

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace cv::db {

class FileWatch {
 public:
  // Examines a path: 0 and the status, or the errno of the failure.
  using StatFunc = std::function<int(const std::string& path, struct stat* out)>;

  // One examination of every watched file.
  Status Check() const;

  // Checks every period (30 s when zero or less), the first one period after the
  // start, until the context ends (returning without a call) or a check fails:
  // then on_failure gets the error once and Run returns.
  void Run(const Context& ctx, std::chrono::nanoseconds period,
           const std::function<void(const Error&)>& on_failure) const;

  const std::vector<std::string>& paths() const { return paths_; }

 private:
  friend Result<FileWatch> NewFileWatch(std::string_view db_path, StatFunc stat);
  struct Identity {
    dev_t dev;
    ino_t ino;
  };
  std::vector<std::string> paths_;
  std::vector<Identity> infos_;
  StatFunc stat_;
};

// Watches the database file and ".corvane.lock" in its folder, fixing each
// file's identity now. A file missing now: "watch <path>: <cause>". stat is for
// tests; empty means stat(2).
Result<FileWatch> NewFileWatch(std::string_view db_path, FileWatch::StatFunc stat = nullptr);

}  // namespace cv::db
