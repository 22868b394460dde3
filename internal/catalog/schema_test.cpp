// The catalogue's schema as the migrations leave it: what each kind of write
// does to the change counters and the cloud outbox, and the variant backfill.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "internal/base/time.h"
#include "internal/catalog/catalog_fixture_test.h"
#include "internal/catalog/catalog_internal.h"
#include "internal/db/migrate.h"

namespace cv::catalog {
namespace {

using CatalogSchema = CatalogTest;

// Every case starts from: items i1 and i2 (no barcodes), variant v1 of i1,
// category c1, and the cloud mastering the catalogue on this main till.
TEST_F(CatalogSchema, WritesMoveCountersAndLeaveOutboxMarks) {
  // One row of the table. admin, sell and marks are differences between the reads before and after
  // change, not totals: two updates of i1 that share one open mark give 2, 2 and 1.
  struct Case {
    const char* what;
    // Setup statements can leave marks of their own, so a case whose setup touches barcodes ends
    // it by emptying cloud_outbox. Otherwise the open mark for i1 would be shared and the change
    // would seem to add none.
    std::vector<std::string> setup;  // run before the counts are read
    std::vector<std::string> change;
    int64_t admin, sell, marks;
    // Read only when marks is above zero, and compared with unsealed marks alone. The sealed-mark
    // case therefore expects a single item:i1, though two rows for i1 are in the outbox by then.
    std::string marked = "";  // entity:local_id of the marks, in id order
  } cases[] = {
      {"insert item", {}, {"INSERT INTO items (id, name, base_price) VALUES ('i3', 'Tea', 1)"}, 1, 1, 1, "item:i3"},
      {"watched column, value unchanged", {}, {"UPDATE items SET name = name WHERE id = 'i1'"}, 1, 1, 1, "item:i1"},
      {"unwatched columns",
       {},
       {"UPDATE items SET cost_price = 5, reorder_level = 2, lead_time_days = 1, sell_screen_hidden = 1, "
        "sell_screen_removed = 1 WHERE id = 'i1'"},
       1,
       1,
       0},
      {"flags and net quantity are watched",
       {},
       {"UPDATE items SET is_weighed = 1 WHERE id = 'i1'",
        "UPDATE items SET net_quantity_unit = 'g', "
        "net_quantity_value = 5 WHERE id = 'i2'"},
       2,
       2,
       2,
       "item:i1 item:i2"},
      {"icon is watched", {}, {"UPDATE items SET icon = 'lucide:tag' WHERE id = 'i1'"}, 1, 1, 1, "item:i1"},
      {"an open mark is shared",
       {},
       {"UPDATE items SET name = 'A' WHERE id = 'i1'", "UPDATE items SET base_price = 7 WHERE id = 'i1'"},
       2,
       2,
       1,
       "item:i1"},
      {"a sealed mark is never reopened",
       {"INSERT INTO cloud_outbox (entity, local_id, created_at, sealed_at) VALUES ('item', 'i1', 'x', 'y')"},
       {"UPDATE items SET name = 'A' WHERE id = 'i1'"},
       1,
       1,
       1,
       "item:i1"},
      {"every row counts", {}, {"UPDATE items SET unit = 'kg'"}, 2, 2, 0},
      {"a statement that touches no row", {}, {"UPDATE items SET name = 'x' WHERE id = 'none'"}, 0, 0, 0},
      {"delete item",
       {"DELETE FROM item_variants", "DELETE FROM inventory"},
       {"DELETE FROM items WHERE id = 'i2'"},
       1,
       1,
       1,
       "item:i2"},
      {"a till that follows a main till marks nothing",
       {"INSERT INTO settings (key, value) VALUES ('sync.primary_url', 'https://main:8080')"},
       {"UPDATE items SET name = 'A' WHERE id = 'i1'"},
       1,
       1,
       0},
      {"a blank main-till address is the main till",
       {"INSERT INTO settings (key, value) VALUES ('sync.primary_url', ' \t ')"},
       {"UPDATE items SET name = 'A' WHERE id = 'i1'"},
       1,
       1,
       1,
       "item:i1"},
      {"suppressed while the cloud's rows are applied",
       {"INSERT INTO cloud_outbox_suppress (one) VALUES (1)"},
       {"UPDATE items SET name = 'A' WHERE id = 'i1'"},
       1,
       1,
       0},
      {"adopting marks too",
       {"UPDATE settings SET value = 'adopting' WHERE key = 'entitlement.catalog_master'"},
       {"UPDATE items SET name = 'A' WHERE id = 'i1'"},
       1,
       1,
       1,
       "item:i1"},
      {"a local catalogue marks nothing",
       {"UPDATE settings SET value = 'local' WHERE key = 'entitlement.catalog_master'"},
       {"UPDATE items SET name = 'A' WHERE id = 'i1'"},
       1,
       1,
       0},
      {"item barcode marks its item",
       {},
       {"INSERT INTO item_barcodes (barcode, item_id, is_primary) VALUES ('123', 'i1', 1)"},
       1,
       1,
       1,
       "item:i1"},
      {"barcode type alone marks nothing",
       {"INSERT INTO item_barcodes (barcode, item_id) VALUES ('123', 'i1')", "DELETE FROM cloud_outbox"},
       {"UPDATE item_barcodes SET barcode_type = 'CODE128'"},
       1,
       1,
       0},
      {"a code moved to another item marks both",
       {"INSERT INTO item_barcodes (barcode, item_id) VALUES ('123', 'i1')", "DELETE FROM cloud_outbox"},
       {"UPDATE item_barcodes SET item_id = 'i2'"},
       1,
       1,
       2,
       "item:i2 item:i1"},
      {"variant barcode: counters only",
       {},
       {"INSERT INTO variant_barcodes (barcode, variant_id) VALUES ('456', 'v1')"},
       1,
       1,
       0},
      {"variant insert is stamped by a second write",
       {},
       {"INSERT INTO item_variants (id, item_id, name, price) VALUES ('v2', 'i1', 'L', 1)"},
       2,
       2,
       0},
      {"variant copied with its stamp",
       {},
       {"INSERT INTO item_variants (id, item_id, name, price, updated_at) VALUES ('v2', 'i1', 'L', 1, 'x')"},
       1,
       1,
       0},
      {"pictures move only the sale screen",
       {},
       {"INSERT INTO item_images (id, item_id, path) VALUES ('p1', 'i1', '/public/x.png')"},
       0,
       1,
       0},
      {"prices move only the sale screen",
       {},
       {"INSERT INTO price_history (id, item_id, price) VALUES ('h1', 'i1', 5)"},
       0,
       1,
       0},
      {"category insert is stamped by a second write",
       {},
       {"INSERT INTO categories (id, name) VALUES ('c2', 'Food')"},
       2,
       2,
       1,
       "category:c2"},
      {"category colour is not watched", {}, {"UPDATE categories SET color = 'red' WHERE id = 'c1'"}, 1, 1, 0},
      {"category icon is watched",
       {},
       {"UPDATE categories SET icon = 'lucide:tag' WHERE id = 'c1'"},
       1,
       1,
       1,
       "category:c1"},
      {"tax rate",
       {},
       {"UPDATE tax_codes SET rate_basis_points = 1900 WHERE id = 'tax_std'"},
       1,
       0,
       1,
       "tax_code:tax_std"},
  };
  // The cases are independent of each other: each gets its own database, so counters, marks and
  // settings from one cannot reach the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto fx = dbtest::FreshDB::MustMake();
    // ASSERT_TRUE inside a lambda returns from the lambda only, so a refused statement is reported
    // with its SQL while the rest of the case still runs.
    auto run = [&](const std::string& sql) {
      auto r = fx->db().Exec(ctx_, sql);
      ASSERT_TRUE(r) << sql << ": " << r.error();
    };
    // Variant v1 points at i1, so the items go in before it.
    for (const char* sql : {"INSERT INTO items (id, name, base_price) VALUES ('i1', 'Cola', 150)",
                            "INSERT INTO items (id, name, base_price) VALUES ('i2', 'Water', 90)",
                            "INSERT INTO item_variants (id, item_id, name, price) VALUES ('v1', 'i1', 'S', 150)",
                            "INSERT INTO categories (id, name) VALUES ('c1', 'Drinks')",
                            "INSERT INTO settings (key, value) VALUES ('entitlement.catalog_master', 'cloud')"}) {
      run(sql);
    }
    // Starts the case from an empty outbox. An open mark left for i1 by the rows above would be
    // shared by the case's first write, and a case expecting 1 new mark would count 0.
    run("DELETE FROM cloud_outbox");
    for (const auto& sql : c.setup) run(sql);
    // A read that fails gives -1, which no COUNT(*) can return.
    auto count = [&](std::string_view sql) { return fx->db().QueryRow(ctx_, sql).Get<int64_t>().value_or(-1); };
    // The baselines are taken after setup so that its writes are not counted. Deleting i2 first
    // clears the variants and inventory, yet the case expects a difference of just 1 for the
    // item's own delete.
    int64_t admin = count("SELECT generation FROM sync_admin_version");
    int64_t sell = count("SELECT generation FROM sell_screen_version");
    int64_t marks = count("SELECT COUNT(*) FROM cloud_outbox");
    // Statements run one at a time because the counters move per write: the flags case updates i1
    // and then i2 and expects 2. A single statement can also count more than once, as the unit
    // change over both items does.
    for (const auto& sql : c.change) run(sql);
    EXPECT_EQ(count("SELECT generation FROM sync_admin_version") - admin, c.admin);
    EXPECT_EQ(count("SELECT generation FROM sell_screen_version") - sell, c.sell);
    EXPECT_EQ(count("SELECT COUNT(*) FROM cloud_outbox") - marks, c.marks);
    if (c.marks > 0) {
      std::string got;
      // Id order shows which mark was made first. When barcode 123 moves from i1 to i2 the
      // expected text is "item:i2 item:i1", the new owner ahead of the old one. The sealed row
      // made by a setup is filtered out, so its placeholder time 'x' never meets the time check
      // below.
      auto rows = fx->db().Query(ctx_,
                                 "SELECT entity || ':' || local_id, created_at FROM cloud_outbox "
                                 "WHERE sealed_at IS NULL ORDER BY id");
      ASSERT_TRUE(rows);
      while (rows->Next()) {
        std::string mark, at;
        ASSERT_TRUE(rows->Scan(mark, at));
        // The space goes in front of each mark but the first, giving "item:i1" and then "item:i1
        // item:i2", the form used in the marked field.
        got += (got.empty() ? "" : " ") + mark;
        // Twenty characters is exactly "2020-01-01T00:00:00Z". Together with the final Z this
        // rules out fractional seconds (".5Z" would make 22) and numeric offsets ("+00:00" would
        // make 25).
        EXPECT_TRUE(ParseRFC3339(at) && at.ends_with("Z") && at.size() == 20) << at;
      }
      EXPECT_EQ(got, c.marked);
    }
  }
}

// Checks the rows the migrations themselves insert, read through the repository for tax codes and
// directly for the stock location. The tax codes are compared by position, so the order
// ListTaxCodes returns is part of what is checked.
TEST_F(CatalogSchema, StartingRows) {
  auto codes = repo_.ListTaxCodes(ctx_, DB());
  ASSERT_TRUE(codes);
  // An assertion and not an expectation, because the lines below index the first three elements.
  ASSERT_EQ(codes->size(), 3u);
  // Rates are in basis points, hundredths of a percent: 2000 is 20 percent and the 500 below is 5
  // percent.
  EXPECT_EQ((*codes)[0], (TaxCodeView{"tax_std", "Standard VAT", 2000, std::nullopt, true}));
  EXPECT_EQ((*codes)[1], (TaxCodeView{"tax_red", "Reduced VAT", 500, std::nullopt, true}));
  EXPECT_EQ((*codes)[2], (TaxCodeView{"tax_zero", "Zero-rated", 0, std::nullopt, true}));
  EXPECT_EQ(Text("SELECT name FROM stock_locations WHERE id = 'loc_main'"), "Main Store");
}

// Runs the SKU backfill over rows that were there before it. The schema is built up to 27, filled
// with one variant for each situation the backfill must tell apart, then migrated on and read
// back.
TEST(CatalogMigrations, CodelessActiveVariantsGetDistinctGeneratedSKUs) {
  dbtest::TempDir dir;
  auto d = db::openRaw(dir.Join("db.sqlite"));
  ASSERT_TRUE(d) << d.error();
  // Stops early so that variants without codes can be written as an older database would hold
  // them. Migrating fully at once would give the backfill no rows to work on.
  ASSERT_TRUE(db::migrateUpTo(**d, 27));
  Context ctx;
  // Variants a and d have a NULL SKU and b one of blanks only, so these three lack a code. The
  // others each differ in one way: c has a barcode, e is inactive and f has its own SKU.
  for (const char* sql : {
           "INSERT INTO items (id, name, base_price) VALUES ('i1', 'Shirt', 100)",
           "INSERT INTO item_variants (id, item_id, sku, name, price) VALUES ('a', 'i1', NULL, 'S', 1)",
           "INSERT INTO item_variants (id, item_id, sku, name, price) VALUES ('b', 'i1', '  ', 'M', 1)",
           "INSERT INTO item_variants (id, item_id, sku, name, price) VALUES ('c', 'i1', NULL, 'L', 1)",
           "INSERT INTO item_variants (id, item_id, sku, name, price) VALUES ('d', 'i1', NULL, 'XL', 1)",
           "INSERT INTO variant_barcodes (barcode, variant_id) VALUES ('123', 'c')",
           "INSERT INTO item_variants (id, item_id, sku, name, price, is_active) VALUES ('e', 'i1', NULL, 'XS', 1, 0)",
           "INSERT INTO item_variants (id, item_id, sku, name, price) VALUES ('f', 'i1', 'OWN', 'XXL', 1)",
       }) {
    ASSERT_TRUE((*d)->Exec(ctx, sql)) << sql;
  }
  ASSERT_TRUE(db::migrateUpTo(**d, 0));
  // Reads into an optional so that a NULL SKU comes back as "<null>" and cannot be mistaken for an
  // empty or blank text.
  auto sku = [&](std::string_view id) {
    std::optional<std::string> v;
    EXPECT_TRUE((*d)->QueryRow(ctx, "SELECT sku FROM item_variants WHERE id = ?", id).Scan(v));
    return v.value_or("<null>");
  };
  // FullMatch covers the whole text: the prefix and exactly eight upper-case hex digits. Variant b
  // shows that blanks are replaced and do not pass for a code.
  for (const char* id : {"a", "b", "d"}) {
    EXPECT_TRUE(RE2::FullMatch(sku(id), "VAR-[0-9A-F]{8}")) << id << " " << sku(id);
  }
  // Each pair sets the SKU that began as blanks against one that began as NULL, so both kinds must
  // draw from values that do not collide.
  EXPECT_NE(sku("a"), sku("b"));
  EXPECT_NE(sku("b"), sku("d"));
  EXPECT_EQ(sku("c"), "<null>") << "a variant with a barcode keeps no SKU";
  EXPECT_EQ(sku("e"), "<null>") << "retired variants are left alone";
  EXPECT_EQ(sku("f"), "OWN");
  (*d)->Close();
}

// A till's database from before the price-in-force indexes: every price in
// force reads the same after the upgrade, and a start stored as the word
// "now", which such an index cannot hold, no longer stops the upgrade.
TEST(CatalogMigrations, PricesInForceReadTheSameAfterTheirIndexes) {
  dbtest::TempDir dir;
  auto d = db::openRaw(dir.Join("db.sqlite"));
  ASSERT_TRUE(d) << d.error();
  // Stops before the indexes exist, so that the start 'NOW' can be stored and the prices read
  // under the earlier schema.
  ASSERT_TRUE(db::migrateUpTo(**d, 143));
  Context ctx;
  // Each item is named for its situation. For 'tie', p2 starts at 12:00+02:00, which is 10:00 UTC
  // and the same moment as p3, while p4 starts a year earlier. For 'now', p6 is long under way, p7
  // starts at 'NOW' and p8 lies far ahead. p9 and p10 differ by half a second, which datetime()
  // drops.
  for (const char* sql : {
           "INSERT INTO items (id, name, base_price) VALUES ('none', 'No history', 100), ('one', 'One row', 100), "
           "('tie', 'Tied starts', 100), ('ended', 'Ended', 100), ('now', 'Started now', 100), "
           "('shirt', 'Shirt', 1000)",
           "INSERT INTO item_variants (id, item_id, sku, name, price) VALUES ('v-none', 'shirt', 'V1', 'S', 1100), "
           "('v-tie', 'shirt', 'V2', 'M', 1200)",
           "INSERT INTO price_history (id, item_id, variant_id, price, starts_at, ends_at) VALUES "
           "('p1', 'one', NULL, 110, '2020-01-01T00:00:00Z', NULL), "
           "('p2', 'tie', NULL, 120, '2020-01-01T12:00:00+02:00', NULL), "
           "('p3', 'tie', NULL, 130, '2020-01-01T10:00:00Z', NULL), "
           "('p4', 'tie', NULL, 90, '2019-01-01T10:00:00Z', NULL), "
           "('p5', 'ended', NULL, 140, '2020-01-01T00:00:00Z', '2020-02-01T00:00:00Z'), "
           "('p6', 'now', NULL, 150, '2020-01-01T00:00:00Z', NULL), "
           "('p7', 'now', NULL, 160, 'NOW', NULL), "
           "('p8', 'now', NULL, 170, '2999-01-01T00:00:00Z', NULL), "
           "('p9', NULL, 'v-tie', 1250, '2020-01-01T10:00:00Z', NULL), "
           "('p10', NULL, 'v-tie', 1260, '2020-01-01T10:00:00.5Z', NULL)",
       }) {
    ASSERT_TRUE((*d)->Exec(ctx, sql)) << sql;
  }
  // COALESCE falls back to the item's base price when no history row is in force. The inner SELECT
  // hands the rows over in id order, so all the prices can be compared as one text.
  const std::string items = fmt::format(
      "SELECT group_concat(id || '=' || price, ' ') FROM (SELECT i.id, COALESCE({}, i.base_price) AS price "
      "FROM items i ORDER BY i.id)",
      kItemPriceInForceSQL);
  const std::string variants = fmt::format(
      "SELECT group_concat(id || '=' || price, ' ') FROM (SELECT v.id, COALESCE({}, v.price) AS price "
      "FROM item_variants v ORDER BY v.id)",
      kVariantPriceInForceSQL);
  auto read = [&](const std::string& sql) { return (*d)->QueryRow(ctx, sql).Get<std::string>().value_or("<none>"); };
  // p5 has ended, so 'ended' is back at its base price of 100. 'now' takes p7's 160 over the older
  // p6, and p8 has not begun. 'tie' takes p3's 130, not p2's 120 or the earlier p4's 90. 'shirt'
  // stays at 1000 because the prices of its variants are not its own.
  const std::string want_items = "ended=100 none=100 now=160 one=110 shirt=1000 tie=130";
  const std::string want_variants = "v-none=1100 v-tie=1260";
  // Asserted before the upgrade, so that a difference found afterwards can only come from the
  // migrations and not from the rows or the expected texts.
  ASSERT_EQ(read(items), want_items) << "the rule as it read before the upgrade";
  ASSERT_EQ(read(variants), want_variants);

  // The upgrade has to get past p7 as well as keep the prices, so its success is itself a check.
  ASSERT_TRUE(db::migrateUpTo(**d, 0));
  EXPECT_EQ(read(items), want_items);
  EXPECT_EQ(read(variants), want_variants);
  // The fallback of 0 makes a lost p7 row fail here just as an unreadable start would.
  EXPECT_EQ((*d)->QueryRow(ctx, "SELECT datetime(starts_at) IS NOT NULL FROM price_history WHERE id = 'p7'")
                .Get<int64_t>()
                .value_or(0),
            1)
      << "the start stored as \"now\" is a time of its own";
  (*d)->Close();
}

}  // namespace
}  // namespace cv::catalog
