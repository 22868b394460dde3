// The pull against the fake cloud's feed over a real database: dependency
// order, links and audit rows without upload marks, the appliers' field
// rules, refusals, deferred references, commits and the cursor.
#include <gtest/gtest.h>

#include "internal/cloud/catalogsync/catalogsync_fixture_test.h"

namespace cv::catalogpull {
namespace {

class PullTest : public CatalogSyncTest {
 protected:
  // A small catalogue: a tax code, two categories, a modifier group, an
  // option set with two values, an item using them, a variant and a barcode.
  void FeedCatalogue(int64_t v = 1) {
    Feed(R("item_barcode", U(8), v, {{"barcode", "4006381333931"}, {"item_cloud_id", U(5)}, {"is_primary", true}}));
    Feed(R("item_variant", U(7), v,
           {{"item_cloud_id", U(5)}, {"name", "Large"}, {"price_minor", 450}, {"option_value_cloud_ids", {U(61)}}}));
    Feed(R("item", U(5), v,
           {{"name", "Tea"}, {"price_minor", 300}, {"sku", "T-1"}, {"category_cloud_id", U(3)},
            {"tax_code_cloud_id", U(1)}, {"modifier_group_cloud_ids", {U(4)}}, {"option_set_cloud_ids", {U(6)}},
            {"color", "#0f172a"}}));
    Feed(R("category", U(3), v, {{"name", "Hot"}, {"parent_cloud_id", U(2)}, {"sort_order", 2}}));
    Feed(R("category", U(2), v, {{"name", "Drinks"}, {"parent_cloud_id", nullptr}}));
    Feed(R("option_set", U(6), v, {{"name", "Size"}, {"values", {{{"id", U(61)}, {"value", "L"}}, {{"id", U(62)}, {"value", "S"}}}}}));
    Feed(R("modifier_group", U(4), v,
           {{"name", "Milk"}, {"min_select", 0}, {"max_select", 1},
            {"options", {{{"id", U(41)}, {"name", "Oat"}, {"price_delta_minor", 40}}}}}));
    Feed(R("tax_code", U(1), v, {{"name", "Reduced"}, {"rate_basis_points", 700}}));
  }
  // One more row at the next version, pulled.
  PullResult PullRow(Row r) {
    r.Version = cloud_.CatalogHighWater() + 1;
    Feed(r);
    return Pull();
  }
};

TEST_F(PullTest, ACatalogueArrivesInDependencyOrderUnderItsCloudIDsWithoutUploadMarks) {
  FeedCatalogue();
  PullResult r = Pull();
  EXPECT_EQ(r.Applied, 8);
  EXPECT_EQ(r.Refused, 0) << Text("SELECT GROUP_CONCAT(reason, ' | ') FROM cloud_apply_failures");
  EXPECT_TRUE(r.CaughtUp);
  EXPECT_TRUE(r.Changed);
  EXPECT_EQ(Setting("cloudsync.catalog.cursor"), "1");
  EXPECT_EQ(Setting("cloudsync.catalog.applier_version"), "5");

  EXPECT_EQ(Text("SELECT name || '/' || category_id || '/' || tax_code_id || '/' || sku FROM items WHERE id = ?", U(5)),
            "Tea/" + U(3) + "/" + U(1) + "/T-1");
  EXPECT_EQ(Text("SELECT parent_id FROM categories WHERE id = ?", U(3)), U(2));
  EXPECT_EQ(Text("SELECT barcode FROM item_barcodes WHERE item_id = ?", U(5)), "4006381333931");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM item_variants WHERE id = ? AND item_id = ?", U(7), U(5)), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM cloud_links"), 8);
  EXPECT_EQ(Text("SELECT local_id FROM cloud_links WHERE entity = 'item_barcode'"), "item:" + U(5) + ":4006381333931");
  EXPECT_EQ(Marks(), 0) << "the cloud's own rows are no till edits";
  EXPECT_EQ(Count("SELECT COUNT(*) FROM cloud_outbox_suppress"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_log WHERE actor_id = 'system' AND action LIKE 'cloud_catalog_%_saved'"), 8);
  auto details = json::parse(Text("SELECT data_json FROM audit_log WHERE action = 'cloud_catalog_item_saved'"));
  EXPECT_EQ(details["cloud_id"], U(5));
  EXPECT_EQ(details["created"], true);
  auto base = json::parse(Text("SELECT base FROM cloud_links WHERE entity = 'item'"));
  EXPECT_EQ(base["barcodes"], json::parse(R"([{"code":"4006381333931","key":"4006381333931"}])"));
  EXPECT_EQ(base["name"], "Tea");

  EXPECT_EQ(Pull().Applied, 0) << "caught up: nothing again";
}

TEST_F(PullTest, TheAppliersKeepTheTillsCreateOnlyFieldsAndSKU) {
  FeedCatalogue();
  Pull();
  Exec("UPDATE items SET color = '#57534e', unit = 'kg' WHERE id = ?", U(5));
  PullRow(R("item", U(5), 0, {{"name", "Green tea"}, {"sku", ""}, {"color", "#0f172a"}, {"unit", "l"},
                              {"item_type", 5}, {"description", nullptr}}));
  EXPECT_EQ(Text("SELECT name || '/' || sku || '/' || color || '/' || unit FROM items WHERE id = ?", U(5)),
            "Green tea/T-1/#57534e/kg")
      << "a linked item keeps its colour and unit, a blank cloud SKU its SKU; a malformed create-only key is not read";
  auto base = json::parse(Text("SELECT base FROM cloud_links WHERE entity = 'item'"));
  EXPECT_EQ(base["sku"], "");
  EXPECT_EQ(base["sku_kept"], "T-1");
}

TEST_F(PullTest, RowsTheStoresRefuseAreRecordedAndTheRestOfThePageApplies) {
  FeedCatalogue();
  Pull();
  opt_.TaxRateRefused = [](int64_t rate, std::optional<int64_t>) { return rate == 1234; };
  struct Case {
    Row row;
    std::string want;
  } cases[] = {
      {R("item", U(5), 0, {{"price_minor", nullptr}}), "price_minor must not be null"},
      {R("item", U(5), 0, {{"price_minor", -1}}), "the price must not be negative"},
      {R("item", U(5), 0, {{"price_minor", 1000000000}}), "the price must be at most 999999999 in minor units"},
      {R("item", U(5), 0, {{"net_quantity_value", 250}}), "invalid net quantity"},
      {R("item", U(5), 0, {{"name", "Tea\u200b"}}), "name contains a line break, control or invisible formatting character"},
      {R("item", U(90), 0, {{"name", "New"}}), "a new item needs a price"},
      {R("item", U(91), 0, {{"name", "Three sets"}, {"price_minor", 1}, {"option_set_cloud_ids", {U(6), U(6), U(6)}}}),
       "at most 2 option sets can be applied to an item, got 3"},
      {R("category", U(2), 0, {{"parent_cloud_id", U(3)}}), "a category cannot be moved inside itself"},
      {R("tax_code", U(1), 0, {{"rate_basis_points", 1234}}), "this tax rate is not allowed in the shop's country"},
      {R("modifier_group", U(4), 0, {{"min_select", 2}, {"max_select", 1}}),
       "choose at least 2 and at most 1 is not allowed: 0 ≤ at least ≤ at most ≤ 50, and at most ≥ 1"},
      // A change of price is money: read within the one bound on amounts.
      {R("modifier_group", U(4), 0,
         {{"options", {{{"id", U(41)}, {"name", "Oat"}, {"price_delta_minor", 9223372036854775807LL}}}}}),
       "option Oat: price_delta_minor must be a whole number of minor units from -100000000000 to 100000000000"},
      {R("modifier_group", U(4), 0,
         {{"options", {{{"id", U(41)}, {"name", "Oat"}, {"price_delta_minor", 18446744073709551615ULL}}}}}),
       "option Oat: price_delta_minor must be a whole number of minor units from -100000000000 to 100000000000"},
      {R("item_variant", U(7), 0, {{"name", "No item"}}), "item_cloud_id is required"},
      {R("item_variant", U(7), 0, {{"item_cloud_id", U(5)}, {"option_value_cloud_ids", {U(61), U(62), U(61)}}}),
       "a variant combines at most 2 option values"},
      {R("item_barcode", U(80), 0, {{"barcode", "40 06"}, {"item_cloud_id", U(5)}}),
       "barcode \"40 06\" must be 1–64 printable characters with no spaces"},
  };
  for (auto& c : cases) {
    PullResult r = PullRow(c.row);
    EXPECT_EQ(r.Refused, 1) << c.row.Data;
    EXPECT_EQ(Failure(c.row.Kind, c.row.CloudID), c.want) << c.row.Data;
  }
  EXPECT_EQ(Text("SELECT name || '/' || base_price FROM items WHERE id = ?", U(5)), "Tea/300") << "the till kept its version";
  EXPECT_EQ(Count("SELECT COUNT(*) FROM items WHERE id = ?", U(91)), 0) << "the item went with its option sets";
  EXPECT_EQ(Text("SELECT rate_basis_points FROM tax_codes WHERE id = ?", U(1)), "700");

  // A later version that applies clears the row's failure.
  PullRow(R("item", U(5), 0, {{"price_minor", 320}}));
  EXPECT_EQ(Failure("item", U(5)), "(no row)");
  EXPECT_EQ(Text("SELECT base_price FROM items WHERE id = ?", U(5)), "320");
}

TEST_F(PullTest, BadIDsUnknownKindsAndTheSeededTaxCodes) {
  Feed(R("layout", U(1), 1, json::object()));
  Feed(R("item", "abc", 1, json::object()));
  Feed(R("tax_code", U(2), 1, {{"name", " Standard VAT "}, {"rate_basis_points", 2000}}));
  Feed(R("tax_code", U(3), 1, {{"name", "Standard VAT2"}, {"rate_basis_points", 2000}}));
  Feed(R("category", "0A1B2C3D-0000-4000-8000-00000000000F", 1, {{"name", "Upper"}}));
  PullResult r = Pull();
  EXPECT_EQ(r.Skipped, 1);
  EXPECT_EQ(r.Refused, 1);
  EXPECT_EQ(Failure("item", "abc"), "cloud_id \"abc\" is not a UUID");
  EXPECT_EQ(Text("SELECT local_id FROM cloud_links WHERE cloud_id = ?", U(2)), "tax_std");
  EXPECT_EQ(Text("SELECT data_json FROM audit_log WHERE entity_id = 'tax_std'"),
            json({{"adopted_seed", true}, {"changed", {"name", "rate_basis_points"}}, {"cloud_id", U(2)},
                  {"created", false}, {"version", 1}}).dump());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM categories WHERE id = '0a1b2c3d-0000-4000-8000-00000000000f'"), 1)
      << "an upper-case cloud id is applied under its lower-case form";
  EXPECT_EQ(Count("SELECT COUNT(*) FROM cloud_links WHERE entity = 'layout'"), 0);
}

TEST_F(PullTest, AReferenceOnALaterPageIsDeferredAndAppliedAtTheEndOfTheRun) {
  Feed(R("item", U(5), 1, {{"name", "Early"}, {"price_minor", 1}, {"category_cloud_id", U(9)}}));
  Feed(R("item", U(6), 2, {{"name", "Never"}, {"price_minor", 1}, {"category_cloud_id", U(99)}}));
  for (int i = 0; i < 498; ++i) Feed(R("category", U(1000 + i), 3 + i, {{"name", "C" + std::to_string(i)}}));
  Feed(R("category", U(9), 600, {{"name", "Late"}}));
  PullResult r = Pull();
  EXPECT_EQ(r.Pages, 2);
  EXPECT_EQ(Text("SELECT category_id FROM items WHERE id = ?", U(5)), U(9));
  EXPECT_EQ(Failure("item", U(5)), "(no row)") << "the retry clears the failure";
  EXPECT_EQ(Failure("item", U(6)), "category " + U(99) + " has not reached this till");
  EXPECT_EQ(r.Refused, 1) << "still unresolved on the last pass";
  EXPECT_EQ(Setting("cloudsync.catalog.cursor"), "600") << "the retry never moves the cursor";
}

TEST_F(PullTest, BarcodesMoveBetweenOwnersAndNeverOntoAnotherRowsPlacement) {
  FeedCatalogue();
  Pull();
  std::string b = U(8);
  // Onto the variant: gone from the item and from its base.
  PullRow(R("item_barcode", b, 0, {{"barcode", "4006381333931"}, {"item_cloud_id", U(5)}, {"variant_cloud_id", U(7)}}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM item_barcodes WHERE item_id = ?", U(5)), 0);
  EXPECT_EQ(Text("SELECT barcode FROM variant_barcodes WHERE variant_id = ?", U(7)), "4006381333931");
  EXPECT_EQ(Text("SELECT local_id FROM cloud_links WHERE cloud_id = ?", b), "variant:" + U(7) + ":4006381333931");
  EXPECT_EQ(json::parse(Text("SELECT base FROM cloud_links WHERE entity = 'item'"))["barcodes"], json::array());

  // A second cloud row for the same placement is refused; the first keeps it.
  PullResult r = PullRow(R("item_barcode", U(81), 0,
                           {{"barcode", "4006381333931"}, {"item_cloud_id", U(5)}, {"variant_cloud_id", U(7)}}));
  EXPECT_EQ(r.Refused, 1);
  EXPECT_EQ(Failure("item_barcode", U(81)), "barcode 4006381333931 is already another cloud barcode row's");
  // Its deletion removes nothing of the placement the other row holds.
  PullRow(R("item_barcode", U(81), 0, json(), true));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM variant_barcodes WHERE variant_id = ?", U(7)), 1);

  // A code a local item outside the cloud's catalogue holds is refused.
  Exec("INSERT INTO items (id, name, base_price) VALUES ('local-1', 'Local', 1)");
  Exec("INSERT INTO item_barcodes (item_id, barcode, barcode_type, is_primary) VALUES ('local-1', '12345670', 'EAN8', 1)");
  PullRow(R("item_barcode", U(82), 0, {{"barcode", "12345670"}, {"item_cloud_id", U(5)}}));
  EXPECT_NE(Failure("item_barcode", U(82)).find("barcode already assigned to item local-1"), std::string::npos)
      << Failure("item_barcode", U(82));

  // At most 20 codes on one owner.
  for (int i = 0; i < 20; ++i) {
    Feed(R("item_barcode", U(200 + i), cloud_.CatalogHighWater() + 1,
           {{"barcode", "CODE" + std::to_string(i)}, {"item_cloud_id", U(5)}}));
  }
  Pull();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM item_barcodes WHERE item_id = ?", U(5)), 20);
  PullRow(R("item_barcode", U(300), 0, {{"barcode", "CODE21"}, {"item_cloud_id", U(5)}}));
  EXPECT_EQ(Failure("item_barcode", U(300)), "an item can have at most 20 barcodes");
}

TEST_F(PullTest, DeletedRowsRetireWhatHistoryOrABasketStillNeeds) {
  FeedCatalogue();
  Pull();
  bool in_basket = true;
  opt_.ItemInLiveBasket = [&](const Context&, const std::string& id) -> Result<bool> { return in_basket && id == U(5); };
  PullRow(R("option_set", U(6), 0, json(), true));
  EXPECT_EQ(Text("SELECT is_active FROM option_sets WHERE id = ?", U(6)), "0") << "retired while the item uses it";
  PullRow(R("item", U(5), 0, json(), true));
  EXPECT_EQ(Text("SELECT is_active FROM items WHERE id = ?", U(5)), "0") << "in a basket: deactivated, not deleted";
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_log WHERE action = 'cloud_catalog_item_deactivated'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM cloud_links WHERE entity = 'item'"), 0);

  // The basket is paid: the next commit deletes the item, then the set nothing uses.
  in_basket = false;
  PullRow(R("tax_code", U(1), 0, {{"name", "Reduced 2"}}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM items WHERE id = ?", U(5)), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM cloud_retired"), 0);
  PullRow(R("tax_code", U(1), 0, {{"name", "Reduced 3"}}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM option_sets WHERE id = ?", U(6)), 0);
  EXPECT_EQ(Text("SELECT data_json FROM audit_log WHERE action = 'cloud_catalog_option_set_deleted'"),
            json({{"cloud_id", U(6)}, {"retired", true}}).dump());

  // A tax code is deactivated, a never-linked cloud id deletes nothing.
  PullRow(R("tax_code", U(1), 0, json(), true));
  EXPECT_EQ(Text("SELECT is_active FROM tax_codes WHERE id = ?", U(1)), "0");
  int64_t audits = Count("SELECT COUNT(*) FROM audit_log");
  PullRow(R("category", U(77), 0, json(), true));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_log"), audits);

  // A failing basket check stops the run rather than delete an item that may be in one.
  opt_.ItemInLiveBasket = [](const Context&, const std::string&) -> Result<bool> { return Fail(Error("engine gone")); };
  Feed(R("item", U(70), cloud_.CatalogHighWater() + 1, {{"name", "Mug"}, {"price_minor", 5}}));
  Pull();
  Status st;
  Feed(R("item", U(70), cloud_.CatalogHighWater() + 1, json(), true));
  Pull(&st);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "catalogpull: live basket check: engine gone");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM items WHERE id = ? AND is_active = 1", U(70)), 1);
}

TEST_F(PullTest, ARunStoppedBetweenCommitsGoesOnFromTheStoredCursorWithoutRepeatingARow) {
  for (int i = 0; i < 250; ++i) Feed(R("item", U(100 + i), 1 + i, {{"name", "I" + std::to_string(i)}, {"price_minor", i}}));
  Feed(R("item", U(100), 251, json(), true));
  Feed(R("item", U(101), 252, json(), true));
  // The till's engine fails once on the first deletion, after two commits.
  int calls = 0;
  opt_.ItemInLiveBasket = [&](const Context&, const std::string&) -> Result<bool> {
    if (++calls == 1) return Fail(Error("crash"));
    return false;
  };
  Status st;
  Pull(&st);
  ASSERT_FALSE(st);
  EXPECT_EQ(Setting("cloudsync.catalog.cursor"), "200") << "the last commit before the failure";
  EXPECT_EQ(Count("SELECT COUNT(*) FROM items WHERE name LIKE 'I%'"), 200);

  PullResult second = Pull();
  EXPECT_EQ(second.Applied, 52);
  EXPECT_EQ(Setting("cloudsync.catalog.cursor"), "252");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM items WHERE name LIKE 'I%'"), 248);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_log WHERE action = 'cloud_catalog_item_saved'"), 250)
      << "each row applied once";
}

TEST_F(PullTest, OneVersionOfManyRowsStoresItsCursorOnlyAfterItsLastRow) {
  for (int i = 0; i < 250; ++i) Feed(R("item", U(100 + i), 7, {{"name", "I" + std::to_string(i)}, {"price_minor", i}}));
  Feed(R("item", U(100), 8, json(), true));
  opt_.ItemInLiveBasket = [&](const Context&, const std::string&) -> Result<bool> { return Fail(Error("crash")); };
  Status st;
  Pull(&st);
  ASSERT_FALSE(st);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM items WHERE name LIKE 'I%'"), 200) << "committed after the 100th and 200th rows";
  EXPECT_EQ(Setting("cloudsync.catalog.cursor"), "0") << "the cursor stays before a version not wholly applied";
  opt_.ItemInLiveBasket = nullptr;
  Pull();
  EXPECT_EQ(Setting("cloudsync.catalog.cursor"), "8");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM items WHERE name LIKE 'I%'"), 249);
}

}  // namespace
}  // namespace cv::catalogpull
