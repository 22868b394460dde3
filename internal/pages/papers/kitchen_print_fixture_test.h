#pragma once
// Test support for kitchen tickets: the real server over a real, migrated
// database with a grill and a bar category, five items, kitchen stations made
// through the store, stored sales of those items and the sale's
// kitchen-print-failed stamp.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/kitchen/station_repo.h"
#include "internal/pages/pages_fixture_test.h"
#include "internal/sales/sales_repo.h"
#include "internal/sales/sales_testing.h"
#include "internal/settings/store.h"
#include "tests/support/eventually.h"

namespace cv::pages::testing {

class KitchenPrintFixture : public PagesTest {
 protected:
  // Before Serve: the routes of the test.
  void SetUp() override {
    PagesTest::SetUp();
    deps_.Settings = std::make_shared<settings::Store>(fx_->db());
    Exec("INSERT INTO categories (id, name) VALUES ('c-grill', 'Grill food'), ('c-bar', 'Drinks')");
    Exec("INSERT INTO items (id, name, base_price, category_id) VALUES ('i-burger', 'Burger', 900, 'c-grill'), "
         "('i-steak', 'Steak', 1900, 'c-grill'), ('i-cola', 'Cola', 250, 'c-bar'), ('i-card', 'Card', 100, NULL), "
         "('i-soup', 'Soup', 500, NULL)");
  }
  void TearDown() override {
    EXPECT_TRUE(deps_.AsyncWork.WaitFor(testsupport::kHangLimit));
    PagesTest::TearDown();
  }
  void Exec(const std::string& sql) { ASSERT_TRUE(fx_->db().Exec(ctx_, sql)) << sql; }
  std::string Text(const std::string& sql) {
    return fx_->db().QueryRow(ctx_, sql).Get<std::string>().value_or("<none>");
  }
  // A station, routed from category when one is given.
  std::string Station(std::string_view name, std::string_view type, std::string_view address,
                      std::string_view category) {
    ::cv::kitchen::StationRepo repo;
    auto id = repo.CreateKitchenStation(ctx_, fx_->db(), name, type, address);
    EXPECT_TRUE(id) << id.error();
    if (!category.empty()) {
      EXPECT_TRUE(repo.SetCategoryStationRoutes(ctx_, fx_->db(), category, std::vector<std::string>{*id}));
    }
    return id.value_or("");
  }
  void KitchenPrinter(std::string_view addr) { ASSERT_TRUE(deps_.Settings->Set(ctx_, "printer.kitchen_addr", addr)); }
  // A completed sale of one line per item (its SKU the item's id), with the
  // quantities given.
  void Sale(const std::string& receipt, const std::vector<std::pair<std::string, double>>& items) {
    auto p = sales::salestest::Sale("sale-" + receipt, receipt, 1000);
    sales::SalesRepo repo;
    ASSERT_TRUE(repo.InsertSale(ctx_, fx_->db(), p));
    std::vector<sales::SaleLineRow> lines;
    for (size_t i = 0; i < items.size(); ++i) {
      auto l = sales::salestest::Line(p.SaleID + "-l" + std::to_string(i), p.SaleID, static_cast<int64_t>(i + 1),
                                      items[i].first);
      l.Name = Text("SELECT name FROM items WHERE id = '" + items[i].first + "'");
      l.SKU = items[i].first;
      l.Qty = items[i].second;
      lines.push_back(l);
    }
    ASSERT_TRUE(repo.InsertSaleLinesBatch(ctx_, fx_->db(), lines));
  }
  std::optional<std::string> Stamp(std::string_view receipt) {
    std::optional<std::string> v;
    EXPECT_TRUE(fx_->db().QueryRow(ctx_, "SELECT kitchen_print_failed_at FROM sales WHERE receipt_no = ?", receipt)
                    .Scan(v));
    return v;
  }
};

}  // namespace cv::pages::testing
