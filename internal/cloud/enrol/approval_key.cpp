/*
 * Loads, makes and uses the Ed25519 seed kept at one path. Calls that need the key take mu_, read
 * the file afresh through load() and then work on their own copy, so no key is cached between
 * calls. LoadOrCreate is the one place where a key is made; KeyID, Fingerprint and Report go
 * through it, while the two signing calls use load() alone and refuse when there is no file.
 * Signed texts are a label and fields joined by line feeds.
 */
#include "internal/cloud/enrol/approval_key.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/base64.h"
#include "internal/base/hex.h"
#include "internal/base/oserror.h"
#include "internal/cloud/enrol/enrol_internal.h"
#include "internal/cloud/enrol/labels.h"
#include "internal/logging/logger.h"
#include "internal/paths/paths.h"

namespace cv::enroll::approvalkey {

const Error ErrUnusable("approval key file is unusable");

namespace {

constexpr size_t kSeedSize = 32;

// Frees the key on every way out of a function. EVP_PKEY_free accepts null, so a failed creation
// needs no case of its own. Do not copy one: both copies would free the same key.
struct PKey {
  EVP_PKEY* p = nullptr;
  ~PKey() { EVP_PKEY_free(p); }
};

// Copies kSeedSize bytes without looking at the span's length, so the caller must pass at least
// 32. The public key is derived each time and not stored, so the file and the key cannot disagree.
Result<Key> keyFromSeed(std::span<const unsigned char> seed) {
  Key k;
  std::memcpy(k.seed.data(), seed.data(), kSeedSize);
  PKey pk{EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, k.seed.data(), kSeedSize)};
  // Goes in as the room available and comes back as the bytes written, hence the second
  // comparison.
  size_t n = k.pub.size();
  if (!pk.p || EVP_PKEY_get_raw_public_key(pk.p, k.pub.data(), &n) != 1 || n != k.pub.size()) {
    return Fail(Error("approval key: derive the public key"));
  }
  return k;
}

// Ed25519 hashes internally, so no digest is named and the message goes through the one-shot call.
// The 64 signature bytes become 86 characters of unpadded URL-safe base64.
Result<std::string> sign(const Key& k, std::string_view msg) {
  PKey pk{EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, k.seed.data(), kSeedSize)};
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  std::array<unsigned char, 64> sig{};
  size_t n = sig.size();
  bool ok = pk.p && md && EVP_DigestSignInit(md, nullptr, nullptr, nullptr, pk.p) == 1 &&
            EVP_DigestSign(md, sig.data(), &n, reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
  EVP_MD_CTX_free(md);
  if (!ok || n != sig.size()) return Fail(Error("approval key: sign"));
  return Base64Encode(sig, kBase64URL);
}

// A public key of the wrong length gives a null key and so false, the same answer as for a
// signature that does not match.
bool verify(std::span<const unsigned char> pub, std::string_view msg, std::span<const unsigned char> sig) {
  PKey pk{EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), pub.size())};
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  bool ok = pk.p && md && EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, pk.p) == 1 &&
            EVP_DigestVerify(md, sig.data(), sig.size(), reinterpret_cast<const unsigned char*>(msg.data()),
                             msg.size()) == 1;
  EVP_MD_CTX_free(md);
  return ok;
}

// Signatures as the cloud writes them: URL-safe, padded or not, whatever
// stray bits its encoder left below the last byte.
constexpr Base64Form kSignatureBase64{.url = true, .pad = Base64Form::Pad::kOptional, .canonical = false};

// Line feeds separate the fields of a signed text. If a field could hold one, "m\nx" as a move id
// would read as two fields, and one signature could stand for two different decisions.
bool cleanField(std::string_view f) { return !f.empty() && f.find_first_of("\r\n") == std::string_view::npos; }

std::mutex shared_mu;

}  // namespace

std::string KID(std::span<const unsigned char> pub) { return SHA256Hex(pub).substr(0, 16); }

std::string FingerprintGroups(std::string_view fp) {
  // 32 digits give eight groups and seven spaces, 39 characters in all.
  if (fp.size() != 32) return std::string(fp);
  std::string out;
  for (size_t i = 0; i < 32; i += 4) {
    if (i) out += ' ';
    out += fp.substr(i, 4);
  }
  return out;
}

// Empty ids are allowed here and leave an empty line, so the text has four lines in every case and
// the key stays on the last.
std::string PopMessage(std::string_view device_id, std::string_view store_id, std::string_view public_key) {
  return fmt::format("{}\n{}\n{}\n{}", kPopLabel, device_id, store_id, public_key);
}

Result<std::string> ApprovalMessage(std::string_view decision, std::string_view move_id, std::string_view device_id,
                                    std::string_view source_store, std::string_view target_store,
                                    std::string_view nonce, std::string_view expiry) {
  if (decision != "approve" && decision != "decline") {
    return Fail(Error("approval: decision must be approve or decline"));
  }
  // The order is part of what is signed: whoever verifies must rebuild the text with the same
  // fields in the same places.
  for (std::string_view f : {move_id, device_id, source_store, target_store, nonce, expiry}) {
    if (!cleanField(f)) return Fail(Error("approval: a field is empty or contains a line break"));
  }
  return fmt::format("{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}", kMoveDecisionLabel, decision, move_id, device_id, source_store,
                     target_store, nonce, expiry);
}

Result<std::string> ReregisterMessage(std::string_view device_id, std::string_view public_key,
                                      std::string_view challenge) {
  for (std::string_view f : {device_id, public_key, challenge}) {
    if (!cleanField(f)) return Fail(Error("reregister: a field is empty or contains a line break"));
  }
  return fmt::format("{}\n{}\n{}\n{}", kReregisterLabel, device_id, public_key, challenge);
}

std::shared_ptr<Store> Store::Shared() {
  static std::shared_ptr<Store> shared;
  std::string path = paths::Data({"secrets", "approval-ed25519.key"});
  std::lock_guard lock(shared_mu);
  // A changed data folder gets a new store. Callers still holding the old one keep it alive
  // through their own pointer, and its once-only warnings do not carry over.
  if (!shared || shared->path() != path) shared = std::make_shared<Store>(path);
  return shared;
}

// Runs under mu_, which guards warned_. The flag is never reset, so a store warns once, while each
// call still gets the full error, wrapped so that Is(err, ErrUnusable) finds it.
Error Store::unusable(std::string_view reason) {
  if (!warned_) {
    warned_ = true;
    logging::L().Warnf(
        "approval key file {} is unusable ({}): this till reports no approval key and cannot approve moves; the file "
        "is left in place",
        path_, reason);
  }
  return Errorw(fmt::format("{}: {}: {}", ErrUnusable.message(), path_, reason), {ErrUnusable});
}

// Only an owner-only regular file of exactly the seed counts. Anything else
// (a link, a file others may read, a wrong length) may be a copy or a
// tampering: it is left as it is and never narrowed or replaced.
Result<std::optional<Key>> Store::load() {
  int fd = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Only a file that does not exist means "no key yet". Every other failure is an error, which
    // keeps LoadOrCreate from writing over a file it could not read.
    if (errno == ENOENT) return std::optional<Key>();
    if (errno == ELOOP) return Fail(unusable("a symbolic link"));
    return Fail(unusable(fmt::format("unreadable ({})", std::strerror(errno))));
  }
  struct stat st{};
  // One byte more than the seed, so a longer file shows itself: 33 bytes read is not 32, where a
  // buffer of 32 would look full and right.
  std::array<unsigned char, kSeedSize + 1> buf{};
  ssize_t n = -1;
  std::string why;
  // The checks use the open descriptor, so they describe the very file that is read below, even if
  // the path is replaced meanwhile. Mode 0644 is refused because 0644 & 077 leaves 044.
  if (::fstat(fd, &st) != 0) {
    why = fmt::format("unreadable ({})", std::strerror(errno));
  } else if (!S_ISREG(st.st_mode)) {
    why = "not a regular file";
  } else if ((st.st_mode & 077) != 0) {
    why = fmt::format("mode {:04o}, want 0600", st.st_mode & 07777);
  } else {
    n = ::read(fd, buf.data(), buf.size());
    if (n < 0) why = fmt::format("unreadable ({})", std::strerror(errno));
  }
  ::close(fd);
  if (!why.empty()) return Fail(unusable(why));
  if (n != static_cast<ssize_t>(kSeedSize) || st.st_size != static_cast<off_t>(kSeedSize)) {
    return Fail(unusable(fmt::format("{} bytes, want {}", st.st_size, kSeedSize)));
  }
  auto k = keyFromSeed(std::span(buf.data(), kSeedSize));
  // Unlike a plain memset, this wipe may not be optimised away for a buffer that is not read
  // again.
  OPENSSL_cleanse(buf.data(), buf.size());
  if (!k) return Fail(k.error());
  return std::optional<Key>(*k);
}

Result<Key> Store::LoadOrCreate() {
  // Held from the look at the file to the write, so two threads on this store cannot both find it
  // missing and make different keys.
  std::lock_guard lock(mu_);
  auto found = load();
  if (!found) return Fail(found.error());
  if (*found) return **found;
  std::array<unsigned char, kSeedSize> seed{};
  if (RAND_bytes(seed.data(), seed.size()) != 1) return Fail(Error("approval key: generate: no random bytes"));
  // Saved before the key is derived or handed out: a key that could not be stored is never
  // reported to the cloud.
  auto written = writeSecretFile(path_, std::string_view(reinterpret_cast<const char*>(seed.data()), seed.size()));
  if (!written) {
    OPENSSL_cleanse(seed.data(), seed.size());
    return Fail(Wrap(written.error(), "approval key"));
  }
  auto k = keyFromSeed(seed);
  OPENSSL_cleanse(seed.data(), seed.size());
  if (!k) return Fail(k.error());
  logging::L().Infof("approval key created (kid {})", KID(k->pub));
  return *k;
}

std::optional<std::string> Store::KeyID() {
  auto k = LoadOrCreate();
  if (!k) return std::nullopt;
  return KID(k->pub);
}

Result<std::string> Store::Fingerprint() {
  auto k = LoadOrCreate();
  if (!k) return Fail(k.error());
  return SHA256Hex(k->pub).substr(0, 32);
}

std::optional<KeyReport> Store::Report(std::string_view device_id, std::string_view store_id) {
  auto k = LoadOrCreate();
  if (!k) {
    // An unusable file has already been warned about in unusable(). Other failures, such as a
    // failed write, are logged here, once for each store.
    if (!Is(k.error(), ErrUnusable) && !report_warned_.exchange(true)) {
      logging::L().Warnf("approval key not reported: {}", k.error());
    }
    return std::nullopt;
  }
  // LoadOrCreate has released mu_ by now, and it must have: the self-check signs through
  // SignApproval, which takes the same lock. The exchange lets one thread alone run it.
  if (!checked_.exchange(true)) selfCheck(*k);
  std::string pub = Base64Encode(k->pub, kBase64URL);
  // The proof covers the key in the same base64 text that is sent, so the receiver can rebuild the
  // message without encoding the key again.
  auto pop = sign(*k, PopMessage(device_id, store_id, pub));
  if (!pop) return std::nullopt;
  return KeyReport{KID(k->pub), pub, *pop};
}

// Signs through the public call, which reads the file again, and verifies against the key in hand.
// The text is a decline with placeholder ids and a long past expiry, so it decides no real move. A
// failure is only logged; the report still goes out.
void Store::selfCheck(const Key& k) {
  auto sig = SignApproval("decline", "self-check", "self-check", "self-check", "self-check", "self-check",
                          "1970-01-01T00:00:00Z");
  std::optional<Error> err;
  if (!sig) {
    err = sig.error();
  } else {
    auto msg = ApprovalMessage("decline", "self-check", "self-check", "self-check", "self-check", "self-check",
                               "1970-01-01T00:00:00Z");
    auto raw = Base64Decode(*sig, kSignatureBase64);
    if (!raw || !msg ||
        !verify(k.pub, *msg, std::span(reinterpret_cast<const unsigned char*>(raw->data()), raw->size()))) {
      err = Error("signature does not verify");
    }
  }
  if (err) logging::L().Warnf("approval key self-check failed: {}", *err);
}

Result<std::string> Store::SignApproval(std::string_view decision, std::string_view move_id,
                                        std::string_view device_id, std::string_view source_store,
                                        std::string_view target_store, std::string_view nonce,
                                        std::string_view expiry) {
  // Checked first, so a malformed decision is refused before the key file is read.
  auto msg = ApprovalMessage(decision, move_id, device_id, source_store, target_store, nonce, expiry);
  if (!msg) return Fail(msg.error());
  std::optional<Key> k;
  {
    // The lock covers the read alone; signing works on the copy.
    std::lock_guard lock(mu_);
    auto found = load();
    if (!found) return Fail(found.error());
    k = *found;
  }
  if (!k) return Fail(Error("approval: this till has no approval key"));
  return sign(*k, *msg);
}

Result<std::string> Store::SignReregister(std::string_view device_id, std::string_view challenge) {
  std::optional<Key> k;
  {
    std::lock_guard lock(mu_);
    auto found = load();
    if (!found) return Fail(found.error());
    k = *found;
  }
  if (!k) return Fail(Error("reregister: this till has no approval key"));
  // The public key is part of this text, so the key has to be loaded before the message can be
  // built, the other way round from SignApproval.
  auto msg = ReregisterMessage(device_id, Base64Encode(k->pub, kBase64URL), challenge);
  if (!msg) return Fail(msg.error());
  return sign(*k, *msg);
}

}  // namespace cv::enroll::approvalkey
