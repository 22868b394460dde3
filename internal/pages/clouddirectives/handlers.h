#pragma once
// The directive families, each implementing its interface of the agent over
// the page layer's shared dependencies (none without a database: the
// family's directives are then not supported). Shared with the tests.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/pages/clouddirectives/services.h"

namespace cv::clouddirectives {

using cloudsync::Text;

// sale: its tile grid, which the layout directives change.
std::shared_ptr<cloudsync::CatalogueDirectives> NewCatalogueDirectives(const pages::Deps* d,
                                                                       const pages::SaleServices* sale);
// sale: its payment bus, on which the stock moves are announced.
std::shared_ptr<cloudsync::StockDirectives> NewStockDirectives(const pages::Deps* d, const pages::SaleServices* sale);
std::shared_ptr<cloudsync::PeopleDirectives> NewPeopleDirectives(const pages::Deps* d,
                                                                 std::shared_ptr<directivekey::Store> key);
std::shared_ptr<cloudsync::DeviceDirectives> NewDeviceDirectives(const pages::Deps* d);
std::shared_ptr<cloudsync::PluginDirectives> NewPluginDirectives(const pages::Deps* d, const pages::PluginServices* p);

// The settings directives, whose effects outside the directive's
// transaction (the runtime state, the register named after the till, a
// country's fiscal change) wait for the end of the tick that committed them.
class TillSettingsDirectives : public cloudsync::SettingsDirectives {
 public:
  virtual void RunAfterCommit(const Context& ctx) = 0;
};
std::shared_ptr<TillSettingsDirectives> NewSettingsDirectives(const pages::Deps* d, Rederive rederive);

// "diagnostic_mode_revoke": the session ended in q, with its audit row.
Text RevokeDiagnosticSession(const Context& ctx, const pages::Deps& d, db::Querier& q, const std::string& session);
// One chunk of the cloud's customer import, sealed to the directive key.
Result<cloudsync::ImportCustomersResult> ImportCustomerChunk(const Context& ctx, const pages::Deps& d, db::Querier& q,
                                                             directivekey::Store* key,
                                                             const cloudsync::ImportCustomersDirective& in);

// "bad id" unless id is a canonical lower-case UUID: a record the cloud
// creates carries the cloud's own id.
Status requireNewRecordID(std::string_view id);

// The same audit row on the pool, for directives whose effect lies outside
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
