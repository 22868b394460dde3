// The cloud's sales rollups on the fixture day (Dubai, UTC+4) and on days
// around a clock change and 29 February in Berlin: which keys a window has,
// the fingerprint text of each, one key's figures, and the upload ledger.
#include <gtest/gtest.h>

#include "internal/reports/reports_fixture_test.h"

namespace cv::reports {
namespace {

using reportstest::ReportsTest;
using Key = SalesAggregateKey;

class SalesAggregatesTest : public ReportsTest {
 protected:
  std::vector<SalesAggregateFingerprint> Prints(std::string_view from, std::string_view to,
                                                std::string_view self = "own") {
    auto r = repo_.SalesAggregateFingerprints(ctx_, DB(), from, to, self);
    EXPECT_TRUE(r) << r.error();
    return r.value_or(std::vector<SalesAggregateFingerprint>{});
  }
  std::vector<Key> Keys(std::string_view from, std::string_view to, std::string_view self = "own") {
    auto r = repo_.SalesAggregateKeys(ctx_, DB(), from, to, self);
    EXPECT_TRUE(r) << r.error();
    return r.value_or(std::vector<Key>{});
  }
  SalesAggregate Aggregate(std::string_view date, std::string_view till, bool staff = true) {
    auto r = repo_.SalesAggregateForTill(ctx_, DB(), date, till, "own", staff);
    EXPECT_TRUE(r) << r.error();
    return r.value_or(SalesAggregate{});
  }
  void NoSale(std::string id, std::string at, std::string reg, std::string till, std::string actor) {
    ASSERT_TRUE(repo_.InsertNoSaleEvent(ctx_, DB(),
                                        {.ID = std::move(id), .CreatedAt = std::move(at), .RegisterID = std::move(reg),
                                         .TillID = std::move(till), .ActorID = std::move(actor)}));
  }
};

TEST_F(SalesAggregatesTest, TheFixtureDaysKeysFingerprintsAndFigures) {
  FixtureDay();
  std::string voided_at = Text("SELECT voided_at FROM sales WHERE id = 'S4'");
  std::vector<SalesAggregateFingerprint> want = {
      {{"2026-03-13", "till-b"}, "c:1:700:2026-03-13T19:00:00Z:0;"},
      {{"2026-03-14", "reg-1"},
       "c:3:1600:2026-03-14T09:00:00Z:1;k:1:450:2026-03-14T07:30:00Z:0;n:1:0:2026-03-14T07:45:00Z:0;"},
      // S4 was sold on the 14th and voided on the 15th: it counts only there.
      {{"2026-03-15", "reg-1"}, "v:1:0:" + voided_at + ":0;"},
  };
  EXPECT_EQ(Prints("2026-03-13", "2026-03-15"), want);
  EXPECT_EQ(Keys("2026-03-14", "2026-03-14"), (std::vector<Key>{{"2026-03-14", "reg-1"}})) << "both ends included";

  SalesAggregate day = Aggregate("2026-03-14", "reg-1");
  // The return is in neither the hours nor the items; it takes its cash back.
  EXPECT_EQ(day.Hourly, (std::vector<SalesAggregateHour>{{10, 1000, 1}, {12, 300, 1}}));
  EXPECT_EQ(day.Payments, (std::vector<SalesAggregatePayment>{{"card", 300, 0, 0}, {"cash", 800, 100, 700}}));
  EXPECT_EQ(day.Items, (std::vector<SalesAggregateItem>{{"cake", 1, ""}, {"coffee", 3, ""}}));
  EXPECT_EQ(day.RefundCount, 1);
  EXPECT_EQ(day.VoidCount, 0);
  EXPECT_EQ(day.DiscountCount, 0);
  EXPECT_EQ(day.NoSaleCount, 1);
  EXPECT_EQ(day.ClearedBasketCount, 1);
  EXPECT_EQ(day.ClearedBasketTotal, 450);
  EXPECT_EQ(day.Cashiers, (std::vector<SalesAggregateCashier>{{"u-anna", 1000, 1, 3, 1, 0, 0, 1},
                                                              {"u-bob", 300, 1, 1, 0, 0, 0, 0}}));
  EXPECT_TRUE(Aggregate("2026-03-14", "reg-1", false).Cashiers.empty()) << "staff figures only when asked for";

  SalesAggregate voids = Aggregate("2026-03-15", "reg-1");
  EXPECT_EQ(voids.VoidCount, 1);
  EXPECT_TRUE(voids.Hourly.empty());
  EXPECT_EQ(voids.Cashiers, (std::vector<SalesAggregateCashier>{{"", 0, 0, 0, 0, 1, 0, 0}}));

  auto bands = repo_.SalesForTaxBandsForTill(ctx_, DB(), "2026-03-14", "reg-1", "own");
  ASSERT_TRUE(bands) << bands.error();
  EXPECT_EQ(bands->size(), 3u) << "S1, S2 and the return S3";
}

TEST_F(SalesAggregatesTest, RowsWithoutTillOrRegisterAreTheCallersOwn) {
  NoSale("ns-own", "2026-03-16T05:00:00Z", "", "", "u-bob");
  NoSale("ns-till", "2026-03-16T05:10:00Z", "reg-1", "till-b", "");
  EXPECT_EQ(Prints("2026-03-16", "2026-03-16"),
            (std::vector<SalesAggregateFingerprint>{{{"2026-03-16", "own"}, "n:1:0:2026-03-16T05:00:00Z:0;"},
                                                    {{"2026-03-16", "till-b"}, "n:1:0:2026-03-16T05:10:00Z:0;"}}))
      << "a till id wins over the register";
  EXPECT_EQ(Keys("2026-03-16", "2026-03-16", "other"),
            (std::vector<Key>{{"2026-03-16", "other"}, {"2026-03-16", "till-b"}}));
  // A day of one drawer opening: a staff row with nothing but the opening.
  SalesAggregate a = Aggregate("2026-03-16", "own");
  EXPECT_EQ(a.NoSaleCount, 1);
  EXPECT_EQ(a.Cashiers, (std::vector<SalesAggregateCashier>{{.StaffID = "u-bob", .NoSaleOpens = 1}}));
}

// A till that followed a main till: that main till filed this till's own
// rows under the id it gave it, so they stay there whatever register they
// name; another till's rows keep their till.
TEST_F(SalesAggregatesTest, AFormerAdditionalTillsOwnRowsStayUnderTheIdItsMainTillGaveIt) {
  FixtureDay();
  NoSale("ns-own", "2026-03-14T05:00:00Z", "", "", "u-bob");
  const OwnTill filed("own", "till-r");
  auto prints = repo_.SalesAggregateFingerprints(ctx_, DB(), "2026-03-13", "2026-03-15", filed);
  ASSERT_TRUE(prints) << prints.error();
  std::vector<Key> keys;
  for (const auto& p : *prints) keys.push_back(p.Key);
  EXPECT_EQ(keys, (std::vector<Key>{{"2026-03-13", "till-b"}, {"2026-03-14", "till-r"}, {"2026-03-15", "till-r"}}));
  auto day = repo_.SalesAggregateForTill(ctx_, DB(), "2026-03-14", "till-r", filed, true);
  ASSERT_TRUE(day) << day.error();
  EXPECT_EQ(day->Hourly, Aggregate("2026-03-14", "reg-1").Hourly) << "the register's sales, under the filed id";
  EXPECT_EQ(day->NoSaleCount, 2) << "the register's opening and the one without a register";
  EXPECT_EQ(day->ClearedBasketCount, 1);
  EXPECT_EQ(repo_.SalesForTaxBandsForTill(ctx_, DB(), "2026-03-14", "till-r", filed)->size(), 3u);
  EXPECT_TRUE(repo_.SalesAggregateForTill(ctx_, DB(), "2026-03-14", "reg-1", filed, true)->Hourly.empty())
      << "nothing is left under the register";
}

TEST_F(SalesAggregatesTest, TopModifierDiscountsAndOpeningsMergedInStaffOrder) {
  Exec("INSERT INTO item_variants (id, item_id, name, price) VALUES ('coffee-l', 'coffee', 'Large', 350)");
  InsertSaleParams s = Sale("M1", "R-1", "2026-03-16T06:00:00Z", 650, 0);
  s.CashierID = "u-bob";
  SaleLineRow variant = Line("M1", 2, "", "Flat White large", 1, 0, 0, 350, 350);
  variant.ItemID.clear();
  variant.VariantID = "coffee-l";
  WriteSale(s, {Line("M1", 1, "coffee", "Flat White", 1, 0, 0, 300, 300), variant}, {Pay("M1", 1, "card", 650)});
  InsertSaleParams d = Sale("M2", "R-2", "2026-03-16T07:00:00Z", 270, 0);
  d.CashierID = "u-bob";
  WriteSale(d, {Line("M2", 1, "coffee", "Flat White", 1, 0, 0, 300, 300)}, {Pay("M2", 1, "card", 270)});
  Exec("INSERT INTO sale_discounts (id, sale_id, type, value, amount) VALUES ('d1', 'M2', 'amount', 30, 30)");
  // Oat and soy once each on coffee: the smaller option id wins the tie.
  Exec("INSERT INTO sale_line_modifiers (id, sale_line_id, option_id, group_name_snapshot, option_name_snapshot, "
       "price_delta_minor) VALUES ('m1', 'M1-l1', 'opt-soy', 'Milk', 'Soy', 0), ('m2', 'M1-l2', 'opt-oat', 'Milk', "
       "'Oat', 0), ('m3', 'M2-l1', '', 'Milk', 'None', 0)");
  NoSale("ns-a", "2026-03-16T08:00:00Z", "reg-1", "", "u-anna");
  NoSale("ns-b", "2026-03-16T08:05:00Z", "reg-1", "", "");

  SalesAggregate a = Aggregate("2026-03-16", "reg-1");
  EXPECT_EQ(a.Items, (std::vector<SalesAggregateItem>{{"coffee", 3, "opt-oat"}})) << "a variant line is its item's";
  EXPECT_EQ(a.DiscountCount, 1);
  EXPECT_EQ(a.Payments, (std::vector<SalesAggregatePayment>{{"card", 920, 0, 0}})) << "no expected cash off cash";
  EXPECT_EQ(a.Cashiers, (std::vector<SalesAggregateCashier>{{.StaffID = "", .NoSaleOpens = 1},
                                                            {.StaffID = "u-anna", .NoSaleOpens = 1},
                                                            {"u-bob", 920, 2, 3, 0, 0, 1, 0}}));
}

// Berlin moves to summer time on 29 March 2026 at 01:00 UTC; 2028 has a
// 29 February. Local dates and hours follow the zone, not UTC.
TEST_F(SalesAggregatesTest, DayStartsClockChangeAndLeapDay) {
  ScopedTZ berlin(kBerlin);
  struct Case {
    std::string id, created_at, date;
    int hour;
  };
  const Case cases[] = {
      {"B1", "2026-03-28T22:59:59Z", "2026-03-28", 23},  // the last second before midnight (CET)
      {"B2", "2026-03-28T23:00:00Z", "2026-03-29", 0},   // the day's first second
      {"B3", "2026-03-29T01:30:00Z", "2026-03-29", 3},   // after the change: CEST
      {"B4", "2026-03-29T21:59:00Z", "2026-03-29", 23},
      {"B5", "2026-03-29T22:00:00Z", "2026-03-30", 0},   // midnight is now at 22:00 UTC
      {"L1", "2028-02-28T23:00:00Z", "2028-02-29", 0},
      {"L2", "2028-02-29T22:59:00Z", "2028-02-29", 23},
      {"L3", "2028-02-29T23:00:00Z", "2028-03-01", 0},
  };
  int n = 0;
  for (const Case& c : cases) WriteSale(Sale(c.id, "R-" + std::to_string(++n), c.created_at, 100, 0), {}, {});
  EXPECT_EQ(Keys("2026-03-28", "2026-03-30"),
            (std::vector<Key>{{"2026-03-28", "reg-1"}, {"2026-03-29", "reg-1"}, {"2026-03-30", "reg-1"}}));
  EXPECT_EQ(Prints("2026-03-29", "2026-03-29")[0].Fingerprint, "c:3:300:2026-03-29T21:59:00Z:0;");
  EXPECT_EQ(Keys("2028-02-29", "2028-03-01"), (std::vector<Key>{{"2028-02-29", "reg-1"}, {"2028-03-01", "reg-1"}}));
  for (const Case& c : cases) {
    SalesAggregate a = Aggregate(c.date, "reg-1");
    bool found = std::any_of(a.Hourly.begin(), a.Hourly.end(), [&](const auto& h) { return h.Hour == c.hour; });
    EXPECT_TRUE(found) << c.id << " in hour " << c.hour << " of " << c.date;
  }
  EXPECT_EQ(Aggregate("2026-03-29", "reg-1").Hourly,
            (std::vector<SalesAggregateHour>{{0, 100, 1}, {3, 100, 1}, {23, 100, 1}}));
}

TEST_F(SalesAggregatesTest, TheUploadLedger) {
  Time t = reportstest::At("2026-03-14T10:00:00+04:00");
  ASSERT_TRUE(repo_.RecordSalesAggregateUpload(ctx_, DB(), "2024-04-30", "reg-1", "h0", "f0", t));
  ASSERT_TRUE(repo_.RecordSalesAggregateUpload(ctx_, DB(), "2024-05-01", "reg-1", "h1", "f1", t));
  ASSERT_TRUE(repo_.RecordSalesAggregateUpload(ctx_, DB(), "2024-05-01", "reg-1", "h2", "f2", t + std::chrono::hours(1)));
  EXPECT_EQ(Text("SELECT uploaded_at FROM sales_aggregate_uploads WHERE business_date = '2024-05-01'"),
            "2026-03-14T07:00:00Z");
  ASSERT_TRUE(repo_.SetSalesAggregateFingerprint(ctx_, DB(), "2024-05-01", "reg-1", "f3"));
  ASSERT_TRUE(repo_.SetSalesAggregateFingerprint(ctx_, DB(), "2024-05-02", "reg-1", "nothing"));
  auto rows = repo_.SalesAggregateUploads(ctx_, DB(), "2024-05-01", "2024-05-02");
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ(*rows, (std::map<Key, SalesAggregateLedgerRow>{{{"2024-05-01", "reg-1"}, {"h2", "f3"}}}));
  EXPECT_EQ(repo_.SalesAggregateUploadHash(ctx_, DB(), "2024-05-01", "reg-1").value(), "h2");
  EXPECT_EQ(repo_.SalesAggregateUploadHash(ctx_, DB(), "2024-05-01", "reg-2").value(), std::nullopt);

  EXPECT_EQ(repo_.PruneSalesAggregateUploads(ctx_, DB(), "2024-05-01").value(), 1) << "the first kept day stays";
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sales_aggregate_uploads WHERE business_date = '2024-05-01'"), 1);
  ASSERT_TRUE(repo_.ResetSalesAggregateUploads(ctx_, DB()));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sales_aggregate_uploads"), 0);
  // A row from before the fingerprint column reads as unknown.
  Exec("INSERT INTO sales_aggregate_uploads (business_date, till_id, content_hash, uploaded_at) "
       "VALUES ('2024-05-03', 'reg-1', 'h', 'x')");
  EXPECT_EQ(repo_.SalesAggregateUploads(ctx_, DB(), "2024-05-03", "2024-05-03").value().begin()->second.Fingerprint, "");
}

TEST_F(SalesAggregatesTest, TradingHistoryCountsArchivedSalesAndReports) {
  EXPECT_FALSE(repo_.HasTradingHistory(ctx_, DB()).value());
  Exec("INSERT INTO reset_batches (id, created_at) VALUES ('rb-1', '2026-03-01T00:00:00Z')");
  Exec("INSERT INTO sales_archive (id, receipt_no, reset_batch_id) VALUES ('old', 'R-1', 'rb-1')");
  EXPECT_TRUE(repo_.HasTradingHistory(ctx_, DB()).value()) << "sales moved out by a history reset";
}

}  // namespace
}  // namespace cv::reports
