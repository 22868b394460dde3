/*
 * Exercises the basket service through its public calls, with a map of codes standing in for the
 * catalogue. A shared fixture stocks the codes and builds a tax-inclusive service over them; tests
 * then scan, edit, discount or reset, and check the returned view or ask for a new one. The
 * resolver counts its questions, which lets tests tell a remembered resolution from a new lookup,
 * and tax askers defined inside tests do the same for recomputation. Later tests check resolver
 * fallback, the order type and item counts derived from lines, and the stamps that decide when tax
 * must be asked again.
 */
#include "internal/pos/service.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cmath>

#include "internal/pos/pos_testing.h"
#include "tests/support/money.h"

namespace cv::pos {
namespace {

using postest::Item;
using postest::MapResolver;

using testsupport::M;

// The group is the same for each modifier built here, so two lines can differ only by option id
// and price delta. The delta is in minor units and is added to the unit price.
SelectedModifier Mod(std::string option, int64_t delta = 0) {
  return {.GroupID = "g", .OptionID = std::move(option), .GroupName = "Milk", .OptionName = "opt",
          .PriceDeltaMinor = delta};
}

// Inside this unnamed namespace the fixture's name hides the view type of the same name, which is
// why the tests write pos::Basket when they mean the view.
class Basket : public ::testing::Test {
 protected:
  void SetUp() override {
    resolver_->Put("COF", Item("COF", "Coffee", 250, 2000));
    resolver_->Put("TEA", Item("TEA", "Tea", 200, 2000));
    // The quantity comes from the code itself: 0.75 at 300 makes 225 for one scan. The item is
    // stored under the long code and not under its SKU, so looking up "APL" would find nothing.
    BasketLine weighed = Item("APL", "Apples", 300);
    weighed.Qty = 0.75;
    weighed.QtyFromCode = true;
    weighed.IsWeighed = true;
    resolver_->Put("2000012007502", weighed);
    BasketLine priced = Item("CHS", "Cheese", 480);
    priced.Qty = 1;
    priced.QtyFromCode = true;
    // Keeps two scans of the same price-carrying code on separate lines, even though code, SKU and
    // price are equal.
    priced.NoMerge = true;
    resolver_->Put("2100001004800", priced);
    BasketLine voucher = Item("GV", "Gift voucher", 0);
    voucher.ItemType = "gift_voucher";
    resolver_->Put("GV", voucher);
  }

  // Must stay declared before svc_: members are initialised in declaration order, and svc_ is
  // built from this pointer. Both share the one map, so codes put in later, by SetUp or by a test,
  // are visible to the service.
  std::shared_ptr<MapResolver> resolver_ = std::make_shared<MapResolver>();
  std::unique_ptr<Service> svc_ =
      NewServiceWithResolver({.TaxInclusive = true, .TaxRateBasisPoints = 2000}, resolver_);
};

TEST_F(Basket, ScansMergeIntoOneLineAndReuseTheFirstResolution) {
  auto first = svc_->Scan(" COF ");
  ASSERT_EQ(first.Lines.size(), 1u);
  const std::string key = first.Lines[0].LineKey;
  EXPECT_EQ(key.size(), 36u);
  // Changes the catalogue behind the service's back. A second lookup would bring the new name and
  // 999, so the old name, the total and the count of one question together show that the first
  // resolution was reused.
  resolver_->Put("COF", Item("COF", "Coffee (new price)", 999));
  auto again = svc_->ScanQtyWithResult("COF", 2);
  EXPECT_TRUE(again.Found);
  ASSERT_EQ(again.View.Lines.size(), 1u);
  EXPECT_EQ(again.View.Lines[0].LineKey, key);
  EXPECT_EQ(again.View.Lines[0].Qty, 3);
  EXPECT_EQ(again.View.Lines[0].Name, "Coffee") << "a repeated code keeps its first resolution";
  EXPECT_EQ(resolver_->Asked("COF"), 1);
  // 3 × 250 = 750, and the 20 % contained in it is 750 × 2000 / 12000 = 125.
  EXPECT_EQ(again.View.Total.Minor(), 750);
  EXPECT_EQ(again.View.Tax.Minor(), 125);

  EXPECT_FALSE(svc_->ScanQtyWithResult("NOPE", 1).Found);
  EXPECT_FALSE(svc_->ScanQtyWithResult("   ", 1).Found);
  EXPECT_EQ(svc_->ScanQtyWithResult("COF", -4).View.Lines[0].Qty, 4) << "a quantity not above 0 counts 1";
  // Comparisons with NaN are false, so a plain test for "0 or less" would let it through and spoil
  // the line's quantity. It counts as 1 here, taking the line from 4 to 5.
  EXPECT_EQ(svc_->ScanQtyWithResult("COF", NAN).View.Lines[0].Qty, 5) << "nor does one that is not a number";
}

// A resolution the caller made is what the scan adds: the resolver is not
// asked again, a code the sale scanned before keeps its first line, and a
// resolution that found nothing still raises a line the code names.
TEST_F(Basket, AScanCarriesTheCallersResolution) {
  // Resolving alone does not fill the scan cache. Had it remembered "Coffee", the scan below would
  // keep that name instead of taking "Coffee as resolved" from the caller.
  EXPECT_EQ(svc_->ResolveCode(" COF ", false).Line->Name, "Coffee");
  ASSERT_EQ(resolver_->Asked("COF"), 1);
  auto added = svc_->ScanResolvedWithResult("COF", 2, {Item("COF", "Coffee as resolved", 250), false});
  EXPECT_TRUE(added.Found);
  ASSERT_EQ(added.View.Lines.size(), 1u);
  EXPECT_EQ(added.View.Lines[0].Name, "Coffee as resolved");
  EXPECT_EQ(added.View.Lines[0].Qty, 2);
  EXPECT_EQ(resolver_->Asked("COF"), 1);

  auto cached = svc_->ScanResolvedWithResult("COF", 1, {Item("COF", "Coffee renamed", 250), false});
  EXPECT_EQ(cached.View.Lines[0].Name, "Coffee as resolved");
  EXPECT_EQ(cached.View.Lines[0].Qty, 3);

  // The code is the line's item id, not its SKU, and the resolution is empty. The existing line is
  // matched by that id and goes from 3 to 4.
  auto by_line = svc_->ScanResolvedWithResult("item-COF", 1, {});
  EXPECT_TRUE(by_line.Found);
  EXPECT_EQ(by_line.View.Lines[0].Qty, 4);
  EXPECT_FALSE(svc_->ScanResolvedWithResult("NOPE", 1, {}).Found);
  EXPECT_FALSE(svc_->ScanResolvedWithResult("GV", 1, svc_->ResolveCode("GV", true)).Found)
      << "a gift voucher is never added by a scan";
  // An empty resolution is taken as the answer: the service does not fall back to asking the
  // resolver itself.
  EXPECT_EQ(resolver_->Asked("NOPE"), 0);
}

TEST_F(Basket, CodesWithWeightOrPriceKeepTheirOwnQuantityAndLines) {
  // The 5 is ignored. Two scans add 0.75 each, giving 1.5 on one line, and 1.5 × 300 = 450.
  svc_->ScanQtyWithResult("2000012007502", 5);
  auto v = svc_->Scan("2000012007502");
  ASSERT_EQ(v.Lines.size(), 1u);
  EXPECT_DOUBLE_EQ(v.Lines[0].Qty, 1.5) << "the weight from the code, never the scan's quantity";
  EXPECT_EQ(v.Lines[0].LineTotal.Minor(), 450);

  svc_->Scan("2100001004800");
  svc_->Scan("2100001004800");
  // "CHS" is the SKU of the two cheese lines but is not a code in the resolver. Since those lines
  // may not be increased by SKU, the scan finds nothing and the count stays at one apple line plus
  // two cheese lines.
  v = svc_->Scan("CHS");
  ASSERT_EQ(v.Lines.size(), 3u) << "a price-carrying code always appends, and a plain scan never increases it";
  EXPECT_NE(v.Lines[1].LineKey, v.Lines[2].LineKey);
  EXPECT_FALSE(svc_->ScanQtyWithResult("CHS", 1).Found);
}

TEST_F(Basket, ModifiersAndOrderTypeDecideWhatMerges) {
  auto base = *svc_->ResolveBase("COF");
  // The first two calls name the same options in opposite order. The signature lists them in one
  // fixed order, "oat,shot", so they share a line with quantity 1 + 2 = 3 at 250 + 40 + 60 = 350.
  // Oat alone makes a second line at 290.
  svc_->AddLineWithModifiers({Mod("oat", 40), Mod("shot", 60)}, 1, base);
  svc_->AddLineWithModifiers({Mod("shot", 60), Mod("oat", 40)}, 2, base);
  auto view = svc_->AddLineWithModifiers({Mod("oat", 40)}, 1, base);
  ASSERT_EQ(view.Lines.size(), 2u) << "the same options in another order merge; other options do not";
  EXPECT_EQ(view.Lines[0].Qty, 3);
  EXPECT_EQ(view.Lines[0].PriceCents.Minor(), 350) << "deltas join the unit price";
  EXPECT_EQ(view.Lines[0].ModifierSignature(), "oat,shot");
  EXPECT_EQ(view.Lines[1].PriceCents.Minor(), 290);
  view = svc_->Scan("COF");
  EXPECT_EQ(view.Lines.size(), 3u) << "a plain coffee is not a coffee with oat milk";

  // Every line follows the basket's order type, and a line added afterwards
  // takes it too, so it merges.
  view = svc_->SetOrderType("takeaway");
  EXPECT_EQ(view.OrderType, "takeaway");
  // The base still carries the order type it was resolved with. If the service did not give the
  // new line the basket's "takeaway", it would not match the existing oat line and a fourth line
  // would appear.
  view = svc_->AddLineWithModifiers({Mod("oat", 40)}, 1, base);
  EXPECT_EQ(view.Lines.size(), 3u);
  EXPECT_EQ(view.Lines[1].Qty, 2);
  for (const auto& l : view.Lines) EXPECT_EQ(l.OrderType, "takeaway");
  view = svc_->SetOrderType("dine_in");
  EXPECT_EQ(svc_->OrderType(), "") << "anything but takeaway is eat-in, stored as empty";
  EXPECT_EQ(view.OrderType, "");
  for (const auto& l : view.Lines) EXPECT_EQ(l.OrderType, "");
}

// With an empty SKU on both sides, comparing SKUs alone would join the muffin to the scone. The
// item id keeps them apart: 2 × 300 + 350 = 950.
TEST_F(Basket, LinesWithoutASKUMergeOnlyWhenTheyAreTheSameItem) {
  BasketLine a = Item("", "Scone", 300);
  a.ItemID = "item-scone";
  BasketLine b = Item("", "Muffin", 350);
  b.ItemID = "item-muffin";
  svc_->AddLineWithModifiers({}, 1, a);
  svc_->AddLineWithModifiers({}, 1, b);
  auto view = svc_->AddLineWithModifiers({}, 1, a);
  ASSERT_EQ(view.Lines.size(), 2u);
  EXPECT_EQ(view.Lines[0].Name, "Scone");
  EXPECT_EQ(view.Lines[0].Qty, 2);
  EXPECT_EQ(view.Lines[1].Name, "Muffin");
  EXPECT_EQ(view.Subtotal.Minor(), 950);
}

TEST_F(Basket, GiftVoucherItemsAreNeverScannedIn) {
  auto r = svc_->ScanQtyWithResult("GV", 1);
  EXPECT_FALSE(r.Found);
  EXPECT_TRUE(r.View.Lines.empty());
  // The voucher does resolve, so the refusal happens when the line is added and also covers
  // callers that skip scanning.
  auto voucher = *svc_->ResolveBase("GV");
  EXPECT_TRUE(svc_->AddLineWithModifiers({}, 1, voucher).Lines.empty());
}

TEST_F(Basket, ScanCacheStaysBoundedAndForgetsRemovedItems) {
  auto big = std::make_shared<MapResolver>();
  for (int i = 0; i <= 1024; ++i) big->Put("C" + std::to_string(i), Item("C" + std::to_string(i), "x", 1));
  auto svc = NewServiceWithResolver({}, big);
  // Fills the cache exactly to its limit of 1024, so the next new code is the first that needs an
  // entry to be dropped.
  for (int i = 0; i < 1024; ++i) svc->Scan("C" + std::to_string(i));
  int cached = 0;
  for (int i = 0; i < 1024; ++i) cached += svc->HasScanCache("C" + std::to_string(i));
  EXPECT_EQ(cached, 1024);
  svc->Scan("C1024");
  cached = 0;
  // Counts over all 1025 codes, because the test does not fix which older entry is dropped; it
  // only requires that 1024 remain and that the newest is among them.
  for (int i = 0; i <= 1024; ++i) cached += svc->HasScanCache("C" + std::to_string(i));
  EXPECT_EQ(cached, 1024) << "one entry made room for the new code";
  EXPECT_TRUE(svc->HasScanCache(" C1024 "));

  svc_->Scan("COF");
  svc_->Remove("COF");
  EXPECT_FALSE(svc_->HasScanCache("COF"));
  EXPECT_TRUE(svc_->Lines().empty());
  svc_->Scan("COF");
  EXPECT_EQ(resolver_->Asked("COF"), 2) << "the next scan asks the catalogue again";

  auto line = svc_->Lines()[0];
  // Removal by line key forgets the cached code just as removal by code does, although the caller
  // never names the code.
  svc_->RemoveLine(line.LineKey);
  EXPECT_FALSE(svc_->HasScanCache("COF"));
  svc_->RemoveLine("no-such-key");
}

TEST_F(Basket, EditingLines) {
  svc_->Scan("COF");
  svc_->Scan("TEA");
  auto lines = svc_->Lines();
  const std::string cof = lines[0].LineKey, tea = lines[1].LineKey;

  ASSERT_TRUE(svc_->UpdateLineByKey(cof, M(100), 3));
  auto view = svc_->Basket();
  EXPECT_EQ(view.Lines[0].Qty, 3);
  EXPECT_EQ(view.Lines[0].LineTotal.Minor(), 650);

  // A negative discount gets the same typed error as one that is too large. Its limit is the
  // line's gross, here 1 × 200.
  auto refused = svc_->UpdateLineByKey(tea, M(-1), 1);
  ASSERT_FALSE(refused);
  ASSERT_NE(As<LineDiscountTooLargeError>(refused.error()), nullptr);
  EXPECT_EQ(As<LineDiscountTooLargeError>(refused.error())->Limit.Minor(), 200);
  EXPECT_FALSE(svc_->UpdateLineByKey(cof, M(751), 3)) << "above the gross";
  EXPECT_TRUE(Is(svc_->UpdateLineByKey(cof, M(0), INFINITY).error(), ErrQuantityNotFinite));
  EXPECT_EQ(svc_->Lines()[0].Qty, 3) << "a refusal changes nothing";

  // The arguments after the key are the discount and quantity the caller last read, then the new
  // pair. The line holds a discount of 100, so the expected 0 no longer matches and nothing is
  // written.
  EXPECT_TRUE(Is(svc_->UpdateLineByKeyIf(cof, M(0), 3, M(0), 1).error(), ErrBasketLineChanged))
      << "the discount read is stale";
  // A line that has vanished counts as changed in the conditional update, while the unconditional
  // one below accepts an unknown key quietly.
  EXPECT_TRUE(Is(svc_->UpdateLineByKeyIf("gone", M(0), 1, M(0), 1).error(), ErrBasketLineChanged));
  ASSERT_TRUE(svc_->UpdateLineByKeyIf(cof, M(100), 3, M(0), 2));
  EXPECT_EQ(svc_->Lines()[0].Qty, 2);

  EXPECT_TRUE(svc_->UpdateLineByKey("gone", M(0), 1)) << "an unknown key is no error";
  // Removal is decided before the discount is checked; in the other order, -5 would be refused and
  // the line could not be removed.
  ASSERT_TRUE(svc_->UpdateLineByKey(tea, M(-5), 0)) << "quantity 0 removes, whatever the discount";
  ASSERT_TRUE(svc_->UpdateLineByKey(cof, M(0), -2)) << "a negative quantity removes too";
  EXPECT_TRUE(svc_->Basket().Lines.empty());
}

TEST_F(Basket, TheTableFollowsEatInLines) {
  auto v = svc_->SetTable("t1", "Table 1");
  EXPECT_EQ(v.TableID, "t1") << "an empty eat-in basket may hold a table";
  svc_->Scan("COF");
  // Turning the last eat-in line into takeaway also releases the table, in the same call.
  v = svc_->SetOrderType("takeaway");
  EXPECT_EQ(v.TableID, "");
  EXPECT_EQ(v.OrderType, "takeaway");
  EXPECT_TRUE(v.OrderTypeChosen);
  v = svc_->SetTable("t1", "Table 1");
  EXPECT_EQ(v.TableID, "") << "a basket all for takeaway never holds a table";

  auto empty = NewServiceWithResolver({}, resolver_);
  // With no lines to go by, the basket's own order type decides, so an empty takeaway basket
  // refuses a table as well.
  empty->SetOrderType("takeaway");
  EXPECT_EQ(empty->SetTable("t2", "Table 2").TableID, "");
  EXPECT_EQ(empty->Basket().OrderType, "takeaway");
  EXPECT_FALSE(empty->HasDineInLine());

  auto seated = NewServiceWithResolver({}, resolver_);
  seated->Scan("COF");
  EXPECT_EQ(seated->SetTable("", "ignored").TableLabel, "") << "no label without a table";
  seated->SetTable("t3", "Table 3");
  seated->RemoveLine(seated->Lines()[0].LineKey);
  EXPECT_EQ(seated->TableID(), "t3") << "an empty eat-in basket keeps its table";
  EXPECT_EQ(seated->ClearTable().TableID, "");
}

TEST_F(Basket, RemovingTheLastLineKeepsTheSaleSettings) {
  svc_->Scan("COF");
  ASSERT_TRUE(svc_->SetDiscount(M(50)));
  svc_->SetCustomer("cust-1", "Ann");
  svc_->Remove("COF");
  auto v = svc_->Basket();
  EXPECT_TRUE(v.Lines.empty());
  EXPECT_EQ(v.CustomerName, "Ann");
  EXPECT_EQ(v.DiscountType, "amount");
  // The raw discount of 50 is kept for lines added later, yet the total of the empty basket stays
  // at 0 and does not go negative.
  EXPECT_EQ(v.DiscountRaw, 50);
  EXPECT_EQ(v.Total.Minor(), 0);
}

TEST_F(Basket, SaleDiscounts) {
  svc_->Scan("COF");
  svc_->Scan("TEA");
  // Percentages are in basis points: 1000 is 10 %, so 45 comes off 250 + 200 = 450 and leaves 405.
  ASSERT_TRUE(svc_->SetDiscountPercent(1000));
  EXPECT_EQ(svc_->SaleDiscount().Minor(), 45);
  auto v = svc_->Basket();
  EXPECT_EQ(v.DiscountType, "percent");
  EXPECT_EQ(v.DiscountRaw, 1000);
  EXPECT_EQ(v.Total.Minor(), 405);

  EXPECT_TRUE(Is(svc_->SetDiscount(M(-1)).error(), ErrNegativeSaleDiscount));
  EXPECT_TRUE(Is(svc_->SetDiscountPercent(-1).error(), ErrNegativeSaleDiscount));
  EXPECT_EQ(svc_->Basket().DiscountRaw, 1000) << "a refused discount changes nothing";

  // A basket holds one sale discount at a time: the amount replaces the percentage and is not
  // added to it.
  ASSERT_TRUE(svc_->SetDiscount(M(100)));
  v = svc_->Basket();
  EXPECT_EQ(v.DiscountType, "amount");
  EXPECT_EQ(v.Discount.Minor(), 100);
}

TEST_F(Basket, PicturesFollowTheCatalogue) {
  svc_->Scan("COF");
  // Pictures are set by item id, not by SKU or line key, and reach lines already in the basket.
  // The merging scan that follows must not overwrite the picture.
  svc_->SetItemImage("item-COF", "/img/cof.png");
  EXPECT_EQ(svc_->Basket().Lines[0].ImageURL, "/img/cof.png");
  svc_->Scan("COF");
  EXPECT_EQ(svc_->Basket().Lines[0].ImageURL, "/img/cof.png");
  svc_->RemoveLine(svc_->Lines()[0].LineKey);
  svc_->Scan("COF");
  svc_->SetItemImage("item-COF", "");
  EXPECT_EQ(svc_->Basket().Lines[0].ImageURL, "");
  svc_->SetItemImage("  ", "/x.png");
}

TEST_F(Basket, ResetClearsTheSaleAndKeepsTheEngine) {
  struct Halve final : TaxRateAsker {
    TaxRateAnswer AskTaxRateBP(const BasketLine&, std::string_view) override { return {1000, true, false}; }
  };
  svc_->SetTaxRateAsker(std::make_shared<Halve>());
  svc_->Scan("COF");
  svc_->SetCustomer("c", "Cy");
  svc_->SetTable("t", "T");
  svc_->SetPendingVoucher("v1", M(500));
  svc_->MarkNoSellableVariants("item-X");
  ASSERT_TRUE(svc_->SetDiscount(M(10)));
  svc_->ResetBecause(std::string(kAbandonCleared));

  auto v = svc_->Basket();
  // Compares the whole view with a default one, so any field that survives a reset fails here
  // without needing its own check.
  EXPECT_EQ(v, pos::Basket{}) << "a reset basket shows the totals of an empty one";
  EXPECT_FALSE(svc_->HasScanCache("COF"));
  EXPECT_FALSE(svc_->HasNoSellableVariants("item-X"));
  EXPECT_EQ(svc_->CustomerID(), "");

  v = svc_->Scan("COF");
  // The rate shows that the asker survived the reset: 250 × 1000 / 11000 rounds to 23, whereas the
  // configured 20 % would give 42.
  EXPECT_EQ(v.Tax.Minor(), 23) << "priced and taxed as before: 250 at the plug-in's 10 % inclusive";
  EXPECT_EQ(svc_->Config().TaxRateBasisPoints, 2000);
}

TEST_F(Basket, SmallQuestions) {
  svc_->Scan("COF");
  EXPECT_TRUE(svc_->HasLine(" COF "));
  EXPECT_TRUE(svc_->HasLine("item-COF"));
  EXPECT_FALSE(svc_->HasLine(""));
  EXPECT_FALSE(svc_->HasNoSellableVariants(""));
  svc_->MarkNoSellableVariants("item-T");
  EXPECT_TRUE(svc_->HasNoSellableVariants("item-T"));
  svc_->SetConfig({.TaxInclusive = false, .TaxRateBasisPoints = 2000});
  // The same 250 was the full price while tax was included; now 20 % is added on top, 250 + 50 =
  // 300.
  EXPECT_EQ(svc_->Basket().Total.Minor(), 300) << "a new configuration recomputes";
  svc_->SetCustomerID("c9");
  EXPECT_EQ(svc_->Basket().CustomerID, "c9");
}

TEST(BasketResolve, ExactResolutionWhereTheResolverOffersIt) {
  struct Both final : PriceResolver, ExactResolver {
    std::optional<BasketLine> Resolve(std::string_view code) override { return Item(std::string(code), "loose", 1); }
    std::optional<BasketLine> ResolveExact(std::string_view code) override {
      return Item(std::string(code), "exact", 1);
    }
  };
  auto both = NewServiceWithResolver({}, std::make_shared<Both>());
  EXPECT_EQ(both->ResolveExact(" 42 ")->Name, "exact");
  EXPECT_EQ(both->ResolveExact(" 42 ")->SKU, "42") << "the code is trimmed";
  EXPECT_EQ(both->ResolveBase("42")->Name, "loose");
  // This resolver answers whatever code it is given, so an empty result means the service itself
  // turns away a code that is blank after trimming.
  EXPECT_FALSE(both->ResolveExact("  "));

  auto loose_only = std::make_shared<MapResolver>();
  loose_only->Put("42", Item("42", "loose", 1));
  // A resolver without the exact interface is asked through the ordinary lookup instead of finding
  // nothing.
  EXPECT_EQ(NewServiceWithResolver({}, loose_only)->ResolveExact("42")->Name, "loose");
  EXPECT_FALSE(NewServiceWithResolver({}, nullptr)->ResolveBase("42"));
  EXPECT_TRUE(NewServiceWithResolver({}, nullptr)->Scan("42").Lines.empty());
}

TEST(BasketView, OrderTypeOfTheLines) {
  BasketLine takeaway = Item("A", "a", 1), eat_in = Item("B", "b", 1);
  takeaway.OrderType = "takeaway";
  EXPECT_EQ(DerivedOrderType({takeaway, eat_in}, ""), "mixed");
  EXPECT_EQ(DerivedOrderType({takeaway, takeaway}, ""), "takeaway");
  EXPECT_EQ(DerivedOrderType({eat_in}, "takeaway"), "") << "the lines decide, not the basket";
  EXPECT_EQ(DerivedOrderType({}, "takeaway"), "takeaway") << "an empty basket shows its own";
  EXPECT_EQ(DerivedOrderType({}, ""), "");
}

TEST(BasketView, ItemCounts) {
  pos::Basket b;
  b.Lines = {Item("A", "a", 1), Item("B", "b", 1), Item("A", "a2", 1), Item("W", "w", 1), Item("", "by hand", 1)};
  b.Lines[0].Qty = 2;
  b.Lines[1].Qty = 0.4;
  b.Lines[2].Qty = 1.5;
  b.Lines[3].Qty = 0.25;
  b.Lines[3].IsWeighed = true;
  b.Lines[4].ItemID = "";
  b.Lines[4].Qty = 1;
  // Quantities are rounded line by line: 2 stays 2, 0.4 becomes 0 and 1.5 becomes 2. A weighed
  // line counts as 1 whatever it weighs, and the line without an item id still counts here.
  EXPECT_EQ(b.ItemCount(), 2 + 0 + 2 + 1 + 1);
  // item-A sums its two lines, 2 + 2 = 4. item-B is left out because it rounds to 0, and the line
  // without an item id has no key to appear under.
  EXPECT_EQ(b.ItemCountsByItem(), (std::map<std::string, int64_t>{{"item-A", 4}, {"item-W", 1}}));
  EXPECT_EQ(b.ItemCountsJSON(), R"({"item-A":4,"item-W":1})");
  // This byte is not valid UTF-8, and one such id empties the whole result. It is checked apart
  // from the loop below because the library's dump throws on invalid UTF-8 by default.
  b.Lines[0].ItemID = "\xff";
  EXPECT_EQ(b.ItemCountsJSON(), "{}");
  // Ids that need escaping read as a JSON library writes them.
  for (std::string id : {"a\"b", "back\\slash", "tab\tnew\nline\x01", "caf\xc3\xa9", "\x7f", "item-B"}) {
    b.Lines[0].ItemID = id;
    // Covers key order as well as escaping, since the texts are compared whole. With "item-B" the
    // first line shares its id with the line that rounds to 0, so that key counts 2.
    EXPECT_EQ(b.ItemCountsJSON(), nlohmann::json(b.ItemCountsByItem()).dump()) << id;
  }
}

}  // namespace
}  // namespace cv::pos

namespace cv::pos {
namespace {

// Showing a basket computes its totals again only when the basket or its
// askers' answers may have changed: what the askers answer after their stamp
// moved, or after a change of the basket, shows on the very next view.
TEST_F(Basket, AViewAsksAgainOnlyWhenTheBasketOrTheAskersStampMoved) {
  struct Rates final : TaxRateAsker {
    TaxRateAnswer AskTaxRateBP(const BasketLine&, std::string_view) override {
      ++asked;
      return {rate.load(), true, false};
    }
    uint64_t AnswersStamp() override { return stamp.load(); }
    std::atomic<int64_t> rate{1000};
    std::atomic<uint64_t> stamp{1};
    std::atomic<int> asked{0};
  };
  // Works out the expected tax on a separate service with its own asker, so these questions do not
  // disturb the count kept by the asker under test. On 250 the rates used give 23, 58, 33 and 12,
  // all different, so a stale tax cannot pass for a new one.
  auto taxAt = [&](int64_t rate) {
    auto other = NewServiceWithResolver({.TaxInclusive = true, .TaxRateBasisPoints = 2000}, resolver_);
    auto fixed = std::make_shared<Rates>();
    fixed->rate = rate;
    other->SetTaxRateAsker(fixed);
    return other->Scan("COF").Tax;
  };
  auto rates = std::make_shared<Rates>();
  svc_->SetTaxRateAsker(rates);
  svc_->Scan("COF");
  const int after_scan = rates->asked;
  EXPECT_EQ(svc_->Basket().Tax, taxAt(1000));
  EXPECT_EQ(svc_->Scan("").Tax, taxAt(1000));
  EXPECT_EQ(svc_->Scan("NOPE").Tax, taxAt(1000));
  EXPECT_EQ(rates->asked, after_scan) << "an unchanged basket is shown without asking";

  rates->rate = 3000;
  // The new rate alone would go unnoticed; the moved stamp is what tells the service that its kept
  // totals are out of date.
  rates->stamp = 2;
  EXPECT_EQ(svc_->Basket().Tax, taxAt(3000)) << "a moved stamp is asked again";

  rates->rate = 1500;
  // The stamp stays at 2 here, so only the change of customer can cause the new computation.
  svc_->SetCustomer("c", "Cy");
  EXPECT_EQ(svc_->Basket().Tax, taxAt(1500)) << "a changed basket is computed again";

  // A stamp of 0 means the asker cannot say whether its answers changed, so totals are not reused.
  // With one line in the basket, each view asks once, hence two more questions for two views.
  rates->stamp = 0;
  const int before = rates->asked;
  svc_->Basket();
  svc_->Basket();
  EXPECT_EQ(rates->asked, before + 2) << "an asker that cannot tell is asked every time";
  rates->rate = 500;
  EXPECT_EQ(svc_->Basket().Tax, taxAt(500));
}

TEST(AnswersStamper, MovesWithItsInputsAndEveryUnsettleAndIsNeverZero) {
  AnswersStamper s;
  const uint64_t first = s.At(0, 0);
  // 0 is reserved for an asker that cannot tell, so a stamper returning it would make each view
  // compute again.
  EXPECT_NE(first, 0u);
  EXPECT_EQ(s.At(0, 0), first);
  const uint64_t moved = s.At(1, 0);
  EXPECT_NE(moved, first);
  EXPECT_NE(s.At(1, 7), moved);
  const uint64_t settled = s.At(1, 7);
  // The inputs stay at 1 and 7, so the next stamp can differ only because of this call.
  s.Unsettle();
  EXPECT_NE(s.At(1, 7), settled) << "an answer not kept is asked again";
}

}  // namespace
}  // namespace cv::pos
