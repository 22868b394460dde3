#pragma once
// The data-folder lock: one server per data folder. An exclusive lock on the
// first byte of ".corvane.lock" beside the database, held for as long as the
// lock file stays open. The operating system drops it with the process, so a
// crashed server leaves only the file behind, never a stale lock. It excludes
// other processes; a process takes it once.

#include <string_view>

#include "internal/base/error.h"

namespace cv::db {

// Another process holds the lock: "data directory is already locked by another running instance".
extern const Error ErrDataDirLocked;

class DataDirLock {
 public:
  DataDirLock() = default;  // holds nothing
  DataDirLock(DataDirLock&& other) noexcept;
  DataDirLock& operator=(DataDirLock&& other) noexcept;
  DataDirLock(const DataDirLock&) = delete;
  DataDirLock& operator=(const DataDirLock&) = delete;
  ~DataDirLock();

  // Closes the lock file, which releases the lock; on an absent lock nothing happens.
  Status Release();

 private:
  friend Result<DataDirLock> AcquireDataDirLock(std::string_view db_path);
  explicit DataDirLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Creates the database's folder (owner-only) when missing and takes the lock in
// it without waiting. ErrDataDirLocked when another process holds it; the line
// "pid=<process id>" marks the holder in the file.
Result<DataDirLock> AcquireDataDirLock(std::string_view db_path);

// The lock file that belongs to a database path.
std::string LockFilePath(std::string_view db_path);

}  // namespace cv::db
