/*
 * Obtains one symmetric key, caches it and uses it to turn short texts into prefixed Base64
 * strings and back. Load tries memory, then the key file, then the fetch callback, and only then
 * generates a key; a key from the last two goes through persist before it is cached. Seal and Open
 * work on a key passed in, while the WithDefault pair takes it from the process-wide store, so
 * SetDefault has to run before them. The mutex covers the cached key, the time of the last failure
 * and the fetch-in-progress flag, and is released only while the callback runs.
 */
#include "internal/secrets/keystore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>

#include "internal/base/base64.h"
#include "internal/base/oserror.h"
#include "internal/base/read_file.h"
#include "internal/clock/clock.h"
#include "internal/logging/logger.h"
#include "internal/paths/paths.h"

namespace cv::secrets {

// Callers tell these apart with Is. ErrKeyUnavailable and ErrCannotOpen are returned wrapped, with
// a detail after their text; ErrNoKeyStore and ErrNotSealed are returned bare.
const Error ErrKeyUnavailable("secrets: encryption key not available yet");
const Error ErrNoKeyStore("secrets: no key store registered (SetDefault not called)");
const Error ErrNotSealed("secrets: value is not sealed");
const Error ErrCannotOpen("secrets: cannot open sealed value");

namespace {

constexpr std::chrono::seconds kRetryAfter{30};
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

// Rounds to the nearest whole second, so 29.4 s prints as "29s" and 29.6 s as "30s".
std::string durationText(std::chrono::nanoseconds d) {
  auto s = std::chrono::duration_cast<std::chrono::duration<double>>(d).count();
  return fmt::format("{}s", static_cast<long long>(std::llround(s)));
}

Error randomError() { return Error("crypto/rand: random source failed"); }

// The key file as it stands: nothing when missing.
Result<std::optional<std::string>> readFile(const std::string& path) {
  auto r = ReadFile(path);
  if (!r) {
    // Only a missing file counts as "no key yet". Any other read error must stop Load, or it would
    // go on to replace a key that exists but can't be read just now.
    if (ErrnoOf(r.error()) == ENOENT) return std::nullopt;
    return Fail(Errorw(fmt::format("secrets: read key file: {}", r.error()), {r.error()}));
  }
  return std::optional<std::string>(std::move(*r));
}

// Keeps the key: a complete temporary file moved over the key file, so a
// crash leaves either no key file or a whole one.
Status persist(const std::string& path, std::string_view key) {
  if (auto st = paths::MkdirAll(paths::Dir(path), 0700); !st) {
    return Fail(Errorw(fmt::format("secrets: create key dir: {}", st.error()), {st.error()}));
  }
  std::string tmp = path + ".tmp";
  // Shared exit for failures before the rename: drops the temporary file and wraps the error. The
  // OSError argument is built before the call, so unlink can't disturb its errno.
  auto writeFail = [&](const Error& e) {
    ::unlink(tmp.c_str());
    return Fail(Errorw(fmt::format("secrets: write key file: {}", e), {e}));
  };
  // O_TRUNC discards what a crashed run may have left under this name, and O_NOFOLLOW makes the
  // open fail if the name is a symbolic link.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return writeFail(OSError("open", tmp, errno));
  // The mode given to open applies only to a newly created file and is subject to the umask; this
  // sets 0600 on a leftover file too.
  if (::fchmod(fd, 0600) != 0) {
    // errno is saved first because close may overwrite it.
    int e = errno;
    ::close(fd);
    return writeFail(OSError("chmod", tmp, e));
  }
  if (auto st = WriteAll(fd, key); !st) {
    ::close(fd);
    return writeFail(st.error());
  }
  // The bytes must reach the disk before the rename, otherwise a crash could leave the final name
  // on a file with incomplete contents.
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return writeFail(OSError("sync", tmp, e));
  }
  if (::close(fd) != 0) return writeFail(OSError("close", tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // Built before unlink, which may change errno.
    Error e = OSError("rename", tmp, errno);
    ::unlink(tmp.c_str());
    return Fail(Errorw(fmt::format("secrets: commit key file: {}", e), {e}));
  }
  return Ok();
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// The AES-256-GCM cipher for one operation.
Result<CipherCtx> newAEAD(std::string_view key, bool encrypt) {
  // Checked here because OpenSSL takes the key as a bare pointer and would read 32 bytes whatever
  // the real length.
  if (key.size() != kKeySize) return Fail(Errorf("secrets: key must be {} bytes, got {}", kKeySize, key.size()));
  CipherCtx c(EVP_CIPHER_CTX_new());
  if (!c) return Fail(Error("secrets: cipher: out of memory"));
  // Selects only cipher and direction. Seal and Open supply key and nonce in a second init call,
  // after the nonce length has been set.
  if (EVP_CipherInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1) {
    return Fail(Error("secrets: cipher: AES-256 unavailable"));
  }
  if (EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1) {
    return Fail(Error("secrets: gcm: nonce size refused"));
  }
  return c;
}

const unsigned char* u8(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* u8(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// The process's one key store, published by the start; the fetch of the main
// till's key it may need is handed to its constructor there.
std::atomic<std::shared_ptr<KeyStore>>& defaultStore() {
  // Atomic, so Default can run while SetDefault swaps the store; a caller keeps its own reference,
  // and the old store lives until the last one is dropped.
  static std::atomic<std::shared_ptr<KeyStore>> store;
  return store;
}

}  // namespace

KeyStore::KeyStore(std::string path, KeyFetch fetch, std::function<Time()> now)
    : path_(std::move(path)), fetch_(std::move(fetch)), now_(now ? std::move(now) : [] { return clock::Now(); }) {}

// Wipes only the cached key. Copies handed out by Load are the callers' to wipe, as
// SealWithDefault and OpenWithDefault do.
KeyStore::~KeyStore() { OPENSSL_cleanse(key_.data(), key_.size()); }

Result<std::string> KeyStore::Load(const Context& ctx) {
  std::unique_lock lock(mu_);
  if (!key_.empty()) return key_;
  // Comes before the back-off check, so a key file that appears after a failed fetch is used at
  // once.
  auto file = readFile(path_);
  if (!file) return Fail(file.error());
  if (*file) {
    if ((*file)->size() != kKeySize) {
      return Fail(Errorf("secrets: key file {} is {} bytes, want {} — refusing to use or overwrite it", path_,
                         (*file)->size(), kKeySize));
    }
    key_ = std::move(**file);
    return key_;
  }
  if (fetch_) {
    if (fetching_) return Fail(Errorw(fmt::format("{}: fetch from primary in progress", ErrKeyUnavailable), {ErrKeyUnavailable}));
    if (last_fail_) {
      auto since = now_() - *last_fail_;
      // Counted from the end of the failed attempt: after 29 s the call is still refused, at
      // exactly 30 s a new fetch starts.
      if (since < kRetryAfter) {
        return Fail(Errorw(fmt::format("{}: last fetch from primary failed {} ago, retrying after {}",
                                       ErrKeyUnavailable, durationText(since), durationText(kRetryAfter)),
                           {ErrKeyUnavailable}));
      }
    }
    // Set before the lock is released, so that a second caller arriving during the fetch sees it
    // and returns instead of fetching too.
    fetching_ = true;
    lock.unlock();
    auto got = fetch_(ctx);
    lock.lock();
    fetching_ = false;
    if (!got) {
      last_fail_ = now_();
      logging::L().Warnf("secrets: could not fetch plugin-settings key from primary: {} (retrying after {})",
                         got.error(), durationText(kRetryAfter));
      return Fail(Errorw(fmt::format("{}: {}", ErrKeyUnavailable, got.error()), {ErrKeyUnavailable, got.error()}));
    }
    // An empty answer without an error falls through to generateLocked, with the lock held again.
    if (*got) {
      std::string fetched = std::move(**got);
      if (fetched.size() != kKeySize) {
        last_fail_ = now_();
        return Fail(Errorw(fmt::format("{}: primary returned a {}-byte key, want {}", ErrKeyUnavailable,
                                       fetched.size(), kKeySize),
                           {ErrKeyUnavailable}));
      }
      // The key is cached only after it is on disk. If writing fails, the caller gets the error
      // and no key, and the back-off starts.
      if (auto st = persist(path_, fetched); !st) {
        last_fail_ = now_();
        OPENSSL_cleanse(fetched.data(), fetched.size());
        return Fail(st.error());
      }
      key_ = std::move(fetched);
      last_fail_.reset();
      return key_;
    }
  }
  return generateLocked();
}

// Expects the caller to hold mu_. Load keeps it from the empty-cache check to the assignment here,
// so two threads can't each generate a key.
Result<std::string> KeyStore::generateLocked() {
  std::string key(kKeySize, '\0');
  if (RAND_bytes(u8(key), static_cast<int>(key.size())) != 1) {
    return Fail(Errorw(fmt::format("secrets: generate key: {}", randomError()), {randomError()}));
  }
  if (auto st = persist(path_, key); !st) {
    OPENSSL_cleanse(key.data(), key.size());
    return Fail(st.error());
  }
  key_ = std::move(key);
  return key_;
}

std::string KeyFilePath() { return paths::Data({"secrets", "plugin_settings_key.bin"}); }

void SetDefault(std::shared_ptr<KeyStore> store) { defaultStore().store(std::move(store)); }
std::shared_ptr<KeyStore> Default() { return defaultStore().load(); }

Result<std::string> Seal(std::string_view key, std::string_view plaintext) {
  auto c = newAEAD(key, true);
  if (!c) return Fail(c.error());
  // Laid out as nonce, ciphertext, tag. A 2-byte text gives 12 + 2 + 16 = 30 bytes, hence 40
  // Base64 characters after the 10-character prefix.
  std::string out(kNonceSize + plaintext.size() + kTagSize, '\0');
  // Two texts sealed with the same key and nonce would break GCM's secrecy and authentication, so
  // every call draws a new nonce.
  if (RAND_bytes(u8(out), static_cast<int>(kNonceSize)) != 1) {
    return Fail(Errorw(fmt::format("secrets: nonce: {}", randomError()), {randomError()}));
  }
  int len = 0;
  bool ok = EVP_CipherInit_ex(c->get(), nullptr, nullptr, u8(key), u8(out), 1) == 1;
  ok = ok && EVP_CipherUpdate(c->get(), u8(out) + kNonceSize, &len, u8(plaintext), static_cast<int>(plaintext.size())) == 1;
  int tail = 0;
  // GCM ciphertext is as long as the plaintext and this step adds no bytes, but the tag can be
  // read only after it.
  ok = ok && EVP_CipherFinal_ex(c->get(), u8(out) + kNonceSize + len, &tail) == 1;
  ok = ok && EVP_CIPHER_CTX_ctrl(c->get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                                 u8(out) + kNonceSize + plaintext.size()) == 1;
  if (!ok) return Fail(Error("secrets: gcm: seal failed"));
  return std::string(kSealedPrefix) + Base64Encode(out);
}

Result<std::string> Open(std::string_view key, std::string_view text) {
  if (text.size() < kSealedPrefix.size() || !text.starts_with(kSealedPrefix)) return Fail(ErrNotSealed);
  auto c = newAEAD(key, false);
  if (!c) return Fail(c.error());
  auto raw = Base64Decode(text.substr(kSealedPrefix.size()));
  if (!raw) return Fail(Errorw(fmt::format("{}: base64: not padded standard Base64", ErrCannotOpen), {ErrCannotOpen}));
  // 28 bytes is the minimum, a sealed empty text. The check also keeps the subtraction in the
  // body's length from wrapping below zero.
  if (raw->size() < kNonceSize + kTagSize) {
    return Fail(Errorw(fmt::format("{}: payload too short ({} bytes)", ErrCannotOpen, raw->size()), {ErrCannotOpen}));
  }
  std::string_view all(*raw);
  std::string_view nonce = all.substr(0, kNonceSize);
  std::string_view body = all.substr(kNonceSize, all.size() - kNonceSize - kTagSize);
  // Copied because the control call below takes a non-const pointer.
  std::string tag(all.substr(all.size() - kTagSize));
  std::string plain(body.size(), '\0');
  int len = 0, tail = 0;
  bool ok = EVP_CipherInit_ex(c->get(), nullptr, nullptr, u8(key), u8(nonce), 0) == 1;
  ok = ok && EVP_CipherUpdate(c->get(), u8(plain), &len, u8(body), static_cast<int>(body.size())) == 1;
  ok = ok && EVP_CIPHER_CTX_ctrl(c->get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), u8(tag)) == 1;
  // The tag is compared here, so it must be set before. Until this succeeds, plain holds
  // unauthenticated output, which is wiped on failure.
  ok = ok && EVP_CipherFinal_ex(c->get(), u8(plain) + len, &tail) == 1;
  if (!ok) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return Fail(Errorw(fmt::format("{}: authentication failed", ErrCannotOpen), {ErrCannotOpen}));
  }
  return plain;
}

Result<std::string> SealWithDefault(const Context& ctx, std::string_view plaintext) {
  auto store = Default();
  if (!store) return Fail(ErrNoKeyStore);
  auto key = store->Load(ctx);
  if (!key) return Fail(key.error());
  auto sealed = Seal(*key, plaintext);
  OPENSSL_cleanse(key->data(), key->size());
  return sealed;
}

Result<std::string> OpenWithDefault(const Context& ctx, std::string_view text) {
  // Tested before the store is touched, so unsealed text never triggers a key fetch or creates a
  // key.
  if (!text.starts_with(kSealedPrefix)) return Fail(ErrNotSealed);
  auto store = Default();
  if (!store) return Fail(ErrNoKeyStore);
  auto key = store->Load(ctx);
  if (!key) return Fail(key.error());
  auto plain = Open(*key, text);
  OPENSSL_cleanse(key->data(), key->size());
  return plain;
}

Status ClearLocalKeyFile(std::string_view key_path) {
  std::string path(key_path);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    Error e = OSError("remove", path, errno);
    return Fail(Errorw(fmt::format("secrets: clear local key file: {}", e), {e}));
  }
  // The same ".tmp" name that persist uses; a crash before its rename can leave key bytes there.
  std::string tmp = path + ".tmp";
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) {
    Error e = OSError("remove", tmp, errno);
    return Fail(Errorw(fmt::format("secrets: clear local key file: remove .tmp sibling: {}", e), {e}));
  }
  return Ok();
}

bool EqualConstantTime(std::string_view a, std::string_view b) {
  // Different lengths return at once; CRYPTO_memcmp then reads all bytes wherever the first
  // difference lies.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace cv::secrets
