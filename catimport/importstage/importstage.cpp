/*
 * Holds uploads as files in the temporary directory between preview and commit, each under a
 * random id and its owner, and grants the right to commit under a key to one holder at a time.
 * Taking an upload removes its entry and hands the file to the caller, who can put it back under
 * the same id. Files and reservations live in two process-wide tables, each with its own mutex. No
 * timer runs: old files are swept when another is registered, lapsed reservations when another is
 * asked for.
 */
#include "catimport/importstage/importstage.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "internal/base/hex.h"
#include "internal/base/oserror.h"
#include "internal/clock/clock.h"

namespace cv::importstage {

namespace {

constexpr size_t kChunk = 64 * 1024;

struct StagedEntry {
  std::string path;
  Time staged;
  std::string owner;
};

struct StagingRegistry {
  std::mutex mu;
  std::unordered_map<std::string, StagedEntry> entries;
};

// Never destroyed, so code that still runs while the process exits finds a valid table.
StagingRegistry& staging() {
  static auto* r = new StagingRegistry();
  return *r;
}

// The token tells holders of the same key apart: after a lapse the key may belong to someone else.
struct Reservation {
  uint64_t token;
  Time refreshed;
};

struct Reservations {
  std::mutex mu;
  std::unordered_map<std::string, Reservation> held;
  // Starts at 1 because token 0 marks a handle that holds nothing.
  uint64_t next_token = 1;
};

Reservations& reservations() {
  static auto* r = new Reservations();
  return *r;
}

bool allZero(const char* p, size_t n) {
  // Compares the block with itself shifted by one byte: if the first byte is 0 and each equals the
  // next, all are 0. For 0 0 5, the pair 0 0 is compared with 0 5 and differs.
  return n == 0 || (p[0] == 0 && std::memcmp(p, p + 1, n - 1) == 0);
}

Status writeAll(int fd, const char* p, size_t n, const std::string& path) {
  // write may take fewer bytes than offered, so the rest is offered again; a call interrupted by a
  // signal is repeated.
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Fail(OSError("write", path, errno));
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return Ok();
}

// Copies at most limit bytes; the count copied. Runs of zeros are skipped
// instead of written, so a copy takes no more disk than its original.
Result<int64_t> copyBounded(upload::Reader& in, int fd, const std::string& path, int64_t limit) {
  std::string buf(kChunk, '\0');
  int64_t total = 0;
  bool hole_at_end = false;
  while (total < limit) {
    // The last read is cut to what is left of the limit, so total can't pass it.
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(kChunk), limit - total));
    auto n = in.Read(std::span<char>(buf.data(), want));
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    if (allZero(buf.data(), *n)) {
      if (::lseek(fd, static_cast<off_t>(*n), SEEK_CUR) < 0) return Fail(OSError("seek", path, errno));
      hole_at_end = true;
    } else {
      if (auto st = writeAll(fd, buf.data(), *n, path); !st) return Fail(st.error());
      hole_at_end = false;
    }
    total += static_cast<int64_t>(*n);
  }
  // Seeking alone does not lengthen a file. After 64 KiB of data and 64 KiB of zeros it would
  // still be 64 KiB long without this call.
  if (hole_at_end && ::ftruncate(fd, static_cast<off_t>(total)) != 0) return Fail(OSError("truncate", path, errno));
  return total;
}

// The caller must hold r.mu. An entry exactly kStagedMaxAge old stays.
void sweepLocked(StagingRegistry& r, Time now) {
  for (auto it = r.entries.begin(); it != r.entries.end();) {
    if (now - it->second.staged > kStagedMaxAge) {
      ::unlink(it->second.path.c_str());
      it = r.entries.erase(it);
    } else {
      ++it;
    }
  }
}

// Binds a staged file to a fresh id; on error the file is deleted.
Result<std::string> registerStaged(std::string path, std::string_view owner) {
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    ::unlink(path.c_str());
    return Fail(Error("generate staged id: random source failed"));
  }
  std::string id = HexEncode(std::span<const unsigned char>(raw));

  StagingRegistry& r = staging();
  std::lock_guard lock(r.mu);
  const Time now = clock::Now();
  sweepLocked(r, now);
  r.entries[id] = StagedEntry{std::move(path), now, std::string(owner)};
  return id;
}

}  // namespace

Result<std::string> stageCatalogUploadFor(upload::ReadSeeker& upload, std::string_view owner) {
  if (auto st = upload.Seek(0); !st) return Fail(Wrap(st.error(), "seek upload for staging"));

  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) return Fail(Errorf("create staging file: {}", ec.message()));
  // mkostemps overwrites the six X in place, so path then holds the real name. The suffix length
  // tells it where the X end.
  std::string path = (dir / "cv-import-stage-XXXXXX.upload").string();
  int fd = ::mkostemps(path.data(), static_cast<int>(std::string_view(".upload").size()), O_CLOEXEC);
  if (fd < 0) return Fail(Wrap(OSError("create", path, errno), "create staging file"));

  // One byte more than allowed is copied, which tells an upload of exactly the cap, which is
  // accepted, from a longer one.
  auto copied = copyBounded(upload, fd, path, kStagingCap + 1);
  std::optional<Error> close_err;
  // Some file systems report a failed write only at close, so its result counts as much as the
  // copy's.
  if (::close(fd) != 0) close_err = OSError("close", path, errno);
  if (!copied || close_err) {
    ::unlink(path.c_str());
    return Fail(Errorf("stage upload: copy={} close={}", copied ? "<nil>" : copied.error().message(),
                       close_err ? close_err->message() : "<nil>"));
  }
  if (*copied > kStagingCap) {
    ::unlink(path.c_str());
    return Fail(Errorf("upload exceeds the {}-byte staging cap", kStagingCap));
  }

  return registerStaged(std::move(path), owner);
}

Result<std::string> stageCatalogUploadFileFor(const std::string& file, upload::ReadSeeker& upload,
                                              std::string_view owner) {
  // Anything that stands in the way of a second name leaves it to the copy,
  // which also says why a file over the cap is refused.
  struct stat st{};
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (!ec && ::stat(file.c_str(), &st) == 0 && st.st_size <= kStagingCap) {
    // A name of the same pattern as a copy's; a taken one is drawn again.
    for (int attempt = 0; attempt < 8; ++attempt) {
      unsigned char raw[6];
      if (RAND_bytes(raw, sizeof raw) != 1) break;
      std::string path =
          (dir / fmt::format("cv-import-stage-{}.upload", HexEncode(std::span<const unsigned char>(raw)))).string();
      // A hard link gives the same file a second name without copying it, and stays when the first
      // name is deleted. Across file systems it fails, which ends the loop and leads to the copy;
      // only a taken name is worth another draw.
      if (::link(file.c_str(), path.c_str()) == 0) return registerStaged(std::move(path), owner);
      if (errno != EEXIST) break;
    }
  }
  return stageCatalogUploadFor(upload, owner);
}

std::optional<std::string> takeStagedCatalogUploadFor(std::string_view id, std::string_view owner) {
  StagingRegistry& r = staging();
  std::lock_guard lock(r.mu);
  auto it = r.entries.find(std::string(id));
  // A wrong owner gets the same answer as an unknown id, and the entry stays for its real owner.
  if (it == r.entries.end() || it->second.owner != owner) return std::nullopt;
  std::string path = std::move(it->second.path);
  // With the entry gone, a second take of this id finds nothing and the sweep no longer touches
  // the file; deleting it is now up to the caller.
  r.entries.erase(it);
  return path;
}

void restageCatalogUploadFor(std::string_view id, std::string path, std::string_view owner) {
  StagingRegistry& r = staging();
  std::lock_guard lock(r.mu);
  // The age counts anew from here, not from the first staging.
  r.entries[std::string(id)] = StagedEntry{std::move(path), clock::Now(), std::string(owner)};
}

void discardStagedCatalogUploadFor(std::string_view id, std::string_view owner) {
  if (auto path = takeStagedCatalogUploadFor(id, owner)) ::unlink(path->c_str());
}

size_t discardAllStagedCatalogUploads() {
  std::unordered_map<std::string, StagedEntry> taken;
  {
    StagingRegistry& r = staging();
    std::lock_guard lock(r.mu);
    // The entries are moved out under the lock and the files deleted after it, so other requests
    // need not wait for the disk.
    taken.swap(r.entries);
  }
  for (const auto& [id, e] : taken) ::unlink(e.path.c_str());
  return taken.size();
}

CommitReservation::CommitReservation(CommitReservation&& other) noexcept
    : key_(std::move(other.key_)), token_(std::exchange(other.token_, 0)) {}

CommitReservation& CommitReservation::operator=(CommitReservation&& other) noexcept {
  if (this != &other) {
    // The reservation held so far is given up first; once its key and token are overwritten,
    // nothing could release it.
    releaseImportCommit(*this);
    key_ = std::move(other.key_);
    token_ = std::exchange(other.token_, 0);
  }
  return *this;
}

CommitReservation::~CommitReservation() { releaseImportCommit(*this); }

// False means that the reservation is lost. One past kReservationLapse can still be refreshed as
// long as no reserveImportCommit has dropped it.
bool CommitReservation::Refresh() {
  if (token_ == 0) return false;
  Reservations& r = reservations();
  std::lock_guard lock(r.mu);
  auto it = r.held.find(key_);
  if (it == r.held.end() || it->second.token != token_) return false;
  it->second.refreshed = clock::Now();
  return true;
}

std::optional<CommitReservation> reserveImportCommit(std::string_view key) {
  Reservations& r = reservations();
  std::lock_guard lock(r.mu);
  const Time now = clock::Now();
  // Lapsed entries go before the key is checked, so a holder that stopped refreshing does not
  // block it for good.
  for (auto it = r.held.begin(); it != r.held.end();) {
    if (now - it->second.refreshed > kReservationLapse) {
      it = r.held.erase(it);
    } else {
      ++it;
    }
  }
  std::string k(key);
  if (r.held.contains(k)) return std::nullopt;
  uint64_t token = r.next_token++;
  r.held.emplace(k, Reservation{token, now});
  return CommitReservation(std::move(k), token);
}

void releaseImportCommit(CommitReservation& reservation) {
  if (reservation.token_ == 0) return;
  Reservations& r = reservations();
  std::lock_guard lock(r.mu);
  auto it = r.held.find(reservation.key_);
  // Suppose token 1 lapses and the key is reserved again as token 2: releasing the old handle
  // finds 2 and leaves the new holder's entry alone.
  if (it != r.held.end() && it->second.token == reservation.token_) r.held.erase(it);
  reservation.token_ = 0;
}

Result<std::string> hashImportUpload(upload::ReadSeeker& upload) {
  if (auto st = upload.Seek(0); !st) return Fail(Wrap(st.error(), "seek upload to hash"));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return Fail(Error("hash upload: digest unavailable"));
  }
  std::string buf(kChunk, '\0');
  for (;;) {
    auto n = upload.Read(std::span<char>(buf.data(), buf.size()));
    if (!n) return Fail(Wrap(n.error(), "hash upload"));
    if (*n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), *n);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  // Rewinds the upload, so the next reader starts at its first byte.
  if (auto st = upload.Seek(0); !st) return Fail(Wrap(st.error(), "seek upload after hash"));
  return HexEncode(std::span<const unsigned char>(digest, len));
}

}  // namespace cv::importstage
