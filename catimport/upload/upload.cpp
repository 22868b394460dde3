/*
 * Serves an upload's bytes from memory or from a file descriptor under one contract: a short count
 * is no error, and 0 for a non-empty buffer means the end. Read and Seek share a position kept in
 * the object, while ReadAt leaves it alone. ReadFull and ReadFullAt loop over these calls, and
 * their caller must compare the count with the buffer size.
 */
#include "catimport/upload/upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/oserror.h"

namespace cv::upload {

const Error ErrEOF("EOF");

Result<size_t> MemoryUpload::Read(std::span<char> buf) {
  // Seek accepts positions past the end, so this test also keeps the subtraction below from
  // wrapping around.
  if (pos_ >= bytes_.size()) return size_t{0};
  size_t n = std::min(buf.size(), bytes_.size() - pos_);
  std::memcpy(buf.data(), bytes_.data() + pos_, n);
  pos_ += n;
  return n;
}

Status MemoryUpload::Seek(int64_t offset) {
  if (offset < 0) return Fail(Error("seek: negative position"));
  pos_ = static_cast<size_t>(offset);
  return Ok();
}

Result<size_t> MemoryUpload::ReadAt(std::span<char> buf, int64_t offset) const {
  if (offset < 0) return Fail(Error("read at a negative offset"));
  if (static_cast<uint64_t>(offset) >= bytes_.size()) return size_t{0};
  size_t at = static_cast<size_t>(offset);
  size_t n = std::min(buf.size(), bytes_.size() - at);
  std::memcpy(buf.data(), bytes_.data() + at, n);
  return n;
}

Result<std::unique_ptr<FileUpload>> FileUpload::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(OSError("open", path, errno));
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return Fail(OSError("stat", path, err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(Errorf("open {}: not a regular file", path));
  }
  // The constructor is private, out of reach of make_unique; from here the object owns the
  // descriptor.
  return std::unique_ptr<FileUpload>(new FileUpload(fd, static_cast<int64_t>(st.st_size), path));
}

FileUpload::~FileUpload() { ::close(fd_); }

Result<size_t> FileUpload::Read(std::span<char> buf) {
  // A failed read leaves pos_ where it was, so the same range can be read again.
  auto n = ReadAt(buf, pos_);
  if (n) pos_ += static_cast<int64_t>(*n);
  return n;
}

Status FileUpload::Seek(int64_t offset) {
  if (offset < 0) return Fail(Error("seek: negative position"));
  pos_ = offset;
  return Ok();
}

Result<size_t> FileUpload::ReadAt(std::span<char> buf, int64_t offset) const {
  if (offset < 0) return Fail(Error("read at a negative offset"));
  for (;;) {
    // pread takes its own offset and does not move the descriptor's, so parallel calls do not
    // disturb each other; one interrupted by a signal is repeated.
    ssize_t n = ::pread(fd_, buf.data(), buf.size(), offset);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Fail(OSError("read", path_, errno));
  }
}

Result<size_t> ReadFull(Reader& r, std::span<char> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = r.Read(buf.subspan(got));
    // The count of bytes already read is dropped here, though the stream has moved past them.
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    got += *n;
  }
  return got;
}

Result<size_t> ReadFullAt(const ReaderAt& r, std::span<char> buf, int64_t offset) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = r.ReadAt(buf.subspan(got), offset + static_cast<int64_t>(got));
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    got += *n;
  }
  return got;
}

}  // namespace cv::upload
