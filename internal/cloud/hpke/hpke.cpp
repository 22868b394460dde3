/*
 * Implements HPKE in base mode on OpenSSL, with X25519, HKDF-SHA256 and AES-128-GCM. Sender and
 * recipient reach the same Schedule from opposite ends: SetupBaseS joins an ephemeral private key
 * with the recipient's public key, SetupBaseR the recipient's private key with the ephemeral
 * public key, called enc. Both pass the X25519 result through extractAndExpand and keySchedule,
 * and Seal and Open run AES-GCM with the key and nonce that come out. Each call of Seal or Open
 * sets up its own Schedule for a single message.
 */
#include "internal/cloud/hpke/hpke.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <memory>

namespace cv::hpke {

// The one error for each failure in Open and SetupBaseR, so a caller cannot tell a wrong key from
// altered data.
const Error ErrOpenFailed("hpke: open failed");

namespace {

constexpr size_t kKeyLen = 32, kAEADKey = 16, kNonce = 12, kTag = 16;
// "KEM" || I2OSP(0x0020, 2), and "HPKE" || kem || kdf 0x0001 || aead 0x0001.
const std::string kKEMSuite("KEM\x00\x20", 5);
// The explicit length is needed because the literal contains zero bytes: 4 letters and three
// 2-byte ids make 10, while a plain conversion would stop after "HPKE".
const std::string kSuite("HPKE\x00\x20\x00\x01\x00\x01", 10);

struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;

std::string str(Bytes b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

std::string hmac(Bytes key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  static const unsigned char kNoKey = 0;
  // An empty span may carry a null pointer, which OpenSSL's HMAC functions can take as "no key
  // given"; a dummy byte with length 0 passes a truly empty key instead.
  HMAC(EVP_sha256(), key.empty() ? &kNoKey : key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &n);
  std::string s(reinterpret_cast<const char*>(out), n);
  OPENSSL_cleanse(out, sizeof out);
  return s;
}

// Null for any length but 32; the callers turn that into their own error. The value hardly
// matters, as X25519 clamps the scalar when it is used.
PKey privateKey(Bytes raw) {
  if (raw.size() != kKeyLen) return nullptr;
  return PKey(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, raw.data(), raw.size()));
}

PKey publicKey(Bytes raw) {
  if (raw.size() != kKeyLen) return nullptr;
  return PKey(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, raw.data(), raw.size()));
}

// Works on a private key as well, since OpenSSL derives the public half when it loads the raw
// private bytes; PublicKeyOf and both setups rely on this.
std::optional<std::string> rawPublic(EVP_PKEY* k) {
  std::string out(kKeyLen, '\0');
  size_t n = out.size();
  if (EVP_PKEY_get_raw_public_key(k, reinterpret_cast<unsigned char*>(out.data()), &n) != 1 || n != kKeyLen) {
    return std::nullopt;
  }
  return out;
}

// X25519; OpenSSL refuses the all-zero output of a small-order point.
std::optional<std::string> dh(EVP_PKEY* priv, EVP_PKEY* pub) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(priv, nullptr), EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), pub) != 1) return std::nullopt;
  std::string out(kKeyLen, '\0');
  size_t n = out.size();
  if (EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n) != 1 || n != kKeyLen) {
    return std::nullopt;
  }
  return out;
}

// HPKE XORs the sequence number into the base nonce; with 0 the XOR changes nothing.
std::string nonceFor(const Schedule& s) { return s.BaseNonce; }  // sequence number 0

}  // namespace

// HKDF-Extract is one HMAC with the salt as key. The version, suite and label in front of the
// input keep values derived for different purposes apart, even from equal input. The joined buffer
// contains the input secret, hence the wipe.
std::string labeledExtract(std::string_view suite_id, Bytes salt, std::string_view label, Bytes ikm) {
  std::string labeled = "HPKE-v1";
  labeled.append(suite_id).append(label).append(str(ikm));
  std::string out = hmac(salt, labeled);
  OPENSSL_cleanse(labeled.data(), labeled.size());
  return out;
}

std::string labeledExpand(std::string_view suite_id, Bytes prk, std::string_view label, Bytes info, size_t length) {
  std::string labeled;
  // The length goes in front as two big-endian bytes, 16 becoming 00 10, so outputs of different
  // lengths are unrelated and not prefixes of each other.
  labeled.push_back(static_cast<char>(length >> 8));
  labeled.push_back(static_cast<char>(length & 0xff));
  labeled.append("HPKE-v1").append(suite_id).append(label).append(str(info));
  // HKDF-Expand: T(i) = HMAC(prk, T(i-1) || info || i).
  std::string out, t;
  // Each round adds 32 bytes. The lengths asked for in this code, 12, 16 and 32, need one round,
  // and resize cuts the surplus. HKDF allows 255 rounds, 8160 bytes, which is also as far as the
  // one-byte counter goes.
  for (unsigned char i = 1; out.size() < length; ++i) {
    t = hmac(prk, t + labeled + std::string(1, static_cast<char>(i)));
    out += t;
  }
  OPENSSL_cleanse(t.data(), t.size());
  out.resize(length);
  return out;
}

// The context holds both public keys, which ties the secret to this enc and this recipient as well
// as to the X25519 value.
std::string extractAndExpand(Bytes dh_value, Bytes kem_context) {
  std::string prk = labeledExtract(kKEMSuite, {}, "eae_prk", dh_value);
  std::string secret = labeledExpand(kKEMSuite, AsBytes(prk), "shared_secret", kem_context, kKeyLen);
  OPENSSL_cleanse(prk.data(), prk.size());
  return secret;
}

Schedule keySchedule(std::string shared_secret, Bytes info) {
  // The context is the mode byte and two 32-byte hashes, 65 bytes in all. Base mode has no
  // pre-shared key, yet the hash of its empty id is still part of it.
  std::string context(1, '\0');  // mode base
  context += labeledExtract(kSuite, {}, "psk_id_hash", {});
  context += labeledExtract(kSuite, {}, "info_hash", info);
  // The shared secret is the salt here and the absent pre-shared key the empty input. This has to
  // run before shared_secret is moved into the Schedule below.
  std::string secret = labeledExtract(kSuite, AsBytes(shared_secret), "secret", {});
  Schedule s{.Key = labeledExpand(kSuite, AsBytes(secret), "key", AsBytes(context), kAEADKey),
             .BaseNonce = labeledExpand(kSuite, AsBytes(secret), "base_nonce", AsBytes(context), kNonce),
             .SharedSecret = std::move(shared_secret)};
  OPENSSL_cleanse(secret.data(), secret.size());
  return s;
}

Result<Schedule> SetupBaseR(Bytes private_key, Bytes enc, Bytes info) {
  PKey sk = privateKey(private_key);
  PKey pe = publicKey(enc);
  if (!sk || !pe) return Fail(ErrOpenFailed);
  auto shared = dh(sk.get(), pe.get());
  auto pkr = rawPublic(sk.get());
  if (!shared || !pkr) return Fail(ErrOpenFailed);
  // enc first, then the recipient's public key, as in SetupBaseS; in another order the two sides
  // would derive different keys.
  std::string kem_context = str(enc) + *pkr;
  std::string secret = extractAndExpand(AsBytes(*shared), AsBytes(kem_context));
  OPENSSL_cleanse(shared->data(), shared->size());
  return keySchedule(std::move(secret), info);
}

// A given ephemeral key makes the result repeatable: the same key, recipient and info yield the
// same AES key and nonce, so it must not serve two different plaintexts. Without one, a new pair
// is generated.
Result<std::pair<Schedule, std::string>> SetupBaseS(Bytes public_key, Bytes info, std::optional<Bytes> ephemeral) {
  PKey pr = publicKey(public_key);
  if (!pr) return Fail(Error("hpke: bad public key"));
  PKey se;
  if (ephemeral) {
    se = privateKey(*ephemeral);
  } else {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> g(EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr),
                                                                   EVP_PKEY_CTX_free);
    EVP_PKEY* k = nullptr;
    // se stays null if any step fails, so the check below covers both a failed generation and a
    // given key of the wrong length.
    if (g && EVP_PKEY_keygen_init(g.get()) == 1 && EVP_PKEY_keygen(g.get(), &k) == 1) se.reset(k);
  }
  if (!se) return Fail(Error("hpke: no ephemeral key"));
  auto shared = dh(se.get(), pr.get());
  auto enc = rawPublic(se.get());
  if (!shared || !enc) return Fail(Error("hpke: key agreement failed"));
  std::string kem_context = *enc + str(public_key);
  return std::pair{keySchedule(extractAndExpand(AsBytes(*shared), AsBytes(kem_context)), info), *enc};
}

Result<std::string> Open(Bytes private_key, Bytes enc, Bytes info, Bytes aad, Bytes ciphertext) {
  auto s = SetupBaseR(private_key, enc, info);
  // The size test must precede the subtraction below, which would wrap around for fewer than 16
  // bytes.
  if (!s || ciphertext.size() < kTag) return Fail(ErrOpenFailed);
  std::string nonce = nonceFor(*s);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> c(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  // The tag is the last 16 bytes: a 4-byte PIN arrives as 20 bytes, which leaves a body of 4.
  size_t body = ciphertext.size() - kTag;
  std::string out(body, '\0');
  int n = 0, fin = 0;
  // The order is fixed by GCM: nonce length before key and nonce, associated data (null output)
  // before the body, and the tag before the final call, which is the step that verifies it.
  bool ok = c && EVP_DecryptInit_ex(c.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, kNonce, nullptr) == 1 &&
            EVP_DecryptInit_ex(c.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(s->Key.data()),
                               reinterpret_cast<const unsigned char*>(nonce.data())) == 1 &&
            (aad.empty() || EVP_DecryptUpdate(c.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1) &&
            EVP_DecryptUpdate(c.get(), reinterpret_cast<unsigned char*>(out.data()), &n, ciphertext.data(),
                              static_cast<int>(body)) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, kTag,
                                const_cast<unsigned char*>(ciphertext.data() + body)) == 1 &&
            EVP_DecryptFinal_ex(c.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &fin) == 1;
  OPENSSL_cleanse(s->Key.data(), s->Key.size());
  OPENSSL_cleanse(s->SharedSecret.data(), s->SharedSecret.size());
  if (!ok) {
    // The decryption writes plaintext into out before the tag is verified, so on failure it is
    // wiped and never returned.
    OPENSSL_cleanse(out.data(), out.size());
    return Fail(ErrOpenFailed);
  }
  return out;
}

Result<std::pair<std::string, std::string>> Seal(Bytes public_key, Bytes info, Bytes aad, Bytes plaintext,
                                                 std::optional<Bytes> ephemeral) {
  auto s = SetupBaseS(public_key, info, ephemeral);
  if (!s) return Fail(s.error());
  const Schedule& k = s->first;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> c(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  // GCM ciphertext is as long as the plaintext; the extra 16 bytes take the tag, where Open looks
  // for it.
  std::string out(plaintext.size() + kTag, '\0');
  int n = 0, fin = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // The tag exists only after the final call, so it is fetched last.
  bool ok = c && EVP_EncryptInit_ex(c.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, kNonce, nullptr) == 1 &&
            EVP_EncryptInit_ex(c.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(k.Key.data()),
                               reinterpret_cast<const unsigned char*>(k.BaseNonce.data())) == 1 &&
            (aad.empty() || EVP_EncryptUpdate(c.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1) &&
            EVP_EncryptUpdate(c.get(), o, &n, plaintext.data(), static_cast<int>(plaintext.size())) == 1 &&
            EVP_EncryptFinal_ex(c.get(), o + n, &fin) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, kTag, o + plaintext.size()) == 1;
  if (!ok) return Fail(Error("hpke: seal failed"));
  return std::pair{s->second, out};
}

// Nothing unless the key has 32 bytes; Store::load also uses this as its test that a key file is
// usable.
std::optional<std::string> PublicKeyOf(Bytes private_key) {
  PKey sk = privateKey(private_key);
  if (!sk) return std::nullopt;
  return rawPublic(sk.get());
}

}  // namespace cv::hpke
