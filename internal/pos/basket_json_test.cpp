/*
 * Pins the JSON text of a basket view, mostly as whole strings, so that a key renamed, moved,
 * added or dropped fails a test. The views come either from default values or from a real service,
 * whose computed totals are then part of the expected text. Fields the service does not fill are
 * set on the copied view before it is written.
 */
#include "internal/pos/basket_json.h"

#include <gtest/gtest.h>

#include "internal/pos/pos_testing.h"
#include "internal/pos/service.h"

namespace cv::pos {
namespace {

// The five keys that stay even when there is nothing to show; every other field is left out at its
// default.
TEST(BasketJSON, EmptyBasket) {
  EXPECT_EQ(BasketJSON(pos::Basket{}), R"({"lines":[],"subtotal":0,"tax":0,"total":0,"discount":0})");
}

TEST(BasketJSON, EveryFieldInItsPlace) {
  // Rates are in basis points: 2000 is 20 % tax, already inside the shelf prices, and 1000 is a 10
  // % service charge.
  auto svc = NewServiceWithResolver({.TaxInclusive = true, .TaxRateBasisPoints = 2000,
                                     .ServiceChargeRateBasisPoints = 1000},
                                    nullptr);
  BasketLine coffee = postest::Item("COF", "Coffee", 250);
  coffee.ImageURL = "/img/c.png";
  coffee.LineKey = "k-coffee";
  // The option's 40 goes on top of the base price of 250, hence the priceCents of 290 below.
  svc->AddLineWithModifiers({{.GroupID = "g1", .OptionID = "oat", .GroupName = "Milk", .OptionName = "Oat",
                              .PriceDeltaMinor = 40}},
                            1.5, coffee);
  BasketLine gv = postest::Item("GV", "Gift voucher", 0);
  gv.ItemType = "gift_voucher";
  // No purpose is given here, yet the expected text has "multi_purpose": the service fills it in.
  ASSERT_TRUE(svc->AddGiftVoucherLine(gv, Money::FromMinor(1000), {.Code = "G-1", .TopUp = true}));
  ASSERT_TRUE(svc->SetDiscountPercent(1000));
  svc->SetCustomer("c1", "Ann");
  svc->SetTable("t4", "Table 4");
  svc->SetPendingVoucher("v9", Money::FromMinor(700));
  pos::Basket view = svc->Basket();
  // The expected text spells out this key, so it is set to a known value on the copy.
  view.Lines[1].LineKey = "k-voucher";
  view.ToastMessage = "Added";
  view.ToastLevel = "success";
  // The first choice has an empty detail and must come out without that key; the second must show
  // it.
  view.ScanChoices = {{"item", "Coffee", ""}, {"customer", "Ann", "loyalty"}};
  view.ScanChoiceCode = "123";
  view.ScanChoiceQty = 2;
  view.ScanChoiceSrc = "camera";
  // This and LineChangedKey are filled so that the exact comparison fails if either ever reaches
  // the text.
  view.AgeChecks = {{"item-COF", "accepted"}};
  view.LineChangedKey = "sale";

  // 290 x 1.5 = 435; 10 % of the goods rounded up = 44; a service charge of
  // 10 % of 391 = 39; tax 65 in the discounted goods (391 x 20/120 = 65.2)
  // and 6 in the charge; the voucher for any purchase is neither discounted
  // nor taxed.
  EXPECT_EQ(BasketJSON(view),
            R"({"lines":[)"
            R"({"lineKey":"k-coffee","sku":"COF","name":"Coffee","qty":1.5,"priceCents":290,"lineTotal":435,)"
            R"("imageUrl":"/img/c.png","modifiers":[{"GroupID":"g1","OptionID":"oat","GroupName":"Milk",)"
            R"("OptionName":"Oat","PriceDeltaMinor":40}]},)"
            R"({"lineKey":"k-voucher","sku":"GV","name":"Gift voucher","qty":1,"priceCents":1000,"lineTotal":1000,)"
            R"("giftVoucher":{"code":"G-1","purpose":"multi_purpose","top_up":true}}],)"
            R"("subtotal":1435,"tax":71,"total":1430,"discount":44,"serviceCharge":39,"discountType":"percent",)"
            R"("discountRaw":1000,"customerId":"c1","customerName":"Ann","toastMessage":"Added",)"
            R"("toastLevel":"success","scanChoices":[{"kind":"item","label":"Coffee"},)"
            R"({"kind":"customer","label":"Ann","detail":"loyalty"}],"scanChoiceCode":"123","scanChoiceQty":2,)"
            R"("scanChoiceSrc":"camera","tableId":"t4","tableLabel":"Table 4","voucherId":"v9","voucherBalance":700})");
  // The edit addresses the coffee by the key given to it above. A discount of 35 on 435 leaves the
  // line total of 400 checked at the end.
  ASSERT_TRUE(svc->UpdateLineByKey("k-coffee", Money::FromMinor(35), 1.5));
  svc->SetOrderType("takeaway");
  view = svc->Basket();
  EXPECT_EQ(view.TableID, "") << "takeaway lines give the table up";
  const std::string text = BasketJSON(view);
  // The voucher's key follows the order type directly, which shows that both table keys are gone
  // and not merely empty.
  EXPECT_NE(text.find(R"("orderType":"takeaway","orderTypeChosen":true,"voucherId")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("modifiers":[{"GroupID":"g1","OptionID":"oat","GroupName":"Milk","OptionName":"Oat",)"
                      R"("PriceDeltaMinor":40}],"orderType":"takeaway"},)"),
            std::string::npos)
      << text;
  // lineDiscount now appears between price and total; it was absent while it was zero.
  EXPECT_NE(text.find(R"("priceCents":290,"lineDiscount":35,"lineTotal":400,)"), std::string::npos) << text;
}

TEST(BasketJSON, TextThatIsNotUTF8IsReplacedNotFatal) {
  pos::Basket view;
  BasketLine l;
  // A lone byte E9 is not valid UTF-8; it must come out as the three bytes EF BF BD, the encoding
  // of U+FFFD.
  l.Name = "Caf\xe9";
  view.Lines = {l};
  EXPECT_EQ(BasketJSON(view),
            "{\"lines\":[{\"sku\":\"\",\"name\":\"Caf\xef\xbf\xbd\",\"qty\":0,\"priceCents\":0}],"
            "\"subtotal\":0,\"tax\":0,\"total\":0,\"discount\":0}");
}

}  // namespace
}  // namespace cv::pos
