// Money that goes back once across three real tills: a sale refunded in
// parts on the till that sold it and on the main till, in either order and
// at once, with the main till away and back, never gives back more goods or
// more money than it took; a void on the selling till and a refund on the
// main till never both give a sale's money back; a sale that never left the
// selling till is voided or refunded there while the main till is away, and
// counted as such everywhere once it arrives; a card refund nobody knows the
// end of holds its goods on every till until a person settles it; a till
// stopped in the middle of a refund or a void gives its holds up at its next
// start; a main till that stalls in the middle of one keeps no hold of it; a
// till's bearer alone holds and pushes returns of its own sales only; and a
// till that cannot prove itself to its main till gives nothing back alone.
// A void holds what a refund holds: one till voids a sale, the one that made
// it; a void another till pushes of a sale it did not make is set aside; and
// a return or a void leaves the till that made it at once.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <regex>
#include <thread>

#include "internal/base/read_file.h"
#include "internal/base/time.h"
#include "platform/wasm/wasm_testing.h"
#include "tests/e2e/support/card_terminal.h"
#include "tests/e2e/support/fleet_sales.h"
#include "tests/e2e/support/fleet_till.h"
#include "tests/support/eventually.h"
#include "tests/support/files.h"

namespace cv::e2e {
namespace {

using namespace std::chrono_literals;

// The shop: a main till and two tills that follow it, Bar (A) and Kiosk (B),
// each with the administrator signed in, the main till's items and a copy of
// the shop's sales.
class FleetRefunds : public ::testing::Test {
 protected:
  // The tills' loops run at this share of their intervals.
  virtual std::string IntervalScale() const { return "0.05"; }
  void SetUp() override {
    for (Till* t : {&main_, &a_, &b_}) t->Env["CV_TEST_SYNC_INTERVAL_SCALE"] = IntervalScale();
    main_.Start();
    main_.SetUp("Corner Shop", "Front counter", "2468");
    ASSERT_TRUE(main_.Exec("INSERT INTO items (id, name, sku, base_price, stock_untracked) VALUES "
                           "('item-odd', 'Odd', 'ODD', 333, 1), ('item-pen', 'Pen', 'PEN', 1999, 1), "
                           "('item-clip', 'Clip', 'CLIP', 17, 1), ('item-tea', 'Tea', 'TEA', 365, 1), "
                           "('item-mug', 'Mug', 'MUG', 519, 1)"));
    ASSERT_TRUE(main_.Exec("INSERT INTO items (id, name, sku, base_price, stock_untracked, item_type) VALUES "
                           "('item-gv', 'Gift voucher', 'GV', 2000, 1, 'gift_voucher')"));
    ASSERT_EQ(main_.Do("POST", "/api/sync/sales-mirror/enable").status, 200);
    joinByCode(main_, a_, "Bar");
    joinByCode(main_, b_, "Kiosk");
    for (Till* t : {&a_, &b_}) {
      ASSERT_EQ(t->Do("POST", "/api/auth/login", Encode({{"pin", "2468"}})).status, 303);
      ASSERT_TRUE(testsupport::Eventually([&] {
        return t->Value("SELECT COUNT(*) FROM items WHERE id IN ('item-odd', 'item-pen', 'item-clip', 'item-tea', "
                        "'item-mug', 'item-gv')") == "6";
      })) << t->Output();
    }
  }

  // The returns of the sale a till made itself: their count, what they paid
  // out, and per item what they took back ("item:qty", by item).
  struct Back {
    int64_t count = 0, paid = 0;
    std::map<std::string, double> goods;
  };
  static Back OwnReturns(const Till& till, const Sold& sale) {
    const std::string of = "FROM sales r JOIN sale_links k ON k.sale_id = r.id WHERE k.original_sale_id = '" +
                           sale.id + "' AND r.sale_type = 'return' AND r.status = 'completed' AND r.till_id = ''";
    Back out;
    out.count = std::stoll(till.Value("SELECT COUNT(*) " + of));
    out.paid = std::stoll(till.Value("SELECT COALESCE(SUM(p.amount - p.change_given), 0) FROM payments p WHERE "
                                     "p.sale_id IN (SELECT r.id " + of + ")"));
    const std::string goods = till.Value("SELECT COALESCE(group_concat(item_id || ':' || qty, ' '), '') FROM "
                                         "(SELECT l.item_id, SUM(l.quantity) AS qty FROM sale_lines l WHERE "
                                         "l.sale_id IN (SELECT r.id " + of + ") GROUP BY l.item_id)");
    std::istringstream in(goods);
    for (std::string pair; in >> pair;) {
      const size_t at = pair.rfind(':');
      out.goods[pair.substr(0, at)] += std::stod(pair.substr(at + 1));
    }
    return out;
  }
  // What all three tills gave back of the sale, each of its own returns.
  Back GivenBack(const Sold& sale) {
    Back all;
    for (const Till* t : {&main_, &a_, &b_}) {
      const Back own = OwnReturns(*t, sale);
      all.count += own.count;
      all.paid += own.paid;
      for (const auto& [item, qty] : own.goods) all.goods[item] += qty;
    }
    return all;
  }
  // What the sale took, and per item what it sold, as the selling till stored it.
  static Back Took(const Till& till, const Sold& sale) {
    Back out;
    out.paid = std::stoll(till.Value("SELECT total FROM sales WHERE id = '" + sale.id + "'"));
    const std::string goods = till.Value("SELECT group_concat(item_id || ':' || qty, ' ') FROM (SELECT item_id, "
                                         "SUM(quantity) AS qty FROM sale_lines WHERE sale_id = '" + sale.id +
                                         "' GROUP BY item_id)");
    std::istringstream in(goods);
    for (std::string pair; in >> pair;) {
      const size_t at = pair.rfind(':');
      out.goods[pair.substr(0, at)] += std::stod(pair.substr(at + 1));
    }
    return out;
  }
  // Nothing given back beyond what the sale took, in money or in goods.
  void ExpectWithin(const Sold& sale, const Till& seller) {
    Back took = Took(seller, sale);
    const Back back = GivenBack(sale);
    EXPECT_LE(back.paid, took.paid) << "paid out beyond the sale";
    for (const auto& [item, qty] : back.goods) {
      EXPECT_LE(qty, took.goods[item] + 1e-9) << item << " given back beyond what was sold";
    }
  }

  // The main till holds the sale, and the returns of it made anywhere.
  void OnMain(const Sold& sale, int64_t returns) {
    ASSERT_TRUE(testsupport::Eventually([&] {
      return main_.Value("SELECT COUNT(*) FROM sales WHERE id = '" + sale.id + "'") == "1" &&
             main_.Value("SELECT COUNT(*) FROM sales r JOIN sale_links k ON k.sale_id = r.id WHERE "
                         "k.original_sale_id = '" + sale.id + "' AND r.status = 'completed'") ==
                 std::to_string(returns);
    })) << main_.Value("SELECT group_concat(reason, ' | ') FROM sync_journal_quarantine") << "\n"
        << main_.Output();
  }
  // The till's copy of the shop's sales holds the main till's own returns of the sale.
  void InCopy(Till& till, const Sold& sale) {
    const std::string ids = main_.Value(
        "SELECT group_concat(r.id) FROM sales r JOIN sale_links k ON k.sale_id = r.id WHERE k.original_sale_id = '" +
        sale.id + "' AND r.till_id = ''");
    ASSERT_TRUE(testsupport::Eventually([&] {
      return till.Value("SELECT group_concat(id) FROM mirror_sales WHERE id IN (SELECT value FROM json_each('[\"" +
                        std::regex_replace(ids, std::regex(","), "\",\"") + "\"]'))") != "(null)";
    })) << till.Output();
  }
  // The till's copy switched off (it takes nothing more once it says so:
  // a pull that was under way has ended), or on again.
  static void CopyOff(Till& till, bool off) {
    ASSERT_TRUE(till.Exec(std::string("INSERT OR REPLACE INTO settings (key, value) VALUES ('sync.sales_mirror_off', '") +
                          (off ? "1" : "0") + "')"));
    if (!off) return;
    nlohmann::json status;
    ASSERT_TRUE(testsupport::Eventually([&] {
      status = nlohmann::json::parse(till.Do("GET", "/api/sync/sales-mirror/status").body, nullptr, false);
      return status.is_object() && status["data"]["copy"]["status"].value("state", "") == "killed";
    })) << status.dump();
  }
  std::string HeldOnMain(const Sold& sale) { return HeldOn(main_, sale); }
  // A request to the main till with a till's bearer alone, as anyone who
  // copied that till's data folder could make it.
  Reply AsTill(const Till& till, const std::string& path, const nlohmann::json& body) {
    const std::string bearer = ReadFile(till.Dir() + "/secrets/sync-bearer").value_or("");
    EXPECT_FALSE(bearer.empty());
    return Till::CurlDo("https://" + main_.Addr() + path, "POST", body.dump(),
                        {"Authorization: Bearer " + bearer, "Content-Type: application/json"});
  }
  // The journal record of a sale of two teas paid 7.30 in cash, tax
  // included, as a till's push carries it, under the id and number given.
  nlohmann::json TwoTeas(const std::string& id, const std::string& receipt, const char* type, const char* status,
                         const std::string& created) {
    return {{"sale",
             {{"id", id},
              {"receipt_no", receipt},
              {"sale_type", type},
              {"status", status},
              {"currency", "EUR"},
              {"created_at", created},
              {"cashier_id", main_.Value("SELECT id FROM users WHERE role = 'admin' LIMIT 1")},
              {"subtotal", 730},
              {"tax_total", 117},
              {"total", 730},
              {"prices_include_tax", true},
              {"lines",
               {{{"item_id", "item-tea"}, {"name", "Tea"}, {"qty", 2}, {"unit_price", 365}, {"tax_rate_bp", 1900}}}},
              {"payments", {{{"method", "cash"}, {"amount", 730}}}}}}};
  }
  // The record pushed alone with the till's bearer: taken and set aside.
  void PushedAndSetAside(const Till& as, const nlohmann::json& record) {
    Reply pushed = AsTill(as, "/api/sync/sales", nlohmann::json::array({record}));
    ASSERT_EQ(pushed.status, 200) << pushed.body;
    auto counts = nlohmann::json::parse(pushed.body, nullptr, false);
    EXPECT_EQ(counts["data"].value("applied", -1), 0) << pushed.body;
    EXPECT_EQ(counts["data"].value("quarantined", -1), 1) << pushed.body;
  }
  // The releases the till owes the main till have all arrived there.
  static void NothingOwed(Till& till) {
    ASSERT_TRUE(testsupport::Eventually([&] { return till.Value("SELECT COUNT(*) FROM refund_hold_releases") == "0"; }))
        << till.Output();
  }
  // The refund screen's refundable quantity of each line; -1 for a line refunded in full.
  static std::vector<double> Offered(Till& till, const Sold& sale, size_t lines) {
    Reply page = till.Do("GET", "/refund/" + sale.receipt);
    EXPECT_EQ(page.status, 200) << page.body.substr(0, 1000);
    std::vector<double> out(lines, -1);
    std::smatch m;
    for (std::string rest = page.body;
         std::regex_search(rest, m, std::regex(R"re(name="qty_(\d+)"[^>]*max="([^"]+)")re"));
         rest = m.suffix()) {
      const size_t i = std::stoul(m[1].str());
      if (i < lines) out[i] = std::stod(m[2].str());
    }
    return out;
  }

  // Stops the till and gives it a card terminal's payment plug-in owning
  // "card": it answers a payment at once and never ends the refund of an
  // amount ending in 19 (it traps, so nobody learns whether the money went
  // back); then starts it again, signed in.
  static void InstallTerminal(Till& till) {
    std::string err;
    const std::string module =
        wasm::testing::WasiC(TrappingTerminalC(R"(amount % 100 == 19 && strstr(in, "original_payments"))"), &err);
    ASSERT_EQ(err, "");
    till.Stop();
    InstallCardTerminal(till, module);
    till.Start();
    SignIn(till);
  }
  static void SignIn(Till& till) {
    ASSERT_EQ(till.Do("POST", "/api/auth/login", Encode({{"pin", "2468"}})).status, 303) << till.Output();
  }
  // The refund screen's attempt id for the sale.
  static std::string RefundScreen(Till& till, const Sold& sale) {
    Reply page = till.Do("GET", "/refund/" + sale.receipt);
    EXPECT_EQ(page.status, 200) << page.body.substr(0, 1000);
    std::smatch m;
    EXPECT_TRUE(std::regex_search(page.body, m, std::regex(R"re(name="refund_attempt_id" value="([^"]+)")re")));
    return m.empty() ? "" : m[1].str();
  }

  testsupport::TempDir tmp_{"cv-e2e-refunds"};
  Till main_{tmp_.path() + "/main"}, a_{tmp_.path() + "/a"}, b_{tmp_.path() + "/b"};
};

constexpr const char* kRefundedElsewhere = "has just been refunded on another till";
constexpr const char* kMainTillAway = "The main till can't be reached";

// 3 Odd at 3.33, 2 Pens at 19.99 and a Clip at 0.17 with 1.00 off: 49.14.
// One of each goes back on the till that sold it, an Odd and the Pen left on
// the main till; the selling till, whose copy has not seen the main till's
// part, may not give the Pen or a third Odd back again, and once its copy
// has it offers only the Odd left, which it gives back once.
TEST_F(FleetRefunds, ASaleRefundedInPartsOnTheSellingTillAndTheMainTillGivesBackWhatItTookOnce) {
  const Sold sale = Sell(a_, {"ODD", "ODD", "ODD", "PEN", "PEN", "CLIP"}, 100);
  ASSERT_EQ(Took(a_, sale).paid, 4914);
  ASSERT_EQ(Refund(a_, sale, {1, 1, 1}).status, 200);
  OnMain(sale, 1);
  // The main till's part, which the selling till's copy does not get yet.
  CopyOff(a_, true);
  Reply on_main = Refund(main_, sale, {1, 1});
  ASSERT_EQ(on_main.status, 200) << on_main.body;
  for (const std::vector<double>& again : {std::vector<double>{0, 1}, {2}}) {
    Reply twice = Refund(a_, sale, again);
    EXPECT_EQ(twice.status, 409) << twice.body;
    EXPECT_NE(twice.body.find(kRefundedElsewhere), std::string::npos) << twice.body;
  }
  EXPECT_EQ(OwnReturns(a_, sale).count, 1) << "nothing more paid out on the selling till";
  ExpectWithin(sale, a_);

  CopyOff(a_, false);
  InCopy(a_, sale);
  EXPECT_EQ(Offered(a_, sale, 3), (std::vector<double>{1, -1, -1})) << "the Odd left, the Pen and the Clip back";
  ASSERT_EQ(Refund(a_, sale, {1}).status, 200);
  for (Till* t : {&a_, &main_}) {
    Reply fourth = Refund(*t, sale, {1});
    EXPECT_EQ(fourth.status, 409) << "a fourth Odd of three sold: " << fourth.body;
  }
  OnMain(sale, 3);
  const Back back = GivenBack(sale);
  EXPECT_EQ(back.paid, 4914) << "refunded in full, to the cent";
  EXPECT_EQ(back.goods, Took(a_, sale).goods);
  EXPECT_EQ(main_.Value("SELECT COUNT(*) FROM sync_journal_quarantine"), "0") << "the main till took every part";
}

// Everything of a 7.30 sale goes back on one till, then the other asks for
// everything too: in either order, the second is refused and pays nothing.
TEST_F(FleetRefunds, RefundEverythingOnOneTillThenTheOtherPaysOutOnce) {
  struct Order {
    const char* name;
    Till* first;
    Till* second;
  } orders[] = {{"the main till first", &main_, &b_}, {"the selling till first", &b_, &main_}};
  for (const auto& o : orders) {
    SCOPED_TRACE(o.name);
    const Sold sale = Sell(b_, {"TEA", "TEA"});
    OnMain(sale, 0);
    Reply first = Refund(*o.first, sale, {2});
    ASSERT_EQ(first.status, 200) << first.body;
    Reply second = Refund(*o.second, sale, {2});
    EXPECT_EQ(second.status, 409) << second.body;
    OnMain(sale, 1);
    const Back back = GivenBack(sale);
    EXPECT_EQ(back.count, 1);
    EXPECT_EQ(back.paid, 730);
  }
}

// Half of two teas goes back on the main till while the selling till's copy
// does not have it: the selling till prices the other half as though the
// first were still to come (its tax a cent off what the main till, which
// counts the first half, would store), and the main till does not hold it,
// as its replay would not take that return as stored. Once the copy has the
// main till's half, the other goes back and the main till takes it.
TEST_F(FleetRefunds, ATillWhoseCopyIsBehindRefundsOnlyAsTheMainTillWouldStoreIt) {
  const Sold sale = Sell(b_, {"TEA", "TEA"});
  OnMain(sale, 0);
  CopyOff(b_, true);
  ASSERT_EQ(Refund(main_, sale, {1}).status, 200);
  Reply behind = Refund(b_, sale, {1});
  EXPECT_EQ(behind.status, 409) << behind.body;
  EXPECT_NE(behind.body.find(kRefundedElsewhere), std::string::npos) << behind.body;
  EXPECT_EQ(OwnReturns(b_, sale).count, 0);
  CopyOff(b_, false);
  InCopy(b_, sale);
  Reply caught_up = Refund(b_, sale, {1});
  ASSERT_EQ(caught_up.status, 200) << caught_up.body;
  OnMain(sale, 2);
  EXPECT_EQ(GivenBack(sale).paid, 730);
  EXPECT_EQ(main_.Value("SELECT COUNT(*) FROM sync_journal_quarantine"), "0") << "the main till took both halves";
}

// The last unit of a sale asked back on the selling till and on the main till
// at the same moment: at most one of them gives it back. A void on the
// selling till and a refund on the main till at the same moment: at most one
// goes through. Where neither did (the selling till's ask outlasted its wait
// and its hold was given up), the unit is still there to give back once.
TEST_F(FleetRefunds, TwoTillsAskingAtOnceGiveBackOnce) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const Sold sale = Sell(a_, {"TEA", "TEA"});
    OnMain(sale, 0);
    ASSERT_EQ(Refund(a_, sale, {1}).status, 200);
    OnMain(sale, 1);
    Reply on_a, on_main;
    std::thread ta([&] { on_a = Refund(a_, sale, {1}); });
    std::thread tm([&] { on_main = Refund(main_, sale, {1}); });
    ta.join();
    tm.join();
    const int went = (on_a.status == 200) + (on_main.status == 200);
    EXPECT_LE(went, 1) << on_a.body << " | " << on_main.body;
    NothingOwed(a_);
    if (went == 0) {
      EXPECT_EQ(Refund(main_, sale, {1}).status, 200) << on_a.body << " | " << on_main.body;
    }
    EXPECT_EQ(Refund(main_, sale, {1}).status, 409) << "nothing left";
    EXPECT_EQ(GivenBack(sale).paid, 730);
  }
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const Sold sale = Sell(a_, {"TEA", "TEA"});
    OnMain(sale, 0);
    Reply voided, refunded;
    std::thread ta([&] { voided = Void(a_, sale); });
    std::thread tm([&] { refunded = Refund(main_, sale, {2}); });
    ta.join();
    tm.join();
    const bool void_went = voided.status == 204, refund_went = refunded.status == 200;
    EXPECT_FALSE(void_went && refund_went) << voided.body << " | " << refunded.body;
    if (refund_went) {
      EXPECT_NE(voided.body.find("This sale has refunds"), std::string::npos) << voided.body;
    }
    NothingOwed(a_);
    if (!void_went && !refund_went) {
      EXPECT_EQ(Refund(main_, sale, {2}).status, 200) << voided.body << " | " << refunded.body;
    }
    EXPECT_EQ(GivenBack(sale).paid, void_went ? 0 : 730);
  }
}

// The main till away: the selling till neither refunds nor voids a sale
// (it cannot know what the main till gave back), pays out nothing and says
// why; once the main till is back both work again, and a void of a sale the
// main till refunded is refused.
TEST_F(FleetRefunds, WithTheMainTillAwayNothingGoesBackAndOnceItIsBackItDoes) {
  const Sold refunded = Sell(a_, {"TEA", "TEA"}), voided = Sell(a_, {"ODD"});
  OnMain(refunded, 0);
  OnMain(voided, 0);
  ASSERT_EQ(Refund(main_, refunded, {1}).status, 200);
  InCopy(a_, refunded);

  main_.Stop();
  Reply refund = Refund(a_, refunded, {1});
  EXPECT_EQ(refund.status, 503) << refund.body;
  EXPECT_NE(refund.body.find(kMainTillAway), std::string::npos) << refund.body;
  EXPECT_NE(refund.body.find("Nothing was paid back"), std::string::npos) << refund.body;
  Reply void_away = Void(a_, voided);
  EXPECT_EQ(void_away.status, 503) << void_away.body;
  EXPECT_NE(void_away.body.find(kMainTillAway), std::string::npos) << void_away.body;
  EXPECT_NE(void_away.body.find("Nothing was voided"), std::string::npos) << void_away.body;
  EXPECT_EQ(OwnReturns(a_, refunded).count, 0);
  EXPECT_EQ(a_.Value("SELECT status FROM sales WHERE id = '" + voided.id + "'"), "completed");

  main_.Start();
  Reply refund_back = Refund(a_, refunded, {1});
  EXPECT_EQ(refund_back.status, 200) << refund_back.body;
  Reply void_back = Void(a_, voided);
  EXPECT_EQ(void_back.status, 204) << void_back.body;
  Reply void_refunded = Void(a_, refunded);
  EXPECT_EQ(void_refunded.status, 409) << void_refunded.body;
  OnMain(refunded, 2);
  ASSERT_TRUE(testsupport::Eventually(
      [&] { return main_.Value("SELECT status FROM sales WHERE id = '" + voided.id + "'") == "voided"; }))
      << a_.Output();
  EXPECT_EQ(GivenBack(refunded).paid, 730);
  EXPECT_EQ(main_.Value("SELECT COUNT(*) FROM void_holds"), "0") << "the void arrived and ended its hold";
  EXPECT_EQ(main_.Value("SELECT COUNT(*) FROM sync_journal_quarantine"), "0");
}

// The main till away: a sale the selling till made meanwhile has gone
// nowhere, so no other till can know it, and it is voided at once or
// refunded there; a sale the main till took before it went away is still
// refused. Once the main till is back, the void and the refund arrive with
// their sales: the voided sale is voided there, and the main till gives back
// only what the selling till did not.
TEST_F(FleetRefunds, WithTheMainTillAwayASaleThatNeverLeftIsVoidedOrRefundedWhereItWasMade) {
  const Sold pushed = Sell(a_, {"TEA"});
  OnMain(pushed, 0);

  main_.Stop();
  const Sold voided = Sell(a_, {"ODD"});
  Reply void_at_once = Void(a_, voided);
  EXPECT_EQ(void_at_once.status, 204) << void_at_once.body;
  const Sold refunded = Sell(a_, {"TEA", "TEA"});
  Reply refund_here = Refund(a_, refunded, {1});
  EXPECT_EQ(refund_here.status, 200) << refund_here.body;
  for (Reply away : {Void(a_, pushed), Refund(a_, pushed, {1})}) {
    EXPECT_EQ(away.status, 503) << away.body;
    EXPECT_NE(away.body.find(kMainTillAway), std::string::npos) << away.body;
  }
  EXPECT_EQ(a_.Value("SELECT status FROM sales WHERE id = '" + pushed.id + "'"), "completed");
  EXPECT_EQ(OwnReturns(a_, pushed).count, 0);

  main_.Start();
  OnMain(refunded, 1);
  ASSERT_TRUE(testsupport::Eventually(
      [&] { return main_.Value("SELECT status FROM sales WHERE id = '" + voided.id + "'") == "voided"; }))
      << a_.Output();
  Reply both = Refund(main_, refunded, {2});
  EXPECT_EQ(both.status, 409) << "the selling till gave one back already: " << both.body;
  Reply last = Refund(main_, refunded, {1});
  EXPECT_EQ(last.status, 200) << last.body;
  for (Till* t : {&main_, &a_}) EXPECT_EQ(Refund(*t, refunded, {1}).status, 409) << "nothing left";
  EXPECT_EQ(GivenBack(refunded).paid, 730);
  EXPECT_EQ(GivenBack(voided).count, 0);
  EXPECT_EQ(main_.Value("SELECT COUNT(*) FROM void_holds"), "0") << "the void arrived and ended its hold";
  EXPECT_EQ(main_.Value("SELECT COUNT(*) FROM sync_journal_quarantine"), "0");
}

// A Mug (5.19) and a Clip (0.17) paid by card on a till with the card
// terminal of InstallTerminal, whose refund of the Mug nobody learns the end of.
struct CardSold {
  std::string id, receipt;
  std::string mug_by_card;  // the refund screen's form for the Mug back by card
};
CardSold SellByCard(Till& till) {
  for (const char* code : {"MUG", "CLIP"}) {
    EXPECT_EQ(till.Do("POST", "/api/pos/scan", Encode({{"code", code}}), {"HX-Request: true"}).status, 200);
  }
  Reply paid = till.Do("POST", "/api/pos/tender", R"({"payments":[{"method":"card","amount":536}]})",
                       {"Content-Type: application/json", "Accept: application/json"});
  EXPECT_EQ(paid.status, 200) << paid.body << till.Output();
  CardSold out;
  out.id = till.Value("SELECT id FROM sales WHERE sale_type = 'sale' ORDER BY rowid DESC LIMIT 1");
  out.receipt = till.Value("SELECT receipt_no FROM sales WHERE id = '" + out.id + "'");
  Reply page = till.Do("GET", "/refund/" + out.receipt);
  std::smatch m;
  EXPECT_TRUE(std::regex_search(page.body, m, std::regex(R"re(name="refund_attempt_id" value="([^"]+)")re")));
  out.mug_by_card = Encode({{"receipt", out.receipt}, {"qty_0", "1"}, {"method", "card"},
                            {"refund_attempt_id", m.empty() ? "" : m[1].str()}});
  return out;
}

// Bar's card refund of the Mug (5.19) of a Mug and Clip sale ends with
// nobody knowing whether the money went back. Until a person settles it
// there, the main till refunds no Mug of that sale (the Clip it may), and
// Bar voids nothing of it; once Bar's operator saw on the terminal that it
// was paid back, the Mug goes back once, on Bar's books and on the main
// till's, and nowhere again.
TEST_F(FleetRefunds, ACardRefundOfOpenOutcomeHoldsItsLineOnEveryTillUntilItIsSettled) {
  InstallTerminal(a_);
  const CardSold card = SellByCard(a_);
  const Sold sale{card.id, card.receipt};
  OnMain(sale, 0);

  const std::string& mug_by_card = card.mug_by_card;
  Reply open = a_.Do("POST", "/api/refund", mug_by_card, {"HX-Request: true"});
  ASSERT_EQ(open.status, 402) << open.body << a_.Output();
  EXPECT_NE(open.body.find("couldn't confirm"), std::string::npos) << open.body;

  Reply mug_on_main = Refund(main_, sale, {1});
  EXPECT_EQ(mug_on_main.status, 409) << "the Mug may have gone back on Bar: " << mug_on_main.body;
  EXPECT_EQ(Offered(main_, sale, 2), (std::vector<double>{-1, 1})) << "the main till offers the Clip alone";
  Reply clip_on_main = Refund(main_, sale, {0, 1});
  ASSERT_EQ(clip_on_main.status, 200) << "the open refund holds the Mug only: " << clip_on_main.body;
  Reply voided = Void(a_, sale);
  EXPECT_EQ(voided.status, 409) << voided.body;
  EXPECT_EQ(OwnReturns(a_, sale).count, 0);
  InCopy(a_, sale);

  // Bar's operator saw it paid back on the terminal: recorded once.
  Reply seen = a_.Do("POST", "/api/refund", mug_by_card + "&" + Encode({{"confirmed_paid_back", "1"}}),
                     {"HX-Request: true"});
  ASSERT_EQ(seen.status, 200) << seen.body << a_.Output();
  Reply twice = a_.Do("POST", "/api/refund", mug_by_card + "&" + Encode({{"confirmed_paid_back", "1"}}),
                      {"HX-Request: true"});
  EXPECT_EQ(twice.status, 409) << twice.body;
  OnMain(sale, 2);
  for (Till* t : {&main_, &a_}) {
    Reply again = Refund(*t, sale, {1});
    EXPECT_EQ(again.status, 409) << "a second Mug of one sold: " << again.body;
  }
  const Back back = GivenBack(sale);
  EXPECT_EQ(back.count, 2);
  EXPECT_EQ(back.paid, 536) << "the Mug by card on Bar, the Clip in cash on the main till";
  EXPECT_EQ(back.goods, (std::map<std::string, double>{{"item-clip", 1}, {"item-mug", 1}}));
  EXPECT_EQ(OwnReturns(a_, sale).count, 1);
  EXPECT_EQ(main_.Value("SELECT COUNT(*) FROM sync_journal_quarantine"), "0");
  EXPECT_EQ(main_.Value("SELECT COUNT(*) FROM refund_holds h WHERE NOT EXISTS (SELECT 1 FROM sales s WHERE s.id = "
                        "h.id)"),
            "0")
      << "the stored return ended its hold";
}

// --- The main till dies and Bar takes over --------------------------------

// Bar (or any till) promoted to main till with the administrator's PIN: the
// note it answers.
std::string Promote(Till& till) {
  Reply promoted = till.Do("POST", "/api/sync/promote", Encode({{"confirm", "PROMOTE"}, {"override_pin", "2468"}}),
                           {"HX-Request: true"});
  EXPECT_EQ(promoted.status, 200) << promoted.body << till.Output();
  return promoted.body;
}

// What the till's own drawer took in and paid out in cash, by its own sales
// and returns.
struct Cash {
  int64_t in = 0, out = 0;
  bool operator==(const Cash&) const = default;
};
void PrintTo(const Cash& c, std::ostream* os) { *os << "in " << c.in << ", out " << c.out; }
Cash Drawer(const Till& till) {
  auto sum = [&](std::string_view type) {
    return std::stoll(till.Value(fmt::format(
        "SELECT COALESCE(SUM(p.amount - p.change_given), 0) FROM payments p JOIN sales s ON s.id = p.sale_id WHERE "
        "s.till_id = '' AND s.status = 'completed' AND s.sale_type = '{}' AND p.method_id = 'cash'",
        type)));
  };
  return {sum("sale"), sum("return")};
}

// The cash a day report counts.
Cash CashOf(const nlohmann::json& report) {
  Cash out{-1, -1};
  if (!report.is_object()) return out;
  for (const auto& m : report.value("methods", nlohmann::json::array())) {
    if (m.value("method", "") == "cash") out = {m.value("in", int64_t{0}), m.value("out", int64_t{0})};
  }
  return out;
}
// The day so far as the till's X report counts it, and its day closed as
// its Z counts it.
Cash DayXCash(Till& till) {
  Reply x = till.Do("POST", "/reports/eod/x-report", "", {"Accept: application/json"});
  EXPECT_EQ(x.status, 200) << x.body;
  auto doc = nlohmann::json::parse(x.body, nullptr, false);
  return doc.is_object() && doc["data"].is_object() ? CashOf(doc["data"]["report"]) : Cash{-1, -1};
}
Cash DayZCash(Till& till) {
  Reply z = till.Do("POST", "/api/reports/eod/run", "", {"HX-Request: true"});
  EXPECT_EQ(z.status, 200) << z.body;
  return CashOf(nlohmann::json::parse(
      till.Value("SELECT content_json FROM report_archive WHERE kind = 'eod' ORDER BY z_number DESC LIMIT 1"), nullptr,
      false));
}

// The main till gives back parts of Bar's sales (one of them in part on Bar
// too), a part of Kiosk's and parts of its own; then it dies and Bar is
// promoted. Every return of the shop is on Bar's books once, nothing stays
// behind in the copy, the goods left are what each line has left, and Bar's
// X and Z hold the cash the three drawers hold.
TEST_F(FleetRefunds, APromotedTillTakesEveryReturnOfTheShopIntoItsBooks) {
  const Sold odd = Sell(a_, {"ODD", "ODD", "ODD", "PEN", "PEN", "CLIP"}, 100);
  const Sold teas = Sell(a_, {"TEA", "TEA", "MUG"});
  const Sold kiosk = Sell(b_, {"TEA", "MUG"});
  const Sold own = Sell(main_, {"ODD", "PEN", "TEA"});
  for (const Sold* s : {&odd, &teas, &kiosk}) OnMain(*s, 0);
  struct Part {
    Till* till;
    const Sold& sale;
    std::vector<double> qty;
  } parts[] = {{&main_, odd, {1, 1}}, {&main_, odd, {0, 0, 1}}, {&a_, teas, {1}},      {&main_, teas, {1, 1}},
               {&main_, kiosk, {0, 1}}, {&main_, own, {1}},      {&main_, own, {0, 1, 1}}};
  for (const auto& p : parts) {
    Reply r = Refund(*p.till, p.sale, p.qty);
    ASSERT_EQ(r.status, 200) << p.sale.receipt << ": " << r.body;
  }
  OnMain(odd, 2);
  OnMain(teas, 2);
  // Bar's copy holds every return the main till's books hold but Bar's own.
  const std::string a_id = a_.Value("SELECT value FROM settings WHERE key = 'sync.till_id'");
  const std::string returns_sql = "SELECT group_concat(id) FROM (SELECT id FROM sales WHERE sale_type = 'return' "
                                  "ORDER BY id)";
  const std::string others = main_.Value("SELECT group_concat(id) FROM (SELECT id FROM sales WHERE sale_type = "
                                         "'return' AND till_id <> '" + a_id + "' ORDER BY id)");
  ASSERT_TRUE(testsupport::Eventually([&] {
    return a_.Value("SELECT group_concat(id) FROM (SELECT id FROM mirror_sales WHERE sale_type = 'return' ORDER BY "
                    "id)") == others;
  })) << a_.Output();
  const std::string all_returns = main_.Value(returns_sql);
  const Cash drawers{Drawer(main_).in + Drawer(a_).in + Drawer(b_).in,
                     Drawer(main_).out + Drawer(a_).out + Drawer(b_).out};
  ASSERT_GT(drawers.out, 0);

  main_.Kill();
  const std::string note = Promote(a_);
  EXPECT_EQ(note.find("could not be added"), std::string::npos) << note;
  EXPECT_EQ(a_.Value(returns_sql), all_returns) << "every return of the shop, each once";
  EXPECT_EQ(a_.Value("SELECT COUNT(*) FROM mirror_sales m WHERE NOT EXISTS (SELECT 1 FROM sales s WHERE s.id = m.id)"),
            "0")
      << "nothing stays behind in the copy";
  EXPECT_EQ(DayXCash(a_), drawers) << "the promoted till's X holds what the drawers hold";
  EXPECT_EQ(DayZCash(a_), drawers) << "and so does its Z";
  EXPECT_EQ(Offered(a_, odd, 3), (std::vector<double>{2, 1, -1})) << "two Odds and a Pen left of Bar's sale";
  EXPECT_EQ(Offered(a_, teas, 2), (std::vector<double>{-1, -1})) << "Bar's teas went back in full";
  EXPECT_EQ(Offered(a_, own, 3), (std::vector<double>{-1, -1, -1})) << "the old main till's sale went back in full";
  Reply more = Refund(a_, odd, {2, 1});
  EXPECT_EQ(more.status, 200) << more.body;
  Reply beyond = Refund(a_, odd, {1});
  EXPECT_EQ(beyond.status, 409) << "a fourth Odd of three sold: " << beyond.body;
}

// A till joins the promoted till again, sending it its own sales once more,
// by the code the promoted till's manager made for the till that replaces
// it (the promoted till cannot tell it by the bearer the old main till gave it).
void JoinAgain(Till& till, Till& main, const std::string& name) {
  const std::string code = JoinCode(main, "", TillIDOf(till));
  ASSERT_FALSE(code.empty());
  Reply joined = till.Do("POST", "/api/sync/join", Encode({{"code", code}, {"name", name}, {"replace_local_data", "1"}}));
  ASSERT_EQ(joined.status, 200) << joined.body << till.Output();
}

// Kiosk gives the Mug of its card sale back, held on the main till, whose
// copy on Bar takes the hold; Kiosk's operator then sees it paid back and
// Kiosk stores the return, which the main till takes but Bar's copy never
// gets: the main till dies. Promoted, Bar gives back nothing of Kiosk's
// sale while it waits for Kiosk; a manager lets Kiosk go, and Bar holds the
// Mug back as the main till did and gives back only the Clip; once Kiosk
// joins Bar after all, its return arrives and takes the hold's place. The
// Mug went back once.
TEST_F(FleetRefunds, AHoldOnTheOldMainTillHoldsItsGoodsOnThePromotedTill) {
  InstallTerminal(b_);
  const CardSold card = SellByCard(b_);
  const Sold sale{card.id, card.receipt};
  OnMain(sale, 0);
  Reply open = b_.Do("POST", "/api/refund", card.mug_by_card, {"HX-Request: true"});
  ASSERT_EQ(open.status, 402) << open.body << b_.Output();
  // Bar's copy has taken everything the main till logged since.
  const std::string head = main_.Value("SELECT COALESCE(MAX(seq), 0) FROM sales_mirror_log");
  ASSERT_TRUE(testsupport::Eventually([&] {
    return a_.Value("SELECT CAST(value AS INTEGER) >= " + head + " FROM mirror_state WHERE key = 'cursor'") == "1";
  })) << a_.Output();
  CopyOff(a_, true);
  Reply seen = b_.Do("POST", "/api/refund", card.mug_by_card + "&" + Encode({{"confirmed_paid_back", "1"}}),
                     {"HX-Request: true"});
  ASSERT_EQ(seen.status, 200) << seen.body << b_.Output();
  OnMain(sale, 1);

  main_.Kill();
  CopyOff(a_, false);
  const std::string note = Promote(a_);
  EXPECT_NE(note.find("held back here as it held them: 1."), std::string::npos) << note;
  Reply waiting = Refund(a_, sale, {0, 1});
  EXPECT_EQ(waiting.status, 409) << waiting.body;
  EXPECT_NE(waiting.body.find("has not sent this till its sales"), std::string::npos) << waiting.body;
  Reply released = a_.Do("POST", "/api/sync/tills/" + TillIDOf(b_) + "/release-wait",
                         Encode({{"override_pin", "2468"}}), {"HX-Request: true"});
  ASSERT_NE(released.body.find("released."), std::string::npos) << released.body;
  Reply mug = Refund(a_, sale, {1});
  EXPECT_EQ(mug.status, 409) << "the Mug went back on Kiosk: " << mug.body;
  EXPECT_NE(mug.body.find("only 0 left"), std::string::npos) << mug.body;
  Reply clip = Refund(a_, sale, {0, 1});
  ASSERT_EQ(clip.status, 200) << clip.body;

  JoinAgain(b_, a_, "Kiosk 2");
  const std::string returns_of = "FROM sales r JOIN sale_links k ON k.sale_id = r.id WHERE k.original_sale_id = '" +
                                 sale.id + "' AND r.status = 'completed'";
  ASSERT_TRUE(testsupport::Eventually([&] { return a_.Value("SELECT COUNT(*) " + returns_of) == "2"; }))
      << a_.Value("SELECT group_concat(reason, ' | ') FROM sync_journal_quarantine") << "\n" << a_.Output();
  EXPECT_EQ(a_.Value("SELECT SUM(total) " + returns_of), "536") << "the Mug by card on Kiosk, the Clip on Bar";
  EXPECT_EQ(Offered(a_, sale, 2), (std::vector<double>{-1, -1}));
  EXPECT_EQ(a_.Value("SELECT COUNT(*) FROM sync_journal_quarantine"), "0") << "Bar took Kiosk's return";
  EXPECT_EQ(a_.Value("SELECT COUNT(*) FROM refund_holds h WHERE NOT EXISTS (SELECT 1 FROM sales s WHERE s.id = h.id)"),
            "0")
      << "the return ended its hold";
}

// Kiosk's card refund of the Mug, of open outcome, is held on the main till
// while Bar's copy is off, and the main till dies with it: promoted, Bar
// knows nothing of it. Kiosk joins Bar and sends its sale again, with the
// hold it took in its own books: Bar keeps it for the sale it already holds
// and gives back no Mug that may have gone back on Kiosk.
TEST_F(FleetRefunds, ATillJoiningAgainBringsItsHoldsOfASaleThePromotedTillHolds) {
  InstallTerminal(b_);
  const CardSold card = SellByCard(b_);
  const Sold sale{card.id, card.receipt};
  OnMain(sale, 0);
  ASSERT_TRUE(testsupport::Eventually(
      [&] { return a_.Value("SELECT COUNT(*) FROM mirror_sales WHERE id = '" + sale.id + "'") == "1"; }))
      << a_.Output();
  CopyOff(a_, true);
  Reply open = b_.Do("POST", "/api/refund", card.mug_by_card, {"HX-Request: true"});
  ASSERT_EQ(open.status, 402) << open.body << b_.Output();

  main_.Kill();
  CopyOff(a_, false);
  (void)Promote(a_);
  ASSERT_EQ(a_.Value("SELECT COUNT(*) FROM refund_holds WHERE original_sale_id = '" + sale.id + "'"), "0")
      << "the case needs a promoted till that never heard of Kiosk's refund";
  JoinAgain(b_, a_, "Kiosk 2");
  Reply mug = Refund(a_, sale, {1});
  EXPECT_EQ(mug.status, 409) << "the Mug may have gone back on Kiosk: " << mug.body;
  Reply clip = Refund(a_, sale, {0, 1});
  EXPECT_EQ(clip.status, 200) << clip.body;
  EXPECT_EQ(a_.Value("SELECT COALESCE(SUM(total), 0) FROM sales r JOIN sale_links k ON k.sale_id = r.id WHERE "
                     "k.original_sale_id = '" + sale.id + "'"),
            "17")
      << "only the Clip went back on Bar";
}

// Bar stops dead right after the main till held its refund, and again right
// after it held its void: the main till refunds nothing held meanwhile, and
// once Bar is started again it gives both holds up, so the goods go back
// once, on whichever till.
TEST_F(FleetRefunds, ATillStoppedMidRefundOrVoidGivesItsHoldsUpAtItsNextStart) {
  const Sold refunded = Sell(a_, {"TEA", "TEA"}), voided = Sell(a_, {"ODD"});
  OnMain(refunded, 0);
  OnMain(voided, 0);
  struct Stop {
    const char* point;
    std::function<Reply()> act;
    const Sold& sale;
    std::vector<double> all;
  } stops[] = {
      {"refund.after_hold", [&] { return Refund(a_, refunded, {1}); }, refunded, {2}},
      {"void.after_hold", [&] { return Void(a_, voided); }, voided, {1}},
  };
  for (const auto& s : stops) {
    SCOPED_TRACE(s.point);
    a_.Env["CV_FAULT_POINT"] = std::string(s.point) + ":1";
    a_.Kill();
    a_.Start();
    SignIn(a_);
    (void)s.act();  // the till dies before it answers
    ASSERT_TRUE(testsupport::Eventually([&] { return !a_.Running(); })) << "never reached the point: " << a_.Output();
    Reply held = Refund(main_, s.sale, s.all);
    EXPECT_EQ(held.status, 409) << "held for Bar: " << held.body;

    a_.Env.erase("CV_FAULT_POINT");
    a_.Start();
    SignIn(a_);
    NothingOwed(a_);
    ASSERT_TRUE(testsupport::Eventually([&] {
      return main_.Value("SELECT (SELECT COUNT(*) FROM refund_holds h WHERE NOT EXISTS (SELECT 1 FROM sales s WHERE "
                         "s.id = h.id)) + (SELECT COUNT(*) FROM void_holds)") == "0";
    })) << a_.Output();
    Reply once = Refund(main_, s.sale, s.all);
    EXPECT_EQ(once.status, 200) << "given up, everything goes back once: " << once.body;
  }
  EXPECT_EQ(OwnReturns(a_, refunded).count + OwnReturns(a_, voided).count, 0);
  EXPECT_EQ(a_.Value("SELECT status FROM sales WHERE id = '" + voided.id + "'"), "completed");
  EXPECT_EQ(GivenBack(refunded).paid, 730);
  EXPECT_EQ(GivenBack(voided).paid, 333);
}

// The main till stops dead (SIGSTOP) for 3.5 to 6 s while Bar asks it to
// hold a refund or a void, again and again. Bar answers as the main till
// let it (nothing goes back unless the main till held it in time), and in
// whichever order the main till then takes the hold and its release, once
// it runs again no hold of the sale stays there and Bar owes no release: a
// refund or void pressed then goes through once, and the sale gives back
// what it took, once.
TEST_F(FleetRefunds, AMainTillThatStallsMidRefundOrVoidKeepsNoHoldOfIt) {
  const std::chrono::milliseconds stalls[] = {3500ms, 4500ms, 5500ms, 6000ms};
  for (int round = 0; round < 8; ++round) {
    const bool voiding = round % 2 == 1;
    SCOPED_TRACE(fmt::format("round {}: {}", round, voiding ? "a void" : "a refund"));
    const Sold sale = Sell(a_, {"TEA", "TEA"});
    OnMain(sale, 0);
    main_.Freeze(true);
    Reply pressed;
    std::thread press([&] { pressed = voiding ? Void(a_, sale) : Refund(a_, sale, {2}); });
    // The stall itself, the case's condition: the press above is under way meanwhile.
    std::this_thread::sleep_for(stalls[round % 4]);
    main_.Freeze(false);
    press.join();
    const bool went = pressed.status == (voiding ? 204 : 200);
    if (!went) {
      EXPECT_EQ(pressed.status, 503) << pressed.body;
      EXPECT_NE(pressed.body.find(kMainTillAway), std::string::npos) << pressed.body;
      EXPECT_NE(pressed.body.find(voiding ? "Nothing was voided" : "Nothing was paid back"), std::string::npos)
          << pressed.body;
    }
    NothingOwed(a_);
    ASSERT_TRUE(testsupport::Eventually([&] { return HeldOnMain(sale) == "0"; }))
        << "a hold outlived its " << (voiding ? "void" : "refund") << ": "
        << main_.Value("SELECT group_concat(id || ':' || till_id || ':' || created_at, ' ') FROM refund_holds") << " "
        << main_.Value("SELECT group_concat(sale_id || ':' || till_id, ' ') FROM void_holds") << "\n"
        << a_.Output();
    if (!went) {
      Reply again = voiding ? Void(a_, sale) : Refund(a_, sale, {2});
      EXPECT_EQ(again.status, voiding ? 204 : 200) << "the next press: " << again.body;
    }
    EXPECT_EQ(Refund(main_, sale, {2}).status, 409) << (voiding ? "voided" : "refunded") << " already";
    if (voiding) {
      ASSERT_TRUE(testsupport::Eventually(
          [&] { return main_.Value("SELECT status FROM sales WHERE id = '" + sale.id + "'") == "voided"; }))
          << a_.Output();
      EXPECT_EQ(GivenBack(sale).count, 0);
    } else {
      OnMain(sale, 1);
      EXPECT_EQ(GivenBack(sale).paid, 730) << "given back once";
    }
    EXPECT_EQ(HeldOnMain(sale), "0");
  }
  EXPECT_EQ(main_.Value("SELECT COUNT(*) FROM sync_journal_quarantine"), "0");
}

// With a till's bearer alone (read from its data folder, no person's
// proof): Bar holds no refund or void of the Kiosk's sale or of the main
// till's own (403), so their own tills refund them in full; and the Kiosk's
// push of a return of the main till's sale is quarantined with its reason,
// paying nothing out of the books, while the customer's own refund goes
// through on the main till.
TEST_F(FleetRefunds, ATillsBearerAloneHoldsAndReturnsOnlyItsOwnSales) {
  const Sold of_kiosk = Sell(b_, {"TEA", "TEA"}), of_main = Sell(main_, {"TEA", "TEA"});
  OnMain(of_kiosk, 0);
  struct Case {
    const char* name;
    const Sold& sale;
    Till& refunds;
  } cases[] = {{"the Kiosk's sale", of_kiosk, b_}, {"the main till's own sale", of_main, main_}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const nlohmann::json hold{{"id", "copied-" + c.sale.id},
                              {"sale_id", c.sale.id},
                              {"currency", "EUR"},
                              {"method", "cash"},
                              {"total", 730},
                              {"tax_inclusive", true},
                              {"lines", {{{"item_id", "item-tea"}, {"qty", 2}, {"unit_price", 365}, {"tax_rate_bp", 1900}}}}};
    Reply refund = AsTill(a_, "/api/sync/refunds/hold", hold);
    EXPECT_EQ(refund.status, 403) << refund.body;
    EXPECT_NE(refund.body.find("not_own_sale"), std::string::npos) << refund.body;
    Reply voiding = AsTill(a_, "/api/sync/voids/hold", {{"sale_id", c.sale.id}});
    EXPECT_EQ(voiding.status, 403) << voiding.body;
    EXPECT_EQ(HeldOnMain(c.sale), "0");
    Reply own = Refund(c.refunds, c.sale, {2});
    EXPECT_EQ(own.status, 200) << "its own till refunds it in full: " << own.body;
  }

  const Sold sold_here = Sell(main_, {"TEA", "TEA"});
  // A return of the whole sale, numbered in the Kiosk's own lane.
  nlohmann::json forged = TwoTeas("forged-return",
                                  b_.Value("SELECT value FROM settings WHERE key = 'sync.receipt_prefix'") + "000099001",
                                  "return", "completed", FormatRFC3339UTC(std::chrono::system_clock::now()));
  forged["original_sale_id"] = sold_here.id;
  PushedAndSetAside(b_, forged);
  EXPECT_EQ(main_.Value("SELECT COUNT(*) FROM sales WHERE id = 'forged-return'"), "0");
  EXPECT_EQ(main_.Value("SELECT reason FROM sync_journal_quarantine WHERE sale_id = 'forged-return'"),
            "return of a sale another till made");
  Reply customer = Refund(main_, sold_here, {2});
  EXPECT_EQ(customer.status, 200) << "the customer's own refund: " << customer.body;
}

// With Bar's bearer alone, a sale numbered with the Kiosk's next receipt
// number: set aside on the main till as numbered outside Bar's lane, never
// in its books. The Kiosk's own sale of that number then lands in the main
// till's books as the Kiosk's, as the money in its drawer says.
TEST_F(FleetRefunds, ATillsBearerAlonePushesNoSaleInAnotherTillsReceiptLane) {
  const Sold first = Sell(b_, {"TEA", "TEA"});
  OnMain(first, 0);
  const std::string lane = first.receipt.substr(0, first.receipt.find_last_not_of("0123456789") + 1);
  const std::string next =
      fmt::format("{}{:09}", lane, std::stoll(first.receipt.substr(lane.size())) + 1);
  PushedAndSetAside(a_, TwoTeas("forged-sale", next, "sale", "completed",
                                FormatRFC3339UTC(std::chrono::system_clock::now())));
  EXPECT_EQ(main_.Value("SELECT COUNT(*) FROM sales WHERE id = 'forged-sale'"), "0");
  EXPECT_EQ(main_.Value("SELECT reason FROM sync_journal_quarantine WHERE sale_id = 'forged-sale'"),
            "receipt number outside the till's own lane");

  const Sold second = Sell(b_, {"MUG"});
  ASSERT_EQ(second.receipt, next);
  OnMain(second, 0);
  EXPECT_EQ(main_.Value("SELECT till_id FROM sales WHERE receipt_no = '" + next + "'"), TillIDOf(b_));
  EXPECT_EQ(main_.Value("SELECT COUNT(*) FROM sync_journal_quarantine WHERE sale_id = '" + second.id + "'"), "0");
}

// Bar's bearer gone, as a cloud restore of an additional till leaves it: it
// still follows the main till but cannot prove itself to it. Like a till
// whose main till is away it refunds, voids and takes a voucher payment of
// nothing that may have left it, and says so; its sync chip says to join
// the main till again. Nothing is held or given back anywhere.
TEST_F(FleetRefunds, ATillWithoutItsBearerGivesNothingBackAlone) {
  const Sold refunded = Sell(a_, {"TEA", "TEA"}), voided = Sell(a_, {"ODD"});
  Reply sold_voucher = a_.Do("POST", "/api/pos/scan",
                             Encode({{"code", "GV"}, {"src", "tile"}, {"gv", "1"}, {"gv_value_minor", "2000"},
                                     {"gv_code", "V-NB"}}),
                             {"HX-Request: true"});
  ASSERT_EQ(sold_voucher.Header("X-CV-Response"), "ok") << sold_voucher.body.substr(0, 2000);
  ASSERT_EQ(a_.Do("POST", "/api/pos/tender", R"({"payments":[{"method":"cash","amount":2000}]})",
                  {"HX-Request: true", "Content-Type: application/json"})
                .status,
            200);
  OnMain(refunded, 0);
  OnMain(voided, 0);
  ASSERT_TRUE(testsupport::Eventually(
      [&] { return main_.Value("SELECT balance FROM vouchers WHERE id = 'V-NB'") == "2000"; }))
      << a_.Output();

  a_.Stop();
  for (const char* file : {"/secrets/sync-bearer", "/secrets/sync-bearer-prev"}) {
    std::filesystem::remove(a_.Dir() + file);
  }
  a_.Start();
  SignIn(a_);
  Reply refund = Refund(a_, refunded, {2});
  EXPECT_EQ(refund.status, 503) << refund.body;
  EXPECT_NE(refund.body.find(kMainTillAway), std::string::npos) << refund.body;
  EXPECT_NE(refund.body.find("Nothing was paid back"), std::string::npos) << refund.body;
  Reply void_it = Void(a_, voided);
  EXPECT_EQ(void_it.status, 503) << void_it.body;
  EXPECT_NE(void_it.body.find("Nothing was voided"), std::string::npos) << void_it.body;
  ASSERT_EQ(a_.Do("POST", "/api/pos/scan", Encode({{"code", "TEA"}}), {"HX-Request: true"}).status, 200);
  Reply spend = a_.Do("POST", "/api/pos/tender",
                      R"({"payments":[{"method":"voucher","amount":365,"voucher_id":"V-NB"}]})",
                      {"Accept: application/json", "Content-Type: application/json"});
  EXPECT_EQ(spend.status, 503) << spend.body;
  EXPECT_NE(spend.body.find("The main till can't be reached"), std::string::npos) << spend.body;
  Reply chip = a_.Do("GET", "/ui/sync-chip");
  EXPECT_NE(chip.body.find("join again"), std::string::npos) << chip.body;

  EXPECT_EQ(OwnReturns(a_, refunded).count, 0);
  EXPECT_EQ(a_.Value("SELECT status FROM sales WHERE id = '" + voided.id + "'"), "completed");
  EXPECT_EQ(a_.Value("SELECT balance FROM vouchers WHERE id = 'V-NB'"), "2000");
  EXPECT_EQ(main_.Value("SELECT balance FROM vouchers WHERE id = 'V-NB'"), "2000");
  EXPECT_EQ(HeldOnMain(refunded) + HeldOnMain(voided), "00");
  EXPECT_EQ(a_.Value("SELECT COUNT(*) FROM refund_holds") + a_.Value("SELECT COUNT(*) FROM void_holds"), "00");
}

// Bar, with its own bearer, reported itself a satellite: the main till
// takes it for a self-order till and holds none of its refunds or voids.
// Bar says so, and where a manager changes its role, rather than sending
// the manager to the holds on the quarantine page.
TEST_F(FleetRefunds, ATillTheMainTillTakesForASatelliteSaysWhereItsRoleIsChanged) {
  const Sold refunded = Sell(a_, {"TEA"}), voided = Sell(a_, {"MUG"});
  OnMain(refunded, 0);
  OnMain(voided, 0);
  Reply reported = AsTill(a_, "/api/sync/till-role", {{"role", "satellite"}});
  ASSERT_EQ(reported.status, 200) << reported.body;
  Reply refund = Refund(a_, refunded, {1});
  EXPECT_EQ(refund.status, 409) << refund.body;
  Reply void_it = Void(a_, voided);
  EXPECT_EQ(void_it.status, 409) << void_it.body;
  for (const Reply* r : {&refund, &void_it}) {
    EXPECT_NE(r->body.find("takes this till for a self-order till"), std::string::npos) << r->body;
    EXPECT_NE(r->body.find("“Change role”"), std::string::npos) << r->body;
    EXPECT_NE(r->body.find("Tills page"), std::string::npos) << r->body;
    EXPECT_EQ(r->body.find("Quarantined"), std::string::npos) << r->body;
  }
  EXPECT_EQ(HeldOnMain(refunded) + HeldOnMain(voided), "00");
  EXPECT_EQ(OwnReturns(a_, refunded).count, 0);
  EXPECT_EQ(a_.Value("SELECT status FROM sales WHERE id = '" + voided.id + "'"), "completed");
}

// Bar is stopped while the main till, having stored Bar's sale, has not yet
// answered: the post under way still hears its answer, so Bar records the
// sale as taken. Its bearer then gone, Bar counts as queued only the sales
// the main till lacks: none, then the one it sells next.
TEST_F(FleetRefunds, ATillStoppedAsItsSaleGoesCountsOnlyWhatTheMainTillLacks) {
  const std::string pause = tmp_.path() + "/main-answers";
  main_.Stop();
  main_.Env["CV_PAUSE_POINT"] = "journal.after_replay_commit:1";
  main_.Env["CV_PAUSE_FILE"] = pause;
  main_.Start();
  const Sold sale = Sell(a_, {"TEA"});
  ASSERT_TRUE(testsupport::Eventually([&] { return std::filesystem::exists(pause); })) << a_.Output();
  ASSERT_EQ(main_.Value("SELECT COUNT(*) FROM sales WHERE id = '" + sale.id + "'"), "1");
  a_.Terminate();
  ASSERT_TRUE(testsupport::Eventually([&] { return a_.Output().find("the post under way has") != std::string::npos; }))
      << a_.Output();
  std::filesystem::remove(pause);
  a_.Stop();
  for (const char* file : {"/secrets/sync-bearer", "/secrets/sync-bearer-prev"}) {
    std::filesystem::remove(a_.Dir() + file);
  }
  a_.Start();
  SignIn(a_);
  Reply chip = a_.Do("GET", "/ui/sync-chip");
  EXPECT_NE(chip.body.find("join again"), std::string::npos) << chip.body;
  EXPECT_EQ(chip.body.find("queued"), std::string::npos) << "the main till holds it: " << chip.body;
  Sell(a_, {"MUG"});
  chip = a_.Do("GET", "/ui/sync-chip");
  EXPECT_NE(chip.body.find("1 queued"), std::string::npos) << chip.body;
}

// --- Voids ------------------------------------------------------------------

// The tills' loops at their own intervals: the journal push beats every 30 s
// unless something wakes it, as in a shop.
class FleetVoids : public FleetRefunds {
 protected:
  std::string IntervalScale() const override { return "1"; }
  std::string StatusOn(const Till& till, const Sold& sale) {
    return till.Value("SELECT status FROM sales WHERE id = '" + sale.id + "'");
  }
  int64_t VoidsOn(const Till& till, const Sold& sale) {
    return std::stoll(till.Value("SELECT COUNT(*) FROM audit_log WHERE entity_type = 'sale' AND action = 'voided' "
                                 "AND entity_id = '" + sale.id + "'"));
  }
};

// Bar voids a sale it made and pushed, and the main till's administrator
// voids it too before, or as, Bar's void arrives: once, with Bar's 204 and
// the main till's 409 (the sale is Bar's, to void there or refund here), and
// the books of both tills hold one void of it, Bar's. Both at once: the same.
TEST_F(FleetVoids, TheSellingTillAndTheMainTillVoidingOneSaleGiveItsMoneyBackOnce) {
  for (bool at_once : {false, true}) {
    SCOPED_TRACE(at_once ? "at once" : "the main till right after Bar");
    const Sold sale = Sell(a_, {"TEA", "TEA"});
    OnMain(sale, 0);
    Reply on_a, on_main;
    if (at_once) {
      std::thread ta([&] { on_a = Void(a_, sale); });
      std::thread tm([&] { on_main = Void(main_, sale); });
      ta.join();
      tm.join();
    } else {
      on_a = Void(a_, sale);
      on_main = Void(main_, sale);
    }
    EXPECT_EQ(on_a.status, 204) << on_a.body;
    EXPECT_EQ(on_main.status, 409) << on_main.body;
    // Bar's sale, or voided already once Bar's void is there.
    const bool said = on_main.body.find("made on \u2068Bar\u2069") != std::string::npos ||
                      on_main.body.find("can't be changed that way") != std::string::npos;
    EXPECT_TRUE(said) << on_main.body;
    ASSERT_TRUE(testsupport::Eventually([&] { return StatusOn(main_, sale) == "voided"; })) << a_.Output();
    EXPECT_EQ(VoidsOn(a_, sale), 1);
    EXPECT_EQ(VoidsOn(main_, sale), 1) << "one cash-back in the main till's books: Bar's";
    EXPECT_EQ(main_.Value("SELECT COUNT(*) FROM void_holds"), "0");
  }
}

// Bar's administrator rings a sale; Max, a manager, voids it on Bar with
// his reason. The main till's audit row of the void names Max, his reason
// and Bar by its name, not the person who rang the sale; its journal says
// so on the sale's page.
TEST_F(FleetVoids, APushedVoidNamesWhoVoidedItAndWhyOnTheMainTill) {
  ASSERT_LT(main_.Do("POST", "/api/users", Encode({{"username", "max"}, {"display_name", "Max"}, {"role", "manager"}}),
                     {"HX-Request: true"})
                .status,
            300);
  const std::string max = main_.Value("SELECT id FROM users WHERE username = 'max'");
  ASSERT_LT(main_.Do("POST", "/api/users/" + max + "/pin", Encode({{"pin", "1357"}, {"pin_confirm", "1357"}}),
                     {"HX-Request: true"})
                .status,
            300);
  const Sold sale = Sell(a_, {"TEA", "TEA"});
  OnMain(sale, 0);
  ASSERT_NE(main_.Value("SELECT cashier_id FROM sales WHERE id = '" + sale.id + "'"), max);
  ASSERT_TRUE(testsupport::Eventually(
      [&] { return a_.Value("SELECT COUNT(*) FROM users WHERE id = '" + max + "' AND pin_hash IS NOT NULL") == "1"; }))
      << a_.Output();
  a_.Cookie().clear();
  ASSERT_EQ(a_.Do("POST", "/api/auth/login", Encode({{"pin", "1357"}})).status, 303) << a_.Output();
  Reply voided = a_.Do("POST", "/api/pos/sale/status",
                       nlohmann::json{{"saleId", sale.id}, {"status", "voided"}, {"reason", "wrong item"}}.dump(),
                       {"Content-Type: application/json"});
  ASSERT_EQ(voided.status, 204) << voided.body;
  ASSERT_TRUE(testsupport::Eventually([&] { return StatusOn(main_, sale) == "voided"; })) << a_.Output();

  const std::string row = "FROM audit_log WHERE entity_type = 'sale' AND action = 'voided' AND entity_id = '" +
                          sale.id + "'";
  EXPECT_EQ(main_.Value("SELECT actor_id " + row), max);
  EXPECT_EQ(main_.Value("SELECT json_extract(data_json, '$.reason') " + row), "wrong item");
  EXPECT_EQ(main_.Value("SELECT json_extract(data_json, '$.till') " + row), "Bar");
  EXPECT_EQ(main_.Value("SELECT json_extract(data_json, '$.till_id') " + row), TillIDOf(a_));
  Reply page = main_.Do("GET", "/journal/" + sale.receipt + "?lang=en");
  ASSERT_EQ(page.status, 200) << page.body.substr(0, 1000);
  EXPECT_NE(page.body.find("Voided by \u2068Max\u2069 on \u2068Bar\u2069"), std::string::npos)
      << page.body.substr(0, 4000);
  EXPECT_NE(page.body.find("Reason: wrong item"), std::string::npos);
}

// With the Kiosk's bearer alone, a journal record saying Bar's sale, or the
// main till's own, is voided: each set aside in the quarantine with its
// reason, the sales as they were, in the X and refundable by their own tills.
TEST_F(FleetVoids, ATillsBearerAloneVoidsNoSaleItDidNotMake) {
  const Sold of_bar = Sell(a_, {"TEA", "TEA"}), of_main = Sell(main_, {"TEA", "TEA"});
  OnMain(of_bar, 0);
  for (const Sold* s : {&of_bar, &of_main}) {
    SCOPED_TRACE(s->receipt);
    PushedAndSetAside(b_, TwoTeas(s->id, s->receipt, "sale", "voided",
                                  main_.Value("SELECT created_at FROM sales WHERE id = '" + s->id + "'")));
    EXPECT_EQ(StatusOn(main_, *s), "completed");
    EXPECT_EQ(VoidsOn(main_, *s), 0);
    EXPECT_EQ(main_.Value("SELECT reason FROM sync_journal_quarantine WHERE sale_id = '" + s->id + "'"),
              "void of a sale another till made");
  }
  for (auto [till, sale] : {std::pair<Till*, const Sold*>{&a_, &of_bar}, {&main_, &of_main}}) {
    Reply own = Refund(*till, *sale, {2});
    EXPECT_EQ(own.status, 200) << "its own till refunds it in full: " << own.body;
  }
}

// The main till voids no sale the Kiosk made: the Kiosk's drawer, shift and
// Z took its money, and would keep counting it. It says whose sale it is and
// refunds it instead, which the Kiosk's books hear of as a return of theirs.
TEST_F(FleetVoids, TheMainTillRefundsASaleAnotherTillMadeInsteadOfVoidingIt) {
  const Sold sale = Sell(b_, {"TEA", "MUG"});
  OnMain(sale, 0);
  Reply refused = Void(main_, sale);
  EXPECT_EQ(refused.status, 409) << refused.body;
  EXPECT_NE(refused.body.find("made on \u2068Kiosk\u2069"), std::string::npos) << refused.body;
  EXPECT_NE(refused.body.find("Refund it here instead"), std::string::npos) << refused.body;
  EXPECT_EQ(StatusOn(main_, sale), "completed");
  EXPECT_EQ(StatusOn(b_, sale), "completed");
  Reply refunded = Refund(main_, sale, {1, 1});
  ASSERT_EQ(refunded.status, 200) << refunded.body;
  InCopy(b_, sale);
  EXPECT_EQ(Offered(b_, sale, 2), (std::vector<double>{-1, -1})) << "the Kiosk gives nothing of it back again";
}

// Bar's refund and Bar's void reach the main till as its sales do, woken at
// once, not at the push's next beat 30 s on: the main till's journal, X and
// close count them straight away.
TEST_F(FleetVoids, AReturnAndAVoidLeaveTheirTillAsASaleDoes) {
  const Sold refunded = Sell(a_, {"TEA", "TEA"}), voided = Sell(a_, {"ODD"});
  OnMain(refunded, 0);
  OnMain(voided, 0);
  constexpr auto kWellBeforeTheBeat = std::chrono::seconds(10);
  ASSERT_EQ(Refund(a_, refunded, {1}).status, 200);
  EXPECT_TRUE(testsupport::Eventually(
      [&] {
        return main_.Value("SELECT COUNT(*) FROM sales r JOIN sale_links k ON k.sale_id = r.id WHERE "
                           "k.original_sale_id = '" + refunded.id + "'") == "1";
      },
      kWellBeforeTheBeat))
      << "the return waited for the push's beat";
  ASSERT_EQ(Void(a_, voided).status, 204);
  EXPECT_TRUE(testsupport::Eventually([&] { return StatusOn(main_, voided) == "voided"; }, kWellBeforeTheBeat))
      << "the void waited for the push's beat";
}

}  // namespace
}  // namespace cv::e2e
