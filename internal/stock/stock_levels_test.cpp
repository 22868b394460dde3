/*
 * Checks the low-stock queries of the stock repository against a small seeded shop: which rows
 * they list per location, how a row turns into JSON, and whether the paged total agrees with the
 * full list after each write. The fixture seeds one item per rule, so an expected row that changes
 * points to the rule that moved. Rows are compared as short strings made by one helper. The last
 * test runs its writes in sequence on one database, then looks at the query plans of the paged
 * call.
 */
#include "internal/stock/stock_levels.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <functional>

#include "internal/db/statement_log.h"
#include "internal/dbtest/query_plans.h"
#include "internal/sales/sales_fixture_test.h"
#include "internal/stock/stock_repo.h"

namespace cv::stock {
namespace {

// One row as "name/variant @location_id 'location_name' qty", with " (not here)".
std::string levelRow(const LowStockItem& v) {
  // Both id and shown name go in, so a row with no location prints as "Bread @ '' 0", distinct
  // from one that has a place but no stock there, "Eggs @loc_main 'Main Store' 0 (not here)".
  std::string s = v.Name;
  if (!v.VariantName.empty()) s += "/" + v.VariantName;
  s += fmt::format(" @{} '{}' {}", v.LocationID, v.LocationName, v.CurrentQty);
  if (v.NotStockedHere) s += " (not here)";
  return s;
}

// Each test starts from the sales fixture's data plus these rows, so the expected lists depend on
// every quantity and level set here. Changing one, such as the back store's 5 Apples, which sit
// exactly at their level, shifts results in several tests.
class LowStock : public sales::salestest::SalesTest {
 protected:
  // The base set-up has to run first: the first statement renames a location that must already
  // exist, and the rows after it refer to the stores by id.
  void SetUp() override {
    sales::salestest::SalesTest::SetUp();
    for (const char* sql : {
             "UPDATE stock_locations SET name = 'Old WH~loc_wh' WHERE id = 'loc_wh'",
             // Low at the main store and the (retired) warehouse; at its level in the back.
             "INSERT INTO items (id, name, base_price, reorder_level) VALUES ('a', 'Apples', 100, 5)",
             "INSERT INTO inventory (id, item_id, location_id, quantity) VALUES ('ia1', 'a', 'loc_main', 4.5), "
             "('ia2', 'a', 'loc_back', 5), ('ia3', 'a', 'loc_wh', 1)",
             // Never stocked anywhere, no variants.
             "INSERT INTO items (id, name, base_price, reorder_level) VALUES ('b', 'Bread', 100, 3)",
             // Not tracked.
             "INSERT INTO items (id, name, base_price, reorder_level, stock_untracked) VALUES ('c', 'Cheese', 1, 2, 1)",
             "INSERT INTO inventory (id, item_id, location_id, quantity) VALUES ('ic', 'c', 'loc_main', 0)",
             // Sold by variant: no item-level row; one variant off.
             "INSERT INTO items (id, name, base_price, reorder_level) VALUES ('d', 'Dress', 100, 4)",
             "INSERT INTO item_variants (id, item_id, name, sku, price) VALUES ('dr', 'd', 'Red', 'D-R', 100), "
             "('db', 'd', 'Blue', 'D-B', 100)",
             "INSERT INTO item_variants (id, item_id, name, price, is_active) VALUES ('dg', 'd', 'Green', 100, 0)",
             "INSERT INTO inventory (id, variant_id, location_id, quantity) VALUES ('idr', 'dr', 'loc_main', 1), "
             "('idg', 'dg', 'loc_main', 0)",
             // Stocked only in the back.
             "INSERT INTO items (id, name, base_price, reorder_level) VALUES ('e', 'Eggs', 100, 10)",
             "INSERT INTO inventory (id, item_id, location_id, quantity) VALUES ('ie', 'e', 'loc_back', 2)",
             // No reorder level: never low, even below zero.
             "INSERT INTO items (id, name, base_price) VALUES ('f', 'Foil', 100)",
             "INSERT INTO inventory (id, item_id, location_id, quantity) VALUES ('if', 'f', 'loc_main', -3)",
         }) {
      Exec(sql);
    }
  }

  stock::StockRepo repo_;
};

// Low means strictly below the level: Apples at 4.5 against 5 are listed, the 5 in the back are
// not. Item rows come first and variant rows after them, so Eggs precede Dress. Bread and
// Dress/Blue have no balance anywhere, which makes them low wherever one asks, with an empty
// location. Order is part of the expectation, since whole vectors are compared.
TEST_F(LowStock, ByLocationAndTheNegativeStockSetting) {
  struct Case {
    std::string location;
    bool allow_negative;
    std::vector<std::string> want;
  } cases[] = {
      {"",
       false,
       {"Apples @loc_main 'Main Store' 4.5", "Apples @loc_wh 'Old WH' 1", "Bread @ '' 0",
        "Eggs @loc_back 'Back Store' 2", "Dress/Blue @ '' 0", "Dress/Red @loc_main 'Main Store' 1"}},
      {"loc_main",
       false,
       {"Apples @loc_main 'Main Store' 4.5", "Bread @ '' 0", "Eggs @loc_main 'Main Store' 0 (not here)",
        "Dress/Blue @ '' 0", "Dress/Red @loc_main 'Main Store' 1"}},
      // Stock may go below zero: what is kept elsewhere is not missed here.
      {"loc_main",
       true,
       {"Apples @loc_main 'Main Store' 4.5", "Bread @ '' 0", "Dress/Blue @ '' 0",
        "Dress/Red @loc_main 'Main Store' 1"}},
      {"loc_back",
       false,
       {"Bread @ '' 0", "Eggs @loc_back 'Back Store' 2", "Dress/Blue @ '' 0",
        "Dress/Red @loc_back 'Back Store' 0 (not here)"}},
      // A location that does not exist misses nothing kept elsewhere.
      {"nope", false, {"Bread @ '' 0", "Dress/Blue @ '' 0"}},
  };
  for (const auto& c : cases) {
    // The negative-stock setting is passed in as an argument here, so both answers can be tested
    // without changing stored settings.
    auto got = repo_.LowStockItemsFor(ctx_, DB(), c.location, c.allow_negative);
    ASSERT_TRUE(got) << got.error();
    std::vector<std::string> rows;
    for (const auto& v : *got) rows.push_back(levelRow(v));
    EXPECT_EQ(rows, c.want) << "location '" << c.location << "', negative " << c.allow_negative;
  }
  // The call without a flag must give the same rows as the explicit one with false, in the state
  // the fixture leaves. The comparison uses the row type's own equality, so it covers all fields,
  // also those levelRow leaves out.
  EXPECT_EQ(repo_.GetLowStockItems(ctx_, DB(), "loc_main").value(),
            repo_.LowStockItemsFor(ctx_, DB(), "loc_main", false).value());
}

TEST_F(LowStock, RowsCarryTheirItemAndJSONKeys) {
  auto got = repo_.LowStockItemsFor(ctx_, DB(), "loc_back", false);
  ASSERT_TRUE(got) << got.error();
  // Bread, Eggs, Dress/Blue and Dress/Red. The size is asserted before back() and [0] are used,
  // because both need a row to exist.
  ASSERT_EQ(got->size(), 4u);
  const LowStockItem& red = got->back();
  EXPECT_EQ(red.ItemID, "d");
  EXPECT_EQ(red.VariantID, "dr");
  EXPECT_EQ(red.SKU, "D-R") << "a variant row shows the variant's SKU";
  EXPECT_EQ(red.ReorderLevel, 4) << "and its item's reorder level";
  // The key order in the text is alphabetical because nlohmann::json sorts object keys; the order
  // in which to_json sets them does not matter. A whole quantity is dumped as 0.0 since the field
  // is a double.
  EXPECT_EQ(nlohmann::json(red).dump(),
            R"({"current_qty":0.0,"item_id":"d","lead_time_days":0,"location_id":"loc_back",)"
            R"("location_name":"Back Store","name":"Dress","not_stocked_here":true,"reorder_level":4,"sku":"D-R",)"
            R"("variant_id":"dr","variant_name":"Red"})");
  // Bread has no balance anywhere, so its location keys are present but empty: only variant,
  // category and flag keys may disappear.
  EXPECT_EQ(nlohmann::json((*got)[0]).dump(),
            R"({"current_qty":0.0,"item_id":"b","lead_time_days":0,"location_id":"","location_name":"","name":"Bread",)"
            R"("reorder_level":3,"sku":""})")
      << "empty variant and category fields and a false flag are left out";
}

// The card's badge is read from the tally the writes keep, never from the
// rows: after each kind of write, at every location and under both settings,
// it counts what the list lists, and the page it cuts is the list's start.
TEST_F(LowStock, TheCountIsKeptByEveryWrite) {
  // The returned closure runs later, in the step loop, so it captures the arguments by value;
  // references to them would dangle by then. The fatal assertion returns from the closure alone,
  // and the loop still compares afterwards.
  auto move = [&](std::string item, std::string variant, std::string location, double qty) {
    return [=, this] {
      auto id = repo_.RecordStockMovement(
          ctx_, DB(), {.ItemID = item, .VariantID = variant, .LocationID = location, .Type = "adjust", .Quantity = qty});
      ASSERT_TRUE(id) << id.error();
    };
  };
  // Statements run in the order given, which lets a step delete dependent rows before the row they
  // refer to.
  auto sql = [&](std::vector<std::string> statements) {
    return [=, this] {
      for (const auto& s : statements) Exec(s);
    };
  };
  // Steps build on each other and cannot be reordered freely. The sale leaves 5 - 1 = 4 Apples in
  // the back, now low, and the receipt brings the main store to 4.5 + 0.5 = 5, no longer low. The
  // 9 Blue received in the back become low only when the level of Dress rises to 12.
  struct Step {
    std::string what;
    std::function<void()> write;
  } steps[] = {
      {"as set up", [] {}},
      {"a sale takes Apples in the back below its level", move("a", "", "loc_back", -1)},
      {"a receipt lifts the main store's to its level", move("a", "", "loc_main", 0.5)},
      {"a first balance of a variant", move("", "db", "loc_back", 9)},
      {"a first balance of an item never stocked", move("b", "", "loc_main", 1)},
      {"a level given", sql({"UPDATE items SET reorder_level = 20 WHERE id = 'f'"})},
      {"a level taken away", sql({"UPDATE items SET reorder_level = 0 WHERE id = 'a'"})},
      {"a level raised past a balance", sql({"UPDATE items SET reorder_level = 12 WHERE id = 'd'"})},
      {"tracking stopped", sql({"UPDATE items SET stock_untracked = 1 WHERE id = 'e'"})},
      {"tracking started", sql({"UPDATE items SET stock_untracked = 0 WHERE id = 'c'"})},
      {"a variant retired", sql({"UPDATE item_variants SET is_active = 0 WHERE id = 'db'"})},
      {"the last active variant retired: the item stands for itself",
       sql({"UPDATE item_variants SET is_active = 0 WHERE id = 'dr'"})},
      {"a variant back", sql({"UPDATE item_variants SET is_active = 1 WHERE id = 'dg'"})},
      {"a new variant", sql({"INSERT INTO item_variants (id, item_id, name, price) VALUES ('dn', 'd', 'Navy', 100)"})},
      {"a balance moved to another location", sql({"UPDATE inventory SET location_id = 'loc_wh' WHERE id = 'ie'"})},
      {"a balance moved to another item", sql({"UPDATE inventory SET item_id = 'b' WHERE id = 'if'"})},
      {"a second balance of an item at one location",
       sql({"INSERT INTO inventory (id, item_id, location_id, quantity) VALUES ('ib2', 'b', 'loc_main', 0)"})},
      {"a balance removed", sql({"DELETE FROM inventory WHERE id = 'ia3'"})},
      {"a variant moved to another item", sql({"UPDATE item_variants SET item_id = 'b' WHERE id = 'dg'"})},
      {"a count of every balance in one statement", sql({"UPDATE inventory SET quantity = quantity - 3"})},
      {"a variant removed with its balances",
       sql({"DELETE FROM inventory WHERE variant_id = 'dr'", "DELETE FROM item_variants WHERE id = 'dr'"})},
      {"a new item with a level and no balance",
       sql({"INSERT INTO items (id, name, base_price, reorder_level) VALUES ('g', 'Grapes', 100, 2)"})},
      {"an item removed with its variants and balances",
       sql({"DELETE FROM stock_movements WHERE variant_id IN (SELECT id FROM item_variants WHERE item_id = 'd')",
            "DELETE FROM inventory WHERE variant_id IN (SELECT id FROM item_variants WHERE item_id = 'd')",
            "DELETE FROM item_variants WHERE item_id = 'd'", "DELETE FROM items WHERE id = 'd'"})},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.write();
    // The empty string asks about all locations, and "nope" covers an id without a location row.
    for (const char* location : {"", "loc_main", "loc_back", "loc_wh", "nope"}) {
      for (bool negative : {false, true}) {
        SCOPED_TRACE(fmt::format("location '{}', negative {}", location, negative));
        auto all = repo_.LowStockItemsFor(ctx_, DB(), location, negative);
        ASSERT_TRUE(all) << all.error();
        auto page = repo_.LowStockPageFor(ctx_, DB(), location, negative, 0, 3);
        ASSERT_TRUE(page) << page.error();
        // Total must count the whole list although the page holds at most three rows; with five
        // low rows it is 5 while Rows has 3.
        EXPECT_EQ(page->Total, static_cast<int64_t>(all->size()));
        std::vector<std::string> want, got;
        for (size_t i = 0; i < std::min<size_t>(all->size(), 3); ++i) want.push_back(levelRow((*all)[i]));
        for (const auto& v : page->Rows) got.push_back(levelRow(v));
        EXPECT_EQ(got, want);
      }
    }
  }
  // The count reads the tally alone: no statement but the page's own
  // (LIMIT) reads a balance or an item.
  db::StatementLog log;
  // Both forms of the query are logged, one location and all of them, since each may use its own
  // statement.
  ASSERT_TRUE(repo_.LowStockPageFor(ctx_, DB(), "loc_main", false, 0, 3));
  ASSERT_TRUE(repo_.LowStockPageFor(ctx_, DB(), "", false, 0, 3));
  int counts = 0;
  for (const auto& text : log.Texts()) {
    if (text.find(" LIMIT ") != std::string::npos) continue;
    auto plan = dbtest::QueryPlan(ctx_, DB(), text);
    ASSERT_TRUE(plan) << plan.error();
    for (const auto& line : *plan) {
      // Only SCAN and SEARCH lines of an SQLite plan name a table being read; other lines, such as
      // those for sorting, are passed over.
      if (line.find("SCAN ") == std::string::npos && line.find("SEARCH ") == std::string::npos) continue;
      if (line.find("stock_locations") != std::string::npos) continue;
      EXPECT_NE(line.find("low_stock_tally"), std::string::npos) << text << "\n" << line;
      ++counts;
    }
  }
  // Without this the loop would also pass when no counting statement had been logged at all.
  EXPECT_GT(counts, 0);
  // What was removed leaves nothing behind in the marks.
  EXPECT_EQ(DB().QueryRow(ctx_, "SELECT COUNT(*) FROM low_stock_marks WHERE item_id IN ('a', 'd', 'e')")
                .Get<int64_t>()
                .value_or(-1),
            0);
}

}  // namespace
}  // namespace cv::stock
