/*
 * Keeps a signing device credential as a sealed JSON file. Save checks the JSON, seals it and
 * swaps the file in by rename; Load reads it back, opens the seal and calls Save itself when it
 * finds plain text. NewSigningDeviceCredentialStore picks the path and first moves a file over
 * from the legacy name. A sealed file that does not open is treated like a missing one, while read
 * and JSON errors are returned.
 */
#include "internal/fiscal/signing_device_credential.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "internal/logging/logger.h"
#include "internal/paths/paths.h"
#include "internal/secrets/keystore.h"

namespace cv::fiscal {

namespace {

constexpr std::string_view kPrefix = "signing device credential store: ";
constexpr size_t kMaxFile = 1 << 20;

Error storeError(std::string_view what, std::string_view why) {
  return Error(std::string(kPrefix) + std::string(what) + ": " + std::string(why));
}

// One line for a file that does not open, until one does again: the retry of
// the cloud would otherwise repeat it every time.
std::atomic<bool> unreadable_logged{false};

Status writeFile(const std::string& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(Error(std::strerror(errno)));
  Status st = Ok();
  size_t done = 0;
  // write may take only part of the bytes, and a signal may interrupt it before it takes any; both
  // cases continue from done.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      st = Fail(Error(std::strerror(errno)));
      break;
    }
    done += static_cast<size_t>(n);
  }
  // The mode given to open applies only to a file it creates, so a leftover temporary file needs
  // this to become 0600.
  if (st && ::fchmod(fd, 0600) != 0) st = Fail(Error(std::strerror(errno)));
  // Save renames this file over the good one, so the data has to reach the disk first.
  if (st && ::fsync(fd) != 0) st = Fail(Error(std::strerror(errno)));
  if (::close(fd) != 0 && st) st = Fail(Error(std::strerror(errno)));
  return st;
}

// A regular file, not a link to one.
Result<bool> regularFile(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return Fail(Error(std::strerror(errno)));
  }
  if (!S_ISREG(st.st_mode)) return Fail(Error("not a regular file"));
  return true;
}

}  // namespace

bool SigningDeviceCredentialStore::Exists() const {
  struct stat st {};
  return ::stat(path_.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

Status SigningDeviceCredentialStore::Save(const Context& ctx, std::string_view credential_json) const {
  auto j = nlohmann::json::parse(credential_json, nullptr, false);
  if (!j.is_object() || j.empty()) {
    return Fail(Error(std::string(kPrefix) + "refusing to store an empty credential"));
  }
  if (auto st = paths::MkdirAll(paths::Dir(path_), 0700); !st) return Fail(storeError("create dir", st.error().message()));
  // rename would replace a link without complaint, so one is refused beforehand; a missing file is
  // fine, because only the error counts here.
  if (auto kind = regularFile(path_); !kind) return Fail(storeError("write", kind.error().message()));
  std::string text;
  try {
    text = j.dump();
  } catch (const nlohmann::json::exception& e) {
    return Fail(storeError("encode", e.what()));
  }
  auto sealed = secrets::SealWithDefault(ctx, text);
  if (!sealed) return Fail(storeError("seal", sealed.error().message()));
  // In the same directory as the target, so the rename stays in one file system and readers see
  // the old file or the new one, not a half-written one.
  std::string tmp = path_ + ".tmp";
  if (auto st = writeFile(tmp, *sealed); !st) {
    ::unlink(tmp.c_str());
    return Fail(storeError("write", st.error().message()));
  }
  if (::rename(tmp.c_str(), path_.c_str()) != 0) {
    // Taken before unlink, which may change errno.
    std::string why = std::strerror(errno);
    ::unlink(tmp.c_str());
    return Fail(storeError("commit", why));
  }
  return Ok();
}

Result<SigningDeviceCredentialStore::Loaded> SigningDeviceCredentialStore::Load(const Context& ctx) const {
  auto kind = regularFile(path_);
  if (!kind) return Fail(storeError("read", kind.error().message()));
  if (!*kind) return Loaded{};
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return Loaded{};
    return Fail(storeError("read", std::strerror(errno)));
  }
  std::string bytes;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::string why = std::strerror(errno);
      ::close(fd);
      return Fail(storeError("read", why));
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
    // 1 << 20 is 1048576 bytes: a file of that size passes, and one byte more is refused.
    if (bytes.size() > kMaxFile) {
      ::close(fd);
      return Fail(storeError("read", "file too large"));
    }
  }
  ::close(fd);
  bool sealed = std::string_view(bytes).starts_with(secrets::kSealedPrefix);
  std::string text = bytes;
  if (sealed) {
    auto opened = secrets::OpenWithDefault(ctx, bytes);
    if (!opened) {
      if (!unreadable_logged.exchange(true)) {
        logging::L().Warnf("signing device credential store: {} does not open ({}); counted as none", path_,
                           opened.error());
      }
      return Loaded{};
    }
    text = std::move(*opened);
  }
  // Also reached for a plain file, so a later failure to open is logged again.
  unreadable_logged = false;
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !(j.is_object() || j.is_null())) {
    return Fail(storeError("decode", j.is_discarded() ? "not JSON" : "not a JSON object"));
  }
  // A JSON null is reported as found with empty text.
  if (j.is_null()) return Loaded{.json = "", .found = true};
  Loaded out{.json = j.dump(), .found = true};
  // {} is left alone because Save refuses it. A failed Save is logged, and the credential is still
  // returned.
  if (!sealed && !j.empty()) {
    // An older till kept it in the clear: sealed now, read as it was.
    if (auto st = Save(ctx, out.json); !st) logging::L().Warnf("signing device credential store: seal plain file: {}", st.error());
  }
  return out;
}

SigningDeviceCredentialStore NewSigningDeviceCredentialStore() {
  SigningDeviceCredentialStore store(paths::Data({"fiscal", "signing_device_credential.json"}));
  // An existing file wins, and the legacy one is then left where it is.
  if (store.Exists()) return store;
  std::string legacy = paths::Data({"fiscal", "tse_operational_credential.json"});
  struct stat st {};
  // A missing legacy file makes lstat fail and ends the chain quietly. After a failed move the
  // store is returned all the same. A plain file is moved unsealed; Load seals it when it reads
  // it.
  if (::lstat(legacy.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::rename(legacy.c_str(), store.path().c_str()) != 0) {
    logging::L().Warnf("signing device credential store: could not move legacy credential {} to {}: {}", legacy,
                       store.path(), std::strerror(errno));
  }
  return store;
}

}  // namespace cv::fiscal
