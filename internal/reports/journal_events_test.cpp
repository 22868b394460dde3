// No-sale events and cleared baskets: own rows, journaled rows, paging and counts.
#include <gtest/gtest.h>

#include "internal/reports/reports_fixture_test.h"

namespace cv::reports {
namespace {

using reportstest::At;

// Checks two sources of the same rows: those the till inserts itself and those applied from
// another till's journal, which need a till id and carry a receiving time. Each test writes rows
// through repo_ and reads them back through the repository or by plain SQL. Own and journaled rows
// are mixed on purpose, so that a query which confuses the two gives a wrong count or page.
class JournalEventsTest : public reportstest::ReportsTest {
 protected:
  // An event is an own one on reg-1 unless told otherwise. ReceivedAt stays empty, so a test that
  // depends on the receiving time sets it on the returned value.
  NoSaleEvent Ev(std::string id, std::string at, std::string actor = "", std::string till = "",
                 std::string reg = "reg-1") {
    return {.ID = std::move(id), .CreatedAt = std::move(at), .RegisterID = std::move(reg), .TillID = std::move(till),
            .ActorID = std::move(actor), .ApproverID = "", .Reason = "", .ReceivedAt = ""};
  }
};

// An own event must bring its time, while an empty ID is replaced by a generated one of 36
// characters. The local date is derived from the time on insert and not passed in.
TEST_F(JournalEventsTest, InsertRulesAndLocalDate) {
  auto bad = repo_.InsertNoSaleEvent(ctx_, DB(), Ev("x", ""));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "insert no-sale event: CreatedAt is required");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM no_sale_events"), 0);
  // 23:30 UTC is 03:30 the next day in Dubai.
  auto id = repo_.InsertNoSaleEvent(ctx_, DB(), Ev("", "2026-03-14T23:30:00Z"));
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 36u);
  EXPECT_EQ(Text("SELECT local_date FROM no_sale_events"), "2026-03-15");
  // An empty string would pass through COALESCE unchanged, so "nullnull" shows that both columns
  // of an own row hold NULL and not ''.
  EXPECT_EQ(Text("SELECT COALESCE(till_id, 'null') || COALESCE(received_at, 'null') FROM no_sale_events"),
            "nullnull");
  // Inside a caller's transaction the event goes with its rollback.
  {
    auto tx = DB().Begin(ctx_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(repo_.InsertNoSaleEvent(ctx_, *tx, Ev("in-tx", "2026-03-14T10:00:00Z")));
    ASSERT_TRUE(tx->Rollback());
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM no_sale_events"), 1);
}

TEST_F(JournalEventsTest, JournaledApplyIsIdempotentAndChecked) {
  struct Case {
    NoSaleEvent e;
    std::string err;
  };
  // The last two cases also fix the order of the checks: the second lacks both its time and its
  // till, and the time is the one reported.
  const Case refused[] = {
      {Ev("", "2026-03-14T10:00:00Z", "", "till-b"), "apply journaled no-sale event: ID is required"},
      {Ev("j", "", "", ""), "apply journaled no-sale event: CreatedAt is required"},
      {Ev("j", "2026-03-14T10:00:00Z", "", ""), "apply journaled no-sale event: TillID is required"},
  };
  for (const auto& c : refused) {
    auto r = repo_.ApplyJournaledNoSaleEvent(ctx_, DB(), c.e);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.err);
  }
  NoSaleEvent e = Ev("j", "2026-03-13T10:00:00Z", "", "till-b");
  // The result tells whether a row was written: true on the first apply, false when the ID is
  // already there. A repeated delivery is thus no error.
  EXPECT_TRUE(repo_.ApplyJournaledNoSaleEvent(ctx_, DB(), e).value());
  std::string first = Text("SELECT received_at FROM no_sale_events WHERE id = 'j'");
  // Without a ReceivedAt the apply stamps its own. The clock is not pinned here, so only the
  // length is checked, 20 characters as in 2026-03-14T10:00:00Z.
  EXPECT_EQ(first.size(), 20u) << first;
  // A second delivery with another receiving time must leave the first one in place; otherwise the
  // event would move to a different report window.
  e.ReceivedAt = "2030-01-01T00:00:00Z";
  EXPECT_FALSE(repo_.ApplyJournaledNoSaleEvent(ctx_, DB(), e).value());
  EXPECT_EQ(Text("SELECT received_at FROM no_sale_events WHERE id = 'j'"), first);

  // One basket is filled in field by field, so each refusal names the next field still empty,
  // until the apply goes through.
  ClearedBasket b{.ID = "", .CreatedAt = "", .RegisterID = "", .TillID = "", .ActorID = "", .LineCount = 1,
                  .Total = {}, .ReceivedAt = ""};
  auto r = repo_.ApplyJournaledClearedBasket(ctx_, DB(), b);
  EXPECT_EQ(r.error().message(), "apply journaled cleared basket: ID is required");
  b.ID = "cb";
  r = repo_.ApplyJournaledClearedBasket(ctx_, DB(), b);
  EXPECT_EQ(r.error().message(), "apply journaled cleared basket: CreatedAt is required");
  b.CreatedAt = "2026-03-13T10:00:00Z";
  b.TillID = "till-b";
  EXPECT_TRUE(repo_.ApplyJournaledClearedBasket(ctx_, DB(), b).value());
  EXPECT_FALSE(repo_.ApplyJournaledClearedBasket(ctx_, DB(), b).value());
}

// Rows are inserted out of ID order at equal times, so insertion order cannot pass for the sort.
// The journaled event at 10:30 falls between own rows and must not appear in a page.
TEST_F(JournalEventsTest, PagingOwnRowsByTimeThenID) {
  ASSERT_TRUE(repo_.InsertNoSaleEvent(ctx_, DB(), Ev("b", "2026-03-14T10:00:00Z")));
  ASSERT_TRUE(repo_.InsertNoSaleEvent(ctx_, DB(), Ev("a", "2026-03-14T10:00:00Z")));
  ASSERT_TRUE(repo_.InsertNoSaleEvent(ctx_, DB(), Ev("c", "2026-03-14T11:00:00Z")));
  ASSERT_TRUE(repo_.ApplyJournaledNoSaleEvent(ctx_, DB(), Ev("j", "2026-03-14T10:30:00Z", "", "till-b")));
  auto ids = [](const std::vector<NoSaleEvent>& v) {
    std::vector<std::string> out;
    for (const auto& e : v) out.push_back(e.ID);
    return out;
  };
  EXPECT_EQ(ids(repo_.LocalNoSaleEventsSince(ctx_, DB(), "", "", 10).value()),
            (std::vector<std::string>{"a", "b", "c"}));
  // The cursor is the pair of time and ID, and the row it names is excluded. After (10:00, a) come
  // b and c, and the limit of 1 leaves b. A cursor of time alone would repeat a or skip b.
  EXPECT_EQ(ids(repo_.LocalNoSaleEventsSince(ctx_, DB(), "2026-03-14T10:00:00Z", "a", 1).value()),
            (std::vector<std::string>{"b"}));
  for (const char* id : {"y", "x"}) {
    ASSERT_TRUE(repo_.InsertClearedBasket(ctx_, DB(),
                                          {.ID = id, .CreatedAt = "2026-03-14T12:00:00Z", .RegisterID = "",
                                           .TillID = "", .ActorID = "", .LineCount = 1, .Total = {},
                                           .ReceivedAt = ""}));
  }
  ClearedBasket j{.ID = "jb", .CreatedAt = "2026-03-14T13:00:00Z", .RegisterID = "", .TillID = "till-b",
                  .ActorID = "", .LineCount = 1, .Total = {}, .ReceivedAt = ""};
  ASSERT_TRUE(repo_.ApplyJournaledClearedBasket(ctx_, DB(), j));
  auto baskets = repo_.LocalClearedBasketsSince(ctx_, DB(), "2026-03-14T12:00:00Z", "x", 10).value();
  ASSERT_EQ(baskets.size(), 1u);
  EXPECT_EQ(baskets[0].ID, "y");
  // The newest own event is from 11:00 and the newest own baskets from 12:00, so the answer spans
  // both tables. The journaled basket of 13:00 does not count.
  EXPECT_EQ(repo_.NewestLocalJournalEntryAt(ctx_, DB()).value(), "2026-03-14T12:00:00Z");
}

TEST_F(JournalEventsTest, CountsOperatorsAndShifts) {
  // A journaled event made yesterday, received today.
  NoSaleEvent late = Ev("j", "2026-03-13T10:00:00Z", "u-bob", "till-b", "");
  late.ReceivedAt = "2026-03-14T10:00:00Z";
  ASSERT_TRUE(repo_.ApplyJournaledNoSaleEvent(ctx_, DB(), late));
  ASSERT_TRUE(repo_.InsertNoSaleEvent(ctx_, DB(), Ev("1", "2026-03-14T06:00:00Z", "u-anna")));
  ASSERT_TRUE(repo_.InsertNoSaleEvent(ctx_, DB(), Ev("2", "2026-03-14T07:00:00Z", "u-gone")));
  ASSERT_TRUE(repo_.InsertNoSaleEvent(ctx_, DB(), Ev("3", "2026-03-14T08:00:00Z", "")));
  ASSERT_TRUE(repo_.InsertNoSaleEvent(ctx_, DB(), Ev("4", "2026-03-14T09:00:00Z", "u-anna", "", "reg-2")));
  // The local day in Dubai, which is 20:00 UTC on the 13th to 20:00 UTC on the 14th.
  Time from = At("2026-03-14T00:00:00+04:00"), to = At("2026-03-15T00:00:00+04:00");
  // The instant window takes a journaled event by its receiving time, so the late one makes five.
  // The date ranges below go by the local date it was made, which gives four on the 14th and one
  // on the 13th.
  EXPECT_EQ(repo_.NoSaleCountForInstantWindow(ctx_, DB(), from, to).value(), 5);
  EXPECT_EQ(repo_.NoSaleCountForDateRange(ctx_, DB(), "2026-03-14", "2026-03-14").value(), 4);
  EXPECT_EQ(repo_.NoSaleCountForDateRange(ctx_, DB(), "2026-03-13", "2026-03-13").value(), 1);
  // Equal counts in display-name order; a deleted user by id; no actor as "".
  auto ops = repo_.NoSaleOperatorsForDay(ctx_, DB(), "2026-03-14").value();
  EXPECT_EQ(ops, (std::vector<NoSaleOperator>{{"u-anna", "Anna", 2}, {"", "", 1}, {"u-gone", "u-gone", 1}}));
  auto inst = repo_.NoSaleOperatorsForInstantWindow(ctx_, DB(), from, to).value();
  EXPECT_EQ(inst, (std::vector<NoSaleOperator>{
                      {"u-anna", "Anna", 2}, {"", "", 1}, {"u-bob", "bob", 1}, {"u-gone", "u-gone", 1}}));

  // Events 1, 2 and 3 count. Event 4 was made on reg-2, and the journaled one belongs to till-b.
  auto opens = repo_.NoSaleOpensForTill(ctx_, DB(), "2026-03-14", "reg-1", "own").value();
  EXPECT_EQ(opens.Total, 3);
  EXPECT_EQ(opens.ByActor, (std::map<std::string, int64_t>{{"", 1}, {"u-anna", 1}, {"u-gone", 1}}));

  // A shift of reg-1 counts the drawer openings made on reg-1 while it was
  // open: none of those before it, not reg-2's, not another till's.
  OpenShift("sh", "reg-1", 0, "2026-03-14T09:30:00Z");
  EXPECT_EQ(repo_.NoSaleForShift(ctx_, DB(), "sh").value().Total, 0);
  ASSERT_TRUE(repo_.InsertNoSaleEvent(ctx_, DB(), Ev("5", "2026-03-14T09:40:00Z", "u-anna")));
  ASSERT_TRUE(repo_.InsertNoSaleEvent(ctx_, DB(), Ev("6", "2026-03-14T09:45:00Z", "u-anna", "", "reg-2")));
  auto open = repo_.NoSaleForShift(ctx_, DB(), "sh").value();
  EXPECT_EQ(open.Total, 1);
  EXPECT_EQ(open.Operators, (std::vector<NoSaleOperator>{{"u-anna", "Anna", 1}}));
  CloseShift("sh", 0, 0, 0, "2026-03-14T10:00:00Z");
  // Stamped with the very second of the close, so the end of a shift is exclusive.
  ASSERT_TRUE(repo_.InsertNoSaleEvent(ctx_, DB(), Ev("7", "2026-03-14T10:00:00Z", "u-anna")));
  EXPECT_EQ(repo_.NoSaleForShift(ctx_, DB(), "sh").value().Total, 1) << "one made after the close is not the shift's";
}

TEST_F(JournalEventsTest, ClearedBasketsPerTillAndDay) {
  clock::ScopedPin pin(At("2026-03-14T06:00:00Z"));
  // Unlike a no-sale event, an own basket without a time is accepted and takes the clock's, hence
  // the pin.
  auto id = repo_.InsertClearedBasket(ctx_, DB(),
                                      {.ID = "", .CreatedAt = "", .RegisterID = "reg-1", .TillID = "",
                                       .ActorID = "u-anna", .LineCount = 2, .Total = Money::FromMinor(0),
                                       .ReceivedAt = ""});
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(Text("SELECT created_at || ' ' || local_date FROM cleared_baskets"), "2026-03-14T06:00:00Z 2026-03-14");
  ClearedBasket j{.ID = "jb", .CreatedAt = "2026-03-14T07:00:00Z", .RegisterID = "", .TillID = "till-b",
                  .ActorID = "", .LineCount = 1, .Total = Money::FromMinor(250), .ReceivedAt = ""};
  ASSERT_TRUE(repo_.ApplyJournaledClearedBasket(ctx_, DB(), j));
  auto mine = repo_.ClearedBasketsForTill(ctx_, DB(), "2026-03-14", "reg-1", "own").value();
  // A basket worth nothing still counts as one.
  EXPECT_EQ(mine.Count, 1);
  EXPECT_EQ(mine.Total, 0);
  // The journaled basket has no register and is found by its till id.
  auto bar = repo_.ClearedBasketsForTill(ctx_, DB(), "2026-03-14", "till-b", "own").value();
  EXPECT_EQ(bar.Count, 1);
  EXPECT_EQ(bar.Total, 250);
}

}  // namespace
}  // namespace cv::reports
