// The screens the manual documents, in a real browser against the real
// program: each leads to its own topic in every shipped language. Then the
// same till in recovery mode, whose pages the manual shows too.
#include <gtest/gtest.h>
#include <signal.h>

#include "internal/db/db.h"
#include "tests/browser/browser_server.h"
#include "tests/support/files.h"

namespace cv {
namespace manual_screens_flow {

// One language a run: each walk starts its own till, so the four spread over
// the suite's shards instead of being one long test.
class ManualScreens : public ::testing::TestWithParam<const char*> {};

TEST_P(ManualScreens, EveryScreenLeadsToItsTopic) {
  const char* lang = GetParam();
  testsupport::TempDir tmp("browser-manual");
  {
    // A small café's catalogue, so the sale screen's pictures show a shop.
    auto database = db::Open(tmp.path() + "/data/corvane-pos.db");
    ASSERT_TRUE(database) << database.error().message();
    Context ctx;
    for (std::string_view sql : {
             "INSERT INTO categories (id, name, color) VALUES ('hot', 'Hot drinks', '#4338ca'), "
             "('bakery', 'Bakery', '#b45309'), ('cold', 'Cold drinks', '#0f766e')",
             "INSERT INTO items (id, sku, name, base_price, tax_code_id, is_active, category_id, color) VALUES "
             "('i1', 'ESP', 'Espresso', 250, 'tax_std', 1, 'hot', '#4338ca'),"
             "('i2', 'CAP', 'Cappuccino', 340, 'tax_std', 1, 'hot', NULL),"
             "('i3', 'TEA', 'Peppermint tea', 220, 'tax_std', 1, 'hot', '#0f766e'),"
             "('i4', 'CRO', 'Butter croissant', 180, 'tax_red', 1, 'bakery', '#b45309'),"
             "('i5', 'BAG', 'Sesame bagel', 295, 'tax_red', 1, 'bakery', NULL),"
             "('i6', 'SMO', 'Strawberry smoothie', 420, 'tax_std', 1, 'cold', '#be185d'),"
             "('i7', 'WAT', 'Sparkling water', 150, 'tax_std', 1, 'cold', NULL)",
             // Sold only after an ID check, for the age-restricted sales topic.
             "INSERT INTO items (id, sku, name, base_price, tax_code_id, is_active, category_id, color, age_restricted) "
             "VALUES ('i8', 'ENR', 'Energy drink', 199, 'tax_std', 1, 'cold', '#be185d', 1)",
             // The card provider's fee, which the payment window estimates.
             "INSERT INTO settings (key, value) VALUES ('sale.browsing_mode', 'strip_overflow'), "
             "('pos.allow_negative_inventory', 'true'), ('invoice.seller_name', 'Corner Café Ltd'), "
             "('invoice.seller_address', '4 Quay Street, Bristol'), ('invoice.seller_vat_no', 'GB987654321'), "
             "('payments.fee.card', '{\"bp\":150,\"fixed\":20}')",
             // What the back-office screens list: promotions, option sets, a
             // stock location and a gift voucher part spent.
             "INSERT INTO promotions (code, type, value, description, starts_at, ends_at) VALUES "
             "('SUMMER10', 'percent', 1000, 'Ten percent off in the summer', '2026-06-01', '2026-08-31'), "
             "('WELCOME2', 'amount', 200, 'Two pounds off a first visit', NULL, NULL)",
             "INSERT INTO option_sets (id, name) VALUES ('os-size', 'Cup size'), ('os-milk', 'Milk')",
             "INSERT INTO option_set_values (id, option_set_id, value, sort_order) VALUES "
             "('v1', 'os-size', 'Small', 1), ('v2', 'os-size', 'Regular', 2), ('v3', 'os-size', 'Large', 3), "
             "('v4', 'os-milk', 'Whole', 1), ('v5', 'os-milk', 'Oat', 2)",
             "INSERT INTO stock_locations (id, name) VALUES ('loc-floor', 'Shop floor'), ('loc-back', 'Store room')",
             "INSERT INTO vouchers (id, holder_label, status, original_amount, balance, currency, created_at) VALUES "
             "('GV24170001', 'Alex', 'active', 2500, 1750, 'GBP', '2026-12-01T10:00:00Z')",
             "INSERT INTO voucher_transactions (id, voucher_id, type, amount, created_at) VALUES "
             "('issue-GV24170001', 'GV24170001', 'issue', 2500, '2026-12-01T10:00:00Z')",
         }) {
      auto st = (*database)->Exec(ctx, sql);
      ASSERT_TRUE(st) << sql << ": " << st.error().message();
    }
  }
  // The first run, then the walk of the language.
  e2e::Process till(e2e::PosBinary(), {.env = {{"CV_DATA_DIR", tmp.path() + "/data"},
                                               {"CV_LISTEN_ADDR", "127.0.0.1:0"},
                                               {"CV_OPEN_BROWSER", "0"}},
                                       .cwd = tmp.path()});
  std::string url = browsertest::ListeningURL(till);
  ASSERT_FALSE(url.empty()) << till.Output();
  auto [setup_status, setup_output] = browsertest::RunScriptAt(url, "manual_screens.js", {"setup"});
  ASSERT_EQ(setup_status, 0) << setup_output << "\nthe till's output:\n" << till.Output();
  if (std::string_view(lang) == "en") {
    // The naming page is only there while the till has no name: the English
    // walk names it again.
    auto database = db::Open(tmp.path() + "/data/corvane-pos.db");
    ASSERT_TRUE(database) << database.error().message();
    ASSERT_TRUE((*database)->Exec(Context(), "DELETE FROM settings WHERE key = 'till.name'"));
  }
  auto [status, output] = browsertest::RunScriptAt(url, "manual_screens.js", {lang});
  EXPECT_EQ(status, 0) << lang << ":\n" << output << "\nthe till's output:\n" << till.Output();
  till.Signal(SIGTERM);
  ASSERT_EQ(till.Wait(testsupport::kHangLimit), 0) << till.Output();

  // Recovery mode, on the same data: the record of the update that made the
  // card payment attempts' table is gone, so the next start runs it again
  // and fails on the table it finds. The update cannot finish, yet the data
  // can still be read, so the page offers today's sales as well.
  {
    auto database = db::Open(tmp.path() + "/data/corvane-pos.db");
    ASSERT_TRUE(database) << database.error().message();
    ASSERT_TRUE((*database)->Exec(Context(), "DELETE FROM schema_migrations WHERE version >= 111"));
  }
  std::string addr = "127.0.0.1:" + std::to_string(e2e::FreeLoopbackPort());
  e2e::Process recovering(e2e::PosBinary(), {.env = {{"CV_DATA_DIR", tmp.path() + "/data"},
                                                     {"CV_LISTEN_ADDR", addr},
                                                     {"CV_OPEN_BROWSER", "0"}},
                                             .cwd = tmp.path()});
  ASSERT_TRUE(recovering.WaitForOutput("serving recovery screen on", testsupport::kHangLimit)) << recovering.Output();
  auto [recovery_status, recovery_output] =
      browsertest::RunScriptAt("http://" + addr, "manual_screens.js", {"recovery", lang});
  EXPECT_EQ(recovery_status, 0) << lang << ":\n" << recovery_output;
  recovering.Signal(SIGTERM);
  EXPECT_EQ(recovering.Wait(testsupport::kHangLimit), 0) << recovering.Output();
}

INSTANTIATE_TEST_SUITE_P(Browser, ManualScreens, ::testing::Values("en", "ar", "fa", "tr"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace manual_screens_flow
}  // namespace cv
