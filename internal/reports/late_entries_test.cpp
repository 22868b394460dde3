// Late entries of an instant window.
#include <gtest/gtest.h>

#include "internal/reports/reports_fixture_test.h"

namespace cv::reports {
namespace {

using reportstest::At;

// Both tests ask for this window: it starts at 18:00Z and runs 24 hours, so an entry is late when
// it was made before 18:00Z but falls inside the window by its arrival.
class LateEntriesTest : public reportstest::ReportsTest {
 protected:
  // The window of the next close: this till closed at 22:00 local on the 14th.
  Time from_ = At("2026-03-14T22:00:00+04:00");
  Time to_ = At("2026-03-15T22:00:00+04:00");
};

TEST_F(LateEntriesTest, EntriesMadeBeforeTheWindowPerTill) {
  // The empty name of till-own makes the query fall through to the till.name setting, so this till
  // has to come out as Front till.
  Exec("INSERT INTO tills (id, name) VALUES ('till-a', 'Alpha'), ('till-own', '')");
  Exec("INSERT INTO settings (key, value) VALUES ('till_identity.cloud_id', 'till-own'), ('till.name', 'Front till')");
  // Bar till sold at 21:50 while offline; it arrived at 22:05.
  InsertSaleParams b = Sale("B1", "T2-1", "2026-03-14T17:50:00Z", 700, 0);
  b.TillID = "till-b";
  b.CompletedAt = "2026-03-14T18:05:00Z";
  WriteSale(b, {}, {});
  InsertSaleParams br = Sale("B2", "T2-2", "2026-03-14T17:55:00Z", 200, 0);
  br.TillID = "till-b";
  // A return adds to RefundCount and RefundTotal, so its 200 stays out of the 700 in Gross.
  br.SaleType = "return";
  br.CompletedAt = "2026-03-14T18:06:00Z";
  WriteSale(br, {}, {});
  // Alpha has only a late no-sale and a cleared basket of 0.
  ASSERT_TRUE(repo_.ApplyJournaledNoSaleEvent(ctx_, DB(),
                                              {.ID = "n1", .CreatedAt = "2026-03-14T17:00:00Z", .RegisterID = "",
                                               .TillID = "till-a", .ActorID = "", .ApproverID = "", .Reason = "",
                                               .ReceivedAt = "2026-03-14T19:00:00Z"}));
  // A basket worth 0 still counts as one. It was made ten minutes after the no-sale, so the
  // earliest for till-a stays 17:00Z.
  ASSERT_TRUE(repo_.ApplyJournaledClearedBasket(
      ctx_, DB(),
      {.ID = "c1", .CreatedAt = "2026-03-14T17:10:00Z", .RegisterID = "", .TillID = "till-a", .ActorID = "",
       .LineCount = 1, .Total = Money::FromMinor(0), .ReceivedAt = "2026-03-14T19:00:00Z"}));
  // This till's own sale recorded late, and one that is simply on time.
  WriteSale(Sale("O1", "R-1", "2026-03-14T17:00:00Z", 400, 0), {}, {});
  // Own sales reach the late query only with recorded_at set; without this update O1 would be left
  // out however early it was made.
  Exec("UPDATE sales SET recorded_at = '2026-03-14T20:00:00Z' WHERE id = 'O1'");
  WriteSale(Sale("O2", "R-2", "2026-03-14T17:30:00Z", 900, 0), {}, {});
  // O2 was also made before 18:00Z and completed after it, but gets no recorded_at here, so its
  // 900 must not show up in Gross.
  Exec("UPDATE sales SET completed_at = '2026-03-14T18:30:00Z' WHERE id = 'O2'");

  auto got = repo_.LateEntriesForInstantWindow(ctx_, DB(), from_, to_);
  ASSERT_TRUE(got) << got.error();
  ASSERT_TRUE(*got);
  const EODLateEntries& l = **got;
  EXPECT_EQ(l.EarliestOrigin, "2026-03-14T21:00:00+04:00");
  // Tills come out in the order of their ids, which the indexes below rely on.
  ASSERT_EQ(l.Tills.size(), 3u);
  EODLateTill alpha{.TillID = "till-a", .Name = "Alpha", .NoSaleCount = 1, .ClearedBasketCount = 1,
                    .ClearedBasketTotal = 0, .EarliestOrigin = "2026-03-14T21:00:00+04:00"};
  EODLateTill bar{.TillID = "till-b", .Name = "Bar till", .SalesCount = 1, .Gross = 700, .RefundCount = 1,
                  .RefundTotal = 200, .EarliestOrigin = "2026-03-14T21:50:00+04:00"};
  EODLateTill own{.TillID = "till-own", .Name = "Front till", .SalesCount = 1, .Gross = 400,
                  .EarliestOrigin = "2026-03-14T21:00:00+04:00"};
  EXPECT_EQ(l.Tills[0], alpha);
  EXPECT_EQ(l.Tills[1], bar);
  EXPECT_EQ(l.Tills[2], own);
}

TEST_F(LateEntriesTest, NothingLateBeforeTheFirstClose) {
  InsertSaleParams b = Sale("B1", "T2-1", "2026-03-14T17:50:00Z", 700, 0);
  b.TillID = "till-b";
  WriteSale(b, {}, {});
  // A zero start returns the empty optional before any query runs.
  auto first = repo_.LateEntriesForInstantWindow(ctx_, DB(), Time{}, to_);
  ASSERT_TRUE(first);
  EXPECT_FALSE(*first);
  // Here the queries do run, but B1 was given no CompletedAt after the start. No till is gathered,
  // and the result is an empty optional rather than a list without tills.
  auto none = repo_.LateEntriesForInstantWindow(ctx_, DB(), from_, to_);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

}  // namespace
}  // namespace cv::reports
