#pragma once
// A fresh Ed25519 release key for tests, made with OpenSSL, that writes
// signature lines over a message in the release signature file's form.

#include <openssl/evp.h>

#include <string>
#include <string_view>

#include "internal/base/base64.h"
#include "internal/base/hex.h"
#include "internal/releasesig/releasesig.h"

namespace cv::releasesig::testing {

struct Signer {
  Signer() {
    EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(kctx);
    EVP_PKEY_keygen(kctx, &key);
    EVP_PKEY_CTX_free(kctx);
    unsigned char pub[32];
    size_t n = sizeof pub;
    EVP_PKEY_get_raw_public_key(key, pub, &n);
    hex = HexEncode(std::span<const unsigned char>(pub, 32));
    id = KeyID(std::span<const uint8_t>(pub, 32));
  }
  ~Signer() { EVP_PKEY_free(key); }
  Signer(const Signer&) = delete;
  Signer& operator=(const Signer&) = delete;

  // "ed25519 <id> <base64 signature>" over msg.
  std::string Line(std::string_view msg) const {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    unsigned char sig[64];
    size_t n = sizeof sig;
    EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key);
    EVP_DigestSign(md, sig, &n, reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
    EVP_MD_CTX_free(md);
    return "ed25519 " + id + " " + Base64Encode(std::span<const unsigned char>(sig, 64));
  }

  EVP_PKEY* key = nullptr;
  std::string hex;  // the public key as the key list writes it
  std::string id;
};

}  // namespace cv::releasesig::testing
