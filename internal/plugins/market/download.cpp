/*
 * Fetches one package into its part file and hands it over only when the digest matches. Download
 * checks the request, then loops over attempts, and each asks downloadOnce to continue from the
 * size the part file has at that moment. There the response head opens the file and hashes what it
 * already holds, after which each chunk is written and hashed in step, so the digest covers the
 * whole file. PromoteToPermanent is a separate step for callers who keep the file.
 */
#include "internal/base/sha256.h"
#include "internal/plugins/market/download.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "internal/logging/logger.h"

namespace cv::plugins::market {

namespace fs = std::filesystem;

const Error ErrChecksumMismatch("checksum mismatch");

namespace {

// The server answered a range request with the whole file.
const Error errNoResume("range ignored");


// write may take fewer bytes than given, so what is left goes round again. An interruption by a
// signal is retried, and a write of 0 bytes counts as failure, which keeps the loop from spinning.
Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(Errorf("write: {}", std::strerror(errno)));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

// fd stays -1 until openPart opens the file, and downloadOnce reads that as no file opened yet.
struct PartFile {
  int fd = -1;
  ~PartFile() {
    if (fd >= 0) ::close(fd);
  }
};

// The part file opened for this attempt, the digest fed with what it
// already holds.
Status openPart(const std::string& path, int64_t offset, PartFile& f, SHA256Stream& md) {
  // A resumed file is opened without O_CREAT, so one that vanished since it was measured gives an
  // error instead of a file missing its start. O_APPEND puts new bytes at the end.
  f.fd = offset > 0 ? ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC | O_NOFOLLOW)
                    : ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (f.fd < 0) return Fail(Errorf("failed to open part file: {}", std::strerror(errno)));
  if (offset == 0) return Ok();
  char buf[64 << 10];
  for (off_t at = 0;;) {
    ssize_t n = ::pread(f.fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Errorf("failed to hash existing content: {}", std::strerror(errno)));
    if (n == 0) return Ok();
    md.Update(std::string_view(buf, static_cast<size_t>(n)));
    at += n;
  }
}

Result<DownloadResult> downloadOnce(const Context& ctx, const DownloadManager& m, const DownloadRequest& req,
                                    const std::string& path, int64_t offset, int64_t cap) {
  for (;;) {
    SHA256Stream md;
    PartFile part;
    int64_t got = 0;
    netaccess::Request hr{.method = "GET", .url = req.URL};
    if (offset > 0) hr.headers.push_back({"Range", fmt::format("bytes={}-", offset)});
    // The cap is for the whole file: with a cap of 1000 and 300 bytes held, this answer may bring
    // 700.
    hr.max_response_body = static_cast<size_t>(std::max<int64_t>(0, cap - offset));
    hr.on_head = [&](int status, const std::vector<netaccess::Header>&) -> Result<void> {
      // Refused at the head, before a byte is written: a whole body appended to the bytes already
      // held would ruin the file.
      if (offset > 0 && status != 206) return Fail(errNoResume);
      return openPart(path, offset, part, md);
    };
    hr.body_sink = [&](std::string_view chunk) -> Result<void> {
      if (auto st = writeAll(part.fd, chunk); !st) return st;
      md.Update(chunk);
      got += static_cast<int64_t>(chunk.size());
      return {};
    };
    auto resp = m.Client.Do(ctx, hr);
    // Also taken when a server refuses the range outright, such as 416 for a part file that is
    // already complete. The next round has offset 0, where this is false, so the restart happens
    // once at most.
    bool ignored = offset > 0 && ((!resp && Is(resp.error(), errNoResume)) || (resp && resp->status != 206));
    if (ignored) {
      logging::L().Warnf("[Download] Server doesn't support resume for {}, starting from beginning", req.PluginID);
      std::error_code ec;
      fs::remove(path, ec);
      offset = 0;
      continue;
    }
    if (!resp) {
      return Fail(Wrap(resp.error(), part.fd < 0 ? "HTTP request failed" : "download interrupted"));
    }
    if (resp->status != 200 && resp->status != 206) return Fail(Errorf("unexpected status code: {}", resp->status));
    if (part.fd < 0) {
      if (auto st = openPart(path, offset, part, md); !st) return Fail(st.error());
    }
    logging::L().Infof("[Download] Downloaded {} bytes for {} (total: {})", got, req.PluginID, offset + got);
    std::string actual = md.HexSum();
    if (actual != req.ExpectedChecksum) {
      // What arrived is damaged: a try again starts from nothing rather
      // than from these bytes.
      if (part.fd >= 0) ::close(part.fd);
      // Marked as closed, or the destructor would close the same number again, which may by then
      // belong to another file.
      part.fd = -1;
      std::error_code rm;
      fs::remove(path, rm);
      return Fail(Errorw(fmt::format("{}: expected sha256:{}, got sha256:{}", ErrChecksumMismatch.message(),
                                     req.ExpectedChecksum, actual),
                         {ErrChecksumMismatch}));
    }
    // BytesDownloaded is the size of the file, not of this transfer: 300 held and 700 received
    // give 1000, with ResumedFrom 300.
    return DownloadResult{.FilePath = path, .ActualChecksum = actual, .BytesDownloaded = offset + got,
                          .ResumedFrom = offset, .Verified = true};
  }
}

bool isRetryable(const Error& e) {
  return !Is(e, ErrCanceled) && !Is(e, ErrDeadlineExceeded) && !Is(e, ErrChecksumMismatch);
}

// -1 means the size could not be read, as for a missing file; an empty file gives 0. Download
// starts at offset 0 for both.
int64_t partSize(const std::string& path) {
  std::error_code ec;
  auto n = fs::file_size(path, ec);
  return ec ? -1 : static_cast<int64_t>(n);
}

}  // namespace

std::string listingSegment(std::string_view id) {
  std::string out(id);
  for (char& c : out) {
    if (c == '/' || c == '\\' || c == ':') c = '-';
  }
  return out;
}

std::string DownloadManager::partFilePath(std::string_view plugin_id) const {
  return TmpDir + "/" + listingSegment(plugin_id) + ".part";
}

Status DownloadManager::CleanupPartFile(std::string_view plugin_id) const {
  std::error_code ec;
  fs::remove(partFilePath(plugin_id), ec);
  if (ec) return Fail(Errorf("remove part file: {}", ec.message()));
  return Ok();
}

Result<DownloadResult> DownloadManager::Download(const Context& ctx, const DownloadRequest& req) const {
  if (req.URL.empty()) return Fail(Error("download URL is required"));
  if (req.PluginID.empty()) return Fail(Error("plugin ID is required"));
  if (req.ExpectedChecksum.empty()) return Fail(Error("expected checksum is required"));
  const int64_t cap = req.MaxBytes > 0 ? req.MaxBytes : MaxBytes;
  std::error_code ec;
  fs::create_directories(TmpDir, ec);
  if (ec) return Fail(Errorf("create download tmp dir: {}", ec.message()));
  const std::string path = partFilePath(req.PluginID);
  if (int64_t have = partSize(path); have >= 0) {
    logging::L().Infof("[Download] Resuming download for {} from byte {}", req.PluginID, have);
  }
  std::optional<Error> last;
  int retries = 0;
  // With MaxRetries 5 and a RetryDelay of 2000 ms there are up to six attempts, with waits of 2,
  // 4, 6, 8 and 10 seconds between them.
  for (int attempt = 1;; ++attempt) {
    // Each attempt resumes from what the part file holds, also what a
    // failed attempt before it wrote.
    int64_t offset = std::max<int64_t>(0, partSize(path));
    auto r = downloadOnce(ctx, *this, req, path, offset, cap);
    if (r) return r;
    // A wait given up by its caller ends as such, whether the attempt
    // was in flight or between retries.
    if (ctx.Err()) return Fail(*ctx.Err());
    last = r.error();
    logging::L().Warnf("[Download] Attempt {} failed for {}: {}", attempt, req.PluginID, r.error());
    if (!isRetryable(r.error()) || retries >= MaxRetries) break;
    ++retries;
    auto delay = retries * RetryDelay;
    logging::L().Warnf("[Download] Retry {}/{} for {} after {}ms", retries, MaxRetries, req.PluginID, delay.count());
    if (!ctx.SleepFor(delay)) return Fail(*ctx.Err());
  }
  // The last error stays wrapped inside, so callers can still recognise a checksum mismatch with
  // Is.
  return Fail(Errorw(fmt::format("download failed after {} retries: {}", retries, last->message()), {*last}));
}

Status PromoteToPermanent(const std::string& part, const std::string& dir, const std::string& name) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Fail(Errorf("failed to create destination directory: {}", ec.message()));
  const std::string target = dir + "/" + name;
  // A rename fails across file systems, for one. Then a copy is made, and the part file goes only
  // after fsync on the copy succeeded.
  fs::rename(part, target, ec);
  if (ec) {
    ec.clear();
    fs::copy_file(part, target, fs::copy_options::overwrite_existing, ec);
    int fd = ec ? -1 : ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
    if (ec || fd < 0 || ::fsync(fd) != 0) {
      if (fd >= 0) ::close(fd);
      return Fail(Errorf("failed to promote file: {}", ec ? ec.message() : std::strerror(errno)));
    }
    ::close(fd);
    fs::remove(part, ec);
  }
  logging::L().Infof("[Download] Promoted {} to {}", part, target);
  return Ok();
}

}  // namespace cv::plugins::market
