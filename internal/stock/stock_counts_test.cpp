/*
 * Checks stock counting against a real test database: the correction written for a count, the
 * all-or-nothing rule for a sheet, and which rows the sheet lists. The fixture seeds a small
 * catalogue and offers helpers that run SQL, read a balance and build a count line. Cases plant
 * balances and ledger rows directly, then call StockCountRepo and compare both its result and what
 * the tables hold afterwards.
 */
#include "internal/stock/stock_counts.h"

#include <gtest/gtest.h>

#include "internal/base/time.h"
#include "internal/clock/clock.h"
#include "internal/sales/sales_fixture_test.h"

namespace cv::stock {
namespace {

class StockCounts : public sales::salestest::SalesTest {
 protected:
  // The base fixture goes first, since the inserts need its database. The items cover the cases
  // the sheet must tell apart: weighed, plain, with a variant, and untracked.
  void SetUp() override {
    SalesTest::SetUp();
    // Tolerates a loc_main that is already there.
    Exec("INSERT INTO stock_locations (id, name) VALUES ('loc_main', 'Main') ON CONFLICT DO NOTHING");
    Exec("INSERT INTO items (id, name, base_price, is_weighed) VALUES ('apple', 'apple', 100, 1)");
    Exec("INSERT INTO items (id, name, base_price) VALUES ('shirt', 'Shirt', 1000), ('bread', 'Bread', 200)");
    Exec("INSERT INTO item_variants (id, item_id, name, price, sku) VALUES ('shirt-l', 'shirt', 'L', 1000, 'SL')");
    Exec("INSERT INTO items (id, name, base_price, stock_untracked) VALUES ('service', 'Service', 500, 1)");
  }
  template <class... A>
  void Run(std::string_view sql, const A&... args) {
    // ASSERT_TRUE needs a function returning void, and on failure it leaves this helper, not the
    // test that called it.
    auto r = fx_->db().Exec(ctx_, sql, args...);
    ASSERT_TRUE(r) << sql << ": " << r.error();
  }
  // -999 stands for a missing row or a failed read, so neither can pass for a real balance of 0.
  // The query ignores location, which works while an item has a row at one location.
  double Qty(std::string_view item) {
    return fx_->db()
        .QueryRow(ctx_, "SELECT quantity FROM inventory WHERE (item_id = ?1 OR variant_id = ?1)", item)
        .Get<double>()
        .value_or(-999);
  }
  int64_t Moves() {
    return fx_->db().QueryRow(ctx_, "SELECT COUNT(*) FROM stock_movements").Get<int64_t>().value_or(-1);
  }
  // Builds an item's line at loc_main. Tests change single fields of the result to reach variants,
  // marks and refusals.
  static StockCountInput Count(std::string item, double target, Time at) {
    StockCountInput in;
    in.ItemID = std::move(item);
    in.LocationID = "loc_main";
    in.Target = target;
    in.CountedAt = at;
    in.Reason = "stock take";
    return in;
  }
  StockCountRepo counts_;
};

TEST_F(StockCounts, KeepsWhatMovedWhileCounting) {
  // Starting five minutes back keeps "after", one minute past the start, earlier than the present.
  const Time start = clock::Now() - std::chrono::minutes(5);
  const std::string before = FormatRFC3339UTC(start - std::chrono::hours(1));
  const std::string after = FormatRFC3339UTC(start + std::chrono::minutes(1));
  const std::string same = FormatRFC3339UTC(std::chrono::floor<std::chrono::seconds>(start));  // the start's own second
  struct Case {
    std::string name;
    std::optional<double> balance;  // nothing: no inventory row
    double target;
    std::vector<std::pair<double, std::string>> moves;  // quantity, created_at
    StockCountResult want;
    double want_balance;
    int marked = -1;  // the moves written before counting started, by the sheet's ledger mark; -1: no mark
  };
  // The wanted results are listed as Delta, Current, Since. In the case with a balance of 7, a
  // target of 10 and a mark after the first move, the receipt of 10 lies before the mark and the
  // sale of 3 after it, so 10 - 3 - 7 gives 0 and nothing is written.
  std::vector<Case> cases = {
      {"count below balance", 10, 8, {}, {-2, 10, 0}, 8},
      {"equal figures write nothing", 5, 5, {}, {0, 5, 0}, 5},
      {"a sale while counting stays sold", 10, 8, {{-3, after}, {4, before}}, {-5, 10, -3}, 5},
      {"thousandths", 0.5, 0.25, {}, {-0.25, 0.5, 0}, 0.25},
      // A balance stored finer than the ledger keeps reads to the thousandth
      // it stands for, and counted to nothing is nothing.
      {"a balance stored finer than a thousandth", 0.3333, 0, {}, {-0.333, 0.333, 0}, 0},
      {"no inventory row", std::nullopt, 4, {}, {4, 0, 0}, 4},
      // Ten received in the second the sheet opened, just before: counted on the shelf, not again on top.
      {"a receipt in the start's second before the sheet is not counted twice", 10, 8, {{10, same}}, {-2, 10, 0}, 8, 1},
      {"a sale in the start's second after the sheet stays sold", 7, 10, {{10, same}, {-3, same}}, {0, 7, -3}, 7, 1},
      {"without a mark the start's second counts as after it", 7, 10, {{-3, same}}, {0, 7, -3}, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case shares the database, so both tables are emptied to keep one case's rows out of
    // the next one's sums.
    Exec("DELETE FROM stock_movements");
    Exec("DELETE FROM inventory");
    // The moves below are inserted straight into the ledger and do not change this figure, so a
    // case's balance must already include them.
    if (c.balance) Run("INSERT INTO inventory (id, item_id, location_id, quantity) VALUES ('i', 'bread', 'loc_main', ?)", *c.balance);
    int n = 0;
    std::optional<int64_t> mark;
    for (const auto& [qty, at] : c.moves) {
      // Taken just before move n goes in, so marked = 1 puts the first move before the mark and
      // the second after it.
      if (n == c.marked) mark = counts_.LedgerMark(ctx_, fx_->db()).value();
      Run("INSERT INTO stock_movements (id, item_id, location_id, type, quantity, created_at) "
           "VALUES (?, 'bread', 'loc_main', 'sale', ?, ?)",
           fmt::format("m{}", n++), qty, at);
    }
    // Covers a mark that falls after the last move, which the loop never reaches: one move with
    // marked = 1 is read here.
    if (n == c.marked) mark = counts_.LedgerMark(ctx_, fx_->db()).value();
    // Read after the planted moves, so the comparison at the end sees just the movement that the
    // count itself adds.
    int64_t moves_before = Moves();
    auto in = Count("bread", c.target, start);
    in.StartedAfter = mark;
    auto r = counts_.ApplyStockCount(ctx_, fx_->db(), in);
    ASSERT_TRUE(r) << r.error();
    EXPECT_NEAR(r->Delta, c.want.Delta, 1e-9);
    EXPECT_NEAR(r->Current, c.want.Current, 1e-9);
    EXPECT_NEAR(r->Since, c.want.Since, 1e-9);
    EXPECT_NEAR(Qty("bread"), c.want_balance, 1e-9);
    // Checks that a zero difference leaves the ledger alone, and that any other adds a single row.
    EXPECT_EQ(Moves(), moves_before + (c.want.Delta == 0 ? 0 : 1));
  }
}

TEST_F(StockCounts, ASheetIsAppliedWholeOrNotAtAll) {
  const Time now = clock::Now();
  auto bad = Count("bread", -1, now);
  auto refused = counts_.ApplyStockCounts(ctx_, fx_->db(), {Count("bread", 3, now), bad});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "line 1: target must be a non-negative number");

  // The third line fails in the writer: the first two are taken back.
  Exec("CREATE TRIGGER test_refuse BEFORE INSERT ON stock_movements WHEN NEW.item_id = 'apple' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // The trigger refuses apple alone, so both bread lines are written before the third fails. An
  // empty ledger afterwards shows they were rolled back.
  auto failed = counts_.ApplyStockCounts(ctx_, fx_->db(), {Count("bread", 3, now), Count("bread", 5, now),
                                                            Count("apple", 2, now)});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("line 2: ")) << failed.error();
  EXPECT_EQ(Moves(), 0);
  Exec("DROP TRIGGER test_refuse");
  // The same item twice in one sheet: the first line takes bread from nothing to 3 and the second
  // from 3 to 5.
  auto ok = counts_.ApplyStockCounts(ctx_, fx_->db(), {Count("bread", 3, now), Count("bread", 5, now)});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ((*ok)[1].Current, 3);  // the second line sees the first
  EXPECT_EQ(Qty("bread"), 5);

  struct Bad {
    StockCountInput in;
    std::string want;
  };
  StockCountInput no_loc = Count("bread", 1, now);
  no_loc.LocationID.clear();
  StockCountInput both = Count("bread", 1, now);
  // Count has already set ItemID, so adding a variant makes the line name both.
  both.VariantID = "shirt-l";
  std::vector<Bad> bads = {{no_loc, "locationID required"},
                           {both, "exactly one of itemID and variantID required"},
                           {Count("bread", std::nan(""), now), "target must be a non-negative number"}};
  // The single-count call returns the bare message, without the "line N" prefix that a sheet adds.
  for (const auto& b : bads) EXPECT_EQ(counts_.ApplyStockCount(ctx_, fx_->db(), b.in).error().message(), b.want);
}

TEST_F(StockCounts, SheetListsWhatCanBeCounted) {
  // item_id is left NULL, as the sheet looks up a variant's balance under that condition.
  Exec("INSERT INTO inventory (id, variant_id, location_id, quantity) VALUES ('iv', 'shirt-l', 'loc_main', 7)");
  Exec("INSERT INTO inventory (id, item_id, location_id, quantity) VALUES ('ia', 'apple', 'loc_main', 1.5)");
  // Removes an item that SetUp above does not add, so that the row count below depends on this
  // fixture's items.
  Run("DELETE FROM items WHERE id = 'item-1'");
  auto rows = counts_.ListStockTakeRows(ctx_, fx_->db(), "loc_main");
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 3u);  // no untracked item, no item line for an item with variants
  EXPECT_EQ((*rows)[0], (StockTakeRow{"apple", "", "apple", "", "", "", 1.5, true}));
  EXPECT_EQ((*rows)[1].ItemID, "bread");
  // Shirt comes last because names are compared without ASCII case. By plain byte order its
  // capital S would put it ahead of apple and bread.
  EXPECT_EQ((*rows)[2], (StockTakeRow{"shirt", "shirt-l", "Shirt", "L", "SL", "", 7, false}));
  auto elsewhere = counts_.ListStockTakeRows(ctx_, fx_->db(), "nowhere");
  ASSERT_TRUE(elsewhere);
  // The location enters through the balance lookup and filters no rows, so an unknown one still
  // lists the whole sheet with zero balances.
  EXPECT_EQ((*elsewhere)[2].Quantity, 0);
}

}  // namespace
}  // namespace cv::stock
