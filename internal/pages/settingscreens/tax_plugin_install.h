#pragma once
// The country's tax plug-in, installed without a manual step only when the
// marketplace singles out exactly one safe listing for the market: first-party,
// naming the country, for this platform, asking nothing beyond events, sales
// and its own storage. The downloaded package is checked again before it is
// put in place (no fiscal hooks, entries or provides: a tax plug-in never
// becomes the shop's signer) and its module must answer a first rate ask.
// What is not installed stays for the operator to install from the settings
// page, shown first and confirmed.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/pages/settingscreens/settings_state.h"

namespace cv::plugins::manifest {
struct Manifest;
}
namespace cv::plugins::market {
struct PluginSummary;
}
namespace cv::pages {
struct Deps;
struct PluginServices;
}
namespace cv::auth {
class Router;
}

namespace cv::pages::settingscreens {

// The tax plug-in the wizard queues with the base plug-ins: none for no country
// or once the shop declined the automatic install.
std::vector<basePluginSpec> taxPluginForCountry(const Context& ctx, const Deps& deps, std::string_view country);

// One attempt for the market (any case, spaces trimmed). Automatic
// (prompted false): installs only when exactly one listing is eligible,
// records the status for the chip and succeeds when there is nothing to
// install. Prompted: the newest listing naming the market, the one the
// operator confirmed when confirmed_listing is given (another one is refused).
// operator confirmed when confirmed_listing (and its version) is given;
// another one is refused. Errors carry errCatalogUnreachable, errNoMatchingListingPublished or
// errTaxRefused.
Status resolveAndInstallTaxForMarket(const Context& ctx, const Deps& deps, const PluginServices& plugins,
                                     std::string_view market, bool prompted = false,
                                     std::string_view confirmed_listing = {}, std::string_view confirmed_version = {});
// "the catalogue's offer changed since it was confirmed"
extern const Error errTaxListingChanged;

// The catalogue's tax listings for the market (at most 25 pages), a listing for
// every market included.
Result<std::vector<plugins::market::PluginSummary>> countryTaxListings(const Context& ctx, const Deps& deps,
                                                                       std::string_view market);
// Why the listing may not be installed automatically; "" when it may.
std::string taxListingEligible(const plugins::market::PluginSummary& listing, std::string_view market);
// No native part for another platform: empty, "any", "wasm32", the bare
// processor or this build's platform.
bool listingArchOK(const std::vector<std::string>& architectures);
// The downloaded manifest's own test of the same rules, with the fiscal ones.
Status taxAutoInstallEligible(const plugins::manifest::Manifest* manifest, std::string_view market);
bool isFiscalName(std::string_view name);
// The module answers one "tax.rate.ask" in a sandbox of its own within 2 s.
Status taxFirstLoadCheck(const Context& ctx, const plugins::manifest::Manifest& manifest, const std::string& folder);
// Empty (no opinion), or an object whose "rate_bp" is an integer 0..10000.
Status validTaxAskAnswer(std::string_view answer);

using TaxPreInstall =
    std::function<Status(const Context&, const plugins::manifest::Manifest&, const std::string& folder)>;
// The check between download and activation of an automatic install.
TaxPreInstall taxAutoInstallPreInstall(const Deps& deps, std::string_view market);

// "appstore" builds with a built-in plug-in set: the built-in tax plug-in
// enabled for the market.
std::optional<std::string> bundledTaxForShop(std::string_view market);
// The build as the tax install reads it: its channel and the built-in
// plug-in its set enables for a market (none without a set).
struct TaxBuild {
  std::string channel;
  std::function<std::optional<std::string>(std::string_view market)> builtin_for;
};
// Another build stood in by a test; nullopt: this build's own.
void SetTaxBuildForTest(std::optional<TaxBuild> build);
bool appStoreTaxBuild();
Status resolveBundledTaxForMarket(const Context& ctx, const Deps& deps, const PluginServices& plugins,
                                  std::string_view market, bool prompted);

// The listing a prompted install would install, for its confirmation.
Result<plugins::market::PluginSummary> promptedTaxListing(const Context& ctx, const Deps& deps,
                                                          std::string_view market);

// The offer and install routes of the operator's own install.
void registerTaxPluginOffer(auth::Router& router, const Deps& deps, const PluginServices& plugins);

}  // namespace cv::pages::settingscreens
