// Sales rung on an additional till reach its main till's books once, also
// when the additional till dies in the middle of its push; the main till's
// shop data comes back with the pull.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/base/read_file.h"
#include "tests/e2e/support/fleet_till.h"
#include "tests/support/eventually.h"
#include "tests/support/files.h"

namespace cv::e2e {
namespace {

using namespace std::chrono_literals;

// One tea, scanned and paid in cash on the sale screen.
void SellTea(Till& till) {
  Reply scan = till.Do("POST", "/api/pos/scan", "code=TEA-1", {"HX-Request: true"});
  ASSERT_EQ(scan.status, 200) << scan.body;
  Reply paid = till.Do("POST", "/api/pos/tender", "{}", {"HX-Request: true", "Content-Type: application/json"});
  ASSERT_EQ(paid.status, 200) << paid.body;
}

TEST(FleetSales, SalesOfAnAdditionalTillReachTheMainTillOnce) {
  testsupport::TempDir tmp("cv-e2e-sales");
  Till main(tmp.path() + "/main"), bar(tmp.path() + "/bar");
  main.Start();
  main.SetUp("Corner Shop", "Front counter", "2468");
  ASSERT_TRUE(main.Exec("INSERT INTO items (id, name, sku, base_price, stock_untracked) VALUES "
                        "('item-tea', 'Tea', 'TEA-1', 250, 1)"));
  joinByCode(main, bar, "Bar");
  const std::string till_id = bar.Value("SELECT value FROM settings WHERE key = 'sync.till_id'");
  auto on_main = [&](std::string_view what) {
    return main.Value(fmt::format("SELECT {} FROM sales WHERE till_id = '{}'", what, till_id));
  };
  ASSERT_EQ(bar.Do("POST", "/api/auth/login", Encode({{"pin", "2468"}})).status, 303);

  SellTea(bar);
  ASSERT_TRUE(testsupport::Eventually([&] { return on_main("COUNT(*)") == "1"; })) << bar.Output();
  EXPECT_EQ(on_main("receipt_no"), bar.Value("SELECT receipt_no FROM sales"));
  // The sale was young at its first push: offered again until the cursor
  // passes it, and skipped by the main till.
  ASSERT_TRUE(testsupport::Eventually(
      [&] { return !bar.Value("SELECT value FROM settings WHERE key = 'sync.push_cursor'").empty(); }))
      << bar.Output();
  EXPECT_EQ(on_main("COUNT(*)"), "1");

  // A price changed on the main till reaches this till with the shop's data,
  // pulled when the main till announces the sales it took.
  ASSERT_TRUE(main.Exec("UPDATE items SET base_price = 275 WHERE id = 'item-tea'"));

  // Killed right after two more sales, the till sends them after its restart,
  // and the main till holds each once.
  SellTea(bar);
  SellTea(bar);
  bar.Kill();
  bar.Start();
  ASSERT_TRUE(testsupport::Eventually([&] { return on_main("COUNT(*)") == "3"; }, 120s)) << bar.Output();
  EXPECT_EQ(on_main("COUNT(DISTINCT receipt_no)"), "3");
  EXPECT_EQ(main.Value("SELECT COUNT(*) FROM audit_log WHERE action = 'sales_synced'") != "0", true);
  EXPECT_TRUE(testsupport::Eventually(
      [&] { return bar.Value("SELECT base_price FROM items WHERE id = 'item-tea'") == "275"; }, 120s))
      << bar.Output();
  EXPECT_NE(bar.Value("SELECT value FROM settings WHERE key = 'sync.pull_version'"), "(no row)");
}

// A till whose stock copy drifted from the main till's (a write of its own
// outside a sale) is put right at its next pull, though nothing changed on
// the main till.
TEST(FleetSales, AStockCopyThatDriftedIsPutRightAtTheNextPull) {
  testsupport::TempDir tmp("cv-e2e-stock-drift");
  Till main(tmp.path() + "/main"), bar(tmp.path() + "/bar");
  bar.Env["CV_TEST_SYNC_INTERVAL_SCALE"] = "0.05";
  main.Start();
  main.SetUp("Corner Shop", "Front counter", "2468");
  ASSERT_TRUE(main.Exec("INSERT INTO items (id, name, sku, base_price) VALUES ('item-jam', 'Jam', 'JAM-1', 400)"));
  ASSERT_TRUE(main.Exec("INSERT INTO inventory (id, item_id, location_id, quantity) VALUES ('inv-jam', 'item-jam', "
                        "(SELECT id FROM stock_locations ORDER BY id LIMIT 1), 10)"));
  joinByCode(main, bar, "Bar");
  auto jam = [&] { return bar.Value("SELECT COALESCE(SUM(quantity), 0) FROM inventory WHERE item_id = 'item-jam'"); };
  // The first pull matched the copy to the main till's totals.
  ASSERT_TRUE(testsupport::Eventually(
      [&] { return bar.Value("SELECT COUNT(*) FROM settings WHERE key = 'sync.stock_copy'") == "1"; }, 120s))
      << bar.Output();
  ASSERT_EQ(jam(), "10.0");
  ASSERT_TRUE(bar.Exec("UPDATE inventory SET quantity = 3 WHERE item_id = 'item-jam'"));
  EXPECT_TRUE(testsupport::Eventually([&] { return jam() == "10.0"; }, 120s)) << jam() << bar.Output();
  EXPECT_EQ(main.Value("SELECT quantity FROM inventory WHERE id = 'inv-jam'"), "10.0") << "the main till unchanged";
}

// Three tills sell; the main till dies; the promoted till holds every sale
// of the main till's last database in its own books, each receipt number once.
TEST(FleetSales, APromotedTillHoldsEverySaleOfTheMainTillItReplaces) {
  testsupport::TempDir tmp("cv-e2e-mirror");
  Till main(tmp.path() + "/main"), bar(tmp.path() + "/bar"), kitchen(tmp.path() + "/kitchen");
  main.Start();
  main.SetUp("Corner Shop", "Front counter", "2468");
  ASSERT_TRUE(main.Exec("INSERT INTO items (id, name, sku, base_price, stock_untracked) VALUES "
                        "('item-tea', 'Tea', 'TEA-1', 250, 1)"));
  ASSERT_EQ(main.Do("POST", "/api/sync/sales-mirror/enable").status, 200);
  joinByCode(main, bar, "Bar");
  joinByCode(main, kitchen, "Kitchen");
  for (Till* t : {&bar, &kitchen}) ASSERT_EQ(t->Do("POST", "/api/auth/login", Encode({{"pin", "2468"}})).status, 303);

  SellTea(main);
  SellTea(bar);
  SellTea(kitchen);
  SellTea(main);
  const std::string kitchen_id = kitchen.Value("SELECT value FROM settings WHERE key = 'sync.till_id'");
  ASSERT_TRUE(testsupport::Eventually(
      [&] { return main.Value("SELECT COUNT(*) FROM sales WHERE till_id = '" + kitchen_id + "'") == "1"; }, 120s))
      << kitchen.Output();
  // Bar's copy holds the main till's two sales and the kitchen's one.
  ASSERT_TRUE(testsupport::Eventually([&] { return bar.Value("SELECT COUNT(*) FROM mirror_sales") == "3"; }, 240s))
      << bar.Value("SELECT group_concat(key || '=' || value, ' ') FROM mirror_state") << " | "
      << bar.Do("GET", "/api/sync/sales-mirror/status").body << " | " << bar.Output();

  // The main till takes one more kitchen sale that Bar's copy never gets
  // (Bar's copy is switched off here meanwhile), then dies.
  ASSERT_TRUE(bar.Exec("INSERT OR REPLACE INTO settings (key, value) VALUES ('sync.sales_mirror_off', '1')"));
  SellTea(kitchen);
  ASSERT_TRUE(testsupport::Eventually(
      [&] { return main.Value("SELECT COUNT(*) FROM sales WHERE till_id = '" + kitchen_id + "'") == "2"; }, 120s))
      << kitchen.Output();
  ASSERT_TRUE(testsupport::Eventually([&] {
    return kitchen.Value("SELECT CAST(value AS INTEGER) >= (SELECT MAX(seq) FROM sync_push_outbox) FROM settings "
                         "WHERE key = 'sync.push_cursor'") == "1";
  }, 120s)) << "the kitchen counts the sale as delivered";
  main.Kill();
  ASSERT_EQ(bar.Value("SELECT COUNT(*) FROM tills"), "2") << "Bar holds the main till's roster: itself and the kitchen";
  ASSERT_TRUE(bar.Exec("UPDATE settings SET value = '0' WHERE key = 'sync.sales_mirror_off'"));
  Reply promoted = bar.Do("POST", "/api/sync/promote", Encode({{"confirm", "PROMOTE"}, {"override_pin", "2468"}}),
                          {"HX-Request: true"});
  ASSERT_EQ(promoted.status, 200) << promoted.body << bar.Output();
  EXPECT_NE(promoted.body.find("record: 3."), std::string::npos) << promoted.body;
  EXPECT_EQ(bar.Value("SELECT COUNT(*) FROM sales"), "4");
  EXPECT_EQ(bar.Value("SELECT COUNT(*) FROM tills"), "0") << "no till can link under the old main till's identities";

  // The kitchen sells on while the main till is gone, then joins the
  // promoted till (by the code Bar's manager made for the till replacing
  // it): its last 31 days go again, so the sale only the old main till took
  // arrives too, and the ones Bar adopted are skipped.
  SellTea(kitchen);
  const std::string code = JoinCode(bar, "", TillIDOf(kitchen));
  ASSERT_FALSE(code.empty());
  Reply rejoined = kitchen.Do("POST", "/api/sync/join",
                              Encode({{"code", code}, {"name", "Kitchen 2"}, {"replace_local_data", "1"}}));
  ASSERT_EQ(rejoined.status, 200) << rejoined.body << kitchen.Output();

  const std::string ids = main.Value("SELECT group_concat(id, ',') FROM sales") + "," +
                          kitchen.Value("SELECT group_concat(id, ',') FROM sales WHERE till_id = ''");
  std::string missing;
  for (size_t at = 0; at < ids.size();) {
    size_t end = ids.find(',', at);
    std::string id = ids.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (bar.Value("SELECT COUNT(*) FROM sales WHERE id = '" + id + "'") != "1") missing += id + " ";
    at = end == std::string::npos ? ids.size() : end + 1;
  }
  EXPECT_EQ(missing, "") << "every sale of the main till's last database and of the kitchen";
  EXPECT_EQ(bar.Value("SELECT COUNT(*) FROM sales"), "6");
  EXPECT_EQ(bar.Value("SELECT COUNT(*) - COUNT(DISTINCT receipt_no) FROM sales"), "0");

  // Started on the promoted till's books, the kitchen counts as its own its
  // three sales and none of Bar's or the old main till's.
  const std::string own_sql = "SELECT group_concat(id, ',') FROM (SELECT id FROM sales WHERE till_id = '' ORDER BY id)";
  const std::string kitchen_own = kitchen.Value(own_sql);
  auto applied = [&] {
    const std::string out = kitchen.Output();
    size_t n = 0;
    for (size_t at = 0; (at = out.find("replica identity applied", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  const size_t applied_before = applied();
  kitchen.Stop();
  kitchen.Start();
  ASSERT_TRUE(testsupport::Eventually([&] { return applied() > applied_before; }, 120s)) << kitchen.Output();
  EXPECT_EQ(kitchen.Value("SELECT COUNT(*) FROM sales"), "6");
  EXPECT_EQ(kitchen.Value(own_sql), kitchen_own);

  // Bar's roster is the shop's: the kitchen once, under the identity it
  // re-joined with, linked; Bar is not listed as a till of its own; nothing
  // is offline and the sales copy waits for no one else.
  const std::string kitchen_id_now = kitchen.Value("SELECT value FROM settings WHERE key = 'sync.till_id'");
  ASSERT_NE(kitchen_id_now, kitchen_id);
  Reply roster;
  ASSERT_TRUE(testsupport::Eventually([&] {
    roster = bar.Do("GET", "/ui/tills/roster");
    return roster.body.find("data-till-id=\"" + kitchen_id_now + "\" data-link=\"up\"") != std::string::npos;
  }, 120s)) << roster.body << kitchen.Output();
  size_t rows = 0;
  for (size_t at = 0; (at = roster.body.find("data-testid=\"tills-row\"", at)) != std::string::npos; ++at) ++rows;
  EXPECT_EQ(rows, 1u) << roster.body;
  EXPECT_EQ(bar.Value("SELECT group_concat(name) FROM tills"), "Kitchen 2");
  Reply chip;
  ASSERT_TRUE(testsupport::Eventually([&] {
    chip = bar.Do("GET", "/ui/sync-chip");
    return chip.body.find("1 till") != std::string::npos;
  })) << chip.body;
  EXPECT_EQ(chip.body.find("offline"), std::string::npos) << chip.body;
  Reply copy;
  ASSERT_TRUE(testsupport::Eventually([&] {
    copy = bar.Do("GET", "/ui/tills/sales-mirror");
    return copy.body.find("data-testid=\"tills-sales-mirror-tills\"><li>Kitchen 2: up to date</li></ul>") !=
           std::string::npos;
  }, 120s)) << copy.body;
  EXPECT_EQ(copy.body.find("not copied yet"), std::string::npos) << copy.body;

  // A new network key is ready once the kitchen, the one till that can
  // confirm it, holds it.
  Reply rotated = bar.Do("POST", "/api/tills/rotate-tls-key");
  ASSERT_EQ(rotated.status, 200) << rotated.body;
  nlohmann::json state;
  ASSERT_TRUE(testsupport::Eventually([&] {
    state = nlohmann::json::parse(ReadFile(bar.Dir() + "/tls/rotation.json").value_or("{}"), nullptr, false);
    return state.is_object() && state.value("ready", false);
  }, 120s)) << state.dump() << bar.Output();
  EXPECT_EQ(state["confirmed"], nlohmann::json::array({kitchen_id_now}));
}

}  // namespace
}  // namespace cv::e2e
