#pragma once
// Installs and updates from the marketplace: "POST
// /api/plugins/install-from-marketplace", "POST /api/plugins/{id}/update"
// (after ".../update/prepare", which keeps the new version's package and
// answers what it declares) and the store of kept downloads ("POST /api/plugins/store/download",
// ".../install", ".../delete-download"). Each records the listing's install
// status and reloads the plug-ins after a success.

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "internal/auth/router.h"
#include "internal/base/error.h"
#include "internal/pages/deps.h"
#include "internal/pages/plugin_installs.h"

namespace cv::plugins::market {
struct MarketplaceInstallRequest;
class MarketplaceInstaller;
}  // namespace cv::plugins::market

namespace cv::pages::pluginmgmt {

extern const Error ErrUpdateReplica;          // "plugin update: replica till must update via primary"
extern const Error ErrUpdateNotInstalled;     // "plugin update: plugin not installed"
extern const Error ErrUpdateNoListing;        // "plugin update: plugin has no marketplace listing (manually imported?)"
extern const Error ErrUpdateNotConfigured;    // "plugin update: marketplace not configured"
extern const Error ErrUpdateInstallFailed;    // "plugin update: install failed"
extern const Error ErrUpdateChanged;          // "plugin update: the kept package is not the version shown"
extern const Error ErrUpdateWrongPackage;     // "plugin update: the package is of another plugin"

// The plug-in's listing, a snapshot of the version it replaces, then the
// install: (previous version, new version). The update scheduler calls it too.
// actor: who asked, for the audit of the permissions it grants ("" for the
// system); confirmed: what that person let the new version do after seeing
// what it asks (absent: the installation's rules alone decide; the update
// scheduler passes an empty set, so nothing new is granted without a person).
// shown_version: the version whose kept package "POST
// /api/plugins/{id}/update/prepare" showed the person; that package is
// installed and no other (ErrUpdateChanged when it is gone or another one).
// Empty: the marketplace's current version is downloaded and installed.
Result<std::pair<std::string, std::string>> applyPluginUpdate(
    const Context& ctx, const Deps& deps, const PluginServices& plugins, std::string_view id, std::string actor = {},
    std::optional<std::set<std::string>> confirmed = std::nullopt, std::string shown_version = {});
// The listing of an installed, active plug-in by its author and name in the
// cached catalogue; "" when none.
std::string resolveListingViaCatalog(const Context& ctx, const Deps& deps, std::string_view id);

// Uninstalls a plug-in with its folder and install records (a built-in one
// is switched off instead) and reloads the plug-ins: "uninstalled <id>".
Result<std::string> removeMarketPlugin(const Context& ctx, const Deps& deps, const PluginServices& plugins,
                                       const std::string& id);

// The cloud's "install_plugin": the listing installed as the install route
// does, its status recorded; the answer names what was installed.
Result<std::string> cloudInstallPlugin(const Context& ctx, const Deps& deps, const PluginServices& plugins,
                                       const std::string& listing);

// A listing at a version, as the install route does it, without the
// merchant-terms question: base plug-ins, the main till's set and the cloud's
// installs are the shop's own choices. A pinned install that delivers another
// version puts the till back on the version it ran (or uninstalls the plug-in
// when it had none) and fails retryable.
MarketInstallOutcome marketInstall(const Context& ctx, const Deps& deps, const PluginServices& plugins,
                                   std::string_view listing, std::string_view version, const MarketPreInstall& pre);
// PluginServices::Plugins: the pending updates (a check only where the till had a
// marketplace catalogue when this was made), applyPluginUpdate with nothing
// newly granted, marketInstall, and one PluginSetFollower for the process.
// deps and plugins outlive it (plugins holds it).
std::shared_ptr<PluginInstalls> NewPluginInstalls(const Deps& deps, const PluginServices& plugins);

void registerMarketInstallAPI(auth::Router& router, const Deps& deps, const PluginServices& plugins);

}  // namespace cv::pages::pluginmgmt
