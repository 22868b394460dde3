#pragma once
// The marketplace catalogue as the management pages ask it: the process's
// one cache (none without a marketplace endpoint), and what its snapshot says
// of a listing. No look-up here touches the network.

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.h"
#include "internal/pages/deps.h"
#include "internal/pages/plugin_installs.h"

namespace cv::plugins::market {
class CatalogRepository;
struct CatalogKey;
}  // namespace cv::plugins::market

namespace cv::pages::pluginmgmt {

std::shared_ptr<plugins::market::CatalogRepository> catalogRepository(const Deps& deps);
plugins::market::CatalogKey tillCatalogKey(const Deps& deps);

// Of the first listing whose listing id or plug-in id is id; "" when none.
std::string catalogCanonicalType(const Deps& deps, std::string_view id);
std::string listingCatalogTier(const Deps& deps, std::string_view listing_id);
// The catalogue's type and the code gate's answer for it: a listing the
// cached catalogue does not know is refused on a build that refuses code.
std::pair<std::string, Status> refuseCodeInstall(const Deps& deps, std::string_view listing_id);
// Whether the till has a marketplace catalogue to look for updates in.
bool checksPluginUpdates(const Deps& deps);
// The installed plug-ins the process's catalogue (fetched when cold,
// refreshed in the background when stale) has a newer version of.
Result<std::vector<PendingUpdate>> pendingPluginUpdates(const Context& ctx, const Deps& deps);

}  // namespace cv::pages::pluginmgmt
