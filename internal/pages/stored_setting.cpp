#include "internal/pages/stored_setting.h"

#include "internal/base/text.h"
#include "internal/pages/deps.h"
#include "internal/settings/store.h"

namespace cv::pages {

std::string storedSetting(const Context& ctx, const Deps& deps, std::string_view key) {
  if (!deps.Settings) return {};
  auto v = deps.Settings->Get(ctx, key);
  return v && *v ? **v : std::string();
}

std::string storedSettingTrimmed(const Context& ctx, const Deps& deps, std::string_view key) {
  if (!deps.Settings) return {};
  auto v = deps.Settings->Get(ctx, key);
  return v && *v ? std::string(TrimSpace(**v)) : std::string();
}

}  // namespace cv::pages
