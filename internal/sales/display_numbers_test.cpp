/*
 * Draws display numbers against a real test database and checks which number comes out. The
 * fixture's helpers write closes, sales, returns, kiosk orders and the stored pointer straight
 * into the tables, and Next() then draws through SalesRepo. A draw stores its number as the new
 * pointer, so the order of draws within a test matters. The clock is pinned, because whether an
 * unstarted order still holds its number depends on its age. Tests that run several cases swap in
 * a new database for each and must add the items again.
 */
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/clock/clock.h"
#include "internal/dbtest/store_test.h"
#include "internal/sales/order_status_repo.h"
#include "internal/sales/sales_internal.h"
#include "internal/sales/sales_repo.h"

namespace cv::sales {
namespace {

// Written in the database's own time form, while most sales here use RFC 3339. Sales are compared
// with it through datetime(), but a pointer's period is compared as plain text, so Pointer() needs
// exactly this string to count as current.
constexpr std::string_view kClose = "2026-03-14 22:00:00";
// A pointer stamped with this close is out of date once kClose is on file, and the next draw
// restarts the block.
constexpr std::string_view kEarlierClose = "2026-03-13 22:00:00";

// An order as the numbering sees it: one coffee (or a gift voucher) and
// what happened to it since.
struct StoredSale {
  std::string display_no;
  std::string created_at;
  // An empty status means not started yet and holds the number for 12 hours only; a "preparing"
  // order from two days back still holds it.
  std::string order_status = "collected";  // anything but "collected" or "cancelled" holds the number
  // Empty leaves a plain sale of two coffees.
  std::string then = "";  // "refunded", "refunded in part", "voided", "voucher only", "voucher and coffee"
};

// The clock of every case: the afternoon after the close of kClose.
constexpr std::string_view kNow = "2026-03-15T12:00:00Z";

class DisplayNumbers : public dbtest::StoreTest {
 protected:
  void SetUp() override {
    dbtest::StoreTest::SetUp();
    Items();
  }
  // Has to run before Store(), whose lines name these two items. The item type 'gift_voucher' is
  // what sets the voucher apart from something the kitchen makes.
  void Items() {
    Exec("INSERT INTO items (id, name, base_price, item_type) VALUES ('coffee', 'Coffee', 300, 'standard'), "
         "('voucher', 'Gift voucher', 2000, 'gift_voucher')");
  }
  void Setting(std::string_view key, std::string_view value) {
    ASSERT_TRUE(DB().Exec(ctx_, "INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)", key, value));
  }
  // The one string serves as id, period and created_at. The draw reads created_at back and stores
  // it as the pointer's period.
  void Close(std::string_view at) {
    ASSERT_TRUE(DB().Exec(ctx_,
                          "INSERT INTO report_archive (id, kind, period, content_json, created_at) "
                          "VALUES (?1, 'eod', ?1, '{}', ?1)",
                          at));
  }
  // Only the item and the quantity carry meaning: the amounts stay at 300 whatever the quantity,
  // so no test should rely on them.
  void Line(std::string_view sale, int no, std::string_view item, double qty) {
    Exec("INSERT INTO sale_lines (id, sale_id, line_no, item_id, name_snapshot, quantity, unit_price, tax_rate_bp, "
         "tax_amount, total_before_tax, total_after_tax) VALUES (?1 || '-' || ?2, ?1, ?2, ?3, ?3, ?4, 300, 0, 0, 300, "
         "300)",
         sale, no, item, qty);
  }
  // Ids run s001, s002 and so on from sales_ and double as receipt numbers; the returns of s001
  // are s001-r1 and s001-r2.
  void Store(const StoredSale& s) {
    int n = ++sales_;
    std::string id = fmt::format("s{:03}", n);
    ASSERT_TRUE(DB().Exec(ctx_,
                          "INSERT INTO sales (id, receipt_no, subtotal, total, created_at, display_no, order_status) "
                          "VALUES (?1, ?1, 100, 100, ?2, ?3, ?4)",
                          id, s.created_at, s.display_no, s.order_status));
    if (s.then == "voucher only") {
      Line(id, 1, "voucher", 1);
      return;
    }
    // Two cups, so that one returned cup leaves something to make and two leave nothing.
    Line(id, 1, "coffee", 2);
    if (s.then == "voucher and coffee") Line(id, 2, "voucher", 1);
    if (s.then == "voided") Exec("UPDATE sales SET status = 'voided' WHERE id = ?", id);
    if (s.then == "refunded" || s.then == "refunded in part") {
      // Two returns, as a shop refunds one cup at a time.
      for (int r = 1; r <= (s.then == "refunded" ? 2 : 1); ++r) {
        std::string ret = fmt::format("{}-r{}", id, r);
        // A return is a sale of its own. It is stored without a display number, so it does not
        // become the newest carrier of the number it refunds.
        Exec("INSERT INTO sales (id, receipt_no, subtotal, total, created_at, sale_type) "
             "VALUES (?1, ?1, -300, -300, ?2, 'return')",
             ret, s.created_at);
        // The link is what ties the returned cup to its order; without it the original would still
        // look unrefunded.
        Exec("INSERT INTO sale_links (id, sale_id, original_sale_id) VALUES (?1, ?1, ?2)", ret, id);
        Line(ret, 1, "coffee", 1);
      }
    }
  }
  // A plain insert into a table that is unique by kind and series, so it works once per database
  // and only before the first draw. Later changes need an UPDATE.
  void Pointer(int64_t last, std::string_view period) {
    ASSERT_TRUE(DB().Exec(ctx_, "INSERT INTO number_series (kind, series, last, period) VALUES ('order', '', ?, ?)",
                          last, period));
  }
  // The kiosk's counter orders, as far as the skip reads them.
  void KioskOrder(std::string_view display_no, std::string_view status) {
    // The old fixed date shows that a held counter order keeps its number by status alone,
    // whatever its age. The display number is passed with its "C-".
    ASSERT_TRUE(DB().Exec(ctx_,
                          "INSERT INTO kiosk_counter_orders (id, display_no, lines_json, status, created_at) "
                          "VALUES ('k-' || ?1, ?1, '[]', ?2, '2026-01-01 08:00:00')",
                          display_no, status));
  }
  // Moves the stored pointer, so two calls in a row give different numbers. On failure it returns
  // a text that no case expects, so the comparison fails as well.
  std::string Next() {
    auto r = SalesRepo().NextDisplayNo(ctx_, DB());
    EXPECT_TRUE(r) << r.error();
    return r.value_or("(error)");
  }

  // A member, so the clock stays pinned for the whole test. Twelve hours before this noon is
  // midnight, the edge that the lapse cases are built around.
  clock::ScopedPin pin_{ParseRFC3339(kNow)->time};
  // Goes back to 0 with each new database, so that ids start at s001 again.
  int sales_ = 0;
};

// Each case sets up a till and draws as many numbers as it lists. A wrap, worked through: from 99
// in the block 1 to 99, the first candidate is 1 + (99 - 1 + 1) % 99 = 1. For till 2 a pointer of
// 57 lies below its block, so the start becomes 99 and the first candidate is 100.
TEST_F(DisplayNumbers, NextNumber) {
  struct Case {
    std::string name;
    std::string prefix;
    std::string scheme;               // "sale.display_no_scheme", "" for none
    std::vector<std::string> closes;  // end-of-day reports' created_at
    // Last number and period. Without a pointer the draw starts from the highest number among the
    // period's sales in the till's block: 201 and 205 for till 3 lead to 206.
    std::optional<std::pair<int64_t, std::string>> pointer;
    std::vector<StoredSale> sales;
    std::vector<std::string> kiosk_held;  // counter orders held
    // Drawn one after another without storing a sale in between, so only the pointer moves them
    // on. From 11, with 12, 13, 15 and 16 held, the draws give 14 and then 17.
    std::vector<std::string> want;
  } cases[] = {
      {"fresh main till", "", "", {}, {}, {}, {}, {"1", "2"}},
      {"first sale after a close restarts the block",
       "1-",
       "",
       {std::string(kEarlierClose), std::string(kClose)},
       std::pair{int64_t{57}, std::string(kEarlierClose)},
       {},
       {},
       {"1"}},
      {"a stated scheme other than lifetime restarts too",
       "",
       "trading_period_reset",
       {std::string(kClose)},
       std::pair{int64_t{57}, std::string(kEarlierClose)},
       {},
       {},
       {"1"}},
      {"the pointer moves on within one period",
       "",
       "",
       {std::string(kClose)},
       std::pair{int64_t{57}, std::string(kClose)},
       {},
       {},
       {"58", "59"}},
      {"till 3 seeds from its sales since the close",
       "3-",
       "",
       {std::string(kClose)},
       {},
       {{"201", "2026-03-15T09:00:00Z"},
        {"205", "2026-03-15T09:30:00Z"},
        {"250", "2026-03-14T10:00:00Z"},  // before the close
        {"105", "2026-03-15T09:40:00Z"},  // till 2's block
        {"C-9", "2026-03-15T09:45:00Z"}},
       {},
       {"206"}},
      {"T3- is till 3 too", "T3-", "", {}, {}, {}, {}, {"200"}},
      {"a late sale in the database's own time form counts after the close",
       "",
       "",
       {std::string(kClose)},
       {},
       {{"7", "2026-03-14 23:00:00"}},
       {},
       {"8"}},
      {"main till wraps from 99 to 1, not into till 2's block",
       "",
       "",
       {},
       std::pair{int64_t{99}, std::string()},
       {},
       {},
       {"1"}},
      {"till 2 wraps within 100-199", "2-", "", {}, std::pair{int64_t{199}, std::string()}, {}, {}, {"100"}},
      {"a pointer outside the block starts it again",
       "2-",
       "lifetime_no_reset",
       {},
       std::pair{int64_t{57}, std::string()},
       {},
       {},
       {"100"}},
      {"numbers on open orders are skipped",
       "",
       "",
       {std::string(kClose)},
       std::pair{int64_t{11}, std::string(kClose)},
       {{"12", "2026-03-15T09:00:00Z", "new"},
        {"13", "2026-03-15T09:01:00Z", "preparing"},
        {"14", "2026-03-15T09:02:00Z"},
        {"15", "2026-03-15T09:03:00Z", "ready"},
        {"16", "2026-03-15T09:04:00Z", ""}},  // paid, the kitchen has not started it yet
       {},
       {"14", "17"}},
      {"an order still open from before the close keeps its number",
       "",
       "",
       {std::string(kClose)},
       std::pair{int64_t{0}, std::string(kClose)},
       {{"1", "2026-03-14T20:00:00Z", "preparing"}, {"2", "2026-03-14T12:00:00Z", "new"}},
       {},
       {"3"}},
      {"lifetime numbering does not restart at a close",
       "",
       "lifetime_no_reset",
       {std::string(kClose)},
       std::pair{int64_t{57}, std::string()},
       {},
       {},
       {"58"}},
      {"lifetime numbering cycles through the main till's block",
       "",
       "lifetime_no_reset",
       {std::string(kClose)},
       std::pair{int64_t{98}, std::string()},
       {},
       {},
       {"99", "1"}},
      {"a kiosk counter order held as C-7 keeps 7",
       "",
       "",
       {},
       std::pair{int64_t{6}, std::string()},
       {},
       {"C-7"},
       {"8"}},
      {"an unknown lane numbers after its own prefix",
       "X9-",
       "",
       {std::string(kClose)},
       {},
       {{"X9-1", "2026-03-15T09:00:00Z"},
        {"X9-4", "2026-03-15T09:10:00Z"},
        {"x9-7", "2026-03-15T09:20:00Z"},    // another case is another prefix
        {"X9-9", "2026-03-14T09:00:00Z"}},  // before the close
       {},
       {"X9-5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fx = dbtest::FreshDB::MustMake();
    // The new database goes into fx_, and the previous one is dropped with the local fx at the end
    // of the pass.
    std::swap(fx_, fx);
    sales_ = 0;
    Exec("INSERT INTO items (id, name, base_price) VALUES ('item-1', 'Item one', 100)");
    Items();
    // An empty prefix or scheme writes no row, so these cases also cover a missing setting.
    if (!c.prefix.empty()) Setting("sync.receipt_prefix", c.prefix);
    if (!c.scheme.empty()) Setting("sale.display_no_scheme", c.scheme);
    for (const auto& at : c.closes) Close(at);
    if (c.pointer) Pointer(c.pointer->first, c.pointer->second);
    for (const auto& s : c.sales) Store(s);
    for (const auto& k : c.kiosk_held) KioskOrder(k, "held");
    for (const auto& want : c.want) EXPECT_EQ(Next(), want);
  }
}

// Whether the order on 12 keeps 12 from the next sale (the pointer at 11):
// only an order still to be made does.
TEST_F(DisplayNumbers, OnlyAnOrderStillToMakeHoldsItsNumber) {
  // The first candidate is 12, so a want of "12" means the order let go of it and "13" means it
  // was skipped. An unstarted order from 23:59:59 is 12 hours and one second old at noon and has
  // lapsed; one from 00:00:01 has not.
  struct Case {
    std::string name;
    std::vector<StoredSale> sales;
    std::string want;
  } cases[] = {
      {"a free number", {}, "12"},
      {"paid this morning, not started yet", {{"12", "2026-03-15T09:00:00Z", ""}}, "13"},
      {"new", {{"12", "2026-03-15T09:00:00Z", "new"}}, "13"},
      {"ready", {{"12", "2026-03-15T09:00:00Z", "ready"}}, "13"},
      {"collected", {{"12", "2026-03-15T09:00:00Z", "collected"}}, "12"},
      {"cancelled", {{"12", "2026-03-15T09:00:00Z", "cancelled"}}, "12"},
      {"refunded in full", {{"12", "2026-03-15T09:00:00Z", "", "refunded"}}, "12"},
      {"one of two cups refunded", {{"12", "2026-03-15T09:00:00Z", "preparing", "refunded in part"}}, "13"},
      {"voided", {{"12", "2026-03-15T09:00:00Z", "", "voided"}}, "12"},
      {"a gift voucher alone has nothing to make", {{"12", "2026-03-15T09:00:00Z", "", "voucher only"}}, "12"},
      {"a voucher beside a coffee", {{"12", "2026-03-15T09:00:00Z", "", "voucher and coffee"}}, "13"},
      {"not started for more than 12 hours", {{"12", "2026-03-14T23:59:59Z", ""}}, "12"},
      {"not started for just under 12 hours", {{"12", "2026-03-15T00:00:01Z", ""}}, "13"},
      {"preparing since before the close", {{"12", "2026-03-13T09:00:00Z", "preparing"}}, "13"},
      {"the number went on to a newer order, since collected",
       {{"12", "2026-03-15T08:00:00Z", "preparing"}, {"12", "2026-03-15T09:00:00Z", "collected"}},
       "12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fx = dbtest::FreshDB::MustMake();
    std::swap(fx_, fx);
    sales_ = 0;
    Items();
    Close(kClose);
    // The period must match the close above. With any other text the block would restart and the
    // draw would give 1, telling nothing about 12.
    Pointer(11, kClose);
    for (const auto& s : c.sales) Store(s);
    EXPECT_EQ(Next(), c.want);
  }
}

// Two tills of one shop draw from blocks that never meet, each skipping its
// own open orders: fifty orders on each, all still open, fifty numbers each.
TEST_F(DisplayNumbers, TwoTillsNeverShareANumber) {
  // Shared by both tills. Each has its own database, so only this set can show a number drawn by
  // both.
  std::set<std::string> drawn;
  for (std::string prefix : {"1-", "2-"}) {
    auto fx = dbtest::FreshDB::MustMake();
    std::swap(fx_, fx);
    sales_ = 0;
    Items();
    Setting("sync.receipt_prefix", prefix);
    // With no pointer and no close on file, the first draw starts from this sale: the run is 4 to
    // 53 on the first till and 103 to 152 on the second.
    Store({prefix == "1-" ? "3" : "102", "2026-03-15T08:00:00Z", "preparing"});
    for (int i = 0; i < 50; ++i) {
      std::string n = Next();
      // Stored as paid but not started, three hours before the pinned noon, so every number drawn
      // so far stays held.
      Store({n, "2026-03-15T09:00:00Z", ""});
      int v = std::stoi(n);
      if (prefix == "1-") {
        EXPECT_TRUE(v >= 1 && v <= 99 && v != 3) << n;
      } else {
        EXPECT_TRUE(v >= 100 && v <= 199 && v != 102) << n;
      }
      EXPECT_TRUE(drawn.insert(n).second) << n << " drawn twice";
    }
  }
  EXPECT_EQ(drawn.size(), 100u);
}

TEST_F(DisplayNumbers, PointerRemembersTheCloseItBelongsTo) {
  Close(kClose);
  EXPECT_EQ(Next(), "1");
  EXPECT_EQ(Text("SELECT last || '/' || period FROM number_series WHERE kind = 'order'"), "1/" + std::string(kClose));
  // Lifetime numbering ignores the pointer's period, so 1 moves on to 2, and it stores an empty
  // period. Switched back to restarting, that empty period would not match the close and the block
  // would begin again.
  Setting("sale.display_no_scheme", "lifetime_no_reset");
  EXPECT_EQ(Next(), "2");
  EXPECT_EQ(Text("SELECT last || '/' || period FROM number_series WHERE kind = 'order'"), "2/");
}

TEST_F(DisplayNumbers, FullBlockReusesTheNumberHeldLongest) {
  // Every number of the main till's block on an open order; 40's order is
  // the oldest, and a closed order of 41 even older does not count.
  for (int n = 1; n <= 99; ++n) {
    // The other orders fall between 09:00 and 09:59, some sharing a minute, so 40 at 06:00 is the
    // single oldest.
    std::string at = n == 40 ? "2026-03-15T06:00:00Z" : fmt::format("2026-03-15T09:{:02}:00Z", n % 60);
    Store({std::to_string(n), at, "preparing"});
  }
  // Stored last but older by created_at, which decides the newest carrier. So 41 counts as held
  // since 09:41, not as free.
  Store({"41", "2026-03-15T05:00:00Z", "collected"});
  // The draw starts from 99, the highest number sold, and walks all 99 candidates from 1 without
  // finding a free one before it falls back to the oldest.
  auto d = SalesRepo().DrawDisplayNo(ctx_, DB());
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->Number, "40");
  EXPECT_TRUE(d->ReusedHeld);
  EXPECT_EQ(d->BlockSize, 99);
  // The number goes on to the next order, and the order it came from leaves
  // the board: no two open orders ever show one number.
  Store({"40", "2026-03-15T11:00:00Z", ""});
  // The limit of 200 is above the 100 orders stored as open, so an order missing from the board
  // was not cut off by it.
  auto board = OrderStatusRepo().ListRecentOrders(ctx_, DB(), 200);
  ASSERT_TRUE(board) << board.error();
  std::set<std::string> shown;
  for (const auto& o : *board) EXPECT_TRUE(shown.insert(o.DisplayNo).second) << o.DisplayNo << " shown twice";
  EXPECT_EQ(shown.size(), 99u);
  // The pointer is at 40 now, so the walk passes 41 to 69, all held, and stops at 70. A free
  // number wins over any held one, however old.
  Exec("UPDATE sales SET order_status = 'collected' WHERE display_no = '70'");
  d = SalesRepo().DrawDisplayNo(ctx_, DB());
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->Number, "70");
  EXPECT_FALSE(d->ReusedHeld);
}

TEST_F(DisplayNumbers, HeldSinceIsTheNewestSaleWhileItIsOpen) {
  const Time now = clock::Now();
  Store({"12", "2026-03-15T09:00:00Z", "new"});
  Store({"12", "2026-03-15T10:00:00Z", "ready"});
  // The answer comes back in the database's time form, because the look-up passes created_at
  // through datetime().
  EXPECT_EQ(displayNoHeldSince(ctx_, DB(), "12", now), "2026-03-15 10:00:00");
  // The two earlier orders on 12 are still open, yet the number is free: only the newest carrier
  // can hold it.
  Store({"12", "2026-03-15T11:00:00Z", "cancelled"});
  EXPECT_EQ(displayNoHeldSince(ctx_, DB(), "12", now), "") << "the newest carrier is done with it";
  Store({"12", "2026-03-15T11:30:00Z", ""});
  EXPECT_EQ(displayNoHeldSince(ctx_, DB(), "12", now), "2026-03-15 11:30:00");
  // By then the order is twelve and a half hours old.
  EXPECT_EQ(displayNoHeldSince(ctx_, DB(), "12", now + std::chrono::hours(12)), "") << "not started: lapsed";
  EXPECT_EQ(displayNoHeldSince(ctx_, DB(), "13", now), "") << "no kiosk table: counts as not held";
}

// A parked basket that carries an order's number keeps it whatever the
// period; one carrying another number, or an unreadable payload, holds none.
TEST_F(DisplayNumbers, AParkedOrderKeepsItsNumber) {
  Close(kClose);
  Pointer(20, kClose);
  // h1 dates from before the close and still holds 21. The look-up checks json_valid first, since
  // json_extract raises an error on text such as h3's and would fail the whole query.
  Exec("INSERT INTO held_sales (id, payload, created_at) VALUES "
       "('h1', '{\"display_no\":\"21\"}', '2026-03-13 08:00:00'), "
       "('h2', '{\"display_no\":\"99\"}', '2026-03-15 08:00:00'), "
       "('h3', 'not json', '2026-03-15 08:00:00')");
  EXPECT_EQ(displayNoHeldSince(ctx_, DB(), "21", clock::Now()), "2026-03-13 08:00:00");
  EXPECT_EQ(Next(), "22");
  Exec("DELETE FROM held_sales WHERE id = 'h1'");
  // The draw above left the pointer at 22; without this step the next number would be 23, whether
  // or not 21 is free.
  Exec("UPDATE number_series SET last = 20 WHERE kind = 'order'");
  EXPECT_EQ(Next(), "21") << "resumed and paid: the number is free again";
}

// Surrounding spaces are trimmed. A sale without a number and an unknown receipt both give an
// empty string, so a caller cannot tell them apart.
TEST_F(DisplayNumbers, ByReceipt) {
  Exec("INSERT INTO sales (id, receipt_no, subtotal, total, display_no) VALUES ('a', '000000001', 1, 1, ' 12 ')");
  Exec("INSERT INTO sales (id, receipt_no, subtotal, total) VALUES ('b', '000000002', 1, 1)");
  SalesRepo repo;
  EXPECT_EQ(repo.DisplayNoByReceipt(ctx_, DB(), "000000001"), "12");
  EXPECT_EQ(repo.DisplayNoByReceipt(ctx_, DB(), "000000002"), "");
  EXPECT_EQ(repo.DisplayNoByReceipt(ctx_, DB(), "000000003"), "");
}

}  // namespace
}  // namespace cv::sales
