/*
 * Exercises item creation, full and partial updates, renames and the stock-planning setters
 * through the repository, and reads the rows back with SQL. Tables of cases cover the refusals,
 * each changing one detail of an otherwise valid item, while the other tests follow an item
 * through several calls. They also pin what must not happen: an item without its stock row, a
 * history row for an unchanged price, or a caller's transaction spoiled by a refused item.
 */
#include <gtest/gtest.h>

#include "catimport/catalogrules/catalogrules.h"
#include "internal/catalog/catalog_fixture_test.h"
#include "internal/catalog/catalog_internal.h"

namespace cv::catalog {
namespace {

using CatalogItemWrites = CatalogTest;

TEST_F(CatalogItemWrites, CreateItemChecksAndNormalises) {
  struct Case {
    const char* what;
    std::function<void(catalogtypes::ItemInput&)> edit;
    std::string want_error;  // empty: created
  } cases[] = {
      {"plain", [](auto&) {}, ""},
      {"spaces only", [](auto& it) { it.Name = "   "; }, "name required"},
      {"line break", [](auto& it) { it.Name = "Co\nla"; }, catalogrules::ErrNameNotSingleLine.message()},
      {"item type with a capital", [](auto& it) { it.ItemType = "Standard"; }, "invalid item type"},
      {"gift voucher", [](auto& it) { it.ItemType = "gift_voucher"; }, ""},
      {"net value without unit", [](auto& it) { it.NetQuantityValue = 500; }, "invalid net quantity"},
      {"net value 0",
       [](auto& it) {
         // Value and unit are both present, so it is the 0 that gets refused.
         it.NetQuantityValue = 0;
         it.NetQuantityUnit = "g";
       },
       "invalid net quantity"},
      {"net unit kg",
       [](auto& it) {
         // The value is fine and the unit is not among those accepted; the same 500 passes with ml
         // in the next case.
         it.NetQuantityValue = 500;
         it.NetQuantityUnit = "kg";
       },
       "invalid net quantity"},
      {"net 500 ml",
       [](auto& it) {
         it.NetQuantityValue = 500;
         it.NetQuantityUnit = "ml";
       },
       ""},
      {"negative price", [](auto& it) { it.BasePrice = -1; }, ErrPriceOutOfRange.message()},
      {"price too large", [](auto& it) { it.BasePrice = 1'000'000'000; }, ErrPriceOutOfRange.message()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The spaces around the name are there on purpose: each case that gets created also shows that
    // the name is trimmed.
    ItemInput it = Item("  Cola  ");
    c.edit(it);
    // The item is passed by value, so it still holds the type as sent, which the check below
    // relies on.
    auto id = repo_.CreateItem(ctx_, DB(), it);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(id);
      EXPECT_EQ(id.error().message(), c.want_error);
      continue;
    }
    ASSERT_TRUE(id) << id.error();
    auto got = repo_.GetItem(ctx_, DB(), *id).value().value();
    EXPECT_EQ(got.Name, "Cola");
    EXPECT_EQ(got.Unit, "each");
    // A missing type is stored as "standard"; one that was given comes back unchanged.
    EXPECT_EQ(got.ItemType, it.ItemType.empty() ? "standard" : it.ItemType);
    // 36 characters is the length of a UUID in text form with its hyphens, since no case supplies
    // an id.
    EXPECT_EQ(id->size(), 36u);
  }
  // The three are the plain item, the gift voucher and the one with 500 ml.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM items"), 3) << "refused items leave no row";
}

TEST_F(CatalogItemWrites, SuppliedSKUsAreKeptAndBlankOnesGenerated) {
  ItemInput a = Item("A");
  // The spaces belong to the SKU: they must survive, and the same text on a second item must
  // clash.
  a.SKU = " own ";
  std::string ida = MustCreate(a);
  EXPECT_EQ(Text("SELECT sku FROM items WHERE id = ?", ida), " own ") << "stored exactly as supplied";
  ItemInput b = Item("B");
  b.SKU = " own ";
  auto dup = repo_.CreateItem(ctx_, DB(), b);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(Is(dup.error(), ErrSKUInUse));
  ItemInput c = Item("C");
  // Spaces alone count as no SKU. Neither of the other items used a generated code, so this one
  // gets the first number.
  c.SKU = "   ";
  std::string idc = MustCreate(c);
  EXPECT_EQ(Text("SELECT sku FROM items WHERE id = ?", idc), "ITEM-0001");
}

TEST_F(CatalogItemWrites, StockRowsOfNewItems) {
  std::string tracked = MustCreate(Item("Cola"));
  // The quantity reads 0.0 and not 0 because the stored value is a real number.
  EXPECT_EQ(Text("SELECT location_id || ' ' || quantity FROM inventory WHERE item_id = ?", tracked), "loc_main 0.0");
  ItemInput u = Item("Service");
  u.StockUntracked = true;
  std::string untracked = MustCreate(u);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM inventory WHERE item_id = ?", untracked), 0);

  // Creating the item has already written its stock row, so this call finds it and adds none.
  ASSERT_TRUE(ensureInventoryRowExec(ctx_, DB(), tracked, ""));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM inventory WHERE item_id = ?", tracked), 1) << "a second call writes nothing";

  // The stock rows go first because they refer to the locations. With both tables empty, the next
  // create has to make the default location itself.
  Exec("DELETE FROM inventory");
  Exec("DELETE FROM stock_locations");
  std::string later = MustCreate(Item("Water"));
  EXPECT_EQ(Text("SELECT name FROM stock_locations WHERE id = 'loc_main'"), "Main");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM inventory WHERE item_id = ? AND location_id = 'loc_main'", later), 1);
}

TEST_F(CatalogItemWrites, AnItemIsNeverCreatedWithoutItsStockRow) {
  // The item row is inserted before the stock row, so refusing the latter fails the create
  // halfway, the point at which a stray item could remain.
  RefuseInserts("inventory");
  auto plain = repo_.CreateItem(ctx_, DB(), Item("Cola"));
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message(), "insert inventory row: refused");

  auto tx = DB().Begin(ctx_);
  ASSERT_TRUE(tx);
  // A write of the caller's own, to show that the failed create undoes its own rows and no others.
  ASSERT_TRUE(tx->Exec(ctx_, "INSERT INTO categories (id, name) VALUES ('c1', 'Drinks')"));
  // This goes through the savepoint branch of CreateItem, whereas the first call opened its own
  // transaction.
  auto inTx = repo_.CreateItem(ctx_, *tx, Item("Water"));
  ASSERT_FALSE(inTx);
  ASSERT_TRUE(tx->Commit()) << "the caller's transaction stays usable";
  EXPECT_EQ(Int("SELECT COUNT(*) FROM items"), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM categories"), 1);
}

TEST_F(CatalogItemWrites, UpdateItemPartial) {
  ItemInput it = Item("Cola", 150);
  it.SKU = "C1";
  it.Color = "#0f766e";
  it.Description = "fizzy";
  std::string id = MustCreate(it);
  ItemPatch clear;
  // Set but empty, which clears the colour; the fields left unset must keep their values.
  clear.Color = "";
  ASSERT_EQ(repo_.UpdateItemPartial(ctx_, DB(), id, clear), true);
  auto got = repo_.GetItem(ctx_, DB(), id).value().value();
  EXPECT_EQ(Text("SELECT color FROM items WHERE id = ?", id), "<null>");
  EXPECT_EQ(got.Description, "fizzy");
  EXPECT_EQ(got.SKU, "C1");
  EXPECT_EQ(got.BasePrice, 150);

  ItemPatch sku;
  sku.SKU = "";
  // Sent along with the empty SKU to show that the rest of the patch still takes effect.
  sku.IsWeighed = true;
  ASSERT_EQ(repo_.UpdateItemPartial(ctx_, DB(), id, sku), true);
  got = repo_.GetItem(ctx_, DB(), id).value().value();
  EXPECT_EQ(got.SKU, "C1") << "an empty SKU keeps the stored one";
  EXPECT_TRUE(got.IsWeighed);
  EXPECT_EQ(repo_.UpdateItemPartial(ctx_, DB(), "nope", sku), false);

  // Written by SQL because the range rule would refuse -1. The following patch touches only the
  // colour, so the old price is not checked again.
  Exec("UPDATE items SET base_price = -1 WHERE id = ?", id);
  EXPECT_EQ(repo_.UpdateItemPartial(ctx_, DB(), id, clear), true)
      << "a price stored before the range rule passes unchanged";
}

TEST_F(CatalogItemWrites, FullUpdateRevivesVariantsAndRecordsThePrice) {
  std::string id = MustCreate(Item("Shirt", 250));
  std::string v = MustVariant(id, "L");
  // The item is switched off first, so the full update really goes from inactive to active and has
  // something to pass on to the variant.
  ASSERT_TRUE(repo_.DeactivateItem(ctx_, DB(), id));
  ItemInput it = repo_.GetItem(ctx_, DB(), id).value().value();
  it.IsActive = true;
  it.BasePrice = 300;
  auto was = repo_.UpdateItemReturningWasActive(ctx_, DB(), it);
  ASSERT_TRUE(was) << was.error();
  // The answer is the state before the update, hence false although the item is active by now.
  EXPECT_FALSE(*was);
  EXPECT_EQ(Int("SELECT is_active FROM item_variants WHERE id = ?", v), 1);
  EXPECT_EQ(Int("SELECT price FROM price_history WHERE item_id = ? AND ends_at IS NULL", id), 300);

  // Only the name differs, by a trailing space that gets trimmed. The price is still 300, so the
  // number of history rows must stay at 1.
  it.Name = "Shirt ";
  EXPECT_EQ(repo_.UpdateItemReturningWasActive(ctx_, DB(), it), true);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM price_history WHERE item_id = ?", id), 1) << "same price: no row";
  EXPECT_EQ(Text("SELECT name FROM items WHERE id = ?", id), "Shirt");

  ItemInput ghost = it;
  ghost.ID = "nope";
  auto missing = repo_.UpdateItemReturningWasActive(ctx_, DB(), ghost);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrItemNotFound));
}

TEST_F(CatalogItemWrites, FullUpdateRefusals) {
  std::string a = MustCreate(Item("A"));
  ItemInput b = Item("B");
  b.SKU = "TAKEN";
  MustCreate(b);
  // A valid row as stored. Each case changes one field of a copy, so the refusal can come only
  // from that field.
  ItemInput it = repo_.GetItem(ctx_, DB(), a).value().value();
  struct Case {
    const char* what;
    std::function<void(ItemInput&)> edit;
    std::string want;
  } cases[] = {
      {"no id", [](auto& x) { x.ID = ""; }, "id required"},
      {"no name", [](auto& x) { x.Name = ""; }, "name required"},
      {"blank name", [](auto& x) { x.Name = "  "; }, "name required"},
      {"SKU of another item", [](auto& x) { x.SKU = "TAKEN"; }, ErrSKUInUse.message()},
      {"unknown type", [](auto& x) { x.ItemType = "service"; }, ErrInvalidItemType.message()},
      {"half a net quantity", [](auto& x) { x.NetQuantityUnit = "g"; }, ErrInvalidNetQuantity.message()},
      {"new name with a tab", [](auto& x) { x.Name = "A\tB"; }, catalogrules::ErrNameNotSingleLine.message()},
  };
  for (const auto& c : cases) {
    ItemInput x = it;
    c.edit(x);
    auto r = repo_.UpdateItemReturningWasActive(ctx_, DB(), x);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), c.want) << c.what;
  }
  // The refused updates must have left the first item as it was.
  EXPECT_EQ(Text("SELECT name FROM items WHERE id = ?", a), "A");
}

TEST_F(CatalogItemWrites, SetItemName) {
  std::string id = MustCreate(Item("Cola"));
  // Puts a tab into the name by SQL, since the name rule accepts none in a new name.
  Exec("UPDATE items SET name = 'Old' || char(9) || 'name' WHERE id = ?", id);
  // Once the trailing spaces are trimmed, this equals the stored name, so the tab is let through.
  EXPECT_TRUE(repo_.SetItemName(ctx_, DB(), id, "Old\tname  ")) << "the stored name comes back unchanged";
  // The control character is in a name that differs from the stored one, so here the rule applies.
  auto bad = repo_.SetItemName(ctx_, DB(), id, "New\x01name");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), catalogrules::ErrNameNotSingleLine));
  ASSERT_TRUE(repo_.SetItemName(ctx_, DB(), id, "  Fresh  "));
  EXPECT_EQ(Text("SELECT name FROM items WHERE id = ?", id), "Fresh");

  std::string v = MustVariant(id, "L");
  // The id is a variant's, so the lookup among items finds nothing and the call goes on to the
  // variants.
  ASSERT_TRUE(repo_.SetItemName(ctx_, DB(), v, "Large"));
  EXPECT_EQ(Text("SELECT name FROM item_variants WHERE id = ?", v), "Large");
  // An inactive variant no longer counts as found, though its row is still there.
  Exec("UPDATE item_variants SET is_active = 0");
  EXPECT_TRUE(Is(repo_.SetItemName(ctx_, DB(), v, "X").error(), ErrItemNotFound));
  EXPECT_EQ(repo_.SetItemName(ctx_, DB(), id, " ").error().message(), "id and name required");
}

TEST_F(CatalogItemWrites, StockPlanningSettersNameTheirItem) {
  std::string id = MustCreate(Item("Cola"));
  EXPECT_EQ(repo_.SetItemCostPrice(ctx_, DB(), "", 1).error().message(), "id required");
  EXPECT_TRUE(Is(repo_.SetItemCostPrice(ctx_, DB(), id, -5).error(), ErrPriceOutOfRange));
  EXPECT_TRUE(Is(repo_.SetItemCostPrice(ctx_, DB(), "nope", 5).error(), ErrItemNotFound));
  EXPECT_TRUE(Is(repo_.SetItemLeadTimeDays(ctx_, DB(), "nope", 5).error(), ErrItemNotFound));
  EXPECT_TRUE(Is(repo_.SetItemReorderLevel(ctx_, DB(), "nope", 5).error(), ErrItemNotFound));
  auto tx = DB().Begin(ctx_);
  ASSERT_TRUE(tx);
  // Runs on the caller's transaction and does not commit it, so the rollback below must bring the
  // level back to 0.
  ASSERT_TRUE(repo_.SetItemReorderLevel(ctx_, *tx, id, 9));
  ASSERT_TRUE(tx->Rollback());
  EXPECT_EQ(repo_.ItemReorderLevel(ctx_, DB(), id), 0) << "the caller's rollback undoes it";
}

}  // namespace
}  // namespace cv::catalog
