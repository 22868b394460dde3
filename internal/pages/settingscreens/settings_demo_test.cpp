// Removing the sample data through the settings routes, on a till loaded with
// the real sample set: what goes, what stays and why, the one-row actions,
// and the live basket that blocks the bulk removal.
#include <nlohmann/json.hpp>

#include "internal/demo/demo_seed.h"
#include "internal/pages/settingscreens/settings_demo.h"
#include "internal/pages/settings_fixture_test.h"
#include "internal/pos/service.h"
#include "internal/settings/store.h"

namespace cv::pages::settingscreens {
namespace {

// Each test starts on a freshly seeded till. The routes hold deps_ by reference, so a test can
// swap its settings or engines after SetUp and the next request sees the change.
class SettingsDemoTest : public testing::SettingsTest {
 protected:
  // The base comes first because it provides the context and database used for seeding, and the
  // routes are registered before serving starts.
  void SetUp() override {
    SettingsTest::SetUp();
    ASSERT_TRUE(demo::DemoSeedRepo().SeedDemoCatalogue(ctx_, fx_->db()));
    ASSERT_TRUE(demo::DemoSeedRepo().SeedDemoCustomersPromos(ctx_, fx_->db()));
    registerDemoSettings(router_, deps_);
    Serve();
  }
  // A failed assertion here leaves only this helper; the test is marked as failed but runs on.
  void Exec(const std::string& sql) {
    auto st = fx_->db().Exec(ctx_, sql);
    ASSERT_TRUE(st) << st.error().message() << "\n" << sql;
  }
  // Reads the first column of the first row, so it serves for a single flag as well as for a
  // count. A failed query or an empty result gives -1, which no real count equals.
  int64_t Count(const std::string& sql) {
    auto rows = fx_->db().Query(ctx_, sql);
    int64_t n = -1;
    // A row it cannot read leaves the value as set, which the check after it catches.
    if (rows && rows->Next()) (void)rows->Scan(n);
    return n;
  }
  // A shop item of its own with a stock movement: the till has real trading
  // history, so an edited sample row is kept.
  void GiveTheTillRealHistory() {
    // This item carries no sample mark, so the removal must leave it alone while its movement
    // counts as trading.
    Exec("INSERT INTO items (id, name, base_price) VALUES ('own', 'Own Item', 100)");
    Exec("INSERT INTO stock_movements (id, item_id, location_id, type, quantity) "
         "VALUES ('own-move', 'own', 'loc_main', 'adjust', 1)");
  }
};

TEST_F(SettingsDemoTest, AnUntouchedSampleSetGoesWhole) {
  // Taken before the removal, since afterwards there is nothing left to count.
  int64_t items = Count("SELECT COUNT(*) FROM items WHERE is_sample_data = 1");
  auto res = Post("/api/settings/remove-demo-catalogue", manager_token_, {});
  EXPECT_EQ(res.status, 200);
  // The 6 are the sample customers and promotions together, added to the items. The whole body is
  // compared, so a list after the success line would fail.
  EXPECT_EQ(res.body, "<span>✓ Removed " + std::to_string(items + 6) + " sample records.</span>")
      << "no list when nothing was kept";
  // The sum over the three tables is zero only if each of them is empty of sample rows.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM items WHERE is_sample_data = 1") +
                Count("SELECT COUNT(*) FROM customers WHERE is_sample_data = 1") +
                Count("SELECT COUNT(*) FROM promotions WHERE is_sample_data = 1"),
            0);
  auto rows = AuditRows("demo_data_removed");
  // Stops the test unless there is exactly one entry, because the lines below read the first.
  ASSERT_EQ(rows.size(), 1u);
  auto details = nlohmann::json::parse(rows[0].DataJSON);
  EXPECT_EQ(details["removed"], items + 6);
  EXPECT_EQ(details["kept"], 0);
  // An empty array, not null, so a reader of the entry can treat the list the same way whether or
  // not something was kept.
  EXPECT_EQ(details["kept_items"], nlohmann::json::array());
  EXPECT_EQ(rows[0].EntityType, "demo_data");
}

// Sets up one record for each reason but a held sale: itm002 is sold, itm003 is renamed, cust-003
// has a sale, and SAMPLE10 is aimed at cust-002, which keeps both the code and the customer.
TEST_F(SettingsDemoTest, WhatTheShopReliesOnIsKeptWithItsReason) {
  GiveTheTillRealHistory();
  Exec("INSERT INTO sales (id, receipt_no, subtotal, total, customer_id) VALUES ('s1', 'R-1', 1, 1, 'cust-003')");
  Exec("INSERT INTO sale_lines (id, sale_id, line_no, item_id, name_snapshot, quantity, unit_price, tax_rate_bp, "
       "tax_amount, total_before_tax, total_after_tax) VALUES ('l1', 's1', 1, 'itm002', 'x', 1, 1, 0, 0, 1, 1)");
  // The markup in the name is there to show that the list escapes what the shop typed.
  Exec("UPDATE items SET name = 'Our <b>own</b> bread' WHERE id = 'itm003'");
  Exec("UPDATE promotions SET customer_id = 'cust-002' WHERE code = 'SAMPLE10'");

  auto res = Post("/api/settings/remove-demo-catalogue", manager_token_, {});
  ASSERT_EQ(res.status, 200);
  const std::string& b = res.body;
  // Only the start is checked, as the number removed depends on the size of the sample set.
  EXPECT_TRUE(b.starts_with("<span>✓ Removed ")) << b;
  // Sold: kept as history, with the way to the catalogue.
  auto sold = b.find("data-item-id=\"itm002\"");
  ASSERT_NE(sold, std::string::npos) << b;
  // The search starts at the row's own position, so an earlier row cannot satisfy it.
  EXPECT_NE(b.find("it has sales or stock records <a class=\"btn secondary\" href=\"/catalog\">", sold),
            std::string::npos);
  // Edited on a till with history: both buttons, and the name escaped.
  auto edited = b.find("data-item-id=\"itm003\"");
  ASSERT_NE(edited, std::string::npos) << b;
  EXPECT_NE(b.find("<strong>Our &lt;b&gt;own&lt;/b&gt; bread</strong>"), std::string::npos);
  EXPECT_NE(b.find("hx-post=\"/api/settings/demo-item/itm003/remove\"", edited), std::string::npos);
  EXPECT_NE(b.find("hx-post=\"/api/settings/demo-item/itm003/keep\"", edited), std::string::npos);
  EXPECT_NE(b.find("id=\"demo-item-msg-itm003\""), std::string::npos);
  // The customer with a sale and the one a code is aimed at; the code itself, without buttons.
  EXPECT_NE(b.find("data-customer-id=\"cust-003\"><strong>Elif Demir</strong> — has sales"), std::string::npos);
  EXPECT_NE(b.find("data-customer-id=\"cust-002\"><strong>Tom Whitaker</strong> — a promotion is set up"),
            std::string::npos);
  auto code = b.find("data-promo-code=\"SAMPLE10\"");
  ASSERT_NE(code, std::string::npos);
  // The path with its closing slash appears only in a button's url. The row's message slot is
  // spelled "demo-promo-msg-SAMPLE10" and does not match.
  EXPECT_EQ(b.find("demo-promo/SAMPLE10/", code), std::string::npos) << "a targeted code offers no action";

  auto details = nlohmann::json::parse(AuditRows("demo_data_removed").at(0).DataJSON);
  // Two items, two customers and one code: itm002, itm003, cust-003, cust-002 and SAMPLE10.
  EXPECT_EQ(details["kept"], 5);
  EXPECT_EQ(details["kept_promos"], nlohmann::json::parse(R"([{"code":"SAMPLE10","reason":"targeted"}])"));

  // Pressed again: nothing more goes, the same rows are kept.
  auto again = Post("/api/settings/remove-demo-catalogue", manager_token_, {});
  EXPECT_TRUE(again.body.starts_with("<span>✓ Removed 0 sample records.</span>")) << again.body;
}

// The cases share one database and run in order, so later ones build on earlier ones: itm003 must
// be kept as the shop's own before its removal can answer that it is gone.
TEST_F(SettingsDemoTest, OneKeptRowAtATime) {
  GiveTheTillRealHistory();
  // A rename alone leaves itm003 marked as sample data, so it can still be kept as the shop's own
  // below.
  Exec("UPDATE items SET name = 'Our bread' WHERE id = 'itm003'");
  Exec("UPDATE promotions SET customer_id = 'cust-001' WHERE code = 'SAMPLE10'");
  // The parked sale names itm004 only inside its JSON payload, and that alone must be enough to
  // refuse the removal.
  Exec("INSERT INTO held_sales (id, payload) VALUES ('h1', '{\"lines\":[{\"item_id\":\"itm004\"}]}')");
  struct Case {
    // The name labels a failure, the path picks the action and the record, and the token decides
    // whether the caller is a cashier or a manager.
    std::string name, path, token;
    std::string body;  // part of the answer
  };
  const Case cases[] = {
      // The right comes before the row: a cashier learns nothing of it without a manager's PIN.
      {"a cashier is asked for a PIN before anything", "/api/settings/demo-item/own/keep", cashier_token_,
       "Keep the sample item own as the shop’s own."},
      {"not sample data", "/api/settings/demo-item/own/keep", manager_token_, "That item was already gone."},
      {"a cashier is asked for a PIN", "/api/settings/demo-item/itm003/keep", cashier_token_,
       "Keep the sample item itm003 as the shop’s own."},
      {"kept as the shop's own", "/api/settings/demo-item/itm003/keep", manager_token_,
       "<span>✓ Kept as your own item.</span><script>"},
      {"then no longer sample data", "/api/settings/demo-item/itm003/remove", manager_token_,
       "That item was already gone."},
      {"parked meanwhile", "/api/settings/demo-item/itm004/remove", manager_token_,
       "This item is now in a held sale or has sales, so it stays."},
      {"removed anyway", "/api/settings/demo-item/itm005/remove", manager_token_, "<span>✓ Removed.</span>"},
      {"a code aimed at a customer", "/api/settings/demo-promo/SAMPLE10/remove", manager_token_,
       "This code is set up for one customer, so it stays."},
      {"a code kept", "/api/settings/demo-promo/SAMPLE5OFF/keep", manager_token_, "✓ Kept as your own code."},
      {"an unknown code", "/api/settings/demo-promo/NOPE/remove", manager_token_,
       "That promotion code was already gone."},
      {"an unknown code, for a cashier", "/api/settings/demo-promo/NOPE/remove", cashier_token_,
       "data-testid=\"elevation-hint\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = Post(c.path, c.token, {});
    // Refusals and PIN prompts answer 200 too, so only the body tells the outcomes apart.
    EXPECT_EQ(res.status, 200);
    EXPECT_NE(res.body.find(c.body), std::string::npos) << res.body;
  }
  // Keeping leaves the row in place and clears its mark. Had the row been deleted, Count would
  // give -1 here, not 0.
  EXPECT_EQ(Count("SELECT is_sample_data FROM items WHERE id = 'itm003'"), 0);
  // Of the two only itm004 is left, since its removal was refused and itm005 was removed.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM items WHERE id IN ('itm004', 'itm005')"), 1);
  EXPECT_EQ(Count("SELECT is_sample_data FROM promotions WHERE code = 'SAMPLE5OFF'"), 0);
  auto kept = AuditRows("demo_item_kept_as_own");
  // The cashier's attempt on itm003 and both attempts on the shop's own item must leave no entry,
  // so only the manager's keep is recorded.
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].EntityID, "itm003");
  // Three removals of items were asked for, but itm003 was no longer sample data and itm004 was
  // parked, which leaves itm005.
  EXPECT_EQ(AuditRows("demo_item_removed").size(), 1u);
  EXPECT_EQ(AuditRows("demo_promo_kept_as_own").size(), 1u);
  // Neither the targeted code nor the unknown one was removed, so neither may be recorded.
  EXPECT_TRUE(AuditRows("demo_promo_removed").empty());
}

// The sample set is shop data: a till that follows a main till changes none
// of it itself. With the main till out of reach every action is refused,
// after the PIN where one is asked, and the whole set stays.
TEST_F(SettingsDemoTest, AFollowingTillChangesNoSampleRowOfItsOwn) {
  // Adds the marked rows of the three tables into one number. It falls when a row is deleted and
  // also when one is kept as the shop's own, so it catches both kinds of change.
  const std::string all = "SELECT (SELECT COUNT(*) FROM items WHERE is_sample_data = 1) + "
                          "(SELECT COUNT(*) FROM customers WHERE is_sample_data = 1) + "
                          "(SELECT COUNT(*) FROM promotions WHERE is_sample_data = 1)";
  const int64_t before = Count(all);
  // Takes a code from the seeded set. A failed read falls back to an empty string, which the
  // assertion below stops before it gets into a path.
  const std::string code = fx_->db().QueryRow(ctx_, "SELECT code FROM promotions WHERE is_sample_data = 1 LIMIT 1")
                               .Get<std::string>()
                               .value_or("");
  ASSERT_FALSE(code.empty());
  deps_.Settings = std::make_shared<settings::Store>(fx_->db());
  // This setting is what makes the till follow another one; without it the routes would act on the
  // local rows.
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.primary_url", "https://main.example:8443"));
  // Covers the bulk route and the four one-row routes, each with a record that exists, so none can
  // end early with a not-found answer.
  const std::string paths[] = {"/api/settings/remove-demo-catalogue", "/api/settings/demo-item/itm001/remove",
                                "/api/settings/demo-item/itm001/keep", "/api/settings/demo-promo/" + code + "/remove",
                                "/api/settings/demo-promo/" + code + "/keep"};
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    // The manager needs no PIN, so each request gets as far as the hand-over to the main till.
    auto res = Post(path, manager_token_, {});
    EXPECT_NE(res.body.find("reach the main till"), std::string::npos) << res.body;
  }
  EXPECT_EQ(Count(all), before);
  EXPECT_TRUE(AuditRows("demo_data_removed").empty());
}

TEST_F(SettingsDemoTest, ASampleRowInALiveBasketBlocksTheBulkRemoval) {
  // New engines start with empty baskets, so each case below adds just what it names.
  deps_.Engine = std::shared_ptr<pos::Service>(pos::NewServiceWithResolver(pos::Config{}, nullptr));
  deps_.KioskEngine = std::shared_ptr<pos::Service>(pos::NewServiceWithResolver(pos::Config{}, nullptr));
  struct Case {
    std::string name;
    std::function<void()> fill;
    std::string want;
  };
  // The fills add up, as the engines are not reset between cases. By the last one the kiosk still
  // holds cust-002 while the register gets var012, so "cashier" also shows that the register is
  // looked at first.
  const Case cases[] = {
      {"empty baskets", [] {}, ""},
      {"a customer whose id only starts like a sample one", [this] { deps_.Engine->SetCustomerID("cust-0010"); }, ""},
      {"a sample customer at the kiosk", [this] { deps_.KioskEngine->SetCustomerID("cust-002"); }, "kiosk"},
      {"a sample variant at the register",
       [this] { deps_.Engine->AddLineWithModifiers({}, 1, {.SKU = "x", .Name = "x", .ItemID = "own", .VariantID = "var012"}); },
       "cashier"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.fill();
    EXPECT_EQ(demoDataInLiveBasket(deps_.Engine, deps_.KioskEngine), c.want);
  }
  // The kiosk still holds its sample customer from the cases above, and a missing register must
  // not hide it.
  EXPECT_EQ(demoDataInLiveBasket(nullptr, deps_.KioskEngine), "kiosk");
  EXPECT_EQ(demoDataInLiveBasket(nullptr, nullptr), "");

  // The refusal comes before the PIN, the register's basket first, and nothing goes.
  auto res = Post("/api/settings/remove-demo-catalogue", cashier_token_, {});
  EXPECT_EQ(res.body, "<span class=\"error\">✗ A sample item or customer is in the till’s basket. Finish or clear "
                      "that sale first.</span>");
  // A new engine empties the register's basket, so the kiosk's customer is now the one that
  // blocks.
  deps_.Engine = std::shared_ptr<pos::Service>(pos::NewServiceWithResolver(pos::Config{}, nullptr));
  EXPECT_NE(Post("/api/settings/remove-demo-catalogue", cashier_token_, {}).body.find("in the kiosk’s basket"),
            std::string::npos);
  // With no sample data left in either basket, the cashier gets past that check and meets the PIN
  // prompt.
  deps_.KioskEngine->SetCustomerID("");
  EXPECT_EQ(Post("/api/settings/remove-demo-catalogue", cashier_token_, {}).Header("X-CV-Response"),
            "elevation-prompt");
  // The last request ended at the prompt and the ones before it at the baskets, so the set must
  // still be there.
  EXPECT_GT(Count("SELECT COUNT(*) FROM items WHERE is_sample_data = 1"), 0);
  EXPECT_TRUE(AuditRows("demo_data_removed").empty());
}

}  // namespace
}  // namespace cv::pages::settingscreens
