#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/dbtest/store_test.h"
#include "internal/sales/sales_internal.h"
#include "internal/sales/sales_repo.h"

namespace cv::sales {
namespace {

constexpr std::string_view kClose = "2026-03-14 22:00:00";
constexpr std::string_view kEarlierClose = "2026-03-13 22:00:00";

struct StoredSale {
  std::string display_no;
  std::string created_at;
  std::string order_status = "collected";  // "new", "preparing" or "ready" hold the number
};

class DisplayNumbers : public dbtest::StoreTest {
 protected:
  void Setting(std::string_view key, std::string_view value) {
    ASSERT_TRUE(DB().Exec(ctx_, "INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)", key, value));
  }
  void Close(std::string_view at) {
    ASSERT_TRUE(DB().Exec(ctx_,
                          "INSERT INTO report_archive (id, kind, period, content_json, created_at) "
                          "VALUES (?1, 'eod', ?1, '{}', ?1)",
                          at));
  }
  void Store(const StoredSale& s) {
    int n = ++sales_;
    ASSERT_TRUE(DB().Exec(ctx_,
                          "INSERT INTO sales (id, receipt_no, subtotal, total, created_at, display_no, order_status) "
                          "VALUES (?1, ?1, 100, 100, ?2, ?3, ?4)",
                          fmt::format("s{:03}", n), s.created_at, s.display_no, s.order_status));
  }
  void Pointer(int64_t last, std::string_view period) {
    ASSERT_TRUE(DB().Exec(ctx_, "INSERT INTO number_series (kind, series, last, period) VALUES ('order', '', ?, ?)",
                          last, period));
  }
  // The kiosk's counter orders, as far as the skip reads them.
  void KioskOrder(std::string_view display_no, std::string_view status) {
    ASSERT_TRUE(DB().Exec(ctx_,
                          "INSERT INTO kiosk_counter_orders (id, display_no, lines_json, status, created_at) "
                          "VALUES ('k-' || ?1, ?1, '[]', ?2, '2026-01-01 08:00:00')",
                          display_no, status));
  }
  std::string Next() {
    auto r = SalesRepo().NextDisplayNo(ctx_, DB());
    EXPECT_TRUE(r) << r.error();
    return r.value_or("(error)");
  }

  int sales_ = 0;
};

TEST_F(DisplayNumbers, NextNumber) {
  struct Case {
    std::string name;
    std::string prefix;
    std::string scheme;               // "sale.display_no_scheme", "" for none
    std::vector<std::string> closes;  // end-of-day reports' created_at
    std::optional<std::pair<int64_t, std::string>> pointer;
    std::vector<StoredSale> sales;
    std::vector<std::string> kiosk_held;  // counter orders held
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
        {"16", "2026-03-15T09:04:00Z", ""}},  // paid and never taken up by the kitchen
       {},
       {"14", "16"}},
      {"an open order of the last period holds nothing now",
       "",
       "",
       {std::string(kClose)},
       std::pair{int64_t{11}, std::string(kClose)},
       {{"12", "2026-03-14T12:00:00Z", "new"}},
       {},
       {"12"}},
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
    std::swap(fx_, fx);
    sales_ = 0;
    if (!c.prefix.empty()) Setting("sync.receipt_prefix", c.prefix);
    if (!c.scheme.empty()) Setting("sale.display_no_scheme", c.scheme);
    for (const auto& at : c.closes) Close(at);
    if (c.pointer) Pointer(c.pointer->first, c.pointer->second);
    for (const auto& s : c.sales) Store(s);
    for (const auto& k : c.kiosk_held) KioskOrder(k, "held");
    for (const auto& want : c.want) EXPECT_EQ(Next(), want);
  }
}

TEST_F(DisplayNumbers, PointerRemembersTheCloseItBelongsTo) {
  Close(kClose);
  EXPECT_EQ(Next(), "1");
  EXPECT_EQ(Text("SELECT last || '/' || period FROM number_series WHERE kind = 'order'"), "1/" + std::string(kClose));
  Setting("sale.display_no_scheme", "lifetime_no_reset");
  EXPECT_EQ(Next(), "2");
  EXPECT_EQ(Text("SELECT last || '/' || period FROM number_series WHERE kind = 'order'"), "2/");
}

TEST_F(DisplayNumbers, FullBlockReusesTheNumberHeldLongest) {
  // Every number of the main till's block on an open order; 40's order is
  // the oldest, and a closed order of 41 even older does not count.
  for (int n = 1; n <= 99; ++n) {
    std::string at = n == 40 ? "2026-03-15T06:00:00Z" : fmt::format("2026-03-15T09:{:02}:00Z", n % 60);
    Store({std::to_string(n), at, "preparing"});
  }
  Store({"41", "2026-03-15T05:00:00Z", "collected"});
  auto d = SalesRepo().DrawDisplayNo(ctx_, DB());
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->Number, "40");
  EXPECT_TRUE(d->ReusedHeld);
  EXPECT_EQ(d->BlockSize, 99);
  Exec("UPDATE sales SET order_status = 'collected' WHERE display_no = '70'");
  d = SalesRepo().DrawDisplayNo(ctx_, DB());
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->Number, "70");
  EXPECT_FALSE(d->ReusedHeld);
}

TEST_F(DisplayNumbers, HeldSinceIsTheNewestOpenOrder) {
  Store({"12", "2026-03-15T09:00:00Z", "new"});
  Store({"12", "2026-03-15 10:00:00", "ready"});
  Store({"12", "2026-03-15T11:00:00Z", "cancelled"});
  Store({"12", "2026-03-15T12:00:00Z", ""});
  Exec("UPDATE sales SET status = 'voided' WHERE created_at = '2026-03-15T09:00:00Z'");
  EXPECT_EQ(displayNoHeldSince(ctx_, DB(), "12", ""), "2026-03-15 10:00:00");
  EXPECT_EQ(displayNoHeldSince(ctx_, DB(), "12", "2026-03-15 10:30:00"), "");
  EXPECT_EQ(displayNoHeldSince(ctx_, DB(), "13", ""), "") << "no kiosk table: counts as not held";
}

// A parked basket that carries an order's number keeps it whatever the
// period; one carrying another number, or an unreadable payload, holds none.
TEST_F(DisplayNumbers, AParkedOrderKeepsItsNumber) {
  Close(kClose);
  Pointer(20, kClose);
  Exec("INSERT INTO held_sales (id, payload, created_at) VALUES "
       "('h1', '{\"display_no\":\"21\"}', '2026-03-13 08:00:00'), "
       "('h2', '{\"display_no\":\"99\"}', '2026-03-15 08:00:00'), "
       "('h3', 'not json', '2026-03-15 08:00:00')");
  EXPECT_EQ(displayNoHeldSince(ctx_, DB(), "21", std::string(kClose)), "2026-03-13 08:00:00");
  EXPECT_EQ(Next(), "22");
  Exec("DELETE FROM held_sales WHERE id = 'h1'");
  Exec("UPDATE number_series SET last = 20 WHERE kind = 'order'");
  EXPECT_EQ(Next(), "21") << "resumed and paid: the number is free again";
}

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
