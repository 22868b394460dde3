// Money across three real tills: a voucher has one balance, the main till's,
// wherever it is shown or spent; a till that cannot ask the main till says
// its balance is only the last one it knew and takes no payment on it; and a
// till promoted after the main till died carries the voucher's ledger on.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "tests/e2e/support/fleet_till.h"
#include "tests/support/eventually.h"
#include "tests/support/files.h"

namespace cv::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A till joined by a pair request that a manager approved on the main till.
void joinByPairRequest(Till& main, Till& joining, const std::string& name, const std::string& pin) {
  const std::string main_id = main.Value("SELECT value FROM settings WHERE key = 'lan_discovery.till_id'");
  joining.Start();
  Reply start = joining.Do("POST", "/api/setup/pair-start",
                           Encode({{"base_url", main.Base()}, {"till_id", main_id}, {"name", name}}));
  ASSERT_EQ(start.status, 200) << start.body;
  Reply list = main.Do("GET", "/api/sync/pair-requests");
  auto pending = json::parse(list.body, nullptr, false)["data"]["pending"];
  ASSERT_TRUE(pending.is_array() && pending.size() == 1) << list.body;
  const std::string id = pending[0]["id"];
  ASSERT_EQ(main.Do("POST", "/api/sync/pair-requests/" + id + "/approve", Encode({{"manager_pin", pin}})).status, 200);
  Reply status;
  ASSERT_TRUE(testsupport::Eventually([&] {
    status = joining.Do("GET", "/api/setup/pair-status");
    return status.body.find("data-status=\"joined\"") != std::string::npos;
  })) << status.body << joining.Output();
  joining.Stop();
  joining.Start();
  ASSERT_TRUE(testsupport::Eventually(
      [&] { return joining.Output().find("replica identity applied") != std::string::npos; }));
}

Reply Scan(Till& till, const std::string& code) {
  return till.Do("POST", "/api/pos/scan", Encode({{"code", code}}), {"HX-Request: true"});
}

// Teas worth the amount (250 each) in the basket, then paid with the voucher.
Reply PayWithVoucher(Till& till, const std::string& voucher, int64_t amount) {
  for (int64_t put = 0; put < amount; put += 250) {
    Reply r = Scan(till, "TEA-1");
    if (r.status != 200) return r;
  }
  return till.Do("POST", "/api/pos/tender",
                 json{{"payments", {{{"method", "voucher"}, {"amount", amount}, {"voucher_id", voucher}}}}}.dump(),
                 {"HX-Request: true", "Content-Type: application/json"});
}

// The voucher as the till's JSON API answers it.
json Shown(Till& till, const std::string& voucher) {
  Reply r = till.Do("GET", "/api/vouchers/" + voucher);
  json j = json::parse(r.body, nullptr, false);
  return j.is_object() && j.contains("data") ? j["data"] : json{{"status", r.status}, {"body", r.body}};
}

std::string Balance(const Till& till, const std::string& voucher) {
  return till.Value("SELECT balance FROM vouchers WHERE id = '" + voucher + "'");
}

// The voucher's ledger on a till: type:amount, one per row, by type and amount.
std::string Ledger(const Till& till, const std::string& voucher) {
  return till.Value("SELECT group_concat(type || ':' || amount, ' ') FROM (SELECT type, amount FROM "
                    "voucher_transactions WHERE voucher_id = '" +
                    voucher + "' ORDER BY type, amount)");
}

TEST(FleetVouchers, AVoucherHasOneBalanceAndAPromotedTillKeepsItsLedger) {
  testsupport::TempDir tmp("cv-e2e-vouchers");
  Till main(tmp.path() + "/main"), bar(tmp.path() + "/bar"), kitchen(tmp.path() + "/kitchen");
  main.Start();
  main.SetUp("Corner Shop", "Front counter", "2468");
  ASSERT_TRUE(main.Exec("INSERT INTO items (id, name, sku, base_price, stock_untracked) VALUES "
                        "('item-tea', 'Tea', 'TEA-1', 250, 1)"));
  ASSERT_TRUE(main.Exec("INSERT INTO items (id, name, sku, base_price, stock_untracked, item_type) VALUES "
                        "('item-gv', 'Gift voucher', 'GV', 2000, 1, 'gift_voucher')"));
  ASSERT_EQ(main.Do("POST", "/api/sync/sales-mirror/enable").status, 200);
  joinByCode(main, bar, "Bar");
  joinByPairRequest(main, kitchen, "Kitchen", "2468");
  for (Till* t : {&bar, &kitchen}) {
    ASSERT_EQ(t->Do("POST", "/api/auth/login", Encode({{"pin", "2468"}})).status, 303);
    ASSERT_TRUE(testsupport::Eventually(
        [&] { return t->Value("SELECT COUNT(*) FROM items WHERE id IN ('item-tea', 'item-gv')") == "2"; }, 120s))
        << t->Output();
  }

  // 20.00 sold on Bar, 5.00 spent on the kitchen.
  Reply sold = bar.Do("POST", "/api/pos/scan",
                      Encode({{"code", "GV"}, {"src", "tile"}, {"gv", "1"}, {"gv_value_minor", "2000"},
                              {"gv_code", "V-20"}}),
                      {"HX-Request: true"});
  ASSERT_EQ(sold.Header("X-CV-Response"), "ok") << sold.body.substr(0, 2000);
  Reply cash = bar.Do("POST", "/api/pos/tender", R"({"payments":[{"method":"cash","amount":2000}]})",
                      {"HX-Request: true", "Content-Type: application/json"});
  ASSERT_EQ(cash.status, 200) << cash.body.substr(0, 2000);
  ASSERT_TRUE(testsupport::Eventually([&] { return Balance(main, "V-20") == "2000"; }, 120s)) << bar.Output();
  ASSERT_EQ(PayWithVoucher(kitchen, "V-20", 500).status, 200);
  EXPECT_EQ(Balance(main, "V-20"), "1500");

  // 10.00 on each at once: the voucher holds one of them.
  Reply on_bar, on_kitchen;
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(Scan(bar, "TEA-1").status, 200);
    ASSERT_EQ(Scan(kitchen, "TEA-1").status, 200);
  }
  const std::string pay = R"({"payments":[{"method":"voucher","amount":1000,"voucher_id":"V-20"}]})";
  std::thread a([&] { on_bar = bar.Do("POST", "/api/pos/tender", pay, {"HX-Request: true", "Content-Type: application/json"}); });
  std::thread b([&] {
    on_kitchen = kitchen.Do("POST", "/api/pos/tender", pay, {"HX-Request: true", "Content-Type: application/json"});
  });
  a.join();
  b.join();
  const bool bar_won = on_bar.body.find("basket-toast") == std::string::npos;
  const bool kitchen_won = on_kitchen.body.find("basket-toast") == std::string::npos;
  EXPECT_NE(bar_won, kitchen_won) << on_bar.body.substr(0, 1500) << "\n----\n" << on_kitchen.body.substr(0, 1500);
  EXPECT_NE((bar_won ? on_kitchen : on_bar).body.find("Voucher balance does not cover this payment"), std::string::npos);
  EXPECT_EQ(Balance(main, "V-20"), "500");
  // The other basket is paid in cash.
  ASSERT_EQ((bar_won ? kitchen : bar)
                .Do("POST", "/api/pos/tender", R"({"payments":[{"method":"cash","amount":1000}]})",
                    {"HX-Request: true", "Content-Type: application/json"})
                .status,
            200);

  // Every till shows and holds the main till's balance, without a word from
  // anyone.
  for (Till* t : {&bar, &kitchen}) {
    json shown = Shown(*t, "V-20");
    EXPECT_EQ(shown.value("balance", json()), 500) << shown.dump();
    EXPECT_EQ(shown.value("balance_confirmed", json()), true) << shown.dump();
    EXPECT_TRUE(testsupport::Eventually([&] { return Balance(*t, "V-20") == "500"; }, 120s))
        << "the copy is corrected: " << Balance(*t, "V-20");
  }
  // The kitchen has the main till's whole ledger of it: the issue and both redemptions.
  ASSERT_TRUE(testsupport::Eventually([&] {
    return kitchen.Value("SELECT COUNT(*) FROM voucher_ledger_copy WHERE voucher_id = 'V-20'") == "3";
  }, 120s)) << kitchen.Output();

  // The main till away: the balance is said to be the last one known, and
  // no payment is taken on it.
  main.Stop();
  json away = Shown(bar, "V-20");
  EXPECT_EQ(away.value("balance_confirmed", json()), false) << away.dump();
  Reply scanned = bar.Do("POST", "/api/pos/scan", Encode({{"code", "V-20"}, {"kind", "voucher"}}), {"HX-Request: true"});
  EXPECT_NE(scanned.body.find("was its balance when this till last heard from the main till"), std::string::npos)
      << scanned.body.substr(0, 2000);
  EXPECT_EQ(scanned.body.find("available"), std::string::npos) << scanned.body.substr(0, 2000);
  const std::string bar_sales = bar.Value("SELECT COUNT(*) FROM sales");
  Reply refused = PayWithVoucher(bar, "V-20", 500);
  EXPECT_NE(refused.body.find("be reached to confirm this voucher"), std::string::npos)
      << refused.body.substr(0, 2000);
  EXPECT_EQ(bar.Value("SELECT COUNT(*) FROM sales"), bar_sales) << "nothing sold on a balance no one confirmed";
  ASSERT_EQ(bar.Do("POST", "/api/pos/tender", R"({"payments":[{"method":"cash","amount":500}]})",
                   {"HX-Request: true", "Content-Type: application/json"}).status, 200)
      << "the basket is paid another way and waits to be pushed";

  // The main till is gone for good: the kitchen is promoted and its ledger
  // holds the voucher's issue and each redemption once.
  main.Kill();
  Reply promoted = kitchen.Do("POST", "/api/sync/promote", Encode({{"confirm", "PROMOTE"}, {"override_pin", "2468"}}),
                              {"HX-Request: true"});
  ASSERT_EQ(promoted.status, 200) << promoted.body << kitchen.Output();
  EXPECT_EQ(Ledger(kitchen, "V-20"), "issue:2000 redemption:500 redemption:1000");
  EXPECT_EQ(Balance(kitchen, "V-20"), "500");
  const std::string kitchen_sales = kitchen.Value("SELECT COUNT(*) FROM sales");
  Reply over = PayWithVoucher(kitchen, "V-20", 1250);
  EXPECT_NE(over.body.find("Voucher balance does not cover this payment"), std::string::npos) << over.body.substr(0, 2000);
  EXPECT_EQ(kitchen.Value("SELECT COUNT(*) FROM sales"), kitchen_sales);
  EXPECT_EQ(Balance(kitchen, "V-20"), "500");

  // Bar joins the promoted till: its queued sale arrives, the voucher stays
  // at what it holds, and Bar shows it.
  const std::string queued = bar.Value("SELECT id FROM sales ORDER BY created_at DESC, rowid DESC LIMIT 1");
  const std::string code = JoinCode(kitchen, "", TillIDOf(bar));
  ASSERT_FALSE(code.empty());
  Reply rejoined =
      bar.Do("POST", "/api/sync/join", Encode({{"code", code}, {"name", "Bar 2"}, {"replace_local_data", "1"}}));
  ASSERT_EQ(rejoined.status, 200) << rejoined.body << bar.Output();
  ASSERT_TRUE(testsupport::Eventually(
      [&] { return kitchen.Value("SELECT COUNT(*) FROM sales WHERE id = '" + queued + "'") == "1"; }, 120s))
      << bar.Output();
  EXPECT_EQ(Balance(kitchen, "V-20"), "500");
  EXPECT_EQ(kitchen.Value("SELECT COUNT(*) FROM vouchers WHERE balance < 0"), "0");
  bar.Stop();
  bar.Start();
  ASSERT_TRUE(testsupport::Eventually([&] {
    return bar.Value("SELECT value FROM settings WHERE key = 'sync.primary_url'") == "https://" + kitchen.Addr();
  }, 120s)) << bar.Output();
  ASSERT_EQ(bar.Do("POST", "/api/auth/login", Encode({{"pin", "2468"}})).status, 303);
  json shown = Shown(bar, "V-20");
  EXPECT_EQ(shown.value("balance", json()), 500) << shown.dump();
  EXPECT_EQ(shown.value("balance_confirmed", json()), true) << shown.dump();
  EXPECT_TRUE(testsupport::Eventually([&] { return Balance(bar, "V-20") == "500"; }, 120s));
}

// Bar spends a voucher on the main till, which dies before the kitchen (off
// meanwhile) hears of it; the kitchen, promoted, holds the voucher at its
// issue and spends what it believes is left. When Bar joins the kitchen and
// sends its sales again, the sale stays whole and counted once, the voucher
// stops at zero, and what it no longer held waits for a manager.
TEST(FleetVouchers, ASaleReplayedAtTheRejoinNeverTakesAVoucherBelowZero) {
  testsupport::TempDir tmp("cv-e2e-voucher-replay");
  Till main(tmp.path() + "/main"), bar(tmp.path() + "/bar"), kitchen(tmp.path() + "/kitchen");
  main.Start();
  main.SetUp("Corner Shop", "Front counter", "2468");
  ASSERT_TRUE(main.Exec("INSERT INTO items (id, name, sku, base_price, stock_untracked) VALUES "
                        "('item-tea', 'Tea', 'TEA-1', 250, 1)"));
  ASSERT_TRUE(main.Exec("INSERT INTO items (id, name, sku, base_price, stock_untracked, item_type) VALUES "
                        "('item-gv', 'Gift voucher', 'GV', 3000, 1, 'gift_voucher')"));
  ASSERT_EQ(main.Do("POST", "/api/sync/sales-mirror/enable").status, 200);
  joinByCode(main, bar, "Bar");
  joinByCode(main, kitchen, "Kitchen");
  for (Till* t : {&bar, &kitchen}) {
    ASSERT_EQ(t->Do("POST", "/api/auth/login", Encode({{"pin", "2468"}})).status, 303);
    ASSERT_TRUE(testsupport::Eventually(
        [&] { return t->Value("SELECT COUNT(*) FROM items WHERE id IN ('item-tea', 'item-gv')") == "2"; }, 120s))
        << t->Output();
  }
  Reply sold = bar.Do("POST", "/api/pos/scan",
                      Encode({{"code", "GV"}, {"src", "tile"}, {"gv", "1"}, {"gv_value_minor", "3000"},
                              {"gv_code", "V-30"}}),
                      {"HX-Request: true"});
  ASSERT_EQ(sold.Header("X-CV-Response"), "ok") << sold.body.substr(0, 2000);
  ASSERT_EQ(bar.Do("POST", "/api/pos/tender", R"({"payments":[{"method":"cash","amount":3000}]})",
                   {"HX-Request: true", "Content-Type: application/json"})
                .status,
            200);
  ASSERT_TRUE(testsupport::Eventually([&] {
    return kitchen.Value("SELECT COUNT(*) FROM voucher_ledger_copy WHERE voucher_id = 'V-30' AND type = 'issue'") ==
               "1" &&
           Balance(kitchen, "V-30") == "3000";
  }, 120s)) << kitchen.Output();

  // The kitchen is off while Bar spends 10.00 of it and the main till takes the sale.
  kitchen.Stop();
  ASSERT_EQ(PayWithVoucher(bar, "V-30", 1000).status, 200);
  const std::string spent = bar.Value("SELECT id FROM sales ORDER BY created_at DESC, rowid DESC LIMIT 1");
  ASSERT_TRUE(testsupport::Eventually(
      [&] { return main.Value("SELECT COUNT(*) FROM sales WHERE id = '" + spent + "'") == "1"; }, 120s))
      << bar.Output();
  EXPECT_EQ(Balance(main, "V-30"), "2000");
  main.Kill();

  // Promoted, the kitchen knows only the issue and takes 25.00 on it.
  kitchen.Start();
  ASSERT_EQ(kitchen.Do("POST", "/api/auth/login", Encode({{"pin", "2468"}})).status, 303);
  Reply promoted = kitchen.Do("POST", "/api/sync/promote", Encode({{"confirm", "PROMOTE"}, {"override_pin", "2468"}}),
                              {"HX-Request: true"});
  ASSERT_EQ(promoted.status, 200) << promoted.body << kitchen.Output();
  ASSERT_EQ(Balance(kitchen, "V-30"), "3000") << "the case needs a promoted till that never heard of Bar's spend";
  Reply taken = PayWithVoucher(kitchen, "V-30", 2500);
  ASSERT_EQ(taken.status, 200) << taken.body.substr(0, 2000);
  ASSERT_EQ(taken.body.find("basket-toast"), std::string::npos) << taken.body.substr(0, 2000);
  ASSERT_EQ(Balance(kitchen, "V-30"), "500");

  // Bar joins the kitchen and sends its sales again.
  const std::string code = JoinCode(kitchen, "", TillIDOf(bar));
  ASSERT_FALSE(code.empty());
  Reply rejoined =
      bar.Do("POST", "/api/sync/join", Encode({{"code", code}, {"name", "Bar 2"}, {"replace_local_data", "1"}}));
  ASSERT_EQ(rejoined.status, 200) << rejoined.body << bar.Output();
  ASSERT_TRUE(testsupport::Eventually(
      [&] { return kitchen.Value("SELECT COUNT(*) FROM sales WHERE id = '" + spent + "'") == "1"; }, 120s))
      << bar.Output();
  // At the start that applies the join it sends them once more.
  bar.Stop();
  bar.Start();
  ASSERT_TRUE(testsupport::Eventually([&] {
    return bar.Value("SELECT value FROM settings WHERE key = 'sync.primary_url'") == "https://" + kitchen.Addr();
  }, 120s)) << bar.Output();

  EXPECT_EQ(Balance(kitchen, "V-30"), "0");
  EXPECT_EQ(kitchen.Value("SELECT COUNT(*) FROM vouchers WHERE balance < 0"), "0");
  EXPECT_EQ(kitchen.Value("SELECT COUNT(*) || ':' || SUM(amount) FROM payments WHERE sale_id = '" + spent +
                          "' AND voucher_id = 'V-30'"),
            "1:1000")
      << "the sale keeps its voucher payment whole";
  EXPECT_EQ(Ledger(kitchen, "V-30"), "adjustment:500 issue:3000 redemption:1000 redemption:2500")
      << "each sale redeemed once, the 5.00 the voucher did not hold beside Bar's";
  EXPECT_EQ(kitchen.Value("SELECT SUM(CASE WHEN type = 'redemption' THEN -amount ELSE amount END) FROM "
                          "voucher_transactions WHERE voucher_id = 'V-30'"),
            Balance(kitchen, "V-30"));
  Reply listed = kitchen.Do("GET", "/sync-quarantine");
  const size_t row = listed.body.find("sync-overdrawn-row");
  ASSERT_NE(row, std::string::npos) << listed.body.substr(0, 3000);
  const std::string shown = listed.body.substr(row, listed.body.find("</tr>", row) - row);
  EXPECT_NE(shown.find("V-30"), std::string::npos) << shown;
  EXPECT_NE(shown.find("€5,00"), std::string::npos) << "what the voucher did not cover: " << shown;
  EXPECT_NE(shown.find("Bar"), std::string::npos) << shown;
  Reply history = kitchen.Do("GET", "/vouchers/V-30");
  EXPECT_NE(history.body.find("Spent beyond its balance on another till"), std::string::npos)
      << history.body.substr(0, 3000);
}

}  // namespace
}  // namespace cv::e2e
