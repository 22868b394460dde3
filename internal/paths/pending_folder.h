#pragma once
// The folder a kind of waiting work lives in until it is delivered (the
// diagnostics batches, the issue reports): one subfolder an item, named by an
// id its owner checks, and files in them replaced whole or not at all. The
// start moves the folder into the data folder; it may be read from any thread.

#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.h"

namespace cv::paths {

class PendingFolder {
 public:
  explicit PendingFolder(std::string dir) : dir_(std::move(dir)) {}
  void Set(std::string dir);
  std::string Get() const;

 private:
  mutable std::mutex mu_;
  std::string dir_;
};

// Writes bytes as dir/name whole or not at all: into a "cv-" temporary file
// beside it (mode 0644), flushed to the disk, then renamed over the name. On
// a failure the old file stays as it was and no temporary file is left; the
// error is "<step> <path>: <reason>" (step "create", "write", "fsync",
// "close" or "rename").
Status ReplaceFile(const std::string& dir, std::string_view name, std::string_view bytes);

}  // namespace cv::paths
