#pragma once
// The agent's hook table as the page layer fills it, and the start of the
// sync loop. Every callback captures the shared dependencies and reads
// everything else when it runs; the agent calls them on its one task.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/cloud/agent/hooks.h"

#include <nlohmann/json_fwd.hpp>

namespace cv::pages {
struct Deps;
struct PluginServices;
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

// Fills every field whose owner is built; key is the one directive key store.
cloudsync::Hooks buildCloudHooks(const pages::Deps& deps, const pages::PluginServices& plugins, Rederive rederive,
                                 std::shared_ptr<directivekey::Store> key);
// Completes the table (the wake-up of CloudSyncNow) and starts the agent.
void StartCloudSync(const Context& ctx, const pages::Deps& deps, const pages::PluginServices& plugins,
                    Rederive rederive, tasks::Group& wg);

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
