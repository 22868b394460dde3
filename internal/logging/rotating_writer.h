#pragma once
// A log file rotated by size: the current file plus maxFiles-1 older ones
// ("<path>.1" newest to "<path>.<maxFiles-1>" oldest), each at most maxBytes.
// Files are owner-only (0600). Rotation never fails a write: a rename the file
// system refuses falls back to copy and truncate, and a file that cannot be
// reopened is retried on the next write. Thread-safe: one lock serialises
// writes, rotation and closing, so each write lands whole.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.h"
#include "internal/logging/writer.h"

namespace cv::logging {

class RotatingWriter final : public Writer {
 public:
  // How a file is moved to its rotated name (rename(2) semantics: 0 or -1 with errno).
  using RenameFunc = std::function<int(const char* from, const char* to)>;

  ~RotatingWriter() override;

  // Appends the bytes, rotating first when they would take a non-empty file
  // past the budget; a write longer than the budget is cut to it. Reports the
  // input's full length on success, or the count written and the error.
  std::pair<size_t, Status> WriteBytes(std::string_view bytes);
  // The log has nowhere to report its own failure.
  void Write(std::string_view bytes) override { (void)WriteBytes(bytes); }

  // Closes the current file; a later write opens it again.
  Status Close();

  const std::string& path() const { return path_; }

 private:
  friend Result<std::shared_ptr<RotatingWriter>> NewRotatingWriter(std::string, int64_t, int, RenameFunc);
  RotatingWriter(std::string path, int64_t max_bytes, int max_files, RenameFunc rename);

  Status OpenLocked();
  void RotateLocked();

  std::mutex mu_;
  const std::string path_;
  const int64_t max_bytes_;
  const int max_files_;
  const RenameFunc rename_;
  int fd_ = -1;
  int64_t size_ = 0;
};

// Creates the file's folder (owner-only, with its parents) and opens the file
// for appending. maxBytes and maxFiles must be above zero. rename is for tests;
// empty means rename(2).
Result<std::shared_ptr<RotatingWriter>> NewRotatingWriter(std::string path, int64_t max_bytes, int max_files,
                                                          RotatingWriter::RenameFunc rename = nullptr);

}  // namespace cv::logging
