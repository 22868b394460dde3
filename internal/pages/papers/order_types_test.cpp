/*
 * Checks both order-type functions against a database made for each test. The prompt mode lives in
 * the process as well as in the settings, so the tests look at both and the fixture puts the
 * process value back to "top" around each one.
 */
#include "internal/pages/papers/order_types.h"

#include <gtest/gtest.h>

#include "internal/dbtest/fresh_db.h"
#include "internal/render/shell.h"
#include "internal/pages/deps.h"
#include "internal/settings/store.h"

namespace cv::pages::papers {
namespace {

class OrderTypesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    deps_.Settings = std::make_shared<settings::Store>(fx_->db());
    render::InitOrderTypePromptMode("top");
  }
  void TearDown() override { render::InitOrderTypePromptMode("top"); }
  std::string Stored() {
    auto v = deps_.Settings->Get(ctx_, "sale.order_type_prompt");
    return v && *v ? **v : std::string("<none>");
  }
  Context ctx_;
  // Declared before deps_, so the settings store goes before the fixture whose database it uses.
  std::unique_ptr<dbtest::FreshDB> fx_ = dbtest::FreshDB::MustMake();
  Deps deps_;
};

TEST_F(OrderTypesTest, ShopTypeDefault) {
  applyShopTypeOrderTypeDefault(ctx_, deps_, "restaurant");
  EXPECT_EQ(Stored(), "<none>");
  applyShopTypeOrderTypeDefault(ctx_, deps_, "retail");
  EXPECT_EQ(Stored(), "off");
  EXPECT_EQ(render::orderTypePromptModeVal(), "off");

  // A mode is now on record, so the "service" default must leave both values alone.
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "sale.order_type_prompt", "top"));
  render::InitOrderTypePromptMode("top");
  applyShopTypeOrderTypeDefault(ctx_, deps_, "service");
  EXPECT_EQ(Stored(), "top");
  EXPECT_EQ(render::orderTypePromptModeVal(), "top");
}

TEST_F(OrderTypesTest, EndOfDayRows) {
  // The empty order type stands for eat-in: alone it is hidden under "off", but a takeaway row
  // brings it back.
  std::vector<reports::OrderTypeSales> eat_in{{.OrderType = ""}};
  std::vector<reports::OrderTypeSales> both{{.OrderType = ""}, {.OrderType = "takeaway"}};
  EXPECT_EQ(eodOrderTypesForDisplay(eat_in).size(), 1u);
  render::InitOrderTypePromptMode("off");
  EXPECT_TRUE(eodOrderTypesForDisplay(eat_in).empty());
  EXPECT_EQ(eodOrderTypesForDisplay(both).size(), 2u);
}

}  // namespace
}  // namespace cv::pages::papers
