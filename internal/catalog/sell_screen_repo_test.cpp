/*
 * Exercises the sale screen's reads against a real schema, where triggers and not the tests move
 * the counter. One test writes to a list of tables and compares the generation before and after
 * every statement, one removes the counter row, and one walks the next price boundary through
 * empty, past and future rows. All start from the same few rows that the fixture inserts.
 */
#include "internal/catalog/sell_screen_repo.h"

#include <gtest/gtest.h>

#include "internal/catalog/catalog_fixture_test.h"

namespace cv::sellscreen_test {
namespace {

// Has the same name as the class under test but lives in another namespace, so the real one is
// always written catalog::SellScreenRepo here.
class SellScreenRepo : public catalog::CatalogTest {
 protected:
  // Supplies the parents that the tests' rows refer to. The category comes before the item that
  // names it, and the item before its variant.
  void SetUp() override {
    Exec("INSERT INTO categories (id, name) VALUES ('c1', 'Drinks')");
    Exec("INSERT INTO items (id, name, base_price, category_id) VALUES ('i1', 'Tea', 100, 'c1')");
    Exec("INSERT INTO item_variants (id, item_id, name, price) VALUES ('v1', 'i1', 'Large', 150)");
    Exec("INSERT INTO item_modifier_groups (id, name) VALUES ('g1', 'Milk')");
  }
  // Fails the test if the read fails or the counter row is missing, and then returns -1 so the
  // caller can go on. A test that deletes the row must call store_ directly.
  int64_t Generation() {
    auto g = store_.SellGeneration(ctx_, DB());
    EXPECT_TRUE(g && *g);
    return g ? g->value_or(-1) : -1;
  }
  catalog::SellScreenRepo store_;
};

TEST_F(SellScreenRepo, EveryWatchedTableMovesTheCounterAndNothingElseDoes) {
  struct Case {
    std::string table;
    // The three statements run in order on one row, so the update and delete need the insert
    // before them. Tables that stamp a row left without updated_at, such as categories, are given
    // 'x': otherwise the stamp would be a second write and the insert would move the counter by 2.
    std::vector<std::string> writes;  // insert, update, delete
  } watched[] = {
      {"items",
       {"INSERT INTO items (id, name, base_price) VALUES ('i2', 'Coffee', 200)",
        "UPDATE items SET name = 'Mocha' WHERE id = 'i2'", "DELETE FROM items WHERE id = 'i2'"}},
      {"categories",
       {"INSERT INTO categories (id, name, updated_at) VALUES ('c2', 'Food', 'x')",
        "UPDATE categories SET name = 'Snacks' WHERE id = 'c2'", "DELETE FROM categories WHERE id = 'c2'"}},
      {"price_history",
       {"INSERT INTO price_history (id, item_id, price) VALUES ('p1', 'i1', 90)",
        "UPDATE price_history SET ends_at = '2030-01-01 00:00:00' WHERE id = 'p1'",
        "DELETE FROM price_history WHERE id = 'p1'"}},
      {"item_images",
       {"INSERT INTO item_images (id, item_id, path) VALUES ('m1', 'i1', '/p.png')",
        "UPDATE item_images SET path = '/q.png' WHERE id = 'm1'", "DELETE FROM item_images WHERE id = 'm1'"}},
      {"shortcut_buttons",
       {"INSERT INTO shortcut_buttons (barcode, item_id, label, updated_at) VALUES ('S1', 'i1', 'Tea', 'x')",
        "UPDATE shortcut_buttons SET label = 'T' WHERE barcode = 'S1'",
        "DELETE FROM shortcut_buttons WHERE barcode = 'S1'"}},
      {"item_barcodes",
       {"INSERT INTO item_barcodes (barcode, item_id) VALUES ('B1', 'i1')",
        "UPDATE item_barcodes SET is_primary = 1 WHERE barcode = 'B1'",
        "DELETE FROM item_barcodes WHERE barcode = 'B1'"}},
      {"item_variants",
       {"INSERT INTO item_variants (id, item_id, name, price, updated_at) VALUES ('v2', 'i1', 'Small', 80, 'x')",
        "UPDATE item_variants SET price = 90 WHERE id = 'v2'", "DELETE FROM item_variants WHERE id = 'v2'"}},
      {"variant_barcodes",
       {"INSERT INTO variant_barcodes (barcode, variant_id) VALUES ('VB1', 'v1')",
        "UPDATE variant_barcodes SET is_primary = 1 WHERE barcode = 'VB1'",
        "DELETE FROM variant_barcodes WHERE barcode = 'VB1'"}},
      {"item_modifier_groups",
       {"INSERT INTO item_modifier_groups (id, name, updated_at) VALUES ('g2', 'Syrup', 'x')",
        "UPDATE item_modifier_groups SET name = 'Syrups' WHERE id = 'g2'",
        "DELETE FROM item_modifier_groups WHERE id = 'g2'"}},
      {"item_modifier_group_links",
       {"INSERT INTO item_modifier_group_links (item_id, group_id) VALUES ('i1', 'g1')",
        "UPDATE item_modifier_group_links SET sort_order = 3 WHERE item_id = 'i1'",
        "DELETE FROM item_modifier_group_links WHERE item_id = 'i1'"}},
      {"category_modifier_group_links",
       {"INSERT INTO category_modifier_group_links (category_id, group_id) VALUES ('c1', 'g1')",
        "UPDATE category_modifier_group_links SET sort_order = 3 WHERE category_id = 'c1'",
        "DELETE FROM category_modifier_group_links WHERE category_id = 'c1'"}},
      {"item_modifier_group_opt_outs",
       {"INSERT INTO item_modifier_group_opt_outs (item_id, group_id) VALUES ('i1', 'g1')",
        "UPDATE item_modifier_group_opt_outs SET group_id = 'g1' WHERE item_id = 'i1'",
        "DELETE FROM item_modifier_group_opt_outs WHERE item_id = 'i1'"}},
  };
  for (const auto& c : watched) {
    for (const auto& sql : c.writes) {
      // Read anew before every statement, so one wrong step is reported once and does not shift
      // the expectations after it.
      int64_t before = Generation();
      Exec(sql);
      // Exactly one step, not merely a change, so a table watched by two triggers for the same
      // write would fail as well.
      EXPECT_EQ(Generation(), before + 1) << c.table << ": " << sql;
    }
  }
  // Sales, stock and settings are not drawn on the button grid. Modifier options are the closest
  // case: their groups and links are watched above, the options themselves are not.
  const std::string unwatched[] = {
      "INSERT INTO sales (id, receipt_no, subtotal, total) VALUES ('s1', 'R-1', 100, 100)",
      "INSERT INTO inventory (id, item_id, location_id, quantity) VALUES ('inv1', 'i1', 'loc_back', 3)",
      "UPDATE inventory SET quantity = 2 WHERE id = 'inv1'",
      "INSERT INTO settings (key, value) VALUES ('test.key', '1')",
      "INSERT INTO item_modifier_options (id, group_id, name) VALUES ('o1', 'g1', 'Oat')",
  };
  for (const auto& sql : unwatched) {
    int64_t before = Generation();
    Exec(sql);
    EXPECT_EQ(Generation(), before) << sql;
  }
  // A quick button inserted without a stamp is stamped by a second write.
  int64_t before = Generation();
  // With no updated_at given, the insert moves the counter once and the stamp once more, hence the
  // 2. S1 above brought its own stamp and moved it by 1.
  Exec("INSERT INTO shortcut_buttons (barcode, item_id, label) VALUES ('S9', 'i1', 'Tea')");
  EXPECT_EQ(Generation(), before + 2);

  auto both = store_.SellScreenVersion(ctx_, DB());
  ASSERT_TRUE(both && *both);
  // Each half is checked against a separate read of its own table, which would show the two
  // generations swapped whenever they differ.
  EXPECT_EQ((*both)->Sell, Generation());
  EXPECT_EQ((*both)->Admin, Int("SELECT generation FROM sync_admin_version WHERE id = 1"));
}

TEST_F(SellScreenRepo, MissingCounterRowsAnswerNothing) {
  // Only one of the two counter rows goes. The admin row stays, and SellScreenVersion must still
  // answer with nothing and not with half a pair.
  Exec("DELETE FROM sell_screen_version");
  // value() takes the optional out of a successful result, so what is asserted is an empty answer
  // and not an error.
  EXPECT_FALSE(store_.SellGeneration(ctx_, DB()).value());
  EXPECT_FALSE(store_.SellScreenVersion(ctx_, DB()).value());
}

TEST_F(SellScreenRepo, NextPriceBoundary) {
  // A failed read is reported here and then stands in as the zero time.
  auto boundary = [&] {
    auto t = store_.NextPriceBoundary(ctx_, DB());
    EXPECT_TRUE(t) << t.error();
    return t.value_or(Time{});
  };
  // The fixture writes no price history, so this is the empty-table answer.
  EXPECT_EQ(boundary(), Time{});
  // Rows that began and ended in the past bring no boundary.
  Exec(
      "INSERT INTO price_history (id, item_id, price, starts_at, ends_at) VALUES "
      "('old', 'i1', 50, '2020-01-01T00:00:00Z', '2020-02-01T00:00:00+01:00')");
  EXPECT_EQ(boundary(), Time{});

  // Fixed texts, read once, so the test does not depend on when each statement runs.
  const std::string tomorrow_local = Text("SELECT strftime('%Y-%m-%dT%H:%M:%S+02:00', 'now', '+1 day', '+2 hours')");
  // Shifting the clock by two hours and labelling it +02:00 cancel out: at 10:00 UTC the stored
  // text says 12:00+02:00 tomorrow, and this turns it back into 10:00Z. A comparison of raw text
  // would be two hours off.
  const std::string tomorrow_utc = Text("SELECT strftime('%Y-%m-%dT%H:%M:%SZ', ?)", tomorrow_local);
  // Kept in SQLite's own form, with a space and no offset, so both ways of writing a time end up
  // in the table together.
  const std::string in_an_hour = Text("SELECT datetime('now', '+1 hour')");
  const std::string in_an_hour_utc = Text("SELECT strftime('%Y-%m-%dT%H:%M:%SZ', ?)", in_an_hour);
  Exec("INSERT INTO price_history (id, item_id, price, starts_at) VALUES ('tomorrow', 'i1', 80, ?)", tomorrow_local);
  EXPECT_EQ(FormatRFC3339UTC(boundary()), tomorrow_utc);
  // The promotion began in 2020, so only its end lies ahead. That end, an hour away, must win over
  // tomorrow's start, which shows that starts and ends compete for the same minimum.
  Exec(
      "INSERT INTO price_history (id, item_id, price, starts_at, ends_at) VALUES "
      "('promo', 'i1', 70, '2020-01-01T00:00:00Z', ?)",
      in_an_hour);
  EXPECT_EQ(FormatRFC3339UTC(boundary()), in_an_hour_utc);
  // Once the hour has passed, the boundary moves on to tomorrow's start.
  Exec("UPDATE price_history SET ends_at = datetime('now', '-1 minute') WHERE id = 'promo'");
  EXPECT_EQ(FormatRFC3339UTC(boundary()), tomorrow_utc);
}

}  // namespace
}  // namespace cv::sellscreen_test
