#include "internal/pages/importscreens/replacing_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "internal/base/oserror.h"

namespace cv::pages::importscreens {

namespace {

std::string folderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

Result<ReplacingFile> ReplacingFile::Create(std::string target) {
  std::string pattern = folderOf(target) + "/cv-" + baseOf(target) + "-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return Fail(OSError("create", folderOf(target), errno));
  // A file for the shop's own use, as any program of the account would make it.
  if (::fchmod(fd, 0644) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(name.data());
    return Fail(OSError("chmod", name.data(), err));
  }
  return ReplacingFile(std::move(target), std::string(name.data()), fd);
}

ReplacingFile::ReplacingFile(ReplacingFile&& o) noexcept
    : target_(std::move(o.target_)), temp_(std::move(o.temp_)), fd_(o.fd_) {
  o.fd_ = -1;
  o.temp_.clear();
}

ReplacingFile::~ReplacingFile() { discard(); }

void ReplacingFile::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
}

Status ReplacingFile::Write(std::string_view bytes) {
  if (fd_ < 0) return Fail(OSError("write", temp_, EBADF));
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(OSError("write", temp_, errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Status ReplacingFile::Commit() {
  if (fd_ < 0) return Fail(OSError("commit", temp_, EBADF));
  auto fail = [this](std::string_view op, int err) {
    Error e = OSError(op, temp_, err);
    discard();
    return Fail(e);
  };
  if (::fsync(fd_) != 0) return fail("fsync", errno);
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return fail("close", errno);
  if (::rename(temp_.c_str(), target_.c_str()) != 0) return fail("rename", errno);
  temp_.clear();
  // The rename itself reaches the disk with the folder; a failure here leaves
  // the new file in place, so it is not one of the save.
  if (int dir = ::open(folderOf(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    (void)::fsync(dir);  // see above: not one of the save
    ::close(dir);
  }
  return Ok();
}

}  // namespace cv::pages::importscreens
