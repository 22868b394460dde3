#include "internal/auth/pin_index.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "internal/base/hex.h"

namespace cv::auth {

namespace {

std::string hmacHex(std::string_view key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
            data.size(), mac, &len)) {
    return {};
  }
  return HexEncode(std::span<const unsigned char>(mac, len));
}

}  // namespace

std::string PINTag(std::string_view key, std::string_view pin) { return hmacHex(key, pin); }

std::string PINIndexKeyID(std::string_view key) {
  // A fixed text no PIN can be (PINs are digits only), so an id never equals a tag.
  return hmacHex(key, "pin index key id").substr(0, 16);
}

}  // namespace cv::auth
