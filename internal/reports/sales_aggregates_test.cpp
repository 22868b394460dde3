// The cloud's sales rollups on the fixture day (Dubai, UTC+4) and on days
// around a clock change and 29 February in Berlin: which keys a window has,
// the fingerprint text of each, one key's figures, and the upload ledger.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <tuple>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/db/statement_log.h"
#include "internal/dbtest/query_plans.h"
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
      // S4 was sold on the 14th and voided on the 15th: the 14th keeps it,
      // as its close counted it, and the 15th gives its money back.
      {{"2026-03-14", "reg-1"},
       "c:4:2100:2026-03-14T10:00:00Z:1;k:1:450:2026-03-14T07:30:00Z:0;n:1:0:2026-03-14T07:45:00Z:0;"},
      {{"2026-03-15", "reg-1"}, "v:1:500:" + voided_at + ":1;"},
  };
  EXPECT_EQ(Prints("2026-03-13", "2026-03-15"), want);
  EXPECT_EQ(Keys("2026-03-14", "2026-03-14"), (std::vector<Key>{{"2026-03-14", "reg-1"}})) << "both ends included";

  SalesAggregate day = Aggregate("2026-03-14", "reg-1");
  // The return is in neither the hours nor the items; it takes its cash back.
  EXPECT_EQ(day.Hourly, (std::vector<SalesAggregateHour>{{10, 1000, 1}, {12, 300, 1}, {14, 500, 1}}));
  EXPECT_EQ(day.Payments, (std::vector<SalesAggregatePayment>{{"card", 800, 0, 0}, {"cash", 800, 100, 700}}));
  EXPECT_EQ(day.Items, (std::vector<SalesAggregateItem>{{"cake", 2, ""}, {"coffee", 3, ""}}));
  EXPECT_EQ(day.RefundCount, 1);
  EXPECT_EQ(day.VoidCount, 0);
  EXPECT_EQ(day.DiscountCount, 0);
  EXPECT_EQ(day.NoSaleCount, 1);
  EXPECT_EQ(day.ClearedBasketCount, 1);
  EXPECT_EQ(day.ClearedBasketTotal, 450);
  EXPECT_EQ(day.Cashiers, (std::vector<SalesAggregateCashier>{{"", 500, 1, 1, 0, 0, 0, 0},
                                                              {"u-anna", 1000, 1, 3, 1, 0, 0, 1},
                                                              {"u-bob", 300, 1, 1, 0, 0, 0, 0}}));
  EXPECT_TRUE(Aggregate("2026-03-14", "reg-1", false).Cashiers.empty()) << "staff figures only when asked for";

  SalesAggregate voids = Aggregate("2026-03-15", "reg-1");
  EXPECT_EQ(voids.VoidCount, 1);
  EXPECT_TRUE(voids.Hourly.empty());
  EXPECT_TRUE(voids.Items.empty());
  EXPECT_EQ(voids.Payments, (std::vector<SalesAggregatePayment>{{"card", -500, 0, 0}})) << "S4's card money back";
  EXPECT_EQ(voids.Cashiers, (std::vector<SalesAggregateCashier>{{"", 0, 0, 0, 0, 1, 0, 0}}));

  auto bands = repo_.SalesForTaxBandsForTill(ctx_, DB(), "2026-03-14", "reg-1", "own");
  ASSERT_TRUE(bands) << bands.error();
  EXPECT_EQ(bands->size(), 4u) << "S1, S2, the return S3 and S4";
  bands = repo_.SalesForTaxBandsForTill(ctx_, DB(), "2026-03-15", "reg-1", "own");
  ASSERT_TRUE(bands) << bands.error();
  ASSERT_EQ(bands->size(), 1u);
  EXPECT_EQ((*bands)[0].ID, "S4");
  EXPECT_EQ((*bands)[0].SaleType, "return") << "taken off as a refund is";
}

// A scone of 2.36 holding 0.39 of tax, sold on a day of its own at 10:00
// (Dubai) in that day's shift, the day closed at midnight; then the case's
// act. Each day's rollup of the till against that day's close (its window
// midnight to midnight): the sales it counts, each method's money and tips,
// its refunds and voids, the sales its tax bands are summed from; and by
// hand what each day's money came to.
TEST_F(SalesAggregatesTest, EachDaysRollupIsThatDaysClose) {
  struct Case {
    std::string name;
    std::string type = "sale", method = "cash";
    int64_t paid = 236, change = 0, tip = 0;
    std::string void_at;  // local time of the void, on the first day or the next
    bool shift_at_void = false;
    int64_t took[2], sales[2], voids[2];  // by hand, each day
  };
  const Case cases[] = {
      {.name = "voided within its own day", .void_at = "15:00", .shift_at_void = true,
       .took = {0, 0}, .sales = {0, 0}, .voids = {1, 0}},
      {.name = "voided the next day in that day's shift", .void_at = "+11:00", .shift_at_void = true,
       .took = {236, -236}, .sales = {1, 0}, .voids = {0, 1}},
      {.name = "voided the next day with no shift open", .void_at = "+11:00",
       .took = {236, -236}, .sales = {1, 0}, .voids = {0, 1}},
      {.name = "paid with a gift card, voided the next day", .method = "gift", .void_at = "+11:00",
       .shift_at_void = true, .took = {236, -236}, .sales = {1, 0}, .voids = {0, 1}},
      // 5.00 for 2.36 and a tip of 0.50: 2.14 change. The tip stays with the
      // first day's tips; the void gives back all 2.86 the drawer kept.
      {.name = "5.00 in cash with a tip, voided the next day", .paid = 500, .change = 214, .tip = 50,
       .void_at = "+11:00", .shift_at_void = true, .took = {286, -286}, .sales = {1, 0}, .voids = {0, 1}},
      {.name = "a refund voided the next day", .type = "return", .void_at = "+11:00", .shift_at_void = true,
       .took = {-236, 236}, .sales = {0, 0}, .voids = {0, 1}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    const std::string days[2] = {fmt::format("2026-04-{:02d}", 2 * n), fmt::format("2026-04-{:02d}", 2 * n + 1)};
    auto local = [&](int day, std::string_view hhmm) { return At(fmt::format("{}T{}:00+04:00", days[day], hhmm)); };
    auto utc = [](Time t) { return FormatRFC3339UTC(t); };
    const std::string id = "V" + std::to_string(n), shift = "sh-" + id;
    OpenShift(shift, "reg-1", 5000, utc(local(0, "08:00")));
    InsertSaleParams sale = Sale(id, "R-V" + std::to_string(n), utc(local(0, "10:00")), 236, 39);
    sale.SaleType = c.type;
    WriteSale(sale, {Line(id, 1, "cake", "Scone", 1, 2000, 39, 197, 236)},
              {Pay(id, 1, c.method, c.paid, c.change, c.tip)});
    Exec("UPDATE sales SET shift_id = '" + shift + "' WHERE id = '" + id + "'");
    const bool next_day = c.void_at.starts_with('+');
    const Time void_at = local(next_day ? 1 : 0, next_day ? c.void_at.substr(1) : c.void_at);
    CloseShift(shift, 0, 0, 0, utc(local(0, "20:00")));
    if (c.shift_at_void && next_day) {
      OpenShift(shift + "b", "reg-1", 5000, utc(local(1, "08:00")));
      CloseShift(shift + "b", 0, 0, 0, utc(local(1, "20:00")));
    }
    Void(id, utc(void_at));
    if (c.shift_at_void) {
      Exec(fmt::format("UPDATE sales SET void_shift_id = '{}' WHERE id = '{}'", next_day ? shift + "b" : shift, id));
    }

    for (int day = 0; day < 2; ++day) {
      SCOPED_TRACE(days[day]);
      auto z = repo_.EODWindowInstant(ctx_, DB(), local(day, "00:00"), local(day, "00:00") + std::chrono::hours(24));
      ASSERT_TRUE(z) << z.error();
      const EODReport& r = z->Report;
      SalesAggregate a = Aggregate(days[day], "reg-1");

      int64_t sold = 0, net = 0;
      for (const auto& h : a.Hourly) sold += h.Count, net += h.Net;
      EXPECT_EQ(sold, r.SalesCount);
      EXPECT_EQ(net, r.Gross);
      EXPECT_EQ(sold, c.sales[day]);
      EXPECT_EQ(a.RefundCount, r.RefundCount);
      EXPECT_EQ(a.VoidCount, r.CancelCount);
      EXPECT_EQ(a.VoidCount, c.voids[day]);

      std::map<std::string, std::pair<int64_t, int64_t>> rollup, close;
      int64_t took = 0;
      for (const auto& p : a.Payments) rollup[p.Method] = {p.Amount, p.Tips}, took += p.Amount;
      for (const auto& m : r.Methods) close[m.Method].first = m.In - m.Out;
      for (const auto& t : r.Tips) close[t.Method].second = t.Amount;
      std::erase_if(rollup, [](const auto& m) { return m.second == std::pair<int64_t, int64_t>{}; });
      std::erase_if(close, [](const auto& m) { return m.second == std::pair<int64_t, int64_t>{}; });
      EXPECT_EQ(rollup, close) << "each method's money and tips";
      EXPECT_EQ(took, c.took[day]);

      // The sales the bands are summed from, each as it counts (a sale
      // voided on a later day as a refund there).
      using Banded = std::tuple<std::string, std::string, int64_t, int64_t, std::vector<sales::EODTaxBandLine>,
                                std::vector<sales::EODTaxBandPayment>>;
      auto banded = [](const std::vector<sales::EODTaxBandSale>& list) {
        std::vector<Banded> out;
        for (const auto& b : list) out.emplace_back(b.ID, b.SaleType, b.Total, b.TaxTotal, b.Lines, b.Payments);
        std::sort(out.begin(), out.end(), [](const Banded& x, const Banded& y) {
          return std::tie(std::get<0>(x), std::get<1>(x)) < std::tie(std::get<0>(y), std::get<1>(y));
        });
        return out;
      };
      auto bands = repo_.SalesForTaxBandsForTill(ctx_, DB(), days[day], "reg-1", "own");
      ASSERT_TRUE(bands) << bands.error();
      EXPECT_EQ(banded(*bands), banded(z->BandSales));
    }
    // The act is the one the case names: the next day's close gives back the
    // cash of a void with no shift open on its own line.
    auto after = repo_.EODWindowInstant(ctx_, DB(), local(1, "00:00"), local(1, "00:00") + std::chrono::hours(24));
    ASSERT_TRUE(after) << after.error();
    const bool outside = next_day && !c.shift_at_void && c.method == "cash";
    EXPECT_EQ(after->Report.CashGivenBackOutsideShifts, outside ? 236 : 0);
  }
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
  EXPECT_EQ(repo_.SalesForTaxBandsForTill(ctx_, DB(), "2026-03-14", "till-r", filed)->size(), 4u);
  EXPECT_TRUE(repo_.SalesAggregateForTill(ctx_, DB(), "2026-03-14", "reg-1", filed, true)->Hourly.empty())
      << "nothing is left under the register";
}

// Another till's rows under an id it had before it joined again go under
// the id the caller pairs that id with: its sales, voids, openings and
// cleared baskets, and nothing stays under the id they carry.
TEST_F(SalesAggregatesTest, AnotherTillsRowsGoUnderTheCloudIdTheirTillIdIsPairedWith) {
  FixtureDay();
  const SalesAggregate sold = Aggregate("2026-03-14", "reg-1"), voided = Aggregate("2026-03-15", "reg-1");
  for (std::string_view table : {"sales", "no_sale_events", "cleared_baskets"}) {
    Exec(fmt::format("UPDATE {} SET till_id = 'till-b2' WHERE COALESCE(till_id, '') = ''", table));
  }
  OwnTill own("own");
  own.CloudIDs = {{"till-a", "till-z"}, {"till-b2", "till-b"}};
  auto prints = repo_.SalesAggregateFingerprints(ctx_, DB(), "2026-03-13", "2026-03-15", own);
  ASSERT_TRUE(prints) << prints.error();
  std::vector<Key> keys;
  for (const auto& p : *prints) keys.push_back(p.Key);
  EXPECT_EQ(keys, (std::vector<Key>{{"2026-03-13", "till-b"}, {"2026-03-14", "till-b"}, {"2026-03-15", "till-b"}}));
  for (const auto& [date, want] : {std::pair("2026-03-14", sold), std::pair("2026-03-15", voided)}) {
    auto got = repo_.SalesAggregateForTill(ctx_, DB(), date, "till-b", own, true);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, want) << date;
    auto gone = repo_.SalesAggregateForTill(ctx_, DB(), date, "till-b2", own, true);
    ASSERT_TRUE(gone) << gone.error();
    EXPECT_EQ(*gone, SalesAggregate{}) << date;
  }
  EXPECT_EQ(repo_.SalesForTaxBandsForTill(ctx_, DB(), "2026-03-14", "till-b", own)->size(), 4u);
  EXPECT_TRUE(repo_.SalesForTaxBandsForTill(ctx_, DB(), "2026-03-14", "till-b2", own)->empty());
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

// Six days in Dubai: this till's two registers, a sale with neither, another
// till's sales; refunds, voids within their day, on the next day, two days
// on, after the last day and across midnight; a voided refund, a sale sold
// the day before the first day and voided in the window, one voided before
// it was completed, a void from before the void's own date was kept, a held
// sale; drawer openings and cleared baskets; and the rows a join carried,
// with the join's floor and row bounds set. Times are local.
class SalesAggregateTextsTest : public SalesAggregatesTest {
 protected:
  static std::string Local(std::string_view day_time) {
    return FormatRFC3339UTC(At(fmt::format("2026-03-{}:00+04:00", day_time)));
  }
  void Sold(const std::string& id, std::string_view at, std::string reg, std::string till, int64_t total,
            std::string method, std::string type = "sale", std::string cashier = "u-anna") {
    InsertSaleParams s = Sale(id, "R-" + id, Local(at), total, total / 6);
    s.RegisterID = std::move(reg);
    s.TillID = std::move(till);
    s.SaleType = std::move(type);
    s.CashierID = std::move(cashier);
    WriteSale(s, {Line(id, 1, total % 300 == 0 ? "coffee" : "cake", "Line", 1, 2000, total / 6, total - total / 6, total)},
              {Pay(id, 1, std::move(method), total)});
  }
  void Voided(const std::string& id, std::string_view at) { Void(id, Local(at)); }

  void AVariedWeek() {
    Sold("A1", "09T15:00", "reg-1", "", 400, "cash");
    Sold("A2", "10T09:00", "reg-1", "", 300, "cash");
    Sold("A3", "10T09:30", "reg-2", "", 400, "card", "sale", "u-bob");
    Voided("A3", "10T12:00");
    Sold("A4", "10T11:00", "", "till-b", 700, "card");
    Sold("A5", "10T13:00", "reg-1", "", 300, "cash", "return");
    Sold("A6", "10T16:00", "reg-1", "", 300, "card", "return", "u-bob");
    Voided("A1", "11T10:00");
    Voided("A6", "11T09:30");
    Sold("A7", "11T08:00", "", "", 250, "cash", "sale", "");
    Sold("A8", "11T10:00", "reg-1", "", 600, "card");
    // Voided before the day's void dates were kept.
    Sold("A9", "11T12:00", "reg-1", "", 500, "cash");
    Exec("UPDATE sales SET status = 'voided', voided_at = NULL, voided_local_date = NULL WHERE id = 'A9'");
    Sold("A10", "11T14:00", "reg-2", "", 800, "card");
    Exec("UPDATE sales SET completed_at = NULL WHERE id = 'A10'");
    Voided("A4", "12T09:00");
    Voided("A10", "12T09:10");
    Sold("A11", "12T09:00", "", "till-b", 350, "cash", "sale", "u-bob");
    Sold("A12", "12T23:30", "reg-1", "", 200, "cash");
    Voided("A12", "13T00:10");
    Sold("A13", "13T10:00", "reg-1", "", 450, "card");
    Sold("A14", "13T11:00", "reg-1", "", 900, "cash");
    Exec("UPDATE sales SET status = 'held' WHERE id = 'A14'");
    Voided("A13", "15T08:00");
    NoSale("ns-1", Local("10T10:00"), "reg-1", "", "u-anna");
    NoSale("ns-2", Local("12T18:00"), "", "till-b", "u-bob");
    NoSale("ns-3", Local("14T09:00"), "reg-2", "", "");
    ASSERT_TRUE(repo_.InsertClearedBasket(
        ctx_, DB(), {.ID = "cb-1", .CreatedAt = Local("10T10:30"), .RegisterID = "", .TillID = "till-b",
                     .ActorID = "u-bob", .LineCount = 2, .Total = Money::FromMinor(650), .ReceivedAt = ""}));
    ASSERT_TRUE(repo_.InsertClearedBasket(
        ctx_, DB(), {.ID = "cb-2", .CreatedAt = Local("13T12:00"), .RegisterID = "reg-1", .TillID = "",
                     .ActorID = "u-anna", .LineCount = 1, .Total = Money::FromMinor(300), .ReceivedAt = ""}));
    Exec("INSERT INTO settings (key, value) VALUES ('reports.eod_window_floor', '2026-03-11 06:00:00'), "
         "('reports.eod_window_rows', '{\"outbox\":0,\"shifts\":0,\"voucher_rows\":0}')");
  }

  // Every key's fingerprint over each window, then every key's rollup and
  // the sales its tax bands are summed from.
  std::string Texts(const OwnTill& own) {
    std::string out;
    const std::pair<std::string, std::string> windows[] = {
        {"2026-03-09", "2026-03-15"}, {"2026-03-10", "2026-03-13"}, {"2026-03-11", "2026-03-12"},
        {"2026-03-09", "2026-03-09"}, {"2026-03-10", "2026-03-10"}, {"2026-03-11", "2026-03-11"},
        {"2026-03-12", "2026-03-12"}, {"2026-03-13", "2026-03-13"}, {"2026-03-14", "2026-03-14"},
        {"2026-03-15", "2026-03-15"}, {"2026-03-16", "2026-03-16"}};
    for (const auto& [from, to] : windows) {
      out += fmt::format("{}..{}\n", from, to);
      auto prints = repo_.SalesAggregateFingerprints(ctx_, DB(), from, to, own);
      EXPECT_TRUE(prints) << prints.error();
      for (const auto& p : prints.value_or(std::vector<SalesAggregateFingerprint>{})) {
        out += fmt::format("  {} {} {}\n", p.Key.BusinessDate, p.Key.TillID, p.Fingerprint);
      }
    }
    auto keys = repo_.SalesAggregateKeys(ctx_, DB(), "2026-03-09", "2026-03-15", own);
    EXPECT_TRUE(keys) << keys.error();
    for (const Key& k : keys.value_or(std::vector<Key>{})) {
      auto a = repo_.SalesAggregateForTill(ctx_, DB(), k.BusinessDate, k.TillID, own, true);
      auto bands = repo_.SalesForTaxBandsForTill(ctx_, DB(), k.BusinessDate, k.TillID, own);
      EXPECT_TRUE(a && bands);
      if (!a || !bands) continue;
      out += fmt::format("{} {}\n  hourly", k.BusinessDate, k.TillID);
      for (const auto& h : a->Hourly) out += fmt::format(" {}:{}:{}", h.Hour, h.Net, h.Count);
      out += "\n  payments";
      for (const auto& p : a->Payments) out += fmt::format(" {}:{}:{}:{}", p.Method, p.Amount, p.Tips, p.ExpectedCash);
      out += "\n  items";
      for (const auto& i : a->Items) out += fmt::format(" {}:{}:{}", i.ItemID, i.Qty, i.TopModifierID);
      out += "\n  cashiers";
      for (const auto& c : a->Cashiers) {
        out += fmt::format(" {}:{}:{}:{}:{}:{}:{}:{}", c.StaffID, c.Net, c.Count, c.ItemQty, c.Refunds, c.Voids,
                           c.Discounts, c.NoSaleOpens);
      }
      out += fmt::format("\n  refunds {} voids {} discounts {} openings {} cleared {}/{}\n  bands", a->RefundCount,
                         a->VoidCount, a->DiscountCount, a->NoSaleCount, a->ClearedBasketCount,
                         a->ClearedBasketTotal);
      for (const auto& b : *bands) {
        out += fmt::format(" {}:{}:{}:{}", b.ID, b.SaleType, b.Total, b.TaxTotal);
        for (const auto& l : b.Lines) out += fmt::format(":{}/{}/{}", l.RateBP, l.TaxAmount, l.LineTotal);
        for (const auto& p : b.Payments) out += fmt::format(":{}={}", p.Method, p.Amount);
      }
      out += "\n";
    }
    return out;
  }
};

// What the cloud holds was built from these texts: a day whose fingerprint
// reads differently is sent again, so they stay as they are, byte for byte,
// whichever way they are read.
TEST_F(SalesAggregateTextsTest, AVariedWeeksFingerprintsAndRollupsStayAsTheCloudHoldsThem) {
  AVariedWeek();
  const std::string got = "own till self-1\n" + Texts("self-1") + "filed as till-r\n" + Texts(OwnTill("self-1", "till-r"));
  const auto golden = reportstest::Golden("sales_aggregates_week.txt");
  if (const char* u = std::getenv("CV_UPDATE_GOLDEN"); u && std::string(u) == "1") std::ofstream(golden) << got;
  std::ifstream in(golden);
  ASSERT_TRUE(in) << golden;
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(got, want.str());
}

// The push reads the fingerprints of the last fortnight on every run: one
// statement, each of its parts on the index of its range (the counted sales
// by their day, the voids by the day of the void, a void without one by its
// sale's), and nothing of it sorted.
TEST_F(SalesAggregatesTest, TheFingerprintsReadEachRangeAlongItsIndexUnsorted) {
  db::StatementLog log;
  Prints("2026-03-01", "2026-03-14");
  const auto texts = log.Texts();
  ASSERT_EQ(texts.size(), 1u) << fmt::format("{}", fmt::join(texts, "\n"));
  auto plan = dbtest::QueryPlan(ctx_, DB(), texts[0]);
  ASSERT_TRUE(plan) << plan.error();
  const std::string lines = fmt::format("{}\n", fmt::join(*plan, "\n"));
  for (std::string_view walk :
       {"SEARCH s USING INDEX idx_sales_status_local_date (status=? AND local_date>? AND local_date<?)",
        "SEARCH s USING INDEX idx_sales_status_voided_local_date (status=? AND voided_local_date>? AND "
        "voided_local_date<?)",
        "SEARCH e USING INDEX idx_no_sale_events_local_date", "SEARCH b USING INDEX idx_cleared_baskets_local_date"}) {
    EXPECT_NE(lines.find(walk), std::string::npos) << walk << "\n" << lines;
  }
  EXPECT_EQ(lines.find("SCAN"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("TEMP B-TREE"), std::string::npos) << lines;
}

TEST_F(SalesAggregatesTest, TradingHistoryCountsArchivedSalesAndReports) {
  EXPECT_FALSE(repo_.HasTradingHistory(ctx_, DB()).value());
  Exec("INSERT INTO reset_batches (id, created_at) VALUES ('rb-1', '2026-03-01T00:00:00Z')");
  Exec("INSERT INTO sales_archive (id, receipt_no, reset_batch_id) VALUES ('old', 'R-1', 'rb-1')");
  EXPECT_TRUE(repo_.HasTradingHistory(ctx_, DB()).value()) << "sales moved out by a history reset";
}

}  // namespace
}  // namespace cv::reports
