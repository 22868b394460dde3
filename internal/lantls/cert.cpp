/*
 * Keeps the key and certificate a till presents for TLS on the LAN, and moves it from one key to
 * the next. LoadOrCreate reads or creates the key, lets the rotation choose which key to serve,
 * finds or issues a matching certificate and builds the server configuration; SetServing then
 * publishes the result. While that certificate is served, RotateNow prepares a next key and
 * ConfirmNext records which linked tills have accepted its pin. Both save the rotation state to
 * disk before changing it in memory, and the served key itself stays the same until a later load.
 */
#include "internal/lantls/cert.h"

#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>

#include "internal/base/oserror.h"
#include "internal/base/read_file.h"
#include "internal/clock/clock.h"
#include "internal/lantls/host_id.h"
#include "internal/lantls/openssl_util.h"
#include "internal/lantls/rotation.h"
#include "internal/lantls/write_atomic.h"
#include "internal/logging/logger.h"
#include "internal/paths/paths.h"
#include "platform/http/request.h"

namespace cv::lantls {


// The members above the mutex are filled in by LoadOrCreate before the Cert exists and do not
// change afterwards, so the getters hand out references without locking. next_pin and st change
// while serving and are read and written under mu.
struct Cert::Impl {
  PkeyPtr key;
  X509Ptr leaf;
  std::string der;
  std::string pin;
  std::string dir;
  std::shared_ptr<const ServerConfig> cfg;
  // The rotation while serving.
  mutable std::mutex mu;
  // Empty while no next key is pending.
  std::string next_pin;
  rotationState st;
};

const Error ErrNoLANTLS("lantls: this till serves no LAN TLS");

Cert::Cert(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is a complete type, because destroying the unique_ptr needs its full
// definition.
Cert::~Cert() = default;
const std::string& Cert::Pin() const { return impl_->pin; }
const std::string& Cert::LeafDER() const { return impl_->der; }
const std::string& Cert::dir() const { return impl_->dir; }
std::shared_ptr<const ServerConfig> Cert::TLSConfig() const { return impl_->cfg; }

namespace {

constexpr std::string_view kCommonName = "Corvane LAN";
// The validity starts an hour in the past, so a client whose clock runs up to an hour behind does
// not see a certificate that is not valid yet.
constexpr auto kBackdate = std::chrono::hours(1);
constexpr auto kLifetime = std::chrono::hours(43800);  // 1825 days
// The least remaining life ensureLeaf accepts: a certificate with 29 days left is replaced, one
// with exactly 30 is kept.
constexpr auto kRenewBefore = std::chrono::hours(24 * 30);

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The bytes of the first PEM block, whatever its label; nothing when there is none.
std::optional<std::string> firstPEMBlock(std::string_view text) {
  // The BIO reads straight from the caller's text without copying it, so text must stay alive
  // until the block is read.
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  int ok = PEM_read_bio(bio.get(), &name, &header, &data, &len);
  // A failed read leaves entries in OpenSSL's per-thread error queue. They are cleared so that a
  // later, unrelated failure does not report them as its cause.
  ERR_clear_error();
  if (!ok) return std::nullopt;
  std::string out(reinterpret_cast<char*>(data), static_cast<size_t>(len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return out;
}

std::string pemBlock(std::string_view label, std::string_view der) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio(bio.get(), std::string(label).c_str(), "", reinterpret_cast<const unsigned char*>(der.data()),
                static_cast<long>(der.size()));
  char* p = nullptr;
  long n = BIO_get_mem_data(bio.get(), &p);
  // The pointer belongs to the BIO, so the bytes are copied out before the BIO is freed on return.
  return std::string(p, static_cast<size_t>(n));
}

std::time_t toTimeT(Time t) {
  return static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
}

// A time that cannot be read becomes the epoch, which ensureLeaf takes as long expired and answers
// with a new certificate. The fields are in UTC, hence timegm; mktime would shift them by the
// local time zone.
Time asn1Time(const ASN1_TIME* t) {
  std::tm tm{};
  if (!ASN1_TIME_to_tm(t, &tm)) return Time{};
  return Time(std::chrono::seconds(timegm(&tm)));
}

}  // namespace

// Accepts only an unencrypted PKCS#8 key on the P-256 curve and never changes the file. A failed
// read keeps its cause in the error, which is how loadOrCreateKey tells a missing file from an
// unreadable one.
Result<PkeyPtr> readKey(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return Fail(Wrap(text.error(), "lantls: read key"));
  auto der = firstPEMBlock(*text);
  if (!der) return Fail(Errorf("lantls: {} is not PEM (left as is)", path));
  // d2i functions advance the pointer they are given, so a separate variable is passed and der
  // keeps its own start.
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der->size()));
  PkeyPtr key(info ? EVP_PKCS82PKEY(info) : nullptr);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (!key) {
    Error cause = OpenSSLError("pkcs8");
    return Fail(Errorw(fmt::format("lantls: parse key {} (left as is): {}", path, cause), {cause}));
  }
  char group[64] = {0};
  size_t glen = 0;
  // The name is compared in OpenSSL's spelling: prime256v1 is P-256. An EC key on another curve
  // parses well enough above and is turned away here.
  if (!EVP_PKEY_is_a(key.get(), "EC") ||
      !EVP_PKEY_get_group_name(key.get(), group, sizeof group, &glen) || std::string_view(group) != "prime256v1") {
    ERR_clear_error();
    return Fail(Errorf("lantls: {} is not an ECDSA P-256 key (left as is)", path));
  }
  return key;
}

Status writeKey(const std::string& path, EVP_PKEY* key) {
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
  if (!info) return Fail(Errorw(fmt::format("lantls: marshal key: {}", OpenSSLError("pkcs8")), {}));
  unsigned char* der = nullptr;
  int len = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (len <= 0) return Fail(Errorw(fmt::format("lantls: marshal key: {}", OpenSSLError("pkcs8")), {}));
  std::string pem = pemBlock("PRIVATE KEY", std::string_view(reinterpret_cast<char*>(der), static_cast<size_t>(len)));
  // The encoded private key is wiped before its memory is released, and the PEM text below
  // likewise. The write's status is held in st so that the wipe also happens when the write fails.
  OPENSSL_cleanse(der, static_cast<size_t>(len));
  OPENSSL_free(der);
  Status st = writeAtomic(path, pem, 0600);
  OPENSSL_cleanse(pem.data(), pem.size());
  return st;
}

// The self-issued certificate of the key, DER.
Result<std::string> issue(EVP_PKEY* key, Time now) {
  X509Ptr x(X509_new());
  BIGNUM* bn = BN_new();
  // The serial is a random number of up to 128 bits; the top bits may be zero, so it can be
  // shorter.
  bool serial_ok = bn && BN_rand(bn, 128, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
  ASN1_INTEGER* serial = serial_ok ? BN_to_ASN1_INTEGER(bn, nullptr) : nullptr;
  BN_free(bn);
  if (!serial) return Fail(Errorw(fmt::format("lantls: serial: {}", OpenSSLError("random serial")), {}));
  bool ok = X509_set_version(x.get(), X509_VERSION_3) && X509_set_serialNumber(x.get(), serial);
  // X509_set_serialNumber stored a copy, so this one is freed whether or not the step succeeded.
  ASN1_INTEGER_free(serial);
  X509_NAME* name = X509_get_subject_name(x.get());
  ok = ok && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                        reinterpret_cast<const unsigned char*>(kCommonName.data()),
                                        static_cast<int>(kCommonName.size()), -1, 0);
  // The issuer is a copy of the subject, which together with signing by the same key makes the
  // certificate self-issued. name points into x and is not freed separately.
  ok = ok && X509_set_issuer_name(x.get(), name);
  ok = ok && ASN1_TIME_set(X509_getm_notBefore(x.get()), toTimeT(now - kBackdate));
  ok = ok && ASN1_TIME_set(X509_getm_notAfter(x.get()), toTimeT(now + kLifetime));
  ok = ok && X509_set_pubkey(x.get(), key);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  // The certificate is given as both issuer and subject of the extension context, as it issues
  // itself.
  X509V3_set_ctx(&v3, x.get(), x.get(), nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_key_usage, "critical,digitalSignature"}, {NID_ext_key_usage, "serverAuth"}}) {
    X509_EXTENSION* ext = ok ? X509V3_EXT_conf_nid(nullptr, &v3, nid, value) : nullptr;
    // After a failure ext is null, so ok stays false for the remaining extensions and no signature
    // is made. X509_add_ext stores a copy, so ext is freed each time.
    ok = ext && X509_add_ext(x.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers every field set above; a later change would
  // invalidate it. The call returns the signature's length, hence the comparison with zero.
  ok = ok && X509_sign(x.get(), key, EVP_sha256()) > 0;
  unsigned char* der = nullptr;
  int len = ok ? i2d_X509(x.get(), &der) : 0;
  if (len <= 0) return Fail(Errorw(fmt::format("lantls: issue cert: {}", OpenSSLError("sign")), {}));
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

// The certificate of path when it belongs to the key and lives 30 more days;
// otherwise a new one, written there.
Result<X509Ptr> ensureLeaf(const std::string& path, EVP_PKEY* key, Time now) {
  // A missing file, one that is not PEM, a certificate of another key and one close to its end all
  // fall through to issuing. Replacing the certificate is harmless to the pin, which is computed
  // from the public key alone. The key comparison matters after a rotation: once another key is
  // served, the old certificate no longer matches and is reissued.
  if (auto text = ReadFile(path)) {
    if (auto der = firstPEMBlock(*text)) {
      const auto* p = reinterpret_cast<const unsigned char*>(der->data());
      X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der->size())));
      EVP_PKEY* pub = cert ? X509_get0_pubkey(cert.get()) : nullptr;
      if (pub && EVP_PKEY_is_a(pub, "EC") && EVP_PKEY_eq(pub, key) == 1 &&
          asn1Time(X509_get0_notAfter(cert.get())) >= now + kRenewBefore) {
        return cert;
      }
    }
  }
  // Drops the errors of a failed parse above, so that a failure while issuing reports its own
  // cause.
  ERR_clear_error();
  auto der = issue(key, now);
  if (!der) return Fail(der.error());
  if (auto st = writeAtomic(path, pemBlock("CERTIFICATE", *der), 0600); !st) return Fail(st.error());
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der->size())));
  if (!cert) {
    Error cause = OpenSSLError("d2i_X509");
    return Fail(Errorw(fmt::format("lantls: parse issued cert: {}", cause), {cause}));
  }
  return cert;
}

Result<PkeyPtr> loadOrCreateKey(const std::string& path) {
  auto key = readKey(path);
  if (key) return key;
  // Only a missing file leads to a new key. Any other failure, such as a denied read or damaged
  // content, is returned, because overwriting the file would change the pin that other tills know.
  if (ErrnoOf(key.error()) != ENOENT) return key;
  PkeyPtr fresh(EVP_EC_gen("P-256"));
  if (!fresh) return Fail(Errorw(fmt::format("lantls: generate key: {}", OpenSSLError("EC key")), {}));
  if (auto st = writeKey(path, fresh.get()); !st) return Fail(st.error());
  return fresh;
}

Result<std::shared_ptr<const Cert>> LoadOrCreate(std::string_view dir_view) {
  std::string dir(dir_view);
  Time now = clock::Now();
  if (auto st = paths::MkdirAll(dir, 0700); !st) {
    return Fail(Errorw(fmt::format("lantls: create {}: {}", dir, st.error()), {st.error()}));
  }
  const std::string key_path = paths::Join({dir, "key.pem"});
  // The modification time and the missing check must come before loadOrCreateKey, which creates
  // the file: afterwards a new key would look like one that had been there all along.
  const Time key_mtime = modTime(key_path);
  const bool key_missing = ::access(key_path.c_str(), F_OK) != 0 && errno == ENOENT;
  auto loaded = loadOrCreateKey(key_path);
  if (!loaded) return Fail(loaded.error());
  auto [source, id] = ReadHostID();
  rotation rot{.dir = dir, .now = now, .st = loadState(dir), .host_tag = HostTag(HostTagLabel(), source, id)};
  auto outcome = rot.run(std::move(*loaded), key_missing, key_missing ? Time{} : key_mtime);
  // The rotation takes over the loaded key and returns the one to serve, which may be another. The
  // certificate is therefore looked up only after this point.
  Result<PkeyPtr> key = std::move(outcome.serve);
  auto leaf = ensureLeaf(paths::Join({dir, "cert.pem"}), key->get(), now);
  if (!leaf) return Fail(leaf.error());

  auto impl = std::make_unique<Cert::Impl>();
  unsigned char* der = nullptr;
  int len = i2d_X509(leaf->get(), &der);
  if (len <= 0) return Fail(OpenSSLError("lantls: encode cert"));
  impl->der.assign(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  auto pin = pinOfPublicKey(X509_get0_pubkey(leaf->get()));
  if (!pin) return Fail(pin.error());
  impl->pin = std::move(*pin);
  auto cfg = newServerConfig(leaf->get(), key->get());
  if (!cfg) return Fail(cfg.error());
  impl->cfg = std::move(*cfg);
  impl->key = std::move(*key);
  impl->leaf = std::move(*leaf);
  impl->dir = dir;
  // The state as the rotation left it, not as it was read from disk.
  impl->st = rot.st;
  if (outcome.next) {
    auto next_leaf = ensureLeaf(paths::Join({dir, "next-cert.pem"}), outcome.next.get(), now);
    // Only a warning, because the next certificate is not presented yet. The next pin comes from
    // the rotation state and is announced even if this certificate could not be written.
    if (!next_leaf) logging::L().Warnf("[LAN TLS] could not renew the next certificate: {}", next_leaf.error());
    impl->next_pin = rot.st.NextPin;
  }
  return std::make_shared<const Cert>(std::move(impl));
}

std::string Cert::NextPin() const {
  std::lock_guard lock(impl_->mu);
  return impl_->next_pin;
}

// Returns the pending pin and whether this call created its key. A repeated request while a key is
// pending gets the same pin with false, so asking twice does not start a second rotation.
Result<std::pair<std::string, bool>> Cert::RotateNow() const {
  if (impl_->dir.empty()) return Fail(ErrNoLANTLS);
  std::lock_guard lock(impl_->mu);
  if (!impl_->next_pin.empty()) return std::pair{impl_->next_pin, false};
  const std::string next_key = paths::Join({impl_->dir, "next-key.pem"});
  const std::string next_cert = paths::Join({impl_->dir, "next-cert.pem"});
  // A key file without a known next pin means that the earlier load could not use it. It is kept
  // and the request fails.
  if (::access(next_key.c_str(), F_OK) == 0) return Fail(Error("lantls: a pending next key is unusable; not replacing it"));
  // The rotation works on a copy of the state, so each failure below leaves the state in memory as
  // it was.
  rotation rot{.dir = impl_->dir, .now = clock::Now(), .st = impl_->st};
  PkeyPtr next;
  if (!rot.createNext("a manager asked for a new key", &next)) return Fail(Error("lantls: could not create the next key"));
  if (auto leaf = ensureLeaf(next_cert, next.get(), rot.now); !leaf) {
    logging::L().Warnf("[LAN TLS] could not issue the next certificate: {}", leaf.error());
  }
  if (auto st = saveState(impl_->dir, rot.st); !st) {
    // Without the saved state the new files must go again: a leftover next-key.pem would make
    // every later call fail at the access check above. The certificate may never have been
    // written, so ENOENT is not worth a warning.
    for (const auto& f : {next_key, next_cert}) {
      if (::remove(f.c_str()) != 0 && errno != ENOENT) {
        logging::L().Warnf("[LAN TLS] could not remove {}: {}", f, OSError("remove", f, errno));
      }
    }
    return Fail(st.error());
  }
  impl_->st = rot.st;
  impl_->next_pin = rot.st.NextPin;
  return std::pair{impl_->next_pin, true};
}

// True only while a next key is pending, pin is that key's pin, the rotation is not yet ready and
// this till has not confirmed. An empty id never needs to confirm.
bool Cert::NeedsConfirm(std::string_view till_id, std::string_view pin) const {
  if (till_id.empty()) return false;
  std::lock_guard lock(impl_->mu);
  if (impl_->next_pin.empty() || pin != impl_->next_pin || impl_->st.Ready) return false;
  const auto& c = impl_->st.Confirmed;
  return std::find(c.begin(), c.end(), till_id) == c.end();
}

// Confirmations that do not count are ignored with Ok rather than an error: an empty id, a till
// missing from linked, a list of more than 256, or a pin other than the pending one.
Status Cert::ConfirmNext(std::string_view till_id, std::string_view pin, const std::vector<std::string>& linked) const {
  if (till_id.empty() || impl_->dir.empty() || linked.size() > 256 ||
      std::find(linked.begin(), linked.end(), till_id) == linked.end()) {
    return Ok();
  }
  std::lock_guard lock(impl_->mu);
  if (impl_->next_pin.empty() || pin != impl_->next_pin) return Ok();
  const auto& old = impl_->st.Confirmed;
  // A repeated confirmation is skipped only once the rotation is ready. Before that it is
  // evaluated again, since linked may have shrunk: with A confirmed and B outstanding, a repeat
  // from A with only A linked makes the rotation ready.
  if (impl_->st.Ready && std::find(old.begin(), old.end(), till_id) != old.end()) return Ok();
  std::vector<std::string> confirmed{std::string(till_id)};
  // Earlier confirmations are kept only for tills that are still linked, and the caller's id is
  // left out because it was already added.
  for (const auto& id : old) {
    if (id != till_id && std::find(linked.begin(), linked.end(), id) != linked.end()) confirmed.push_back(id);
  }
  std::sort(confirmed.begin(), confirmed.end());
  // linked cannot be empty here, since till_id was found in it, so ready is never true for want of
  // tills.
  bool ready = std::all_of(linked.begin(), linked.end(), [&](const std::string& id) {
    return std::find(confirmed.begin(), confirmed.end(), id) != confirmed.end();
  });
  rotationState next = impl_->st;
  next.Confirmed = std::move(confirmed);
  next.Ready = ready;
  // Saved first: if the write fails, memory keeps the old state and the till can confirm again.
  if (auto st = saveState(impl_->dir, next); !st) return Fail(st.error());
  impl_->st = std::move(next);
  if (ready) logging::L().Infof("[LAN TLS] every linked till confirmed the next key; switching at the next start");
  return Ok();
}

namespace {
// The certificate the server presents: a value, published when the server starts.
std::atomic<std::shared_ptr<const Cert>>& served() {
  static std::atomic<std::shared_ptr<const Cert>> s;
  return s;
}
}  // namespace

// Returns a function that puts back the certificate served before and keeps it alive until then.
// Nested calls must be undone in reverse order: after setting A and then B, undoing B brings back
// A.
std::function<void()> SetServing(std::shared_ptr<const Cert> cert) {
  auto previous = served().exchange(std::move(cert));
  return [previous] { served().store(previous); };
}

std::shared_ptr<const Cert> Serving() { return served().load(); }

// Empty for a request that did not come over TLS, and also when no certificate is published.
std::string ServedPin(const http::Request& r) {
  if (!r.tls()) return {};
  auto cert = Serving();
  return cert ? cert->Pin() : std::string();
}

}  // namespace cv::lantls
