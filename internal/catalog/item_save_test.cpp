/*
 * Runs SaveItem on seeded databases and checks what it writes, what it refuses and what it leaves
 * alone. The fixture seeds two items with known SKUs, an active and a retired category, an active
 * and an inactive tax code and three modifier groups. One large table then applies a single patch
 * per fresh database, comparing a success by its Changed list and one SQL answer, and a refusal by
 * its message and an unchanged database. The later tests need several saves in a row: barcode
 * order, a caller's transaction, price history, and icons beside images.
 */
#include "internal/catalog/item_save.h"

#include <gtest/gtest.h>

#include <functional>

#include "internal/catalog/catalog_fixture_test.h"
#include "internal/catalog/errors.h"
#include "internal/iconid/icon_library.h"

namespace cv::catalog {
namespace {

using Strings = std::vector<std::string>;

class WholeItemSave : public CatalogTest {
 protected:
  // The table test also calls this by hand for each case after replacing fx_, so it has to seed
  // everything the cases rely on and assign each id member anew.
  void SetUp() override {
    milk_ = MustCreate(Item("Milk", 150));
    Exec("UPDATE items SET sku = 'MILK-1' WHERE id = ?", milk_);
    bread_ = MustCreate(Item("Bread", 200));
    Exec("UPDATE items SET sku = 'BREAD-1' WHERE id = ?", bread_);
    cat_ = MustCategory("Dairy");
    retired_cat_ = MustCategory("Old");
    // The row stays and only its flag goes, so a refusal of this category comes from the inactive
    // state and not from a missing id.
    Exec("UPDATE categories SET is_active = 0 WHERE id = ?", retired_cat_);
    Exec("INSERT INTO tax_codes (id, name, rate_basis_points, is_active) VALUES ('tax-std', 'Standard', 2000, 1), "
         "('tax-old', 'Old', 1750, 0)");
    Exec("INSERT INTO item_modifier_groups (id, name) VALUES ('g1', 'Milk'), ('g2', 'Sugar'), ('g3', 'Size')");
    // A till that has read its symbologies once keeps them stored.
    auto st = settings::SettingsRepo(DB()).Set(ctx_, DB(), "barcode_enabled_symbologies",
                                               R"(["EAN13","EAN8","UPCA","UPCE","GTIN14","CODE128","CODE39","INTERNAL_PLU"])");
    ASSERT_TRUE(st) << st.error();
  }
  // Saves on the plain handle, outside a transaction, because barcodes are refused inside one. The
  // test of that refusal calls SaveItem directly with its own tx.
  Result<ItemSaveResult> Save(ItemSavePatch p) { return ItemSaveRepo(DB()).SaveItem(ctx_, DB(), std::move(p)); }
  // A patch with nothing but the id, which is valid as it stands: it changes no listed field.
  // Tests add the fields they are about.
  ItemSavePatch ForMilk() {
    ItemSavePatch p;
    p.ID = milk_;
    return p;
  }
  // Gives the whole set as one string, primary first and then by code, so a single comparison
  // covers both the codes and their flags: AAA as primary beside BBB reads "AAA:1,BBB:0".
  Strings Barcodes(const std::string& item) {
    return {Text("SELECT group_concat(barcode || ':' || is_primary, ',') FROM "
                 "(SELECT * FROM item_barcodes WHERE item_id = ? ORDER BY is_primary DESC, barcode)",
                 item)};
  }

  std::string milk_, bread_, cat_, retired_cat_;
};

// Makes n distinct codes, zero-padded to width: codes(20) runs from C00000 to C00019. Being
// distinct, they reach the count limit without tripping the check for a barcode listed twice.
Strings codes(int n, int width = 5) {
  Strings out;
  for (int i = 0; i < n; ++i) out.push_back(fmt::format("C{:0{}}", i, width));
  return out;
}

// The cases are built once, before the loop, and each runs on its own database. An empty error
// marks a case that must succeed; then changed, check_sql and want apply. Otherwise the text in
// error must appear in the message.
TEST_F(WholeItemSave, AppliesTheRequestOrRefusesItLeavingEveryTableAsItWas) {
  struct Case {
    std::string name;
    std::function<void(ItemSavePatch&)> patch;
    Strings changed;  // when it succeeds
    std::string error;
    std::string check_sql;  // on success, its single answer must be want
    std::string want;
  } cases[] = {
      {"unknown id", [](ItemSavePatch& p) { p.ID = "nope"; }, {}, "item not found"},
      {"blank id", [](ItemSavePatch& p) { p.ID = "  "; }, {}, "missing id"},
      {"create without name", [](ItemSavePatch& p) { p.ID = "new-1", p.Create = true; }, {}, "a new item needs a name"},
      {"create without price",
       [](ItemSavePatch& p) { p.ID = "new-1", p.Create = true, p.Name = "Tea"; },
       {},
       "a new item needs a price"},
      {"create",
       [](ItemSavePatch& p) {
         // The expected row shows the name trimmed to Tea, and its last field, 0, shows that a
         // first price writes no history. Changed lists the name, price and colour of a create but
         // not its SKU.
         p.ID = "new-1", p.Create = true, p.Name = " Tea ", p.PriceMinor = 300, p.SKU = "TEA-9", p.Color = "#0f766e";
       },
       {"name", "price_minor", "color"},
       "",
       "SELECT name || '|' || base_price || '|' || sku || '|' || color || '|' || "
       "(SELECT COUNT(*) FROM price_history WHERE item_id = 'new-1') FROM items WHERE id = 'new-1'",
       "Tea|300|TEA-9|#0f766e|0"},
      {"create with a taken SKU",
       [](ItemSavePatch& p) { p.ID = "new-1", p.Create = true, p.Name = "Tea", p.PriceMinor = 1, p.SKU = "MILK-1"; },
       {},
       "SKU MILK-1 is already used by Milk: SKU already in use"},
      {"create on an existing id ignores a blank SKU",
       [](ItemSavePatch& p) { p.Create = true, p.SKU = " ", p.Name = "Milk 1L"; },
       {"name"},
       "",
       "SELECT name || '|' || sku FROM items WHERE sku = 'MILK-1'",
       "Milk 1L|MILK-1"},
      {"blank SKU on update", [](ItemSavePatch& p) { p.SKU = ""; }, {}, "the sku must not be blank"},
      {"SKU of another item", [](ItemSavePatch& p) { p.SKU = "BREAD-1"; }, {},
       "SKU BREAD-1 is already used by Bread: SKU already in use"},
      {"blank name", [](ItemSavePatch& p) { p.Name = " "; }, {}, "the item name must not be blank"},
      {"highest price", [](ItemSavePatch& p) { p.PriceMinor = 999999999; }, {"price_minor"}, "",
       "SELECT base_price FROM items WHERE sku = 'MILK-1'", "999999999"},
      {"price too high", [](ItemSavePatch& p) { p.PriceMinor = 1000000000; }, {},
       "the price must be at most 999999999 in minor units"},
      {"negative price", [](ItemSavePatch& p) { p.PriceMinor = -1; }, {}, "the price must not be negative"},
      {"colour off the palette", [](ItemSavePatch& p) { p.Color = "#0F172A"; }, {},
       R"(colour "#0F172A" is not one of the palette colours)"},
      {"bad icon", [](ItemSavePatch& p) { p.Icon = "Lucide:Tag"; }, {}, R"(icon "Lucide:Tag" is not a valid icon id)"},
      {"20 barcodes", [](ItemSavePatch& p) { p.Barcodes = codes(20); }, {"barcodes"}, "",
       "SELECT COUNT(*) FROM item_barcodes WHERE barcode <> 'BREAD-CODE'", "20"},
      {"21 barcodes", [](ItemSavePatch& p) { p.Barcodes = codes(21); }, {}, "an item can have at most 20 barcodes"},
      {"64-byte barcode", [](ItemSavePatch& p) { p.Barcodes = Strings{std::string(64, 'A')}; }, {"barcodes"}, "",
       "SELECT length(barcode) FROM item_barcodes", "64"},
      {"65-byte barcode", [](ItemSavePatch& p) { p.Barcodes = Strings{std::string(65, 'A')}; }, {},
       "must be 1–64 printable characters"},
      {"barcode with a space", [](ItemSavePatch& p) { p.Barcodes = Strings{"AB CD"}; }, {},
       "must be 1–64 printable characters"},
      {"barcode listed twice", [](ItemSavePatch& p) { p.Barcodes = Strings{"ABC", " ABC "}; }, {},
       "barcode ABC is listed twice"},
      {"barcode of another item", [](ItemSavePatch& p) { p.Barcodes = Strings{"OWN-1", "BREAD-CODE"}; }, {},
       "barcode BREAD-CODE: barcode already assigned to item"},
      {"50 groups with repeats pass",
       [](ItemSavePatch& p) {
         // 48 repeats plus the two entries put in front make exactly 50, the limit. The blank
         // entry is dropped and the repeats of g2 collapse into one, which leaves g3 at position 0
         // and g2 at position 1, read back as "g30,g21". The next case sends g1 51 times and is
         // refused, so the limit counts entries as sent, before repeats are merged.
         Strings ids(48, "g2");
         ids.insert(ids.begin(), {"g3", " "});
         p.ModifierGroupIDs = ids;
       },
       {"modifier_group_ids"},
       "",
       "SELECT group_concat(group_id || sort_order, ',') FROM "
       "(SELECT * FROM item_modifier_group_links ORDER BY sort_order)",
       "g30,g21"},
      {"51 groups", [](ItemSavePatch& p) { p.ModifierGroupIDs = Strings(51, "g1"); }, {},
       "an item can have at most 50 modifier groups"},
      {"51 opt-outs", [](ItemSavePatch& p) { p.ModifierOptOutIDs = Strings(51, "g1"); }, {},
       "an item can have at most 50 modifier groups"},
      {"unknown group", [](ItemSavePatch& p) { p.ModifierOptOutIDs = Strings{"g1", "gx"}; }, {},
       "modifier group not found: gx"},
      {"net quantity of 0", [](ItemSavePatch& p) { p.NetQuantityValue = 0, p.NetQuantityUnit = "g"; }, {},
       "invalid net quantity"},
      {"upper-case unit", [](ItemSavePatch& p) { p.NetQuantityValue = 5, p.NetQuantityUnit = "ML"; }, {},
       "invalid net quantity"},
      {"value without unit", [](ItemSavePatch& p) { p.NetQuantityValue = 5; }, {}, "invalid net quantity"},
      {"clear with a value",
       [](ItemSavePatch& p) { p.NetQuantityValue = 5, p.NetQuantityUnit = "g", p.ClearNetQuantity = true; },
       {},
       "invalid net quantity"},
      {"net quantity", [](ItemSavePatch& p) { p.NetQuantityValue = 500, p.NetQuantityUnit = "ml"; },
       {"net_quantity"}, "", "SELECT net_quantity_value || net_quantity_unit FROM items WHERE sku = 'MILK-1'",
       "500ml"},
      {"retired category", [this](ItemSavePatch& p) { p.CategoryID = " " + retired_cat_; }, {},
       "does not exist on this till or is deleted"},
      {"category", [this](ItemSavePatch& p) { p.CategoryID = cat_; }, {"category_id"}, "",
       "SELECT COUNT(*) FROM items WHERE sku = 'MILK-1' AND category_id IS NOT NULL", "1"},
      {"inactive tax code", [](ItemSavePatch& p) { p.TaxCodeID = "tax-old"; }, {},
       "tax code tax-old does not exist on this till or is inactive"},
      {"every flag in its order",
       [](ItemSavePatch& p) {
         // The fields are set in a different order from the one expected back, which shows that
         // Changed follows a fixed order of its own. An empty unit is stored as "each" and the
         // description is trimmed. The answer starts with 0 for is_active, then 1 for weighed,
         // untracked, age-restricted and hidden.
         p.Active = false, p.AgeRestricted = true, p.TaxCodeID = "tax-std", p.Unit = "", p.Description = " fresh ",
         p.ClearNetQuantity = true, p.ItemType = "gift_voucher", p.StockUntracked = true, p.IsWeighed = true,
         p.SellScreenHidden = true, p.SellScreenRemoved = false;
       },
       {"is_weighed", "stock_untracked", "item_type", "net_quantity", "description", "unit", "tax_code_id",
        "age_restricted", "active", "sell_screen_hidden", "sell_screen_removed"},
       "",
       "SELECT is_active || is_weighed || stock_untracked || age_restricted || sell_screen_hidden || item_type || "
       "unit || description || tax_code_id FROM items WHERE sku = 'MILK-1'",
       "01111gift_vouchereachfreshtax-std"},
      {"invalid item type", [](ItemSavePatch& p) { p.ItemType = "coupon"; }, {}, "invalid item type"},
      {"removed wins over hidden",
       [](ItemSavePatch& p) { p.SellScreenHidden = true, p.SellScreenRemoved = true; },
       {"sell_screen_removed"},
       "",
       "SELECT sell_screen_removed || sell_screen_hidden || (SELECT COUNT(*) FROM shortcut_buttons) "
       "FROM items WHERE sku = 'MILK-1'",
       "100"},
      {"only the id", [](ItemSavePatch&) {}, {}, "", "SELECT updated_at > '2000' FROM items WHERE sku = 'MILK-1'",
       "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A case that succeeds leaves its rows behind, so the next one needs a new database. SetUp has
    // to follow, because the new database has none of the seeded rows yet.
    fx_ = dbtest::FreshDB::MustMake();
    SetUp();
    // Gives Bread a code for the case that tries to take it. The count of 20 barcodes leaves this
    // row out for the same reason.
    Exec("INSERT INTO item_barcodes (barcode, item_id, barcode_type, is_primary) VALUES ('BREAD-CODE', ?, 'CODE128', 1)",
         bread_);
    // A button for Milk that must disappear when the item is removed from the sell screen. The
    // expected "100" there reads removed 1, hidden 0, buttons left 0.
    Exec("INSERT INTO shortcut_buttons (barcode, item_id, label) VALUES ('QB1', ?, 'Milk')", milk_);
    // Puts the stamp far in the past, so that the case sending only the id can show that even such
    // a save renews updated_at: the new text sorts after '2000', the old one before it.
    Exec("UPDATE items SET updated_at = '1999-01-01 00:00:00' WHERE id = ?", milk_);
    // Taken after the last seeding statement, so any difference found later comes from the save
    // itself.
    const std::string before = AllRows();
    ItemSavePatch p = ForMilk();
    // The patch has to run after SetUp: the category cases capture this and read cat_ or
    // retired_cat_ at the moment of the call, when the ids belong to the current database.
    c.patch(p);
    auto r = Save(p);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      // The lists are compared element by element, so the order of the field names counts as well.
      EXPECT_EQ(r->Changed, c.changed);
      EXPECT_EQ(Text(c.check_sql), c.want);
    } else {
      ASSERT_FALSE(r);
      // Only a part of the message is matched, since the full text can carry a prefix such as
      // "save item: ".
      EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error();
      EXPECT_EQ(ChangedSince(before), "");
    }
  }
}

TEST_F(WholeItemSave, FirstBarcodeIsPrimaryAndAResentSetMovesIt) {
  auto p = ForMilk();
  p.Barcodes = Strings{"AAA", "BBB", "CCC"};
  ASSERT_TRUE(Save(p));
  EXPECT_EQ(Barcodes(milk_), Strings{"AAA:1,BBB:0,CCC:0"});
  // BBB is left out and CCC now comes first. The list sent replaces the stored set, so BBB goes,
  // CCC becomes primary and AAA loses the flag although it stays.
  p.Barcodes = Strings{"CCC", "AAA"};
  ASSERT_TRUE(Save(p));
  EXPECT_EQ(Barcodes(milk_), Strings{"CCC:1,AAA:0"});
  // An empty list that is set means "remove them all", unlike a field left unset, which keeps the
  // stored barcodes.
  p.Barcodes = Strings{};
  auto r = Save(p);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->Changed, Strings{"barcodes"});
  EXPECT_EQ(Int("SELECT COUNT(*) FROM item_barcodes"), 0);
}

TEST_F(WholeItemSave, InsideACallersTransactionRefusesBarcodesAndUndoesOnlyItsOwnRows) {
  auto tx = DB().Begin(ctx_);
  ASSERT_TRUE(tx);
  // The caller's own write, made before any save. It must still be there after the refused saves
  // and the final commit.
  ASSERT_TRUE(tx->Exec(ctx_, "UPDATE items SET description = 'caller' WHERE id = ?", bread_));
  auto p = ForMilk();
  // Even an empty list counts as sending barcodes, so it is refused here too.
  p.Barcodes = Strings{};
  p.ID = "";  // the barcode refusal comes before every other check
  auto r = ItemSaveRepo(DB()).SaveItem(ctx_, *tx, p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "save item: barcodes cannot be saved inside a caller's transaction");

  p = ForMilk();
  p.Name = "Milk 2L";
  // The name is acceptable and the tax code is not, so the save as a whole is refused. The
  // transaction must stay usable afterwards: the same patch without the tax code succeeds on the
  // same tx.
  p.TaxCodeID = "tax-old";
  ASSERT_FALSE(ItemSaveRepo(DB()).SaveItem(ctx_, *tx, p));
  p.TaxCodeID.reset();
  auto ok = ItemSaveRepo(DB()).SaveItem(ctx_, *tx, p);
  ASSERT_TRUE(ok) << ok.error();
  // Both values are read after the commit, the saved name and the caller's description, so neither
  // write cost the other.
  ASSERT_TRUE(tx->Commit());
  EXPECT_EQ(Text("SELECT name FROM items WHERE id = ?", milk_), "Milk 2L");
  EXPECT_EQ(Text("SELECT description FROM items WHERE id = ?", bread_), "caller");
}

TEST_F(WholeItemSave, PriceChangeIsRecordedOrTheSaveFails) {
  auto p = ForMilk();
  p.PriceMinor = 175;
  ASSERT_TRUE(Save(p));
  // The row with no end date is the price in force, and it must match the price just saved.
  EXPECT_EQ(Int("SELECT price FROM price_history WHERE item_id = ? AND ends_at IS NULL", milk_), 175);

  // Without a readable history the old price must stay: a price changed
  // with no history row would vanish from the record.
  Exec("ALTER TABLE price_history RENAME TO price_history_gone");
  p.PriceMinor = 190;
  auto r = Save(p);
  ASSERT_FALSE(r);
  // 175 comes from the first save. The 190 of the failed one must not remain in the items row.
  EXPECT_EQ(Int("SELECT base_price FROM items WHERE id = ?", milk_), 175);
}

TEST_F(WholeItemSave, IconGivesWayToAPhotoButReplacesALibraryTile) {
  std::string tile_path;
  // Takes the first library entry that has an id instead of naming one, so the test does not
  // depend on a particular icon. Entries with an empty id are passed over.
  for (const auto& icon : iconid::Library()) {
    if (!icon.ID.empty()) {
      tile_path = iconid::AssetPathForID(icon.ID).value_or("");
      break;
    }
  }
  ASSERT_FALSE(tile_path.empty());
  // Both images have the same role, so only the path tells them apart: Milk has a photo of its
  // own, Bread a tile from the icon library.
  Exec("INSERT INTO item_images (id, item_id, role, path) VALUES ('img1', ?, 'thumbnail', 'photos/milk.jpg'), "
       "('img2', ?, 'thumbnail', ?)",
       milk_, bread_, tile_path);
  auto p = ForMilk();
  p.Icon = "lucide:milk";
  auto r = Save(p);
  ASSERT_TRUE(r) << r.error();
  // An empty path means no image was removed. The icon is stored all the same, beside the photo.
  EXPECT_EQ(r->ClearedImagePath, "");
  EXPECT_EQ(Text("SELECT path FROM item_images WHERE item_id = ?", milk_), "photos/milk.jpg");
  EXPECT_EQ(Text("SELECT icon FROM items WHERE id = ?", milk_), "lucide:milk");

  // The same patch goes to Bread, so the stored image is what makes the outcome differ.
  p.ID = bread_;
  r = Save(p);
  ASSERT_TRUE(r) << r.error();
  // The path of the removed image row is handed back, since the row itself can no longer be asked
  // for it.
  EXPECT_EQ(r->ClearedImagePath, tile_path);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM item_images WHERE item_id = ?", bread_), 0);
  EXPECT_EQ(Text("SELECT icon FROM items WHERE id = ?", bread_), "lucide:milk");
}

}  // namespace
}  // namespace cv::catalog
