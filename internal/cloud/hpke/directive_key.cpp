/*
 * Keeps one X25519 private key in a file and opens values sealed to its public half. The file, not
 * memory, is the state: load reads and checks it afresh for both Report and OpenSealed, and the
 * Store holds only the path, a lock and two flags that limit warnings. LoadOrCreate alone writes,
 * and only when load finds no file; an unusable file is an error and stays as it is. OpenSealed
 * judges the text's form first, then loads the key under the lock, compares key ids and leaves the
 * decryption to hpke::Open.
 */
#include "internal/cloud/hpke/directive_key.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cerrno>
#include <cstring>

#include "internal/base/base64.h"
#include "internal/base/hex.h"
#include "internal/base/oserror.h"
#include "internal/base/text.h"
#include "internal/cloud/hpke/hpke.h"
#include "internal/logging/logger.h"
#include "internal/paths/paths.h"

namespace cv::directivekey {

const Error ErrBadSealed("bad pin_sealed");
const Error ErrStaleKey("This PIN was sent to a till key that no longer exists. Set the PIN again.");
const Error ErrUnusable("directive key file is unusable");

namespace {

constexpr size_t kKeySize = 32;

// The key file's bytes, with the checks that keep a key nobody else may read;
// nothing when it does not exist, else a reason the file cannot serve.
Result<std::optional<std::string>> readKeyFile(const std::string& path, std::string& reason) {
  // O_NOFOLLOW makes a symlink at this path fail instead of being followed, and O_NONBLOCK keeps
  // the open from hanging on a FIFO before the S_ISREG check can refuse it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    // Only a missing file may count as "no key": LoadOrCreate answers that by writing a new key to
    // this path, so any other error must stay an error.
    if (errno == ENOENT) return std::optional<std::string>();
    reason = fmt::format("unreadable ({})", std::strerror(errno));
    return Fail(ErrUnusable);
  }
  struct stat st {};
  std::string bytes;
  bool ok = ::fstat(fd, &st) == 0;
  if (!ok) {
    reason = fmt::format("unreadable ({})", std::strerror(errno));
  } else if (!S_ISREG(st.st_mode)) {
    reason = "not a regular file";
    ok = false;
  } else if ((st.st_mode & 077) != 0) {
    // Mode 0640 leaves 040 after the mask and is refused; 0600 leaves 0 and passes.
    reason = fmt::format("readable by others (mode {:o})", st.st_mode & 0777);
    ok = false;
  } else {
    char buf[64];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        reason = fmt::format("unreadable ({})", std::strerror(errno));
        ok = false;
        break;
      }
      if (n == 0) break;
      bytes.append(buf, static_cast<size_t>(n));
      // Bounds the memory a wrong file can take: with full 64-byte reads the loop ends at 4160
      // bytes, and load then refuses the size.
      if (bytes.size() > 4096) break;
    }
    OPENSSL_cleanse(buf, sizeof buf);
  }
  ::close(fd);
  if (!ok) {
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return Fail(ErrUnusable);
  }
  return std::optional<std::string>(std::move(bytes));
}

}  // namespace

std::string KID(std::string_view public_key) { return SHA256Hex(public_key).substr(0, 16); }

Result<std::optional<std::string>> Store::load() {
  std::string reason;
  auto bytes = readKeyFile(path_, reason);
  if (bytes && *bytes && (*bytes)->size() != kKeySize) {
    reason = fmt::format("{} bytes, want {}", (*bytes)->size(), kKeySize);
    OPENSSL_cleanse((*bytes)->data(), (*bytes)->size());
    bytes = Fail(ErrUnusable);
  }
  if (bytes && *bytes && !hpke::PublicKeyOf(hpke::AsBytes(**bytes))) {
    reason = "not an X25519 key";
    OPENSSL_cleanse((*bytes)->data(), (*bytes)->size());
    bytes = Fail(ErrUnusable);
  }
  if (bytes) return bytes;
  // Warns once in the life of the Store; later calls still get the error with its reason.
  if (!warned_) {
    warned_ = true;
    logging::L().Warnf(
        "directive key file {} is unusable ({}): this till reports no directive key and cannot open PINs set from "
        "the cloud; the file is left in place",
        path_, reason);
  }
  // ErrUnusable goes along as the cause, so that Report can recognise it with Is although the
  // message differs.
  return Fail(Errorw(fmt::format("{}: {}: {}", ErrUnusable.message(), path_, reason), {ErrUnusable}));
}

Status Store::persist(const std::string& key) const {
  std::string dir = paths::Dir(path_);
  if (auto st = paths::MkdirAll(dir, 0700); !st) {
    return Fail(Errorw(fmt::format("directive key: create dir: {}", st.error()), {st.error()}));
  }
  // The temporary name is fixed, so the caller must hold mu_. It lies in the key's own folder
  // because rename cannot cross file systems.
  std::string tmp = paths::Join({dir, "cv-" + std::string(BaseName(path_)) + ".tmp"});
  auto writeFail = [&](const Error& e) {
    ::unlink(tmp.c_str());
    return Fail(Errorw(fmt::format("directive key: write: {}", e), {e}));
  };
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return writeFail(OSError("open", tmp, errno));
  // The mode given to open counts only for a file it creates; fchmod also covers a leftover one,
  // before the first key byte is written.
  Status written = ::fchmod(fd, 0600) == 0 ? WriteAll(fd, key) : Fail(OSError("chmod", tmp, errno));
  // Must come before the rename, or a power cut could leave the final name on an empty or partial
  // key.
  if (written && ::fsync(fd) != 0) written = Fail(OSError("fsync", tmp, errno));
  ::close(fd);
  if (!written) return writeFail(written.error());
  if (::rename(tmp.c_str(), path_.c_str()) != 0) {
    Error e = OSError("rename", tmp, errno);
    ::unlink(tmp.c_str());
    return Fail(Errorw(fmt::format("directive key: commit: {}", e), {e}));
  }
  // The rename itself survives a power cut only once the folder is on disk.
  if (int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); d >= 0) {
    // Only logged, since the rename has already taken effect and the key is in place.
    if (::fsync(d) != 0) {
      logging::L().Warnf("directive key: kept, but not yet on disk: {}", OSError("sync", dir, errno));
    }
    ::close(d);
  }
  return Ok();
}

Result<std::string> Store::LoadOrCreate() {
  // Held across load, generation and persist: otherwise two threads could both find no file, and
  // the second key would replace one already handed out.
  std::lock_guard lock(mu_);
  auto found = load();
  if (!found) return Fail(found.error());
  if (*found) return std::move(**found);
  std::string key(kKeySize, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), static_cast<int>(key.size())) != 1) {
    return Fail(Error("directive key: generate: crypto/rand: random source failed"));
  }
  auto pub = hpke::PublicKeyOf(hpke::AsBytes(key));
  if (!pub) return Fail(Error("directive key: generate: not an X25519 key"));
  if (auto st = persist(key); !st) {
    OPENSSL_cleanse(key.data(), key.size());
    return Fail(st.error());
  }
  logging::L().Infof("directive key created (kid {})", KID(*pub));
  return key;
}

std::optional<std::map<std::string, std::string>> Store::Report() {
  auto key = LoadOrCreate();
  if (!key) {
    // load has already warned about an unusable file. Other failures, such as a folder that cannot
    // be created, are logged here once; exchange lets a single thread through.
    if (!Is(key.error(), ErrUnusable) && !report_warned_.exchange(true)) {
      logging::L().Warnf("directive key not reported: {}", key.error());
    }
    return std::nullopt;
  }
  auto pub = hpke::PublicKeyOf(hpke::AsBytes(*key));
  OPENSSL_cleanse(key->data(), key->size());
  if (!pub) return std::nullopt;
  return std::map<std::string, std::string>{{"kid", KID(*pub)}, {"public_key", Base64Encode(*pub, kBase64URL)}};
}

Result<std::string> Store::OpenSealed(std::string_view sealed, std::string_view info, std::string_view aad) {
  auto parts = Split(sealed, '.');
  // Only the form is judged here: a key id of 16 characters that belongs to another key passes and
  // ends as ErrStaleKey below.
  if (parts.size() != 4 || parts[0] != "v1" || parts[1].size() != 16) return Fail(ErrBadSealed);
  auto enc = Base64Decode(parts[2], kBase64URL);
  if (!enc || enc->size() != kKeySize) return Fail(ErrBadSealed);
  auto ct = Base64Decode(parts[3], kBase64URL);
  if (!ct || ct->empty()) return Fail(ErrBadSealed);
  Result<std::optional<std::string>> key = std::optional<std::string>();
  {
    std::lock_guard lock(mu_);
    key = load();
  }
  if (!key || !*key) return Fail(ErrStaleKey);
  std::string priv = std::move(**key);
  auto pub = hpke::PublicKeyOf(hpke::AsBytes(priv));
  Result<std::string> out = Fail(ErrStaleKey);
  // The ids are compared as exact text, so an upper-case id does not match.
  if (pub && KID(*pub) == parts[1]) {
    out = hpke::Open(hpke::AsBytes(priv), hpke::AsBytes(*enc), hpke::AsBytes(info), hpke::AsBytes(aad),
                     hpke::AsBytes(*ct));
    if (!out) out = Fail(ErrStaleKey);
  }
  // Reached on success, on a foreign key id and on a failed open alike, so the private key is
  // wiped in each case.
  OPENSSL_cleanse(priv.data(), priv.size());
  return out;
}

}  // namespace cv::directivekey
