// Where each order stands, on a real database: a status change and its
// journal row are written together or not at all, the rule sees the status
// another change left, and the board lists the open orders newest first.

#include "internal/sales/order_status_repo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <thread>

#include "internal/clock/clock.h"
#include "internal/sales/receipt_print_repo.h"
#include "internal/sales/sales_fixture_test.h"

namespace cv::sales {
namespace {

using salestest::Sale;

// The time of every change that names no other. Changes that share it can be told apart only by
// the order they were written in, which the journal checks below rely on.
constexpr std::string_view kAt = "2026-03-14T10:05:00Z";

// The order screens' rule (the sale engine's, which this package may not
// use): forward through the ranks, cancel from anything but collected,
// nothing after cancelled.
int rank(std::string_view s) {
  // Ranks run from 1 for "new" to 4 for "collected". Every other text gets 0, including the empty
  // status, "cancelled" and unknown ones, so an order never changed can move to any ranked status.
  constexpr std::array<std::string_view, 4> kRanked{"new", "preparing", "ready", "collected"};
  auto it = std::find(kRanked.begin(), kRanked.end(), s);
  return it == kRanked.end() ? 0 : static_cast<int>(it - kRanked.begin()) + 1;
}
// The order of the checks matters: "cancelled" as the current status is refused first, so
// cancelling twice fails too. Ranks may be skipped but not repeated: "new" to "ready" passes as 3
// > 1, "ready" to "new" fails as 1 > 3, and an empty target with rank 0 never passes.
bool boardRule(std::string_view current, std::string_view target) {
  if (current == "cancelled") return false;
  if (target == "cancelled") return current != "collected";
  return rank(target) > rank(current);
}

// Gives each test one sale, R-1 with id s1, a user Ann, a gift voucher item and a clock pinned to
// noon, so that the 12 hour lapse of unstarted orders reaches back to midnight.
class OrderStatusStore : public salestest::SalesTest {
 protected:
  void SetUp() override {
    SalesTest::SetUp();
    Exec("INSERT INTO users (id, username, display_name, role) VALUES ('u-ann', 'ann', 'Ann', 'cashier')");
    // The item type is what counts here: LineToMakeCondition skips lines of a 'gift_voucher', so a
    // sale of this item alone has nothing to make.
    Exec("INSERT INTO items (id, name, base_price, item_type) VALUES ('voucher', 'Gift voucher', 2000, "
         "'gift_voucher')");
    WriteSale(Sale("s1", "R-1"));
  }
  // Every order is one flat white (or what item says).
  void WriteSale(const InsertSaleParams& p, std::string item = "item-1") {
    // The sale goes in before its line, which names it by id. Without a line the sale could never
    // be an open order, since the board's condition asks for at least one line still to make. A
    // failed ASSERT leaves only this helper, not the test that called it.
    SalesTest::WriteSale(p);
    ASSERT_TRUE(SalesRepo().InsertSaleLine(ctx_, DB(), salestest::Line("l-" + p.SaleID, p.SaleID, 1, item)));
  }
  // The board's afternoon: every order of the test was made that morning.
  clock::ScopedPin pin_{ParseRFC3339("2026-03-14T12:00:00Z")->time};
  // Runs a change under boardRule. The lambda holds only a view of the target status, which is
  // enough because the rule is called before ApplyOrderStatus returns.
  Result<OrderStatusApplied> Apply(std::string_view receipt, std::string_view status, std::string_view actor = "u-ann",
                                   std::string_view at = kAt) {
    return repo_.ApplyOrderStatus(ctx_, DB(), receipt, status, actor, at,
                                  [status](std::string_view current) { return boardRule(current, status); });
  }
  // A failed read is recorded as a test failure and answered as an empty list, so the caller's own
  // checks still run.
  std::vector<std::string> JournalStatuses(std::string_view receipt) {
    auto events = repo_.ListOrderStatusEvents(ctx_, DB(), receipt);
    EXPECT_TRUE(events) << events.error();
    std::vector<std::string> out;
    for (const auto& e : events.value_or(std::vector<OrderStatusEvent>{})) out.push_back(e.Status);
    return out;
  }
  // The column name is formatted into the SQL because a name cannot be bound as a parameter; the
  // receipt is bound. The tests below expect a NULL column to read as "(null)".
  std::string Column(std::string_view column, std::string_view receipt = "R-1") {
    return Text(fmt::format("SELECT {} FROM sales WHERE receipt_no = ?", column), receipt);
  }
  OrderStatusRepo repo_;
};

TEST_F(OrderStatusStore, AppliesWhatTheRuleAllowsAndJournalsWhoDidIt) {
  struct Case {
    std::string name, receipt, status, actor;
    OrderStatusApplied want;
    std::string column;  // order_status afterwards
    size_t journal;      // rows for R-1 afterwards
  };
  // The cases run in order on one database, each starting from what the one before left. The
  // second is refused because the empty target has rank 0, not above the current 0; the last
  // because "new" has rank 1 and "ready" 3. The journal therefore grows by one in each of the
  // three applied cases and stays at 3 after the refusal.
  const std::vector<Case> cases = {
      {"no sale has the receipt", "R-404", "new", "u-ann", {false, false}, "", 0},
      {"the rule refuses (a rank that is not higher)", "R-1", "", "u-ann", {false, true}, "", 0},
      {"applied without an actor", "R-1", "new", "", {true, true}, "new", 1},
      {"applied by a user", "R-1", "preparing", "u-ann", {true, true}, "preparing", 2},
      {"applied by another till", "R-1", "ready", "Till 2", {true, true}, "ready", 3},
      {"refused after the change before it", "R-1", "new", "u-ann", {false, true}, "ready", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Apply(c.receipt, c.status, c.actor);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->Applied, c.want.Applied);
    EXPECT_EQ(got->Found, c.want.Found);
    // Looks at R-1 in every case, also the one for R-404, so a change that hit the wrong sale
    // would show here.
    EXPECT_EQ(Column("order_status"), c.column);
    EXPECT_EQ(JournalStatuses("R-1").size(), c.journal);
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM order_status_events"), 3);
  EXPECT_EQ(Column("order_status_updated_at"), kAt);

  auto events = repo_.ListOrderStatusEvents(ctx_, DB(), "R-1");
  ASSERT_TRUE(events) << events.error();
  ASSERT_EQ(events->size(), 3u);
  // Read with plain SQL, because the repo answers NULL and empty text alike as "".
  EXPECT_EQ(Text("SELECT COALESCE(actor_id, '(null)') FROM order_status_events WHERE status = 'new'"), "(null)");
  // An actor need not be a user: "Till 2" comes back as it was stored, and the LEFT JOIN leaves
  // its name empty instead of dropping the row.
  const struct {
    std::string status, actor, name;
  } want[] = {{"new", "", ""}, {"preparing", "u-ann", "Ann"}, {"ready", "Till 2", ""}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(want[i].status);
    EXPECT_EQ((*events)[i].ReceiptNo, "R-1");
    // All three rows carry the same time, so this order comes from rowid alone.
    EXPECT_EQ((*events)[i].Status, want[i].status);
    EXPECT_EQ((*events)[i].ActorID, want[i].actor);
    EXPECT_EQ((*events)[i].ActorName, want[i].name);
    EXPECT_EQ((*events)[i].CreatedAt, kAt);
  }
}

TEST_F(OrderStatusStore, TheRuleSeesTheCurrentStatusWhateverTheSale) {
  WriteSale(Sale("s2", "R-2"));
  // ApplyOrderStatus finds the sale by receipt number only. A voided sale is therefore still
  // found, and a status outside the known ranks reaches the rule unchanged.
  Exec("UPDATE sales SET status = 'voided', order_status = 'done' WHERE id = 's2'");
  std::vector<std::string> seen;
  auto got = repo_.ApplyOrderStatus(ctx_, DB(), "R-2", "ready", "", kAt, [&](std::string_view current) {
    seen.emplace_back(current);
    return true;
  });
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(got->Applied);
  // One element also shows that the rule is asked exactly once per change.
  EXPECT_EQ(seen, std::vector<std::string>{"done"});
  EXPECT_EQ(Column("order_status", "R-2"), "ready");
}

TEST_F(OrderStatusStore, AFailedWriteLeavesStatusAndJournalAsTheyWere) {
  // Made five minutes before kAt, so a time leaked by one of the failed changes below would differ
  // from the one checked.
  ASSERT_TRUE(Apply("R-1", "new", "u-ann", "2026-03-14T10:00:00Z"));
  // Each trigger has a name of its own: a pooled connection that has not read
  // the schema since a trigger was dropped still knows it ("already exists").
  struct Case {
    std::string name, trigger, refuses, error;
  };
  // The two writes fail at different points. The journal insert comes after the update, so
  // refusing it proves that an update already made is rolled back; refusing the update stops the
  // change before any journal row is tried.
  const std::vector<Case> cases = {
      {"the journal row is refused", "test_refuse_journal",
       "BEFORE INSERT ON order_status_events BEGIN SELECT RAISE(ABORT, 'no journal'); END",
       "apply order status: journal: "},
      {"the status update is refused", "test_refuse_update",
       "BEFORE UPDATE OF order_status ON sales BEGIN SELECT RAISE(ABORT, 'no update'); END",
       "apply order status: update: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("CREATE TRIGGER " + c.trigger + " " + c.refuses);
    auto got = Apply("R-1", "ready");
    ASSERT_FALSE(got);
    // rfind with position 0 matches only at the start: the message must begin with the step that
    // failed, whatever the database adds after it.
    EXPECT_EQ(got.error().message().rfind(c.error, 0), 0u) << got.error();
    EXPECT_EQ(Column("order_status"), "new");
    EXPECT_EQ(Column("order_status_updated_at"), "2026-03-14T10:00:00Z");
    EXPECT_EQ(JournalStatuses("R-1"), std::vector<std::string>{"new"});
    // Dropped before the next case, so that each case meets its own trigger only and the change
    // after the loop meets none.
    Exec("DROP TRIGGER " + c.trigger);
  }
  auto got = Apply("R-1", "ready");
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(got->Applied) << "nothing of the failed changes is left to block the next";
}

TEST_F(OrderStatusStore, ConcurrentChangesOfOneOrderFollowEachOther) {
  constexpr int kThreads = 8;
  constexpr std::array<std::string_view, 4> kSteps{"new", "preparing", "ready", "collected"};
  std::mutex mu;
  int applied = 0;
  std::vector<std::string> errors;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread walks the statuses from another starting point, so most
      // of its changes race against a change of another thread.
      for (size_t i = 0; i < kSteps.size(); ++i) {
        // Thread 0 starts with "new", thread 3 with "collected" as (3 + 0) % 4 = 3, and threads 4
        // to 7 repeat the starts of 0 to 3. Every thread tries each status once, many of them too
        // late to be allowed.
        std::string_view target = kSteps[(t + i) % kSteps.size()];
        // Each call gets a Context of its own instead of sharing ctx_ between threads. Refusals
        // are expected here and are no error; only a failed call is.
        auto got = repo_.ApplyOrderStatus(Context(), DB(), "R-1", target, fmt::format("till-{}", t), kAt,
                                          [target](std::string_view current) { return boardRule(current, target); });
        // Taken after the change, so the mutex guards the tally without putting the database calls
        // in line.
        std::lock_guard lock(mu);
        if (!got) {
          errors.push_back(got.error().message());
        } else if (got->Applied) {
          ++applied;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_TRUE(errors.empty()) << errors.front();

  // One time for all, so the journal stands in the order it was written.
  auto journal = JournalStatuses("R-1");
  // As many journal rows as changes reported applied: none lost, none written for a refusal.
  EXPECT_EQ(static_cast<int>(journal.size()), applied);
  for (size_t i = 1; i < journal.size(); ++i) {
    // Ranks must rise strictly. Two changes that had both judged the same old status would show up
    // as a repeated or falling rank.
    EXPECT_GT(rank(journal[i]), rank(journal[i - 1])) << journal[i - 1] << " then " << journal[i];
  }
  ASSERT_FALSE(journal.empty());
  // Which steps were skipped depends on timing, but the end does not: every thread tries
  // "collected" once, it is allowed from any lower rank, and nothing is allowed after it.
  EXPECT_EQ(journal.back(), "collected");
  EXPECT_EQ(Column("order_status"), journal.back());
  auto latest = repo_.LatestOrderStatus(ctx_, DB(), "R-1");
  ASSERT_TRUE(latest && *latest);
  EXPECT_EQ((*latest)->Status, journal.back());
}

TEST_F(OrderStatusStore, TheLatestChangeIsTheNewestTimeThenTheLastWritten) {
  auto always = [](std::string_view) { return true; };
  auto none = repo_.LatestOrderStatus(ctx_, DB(), "R-1");
  ASSERT_TRUE(none) << none.error();
  // The outer Result holds a value, so the read worked; the inner optional is empty. An unknown
  // receipt, below, is answered in the same way.
  EXPECT_FALSE(*none) << "a sale never changed has no journal row";
  auto unknown = repo_.LatestOrderStatus(ctx_, DB(), "R-404");
  ASSERT_TRUE(unknown) << unknown.error();
  EXPECT_FALSE(*unknown);

  // The first three share one time and differ only in the order written. The fourth is written
  // last but carries a time one minute older, so picking by write order alone would wrongly give
  // "cancelled".
  for (auto [status, at] : {std::pair{"new", "2026-03-14T10:05:00Z"}, std::pair{"preparing", "2026-03-14T10:05:00Z"},
                            std::pair{"ready", "2026-03-14T10:05:00Z"}, std::pair{"cancelled", "2026-03-14T10:04:00Z"}}) {
    ASSERT_TRUE(repo_.ApplyOrderStatus(ctx_, DB(), "R-1", status, "u-ann", at, always));
  }
  auto latest = repo_.LatestOrderStatus(ctx_, DB(), "R-1");
  ASSERT_TRUE(latest) << latest.error();
  ASSERT_TRUE(*latest);
  EXPECT_EQ((*latest)->Status, "ready") << "of three changes at one time the last written; an older time loses";
  EXPECT_EQ((*latest)->ActorName, "Ann");
  // The older time comes first although it was written last; the other three keep their write
  // order.
  EXPECT_EQ(JournalStatuses("R-1"), (std::vector<std::string>{"cancelled", "new", "preparing", "ready"}));
}

TEST_F(OrderStatusStore, TheBoardListsOpenOrdersNewestFirst) {
  // 55 plain orders older than R-1, then the special ones, newer than all;
  // no two carry one number (a newer order with an older one's number takes
  // it off the board).
  for (int i = 0; i < 55; ++i) {
    // Made from 09:00 to 09:54 with display numbers 1 to 55. All lie within 12 hours of the pinned
    // noon, so none of them lapses.
    auto p = Sale(fmt::format("p{:02}", i), fmt::format("R-P{:02}", i));
    p.CreatedAt = fmt::format("2026-03-14T09:{:02}:00Z", i);
    p.DisplayNo = fmt::format("{}", i + 1);
    WriteSale(p);
  }
  // The id also makes the receipt number, "R-" + id, and is the one parameter bound to sql. An
  // empty sql leaves the sale as written.
  struct Special {
    std::string id, created_at, display_no;
    std::string sql;  // what else makes the sale special
    bool listed;
  };
  // Listed from oldest to newest, each a minute apart. "done" stays on the board because the
  // condition leaves out only 'collected' and 'cancelled', not statuses it does not know.
  const std::vector<Special> specials = {
      {"collected", "2026-03-14T10:01:00Z", "77", "UPDATE sales SET order_status = 'collected' WHERE id = ?", false},
      {"cancelled", "2026-03-14T10:02:00Z", "78", "UPDATE sales SET order_status = 'cancelled' WHERE id = ?", false},
      {"voided", "2026-03-14T10:03:00Z", "79", "UPDATE sales SET status = 'voided' WHERE id = ?", false},
      {"refund", "2026-03-14T10:04:00Z", "80", "UPDATE sales SET sale_type = 'return' WHERE id = ?", false},
      {"ready", "2026-03-14T10:05:00Z", "81", "UPDATE sales SET order_status = 'ready' WHERE id = ?", true},
      {"unknown", "2026-03-14T10:06:00Z", "82", "UPDATE sales SET order_status = 'done' WHERE id = ?", true},
      {"empty-display", "2026-03-14T10:07:00Z", "83", "UPDATE sales SET display_no = '' WHERE id = ?", true},
      {"no-display", "2026-03-14T10:08:00Z", "", "", true},
      {"voucher", "2026-03-14T10:09:00Z", "84", "", false},  // nothing to make
      {"refunded", "2026-03-14T10:10:00Z", "85",
       "INSERT INTO sales (id, receipt_no, subtotal, total, created_at, sale_type) "
       "VALUES ('ret-' || ?1, 'ret-' || ?1, -300, -300, '2026-03-14T10:11:00Z', 'return')",
       false},
  };
  for (const auto& s : specials) {
    auto p = Sale(s.id, "R-" + s.id);
    p.CreatedAt = s.created_at;
    p.DisplayNo = s.display_no;
    WriteSale(p, s.id == "voucher" ? "voucher" : "item-1");
    if (!s.sql.empty()) Exec(s.sql, s.id);
    // The board finds a return through sale_links and compares the lines sold with the lines taken
    // back. The sale leaves the list only with both rows below: without the link no return is
    // seen, and without the line nothing has been taken back.
    if (s.id == "refunded") {
      Exec("INSERT INTO sale_links (id, sale_id, original_sale_id) VALUES ('link-1', 'ret-refunded', 'refunded')");
      ASSERT_TRUE(SalesRepo().InsertSaleLine(ctx_, DB(), salestest::Line("l-ret", "ret-refunded", 1)));
    }
  }

  std::vector<std::string> want;  // receipts, newest first
  // Walked backwards, since the specials stand oldest first and the board answers newest first.
  for (auto it = specials.rbegin(); it != specials.rend(); ++it) {
    if (it->listed) want.push_back("R-" + it->id);
  }
  want.push_back("R-1");
  // Four specials are listed and R-1 makes five, so 45 plain orders fill the page, from R-P54 down
  // to R-P10. The ten oldest are open as well but fall beyond the limit.
  for (int i = 54; want.size() < 50; --i) want.push_back(fmt::format("R-P{:02}", i));

  // 0 and -1 must both give the same page as an explicit 50.
  for (int limit : {0, -1, 50}) {
    SCOPED_TRACE(limit);
    auto got = repo_.ListRecentOrders(ctx_, DB(), limit);
    ASSERT_TRUE(got) << got.error();
    std::vector<std::string> receipts;
    for (const auto& o : *got) receipts.push_back(o.ReceiptNo);
    EXPECT_EQ(receipts, want);
  }
  auto three = repo_.ListRecentOrders(ctx_, DB(), 3);
  ASSERT_TRUE(three) << three.error();
  ASSERT_EQ(three->size(), 3u);
  // The voucher and the refunded sale are newer but not listed, so the order of 10:08 comes first.
  EXPECT_EQ((*three)[0].DisplayNo, "R-no-display") << "no display number: the receipt number";
  EXPECT_EQ((*three)[1].DisplayNo, "R-empty-display") << "an empty display number: the receipt number";
  EXPECT_EQ((*three)[2].DisplayNo, "82");
  EXPECT_EQ((*three)[2].Status, "done");
  EXPECT_EQ((*three)[2].CreatedAt, "2026-03-14T10:06:00Z");
}

TEST_F(OrderStatusStore, PrintWarningsAreSetAndClearedOnTheBoard) {
  auto p = Sale("s2", "R-2");
  p.OrderType = "takeaway";
  WriteSale(p);
  ASSERT_TRUE(Apply("R-2", "new", "u-ann", "2026-03-14T10:01:00Z"));
  // Reads the list afresh on each call, so it shows the stamps as they stand at that moment. If
  // R-2 is missing it records a failure and answers an empty entry, which lets the checks after it
  // run.
  auto board = [&]() -> OrderListEntry {
    auto got = repo_.ListRecentOrders(ctx_, DB(), 0);
    EXPECT_TRUE(got) << got.error();
    for (const auto& o : got.value_or(std::vector<OrderListEntry>{})) {
      if (o.ReceiptNo == "R-2") return o;
    }
    ADD_FAILURE() << "R-2 is not on the board";
    return {};
  };
  // The two stamps and the status change have three different times, so columns swapped in the
  // query or its Scan would be noticed.
  ASSERT_TRUE(repo_.SetKitchenPrintFailed(ctx_, DB(), "R-2", "2026-03-14T10:02:00Z"));
  ASSERT_TRUE(ReceiptPrintRepo().SetReceiptPrintFailed(ctx_, DB(), "R-2", "2026-03-14T10:03:00Z"));
  auto warned = board();
  EXPECT_EQ(warned.KitchenPrintFailedAt, "2026-03-14T10:02:00Z");
  EXPECT_EQ(warned.ReceiptPrintFailedAt, "2026-03-14T10:03:00Z");
  EXPECT_EQ(warned.OrderType, "takeaway");
  EXPECT_EQ(warned.Status, "new");
  EXPECT_EQ(warned.StatusUpdatedAt, "2026-03-14T10:01:00Z");
  // Looks at R-1, the default receipt of Column, to show that the stamp went to one sale only.
  EXPECT_EQ(Column("kitchen_print_failed_at"), "(null)") << "another sale keeps no warning";

  ASSERT_TRUE(repo_.SetKitchenPrintFailed(ctx_, DB(), "R-2", ""));
  // Checked on the column itself, because the board shows NULL and empty text alike.
  EXPECT_EQ(Column("kitchen_print_failed_at", "R-2"), "(null)");
  auto cleared = board();
  EXPECT_EQ(cleared.KitchenPrintFailedAt, "");
  // The two print stamps are independent: clearing the kitchen's leaves the receipt's.
  EXPECT_EQ(cleared.ReceiptPrintFailedAt, "2026-03-14T10:03:00Z");
  EXPECT_TRUE(repo_.SetKitchenPrintFailed(ctx_, DB(), "R-404", "2026-03-14T10:02:00Z")) << "no sale: no error";
  // Setting or clearing a print stamp does not count as a status change, so its time stays at
  // 10:01.
  EXPECT_EQ(board().StatusUpdatedAt, "2026-03-14T10:01:00Z");
  auto fresh = repo_.ListRecentOrders(ctx_, DB(), 0);
  ASSERT_TRUE(fresh);
  auto r1 = std::find_if(fresh->begin(), fresh->end(), [](const auto& o) { return o.ReceiptNo == "R-1"; });
  ASSERT_NE(r1, fresh->end());
  // The column is NULL until the first change and the board's query turns that into empty text.
  // R-1 is listed all the same, as an unstarted order that has not lapsed.
  EXPECT_EQ(r1->StatusUpdatedAt, "") << "never changed";
  EXPECT_EQ(r1->Status, "");
}

TEST_F(OrderStatusStore, ReadsOnAnEndedTransactionFailWithTheirContext) {
  auto tx = DB().Begin(ctx_);
  ASSERT_TRUE(tx) << tx.error();
  // The Tx object outlives its commit and can still be passed as a Querier, which gives a simple
  // way to make every statement fail.
  ASSERT_TRUE(tx->Commit());
  auto list = repo_.ListOrderStatusEvents(ctx_, *tx, "R-1");
  ASSERT_FALSE(list);
  // Only the start is compared: the repo's own operation name is fixed, the rest is the database's
  // text.
  EXPECT_EQ(list.error().message().rfind("list order status events: ", 0), 0u) << list.error();
  auto latest = repo_.LatestOrderStatus(ctx_, *tx, "R-1");
  ASSERT_FALSE(latest);
  EXPECT_EQ(latest.error().message().rfind("latest order status: ", 0), 0u) << latest.error();
  auto board = repo_.ListRecentOrders(ctx_, *tx, 0);
  ASSERT_FALSE(board);
  EXPECT_EQ(board.error().message().rfind("list recent orders: ", 0), 0u) << board.error();
  // The write path wraps its error in the same way as the reads, with its own operation name.
  auto stamp = repo_.SetKitchenPrintFailed(ctx_, *tx, "R-1", kAt);
  ASSERT_FALSE(stamp);
  EXPECT_EQ(stamp.error().message().rfind("set kitchen print failed: ", 0), 0u) << stamp.error();
}

}  // namespace
}  // namespace cv::sales
