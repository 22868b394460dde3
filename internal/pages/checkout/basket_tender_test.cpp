// Completing a register basket without HTTP: what a sale comes to, the rights
// a tender asks for and when, the refusals that leave no sale and the basket
// as it was, and what a stored sale carries back for its receipt.

#include "internal/pages/checkout/basket_tender.h"

#include <gtest/gtest.h>

#include "internal/pages/pages_fixture_test.h"
#include "internal/pos/pricing_cases_testing.h"
#include "internal/pos/service.h"
#include "internal/pos/voucher_ledger_testing.h"
#include "internal/print/escpos_decoder_test.h"
#include "internal/print/fake_printer_test.h"

namespace cv::pages::checkout {
namespace {

using money::Money;

// Each test starts with its own basket and its own record of the rights asked for. Add fills the
// basket, AsCashier describes the tender, Tender runs it under the tender lock, and Sales counts
// what reached the store.
class BasketTenderTest : public testing::PagesTest {
 protected:
  void SetUp() override {
    PagesTest::SetUp();
    // The tax mode is set twice, here in the shop state and again in the basket's Config. They are
    // separate objects, so a test that changes one has to change the other.
    deps_.State.TaxInclusive = true;
    deps_.State.Currency = "GBP";
    // The items are inserted without any stock figure, so selling beyond stock is allowed to keep
    // stock out of the results.
    deps_.State.AllowNegativeInventory = true;
    basket_ = pos::NewServiceWithResolver(pos::Config{.TaxInclusive = true, .TaxRateBasisPoints = 2000}, nullptr);
    ASSERT_TRUE(fx_->db().Exec(ctx_, "INSERT INTO items (id, sku, name, base_price) VALUES ('item-milk', 'MILK', 'Milk', 210)"));
  }
  // The id doubles as SKU and name, so a refusal that names "item-milk" matches whichever of the
  // three it took. Adding the same id again raises the quantity of the existing line.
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
    // The right is recorded before it is answered, so a denied one shows up in asked_ as well. The
    // granted set is captured by value because the parameter is gone once AsCashier returns.
    t.May = [this, granted](std::string_view action) {
      asked_.emplace_back(action);
      return granted.contains(std::string(action));
    };
    return t;
  }
  // basketTender expects its caller to hold the basket's tender lock, so it is taken here and
  // given back after a refusal as well as a sale; otherwise the next tender on the same basket
  // could not begin. When the lock is not obtained there is nothing to give back.
  Result<TenderedSale> Tender(const BasketTender& t) {
    if (!basket_->TryBeginTender()) return Fail(Error("tender in flight"));
    auto sale = basketTender(ctx_, deps_, *basket_, t);
    basket_->EndTender();
    return sale;
  }
  // A failed query counts as -1, so it cannot pass for "no sales" where a test expects 0.
  int64_t Sales() { return fx_->db().QueryRow(ctx_, "SELECT COUNT(*) FROM sales").Get<int64_t>().value_or(-1); }

  std::unique_ptr<pos::Service> basket_;
  // Rights in the order they were asked for; it grows until a test clears it.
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
  // Both adds ended up in one line of quantity 2, which is where the 420 comes from: 2 x 210.
  ASSERT_EQ(sale->In.Lines.size(), 1u);
  EXPECT_FALSE(sale->In.Lines[0].LocationID.empty()) << "the goods leave a stock location";
  EXPECT_TRUE(basket_->Lines().empty()) << "a stored sale empties the basket";
  // Note and register are read from the stored row, so the check does not rest on the returned
  // SaleInput alone.
  auto stored = fx_->db().QueryRow(ctx_, "SELECT note, register_id FROM sales WHERE id = ?", sale->SaleID);
  std::string note, reg;
  ASSERT_TRUE(stored.Scan(note, reg));
  EXPECT_EQ(note, "by the door");
  EXPECT_EQ(reg, sale->In.RegisterID);
}

// What the screen shows, what the tender asks for and what the sale stores
// are one amount, to the minor unit, in every worked case of the pricing.
TEST_F(BasketTenderTest, EveryPricingCaseAsksWhatTheSaleStores) {
  pos::postest::ScopedStoreVoucherLedger vouchers;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(fx_->db().Exec(ctx_, "INSERT INTO items (id, sku, name, base_price) VALUES (?, ?, ?, 100)",
                               "item-" + std::to_string(i), "item-" + std::to_string(i), "Item " + std::to_string(i)));
  }
  for (const auto& c : pos::postest::PricingCases()) {
    deps_.State.TaxInclusive = c.inclusive;
    deps_.State.TaxRateBP = c.default_rate;
    deps_.State.ServiceChargeRateBasisPoints = c.service_rate;
    // The state keeps the case's service rate even where charges are forbidden, while the basket
    // below gets rate 0. With a non-zero rate, the stored total can match the shown one only if
    // the tender leaves that charge out too.
    deps_.State.Country = c.forbidden ? "TR" : "GB";
    // A new basket for each case keeps the lines, discounts and askers of the previous one out of
    // its total.
    basket_ = pos::NewServiceWithResolver(pos::Config{.TaxInclusive = c.inclusive,
                                                      .TaxRateBasisPoints = c.default_rate,
                                                      .ServiceChargeRateBasisPoints = c.forbidden ? 0 : c.service_rate,
                                                      .ChargesForbidden = c.forbidden},
                                          nullptr);
    if (c.policy) basket_->SetChargePolicyAsker(std::make_shared<pos::postest::FixedPolicy>(*c.policy));
    if (c.plugin_rate) {
      basket_->SetTaxRateAsker(std::make_shared<pos::postest::ItemRate>(c.plugin_rate->first, c.plugin_rate->second));
    }
    bool sellable = true;
    for (size_t i = 0; i < c.lines.size(); ++i) {
      pos::BasketLine line = pos::postest::PricingLine(c.lines[i], i);
      if (line.GiftVoucher) {
        pos::GiftVoucherLine v = *line.GiftVoucher;
        // The code joins the line index and the case index, so no two vouchers in the run share
        // one: the second line of the first case gets "V1-0". The subtraction relies on
        // PricingCases returning the same storage at each call.
        v.Code = fmt::format("V{}-{}", i, &c - pos::postest::PricingCases().data());
        line.GiftVoucher.reset();
        ASSERT_TRUE(basket_->AddGiftVoucherLine(line, line.PriceCents, v)) << c.name;
        continue;
      }
      // Quantity and discount are copied out first, because the line is moved into the basket and
      // must not be read afterwards.
      const double qty = line.Qty;
      const Money discount = line.LineDiscount;
      (void)basket_->AddLineWithModifiers({}, qty, std::move(line));
      if (!discount.IsPositive()) continue;
      // A discount above its line never gets into a basket, so no tender meets it.
      const bool within = discount <= Money::FromMinor(c.lines[i].price).MulQty(qty);
      // The expected answer may be a refusal. At price 100 and quantity 2 a discount of 200 must
      // be accepted and 201 refused. The key is taken from the last line, which has to be the one
      // just added.
      EXPECT_EQ(static_cast<bool>(basket_->UpdateLineByKey(basket_->Lines().back().LineKey, discount, qty)), within)
          << c.name;
      sellable = sellable && within;
    }
    // One refused line discount is enough to end the case here: the basket no longer matches the
    // case, so its wanted total does not apply.
    if (!sellable) continue;
    if (c.discount_type == "percent") {
      ASSERT_TRUE(basket_->SetDiscountPercent(c.discount)) << c.name;
    } else if (c.discount_type == "amount") {
      ASSERT_TRUE(basket_->SetDiscount(Money::FromMinor(c.discount))) << c.name;
    }
    // The total is read before the tender, since a stored sale empties the basket.
    const int64_t shown = basket_->Basket().Total.Minor();
    EXPECT_EQ(shown, c.want.total) << c.name;

    auto sale = Tender(AsCashier());
    ASSERT_TRUE(sale) << c.name << ": " << sale.error().message();
    // The tender names no legs, so the amounts are basketTender's own choice. Their sum, the
    // stored total, the shown total and the case's wanted total must all be equal.
    int64_t asked = 0;
    for (const auto& leg : sale->Legs) asked += leg.Amount.Minor();
    auto stored = fx_->db().QueryRow(ctx_, "SELECT total FROM sales WHERE id = ?", sale->SaleID).Get<int64_t>();
    ASSERT_TRUE(stored) << c.name;
    EXPECT_EQ(asked, *stored) << c.name << ": asked for what the sale stores";
    EXPECT_EQ(*stored, shown) << c.name << ": stored what the screen showed";
  }
}

TEST_F(BasketTenderTest, RefusalsSayWhyAndLeaveTheBasket) {
  using Kind = TenderRefusal::Kind;
  struct Case {
    std::string name;
    std::function<void(BasketTender&)> ask;
    bool age_restricted = false;
    Kind kind;
    std::string what;  // the answer text or message key
    // Rights expected to be asked for, in order; an empty list means the refusal came without
    // asking for one.
    std::vector<std::string> asked;
  };
  // Each case spoils one thing in a tender that would otherwise sell one 210 line, so the refusal
  // can be traced to it. A card leg of 500 exceeds the 210 due and cannot give the rest back as
  // change; change of 301 exceeds its own 300 leg.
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
    // A refusal leaves its line in the basket, so without this reset the next case would not start
    // from a single milk at 210. The recorded rights are cleared for the same reason.
    basket_->ResetBecause({});
    asked_.clear();
    Add("item-milk", 210, c.age_restricted);
    // No right is granted, so whatever a case makes the tender ask for is denied.
    BasketTender t = AsCashier();
    c.ask(t);
    auto sale = Tender(t);
    ASSERT_FALSE(sale) << c.name;
    // The detail tells a refusal made before money moved from an error of completeTender, which
    // carries no TenderRefusal.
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
  // The actor is the admin and the sale is booked to the cashier, so both the raised discount and
  // the other cashier need a right, asked for in that order.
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
  // The leg keeps the full 500 handed over. With 210 less the discount of 10, 200 is due and the
  // remaining 300 is recorded as change.
  EXPECT_EQ(sale->Legs[0].Amount.Minor(), 500);
  EXPECT_EQ(sale->Legs[0].ChangeGiven.Minor(), 300) << "what a form's cash leg holds above 200 due is change";
}

TEST_F(BasketTenderTest, AStoredSaleSendsTheKitchenWhatItHasNotHadYet) {
  print::FakePrinter kitchen;
  kitchen.Listen();
  // The charset set here must be the one the paper is decoded with below.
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
  // Checks that the basket kept the sent quantity; if adding the line dropped it, the ticket below
  // would be judged on a wrong start.
  ASSERT_EQ(basket_->Lines()[0].KitchenSentQty, 2.0);
  auto sale = Tender(AsCashier());
  ASSERT_TRUE(sale) << sale.error().message();
  // The ticket is printed in the background after the sale returns, so the test waits for that
  // work and then for the printer before reading any bytes.
  ASSERT_TRUE(deps_.AsyncWork.WaitFor(testsupport::kHangLimit));
  ASSERT_TRUE(kitchen.WaitFor(1, true));
  auto paper = print::paper::DecodeDoc(kitchen.Conns()[0].bytes, "cp858");
  ASSERT_TRUE(paper) << paper.error().message();
  std::vector<std::string> items;
  for (const auto& l : paper->lines) {
    // Item names are the big lines that are not centred; other text on the ticket is passed over.
    // Soup has 3 - 2 = 1 left to send and Cake 1 - 0 = 1, while Bread has 1 - 1 = 0 and must be
    // absent.
    if (l.big && !l.centred) items.push_back(l.text);
  }
  EXPECT_EQ(items, (std::vector<std::string>{"Soup", "Cake"})) << "the third soup and the cake";
  EXPECT_EQ(kitchen.Conns().size(), 1u);
}

}  // namespace
}  // namespace cv::pages::checkout
