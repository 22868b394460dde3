// The sale engine's tender over the till's own dependencies, without HTTP:
// what a stored sale sets going on the till (the kitchen's tickets).

#include "internal/pages/checkout/till_tender.h"

#include <gtest/gtest.h>

#include "internal/pages/pages_fixture_test.h"
#include "internal/pos/service.h"
#include "internal/print/escpos_decoder_test.h"
#include "internal/print/fake_printer_test.h"

namespace cv::pages::checkout {
namespace {

using money::Money;

class TillTenderTest : public testing::PagesTest {
 protected:
  void SetUp() override {
    PagesTest::SetUp();
    deps_.State.TaxInclusive = true;
    deps_.State.Currency = "GBP";
    deps_.State.AllowNegativeInventory = true;
    basket_ = pos::NewServiceWithResolver(pos::Config{.TaxInclusive = true, .TaxRateBasisPoints = 2000}, nullptr);
  }
  TenderAsk AsCashier() {
    TenderAsk t;
    t.ActorID = cashier_;
    return t;
  }
  Result<TenderedSale> Tender(const TenderAsk& t) {
    if (!basket_->TryBeginTender()) return Fail(Error("tender in flight"));
    auto sale = TillTender(deps_, sale_services_).TenderBasket(ctx_, *basket_, t);
    basket_->EndTender();
    return sale;
  }

  std::unique_ptr<pos::Service> basket_;
};

TEST_F(TillTenderTest, AStoredSaleSendsTheKitchenWhatItHasNotHadYet) {
  print::FakePrinter kitchen;
  kitchen.Listen();
  ASSERT_TRUE(fx_->db().Exec(ctx_, "INSERT INTO settings (key, value) VALUES ('printer.kitchen_addr', ?), "
                                   "('printer.charset', 'cp858')",
                             kitchen.addr()));
  ASSERT_TRUE(fx_->db().Exec(ctx_, "INSERT INTO items (id, sku, name, base_price) VALUES "
                                   "('Soup', 'Soup', 'Soup', 100), ('Bread', 'Bread', 'Bread', 100), "
                                   "('Cake', 'Cake', 'Cake', 100)"));
  // A held order the kitchen had in part: two of the three soups, the bread.
  for (auto [name, qty, sent] : {std::tuple{"Soup", 3.0, 2.0}, {"Bread", 1.0, 1.0}, {"Cake", 1.0, 0.0}}) {
    pos::BasketLine line;
    line.ItemID = name;
    line.SKU = name;
    line.Name = name;
    line.Qty = qty;
    line.KitchenSentQty = sent;
    line.PriceCents = Money::FromMinor(100);
    // The basket is what the test reads back; this step's own answer is not under test.
    (void)basket_->AddLineWithModifiers({}, qty, std::move(line));
  }
  ASSERT_EQ(basket_->Lines().size(), 3u);
  ASSERT_EQ(basket_->Lines()[0].KitchenSentQty, 2.0);
  auto sale = Tender(AsCashier());
  ASSERT_TRUE(sale) << sale.error().message();
  ASSERT_TRUE(deps_.AsyncWork.WaitFor(testsupport::kHangLimit));
  ASSERT_TRUE(kitchen.WaitFor(1, true));
  auto paper = print::paper::DecodeDoc(kitchen.Conns()[0].bytes, "cp858");
  ASSERT_TRUE(paper) << paper.error().message();
  std::vector<std::string> items;
  for (const auto& l : paper->lines) {
    if (l.big && !l.centred) items.push_back(l.text);
  }
  EXPECT_EQ(items, (std::vector<std::string>{"Soup", "Cake"})) << "the third soup and the cake";
  EXPECT_EQ(kitchen.Conns().size(), 1u);
}

// The printer's settings as the stored sale reads them decide both prints
// and what the tender keeps for its answer: the receipt printer gets the
// receipt only where one is set up, the kitchen its ticket only where a
// kitchen printer is; nothing else reaches either once the sale's work ends.
TEST_F(TillTenderTest, AStoredSalePrintsWhatTheSettingsSetUp) {
  struct Case {
    std::string name;
    bool receipt, kitchen;
  };
  ASSERT_TRUE(fx_->db().Exec(ctx_, "INSERT INTO items (id, sku, name, base_price) VALUES ('Soup', 'Soup', 'Soup', 100)"));
  for (const Case& c : {Case{"no printer", false, false}, Case{"receipt printer", true, false},
                        Case{"kitchen printer", false, true}, Case{"both", true, true}}) {
    SCOPED_TRACE(c.name);
    print::FakePrinter receipts, kitchen;
    receipts.Listen();
    kitchen.Listen();
    ASSERT_TRUE(fx_->db().Exec(ctx_, "DELETE FROM settings WHERE key LIKE 'printer.%'"));
    ASSERT_TRUE(fx_->db().Exec(ctx_, "INSERT INTO settings (key, value) VALUES ('printer.mode', ?), "
                                     "('printer.address', ?), ('printer.kitchen_addr', ?), ('printer.charset', 'cp858')",
                               c.receipt ? "network" : "off", receipts.addr(), c.kitchen ? kitchen.addr() : ""));
    pos::BasketLine line;
    line.ItemID = line.SKU = line.Name = "Soup";
    line.Qty = 1;
    line.PriceCents = Money::FromMinor(100);
    // The basket is what the test reads back; this step's own answer is not under test.
    (void)basket_->AddLineWithModifiers({}, 1, std::move(line));
    TillTender till(deps_, sale_services_);
    ASSERT_TRUE(basket_->TryBeginTender());
    auto sale = till.TenderBasket(ctx_, *basket_, AsCashier());
    basket_->EndTender();
    ASSERT_TRUE(sale) << sale.error().message();
    ASSERT_TRUE(till.Printer());
    EXPECT_FALSE(till.Printer()->err);
    EXPECT_EQ(till.Printer()->config.Enabled(), c.receipt);
    EXPECT_EQ(till.Printer()->config.KitchenAddress, c.kitchen ? kitchen.addr() : "");
    ASSERT_TRUE(deps_.AsyncWork.WaitFor(testsupport::kHangLimit));
    if (c.receipt) {
      EXPECT_TRUE(receipts.WaitFor(1, true));
    }
    if (c.kitchen) {
      EXPECT_TRUE(kitchen.WaitFor(1, true));
    }
    EXPECT_EQ(receipts.Conns().size(), c.receipt ? 1u : 0u);
    EXPECT_EQ(kitchen.Conns().size(), c.kitchen ? 1u : 0u);
  }
}

}  // namespace
}  // namespace cv::pages::checkout
