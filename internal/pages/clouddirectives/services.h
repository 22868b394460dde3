#pragma once
// The agent's services as the page layer implements them, and the start of
// the sync loop. Every implementation holds the shared dependencies and
// reads everything else when it runs; the agent calls them on its one task.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/cloud/agent/services.h"

#include <nlohmann/json_fwd.hpp>

namespace cv::pages {
struct Deps;
struct PluginServices;
struct SaleServices;
}
namespace cv::db {
class Querier;
}
namespace cv::tasks {
class Group;
}
namespace cv::directivekey {
class Store;
}

namespace cv::clouddirectives {

using Rederive = std::function<void(const Context&)>;

// The directive key over "secrets/directive-x25519.key" of the data folder.
std::shared_ptr<directivekey::Store> NewDirectiveKeyStore();

// Every interface whose owner is built; key is the one directive key store.
// sale (its tile grid and table sessions) must outlive the services.
cloudsync::Services buildCloudServices(const pages::Deps& deps, const pages::PluginServices& plugins,
                                       const pages::SaleServices& sale, Rederive rederive,
                                       std::shared_ptr<directivekey::Store> key);
// Adds the wake-up of CloudSyncNow and starts the agent.
void StartCloudSync(const Context& ctx, const pages::Deps& deps, const pages::PluginServices& plugins,
                    const pages::SaleServices& sale, Rederive rederive, tasks::Group& wg);

// On a till that follows a main till a setting outside the till-local
// prefixes is refused as the main till's to change.
Status refuseShopWideDirectiveOnAdditionalTill(const Context& ctx, const pages::Deps& deps, std::string_view key);
bool tillLocalSetting(std::string_view key);

// One audit row by "system" for a cloud directive, in the directive's
// transaction q; a failed write is logged and does not fail the directive.
void auditCloudDirective(const Context& ctx, db::Querier& q, std::string_view entity_type, std::string_view entity_id,
                         std::string_view action, const nlohmann::json& details);

// The German rates: 19 %, 7 %, 10.7 %, 5.5 % and nothing.
bool taxRateRefused(std::string_view country, int64_t rate_bp, std::optional<int64_t> takeaway_bp);

}  // namespace cv::clouddirectives
