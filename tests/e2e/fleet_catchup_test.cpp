// A main till put back from a backup while Bar sold, refunded and voided
// after it, on real tills over the pinned link: Bar sends what the main till
// lost at its next contact, not at its next sale, and the main till's X, Z
// and the cloud hold it all; until Bar has, the main till gives back nothing
// of Bar's sales and its Z says whom it waits for. A till that joins the
// restored main till again, known to it or not, sends all it lacks. A till
// promoted from a copy that lagged does the same until Bar has joined it
// again; a till let go by a manager that comes back after all has what it
// sends of a refund made meanwhile named as paid out twice. A till promoted
// without a copy waits the same way for every till its join's snapshot holds
// records of, and its day starts at the old main till's last Z it holds.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <regex>

#include "internal/db/restore.h"
#include "tests/e2e/support/fleet_sales.h"
#include "tests/e2e/support/fleet_till.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/files.h"

namespace cv::e2e {
namespace {

namespace fs = std::filesystem;

constexpr const char* kWaitsForBar = "has not sent this till its sales";

void SignIn(Till& till) {
  ASSERT_EQ(till.Do("POST", "/api/auth/login", Encode({{"pin", "2468"}})).status, 303) << till.Output();
}

// The shop: a main till enrolled with a loopback cloud and Bar following it,
// the administrator signed in on both. The loops run at half their
// intervals, so the main till's periodic question to an idle till (every few
// minutes) comes after any wait of a case: what arrives, arrives by contact.
class FleetCatchUp : public ::testing::Test {
 protected:
  void SetUp() override {
    for (Till* t : {&main_, &bar_}) t->Env["CV_TEST_SYNC_INTERVAL_SCALE"] = "0.5";
    main_.Env.insert({{"CV_TEST_CLOUDSYNC_TICK_MS", "200"},
                      {"CV_MARKETPLACE_ENDPOINT_URL", cloud_.Base()},
                      {"CV_MARKETPLACE_STORE_ID", "store-1"},
                      {"CV_MARKETPLACE_MERCHANT_TOKEN", "tok-1"}});
    main_.Start();
    main_.SetUp("Corner Shop", "Front counter", "2468");
    ASSERT_TRUE(main_.Exec("INSERT INTO items (id, name, sku, base_price, stock_untracked) VALUES "
                           "('item-tea', 'Tea', 'TEA', 250, 1), ('item-jam', 'Jam', 'JAM', 480, 1), "
                           "('item-mug', 'Mug', 'MUG', 160, 1)"));
    ASSERT_EQ(main_.Do("POST", "/api/sync/sales-mirror/enable").status, 200);
    joinByCode(main_, bar_, "Bar");
    SignIn(bar_);
    ASSERT_TRUE(testsupport::Eventually(
        [&] { return bar_.Value("SELECT COUNT(*) FROM items WHERE id IN ('item-tea', 'item-jam', 'item-mug')") == "3"; }))
        << bar_.Output();
    bar_id_ = TillIDOf(bar_);
  }

  // The main till holds the sale, with its returns and in its state there.
  void OnMain(const Sold& sale, int64_t returns, const std::string& status = "completed") {
    ASSERT_TRUE(testsupport::Eventually([&] {
      return main_.Value("SELECT status FROM sales WHERE id = '" + sale.id + "'") == status &&
             main_.Value("SELECT COUNT(*) FROM sales r JOIN sale_links k ON k.sale_id = r.id WHERE "
                         "k.original_sale_id = '" + sale.id + "' AND r.status = 'completed'") ==
                 std::to_string(returns);
    })) << sale.receipt << "\n" << main_.Value("SELECT group_concat(reason, ' | ') FROM sync_journal_quarantine")
        << "\n" << main_.Output();
  }
  // Bar sells two more (the Jam and the Mug, 6.40; the Jam and the Tea,
  // 7.30), gives the second one's Jam and the Tea back and voids the Mug;
  // the main till holds it all.
  void BarSellsRefundsAndVoids(const Sold& tea, const Sold& mug, Sold& two, Sold& three) {
    two = Sell(bar_, {"JAM", "MUG"});
    three = Sell(bar_, {"JAM", "TEA"});
    ASSERT_EQ(Refund(bar_, three, {1}).status, 200);
    ASSERT_EQ(Refund(bar_, tea, {1}).status, 200);
    ASSERT_EQ(Void(bar_, mug).status, 204);
    OnMain(three, 1);
    OnMain(tea, 1);
    OnMain(mug, 0, "voided");
  }
  // "Backup now" on the main till: the file it made.
  std::string BackUpMain() {
    EXPECT_EQ(main_.Do("POST", "/api/backup/now", "", {"HX-Request: true"}).status, 200);
    std::string newest;
    fs::file_time_type at{};
    for (const auto& e : fs::directory_iterator(main_.Dir() + "/backups")) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("corvane-pos-") && (newest.empty() || e.last_write_time() > at)) {
        newest = name;
        at = e.last_write_time();
      }
    }
    EXPECT_FALSE(newest.empty());
    return newest;
  }
  // The main till put back from the backup and started again.
  void RestoreMain(const std::string& backup) {
    main_.Stop();
    ASSERT_TRUE(db::StageRestore(main_.DB(), backup));
    main_.Start();
    SignIn(main_);
  }
  // What a day report counts.
  struct Day {
    int64_t sales = 0, net = 0, refunds = 0, voided = 0;
    bool operator==(const Day&) const = default;
  };
  friend void PrintTo(const Day& d, std::ostream* os) {
    *os << d.sales << " sales, net " << d.net << ", " << d.refunds << " refunds, " << d.voided << " voided";
  }
  static Day DayOf(const nlohmann::json& r) {
    if (!r.is_object()) return {-1, -1, -1, -1};
    return {r.value("sales_count", int64_t{-1}), r.value("net", int64_t{-1}), r.value("refund_count", int64_t{-1}),
            r.value("cancel_count", int64_t{-1})};
  }
  nlohmann::json X() {
    Reply x = main_.Do("POST", "/reports/eod/x-report", "", {"Accept: application/json"});
    EXPECT_EQ(x.status, 200) << x.body;
    auto doc = nlohmann::json::parse(x.body, nullptr, false);
    return doc.is_object() && doc["data"].is_object() ? doc["data"]["report"] : nlohmann::json();
  }
  // The main till closes its day: the Z it archived.
  nlohmann::json Z() {
    Reply z = main_.Do("POST", "/api/reports/eod/run", "", {"HX-Request: true"});
    EXPECT_EQ(z.status, 200) << z.body;
    return nlohmann::json::parse(
        main_.Value("SELECT content_json FROM report_archive WHERE kind = 'eod' ORDER BY z_number DESC LIMIT 1"),
        nullptr, false);
  }
  // What the cloud last took of Bar's day: its sales' net, their count, its refunds and its voids.
  Day CloudDayOfBar() {
    nlohmann::json last;
    for (const auto& r : cloud_.Requests("POST", "/v1/stores/sales-aggregates")) {
      auto b = nlohmann::json::parse(r.body, nullptr, false);
      if (b.is_object() && b.value("till_id", "") == bar_id_) last = b;
    }
    if (!last.is_object()) return {-1, -1, -1, -1};
    Day d;
    for (const auto& h : last.value("hourly", nlohmann::json::array())) {
      d.sales += h.value("sales_count", int64_t{0});
      d.net += h.value("net_sales_minor", int64_t{0});
    }
    d.refunds = last.value("refund_count", int64_t{0});
    d.voided = last.value("void_count", int64_t{0});
    return d;
  }

  // The till joins the main till again by a code its manager made (for the
  // till it replaces, when replaces names one), through its restart.
  void JoinsAgain(Till& till, const std::string& name, const std::string& replaces = "") {
    const std::string code = JoinCode(main_, "", replaces);
    ASSERT_FALSE(code.empty());
    Reply joined =
        till.Do("POST", "/api/sync/join", Encode({{"code", code}, {"name", name}, {"replace_local_data", "1"}}));
    ASSERT_EQ(joined.status, 200) << joined.body << till.Output();
    const auto applied = [&] {
      size_t n = 0;
      const std::string out = till.Output();
      for (size_t at = 0; (at = out.find("replica identity applied", at)) != std::string::npos; ++at) ++n;
      return n;
    };
    const size_t before = applied();
    till.Stop();
    till.Start();
    ASSERT_TRUE(testsupport::Eventually([&] { return applied() > before; })) << till.Output();
    SignIn(till);
  }
  // What the main till's books paid out of the sale: the sum of its completed returns.
  int64_t PaidBack(const Sold& s) {
    return std::stoll(main_.Value("SELECT COALESCE(SUM(r.total), 0) FROM sales r JOIN sale_links k ON k.sale_id = "
                                  "r.id WHERE k.original_sale_id = '" + s.id + "' AND r.status = 'completed'"));
  }

  testsupport::TempDir tmp_{"cv-e2e-catchup"};
  testsupport::FakeCloud cloud_;
  Till main_{tmp_.path() + "/main"}, bar_{tmp_.path() + "/bar"}, kiosk_{tmp_.path() + "/kiosk"};
  std::string bar_id_;
};

// Bar sells the Tea before the main till's backup, the main till the Jam;
// after it Bar sells two more, gives the second one's Jam back, refunds the
// Tea and voids the Mug it sold before the backup. The main till is put back
// from its backup while Bar stays idle: Bar's next contact, the link the
// main till's start makes it dial again, brings everything back, and the
// main till's X, its Z and the cloud count what Bar's books hold.
TEST_F(FleetCatchUp, ARestoredMainTillGetsBackWhatBarSentAfterItsBackupAtBarsNextContact) {
  const Sold tea = Sell(bar_, {"TEA"}), mug = Sell(bar_, {"MUG"});
  const Sold own = Sell(main_, {"JAM"});
  OnMain(tea, 0);
  OnMain(mug, 0);
  const std::string backup = BackUpMain();
  Sold two, three;
  ASSERT_NO_FATAL_FAILURE(BarSellsRefundsAndVoids(tea, mug, two, three));

  RestoreMain(backup);
  OnMain(two, 0);
  OnMain(three, 1);
  OnMain(tea, 1);
  OnMain(mug, 0, "voided");
  // Own Jam 4.80, Bar's Tea 2.50, 6.40 and 7.30 less the Jam and the Tea given back.
  const Day whole{4, 480 + 250 + 640 + 730 - 480 - 250, 2, 1};
  EXPECT_EQ(DayOf(X()), whole);
  EXPECT_EQ(DayOf(Z()), whole);
  // The rollups go at most every ten minutes: the next start sends them.
  main_.Stop();
  main_.Start();
  EXPECT_TRUE(testsupport::Eventually([&] { return CloudDayOfBar() == Day{3, 250 + 640 + 730, 2, 1}; }))
      << "the cloud last took " << testing::PrintToString(CloudDayOfBar()) << "\n" << main_.Output();
}

// The same while Bar is switched off. The restored main till refunds none of
// Bar's sales, whatever it holds of them, and its Z closed meanwhile names
// Bar. Once Bar is on again and has sent what it made, the main till gives
// back what is left of each sale and nothing more: the Tea Bar refunded and
// the Mug Bar voided are not paid out again, the Jam Bar sold after the
// backup is refunded once, and what arrived after the Z is counted next.
TEST_F(FleetCatchUp, UntilBarHasSentWhatItMadeTheRestoredMainTillGivesBackNoneOfBarsSales) {
  const Sold tea = Sell(bar_, {"TEA"}), mug = Sell(bar_, {"MUG"});
  OnMain(tea, 0);
  OnMain(mug, 0);
  const std::string backup = BackUpMain();
  const Sold two = Sell(bar_, {"JAM", "MUG"});
  ASSERT_EQ(Refund(bar_, tea, {1}).status, 200);
  ASSERT_EQ(Void(bar_, mug).status, 204);
  OnMain(two, 0);
  OnMain(tea, 1);
  OnMain(mug, 0, "voided");
  bar_.Stop();

  RestoreMain(backup);
  for (const Sold* s : {&tea, &mug}) {
    Reply early = Refund(main_, *s, {1});
    EXPECT_EQ(early.status, 409) << s->receipt << ": " << early.body;
    EXPECT_NE(early.body.find(kWaitsForBar), std::string::npos) << early.body;
  }
  Reply closed = main_.Do("POST", "/api/reports/eod/run", "", {"HX-Request: true"});
  EXPECT_NE(closed.body.find("Not yet received"), std::string::npos) << closed.body;
  const nlohmann::json first = nlohmann::json::parse(
      main_.Value("SELECT content_json FROM report_archive WHERE kind = 'eod' ORDER BY z_number DESC LIMIT 1"), nullptr,
      false);
  ASSERT_TRUE(first.is_object());
  ASSERT_EQ(first.value("tills_not_caught_up", nlohmann::json()).size(), 1u) << first.dump();
  EXPECT_EQ(first["tills_not_caught_up"][0].value("name", ""), "Bar");

  bar_.Start();
  OnMain(two, 0);
  OnMain(tea, 1);
  OnMain(mug, 0, "voided");
  ASSERT_TRUE(testsupport::Eventually([&] { return main_.Value("SELECT COUNT(*) FROM till_catch_up") == "0"; }))
      << main_.Output();
  EXPECT_EQ(Refund(main_, tea, {1}).status, 409) << "Bar gave the Tea back";
  EXPECT_EQ(Refund(main_, mug, {1}).status, 409) << "Bar voided the Mug";
  Reply jam = Refund(main_, two, {1});
  EXPECT_EQ(jam.status, 200) << jam.body;
  EXPECT_EQ(Refund(main_, two, {1}).status, 409) << "one Jam sold, one given back";
  for (const Sold* s : {&tea, &mug, &two}) {
    EXPECT_LE(std::stoll(main_.Value("SELECT COALESCE(SUM(r.total), 0) FROM sales r JOIN sale_links k ON k.sale_id = "
                                     "r.id WHERE k.original_sale_id = '" + s->id + "' AND r.status = 'completed'")),
              std::stoll(main_.Value("SELECT total FROM sales WHERE id = '" + s->id + "'")))
        << s->receipt << " paid out beyond what it took";
  }
  // What arrived after the Z is the next one's: the Jam sale, the Tea Bar
  // gave back, the Jam given back here, and the Mug the Z counted as sold
  // that Bar voided.
  const nlohmann::json x = X();
  EXPECT_EQ(x.value("sales_count", -1), 1) << x.dump();
  EXPECT_EQ(x.value("refund_count", -1), 2) << x.dump();
  EXPECT_EQ(x.value("voided_earlier_count", -1), 1) << x.dump();
  EXPECT_EQ(x.value("net", -1), 640 - 250 - 480 - 160) << x.dump();
}

// The main till's backup is taken before Bar joins it again: Bar sold the
// Mug as the till the backup knows, then joined again and, as the till the
// backup never heard of, sold two more, gave one's Jam and the Tea back and
// voided the Mug. Put back from its backup, the main till no longer knows
// Bar's bearer, and Bar joins it again by the code its manager made for Bar:
// its replay brings back all the main till lacks, from what the main till
// holds of Bar, not from where Bar's own cursor stood; the main till's books,
// its X and its Z hold each once, and it pays none of them out again.
TEST_F(FleetCatchUp, ATillThatJoinsARestoredMainTillAgainSendsAllTheMainTillLacks) {
  const Sold tea = Sell(bar_, {"TEA"});
  (void)Sell(main_, {"JAM"});
  OnMain(tea, 0);
  const std::string backup = BackUpMain();
  const Sold mug = Sell(bar_, {"MUG"});
  OnMain(mug, 0);
  const std::string known_as = bar_id_;
  ASSERT_NO_FATAL_FAILURE(JoinsAgain(bar_, "Bar"));
  Sold two, three;
  ASSERT_NO_FATAL_FAILURE(BarSellsRefundsAndVoids(tea, mug, two, three));

  RestoreMain(backup);
  ASSERT_NO_FATAL_FAILURE(JoinsAgain(bar_, "Bar", known_as));
  OnMain(tea, 1);
  OnMain(mug, 0, "voided");
  OnMain(two, 0);
  OnMain(three, 1);
  ASSERT_TRUE(testsupport::Eventually([&] { return main_.Value("SELECT COUNT(*) FROM till_catch_up") == "0"; }))
      << main_.Output();
  EXPECT_EQ(main_.Value("SELECT COUNT(*) FROM sync_journal_quarantine"), "0");
  // Own Jam 4.80, Bar's Tea 2.50, 6.40 and 7.30 less the Jam and the Tea given back.
  const Day whole{4, 480 + 250 + 640 + 730 - 480 - 250, 2, 1};
  EXPECT_EQ(DayOf(X()), whole);
  EXPECT_EQ(DayOf(Z()), whole);
  EXPECT_EQ(Refund(main_, tea, {1}).status, 409) << "Bar gave the Tea back";
  EXPECT_EQ(Refund(main_, mug, {1}).status, 409) << "Bar voided the Mug";
  EXPECT_EQ(Refund(main_, three, {1}).status, 409) << "Bar gave the Jam back";
  Reply jam = Refund(main_, two, {1});
  EXPECT_EQ(jam.status, 200) << jam.body;
  EXPECT_EQ(Refund(main_, two, {1}).status, 409) << "one Jam sold, one given back";
  EXPECT_EQ(PaidBack(tea), 250);
  EXPECT_EQ(PaidBack(mug), 0);
  EXPECT_EQ(PaidBack(two), 480);
  EXPECT_EQ(PaidBack(three), 480);
}

// A till that joined after the main till's backup is unknown to the main
// till put back from it: the Kiosk joins it again, and since the main till
// holds nothing of it, its replay sends everything it made, not what
// follows its cursor; the main till's books, X and Z count each once, and
// give back only what the Kiosk did not.
TEST_F(FleetCatchUp, ATillTheRestoredMainTillNeverKnewSendsEverythingWhenItJoinsAgain) {
  const std::string backup = BackUpMain();
  ASSERT_NO_FATAL_FAILURE(joinByCode(main_, kiosk_, "Kiosk"));
  SignIn(kiosk_);
  ASSERT_TRUE(testsupport::Eventually(
      [&] { return kiosk_.Value("SELECT COUNT(*) FROM items WHERE id IN ('item-tea', 'item-jam', 'item-mug')") == "3"; }))
      << kiosk_.Output();
  const Sold tea = Sell(kiosk_, {"TEA"}), two = Sell(kiosk_, {"JAM", "MUG"}), mug = Sell(kiosk_, {"MUG"});
  ASSERT_EQ(Refund(kiosk_, two, {1}).status, 200);
  ASSERT_EQ(Void(kiosk_, mug).status, 204);
  OnMain(tea, 0);
  OnMain(two, 1);
  OnMain(mug, 0, "voided");

  RestoreMain(backup);
  ASSERT_EQ(main_.Value("SELECT COUNT(*) FROM sales WHERE id = '" + tea.id + "'"), "0");
  ASSERT_NO_FATAL_FAILURE(JoinsAgain(kiosk_, "Kiosk"));
  OnMain(tea, 0);
  OnMain(two, 1);
  OnMain(mug, 0, "voided");
  EXPECT_EQ(main_.Value("SELECT COUNT(*) FROM sync_journal_quarantine"), "0");
  // The Tea 2.50 and 6.40 less the Jam given back; the Mug voided.
  const Day whole{2, 250 + 640 - 480, 1, 1};
  EXPECT_EQ(DayOf(X()), whole);
  EXPECT_EQ(DayOf(Z()), whole);
  EXPECT_EQ(Refund(main_, two, {1}).status, 409) << "the Kiosk gave the Jam back";
  EXPECT_EQ(Refund(main_, mug, {1}).status, 409) << "the Kiosk voided the Mug";
  for (const Sold* s : {&tea, &two}) {
    const std::vector<double> rest = s == &tea ? std::vector<double>{1} : std::vector<double>{0, 1};
    Reply once = Refund(main_, *s, rest);
    EXPECT_EQ(once.status, 200) << s->receipt << ": " << once.body;
    EXPECT_EQ(Refund(main_, *s, rest).status, 409) << s->receipt << " paid out twice";
  }
  EXPECT_EQ(PaidBack(tea), 250);
  EXPECT_EQ(PaidBack(two), 480 + 160);
  EXPECT_EQ(PaidBack(mug), 0);
}

// What the main till's books hold of a sale of Bar: its row, its lines and
// payments, the audit row of its void (but when the main till wrote it) and
// its journal page, with Bar's id on the main till named "<Bar>" (it
// changes with each join). Not its register: one Bar was given after the
// backup is gone with the restore, and the sale is kept without it,
// whichever way it comes.
std::string BooksOfSale(Till& main, Till& bar, const Sold& s) {
  const std::string where = "'" + s.id + "'";
  std::string seen = main.Value(
      "SELECT json_array(status, sale_type, tender_type, display_no, cashier_id, customer_id, note, currency, "
      "subtotal, discount_total, tax_total, total, created_at, till_id) FROM sales WHERE id = " + where);
  seen += "\n" + main.Value("SELECT json_group_array(json_array(name_snapshot, sku_snapshot, quantity, unit_price, "
                            "line_discount, tax_rate_bp, tax_amount, total_before_tax, total_after_tax)) FROM (SELECT * "
                            "FROM sale_lines WHERE sale_id = " + where + " ORDER BY line_no)");
  seen += "\n" + main.Value("SELECT json_group_array(json_array(method_id, amount, change_given)) FROM (SELECT * FROM "
                            "payments WHERE sale_id = " + where + " ORDER BY rowid)");
  // Not the time the main till wrote its audit row: a replay writes it later.
  seen += "\n" + main.Value("SELECT json_array(actor_id, blocked_actor_id, json_remove(data_json, '$.ts')) FROM "
                            "audit_log WHERE entity_type = 'sale' AND action = 'voided' AND entity_id = " + where);
  Reply page = main.Do("GET", "/journal/" + s.receipt);
  const size_t from = page.body.find("<section class=\"journal-detail\"");
  const size_t to = page.body.find("</section>", from);
  seen += "\n" + (from == std::string::npos || to == std::string::npos ? "(no journal page: " +
                                                                            std::to_string(page.status) + ")"
                                                                      : page.body.substr(from, to - from));
  const std::string bar_id = TillIDOf(bar);
  for (size_t at = 0; !bar_id.empty() && (at = seen.find(bar_id, at)) != std::string::npos;) {
    seen.replace(at, bar_id.size(), "<Bar>");
  }
  return seen;
}

// Bar, unknown to the backup the main till is put back from (it joined
// again after it), sells a Jam to a customer with a note and voids it with
// its reason; the push brings both to the main till. Put back from its
// backup, the main till has lost the sale, and Bar joins it again by the
// code made for it: the sale its replay brings is the one the push brought,
// customer, note and void, the audit naming who voided it on Bar and why.
TEST_F(FleetCatchUp, ASaleAndItsVoidReachARestoredMainTillThroughAJoinAsThePushBroughtThem) {
  ASSERT_TRUE(main_.Exec("INSERT INTO customers (id, name) VALUES ('cust-cleo', 'Cleo')"));
  const std::string backup = BackUpMain();
  const std::string known_as = bar_id_;
  ASSERT_NO_FATAL_FAILURE(JoinsAgain(bar_, "Bar"));
  ASSERT_EQ(bar_.Value("SELECT name FROM customers WHERE id = 'cust-cleo'"), "Cleo");
  Reply scan = bar_.Do("POST", "/api/pos/scan", Encode({{"code", "JAM"}}), {"HX-Request: true"});
  ASSERT_EQ(scan.status, 200) << scan.body.substr(0, 1000);
  Reply paid = bar_.Do("POST", "/api/pos/tender",
                       nlohmann::json{{"customerId", "cust-cleo"}, {"note", "gift wrap, please"}}.dump(),
                       {"HX-Request: true", "Content-Type: application/json"});
  ASSERT_EQ(paid.status, 200) << paid.body.substr(0, 1000);
  Sold jam;
  jam.id = bar_.Value("SELECT id FROM sales WHERE sale_type = 'sale' AND till_id = '' ORDER BY rowid DESC LIMIT 1");
  jam.receipt = bar_.Value("SELECT receipt_no FROM sales WHERE id = '" + jam.id + "'");
  ASSERT_EQ(bar_.Value("SELECT customer_id || ' / ' || note FROM sales WHERE id = '" + jam.id + "'"),
            "cust-cleo / gift wrap, please");
  Reply voided = bar_.Do("POST", "/api/pos/sale/status",
                         nlohmann::json{{"saleId", jam.id}, {"status", "voided"},
                                        {"reason", "customer changed their mind"}}.dump(),
                         {"Content-Type: application/json"});
  ASSERT_EQ(voided.status, 204) << voided.body;
  OnMain(jam, 0, "voided");
  ASSERT_TRUE(testsupport::Eventually([&] {
    return main_.Value("SELECT COUNT(*) FROM audit_log WHERE entity_type = 'sale' AND action = 'voided' AND "
                       "entity_id = '" + jam.id + "'") == "1";
  }));
  const std::string pushed = BooksOfSale(main_, bar_, jam);
  ASSERT_NE(pushed.find("customer changed their mind"), std::string::npos) << pushed;

  RestoreMain(backup);
  ASSERT_EQ(main_.Value("SELECT COUNT(*) FROM sales WHERE id = '" + jam.id + "'"), "0");
  ASSERT_NO_FATAL_FAILURE(JoinsAgain(bar_, "Bar", known_as));
  OnMain(jam, 0, "voided");
  EXPECT_EQ(main_.Value("SELECT COUNT(*) FROM sync_journal_quarantine"), "0");
  EXPECT_EQ(BooksOfSale(main_, bar_, jam), pushed);
}

// Bar closes its day after the main till's backup; its Z reaches the main
// till's copy of the tills' closes by the push. Put back from the backup,
// the main till has lost it, and Bar's join brings it back, once.
TEST_F(FleetCatchUp, ADayCloseTheRestoredMainTillLostComesBackWithTheJoin) {
  const std::string backup = BackUpMain();
  const std::string known_as = bar_id_;
  ASSERT_NO_FATAL_FAILURE(JoinsAgain(bar_, "Bar"));
  const Sold tea = Sell(bar_, {"TEA"});
  OnMain(tea, 0);
  Reply closed = bar_.Do("POST", "/api/reports/eod/run", "", {"HX-Request: true"});
  ASSERT_EQ(closed.status, 200) << closed.body;
  const std::string z = bar_.Value("SELECT id FROM report_archive WHERE kind = 'eod' ORDER BY z_number DESC LIMIT 1");
  ASSERT_FALSE(z.empty());
  const std::string content =
      bar_.Value("SELECT content_json FROM report_archive WHERE id = '" + z + "'");
  ASSERT_TRUE(testsupport::Eventually(
      [&] { return main_.Value("SELECT COUNT(*) FROM peer_closes WHERE id = '" + z + "'") == "1"; }))
      << main_.Output();

  RestoreMain(backup);
  ASSERT_EQ(main_.Value("SELECT COUNT(*) FROM peer_closes WHERE id = '" + z + "'"), "0");
  ASSERT_NO_FATAL_FAILURE(JoinsAgain(bar_, "Bar", known_as));
  OnMain(tea, 0);
  EXPECT_EQ(main_.Value("SELECT COUNT(*) FROM peer_closes WHERE id = '" + z + "'"), "1") << main_.Output();
  EXPECT_EQ(main_.Value("SELECT content_json FROM peer_closes WHERE id = '" + z + "'"), content);
  EXPECT_EQ(main_.Value("SELECT till_id FROM peer_closes WHERE id = '" + z + "'"), TillIDOf(bar_));
}

// --- A promoted till whose copy lagged -----------------------------------

// The shop: a main till, Bar selling and Kiosk, whose copy of the shop's
// sales makes it the till promoted when the main till dies; the
// administrator signed in on each.
constexpr const char* kWaitsSincePromotion = "has not sent this till its sales since this till took over";

class FleetPromotedCatchUp : public ::testing::Test {
 protected:
  void SetUp() override {
    for (Till* t : {&main_, &bar_, &kiosk_}) t->Env["CV_TEST_SYNC_INTERVAL_SCALE"] = "0.05";
    main_.Start();
    main_.SetUp("Corner Shop", "Front counter", "2468");
    ASSERT_TRUE(main_.Exec("INSERT INTO items (id, name, sku, base_price, stock_untracked) VALUES "
                           "('item-odd', 'Odd', 'ODD', 333, 1), ('item-tea', 'Tea', 'TEA', 365, 1)"));
    if (copy_) {
      ASSERT_EQ(main_.Do("POST", "/api/sync/sales-mirror/enable").status, 200);
    }
    Join(bar_, "Bar");
    if (copy_) Join(kiosk_, "Kiosk");
    bar_id_ = TillIDOf(bar_);
  }
  void Join(Till& t, const std::string& name) {
    joinByCode(main_, t, name);
    SignIn(t);
    ASSERT_TRUE(testsupport::Eventually(
        [&] { return t.Value("SELECT COUNT(*) FROM items WHERE id IN ('item-odd', 'item-tea')") == "2"; }))
        << t.Output();
  }
  std::string Promote(Till& t) {
    Reply promoted = t.Do("POST", "/api/sync/promote", Encode({{"confirm", "PROMOTE"}, {"override_pin", "2468"}}),
                          {"HX-Request: true"});
    EXPECT_EQ(promoted.status, 200) << promoted.body << t.Output();
    return promoted.body;
  }

  // Bar sells two teas (7.30) twice, then an Odd (3.33), and the Kiosk's copy
  // holds all three; the Kiosk is switched off; Bar voids the first and
  // refunds the second in full, both on the main till; the main till dies;
  // the Kiosk is switched on and promoted: the note it answers.
  std::string SoldThenVoidedAndRefundedWhileKioskWasOff() {
    s1_ = Sell(bar_, {"TEA", "TEA"});
    s2_ = Sell(bar_, {"TEA", "TEA"});
    s3_ = Sell(bar_, {"ODD"});
    for (const Sold* s : {&s1_, &s2_, &s3_}) {
      EXPECT_TRUE(testsupport::Eventually(
          [&] { return kiosk_.Value("SELECT COUNT(*) FROM mirror_sales WHERE id = '" + s->id + "'") == "1"; }))
          << s->receipt << "\n" << kiosk_.Output();
    }
    kiosk_.Stop();
    EXPECT_EQ(Void(bar_, s1_).status, 204);
    EXPECT_EQ(Refund(bar_, s2_, {2}).status, 200);
    EXPECT_TRUE(testsupport::Eventually([&] {
      return main_.Value("SELECT status FROM sales WHERE id = '" + s1_.id + "'") == "voided" &&
             main_.Value("SELECT COUNT(*) FROM sale_links WHERE original_sale_id = '" + s2_.id + "'") == "1";
    })) << main_.Output();
    main_.Kill();
    kiosk_.Start();
    SignIn(kiosk_);
    return Promote(kiosk_);
  }
  // Bar joins the promoted Kiosk by the code its manager made for the till
  // that replaces Bar, sending its sales again on the way.
  void BarJoinsTheKiosk() {
    const std::string code = JoinCode(kiosk_, "", bar_id_);
    ASSERT_FALSE(code.empty());
    Reply joined =
        bar_.Do("POST", "/api/sync/join", Encode({{"code", code}, {"name", "Bar 2"}, {"replace_local_data", "1"}}));
    ASSERT_EQ(joined.status, 200) << joined.body << bar_.Output();
  }
  // Each of these sales is refused a refund on the Kiosk, with the text
  // saying whom it waits for.
  void RefundsWait(std::initializer_list<const Sold*> sales) {
    for (const Sold* s : sales) {
      Reply early = Refund(kiosk_, *s, {1});
      EXPECT_EQ(early.status, 409) << s->receipt << ": " << early.body;
      EXPECT_NE(early.body.find(kWaitsSincePromotion), std::string::npos) << early.body;
    }
  }
  // Bar joins the Kiosk again; once the Kiosk no longer waits for it, the
  // sale Bar voided and the one it refunded are not paid out again, the one
  // left is, once.
  void BarCatchesUp() {
    BarJoinsTheKiosk();
    ASSERT_TRUE(testsupport::Eventually([&] {
      return kiosk_.Value("SELECT COUNT(*) FROM till_catch_up WHERE till_id = '" + bar_id_ + "'") == "0";
    })) << kiosk_.Output();
    EXPECT_EQ(kiosk_.Value("SELECT status FROM sales WHERE id = '" + s1_.id + "'"), "voided") << "Bar's void arrived";
    EXPECT_EQ(PaidBack(s2_), 730) << "Bar's refund arrived";
    EXPECT_EQ(kiosk_.Value("SELECT COUNT(*) FROM sync_journal_quarantine"), "0");
    EXPECT_EQ(Refund(kiosk_, s1_, {1}).status, 409) << "voided on Bar";
    EXPECT_EQ(Refund(kiosk_, s2_, {1}).status, 409) << "refunded on Bar";
    Reply odd = Refund(kiosk_, s3_, {1});
    EXPECT_EQ(odd.status, 200) << odd.body;
    EXPECT_EQ(PaidBack(s1_), 0);
    EXPECT_EQ(PaidBack(s2_), 730);
    EXPECT_EQ(PaidBack(s3_), 333);
  }
  // What the Kiosk's books paid out of the sale: the sum of its completed returns.
  int64_t PaidBack(const Sold& s) {
    return std::stoll(kiosk_.Value("SELECT COALESCE(SUM(r.total), 0) FROM sales r JOIN sale_links k ON k.sale_id = "
                                   "r.id WHERE k.original_sale_id = '" + s.id + "' AND r.status = 'completed'"));
  }

  testsupport::TempDir tmp_{"cv-e2e-promoted-catchup"};
  Till main_{tmp_.path() + "/main"}, bar_{tmp_.path() + "/bar"}, kiosk_{tmp_.path() + "/kiosk"};
  bool copy_ = true;
  std::string bar_id_;
  Sold s1_, s2_, s3_;
};

// A shop that keeps no sales copy: the Kiosk joins once Bar has sold, so its
// books hold Bar's sales only as the join's snapshot of the main till's
// brought them.
class FleetPromotedWithoutCopy : public FleetPromotedCatchUp {
 protected:
  FleetPromotedWithoutCopy() { copy_ = false; }

  // The main till sells a tea and closes its day, then sells an Odd; Bar
  // sells two teas; the Kiosk joins (its clock two minutes ahead, so all of
  // those were made before its join; a day more when it closes a day of its
  // own, which the main till's Z of today would refuse), sells an Odd and
  // closes its own day when asked; the main till dies and the Kiosk is
  // promoted: its day X.
  nlohmann::json DayAfterPromotion(bool kiosk_closes) {
    const std::string clock = tmp_.path() + "/kiosk-clock";
    testsupport::SetFakeClock(clock, kiosk_closes ? 86400 + 120 : 120);
    kiosk_.Env.merge(testsupport::FakeClockEnv(clock));
    Sell(main_, {"TEA"});
    EXPECT_EQ(main_.Do("POST", "/api/reports/eod/run", "", {"HX-Request: true"}).status, 200);
    Sell(main_, {"ODD"});
    Sell(bar_, {"TEA", "TEA"});
    EXPECT_TRUE(testsupport::Eventually([&] {
      return main_.Value("SELECT COUNT(*) FROM sales WHERE till_id = '" + bar_id_ + "'") == "1";
    })) << bar_.Output();
    Join(kiosk_, "Kiosk");
    Sell(kiosk_, {"ODD"});
    if (kiosk_closes) {
      EXPECT_EQ(kiosk_.Do("POST", "/api/reports/eod/run", "", {"HX-Request: true"}).status, 200);
      EXPECT_EQ(kiosk_.Value("SELECT COUNT(*) FROM report_archive WHERE kind = 'eod'"), "2") << kiosk_.Output();
    }
    main_.Kill();
    Promote(kiosk_);
    return DayX(kiosk_);
  }
};

// Promoted from a copy that never heard of Bar's void and refund, the Kiosk
// says how far its copy of each till goes and refunds none of Bar's sales
// until Bar has joined it again and sent what it made; then the voided and
// the refunded sale are not paid out again, the one left is, once.
TEST_F(FleetPromotedCatchUp, APromotedTillRefundsAnotherTillsSalesOnlyOnceThatTillHasCaughtUp) {
  const std::string note = SoldThenVoidedAndRefundedWhileKioskWasOff();
  EXPECT_NE(note.find("Bar\u2069: the copy holds its records up to"), std::string::npos) << note;
  RefundsWait({&s1_, &s2_, &s3_});
  BarCatchesUp();
}

// The same, but a manager on the Kiosk lets Bar go, and the Kiosk refunds
// the two sales Bar voided and refunded. When Bar joins after all, its void
// and its refund are named on the quarantine page as paid twice, each with
// the Kiosk's refund it meets, not as figures that differ.
TEST_F(FleetPromotedCatchUp, WhatATillReleasedSendsOfARefundMadeMeanwhileIsNamedAsPaidTwice) {
  (void)SoldThenVoidedAndRefundedWhileKioskWasOff();
  Reply released = kiosk_.Do("POST", "/api/sync/tills/" + bar_id_ + "/release-wait",
                             Encode({{"override_pin", "2468"}}), {"HX-Request: true"});
  ASSERT_NE(released.body.find("Bar released."), std::string::npos) << released.body;
  ASSERT_EQ(Refund(kiosk_, s1_, {1}).status, 200);
  ASSERT_EQ(Refund(kiosk_, s2_, {2}).status, 200);
  const std::string refunds_here = kiosk_.Value(
      "SELECT group_concat(r.receipt_no, ' ') FROM (SELECT r.receipt_no FROM sales r JOIN sale_links k ON k.sale_id = "
      "r.id WHERE k.original_sale_id IN ('" + s1_.id + "', '" + s2_.id + "') ORDER BY k.original_sale_id = '" +
      s2_.id + "') r");

  BarJoinsTheKiosk();
  ASSERT_TRUE(testsupport::Eventually([&] {
    return kiosk_.Value("SELECT COUNT(*) FROM sync_journal_quarantine") == "2";
  })) << kiosk_.Output();
  Reply page = kiosk_.Do("GET", "/sync-quarantine");
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Refunded twice: the till voided this sale"), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("Refunded twice: this return gives back what refund"), std::string::npos) << page.body;
  EXPECT_EQ(page.body.find("Totals differ"), std::string::npos) << page.body;
  for (const std::string& receipt : {s1_.receipt, refunds_here.substr(0, refunds_here.find(' ')),
                                    refunds_here.substr(refunds_here.find(' ') + 1)}) {
    EXPECT_NE(page.body.find(receipt), std::string::npos) << receipt << ": " << page.body;
  }
  EXPECT_EQ(kiosk_.Value("SELECT status FROM sales WHERE id = '" + s1_.id + "'"), "completed")
      << "the Kiosk's books keep what they paid out once";
  EXPECT_EQ(PaidBack(s2_), 730);
}

// Bar sells three sales and the main till one, the Kiosk joins (its books
// hold them all), then Bar voids the first and refunds the second on the
// main till, which dies; the Kiosk, promoted, says how far its books hold
// each till and refunds none of their sales until the till has sent what it
// made: Bar by joining it again, the old main till never, so a manager lets
// it go.
TEST_F(FleetPromotedWithoutCopy, APromotedTillRefundsWhatItsJoinCopiedOnlyOnceTheTillHasCaughtUp) {
  s1_ = Sell(bar_, {"TEA", "TEA"});
  s2_ = Sell(bar_, {"TEA", "TEA"});
  s3_ = Sell(bar_, {"ODD"});
  const Sold own = Sell(main_, {"ODD"});
  ASSERT_TRUE(testsupport::Eventually([&] {
    return main_.Value("SELECT COUNT(*) FROM sales WHERE till_id = '" + bar_id_ + "'") == "3";
  })) << bar_.Output();
  Join(kiosk_, "Kiosk");
  ASSERT_EQ(kiosk_.Value("SELECT COUNT(*) FROM sales WHERE till_id = '" + bar_id_ + "'"), "3");
  ASSERT_EQ(kiosk_.Value("SELECT COUNT(*) FROM mirror_sales"), "0") << "the shop keeps no copy";
  EXPECT_EQ(Void(bar_, s1_).status, 204);
  EXPECT_EQ(Refund(bar_, s2_, {2}).status, 200);
  ASSERT_TRUE(testsupport::Eventually([&] {
    return main_.Value("SELECT status FROM sales WHERE id = '" + s1_.id + "'") == "voided" &&
           main_.Value("SELECT COUNT(*) FROM sale_links WHERE original_sale_id = '" + s2_.id + "'") == "1";
  })) << main_.Output();
  main_.Kill();

  const std::string note = Promote(kiosk_);
  EXPECT_NE(note.find("Bar\u2069: this till&#39;s books hold its records as far as they had reached the main till at"),
            std::string::npos)
      << note;
  EXPECT_NE(note.find("Front counter\u2069, the previous main till: this till&#39;s books hold its records up to"),
            std::string::npos)
      << note;
  RefundsWait({&s1_, &s2_, &s3_, &own});
  BarCatchesUp();

  // The old main till is still waited for, until a manager lets it go.
  const std::string main_id = kiosk_.Value("SELECT till_id FROM till_catch_up");
  ASSERT_FALSE(main_id.empty()) << kiosk_.Output();
  EXPECT_EQ(Refund(kiosk_, own, {1}).status, 409);
  Reply released = kiosk_.Do("POST", "/api/sync/tills/" + main_id + "/release-wait",
                             Encode({{"override_pin", "2468"}}), {"HX-Request: true"});
  ASSERT_NE(released.body.find("Front counter released."), std::string::npos) << released.body;
  EXPECT_EQ(Refund(kiosk_, own, {1}).status, 200);
  EXPECT_EQ(PaidBack(own), 333);
}

// Without a copy the Kiosk's books are the main till's as its join found
// them: once promoted, its day counts what they hold that the old main
// till's last Z did not (the main till's sale after that Z, Bar's and its
// own), and nothing that Z counted.
TEST_F(FleetPromotedWithoutCopy, APromotedTillsDayStartsAtTheOldMainTillsLastZItsJoinCopied) {
  if (const std::string why = testsupport::FakeClockUnavailable(); !why.empty()) GTEST_SKIP() << why;
  const nlohmann::json x = DayAfterPromotion(false);
  EXPECT_EQ(x["sales_count"], 3) << x.dump();
  EXPECT_EQ(x["gross"], 333 + 730 + 333) << x.dump();
}

// The same with a Z the Kiosk closed after its join, which counted its own
// sale: the day starts after that Z, and counts nothing a second time.
TEST_F(FleetPromotedWithoutCopy, APromotedTillsDayAfterItsOwnZCountsNothingTwice) {
  if (const std::string why = testsupport::FakeClockUnavailable(); !why.empty()) GTEST_SKIP() << why;
  const nlohmann::json x = DayAfterPromotion(true);
  EXPECT_EQ(x.value("sales_count", -1), 0) << x.dump();
}

}  // namespace
}  // namespace cv::e2e
