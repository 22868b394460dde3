#pragma once
// The one rule that tells from a setting's key alone that its value is secret.

#include <string_view>

namespace cv::secrets {

// True when the key, in any letter case, contains "secret", "token",
// "password", "passwd", "api_key", "apikey", "auth_value" or "private_key",
// ends with "_key", or is "key".
bool IsSecretSettingKey(std::string_view key);

}  // namespace cv::secrets
