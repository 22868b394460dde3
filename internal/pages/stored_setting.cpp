/*
 * Reads one stored setting, either as text that is empty when the read fails or as a result that
 * keeps the error.
 */
#include "internal/pages/stored_setting.h"

#include "internal/base/text.h"
#include "internal/pages/deps.h"
#include "internal/settings/store.h"
#include "internal/settings/settings_repo.h"
#include "internal/db/db.h"

namespace cv::pages {

std::string storedSetting(const Context& ctx, const Deps& deps, std::string_view key) {
  if (!deps.Settings) return {};
  auto v = deps.Settings->Get(ctx, key);
  // The first test drops a failed read, the second a key that is unset; dereferencing without both
  // would be undefined.
  return v && *v ? **v : std::string();
}

std::string storedSettingTrimmed(const Context& ctx, const Deps& deps, std::string_view key) {
  if (!deps.Settings) return {};
  auto v = deps.Settings->Get(ctx, key);
  return v && *v ? std::string(TrimSpace(**v)) : std::string();
}

Result<std::optional<std::string>> readSetting(const Context& ctx, const Deps& deps, std::string_view key) {
  if (deps.Settings) return deps.Settings->Get(ctx, key);
  return settings::SettingsRepo(*deps.Db).Get(ctx, *deps.Db, key);
}

}  // namespace cv::pages
