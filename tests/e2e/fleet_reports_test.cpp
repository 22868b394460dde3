// Three tills' day X and Z reports: a till that joins a main till counts its
// own sales alone, whatever its copy of the main till's books holds, in its X
// and in the Z it sends to the main till; the main till counts the shop's,
// each till by its name; and a till promoted to main till calls only its own
// sales "this till", naming the ones it took over after the tills that made
// them.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/e2e/support/fleet_sales.h"
#include "tests/e2e/support/fleet_till.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_clock.h"
#include "tests/support/files.h"

namespace cv::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

void SellTea(Till& till) {
  Reply scan = till.Do("POST", "/api/pos/scan", "code=TEA-1", {"HX-Request: true"});
  ASSERT_EQ(scan.status, 200) << scan.body;
  Reply paid = till.Do("POST", "/api/pos/tender", "{}", {"HX-Request: true", "Content-Type: application/json"});
  ASSERT_EQ(paid.status, 200) << paid.body;
}

// The Z the till archived last.
json LastZ(Till& till) {
  return json::parse(till.Value("SELECT content_json FROM report_archive WHERE kind = 'eod' ORDER BY z_number DESC "
                                "LIMIT 1"),
                     nullptr, false);
}

// Each till of a report: its name ("" for this till's own) and its sales.
std::map<std::string, int64_t> TillsOf(const json& report) {
  std::map<std::string, int64_t> out;
  if (!report.contains("tills") || !report["tills"].is_array()) return out;
  for (const auto& t : report["tills"]) out[t.value("name", "?")] = t.value("count", int64_t{-1});
  return out;
}

TEST(FleetReports, EachTillCountsItsOwnSalesAndNamesTheOthers) {
  testsupport::TempDir tmp("cv-e2e-reports");
  Till main(tmp.path() + "/main"), bar(tmp.path() + "/bar"), kitchen(tmp.path() + "/kitchen");
  main.Start();
  main.SetUp("Corner Shop", "Front counter", "2468");
  ASSERT_TRUE(main.Exec("INSERT INTO items (id, name, sku, base_price, stock_untracked) VALUES "
                        "('item-tea', 'Tea', 'TEA-1', 250, 1)"));
  ASSERT_EQ(main.Do("POST", "/api/sync/sales-mirror/enable").status, 200);
  // The main till's day so far, which each joining till's copy holds.
  SellTea(main);
  SellTea(main);
  joinByCode(main, bar, "Bar");
  joinByCode(main, kitchen, "Kitchen");
  for (Till* t : {&bar, &kitchen}) ASSERT_EQ(t->Do("POST", "/api/auth/login", Encode({{"pin", "2468"}})).status, 303);
  ASSERT_EQ(bar.Value("SELECT COUNT(*) FROM sales"), "2") << "the copy holds the main till's sales";

  SellTea(bar);
  SellTea(kitchen);
  for (Till* t : {&bar, &kitchen}) {
    json x = DayX(*t);
    EXPECT_EQ(x["sales_count"], 1) << x.dump();
    EXPECT_EQ(x["gross"], 250) << x.dump();
    EXPECT_TRUE(TillsOf(x).empty()) << x.dump();
  }

  // The kitchen's Z holds its own sale, and the main till is sent that Z.
  Reply closed = kitchen.Do("POST", "/api/reports/eod/run", "", {"HX-Request: true"});
  ASSERT_EQ(closed.status, 200) << closed.body;
  json z = LastZ(kitchen);
  EXPECT_EQ(z["sales_count"], 1) << z.dump();
  EXPECT_EQ(z["gross"], 250) << z.dump();
  const std::string kitchen_id = kitchen.Value("SELECT value FROM settings WHERE key = 'sync.till_id'");
  ASSERT_TRUE(testsupport::Eventually([&] {
    return main.Value("SELECT COUNT(*) FROM peer_closes WHERE till_id = '" + kitchen_id + "'") == "1";
  }, 120s)) << kitchen.Output();
  EXPECT_EQ(json::parse(main.Value("SELECT content_json FROM peer_closes WHERE till_id = '" + kitchen_id + "'"),
                        nullptr, false)["sales_count"],
            1);

  // The main till's day counts the shop: its own two and each till's one.
  json shop;
  ASSERT_TRUE(testsupport::Eventually([&] {
    shop = DayX(main);
    return shop["sales_count"] == 4;
  }, 120s)) << shop.dump() << bar.Output();
  EXPECT_EQ(TillsOf(shop), (std::map<std::string, int64_t>{{"", 2}, {"Bar", 1}, {"Kitchen", 1}})) << shop.dump();

  // One more sale each on the main till and the kitchen, which Bar's copy of
  // the main till's books takes in; then the main till dies and Bar takes
  // over.
  SellTea(main);
  SellTea(kitchen);
  const std::string bar_id = bar.Value("SELECT value FROM settings WHERE key = 'sync.till_id'");
  ASSERT_TRUE(testsupport::Eventually([&] {
    return bar.Value("SELECT COUNT(*) FROM mirror_sales WHERE origin_till_id <> '" + bar_id + "'") == "5";
  }, 240s)) << bar.Output();
  main.Kill();
  Reply promoted = bar.Do("POST", "/api/sync/promote", Encode({{"confirm", "PROMOTE"}, {"override_pin", "2468"}}),
                          {"HX-Request: true"});
  ASSERT_EQ(promoted.status, 200) << promoted.body << bar.Output();
  SellTea(bar);

  // Bar's day is now the shop's, from the start (the old main till never
  // closed): its own two sales as this till's, the old main till's three
  // and the kitchen's two each under the name of the till that made them.
  json x = DayX(bar);
  EXPECT_EQ(x["sales_count"], 7) << x.dump();
  const std::map<std::string, int64_t> tills{{"", 2}, {"Front counter", 3}, {"Kitchen", 2}};
  EXPECT_EQ(TillsOf(x), tills) << x.dump();
  ASSERT_EQ(bar.Do("POST", "/api/reports/eod/run", "", {"HX-Request: true"}).status, 200);
  z = LastZ(bar);
  EXPECT_EQ(z["sales_count"], 7) << z.dump();
  EXPECT_EQ(TillsOf(z), tills) << z.dump();
}

// Bar joins the main till, then its wall clock steps back two minutes (as a
// clock set by hand or by a time server can), so the sales and the refund
// it makes are stamped before its join. Its X and Z count every one of them,
// as its books hold them, and nothing of the copy the join brought.
TEST(FleetReports, AClockSteppedBackAfterAJoinTakesNothingOffTheTillsXAndZ) {
  if (const std::string why = testsupport::FakeClockUnavailable(); !why.empty()) GTEST_SKIP() << why;
  testsupport::TempDir tmp("cv-e2e-reports");
  Till main(tmp.path() + "/main"), bar(tmp.path() + "/bar");
  main.Start();
  main.SetUp("Corner Shop", "Front counter", "2468");
  ASSERT_TRUE(main.Exec("INSERT INTO items (id, name, sku, base_price, stock_untracked) VALUES "
                        "('item-tea', 'Tea', 'TEA-1', 250, 1)"));
  SellTea(main);
  const std::string clock = tmp.path() + "/bar-clock";
  testsupport::SetFakeClock(clock, 0);
  bar.Env.merge(testsupport::FakeClockEnv(clock));
  joinByCode(main, bar, "Bar");
  ASSERT_EQ(bar.Do("POST", "/api/auth/login", Encode({{"pin", "2468"}})).status, 303);
  ASSERT_TRUE(testsupport::Eventually([&] { return bar.Value("SELECT COUNT(*) FROM items WHERE sku = 'TEA-1'") == "1"; }));

  testsupport::SetFakeClock(clock, -120);
  const Sold first = Sell(bar, {"TEA-1", "TEA-1"});
  Sell(bar, {"TEA-1"});
  Reply refund = Refund(bar, first, {1});
  ASSERT_EQ(refund.status, 200) << refund.body;
  const std::string rows = "SELECT COUNT(*) FROM sales WHERE till_id = '' AND status = 'completed' AND sale_type = ";
  ASSERT_EQ(bar.Value(rows + "'sale'"), "2");
  ASSERT_EQ(bar.Value(rows + "'return'"), "1");

  json x = DayX(bar);
  EXPECT_EQ(x["sales_count"], 2) << x.dump();
  EXPECT_EQ(x["gross"], 750) << x.dump();
  EXPECT_EQ(x["refund_count"], 1) << x.dump();
  EXPECT_EQ(x["net"], 500) << x.dump();
  ASSERT_EQ(bar.Do("POST", "/api/reports/eod/run", "", {"HX-Request: true"}).status, 200);
  json z = LastZ(bar);
  EXPECT_EQ(z["sales_count"], 2) << z.dump();
  EXPECT_EQ(z["net"], 500) << z.dump();
}

}  // namespace
}  // namespace cv::e2e
