#pragma once
// The plug-ins a shop's country needs before it can trade in its language and
// with its taxes: a language pack when the built-in catalogue lacks the
// country's language, and the country's tax plug-in. Setup installs them
// (5 s for all), what could not be installed yet stays in
// "setup.pending_base_plugins" and a background task retries it (30 s after
// start, then every 5 minutes or when woken). A tax spec the marketplace does
// not publish is marked in "setup.pending_base_plugins_not_published". Once a
// language pack arrives, the shop switches to the country's language unless a
// person chose it. The pending list is read, changed and saved under one
// process lock.

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/pages/settingscreens/settings_state.h"

namespace cv::tasks {
class Group;
}
namespace cv::plugins::market {
class Client;
struct PluginSummary;
struct ListPluginsRequest;
}

namespace cv::pages {
struct Deps;
struct PluginServices;
}  // namespace cv::pages

namespace cv::pages::settingscreens {

extern const Error errNoMatchingListingPublished;  // "no matching listing published in the catalog"
extern const Error errCatalogUnreachable;          // "catalog unreachable"
extern const Error errTaxRefused;                  // "refused": a tax package failed the safety checks

bool sameBasePluginSpec(const basePluginSpec& a, const basePluginSpec& b);
struct basePluginSpecLess {
  bool operator()(const basePluginSpec& a, const basePluginSpec& b) const;
};
using basePluginSpecSet = std::set<basePluginSpec, basePluginSpecLess>;

// Lower case, trimmed, cut before the first "-" ("pt-BR" gives "pt").
std::string baseLang(std::string_view locale);
// A client of the effective marketplace configuration, and the catalogue's
// listings for a request, following at most 25 pages.
std::shared_ptr<plugins::market::Client> marketClientFor(const Deps& deps);
Result<std::vector<plugins::market::PluginSummary>> listAllListings(const Context& ctx,
                                                                   const plugins::market::Client& client,
                                                                   plugins::market::ListPluginsRequest req);

// Whether an item has the locale's base language; an empty one matches nothing.
bool localeInList(const std::vector<std::string>& list, std::string_view locale);

// The language pack the country needs, if any.
std::vector<basePluginSpec> basePluginsForCountry(const Context& ctx, const Deps& deps, std::string_view country);
void installBasePluginsForSetup(const Context& ctx, const Deps& deps, const PluginServices& plugins,
                                std::string_view country);
Status addPendingBasePlugins(const Context& ctx, const Deps& deps, const std::vector<basePluginSpec>& specs);
Status removePendingBasePlugins(const Context& ctx, const Deps& deps, const std::vector<basePluginSpec>& specs);
// Drops the pending specs of that type, locale and market, prompted or not.
Status dismissPendingBasePluginSpec(const Context& ctx, const Deps& deps, const basePluginSpec& spec);
// One attempt, recorded in the not-published marks.
Status resolveAndInstallBasePlugin(const Context& ctx, const Deps& deps, const PluginServices& plugins,
                                   const basePluginSpec& spec);
Result<bool> taxSpecSatisfiedLocally(const Context& ctx, const Deps& deps, const basePluginSpec& spec);

basePluginSpecSet loadBasePluginsNotPublished(const Context& ctx, const Deps& deps);
// Marking needs the base plug-in to be still queued; clearing does not.
void setBasePluginNotPublished(const Context& ctx, const Deps& deps, bool mark, const basePluginSpec& spec);
void recordBasePluginAttempt(const Context& ctx, const Deps& deps, const Status& attempt, const basePluginSpec& spec);

// Runs the start-up backfill, then starts the retry task.
void StartBasePluginRetry(const Context& ctx, const Deps& deps, const PluginServices& plugins, tasks::Group& wg);
void basePluginRetryTick(const Context& ctx, const Deps& deps, const PluginServices& plugins);
// Coalesces: a wake-up already queued absorbs the next.
void wakeBasePluginRetry();

// Queues the new country's language pack (its tax plug-in is the setup's and
// the tax step's business) and wakes the retry task.
void queueBasePluginsForCountryChange(const Context& ctx, const Deps& deps, std::string_view country);
void applyDerivedLocaleIfLanguagePackNowAvailable(const Context& ctx, const Deps& deps, std::string_view pack_locale);
// Once at start: a shop language a person set (neither the compiled default
// nor any country's default) is marked confirmed while a language pack is
// pending, so the pack's arrival does not replace it.
void backfillLocaleConfirmedForDivergedPendingTills(const Context& ctx, const Deps& deps);
// The available locales of the language listing with that id or listing id.
std::pair<std::vector<std::string>, bool> languagePackLocalesForListing(const Context& ctx,
                                                                        const plugins::market::Client& client,
                                                                        std::string_view id);

}  // namespace cv::pages::settingscreens
