// Completing a register basket without HTTP: what a sale comes to, the rights
// a tender asks for and when, the refusals that leave no sale and the basket
// as it was, and what a stored sale carries back for its receipt.

#include "internal/pages/checkout/basket_tender.h"

#include <gtest/gtest.h>

#include "internal/pages/pages_fixture_test.h"
#include "internal/pos/service.h"
#include "internal/print/escpos_decoder_test.h"
#include "internal/print/fake_printer_test.h"

namespace cv::pages::checkout {
namespace {

using money::Money;

pos::SaleLineInput Line(int64_t unit, double qty, int64_t rate_bp, int64_t line_discount = 0) {
  pos::SaleLineInput l;
  l.Name = "line";
  l.UnitPrice = Money::FromMinor(unit);
  l.Qty = qty;
  l.TaxRateBasisPoints = rate_bp;
  l.LineDiscount = Money::FromMinor(line_discount);
  return l;
}

TEST(AmountDue, GoodsChargesTaxAndVouchersSold) {
  pos::ChargeInput charge{.Key = "service_charge", .Amount = Money::FromMinor(100), .TaxBasisBP = 2000};
  pos::VoucherIssueInput multi{.Amount = Money::FromMinor(1000), .Purpose = "multi_purpose"};
  pos::VoucherIssueInput single{.Amount = Money::FromMinor(1000), .Purpose = "single_purpose", .VATRateBasisPoints = 2000};
  struct Case {
    std::string name;
    std::vector<pos::SaleLineInput> lines;
    int64_t discount;
    std::vector<pos::ChargeInput> charges;
    std::vector<pos::VoucherIssueInput> issues;
    bool inclusive;
    int64_t due;
  } cases[] = {
      {"shelf prices hold the tax", {Line(210, 2, 2000)}, 0, {}, {}, true, 420},
      {"tax comes on top", {Line(1000, 1, 2000)}, 0, {}, {}, false, 1200},
      {"a taxed charge on top", {Line(1000, 1, 2000)}, 0, {charge}, {}, false, 1320},
      {"a line discount and a sale discount", {Line(1000, 1, 2000, 100)}, 150, {}, {}, true, 750},
      {"a discount above the goods is nothing due", {Line(500, 1, 2000)}, 800, {}, {}, true, 0},
      {"a multi-purpose voucher carries no tax", {}, 0, {}, {multi}, false, 1000},
      {"a single-purpose voucher carries its tax", {}, 0, {}, {single}, false, 1200},
      {"a weighed line rounds half away from zero", {Line(999, 0.5, 0)}, 0, {}, {}, true, 500},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(amountDue(c.lines, Money::FromMinor(c.discount), c.charges, c.issues, c.inclusive).Minor(), c.due)
        << c.name;
  }
}

class BasketTenderTest : public testing::PagesTest {
 protected:
  void SetUp() override {
    PagesTest::SetUp();
    deps_.State.TaxInclusive = true;
    deps_.State.Currency = "GBP";
    deps_.State.AllowNegativeInventory = true;
    basket_ = pos::NewServiceWithResolver(pos::Config{.TaxInclusive = true, .TaxRateBasisPoints = 2000}, nullptr);
    ASSERT_TRUE(fx_->db().Exec(ctx_, "INSERT INTO items (id, sku, name, base_price) VALUES ('item-milk', 'MILK', 'Milk', 210)"));
  }
  void Add(std::string item_id, int64_t price, bool age_restricted = false) {
    pos::BasketLine line;
    line.ItemID = item_id;
    line.SKU = item_id;
    line.Name = item_id;
    line.Qty = 1;
    line.PriceCents = Money::FromMinor(price);
    line.AgeRestricted = age_restricted;
    (void)basket_->AddLineWithModifiers({}, 1, std::move(line));
  }
  // A tender as the cashier (or another); every right asked for is recorded and granted when listed.
  BasketTender AsCashier(std::set<std::string> granted = {}, std::string actor = {}) {
    BasketTender t;
    t.ActorID = actor.empty() ? cashier_ : actor;
    t.May = [this, granted](std::string_view action) {
      asked_.emplace_back(action);
      return granted.contains(std::string(action));
    };
    return t;
  }
  Result<TenderedSale> Tender(const BasketTender& t) {
    if (!basket_->TryBeginTender()) return Fail(Error("tender in flight"));
    auto sale = basketTender(ctx_, deps_, *basket_, t);
    basket_->EndTender();
    return sale;
  }
  int64_t Sales() { return fx_->db().QueryRow(ctx_, "SELECT COUNT(*) FROM sales").Get<int64_t>().value_or(-1); }

  std::unique_ptr<pos::Service> basket_;
  std::vector<std::string> asked_;
};

TEST_F(BasketTenderTest, ACashSaleOfTheBasketPaysWhatIsDueOnThisTillsRegister) {
  Add("item-milk", 210);
  Add("item-milk", 210);
  BasketTender t = AsCashier();
  t.Note = "by the door";
  auto sale = Tender(t);
  ASSERT_TRUE(sale) << sale.error().message();
  EXPECT_TRUE(asked_.empty()) << "a plain sale asks for no right";
  EXPECT_FALSE(sale->SaleID.empty());
  EXPECT_EQ(sale->In.SaleID, sale->SaleID);
  ASSERT_EQ(sale->Legs.size(), 1u);
  EXPECT_EQ(sale->Legs[0].MethodID, "cash");
  EXPECT_EQ(sale->Legs[0].Amount.Minor(), 420);
  EXPECT_EQ(sale->In.CashierID, cashier_);
  EXPECT_FALSE(sale->In.RegisterID.empty());
  ASSERT_EQ(sale->In.Lines.size(), 1u);
  EXPECT_FALSE(sale->In.Lines[0].LocationID.empty()) << "the goods leave a stock location";
  EXPECT_TRUE(basket_->Lines().empty()) << "a stored sale empties the basket";
  auto stored = fx_->db().QueryRow(ctx_, "SELECT note, register_id FROM sales WHERE id = ?", sale->SaleID);
  std::string note, reg;
  ASSERT_TRUE(stored.Scan(note, reg));
  EXPECT_EQ(note, "by the door");
  EXPECT_EQ(reg, sale->In.RegisterID);
}

TEST_F(BasketTenderTest, RefusalsSayWhyAndLeaveTheBasket) {
  using Kind = TenderRefusal::Kind;
  struct Case {
    std::string name;
    std::function<void(BasketTender&)> ask;
    bool age_restricted = false;
    Kind kind;
    std::string what;  // the answer text or message key
    std::vector<std::string> asked;
  };
  const std::vector<Case> cases = {
      {"a raised discount without the right", [](BasketTender& t) { t.Discount = 50; }, false,
       Kind::kDiscountNotPermitted, "", {"price_override"}},
      {"a negative discount", [](BasketTender& t) { t.Discount = -1; }, false, Kind::kBadRequest, "invalid discount", {}},
      {"an unchecked age-restricted line", [](BasketTender&) {}, true, Kind::kBasket, "age_check.tender_blocked", {}},
      {"an unknown register", [](BasketTender& t) { t.RegisterID = "reg-nope"; }, false, Kind::kBadRequest,
       "invalid register", {}},
      {"a form card leg above what is due", [](BasketTender& t) { t.Form = FormLegAsked{.Method = "Card", .Amount = 500}; },
       false, Kind::kBadRequest, "invalid change amount", {}},
      {"change above the leg", [](BasketTender& t) { t.Legs = {{.Amount = 300, .Method = "cash", .Change = 301}}; },
       false, Kind::kBadRequest, "invalid change amount", {}},
      {"an unknown cashier", [](BasketTender& t) { t.CashierID = "user-nope"; }, false, Kind::kBadRequest,
       "invalid cashier", {}},
      {"another cashier without the right", [this](BasketTender& t) { t.CashierID = manager_; }, false,
       Kind::kBadRequest, "invalid cashier", {std::string(pos::kSellForOtherCashierAction)}},
      {"vouchers asked for beside the basket", [](BasketTender& t) { t.VoucherIssues = 1; }, false, Kind::kBadRequest,
       "invalid voucher issue", {}},
  };
  for (const auto& c : cases) {
    basket_->ResetBecause({});
    asked_.clear();
    Add("item-milk", 210, c.age_restricted);
    BasketTender t = AsCashier();
    c.ask(t);
    auto sale = Tender(t);
    ASSERT_FALSE(sale) << c.name;
    const auto* why = As<TenderRefusal>(sale.error());
    ASSERT_NE(why, nullptr) << c.name << ": " << sale.error().message();
    EXPECT_EQ(why->kind, c.kind) << c.name;
    EXPECT_EQ(why->kind == Kind::kBasket ? why->Key : why->Text, c.what) << c.name;
    EXPECT_EQ(asked_, c.asked) << c.name;
    EXPECT_EQ(basket_->Lines().size(), 1u) << c.name;
    EXPECT_EQ(Sales(), 0) << c.name;
    if (c.age_restricted) {
      EXPECT_EQ(why->Arg, "item-milk") << c.name;
      EXPECT_EQ(why->AgeCheckLineKey, basket_->Lines()[0].LineKey) << c.name;
    }
  }
}

TEST_F(BasketTenderTest, TheRightsAskedForAreUsedWhenGranted) {
  Add("item-milk", 210);
  BasketTender t = AsCashier({"price_override", std::string(pos::kSellForOtherCashierAction)}, admin_);
  t.Discount = 10;
  t.CashierID = cashier_;
  t.Form = FormLegAsked{.Method = "CASH", .Amount = 500};
  auto sale = Tender(t);
  ASSERT_TRUE(sale) << sale.error().message();
  EXPECT_EQ(asked_, (std::vector<std::string>{"price_override", std::string(pos::kSellForOtherCashierAction)}));
  EXPECT_EQ(sale->In.CashierID, cashier_);
  EXPECT_EQ(sale->In.ActorID, admin_);
  EXPECT_EQ(sale->DiscountAsked, 10);
  EXPECT_EQ(sale->DiscountBefore, 0);
  ASSERT_EQ(sale->Legs.size(), 1u);
  EXPECT_EQ(sale->Legs[0].MethodID, "cash");
  EXPECT_EQ(sale->Legs[0].Amount.Minor(), 500);
  EXPECT_EQ(sale->Legs[0].ChangeGiven.Minor(), 300) << "what a form's cash leg holds above 200 due is change";
}

TEST_F(BasketTenderTest, AStoredSaleSendsTheKitchenWhatItHasNotHadYet) {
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

}  // namespace
}  // namespace cv::pages::checkout
