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
#include <string>
#include <string_view>

namespace cv::auth::testing {

inline constexpr int kQuickPINIterations = 1000;

inline std::string QuickPINHash(std::string_view pin) {
  auto b64 = [](const unsigned char* p, int n) {
    std::string out(static_cast<size_t>(4 * ((n + 2) / 3)) + 1, '\0');
    int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, n);
    out.resize(static_cast<size_t>(len));
    while (!out.empty() && out.back() == '=') out.pop_back();
    return out;
  };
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
