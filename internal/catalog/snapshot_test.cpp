/*
 * Checks the catalogue snapshot against rows written by raw SQL, which lets the tests set flags,
 * links and orders directly. One test works out which modifier groups take effect for an item from
 * its links, its opt-outs and its category. The other covers the order of items, variants and
 * barcodes and the values that stand in for NULL columns. Both take a single snapshot after all
 * rows are in place.
 */
#include "internal/catalog/snapshot.h"

#include <gtest/gtest.h>

#include "internal/catalog/catalog_fixture_test.h"

namespace cv::catalog {
namespace {

class CatalogSnapshot : public CatalogTest {};

TEST_F(CatalogSnapshot, EffectiveModifierGroups) {
  Exec("INSERT INTO categories (id, name) VALUES ('drinks', 'Drinks'), ('hot', 'Hot')");
  // Makes Hot a child of Drinks, so that the item 'child' would show groups a and b if a parent's
  // links were inherited.
  Exec("UPDATE categories SET parent_id = 'drinks' WHERE id = 'hot'");
  Exec(
      "INSERT INTO item_modifier_groups (id, name, is_active) VALUES ('a', 'A milk', 1), ('b', 'B syrup', 1), "
      "('off', 'Off', 0), ('p', 'Parent only', 1)");
  Exec(
      "INSERT INTO category_modifier_group_links (category_id, group_id, sort_order) VALUES "
      "('drinks', 'a', 0), ('drinks', 'b', 1), ('drinks', 'off', 2), ('hot', 'p', 0)");
  Exec(
      "INSERT INTO items (id, name, base_price, category_id) VALUES "
      "('both', 'Both', 1, 'drinks'), ('direct_b', 'Direct B', 1, 'drinks'), ('keeps', 'Keeps', 1, 'drinks'), "
      "('off_link', 'Off link', 1, NULL), ('child', 'Child', 1, 'hot'), ('none', 'None', 1, NULL)");
  Exec(
      "INSERT INTO item_modifier_group_links (item_id, group_id, sort_order) VALUES "
      "('direct_b', 'b', 0), ('keeps', 'a', 0), ('off_link', 'off', 0)");
  // 'keeps' declines the very group it links directly, and 'none' declines one without having a
  // category to inherit from.
  Exec(
      "INSERT INTO item_modifier_group_opt_outs (item_id, group_id) VALUES "
      "('direct_b', 'a'), ('keeps', 'a'), ('none', 'a')");
  auto snap = repo_.CatalogSnapshotItems(ctx_, DB());
  ASSERT_TRUE(snap) << snap.error();
  // The snapshot is sorted by name, so the cases look their items up by id.
  std::map<std::string, SnapshotItem> by_id;
  for (const auto& it : *snap) by_id[it.ID] = it;
  struct Case {
    std::string item;
    std::vector<std::string> linked, opted_out, effective;
  } cases[] = {
      {"both", {}, {}, {"a", "b"}},         // the category's active groups in order
      {"direct_b", {"b"}, {"a"}, {"b"}},    // opted out of A, B once
      {"keeps", {"a"}, {"a"}, {"a", "b"}},  // a direct link outlives an opt-out
      {"off_link", {"off"}, {}, {}},        // an inactive group is linked, not effective
      {"child", {}, {}, {"p"}},             // only the item's own category counts
      {"none", {}, {"a"}, {}},              // no category: opt-outs alone add nothing
  };
  for (const auto& c : cases) {
    const auto& it = by_id.at(c.item);
    EXPECT_EQ(it.ModifierGroupIDs, c.linked) << c.item;
    EXPECT_EQ(it.ModifierOptOutIDs, c.opted_out) << c.item;
    EXPECT_EQ(it.EffectiveModifierGroupIDs, c.effective) << c.item;
  }
}

TEST_F(CatalogSnapshot, ItemsVariantsAndOrder) {
  // The inactive item is called Apple so that sorting by name alone would put it first. The two
  // items called Bread leave the order to the id.
  Exec(
      "INSERT INTO items (id, name, base_price, is_active, sell_screen_hidden, sell_screen_removed, icon, sku) "
      "VALUES ('z-old', 'Apple', 10, 0, 1, 1, 'lucide:apple', 'OLD'), ('b', 'Bread', 20, 1, 1, 0, NULL, NULL), "
      "('a2', 'Bread', 30, 1, 0, 0, NULL, NULL)");
  // The primary code 9 sorts after 2 as text, so it comes first only if the primary flag is
  // honoured.
  Exec("INSERT INTO item_barcodes (barcode, item_id, is_primary) VALUES ('2', 'b', 0), ('9', 'b', 1)");
  // Alpha would lead by name but is inactive, so the expected order is Mid, Zed, Alpha.
  Exec(
      "INSERT INTO item_variants (id, item_id, name, price, is_active) VALUES ('v3', 'b', 'Alpha', 5, 0), "
      "('v2', 'b', 'Zed', 6, 1), ('v1', 'b', 'Mid', 7, 1)");
  Exec("INSERT INTO variant_barcodes (barcode, variant_id, is_primary) VALUES ('VB', 'v2', 0), ('VA', 'v2', 1)");
  auto snap = repo_.CatalogSnapshotItems(ctx_, DB());
  ASSERT_TRUE(snap) << snap.error();
  std::vector<std::string> order;
  for (const auto& it : *snap) order.push_back(it.ID);
  // Active first, then by name, then by id.
  EXPECT_EQ(order, (std::vector<std::string>{"a2", "b", "z-old"}));
  const SnapshotItem& bread = (*snap)[1];
  EXPECT_EQ(bread.Barcodes, (std::vector<std::string>{"9", "2"}));
  EXPECT_EQ(bread.SellScreen, "hidden");
  ASSERT_EQ(bread.Variants.size(), 3u);
  EXPECT_EQ(bread.Variants[0].ID, "v1");
  // Comparing the whole record also shows that a variant without a SKU gets an empty string.
  EXPECT_EQ(bread.Variants[1], (SnapshotVariant{"v2", "Zed", "", 6, true, {"VA", "VB"}}));
  EXPECT_FALSE(bread.Variants[2].Active);
  const SnapshotItem& old = (*snap)[2];
  // This row has both flags set, and removed takes precedence over hidden.
  EXPECT_EQ(old.SellScreen, "removed");
  EXPECT_EQ(old.Icon, "lucide:apple");
  EXPECT_EQ(old.SKU, "OLD");
  // The insert names no item type, so this value is the column's default.
  EXPECT_EQ(old.ItemType, "standard");
  EXPECT_TRUE(old.Barcodes.empty());
  EXPECT_TRUE(old.Variants.empty());
  EXPECT_TRUE(old.OptionSetIDs.empty());
  EXPECT_EQ(old.PriceMinor, 10);
}

}  // namespace
}  // namespace cv::catalog
