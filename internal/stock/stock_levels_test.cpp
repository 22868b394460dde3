#include "internal/stock/stock_levels.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "internal/sales/sales_fixture_test.h"
#include "internal/stock/stock_repo.h"

namespace cv::stock {
namespace {

// One row as "name/variant @location_id 'location_name' qty", with " (not here)".
std::string levelRow(const LowStockItem& v) {
  std::string s = v.Name;
  if (!v.VariantName.empty()) s += "/" + v.VariantName;
  s += fmt::format(" @{} '{}' {}", v.LocationID, v.LocationName, v.CurrentQty);
  if (v.NotStockedHere) s += " (not here)";
  return s;
}

class LowStock : public sales::salestest::SalesTest {
 protected:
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
    auto got = repo_.LowStockItemsFor(ctx_, DB(), c.location, c.allow_negative);
    ASSERT_TRUE(got) << got.error();
    std::vector<std::string> rows;
    for (const auto& v : *got) rows.push_back(levelRow(v));
    EXPECT_EQ(rows, c.want) << "location '" << c.location << "', negative " << c.allow_negative;
  }
  EXPECT_EQ(repo_.GetLowStockItems(ctx_, DB(), "loc_main").value(),
            repo_.LowStockItemsFor(ctx_, DB(), "loc_main", false).value());
}

TEST_F(LowStock, RowsCarryTheirItemAndJSONKeys) {
  auto got = repo_.LowStockItemsFor(ctx_, DB(), "loc_back", false);
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(got->size(), 4u);
  const LowStockItem& red = got->back();
  EXPECT_EQ(red.ItemID, "d");
  EXPECT_EQ(red.VariantID, "dr");
  EXPECT_EQ(red.SKU, "D-R") << "a variant row shows the variant's SKU";
  EXPECT_EQ(red.ReorderLevel, 4) << "and its item's reorder level";
  EXPECT_EQ(nlohmann::json(red).dump(),
            R"({"current_qty":0.0,"item_id":"d","lead_time_days":0,"location_id":"loc_back",)"
            R"("location_name":"Back Store","name":"Dress","not_stocked_here":true,"reorder_level":4,"sku":"D-R",)"
            R"("variant_id":"dr","variant_name":"Red"})");
  EXPECT_EQ(nlohmann::json((*got)[0]).dump(),
            R"({"current_qty":0.0,"item_id":"b","lead_time_days":0,"location_id":"","location_name":"","name":"Bread",)"
            R"("reorder_level":3,"sku":""})")
      << "empty variant and category fields and a false flag are left out";
}

}  // namespace
}  // namespace cv::stock
