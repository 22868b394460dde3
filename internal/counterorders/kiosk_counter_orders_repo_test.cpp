/*
 * Runs the counter order repo against a real test store with the clock pinned, and checks both
 * what its calls return and what the tables hold afterwards. Tests set up settings, the number
 * pointer and older rows with direct SQL, then go through Create, DeleteHeld and
 * ConvertOpenToHeld, so the block arithmetic and the rollbacks show in stored rows. Failures are
 * provoked by real constraints and by triggers, not by mocks. The decoding of stored lines is
 * tested on its own, without a store.
 */
#include "internal/counterorders/kiosk_counter_orders_repo.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/text.h"
#include "internal/clock/clock.h"
#include "internal/dbtest/store_test.h"
#include "tests/support/times.h"

namespace cv::counterorders {
namespace {

using testsupport::At;

// Written in the form the repo stores, RFC 3339 UTC to the second, so CreatedAt can be compared
// with it directly.
constexpr std::string_view kNow = "2026-06-01T09:00:00Z";

// A row put in behind the repo's back. The default time lies two days before kNow, so a creation
// in the same test doesn't prune the row although it is held.
struct StoredOrder {
  std::string id;
  std::string display_no;
  std::string status = "held";
  std::string created_at = "2026-05-30T12:00:00Z";
};

// Rows C-lo .. C-hi of one status, each a minute younger than the one before,
// except `oldest`, which is older than all of them.
std::vector<StoredOrder> FullBlock(int lo, int hi, std::string status, int oldest) {
  std::vector<StoredOrder> out;
  for (int n = lo; n <= hi; ++n) {
    // The number doubles as minutes after midnight: 7 gives 00:07 and 99 gives 01:39. The oldest
    // row is dated 31 days before kNow, well inside the 90 days; if it were pruned, its number
    // would come free for another reason than the one under test.
    std::string at = n == oldest ? "2026-05-01T00:00:00Z" : fmt::format("2026-05-30T{:02}:{:02}:00Z", n / 60, n % 60);
    out.push_back({fmt::format("k-{}", n), fmt::format("C-{}", n), status, at});
  }
  return out;
}

class CounterOrders : public dbtest::StoreTest {
 protected:
  void Setting(std::string_view key, std::string_view value) {
    Exec("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)", key, value);
  }
  void Store(const StoredOrder& o) {
    // Leaves number_series alone, so a stored number counts as in use but not as the last one
    // issued. '[]' is the smallest text that still reads as lines.
    Exec("INSERT INTO kiosk_counter_orders (id, display_no, lines_json, status, created_at) VALUES (?, ?, '[]', ?, ?)",
         o.id, o.display_no, o.status, o.created_at);
  }
  // Sets the last number issued, not the next one: after Pointer(98) the main till draws C-99.
  void Pointer(int64_t last) {
    Exec("INSERT OR REPLACE INTO number_series (kind, series, last, period) VALUES ('counter_order', '', ?, '')", last);
  }
  std::string Series() { return Text("SELECT last FROM number_series WHERE kind = 'counter_order' AND series = ''"); }
  void Table(std::string_view id, std::string_view label) {
    Exec("INSERT INTO tables (id, label, created_at, updated_at) VALUES (?, ?, '', '')", id, label);
  }
  // The empty default id makes Create assign a UUID, so one test can create several orders without
  // clashing on the id.
  KioskCounterOrder Order(std::string id = "", std::string status = "held") {
    return KioskCounterOrder{.ID = std::move(id),
                             .OrderType = "takeaway",
                             .Status = std::move(status),
                             .Lines = {{.Name = "Flat white", .Qty = 2, .Modifiers = {"Oat milk"}}}};
  }
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and don't
  // compile in a function that returns one. "(error)" equals no display number, so the caller's
  // comparison fails too.
  std::string CreateNumber() {
    auto r = repo_.Create(ctx_, DB(), Order());
    EXPECT_TRUE(r) << r.error();
    return r ? r->DisplayNo : "(error)";
  }

  // Lasts as long as the fixture, so created_at, updated_at and the prune cutoff all come from the
  // same instant.
  clock::ScopedPin pin_{At(kNow)};
  KioskCounterOrdersRepo repo_;
};

TEST_F(CounterOrders, NumbersComeFromTheTillsOwnBlock) {
  // In a lane the pointer leads: lane 2 starts at (2 - 1) * 100 = 100, and lane 3 goes from 299
  // back to 200. Pointer 57 lies outside lane 2's 100 to 199, so the largest number there, 150,
  // gives 151; C-160~4 was given up and doesn't count. Under a text prefix the rows lead: C-X9Z-7
  // gives 8. There C-A_B-3~9 still counts as 3, while C-AXB-50 and c-a_b-60 would match only if
  // "_" were a wildcard or letter case were ignored.
  struct Case {
    std::string name;
    std::string prefix;                // "sync.receipt_prefix"
    // Both are needed for numbering under the id. "ab-12cd-ef99" upper-cases to AB12CDEF99 and is
    // cut to AB12CD; "--" has no letter or digit, so that till stays in the main lane and starts
    // at C-1.
    std::string primary_url, till_id;  // a till that follows a main till
    std::optional<int64_t> pointer;
    std::vector<StoredOrder> rows;
    std::vector<std::string> want;
    // In the block full of open orders this stays at 10: C-100 lies outside 1 to 99 and must not
    // move the pointer. The cases numbered under a prefix leave it unchecked.
    std::string want_series;  // "" to skip
    // A row whose number was given up: its id and the number it had.
    std::optional<std::pair<std::string, std::string>> renamed;
  } cases[] = {
      {"main till starts at C-1", "1-", "", "", {}, {}, {"C-1", "C-2"}, "2"},
      {"a main till from before prefixes numbers the same", "", "", "", {}, {}, {"C-1"}, "1"},
      {"after C-99 comes C-1 again", "1-", "", "", 98, {}, {"C-99", "C-1"}, "1"},
      {"a number in use is skipped", "1-", "", "", 1, {{"k-2", "C-2", "open"}}, {"C-3"}, "3"},
      {"lane 2 runs from C-100", "2-", "", "", {}, {}, {"C-100", "C-101"}, "101"},
      {"lane 3 with a T prefix wraps within C-200..C-299", "T3-", "", "", 298, {}, {"C-299", "C-200"}, "200"},
      {"a pointer outside the block gives way to the block's largest number",
       "2-",
       "",
       "",
       57,
       {{"k-1", "C-150", "held"}, {"k-2", "C-57", "held"}, {"k-3", "C-160~4", "held"}},
       {"C-151"},
       "151"},
      {"a full block takes the number of its oldest held order",
       "1-",
       "",
       "",
       10,
       FullBlock(1, 99, "held", 40),
       {"C-40"},
       "40",
       std::pair{std::string("k-40"), std::string("C-40")}},
      {"a block held only by open orders numbers past it", "1-", "", "", 10, FullBlock(1, 99, "open", 40), {"C-100"},
       "10"},
      {"a prefix that is no lane numbers after it", "X9Z-", "", "", {}, {{"k-1", "C-X9Z-7"}}, {"C-X9Z-8", "C-X9Z-9"}, ""},
      {"prefixed numbering matches the base exactly, not as a pattern",
       "A_B-",
       "",
       "",
       {},
       {{"k-1", "C-AXB-50"}, {"k-2", "c-a_b-60"}, {"k-3", "C-A_B-3~9"}},
       {"C-A_B-4"},
       ""},
      {"a till following a main till without a prefix numbers under its id",
       "",
       "https://main.local:8080",
       "ab-12cd-ef99",
       {},
       {},
       {"C-AB12CD-1", "C-AB12CD-2"},
       ""},
      {"a main url without a till id numbers in the lane", "", " https://main.local ", "--", {}, {}, {"C-1"}, "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store for each case, since the settings, pointer and rows of one case would change the
    // numbers drawn in the next.
    fx_ = dbtest::FreshDB::MustMake();
    Setting("sync.receipt_prefix", c.prefix);
    if (!c.primary_url.empty()) Setting("sync.primary_url", c.primary_url);
    if (!c.till_id.empty()) Setting("sync.till_id", c.till_id);
    if (c.pointer) Pointer(*c.pointer);
    for (const auto& r : c.rows) Store(r);
    // The order of the wanted numbers matters: each creation leaves its row and pointer behind for
    // the next one.
    for (const auto& want : c.want) {
      EXPECT_EQ(CreateNumber(), want);
    }
    if (!c.want_series.empty()) {
      EXPECT_EQ(Series(), c.want_series);
    }
    if (c.renamed) {
      // The rowid keeps the replaced number unique. The rows go into an empty table in order, so
      // k-40 ends as C-40~40, which frees C-40 for the new order.
      EXPECT_EQ(Count("SELECT count(*) FROM kiosk_counter_orders WHERE id = ? AND display_no = ? || '~' || rowid",
                      c.renamed->first, c.renamed->second),
                1)
          << "the given-up number stays readable before its tilde";
    }
  }
}

// Another writer taking the number between the draw and the insert: the
// trigger puts a row with the same number in first, within the same statement.
TEST_F(CounterOrders, ANumberTakenAtInsertIsSkippedForTheNextFreeOne) {
  Setting("sync.receipt_prefix", "1-");
  Pointer(2);
  // The failed insert also undoes the row the trigger added, so on the second draw C-3 looks free
  // again. Only the list of numbers already found taken moves Create on to C-4. The 'other-' test
  // keeps the trigger from firing on its own row.
  Exec(
      "CREATE TRIGGER clash BEFORE INSERT ON kiosk_counter_orders WHEN NEW.display_no = 'C-3' AND NEW.id NOT LIKE "
      "'other-%' BEGIN INSERT INTO kiosk_counter_orders (id, display_no, lines_json, created_at) "
      "VALUES ('other-' || NEW.id, NEW.display_no, '[]', NEW.created_at); END");
  EXPECT_EQ(CreateNumber(), "C-4");
  EXPECT_EQ(Series(), "4");
  EXPECT_EQ(Count("SELECT count(*) FROM kiosk_counter_orders"), 1);
}

TEST_F(CounterOrders, WhenEveryNumberIsTakenAtInsertNothingIsRecorded) {
  Setting("sync.receipt_prefix", "1-");
  Pointer(7);
  // Here the trigger clashes on whatever number is tried, so Create goes through as many tries as
  // the block holds, 99 for the main till, and gives up.
  Exec(
      "CREATE TRIGGER clash BEFORE INSERT ON kiosk_counter_orders WHEN NEW.id NOT LIKE 'other-%' BEGIN "
      "INSERT INTO kiosk_counter_orders (id, display_no, lines_json, created_at) "
      "VALUES ('other-' || NEW.id, NEW.display_no, '[]', NEW.created_at); END");
  auto r = repo_.Create(ctx_, DB(), Order("hold-1"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrNoFreeDisplayNo)) << r.error();
  // rfind with position 0 can match only at the start, so this is a prefix test. The sentinel must
  // stay findable under the wrapping text.
  EXPECT_EQ(r.error().message().rfind("insert counter order: ", 0), 0u) << r.error();
  EXPECT_EQ(Count("SELECT count(*) FROM kiosk_counter_orders"), 0);
  EXPECT_EQ(Series(), "7") << "no number was used";
}

TEST_F(CounterOrders, AClashOnTheGuestOrderIsFinalAndCostsNoNumber) {
  Setting("sync.receipt_prefix", "1-");
  KioskCounterOrder first = Order("hold-1");
  // Stored trimmed, otherwise "g-77" below would be a different guest order and wouldn't clash.
  first.GuestOrderID = " g-77 ";
  ASSERT_TRUE(repo_.Create(ctx_, DB(), first));
  KioskCounterOrder again = Order("hold-2");
  again.GuestOrderID = "g-77";
  auto r = repo_.Create(ctx_, DB(), again);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("insert counter order: ", 0), 0u) << r.error();
  // Both clashes are unique index failures, but only one on the display number may be retried;
  // another number wouldn't help here.
  EXPECT_FALSE(Is(r.error(), ErrNoFreeDisplayNo));
  // The second creation had drawn 2, and its rollback put the pointer back to 1, so the next order
  // gets C-2 without a gap.
  EXPECT_EQ(Series(), "1");
  EXPECT_EQ(CreateNumber(), "C-2");

  auto found = repo_.FindByGuestOrderID(ctx_, DB(), "  g-77");
  ASSERT_TRUE(found && *found) << (found ? "not found" : found.error().message());
  EXPECT_EQ((*found)->ID, "hold-1");
  EXPECT_EQ((*found)->GuestOrderID, "g-77");
  // By now the store also holds an order without a guest order id. A blank search must not find
  // that one.
  for (std::string_view none : {"", "   ", "g-78"}) {
    auto miss = repo_.FindByGuestOrderID(ctx_, DB(), none);
    ASSERT_TRUE(miss) << miss.error();
    EXPECT_FALSE(*miss) << Quote(none);
  }
}

TEST_F(CounterOrders, CreateStoresTheOrderAsGivenAndReadsItBack) {
  Table("t4", "Table 4");
  KioskCounterOrder o = Order("  ", "");
  o.TableID = "t4";
  o.Lines.push_back({.Name = "Croissant", .Qty = 0.5});
  auto made = repo_.Create(ctx_, DB(), o);
  ASSERT_TRUE(made) << made.error();
  // 32 hex digits and 4 hyphens.
  EXPECT_EQ(made->ID.size(), 36u) << "a blank id gets a UUID";
  EXPECT_EQ(made->Status, "open") << "anything but exactly \"held\" is open";
  EXPECT_EQ(made->CreatedAt, kNow);
  EXPECT_EQ(Text("SELECT lines_json FROM kiosk_counter_orders"),
            R"([{"Name":"Flat white","Qty":2,"Modifiers":["Oat milk"]},{"Name":"Croissant","Qty":0.5,"Modifiers":null}])");
  EXPECT_EQ(Text("SELECT guest_order_id FROM kiosk_counter_orders"), "(null)");

  auto open = repo_.ListOpen(ctx_, DB());
  ASSERT_TRUE(open) << open.error();
  ASSERT_EQ(open->size(), 1u);
  KioskCounterOrder want = *made;
  // Create doesn't fill the label, so it is the one field in which its answer differs from the row
  // read back.
  want.TableLabel = "Table 4";
  EXPECT_EQ(open->front(), want);
  auto got = repo_.Get(ctx_, DB(), made->ID);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, want);
  auto none = repo_.Get(ctx_, DB(), "nope");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  KioskCounterOrder bad = Order("hold-x");
  bad.TableID = "no-such-table";
  auto r = repo_.Create(ctx_, DB(), bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("insert counter order: ", 0), 0u) << r.error();
}

TEST_F(CounterOrders, ACreationPrunesHeldOrdersOlderThanNinetyDays) {
  Setting("sync.receipt_prefix", "1-");
  // Counting back 90 days from 1 June 09:00 takes 31 for May, 30 for April and 29 in March, which
  // gives 3 March 09:00. The comparison is strict: a row of exactly that second stays.
  Store({"held-old", "C-50", "held", "2026-03-02T08:59:59Z"});   // 90 days and a second before now
  Store({"held-edge", "C-51", "held", "2026-03-03T09:00:00Z"});  // exactly 90 days
  Store({"open-old", "C-52", "open", "2025-01-01T00:00:00Z"});
  Table("t1", "T1");

  KioskCounterOrder failing = Order("hold-f");
  failing.TableID = "missing";
  ASSERT_FALSE(repo_.Create(ctx_, DB(), failing));
  EXPECT_EQ(Count("SELECT count(*) FROM kiosk_counter_orders WHERE id = 'held-old'"), 1) << "a failed creation prunes nothing";

  ASSERT_TRUE(repo_.Create(ctx_, DB(), Order("hold-1")));
  // The open order is by far the oldest and still stays, as age removes only held rows. The inner
  // ORDER BY fixes the order of the joined ids.
  EXPECT_EQ(Text("SELECT group_concat(id, ',') FROM (SELECT id FROM kiosk_counter_orders ORDER BY id)"),
            "held-edge,hold-1,open-old");
}

TEST_F(CounterOrders, DeleteHeldGivesTheLastNumberBack) {
  Setting("sync.receipt_prefix", "1-");
  // These draw C-1, C-2 and C-3, so the pointer ends on the open order's number, and deleting
  // hold-a (C-1) can't move it.
  auto a = repo_.Create(ctx_, DB(), Order("hold-a"));
  auto b = repo_.Create(ctx_, DB(), Order("hold-b"));
  auto open = repo_.Create(ctx_, DB(), Order("open-c", "open"));
  ASSERT_TRUE(a && b && open);

  ASSERT_TRUE(repo_.DeleteHeld(ctx_, DB(), "open-c"));
  EXPECT_EQ(Count("SELECT count(*) FROM kiosk_counter_orders WHERE id = 'open-c'"), 1) << "open rows stay";
  ASSERT_TRUE(repo_.DeleteHeld(ctx_, DB(), "no-such-order"));
  ASSERT_TRUE(repo_.DeleteHeld(ctx_, DB(), "hold-a"));
  EXPECT_EQ(Series(), "3") << "an older number only becomes free";

  ASSERT_TRUE(repo_.Create(ctx_, DB(), Order("hold-d")));  // C-4
  ASSERT_TRUE(repo_.DeleteHeld(ctx_, DB(), "hold-d"));
  EXPECT_EQ(Series(), "3");
  EXPECT_EQ(CreateNumber(), "C-4") << "the last number comes back";
}

TEST_F(CounterOrders, ConvertOpenToHeldWritesBothOrNeither) {
  Table("t2", "Table 2");
  KioskCounterOrder o = Order("hold-open", "open");
  o.TableID = "t2";
  ASSERT_TRUE(repo_.Create(ctx_, DB(), o));
  ASSERT_TRUE(repo_.Create(ctx_, DB(), Order("hold-held", "held")));
  heldsales::HeldSale held{.ID = "hold-open", .Label = "C-1 · Takeaway", .TotalMinor = 780, .LineCount = 2,
                           .Payload = R"({"lines":[]})", .TableID = "t2", .CreatedAt = "2026-06-01T08:30:00Z"};
  auto status = [&](std::string_view id) {
    return Text("SELECT status FROM kiosk_counter_orders WHERE id = ?", id);
  };

  // Separates the two ways of not converting: an error when the held sale can't be written, and a
  // plain false when no open order has the id.
  struct Case {
    std::string name;
    std::function<void(heldsales::HeldSale&)> change;
    bool want_ok, want_converted;
  } refusals[] = {
      {"a held sale already under the id", [&](heldsales::HeldSale&) {
         // The payload '{}' marks this row as the test's own, so the count below can leave it out
         // and see only what the conversion wrote.
         Exec("INSERT INTO held_sales (id, payload) VALUES ('hold-open', '{}')");
       }, false, false},
      {"a table that does not exist", [](heldsales::HeldSale& h) { h.TableID = "gone"; }, false, false},
      {"a creation time that is no time", [](heldsales::HeldSale& h) { h.CreatedAt = "yesterday"; }, false, false},
      {"an order that is already held", [](heldsales::HeldSale& h) { h.ID = "hold-held"; }, true, false},
      {"no such order", [](heldsales::HeldSale& h) { h.ID = "nope"; }, true, false},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    heldsales::HeldSale h = held;
    c.change(h);
    auto r = repo_.ConvertOpenToHeld(ctx_, DB(), h);
    EXPECT_EQ(static_cast<bool>(r), c.want_ok) << (r ? "" : r.error().message());
    if (r) {
      EXPECT_EQ(*r, c.want_converted);
    }
    // Also holds for the cases that fail on the held sale: the change of status must be taken back
    // with it.
    EXPECT_EQ(status("hold-open"), "open");
    EXPECT_EQ(Count("SELECT count(*) FROM held_sales WHERE id = ? AND payload <> '{}'", h.ID), 0);
    // Clears the planted held sale; left in place, it would make the successful conversion at the
    // end fail on its id.
    Exec("DELETE FROM held_sales");
  }

  // Inside a caller's transaction a refusal leaves the caller's work alone.
  {
    // The repo gets a transaction here, so it may undo only its own part. That the commit still
    // works and the setting is kept shows the caller's transaction survived the error.
    auto tx = DB().Begin(ctx_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec(ctx_, "INSERT INTO settings (key, value) VALUES ('caller', 'kept')"));
    heldsales::HeldSale h = held;
    h.TableID = "gone";
    ASSERT_FALSE(repo_.ConvertOpenToHeld(ctx_, *tx, h));
    ASSERT_TRUE(tx->Commit());
    EXPECT_EQ(Text("SELECT value FROM settings WHERE key = 'caller'"), "kept");
    EXPECT_EQ(status("hold-open"), "open");
  }

  auto r = repo_.ConvertOpenToHeld(ctx_, DB(), held);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(*r);
  EXPECT_EQ(status("hold-open"), "held");
  // The given 08:30:00Z comes out with a space and no "Z", the held sales' time form, while
  // updated_at is the pinned now.
  EXPECT_EQ(Text("SELECT created_at || '|' || updated_at || '|' || primary_synced || '|' || table_id || '|' || "
                 "total_minor FROM held_sales WHERE id = 'hold-open'"),
            "2026-06-01 08:30:00|2026-06-01 09:00:00|0|t2|780");
  // With no open row left the call stops before the insert, which would otherwise fail on the
  // existing held sale.
  auto again = repo_.ConvertOpenToHeld(ctx_, DB(), held);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again) << "two cashiers opening one order convert it once";
}

// Quantity texts are tried as they stand first, then with the comma as decimal point, so "0,25"
// becomes 0.25. The error texts are compared whole, because the inner message must come through
// behind the outer one.
TEST(CounterOrderLines, ReadEveryStoredForm) {
  struct Case {
    std::string name;
    std::string json;
    std::vector<KioskCounterOrderLine> want;
    std::string want_error;  // "" when it reads
  } cases[] = {
      {"numbers and lists", R"([{"Name":"Tea","Qty":1.5,"Modifiers":["Lemon","No sugar"]}])",
       {{"Tea", 1.5, {"Lemon", "No sugar"}}}, ""},
      {"member names in any case", R"([{"name":"Tea","QTY":2,"modifiers":null}])", {{"Tea", 2, {}}}, ""},
      {"a quantity as text", R"([{"Name":"Tea","Qty":" 3 "}])", {{"Tea", 3, {}}}, ""},
      {"a quantity with a decimal comma", R"([{"Name":"Cheese","Qty":"0,25"}])", {{"Cheese", 0.25, {}}}, ""},
      {"no or a null quantity", R"([{"Name":"A"},{"Name":"B","Qty":null}])", {{"A", 0, {}}, {"B", 0, {}}}, ""},
      {"no lines", "null", {}, ""},
      {"a quantity text that is no number", R"([{"Name":"Tea","Qty":"two"}])", {},
       R"(unmarshal counter order lines: parse legacy string counter order line qty "two": invalid syntax)"},
      {"a quantity that is neither", R"([{"Name":"Tea","Qty":true}])", {},
       "unmarshal counter order lines: unmarshal counter order line qty true: not a number or a text"},
      {"not JSON", "[{", {}, "unmarshal counter order lines: not valid JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decodeCounterOrderLines(c.json);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.want_error);
      continue;
    }
    ASSERT_TRUE(got) << got.error();
    // Exact comparison of the quantities works because 1.5, 0.25 and the whole numbers have exact
    // binary forms.
    EXPECT_EQ(*got, c.want);
  }
}

TEST_F(CounterOrders, AnUnreadableLineFailsTheRead) {
  // Stored directly, since Create writes quantities as numbers and couldn't produce this text. The
  // row is open so that ListOpen reaches it; the list must fail as a whole rather than drop the
  // order.
  Exec("INSERT INTO kiosk_counter_orders (id, display_no, lines_json, status, created_at) "
       "VALUES ('k', 'C-1', '[{\"Name\":\"Tea\",\"Qty\":\"x\"}]', 'open', ?)",
       kNow);
  auto list = repo_.ListOpen(ctx_, DB());
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message().rfind("unmarshal counter order lines: ", 0), 0u) << list.error();
  ASSERT_FALSE(repo_.Get(ctx_, DB(), "k"));
}

}  // namespace
}  // namespace cv::counterorders
