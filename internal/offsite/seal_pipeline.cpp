// The streaming chain of an upload: the stripped copy, read through a
// 256 KiB buffer, compressed at gzip level 1 in a task of its own, handed
// through a bounded in-memory pipe to the sealing in the calling task. Memory
// stays small whatever the database size; a failure at either end ends both.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <thread>

#include "internal/base/oserror.h"
#include "internal/logging/logger.h"
#include "internal/offsite/sealed_file.h"
#include "internal/offsite/uploader.h"

namespace cv::offsite {

namespace {

constexpr size_t kReadBuffer = 262144;
constexpr size_t kPipeHolds = 1 << 20;

// One writer, one reader; each end closes with an error (or none) that the
// other end then sees.
class BytePipe {
 public:
  Status Write(std::string_view b) {
    std::unique_lock lock(mu_);
    while (!b.empty()) {
      cv_.wait(lock, [&] { return read_closed_ || buf_.size() < kPipeHolds; });
      if (read_closed_) return Fail(read_err_.value_or(Error("offsitebackup: pipe closed")));
      size_t k = std::min(b.size(), kPipeHolds - buf_.size());
      buf_.insert(buf_.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(k));
      b.remove_prefix(k);
      cv_.notify_all();
    }
    return Ok();
  }
  void CloseWrite(std::optional<Error> err) {
    std::lock_guard lock(mu_);
    write_closed_ = true;
    write_err_ = std::move(err);
    cv_.notify_all();
  }
  Result<size_t> Read(char* out, size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !buf_.empty() || write_closed_; });
    if (buf_.empty()) {
      if (write_err_) return Fail(*write_err_);
      return size_t{0};
    }
    size_t k = std::min(n, buf_.size());
    std::copy_n(buf_.begin(), k, out);
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(k));
    cv_.notify_all();
    return k;
  }
  void CloseRead(std::optional<Error> err) {
    std::lock_guard lock(mu_);
    read_closed_ = true;
    read_err_ = std::move(err);
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<char> buf_;
  bool write_closed_ = false, read_closed_ = false;
  std::optional<Error> write_err_, read_err_;
};

// Reads fd to its end into a gzip stream (level 1) written into the pipe.
std::optional<Error> compress(int fd, BytePipe& pipe) {
  z_stream z{};
  // 15 + 16: a gzip wrapper (RFC 1952) around the deflate stream.
  if (deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Error("offsitebackup: gzip unavailable");
  }
  std::vector<unsigned char> in(kReadBuffer), out(kReadBuffer);
  std::optional<Error> err;
  Source src = fdSource(fd);
  for (bool done = false; !done && !err;) {
    auto got = src(reinterpret_cast<char*>(in.data()), in.size());
    if (!got) {
      err = got.error();
      break;
    }
    done = *got == 0;
    z.next_in = in.data();
    z.avail_in = static_cast<uInt>(*got);
    do {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      int rc = deflate(&z, done ? Z_FINISH : Z_NO_FLUSH);
      if (rc == Z_STREAM_ERROR) {
        err = Error("offsitebackup: gzip failed");
        break;
      }
      size_t have = out.size() - z.avail_out;
      if (have > 0) {
        if (auto st = pipe.Write(std::string_view(reinterpret_cast<char*>(out.data()), have)); !st) {
          err = st.error();
          break;
        }
      }
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  return err;
}

}  // namespace

Status sealStream(int in, const Sink& dst, std::span<const unsigned char> key, const BackupID& id) {
  BytePipe pipe;
  std::thread gz([&] {
    bool closed = false;
    logging::RecoverAndLog("offsitebackup.upload.gzip", [&] {
      pipe.CloseWrite(compress(in, pipe));
      closed = true;
    });
    if (!closed) pipe.CloseWrite(Error("offsitebackup: compression stopped"));
  });
  Status sealed = Seal(dst, key, [&](char* buf, size_t n) { return pipe.Read(buf, n); }, id);
  pipe.CloseRead(sealed ? std::nullopt : std::optional<Error>(sealed.error()));
  gz.join();
  return sealed;
}

Result<int64_t> sealFile(const std::string& src, const std::string& dst, std::span<const unsigned char> key,
                         const BackupID& id) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Fail(OSError("open", src, errno));
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out < 0) {
    Error e = OSError("create", dst, errno);
    ::close(in);
    return Fail(e);
  }
  (void)::fchmod(out, 0600);  // an existing file keeps no wider mode; a failure shows at the write
  Status sealed = sealStream(in, fdSink(out), key, id);
  ::close(in);

  std::optional<Error> err;
  if (!sealed) err = sealed.error();
  if (::close(out) != 0 && !err) err = OSError("close", dst, errno);
  struct stat st{};
  if (!err && ::stat(dst.c_str(), &st) != 0) err = OSError("stat", dst, errno);
  if (err) {
    ::unlink(dst.c_str());
    return Fail(*err);
  }
  return static_cast<int64_t>(st.st_size);
}

}  // namespace cv::offsite
