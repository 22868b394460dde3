/*
 * Lower-cases a setting's key once, then looks for a telling part anywhere in it before trying the
 * narrower ending test.
 */
#include "internal/secrets/secret_key.h"

#include "internal/base/text.h"

namespace cv::secrets {

bool IsSecretSettingKey(std::string_view key) {
  std::string k = ToLowerASCII(key);
  for (std::string_view part : {"secret", "token", "password", "passwd", "api_key", "apikey", "auth_value", "private_key"}) {
    if (k.find(part) != std::string::npos) return true;
  }
  return k.ends_with("_key") || k == "key";
}

}  // namespace cv::secrets
