// Three tills' day X and Z reports: a till that joins a main till counts its
// own sales alone, whatever its copy of the main till's books holds, in its X
// and in the Z it sends to the main till; the main till counts the shop's,
// each till by its name; and a till promoted to main till calls only its own
// sales "this till", naming the ones it took over after the tills that made
// them, and posts the cloud each till's day under the till id the old main
// till posted it under.

#include <gtest/gtest.h>

#include <set>

#include <nlohmann/json.hpp>

#include "tests/e2e/support/fleet_sales.h"
#include "tests/e2e/support/fleet_till.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_cloud.h"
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

// The day's takings the cloud holds over its rollups, and the till ids it holds them under.
std::pair<int64_t, std::set<std::string>> CloudDay(testsupport::FakeCloud& cloud) {
  int64_t net = 0;
  std::set<std::string> tills;
  for (const auto& [key, day] : cloud.SalesAggregates()) {
    for (const auto& h : day.value("hourly", json::array())) net += h.value("net_sales_minor", int64_t{0});
    if (!day.value("hourly", json::array()).empty()) tills.insert(key.second);
  }
  return {net, tills};
}

// A main till enrolled at the cloud, with its sales copy on, and Bar, which
// joins it; the cloud's day as the main till posts it, and as Bar posts it
// once promoted.
class FleetReportsCloud : public testing::Test {
 protected:
  void SetUp() override {
    main_.Env = {{"CV_TEST_CLOUDSYNC_TICK_MS", "200"},
                 {"CV_MARKETPLACE_ENDPOINT_URL", cloud_.Base()},
                 {"CV_MARKETPLACE_STORE_ID", "store-1"},
                 {"CV_MARKETPLACE_MERCHANT_TOKEN", "tok-1"}};
    bar_.Env = {{"CV_TEST_CLOUDSYNC_TICK_MS", "200"}, {"CV_MARKETPLACE_ENDPOINT_URL", cloud_.Base()}};
    main_.Start();
    main_.SetUp("Corner Shop", "Front counter", "2468", {.country = "GB", .currency = "GBP", .rate = "20"});
    ASSERT_TRUE(main_.Exec("INSERT INTO items (id, name, sku, base_price, stock_untracked) VALUES "
                           "('item-tea', 'Tea', 'TEA-1', 250, 1), ('item-jam', 'Jam', 'JAM-1', 480, 1)"));
    ASSERT_EQ(main_.Do("POST", "/api/sync/sales-mirror/enable").status, 200);
  }
  void SignIn(Till& till) { ASSERT_EQ(till.Do("POST", "/api/auth/login", Encode({{"pin", "2468"}})).status, 303); }
  // Bar holds its cloud credential, which it gets through the main till.
  void BarLinked() {
    const std::string device = bar_.Value("SELECT value FROM settings WHERE key = 'marketplace.device_id'");
    ASSERT_TRUE(testsupport::Eventually([&] { return !cloud_.RedeemedToken(device).empty(); }, 120s))
        << bar_.Output() << main_.Output();
  }
  // £7.30 on the main till, £5.00 on Bar; until the main till holds Bar's
  // sale and Bar's copy the main till's.
  void SellBoth() {
    Sell(main_, {"TEA-1", "JAM-1"});
    Sell(bar_, {"TEA-1", "TEA-1"});
    const std::string bar_id = TillIDOf(bar_);
    ASSERT_TRUE(testsupport::Eventually([&] {
      return main_.Value("SELECT COUNT(*) FROM sales WHERE till_id = '" + bar_id + "'") == "1" &&
             bar_.Value("SELECT COUNT(*) FROM mirror_sales WHERE origin_till_id <> '" + bar_id + "'") == "1";
    }, 240s)) << bar_.Output();
  }
  // The cloud's day once the main till has posted takings of it: a fresh
  // start posts it at its first tick.
  std::pair<int64_t, std::set<std::string>> PostedByTheMainTill(int64_t takings) {
    main_.Stop();
    main_.Start();
    std::pair<int64_t, std::set<std::string>> day;
    EXPECT_TRUE(testsupport::Eventually([&] {
      day = CloudDay(cloud_);
      return day.first == takings;
    }, 120s)) << day.first << main_.Output();
    return day;
  }
  // The main till dies and Bar takes over; the cloud's day once Bar posted it.
  std::pair<int64_t, std::set<std::string>> PostedByPromotedBar() {
    main_.Kill();
    Reply promoted = bar_.Do("POST", "/api/sync/promote",
                             Encode({{"confirm", "PROMOTE"}, {"override_pin", "2468"}}), {"HX-Request: true"});
    EXPECT_EQ(promoted.status, 200) << promoted.body << bar_.Output();
    EXPECT_TRUE(testsupport::Eventually(
        [&] { return bar_.Output().find("cloudsync: sales aggregates pushed") != std::string::npos; }, 120s))
        << bar_.Output();
    return CloudDay(cloud_);
  }

  testsupport::TempDir tmp_{"cv-e2e-cloud-promote"};
  testsupport::FakeCloud cloud_;
  Till main_{tmp_.path() + "/main"}, bar_{tmp_.path() + "/bar"};
};

// The old main till posted the cloud each till's day and copied its backup
// there; the till promoted in its place posts the same days again, each
// till's under the till id the cloud holds it under, so the cloud's day is
// still what the shop took, and its Backups card says it has no cloud copy
// of its own yet (the old main till's came in its join's copy of the books).
TEST_F(FleetReportsCloud, APromotionLeavesTheCloudsDayAsTheShopTookIt) {
  ASSERT_EQ(main_.Do("POST", "/api/backup/now").status, 200);
  ASSERT_NE(main_.Do("POST", "/api/offsite/now", "", {"HX-Request: true"}).body.find("backup-cloud-queued"),
            std::string::npos);
  ASSERT_TRUE(testsupport::Eventually([&] {
    return main_.Do("GET", "/ui/backup-cloud-card").body.find("Last copied to the cloud") != std::string::npos;
  }, 120s)) << main_.Output();
  joinByCode(main_, bar_, "Bar");
  SignIn(bar_);
  BarLinked();

  const std::string bar_id = TillIDOf(bar_);
  SellBoth();
  const auto before = PostedByTheMainTill(1230);
  ASSERT_EQ(before.first, 1230);
  ASSERT_EQ(before.second.size(), 2u) << "the main till's own day and Bar's";
  EXPECT_EQ(before.second.count(bar_id), 1u);

  const auto after = PostedByPromotedBar();
  EXPECT_EQ(after.first, 1230) << "the cloud's day is the shop's";
  EXPECT_EQ(after.second, before.second) << "each till's day under the id the cloud held it under";
  EXPECT_EQ(DayX(bar_)["gross"], after.first) << DayX(bar_).dump();

  // Until its first round (five minutes after its start) finds that it
  // lacks the shop's key, when the card asks for it instead.
  const std::string card = bar_.Do("GET", "/ui/backup-cloud-card").body;
  EXPECT_EQ(card.find("Last copied to the cloud"), std::string::npos) << card;
  if (card.find("data-state=\"needs_link\"") == std::string::npos) {
    EXPECT_NE(card.find("data-state=\"waiting\""), std::string::npos) << card;
    EXPECT_NE(card.find("This till has no copy of its own in the cloud yet."), std::string::npos) << card;
  }
}

// Bar sells, joins the main till again (a second till id) and sells again;
// the main till posts all of Bar's sales under the id the cloud first took
// them under, and so does Bar once it is promoted: the cloud's day is what
// the shop took, before the promotion and after it, under the same ids.
TEST_F(FleetReportsCloud, ATillThatJoinedAgainIsOneTillAtTheCloudThroughItsPromotion) {
  joinByCode(main_, bar_, "Bar");
  SignIn(bar_);

  const std::string first_id = TillIDOf(bar_);
  SellBoth();

  // Bar joins again, proving the id it had; £2.50 more under its second id.
  const std::string code = JoinCode(main_);
  ASSERT_FALSE(code.empty());
  Reply rejoined =
      bar_.Do("POST", "/api/sync/join", Encode({{"code", code}, {"name", "Bar"}, {"replace_local_data", "1"}}));
  ASSERT_EQ(rejoined.status, 200) << rejoined.body << bar_.Output();
  bar_.Stop();
  bar_.Start();
  ASSERT_TRUE(testsupport::Eventually([&] {
    const std::string id = TillIDOf(bar_);
    return !id.empty() && id != first_id;
  }, 120s)) << bar_.Output();
  const std::string second_id = TillIDOf(bar_);
  SignIn(bar_);
  BarLinked();
  Sell(bar_, {"TEA-1"});
  ASSERT_TRUE(testsupport::Eventually([&] {
    return main_.Value("SELECT COUNT(*) FROM sales WHERE till_id = '" + second_id + "'") == "1" &&
           bar_.Value("SELECT COUNT(*) FROM sales WHERE till_id <> ''") == "1";
  }, 240s)) << bar_.Output();

  const auto before = PostedByTheMainTill(1480);
  ASSERT_EQ(before.first, 1480);
  EXPECT_EQ(before.second.size(), 2u) << "the main till's own day and Bar's, under one id";
  EXPECT_EQ(before.second.count(first_id), 1u);

  const auto after = PostedByPromotedBar();
  EXPECT_EQ(bar_.Value("SELECT value FROM settings WHERE key = 'till_identity.cloud_id'"), first_id);
  EXPECT_EQ(after.first, 1480) << "the cloud's day is the shop's";
  EXPECT_EQ(after.second, before.second) << "each till's day under the id the cloud held it under";
  // Its books hold the shop's day, which the old main till closed in no Z.
  EXPECT_EQ(DayX(bar_)["gross"], 1480) << DayX(bar_).dump();
}

}  // namespace
}  // namespace cv::e2e
