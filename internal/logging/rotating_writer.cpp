#include "internal/logging/rotating_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "internal/base/oserror.h"
#include "internal/paths/paths.h"

namespace cv::logging {

namespace {

constexpr mode_t kFileMode = 0600;
constexpr mode_t kDirMode = 0700;

std::string Numbered(const std::string& path, int n) { return fmt::format("{}.{}", path, n); }

}  // namespace

RotatingWriter::RotatingWriter(std::string path, int64_t max_bytes, int max_files, RenameFunc rename)
    : path_(std::move(path)), max_bytes_(max_bytes), max_files_(max_files), rename_(std::move(rename)) {}

RotatingWriter::~RotatingWriter() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::shared_ptr<RotatingWriter>> NewRotatingWriter(std::string path, int64_t max_bytes, int max_files,
                                                          RotatingWriter::RenameFunc rename) {
  if (max_bytes <= 0 || max_files <= 0) {
    return Fail(Errorf("logging: invalid rotation budget {}×{}", max_files, max_bytes));
  }
  if (auto st = paths::MkdirAll(paths::Dir(path), kDirMode); !st) return Fail(Wrap(st.error(), "logging: create log dir"));
  if (!rename) rename = [](const char* from, const char* to) { return std::rename(from, to); };
  std::shared_ptr<RotatingWriter> w(new RotatingWriter(std::move(path), max_bytes, max_files, std::move(rename)));
  std::lock_guard lock(w->mu_);
  if (auto st = w->OpenLocked(); !st) return Fail(st.error());
  return w;
}

Status RotatingWriter::OpenLocked() {
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, kFileMode);
  if (fd < 0) return Fail(Wrap(OSError("open", path_, errno), "logging: open log file"));
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(Wrap(OSError("stat", path_, err), "logging: stat log file"));
  }
  fd_ = fd;
  size_ = st.st_size;
  return Ok();
}

std::pair<size_t, Status> RotatingWriter::WriteBytes(std::string_view bytes) {
  std::lock_guard lock(mu_);
  const size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(bytes.size()), max_bytes_));
  if (size_ > 0 && size_ + static_cast<int64_t>(n) > max_bytes_) RotateLocked();
  if (fd_ < 0) {
    if (auto st = OpenLocked(); !st) return {bytes.size(), st};
  }
  size_t done = 0;
  while (done < n) {
    ssize_t w = ::write(fd_, bytes.data() + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      int err = w < 0 ? errno : EIO;
      size_ += static_cast<int64_t>(done);
      return {done, Fail(OSError("write", path_, err))};
    }
    done += static_cast<size_t>(w);
  }
  size_ += static_cast<int64_t>(done);
  return {bytes.size(), Ok()};
}

void RotatingWriter::RotateLocked() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (max_files_ == 1) {
    // The log has nowhere to report its own failure: the next write tries again.
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) (void)::truncate(path_.c_str(), 0);
  } else {
    ::unlink(Numbered(path_, max_files_ - 1).c_str());
    for (int n = max_files_ - 2; n >= 1; --n) {
      // The log has nowhere to report its own failure: a gap in the numbered files is harmless.
      (void)rename_(Numbered(path_, n).c_str(), Numbered(path_, n + 1).c_str());
    }
    const std::string first = Numbered(path_, 1);
    if (rename_(path_.c_str(), first.c_str()) != 0 && errno != ENOENT) {
      // The file system refused the move (the file is held open elsewhere):
      // keep its content under the rotated name and empty it in place. It is
      // emptied even when the copy failed, so the size budget always holds.
      (void)paths::CopyFileContent(path_, first, {.mode = kFileMode, .limit = max_bytes_});
      // The log has nowhere to report its own failure: the next write tries again.
      (void)::truncate(path_.c_str(), 0);
    }
  }
  size_ = 0;
  OpenLocked().Ignore("a failure here is retried by the next write");
}

Status RotatingWriter::Close() {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return Ok();
  int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0) return Fail(OSError("close", path_, errno));
  return Ok();
}

}  // namespace cv::logging
