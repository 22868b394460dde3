/*
 * Checks which items count as obsolete and what a cleanup takes with it. SetUp creates ten items,
 * with most of them held back by a different kind of reference, and the tests compare the ids that
 * remain eligible. Each test starts from that seed, so the expected counts depend on it.
 */
#include "internal/catalog/obsolete_items.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/catalog/catalog_fixture_test.h"

namespace cv::catalog {
namespace {

// Adding an item to the seed changes the listed ids and the totals 3 and 7 that the tests expect.
class ObsoleteItems : public CatalogTest {
 protected:
  // One item per way of being kept, all retired unless named otherwise.
  void SetUp() override {
    Exec("INSERT INTO stock_locations (id, name) VALUES ('loc', 'Main')");
    // Each item's name equals its id, so a list sorted by name can be compared as a sorted list of
    // ids.
    for (std::string_view id : {"free", "sold", "archived", "variant_sold", "held", "held_variant", "moved", "voucher",
                                "free_active", "id1"}) {
      Exec("INSERT INTO items (id, name, base_price, is_active) VALUES (?, ?, 100, 0)", id, id);
    }
    Exec("UPDATE items SET is_active = 1 WHERE id = 'free_active'");
    Exec("UPDATE items SET item_type = 'gift_voucher' WHERE id = 'voucher'");
    // Two of these variants carry the only reference to their item; fv belongs to the unused item
    // free and has to go with it.
    Exec("INSERT INTO item_variants (id, item_id, name, price) VALUES ('vs', 'variant_sold', 'S', 1), "
         "('hv', 'held_variant', 'H', 1), ('fv', 'free', 'F', 1)");
    Exec("INSERT INTO sales (id, receipt_no, subtotal, total) VALUES ('s1', 'R-1', 100, 100)");
    // Line l1 names the item directly, while l2 below names only the variant vs, so both halves of
    // the sale line check are needed.
    Exec("INSERT INTO sale_lines (id, sale_id, line_no, item_id, name_snapshot, quantity, unit_price, tax_rate_bp, "
         "tax_amount, total_before_tax, total_after_tax) VALUES ('l1', 's1', 1, 'sold', 'x', 1, 1, 0, 0, 1, 1)");
    Exec("INSERT INTO sale_lines (id, sale_id, line_no, variant_id, name_snapshot, quantity, unit_price, tax_rate_bp, "
         "tax_amount, total_before_tax, total_after_tax) VALUES ('l2', 's1', 2, 'vs', 'x', 1, 1, 0, 0, 1, 1)");
    Exec("INSERT INTO reset_batches (id, created_at) VALUES ('b1', '2026-01-01T00:00:00Z')");
    // The only mention of this item is in the archive, which must hold it back just as a live line
    // does.
    Exec("INSERT INTO sale_lines_archive (id, sale_id, line_no, item_id, name_snapshot, quantity, unit_price, "
         "tax_rate_bp, tax_amount, total_before_tax, total_after_tax, reset_batch_id) "
         "VALUES ('l3', 's0', 1, 'archived', 'x', 1, 1, 0, 0, 1, 1, 'b1')");
    Exec("INSERT INTO stock_movements (id, item_id, location_id, type, quantity) VALUES ('m1', 'moved', 'loc', 'adjust', 1)");
    // Compact and spaced payloads; "id1" is a substring of the parked "id10".
    Exec("INSERT INTO held_sales (id, payload) VALUES ('h1', '{\"lines\":[{\"item_id\":\"held\"}]}'), "
         "('h2', '{ \"lines\" : [ { \"item_id\" : \"x\", \"variant_id\" : \"hv\" } ] }'), "
         "('h3', '{\"lines\":[{\"item_id\":\"id10\"}]}'), ('h4', 'not json')");
    Exec("INSERT INTO item_barcodes (barcode, item_id, barcode_type, is_primary) VALUES ('B1', 'free', 'CODE128', 1)");
    Exec("INSERT INTO inventory (id, item_id, location_id, quantity) VALUES ('inv', 'free', 'loc', 2)");
    // This row has no item_id, so a cleanup can reach it only through the variant fv.
    Exec("INSERT INTO inventory (id, variant_id, location_id, quantity) VALUES ('inv2', 'fv', 'loc', 2)");
    Exec("INSERT INTO price_history (id, item_id, price) VALUES ('ph', 'free', 100)");
  }
  // A failed read is recorded as a test failure and yields an empty list, so the comparison in the
  // test still runs.
  std::vector<std::string> Listed(int limit, bool include_active) {
    auto r = repo_.ListObsoleteItems(ctx_, DB(), limit, include_active);
    EXPECT_TRUE(r) << r.error();
    std::vector<std::string> ids;
    for (const auto& it : r.value_or(std::vector<ObsoleteItem>{})) ids.push_back(it.ID);
    return ids;
  }
  ObsoleteItemsRepo repo_;
};

TEST_F(ObsoleteItems, OnlyWhatNothingRefersTo) {
  // The item id1 is listed although id10 is parked, so ids are compared whole, and the payload
  // that is not JSON neither fails the query nor holds anything back. The voucher item is listed
  // because no voucher is active yet.
  EXPECT_EQ(Listed(0, false), (std::vector<std::string>{"free", "id1", "voucher"}));
  EXPECT_EQ(Listed(0, true), (std::vector<std::string>{"free", "free_active", "id1", "voucher"}));
  EXPECT_EQ(*repo_.CountObsoleteItems(ctx_, DB(), false), 3);
  // One active voucher is enough to take the voucher item off the list.
  Exec("INSERT INTO vouchers (id, status) VALUES ('g', 'active')");
  EXPECT_EQ(Listed(500, false), (std::vector<std::string>{"free", "id1"}));
  // Basket h1 was the only thing holding the item held.
  Exec("DELETE FROM held_sales WHERE id = 'h1'");
  EXPECT_EQ(Listed(501, false), (std::vector<std::string>{"free", "held", "id1"}));

  std::vector<std::string> none;
  EXPECT_TRUE(repo_.ObsoleteItemsAmong(ctx_, DB(), none, none, false)->empty());
  // Of the ids given, sold has a sale line and vs leads to variant_sold, which has one too; id1
  // qualifies itself and fv leads to its owner free. The result is sorted first because its order
  // is not promised.
  auto among = repo_.ObsoleteItemsAmong(ctx_, DB(), std::vector<std::string>{"sold", "id1"},
                                        std::vector<std::string>{"fv", "vs"}, false);
  ASSERT_TRUE(among) << among.error();
  std::sort(among->begin(), among->end());
  EXPECT_EQ(*among, (std::vector<std::string>{"free", "id1"}));
}

TEST_F(ObsoleteItems, TheLimitFallsBackTo200) {
  // With 510 extra items there are more than 500 candidates, so the sizes below come from the
  // limit and not from running out of rows.
  for (int i = 0; i < 510; ++i) Exec("INSERT INTO items (id, name, base_price, is_active) VALUES (?, ?, 1, 0)",
                                     fmt::format("bulk{:03}", i), fmt::format("bulk{:03}", i));
  EXPECT_EQ(Listed(0, false).size(), 200u);
  EXPECT_EQ(Listed(501, false).size(), 200u);
  EXPECT_EQ(Listed(500, false).size(), 500u);
}

TEST_F(ObsoleteItems, CleanupDeletesWithWhatHangsOnThem) {
  Exec("INSERT INTO users (id, username, display_name, role) VALUES ('manager', 'mo', 'Mo', 'manager')");
  auto n = repo_.CleanupObsoleteItems(ctx_, DB(), "manager", "", false);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 3);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM items WHERE id IN ('free', 'id1', 'voucher')"), 0);
  // Ten seeded items less the three deleted.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM items"), 7);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM inventory"), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM price_history"), 0);
  // The cleanup has no DELETE for barcodes or variants; these two checks make sure they still go
  // along with their item.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM item_barcodes"), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM item_variants WHERE id = 'fv'"), 0);
  // The empty blocked actor is stored as NULL, which ifnull shows as a dash.
  EXPECT_EQ(Text("SELECT actor_id || ',' || ifnull(blocked_actor_id, '-') || ',' || entity_type || ',' || action || "
                 "',' || data_json FROM audit_log WHERE action = 'catalog_cleanup'"),
            "manager,-,system,catalog_cleanup,{\"items_deleted\":3}");
  // A second run finds nothing to delete and adds no audit row, so the count stays at 1.
  EXPECT_EQ(*repo_.CleanupObsoleteItems(ctx_, DB(), "manager", "", false), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM audit_log WHERE action = 'catalog_cleanup'"), 1);
}

}  // namespace
}  // namespace cv::catalog
