#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/catalog/catalog_fixture_test.h"
#include "internal/catalog/code_lookups.h"
#include "internal/catalog/json.h"
#include "internal/db/errors.h"

namespace cv::catalog {
namespace {

using CatalogItems = CatalogTest;

TEST_F(CatalogItems, GetItemReadsNullsAsEmptyOrAbsent) {
  Exec(
      "INSERT INTO items (id, sku, name, base_price, description, color, category_id) "
      "VALUES ('i1', NULL, 'Cola', 150, NULL, NULL, NULL)");
  auto got = repo_.GetItem(ctx_, DB(), "i1");
  ASSERT_TRUE(got) << got.error();
  ASSERT_TRUE(*got);
  EXPECT_EQ((*got)->SKU, "");
  EXPECT_EQ((*got)->Description, "");
  EXPECT_EQ((*got)->Color, "");
  EXPECT_EQ((*got)->CategoryID, std::nullopt);
  EXPECT_EQ((*got)->NetQuantityValue, std::nullopt);
  EXPECT_EQ((*got)->Unit, "each");
  EXPECT_EQ((*got)->ItemType, "standard");
  EXPECT_TRUE((*got)->IsActive);

  auto missing = repo_.GetItem(ctx_, DB(), "nope");
  ASSERT_TRUE(missing) << "a missing item is no error";
  EXPECT_FALSE(*missing);
  EXPECT_EQ(repo_.ItemExists(ctx_, DB(), "nope"), false);
  EXPECT_EQ(repo_.ItemExists(ctx_, DB(), "i1"), true);
}

TEST_F(CatalogItems, ListsAndPresence) {
  std::string b = MustCreate(Item("banana"));
  std::string a = MustCreate(Item("Apple"));
  ItemInput retired = Item("Cherry");
  retired.IsActive = false;
  MustCreate(retired);
  auto list = repo_.ListItems(ctx_, DB());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u) << "retired items are left out";
  EXPECT_EQ((*list)[0].ID, a) << "byte order: capitals first";
  EXPECT_EQ((*list)[1].ID, b);
  // The grid's read: the same items in the same order, with what a tile shows.
  Exec("INSERT INTO categories (id, name) VALUES ('fruit', 'Fruit')");
  Exec("UPDATE items SET description = 'Ripe', color = '#FACC15', is_weighed = 1, category_id = 'fruit', "
       "sku = 'BAN-1' WHERE id = ?",
       b);
  list = repo_.ListItems(ctx_, DB());
  ASSERT_TRUE(list);
  auto grid = repo_.ListGridItems(ctx_, DB());
  ASSERT_TRUE(grid) << grid.error();
  ASSERT_EQ(grid->size(), list->size());
  for (size_t i = 0; i < list->size(); ++i) {
    const ItemInput& full = (*list)[i];
    const ItemInput& g = (*grid)[i];
    EXPECT_EQ(std::tie(g.ID, g.SKU, g.Name, g.Description, g.CategoryID, g.BasePrice, g.IsWeighed, g.ItemType, g.Color),
              std::tie(full.ID, full.SKU, full.Name, full.Description, full.CategoryID, full.BasePrice, full.IsWeighed,
                       full.ItemType, full.Color));
  }
  EXPECT_EQ(repo_.HasActiveItems(ctx_, DB()), true);
  EXPECT_EQ(repo_.HasOtherActiveItems(ctx_, DB(), a), true);
  Exec("UPDATE items SET is_active = 0 WHERE id = ?", b);
  EXPECT_EQ(repo_.HasOtherActiveItems(ctx_, DB(), a), false) << "the only active item";
}

TEST_F(CatalogItems, LabelCodePrefersPrimaryBarcodeThenTheUnmangledSKU) {
  std::string withCodes = MustCreate(Item("Cola", 150));
  Exec("INSERT INTO item_barcodes (barcode, item_id, is_primary) VALUES ('111', ?, 0), ('999', ?, 1)", withCodes,
       withCodes);
  std::string mangled = MustCreate(Item("Tea"));
  Exec("UPDATE items SET sku = 'ABC~' || id WHERE id = ?", mangled);
  std::string foreign = MustCreate(Item("Milk"));
  Exec("UPDATE items SET sku = 'ABC~' || ? WHERE id = ?", withCodes, foreign);

  auto label = repo_.GetItemLabel(ctx_, DB(), withCodes);
  ASSERT_TRUE(label && *label);
  EXPECT_EQ((*label)->Code, "999");
  EXPECT_EQ((*label)->PriceMinor, 150);
  EXPECT_EQ(repo_.GetItemLabel(ctx_, DB(), mangled).value()->Code, "ABC");
  EXPECT_EQ(repo_.GetItemLabel(ctx_, DB(), foreign).value()->Code, "ABC~" + withCodes) << "another row's id stays";
  auto none = repo_.GetItemLabel(ctx_, DB(), "nope");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(CatalogItems, ItemCategoryIDsMapsEveryChunk) {
  std::string cat = MustCategory("Drinks");
  std::string in = MustCreate(Item("Cola", 100, cat));
  std::string none = MustCreate(Item("Bag"));
  // Far more ids than one statement may carry: only chunking answers at all.
  std::vector<std::string> ids;
  for (int i = 0; i < 40000; ++i) ids.push_back(fmt::format("missing-{}", i));
  ids.push_back(in);
  ids.push_back(none);
  auto got = repo_.ItemCategoryIDs(ctx_, DB(), ids);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, (std::map<std::string, std::string>{{in, cat}, {none, ""}}));
  EXPECT_TRUE(repo_.ItemCategoryIDs(ctx_, DB(), {}).value().empty());
}

TEST_F(CatalogItems, SKUSearches) {
  auto withSKU = [&](std::string name, std::string sku) {
    ItemInput it = Item(std::move(name));
    it.SKU = std::move(sku);
    return MustCreate(it);
  };
  std::string abc = withSKU("One", "ABC");
  EXPECT_EQ(repo_.SKUExists(ctx_, DB(), "ABC"), true);
  EXPECT_EQ(repo_.SKUExists(ctx_, DB(), "abc"), false) << "exact comparison";
  std::vector<std::string> many = {"abc", "ABC", "none"};
  for (int i = 0; i < 1100; ++i) many.push_back("X-" + std::to_string(i));
  many.push_back("ABC");
  auto found = SKUsExist(ctx_, DB(), std::vector<std::string_view>(many.begin(), many.end()));
  ASSERT_TRUE(found) << found.error();
  std::vector<bool> want(many.size(), false);
  want[1] = want.back() = true;
  EXPECT_EQ(*found, want) << "exact comparison, in order, across statements";
  auto one = repo_.ItemsBySKU(ctx_, DB(), "abc");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->ItemIDs, std::vector<std::string>{abc});
  withSKU("Two", "Abc");
  withSKU("Three", "aBc");
  withSKU("Four", "abC");
  EXPECT_EQ(repo_.ItemsBySKU(ctx_, DB(), "abc").value().ItemIDs.size(), 3u) << "capped at three";
  EXPECT_EQ(SKUsExist(ctx_, DB(), std::vector<std::string_view>{"aBc", "abc", "ABC"}).value(),
            (std::vector<bool>{true, false, true}))
      << "fewer SKUs than the shop holds are asked by the list, and answered the same";

  MustVariant(abc, "Large", 100, "var-1");
  auto variant = repo_.ItemsBySKU(ctx_, DB(), "VAR-1");
  ASSERT_TRUE(variant);
  EXPECT_TRUE(variant->ItemIDs.empty());
  EXPECT_TRUE(variant->VariantHasSKU);
  EXPECT_FALSE(repo_.ItemsBySKU(ctx_, DB(), "nothing").value().VariantHasSKU);
}

TEST_F(CatalogItems, FindActiveItemByNameIsExact) {
  std::string id = MustCreate(Item("Cola"));
  EXPECT_EQ(repo_.FindActiveItemByName(ctx_, DB(), "Cola").value(), id);
  EXPECT_EQ(repo_.FindActiveItemByName(ctx_, DB(), "cola").value(), std::nullopt);
  EXPECT_EQ(repo_.FindActiveItemByName(ctx_, DB(), "Cola ").value(), std::nullopt);
  Exec("UPDATE items SET is_active = 0");
  EXPECT_EQ(repo_.FindActiveItemByName(ctx_, DB(), "Cola").value(), std::nullopt);
}

TEST_F(CatalogItems, SingleColumnGetters) {
  std::string id = MustCreate(Item("Cola"));
  EXPECT_EQ(repo_.ItemCostPrice(ctx_, DB(), id), 0) << "no cost reads as 0";
  ASSERT_TRUE(repo_.SetItemCostPrice(ctx_, DB(), id, 42));
  ASSERT_TRUE(repo_.SetItemLeadTimeDays(ctx_, DB(), id, 3));
  ASSERT_TRUE(repo_.SetItemReorderLevel(ctx_, DB(), id, 7));
  EXPECT_EQ(repo_.ItemCostPrice(ctx_, DB(), id), 42);
  EXPECT_EQ(repo_.ItemLeadTimeDays(ctx_, DB(), id), 3);
  EXPECT_EQ(repo_.ItemReorderLevel(ctx_, DB(), id), 7);
  auto missing = repo_.ItemCostPrice(ctx_, DB(), "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), db::ErrNoRows));
}

TEST_F(CatalogItems, ExportRowsActiveFirstWithTaxStockAndCodes) {
  std::string cat = MustCategory("Drinks");
  ItemInput cola = Item("Cola", 150, cat);
  cola.SKU = "C1";
  cola.TaxCodeID = "tax_std";
  cola.NetQuantityValue = 330;
  cola.NetQuantityUnit = "ml";
  std::string colaID = MustCreate(cola);
  Exec("UPDATE tax_codes SET takeaway_rate_basis_points = 700 WHERE id = 'tax_std'");
  Exec("INSERT INTO item_barcodes (barcode, item_id, is_primary) VALUES ('2', ?, 0), ('1', ?, 0)", colaID, colaID);
  Exec("INSERT INTO stock_locations (id, name) VALUES ('loc_b', 'Back')");
  Exec("UPDATE inventory SET quantity = 2.5 WHERE item_id = ?", colaID);
  Exec("INSERT INTO inventory (id, item_id, location_id, quantity) VALUES ('inv2', ?, 'loc_b', 4)", colaID);
  ItemInput zed = Item("Zed", 10);
  zed.IsActive = false;
  MustCreate(zed);
  MustCreate(Item("Alpha", 20));

  auto rows = repo_.ExportRows(ctx_, DB());
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].Name, "Alpha");
  EXPECT_EQ((*rows)[2].Name, "Zed") << "retired items after every active one";
  const ExportRow& c = (*rows)[1];
  EXPECT_EQ(c.Barcode, "1") << "no primary: barcode order";
  EXPECT_EQ(c.Category, "Drinks");
  EXPECT_DOUBLE_EQ(c.Stock, 6.5);
  EXPECT_TRUE(c.HasTax && c.HasTakeaway);
  EXPECT_EQ(c.TaxRateBP, 2000);
  EXPECT_EQ(c.TakeawayRateBP, 700);
  const ExportRow& a = (*rows)[0];
  EXPECT_FALSE(a.HasTax || a.HasTakeaway);
  EXPECT_EQ(a.TaxRateBP, 0);
  EXPECT_EQ(a.TakeawayRateBP, 0);
  EXPECT_EQ(a.Stock, 0);

  nlohmann::ordered_json j = c;
  EXPECT_EQ(j.dump(),
            R"({"name":"Cola","sku":"C1","barcode":"1","price_minor":150,"category":"Drinks","description":"",)"
            R"("is_weighed":false,"stock":6.5,"is_active":true,"tax_rate_bp":2000,"has_tax":true,)"
            R"("takeaway_rate_bp":700,"has_takeaway":true,"net_quantity_value":330,"net_quantity_unit":"ml",)"
            R"("age_restricted":false,"item_type":"standard","reorder_level":0})");
  nlohmann::ordered_json n = a;
  EXPECT_TRUE(n["net_quantity_value"].is_null());
}

}  // namespace
}  // namespace cv::catalog
