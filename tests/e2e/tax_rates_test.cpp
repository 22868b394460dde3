// The real program with a tax plug-in written in C in its data folder: the
// basket the start builds asks it for each line's rate, so a takeaway sale
// is taxed at the plug-in's rate and an eat-in sale at the item's own; once
// the plug-in's module is damaged the program marks it broken and refuses
// to take payment for a line it cannot tax.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/db/db.h"
#include "internal/pages/plugin_rows_test.h"
#include "platform/wasm/wasm_testing.h"
#include "tests/e2e/support/fleet_till.h"
#include "tests/support/files.h"

namespace cv::e2e {
namespace {

TEST(TaxRatesE2E, TheTaxPlugInDecidesTheTakeawayRateAndABrokenOneStopsTheSale) {
  std::string err;
  const std::string module = wasm::testing::WasiC(pages::testing::kTakeawayTaxPluginC, &err);
  ASSERT_EQ(err, "");
  testsupport::TempDir tmp("cv-e2e-taxrates");
  Till till(tmp.path() + "/till");
  till.Start();
  till.SetUp("Imbiss", "Front counter", "2468");  // a German shop, 19 %
  till.Stop();
  ASSERT_TRUE(till.Exec("INSERT OR REPLACE INTO settings (key, value) VALUES ('sale.order_type_prompt', 'top')"))
      << "the cashier chooses eat-in or takeaway";
  ASSERT_TRUE(till.Exec("INSERT INTO items (id, name, sku, base_price, stock_untracked) VALUES "
                        "('item-soup', 'Soup', 'SOUP', 450, 1)"));
  {
    auto database = db::Open(till.DB());
    ASSERT_TRUE(database) << database.error().message();
    pages::testing::InsertHookedPlugin(**database, "com.example.tax-de", "Tax DE", "1.0.0", "installed",
                                       {"tax.rate.ask"}, {"events:receive"});
    (*database)->Close();
  }
  const auto file = std::filesystem::path(till.Dir()) / "plugins" / "com.example.tax-de" / "1.0.0" / "plugin.wasm";
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << module;
  till.Start();

  auto sell = [&](bool takeaway) {
    if (takeaway) {
      Reply typed = till.Do("POST", "/api/pos/order-type", "order_type=takeaway", {"HX-Request: true"});
      EXPECT_EQ(typed.status, 200) << typed.body;
    }
    Reply scan = till.Do("POST", "/api/pos/scan", "code=SOUP", {"HX-Request: true"});
    EXPECT_EQ(scan.status, 200) << scan.body;
    return till.Do("POST", "/api/pos/tender", "{}", {"Content-Type: application/json", "Accept: application/json"});
  };
  auto last_rate = [&] {
    return till.Value("SELECT CAST(tax_rate_bp AS TEXT) FROM sale_lines ORDER BY rowid DESC LIMIT 1");
  };
  Reply takeaway = sell(true);
  ASSERT_EQ(takeaway.status, 200) << takeaway.body << till.Output();
  EXPECT_EQ(last_rate(), "700");
  Reply eat_in = sell(false);
  ASSERT_EQ(eat_in.status, 200) << eat_in.body;
  EXPECT_EQ(last_rate(), "1900");
  till.Stop();

  std::ofstream(file, std::ios::binary | std::ios::trunc) << "not a module";
  till.Start();
  Reply refused = sell(true);
  EXPECT_EQ(refused.status, 409) << refused.body;
  EXPECT_NE(refused.body.find("\"tax_unavailable\""), std::string::npos) << refused.body;
  EXPECT_EQ(till.Value("SELECT install_state FROM plugins WHERE id = 'com.example.tax-de'"), "broken");
  EXPECT_EQ(till.Value("SELECT CAST(COUNT(*) AS TEXT) FROM sales"), "2");
}

// Set up in the United Kingdom, then made a German shop before it sold: an
// item that carries no tax code (an import without a VAT column) sells at
// the German standard rate, as the wizard's German tile would have set it.
// Once the shop has sold, another country changes neither its codes nor its
// rate.
TEST(TaxRatesE2E, ACountryChangedBeforeTheFirstSaleBringsTheShopsOwnRate) {
  testsupport::TempDir tmp("cv-e2e-countryrate");
  Till till(tmp.path() + "/till");
  till.Start();
  till.SetUp("Café Kuchen", "Front counter", "2468", {.country = "GB", .currency = "GBP", .rate = "20"});
  ASSERT_EQ(till.Value("SELECT value FROM settings WHERE key = 'store.tax_rate'"), "20");
  ASSERT_TRUE(till.Exec("INSERT INTO items (id, name, sku, base_price, stock_untracked, tax_code_id) VALUES "
                        "('item-kuchen', 'Kuchen', 'KUCHEN', 300, 1, NULL)"));
  auto country = [&](std::string_view code) {
    Reply set = till.Do("POST", "/api/settings/upsert", "key=store.country&value=" + std::string(code));
    EXPECT_EQ(set.status, 204) << set.body << till.Output();
  };
  auto sell = [&] {
    Reply scan = till.Do("POST", "/api/pos/scan", "code=KUCHEN", {"HX-Request: true"});
    EXPECT_EQ(scan.status, 200) << scan.body;
    Reply paid = till.Do("POST", "/api/pos/tender", "{}", {"Content-Type: application/json", "Accept: application/json"});
    EXPECT_EQ(paid.status, 200) << paid.body << till.Output();
    return till.Value("SELECT tax_rate_bp || '|' || tax_amount FROM sale_lines ORDER BY rowid DESC LIMIT 1");
  };

  country("DE");
  EXPECT_EQ(till.Value("SELECT value FROM settings WHERE key = 'store.tax_rate'"), "19");
  EXPECT_EQ(till.Value("SELECT rate_basis_points FROM tax_codes WHERE id = 'tax_std'"), "1900");
  EXPECT_EQ(sell(), "1900|48") << "3.00 at 19 % carries 0.48, not 0.50";

  country("FR");
  EXPECT_EQ(till.Value("SELECT value FROM settings WHERE key = 'store.tax_rate'"), "19") << "the shop has sold";
  EXPECT_EQ(till.Value("SELECT rate_basis_points FROM tax_codes WHERE id = 'tax_std'"), "1900");
  EXPECT_EQ(sell(), "1900|48");
}

}  // namespace
}  // namespace cv::e2e
