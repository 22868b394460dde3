/*
 * Runs the seeding, removal and keep operations of the sample data against a test database and
 * reads the tables back with plain SQL. A test usually calls Seed, adds the shop's own rows or
 * edits through Exec and the small fixture helpers, makes one repository call, then compares the
 * result and the rows left behind. The ids, names and row counts expected here are those of the
 * seeded set itself, so changing the set means changing these numbers too. The reasons for keeping
 * an item run twice, with and without real trading history, because that history decides whether
 * an edited row stays.
 */
#include "internal/demo/demo_seed.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "catimport/barcode/barcode.h"
#include "internal/assets/assets.h"
#include "internal/demo/demo_instance.h"
#include "internal/dbtest/store_test.h"

namespace cv::demo {
namespace {

// The sample set on a fresh database, nothing of the shop's own unless a
// test adds it.
class DemoData : public dbtest::StoreTest {
 protected:
  // Replaces the base fixture's SetUp with nothing, so no set-up rows get into the exact row
  // counts the tests compare.
  void SetUp() override {}

  // Reads the first column of each row as text, in the order the query gives. A query that fails
  // is recorded as a test failure here and yields an empty list, so a loop over the result can't
  // hide the error by having nothing to check.
  std::vector<std::string> Texts(std::string_view sql) {
    std::vector<std::string> out;
    auto rows = DB().Query(ctx_, sql);
    EXPECT_TRUE(rows) << rows.error();
    if (!rows) return out;
    // One buffer serves the whole loop; push_back copies it, so the next Scan doesn't disturb
    // values already collected.
    std::string v;
    while (rows->Next()) {
      if (rows->Scan(v)) out.push_back(v);
    }
    return out;
  }

  // Loads both halves of the sample set. An ASSERT that fails in here ends only this helper, not
  // the test that called it, though the test is still marked as failed.
  void Seed() {
    auto st = repo_.SeedDemoCatalogue(ctx_, DB());
    ASSERT_TRUE(st) << st.error();
    st = repo_.SeedDemoCustomersPromos(ctx_, DB());
    ASSERT_TRUE(st) << st.error();
  }

  // How many rows each table of the sample set holds.
  std::string Census() {
    // Builds one line such as "items=53 categories=10 ...", so a whole database state can be
    // compared with a single string. The order of the tables and the blank after each count are
    // part of the expected literals, which is why those end in a blank.
    std::string out;
    for (std::string_view t : {"items", "categories", "brands", "tax_codes", "item_barcodes", "item_images",
                               "item_variants", "variant_barcodes", "inventory", "price_history", "shortcut_buttons",
                               "customers", "promotions"}) {
      // A table name can't be a bound parameter, so it is formatted into the statement; the names
      // come from the fixed list above.
      out += fmt::format("{}={} ", t, Count(fmt::format("SELECT COUNT(*) FROM {}", t)));
    }
    return out;
  }

  // A shop item of its own, sold once: the till then has real trading
  // history and removal turns strict.
  void GiveTheTillRealHistory() {
    // What counts as real history here is a stock movement on an item that isn't sample data. Sale
    // lines that name sample items don't turn removal strict: the NoRealHistory case has such
    // lines and still loses its renamed loaf.
    Exec("INSERT INTO items (id, name, base_price) VALUES ('own', 'Own Item', 100)");
    Exec("INSERT INTO stock_movements (id, item_id, location_id, type, quantity) "
         "VALUES ('own-move', 'own', 'loc_main', 'adjust', 1)");
  }
  void SaleLine(std::string_view id, std::string_view item_col, std::string_view ref) {
    Exec("INSERT OR IGNORE INTO sales (id, receipt_no, subtotal, total) VALUES ('sale', 'R-1', 1, 1)");
    Exec(fmt::format("INSERT INTO sale_lines (id, sale_id, line_no, {}, name_snapshot, quantity, unit_price, "
                     "tax_rate_bp, tax_amount, total_before_tax, total_after_tax) "
                     "VALUES (?, 'sale', (SELECT COUNT(*) + 1 FROM sale_lines), ?, 'x', 1, 1, 0, 0, 1, 1)",
                     item_col),
         id, ref);
  }
  // Adds the batch 'b1' that the archive rows name in reset_batch_id, so it is called before those
  // rows are inserted.
  void ArchiveBatch() {
    Exec("INSERT OR IGNORE INTO reset_batches (id, created_at) VALUES ('b1', '2026-01-01T00:00:00Z')");
  }

  // One repository serves the whole test; its methods are const and take the context and the
  // querier with each call.
  DemoSeedRepo repo_;
};

TEST_F(DemoData, SeedingTwiceLeavesOneCopyFlaggedOnTheSampleRowsOnly) {
  // One row of the shop's own in each flagged table, so the counts below are the sample rows plus
  // one: 52 + 1 items, 3 + 1 customers and 3 + 1 promotions.
  Exec("INSERT INTO items (id, name, base_price) VALUES ('own', 'Own Item', 100)");
  Exec("INSERT INTO customers (id, name) VALUES ('own-c', 'Own Customer')");
  Exec("INSERT INTO promotions (code, value) VALUES ('OWN', 5)");
  Seed();
  const std::string once = Census();
  Seed();
  EXPECT_EQ(Census(), once);
  // The other counts follow from the 52 sample items: the two café items have no barcode or
  // picture, which leaves 50 of each, and 52 items plus 12 variants give 64 prices. The shop's own
  // item adds nothing to those tables. Three of the four tax codes are there before seeding.
  EXPECT_EQ(once,
            "items=53 categories=10 brands=8 tax_codes=4 item_barcodes=50 item_images=50 item_variants=12 "
            "variant_barcodes=12 inventory=62 price_history=64 shortcut_buttons=10 customers=4 promotions=4 ");

  EXPECT_EQ(Texts("SELECT id FROM items WHERE is_sample_data = 0 UNION ALL SELECT id FROM customers WHERE "
                  "is_sample_data = 0 UNION ALL SELECT code FROM promotions WHERE is_sample_data = 0"),
            (std::vector<std::string>{"own", "own-c", "OWN"}));
  // The helpers count flagged rows only: 52 leaves out the shop's item, and 6 is three customers
  // plus three promotions.
  EXPECT_EQ(*sampleCount(ctx_, DB(), SampleTable::Items), 52);
  EXPECT_EQ(*sampleCustomerPromoCount(ctx_, DB()), 6);
}

TEST_F(DemoData, TheSampleSetHoldsTogether) {
  Seed();
  // Every code scans: EAN-13 check digits, in-store prefix 2 on the buttons.
  for (const std::string& code : Texts("SELECT barcode FROM item_barcodes UNION ALL SELECT barcode FROM "
                                       "variant_barcodes UNION ALL SELECT barcode FROM shortcut_buttons")) {
    EXPECT_TRUE(barcode::ValidEAN13Checksum(code)) << code;
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM shortcut_buttons WHERE barcode LIKE '2%' AND image_path IS NULL"), 10);
  // The look-ups by sample id all found their rows: only the café corner
  // has no brand.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM items WHERE category_id IS NULL OR tax_code_id IS NULL"), 0);
  EXPECT_EQ(Texts("SELECT id FROM items WHERE brand_id IS NULL ORDER BY id"),
            (std::vector<std::string>{"itm051", "itm052"}));
  // Six of the ten categories sit under a parent, so four are top-level.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM categories c WHERE c.parent_id IS NOT NULL"), 6);
  // The three groups add up to the full set: 2 + 20 + 30 = 52.
  EXPECT_EQ(Texts("SELECT tax_code_id || ':' || COUNT(*) FROM items GROUP BY tax_code_id ORDER BY 1"),
            (std::vector<std::string>{"tax_demo_cafe:2", "tax_std:20", "tax_zero:30"}));
  EXPECT_EQ(Text("SELECT name || ',' || rate_basis_points || ',' || takeaway_rate_basis_points FROM tax_codes "
                 "WHERE id = 'tax_demo_cafe'"),
            "Café dine-in 20% / takeaway 5%,2000,500");
  // Weighed produce per kilo, the café corner made to order with nothing
  // stocked, scanned or pictured.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM items WHERE unit = 'kg' AND is_weighed = 1"), 4);
  // With the four weighed items this makes 52, so no item pairs a unit with the wrong weighing
  // flag.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM items WHERE unit = 'each' AND is_weighed = 0"), 48);
  EXPECT_EQ(Texts("SELECT id FROM items i WHERE stock_untracked = 1 AND NOT EXISTS (SELECT 1 FROM item_barcodes b "
                  "WHERE b.item_id = i.id) AND NOT EXISTS (SELECT 1 FROM item_images p WHERE p.item_id = i.id) "
                  "AND NOT EXISTS (SELECT 1 FROM inventory s WHERE s.item_id = i.id) ORDER BY id"),
            (std::vector<std::string>{"itm051", "itm052"}));
  // Exactly one weighed item has a stock quantity with a fraction; casting to an integer drops the
  // fraction, so the two sides differ for that row alone.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM inventory s JOIN items i ON i.id = s.item_id WHERE i.is_weighed = 1 AND "
                "s.quantity <> CAST(s.quantity AS INTEGER)"),
            1);
  // Each picture, and the full-size one beside it, ships with the static
  // files, so no tile shows a broken image.
  for (const std::string& path : Texts("SELECT path FROM item_images")) {
    // The test must stop here on a path of another shape, because the substr calls below count on
    // the leading slash and the "thumb.png" ending.
    ASSERT_TRUE(path.starts_with("/public/assets/items/") && path.ends_with("/thumb.png")) << path;
    // Asset names have no leading slash, so both start at position 1. "thumb.png" has 9
    // characters, and taking size - 10 characters from position 1 drops exactly that ending:
    // "/a/thumb.png" has 12, so 2 are kept, "a/", which becomes "a/full.png".
    for (const std::string& file : {path.substr(1), path.substr(1, path.size() - 10) + "full.png"}) {
      auto png = assets::Read(file);
      // A PNG file opens with these four bytes, so a file of another kind under the right name
      // fails as well.
      EXPECT_TRUE(png && png->starts_with("\x89PNG")) << file;
    }
  }
  // A variant's SKU is its item's SKU with a dash and a suffix, for all 12 variants.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM item_variants v JOIN items i ON i.id = v.item_id WHERE v.sku LIKE i.sku || '-%'"),
            12);
  // 64 is every price row in the set, so each price has the same start and no end.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM price_history WHERE starts_at = '2025-01-01' AND ends_at IS NULL"), 64);
  // Amounts are in pence and percentages in basis points: 500 reads as £5 and 1000 as 10%.
  // Ordering by value gives 50, 500, 1000.
  EXPECT_EQ(Texts("SELECT type || ':' || value || ':' || description FROM promotions WHERE is_active = 1 AND "
                  "starts_at IS NULL AND ends_at IS NULL AND customer_id IS NULL ORDER BY value"),
            (std::vector<std::string>{"amount:50:50p off", "amount:500:£5 off", "percent:1000:10% off basket"}));
}

TEST_F(DemoData, AClashSkipsOnlyTheClashingSampleRow) {
  // Each of these four rows takes a value the sample set also uses: a SKU, a brand name, a
  // tax-code name and a loyalty number. None shares an id with a sample row, so the skips come
  // from those values.
  Exec("INSERT INTO items (id, sku, name, base_price) VALUES ('own', 'SKU-0003', 'Own Croissants', 250)");
  Exec("INSERT INTO brands (id, name) VALUES ('own-brand', 'Generic')");
  Exec("INSERT INTO tax_codes (id, name, rate_basis_points) VALUES ('own-tax', 'Café dine-in 20% / takeaway 5%', 0)");
  Exec("INSERT INTO customers (id, name, loyalty_no) VALUES ('own-c', 'Own Customer', 'LOY-000002')");
  Seed();
  // One sample item gives way to the shop's own, so the items stay at 52, while its barcode,
  // picture, stock, price and button are gone: 49, 49, 61, 63 and 9. Brands and tax codes keep
  // their totals because the shop's row stands where the sample one would have been.
  EXPECT_EQ(Census(),
            "items=52 categories=10 brands=8 tax_codes=4 item_barcodes=49 item_images=49 item_variants=12 "
            "variant_barcodes=12 inventory=61 price_history=63 shortcut_buttons=9 customers=3 promotions=3 ");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM items WHERE id = 'itm003'"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM item_barcodes WHERE item_id = 'itm003'") +
                Count("SELECT COUNT(*) FROM price_history WHERE item_id = 'itm003'"),
            0);
  // The shop's "Generic" is not borrowed, and the café items fall back to
  // the standard rate.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM items WHERE brand_id = 'own-brand'"), 0);
  // Seven produce items are seeded without a brand, because the sample brand they refer to was
  // skipped.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM items WHERE is_sample_data = 1 AND brand_id IS NULL AND category_id IN "
                "('cat_produce')"),
            7);
  EXPECT_EQ(Texts("SELECT tax_code_id FROM items WHERE id IN ('itm051', 'itm052')"),
            (std::vector<std::string>{"tax_std", "tax_std"}));
  // cust-002 is the one whose loyalty number was already taken.
  EXPECT_EQ(Texts("SELECT id FROM customers WHERE is_sample_data = 1 ORDER BY id"),
            (std::vector<std::string>{"cust-001", "cust-003"}));
}

TEST_F(DemoData, AFailedSeedLeavesNothingBehind) {
  // Each trigger has a name of its own: a pooled connection that has not read
  // the schema since a trigger was dropped still knows it ("already exists").
  for (std::string_view table : {"price_history", "shortcut_buttons"}) {
    // ABORT undoes only the statement that hit the trigger. Whatever the seed wrote before it must
    // be undone by the seed's own transaction, which the zero counts below check.
    Exec(fmt::format("CREATE TRIGGER refuse_{0} BEFORE INSERT ON {0} BEGIN SELECT RAISE(ABORT, 'refused'); END",
                     table));
    auto st = repo_.SeedDemoCatalogue(ctx_, DB());
    ASSERT_FALSE(st) << table;
    EXPECT_TRUE(st.error().message().starts_with("seed demo catalogue: ")) << st.error();
    // Dropped before the next round, so that round meets only its own trigger.
    Exec(fmt::format("DROP TRIGGER refuse_{}", table));
    EXPECT_EQ(*sampleCount(ctx_, DB(), SampleTable::Items), 0) << table;
    EXPECT_EQ(Count("SELECT COUNT(*) FROM categories") + Count("SELECT COUNT(*) FROM brands") +
                  Count("SELECT COUNT(*) FROM inventory"),
              0)
        << table;
  }
  Exec("CREATE TRIGGER refuse_promotions BEFORE INSERT ON promotions BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto st = repo_.SeedDemoCustomersPromos(ctx_, DB());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("seed demo customers/promos: ")) << st.error();
  // Promotions were refused, yet no customer remains either: both are written in one transaction.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM customers"), 0);
}

TEST_F(DemoData, AnUntouchedSetIsRemovedWholeAndTheShopsRowsStay) {
  Exec("INSERT INTO categories (id, name) VALUES ('own-cat', 'Own Category')");
  Exec("INSERT INTO items (id, name, base_price, category_id) VALUES ('own', 'Own Item', 100, 'own-cat')");
  Seed();
  auto r = repo_.RemoveDemoCatalogue(ctx_, DB());
  ASSERT_TRUE(r) << r.error();
  // Removed counts items alone; the categories, brands and tax code that go with them aren't
  // included.
  EXPECT_EQ(r->Removed, 52);
  EXPECT_TRUE(r->Kept.empty());
  auto c = repo_.RemoveDemoCustomersPromos(ctx_, DB());
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->Removed, 6);
  // What remains is the shop's item and category and the three tax codes that were there before
  // seeding.
  EXPECT_EQ(Census(),
            "items=1 categories=1 brands=0 tax_codes=3 item_barcodes=0 item_images=0 item_variants=0 "
            "variant_barcodes=0 inventory=0 price_history=0 shortcut_buttons=0 customers=0 promotions=0 ");
  // The lists a run loads go with it.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM temp.sqlite_master WHERE name LIKE 'demo_seed%'"), 0);
  // Nothing left to remove, and the set can come back.
  EXPECT_EQ(repo_.RemoveDemoCatalogue(ctx_, DB())->Removed, 0);
  // Removal leaves nothing that would clash with the ids, SKUs or barcodes of a fresh seed.
  Seed();
  EXPECT_EQ(*sampleCount(ctx_, DB(), SampleTable::Items), 52);
}

// One run of the parameterised test: whether the till has real history, and the exact list of kept
// items to expect, in name order.
struct KeepCase {
  std::string name;
  bool real_history;
  std::vector<KeptDemoItem> kept;
};
// GoogleTest finds this by argument lookup and prints the case by its name instead of dumping the
// bytes of the struct.
void PrintTo(const KeepCase& c, std::ostream* os) { *os << c.name; }

class DemoItemKeeps : public DemoData, public ::testing::WithParamInterface<KeepCase> {};

// One sample item per way of being relied on; "itm007" only looks alike in
// a parked basket that names "itm0070".
TEST_P(DemoItemKeeps, KeepsWhatTheShopReliesOnWithItsReason) {
  Seed();
  ArchiveBatch();
  // A rename is an edit and nothing more, so itm001 is kept only in the run with real history.
  Exec("UPDATE items SET name = 'Our White Loaf' WHERE id = 'itm001'");
  SaleLine("l1", "item_id", "itm002");
  // The second basket names "itm0070", which contains "itm007". An id must match as a whole, so
  // itm007 is still removed.
  Exec("INSERT INTO held_sales (id, payload) VALUES ('h1', '{\"lines\":[{\"item_id\":\"itm003\"}]}'), "
       "('h2', '{\"lines\":[{\"item_id\":\"itm0070\"}]}')");
  Exec("INSERT INTO age_verifications (id, item_id, item_name, outcome, created_at) "
       "VALUES ('a1', 'itm004', 'x', 'accepted', '2026-01-01')");
  Exec("INSERT INTO shrinkage_events_archive (id, reason_category, item_id, item_name, quantity, unit_price_minor, "
       "extended_value_minor, created_at, reset_batch_id) VALUES ('w1', 'waste', 'itm005', 'x', 1, 1, 1, "
       "'2026-01-01', 'b1')");
  // This archived basket names a variant of itm006, so the item is held through its variant. The
  // blanks around the colons show that the match doesn't depend on a compact payload.
  Exec("INSERT INTO held_sales_archive (id, payload, created_at, reset_batch_id) VALUES "
       "('h3', '{ \"lines\" : [ { \"variant_id\" : \"var001\" } ] }', '2026-01-01', 'b1')");
  // var012 belongs to itm042, so an archived sale of a variant keeps the item with the reason
  // "history".
  Exec("INSERT INTO sale_lines_archive (id, sale_id, line_no, variant_id, name_snapshot, quantity, unit_price, "
       "tax_rate_bp, tax_amount, total_before_tax, total_after_tax, reset_batch_id) "
       "VALUES ('l2', 's0', 1, 'var012', 'x', 1, 1, 0, 0, 1, 1, 'b1')");
  if (GetParam().real_history) GiveTheTillRealHistory();

  const int64_t before = *sampleCount(ctx_, DB(), SampleTable::Items);
  auto r = repo_.RemoveDemoCatalogue(ctx_, DB());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->Kept, GetParam().kept);
  // 52 seeded items less 6 kept gives 46 removed; with real history 7 are kept and 45 removed.
  EXPECT_EQ(r->Removed, before - static_cast<int64_t>(GetParam().kept.size()));
  EXPECT_EQ(*sampleCount(ctx_, DB(), SampleTable::Items), static_cast<int64_t>(GetParam().kept.size()));
  // A kept item keeps what hangs on it.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM inventory WHERE item_id = 'itm002'"), 1);
  // var001 belongs to the kept itm006, and its price row stays with it.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM price_history WHERE variant_id = 'var001'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM items WHERE id = 'itm007'"), 0);
}

// By name.
const std::vector<KeptDemoItem> kReliedOn = {
    {"itm003", "SKU-0003", "Butter Croissants 4 Pack", "held"},
    {"itm004", "SKU-0004", "Crumpets 6 Pack", "history"},
    {"itm005", "SKU-0005", "Seeded Bread Rolls 6 Pack", "history"},
    {"itm006", "SKU-0006", "Semi-Skimmed Milk 2 Pints", "held"},
    {"itm042", "SKU-0042", "Toilet Tissue 9 Rolls", "history"},
    {"itm002", "SKU-0002", "Wholemeal Loaf 800g", "history"},
};

// The same list with the renamed loaf added. Its new name, "Our White Loaf", sorts between
// "Crumpets" and "Seeded", hence position 2: the list is ordered by the name the item has now, not
// the seeded one.
std::vector<KeptDemoItem> withEdited() {
  auto v = kReliedOn;
  v.insert(v.begin() + 2, KeptDemoItem{"itm001", "SKU-0001", "Our White Loaf", "edited"});
  return v;
}

INSTANTIATE_TEST_SUITE_P(Modes, DemoItemKeeps,
                         ::testing::Values(KeepCase{"NoRealHistory", false, kReliedOn},
                                           KeepCase{"RealHistory", true, withEdited()}),
                         [](const auto& info) { return info.param.name; });

TEST_F(DemoData, CategoriesBrandsAndTheCafeCodeGoOnlyWhenNothingUsesThem) {
  Seed();
  SaleLine("l1", "item_id", "itm002");                                      // keeps Bakery, so Food too
  // The shop's category sits under a sample one, so cat_household must stay although none of its
  // sample items do.
  Exec("INSERT INTO categories (id, name, parent_id) VALUES ('own-cat', 'Own', 'cat_household')");
  // A rate other than the seeded 2000 marks the code as changed by the shop.
  Exec("UPDATE tax_codes SET rate_basis_points = 1900 WHERE id = 'tax_demo_cafe'");
  auto r = repo_.RemoveDemoCatalogue(ctx_, DB());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(Texts("SELECT id FROM categories ORDER BY id"),
            (std::vector<std::string>{"cat_bakery", "cat_food", "cat_household", "own-cat"}));
  EXPECT_EQ(Texts("SELECT id FROM brands"), (std::vector<std::string>{"br_hollowmere"}));
  // Changed by the shop, so kept even on a till without real history.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tax_codes WHERE id = 'tax_demo_cafe'"), 1);

  // A café item the shop sold holds the code while it is still as seeded.
  Exec("UPDATE tax_codes SET rate_basis_points = 2000 WHERE id = 'tax_demo_cafe'");
  // Brings back the items the first removal took, itm051 among them; itm002 is still there and
  // isn't doubled.
  Seed();
  SaleLine("l2", "item_id", "itm051");
  ASSERT_TRUE(repo_.RemoveDemoCatalogue(ctx_, DB()));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tax_codes WHERE id = 'tax_demo_cafe'"), 1);
  EXPECT_EQ(Texts("SELECT id FROM items WHERE is_sample_data = 1 ORDER BY id"),
            (std::vector<std::string>{"itm002", "itm051"}));
}

TEST_F(DemoData, AFailedRemovalChangesNothing) {
  Seed();
  const std::string before = Census();
  // The refusal comes at the brands, which go after the items, so an unchanged census means the
  // item deletions were rolled back as well.
  Exec("CREATE TRIGGER refuse_brands BEFORE DELETE ON brands BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto r = repo_.RemoveDemoCatalogue(ctx_, DB());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("remove demo catalogue: ")) << r.error();
  EXPECT_EQ(Census(), before);
  // Must be gone before the last removal below, which has to succeed.
  Exec("DROP TRIGGER refuse_brands");
  Exec("CREATE TRIGGER refuse_customers BEFORE DELETE ON customers BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto c = repo_.RemoveDemoCustomersPromos(ctx_, DB());
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().message().starts_with("remove demo customers/promos: ")) << c.error();
  EXPECT_EQ(Census(), before);
  Exec("DROP TRIGGER refuse_customers");
  // A later run on the same connections is not tripped by the lists the
  // failed one loaded.
  EXPECT_EQ(repo_.RemoveDemoCatalogue(ctx_, DB())->Removed, 52);
}

TEST_F(DemoData, CustomersAndPromotionsKeepWhatIsHeldSoldTargetedOrEdited) {
  for (bool real_history : {false, true}) {
    SCOPED_TRACE(real_history ? "real history" : "no real history");
    // A fresh database for each pass, so rows and edits of the first don't reach the second.
    fx_ = dbtest::FreshDB::MustMake();
    Seed();
    Exec("INSERT INTO held_sales (id, payload) VALUES ('h1', '{\"customer_id\":\"cust-001\",\"lines\":[]}'), "
         "('h2', '{\"customer_id\":\"cust-0010\"}')");
    // Keeps two rows at once: the promotion because it is aimed at someone, and cust-002 because
    // it is the one aimed at.
    Exec("UPDATE promotions SET customer_id = 'cust-002' WHERE code = 'SAMPLE10'");
    // The sale keeps cust-003 but has no lines and doesn't make the till's history real: the first
    // pass still removes the edited SAMPLE5OFF.
    Exec("INSERT INTO sales (id, receipt_no, subtotal, total, customer_id) VALUES ('s1', 'R-1', 1, 1, 'cust-003')");
    Exec("UPDATE promotions SET is_active = 0 WHERE code = 'SAMPLE5OFF'");
    if (real_history) GiveTheTillRealHistory();

    auto r = repo_.RemoveDemoCustomersPromos(ctx_, DB());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->KeptCustomers, (std::vector<KeptDemoCustomer>{{"cust-001", "Amira Haddad", "held"},
                                                                {"cust-003", "Elif Demir", "history"},
                                                                {"cust-002", "Tom Whitaker", "targeted"}}));
    std::vector<KeptDemoPromo> promos = {{"SAMPLE10", "10% off basket", "targeted"}};
    if (real_history) promos.push_back({"SAMPLE5OFF", "£5 off", "edited"});
    EXPECT_EQ(r->KeptPromos, promos);
    // Without real history 6 - 3 - 1 = 2 promotions go; with it the edited one stays too, and 6 -
    // 3 - 2 = 1 goes.
    EXPECT_EQ(r->Removed, 6 - 3 - static_cast<int64_t>(promos.size()));
    EXPECT_EQ(Count("SELECT COUNT(*) FROM promotions WHERE code = 'SAMPLE50P'"), 0);
  }
}

TEST_F(DemoData, OneItemAtATime) {
  Seed();
  // An edited price doesn't stop a single removal here: itm010 is the first case and goes.
  Exec("UPDATE items SET base_price = 999 WHERE id = 'itm010'");
  SaleLine("l1", "variant_id", "var003");  // of itm011
  Exec("INSERT INTO held_sales (id, payload) VALUES ('h1', '{\"lines\":[{\"item_id\":\"itm012\"}]}')");
  ASSERT_TRUE(repo_.KeepDemoItemAsOwn(ctx_, DB(), "itm013"));

  // The cases run in order and depend on it: itm010 is removed by the first and must be unknown to
  // the last. itm013 counts as not found because keeping it took its sample flag away. A refusal
  // for a parked basket uses the same error as one for a sale, and only the reason after the colon
  // differs.
  struct Case {
    std::string id;
    std::string error;  // empty for a removal
  } cases[] = {
      {"itm010", ""},
      {"itm006", ""},  // with its variants' stock and prices
      {"itm011", "demo item has trading history: history"},
      {"itm012", "demo item has trading history: held"},
      {"itm013", "demo item not found"},
      {"nope", "demo item not found"},
      {"itm010", "demo item not found"},
  };
  for (const Case& c : cases) {
    auto st = repo_.RemoveDemoItem(ctx_, DB(), c.id);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.id << ": " << st.error();
      EXPECT_EQ(Count("SELECT COUNT(*) FROM items WHERE id = ?", c.id), 0) << c.id;
      continue;
    }
    ASSERT_FALSE(st) << c.id;
    EXPECT_EQ(st.error().message(), c.error) << c.id;
    // Is must recognise the error even when a reason has been added to its text.
    EXPECT_TRUE(Is(st.error(), c.error.ends_with("not found") ? ErrDemoItemNotFound : ErrDemoItemHasTrading)) << c.id;
  }
  // Rows can hang on the item or on its variants; var001 and var002 belong to itm006, so both
  // columns are checked.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM inventory WHERE item_id IN ('itm006', 'itm010') OR variant_id IN "
                "('var001', 'var002')") +
                Count("SELECT COUNT(*) FROM price_history WHERE item_id IN ('itm006', 'itm010') OR variant_id IN "
                    "('var001', 'var002')"),
            0);

  EXPECT_FALSE(*repo_.IsSampleItem(ctx_, DB(), "itm013"));
  EXPECT_TRUE(*repo_.IsSampleItem(ctx_, DB(), "itm011"));
  EXPECT_FALSE(*repo_.IsSampleItem(ctx_, DB(), "nope"));
  // Keeping works once: afterwards the item is no longer sample data, so a second call finds
  // nothing to keep.
  auto again = repo_.KeepDemoItemAsOwn(ctx_, DB(), "itm013");
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), ErrDemoItemNotFound));
  // The shop's own from now on: no bulk removal touches it.
  ASSERT_TRUE(repo_.RemoveDemoCatalogue(ctx_, DB()));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM items WHERE id = 'itm013'"), 1);
}

TEST_F(DemoData, OnePromotionAtATime) {
  Seed();
  // Aiming the promotion at a customer is enough to refuse its removal, with no sale needed.
  Exec("UPDATE promotions SET customer_id = 'cust-001' WHERE code = 'SAMPLE10'");
  auto targeted = repo_.RemoveDemoPromo(ctx_, DB(), "SAMPLE10");
  ASSERT_FALSE(targeted);
  EXPECT_EQ(targeted.error().message(), "demo promo is targeted at a customer: SAMPLE10");
  EXPECT_TRUE(Is(targeted.error(), ErrDemoPromoTargeted));

  EXPECT_TRUE(repo_.RemoveDemoPromo(ctx_, DB(), "SAMPLE50P"));
  ASSERT_TRUE(repo_.KeepDemoPromoAsOwn(ctx_, DB(), "SAMPLE5OFF"));
  EXPECT_FALSE(*repo_.IsSamplePromo(ctx_, DB(), "SAMPLE5OFF"));
  EXPECT_TRUE(*repo_.IsSamplePromo(ctx_, DB(), "SAMPLE10"));
  // Three ways to be unknown: just removed, kept as the shop's own, and never there. Removing and
  // keeping both answer with the same error.
  for (std::string_view code : {"SAMPLE50P", "SAMPLE5OFF", "NOPE"}) {
    auto st = repo_.RemoveDemoPromo(ctx_, DB(), code);
    ASSERT_FALSE(st) << code;
    EXPECT_TRUE(Is(st.error(), ErrDemoPromoNotFound)) << code;
    auto keep = repo_.KeepDemoPromoAsOwn(ctx_, DB(), code);
    ASSERT_FALSE(keep) << code;
    EXPECT_EQ(keep.error().message(), "demo promo not found");
  }
  // SAMPLE5OFF is still there: the refused removal in the loop didn't touch the promotion the shop
  // had kept.
  EXPECT_EQ(Texts("SELECT code FROM promotions ORDER BY code"),
            (std::vector<std::string>{"SAMPLE10", "SAMPLE5OFF"}));
}

TEST_F(DemoData, TheDemoInstanceMarker) {
  DemoInstanceRepo marker;
  auto plain = marker.IsDemoInstance(ctx_, DB());
  ASSERT_TRUE(plain) << plain.error();
  // The table exists but is empty, which reads as "not a demo instance" and not as an error.
  EXPECT_FALSE(*plain);
  Exec("INSERT INTO demo_instance (id) VALUES (1)");
  EXPECT_TRUE(*marker.IsDemoInstance(ctx_, DB()));
  // At most the one row.
  EXPECT_FALSE(DB().Exec(ctx_, "INSERT INTO demo_instance (id) VALUES (2)"));
  // Without the table the answer must be a failure that carries the database's own message, not a
  // plain false.
  Exec("DROP TABLE demo_instance");
  auto broken = marker.IsDemoInstance(ctx_, DB());
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().message().find("no such table"), std::string::npos) << broken.error();
}

TEST_F(DemoData, CountsFailWithTheTableName) {
  // Only the promotions table is renamed, so the customer count still works and the failure must
  // name the promotions.
  Exec("ALTER TABLE promotions RENAME TO promotions_gone");
  auto n = sampleCustomerPromoCount(ctx_, DB());
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().message().starts_with("count sample promotions: ")) << n.error();
}

}  // namespace
}  // namespace cv::demo
