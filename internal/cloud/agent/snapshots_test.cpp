// The catalogue and order-tracking snapshots against the fake cloud: what a
// document holds, that an unchanged one goes once, the refusal back-off,
// and which tracked orders are still listed.
#include "internal/base/hex.h"
#include "internal/catalog/snapshot.h"
#include "internal/cloud/agent/pushes_fixture_test.h"
#include "internal/stock/stock_levels.h"

namespace cv::cloudsync {
namespace {

using pushestest::At;
using pushestest::PushesTest;

// Runs the snapshot pushes against a scripted cloud and a seeded database, then inspects the
// requests that arrived and the settings left behind. SetUp stores four items, each covering a
// different branch of the document builder, and Push runs one attempt as a caller would. Back-off
// tests pin the clock and move it by hand, so no test waits. The last test uses the base fixture
// directly, for the order-tracking push.
class SnapshotPushTest : public PushesTest {
 protected:
  // The base SetUp must come first, since the inserts need its database. The items differ in stock
  // tracking, net quantity, icon and picture, so that each expectation below rests on one of them.
  void SetUp() override {
    PushesTest::SetUp();
    Exec("INSERT INTO items (id, name, base_price, item_type, net_quantity_value, net_quantity_unit) VALUES "
         "('a-tea', 'Tea', 250, 'standard', 500, 'ml')");
    Exec("INSERT INTO item_variants (id, item_id, name, price) VALUES ('a-tea-l', 'a-tea', 'Large', 300)");
    // Inserted second and sorting second by id, so finding it last in the document shows that
    // being inactive outranks the id.
    Exec("INSERT INTO items (id, name, base_price, stock_untracked, is_active) VALUES ('b-bag', 'Bag', 10, 1, 0)");
    Exec("INSERT INTO items (id, name, base_price, net_quantity_value, net_quantity_unit) VALUES "
         "('c-cup', 'Cup', 300, 0, 'g')");
    Exec("INSERT INTO items (id, name, base_price, icon) VALUES ('d-photo', 'Photo', 400, 'tabler:mug')");
    // One path names a library picture and the other an item photo with no file on disk, which
    // separates the icon rule from the checksum rule.
    Exec("INSERT INTO item_images (id, item_id, path) VALUES ('i1', 'c-cup', '/public/assets/category-icons/tea.svg'), "
         "('i2', 'd-photo', '/public/assets/items/d-photo/thumb.png')");
    // Stock read in another order than the snapshot lists it.
    Exec("INSERT INTO inventory (id, item_id, variant_id, location_id, quantity) VALUES "
         "('s3', NULL, 'a-tea-l', 'loc_main', 4), ('s2', 'a-tea', NULL, 'loc_main', 2.5), "
         "('s1', 'a-tea', NULL, 'loc_back', 3)");
  }
  // Passes no tile store, which is why tile_pos is missing from the keys expected below.
  Status Push() { return pushSnapshotIfChanged(ctx_, cfg_, DB(), nullptr); }
};

TEST_F(SnapshotPushTest, TheDocumentItsRowsAndOneUploadUntilTheCatalogueChanges) {
  ASSERT_TRUE(Push());
  ASSERT_TRUE(Push());
  auto bodies = Bodies("/v1/stores/catalog-snapshot");
  ASSERT_EQ(bodies.size(), 1u) << "an unchanged catalogue goes once";
  const ojson& doc = bodies[0];
  EXPECT_EQ(KeysOf(doc), (std::vector<std::string>{"items", "registers", "schema", "stock_levels",
                                                   "stock_locations", "store_id"}));
  EXPECT_EQ(doc["store_id"], "store-1");
  EXPECT_EQ(doc["schema"], 2);
  // The stored hash must cover the exact bytes posted, so it is taken from the raw request and not
  // from the parsed document.
  EXPECT_EQ(Setting("cloudsync.snapshot_hash"), SHA256Hex(Posts("/v1/stores/catalog-snapshot")[0].body));

  std::map<std::string, ojson> items;
  for (const auto& it : doc["items"]) items[it["id"]] = it;
  ASSERT_EQ(items.size(), 4u);
  // Compares the keys in order, because a reordered key changes the text and with it the hash.
  // sell_screen is absent since the item has none.
  EXPECT_EQ(KeysOf(items["a-tea"]),
            (std::vector<std::string>{"id", "name", "sku", "price_minor", "category_id", "color", "active",
                                      "is_weighed", "stock_untracked", "age_restricted", "item_type", "qty",
                                      "barcode", "barcodes", "modifier_group_ids", "modifier_opt_out_ids",
                                      "effective_modifier_group_ids", "option_set_ids", "variants", "image_sha256",
                                      "icon", "icon_stored", "ever_sold", "net_quantity"}));
  EXPECT_EQ(items["a-tea"]["qty"], 5.5) << "the item's own rows over every location, not its variant's";
  EXPECT_EQ(items["a-tea"]["net_quantity"], (ojson{{"value", 500}, {"unit", "ml"}}));
  EXPECT_EQ(items["a-tea"]["variants"][0]["id"], "a-tea-l");
  EXPECT_EQ(items["a-tea"]["ever_sold"], false);
  EXPECT_FALSE(items["b-bag"].contains("qty")) << "untracked";
  EXPECT_EQ(items["c-cup"]["qty"], 0.0) << "tracked without stock rows";
  EXPECT_FALSE(items["c-cup"].contains("net_quantity")) << "a net quantity of 0";
  EXPECT_EQ(items["c-cup"]["icon"], "tabler:teapot") << "a library picture without a stored icon";
  EXPECT_EQ(items["d-photo"]["icon"], "") << "a photo";
  EXPECT_EQ(items["d-photo"]["icon_stored"], "tabler:mug");
  EXPECT_EQ(items["d-photo"]["image_sha256"], "") << "no file behind it";
  EXPECT_EQ(doc["items"].back()["id"], "b-bag") << "inactive items last";

  // The rows were inserted as s3, s2, s1 and come back ordered by item, variant and location. The
  // empty variant sorts before 'a-tea-l', and loc_back before loc_main.
  EXPECT_EQ(doc["stock_levels"],
            (ojson::parse(R"([{"item_id":"a-tea","variant_id":"","location_id":"loc_back","qty":3.0},
                           {"item_id":"a-tea","variant_id":"","location_id":"loc_main","qty":2.5},
                           {"item_id":"a-tea","variant_id":"a-tea-l","location_id":"loc_main","qty":4.0}])")))
      << doc["stock_levels"].dump();

  Exec("UPDATE items SET base_price = 260 WHERE id = 'a-tea'");
  ASSERT_TRUE(Push());
  EXPECT_EQ(Posts("/v1/stores/catalog-snapshot").size(), 2u) << "a changed price goes again";
}

TEST_F(SnapshotPushTest, ARefusalBacksOffAndAnUnauthorisedAnswerIsAnError) {
  clock::ScopedPin pin(At("2026-05-01T10:00:00Z"));
  dbtest::LogCapture log;
  // Scripts two refusals, so the third request that really reaches the cloud is accepted.
  cloud_.Script("POST", "/v1/stores/catalog-snapshot", FakeCloud::Refusal(422, "bad_snapshot"), 2);
  ASSERT_TRUE(Push()) << "a refusal is not the tick's error";
  ASSERT_TRUE(Push());
  // The second Push returns Ok without a request, so the count stays at one.
  EXPECT_EQ(Posts("/v1/stores/catalog-snapshot").size(), 1u) << "held by the back-off";
  EXPECT_EQ(log.Matching("refused by the cloud (422").size(), 1u);
  EXPECT_EQ(log.Matching("next in 5m0s").size(), 1u);
  EXPECT_EQ(Setting("cloudsync.snapshot_hash"), "");
  // One second past the first wait of 5 minutes.
  pin.Advance(301s);
  ASSERT_TRUE(Push());
  EXPECT_EQ(Posts("/v1/stores/catalog-snapshot").size(), 2u);
  EXPECT_EQ(log.Matching("refused by the cloud").size(), 1u) << "the same reason is not logged again";
  // One second past the doubled wait of 10 minutes.
  pin.Advance(601s);  // the second refusal doubled the wait
  ASSERT_TRUE(Push());
  EXPECT_NE(Setting("cloudsync.snapshot_hash"), "") << "a success resets the guard and keeps the hash";
  EXPECT_FALSE(snapshotInBackoff());

  // The text has to change first, because an unchanged body matches the stored hash and would
  // never reach the scripted 401.
  Exec("UPDATE items SET name = 'Green tea' WHERE id = 'a-tea'");
  cloud_.Script("POST", "/v1/stores/catalog-snapshot", FakeCloud::Refusal(401, "unauthorized"));
  auto st = Push();
  ASSERT_FALSE(st);
  EXPECT_EQ(asStatusError(st.error())->StatusCode, 401);
  // A 401 is handed to the caller as an error and must not start the back-off meant for refused
  // documents.
  EXPECT_FALSE(snapshotInBackoff());
}

// Both caps are passed by exactly one row, so one row too many or too few would show.
TEST_F(SnapshotPushTest, OverTheRowCapsTheFirstInOrderGo) {
  std::vector<stock::LowStockItem> rows(kSnapshotMaxStockRows + 1);
  // Ids run downwards from "050001" to "000001". Zero padding makes text order equal number order,
  // so after sorting the row to be cut is "050001", the first one passed in.
  for (size_t i = 0; i < rows.size(); ++i) rows[i].ItemID = fmt::format("{:06}", rows.size() - i);
  dbtest::LogCapture log;
  ojson kept = snapshotStockLevels(rows);
  ASSERT_EQ(kept.size(), kSnapshotMaxStockRows);
  EXPECT_EQ(kept.front()["item_id"], "000001");
  EXPECT_EQ(kept.back()["item_id"], "050000");
  EXPECT_EQ(log.Matching("50001 stock level rows; the snapshot carries the first 50000").size(), 1u);

  std::vector<catalog::SnapshotItem> items(kSnapshotMaxItems + 1);
  items.back().ID = "the-last";
  // Only the store id and the items are set, so this also covers a document built without the
  // optional sources.
  SnapshotSources src{.store_id = "s", .items = &items};
  auto [body, count] = buildSnapshotBody(src);
  EXPECT_EQ(count, kSnapshotMaxItems);
  EXPECT_EQ(body.find("the-last"), std::string::npos);
  EXPECT_EQ(log.Matching("catalog has 20001 items; the snapshot carries the first 20000").size(), 1u);
  EXPECT_EQ(body.find("stock_levels"), std::string::npos) << "stock that cannot be read is left out";
}

TEST_F(PushesTest, TrackedOrdersListedWhileTheirPageShowsAndTheEmptyListOnce) {
  Time now = At("2026-05-01T12:00:00Z");
  clock::ScopedPin pin(now);
  // Each sale gets the same creation time, so that the order of the list falls to the receipt
  // number; only the status and its time vary.
  auto sale = [&](const std::string& id, const std::string& status, Time status_at) {
    Exec("INSERT INTO sales (id, receipt_no, subtotal, total, created_at, tracking_token, order_status, "
         "order_status_updated_at) VALUES (?, ?, 0, 0, ?, ?, ?, ?)",
         id, "R-" + id, FormatRFC3339UTC(now - 3h), "tok-" + id, status, FormatRFC3339UTC(status_at));
  };
  sale("ready", "ready", now - 3h);
  // 119 and 121 minutes lie on either side of a two-hour limit for collected orders. The order
  // still ready is listed although its status is 3 hours old.
  sale("c119", "collected", now - 119min);
  sale("c121", "collected", now - 121min);
  ASSERT_TRUE(pushOrderTrackingIfChanged(ctx_, cfg_, DB()));
  ASSERT_TRUE(pushOrderTrackingIfChanged(ctx_, cfg_, DB()));
  auto bodies = Bodies("/v1/stores/order-tracking-snapshot");
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(KeysOf(bodies[0]), (std::vector<std::string>{"orders", "store_id"}));
  std::vector<std::string> tokens;
  for (const auto& o : bodies[0]["orders"]) tokens.push_back(o["token"]);
  EXPECT_EQ(tokens, (std::vector<std::string>{"tok-c119", "tok-ready"})) << "made together: by receipt number";
  EXPECT_EQ(KeysOf(bodies[0]["orders"][0]), (std::vector<std::string>{"receipt_no", "status", "status_updated_at", "token"}));

  // Dated by the original now, so this order is already past the limit when it turns collected.
  // Advancing 2 minutes takes c119 from 119 to 121 minutes, which leaves nothing to list.
  Exec("UPDATE sales SET order_status = 'collected', order_status_updated_at = ? WHERE id = 'ready'",
       FormatRFC3339UTC(now - 3h));
  pin.Advance(2min);
  ASSERT_TRUE(pushOrderTrackingIfChanged(ctx_, cfg_, DB()));
  // The repeat finds the same empty list and sends nothing, so the total stays at two.
  ASSERT_TRUE(pushOrderTrackingIfChanged(ctx_, cfg_, DB()));
  bodies = Bodies("/v1/stores/order-tracking-snapshot");
  ASSERT_EQ(bodies.size(), 2u) << "the empty list clears the cloud's copy once";
  EXPECT_EQ(bodies[1].dump(), R"({"orders":[],"store_id":"store-1"})");
}

}  // namespace
}  // namespace cv::cloudsync
