// The categories and stock locations screens and the variants panel of the
// real program in a real browser, with two kitchen stations to route to.
#include <gtest/gtest.h>

#include "internal/db/db.h"
#include "tests/browser/browser_server.h"
#include "tests/support/files.h"

namespace cv {
namespace catalog_records_flow {

// Seeds a till's database, runs a browser script against the real program on that directory, then
// opens the same database again and checks what was stored. The only link between the phases is
// the database file under the temporary directory, so the seeding has to come before the script
// and the queries after it. The queries find their rows by names such as Tea, Hot drinks, Van and
// Large, none of which is seeded here.
TEST(Browser, CatalogueRecordScreens) {
  testsupport::TempDir tmp("browser-catalog-records");
  {
    // Two kitchen stations, one switched off, for the category dialog and
    // the variants panel to route to.
    auto seeded = db::Open(tmp.path() + "/data/corvane-pos.db");
    ASSERT_TRUE(seeded) << seeded.error().message();
    // The ids are fixed because the route checks after the script compare against them. Grill has
    // enabled 1 and Bar has enabled 0.
    ASSERT_TRUE((*seeded)->Exec(Context(),
                                "INSERT INTO kitchen_stations (id, name, destination_type, destination_both, "
                                "printer_address, enabled, created_at, updated_at) VALUES "
                                "('ks-grill', 'Grill', 'printer', 0, '192.168.1.60:9100', 1, "
                                "'2026-03-01T14:05:09Z', '2026-03-01T14:05:09Z'), "
                                "('ks-bar', 'Bar', 'display', 0, '', 0, '2026-03-01T14:05:09Z', '2026-03-01T14:05:09Z')"));
  }
  browsertest::RunScriptOnProgram(tmp.path(), "catalog_records.js");
  auto database = db::Open(tmp.path() + "/data/corvane-pos.db");
  ASSERT_TRUE(database) << database.error().message();
  Context ctx;
  // group_concat puts all of the item's stations in one string, so the comparison also fails on an
  // extra route: two would read like "ks-grill,ks-bar".
  auto routed = (*database)
                    ->QueryRow(ctx, "SELECT group_concat(r.station_id) FROM item_station_routes r "
                                    "JOIN items i ON i.id = r.item_id WHERE i.name = 'Tea'")
                    .Get<std::string>();
  ASSERT_TRUE(routed) << routed.error().message();
  EXPECT_EQ(*routed, "ks-grill");
  // The expected station is the one seeded with enabled 0, so a category's route to a switched-off
  // station must be stored too.
  auto category_routes = (*database)
                             ->QueryRow(ctx, "SELECT group_concat(r.station_id) FROM category_station_routes r "
                                             "JOIN categories c ON c.id = r.category_id WHERE c.name = 'Hot drinks'")
                             .Get<std::string>();
  ASSERT_TRUE(category_routes) << category_routes.error().message();
  EXPECT_EQ(*category_routes, "ks-bar");
  auto colour = (*database)->QueryRow(ctx, "SELECT color FROM categories WHERE name = 'Hot drinks'").Get<std::string>();
  ASSERT_TRUE(colour) << colour.error().message();
  EXPECT_EQ(*colour, "#0f766e");
  // The location's row must still exist with is_active 0; a deleted row would leave no value to
  // read.
  auto van = (*database)->QueryRow(ctx, "SELECT is_active FROM stock_locations WHERE name = 'Van'").Get<int64_t>();
  ASSERT_TRUE(van) << van.error().message();
  EXPECT_EQ(*van, 0);
  // Price and cost are joined into one text, 310 and 105 giving "310/105". In SQL a NULL on either
  // side would make the whole text NULL.
  auto large = (*database)
                   ->QueryRow(ctx, "SELECT v.price || '/' || v.cost_price FROM item_variants v JOIN items i ON i.id = v.item_id "
                                   "WHERE i.name = 'Tea' AND v.name = 'Large'")
                   .Get<std::string>();
  ASSERT_TRUE(large) << large.error().message();
  EXPECT_EQ(*large, "310/105");
  // The panel's barcodes: the item's main code stays, the variant's was removed.
  auto codes = (*database)
                   ->QueryRow(ctx, "SELECT group_concat(b.barcode || ':' || b.is_primary, ',') FROM item_barcodes b "
                                   "JOIN items i ON i.id = b.item_id WHERE i.name = 'Tea'")
                   .Get<std::string>();
  ASSERT_TRUE(codes) << codes.error().message();
  // The part after the colon is is_primary, so this expects exactly one barcode, marked as the
  // main one.
  EXPECT_EQ(*codes, "4006381333931:1");
  // The count has no filter, so it covers the variants of every item, not only Tea's.
  auto variant_codes = (*database)->QueryRow(ctx, "SELECT count(*) FROM variant_barcodes").Get<int64_t>();
  ASSERT_TRUE(variant_codes) << variant_codes.error().message();
  EXPECT_EQ(*variant_codes, 0);
}

}  // namespace catalog_records_flow
}  // namespace cv
