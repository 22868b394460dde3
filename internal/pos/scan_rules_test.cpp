// The scan's rules on a live basket, without the screen: what a code is,
// which look-ups it asks, what it changes and what it answers.

#include "internal/pos/scan_rules.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <set>

#include "internal/pos/pos_testing.h"
#include "internal/pos/service.h"

namespace cv::pos {
namespace {

using postest::Item;
using Form = ScanAnswer::Form;

// Case and outer spaces do not count, so "cust42" and " LOY7 " are customers. LOY needs a digit or
// a dash after it: "LOYA" and a bare "LOY" are neither a customer nor a voucher. "G-S1" shows that
// the voucher's prefix must stand in its exact order.
TEST(ScanShapes, CustomerAndVoucherCodes) {
  struct Case {
    std::string code;
    bool customer;
    bool voucher;
  } cases[] = {
      {"cust42", true, false}, {" LOY7 ", true, false}, {"loy-x", true, false}, {"LOYA", false, false},
      {"CUS", false, false},   {"LOY", false, false},   {"gs-1", false, true},  {"G-S1", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LooksLikeCustomerCode(c.code), c.customer) << c.code;
    EXPECT_EQ(LooksLikeVoucherCode(c.code), c.voucher) << c.code;
  }
  // A kind read from its name and named again must give the same text, so the two functions cannot
  // drift apart.
  for (std::string_view name : {"item", "voucher", "customer", "promo", "receipt"}) {
    EXPECT_EQ(ScanKindName(ScanKindNamed(name)), name);
  }
  EXPECT_EQ(ScanKindNamed("Item"), ScanKind::kUnsaid) << "only the exact name counts";
  EXPECT_EQ(ScanKindNamed(""), ScanKind::kUnsaid);
}

// The two functions part at zero: 0 kg is a weight of 0 grams but no quantity for a line. 0.1 +
// 0.2 is 0.30000000000000004 as a double and still has to pass as 300 g, so the noise of a sum is
// forgiven while a real part of a gram, as in 1.0004, is refused.
TEST(WeighedLine, QuantityToTheGram) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double kg;
    std::optional<int64_t> grams;
    std::optional<double> qty;
  } cases[] = {
      {0.75, 750, 0.75},          {0.001, 1, 0.001},   {999.999, 999'999, 999.999}, {0.1 + 0.2, 300, 0.3},
      {0, 0, std::nullopt},       {-0.5, {}, {}},      {999.9995, {}, {}},          {1000, {}, {}},
      {std::nan(""), {}, {}},     {inf, {}, {}},
      // Finer than a gram is no weight: refused, never rounded to a gram or to none.
      {0.0014, {}, {}},           {0.0004, {}, {}},    {0.0005, {}, {}},            {1.0004, {}, {}},
  };
  // The comparison is exact: for 0.1 + 0.2 the line's quantity must be the double 0.3 itself, not
  // the sum that went in.
  for (const Case& c : cases) {
    EXPECT_EQ(WeighedGrams(c.kg), c.grams) << c.kg;
    EXPECT_EQ(WeighedLineQty(c.kg), c.qty) << c.kg;
  }
}

// What a scan may ask for: a number above 0 to the thousandth, up to a
// million; anything else is refused with why, never a line of one.
TEST(ScanQuantity, AboveNothingToTheThousandthAndAtMostAMillion) {
  // Infinity is refused as no quantity at all and not as too large, whereas 1e300 is finite and so
  // is too large.
  const double inf = std::numeric_limits<double>::infinity();
  using R = ScanQtyRefusal;
  struct Case {
    double qty;
    std::expected<double, R> want;
  } cases[] = {
      {1, 1},
      {0.001, 0.001},
      {1.2349999999999999, 1.235},
      {1'000'000, 1'000'000},
      {0, std::unexpected(R::kNotAQuantity)},
      {-1, std::unexpected(R::kNotAQuantity)},
      {-0.0, std::unexpected(R::kNotAQuantity)},
      {std::nan(""), std::unexpected(R::kNotAQuantity)},
      {inf, std::unexpected(R::kNotAQuantity)},
      {-inf, std::unexpected(R::kNotAQuantity)},
      {0.0005, std::unexpected(R::kTooFine)},
      {1.0004, std::unexpected(R::kTooFine)},
      {1'000'000.001, std::unexpected(R::kTooLarge)},
      {2'000'000, std::unexpected(R::kTooLarge)},
      {1e300, std::unexpected(R::kTooLarge)},
  };
  // An expected compares its value or its reason, so a case also fails when a number is rightly
  // refused but for the wrong reason.
  for (const Case& c : cases) EXPECT_EQ(ScanQty(c.qty), c.want) << c.qty;
}

// Codes found by their exact code, or only by a name that contains them.
class codeBook final : public PriceResolver, public CodeResolver {
 public:
  // Keyed by the code as scanned, not by SKU: several codes may lead to one item, as "CAP",
  // "CAP*2" and "CAP-RED" do below. The transparent std::less<> lets a string_view be looked up
  // without building a string.
  std::map<std::string, BasketLine, std::less<>> exact;
  std::map<std::string, BasketLine, std::less<>> by_name;
  std::set<std::string, std::less<>> no_coded_variants;  // codes whose item the resolver knows has none

  // Goes through ResolveCode with names allowed, so a plain Resolve finds "apple" as well as the
  // exact codes.
  std::optional<BasketLine> Resolve(std::string_view code) override {
    auto r = ResolveCode(code, true);
    return r.Line;
  }
  // An exact code wins over a name. The second field of the answer says that only a name matched,
  // the third that the item has no variant with a code. With allow_name false, "apple" gives an
  // empty resolution.
  CodeResolution ResolveCode(std::string_view code, bool allow_name) override {
    if (auto it = exact.find(code); it != exact.end()) return {it->second, false, no_coded_variants.contains(code)};
    if (auto it = by_name.find(code); allow_name && it != by_name.end()) return {it->second, true};
    return {};
  }
};

// The stores as the scan sees them; counts every look-up it is asked.
class fakeLookups final : public ScanLookups {
 public:
  // The flags stand apart from the records below, so a test can flag a code whose record is gone.
  // A Promotion flag set here has no effect, since CodeKinds overwrites it.
  std::map<std::string, catalog::ScanKinds, std::less<>> kinds;
  std::map<std::string, ScannedVoucher, std::less<>> vouchers;
  std::map<std::string, ScannedCustomer, std::less<>> customers;
  // A promotion's code, and the one customer it is for ("" for everyone).
  std::map<std::string, std::pair<ScanPromotion, std::string>, std::less<>> promotions;
  std::map<std::string, ScannedReceipt, std::less<>> receipts;
  std::map<std::string, std::string, std::less<>> order_status;
  // An item without an entry reads as one without variants; a stored Fail plays a store that
  // cannot be read.
  std::map<std::string, Result<std::vector<catalog::VariantView>>, std::less<>> variants;
  bool checks_stock = false;
  // Counts by the look-up's name. Reading a missing name with operator[] puts in an entry of 0, so
  // the map has to be cleared before it is compared as a whole.
  std::map<std::string, int> asked;

  // The promotion flag comes from the private helper and not from Promotion(), so asking for the
  // kinds never adds to the "promotion" count.
  catalog::ScanKinds CodeKinds(std::string_view code, std::string_view customer_id) override {
    ++asked["kinds"];
    catalog::ScanKinds k;
    if (auto it = kinds.find(code); it != kinds.end()) k = it->second;
    k.Promotion = promotion(code, customer_id).has_value();
    return k;
  }
  std::optional<ScannedVoucher> Voucher(std::string_view code) override {
    ++asked["voucher"];
    return find(vouchers, code);
  }
  std::optional<ScannedCustomer> Customer(std::string_view code) override {
    ++asked["customer"];
    return find(customers, code);
  }
  std::optional<ScanPromotion> Promotion(std::string_view code, std::string_view customer_id) override {
    ++asked["promotion"];
    return promotion(code, customer_id);
  }
  std::optional<ScannedReceipt> Receipt(std::string_view code) override {
    ++asked["receipt"];
    return find(receipts, code);
  }
  // Not counted in asked, and neither is ChecksStockOfAdds; a test on the counts says nothing
  // about these two.
  std::optional<std::string> OrderStatus(std::string_view receipt_no) override { return find(order_status, receipt_no); }
  Result<std::vector<catalog::VariantView>> VariantsForSale(std::string_view item_id) override {
    ++asked["variants"];
    if (auto it = variants.find(item_id); it != variants.end()) return it->second;
    return std::vector<catalog::VariantView>{};
  }
  bool ChecksStockOfAdds() override { return checks_stock; }

 private:
  template <typename M>
  static std::optional<typename M::mapped_type> find(const M& m, std::string_view key) {
    auto it = m.find(key);
    if (it == m.end()) return std::nullopt;
    return it->second;
  }
  // Usable when the promotion names no customer or names the one given. ADA5 is for c-1: asked
  // with "" it gives none, asked with "c-1" it gives the 500.
  std::optional<ScanPromotion> promotion(std::string_view code, std::string_view customer_id) const {
    auto it = promotions.find(code);
    if (it == promotions.end() || !(it->second.second.empty() || it->second.second == customer_id)) return std::nullopt;
    return it->second.first;
  }
};

// GoogleTest builds a new fixture for each test, so basket, code book and stores start afresh
// there. Within one test they carry over from scan to scan until the test resets or overwrites
// them.
class ScanRulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    codes_->exact["4006"] = Item("4006", "Cola", 150);
    // Known by name only, so a scan that takes exact codes alone has to miss it.
    codes_->by_name["apple"] = Item("APPLE-PIE", "Apple pie", 320);
    // A code that is an item's and a gift voucher's at once.
    look_.kinds["4006"].Voucher = true;
    look_.vouchers["4006"] = {"4006", "multi_purpose", "active", "", 500, true};
    look_.kinds["GS-7"].Voucher = true;
    look_.vouchers["GS-7"] = {"GS-7", "multi_purpose", "active", "", 2500, true};
    look_.customers["CUST1"] = {"c-1", "Ada"};
    // 1000 basis points are 10 percent, for everyone. ADA5 below is an amount of 500 for c-1, the
    // id that the code CUST1 leads to.
    look_.promotions["SUMMER"] = {{.Percent = true, .Value = 1000}, ""};
    look_.promotions["ADA5"] = {{.Percent = false, .Value = 500}, "c-1"};
    look_.kinds["R-100"].Receipt = true;
    look_.receipts["R-100"] = {"sale", "completed"};
  }

  ScanAnswer Scan(ScanRequest in) {
    // The mark is held for this one scan and released when edit goes at the return, so a test that
    // scans twice takes it twice.
    ScanEdit edit(*basket_);
    EXPECT_TRUE(edit);
    return AnswerScan(edit, in, look_);
  }
  ScanAnswer Scan(std::string code, std::string src = "", std::string kind = "") {
    return Scan(ScanRequest{.Code = std::move(code), .Src = std::move(src), .Kind = std::move(kind)});
  }
  // The line becomes its SKU's, tapped on a tile.
  ScanAnswer Tap(const BasketLine& line) {
    // The entry stays in the code book, so later scans of this SKU in the same test find this line
    // too.
    codes_->exact[line.SKU] = line;
    return Scan(line.SKU, "tile");
  }
  // Counts the live basket's lines and not those of an answer's view, so a change the answer does
  // not mention shows up too.
  size_t Lines() { return basket_->Lines().size(); }

  // Must stay declared before basket_: members are initialised in the order of their declaration,
  // and basket_ is built from this one. The service shares this very book, so an entry a test
  // changes counts from the next look-up on.
  std::shared_ptr<codeBook> codes_ = std::make_shared<codeBook>();
  std::unique_ptr<Service> basket_ = NewServiceWithResolver({.TaxInclusive = true}, codes_);
  fakeLookups look_;
};

// Neighbouring rows differ in one input. 4006 with no kind is a choice; with "voucher" it becomes
// the pending voucher; with "item", or from a tile, it becomes a line.
TEST_F(ScanRulesTest, WhatTheCodeIs) {
  using K = ScanKind;
  using N = ScanNotice;
  struct Case {
    std::string name;
    std::string code, src, kind;
    Form form;
    ScanNotice notice;
    size_t lines;  // afterwards
    std::vector<ScanKind> choices = {};
  } cases[] = {
      {"an item and a voucher at once is a choice", "4006", "", "", Form::kChoices, N::kNone, 0, {K::kItem, K::kVoucher}},
      {"the chosen voucher", "4006", "", "voucher", Form::kBasket, N::kVoucherFound, 0},
      {"the chosen item", "4006", "", "item", Form::kBasket, N::kNone, 1},
      {"a kind not spelt exactly is no kind", "4006", "", "Item", Form::kChoices, N::kNone, 0, {K::kItem, K::kVoucher}},
      {"a tile is an item", "4006", "tile", "", Form::kBasket, N::kNone, 1},
      {"a typed name adds its item", "apple", "", "", Form::kBasket, N::kNone, 1},
      {"a scanner adds by exact code only", "apple", "scanner", "", Form::kBasket, N::kItemNotFound, 0},
      {"a camera too", "apple", "camera", "", Form::kBasket, N::kItemNotFound, 0},
      {"a customer", "CUST1", "", "", Form::kBasket, N::kCustomerLinked, 0},
      {"a customer's shape without one", "cust9", "", "", Form::kBasket, N::kCustomerNotFound, 0},
      {"a voucher", "GS-7", "", "", Form::kBasket, N::kVoucherFound, 0},
      {"a voucher's shape without one", "gs-404", "", "", Form::kBasket, N::kVoucherNotFound, 0},
      {"a promotion for everyone", "SUMMER", "", "", Form::kBasket, N::kPromoApplied, 0},
      {"a promotion asked as another kind", "SUMMER", "", "receipt", Form::kBasket, N::kItemNotFound, 0},
      {"a promotion for a customer not linked", "ADA5", "", "", Form::kBasket, N::kItemNotFound, 0},
      {"a receipt", "R-100", "", "", Form::kRedirect, N::kNone, 0},
      {"a tile out of date", "GONE", "tile", "", Form::kBasket, N::kTileStale, 0},
      {"nothing", "GONE", "", "", Form::kBasket, N::kItemNotFound, 0},
      {"no code", "", "", "", Form::kBasket, N::kPrompt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without the reset the cases would leak into each other: scanning CUST1 links c-1, for whom
    // ADA5 is usable, and the later row that expects ADA5 not to be found would apply the
    // promotion instead.
    basket_->ResetBecause(std::string(kAbandonCleared));
    ScanAnswer a = Scan(c.code, c.src, c.kind);
    EXPECT_EQ(a.form, c.form);
    EXPECT_EQ(a.Notice, c.notice);
    EXPECT_EQ(Lines(), c.lines);
    // The basket was empty before the scan, so a line in it now can only come from this scan and
    // has to go with Added.
    EXPECT_EQ(a.Added, c.lines > 0);
    EXPECT_EQ(a.Choices, c.choices);
  }
}

TEST_F(ScanRulesTest, AChoiceCarriesWhatEachKindFoundAndChangesNothing) {
  // A quantity other than the default 1 shows that the choice carries the one asked for.
  ScanAnswer a = Scan(ScanRequest{.Code = "4006", .Qty = 3, .Src = "", .Kind = ""});
  ASSERT_EQ(a.form, Form::kChoices);
  EXPECT_EQ(a.View.ScanChoiceCode, "4006");
  EXPECT_EQ(a.View.ScanChoiceQty, 3);
  ASSERT_TRUE(a.Line && a.Voucher);
  EXPECT_EQ(a.Line->Name, "Cola");
  EXPECT_EQ(a.Voucher->Balance, 500);
  // The voucher was looked up to be offered, but it is not the basket's pending voucher yet.
  EXPECT_EQ(basket_->Basket().VoucherID, "");

  // A code only the basket knows (its line's SKU) is an item with no line of its own to show.
  codes_->exact.erase("4006");
  // The code book has forgotten 4006, but this line still carries it as its SKU, which is one of
  // the fields HasLine compares. The voucher's flag and record remain, so the code is still two
  // things at once.
  basket_->AddLineWithModifiers({}, 1, Item("4006", "Cola", 150));
  a = Scan("4006");
  ASSERT_EQ(a.form, Form::kChoices);
  EXPECT_EQ(a.Choices, (std::vector<ScanKind>{ScanKind::kItem, ScanKind::kVoucher}));
  EXPECT_FALSE(a.Line);
}

// The first case can pay. Each of the others differs from it in a single field: the purpose, the
// confirmation, the balance or the status.
TEST_F(ScanRulesTest, AVoucherIsOfferedOnlyWhenItCanPay) {
  struct Case {
    std::string name;
    ScannedVoucher v;
    ScanNotice notice;
    bool pending;
  } cases[] = {
      {"active with a balance", {"GS-1", "multi_purpose", "active", "", 900, true}, ScanNotice::kVoucherFound, true},
      {"single purpose", {"GS-1", "single_purpose", "active", "", 900, true}, ScanNotice::kVoucherSinglePurpose, false},
      {"a balance the main till did not confirm", {"GS-1", "multi_purpose", "active", "", 900, false},
       ScanNotice::kVoucherLastKnown, false},
      {"spent", {"GS-1", "multi_purpose", "active", "", 0, true}, ScanNotice::kVoucherUnusable, false},
      {"no longer active", {"GS-1", "multi_purpose", "redeemed", "", 900, true}, ScanNotice::kVoucherUnusable, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    basket_->ResetBecause(std::string(kAbandonCleared));
    // GS-1 has no entry in kinds, so it is the shape of the code that leads to the voucher.
    look_.vouchers["GS-1"] = c.v;
    ScanAnswer a = Scan("GS-1");
    EXPECT_EQ(a.Notice, c.notice);
    // A voucher that cannot pay is still in the answer, with its notice. The assertion stops the
    // case before an empty optional would be read.
    ASSERT_TRUE(a.Voucher);
    EXPECT_EQ(a.Voucher->ID, "GS-1");
    EXPECT_EQ(basket_->Basket().VoucherID, c.pending ? "GS-1" : "");
    EXPECT_EQ(a.View.VoucherID, basket_->Basket().VoucherID) << "the answer shows the basket after the change";
  }
}

// Only a completed sale goes on to a page, and then its order decides: none or a collected one
// opens the refund, one being prepared opens the order, and a cancelled one keeps the screen on
// the basket with a notice.
TEST_F(ScanRulesTest, AReceiptOpensItsOrderOrItsRefund) {
  struct Case {
    std::string name;
    ScannedReceipt sale;
    std::optional<std::string> status;
    Form form;
    ScanNotice notice;
    ReceiptPage page = ReceiptPage::kRefund;
  } cases[] = {
      {"never tracked", {"sale", "completed"}, std::nullopt, Form::kRedirect, ScanNotice::kNone, ReceiptPage::kRefund},
      {"collected", {"sale", "completed"}, "collected", Form::kRedirect, ScanNotice::kNone, ReceiptPage::kRefund},
      {"being prepared", {"sale", "completed"}, "preparing", Form::kRedirect, ScanNotice::kNone, ReceiptPage::kOrder},
      {"cancelled", {"sale", "completed"}, "cancelled", Form::kBasket, ScanNotice::kReceiptOrderCancelled},
      {"a refund's receipt", {"refund", "completed"}, std::nullopt, Form::kBasket, ScanNotice::kReceiptNotCompleted},
      {"a sale not completed", {"sale", "voided"}, std::nullopt, Form::kBasket, ScanNotice::kReceiptNotCompleted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    look_.receipts["R-100"] = c.sale;
    if (c.status) {
      look_.order_status["R-100"] = *c.status;
    } else {
      // The stores outlive a case. Without the erase, the status "cancelled" would still stand
      // behind the last two rows, which are meant to have no tracked order.
      look_.order_status.erase("R-100");
    }
    ScanAnswer a = Scan("R-100");
    EXPECT_EQ(a.form, c.form);
    EXPECT_EQ(a.Notice, c.notice);
    // The page has a meaning in a redirect only; elsewhere the expected page is just the default
    // of the table.
    if (a.form == Form::kRedirect) {
      EXPECT_EQ(a.Receipt, c.page);
    }
  }
}

TEST_F(ScanRulesTest, APromotionIsTheSaleDiscountForWhoMayUseIt) {
  // Both discounts are taken from this 2000: ADA5 as an amount of 500, SUMMER as 10 percent, which
  // is 200.
  basket_->AddLineWithModifiers({}, 1, Item("4006", "Cola", 2000));
  EXPECT_EQ(Scan("ADA5").Notice, ScanNotice::kItemNotFound);
  EXPECT_EQ(basket_->SaleDiscount().Minor(), 0);

  // The customer sent with the scan is linked before the code is read.
  ScanAnswer a = Scan(ScanRequest{.Code = "ADA5", .CustomerID = "c-1"});
  // The same code was refused above; only the linked customer has changed.
  EXPECT_EQ(a.Notice, ScanNotice::kPromoApplied);
  EXPECT_EQ(basket_->SaleDiscount().Minor(), 500);
  EXPECT_EQ(a.View.Discount.Minor(), 500);

  // A percentage replaces the amount.
  EXPECT_EQ(Scan("SUMMER").Notice, ScanNotice::kPromoApplied);
  // 200 and not 700: SetDiscountPercent clears the amount that was set before, so the two never
  // add up.
  EXPECT_EQ(basket_->SaleDiscount().Minor(), 200);
}

TEST_F(ScanRulesTest, AnItemSoldByVariantsOffersThemOnce) {
  BasketLine shirt = Item("SHIRT", "Shirt", 1500);
  codes_->exact["SHIRT"] = shirt;
  // S can be sold by its barcode and M by its SKU, while X has no code. X is offered all the same,
  // since the answer holds the list as it was read.
  look_.variants[shirt.ItemID] = std::vector<catalog::VariantView>{
      {.ID = "v-s", .Name = "S", .Barcode = "111"}, {.ID = "v-m", .Name = "M", .SKU = "SHIRT-M"}, {.ID = "v-x", .Name = "X"}};
  ScanAnswer a = Scan("SHIRT");
  EXPECT_EQ(a.form, Form::kVariants);
  ASSERT_TRUE(a.Line);
  EXPECT_EQ(a.Line->ItemID, shirt.ItemID);
  EXPECT_EQ(a.Variants.size(), 3u) << "every variant, as read";
  EXPECT_EQ(Lines(), 0u);

  // Variants with no code to sell them by: the item itself is sold, and its
  // variants are not read again.
  look_.variants[shirt.ItemID] = std::vector<catalog::VariantView>{{.ID = "v-x", .Name = "X"}};
  // The scan above has already read the variants once, so the count starts anew here.
  look_.asked.clear();
  EXPECT_TRUE(Scan("SHIRT").Added);
  EXPECT_TRUE(Scan("SHIRT").Added);
  EXPECT_EQ(Lines(), 1u);
  // Both scans land on one line, since they share SKU, order type and modifiers: 1 + 1 = 2.
  EXPECT_EQ(basket_->Lines()[0].Qty, 2);
  EXPECT_EQ(look_.asked["variants"], 1);

  // Variants that cannot be read: nothing is added.
  BasketLine cap = Item("CAP", "Cap", 900);
  codes_->exact["CAP"] = cap;
  look_.variants[cap.ItemID] = Fail(Error("disk I/O error"));
  EXPECT_EQ(Scan("CAP").Notice, ScanNotice::kVariantsUnavailable);
  // The one line is still the shirt's.
  EXPECT_EQ(Lines(), 1u);

  // A line whose code carries its quantity, or names its variant, is never offered variants.
  BasketLine label = cap;
  label.QtyFromCode = true;
  label.Qty = 2;
  codes_->exact["CAP*2"] = label;
  BasketLine variant = cap;
  variant.VariantID = "v-red";
  codes_->exact["CAP-RED"] = variant;
  // The label and the variant share the cap's item id, whose variants still fail to be read. A
  // look-up here would therefore show twice: in the count and as an add that does not happen.
  look_.asked.clear();
  EXPECT_TRUE(Scan("CAP*2").Added);
  EXPECT_TRUE(Scan("CAP-RED").Added);
  EXPECT_EQ(look_.asked["variants"], 0);

  // An item its resolution already knows to have no coded variant is sold as
  // itself without their read, and marked as the read would have marked it.
  BasketLine mug = Item("MUG", "Mug", 800);
  codes_->exact["MUG"] = mug;
  // Keyed by the scanned code and not by the item id; the code book hands it on in the third field
  // of its resolution.
  codes_->no_coded_variants.insert("MUG");
  EXPECT_TRUE(Scan("MUG").Added);
  EXPECT_EQ(look_.asked["variants"], 0);
  // The basket's mark is kept by item id, so it covers every code of the item and not only "MUG".
  EXPECT_TRUE(basket_->HasNoSellableVariants(mug.ItemID));
}

// A weighed item comes in three ways: without a weight, which asks for one; with a typed weight,
// which is checked; and by a label that brings its own.
TEST_F(ScanRulesTest, AWeighedItemIsAddedByWhatItWeighs) {
  BasketLine apples = Item("APPLE", "Apples", 240);
  apples.IsWeighed = true;
  ScanAnswer asked = Tap(apples);
  EXPECT_EQ(asked.form, Form::kWeight);
  EXPECT_EQ(asked.Notice, ScanNotice::kNone);
  // value_or turns a missing line into a failed comparison instead of a read of an empty optional.
  EXPECT_EQ(asked.Line.value_or(BasketLine{}).Name, "Apples");

  struct Case {
    TypedWeight typed;
    ScanNotice notice;
  } refused[] = {
      {{"abc", std::nullopt}, ScanNotice::kWeightInvalid},
      {{"0", 0}, ScanNotice::kWeightInvalid},
      {{"0.0004", 0.0004}, ScanNotice::kWeightInvalid},
      {{"0.0005", 0.0005}, ScanNotice::kWeightInvalid},
      {{"0,7504", 0.7504}, ScanNotice::kWeightInvalid},
      {{"1000", 1000}, ScanNotice::kWeightInvalid},
  };
  // A text that is no number, zero, a part of a gram and more than 999.999 kg all end alike: the
  // prompt again, and nothing added.
  for (const Case& c : refused) {
    SCOPED_TRACE(c.typed.Shown);
    ScanAnswer a = Scan(ScanRequest{.Code = "APPLE", .Src = "tile", .Weight = c.typed});
    EXPECT_EQ(a.form, Form::kWeight);
    EXPECT_EQ(a.Notice, c.notice);
    // The text comes back as it was typed: "0,7504" with its comma, not the number read from it.
    EXPECT_EQ(a.Typed, c.typed.Shown);
    EXPECT_EQ(Lines(), 0u);
  }

  // The weight added is Kg; the text beside it is there for the prompt to show again.
  ScanAnswer added = Scan(ScanRequest{.Code = "APPLE", .Src = "tile", .Weight = TypedWeight{"0,750", 0.75}});
  EXPECT_EQ(added.form, Form::kBasket);
  EXPECT_TRUE(added.Added && added.Weighed);
  ASSERT_EQ(Lines(), 1u);
  EXPECT_DOUBLE_EQ(basket_->Lines()[0].Qty, 0.75);

  // A scale's label carries its weight: nothing is asked.
  BasketLine label = apples;
  label.QtyFromCode = true;
  label.Qty = 0.5;
  codes_->exact["2100123005002"] = label;
  ScanAnswer scale = Scan("2100123005002", "scanner");
  EXPECT_TRUE(scale.Added);
  // Weighed marks the add of a prompt's weight only, so it stays false here although the item is a
  // weighed one.
  EXPECT_FALSE(scale.Weighed);
}

TEST_F(ScanRulesTest, AGiftVoucherItemIsHandedToItsSale) {
  BasketLine gv = Item("GIFT", "Gift voucher", 0);
  // The type makes the item a gift voucher. Service::scanLocked adds nothing for such an item
  // either, so without the hand-over the tap would have no effect.
  gv.ItemType = kGiftVoucherItemType;
  ScanAnswer a = Tap(gv);
  EXPECT_EQ(a.form, Form::kGiftVoucher);
  EXPECT_EQ(a.Line.value_or(BasketLine{}).SKU, "GIFT");
  EXPECT_EQ(Lines(), 0u);
}

TEST_F(ScanRulesTest, EachLookUpOnlyWhereARuleNeedsIt) {
  struct Case {
    std::string name;
    std::string code, src, kind;
    std::map<std::string, int> asked;
  } cases[] = {
      // A tile names its kind: only the item and its variants are looked up.
      {"a tile", "4006", "tile", "", {{"variants", 1}}},
      // An unknown voucher-shaped code is read as a voucher once, however
      // many rules ask, and looked up as nothing it cannot be.
      {"a voucher's shape", "GS-404", "", "", {{"kinds", 1}, {"voucher", 1}}},
      {"a customer's shape", "CUST1", "", "", {{"kinds", 1}, {"customer", 1}}},
      {"nothing", "GONE", "", "", {{"kinds", 1}, {"voucher", 1}, {"promotion", 1}, {"receipt", 1}}},
      {"a kind said", "GONE", "", "receipt", {{"receipt", 1}}},
  };
  look_.kinds["GS-404"].Voucher = true;  // the flag of a voucher since removed
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    basket_->ResetBecause(std::string(kAbandonCleared));
    look_.asked.clear();
    Scan(c.code, c.src, c.kind);
    // The whole maps are compared, so a look-up too many, one missing and one asked twice each
    // fail the case.
    EXPECT_EQ(look_.asked, c.asked);
  }
}

TEST_F(ScanRulesTest, TheLinesBeforeAnAddAreKeptWhereStockIsChecked) {
  // The quantity goes from 1 to 2 to 3: this add, a scan with the stock check off, and one with it
  // on. Everything meets on the one line of SKU 4006.
  basket_->AddLineWithModifiers({}, 1, Item("4006", "Cola", 150));
  ScanAnswer a = Scan("4006", "tile");
  EXPECT_TRUE(a.Added);
  EXPECT_TRUE(a.Before.empty());

  look_.checks_stock = true;
  a = Scan("4006", "tile");
  ASSERT_EQ(a.Before.size(), 1u);
  // Before holds the 2 from ahead of the add while the view already shows the 3, so the two can be
  // compared line by line.
  EXPECT_EQ(a.Before[0].Qty, 2);
  EXPECT_EQ(a.View.Lines[0].Qty, 3);
}

TEST_F(ScanRulesTest, NoScanDuringATender) {
  ASSERT_TRUE(basket_->TryBeginTender());
  {
    // The block ends this refused edit before the tender ends, so the edit further down is a new
    // attempt and not a leftover of this one.
    ScanEdit edit(*basket_);
    EXPECT_FALSE(edit);
  }
  basket_->EndTender();
  ScanEdit edit(*basket_);
  EXPECT_TRUE(edit);
}

}  // namespace
}  // namespace cv::pos
