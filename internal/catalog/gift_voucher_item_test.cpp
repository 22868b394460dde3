// The seeded gift-voucher item: seeding, renaming and retirement, on a real
// migrated database.

#include "internal/catalog/gift_voucher_item.h"

#include <gtest/gtest.h>

#include "internal/catalog/catalog_fixture_test.h"

namespace cv::catalog {
namespace {

// Gives the tests a seeded item, a rival gift-voucher item made by the shop, and a count of the
// remembered settings.
class SeededGiftVoucher : public CatalogTest {
 protected:
  // Expects the seeding to create an item, so no gift-voucher item may exist beforehand. The id is
  // read back through the settings, which also exercises the lookup; a failed lookup gives an
  // empty id.
  std::string Seed(std::string_view name = "Gift voucher") {
    auto made = gv_.SeedDefaultGiftVoucherItem(ctx_, DB(), name);
    EXPECT_TRUE(made && *made) << (made ? "not made" : made.error().message());
    return gv_.SeededGiftVoucherItemID(ctx_, DB()).value_or(SeededGiftVoucherID{}).ID;
  }
  // Made through the ordinary item creation, so no setting remembers it.
  std::string ShopsOwn(bool active = true) {
    auto it = Item("Shop voucher", 0);
    it.ItemType = "gift_voucher";
    it.StockUntracked = true;
    it.IsActive = active;
    return MustCreate(it);
  }
  // Gives 0 to 2. The keys are spelled out instead of taken from the constants, so a changed
  // constant makes the tests fail.
  int64_t Settings() {
    return Int("SELECT COUNT(*) FROM settings WHERE key IN ('catalog.seeded_gift_voucher_item_id', "
               "'catalog.seeded_gift_voucher_item_name')");
  }
  GiftVoucherItemRepo gv_;
};

TEST_F(SeededGiftVoucher, SeedingHappensOnceAndRemembersTheItem) {
  // Two spaces trim to nothing, which is an error and not the plain false of "already there".
  auto blank = gv_.SeedDefaultGiftVoucherItem(ctx_, DB(), "  ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "seed gift voucher item: name required");

  std::string id = Seed(" Gift voucher ");
  ASSERT_FALSE(id.empty());
  // Joins the columns into one text so that a single comparison covers them all. The COALESCE
  // calls are needed because one NULL would make the whole concatenation NULL; each "-" stands for
  // an unset column.
  EXPECT_EQ(Text("SELECT name || '/' || base_price || '/' || item_type || '/' || is_active || '/' || stock_untracked "
                 "|| '/' || COALESCE(category_id, '-') || '/' || COALESCE(tax_code_id, '-') FROM items WHERE id = ?",
                 id),
            "Gift voucher/0/gift_voucher/1/1/-/-");
  EXPECT_EQ(Text("SELECT value FROM settings WHERE key = 'catalog.seeded_gift_voucher_item_name'"), "Gift voucher");
  EXPECT_EQ(gv_.ActiveGiftVoucherItemID(ctx_, DB())->ID, id);
  EXPECT_FALSE(*gv_.SeedDefaultGiftVoucherItem(ctx_, DB(), "Gift voucher")) << "seeded once";
  EXPECT_EQ(Int("SELECT COUNT(*) FROM items WHERE item_type = 'gift_voucher'"), 1);
}

TEST_F(SeededGiftVoucher, AnyGiftVoucherItemStopsTheSeeding) {
  // Inactive, so it blocks the seeding yet is not found as the active item below.
  ShopsOwn(false);
  EXPECT_FALSE(*gv_.SeedDefaultGiftVoucherItem(ctx_, DB(), "Gift voucher")) << "even an inactive one";
  EXPECT_EQ(Settings(), 0);
  EXPECT_FALSE(gv_.SeededGiftVoucherItemID(ctx_, DB())->Found);
  EXPECT_FALSE(gv_.ActiveGiftVoucherItemID(ctx_, DB())->Found);
}

// The steps build on one another: each starts from the item name and the setting that the previous
// one left behind.
TEST_F(SeededGiftVoucher, RenamedOnlyWhileUntouchedAndAlone) {
  std::string id = Seed();
  EXPECT_TRUE(*gv_.RenameSeededGiftVoucherItem(ctx_, DB(), "Gift voucher", "Hediye çeki"));
  EXPECT_EQ(Text("SELECT name FROM items WHERE id = ?", id), "Hediye çeki");
  EXPECT_EQ(Text("SELECT value FROM settings WHERE key = 'catalog.seeded_gift_voucher_item_name'"), "Hediye çeki");
  // Refused by the setting, which now holds the new name, before the item is looked at.
  EXPECT_FALSE(*gv_.RenameSeededGiftVoucherItem(ctx_, DB(), "Gift voucher", "Hediye çeki"))
      << "the remembered name moved on";

  // The shop's own name for it, or its own gift-voucher item, is left alone.
  Exec("UPDATE items SET name = 'Our card' WHERE id = ?", id);
  // Here the setting does match the old name, so it is the name condition in the UPDATE that
  // refuses.
  EXPECT_FALSE(*gv_.RenameSeededGiftVoucherItem(ctx_, DB(), "Hediye çeki", "Geschenkgutschein"));
  EXPECT_EQ(Text("SELECT name FROM items WHERE id = ?", id), "Our card");
  // Restores the name, leaving the second gift-voucher item as the only obstacle: the count is
  // then 2, not 1.
  Exec("UPDATE items SET name = 'Hediye çeki' WHERE id = ?", id);
  ShopsOwn();
  EXPECT_FALSE(*gv_.RenameSeededGiftVoucherItem(ctx_, DB(), "Hediye çeki", "Geschenkgutschein"));
  EXPECT_EQ(Text("SELECT value FROM settings WHERE key = 'catalog.seeded_gift_voucher_item_name'"), "Hediye çeki");
  // The blank name is rejected first, so this is an error even though the rename would have been
  // refused anyway.
  auto blank = gv_.RenameSeededGiftVoucherItem(ctx_, DB(), "Hediye çeki", " ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "rename seeded gift voucher item: name required");
}

TEST_F(SeededGiftVoucher, RetiredOnlyWhenAnotherTakesItsPlaceAndNothingUsesIt) {
  // The parent sale for the line that the "sold once" case inserts.
  Exec("INSERT INTO sales (id, receipt_no, subtotal, total) VALUES ('s1', 'R1', 0, 0)");
  struct Case {
    std::string name;
    // Runs after the seeding and receives the seeded item's id.
    std::function<void(const std::string& seeded)> arrange;
    bool removed;
    std::string in_use;  // the refusal's reason, "" for none
    bool settings_kept;
    bool item_kept;
  } cases[] = {
      {"the only gift-voucher item", [](const std::string&) {}, false, "", true, true},
      {"unsold and untouched", [&](const std::string&) { ShopsOwn(); }, true, "", false, false},
      {"its price changed",
       [&](const std::string& id) {
         // The rival comes first so that the guard gets past its replacement check and it is the
         // price of 500 that keeps the item.
         ShopsOwn();
         Exec("UPDATE items SET base_price = 500 WHERE id = ?", id);
       },
       false, "", false, true},
      {"sold once",
       [&](const std::string& id) {
         ShopsOwn();
         Exec("INSERT INTO sale_lines (id, sale_id, line_no, name_snapshot, quantity, unit_price, tax_rate_bp, "
              "tax_amount, total_before_tax, total_after_tax, item_id) VALUES ('l1', 's1', 1, 'x', 1, 1, 0, 0, 1, 1, ?)",
              id);
       },
       false, "sold", false, true},
      {"already deleted",
       [&](const std::string& id) {
         ShopsOwn();
         // Removes the row behind the repository's back, so the settings point at an item that no
         // longer exists.
         Exec("DELETE FROM items WHERE id = ?", id);
       },
       false, "", false, false},
  };
  for (const auto& c : cases) {
    // Sale lines go before the items they refer to. All gift-voucher items must go as well, or
    // Seed would create nothing; settings left by an earlier case are overwritten by the new
    // seeding.
    Exec("DELETE FROM sale_lines");
    Exec("DELETE FROM items WHERE item_type = 'gift_voucher'");
    std::string id = Seed();
    c.arrange(id);
    auto got = gv_.RetireSeededGiftVoucherItem(ctx_, DB());
    ASSERT_TRUE(got) << c.name << ": " << got.error();
    EXPECT_EQ(got->Removed, c.removed) << c.name;
    EXPECT_EQ(got->ID, c.removed ? id : "") << c.name;
    EXPECT_EQ(got->Name, c.removed ? "Gift voucher" : "") << c.name;
    EXPECT_EQ(got->InUse ? got->InUse->Reason : "", c.in_use) << c.name;
    // The two settings live and die together, so the count is 2 or 0, never 1.
    EXPECT_EQ(Settings(), c.settings_kept ? 2 : 0) << c.name;
    EXPECT_EQ(Int("SELECT COUNT(*) FROM items WHERE id = ?", id), c.item_kept ? 1 : 0) << c.name;
  }
  // The last case left no settings, so the call stops at its Found check and succeeds without
  // removing anything.
  EXPECT_EQ(gv_.RetireSeededGiftVoucherItem(ctx_, DB())->Removed, false) << "nothing remembered: nothing to do";
}

}  // namespace
}  // namespace cv::catalog
