/*
 * Checks the key rule from both sides: near misses such as "monkey", which ends in "key" without
 * the underscore, and the empty key must stay plain settings.
 */
#include "internal/secrets/secret_key.h"

#include <gtest/gtest.h>

namespace cv::secrets {
namespace {

TEST(IsSecretSettingKey, TellsSecretKeysByName) {
  for (const char* k : {"Api_Token", "smtp_password", "client_secret", "private_key_pem", "webhook_key", "key",
                        "marketplace.token", "db_passwd", "APIKEY"}) {
    EXPECT_TRUE(IsSecretSettingKey(k)) << k;
  }
  for (const char* k : {"monkey", "keys", "keyboard_layout", "passphrase", "author", "store.name", ""}) {
    EXPECT_FALSE(IsSecretSettingKey(k)) << k;
  }
}

}  // namespace
}  // namespace cv::secrets
