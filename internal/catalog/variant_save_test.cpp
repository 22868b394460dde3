/*
 * Saves variants into a small seeded catalogue and checks the answer as well as the rows left
 * behind. One test runs a table of bad requests, comparing the error text and a snapshot of the
 * tables taken before and after each save. The other applies good patches in sequence, and its
 * steps depend on order: the renaming, switching off and switching on all act on the variant v1 as
 * the step before left it.
 */
#include <gtest/gtest.h>

#include "internal/catalog/catalog_fixture_test.h"
#include "internal/catalog/option_sets.h"
#include "internal/settings/settings_repo.h"

namespace cv::catalog {
namespace {

using Strings = std::vector<std::string>;

class VariantSaveTest : public CatalogTest {
 protected:
  // The seeds are chosen to collide. HAT-1 is the SKU of an item and HAT-V that of a variant, so a
  // clash can be tried against both tables. OWN1 sits on the shirt itself, not on its variant. The
  // size set has two values, so s with m is refused while m with red is a valid pair.
  void SetUp() override {
    item_ = MustCreate(Item("Shirt", 1500));
    other_ = MustCreate(Item("Hat", 900));
    Exec("UPDATE items SET sku = 'HAT-1' WHERE id = ?", other_);
    Exec("INSERT INTO item_variants (id, item_id, sku, name, price) VALUES ('v1', ?, 'SH-S', 'S', 1500)", item_);
    Exec("INSERT INTO item_variants (id, item_id, sku, name, price) VALUES ('hv', ?, 'HAT-V', 'Big', 900)", other_);
    Exec("INSERT INTO item_barcodes (barcode, item_id, barcode_type, is_primary) VALUES ('OWN1', ?, 'CODE128', 1)",
         item_);
    Exec("INSERT INTO option_sets (id, name) VALUES ('size', 'Size'), ('colour', 'Colour')");
    Exec(
        "INSERT INTO option_set_values (id, option_set_id, value) VALUES ('s', 'size', 'S'), ('m', 'size', 'M'), "
        "('red', 'colour', 'Red')");
  }
  Result<VariantSaveResult> Save(VariantSave req) {
    return repo_.SaveVariant(ctx_, DB(), settings::SettingsRepo(DB()), req);
  }
  // Every row the save may write, to prove a refusal wrote nothing.
  std::string Tables() {
    // The ifnull calls matter: joining text with NULL gives NULL in SQLite, and group_concat skips
    // NULLs, so a variant without a SKU would drop out of the snapshot unnoticed.
    return Text(
        "SELECT group_concat(r, '|') FROM ("
        "SELECT 'v:' || id || ',' || item_id || ',' || ifnull(sku, '-') || ',' || name || ',' || price || ',' || "
        "is_active || ',' || retired_with_item AS r FROM item_variants "
        "UNION ALL SELECT 'b:' || barcode || ',' || variant_id || ',' || is_primary FROM variant_barcodes "
        "UNION ALL SELECT 'o:' || variant_id || ',' || option_set_value_id FROM item_variant_options "
        "UNION ALL SELECT 'p:' || ifnull(variant_id, '') || ',' || price FROM price_history "
        "ORDER BY 1)");
  }
  std::string item_, other_;
};

TEST_F(VariantSaveTest, RefusalsWriteNothing) {
  struct Case {
    std::string name;
    VariantSave req;
    std::string want;
  };
  // Names the shirt and a variant id but patches nothing, so each case adds just the fields its
  // refusal is about.
  auto req = [&](std::string id) {
    VariantSave r;
    r.ItemID = item_;
    r.ID = std::move(id);
    return r;
  };
  std::vector<Case> cases;
  {
    VariantSave r;
    cases.push_back({"both ids blank", r, "missing variant_id"});
  }
  {
    auto r = req("v1");
    r.SKU = " ";
    cases.push_back({"blank sku", r, "the sku must not be blank"});
  }
  {
    auto r = req("v1");
    r.OptionValueIDs = Strings{"s", "red", "m"};
    cases.push_back({"three option values", r, "a variant combines at most 2 option values"});
  }
  {
    auto r = req("v1");
    r.OptionValueIDs = Strings{"s", "m"};
    cases.push_back({"two values of one set", r, "option value m repeats an option set the variant already has a value of"});
  }
  {
    auto r = req("v1");
    r.OptionValueIDs = Strings{"nope"};
    // The name is acceptable on its own. If it were written before the option values were refused
    // and then kept, the snapshot would show Small instead of S.
    r.Name = "Small";
    cases.push_back({"unknown option value after a name change", r, "option value nope does not exist on this till"});
  }
  {
    auto r = req("v1");
    r.Barcodes = Strings{"OWN1"};
    cases.push_back({"barcode of the own item", r, "barcode OWN1: barcode already assigned to item " + item_});
  }
  {
    auto r = req("v1");
    r.SKU = "HAT-1";
    cases.push_back({"sku of an item", r, "SKU HAT-1 is already used by Hat: SKU already in use"});
  }
  {
    auto r = req("v1");
    r.SKU = "HAT-V";
    r.PriceMinor = 10;
    cases.push_back({"sku of another variant", r, "SKU HAT-V is already used by Hat Big: SKU already in use"});
  }
  {
    // hv is a variant of the hat, while req fills in the shirt as the item.
    auto r = req("hv");
    r.Name = "X";
    cases.push_back({"variant of another item", r, "variant hv belongs to another item"});
  }
  {
    auto r = req("new");
    r.Name = "XL";
    cases.push_back({"unknown without create", r, "variant not found"});
  }
  {
    auto r = req("new");
    r.Create = true;
    r.Name = "XL";
    cases.push_back({"new without price", r, "a new variant needs a price"});
  }
  {
    auto r = req("v1");
    // One above the highest accepted price, 999999999.
    r.PriceMinor = 1'000'000'000;
    cases.push_back({"price too high", r, "the price must be at most 999999999 in minor units"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string before = Tables();
    auto r = Save(c.req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_EQ(Tables(), before);
  }
  // The refused cases added nothing, so the shirt still has only v1. These 99 bring it to 100, and
  // v101 would be the 101st.
  for (int i = 0; i < 99; ++i) MustVariant(item_, fmt::format("Hand {}", i));
  auto r = req("v101");
  r.Create = true;
  r.Name = "One too many";
  r.PriceMinor = 1;
  EXPECT_EQ(Save(r).error().message(), "Shirt already has 100 variants; an item can have at most 100");
}

TEST_F(VariantSaveTest, PatchesWhatIsPresent) {
  VariantSave create;
  create.ItemID = item_;
  create.ID = "v2";
  create.Create = true;
  create.Name = " M ";
  create.PriceMinor = 1600;
  // Empty text on a new variant leads to a generated SKU, seen below by its VAR- prefix, whereas
  // the single space sent for v1 in the other test is refused.
  create.SKU = "";
  create.OptionValueIDs = Strings{"m", "red"};
  create.Barcodes = Strings{"NEWCODE"};
  auto made = Save(create);
  ASSERT_TRUE(made) << made.error();
  // The name comes back trimmed. "active" is listed although the request leaves it out, because a
  // new row gets a value for it; "retired_with_item" is not.
  EXPECT_EQ(*made, (VariantSaveResult{true, "M", "Shirt",
                                      {"name", "price_minor", "sku", "active", "option_value_ids", "barcodes"}}));
  EXPECT_EQ(Text("SELECT substr(sku, 1, 4) FROM item_variants WHERE id = 'v2'"), "VAR-");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM item_variant_options WHERE variant_id = 'v2'"), 2);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM inventory WHERE variant_id = 'v2'"), 1);

  // A name-only save still records the price in force when it differs.
  Exec("INSERT INTO price_history (id, variant_id, price, starts_at) VALUES ('ph', 'v1', 1400, '2000-01-01T00:00:00Z')");
  // A cost is put in place first so that the check below can show the rename leaves it alone.
  Exec("UPDATE item_variants SET cost_price = 700 WHERE id = 'v1'");
  VariantSave rename;
  rename.ItemID = item_;
  rename.ID = "v1";
  rename.Name = "Small";
  // Present but empty, which differs from absent: both sets are replaced by nothing and are listed
  // in Changed, even though v1 had no barcodes or option values.
  rename.Barcodes = Strings{};
  rename.OptionValueIDs = Strings{};
  auto r = Save(rename);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->Changed, (Strings{"name", "option_value_ids", "barcodes"}));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM price_history WHERE variant_id = 'v1' AND ends_at IS NULL AND price = 1500"), 1);
  EXPECT_EQ(Int("SELECT cost_price FROM item_variants WHERE id = 'v1'"), 700);

  // Retired with its item only while it is off; an explicit switch clears it.
  VariantSave off;
  off.ItemID = item_;
  off.ID = "v1";
  off.Active = false;
  off.RetiredWithItem = true;
  ASSERT_TRUE(Save(off));
  EXPECT_EQ(Int("SELECT retired_with_item FROM item_variants WHERE id = 'v1'"), 1);
  VariantSave on;
  on.ItemID = item_;
  on.ID = "v1";
  on.Active = true;
  ASSERT_TRUE(Save(on));
  EXPECT_EQ(Int("SELECT retired_with_item FROM item_variants WHERE id = 'v1'"), 0);
  VariantSave mark;
  mark.ItemID = item_;
  mark.ID = "v1";
  mark.RetiredWithItem = true;  // the variant is on: the mark does not stick
  ASSERT_TRUE(Save(mark));
  EXPECT_EQ(Int("SELECT retired_with_item FROM item_variants WHERE id = 'v1'"), 0);

  // The variant is on at this point, so the first call switches it off and answers true; the
  // second finds it already off and answers false.
  EXPECT_EQ(*repo_.DeactivateVariantIfActive(ctx_, DB(), "v1"), true);
  EXPECT_EQ(*repo_.DeactivateVariantIfActive(ctx_, DB(), "v1"), false);
}

}  // namespace
}  // namespace cv::catalog
