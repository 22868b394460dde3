/*
 * Tests the two smaller bundles, stock totals and plug-ins, against a test database. The stock
 * tests set up inventory over two locations, apply a main till's totals to it, and check the
 * resulting sums, the movements written and the version kept in settings. The plug-in tests check
 * which installed plug-ins are listed and how the list is written to JSON and read back. Applying
 * stock needs the till to follow a main till, so those tests call Follow first, except where the
 * refusal itself is tested.
 */
#include "internal/syncstore/stock_bundle.h"

#include <gtest/gtest.h>

#include "internal/dbtest/store_test.h"
#include "internal/settings/replica.h"

namespace cv::syncstore {
namespace {

class StockBundleTest : public dbtest::StoreTest {
 protected:
  void SetUp() override {
    // Runs first because the inventory rows below refer to item-1, which this method does not
    // insert.
    StoreTest::SetUp();
    Exec("INSERT INTO items (id, name, base_price) VALUES ('item-2', 'Cake', 300), ('item-3', 'Jam', 400)");
    Exec("INSERT INTO item_variants (id, item_id, name, price) VALUES ('var-1', 'item-2', 'Large', 350)");
    Exec("INSERT INTO stock_locations (id, name) VALUES ('loc-a', 'Front'), ('loc-b', 'Back')");
    // item-1: 5 here over two locations; item-2: 4; var-1: 2.
    Exec("INSERT INTO inventory (id, item_id, location_id, quantity) VALUES ('i1', 'item-1', 'loc-a', 3), "
         "('i2', 'item-1', 'loc-b', 2), ('i3', 'item-2', 'loc-a', 4)");
    Exec("INSERT INTO inventory (id, variant_id, location_id, quantity) VALUES ('i4', 'var-1', 'loc-a', 2)");
  }
  // A non-empty sync.primary_url is what makes this till a follower. The address is only stored
  // here.
  void Follow() { Exec("INSERT INTO settings (key, value) VALUES ('sync.primary_url', 'http://10.0.0.2:8080')"); }
  // Sums over all locations and takes an item or a variant id. No rows give 0, while a failed
  // query gives -999, which no test expects as a total.
  double Total(std::string_view item) {
    auto v = DB().QueryRow(ctx_, "SELECT COALESCE(SUM(quantity), 0) FROM inventory WHERE item_id = ? OR variant_id = ?",
                           item, item).Get<double>();
    return v.value_or(-999);
  }
  SyncStockRepo repo_;
};

TEST_F(StockBundleTest, DumpsTotalsAndTheirFingerprint) {
  auto rows = dumpStock(ctx_, DB()).value();
  // The empty item id of a variant row sorts first. A fixed order matters because the fingerprint
  // must come out the same for the same totals.
  EXPECT_EQ(rows, (std::vector<StockLevelRow>{{"", "var-1", 2}, {"item-1", "", 5}, {"item-2", "", 4}}));
  // The id that is empty is left out of the JSON, and whole quantities are still written as
  // decimals, such as 2.0.
  EXPECT_EQ(StockRowsJSON(rows),
            R"([{"variant_id":"var-1","quantity":2.0},{"item_id":"item-1","quantity":5.0},{"item_id":"item-2","quantity":4.0}])");
  const std::string print = StockFingerprint(rows);
  EXPECT_EQ(print.size(), 32u);
  EXPECT_EQ(StockFingerprint(dumpStock(ctx_, DB()).value()), print);
  // Row i4 is the only stock of var-1, so its total goes from 2 to 3.5 and the fingerprint must
  // change.
  Exec("UPDATE inventory SET quantity = 3.5 WHERE id = 'i4'");
  EXPECT_NE(StockFingerprint(dumpStock(ctx_, DB()).value()), print);
  EXPECT_EQ(StockFingerprint({}).size(), 32u);
  EXPECT_EQ(ParseStockRows(StockRowsJSON(rows)).value(), rows);
  // A row names either an item or a variant, so one with both is refused, as is an object in place
  // of the array.
  EXPECT_FALSE(ParseStockRows(R"([{"item_id":"a","variant_id":"b","quantity":1}])"));
  EXPECT_FALSE(ParseStockRows(R"({"rows":[]})"));
}

TEST_F(StockBundleTest, FollowsTheMainTillsTotalsWithOneCorrectionEach) {
  Follow();
  // Main till: item-1 3 (was 5), item-2 absent (to 0), item-3 7 (new here), var-1 2 (equal).
  std::vector<StockLevelRow> main{{"", "var-1", 2}, {"item-1", "", 3}, {"item-3", "", 7}};
  // Three corrections: item-1 by -2, item-2 by -4 and item-3 by +7. var-1 already matches and gets
  // none.
  EXPECT_EQ(repo_.ApplyStockLevels(ctx_, DB(), main, "loc-a", "v-1").value(), 3);
  // The whole -2 falls on loc-a, which goes from 3 to 1, and loc-b keeps its 2, so the sum is 3.
  EXPECT_EQ(Total("item-1"), 3);
  EXPECT_EQ(Total("item-2"), 0);
  EXPECT_EQ(Total("item-3"), 7);
  EXPECT_EQ(Total("var-1"), 2);
  EXPECT_EQ(Text("SELECT quantity FROM inventory WHERE id = 'i2'"), "2.0");  // other locations keep theirs
  EXPECT_EQ(Count("SELECT COUNT(*) FROM stock_movements WHERE type = 'adjust' AND location_id = 'loc-a'"), 3);
  EXPECT_EQ(Text("SELECT value FROM settings WHERE key = 'sync.stock_version'"), "v-1");
  // The same totals again: nothing to write, and an empty version keeps the old one.
  EXPECT_EQ(repo_.ApplyStockLevels(ctx_, DB(), main, "loc-a", "").value(), 0);
  // The empty version passed in must not overwrite the stored one.
  EXPECT_EQ(Text("SELECT value FROM settings WHERE key = 'sync.stock_version'"), "v-1");
}

// What a pull says it holds follows this till's own copy: while the copy is
// as the last apply left it (zero rows the main till does not list
// included), the version applied; once it drifted, nothing, so the whole
// bundle comes and puts it right.
TEST_F(StockBundleTest, ACopyThatDriftedAsksForTheWholeBundle) {
  Follow();
  EXPECT_EQ(repo_.HeldVersion(ctx_, DB()).value(), "") << "never matched yet";
  std::vector<StockLevelRow> main{{"", "var-1", 2}, {"item-1", "", 3}, {"item-3", "", 7}};
  ASSERT_TRUE(repo_.ApplyStockLevels(ctx_, DB(), main, "loc-a", "v-1"));
  EXPECT_EQ(repo_.HeldVersion(ctx_, DB()).value(), "v-1") << "item-2 stays here at 0, as the apply left it";
  // Row i3 belongs to item-2, so this lifts its total from 0 to 9 without any change of the stored
  // version.
  Exec("UPDATE inventory SET quantity = quantity + 9 WHERE id = 'i3'");
  EXPECT_EQ(repo_.HeldVersion(ctx_, DB()).value(), "") << "the copy drifted from the main till's totals";
  // The version is the one already stored, yet the apply still compares totals and writes the
  // single correction of -9.
  EXPECT_EQ(repo_.ApplyStockLevels(ctx_, DB(), main, "loc-a", "v-1").value(), 1);
  EXPECT_EQ(Total("item-2"), 0);
  EXPECT_EQ(repo_.HeldVersion(ctx_, DB()).value(), "v-1");
}

TEST_F(StockBundleTest, RefusalsWriteNothing) {
  // On the main till.
  auto r = repo_.ApplyStockLevels(ctx_, DB(), {{"item-1", "", 1}}, "loc-a", "v-2");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), settings::ErrNotReplica));
  // An item unknown here fails the whole apply, the earlier corrections too.
  Follow();
  r = repo_.ApplyStockLevels(ctx_, DB(), {{"item-1", "", 1}, {"item-gone", "", 4}}, "loc-a", "v-3");
  ASSERT_FALSE(r);
  // The correction from 5 to 1 that item-1 was due must not survive the failure over item-gone.
  EXPECT_EQ(Total("item-1"), 5);
  // "(no row)" is what the Text helper gives here for a missing row: neither refused apply stored
  // its version.
  EXPECT_EQ(Text("SELECT value FROM settings WHERE key = 'sync.stock_version'"), "(no row)");
}

}  // namespace
}  // namespace cv::syncstore

#include "internal/syncstore/plugins_bundle.h"

namespace cv::syncstore {
namespace {

// Adds nothing to the store fixture. It only gives the plug-in tests a suite name of their own.
class PluginsBundleTest : public dbtest::StoreTest {};

TEST_F(PluginsBundleTest, ListsWhatWentThroughThenTheBuiltInOnes) {
  Exec("INSERT INTO plugin_catalog (id, version, name, runtime, entrypoint, package_url, sha256, min_pos_version, "
       "api_version, published_at) SELECT id, v, id, 'wasm', "
       "'x', 'u', 'h', '0', '1', 'now' FROM (SELECT 'p-pay' AS id, '1.2.0' AS v UNION ALL SELECT 'p-tax', '2.0.0' UNION ALL SELECT "
       "'p-half', '0.1.0' UNION ALL SELECT 'sys-on', '3.0.0' UNION ALL SELECT 'sys-off', '3.0.0' UNION ALL SELECT "
       "'not-sys', '1.0.0')");
  Exec("INSERT INTO plugins (id, name, version, entrypoint, is_active, trust_level) VALUES "
       "('p-pay', 'Pay', '1.2.0', 'x', 0, 'untrusted'), ('p-tax', 'Tax', '2.0.0', 'x', 1, 'untrusted'), "
       "('p-half', 'Half', '0.1.0', 'x', 1, 'untrusted'), ('sys-on', 'Core', '3.0.0', 'x', 1, 'system'), "
       "('sys-off', 'Off', '3.0.0', 'x', 0, 'system'), ('not-sys', 'Other', '1.0.0', 'x', 1, 'trusted')");
  // p-half must stay out on both counts: its row with a listing is still installing, and its
  // active row has no listing. The rows for p-tax and p-pay go in against the expected order.
  Exec("INSERT INTO plugin_install_status (listing_id, plugin_id, state, updated_at) VALUES "
       "('l-2', 'p-tax', 'active', 'now'), ('l-1', 'p-pay', 'active', 'now'), ('l-3', 'p-half', 'installing', 'now'), "
       "('', 'p-half', 'active', 'now')");
  SyncPluginsRepo repo;
  // Of these four only sys-on qualifies: sys-off is inactive, not-sys has the trust level trusted
  // rather than system, and missing is not installed.
  const std::vector<std::string> system{"sys-off", "sys-on", "not-sys", "missing"};
  auto rows = repo.DumpActivePluginsWithSystem(ctx_, DB(), system).value();
  // p-pay is inactive but still listed, with its flag false. A built-in plug-in has an empty
  // listing id and no flag at all.
  EXPECT_EQ(rows, (std::vector<PluginSyncRow>{{"l-1", "p-pay", "Pay", "1.2.0", false},
                                              {"l-2", "p-tax", "Tax", "2.0.0", true},
                                              {"", "sys-on", "Core", "3.0.0", std::nullopt}}));
  // The unset flag leaves "enabled" out of the JSON instead of writing null or false.
  EXPECT_EQ(PluginRowsJSON({rows[2]}), R"([{"listing_id":"","plugin_id":"sys-on","plugin_name":"Core","version":"3.0.0"}])");
  EXPECT_NE(PluginsFingerprint(rows), PluginsFingerprint({}));
  auto v = repo.InstalledPluginVersion(ctx_, DB(), "p-tax").value();
  EXPECT_TRUE(v.Found);
  EXPECT_EQ(v.Version, "2.0.0");
  // The install status of p-tax says active, so this state is not simply that column passed
  // through.
  EXPECT_EQ(v.State, "installed");
  EXPECT_FALSE(repo.InstalledPluginVersion(ctx_, DB(), "nope").value().Found);
  EXPECT_EQ(ParsePluginRows(PluginRowsJSON(rows)).value(), rows) << "what the main till writes reads back alike";
}

TEST(PluginRows, AMalformedRowRefusesTheList) {
  // In turn: not an array, an element that is no object, an id of the wrong type, a flag of the
  // wrong type, and text that is cut off.
  for (const char* text : {"{}", "[1]", R"([{"plugin_id":7}])", R"([{"plugin_id":"p","enabled":"yes"}])", "[{"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParsePluginRows(text));
  }
  // A null flag reads as unset, unknown members are ignored, and missing texts become empty.
  EXPECT_EQ(ParsePluginRows(R"([{"plugin_id":"p","enabled":null,"extra":1}])").value(),
            (std::vector<PluginSyncRow>{{"", "p", "", "", std::nullopt}}));
}

}  // namespace
}  // namespace cv::syncstore
