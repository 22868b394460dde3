#include "internal/fleet/key_fetch.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/dbtest/store_test.h"

namespace cv::fleet {
namespace {

class KeyFetchTest : public dbtest::StoreTest {};

TEST_F(KeyFetchTest, OnlyATillWithoutAMainTillMakesAKey) {
  struct Case {
    std::string name;
    std::optional<std::string> primary, bearer;
    bool makes_key;
    std::string err;
  } cases[] = {
      {"stand-alone", std::nullopt, std::nullopt, true, ""},
      {"blank primary", " ", "b", true, ""},
      {"following without a bearer", "https://main.local:8080", " ", false,
       "secrets: encryption key not available yet: no bearer to ask the main till"},
      {"following a main till that does not answer", "http://127.0.0.1:1", "b", false,
       "secrets: encryption key not available yet: primary unreachable: "},
  };
  for (const auto& c : cases) {
    Exec("DELETE FROM settings WHERE key LIKE 'sync.%'");
    for (const auto& [key, value] : {std::pair{"sync.primary_url", c.primary}, std::pair{"sync.bearer", c.bearer}}) {
      if (!value) continue;
      ASSERT_TRUE(DB().Exec(ctx_, "INSERT INTO settings (key, value) VALUES (?, ?)", key, *value));
    }
    std::string path = fx_->dir() + "/secrets-" + std::to_string(&c - cases) + "/key.bin";
    secrets::KeyStore ks(path, PrimaryKeyFetch(DB()));
    auto key = ks.Load(ctx_);
    EXPECT_EQ(bool(key), c.makes_key) << c.name;
    EXPECT_EQ(std::filesystem::exists(path), c.makes_key) << c.name;
    if (!key) {
      EXPECT_TRUE(Is(key.error(), secrets::ErrKeyUnavailable)) << c.name;
      EXPECT_TRUE(key.error().message().starts_with(c.err)) << c.name << ": " << key.error().message();
    }
  }
}

}  // namespace
}  // namespace cv::fleet
