#pragma once
// Test support: the stored form of a PIN at a low iteration count, for the
// fixtures that seed staff. A stored form names its own count and signing in
// checks it at that count, so such a PIN signs in like any other at a
// hundredth of the cost of the till's own count. Fixtures sign staff in for
// nearly every case, and at the till's count the key derivations were most of
// what many page tests spent. What HashPIN writes stays checked by its own
// tests.

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/base64.h"

namespace cv::auth::testing {

inline constexpr int kQuickPINIterations = 1000;

inline std::string QuickPINHash(std::string_view pin) {
  auto b64 = [](const unsigned char* p, size_t n) { return Base64Encode(std::span(p, n), kBase64Raw); };
  unsigned char salt[16];
  unsigned char key[32];
  if (RAND_bytes(salt, sizeof salt) != 1 ||
      PKCS5_PBKDF2_HMAC(pin.data(), static_cast<int>(pin.size()), salt, sizeof salt, kQuickPINIterations,
                        EVP_sha256(), sizeof key, key) != 1) {
    std::abort();
  }
  return "pbkdf2$sha256$" + std::to_string(kQuickPINIterations) + "$" + b64(salt, sizeof salt) + "$" +
         b64(key, sizeof key);
}

}  // namespace cv::auth::testing
