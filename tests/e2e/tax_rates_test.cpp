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

}  // namespace
}  // namespace cv::e2e
