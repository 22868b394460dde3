#pragma once
// The directive callbacks by family, each filling its fields of the hook
// table over the page layer's shared dependencies. Shared with the tests.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/pages/clouddirectives/hooks.h"

namespace cv::clouddirectives {

void fillCatalogueHooks(cloudsync::Hooks& h, const pages::Deps* d);
void fillStockHooks(cloudsync::Hooks& h, const pages::Deps* d);
void fillSettingsHooks(cloudsync::Hooks& h, const pages::Deps* d, Rederive rederive);
void fillPeopleHooks(cloudsync::Hooks& h, const pages::Deps* d, std::shared_ptr<directivekey::Store> key);
void fillDeviceHooks(cloudsync::Hooks& h, const pages::Deps* d, const pages::PluginServices* p,
                     std::shared_ptr<directivekey::Store> key);

// "bad id" unless id is a canonical lower-case UUID: a record the cloud
// creates carries the cloud's own id.
Status requireNewRecordID(std::string_view id);

// The same audit row on the pool, for callbacks whose effect lies outside
// the database.
void auditCloudDirectiveOnPool(const Context& ctx, const pages::Deps& d, std::string_view entity_type,
                               std::string_view entity_id, std::string_view action, const nlohmann::json& details);

// The PIN hash of "set_user_pin" and "save_user"; a test replaces it to see
// a failing hash (empty: the sign-in service's).
using PINHasher = std::function<Result<std::string>(std::string_view pin)>;
void SetPINHasherForTest(PINHasher h);

// "%+g": the sign always, the shortest digits that give the value back.
std::string signedShortest(double v);

}  // namespace cv::clouddirectives
