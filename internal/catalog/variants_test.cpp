/*
 * Checks how the catalogue repository writes, prices, lists and labels variants, by calling it and
 * then comparing what it returns or what raw SQL finds in the tables. Raw updates also put rows
 * into states the tests want to start from, such as a NULL SKU or an older price period. Two
 * prices run through the tests: the configured one on the variant row, and the one in force, which
 * a price_history row can set apart from it. Refused writes are matched by message or error
 * identity and, in places, by counting the rows left behind.
 */
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "internal/base/time.h"
#include "internal/catalog/catalog_fixture_test.h"

namespace cv::catalog {
namespace {

using namespace std::chrono_literals;

using CatalogVariants = CatalogTest;

TEST_F(CatalogVariants, CreateVariantSKUsAndStockRows) {
  std::string item = MustCreate(Item("Shirt"));
  // Two spaces count as a blank SKU, so a generated one is stored: VAR- and eight upper-case hex
  // digits.
  std::string gen = MustVariant(item, "S", 100, "  ");
  EXPECT_TRUE(RE2::FullMatch(Text("SELECT sku FROM item_variants WHERE id = ?", gen), "VAR-[0-9A-F]{8}"));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM inventory WHERE variant_id = ? AND location_id = 'loc_main'", gen), 1);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM price_history"), 0) << "the configured price is in force at first";

  MustVariant(item, "M", 100, "SH-M");
  // VariantInput is filled by position here and below: ID, ItemID, SKU, Name, Price, CostPrice,
  // IsActive. Four strings stand in a row, so reordering them in the struct would still compile
  // and quietly swap the values.
  VariantInput dup{"", item, "SH-M", "L", 100, std::nullopt, true};
  auto clash = repo_.CreateVariant(ctx_, DB(), dup);
  ASSERT_FALSE(clash);
  EXPECT_TRUE(Is(clash.error(), ErrSKUInUse));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM item_variants WHERE name = 'L'"), 0);

  // Variants of an item whose stock is not tracked get no inventory row.
  ItemInput svc = Item("Service");
  svc.StockUntracked = true;
  std::string untracked = MustCreate(svc);
  std::string v = MustVariant(untracked, "Long");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM inventory WHERE variant_id = ?", v), 0);

  // Each row spoils one field. A negative price and a negative cost share one message, and the
  // last row passes the field checks and is stopped by the foreign key, as no item has the id
  // nope.
  struct Case {
    VariantInput in;
    std::string want;
  } refusals[] = {
      {{"", "", "", "X", 1, std::nullopt, true}, "item_id required"},
      {{"", item, "", "", 1, std::nullopt, true}, "name required"},
      {{"", item, "", "X\nY", 1, std::nullopt, true},
       "name contains a line break, control or invisible formatting character"},
      {{"", item, "", "X", -1, std::nullopt, true}, ErrPriceOutOfRange.message()},
      {{"", item, "", "X", 1, -1, true}, ErrPriceOutOfRange.message()},
      {{"", "nope", "", "X", 1, std::nullopt, true}, "insert variant: FOREIGN KEY constraint failed"},
  };
  for (const auto& c : refusals) {
    auto r = repo_.CreateVariant(ctx_, DB(), c.in);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST_F(CatalogVariants, TheVariantAndItsStockRowComeTogether) {
  std::string item = MustCreate(Item("Shirt"));
  // With the inventory insert refused, the count of 0 below shows that the variant row is not kept
  // without its stock row.
  RefuseInserts("inventory");
  auto v = repo_.CreateVariant(ctx_, DB(), VariantInput{"", item, "", "S", 100, std::nullopt, true});
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "insert inventory row: refused");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM item_variants"), 0);
}

TEST_F(CatalogVariants, UpdateVariant) {
  std::string item = MustCreate(Item("Shirt"));
  // A cost of 40 is stored first so that the reset below has something to clear.
  VariantInput in{"", item, "SH-S", "S", 100, 40, true};
  std::string id = repo_.CreateVariant(ctx_, DB(), in).value();
  in.ID = id;
  // An empty SKU keeps the stored one, whereas an absent cost overwrites 40 with NULL; the name is
  // trimmed.
  in.SKU = "";
  in.CostPrice.reset();
  in.Name = " Small ";
  ASSERT_TRUE(repo_.UpdateVariant(ctx_, DB(), in));
  EXPECT_EQ(
      Text("SELECT sku || ' ' || name || ' ' || COALESCE(cost_price, 'none') FROM item_variants WHERE id = ?", id),
      "SH-S Small none");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM price_history"), 0) << "same price: no row";

  // Going from 100 to 120 is a real change, so it opens a history row; a NULL ends_at marks the
  // price in force.
  in.Price = 120;
  ASSERT_TRUE(repo_.UpdateVariant(ctx_, DB(), in));
  EXPECT_EQ(Int("SELECT price FROM price_history WHERE variant_id = ? AND ends_at IS NULL", id), 120);
  // The price in force moves even when the configured price is already there.
  Exec("UPDATE price_history SET starts_at = ? WHERE variant_id = ?",
       FormatRFC3339UTC(ToTime(std::chrono::system_clock::now()) - 1h), id);
  // The 120 row now starts an hour ago and this 130 row a minute ago, so 130 is in force while
  // item_variants still holds 120. Saving 120 again must therefore add a third row.
  Exec("INSERT INTO price_history (id, variant_id, price, starts_at) VALUES ('later', ?, 130, ?)", id,
       FormatRFC3339UTC(ToTime(std::chrono::system_clock::now()) - 1min));
  ASSERT_TRUE(repo_.UpdateVariant(ctx_, DB(), in));
  EXPECT_EQ(Int("SELECT price FROM price_history WHERE variant_id = ? AND ends_at IS NULL", id), 120);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM price_history WHERE variant_id = ?", id), 3);

  VariantInput neg = in;
  neg.Price = -5;
  EXPECT_TRUE(Is(repo_.UpdateVariant(ctx_, DB(), neg).error(), ErrPriceOutOfRange));
  // The same -5 was refused above while 120 was stored. Once -5 is the stored price, sending it is
  // no change, and the rename goes through.
  Exec("UPDATE item_variants SET price = -5 WHERE id = ?", id);
  neg.Name = "Tiny";
  EXPECT_TRUE(repo_.UpdateVariant(ctx_, DB(), neg)) << "a price stored before the range rule passes unchanged";

  MustVariant(item, "M", 100, "TAKEN");
  in.SKU = "TAKEN";
  EXPECT_TRUE(Is(repo_.UpdateVariant(ctx_, DB(), in).error(), ErrSKUInUse));
  // The SKU is still TAKEN at this point, yet the missing variant is the error reported.
  in.ID = "nope";
  EXPECT_TRUE(Is(repo_.UpdateVariant(ctx_, DB(), in).error(), ErrVariantNotFound));
  EXPECT_TRUE(Is(repo_.DeactivateVariant(ctx_, DB(), "nope").error(), ErrVariantNotFound));
  EXPECT_EQ(repo_.DeactivateVariant(ctx_, DB(), "").error().message(), "variantID required");
}

TEST_F(CatalogVariants, SaleReads) {
  std::string shirt = MustCreate(Item("Shirt"));
  std::string mug = MustCreate(Item("Mug"));
  std::string bare = MustCreate(Item("Bare"));
  std::string m = MustVariant(shirt, "M", 1000, "SH-M");
  std::string l = MustVariant(shirt, "L", 1100, "SH-L");
  // Barcode 9 is the primary although 2 sorts before it, so taking the first code would give the
  // wrong one.
  Exec("INSERT INTO variant_barcodes (barcode, variant_id, is_primary) VALUES ('2', ?, 0), ('9', ?, 1)", l, l);
  std::string off = MustVariant(shirt, "XL", 1200);
  // An inactive variant, which is why the shirt lists two variants below and not three.
  ASSERT_TRUE(repo_.DeactivateVariant(ctx_, DB(), off));
  std::string mugV = MustVariant(mug, "Blue", 500);
  // Leaves the mug's variant active but with nothing to find it by: no SKU and no barcode.
  Exec("UPDATE item_variants SET sku = NULL WHERE id = ?", mugV);
  // Puts 1050 in force for M while its configured price stays 1000, so the two kinds of read can
  // be told apart.
  Exec("INSERT INTO price_history (id, variant_id, price, starts_at) VALUES ('h', ?, 1050, '2020-01-01T00:00:00Z')", m);

  auto all = repo_.ItemVariants(ctx_, DB());
  ASSERT_TRUE(all);
  ASSERT_EQ(all->at(shirt).size(), 2u);
  // L is expected before M though M was created first. L has a primary barcode and its SKU comes
  // back empty; M has none and shows SH-M.
  EXPECT_EQ(all->at(shirt)[0], (VariantView{l, "L", "9", 1100, ""}));
  EXPECT_EQ(all->at(shirt)[1].PriceMinor, 1000) << "configured price";
  auto forShirt = repo_.ItemVariantsFor(ctx_, DB(), shirt).value();
  auto forSale = repo_.ItemVariantsForSale(ctx_, DB(), shirt).value();
  EXPECT_EQ(forShirt[1], (VariantView{m, "M", "", 1000, "SH-M"}));
  EXPECT_EQ(forSale[1], (VariantView{m, "M", "", 1050, "SH-M"})) << "only the price differs";
  EXPECT_EQ(forSale[0], forShirt[0]);

  auto with = repo_.ItemIDsWithVariants(ctx_, DB(), std::vector<std::string>{shirt, mug, bare});
  EXPECT_EQ(with.value(), std::set<std::string>{shirt}) << "a variant with neither SKU nor barcode does not count";
  // The mug was left out of the set above but has an active variant: this check asks for neither
  // SKU nor barcode.
  EXPECT_EQ(repo_.HasActiveVariants(ctx_, DB(), mug), true);
  EXPECT_EQ(repo_.HasActiveVariants(ctx_, DB(), bare), false);
  EXPECT_EQ(repo_.ItemIDForVariant(ctx_, DB(), l).value(), shirt);
  EXPECT_EQ(repo_.ItemIDForVariant(ctx_, DB(), "nope").value(), std::nullopt);
  // An empty list asks about no items and gives an empty set; leaving the argument out asks about
  // the whole catalogue.
  EXPECT_TRUE(repo_.ItemIDsWithVariants(ctx_, DB(), {}).value().empty());
  EXPECT_EQ(repo_.ItemIDsWithVariants(ctx_, DB()).value(), std::set<std::string>{shirt})
      << "the whole catalogue's in one read";

  // The bare item is weighed but not listed in the call below, and the shirt is listed but not
  // weighed, so both halves of the filter are tried.
  Exec("UPDATE items SET is_weighed = 1 WHERE id IN (?, ?)", mug, bare);
  EXPECT_EQ(repo_.WeighedItemIDs(ctx_, DB(), std::vector<std::string>{shirt, mug, "nope"}).value(),
            std::set<std::string>{mug})
      << "only the listed items, and only those sold by weight";
  EXPECT_TRUE(repo_.WeighedItemIDs(ctx_, DB(), {}).value().empty());
}

TEST_F(CatalogVariants, LabelsAndEditorView) {
  ItemInput it = Item("Shirt");
  it.IsWeighed = true;
  std::string shirt = MustCreate(it);
  std::string l = MustVariant(shirt, "L", 1100);
  // Builds a retired SKU: SH-L, a tilde and the variant's own id, with a space at each end. Both
  // the label and the editor view must show plain SH-L.
  Exec("UPDATE item_variants SET sku = ' SH-L~' || id || ' ' WHERE id = ?", l);
  auto label = repo_.GetVariantLabel(ctx_, DB(), l);
  ASSERT_TRUE(label && *label);
  EXPECT_EQ(**label, (VariantLabel{"Shirt L", 1100, "SH-L", true})) << "the retirement ending is not shown";
  // Inserted out of order, so that z, a, b below has to come from the read. The primary code also
  // takes the SKU's place on the label.
  Exec("INSERT INTO variant_barcodes (barcode, variant_id, is_primary) VALUES ('b', ?, 0), ('a', ?, 0), ('z', ?, 1)", l,
       l, l);
  EXPECT_EQ(repo_.GetVariantLabel(ctx_, DB(), l).value()->Code, "z");
  EXPECT_FALSE(repo_.GetVariantLabel(ctx_, DB(), "nope").value());

  std::string s = MustVariant(shirt, "S", 900, "SH-S");
  // The item's own cost of 1 must not show up as the variant's, which is expected to read 0 below.
  ASSERT_TRUE(repo_.SetItemCostPrice(ctx_, DB(), shirt, 1));
  ASSERT_TRUE(repo_.DeactivateVariant(ctx_, DB(), s));
  MustVariant(shirt, "A", 800, "SH-A");
  auto views = repo_.VariantsForItem(ctx_, DB(), shirt);
  ASSERT_TRUE(views) << views.error();
  ASSERT_EQ(views->size(), 3u);
  EXPECT_EQ((*views)[0].Name, "A");
  EXPECT_EQ((*views)[1].Name, "L");
  EXPECT_EQ((*views)[1].SKU, "SH-L");
  EXPECT_EQ((*views)[1].Barcodes, (std::vector<std::string>{"z", "a", "b"}));
  EXPECT_EQ((*views)[2].Name, "S") << "inactive last";
  EXPECT_FALSE((*views)[2].IsActive);
  EXPECT_EQ((*views)[2].CostMinor, 0);
  EXPECT_FALSE((*views)[2].UpdatedAt.empty());
}

}  // namespace
}  // namespace cv::catalog
