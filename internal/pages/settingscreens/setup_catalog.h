#pragma once
// What the marketplace offers before a till is set up: the language packs of
// languages the till does not ship, and the country's tax plug-in when the
// automatic tax install cannot pick one by itself. Each reads the catalogue
// through a small process-wide cache of its own (fresh for 5 minutes, at most
// one attempt per 30 s, 3 s for a refresh), so an offline till shows the
// wizard at once and a catalogue read once keeps serving. The settings page's
// language downloads share the language cache.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/time.h"
#include "internal/plugins/market/market.h"

namespace cv {
class Context;
}
namespace cv::auth {
class Router;
class Service;
}  // namespace cv::auth
namespace cv::pages {
struct Deps;
struct PluginServices;
struct DeviceServices;
}  // namespace cv::pages

namespace cv::pages::settingscreens {

struct installableLanguage {
  std::string Locale;      // base language, lower case
  std::string NativeName;  // the language's name in itself
  std::string ListingID;   // the listing that provides it
};

struct installableTaxPlugin {
  std::string Country;  // upper case
  std::string ListingID;
  bool Offline = false;  // no catalogue at hand: the tile offers a queued install
  bool Pending = false;  // a prompted install for the country is queued
};

// The language listings and whether a catalogue is at hand.
std::pair<std::vector<plugins::market::PluginSummary>, bool> setupLanguageCatalogEntries(const Context& ctx,
                                                                                          const Deps& deps);
// Languages the listings offer that the till (own: its locales) lacks, by code.
std::vector<installableLanguage> installableSetupLanguages(const std::vector<plugins::market::PluginSummary>& listings,
                                                           const std::vector<std::string>& own);
// The list, and true when no catalogue is at hand.
std::pair<std::vector<installableLanguage>, bool> setupInstallableLanguages(const Context& ctx, const Deps& deps);
bool localeAvailable(std::string_view code);

// The tax listings and whether they may be used.
std::pair<std::vector<plugins::market::PluginSummary>, bool> setupTaxCatalogEntries(const Context& ctx,
                                                                                     const Deps& deps);
// The listing to offer for the upper-case country; none when nothing serves
// it or exactly one listing may be installed automatically.
std::optional<plugins::market::PluginSummary> taxTileFor(const std::vector<plugins::market::PluginSummary>& listings,
                                                         std::string_view country);
// The tile, and true when the catalogue was unavailable.
std::pair<std::optional<installableTaxPlugin>, bool> setupInstallableTaxPlugin(const Context& ctx, const Deps& deps,
                                                                               std::string_view country);
std::vector<installableTaxPlugin> setupInstallableTaxPlugins(const Context& ctx, const Deps& deps);
bool setupTaxPluginQueued(const Context& ctx, const Deps& deps, std::string_view country);
bool plausibleCountryCode(std::string_view code);
// 2 to 12 letters, digits and "-": a language tag, nothing that could carry markup.
bool plausibleLanguageTag(std::string_view tag);

// The language cache as it stands, read without waiting: none while a
// request or a refresh holds it.
struct languageCatalogView {
  bool ever = false;
  Time read_at{};
  std::vector<plugins::market::PluginSummary> entries;
};
std::optional<languageCatalogView> peekLanguageCatalog();
// Both caches emptied (tests).
void resetSetupCatalogCaches();

// "POST /api/setup/language", "POST /api/setup/tax-plugin" and
// "POST /api/setup/tax-plugin-skip", reachable without a session while the
// till is fresh.
void registerSetupMarketRoutes(auth::Router& router, const Deps& deps, const PluginServices& plugins,
                               auth::Service& svc);

}  // namespace cv::pages::settingscreens
