#pragma once
// Languages the settings page's Language card offers for download: language
// packs of the marketplace. Picking one queues the pack and records a pending
// switch ("setup.pending_base_plugins_locale_switch": "<base>@<unix seconds>");
// the card's chip follows the download and, once the pack is there (within
// an hour), applies the language through the normal settings save.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/pages/settingscreens/setup_catalog.h"

namespace cv::pages::settingscreens {

// Not on an additional till, nor while the marketplace is known to be down.
bool settingsOffersLanguageDownloads(const Context& ctx, const Deps& deps, const DeviceServices& devices);
// Live: may fetch the catalogue.
std::vector<installableLanguage> settingsInstallableLanguages(const Context& ctx, const Deps& deps,
                                                              const DeviceServices& devices);
// For rendering: never waits; a stale or empty cache starts one background
// refresh, and a busy cache offers nothing this time.
std::vector<installableLanguage> settingsInstallableLanguagesCached(const Context& ctx, const Deps& deps,
                                                                    const DeviceServices& devices);
// Whether a download of the pick's base language was queued.
bool queueSettingsLanguageInstall(const Context& ctx, const Deps& deps, const DeviceServices& devices,
                                  std::string_view locale);
void clearLanguageSwitchPending(const Context& ctx, const Deps& deps);
// The installed catalogue for a base language ("de" finds "de-DE"), or "".
std::string installedLocaleFor(std::string_view base);
// The base language and the time of a pending switch's value.
std::pair<std::string, int64_t> parseLanguageSwitchPending(std::string_view value);

struct languageSwitchView {
  std::string State;  // "installing", "ready" or "unavailable"
  std::string Locale, ApplyLocale, NativeName;
};
std::optional<languageSwitchView> pendingLanguageSwitch(const Context& ctx, const Deps& deps);

// "GET /ui/settings/language-install": the chip, or an empty answer.
void registerSettingsLanguageInstall(auth::Router& router, const Deps& deps);

}  // namespace cv::pages::settingscreens
