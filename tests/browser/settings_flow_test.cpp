// The settings screens in a real browser against the real program: the
// naming page a manager meets on a till whose shop name is a placeholder,
// the settings page's tiles and cards, a rename, the removal of the sample
// data, a cashier's step-up, then the report retention and data cards, also
// on the till made to follow a main till out of reach.
#include <gtest/gtest.h>
#include <signal.h>

#include "internal/auth/pin.h"
#include "internal/auth/quick_pin_test.h"
#include "internal/base/context.h"
#include "internal/db/db.h"
#include "internal/demo/demo_seed.h"
#include "internal/identity/auth_repo.h"
#include "tests/browser/browser_server.h"
#include "tests/support/files.h"

namespace cv {
namespace settings_flow_flow {

using namespace std::chrono_literals;

TEST(Browser, SettingsFlow) {
  testsupport::TempDir tmp("browser-settings");
  e2e::Process till(e2e::PosBinary(), {.env = {{"CV_DATA_DIR", tmp.path() + "/data"},
                                               {"CV_LISTEN_ADDR", "127.0.0.1:0"},
                                               {"CV_OPEN_BROWSER", "0"}},
                                       .cwd = tmp.path()});
  std::string url = browsertest::ListeningURL(till);
  ASSERT_FALSE(url.empty()) << till.Output();
  auto [setup_status, setup_output] = browsertest::RunScriptAt(url, "settings_flow.js", {"setup"});
  ASSERT_EQ(setup_status, 0) << setup_output << browsertest::TillSaid(till);

  // A till set up before the shop and the till were named, and its cashier.
  {
    Context ctx;
    auto db = db::Open(tmp.path() + "/data/corvane-pos.db");
    ASSERT_TRUE(db) << db.error().message();
    ASSERT_TRUE((*db)->Exec(ctx, "UPDATE settings SET value = 'My Store' WHERE key = 'store.name'"));
    ASSERT_TRUE((*db)->Exec(ctx, "DELETE FROM settings WHERE key = 'till.name'"));
    identity::AuthRepo repo(**db);
    auto id = repo.CreateUser(ctx, **db, "ana", "Ana", "cashier");
    ASSERT_TRUE(id) << id.error().message();
    ASSERT_TRUE(repo.SetUserPIN(ctx, **db, *id, auth::testing::QuickPINHash("1111")));
    // The sample set a shop loads to try the till out, for the data card.
    ASSERT_TRUE(demo::DemoSeedRepo().SeedDemoCatalogue(ctx, **db));
    ASSERT_TRUE(demo::DemoSeedRepo().SeedDemoCustomersPromos(ctx, **db));
  }

  auto [status, output] = browsertest::RunScriptAt(url, "settings_flow.js");
  EXPECT_EQ(status, 0) << output << browsertest::TillSaid(till);

  // The cards of the till's records, with two customers to find.
  {
    Context ctx;
    auto db = db::Open(tmp.path() + "/data/corvane-pos.db");
    ASSERT_TRUE(db) << db.error().message();
    ASSERT_TRUE((*db)->Exec(ctx, "INSERT INTO customers (id, name, phone, email) VALUES "
                                 "('cust-rosa', 'Rosa Lind', '0161 496 0000', 'rosa@example.com'), "
                                 "('cust-omar', 'Omar Haddad', '0161 496 0001', '')"));
  }
  auto [records_status, records_output] = browsertest::RunScriptAt(url, "records_cards.js");
  EXPECT_EQ(records_status, 0) << records_output << browsertest::TillSaid(till);
  // The till made to follow a main till that cannot be reached, with a
  // sale the main till has not taken.
  {
    Context ctx;
    auto db = db::Open(tmp.path() + "/data/corvane-pos.db");
    ASSERT_TRUE(db) << db.error().message();
    ASSERT_TRUE((*db)->Exec(ctx, "INSERT INTO settings (key, value) VALUES ('sync.primary_url', 'https://127.0.0.1:9')"));
    ASSERT_TRUE((*db)->Exec(ctx, "INSERT INTO sales (id, receipt_no, subtotal, total) VALUES "
                                 "('sale-unsent', '000000901', 250, 250)"));
  }
  auto [following_status, following_output] = browsertest::RunScriptAt(url, "records_cards.js", {"following"});
  EXPECT_EQ(following_status, 0) << following_output << browsertest::TillSaid(till);

  till.Signal(SIGTERM);
  EXPECT_EQ(till.Wait(testsupport::kHangLimit), 0) << till.Output();
}

TEST(Browser, SettingsNoticesAndPlugInSections) {
  testsupport::TempDir tmp("browser-settings-notices");
  // After the first run: the German tax plug-in queued and retrying, a
  // refused signing-device order, and a plug-in with a settings section.
  browsertest::RunScriptOnProgram(tmp.path(), "settings_notices.js", [&] {
    Context ctx;
    auto db = db::Open(tmp.path() + "/data/corvane-pos.db");
    ASSERT_TRUE(db) << db.error().message();
    for (auto [key, value] : {
             std::pair{"setup.pending_base_plugins",
                       R"([{"canonical_type":"tax","locale":"","market":"DE","prompted":false}])"},
             {"setup.tax_autoinstall.status",
              R"({"Market":"DE","State":"retrying","ErrorClass":"offline","PluginName":"Steuer DE"})"},
             {"fiscal.tse_provisioning_state",
              R"({"status":"kickoff_rejected","country":"DE","error_code":"invalid_request","identity":)"
              R"({"legal_name":"Muster GmbH","owner_name":"Eva Muster","tax_number":"12/345/67890","address":"Hauptstr. 1"}})"},
         }) {
      ASSERT_TRUE((*db)->Exec(ctx, "INSERT INTO settings (key, value) VALUES (?, ?) "
                                   "ON CONFLICT (key) DO UPDATE SET value = excluded.value", key, value));
    }
    ASSERT_TRUE((*db)->Exec(ctx, "INSERT INTO plugin_catalog (id, version, name, runtime, entrypoint, package_url, "
                                 "sha256, min_pos_version, api_version, published_at) VALUES ('acme.loyalty', "
                                 "'1.0.0', 'Loyalty', 'wasm', 'p.wasm', 'https://market.example/p.zip', 'abc', "
                                 "'2.5.0', '1.0.0', '2026-01-01T00:00:00Z')"));
    ASSERT_TRUE((*db)->Exec(ctx, "INSERT INTO plugins (id, name, version, entrypoint, runtime) "
                                 "VALUES ('acme.loyalty', 'Loyalty', '1.0.0', 'p.wasm', 'wasm')"));
    ASSERT_TRUE((*db)->Exec(ctx, "INSERT INTO plugin_entries (id, plugin_id, type, key, label, route, config_json) "
                                 "VALUES ('acme.loyalty/points', 'acme.loyalty', 'page', 'points', 'Loyalty points', "
                                 "'/plugin/acme.loyalty/points', '{\"view\":\"main\",\"content_slot\":\"settings.sections\"}')"));
    ASSERT_TRUE((*db)->Exec(ctx, "INSERT INTO plugin_permissions (id, plugin_id, permission, granted) "
                                 "VALUES ('p1', 'acme.loyalty', 'ui:slot:settings.sections', 1)"));
  });
}

}  // namespace settings_flow_flow
}  // namespace cv
