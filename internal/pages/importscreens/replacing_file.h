#pragma once
// A file written whole or not at all: the bytes go into a "cv-" temporary
// file beside the target, and only Commit, after every write, the flush to
// the disk and the close succeeded, renames it over the target. Until then,
// and after any failure, the old file stays as it was and the temporary file
// is removed. One writer owns one instance.

#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.h"

namespace cv::pages::importscreens {

class ReplacingFile {
 public:
  // Opens the temporary file in target's folder; the error names the folder.
  static Result<ReplacingFile> Create(std::string target);
  ReplacingFile(ReplacingFile&& o) noexcept;
  ReplacingFile& operator=(ReplacingFile&&) = delete;
  ReplacingFile(const ReplacingFile&) = delete;
  ReplacingFile& operator=(const ReplacingFile&) = delete;
  // Removes the temporary file unless it was committed.
  ~ReplacingFile();

  Status Write(std::string_view bytes);
  // Flushes, closes and renames over the target; the file cannot be written
  // afterwards, whatever the outcome.
  Status Commit();

  const std::string& target() const { return target_; }

 private:
  ReplacingFile(std::string target, std::string temp, int fd) : target_(std::move(target)), temp_(std::move(temp)), fd_(fd) {}
  void discard();

  std::string target_;
  std::string temp_;
  int fd_ = -1;
};

}  // namespace cv::pages::importscreens
