/*
 * Runs tillRole and TillStartupInfo over the same small settings maps, so the role worked out
 * alone and the one placed in the record must agree.
 */
#include "internal/app/till_startup_info.h"

#include <gtest/gtest.h>

#include <map>

#include "internal/config/config.h"

namespace cv::app {
namespace {

TEST(TillStartupInfo, RoleFromTheSettings) {
  struct Case {
    std::map<std::string, std::string, std::less<>> settings;
    // The cases cover a blank address counting as unset, padding around "backoffice", and an
    // unlisted mode falling through to "primary".
    std::string role;
  } cases[] = {
      {{}, "primary"},
      {{{"sync.primary_url", "  "}}, "primary"},
      {{{"sync.primary_url", "https://192.168.1.10:8080"}}, "replica"},
      {{{"display.mode", " backoffice "}, {"sync.primary_url", "https://192.168.1.10:8080"}}, "backoffice"},
      {{{"display.mode", "self_order"}}, "primary"},
  };
  for (const auto& c : cases) {
    auto get = [&](std::string_view key) -> std::optional<std::string> {
      // The map's std::less<> lets find take the string_view key without building a string.
      auto it = c.settings.find(key);
      return it == c.settings.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    EXPECT_EQ(tillRole(get), c.role);
    config::Config cfg;
    cfg.DataDir = "/data";
    auto info = TillStartupInfo(cfg, get, "/etc/pos.env");
    EXPECT_EQ(info.Role, c.role);
    EXPECT_EQ(info.DataDir, "/data");
    EXPECT_EQ(info.EnvFile, "/etc/pos.env");
    EXPECT_FALSE(info.Version.empty());
  }
}

}  // namespace
}  // namespace cv::app
