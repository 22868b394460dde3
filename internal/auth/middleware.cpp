#include "internal/auth/middleware.h"

#include <openssl/evp.h>

namespace cv::auth {

std::string DeriveSessionKey(std::string_view token) {
  std::string input = "cv-session-key:";
  input += token;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // SHA-256 fails only when the library cannot allocate: no key then.
  if (EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha256(), nullptr) != 1 || len < 16) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (int i = 0; i < 16; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0f];
  }
  return out;
}

}  // namespace cv::auth
