// The fiscal device screen on the real server: who may see it and act, the
// Turkish market, and what confirm and unpair leave behind.

#include <gtest/gtest.h>

#include "internal/pages/fake_deps_parts_test.h"
#include "internal/fiscal/records_repo.h"
#include "internal/l10n/translate.h"
#include "internal/pages/fiscalscreens/fiscal_device_page.h"
#include "internal/pages/admin_panel.h"
#include "internal/pages/pages_fixture_test.h"
#include "internal/settings/store.h"

namespace cv::pages::fiscalscreens {
namespace {

class FiscalDevicePageTest : public testing::PagesTest {
 protected:
  void SetUp() override {
    PagesTest::SetUp();
    deps_.Settings = std::make_shared<settings::Store>(fx_->db());
    deps_.UpdateState([](RuntimeState& s) { s.Country = "TR"; });
    deps_.Routes = ::cv::pages::testing::RoutesServing([this](std::string_view href) { return router_.Serves(href); });
    registerFiscalDeviceTR(router_, deps_);
    registerAdmin(router_, deps_);
    Serve();
  }
  void Exec(const std::string& sql) { ASSERT_TRUE(fx_->db().Exec(ctx_, sql)) << sql; }
  int64_t Count(const std::string& sql) { return fx_->db().QueryRow(ctx_, sql).Get<int64_t>().value_or(-1); }
  std::string Flag() { return deps_.Settings->Get(ctx_, "fiscal.signing_device_configured.tr").value().value_or(""); }
  void Plugin(bool active) {
    Exec("INSERT OR IGNORE INTO plugin_catalog (id, version, name, runtime, entrypoint, package_url, sha256, "
         "min_pos_version, api_version, published_at) VALUES ('com.corvane.tax-tr', '1.0.0', 'Tax TR', 'wasm', "
         "'main.wasm', 'https://market.example/p.zip', 'abc', '2.5.0', '1.0.0', '2026-01-01T00:00:00Z')");
    Exec("DELETE FROM plugins WHERE id = 'com.corvane.tax-tr'");
    Exec(std::string("INSERT INTO plugins (id, name, version, entrypoint, runtime, is_active) VALUES "
                     "('com.corvane.tax-tr', 'Tax TR', '1.0.0', 'main.wasm', 'wasm', ") +
         (active ? "1" : "0") + ")");
  }
  http::testing::CurlResult Post(const std::string& action, const std::string& token) {
    return PostForm("/api/fiscal-device/" + action + "?lang=en", token, {});
  }
};

TEST_F(FiscalDevicePageTest, PermissionsAndMarketComeBeforeAnyWrite) {
  Plugin(true);
  EXPECT_EQ(Get("/fiscal-device?lang=en", cashier_token_).status, 403);
  auto seen = Get("/fiscal-device?lang=en", manager_token_);
  EXPECT_EQ(seen.status, 200);
  EXPECT_NE(seen.body.find("data-testid=\"fiscal-device-confirm\""), std::string::npos) << seen.body;
  for (const char* action : {"confirm", "unpair"}) {
    SCOPED_TRACE(action);
    auto refused = Post(action, manager_token_);
    EXPECT_EQ(refused.status, 403);
    EXPECT_NE(refused.body.find("Owner (admin) required"), std::string::npos);
  }
  struct Case {
    const char* name;
    const char* country;
    bool plugin_active;
  };
  for (const Case& c : {Case{"another country", "DE", true}, Case{"the plug-in switched off", "TR", false}}) {
    SCOPED_TRACE(c.name);
    Plugin(c.plugin_active);
    deps_.UpdateState([&](RuntimeState& s) { s.Country = c.country; });
    auto page = Get("/fiscal-device?lang=en", admin_token_);
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("data-testid=\"fiscal-device-unavailable\""), std::string::npos);
    EXPECT_EQ(page.body.find("/api/fiscal-device/confirm"), std::string::npos);
    EXPECT_EQ(Post("confirm", admin_token_).status, 404);
    EXPECT_EQ(Post("unpair", admin_token_).status, 404);
  }
  EXPECT_EQ(Flag(), "");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_log WHERE entity_type = 'fiscal_device'"), 0);
}

TEST_F(FiscalDevicePageTest, ConfirmAndUnpairAreAudited) {
  Plugin(true);
  for (int i = 0; i < 2; ++i) {
    auto res = Post("confirm", admin_token_);
    EXPECT_EQ(res.status, 303);
    EXPECT_EQ(res.Header("Location"), "/fiscal-device?msg=fiscaldevice.msg.confirmed");
  }
  EXPECT_EQ(Flag(), "true");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_log WHERE action = 'fiscal_device_confirmed' AND entity_id = 'till' "
                  "AND data_json = '{\"source\":\"manual\"}'"),
            2);
  auto page = Get("/fiscal-device?lang=en&msg=fiscaldevice.msg.confirmed", admin_token_);
  EXPECT_NE(page.body.find("The fiscal device is marked as confirmed."), std::string::npos);
  EXPECT_NE(page.body.find("/api/fiscal-device/unpair"), std::string::npos);
  auto unpaired = Post("unpair", admin_token_);
  EXPECT_EQ(unpaired.status, 303);
  EXPECT_EQ(unpaired.Header("Location"), "/fiscal-device?msg=fiscaldevice.msg.unpaired");
  EXPECT_EQ(Flag(), "false");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_log WHERE action = 'fiscal_device_unpaired' AND actor_id = '" + admin_ +
                  "'"),
            1);
  // An unknown message key shows the generic error text instead.
  auto odd = Get("/fiscal-device?lang=en&msg=nope.nothing", admin_token_);
  EXPECT_EQ(odd.body.find("nope.nothing"), std::string::npos);
  EXPECT_NE(odd.body.find(l10n::T("en", "common.error.server").str()), std::string::npos);

  // A till following a main till it cannot reach changes nothing.
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.primary_url", "https://192.0.2.10:8080"));
  EXPECT_EQ(Post("confirm", admin_token_).status, 502);
  EXPECT_EQ(Flag(), "false");
}

// A confirmation the full disk cannot store brings the error page with the
// storage text under 507, where it said the fiscal device screen failed.
TEST_F(FiscalDevicePageTest, AFullDiskIsNamedAsTheStorageFailing) {
  Plugin(true);
  FillTheDiskFor("settings");
  auto res = Post("confirm", admin_token_);
  EXPECT_EQ(res.status, 507);
  EXPECT_NE(res.body.find(tmpl::HTMLEscapeString(l10n::T("en", "common.error.storage").str())), std::string::npos);
  FreeTheDisk();
  EXPECT_NE(Flag(), "true");
}

TEST_F(FiscalDevicePageTest, ShowsSettingsAndTheLastReceipt) {
  Plugin(true);
  Exec("INSERT INTO plugin_settings (id, plugin_id, key, value_json) VALUES ('ps-1', 'com.corvane.tax-tr', "
       "'okc.host', '\"10.0.0.7\"')");
  auto empty = Get("/fiscal-device?lang=en", admin_token_);
  EXPECT_NE(empty.body.find(">10.0.0.7<"), std::string::npos) << "a JSON string shows without its quotes";
  EXPECT_NE(empty.body.find(">4711<"), std::string::npos) << "an unset port shows its default";
  EXPECT_NE(empty.body.find("data-testid=\"fiscal-device-last-none\""), std::string::npos);
  ASSERT_TRUE(fiscal::FiscalRecordsRepo().RecordFiscalDeviceReceipt(
      ctx_, fx_->db(), {.SaleID = "s-1", .Serial = "KX-1", .ReceiptNo = "R-0042", .ZNo = 7}));
  auto page = Get("/fiscal-device?lang=en", admin_token_);
  EXPECT_NE(page.body.find(">R-0042<"), std::string::npos);
  EXPECT_NE(page.body.find("1 device receipt today"), std::string::npos) << page.body;
}

// The administration panel lists the page for a manager only where the
// device applies, and a swap of the page brings the tree along.
TEST_F(FiscalDevicePageTest, TheAdminPanelOffersItWhereTheDeviceApplies) {
  const std::string row = "href=\"/fiscal-device\"";
  Plugin(false);
  EXPECT_EQ(Get("/admin?lang=en", manager_token_).body.find(row), std::string::npos);
  Plugin(true);
  auto panel = Get("/admin?lang=en", manager_token_);
  ASSERT_EQ(panel.status, 200);
  EXPECT_NE(panel.body.find(row), std::string::npos);
  auto swap = Get("/fiscal-device?lang=en", manager_token_, {"HX-Request: true"});
  ASSERT_EQ(swap.status, 200);
  EXPECT_NE(swap.body.find("<nav id=\"admin-tree\""), std::string::npos);
  EXPECT_NE(swap.body.find("aria-current=\"page\""), std::string::npos);
  deps_.UpdateState([](RuntimeState& s) { s.Country = "DE"; });
  EXPECT_EQ(Get("/admin?lang=en", manager_token_).body.find(row), std::string::npos);
}

}  // namespace
}  // namespace cv::pages::fiscalscreens
